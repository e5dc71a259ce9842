// What the process keeps of what it frees.
//
// BM_LargeResultLoadedAndFreed: the window loads a busy day's result, shows
// it, frees it and loads the next. What stays resident after a free must be
// bounded and must not grow from one load to the next, on the main thread
// (the window) and on a worker (a job). Counters, in MB of resident memory
// (VmRSS) against the resident size before the first load: the peak of a
// load, and what stays after the first and after the last of five
// load-and-free cycles.
//
// BM_ThreadsFreedBuffers: 1 or 16 threads each take forty 2 MiB buffers,
// write them, free them and end, as a job's workers do; with no session
// open (glibc's default values) or while a session keeps the heap for its
// repeated runs (crn::HeapKeptForRepeatedRuns). Counters, in MB against the
// resident size before: what the threads' heaps keep once they ended, and
// what is left after the session ended too and the heap was trimmed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/LongMotionResult.h"
#include "bench/PeakMemory.h"
#include "motion/QZMotionResultFile.h"
#include "platform/Folders.h"
#include "platform/ProcessHeap.h"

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

void BM_ThreadsFreedBuffers(benchmark::State& state) {
  const int threads = int(state.range(0));
  const bool held = state.range(1) != 0;
  double keptMb = 0, afterMb = 0;
  for (auto _ : state) {
    crn::GiveFreedMemoryBack();
    const int64_t base = StatusKb("VmRSS");
    {
      std::optional<crn::HeapKeptForRepeatedRuns> session;
      if (held) session.emplace();
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t)
        workers.emplace_back([] {
          std::vector<char*> buffers;
          for (int i = 0; i < 40; ++i) {
            buffers.push_back(new char[size_t{2} << 20]);
            std::memset(buffers.back(), i + 1, size_t{2} << 20);
          }
          for (char* buffer : buffers) delete[] buffer;
        });
      for (std::thread& worker : workers) worker.join();
      keptMb = Mb(StatusKb("VmRSS") - base);
    }
    crn::GiveFreedMemoryBack();
    afterMb = Mb(StatusKb("VmRSS") - base);
  }
  state.counters["kept by ended threads MB"] = keptMb;
  state.counters["after the session and a trim MB"] = afterMb;
}

}  // namespace

// Threads, and whether a session is open meanwhile.
BENCHMARK(BM_ThreadsFreedBuffers)->Args({1, 0})->Args({16, 0})->Args({1, 1})->Args({16, 1})->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// 0: the main thread, 1: a worker.
BENCHMARK(BM_LargeResultLoadedAndFreed)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
