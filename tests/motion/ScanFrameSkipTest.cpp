// ctest-file-labels: threaded
// Scans and reads that leave out pictures nobody looks at give the same
// result as those that decode every picture: the same samples, events,
// frame indices and counts, and the same due pictures to the byte, for
// streams with and without B-pictures, on every decoder thread count.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "motion/QZFastMotionScanner.h"
#include "motion/VideoReader.h"
#include "platform/Numbers.h"
#include "tests/common/Fixtures.h"

namespace fs = std::filesystem;
using crn::test::VideoFixture;

namespace {

// Noise like a camera's, and a box that moves from 2 s to 4 s and again from
// 6.5 s to 7.5 s: samples with and without motion, two events.
constexpr const char* kGraph =
    "color=c=0x404040:s=320x180:r=25:d=10,noise=alls=8:allf=t[bg];color=c=0x707070:s=48x48:r=25[box];"
    "[bg][box]overlay=x='if(lt(t,2),20,if(lt(t,4),20+(t-2)*60,if(lt(t,6.5),140,if(lt(t,7.5),140+(t-6.5)*100,240))))'"
    ":y=60:shortest=1";

struct CodecCase {
  const char* Name;
  const char* File;
  const char* Args;
  // Pictures are left out: there are non-reference ones, and their times
  // tell when they are not due.
  bool LeavesOut;
};

const CodecCase kCases[] = {
    {"H264HighPyramid", "skip-h264-high-pyramid-b3-nocut.mp4",
     "-c:v libx264 -preset fast -profile:v high -x264-params bframes=3:b-adapt=0:b-pyramid=normal:keyint=50:scenecut=0", true},
    {"H264MainPlainB", "skip-h264-main-plainb-b2-nocut.mp4",
     "-c:v libx264 -preset fast -profile:v main -x264-params bframes=2:b-adapt=0:b-pyramid=none:keyint=50:scenecut=0", true},
    {"HevcB", "skip-hevc-b.mp4", "-c:v libx265 -x265-params bframes=4:keyint=50:log-level=error", true},
    // Packed B-pictures in AVI come without presentation times.
    {"Mpeg4PackedB", "skip-mpeg4-packed.avi", "-c:v libxvid -bf 2 -g 50", false},
    {"Mpeg4B", "skip-mpeg4-b.mp4", "-c:v mpeg4 -bf 2 -g 50 -q:v 4", true},
    {"H264PyramidInTs", "skip-h264-pyramid.ts",
     "-c:v libx264 -preset fast -x264-params bframes=3:b-adapt=0:b-pyramid=normal:keyint=50:scenecut=0", true},
    // Matroska keeps no decode times: nothing is certain, nothing left out.
    {"H264PyramidInMkv", "skip-h264-pyramid.mkv",
     "-c:v libx264 -preset fast -x264-params bframes=3:b-adapt=0:b-pyramid=normal:keyint=50:scenecut=0", false},
    {"H264Baseline", "skip-h264-baseline.mp4", "-c:v libx264 -preset fast -profile:v baseline -g 50", false},
};

fs::path Clip(const CodecCase& c) {
  return VideoFixture(c.File, "-filter_complex \"" + std::string(kGraph) + "\" -pix_fmt yuv420p " + c.Args);
}

struct ScanSettings {
  int Threads = 1;
  int Segments = 1;
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  int64_t FrameLimit = 0;
  double AnalysisFps = 5;
};

std::unique_ptr<TQZMotionAnalysisResult> Scan(const fs::path& clip, const ScanSettings& s, bool skip,
                                              std::string* profile = nullptr) {
  TQZFastMotionScanner scanner;
  scanner.SetFileName(clip.string());
  scanner.SetDecoderThreadCount(s.Threads);
  scanner.SetMaxParallelSegments(s.Segments);
  scanner.SetStartTimeMs(s.StartMs);
  scanner.SetEndTimeMs(s.EndMs);
  scanner.SetBenchmarkFrameLimit(s.FrameLimit);
  scanner.SetAnalysisFPS(s.AnalysisFps);
  scanner.SetLearnFrames(3);
  scanner.SetMinEventDurationMs(200);
  scanner.SetSkipNonReferenceFrames(skip);
  scanner.SetEnableMotionProfiler(profile != nullptr);
  auto r = scanner.Analyze();
  if (profile) *profile = scanner.LastProfilerReport();
  return r;
}

void ExpectSameResult(const TQZMotionAnalysisResult& a, const TQZMotionAnalysisResult& b) {
  EXPECT_EQ(a.ErrorMessage, b.ErrorMessage);
  EXPECT_EQ(a.DecodedFrameCount, b.DecodedFrameCount);
  EXPECT_EQ(a.AnalyzedFrameCount, b.AnalyzedFrameCount);
  EXPECT_EQ(a.DurationMs, b.DurationMs);
  EXPECT_TRUE(a.Samples() == b.Samples());
  ASSERT_EQ(a.Events().size(), b.Events().size());
  for (size_t i = 0; i < a.Events().size(); ++i) {
    const TQZMotionEvent& x = *a.Events()[i];
    const TQZMotionEvent& y = *b.Events()[i];
    EXPECT_EQ(x.StartTimeMs, y.StartTimeMs);
    EXPECT_EQ(x.EndTimeMs, y.EndTimeMs);
    EXPECT_EQ(x.StartFrameIndex, y.StartFrameIndex);
    EXPECT_EQ(x.EndFrameIndex, y.EndFrameIndex);
    EXPECT_EQ(x.MotionScore, y.MotionScore);
    EXPECT_EQ(x.AreaPercent, y.AreaPercent);
    EXPECT_EQ(x.Status, y.Status);
  }
}

int64_t SkippedInReport(const std::string& report) {
  const size_t at = report.find("skipped=");
  return at == std::string::npos ? -1 : std::stoll(report.substr(at + 8));
}

class ScanFrameSkip : public ::testing::TestWithParam<CodecCase> {};

}  // namespace

