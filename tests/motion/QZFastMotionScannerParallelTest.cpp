// The parallel segment scan: split, merge, progress from several threads,
// cancel. Run under ThreadSanitizer in one CI configuration.
// ctest-file-labels: threaded
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "motion/QZFastMotionScanner.h"
#include "platform/Numbers.h"
#include "tests/common/Fixtures.h"

namespace fs = std::filesystem;

namespace {

// 20 s: a box drifts from 2 s to 7 s (across the 5 s seam of four
// segments), rests, and jumps briefly around 15 s.
fs::path SeamClip() {
  return crn::test::VideoFixture(
      "scan-seams-20s.mp4",
      "-filter_complex \"color=c=0x404040:s=320x180:r=25:d=20[bg];color=c=0x585858:s=40x40:r=25[box];"
      "[bg][box]overlay=x='if(lt(t,2),20,if(lt(t,7),20+(t-2)*40,if(lt(t,14.8),220,"
      "if(lt(t,15.2),220-(t-14.8)*200,140))))':y=70:shortest=1\" "
      "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p");
}

struct Progress {
  std::mutex lock;
  std::vector<std::pair<double, std::string>> lines;
  std::unordered_set<std::thread::id> threads;
};

std::unique_ptr<TQZMotionAnalysisResult> Scan(int segments, int64_t startMs = 0, int64_t endMs = 0,
                                              Progress* progress = nullptr, int32_t minEventMs = 500) {
  TQZFastMotionScanner s;
  s.SetFileName(SeamClip().string());
  s.SetMaxParallelSegments(segments);
  s.SetStartTimeMs(startMs);
  s.SetEndTimeMs(endMs);
  s.SetMinEventDurationMs(minEventMs);
  if (progress)
    s.OnProgress = [progress](TQZFastMotionScanner*, double p, const std::string& m) {
      std::lock_guard<std::mutex> g(progress->lock);
      progress->lines.emplace_back(p, m);
      progress->threads.insert(std::this_thread::get_id());
    };
  return s.Analyze();
}

std::vector<int64_t> SampleTimes(const TQZMotionAnalysisResult& r) {
  std::vector<int64_t> t;
  for (const auto& s : r.Samples()) t.push_back(s.TimeMs);
  return t;
}

}  // namespace

TEST(ParallelSegmentScan, SegmentsGiveTheSameResultAsOneRange) {
  auto single = Scan(1);
  ASSERT_EQ(single->ErrorMessage, "");
  ASSERT_EQ(single->Events().size(), 2u);
  for (int segments : {2, 4, 8}) {
    SCOPED_TRACE(segments);
    Progress progress;
    auto r = Scan(segments, 0, 0, &progress);
    ASSERT_EQ(r->ErrorMessage, "");
    EXPECT_EQ(r->DurationMs, single->DurationMs);
    EXPECT_EQ(r->Width, 320);
    // Each later segment repeats a pre-roll.
    EXPECT_GT(r->DecodedFrameCount, single->DecodedFrameCount);
    EXPECT_EQ(SampleTimes(*r), SampleTimes(*single));
    for (const TQZMotionSample& s : r->Samples()) EXPECT_EQ(s.FrameIndex, s.TimeMs / 40) << s.TimeMs;
    ASSERT_EQ(r->Events().size(), single->Events().size());
    for (size_t i = 0; i < r->Events().size(); ++i) {
      const TQZMotionEvent& a = *r->Events()[i];
      const TQZMotionEvent& b = *single->Events()[i];
      EXPECT_EQ(a.StartTimeMs, b.StartTimeMs);
      EXPECT_EQ(a.EndTimeMs, b.EndTimeMs);
      EXPECT_EQ(a.StartFrameIndex, a.StartTimeMs / 40);
      EXPECT_EQ(a.EndFrameIndex, a.EndTimeMs / 40);
      EXPECT_EQ(a.Status, mesKept);
    }

    const int n = std::min(segments, 4);
    std::lock_guard<std::mutex> g(progress.lock);
    EXPECT_EQ(progress.lines.front().second,
              crn::Format("Parallel scan: %d segments x 2 decoder threads, source 25.00 fps, analysis 5.00 fps.", n));
    EXPECT_EQ(progress.lines.back().second.rfind("Finished. Events: 2, processing ", 0), 0u)
        << progress.lines.back().second;
    int opened = 0;
    for (auto& [p, m] : progress.lines) {
      EXPECT_GE(p, 0.0);
      EXPECT_LE(p, 1.0);
      if (m.find(crn::Format("| segment %d/%d | Video opened.", n, n)) != std::string::npos) ++opened;
    }
    EXPECT_EQ(opened, 1);
    EXPECT_GE(progress.threads.size(), 2u) << "segments report from their own threads";
  }
}

