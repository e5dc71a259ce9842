// "Export Events…" with a day's result shown, offscreen: from the command
// until its dialog is open, the longest gap of the main thread's heartbeat
// (how long the window froze), the time until the dialog shows and the peak
// memory the command added (VmHWM from a trimmed heap, against the result
// file's size). The project holds one real clip whose saved result is the
// benchmarks' busy recognised result of the given minutes (2,880 minutes
// make about 1 GB, 360 about 120 MB); the result is shown before the
// command runs, and the dialog is closed as soon as it shows; the command runs
// CORVANEL_BENCH_REPEATS times (3 unless set), each printed, the worst kept
// in the counters. A step that takes more than
// CORVANEL_BENCH_STOP_AT (times the file, 2.5 unless set; at least 512 MB)
// is stopped there and reported as such. Everything is made in a scratch folder under TMPDIR;
// run it with private XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR folders.
#include <benchmark/benchmark.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/LongMotionResult.h"
#include "bench/PeakMemory.h"
#include "bench/window/LargeProject.h"
#include "dialogs/CRNExportEventsDialog.h"
#include "motion/QZMotionResultFile.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "qtlayer/CRNQtDispatcher.h"
#include "qtlayer/CRNTestPrompts.h"
#include "ui/MainUnit.h"

namespace fs = std::filesystem;

