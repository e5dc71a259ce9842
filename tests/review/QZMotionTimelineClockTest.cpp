// A recording whose clock does not start at 0: the timeline shows the range
// the result covers, while every time stays a raw stream time.
#include <gtest/gtest.h>

#include <string>

#include "motion/QZFastMotionScanner.h"
#include "review/QZMotionTimelineModel.h"
#include "tests/common/Fixtures.h"
#include "tests/review/TimelineResults.h"

namespace {

using crn::test::AddTimelineEvent;

// An MPEG-TS as a recorder writes it: its time stamps begin an hour and a
// little in. A lighter box moves from 2 s to 4 s of its 6 s.
std::filesystem::path OffsetTransportStream() {
  return crn::test::VideoFixture(
      "box-2to4s-clock-3600.ts",
      "-filter_complex \"color=c=0x404040:s=320x180:r=25:d=6[bg];color=c=0x585858:s=40x40:r=25[box];"
      "[bg][box]overlay=x='if(lt(t,2),20,if(lt(t,4),20+(t-2)*110,240))':y=70:shortest=1\" "
      "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -f mpegts -output_ts_offset 3600");
}

TQZMotionTimelineModel Model(TQZMotionAnalysisResult* AResult) {
  TQZMotionTimelineModel m;
  m.SetPixelsPerInch(96);
  m.SetScrollBarHeight(12);
  m.SetClientSize(1000, 224);  // content 984 wide from x = 8
  m.SetResult(AResult);
  return m;
}

TEST(MotionTimelineClock, RecordingStartingAnHourInFillsTheTimeline) {
  const std::filesystem::path clip = OffsetTransportStream();
  ASSERT_FALSE(clip.empty());
  TQZFastMotionScanner scanner;
  scanner.SetFileName(clip.string());
  std::unique_ptr<TQZMotionAnalysisResult> result = scanner.Analyze();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->ErrorMessage, "");
  ASSERT_FALSE(result->Samples().empty());
  ASSERT_EQ(result->Events().size(), 1u);
  // The stored times are the stream's own; the first samples come after the
  // detector's learning frames.
  const int64_t first = result->Samples().front().TimeMs;
  EXPECT_GE(first, 3601400);
  EXPECT_LT(first, 3605000);
  const TQZMotionEvent& event = *result->Events()[0];
  EXPECT_GE(event.StartTimeMs, 3603000);

  // The result's length is the recording's 6 s.
  EXPECT_NEAR(static_cast<double>(result->DurationMs), 6000.0, 100.0);

  // The range begins where decoding began: the stream's start at 3601.4 s.
  TQZMotionTimelineModel m = Model(result.get());
  const int64_t start = m.RangeStartMs();
  EXPECT_NEAR(static_cast<double>(start), 3601400.0, 100.0);
  const TQZTimelineRect r = m.ContentRect();
  EXPECT_EQ(m.TimeToX(start), r.Left);
  EXPECT_EQ(m.TimeToX(m.RangeEndMs()), r.Left + 984);
  EXPECT_EQ(m.XToTime(r.Left), start);
  EXPECT_EQ(m.TimeToX(0), r.Left);  // before the range: its left edge

  // The event (about 2.5 s of 6 s) spans a good part of the width, not a pixel.
  const TQZTimelineRect bar = m.EventBarRect(&event);
  EXPECT_GT(bar.Width(), 250);
  EXPECT_GT(bar.Left, r.Left + 200);
  EXPECT_LT(bar.Right, r.Right - 100);

  // Each moving sample has a column of its own.
  TQZTimelineColumns columns;
  m.ComputeColumns(columns);
  int counted = 0, moving = 0;
  for (uint8_t c : columns.Counted) counted += c;
  for (const TQZMotionSample& s : result->Samples()) moving += s.HasMotion;
  EXPECT_GE(moving, 8);
  EXPECT_EQ(counted, moving);

  // The axis labels keep the raw times: an hour and some seconds.
  int64_t step = 0;
  const std::vector<int64_t> ticks = m.TickTimes(step);
  ASSERT_GE(ticks.size(), 4u);
  EXPECT_EQ(step, 1000);
  EXPECT_GE(ticks.front(), start);
  EXPECT_LE(ticks.back(), m.RangeEndMs());
  EXPECT_EQ(FormatTimelineTickLabel(ticks.front(), step).substr(0, 6), "01:00:");
  const int32_t x = m.TimeToX(ticks.front());
  EXPECT_GE(x, r.Left);
  EXPECT_LT(x, r.Left + 984 / 4);

  // Zoomed in and back, the range stays anchored at the first sample.
  m.ZoomIn();
  m.ZoomToFit();
  EXPECT_EQ(m.XToTime(r.Left), start);
}

TEST(MotionTimelineClock, RangeIsTheRecordingsSpanOnItsClock) {
  const struct {
    const char* name;
    int64_t start;
    int64_t length;
  } cases[] = {{"from 0", 0, 60000}, {"a second in", 1000, 23000}, {"an hour in", 3601400, 23000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TQZMotionAnalysisResult result;
    result.StreamStartMs = c.start;
    result.DurationMs = c.length;
    result.AddSample({c.start + 400, 10, true, 1, 1});
    TQZMotionTimelineModel m = Model(&result);
    EXPECT_EQ(m.RangeStartMs(), c.start);
    EXPECT_EQ(m.RangeEndMs(), c.start + c.length);
    EXPECT_EQ(m.XToTime(8), c.start);
    EXPECT_EQ(m.XToTime(8 + 492), c.start + c.length / 2);
    EXPECT_EQ(m.XToTime(8 + 984), c.start + c.length);
    EXPECT_EQ(m.TimeToX(c.start), 8);
  }
  // An event at the start of a later range sits at the left edge.
  TQZMotionAnalysisResult result;
  result.StreamStartMs = 3600000;
  result.DurationMs = 60000;
  result.AddSample({3600000, 90000, true, 1, 1});
  TQZMotionEvent& event = AddTimelineEvent(result, 3600000, 3630000);
  TQZMotionTimelineModel m = Model(&result);
  const TQZTimelineRect bar = m.EventBarRect(&event);
  EXPECT_EQ(bar.Left, m.SegmentLaneBounds().Left);
  EXPECT_EQ(bar.Right, 8 + 492);
}

}  // namespace
