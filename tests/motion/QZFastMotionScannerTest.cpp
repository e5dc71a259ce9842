/*
 * Runs the motion scanner over short generated clips and checks its samples, events, counters and
 * progress texts. MakeScanner ties a scanner to a clip and, on request, to a Collected that
 * records progress; the test then sets its options and calls Analyze, during which the handlers
 * fire and which returns the finished result. Most expected numbers follow from the clip's timing:
 * 25 fps is 40 ms a frame, analysis at 5 fps takes one frame in five, and ten learning frames come
 * before the first sample. A change to a filter graph or encoder option therefore moves the
 * expectations too. The mask text and profile tests need no clip.
 */
#include "motion/QZFastMotionScanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/Numbers.h"
#include "tests/common/Fixtures.h"

namespace fs = std::filesystem;
using crn::test::VideoFixture;

namespace {

// A still dark grey scene in which a lighter box moves from 5 s to 8 s, then rests.
constexpr const char* kBoxGraph =
    "color=c=0x404040:s=320x180:r=25:d=12[bg];color=c=0x585858:s=40x40:r=25[box];"
    "[bg][box]overlay=x='if(lt(t,5),20,if(lt(t,8),20+(t-5)*80,260))':y=70:shortest=1";
// The box covers 80 pixels a second for 3 s, from x = 20 to 20 + 3 * 80 = 260, so it comes to rest
// at 8 s without a jump. The key frame interval of 25 frames is one second at this rate; the range
// test counts its decoded frames from such a key frame.
fs::path BoxClip() {
  return VideoFixture("scan-box-5to8s.mp4",
                      "-filter_complex \"" + std::string(kBoxGraph) + "\" "
                      "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p");
}

// Progress lines gathered for checking. The lock is there because a scan split into segments
// reports from several threads. Add and Has both take it and a std::mutex is not recursive, so
// neither may call the other. Tests that read lines directly do so after Analyze has returned.
struct Collected {
  std::mutex lock;
  std::vector<std::pair<double, std::string>> lines;
  void Add(double p, const std::string& m) {
    std::lock_guard<std::mutex> g(lock);
    lines.emplace_back(p, m);
  }
  // Matches any part of a line, so a caller can look for a message without knowing what surrounds
  // it or when it was reported.
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    for (auto& l : lines)
      if (l.second.find(text) != std::string::npos) return true;
    return false;
  }
};

// The handler keeps the bare progress pointer, so the Collected must outlive every run of the
// scanner. The tests declare it before the scanner, which destroys it after. Without a Collected,
// OnProgress stays unset and a test can install its own handler.
std::unique_ptr<TQZFastMotionScanner> MakeScanner(const fs::path& clip, Collected* progress = nullptr) {
  auto s = std::make_unique<TQZFastMotionScanner>();
  s->SetFileName(clip.string());
  if (progress)
    s->OnProgress = [progress](TQZFastMotionScanner*, double p, const std::string& m) { progress->Add(p, m); };
  return s;
}

}  // namespace