namespace {

using crn::bench::ResetPeak;
using crn::bench::StatusKb;
using crn::bench::WaitFor;


double LoadAverage() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// Stops the process when the step has added more than its share of memory:
// the step as it was (the result copied through its text and a tree) would
// take the machine's memory with a result of a day.
class MemoryGuard {
 public:
  MemoryGuard(int64_t ABaseKb, double AFileMb) : FBaseKb(ABaseKb) {
    const char* text = std::getenv("CORVANEL_BENCH_STOP_AT");
    const double factor = text && *text ? std::atof(text) : 2.5;
    // A small result's step may add more than its share for the window's own sake.
    FLimitKb = std::max<int64_t>(static_cast<int64_t>(factor * AFileMb * 1e6 / 1024.0), 512 * 1024);
    FClock.start();
    FThread = std::thread([this, factor, AFileMb] {
      while (!FDone.load()) {
        const int64_t added = StatusKb("VmRSS") - FBaseKb;
        if (added > FLimitKb) {
          std::printf("STOPPED: the step had added %.0f MB (%.1f times the %.0f MB file) after %.1f s, "
                      "its dialog not yet shown\n",
                      added / 1024.0, added * 1024.0 / (AFileMb * 1e6), AFileMb, FClock.elapsed() / 1000.0);
          std::printf("load average at the stop: %.2f (the limit was %.1f times the file)\n", LoadAverage(), factor);
          std::fflush(stdout);
          std::_Exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~MemoryGuard() {
    FDone = true;
    FThread.join();
  }

 private:
  int64_t FBaseKb = 0;
  int64_t FLimitKb = 0;
  QElapsedTimer FClock;
  std::atomic<bool> FDone{false};
  std::thread FThread;
};

// Runs the command CORVANEL_BENCH_REPEATS times with the dialog closed as
// soon as it shows; AResultMb is what the memory guard and the peak are
// measured against.
void MeasureOpens(benchmark::State& state, crn::TMainForm& form, double resultMb) {
  QAction* exportEvents = form.findChild<QAction*>("actExportReport");

  const char* repeatsText = std::getenv("CORVANEL_BENCH_REPEATS");
  const int repeats = repeatsText && *repeatsText ? std::max(1, std::atoi(repeatsText)) : 3;
  for (auto _ : state) {
    double longest = 0, open = 0, peak = 0, loadBefore = LoadAverage();
    for (int r = 0; r < repeats; ++r) {
      ResetPeak();
      const int64_t baseKb = StatusKb("VmRSS");
      crn::bench::StepTimes untilOpen;
      bool shown = false;
      {
        MemoryGuard guard(baseKb, resultMb);
        crn::bench::MainThreadGaps gaps;
        // The dialog runs its own event loop: it is closed as soon as it shows.
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, [&] {
          auto* dialog = qobject_cast<crn::TCRNExportEventsForm*>(QApplication::activeModalWidget());
          if (!dialog || !dialog->isVisible()) return;
          look.stop();
          untilOpen = gaps.Stop();
          shown = true;
          dialog->reject();
        });
        look.start(1);
        exportEvents->trigger();
        if (!shown) untilOpen = gaps.Stop();
      }
      const double peakMb = static_cast<double>(StatusKb("VmHWM") - baseKb) / 1024.0;
      if (!shown) {
        state.SkipWithError("the dialog did not show");
        return;
      }
      std::printf("open %d: longest main-thread gap %.0f ms (%.0f ms of its processor time), dialog open after "
                  "%.0f ms, peak added %.0f MB (%.3f of the file), load %.2f\n",
                  r + 1, untilOpen.LongestMs, untilOpen.LongestCpuMs, untilOpen.TotalMs, peakMb,
                  peakMb * 1048576.0 / (resultMb * 1e6), LoadAverage());
      longest = std::max(longest, untilOpen.LongestMs);
      open = std::max(open, untilOpen.TotalMs);
      peak = std::max(peak, peakMb);
      WaitFor([] { return false; }, 300);  // what the dialog's end left to the event loop
    }
    state.counters["DialogLongestGapMs"] = longest;
    state.counters["DialogOpenMs"] = open;
    state.counters["PeakAddedMB"] = peak;
    state.counters["PeakAddedPerFile"] = peak * 1048576.0 / (resultMb * 1e6);
    state.counters["Load1Before"] = loadBefore;
    state.counters["Load1After"] = LoadAverage();
  }
  state.counters["ResultMB"] = resultMb;
}

// The main window offscreen with a new project, closed when it goes.
struct ExportWindow {
  crn::TCRNQtDispatcher dispatcher;
  TCRNAppSettings settings;
  crn::TCRNTestPrompts prompts;
  crn::TCRNPromptsScope scope{prompts};
  std::unique_ptr<crn::TMainForm> form;

  ExportWindow() : form(std::make_unique<crn::TMainForm>(dispatcher, &settings)) {
    form->show();
    form->ProjectCommands().CreateNewProject("Export", false);
  }
  ~ExportWindow() {
    form.reset();
    dispatcher.Close();
  }

  // Adds the video with AResult saved as its motion result; the result
  // file's size in MB.
  double AddWithResult(const fs::path& AVideo, TQZMotionAnalysisResult& AResult, TCRNProjectFile*& AFile) {
    AFile = form->ProjectCommands().AddVideoFileToProject(QString::fromStdString(AVideo.string()));
    AResult.MotionComplete = true;
    AResult.SourceFileId = AFile->FileId;
    const fs::path saved = MakeUniqueResultFileName(form->CurrentProject()->ResultsPath(), AFile->FileId, "md");
    fs::create_directories(saved.parent_path());
    AResult.SaveToJson(saved);
    AFile->MotionResultJsonFileName = (fs::path("Results") / saved.filename()).string();
    return static_cast<double>(fs::file_size(saved)) / 1e6;
  }

  // Shows AFile's result and lets the event loop finish what the showing
  // left; false when it was not shown.
  bool Show(TCRNProjectFile* AFile) {
    form->ProjectCommands().RebindFileList(QString::fromStdString(AFile->SourceFileName));
    form->Displayed().LoadFileResult(AFile, false);
    if (!WaitFor([&] { return !form->Displayed().ResultPending() && form->Displayed().Result(); }, 1200000))
      return false;
    WaitFor([] { return false; }, 500);
    return true;
  }
};

void BM_ExportEventsOpen(benchmark::State& state) {
  const int32_t minutes = static_cast<int32_t>(state.range(0));
  crn::bench::Scratch scratch;
  const fs::path video = scratch.Path / "camera.mp4";
  if (!crn::bench::MakeClip(video, 4)) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  ExportWindow window;
  TCRNProjectFile* file = nullptr;
  const double resultMb = window.AddWithResult(video, *crn::bench::RecognisedResult(minutes, 60), file);
  if (!window.Show(file)) {
    state.SkipWithError("the result was not shown");
    return;
  }
  MeasureOpens(state, *window.form, resultMb);
}

// Three videos of a busy day each (a result of about 830 MB apiece), the
// first one's shown, and the dialog left at its first choice, "Export from:
// Current video": what the other videos' results cost before it shows.
void BM_ExportEventsOpenOfAQueue(benchmark::State& state) {
  const int32_t videos = static_cast<int32_t>(state.range(0));
  crn::bench::Scratch scratch;
  ExportWindow window;
  std::vector<TCRNProjectFile*> files;
  double shownMb = 0, allMb = 0;
  {
    auto day = crn::bench::BusyDayResult();
    for (int32_t i = 0; i < videos; ++i) {
      const fs::path video = scratch.Path / ("camera-" + std::to_string(i + 1) + ".mp4");
      if (!crn::bench::MakeClip(video, 4 + i)) {
        state.SkipWithError("ffmpeg could not make the clip");
        return;
      }
      TCRNProjectFile* file = nullptr;
      const double mb = window.AddWithResult(video, *day, file);
      if (i == 0) shownMb = mb;
      allMb += mb;
      files.push_back(file);
    }
  }
  if (!window.Show(files.front())) {
    state.SkipWithError("the result was not shown");
    return;
  }
  std::printf("%d videos, results %.0f MB in all, %.0f MB shown\n", videos, allMb, shownMb);
  // The guard and the peak against every result: the command as it was
  // read them all.
  MeasureOpens(state, *window.form, allMb);
  state.counters["ShownResultMB"] = shownMb;
  // The job's own measure: one bare read of another video's result file,
  // the least the command as it was paid for each of them.
  double bareMs = 0;
  for (int r = 0; r < 3; ++r) {
    QElapsedTimer clock;
    clock.start();
    const auto read = LoadMotionAnalysisResultFile(
        window.form->CurrentProject()->ResolveProjectFileName(files.back()->MotionResultJsonFileName));
    const double ms = static_cast<double>(clock.elapsed());
    bareMs = r == 0 ? ms : std::min(bareMs, ms);
  }
  std::printf("one bare read of another video's result: %.0f ms (least of 3), load %.2f\n", bareMs, LoadAverage());
  state.counters["BareReadMs"] = bareMs;
  state.counters["DialogOpenPerBareRead"] = state.counters["DialogOpenMs"] / bareMs;
}

BENCHMARK(BM_ExportEventsOpenOfAQueue)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ExportEventsOpen)->Arg(30)->Arg(360)->Arg(720)->Arg(2880)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
