// The recognition pass's reading against its own limits, measured side by
// side in every repetition on the same cores: one event over the whole of a
// 23 s 1280x720 H.264 clip of textured moving content with noise, on one
// worker with the CPU provider, beside a bare decode of every picture of the
// clip (the decoder thread count the pass's reader uses) and bare runs of the
// same model on a zero tensor through the model runner.
//
// BM_RecognitionRead runs the pass. Arguments: the frame budget of the event (120: every fifth picture; 60:
// Analyse All's default). Counters per repetition (run with
// --benchmark_repetitions=10 or more: min, median and max are reported; one
// repetition at a time lets two builds' runs be interleaved):
//   read/decode  the pass's own "read" figure over the bare decode;
//   wall/bound   the pass's wall time over (examined frames x bare
//                inference + bare decode);
//   ort/bare     the pass's inference per frame over the bare inference.
//
// BM_PlannedReads reads the same planned frames through the pass's reader
// alone, with nothing else running: the decoding work of the pass against
// the bare decode, without an inference competing for the cores.
//
// The model is the 416 x 416 YOLOX-shaped test model (which costs next to
// nothing) unless CORVANEL_BENCH_MODEL names another; the overlap of reading
// and inference shows only with a model of real cost. With
// CORVANEL_BENCH_DETECTIONS set, the last pass's recognised frames,
// detections, tracks and verdicts are written to that path with "-<budget>"
// added, so two builds' outputs can be compared.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ai/AiGuardedFrameReader.h"
#include "ai/OnnxModelRunner.h"
#include "ai/OnnxRuntimeApi.h"
#include "ai/QZAiMotionAnalyzer.h"
#include "bench/BenchVideo.h"
#include "bench/RecognitionBenchParts.h"
#include "platform/Folders.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDecoderThreads = 2;  // TVideoReader's default
constexpr int kBareRuns = 20;

// A still fractal with a blurred cellular pattern over it, a test card
// moving across, and camera-like temporal noise; a key frame every 2 s.
fs::path Clip720p() {
  return crn::bench::ClipMadeOnce(
      "bench-recognition-720p-23s.mp4",
      "-f lavfi -i mandelbrot=s=1280x720:start_scale=0.3 -f lavfi -i testsrc2=s=320x240:r=25 "
      "-f lavfi -i cellauto=s=1280x720:r=25:rule=110 -filter_complex "
      "\"[0]trim=end_frame=1,loop=loop=-1:size=1,setpts=N/25/TB,format=yuv420p[bg];"
      "[2]format=yuv420p,boxblur=3[ca];[bg][ca]blend=all_mode=overlay:all_opacity=0.35[b2];"
      "[b2][1]overlay=x='40+t*35':y='300+60*sin(t)'[o];[o]noise=alls=7:allf=t+u\" "
      "-t 23 -r 25 -c:v libx264 -preset medium -crf 24 -g 50 -pix_fmt yuv420p");
}

fs::path Model() {
  if (const char* given = std::getenv("CORVANEL_BENCH_MODEL")) return given;
  return crn::bench::ModelMadeOnce("bench-recognition-yolox-416.onnx", "make_detector_models.py",
                                   "yolox --width 416 --height 416 --rows 3549");
}

std::unique_ptr<TQZMotionAnalysisResult> WholeClipEvent(const fs::path& clip) {
  auto result = crn::bench::OneEventOverClip(clip);
  result->FrameRate = 25;
  return result;
}

// Milliseconds of one run of the model on a zero tensor: the median of a
// few after a warm-up run.
double BareInferenceMs(TOnnxModelRunner& runner, const std::vector<int64_t>& shape) {
  size_t count = 1;
  for (int64_t d : shape) count *= size_t(std::max<int64_t>(1, d));
  const TSingleArray input(count);
  std::vector<TOnnxTensorData> outputs;
  runner.RunFloatTensorAllOutputs(input, shape, outputs);
  std::vector<double> times;
  for (int i = 0; i < kBareRuns; ++i) {
    const auto start = Clock::now();
    runner.RunFloatTensorAllOutputs(input, shape, outputs);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + long(times.size() / 2), times.end());
  return times[times.size() / 2];
}

void WriteDetections(const TQZMotionAnalysisResult& result, const char* path) {
  FILE* out = std::fopen(path, "w");
  if (out == nullptr) return;
  for (const auto& event : result.Events()) {
    std::fprintf(out, "event %lld-%lld status %d moving %d unique %d observations %d\n",
                 (long long)event->StartTimeMs, (long long)event->EndTimeMs, int(event->Status),
                 event->AIMovingTrackCount, event->AIUniqueTrackCount, event->AIObservationCount);
    for (const auto& frame : event->AIFrames()) {
      std::fprintf(out, "frame %lld %dx%d\n", (long long)frame->FrameTimeMs, frame->SourceWidth, frame->SourceHeight);
      for (const TQZDetectedObject& d : frame->Detections()) {
        std::fprintf(out, "  %d %.6f %.3f %.3f %.3f %.3f track %d\n", d.ClassId, double(d.Confidence),
                     double(d.Rect.Left), double(d.Rect.Top), double(d.Rect.Right), double(d.Rect.Bottom),
                     d.TrackId);
      }
    }
    for (const auto& track : event->AITracks()) {
      std::fprintf(out, "track %d class %d %lld-%lld obs %d travel %.3f moving %d\n", track->TrackId, track->ClassId,
                   (long long)track->FirstFrameTimeMs, (long long)track->LastFrameTimeMs, track->ObservationCount,
                   double(track->PathTravelPixels), int(track->IsMoving));
    }
  }
  std::fclose(out);
}

