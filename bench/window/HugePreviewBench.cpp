// An 8000 x 8000 H.264 source (three seconds at 2 frames a second) through
// the real preview player into a 1280 x 720 preview surface: its first
// picture, then played to its end. Argument 0 hands the window the pictures
// at the video's own size, 1 at most the screen's size (what the window asks
// for). Counters: the surface's first (black) drawing, which makes the SDL
// renderer under a display; the main-thread step of the first picture (the
// surface has drawn once before, as in the window) and the longest of the
// later ones, in wall time and in the main thread's own CPU time (the
// surface taking the picture and, under an X display such as xvfb-run with
// QT_QPA_PLATFORM=xcb, its texture upload and render), the main thread's page
// faults in the first step (fresh memory, first touched there: on a virtual
// machine each costs several microseconds), the picture's size, and the
// process's peak resident memory. Run each argument in a process of its own
// (--benchmark_filter=.../0 or /1), since the peak is per process.
// CORVANEL_HUGE_CLIP names a ready clip; otherwise one is made with ffmpeg
// (slow: about a minute).
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/BenchVideo.h"
#include "platform/Folders.h"
#include "platform/ProcessCounters.h"
#include "playback/CRNEventPreviewPlayer.h"
#include "qtlayer/CRNQtDispatcher.h"
#include "ui/CRNPreviewSurface.h"

namespace fs = std::filesystem;

namespace {

// The main thread's own CPU time: on a busy machine the wall time of a step
// also counts the time the decoder's threads held the cores.
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Page faults the main thread has taken (each one fresh page first touched).
double ThreadPageFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

fs::path HugeClip() {
  if (const char* given = std::getenv("CORVANEL_HUGE_CLIP")) return given;
  return crn::bench::ClipMadeOnce(
      "bench-preview-8000x8000.mp4",
      "-f lavfi -i testsrc2=size=8000x8000:rate=2:duration=3 -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
}

void BM_HugeSourceIntoPreview(benchmark::State& state) {
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  const fs::path clip = HugeClip();
  if (clip.empty()) {
    state.SkipWithError("could not make the 8000 x 8000 clip with ffmpeg");
    return;
  }
  QWidget panel;
  auto* surface = new TCRNPreviewSurface(&panel);
  panel.resize(1280, 720);
  surface->setGeometry(0, 0, 1280, 720);
  panel.show();
  // Shown and drawn once (black), as the window's surface is before a clip
  // opens: under a display this step makes the SDL renderer.
  surface->SetRenderingSuspended(true);
  const auto blackStart = std::chrono::steady_clock::now();
  const double blackStartCpu = ThreadCpuMs();
  surface->SetRenderingSuspended(false);
  const double blackCpuMs = ThreadCpuMs() - blackStartCpu;
  const double blackMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - blackStart).count();

  crn::TCRNQtDispatcher dispatcher;
  TCRNEventPreviewPlayer player(dispatcher);
  if (state.range(0) != 0) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QSize size = screen->geometry().size() * screen->devicePixelRatio();
    player.SetPictureBound({size.width(), size.height()});
  }
  double firstMs = 0, firstCpuMs = 0, firstFaults = 0;
  double longestMs = 0, longestCpuMs = 0;
  int64_t pictures = 0;
  int32_t width = 0, height = 0;
  bool ended = false, failed = false;
  player.OnFrame = [&](TCRNEventPreviewPlayer*, TCRNEventPreviewFrame& AFrame, int64_t, int64_t) {
    const auto start = std::chrono::steady_clock::now();
    const double startCpu = ThreadCpuMs();
    const double startFaults = ThreadPageFaults();
    surface->SetFrame(&AFrame, nullptr);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double cpuMs = ThreadCpuMs() - startCpu;
    if (pictures == 0) {
      firstMs = ms;
      firstCpuMs = cpuMs;
      firstFaults = ThreadPageFaults() - startFaults;
    } else {
      longestMs = std::max(longestMs, ms);
      longestCpuMs = std::max(longestCpuMs, cpuMs);
    }
    width = AFrame.Width;
    height = AFrame.Height;
    ++pictures;
  };
  player.OnStateChanged = [&](TCRNEventPreviewPlayer*, TCRNEventPreviewState AState, const std::string&) {
    ended = ended || AState == epsEnded;
    failed = failed || AState == epsFailed;
  };
  for (auto _ : state) {
    player.OpenSource(clip.string(), 3000);
    dispatcher.Pump([&] { return failed || (pictures > 0 && player.State() == epsPaused); }, std::chrono::minutes(5));
    player.Play();
    dispatcher.Pump([&] { return ended || failed; }, std::chrono::minutes(5));
  }
  if (failed || pictures == 0) state.SkipWithError("the clip did not play");
  state.SetLabel(surface->HasRenderer() ? "full render" : "copy only (no display)");
  state.counters["pictures"] = static_cast<double>(pictures);
  state.counters["picture_width"] = width;
  state.counters["picture_height"] = height;
  state.counters["black_draw_ms"] = blackMs;
  state.counters["black_draw_cpu_ms"] = blackCpuMs;
  state.counters["first_main_step_ms"] = firstMs;
  state.counters["first_main_step_cpu_ms"] = firstCpuMs;
  state.counters["first_main_step_page_faults"] = firstFaults;
  state.counters["longest_later_step_ms"] = longestMs;
  state.counters["longest_later_step_cpu_ms"] = longestCpuMs;
  state.counters["peak_rss_MiB"] =
      static_cast<double>(crn::ReadProcessCounters().peakResidentBytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_HugeSourceIntoPreview)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
