// The result of a long recording: three hours at 25 frames per second gives
// 270,000 samples and a few hundred events. Saving, loading and re-filtering
// such a result happens after every scan and on every project open.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "motion/CRNMotionEventFilter.h"
#include "motion/QZMotionResultFile.h"
#include "platform/Folders.h"

namespace {

std::unique_ptr<TQZMotionAnalysisResult> LongResult() {
  auto r = std::make_unique<TQZMotionAnalysisResult>();
  r->FileName = "/videos/camera-1/2024-05-01 06-00-00.mp4";
  r->FrameRate = 25;
  const int64_t frames = 3 * 3600 * 25;
  r->Samples().reserve(frames);
  for (int64_t i = 0; i < frames; ++i) {
    const bool moving = (i / 250) % 7 == 0;
    r->AddSample({i * 40, i, moving, moving ? 35.0 + i % 13 : 0.5, moving ? 2.5 + (i % 17) * 0.25 : 0.0});
  }
  for (int64_t start = 0; start < frames * 40; start += 70000) {
    auto e = std::make_unique<TQZMotionEvent>();
    e->StartTimeMs = start;
    e->EndTimeMs = start + 10000;
    e->MotionScore = 47.25;
    e->AreaPercent = 6.5;
    r->Events().push_back(std::move(e));
  }
  return r;
}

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