// The base case with default settings: one range, one event, and the whole set of counters and
// opening messages.
TEST(FastMotionScanner, FindsTheMovingBoxAsOneEvent) {
  Collected progress;
  auto scanner = MakeScanner(BoxClip(), &progress);
  std::vector<std::pair<int64_t, int64_t>> found;
  // Events are noted as they are announced, so that they can be compared below with the list in
  // the result: both must hold the same single event.
  scanner->OnEventFound = [&](TQZFastMotionScanner* sender, const TQZMotionEvent& e) {
    EXPECT_EQ(sender, scanner.get());
    found.emplace_back(e.StartTimeMs, e.EndTimeMs);
  };
  auto r = scanner->Analyze();
  ASSERT_EQ(r->ErrorMessage, "");
  EXPECT_EQ(r->FileName, BoxClip().string());
  EXPECT_EQ(r->Width, 320);
  EXPECT_EQ(r->Height, 180);
  EXPECT_DOUBLE_EQ(r->FrameRate, 25.0);
  EXPECT_EQ(r->DurationMs, 12000);
  // 12 s at 25 fps are 300 decoded frames; analysing 5 a second takes every fifth, which gives 60.
  EXPECT_EQ(r->DecodedFrameCount, 300);
  EXPECT_EQ(r->AnalyzedFrameCount, 60);
  EXPECT_GT(r->ProcessingFps, 0);

  ASSERT_EQ(r->Events().size(), 1u);
  const TQZMotionEvent& e = *r->Events()[0];
  // The box moves from 5 s to 8 s. The start may lag by two analysis steps of 200 ms, and the end
  // may fall one step early or up to a second late.
  EXPECT_GE(e.StartTimeMs, 5000);
  EXPECT_LE(e.StartTimeMs, 5400);
  EXPECT_GE(e.EndTimeMs, 7800);
  EXPECT_LE(e.EndTimeMs, 9000);
  EXPECT_EQ(e.Status, mesKept);
  // In a scan of one range from the start of the file, frames count from one: an event starting at
  // 5200 ms would have index 5200 / 40 + 1 = 131.
  EXPECT_EQ(e.StartFrameIndex, e.StartTimeMs / 40 + 1);
  EXPECT_GT(e.MotionScore, 1.0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], std::make_pair(e.StartTimeMs, e.EndTimeMs));

  // One sample per analysed frame after the ten learning frames, every 200 ms.
  ASSERT_EQ(r->Samples().size(), 50u);
  EXPECT_EQ(r->Samples().front().TimeMs, 2000);
  for (size_t i = 1; i < r->Samples().size(); ++i) {
    EXPECT_EQ(r->Samples()[i].TimeMs - r->Samples()[i - 1].TimeMs, 200);
    EXPECT_EQ(r->Samples()[i].FrameIndex, r->Samples()[i].TimeMs / 40 + 1);
  }
  for (const TQZMotionSample& s : r->Samples())
    if (s.TimeMs < 5000 || s.TimeMs > 9000) {
      // Outside the movement and the second allowed after it, a single sample with motion would be
      // a false alarm, even if it were too short to become an event.
      EXPECT_FALSE(s.HasMotion) << s.TimeMs;
    }

  EXPECT_TRUE(progress.Has("Video opened. Source 25.00 fps, analysis 5.00 fps, grid 16x9, decoder threads 2."));
  EXPECT_TRUE(progress.Has("Detector mask: 0 disabled, 0 half-sensitivity cells of 144."));
  EXPECT_TRUE(progress.Has("Motion detector backend: " + MotionBackendName(mbAuto)));
  // The closing line must be the very last one, and its progress exactly 1.
  EXPECT_EQ(progress.lines.back().second, "Finished. Events: 1");
  EXPECT_EQ(progress.lines.back().first, 1.0);
}

