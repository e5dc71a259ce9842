// The main thread's share of the preview on a long recording: handing one
// 720p picture of the player to the window (the surface's copy, the status
// line, the local seek bar), choosing an event clip (texts, the clip's
// rolls, the seek bar) and recomputing the AI Prev/Next state over three
// hours of events. Offscreen: the surface copies the picture but has no
// renderer here.
#include <benchmark/benchmark.h>

#include "bench/window/LongResultWindow.h"
#include "playback/CRNEventPreviewPlayer.h"

namespace {

// The long result shown, its first event selected.
struct PreviewWindow : crn::bench::LongResultWindow {
  PreviewWindow() { Form->Displayed().LoadFileResult(File, false); }
};

void BM_PictureToWindow(benchmark::State& state) {
  PreviewWindow w;
  w.Form->TimelinePreview().SelectEventByIndex(3, false, tskEvent, -1, -1);
  TCRNEventPreviewPlayer* player = w.Form->Playback().Player();
  TCRNEventPreviewFrame frame;
  frame.Width = 1280;
  frame.Height = 720;
  frame.Pitch = 1280 * 4;
  frame.Data.assign(static_cast<size_t>(frame.Pitch) * 720, 0x60);
  frame.SourceFileName = player->SourceFileName();
  frame.FrameRate = 25;
  double pts = 208.0;
  for (auto _ : state) {
    frame.PtsSec = pts;
    pts += 0.04;
    frame.Data.resize(static_cast<size_t>(frame.Pitch) * 720, 0x60);  // the surface took the last one
    player->OnFrame(player, frame, player->ClipStartMs(), player->ClipEndMs());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PictureToWindow)->Unit(benchmark::kMicrosecond);

void BM_ChooseEventClip(benchmark::State& state) {
  PreviewWindow w;
  const int32_t count = static_cast<int32_t>(w.Form->Displayed().Result()->Events().size());
  int32_t index = 0;
  for (auto _ : state) {
    w.Form->TimelinePreview().SelectEventByIndex(index, false, tskEvent, -1, -1);
    index = (index + 1) % count;
  }
  state.counters["events"] = count;
}
BENCHMARK(BM_ChooseEventClip)->Unit(benchmark::kMicrosecond);

void BM_AiIntervalStateOverThreeHours(benchmark::State& state) {
  PreviewWindow w;
  for (auto _ : state) benchmark::DoNotOptimize(w.Form->TimelinePreview().StepAiInterval(+1, false));
}
BENCHMARK(BM_AiIntervalStateOverThreeHours)->Unit(benchmark::kMicrosecond);

}  // namespace
