// The result of a long recording: three hours at 25 frames per second gives
// 270,000 samples and a few hundred events. Saving, loading and re-filtering
// such a result happens after every scan and on every project open.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/LongMotionResult.h"
#include "motion/CRNMotionEventFilter.h"
#include "motion/QZMotionResultFile.h"
#include "platform/Folders.h"

namespace {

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

}  // namespace

BENCHMARK_MAIN();