TEST_P(ScanFrameSkip, GivesTheSameResultAsDecodingEveryPicture) {
  const fs::path clip = Clip(GetParam());
  ASSERT_FALSE(clip.empty());
  const ScanSettings settings[] = {
      {1, 1, 0, 0, 0, 5},       {2, 1, 0, 0, 0, 5},    {0, 1, 0, 0, 0, 5},     {1, 1, 0, 0, 0, 3},
      {2, 2, 0, 0, 0, 5},       {1, 1, 3100, 7300, 0, 5}, {2, 1, 0, 0, 97, 5}, {1, 1, 0, 5020, 0, 7},
      {1, 1, 0, 0, 0, 0},
  };
  for (const ScanSettings& s : settings) {
    SCOPED_TRACE(crn::Format("threads %d segments %d range %d..%d limit %d fps %.1f", s.Threads, s.Segments,
                             s.StartMs, s.EndMs, s.FrameLimit, s.AnalysisFps));
    std::string profile;
    const auto skipping = Scan(clip, s, true, &profile);
    const auto decodingAll = Scan(clip, s, false);
    ASSERT_EQ(skipping->ErrorMessage, "");
    EXPECT_GT(skipping->Samples().size(), 0u);
    ExpectSameResult(*skipping, *decodingAll);
    // The parallel scan's children keep their own reports.
    const int64_t skipped = s.Segments == 1 ? SkippedInReport(profile) : 0;
    if (!GetParam().LeavesOut || s.AnalysisFps == 0) {
      EXPECT_EQ(skipped, 0);
    } else if (s.Segments == 1 && s.FrameLimit == 0) {
      EXPECT_GT(skipped, 0);
    }
  }
  // The moving box is found.
  const auto whole = Scan(clip, ScanSettings{}, true);
  EXPECT_FALSE(whole->Events().empty());
}

// The pictures the scan looks at come out of the reader to the byte, with
// the same times, whether or not the others were decoded.
TEST_P(ScanFrameSkip, DuePicturesAreIdentical) {
  const fs::path clip = Clip(GetParam());
  ASSERT_FALSE(clip.empty());
  for (int threads : {1, 2, 0}) {
    SCOPED_TRACE(threads);
    int64_t skippedPictures = 0;
    auto duePictures = [&](bool skip, int64_t& count) {
      TVideoReader reader;
      reader.SetDecoderThreadCount(threads);
      EXPECT_TRUE(reader.OpenFile(clip));
      if (skip) reader.SetSkipInterval(200);
      std::vector<std::pair<int64_t, std::vector<uint8_t>>> due;
      int64_t last = -1;
      count = 0;
      AVFrame* frame = nullptr;
      double t = 0;
      for (;;) {
        const bool got = reader.ReadFrame(frame, t);
        for (int64_t skippedMs : reader.SkippedTimesMs()) {
          EXPECT_TRUE(last >= 0 && skippedMs - last < 200) << skippedMs;
          ++count;
          ++skippedPictures;
        }
        if (!got) break;
        ++count;
        const int64_t ms = crn::RoundHalfEven(t * 1000.0);
        if (last >= 0 && ms - last < 200) continue;
        last = ms;
        std::vector<uint8_t> luma;
        for (int y = 0; y < frame->height; ++y)
          luma.insert(luma.end(), frame->data[0] + y * frame->linesize[0],
                      frame->data[0] + y * frame->linesize[0] + frame->width);
        due.emplace_back(ms, std::move(luma));
      }
      return due;
    };
    int64_t withSkip = 0, withoutSkip = 0;
    const auto a = duePictures(true, withSkip);
    const auto b = duePictures(false, withoutSkip);
    EXPECT_EQ(withSkip, withoutSkip);
    EXPECT_EQ(skippedPictures > 0, GetParam().LeavesOut);
    EXPECT_EQ(withSkip, 250);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(a.size(), 50u);
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].first, b[i].first);
      EXPECT_TRUE(a[i].second == b[i].second) << a[i].first;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, ScanFrameSkip, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CodecCase>& info) { return info.param.Name; });
