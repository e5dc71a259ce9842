// What the process keeps of a large result after it is freed: the window
// loads a busy day's result, shows it, frees it and loads the next. The heap
// keeps freed memory for reuse (so that repeated inferences do not fault in
// fresh pages); this shows that what stays resident after a free is
// bounded and does not grow from one load to the next, on the main thread
// (the window) and on a worker (a job).
//
// Counters, in MB of resident memory (VmRSS) against the resident size
// before the first load: the peak of a load, and what stays after the first
// and after the last of five load-and-free cycles.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "bench/LongMotionResult.h"
#include "bench/PeakMemory.h"
#include "motion/QZMotionResultFile.h"
#include "platform/Folders.h"

namespace {

using crn::bench::StatusKb;

// Hours of the busy recording: 12 (about 240 MB of file) unless
// CORVANEL_BENCH_LARGE_HOURS says otherwise.
int32_t Hours() {
  const char* hours = std::getenv("CORVANEL_BENCH_LARGE_HOURS");
  return hours ? std::max(1, std::atoi(hours)) : 12;
}

std::filesystem::path BusyResultFile() {
  const std::filesystem::path file =
      crn::PrivateTempFolder() / ("bench-busy-" + std::to_string(Hours()) + "h.motion.json");
  if (!std::filesystem::exists(file))
    SaveMotionAnalysisResultFile(crn::bench::RecognisedResult(Hours() * 60, 60).get(), file);
  return file;
}

double Mb(int64_t kb) { return double(kb) / 1024.0; }

void BM_LargeResultLoadedAndFreed(benchmark::State& state) {
  const bool worker = state.range(0) != 0;
  const std::filesystem::path file = BusyResultFile();
  constexpr int kCycles = 5;
  double peakMb = 0, afterFirstMb = 0, afterLastMb = 0;
  for (auto _ : state) {
    const int64_t base = StatusKb("VmRSS");
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      auto loadAndFree = [&] {
        auto result = LoadMotionAnalysisResultFile(file);
        peakMb = std::max(peakMb, Mb(StatusKb("VmRSS") - base));
        benchmark::DoNotOptimize(result.get());
      };
      if (worker)
        std::thread(loadAndFree).join();
      else
        loadAndFree();
      const double after = Mb(StatusKb("VmRSS") - base);
      if (cycle == 0) afterFirstMb = after;
      afterLastMb = after;
    }
  }
  state.counters["file MB"] = double(std::filesystem::file_size(file)) / 1e6;
  state.counters["loaded MB"] = peakMb;
  state.counters["kept after 1st MB"] = afterFirstMb;
  state.counters["kept after 5th MB"] = afterLastMb;
}

}  // namespace

// 0: the main thread, 1: a worker.
BENCHMARK(BM_LargeResultLoadedAndFreed)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
