// The review screen on a long recording: selecting a video whose saved
// motion result covers three hours (reading it, filtering it for low motion,
// building the event list and the review texts), and recomputing the
// window's command states with that result shown, which runs after every
// change the window makes.
#include <benchmark/benchmark.h>

#include "bench/window/LongResultWindow.h"

namespace {

using ReviewWindow = crn::bench::LongResultWindow;

void BM_SelectVideoWithThreeHourResult(benchmark::State& state) {
  ReviewWindow w;
  for (auto _ : state) {
    w.Form->Displayed().LoadFileResult(w.File, false);
    benchmark::DoNotOptimize(w.Form->Displayed().Result());
  }
  state.counters["events"] = static_cast<double>(w.Form->Displayed().Result()->Events().size());
}
BENCHMARK(BM_SelectVideoWithThreeHourResult)->Unit(benchmark::kMillisecond);

void BM_UpdateActionStatesWithThreeHourResult(benchmark::State& state) {
  ReviewWindow w;
  w.Form->Displayed().LoadFileResult(w.File, false);
  for (auto _ : state) w.Form->UpdateActionStates();
}
BENCHMARK(BM_UpdateActionStatesWithThreeHourResult)->Unit(benchmark::kMicrosecond);

}  // namespace
