// The first picture of a preview surface just made, against a picture drawn
// once everything is warm, under an X display (run it in Xvfb with
// QT_QPA_PLATFORM=xcb, and LIBGL_ALWAYS_SOFTWARE=1 for the software GL
// driver of virtual machines and remote desktops; MESA_SHADER_CACHE_DISABLE
// keeps an earlier run's compiled code out). Each repetition makes a new
// surface (a new renderer and GL context), shows it, lets the event loop run
// for a second (what the surface does with its new renderer meanwhile is
// measured as the "made" step), then hands it a 1280 x 720 picture (the
// player scales pictures down to the screen, here 1366 x 768 or larger) with
// recognition boxes and the overlay shown, then a second one. The figures:
// the longest main-thread step of each part, and the first picture's time
// as a ratio to the second's (the job's own limit: the same drawing warm).
// Offscreen there is no renderer, and the benchmark says so.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QWidget>
#include <algorithm>
#include <memory>
#include <vector>

#include "bench/window/LargeProject.h"
#include "bench/window/MinMedianMax.h"
#include "motion/QZMotionEvents.h"
#include "playback/CRNEventPreviewPlayer.h"
#include "ui/CRNPreviewSurface.h"

namespace {

using crn::bench::Figures;
using crn::bench::StepTimes;
using crn::bench::WaitFor;

std::unique_ptr<TCRNEventPreviewFrame> Picture(double APtsSec) {
  auto frame = std::make_unique<TCRNEventPreviewFrame>();
  frame->Width = 1280;
  frame->Height = 720;
  frame->Pitch = 1280 * 4;
  frame->PtsSec = APtsSec;
  frame->SourceFileName = "/videos/yard.mp4";
  frame->Data.resize(static_cast<size_t>(frame->Pitch) * 720);
  for (size_t i = 0; i < frame->Data.size(); ++i) frame->Data[i] = static_cast<uint8_t>(i * 7);
  return frame;
}

double Milliseconds(const std::function<void()>& AStep) {
  QElapsedTimer clock;
  clock.start();
  AStep();
  return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

void BM_PreviewFirstPicture(benchmark::State& state) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) {
    state.SkipWithError("needs an X display (QT_QPA_PLATFORM=xcb)");
    return;
  }
  TQZMotionEvent event;
  for (int64_t t = 0; t < 60000; t += 100) {
    TQZAIFrameDetections* f = event.AddAIFrame(t, 1280, 720);
    for (int i = 0; i < 3; ++i) {
      TQZDetectedObject o;
      o.Rect = TRectF{60.0f + i * 400, 150, 300.0f + i * 400, 600};
      o.IsMovingTrack = i == 1;
      f->Detections().push_back(o);
    }
  }
  Figures made, first, firstGap, warm, ratio;
  for (auto _ : state) {
    for (int repeat = 0; repeat < 10; ++repeat) {
      QWidget panel;
      panel.resize(1280, 720);
      auto* surface = new TCRNPreviewSurface(&panel);
      surface->setGeometry(0, 0, 1280, 720);
      {
        crn::bench::MainThreadGaps gaps;
        panel.show();
        WaitFor([&] { return surface->HasRenderer(); }, 30000);
        WaitFor([] { return false; }, 1000);
        made.Values.push_back(gaps.Stop().LongestMs);
      }
      if (!surface->HasRenderer()) {
        state.SkipWithError("no SDL renderer on this display");
        return;
      }
      surface->SetOverlayState(true, true, true, true);
      surface->Overlay().Show();
      auto one = Picture(30.0);
      auto two = Picture(30.04);
      double firstMs = 0;
      {
        crn::bench::MainThreadGaps gaps;
        firstMs = Milliseconds([&] { surface->SetFrame(one.get(), &event); });
        WaitFor([] { return false; }, 300);
        firstGap.Values.push_back(gaps.Stop().LongestMs);
      }
      const double warmMs = Milliseconds([&] { surface->SetFrame(two.get(), &event); });
      first.Values.push_back(firstMs);
      warm.Values.push_back(warmMs);
      ratio.Values.push_back(firstMs / std::max(warmMs, 0.001));
    }
  }
  made.Report(state, "MadeLongestGapMs");
  first.Report(state, "FirstPictureMs");
  firstGap.Report(state, "FirstPictureLongestGapMs");
  warm.Report(state, "WarmPictureMs");
  ratio.Report(state, "FirstToWarm");
}
BENCHMARK(BM_PreviewFirstPicture)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
