// Cost of tracking: one Update per examined frame with N people walking in a
// grid, and the gating distance that every track/detection pair pays.
#include <benchmark/benchmark.h>

#include <vector>

#include "ai/ByteTrack.h"

namespace {

// Times a tracker on made-up walking people, and one Kalman filter's gating distance to a fixed
// box. People stand eight to a row, even rows moving right and odd rows left by 3 pixels a frame,
// so the boxes never overlap. All 60 frames are built before timing starts.
std::vector<TByteTrackDetection> Walkers(int count, int frame) {
  std::vector<TByteTrackDetection> detections;
  for (int i = 0; i < count; ++i) {
    const float x = float((i % 8) * 220 + ((i / 8) % 2 ? -3 : 3) * frame);
    const float y = float((i / 8) * 130);
    detections.push_back({0, "person", 0.8f, TRectF{x, y, x + 40, y + 100}});
  }
  return detections;
}

void BM_TrackerUpdate(benchmark::State& state) {
  const int people = int(state.range(0));
  std::vector<std::vector<TByteTrackDetection>> frames;
  for (int f = 0; f < 60; ++f) frames.push_back(Walkers(people, f));
  for (auto _ : state) {
    // A new tracker for each pass starts without old tracks, so the timestamps can restart at 0
    // and rise to 59 * 200 = 11800 ms.
    TByteTracker tracker;
    for (int f = 0; f < 60; ++f) benchmark::DoNotOptimize(tracker.Update(frames[size_t(f)], int64_t(f) * 200));
  }
  state.SetItemsProcessed(state.iterations() * 60);
  state.SetLabel("items = frames");
}
BENCHMARK(BM_TrackerUpdate)->Arg(1)->Arg(8)->Arg(32);

void BM_GatingDistance(benchmark::State& state) {
  TByteKalmanFilter filter(TRectF{100, 100, 140, 200});
  filter.Predict(0.2);
  filter.Update(TRectF{104, 100, 144, 200});
  filter.Predict(0.2);
  TRectF probe{110, 102, 150, 203};
  for (auto _ : state) {
    // Makes the compiler treat the box as changed, so the distance is computed on every pass.
    benchmark::DoNotOptimize(probe);
    benchmark::DoNotOptimize(filter.GatingDistance(probe));
  }
}
BENCHMARK(BM_GatingDistance);

}  // namespace

BENCHMARK_MAIN();
