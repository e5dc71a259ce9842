// The main road through the window, offscreen: Analyse All (motion only) of
// eight 60 s 1080p clips against decoding the same files with FFmpeg alone,
// the lateness of a 10 ms main-thread timer while the queue runs (a project
// save per status event included), and Export Events from the window against
// the exporter alone on the same intervals.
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
#include "project/CRNAppSettings.h"
#include "project/CRNEventReportExporter.h"
#include "project/CRNProjectIds.h"
#include "project/CRNProjectModel.h"
#include "qtlayer/CRNQtDispatcher.h"
#include "qtlayer/CRNTestPrompts.h"
#include "ui/MainUnit.h"

namespace fs = std::filesystem;

namespace {

constexpr int kClipCount = 8;

// Eight 60 s 1080p files: copies of the camera-like clip under names of
// their own, so each is a project file of its own.
const std::vector<fs::path>& EightClips() {
  static const std::vector<fs::path> clips = [] {
    const fs::path base = crn::bench::Clip1080p();
    std::vector<fs::path> result;
    for (int i = 0; i < kClipCount; ++i) {
      const fs::path copy = base.parent_path() / ("bench-1080p-60s-copy" + std::to_string(i) + ".mp4");
      if (!fs::exists(copy)) fs::copy_file(base, copy);
      result.push_back(copy);
    }
    return result;
  }();
  return clips;
}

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
    for (const fs::path& clip : EightClips()) Form->AddVideoFileToProject(QString::fromStdString(clip.string()));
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
    road.Form->StartUnifiedProjectAnalysis(false, true);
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
    road.Form->StartUnifiedProjectAnalysis(false, true);
    road.Wait(std::chrono::seconds(3));
    QElapsedTimer clock;
    clock.start();
    road.Form->actStopAnalysisExecute();
    if (!road.WaitIdle()) state.SkipWithError("the queue did not stop");
    state.SetIterationTime(clock.nsecsElapsed() / 1e9);
  }
}
BENCHMARK(BM_StopAnswerDuringAnalyseAll)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The same intervals for both exports: every 6 s of each clip, 2 s long.
std::unique_ptr<TCRNExportJob> ExportJob(const fs::path& AOutput) {
  auto job = std::make_unique<TCRNExportJob>();
  job->Mode = emAllMotion;
  job->MergeIntervals = false;
  job->OutputFileName = AOutput.string();
  int order = 0;
  for (const fs::path& clip : EightClips()) {
    for (int64_t start = 1000; start + 2000 <= 60000; start += 6000) {
      TCRNExportInterval i;
      i.SourceOrder = order;
      i.SourceFileName = clip.string();
      i.SourceFileId = ComputeProjectFileId(clip);
      i.SourceDisplayName = clip.filename().string();
      i.EventCount = 1;
      i.EventStartTimeMs = i.StartTimeMs = start;
      i.EventEndTimeMs = i.EndTimeMs = start + 2000;
      job->ManualIntervals.push_back(i);
    }
    ++order;
  }
  return job;
}

void BM_ExportEventsExporterAlone(benchmark::State& state) {
  TScratch scratch;
  for (auto _ : state) {
    auto job = ExportJob(scratch.Path / "alone.mp4");
    TCRNEventReportExporter exporter;
    auto result = exporter.Run(job.get());
    if (!result->Success) state.SkipWithError(result->ErrorMessage.c_str());
  }
}
BENCHMARK(BM_ExportEventsExporterAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ExportEventsThroughWindow(benchmark::State& state) {
  TScratch scratch;
  TRoad road;
  for (auto _ : state) {
    road.Form->RunEventReportExportJob(ExportJob(scratch.Path / "window.mp4"));
    if (!road.WaitIdle()) state.SkipWithError("the export did not finish");
  }
  if (!fs::exists(scratch.Path / "window.mp4")) state.SkipWithError("no MP4 was written");
}
BENCHMARK(BM_ExportEventsThroughWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
