// The recognition pass against its own limits.
//
// BM_RecognitionPass: six 2 s events of the 60 s 1080p clip with the tiny
// 640 x 640 YOLOX-shaped test model, on 1, 2 and 4 workers (the workers let
// through without the DirectML check, their sessions on the CPU). The model
// costs next to nothing, so this measures what the pass adds around it:
// seeking and decoding the planned frames, preprocessing, tracking.
//
// BM_RecognitionPassAgainstLimits: a detector with the layers of YOLOX-nano
// (416 x 416, random weights) over a 23 s 1280x720 clip of textured, moving
// content holding one event over the whole clip. Each round runs, one after
// the other on a thread of its own as a job's worker would:
//   - a bare decode of every picture of the clip, the fastest plain way (the
//     decoder's automatic thread count, every core);
//   - a bare session on the same runtime through the program's binding, run
//     on a zero tensor of the input shape, once with the runtime's default
//     session options and once with the options the program sets;
//   - the pass as Ai Scan runs it (one worker, CPU provider);
//   - the pass with Analyse All's default settings.
// The rounds interleave the cases, so a change of load hits them alike. The
// figures, each as a ratio to its limit in the same round: inference per
// picture inside the pass (the pass's own "ort" profile figure) against the
// bare run with default options; the pass's read time against the bare
// decode; the pass's wall time against pictures run x bare inference + bare
// decode. Printed as min / median / max over the rounds, with the page faults
// of one inference, the resident memory after each round and a digest of the
// detections (the same in every round and before and after any change to how
// the pass runs).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/AiFrameReadAhead.h"
#include "ai/OnnxRuntimeApi.h"
#include "ai/OnnxRuntimeHandles.h"
#include "ai/QZAiMotionAnalyzer.h"
#include "bench/BenchVideo.h"
#include "bench/PeakMemory.h"
#include "bench/RecognitionBenchParts.h"
#include "platform/Folders.h"
#include "platform/ProcessHeap.h"
#include "project/CRNProjectAnalyzer.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path SquareModel640() {
  return crn::bench::ModelMadeOnce("bench-recognition-yolox-640.onnx", "make_detector_models.py",
                                   "yolox --width 640 --height 640 --rows 8400");
}

fs::path NanoModel416() {
  return crn::bench::ModelMadeOnce("bench-yolox-nano-416.onnx", "make_yolox_nano_model.py", "--size 416");
}

// 23 s of 1280x720 at 25 fps: colour bars with a moving object, a slowly
// zooming fractal and a game of life blended together, with a camera's
// temporal noise, at a camera's bit rate.
fs::path Clip720pTextured() {
  return crn::bench::ClipMadeOnce(
      "bench-720p-23s-textured.mp4",
      "-f lavfi -i testsrc2=size=1280x720:rate=25:duration=23 -f lavfi -i mandelbrot=size=1280x720:rate=25 "
      "-f lavfi -i life=size=1280x720:rate=25:mold=10:ratio=0.4:life_color=#d0c8b0:death_color=#303840 "
      "-filter_complex '[1]hue=s=0.4[m];[0][m]blend=all_mode=average[a];[a][2]blend=all_mode=softlight,"
      "noise=alls=6:allf=t,format=yuv420p' -t 23 -c:v libx264 -preset veryfast -b:v 4M -maxrate 6M "
      "-bufsize 8M -g 50");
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

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs `work` on a thread of its own, as a job's worker runs it (its memory
// comes from the allocator as a worker's does), and waits for it.
void OnWorkerThread(const std::function<void()>& work) { std::thread(work).join(); }

int64_t MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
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
    readMs += crn::bench::ProfileField(totalLine, "read");
    totalMs += crn::bench::ProfileField(totalLine, "total");
  }
  state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  if (totalMs > 0) state.counters["read share"] = double(readMs) / double(totalMs);
}

// ---- the bare inference --------------------------------------------------

struct BareFigures {
  double msPerRun = 0;
  double faultsPerRun = 0;
};

