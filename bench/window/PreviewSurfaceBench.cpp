// Handing one 1920 x 1080 picture to a 1280 x 720 preview surface, with an
// event whose recognition frames (one every 100 ms over a minute, three
// boxes each) give the boxes. Offscreen (the default) there is no X window,
// so this measures what SetFrame costs on its own: the copy of the rows and
// the choice of the recognition frame. Under an X display
// (QT_QPA_PLATFORM=xcb, for example in xvfb-run) it is the whole render:
// upload into the streaming texture, scaled copy, boxes, overlay, present.
#include <QGuiApplication>
#include <QWidget>
#include <benchmark/benchmark.h>

#include <memory>

#include "motion/QZMotionEvents.h"
#include "playback/CRNEventPreviewPlayer.h"
#include "ui/CRNPreviewSurface.h"

namespace {

struct Setup {
  QWidget panel;
  TCRNPreviewSurface* surface = new TCRNPreviewSurface(&panel);
  TCRNEventPreviewFrame frame;
  TQZMotionEvent event;

  Setup() {
    panel.resize(1280, 720);
    surface->setGeometry(0, 0, 1280, 720);
    panel.show();
    frame.Width = 1920;
    frame.Height = 1080;
    frame.Pitch = 1920 * 4;
    frame.SourceFileName = "/videos/yard.mp4";
    frame.Data.resize(static_cast<size_t>(frame.Pitch) * 1080);
    for (size_t i = 0; i < frame.Data.size(); ++i) frame.Data[i] = static_cast<uint8_t>(i * 7);
    for (int64_t t = 0; t < 60000; t += 100) {
      TQZAIFrameDetections* f = event.AddAIFrame(t, 1920, 1080);
      for (int i = 0; i < 3; ++i) {
        TQZDetectedObject o;
        o.Rect = TRectF{100.0f + i * 500, 200, 400.0f + i * 500, 800};
        o.IsMovingTrack = i == 1;
        f->Detections().push_back(o);
      }
    }
    surface->SetOverlayState(true, true, true, true);
  }
};

void BM_PreviewSurfaceSetFrame1080pInto720p(benchmark::State& state) {
  Setup setup;
  double pts = 30.0;
  for (auto _ : state) {
    setup.frame.PtsSec = pts;
    pts += 0.04;
    if (pts > 59) pts = 1;
    // The surface takes the pixels and hands back its previous buffer, as
    // with the player: after the first two pictures no buffer is made anew.
    setup.frame.Data.resize(static_cast<size_t>(setup.frame.Pitch) * 1080);
    setup.surface->SetFrame(&setup.frame, &setup.event);
    benchmark::DoNotOptimize(setup.surface->FramePtsMs());
  }
  state.SetLabel(setup.surface->HasRenderer() ? "full render" : "copy only (no display)");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(setup.frame.Data.size()));
}
BENCHMARK(BM_PreviewSurfaceSetFrame1080pInto720p)->Unit(benchmark::kMicrosecond);

}  // namespace
