// Plays a 60 s 1080p H.264 clip with stereo AAC to its end through the
// preview player, with SDL's dummy audio driver as the sound sink and a
// frame sink that only counts. Counters: pictures presented and dropped
// (of the 1500 the source has), the largest gap between two presented
// pictures, and the process's peak and growth of resident memory while
// playing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/BenchVideo.h"
#include "platform/Dispatcher.h"
#include "platform/Folders.h"
#include "platform/ProcessCounters.h"
#include "playback/CRNEventPreviewPlayer.h"

namespace fs = std::filesystem;

namespace {

fs::path Clip1080pWithSound() {
  return crn::bench::ClipMadeOnce(
      "bench-preview-1080p-60s.mp4",
      "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=60 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 "
      "-c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p -c:a aac -ac 2");
}

void BM_PlayClip1080pToItsEnd(benchmark::State& state) {
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  const fs::path clip = Clip1080pWithSound();
  if (clip.empty()) {
    state.SkipWithError("could not make the 1080p clip with ffmpeg");
    return;
  }
  for (auto _ : state) {
    crn::RunLoopDispatcher dispatcher;
    const int64_t residentBefore = crn::ReadProcessCounters().residentBytes;
    int64_t presented = 0;
    double largestGapMs = 0;
    bool ended = false;
    bool failed = false;
    auto last = std::chrono::steady_clock::time_point{};
    TCRNEventPreviewPlayer player(dispatcher);
    player.OnFrame = [&](TCRNEventPreviewPlayer*, TCRNEventPreviewFrame&, int64_t, int64_t) {
      const auto now = std::chrono::steady_clock::now();
      if (presented > 0) {
        largestGapMs = std::max(largestGapMs, std::chrono::duration<double, std::milli>(now - last).count());
      }
      last = now;
      ++presented;
    };
    player.OnStateChanged = [&](TCRNEventPreviewPlayer*, TCRNEventPreviewState s, const std::string&) {
      ended = ended || s == epsEnded;
      failed = failed || s == epsFailed;
    };
    player.OpenEvent(clip.string(), 0, 60000, 60000, 0, 0, -1);
    player.Play();
    dispatcher.RunUntil([&] { return ended || failed; }, std::chrono::minutes(5));
    if (!ended) state.SkipWithError("the clip did not play to its end");
    const crn::ProcessCounters after = crn::ReadProcessCounters();
    state.counters["presented"] = static_cast<double>(presented);
    state.counters["dropped"] = static_cast<double>(1500 - presented);
    state.counters["largest_gap_ms"] = largestGapMs;
    state.counters["underflows"] = player.AudioUnderflows();
    state.counters["peak_rss_MiB"] = static_cast<double>(after.peakResidentBytes) / (1024.0 * 1024.0);
    state.counters["rss_growth_MiB"] = static_cast<double>(after.residentBytes - residentBefore) / (1024.0 * 1024.0);
  }
}

BENCHMARK(BM_PlayClip1080pToItsEnd)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