// A session of the same runtime, made through the program's binding, run
// `runs` times on a zero tensor of the model's input shape after one run that
// is not counted. With `programOptions` the session gets the options the
// pass sets (no memory pattern, no CPU arena, sequential execution, the
// threads left beside the pass's reading) and the heap kept for repeated
// runs as the program's runner keeps it; otherwise the runtime's defaults.
// Empty error text on success.
BareFigures BareInference(const fs::path& model, bool programOptions, int runs, std::string& error) {
  BareFigures figures;
  std::optional<crn::HeapKeptForRepeatedRuns> heapKept;
  if (programOptions) heapKept.emplace();
  TOnnxRuntimeApi& runtime = TOnnxRuntimeApi::Instance();
  if (!runtime.Load(fs::path(), error)) return figures;
  const TOrtApi* api = runtime.Api();
  auto ok = [&](OrtStatus* status, const char* what) {
    std::string text;
    if (runtime.CheckStatus(status, text)) return true;
    error = std::string(what) + ": " + text;
    return false;
  };
  crn::ort::EnvPtr env;
  crn::ort::SessionOptionsPtr options;
  crn::ort::SessionPtr session;
  if (!ok(api->CreateEnv(kOrtLoggingWarning, "bench", crn::ort::Out(env, api)), "CreateEnv")) return figures;
  if (!ok(api->CreateSessionOptions(crn::ort::Out(options, api)), "CreateSessionOptions")) return figures;
  if (programOptions) {
    if (!ok(api->DisableMemPattern(options.get()), "DisableMemPattern")) return figures;
    if (api->DisableCpuMemArena && !ok(api->DisableCpuMemArena(options.get()), "DisableCpuMemArena")) return figures;
    if (!ok(api->SetSessionExecutionMode(options.get(), kOrtSequential), "SetSessionExecutionMode")) return figures;
    const int32_t threads = RecognitionThreadShares(crn::UsableProcessorCores(), 1).InferenceThreads;
    if (!ok(api->SetIntraOpNumThreads(options.get(), threads), "SetIntraOpNumThreads")) return figures;
  }
  if (!ok(api->CreateSession(env.get(), model.c_str(), options.get(), crn::ort::Out(session, api)), "CreateSession"))
    return figures;

  OrtAllocator* allocator = nullptr;
  if (!ok(api->GetAllocatorWithDefaultOptions(&allocator), "GetAllocatorWithDefaultOptions")) return figures;
  auto name = [&](bool input, std::string& out) {
    char* raw = nullptr;
    OrtStatus* status = input ? api->SessionGetInputName(session.get(), 0, allocator, &raw)
                              : api->SessionGetOutputName(session.get(), 0, allocator, &raw);
    if (!ok(status, "SessionGetName")) return false;
    out = raw;
    api->AllocatorFree(allocator, raw);
    return true;
  };
  std::string inputName, outputName;
  if (!name(true, inputName) || !name(false, outputName)) return figures;

  crn::ort::TypeInfoPtr typeInfo;
  if (!ok(api->SessionGetInputTypeInfo(session.get(), 0, crn::ort::Out(typeInfo, api)), "SessionGetInputTypeInfo"))
    return figures;
  const OrtTensorTypeAndShapeInfo* tensorInfo = nullptr;
  size_t rank = 0;
  if (!ok(api->CastTypeInfoToTensorInfo(typeInfo.get(), &tensorInfo), "CastTypeInfoToTensorInfo") ||
      !ok(api->GetDimensionsCount(tensorInfo, &rank), "GetDimensionsCount"))
    return figures;
  std::vector<int64_t> shape(rank);
  if (!ok(api->GetDimensions(tensorInfo, shape.data(), rank), "GetDimensions")) return figures;
  size_t count = 1;
  for (int64_t& d : shape) count *= size_t(d = std::max<int64_t>(d, 1));
  std::vector<float> zeros(count, 0.0f);

  crn::ort::MemoryInfoPtr memory;
  crn::ort::ValuePtr input;
  // Separate statements: an owner is filled when its Out() helper ends.
  if (!ok(api->CreateCpuMemoryInfo(kOrtArenaAllocator, kOrtMemTypeDefault, crn::ort::Out(memory, api)),
          "CreateCpuMemoryInfo"))
    return figures;
  if (!ok(api->CreateTensorWithDataAsOrtValue(memory.get(), zeros.data(), count * sizeof(float), shape.data(),
                                              shape.size(), 1, crn::ort::Out(input, api)),
          "CreateTensorWithDataAsOrtValue"))
    return figures;

  const char* inputNames[] = {inputName.c_str()};
  const char* outputNames[] = {outputName.c_str()};
  const OrtValue* inputs[] = {input.get()};
  auto runOnce = [&] {
    OrtValue* output = nullptr;
    if (!ok(api->Run(session.get(), nullptr, inputNames, inputs, 1, outputNames, 1, &output), "Run")) return false;
    api->ReleaseValue(output);
    return true;
  };
  if (!runOnce()) return figures;
  const int64_t faults = MinorFaults();
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < runs; ++i)
    if (!runOnce()) return figures;
  figures.msPerRun = MsSince(start) / runs;
  figures.faultsPerRun = double(MinorFaults() - faults) / runs;
  return figures;
}

