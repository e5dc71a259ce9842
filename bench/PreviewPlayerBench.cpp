// Plays a 60 s 1080p H.264 clip with stereo AAC to its end through the
// preview player, with SDL's dummy audio driver as the sound sink and a
// frame sink that only counts. Counters: pictures presented and dropped
// (of the 1500 the source has), the largest gap between two presented
// pictures, and the process's peak and growth of resident memory while
// playing.
//
// BM_SeekToPicture: the preview reader's seek and the decoding on to the
// picture on screen at the target, as a step of the preview does it, on a
// 1080p capture with a key frame every 5 s in MPEG-TS (no index: the seek
// lands by time stamp) and remuxed to MP4 (an index of key frames). The
// targets lie just after a key frame, between two and just before the next.
// Counters: pictures decoded, and how far the first picture lay after the
// target (0 when the seek landed at or before it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchVideo.h"
#include "media/MediaTime.h"
#include "platform/Dispatcher.h"
#include "platform/Folders.h"
#include "platform/ProcessCounters.h"
#include "playback/CRNEventPreviewPlayer.h"
#include "playback/CRNPlaybackReader.h"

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

// 30 s of 1080p, I and P pictures with a key frame every 5 s, stereo AAC.
fs::path Capture1080pTs() {
  return crn::bench::ClipMadeOnce(
      "bench-preview-1080p-30s-gop5s.ts",
      "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=30 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=30 -vf noise=alls=6:allf=t "
      "-c:v libx264 -preset veryfast -bf 0 -g 125 -keyint_min 125 -sc_threshold 0 -pix_fmt yuv420p "
      "-c:a aac -ac 2 -f mpegts -output_ts_offset 3600");
}

fs::path Capture1080pMp4() {
  const fs::path ts = Capture1080pTs();
  if (ts.empty()) return {};
  return crn::bench::ClipMadeOnce("bench-preview-1080p-30s-gop5s.mp4", "-i '" + ts.string() + "' -c copy -f mp4");
}

// Arguments: 0 for MPEG-TS, 1 for MP4; the target's distance from the
// stream's start in ms (the key frames lie at 0, 5, 10 ... s).
void BM_SeekToPicture(benchmark::State& state) {
  const bool mp4 = state.range(0) == 1;
  const fs::path clip = mp4 ? Capture1080pMp4() : Capture1080pTs();
  if (clip.empty()) {
    state.SkipWithError("could not make the 1080p capture with ffmpeg");
    return;
  }
  TCRNPlaybackReader reader;
  if (!reader.OpenFile(clip) || reader.SelectAudio(-1, "") < 0) {
    state.SkipWithError("could not open the capture");
    return;
  }
  reader.SetOutputFormat(48000, 2);
  const int64_t target = reader.StartTimeMs() + state.range(1);
  int64_t decoded = 0;
  int64_t lateMs = 0;
  for (auto _ : state) {
    if (!reader.Seek(target)) {
      state.SkipWithError("the seek failed");
      return;
    }
    AVFrame* frame = nullptr;
    bool isAudio = false;
    double pts = 0;
    bool first = true;
    std::vector<float> pcm;
    double pcmStart = 0;
    // On to the picture that starts at the target (the pictures lie on a
    // 40 ms grid from the start), as a step does; the sound read meanwhile
    // is resampled as playing does.
    while (reader.ReadFrame(frame, isAudio, pts)) {
      if (isAudio) {
        reader.ConvertAudio(frame, pts, pcm, pcmStart);
        continue;
      }
      ++decoded;
      const int64_t ms = crn::av::SecondsToMs(pts);
      if (first) lateMs = std::max<int64_t>(0, ms - target);
      first = false;
      if (ms >= target) break;
    }
  }
  state.counters["pictures_decoded"] =
      benchmark::Counter(static_cast<double>(decoded), benchmark::Counter::kAvgIterations);
  state.counters["first_picture_late_ms"] = static_cast<double>(lateMs);
}

BENCHMARK(BM_SeekToPicture)
    ->ArgsProduct({{0, 1}, {10040, 12520, 14960}})
    ->ArgNames({"mp4", "target"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
