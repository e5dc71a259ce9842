// Edit Mask on a very large frame: how long the window's main thread is held
// at a stretch while the editor opens and while it closes with OK, and the
// process's peak resident memory over the round. A heartbeat timer on the
// main thread records the longest gap between its ticks in each phase.
//
// CORVANEL_MASK_BENCH_VIDEO names the clip; without it an 8000 x 8000 clip
// is made with the ffmpeg command (CORVANEL_MASK_BENCH_SIZE sets the side).
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "dialogs/VideoMaskEditing.h"
#include "dialogs/VideoMaskEditorForm.h"

namespace {

// Peak resident set (VmHWM) in MB, after an optional reset of the peak.
double PeakRssMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_EditMaskOnLargeFrame(benchmark::State& state) {
  QTemporaryDir dir;
  std::string clip = qEnvironmentVariable("CORVANEL_MASK_BENCH_VIDEO").toStdString();
  if (clip.empty()) {
    const int side = qEnvironmentVariableIsEmpty("CORVANEL_MASK_BENCH_SIZE")
                         ? 8000
                         : qEnvironmentVariableIntValue("CORVANEL_MASK_BENCH_SIZE");
    clip = (dir.path() + "/large.mp4").toStdString();
    const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" +
                                std::to_string(side) + "x" + std::to_string(side) +
                                ":rate=1 -t 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p " + clip;
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ffmpeg could not make the clip");
      return;
    }
  }
  // The program's main window has paid the first window's one-time costs
  // (fonts, style, the window system's connection) before Edit Mask.
  {
    QDialog warmUp;
    warmUp.show();
    QApplication::processEvents();
  }
  double openMs = 0, closeMs = 0, peakMb = 0, frameW = 0, frameH = 0;
  for (auto _ : state) {
    ResetPeakRss();
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, shownAt = -1, okAt = -1, longestOpen = 0, longestClose = 0;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
      const qint64 now = clock.elapsed();
      const qint64 gap = now - last;
      last = now;
      if (okAt >= 0)
        longestClose = std::max(longestClose, gap);
      else
        longestOpen = std::max(longestOpen, gap);
      if (shownAt < 0) {
        auto* form = qobject_cast<crn::TVideoMaskEditorForm*>(QApplication::activeModalWidget());
        if (form && form->isVisible()) {
          shownAt = now;
          okAt = clock.elapsed();
          last = okAt;
          form->OkButton()->click();
        }
      }
    });
    heartbeat.start(1);
    QImage picture;
    std::string mask;
    last = clock.elapsed();
    const bool ok = crn::EditVideoMotionMask(nullptr, QString::fromStdString(clip), &picture, 16, 9, mask, 0);
    // The step that returned from the editor counts to the close.
    longestClose = std::max(longestClose, clock.elapsed() - last);
    heartbeat.stop();
    if (!ok) {
      state.SkipWithError("the editor did not confirm");
      return;
    }
    openMs = static_cast<double>(longestOpen);
    closeMs = static_cast<double>(longestClose);
    peakMb = PeakRssMb();
    frameW = picture.width();
    frameH = picture.height();
  }
  state.counters["LongestOpenStepMs"] = openMs;
  state.counters["LongestCloseStepMs"] = closeMs;
  state.counters["PeakRssMB"] = peakMb;
  state.counters["MaskPictureW"] = frameW;
  state.counters["MaskPictureH"] = frameH;
}
BENCHMARK(BM_EditMaskOnLargeFrame)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
