// The frame reader's decode loop against a bare libavcodec loop over the
// same 1080p clip with the same decoder thread count: the reader must cost
// nothing measurable on top of decoding.
#include <benchmark/benchmark.h>

#include "bench/BenchVideo.h"
#include "motion/VideoReader.h"

namespace {

void BM_BareDecode(benchmark::State& state) {
  const auto clip = crn::bench::Clip1080p();
  int64_t frames = 0;
  for (auto _ : state) {
    frames = crn::bench::BareDecodeFrames(clip, static_cast<int>(state.range(0)));
    if (frames <= 0) state.SkipWithError("decode failed");
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ReaderDecode(benchmark::State& state) {
  const auto clip = crn::bench::Clip1080p();
  int64_t frames = 0;
  for (auto _ : state) {
    TVideoReader reader;
    reader.SetDecoderThreadCount(static_cast<int>(state.range(0)));
    if (!reader.OpenFile(clip)) {
      state.SkipWithError("open failed");
      break;
    }
    AVFrame* frame = nullptr;
    double t = 0;
    frames = 0;
    while (reader.ReadFrame(frame, t)) ++frames;
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  // Pairs side by side per thread count (one, the reader's default two,
  // four, automatic), so both loops see the same machine load.
  for (int threads : {1, 2, 4, 0}) {
    for (auto [name, fn] : {std::pair{"BareDecode", &BM_BareDecode}, std::pair{"ReaderDecode", &BM_ReaderDecode}})
      benchmark::RegisterBenchmark(name, fn)
          ->Arg(threads)
          ->ArgName("threads")
          ->Unit(benchmark::kMillisecond)
          ->MeasureProcessCPUTime()
          ->UseRealTime()
          ->Iterations(3);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
