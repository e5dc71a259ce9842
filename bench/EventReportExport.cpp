// Export speed by packet copy: three intervals (30 s of video) of a 60 s
// 1080p H.264 clip into one MP4, and eighty 2 s intervals of eight 1080p
// files against FFmpeg's plain copy loop in the libraries and the ffmpeg
// command's over the same intervals. The
// counter "x_realtime" is exported video time divided by wall time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/ExportBenchJob.h"
#include "bench/BenchVideo.h"
#include "platform/Folders.h"
#include "project/CRNEventReportExporter.h"

namespace fs = std::filesystem;

namespace {

fs::path Clip1080p() {
  return crn::bench::ClipMadeOnce(
      "bench-export-1080p-60s.mp4",
      "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=60 -c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p");
}

void BM_ExportThreeIntervals1080p(benchmark::State& state) {
  const fs::path clip = Clip1080p();
  if (clip.empty()) {
    state.SkipWithError("could not make the 1080p clip with ffmpeg");
    return;
  }
  const fs::path output = crn::PrivateTempFolder() / "bench-export-out.mp4";
  TCRNExportJob job;
  job.OutputFileName = output.string();
  job.MergeIntervals = false;
  for (int64_t start : {5000, 25000, 45000}) {
    TCRNExportInterval interval;
    interval.SourceFileName = clip.string();
    interval.SourceDisplayName = "bench";
    interval.StartTimeMs = start;
    interval.EndTimeMs = start + 10000;
    job.ManualIntervals.push_back(interval);
  }
  int64_t exportedMs = 0;
  for (auto _ : state) {
    TCRNEventReportExporter exporter;
    auto result = exporter.Run(&job);
    if (!result->Success) {
      state.SkipWithError(result->ErrorMessage.c_str());
      break;
    }
    exportedMs += result->TotalDurationMs;
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(exportedMs) / 1000.0, benchmark::Counter::kIsRate);
  std::error_code ec;
  state.counters["MB_out"] = static_cast<double>(fs::file_size(output, ec)) / 1e6;
  fs::remove(output, ec);
}
BENCHMARK(BM_ExportThreeIntervals1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// One export of the eighty intervals into AOutputName per iteration, made
// by AExport (empty on success, else the error); the output's size is
// reported.
template <typename TExport>
void RunEightyIntervals(benchmark::State& state, const char* AOutputName, TExport AExport) {
  const fs::path output = crn::PrivateTempFolder() / AOutputName;
  const auto job = crn::bench::EightyIntervalJob(output);
  for (auto _ : state) {
    const std::string error = AExport(*job, output);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  std::error_code ec;
  state.counters["MB_out"] = static_cast<double>(fs::file_size(output, ec)) / 1e6;
  fs::remove(output, ec);
}

void BM_ExportEightyIntervals1080p(benchmark::State& state) {
  RunEightyIntervals(state, "bench-export-80-out.mp4", [](const TCRNExportJob& job, const fs::path&) {
    auto result = crn::bench::RunExportOnWorker(job);
    return result->Success ? std::string() : result->ErrorMessage;
  });
}
BENCHMARK(BM_ExportEightyIntervals1080p)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(5);

void BM_FfmpegRemuxLoopEightyIntervals1080p(benchmark::State& state) {
  RunEightyIntervals(state, "bench-export-80-remux.mp4", [](const TCRNExportJob& job, const fs::path& output) {
    return crn::bench::FfmpegRemuxLoop(job, output) ? std::string() : std::string("the remux loop failed");
  });
}
BENCHMARK(BM_FfmpegRemuxLoopEightyIntervals1080p)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(5);

void BM_FfmpegCopyLoopEightyIntervals1080p(benchmark::State& state) {
  RunEightyIntervals(state, "bench-export-80-ffmpeg.mp4", [](const TCRNExportJob& job, const fs::path& output) {
    return crn::bench::FfmpegCopyLoop(job, output) ? std::string() : std::string("ffmpeg failed");
  });
}
BENCHMARK(BM_FfmpegCopyLoopEightyIntervals1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace

BENCHMARK_MAIN();
