// The result of a long recording: three hours at 25 frames per second gives
// 270,000 samples and a few hundred events. Saving, loading and re-filtering
// such a result happens after every scan and on every project open. The
// large cases save and load a busy two-day recording of about 1 GB, on one
// core, and report the memory a load adds at its peak against the file's
// size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/LongMotionResult.h"
#include "bench/PeakMemory.h"
#include "motion/CRNMotionEventFilter.h"
#include "motion/QZMotionResultFile.h"
#include "platform/Folders.h"

namespace {

using crn::bench::ResetPeak;
using crn::bench::StatusKb;

std::unique_ptr<TQZMotionAnalysisResult> LongResult() { return crn::bench::LongResult(25); }

void BM_ApplyLowMotionFilter(benchmark::State& state) {
  auto r = LongResult();
  for (auto _ : state) ApplyLowMotionFilter(r.get(), mfpBalanced, 40);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(r->Samples().size()));
}
BENCHMARK(BM_ApplyLowMotionFilter)->Unit(benchmark::kMillisecond);

void BM_SaveResultFile(benchmark::State& state) {
  auto r = LongResult();
  const auto file = crn::PrivateTempFolder() / "bench-save.motion.json";
  for (auto _ : state) SaveMotionAnalysisResultFile(r.get(), file);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(file)));
  std::filesystem::remove(file);
}
BENCHMARK(BM_SaveResultFile)->Unit(benchmark::kMillisecond);

void BM_LoadResultFile(benchmark::State& state) {
  auto r = LongResult();
  const auto file = crn::PrivateTempFolder() / "bench-load.motion.json";
  SaveMotionAnalysisResultFile(r.get(), file);
  for (auto _ : state) benchmark::DoNotOptimize(LoadMotionAnalysisResultFile(file));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(file)));
  std::filesystem::remove(file);
}
BENCHMARK(BM_LoadResultFile)->Unit(benchmark::kMillisecond);

// ---- about 1 GB ----

// Hours of the large recording: 48 (about 1 GB) unless
// CORVANEL_BENCH_LARGE_HOURS says otherwise (a reader that builds trees needs
// some 17 bytes of memory per byte of file).
int32_t LargeHours() {
  const char* hours = std::getenv("CORVANEL_BENCH_LARGE_HOURS");
  return hours ? std::max(1, std::atoi(hours)) : 48;
}

const std::filesystem::path& LargeFile() {
  static const std::filesystem::path file = crn::PrivateTempFolder() / "bench-large.motion.json";
  return file;
}

void BM_SaveLargeResultFile(benchmark::State& state) {
  auto r = crn::bench::RecognisedResult(LargeHours() * 60, 60);
  for (auto _ : state) SaveMotionAnalysisResultFile(r.get(), LargeFile());
  const auto bytes = static_cast<int64_t>(std::filesystem::file_size(LargeFile()));
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_SaveLargeResultFile)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LoadLargeResultFile(benchmark::State& state) {
  if (!std::filesystem::exists(LargeFile()))
    SaveMotionAnalysisResultFile(crn::bench::RecognisedResult(LargeHours() * 60, 60).get(), LargeFile());
  const auto bytes = static_cast<int64_t>(std::filesystem::file_size(LargeFile()));
  double peakAddedMb = 0;
  bool first = true;
  for (auto _ : state) {
    // The peak of the first load, from a heap trimmed to what is in use.
    state.PauseTiming();
    if (first) ResetPeak();
    const int64_t before = StatusKb("VmRSS");
    state.ResumeTiming();
    auto loaded = LoadMotionAnalysisResultFile(LargeFile());
    state.PauseTiming();
    if (first) peakAddedMb = static_cast<double>(StatusKb("VmHWM") - before) / 1024.0;
    first = false;
    loaded.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_added_MB"] = peakAddedMb;
  state.counters["peak_per_file_byte"] = peakAddedMb * 1024 * 1024 / static_cast<double>(bytes);
}
BENCHMARK(BM_LoadLargeResultFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
