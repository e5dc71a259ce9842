// The recognition pass over six 2 s events of the 60 s 1080p clip with the
// tiny 640 x 640 YOLOX-shaped test model, on 1, 2 and 4 workers (the workers
// let through without the DirectML check, their sessions on the CPU). The
// model costs next to nothing, so this measures what the pass adds around
// it: seeking and decoding the planned frames, preprocessing, tracking.
// Counters: examined frames per second and the share of the pass's frame
// time spent reading (single worker only; workers report their own lines).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ai/QZAiMotionAnalyzer.h"
#include "bench/BenchVideo.h"
#include "platform/Folders.h"

namespace {
namespace fs = std::filesystem;

fs::path SquareModel640() {
  const char* source = std::getenv("CORVANEL_SOURCE_DIR");
  const fs::path sourceDir = source ? fs::path(source) : crn::ProgramFolder().parent_path().parent_path();
  const fs::path path = crn::PrivateTempFolder() / "bench-recognition-yolox-640.onnx";
  if (!fs::exists(path)) {
    const std::string cmd = "/usr/bin/python3 '" + (sourceDir / "tests/ai/make_detector_models.py").string() + "' '" +
                            path.string() + "' yolox --width 640 --height 640 --rows 8400";
    if (std::system(cmd.c_str()) != 0) return {};
  }
  return path;
}

std::unique_ptr<TQZMotionAnalysisResult> SixEvents(const fs::path& clip) {
  auto result = std::make_unique<TQZMotionAnalysisResult>();
  result->FileName = clip.string();
  result->DurationMs = 60000;
  result->Width = 1920;
  result->Height = 1080;
  for (int64_t start : {3000, 12000, 21000, 30000, 39000, 48000}) {
    auto event = std::make_unique<TQZMotionEvent>();
    event->StartTimeMs = start;
    event->EndTimeMs = start + 2000;
    result->Events().push_back(std::move(event));
  }
  return result;
}

// "... | read 123 ms | ..." -> 123
int64_t Field(const std::string& line, const std::string& name) {
  const size_t at = line.find("| " + name + " ");
  return at == std::string::npos ? 0 : std::atoll(line.c_str() + at + name.size() + 3);
}

void BM_RecognitionPass(benchmark::State& state) {
  const fs::path clip = crn::bench::Clip1080p();
  const fs::path model = SquareModel640();
  if (model.empty()) {
    state.SkipWithError("could not make the test model");
    return;
  }
  TQZAiMotionAnalyzer analyzer;
  analyzer.SetModelPath(model);
  analyzer.SetWorkerCount(int32_t(state.range(0)));
  analyzer.SetWorkerPreflight([](const fs::path&, const std::string&, const TDetectionLogProc&) { return ""; });
  std::string totalLine;
  analyzer.SetOnProgress([&](TQZAiMotionAnalyzer*, double, const std::string& line) {
    if (line.rfind("AI profile total: ", 0) == 0) totalLine = line;
  });
  int64_t frames = 0;
  int64_t readMs = 0;
  int64_t totalMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto result = SixEvents(clip);
    state.ResumeTiming();
    if (!analyzer.Analyze(result.get())) {
      state.SkipWithError("the pass failed");
      return;
    }
    for (const auto& event : result->Events()) frames += int64_t(event->AIFrames().size());
    readMs += Field(totalLine, "read");
    totalMs += Field(totalLine, "total");
  }
  state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  if (totalMs > 0) state.counters["read share"] = double(readMs) / double(totalMs);
}

}  // namespace

BENCHMARK(BM_RecognitionPass)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
