// What asking "is this recognition result current?" costs, as the review
// screen, the event list, the export and the queue ask it for each file:
// the older signature (the model's path and stamp), the check by the
// model's bytes when the model is unchanged (a stat; its identity is kept),
// and the same when the model's state changed before each ask (its sampled
// blocks read and hashed again), on a 64 MiB model.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "platform/Folders.h"
#include "platform/Guid.h"
#include "platform/TextFiles.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNModelIdentity.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kModelBytes = 64u << 20;

class BenchModel {
 public:
  BenchModel() : FFolder(crn::PrivateTempFolder() / ("bench-model-" + crn::NewGuidText())) {
    fs::create_directories(FFolder);
    std::string bytes(kModelBytes, '\0');
    std::mt19937_64 random(7);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const uint64_t value = random();
      std::copy_n(reinterpret_cast<const char*>(&value), 8, bytes.data() + i);
    }
    crn::WriteFileAtomic(Path(), bytes);
    Settings.AIModelPath = Path().string();
  }
  ~BenchModel() {
    std::error_code ec;
    fs::remove_all(FFolder, ec);
  }
  fs::path Path() const { return FFolder / "model.onnx"; }
  TCRNProjectSettings Settings;

 private:
  fs::path FFolder;
};

void MinMax(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

void BM_OlderSignatureByPathAndStamp(benchmark::State& state) {
  BenchModel model;
  const std::string stored = ComputeLegacyRecognitionSignature(model.Settings);
  for (auto _ : state) benchmark::DoNotOptimize(ComputeLegacyRecognitionSignature(model.Settings) == stored);
}
BENCHMARK(BM_OlderSignatureByPathAndStamp)->Apply(MinMax);

void BM_CheckByBytesModelUnchanged(benchmark::State& state) {
  BenchModel model;
  const std::string stored = CurrentRecognitionCheck(model.Settings).Current;
  for (auto _ : state) benchmark::DoNotOptimize(RecognitionSignatureIsCurrent(stored, model.Settings));
}
BENCHMARK(BM_CheckByBytesModelUnchanged)->Apply(MinMax);

void BM_CheckByBytesModelTouchedEachTime(benchmark::State& state) {
  BenchModel model;
  const std::string stored = CurrentRecognitionCheck(model.Settings).Current;
  auto stamp = fs::last_write_time(model.Path());
  for (auto _ : state) {
    state.PauseTiming();
    stamp += std::chrono::seconds(1);
    fs::last_write_time(model.Path(), stamp);
    state.ResumeTiming();
    benchmark::DoNotOptimize(RecognitionSignatureIsCurrent(stored, model.Settings));
  }
}
BENCHMARK(BM_CheckByBytesModelTouchedEachTime)->Apply(MinMax);

}  // namespace

BENCHMARK_MAIN();
