// The motion scan against plain decoding of the same 1080p H.264 clip with
// the same decoder threads: a single-range scan at 5 analysed frames per
// second, one analysing every frame, and the four-segment scan against a
// bare decode with automatic threads. The ReducedRate group sets the 5 fps
// scan beside a bare decode that leaves out every non-reference picture,
// on a clip with B-pictures and on one without. Plus the detection core
// alone on one 1080p frame per kernel back-end. Compare neighbouring lines: the scan
// should cost little on top of decoding. Wall time suffers from anything
// else the machine runs; the CPU column (all threads of the process) shows
// the work itself.
#include <benchmark/benchmark.h>

#include <random>

#include "bench/BenchVideo.h"
#include "motion/QZFastMotionScanner.h"
#include "motion/QZMotionDetectionCore.h"

namespace {

using ClipFn = std::filesystem::path (*)();

void BareDecode(benchmark::State& state, ClipFn clipOf, int threads, bool skipNonReference = false) {
  const auto clip = clipOf();
  int64_t frames = 0;
  for (auto _ : state) frames = crn::bench::BareDecodeFrames(clip, threads, skipNonReference);
  if (frames <= 0) state.SkipWithError("decode failed");
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate);
}

void Scan(benchmark::State& state, ClipFn clipOf, int threads, double analysisFps, int segments,
          bool skipNonReference = true) {
  const auto clip = clipOf();
  std::unique_ptr<TQZMotionAnalysisResult> r;
  for (auto _ : state) {
    TQZFastMotionScanner scanner;
    scanner.SetSkipNonReferenceFrames(skipNonReference);
    scanner.SetFileName(clip.string());
    scanner.SetDecoderThreadCount(threads);
    scanner.SetAnalysisFPS(analysisFps);
    scanner.SetMaxParallelSegments(segments);
    r = scanner.Analyze();
  }
  if (!r || !r->ErrorMessage.empty()) {
    state.SkipWithError(r ? r->ErrorMessage.c_str() : "no result");
    return;
  }
  state.counters["frames"] = static_cast<double>(r->DecodedFrameCount);
  state.counters["analysed"] = static_cast<double>(r->AnalyzedFrameCount);
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(r->DecodedFrameCount), benchmark::Counter::kIsIterationInvariantRate);
}

// The core alone: two 1080p frames with noise and a changed region,
// compared alternately.
void CoreFrame(benchmark::State& state, TQZMotionBackend backend) {
  crn::av::FramePtr frames[2];
  std::mt19937 rng(3);
  for (int i = 0; i < 2; ++i) {
    frames[i] = crn::av::MakeFrame();
    frames[i]->width = 1920;
    frames[i]->height = 1080;
    frames[i]->format = AV_PIX_FMT_YUV420P;
    av_frame_get_buffer(frames[i].get(), 64);
    for (int y = 0; y < 1080; ++y)
      for (int x = 0; x < 1920; ++x)
        frames[i]->data[0][y * frames[i]->linesize[0] + x] =
            static_cast<uint8_t>((x / 7 + y / 5) + rng() % 6 + (i && x > 600 && x < 900 && y > 300 ? 60 : 0));
  }
  TQZMotionDetectionCore core(16, 9);
  core.SetSize(1920, 1080);
  core.SetMotionBackend(backend);
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(core.AnalyzeFrame(frames[n++ & 1].get()));
  state.SetLabel(MotionBackendName(backend));
}

void Register(const std::string& name, std::function<void(benchmark::State&)> fn) {
  benchmark::RegisterBenchmark(name.c_str(), std::move(fn))
      ->Unit(benchmark::kMillisecond)
      ->MeasureProcessCPUTime()
      ->UseRealTime()
      ->Iterations(1);
}

}  // namespace

int main(int argc, char** argv) {
  for (TQZMotionBackend b : {mbScalarReference, mbScalarOptimized, mbNativeSSE2, mbNativeAVX2})
    benchmark::RegisterBenchmark(("CoreFrame1080p/" + std::to_string(static_cast<int>(b))).c_str(),
                                 [b](benchmark::State& s) { CoreFrame(s, b); })
        ->Unit(benchmark::kMicrosecond);

  // Neighbours measured in turn, so each pair sees the same machine load:
  // the scan of every frame against a bare decode at 1, 2 and automatic
  // decoder threads, on the 1080p and on the 4K clip. Their fps ratio is
  // what the scan costs on top of decoding.
  struct ClipCase {
    const char* name;
    ClipFn clip;
  };
  for (ClipCase c : {ClipCase{"1080p", crn::bench::Clip1080p}, ClipCase{"4K", crn::bench::Clip4K}}) {
    for (int threads : {1, 2, 0}) {
      const std::string t = std::string("/") + c.name + "/threads:" + (threads ? std::to_string(threads) : "auto");
      ClipFn clip = c.clip;
      Register("BareDecode" + t, [clip, threads](benchmark::State& s) { BareDecode(s, clip, threads); });
      Register("ScanEveryFrame" + t, [clip, threads](benchmark::State& s) { Scan(s, clip, threads, 0.0, 1); });
      Register("Scan5fps" + t, [clip, threads](benchmark::State& s) { Scan(s, clip, threads, 5.0, 1); });
    }
  }
  // The reduced-rate scan against a bare decode that leaves out every
  // non-reference picture (its floor) and against the scan that decodes
  // every picture, on footage with B-pictures and on footage with I and P
  // pictures only (where nothing can be left out and nothing may be lost).
  for (ClipCase c : {ClipCase{"1080p", crn::bench::Clip1080p}, ClipCase{"1080pNoB", crn::bench::Clip1080pNoB}}) {
    for (int threads : {1, 0}) {
      const std::string t = std::string("/") + c.name + "/threads:" + (threads ? std::to_string(threads) : "auto");
      ClipFn clip = c.clip;
      Register("ReducedRate/BareDecode" + t, [clip, threads](benchmark::State& s) { BareDecode(s, clip, threads); });
      Register("ReducedRate/BareDecodeSkipNonRef" + t,
               [clip, threads](benchmark::State& s) { BareDecode(s, clip, threads, true); });
      Register("ReducedRate/Scan5fps" + t, [clip, threads](benchmark::State& s) { Scan(s, clip, threads, 5.0, 1); });
      Register("ReducedRate/Scan5fpsDecodeAll" + t,
               [clip, threads](benchmark::State& s) { Scan(s, clip, threads, 5.0, 1, false); });
    }
  }
  Register("BareDecode/1080p/threads:4", [](benchmark::State& s) { BareDecode(s, crn::bench::Clip1080p, 4); });
  Register("Scan4Segments5fps/1080p/threads:4",
           [](benchmark::State& s) { Scan(s, crn::bench::Clip1080p, 4, 5.0, 4); });

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