// The bare run alone, with the runtime's default options (0) or the
// program's (1), on a worker thread: what a process that has done nothing
// else sees.
void BM_BareInference(benchmark::State& state) {
  const fs::path model = NanoModel416();
  std::string error;
  double faults = 0;
  for (auto _ : state) {
    BareFigures figures;
    OnWorkerThread([&] { figures = BareInference(model, state.range(0) != 0, 20, error); });
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(figures.msPerRun / 1000.0);
    faults += figures.faultsPerRun;
  }
  state.counters["faults/run"] = faults / double(state.iterations());
}

// ---- the pass against its limits ----------------------------------------

struct PassFigures {
  double wallMs = 0;
  int64_t frames = 0;
  int64_t readMs = 0;
  int64_t ortMs = 0;
  double faultsPerFrame = 0;
  uint64_t digest = 0;
  int64_t detections = 0;
};

// FNV-1a over every detection of every examined picture: frame time, class,
// the exact bits of score and box.
uint64_t DetectionDigest(const TQZMotionAnalysisResult& result, int64_t& count) {
  uint64_t hash = 1469598103934665603ull;
  auto mix = [&](const void* data, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) hash = (hash ^ static_cast<const unsigned char*>(data)[i]) * 1099511628211ull;
  };
  count = 0;
  for (const auto& event : result.Events())
    for (const auto& frame : event->AIFrames()) {
      mix(&frame->FrameTimeMs, sizeof frame->FrameTimeMs);
      for (const TQZDetectedObject& d : frame->Detections()) {
        ++count;
        mix(&d.ClassId, sizeof d.ClassId);
        mix(&d.Confidence, sizeof d.Confidence);
        mix(&d.Rect, sizeof d.Rect);
      }
    }
  return hash;
}