void BM_RecognitionRead(benchmark::State& state) {
  const fs::path clip = Clip720p();
  const fs::path model = Model();
  if (clip.empty() || model.empty()) {
    state.SkipWithError("could not make the clip or the model");
    return;
  }
  TOnnxModelRunner runner(TOnnxRuntimeApi::Instance());
  if (!runner.LoadModel(model, false)) {
    state.SkipWithError(("bare session: " + runner.LastError()).c_str());
    return;
  }
  const std::vector<int64_t> shape = runner.InputShape();

  TQZAiMotionAnalyzer analyzer;
  analyzer.SetModelPath(model);
  analyzer.SetUseDirectML(false);
  analyzer.SetWorkerCount(1);
  analyzer.SetMaxFramesPerEvent(int32_t(state.range(0)));
  std::string totalLine;
  analyzer.SetOnProgress([&](TQZAiMotionAnalyzer*, double, const std::string& line) {
    if (line.rfind("AI profile total: ", 0) == 0) totalLine = line;
  });

  for (auto _ : state) {
    auto start = Clock::now();
    const int64_t decoded = crn::bench::BareDecodeFrames(clip, kDecoderThreads);
    const double decodeMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double inferMs = BareInferenceMs(runner, shape);

    auto result = WholeClipEvent(clip);
    start = Clock::now();
    const bool ok = analyzer.Analyze(result.get());
    const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(wallMs / 1000.0);
    if (!ok || decoded <= 0) {
      state.SkipWithError("the pass or the bare decode failed");
      return;
    }
    const int64_t frames = crn::bench::ProfileField(totalLine, "frames");
    const double readMs = double(crn::bench::ProfileField(totalLine, "read"));
    const double ortMs = double(crn::bench::ProfileField(totalLine, "ort"));
    const double bound = double(frames) * inferMs + decodeMs;
    state.counters["frames"] = double(frames);
    state.counters["decode ms"] = decodeMs;
    state.counters["read ms"] = readMs;
    state.counters["read/decode"] = readMs / decodeMs;
    state.counters["bare infer ms"] = inferMs;
    state.counters["ort/bare"] = frames > 0 ? ortMs / double(frames) / inferMs : 0;
    state.counters["wall ms"] = wallMs;
    state.counters["wall/bound"] = wallMs / bound;
    if (const char* path = std::getenv("CORVANEL_BENCH_DETECTIONS")) {
      WriteDetections(*result, (std::string(path) + "-" + std::to_string(state.range(0))).c_str());
    }
  }
}

// The reading alone: the frames the pass plans for the event (its probes,
// then the refinement, which for an event this long does not depend on what
// the probes found), read in the pass's order through the pass's reader,
// against a bare decode of every picture just before.
void BM_PlannedReads(benchmark::State& state) {
  const fs::path clip = Clip720p();
  if (clip.empty()) {
    state.SkipWithError("could not make the clip");
    return;
  }
  TQZAiMotionAnalyzer planner;
  planner.SetMaxFramesPerEvent(int32_t(state.range(0)));
  auto result = WholeClipEvent(clip);
  const TQZMotionEvent* event = result->Events()[0].get();
  std::vector<int64_t> times = planner.PlanEventProbeTimes(event, result.get());
  for (int64_t t : planner.PlanAdaptiveEventSampleTimes(event, result.get(), times)) {
    if (std::find(times.begin(), times.end(), t) == times.end()) times.push_back(t);
  }
  for (auto _ : state) {
    auto start = Clock::now();
    const int64_t decoded = crn::bench::BareDecodeFrames(clip, kDecoderThreads);
    const double decodeMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    start = Clock::now();
    TAiGuardedFrameReader reader(clip, 1, false, [](double, const std::string&) {});
    int64_t read = 0;
    for (int64_t t : times) {
      AVFrame* frame = nullptr;
      double seconds = 0;
      read += reader.ReadAiFrame(t, frame, seconds) ? 1 : 0;
    }
    const double readMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(readMs / 1000.0);
    if (decoded <= 0 || read != int64_t(times.size())) {
      state.SkipWithError("a read or the bare decode failed");
      return;
    }
    state.counters["frames"] = double(read);
    state.counters["decode ms"] = decodeMs;
    state.counters["read ms"] = readMs;
    state.counters["read/decode"] = readMs / decodeMs;
  }
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Each at the two frame budgets, one repetition at a time.
void PerBudget(benchmark::internal::Benchmark* b) {
  b->Arg(120)
      ->Arg(60)
      ->Iterations(1)
      ->ComputeStatistics("min", Min)
      ->ComputeStatistics("max", Max)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_RecognitionRead)->Apply(PerBudget);
BENCHMARK(BM_PlannedReads)->Apply(PerBudget);
BENCHMARK_MAIN();