// Progress lines come from decision frames only, once 250 ms have passed
// since the last one: a slow handler of the opening line lets the first
// decision frame (the eleventh analysed, at 2000 ms) report.
TEST(FastMotionScanner, ReportsProgressFromTheFirstDecisionFrameDue) {
  auto s = MakeScanner(BoxClip());
  std::vector<std::pair<double, std::string>> lines;
  s->OnProgress = [&](TQZFastMotionScanner*, double p, const std::string& m) {
    lines.emplace_back(p, m);
    // The handler runs inside the scan, so sleeping here holds the scan up. 300 ms is more than
    // the 250 ms interval, which makes a report due at the first decision frame however fast the
    // machine decodes.
    if (m.rfind("Video opened.", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  auto r = s->Analyze();
  ASSERT_EQ(r->ErrorMessage, "");
  ASSERT_GT(r->DurationMs, 2000);
  const auto first = std::find_if(lines.begin(), lines.end(),
                                   [](const auto& l) { return l.second.find("| decoded: ") != std::string::npos; });
  ASSERT_NE(first, lines.end());
  // 2000 / 12000 is 0.1667, printed as 16.7%. The frame at 2000 ms is the 51st decoded and the
  // 11th analysed, and the box has not moved yet, hence no motion samples.
  const double p = 2000.0 / static_cast<double>(r->DurationMs);
  EXPECT_DOUBLE_EQ(first->first, p);
  EXPECT_EQ(first->second, crn::Format("%.1f%% | decoded: 51, analyzed: 11, motion samples: 0", p * 100));
}

// Each block starts with a fresh scanner and changes only the settings it is about, so the blocks
// do not influence one another.
TEST(FastMotionScanner, RangesRatesAndLimits) {
  // A start inside the file: pre-roll from 3.6 s (the key frame at 3 s), the
  // first decision at the start.
  {
    auto s = MakeScanner(BoxClip());
    s->SetStartTimeMs(6000);
    auto r = s->Analyze();
    ASSERT_EQ(r->ErrorMessage, "");
    // Decoding starts at the key frame at 3 s, which is 75 frames into the clip: 300 - 75 = 225.
    EXPECT_EQ(r->DecodedFrameCount, 225);
    ASSERT_FALSE(r->Samples().empty());
    EXPECT_EQ(r->Samples().front().TimeMs, 6000);
    ASSERT_EQ(r->Events().size(), 1u);
    // The box is already moving at 6 s, so the event begins at the start of the range; motion seen
    // in the pre-roll must not move it earlier.
    EXPECT_EQ(r->Events()[0]->StartTimeMs, 6000);
  }
  // An end inside the file stops there; the open event closes at the end.
  {
    auto s = MakeScanner(BoxClip());
    s->SetEndTimeMs(7000);
    auto r = s->Analyze();
    EXPECT_EQ(r->Samples().back().TimeMs, 7000);
    // The frames from 0 to 7000 ms number 7000 / 40 + 1 = 176. The 177th, at 7040 ms, is the first
    // past the end.
    EXPECT_EQ(r->DecodedFrameCount, 177);
    ASSERT_EQ(r->Events().size(), 1u);
    EXPECT_EQ(r->Events()[0]->EndTimeMs, 7000);
  }
  // Every frame analysed, no learning frames.
  {
    auto s = MakeScanner(BoxClip());
    s->SetAnalysisFPS(0);
    s->SetLearnFrames(0);
    auto r = s->Analyze();
    EXPECT_EQ(r->AnalyzedFrameCount, 300);
    // With no learning frames every analysed frame gives a sample, the first included, and that
    // first one must not count as motion.
    ASSERT_EQ(r->Samples().size(), 300u);
    EXPECT_FALSE(r->Samples().front().HasMotion);
    EXPECT_EQ(r->Events().size(), 1u);
  }
  {
    auto s = MakeScanner(BoxClip());
    s->SetBenchmarkFrameLimit(100);
    auto r = s->Analyze();
    // 100 frames cover the first 4 s, and the box sets off only at 5 s, so there is no event to
    // find.
    EXPECT_EQ(r->DecodedFrameCount, 100);
    EXPECT_TRUE(r->Events().empty());
  }
  // Events shorter than the minimum, or too weak, are dropped.
  {
    auto s = MakeScanner(BoxClip());
    // The event lasts at most about 4 s (5000 to 9000 ms), which is under this minimum. The
    // minimum then goes back to 500 on the same scanner, so that in the second run only the score
    // can drop the event.
    s->SetMinEventDurationMs(5000);
    EXPECT_TRUE(s->Analyze()->Events().empty());
    s->SetMinEventDurationMs(500);
    s->SetMinMotionScore(1e9);
    EXPECT_TRUE(s->Analyze()->Events().empty());
  }
}

// A flash over the whole picture must be measured but not reported as motion.
TEST(FastMotionScanner, AFullFrameFlashIsASceneCutNotMotion) {
  fs::path clip = VideoFixture("scan-flash-3s.mp4",
                               "-f lavfi -i \"color=c=0x303030:s=320x180:r=25:d=8,"
                               "drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='between(t,3,3.4)'\" "
                               "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p");
  auto s = MakeScanner(clip);
  auto r = s->Analyze();
  ASSERT_EQ(r->ErrorMessage, "");
  EXPECT_TRUE(r->Events().empty());
  bool sawCut = false;
  for (const TQZMotionSample& sample : r->Samples()) {
    EXPECT_FALSE(sample.HasMotion) << sample.TimeMs;
    // Shows that the detector did see the flash. Without this check the test would also pass if
    // the change had gone unnoticed.
    if (sample.AreaPercent >= 80) sawCut = true;
  }
  EXPECT_TRUE(sawCut);
}

// Checks the mask parser alone, without a scanner. Cells are numbered from zero in the order of
// the text.
TEST(FastMotionScanner, ParsesMaskTexts) {
  struct Case {
    const char* text;
    int cols, rows;
    bool ok;
    std::vector<TQZMotionCoreCellMask> cells;
    const char* message;
  };
  // States may be bare or quoted digits, and white space or a byte order mark around the array is
  // accepted. 1.0 is refused because the state is judged by its text, not its numeric value. A
  // grid of 70000 x 70000 needs 4,900,000,000 cells, more than a 32-bit int can hold, and is
  // refused as a grid before the values are counted.
  const Case cases[] = {
      {"[0,1,2,0]", 2, 2, true, {mcmNone, mcmHalf, mcmDisabled, mcmNone}, ""},
      {" \r\n[\"0\", \"1\", \"2\", \"0\"]\t", 2, 2, true, {mcmNone, mcmHalf, mcmDisabled, mcmNone}, ""},
      {"\xEF\xBB\xBF[2,2,2,2]", 2, 2, true, {mcmDisabled, mcmDisabled, mcmDisabled, mcmDisabled}, ""},
      {"[0,1,2]", 2, 2, false, {}, "Detector mask has 3 values; detector grid 2x2 requires 4. Analysis stopped."},
      {"[0,1,3,0]", 2, 2, false, {}, "Detector mask cell 2 has invalid state \"3\". Analysis stopped."},
      {"[0,1.0,2,0]", 2, 2, false, {}, "Detector mask cell 1 has invalid state \"1.0\". Analysis stopped."},
      {"[0,1,true,0]", 2, 2, false, {}, "Detector mask cell 2 has invalid state \"true\". Analysis stopped."},
      {"[null,1,2,0]", 2, 2, false, {}, "Detector mask cell 0 has invalid state \"null\". Analysis stopped."},
      {"[0,1,2,-1]", 2, 2, false, {}, "Detector mask cell 3 has invalid state \"-1\". Analysis stopped."},
      {"[0,1,[2],0]", 2, 2, false, {}, "Detector mask cell 2 has invalid state \"\". Analysis stopped."},
      {"{\"mask\":[0,1,2,0]}", 2, 2, false, {}, "Detector mask JSON is invalid. Analysis stopped."},
      {"0,1,2,0", 2, 2, false, {}, "Detector mask JSON is invalid. Analysis stopped."},
      {"", 2, 2, false, {}, "Detector mask JSON is invalid. Analysis stopped."},
      {"[0]", 0, 1, false, {}, "Detector mask grid 0x1 is invalid. Analysis stopped."},
      {"[0]", 70000, 70000, false, {}, "Detector mask grid 70000x70000 is invalid. Analysis stopped."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both outputs start with leftovers, so the parser has to replace them: a failure must leave
    // no cells behind, and a success must clear the old message.
    std::vector<TQZMotionCoreCellMask> cells{mcmHalf};
    std::string message = "stale";
    EXPECT_EQ(ParseDetectorMaskJson(c.text, c.cols, c.rows, cells, message), c.ok);
    EXPECT_EQ(cells, c.cells);
    EXPECT_EQ(message, c.message);
  }
}

// The same box is scanned with three kinds of mask, then with masks that do not fit. The detector
// grid for 320 x 180 is 16 x 9, so a cell is 20 pixels square.
TEST(FastMotionScanner, MasksLimitWhereMotionCounts) {
  // The box runs through rows 3 and 4 of the 16 x 9 grid (y 70..110 of 180).
  std::string ignoreBoxRows, halfEverywhere;
  for (int i = 0; i < 144; ++i) {
    // Cells run row by row, so cell 48 opens row 3. The box spans y 70 to 110, which reaches into
    // the rows starting at 60, 80 and 100; disabling rows 3, 4 and 5 sets 3 * 16 = 48 cells to
    // "2".
    const int row = i / 16;
    ignoreBoxRows += (i ? "," : "") + std::string(row == 3 || row == 4 || row == 5 ? "2" : "0");
    halfEverywhere += (i ? "," : "") + std::string("1");
  }
  {
    Collected progress;
    auto s = MakeScanner(BoxClip(), &progress);
    s->SetMaskData("[" + ignoreBoxRows + "]");
    s->SetMaskGridCols(16);
    s->SetMaskGridRows(9);
    auto r = s->Analyze();
    EXPECT_EQ(r->ErrorMessage, "");
    EXPECT_TRUE(r->Events().empty());
    EXPECT_EQ(r->MaskData, "[" + ignoreBoxRows + "]");
    EXPECT_EQ(r->MaskGridCols, 16);
    EXPECT_TRUE(progress.Has("Detector mask source: JSON grid 16x9."));
    EXPECT_TRUE(progress.Has("Detector mask: 48 disabled, 0 half-sensitivity cells of 144."));
  }
  {
    Collected progress;
    auto s = MakeScanner(BoxClip(), &progress);
    // No mask grid size is set here: the 144 values are measured against the detector's own grid.
    // Half sensitivity must still let the box through.
    s->SetMaskData("[" + halfEverywhere + "]");
    auto r = s->Analyze();
    EXPECT_EQ(r->Events().size(), 1u);
    EXPECT_TRUE(progress.Has("Detector mask: 0 disabled, 144 half-sensitivity cells of 144."));
  }
  // A mask picture: black over the box's path ignores it.
  {
    // 32 x 18 pixels put 2 x 2 pixels on each grid cell. Pixel rows 6 to 11 are therefore grid
    // rows 3 to 5, the same 48 cells that the JSON mask disables; white leaves a cell active.
    TQZMaskBitmap bitmap;
    bitmap.Width = 32;
    bitmap.Height = 18;
    bitmap.Rgb.assign(32 * 18 * 3, 255);
    for (int y = 6; y < 12; ++y)
      for (int x = 0; x < 32; ++x)
        for (int k = 0; k < 3; ++k) bitmap.Rgb[(y * 32 + x) * 3 + k] = 0;
    Collected progress;
    auto s = MakeScanner(BoxClip(), &progress);
    s->SetMaskBitmap(&bitmap);
    auto r = s->Analyze();
    EXPECT_TRUE(r->Events().empty());
    EXPECT_TRUE(progress.Has("Detector mask source: bitmap 32x18."));
    EXPECT_TRUE(progress.Has("Detector mask: 48 disabled, 0 half-sensitivity cells of 144."));
    // Passing null takes the mask away again instead of keeping the last picture.
    s->SetMaskBitmap(nullptr);
    EXPECT_TRUE(s->MaskBitmap().IsEmpty());
  }
  // Mask errors stop the scan with their message, announced at progress 0.
  struct Bad {
    std::string data;
    int maskCols, maskRows;
    std::string message;
  };
  // In the first case the 144 values fit neither the declared 20 x 12 grid nor its 240 cells; the
  // message expected is the one about the grids, so that comparison comes before the count.
  const Bad bads[] = {
      {"[" + ignoreBoxRows + "]", 20, 12,
       "Detector mask grid 20x12 does not match detector grid 16x9. Analysis stopped."},
      {"[0,1,2]", 0, 0, "Detector mask has 3 values; detector grid 16x9 requires 144. Analysis stopped."},
      {"{}", 0, 0, "Detector mask JSON is invalid. Analysis stopped."},
  };
  for (const Bad& b : bads) {
    Collected progress;
    auto s = MakeScanner(BoxClip(), &progress);
    s->SetMaskData(b.data);
    s->SetMaskGridCols(b.maskCols);
    s->SetMaskGridRows(b.maskRows);
    auto r = s->Analyze();
    EXPECT_EQ(r->ErrorMessage, b.message);
    EXPECT_TRUE(r->Samples().empty());
    bool announced = false;
    // Text and progress must match on the same line; the error text reported at some other
    // progress would not count.
    for (auto& l : progress.lines) announced |= l.first == 0.0 && l.second == b.message;
    EXPECT_TRUE(announced);
  }
}

TEST(FastMotionScanner, ReportsFailures) {
  auto s = MakeScanner("");
  EXPECT_EQ(s->Analyze()->ErrorMessage, "FileName is empty.");
  // The file name is unchanged; only the segment count differs, and with it the message.
  s->SetMaxParallelSegments(4);
  EXPECT_EQ(s->Analyze()->ErrorMessage, "Could not open video file.");
  for (int segments : {1, 4}) {
    Collected progress;
    auto missing = MakeScanner("/nonexistent/clip.mp4", &progress);
    missing->SetMaxParallelSegments(segments);
    auto r = missing->Analyze();
    EXPECT_EQ(r->ErrorMessage, "Could not open video file.");
    EXPECT_EQ(r->DecodedFrameCount, 0);
    // A file that cannot be opened is reported through the result alone. Mask errors differ: they
    // are also announced as a progress line.
    EXPECT_TRUE(progress.lines.empty());
  }
}

// A clock that does not start at 0 (a recorder's transport stream, a phone's
// MP4 whose video starts a second in): an open range still reads to the end,
// events keep their stream times, and the length stays the recording's own.
TEST(FastMotionScanner, KeepsTheLengthWhereverTheClockStarts) {
  const std::string box = "-filter_complex \"" + std::string(kBoxGraph) +
                          "\" -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p ";
  const struct {
    // The start is the expected stream time of the first frame in ms. For the transport stream,
    // 11400 is the 10 s offset plus the 1400 ms that the muxer itself puts in front.
    const char* name;
    fs::path clip;
    int64_t start;
  } cases[] = {
      {"from 0", BoxClip(), 0},
      {"transport stream at +10 s", VideoFixture("scan-box-offset10s.ts", box + "-output_ts_offset 10"), 11400},
      {"MP4 at +1 s", VideoFixture("scan-box-offset1s.mp4", box + "-output_ts_offset 1"), 1000},
  };
  for (const auto& c : cases) {
    int64_t singleDecoded = 0;
    // The single range has to run first, because the split run is compared with its decoded frame
    // count.
    for (int segments : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", segments " + std::to_string(segments));
      auto s = MakeScanner(c.clip);
      s->SetMaxParallelSegments(segments);
      auto r = s->Analyze();
      ASSERT_EQ(r->ErrorMessage, "");
      ASSERT_FALSE(r->Samples().empty());
      EXPECT_NEAR(static_cast<double>(r->StreamStartMs), static_cast<double>(c.start), 50);
      EXPECT_NEAR(static_cast<double>(r->DurationMs), 12000, 100);
      EXPECT_GE(r->Samples().front().TimeMs, r->StreamStartMs);
      // Samples come every 200 ms, so the last one must lie within 300 ms of the end. A scan that
      // took the 12 s length for an end time would stop far too early on a clock that starts at
      // 11.4 s.
      EXPECT_GE(r->Samples().back().TimeMs, r->StreamEndMs() - 300);
      EXPECT_LE(r->Samples().back().TimeMs, r->StreamEndMs());
      ASSERT_EQ(r->Events().size(), 1u);
      // Event times are stream times, so the start is taken off before comparing with the 5 s at
      // which the box sets off.
      EXPECT_NEAR(static_cast<double>(r->Events()[0]->StartTimeMs - r->StreamStartMs), 5000, 400);
      // The segments share the clip: each later one repeats a pre-roll.
      if (segments == 1) {
        singleDecoded = r->DecodedFrameCount;
      } else {
        EXPECT_GT(r->DecodedFrameCount, singleDecoded + 100);
      }
      // Speed is clip time over processing time, for instance 12 s in 0.6 s gives 20. A run
      // measured as 0 ms has no such quotient and is skipped.
      if (r->ProcessingTimeMs > 0) {
        EXPECT_DOUBLE_EQ(r->RealtimeSpeed, (r->DurationMs / 1000.0) / (r->ProcessingTimeMs / 1000.0));
      }
    }
  }
}

// An open event closes only at a decision frame without motion that lies
// more than the merge gap after its last motion frame: exactly the gap keeps
// it open, one millisecond more closes it.
TEST(FastMotionScanner, AnEventClosesOnlyPastTheMergeGap) {
  // The two flashes are single frames, 50 and 80, at 2000 and 3200 ms.
  fs::path clip = VideoFixture("scan-two-flashes.mp4",
                               "-f lavfi -i \"color=c=0x404040:s=320x180:r=25:d=5,"
                               "drawbox=x=120:y=60:w=80:h=60:color=white:t=fill:enable='eq(n,50)+eq(n,80)'\" "
                               "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p");
  auto scan = [&](int32_t gapMs) {
    auto s = MakeScanner(clip);
    // Analysing every frame keeps a 40 ms flash from falling between analysed frames, and the two
    // zero minimums keep such short events from being dropped, so only the gap decides the event
    // count.
    s->SetAnalysisFPS(0);
    s->SetMinEventDurationMs(0);
    s->SetMinMotionScore(0);
    s->SetEventMergeGapMs(gapMs);
    return s->Analyze();
  };
  // The last motion frame of the first flash's run and the first of the second's.
  auto baseline = scan(0);
  ASSERT_EQ(baseline->ErrorMessage, "");
  // -1 means not found, which the assertions below catch. 2600 ms is halfway between the flashes;
  // before it the last motion frame wins, after it the first.
  int64_t lastOfFirst = -1, firstOfSecond = -1;
  for (const TQZMotionSample& sample : baseline->Samples()) {
    if (!sample.HasMotion) continue;
    if (sample.TimeMs < 2600) lastOfFirst = sample.TimeMs;
    if (sample.TimeMs >= 2600 && firstOfSecond < 0) firstOfSecond = sample.TimeMs;
  }
  ASSERT_GE(lastOfFirst, 2000);
  ASSERT_GE(firstOfSecond, 3200);
  // The last decision frame without motion before the second run.
  const int64_t lastQuiet = firstOfSecond - 40;
  ASSERT_GT(lastQuiet, lastOfFirst);

  struct Case {
    int32_t gapMs;
    size_t events;
  };
  // If the first run ended at 2040 ms and the second began at 3200, the last quiet frame would be
  // at 3160 and the gap 1120: 1120 keeps one event, 1119 gives two.
  const int32_t exactGap = static_cast<int32_t>(lastQuiet - lastOfFirst);
  for (const Case& c : {Case{exactGap, 1}, Case{exactGap - 1, 2}}) {
    SCOPED_TRACE(c.gapMs);
    auto r = scan(c.gapMs);
    ASSERT_EQ(r->ErrorMessage, "");
    ASSERT_EQ(r->Events().size(), c.events);
    // With two events, the first must end at its last motion frame, not at the later quiet frame
    // that closed it. With one, front and back are the same event, and the next check makes sure
    // it reaches the second flash.
    EXPECT_EQ(r->Events().front()->EndTimeMs, c.events == 1 ? r->Events().back()->EndTimeMs : lastOfFirst);
    EXPECT_GE(r->Events().back()->EndTimeMs, firstOfSecond);
  }
}

// ctest-labels: threaded
TEST(FastMotionScanner, CancelStopsPromptlyWithTheEventsSoFar) {
  // Cancel as soon as the first event closes (about 9 s into the clip).
  auto s = MakeScanner(BoxClip());
  s->SetMinEventDurationMs(100);
  // The handler is called while the scan is still running, so the cancel takes effect in the
  // middle of the file.
  s->OnEventFound = [&](TQZFastMotionScanner* sender, const TQZMotionEvent&) { sender->Cancel(); };
  auto r = s->Analyze();
  EXPECT_EQ(r->ErrorMessage, "Canceled.");
  EXPECT_EQ(r->Events().size(), 1u);
  ASSERT_FALSE(r->Samples().empty());
  // Frame indexes count from one, so equality means that no frame was decoded after the one on
  // which the event closed.
  EXPECT_EQ(r->DecodedFrameCount, r->Samples().back().FrameIndex);
  EXPECT_LT(r->DecodedFrameCount, 260);

  // The flag was cleared when Analyze returned: the next run is whole.
  s->OnEventFound = nullptr;
  // The cancelling handler has to be gone by now, or it would stop this run at the same event.
  auto again = s->Analyze();
  EXPECT_EQ(again->ErrorMessage, "");
  EXPECT_EQ(again->DecodedFrameCount, 300);
}

// A Stop pressed just before a file's scan begins must not be lost.
// ctest-labels: threaded
TEST(FastMotionScanner, CancelBeforeAnalyzeIsKept) {
  for (int segments : {1, 4}) {
    SCOPED_TRACE(segments);
    auto s = MakeScanner(BoxClip());
    s->SetMaxParallelSegments(segments);
    s->Cancel();
    auto r = s->Analyze();
    EXPECT_EQ(r->ErrorMessage, "Canceled.");
    // The request is noticed before the first frame is decoded, with one range as well as with
    // segments.
    EXPECT_EQ(r->DecodedFrameCount, 0);
    // The early cancel counts for one run only: the same scanner then completes a scan.
    EXPECT_EQ(s->Analyze()->ErrorMessage, "");
  }
}

TEST(FastMotionScanner, ApplyProfileSetsItsSixValues) {
  TQZFastMotionScanner s;
  // The score is not one of the profile's values. It is set beforehand so that the check after
  // ApplyProfile shows it was left alone.
  s.SetMinMotionScore(3);
  s.ApplyProfile(mpOutdoorWindy);
  EXPECT_EQ(s.Sensitivity(), 50);
  EXPECT_EQ(s.MinObjectAreaPercent(), 0.75);
  EXPECT_EQ(s.MinEventDurationMs(), 900);
  EXPECT_EQ(s.EventMergeGapMs(), 1500);
  EXPECT_EQ(s.WeatherNoiseReduction(), wnrStrong);
  EXPECT_EQ(s.GlobalSceneChangeThreshold(), 65.0);
  EXPECT_EQ(s.MinMotionScore(), 3);
  s.ApplyProfile(mpMaximumSensitivity);
  EXPECT_EQ(s.Sensitivity(), 25);
  EXPECT_EQ(s.EventMergeGapMs(), 1200);
  // A bare number instead of a named profile must not leave the preceding profile's values in
  // place: sensitivity goes from 25 to 40.
  s.ApplyProfile(static_cast<TQZMotionProfile>(9));
  EXPECT_EQ(s.Sensitivity(), 40);
  EXPECT_EQ(s.MinObjectAreaPercent(), 0.25);
  EXPECT_EQ(s.GlobalSceneChangeThreshold(), 80.0);
}