// One pass over the clip's single event; `analyseAllDefaults` sets the pass
// up as Analyse All does with a new project's settings.
PassFigures RunPass(const fs::path& clip, const fs::path& model, bool analyseAllDefaults, std::string& error) {
  PassFigures figures;
  OnWorkerThread([&] {
    TQZAiMotionAnalyzer analyzer;
    analyzer.SetModelPath(model);
    analyzer.SetWorkerCount(1);
    if (analyseAllDefaults) {
      const TCRNProjectSettings defaults;
      ApplyRecognitionSettings(analyzer, defaults);
      analyzer.SetTrackerMaxLostMilliseconds(defaults.AITrackerMaxLostMilliseconds);
    }
    std::string totalLine;
    // CORVANEL_BENCH_LOG=1 shows the pass's lines.
    const bool showLines = std::getenv("CORVANEL_BENCH_LOG") != nullptr;
    analyzer.SetOnProgress([&](TQZAiMotionAnalyzer*, double, const std::string& line) {
      if (showLines) std::fprintf(stderr, "%s\n", line.c_str());
      if (line.rfind("AI profile total: ", 0) == 0) totalLine = line;
    });
    auto result = crn::bench::OneEventOverClip(clip);
    const int64_t faults = MinorFaults();
    const Clock::time_point start = Clock::now();
    if (!analyzer.Analyze(result.get())) {
      error = "the pass failed: " + analyzer.FailureReason() + result->ErrorMessage;
      return;
    }
    figures.wallMs = MsSince(start);
    for (const auto& event : result->Events()) figures.frames += int64_t(event->AIFrames().size());
    figures.faultsPerFrame = double(MinorFaults() - faults) / std::max<int64_t>(1, figures.frames);
    figures.readMs = crn::bench::ProfileField(totalLine, "read");
    figures.ortMs = crn::bench::ProfileField(totalLine, "ort");
    figures.digest = DetectionDigest(*result, figures.detections);
  });
  return figures;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread SpreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

constexpr int kBareRuns = 120;

void BM_RecognitionPassAgainstLimits(benchmark::State& state) {
  const fs::path clip = Clip720pTextured();
  const fs::path model = NanoModel416();
  if (clip.empty() || model.empty()) {
    state.SkipWithError("could not make the clip or the model");
    return;
  }
  std::map<std::string, std::vector<double>> series;
  std::vector<std::string> digests;
  std::string error;
  for (auto _ : state) {
    double decodeMs = 0;
    int64_t decoded = 0;
    OnWorkerThread([&] {
      const Clock::time_point start = Clock::now();
      decoded = crn::bench::BareDecodeFrames(clip, 0);
      decodeMs = MsSince(start);
    });
    BareFigures bareDefault, bareProgram;
    OnWorkerThread([&] { bareDefault = BareInference(model, false, kBareRuns, error); });
    if (error.empty()) OnWorkerThread([&] { bareProgram = BareInference(model, true, kBareRuns, error); });
    PassFigures scan, analyseAll;
    if (error.empty()) scan = RunPass(clip, model, false, error);
    if (error.empty()) analyseAll = RunPass(clip, model, true, error);
    if (!error.empty() || decoded <= 0 || scan.frames <= 0 || analyseAll.frames <= 0) {
      state.SkipWithError(error.empty() ? "nothing decoded or examined" : error.c_str());
      return;
    }
    const double bare = bareDefault.msPerRun;
    // What the process holds once every session of the round has closed:
    // the kept heap must not grow from round to round.
    series["resident MB after the round"].push_back(double(crn::bench::StatusKb("VmRSS")) / 1024.0);
    series["bare decode ms"].push_back(decodeMs);
    series["bare inference ms, default options"].push_back(bare);
    series["bare inference ms, program options"].push_back(bareProgram.msPerRun);
    series["bare faults/run, default options"].push_back(bareDefault.faultsPerRun);
    series["bare faults/run, program options"].push_back(bareProgram.faultsPerRun);
    series["bare program / default"].push_back(bareProgram.msPerRun / bare);
    for (auto [label, pass] : {std::pair<std::string, const PassFigures*>{"scan", &scan}, {"analyse all", &analyseAll}}) {
      const double ortPerFrame = double(pass->ortMs) / double(pass->frames);
      series[label + " pictures"].push_back(double(pass->frames));
      series[label + " inference ms/picture"].push_back(ortPerFrame);
      series[label + " inference / bare default"].push_back(ortPerFrame / bare);
      series[label + " inference / bare program"].push_back(ortPerFrame / bareProgram.msPerRun);
      series[label + " faults/picture"].push_back(pass->faultsPerFrame);
      series[label + " read ms"].push_back(double(pass->readMs));
      series[label + " read / bare decode"].push_back(double(pass->readMs) / decodeMs);
      series[label + " wall ms"].push_back(pass->wallMs);
      series[label + " wall / bound"].push_back(pass->wallMs / (double(pass->frames) * bare + decodeMs));
      char text[96];
      std::snprintf(text, sizeof text, "%s %016llx (%lld detections)", label.c_str(),
                    static_cast<unsigned long long>(pass->digest), static_cast<long long>(pass->detections));
      digests.push_back(text);
    }
  }
  std::printf("\n%-40s %10s %10s %10s   (%zu rounds)\n", "figure", "min", "median", "max",
              series["bare decode ms"].size());
  for (const auto& [label, values] : series) {
    const Spread s = SpreadOf(values);
    std::printf("%-40s %10.3f %10.3f %10.3f\n", label.c_str(), s.min, s.median, s.max);
  }
  std::sort(digests.begin(), digests.end());
  digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
  for (const std::string& d : digests) std::printf("detections: %s\n", d.c_str());
  std::fflush(stdout);
  for (const char* label : {"scan inference / bare default", "scan wall / bound", "scan read / bare decode",
                            "analyse all wall / bound", "bare program / default"})
    state.counters[std::string(label) + " (median)"] = SpreadOf(series[label]).median;
}

}  // namespace

BENCHMARK(BM_BareInference)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecognitionPass)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
// Each iteration is one round of every case; the rounds are the samples
// (10, or CORVANEL_BENCH_ROUNDS).
BENCHMARK(BM_RecognitionPassAgainstLimits)
    ->Iterations(std::getenv("CORVANEL_BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("CORVANEL_BENCH_ROUNDS"))) : 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
