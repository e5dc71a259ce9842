// The main road through the window, offscreen: Analyse All (motion only) of
// eight 60 s 1080p clips against decoding the same files with FFmpeg alone,
// the lateness of a 10 ms main-thread timer while the queue runs (a project
// save per status event included), and Export Events from the window against
// the exporter alone and FFmpeg's plain copy loop on the same intervals.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchVideo.h"
#include "bench/ExportBenchJob.h"
#include "project/CRNAppSettings.h"
#include "project/CRNEventReportExporter.h"
#include "project/CRNProjectIds.h"
#include "project/CRNProjectModel.h"
#include "qtlayer/CRNQtDispatcher.h"
#include "qtlayer/CRNTestPrompts.h"
#include "ui/MainUnit.h"

namespace fs = std::filesystem;

namespace {

using crn::bench::EightClips;

// A scratch folder for the project's workspace and outputs.
struct TScratch {
  TScratch() : Path(fs::temp_directory_path() / ("corvanel-mainroad-" + crn::NewGuidText().substr(1, 8))) {
    fs::create_directories(Path);
  }
  ~TScratch() {
    std::error_code ec;
    fs::remove_all(Path, ec);
  }
  fs::path Path;
};

// A window with its own settings and a project over the eight clips.
struct TRoad {
  TRoad() : Scope(Prompts) {
    Form = std::make_unique<crn::TMainForm>(Dispatcher, &Settings);
    Form->ProjectCommands().CreateNewProject("Bench", false);
    for (const fs::path& clip : EightClips())
      Form->ProjectCommands().AddVideoFileToProject(QString::fromStdString(clip.string()));
  }
  bool WaitIdle() { return Dispatcher.Pump([&] { return !Form->IsBusy(); }, std::chrono::minutes(30)); }
  void Wait(std::chrono::milliseconds ATime) { Dispatcher.Pump([] { return false; }, ATime); }

  crn::TCRNQtDispatcher Dispatcher;
  TCRNAppSettings Settings;
  crn::TCRNTestPrompts Prompts;
  crn::TCRNPromptsScope Scope;
  std::unique_ptr<crn::TMainForm> Form;
};

void BM_BareDecodeEightClips(benchmark::State& state) {
  const auto& clips = EightClips();
  for (auto _ : state) {
    int64_t frames = 0;
    for (const fs::path& clip : clips) frames += crn::bench::BareDecodeFrames(clip, 0);
    benchmark::DoNotOptimize(frames);
  }
}
BENCHMARK(BM_BareDecodeEightClips)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Motion Scan of every file ("Analyse All" with recognition left for the
// review), through the window's job, with a 10 ms timer on the main thread.
void BM_AnalyseAllMotionOnlyThroughWindow(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TScratch scratch;
    TRoad road;
    // Every saved motion result is dropped, so each file is scanned.
    for (const auto& file : road.Form->CurrentProject()->Files()) {
      file->MotionResultJsonFileName.clear();
      file->ResultJsonFileName.clear();
    }
    std::vector<double> lateness;
    QElapsedTimer clock;
    qint64 last = 0;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      const qint64 now = clock.nsecsElapsed();
      if (last > 0) lateness.push_back(std::max(0.0, (now - last) / 1e6 - 10.0));
      last = now;
    });
    state.ResumeTiming();
    clock.start();
    timer.start();
    road.Form->AnalysisJobs().StartUnifiedProjectAnalysis(false, true);
    if (!road.WaitIdle()) state.SkipWithError("the queue did not finish");
    timer.stop();
    state.PauseTiming();
    std::sort(lateness.begin(), lateness.end());
    if (!lateness.empty()) {
      state.counters["late_max_ms"] = lateness.back();
      state.counters["late_p99_ms"] = lateness[static_cast<size_t>(0.99 * (lateness.size() - 1))];
    }
    int done = 0;
    for (const auto& file : road.Form->CurrentProject()->Files()) done += file->Status == pfsMdDone;
    state.counters["files_done"] = done;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AnalyseAllMotionOnlyThroughWindow)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// How long Stop takes to end the queue in the middle of a 1080p file.
void BM_StopAnswerDuringAnalyseAll(benchmark::State& state) {
  for (auto _ : state) {
    TScratch scratch;
    TRoad road;
    for (const auto& file : road.Form->CurrentProject()->Files()) {
      file->MotionResultJsonFileName.clear();
      file->ResultJsonFileName.clear();
    }
    road.Form->AnalysisJobs().StartUnifiedProjectAnalysis(false, true);
    road.Wait(std::chrono::seconds(3));
    QElapsedTimer clock;
    clock.start();
    road.Form->actStopAnalysisExecute();
    if (!road.WaitIdle()) state.SkipWithError("the queue did not stop");
    state.SetIterationTime(clock.nsecsElapsed() / 1e9);
  }
}
BENCHMARK(BM_StopAnswerDuringAnalyseAll)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_ExportEventsExporterAlone(benchmark::State& state) {
  TScratch scratch;
  for (auto _ : state) {
    auto job = crn::bench::EightyIntervalJob(scratch.Path / "alone.mp4");
    auto result = crn::bench::RunExportOnWorker(*job);
    if (!result->Success) state.SkipWithError(result->ErrorMessage.c_str());
  }
}
BENCHMARK(BM_ExportEventsExporterAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ExportEventsThroughWindow(benchmark::State& state) {
  TScratch scratch;
  TRoad road;
  for (auto _ : state) {
    road.Form->ExportCommands().RunEventReportExportJob(crn::bench::EightyIntervalJob(scratch.Path / "window.mp4"));
    if (!road.WaitIdle()) state.SkipWithError("the export did not finish");
  }
  if (!fs::exists(scratch.Path / "window.mp4")) state.SkipWithError("no MP4 was written");
}
BENCHMARK(BM_ExportEventsThroughWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The yardstick for both: FFmpeg's plain copy loop over the same intervals,
// its MP4 moved into place durably.
void BM_ExportEventsFfmpegRemuxLoop(benchmark::State& state) {
  TScratch scratch;
  const auto job = crn::bench::EightyIntervalJob(scratch.Path / "ffmpeg.mp4");
  for (auto _ : state)
    if (!crn::bench::FfmpegRemuxLoop(*job, scratch.Path / "ffmpeg.mp4")) state.SkipWithError("the remux loop failed");
}
BENCHMARK(BM_ExportEventsFfmpegRemuxLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