// Segments of an MPEG-TS recording seek by time stamp search, which may
// land after the segment's pre-roll start; the samples must still be those
// of one range, on a container with an index too.
TEST(ParallelSegmentScan, SegmentsOfEveryContainerGiveTheSamplesOfOneRange) {
  for (const char* name : {"scan-seams-gop2s-20s.ts", "scan-seams-gop2s-20s.mkv"}) {
    SCOPED_TRACE(name);
    fs::path clip = crn::test::VideoFixture(
        name,
        "-filter_complex \"color=c=0x404040:s=320x180:r=25:d=20[bg];color=c=0x585858:s=40x40:r=25[box];"
        "[bg][box]overlay=x='if(lt(t,2),20,if(lt(t,7),20+(t-2)*40,if(lt(t,14.8),220,"
        "if(lt(t,15.2),220-(t-14.8)*200,140))))':y=70:shortest=1\" "
        "-c:v libx264 -preset ultrafast -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p");
    ASSERT_FALSE(clip.empty());
    auto scan = [&](int segments) {
      TQZFastMotionScanner s;
      s.SetFileName(clip.string());
      s.SetMaxParallelSegments(segments);
      return s.Analyze();
    };
    auto single = scan(1);
    auto split = scan(4);
    ASSERT_EQ(single->ErrorMessage, "");
    ASSERT_EQ(split->ErrorMessage, "");
    ASSERT_GT(single->Samples().size(), 80u);
    ASSERT_EQ(SampleTimes(*split), SampleTimes(*single));
    for (size_t i = 0; i < single->Samples().size(); ++i)
      EXPECT_EQ(split->Samples()[i].HasMotion, single->Samples()[i].HasMotion) << single->Samples()[i].TimeMs;
    ASSERT_EQ(split->Events().size(), single->Events().size());
    for (size_t i = 0; i < split->Events().size(); ++i) {
      EXPECT_EQ(split->Events()[i]->StartTimeMs, single->Events()[i]->StartTimeMs);
      EXPECT_EQ(split->Events()[i]->EndTimeMs, single->Events()[i]->EndTimeMs);
    }
  }
}

// An event that a seam cuts into two halves, each shorter than the minimum
// duration, is still found: segments keep short pieces and the merged event
// is judged once.
TEST(ParallelSegmentScan, KeepsAnEventCutIntoShortHalvesBySeam) {
  auto single = Scan(1);
  ASSERT_EQ(single->Events().size(), 2u);
  const TQZMotionEvent& e = *single->Events()[1];
  // The seam between two analysed frames near the event's middle.
  const int64_t seam = (e.StartTimeMs + e.EndTimeMs) / 2 / 200 * 200 + 100;
  int64_t lastBefore = -1, firstAfter = -1;
  for (const TQZMotionSample& s : single->Samples()) {
    if (!s.HasMotion || s.TimeMs < e.StartTimeMs || s.TimeMs > e.EndTimeMs) continue;
    if (s.TimeMs < seam) lastBefore = s.TimeMs;
    if (s.TimeMs > seam && firstAfter < 0) firstAfter = s.TimeMs;
  }
  ASSERT_GE(lastBefore, 0);
  ASSERT_GE(firstAfter, 0);
  const int32_t minEvent =
      static_cast<int32_t>(std::max(lastBefore - e.StartTimeMs, e.EndTimeMs - firstAfter) + 1);
  ASSERT_LE(minEvent, e.DurationMs()) << "the whole event must pass the minimum";

  // Two segments over [2 seam - 20000, 20000] meet exactly at the seam.
  const int64_t rangeStart = 2 * seam - 20000;
  auto reference = Scan(1, rangeStart, 20000, nullptr, minEvent);
  auto split = Scan(2, rangeStart, 20000, nullptr, minEvent);
  ASSERT_EQ(reference->Events().size(), 1u);
  ASSERT_EQ(split->Events().size(), 1u);
  EXPECT_EQ(split->Events()[0]->StartTimeMs, reference->Events()[0]->StartTimeMs);
  EXPECT_EQ(split->Events()[0]->EndTimeMs, reference->Events()[0]->EndTimeMs);
  EXPECT_EQ(SampleTimes(*split), SampleTimes(*reference));
}

// Segments of a millisecond or less would each read to the end of the file.
TEST(ParallelSegmentScan, AVeryShortRangeIsScannedAsOne) {
  Progress progress;
  auto r = Scan(4, 3000, 3006, &progress);
  ASSERT_EQ(r->ErrorMessage, "");
  ASSERT_EQ(r->Samples().size(), 1u);
  EXPECT_EQ(r->Samples()[0].TimeMs, 3000);
  for (auto& [p, m] : progress.lines) EXPECT_EQ(m.find("Parallel scan"), std::string::npos);
}

TEST(ParallelSegmentScan, CancelReachesEverySegment) {
  TQZFastMotionScanner s;
  s.SetFileName(SeamClip().string());
  s.SetMaxParallelSegments(4);
  s.SetAnalysisFPS(0);
  std::atomic<int> linesAfterCancel{0};
  std::atomic<bool> canceled{false};
  // Stop as soon as any segment has opened its file.
  s.OnProgress = [&](TQZFastMotionScanner* sender, double, const std::string& m) {
    if (canceled) linesAfterCancel++;
    if (!canceled.exchange(m.find("Video opened.") != std::string::npos)) {
      if (canceled) sender->Cancel();
    }
  };
  auto r = s.Analyze();
  EXPECT_EQ(r->ErrorMessage, "Canceled.");
  EXPECT_LT(r->DecodedFrameCount, 200);
  EXPECT_GT(linesAfterCancel.load(), 0);
}
