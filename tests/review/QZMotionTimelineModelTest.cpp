#include "review/QZMotionTimelineModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/review/TimelineResults.h"

namespace {

using crn::test::AddMovingFrames;
using crn::test::AddTimelineEvent;

TQZMotionTimelineModel Model(int32_t width, int32_t height, TQZMotionAnalysisResult* result, int32_t ppi = 96) {
  TQZMotionTimelineModel m;
  m.SetPixelsPerInch(ppi);
  m.SetScrollBarHeight(12);
  m.SetClientSize(width, height);
  m.SetResult(result);
  return m;
}

TEST(MotionTimelineLayout, RectanglesAtHeight224) {
  struct Case {
    int32_t ppi;
    int32_t height;
    double zoom;
    TQZTimelineRect content, axis, graph, lane;
  };
  TQZMotionAnalysisResult result;
  result.DurationMs = 60000;
  const Case cases[] = {
      // 96 PPI, scroll bar hidden: the lane is 26 pixels with 4-pixel gaps.
      {96, 224, 1.0, {8, 4, 992, 214}, {9, 192, 991, 213}, {9, 22, 991, 158}, {9, 162, 991, 188}},
      // 144 PPI: the gap under the graph scales (8 -> 12), and so do the rows
      // that hold text: the header (18 -> 27) and the axis (22 -> 33).
      {144, 224, 1.0, {8, 4, 992, 214}, {9, 181, 991, 213}, {9, 31, 991, 143}, {9, 147, 991, 177}},
      // 192 PPI at the control's doubled height: header 36, axis 44.
      {192, 448, 1.0, {8, 4, 992, 438}, {9, 394, 991, 437}, {9, 40, 991, 352}, {9, 356, 991, 390}},
      // Zoomed: the scroll bar (12 high) takes its place plus a 12-pixel gap.
      {96, 224, 2.0, {8, 4, 992, 200}, {9, 178, 991, 199}, {9, 22, 991, 144}, {9, 148, 991, 174}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ppi " << c.ppi << " zoom " << c.zoom);
    TQZMotionTimelineModel m = Model(1000, c.height, &result, c.ppi);
    m.SetZoom(c.zoom);
    EXPECT_EQ(m.ContentRect(), c.content);
    EXPECT_EQ(m.TimeAxisRect(), c.axis);
    EXPECT_EQ(m.GraphRect(), c.graph);
    EXPECT_EQ(m.SegmentLaneBounds(), c.lane);
    EXPECT_EQ(m.HeaderRect(), (TQZTimelineRect{12, 4, 988, c.graph.Top}));
    EXPECT_EQ(m.ScrollBarVisible(), c.zoom > 1);
  }
  // A tiny control keeps a content rectangle at least 20 pixels down.
  TQZMotionTimelineModel tiny = Model(4, 10, &result);
  EXPECT_EQ(tiny.ContentRect(), (TQZTimelineRect{8, 4, 8, 20}));
  EXPECT_EQ(tiny.ContentWidth(), 1);
}

TEST(MotionTimelineZoom, ClampsAndKeepsTheAnchoredTime) {
  TQZMotionAnalysisResult result;
  result.DurationMs = 984000;  // 1000 ms per pixel at width 984
  TQZMotionTimelineModel m = Model(1000, 224, &result);
  const std::pair<double, double> clamps[] = {{300, 256}, {0.5, 1}, {1, 1}, {256, 256}, {NAN, 1}, {3.5, 3.5}};
  for (const auto& [value, expected] : clamps) {
    m.SetZoom(value);
    EXPECT_EQ(m.Zoom(), expected) << value;
  }
  m.SetZoom(256);
  m.ZoomIn();
  EXPECT_EQ(m.Zoom(), 256);
  m.ZoomToFit();
  m.ZoomOut();
  EXPECT_EQ(m.Zoom(), 1);

  // The centre time stays at the centre.
  m.ZoomToFit();
  const int32_t centre = 8 + 984 / 2;
  const int64_t before = m.XToTime(centre);
  m.SetZoom(4);
  EXPECT_EQ(m.XToTime(centre), before);
  EXPECT_EQ(m.ScrollOffsetPx(), m.TimeToVirtualX(before) - 984 / 2);

  // The wheel keeps the time under the mouse; high-resolution deltas zoom
  // by a fraction of a notch.
  m.ZoomToFit();
  const int64_t underMouse = m.XToTime(200);
  EXPECT_TRUE(m.Wheel(120, false, 200));
  EXPECT_DOUBLE_EQ(m.Zoom(), 1.25);
  EXPECT_NEAR(static_cast<double>(m.XToTime(200)), static_cast<double>(underMouse), 1000.0);
  EXPECT_TRUE(m.Wheel(15, false, 200));
  EXPECT_DOUBLE_EQ(m.Zoom(), 1.25 * std::pow(1.25, 0.125));
  EXPECT_TRUE(m.Wheel(-15, false, 200));
  EXPECT_DOUBLE_EQ(m.Zoom(), 1.25);

  // Shift scrolls by a fifth of the width; without a result nothing happens.
  m.SetZoom(8);
  const int32_t offset = m.ScrollOffsetPx();
  EXPECT_TRUE(m.Wheel(-120, true, 200));
  EXPECT_EQ(m.ScrollOffsetPx(), offset + 984 * 20 / 100);
  EXPECT_TRUE(m.Wheel(120, true, 200));
  EXPECT_EQ(m.ScrollOffsetPx(), offset);
  TQZMotionTimelineModel empty = Model(1000, 224, nullptr);
  EXPECT_FALSE(empty.Wheel(120, false, 200));
  EXPECT_EQ(empty.Zoom(), 1);
}

TEST(MotionTimelineMapping, TimeAndXAtEdgesAndWithoutDuration) {
  TQZMotionAnalysisResult result;
  result.DurationMs = 0;
  TQZMotionTimelineModel m = Model(1000, 224, &result);
  for (int64_t t : {int64_t{-5}, int64_t{0}, int64_t{5000}}) EXPECT_EQ(m.TimeToX(t), 8);
  for (int32_t x : {-100, 8, 500, 5000}) EXPECT_EQ(m.XToTime(x), 0);

  result.DurationMs = 984000;
  m.SetResult(&result);
  EXPECT_EQ(m.XToTime(-50), 0);
  EXPECT_EQ(m.XToTime(8), 0);
  EXPECT_EQ(m.XToTime(8 + 984), 984000);
  EXPECT_EQ(m.XToTime(5000), 984000);
  EXPECT_EQ(m.TimeToX(492000), 8 + 492);
  EXPECT_EQ(m.TimeToX(-1), 8);
  EXPECT_EQ(m.TimeToX(2000000), 8 + 984);
  m.SetZoom(2);
  m.SetScrollOffsetPx(300);
  EXPECT_EQ(m.TimeToX(150000), 8);
  EXPECT_EQ(m.TimeToX(0), 8 - 300);
  EXPECT_EQ(m.XToTime(8), 150000);

  // An absurd duration neither overflows the mapping nor the inverse.
  result.DurationMs = std::numeric_limits<int64_t>::max();
  m.SetResult(&result);
  EXPECT_EQ(m.XToTime(5000), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(m.TimeToX(std::numeric_limits<int64_t>::max()), 8 + 984);
  EXPECT_GT(m.XToTime(500), 0);
}

TEST(MotionTimelineScrolling, BarStateEnsureVisibleAndClamps) {
  TQZMotionAnalysisResult result;
  result.DurationMs = 984000;
  TQZMotionTimelineModel m = Model(1000, 224, &result);
  EXPECT_EQ(m.ScrollBarState(), (TQZTimelineScrollBarState{false, 0, 1, 98, 0}));
  m.SetZoom(2);
  m.SetScrollOffsetPx(100000);
  EXPECT_EQ(m.ScrollOffsetPx(), 984);
  EXPECT_EQ(m.ScrollBarState(), (TQZTimelineScrollBarState{true, 984, 984, 98, 984}));
  EXPECT_FALSE(m.SetScrollOffsetPx(984));
  EXPECT_TRUE(m.ScrollLeft());
  EXPECT_EQ(m.ScrollOffsetPx(), 984 - 196);

  // A time left of the view comes in with a 24-pixel margin, one right of it
  // ends 24 pixels before the right edge, a visible one stays put.
  m.SetScrollOffsetPx(500);
  EXPECT_TRUE(m.EnsureTimeVisible(100000));  // virtual x 200
  EXPECT_EQ(m.ScrollOffsetPx(), 176);
  EXPECT_TRUE(m.EnsureTimeVisible(900000));  // virtual x 1800
  EXPECT_EQ(m.ScrollOffsetPx(), 1800 - 984 + 24);
  EXPECT_FALSE(m.EnsureTimeVisible(700000));

  // Narrowing the control clamps the offset to the new maximum.
  m.SetClientSize(200, 224);
  EXPECT_EQ(m.ScrollOffsetPx(), m.MaxScrollOffset());
}

// The percentage sits on its plate beside the right handle, never over
// either handle's hit area, at any width, PPI and threshold.
TEST(MotionTimelineThreshold, LabelStaysClearOfTheHandles) {
  TQZMotionAnalysisResult result;
  result.DurationMs = 60000;
  for (const auto& [width, ppi] : {std::pair{1000, 96}, {1904, 96}, {1920, 96}, {2880, 144}, {120, 96}}) {
    TQZMotionTimelineModel m = Model(width, 224 * ppi / 96, &result, ppi);
    const TQZTimelineRect g = m.GraphRect();
    for (int32_t percent : {0, 1, 50, 60, 97, 100}) {
      SCOPED_TRACE(testing::Message() << width << " px, " << ppi << " ppi, " << percent << " %");
      result.MotionIntensityThresholdPercent = percent;
      const TQZTimelineRect label = m.ThresholdLabelRect(28 * ppi / 96, 16 * ppi / 96);
      for (bool right : {false, true}) {
        TQZTimelineRect hit = m.ThresholdHandleRect(right);
        hit = {hit.Left - 4, hit.Top - 4, hit.Right + 4, hit.Bottom + 4};
        const bool apart = label.Right <= hit.Left || hit.Right <= label.Left || label.Bottom <= hit.Top ||
                           hit.Bottom <= label.Top;
        if (width >= 1000) { EXPECT_TRUE(apart) << (right ? "right" : "left"); }
      }
      EXPECT_GE(label.Top, g.Top);
      EXPECT_LE(label.Bottom, g.Bottom);
      // Above the line when there is room, else below it.
      const int32_t y = m.ThresholdY();
      EXPECT_TRUE(label.Bottom < y || label.Top > y);
      if (width >= 1000) { EXPECT_GT(label.Left, g.Right - 100); }
    }
  }
}

TEST(MotionTimelineThreshold, LineHandlesAndDrag) {
  TQZMotionAnalysisResult result;
  result.DurationMs = 1000;
  TQZMotionTimelineModel m = Model(1000, 224, &result);
  const TQZTimelineRect g = m.GraphRect();  // 22..158
  const std::pair<int32_t, int32_t> lines[] = {{0, g.Bottom - 1}, {100, g.Top}, {-20, g.Bottom - 1},
                                               {250, g.Top},      {50, 158 - 68 - 1}};
  for (const auto& [percent, y] : lines) {
    result.MotionIntensityThresholdPercent = percent;
    EXPECT_EQ(m.ThresholdY(), y) << percent;
  }
  result.MotionIntensityThresholdPercent = 40;
  EXPECT_TRUE(m.SetThresholdFromY(0));
  EXPECT_EQ(result.MotionIntensityThresholdPercent, 100);
  EXPECT_FALSE(m.SetThresholdFromY(g.Top));
  EXPECT_TRUE(m.SetThresholdFromY(500));
  EXPECT_EQ(result.MotionIntensityThresholdPercent, 0);
  EXPECT_TRUE(m.SetThresholdFromY(m.GraphRect().Bottom - 1 - 95));  // 95 of 135 rows
  EXPECT_EQ(result.MotionIntensityThresholdPercent, 70);

  const int32_t y = m.ThresholdY();
  EXPECT_EQ(m.ThresholdHandleRect(false), (TQZTimelineRect{g.Left, y - 7, g.Left + 13, y + 8}));
  EXPECT_EQ(m.ThresholdHandleRect(true), (TQZTimelineRect{g.Right - 13, y - 7, g.Right, y + 8}));
  EXPECT_TRUE(m.ThresholdHandleHit(g.Left - 4, y));
  EXPECT_FALSE(m.ThresholdHandleHit(g.Left - 5, y));
  EXPECT_TRUE(m.ThresholdHandleHit(g.Right + 3, y + 11));
  EXPECT_FALSE(m.ThresholdHandleHit(g.Right + 4, y));
  EXPECT_FALSE(m.ThresholdHandleHit(500, y));

  TQZMotionTimelineModel empty = Model(1000, 224, nullptr);
  EXPECT_EQ(empty.ThresholdPercent(), 0);
  EXPECT_FALSE(empty.ThresholdHandleHit(g.Left, empty.ThresholdY()));
  EXPECT_FALSE(empty.SetThresholdFromY(0));
}

TEST(MotionTimelineTicks, ChooseTickStepTable) {
  constexpr int64_t day = 86400000;
  struct Case {
    int64_t span;
    int32_t width;
    int64_t step;
  };
  const Case cases[] = {
      {10000, 960, 1000},       // 1000 ms per 96 pixels
      {10001, 960, 2000},       // rounded up
      {0, 0, 1},                // width taken as 1, need at least 1
      {1, 96, 1},
      {11 * day * 10, 96, 10 * day},  // beyond the table: the last step
      {std::numeric_limits<int64_t>::max(), 1, 10 * day},
      {std::numeric_limits<int64_t>::max() / 2, 1920, 10 * day},
      {3 * 3600000, 1900, 600000},  // three hours on a full-HD screen
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseTickStepMs(c.span, c.width), c.step) << c.span << " over " << c.width;
  }
  EXPECT_EQ(TimelineTickSteps().size(), 31u);
}

TEST(MotionTimelineTicks, LabelTexts) {
  const std::tuple<int64_t, int64_t, const char*> cases[] = {
      {3725004, 500, "02:05.004"}, {3725004, 1000, "01:02:05"}, {-7, 1000, "00:00"},
      {-7, 1, "00:00.000"},        {59999, 1000, "00:59"},      {36000000 * 10, 3600000, "100:00:00"},
  };
  for (const auto& [t, step, text] : cases) EXPECT_EQ(FormatTimelineTickLabel(t, step), text) << t;
}

TEST(MotionTimelineTicks, TimesAlignToStepAndStayOnePerPixel) {
  TQZMotionAnalysisResult result;
  result.DurationMs = 10000;
  TQZMotionTimelineModel m = Model(984 + 16 + 2, 224, &result);  // axis 984 wide
  int64_t step = 0;
  std::vector<int64_t> ticks = m.TickTimes(step);
  EXPECT_EQ(step, 1000);
  // The axis lies one pixel inside the content: 10 ms to 9990 ms.
  ASSERT_EQ(ticks.size(), 9u);
  EXPECT_EQ(ticks.front(), 1000);
  EXPECT_EQ(ticks.back(), 9000);

  // Zoomed into the middle, ticks start at the first multiple in view.
  m.SetZoom(10);
  ticks = m.TickTimes(step);
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(step, 100);
  EXPECT_GE(ticks.front(), m.XToTime(m.TimeAxisRect().Left));
  EXPECT_EQ(ticks.front() % step, 0);

  // An absurd duration from a damaged result file: a bounded number of
  // ticks, strictly increasing, never two in one pixel.
  for (int64_t d : {std::numeric_limits<int64_t>::max(), int64_t{1} << 62, int64_t{1} << 50}) {
    result.DurationMs = d;
    m.SetResult(&result);
    ticks = m.TickTimes(step);
    EXPECT_EQ(step, int64_t{864000000});
    EXPECT_LE(ticks.size(), static_cast<size_t>(m.TimeAxisRect().Width() + 1)) << d;
    for (size_t i = 1; i < ticks.size(); ++i) {
      ASSERT_GT(ticks[i], ticks[i - 1]);
      ASSERT_GT(m.TimeToX(ticks[i]), m.TimeToX(ticks[i - 1]));
    }
  }

  TQZMotionTimelineModel empty = Model(1000, 224, nullptr);
  EXPECT_TRUE(empty.TickTimes(step).empty());
}

TEST(MotionTimelineColumns, OneBarPerColumnWithTheStrongestSample) {
  TQZMotionAnalysisResult result;
  result.DurationMs = 984000;  // 1000 ms per pixel; graph column c shows Round(t / 1000) = c + 1
  auto sample = [&](int64_t t, bool motion, double area, double score = 0) {
    result.AddSample({t, t / 40, motion, score, area});
  };
  sample(0, true, 9.0);           // left of the graph
  sample(1000, true, 1.0, 1);
  sample(1100, true, 5.0, 2);     // strongest of column 0
  sample(1200, true, 4.0, 2);     // weaker: does not replace
  sample(4000, false, 50.0);      // no motion: not counted
  sample(6000, true, 0.0, 0);     // intensity 0 still counts
  sample(982000, true, 2.0);      // the last column
  sample(983000, true, 3.0);      // x = G.right: outside
  TQZMotionTimelineModel m = Model(1000, 224, &result);
  TQZTimelineColumns c;
  m.ComputeColumns(c);
  ASSERT_EQ(c.Counted.size(), 982u);
  EXPECT_TRUE(c.Counted[0]);
  EXPECT_EQ(c.Score[0], 2);
  EXPECT_EQ(c.Area[0], 5.0);
  EXPECT_FALSE(c.Counted[3]);
  EXPECT_TRUE(c.Counted[5]);
  EXPECT_EQ(c.Intensity[5], 0);
  EXPECT_TRUE(c.Counted[981]);
  EXPECT_EQ(c.Area[981], 2.0);
  size_t counted = 0;
  for (uint8_t f : c.Counted) counted += f;
  EXPECT_EQ(counted, 3u);

  // Heights: at least 12 % and 2 pixels, at most the graph.
  EXPECT_EQ(m.BarHeight(0, 136), 16);
  EXPECT_EQ(m.BarHeight(50, 136), 68);
  EXPECT_EQ(m.BarHeight(1000, 136), 136);
  EXPECT_EQ(m.BarHeight(0, 5), 2);
}

TEST(MotionTimelineColumns, ZoomedAndScrolledViewMatchesEverySample) {
  TQZMotionAnalysisResult result;
  result.DurationMs = 600000;
  for (int64_t t = 0; t < 600000; t += 70) result.AddSample({t, t / 40, (t / 70) % 5 != 0, 0, double((t * 7919) % 97)});
  TQZMotionTimelineModel m = Model(1000, 224, &result);
  for (const auto& [zoom, offset] : {std::pair{1.0, 0}, {3.7, 1234}, {256.0, 100000}}) {
    m.SetZoom(zoom);
    m.SetScrollOffsetPx(offset);
    TQZTimelineColumns c;
    m.ComputeColumns(c);
    // Every sample through the public mapping, as the slow reference.
    const TQZTimelineRect g = m.GraphRect();
    std::vector<double> best(c.Counted.size(), -1);
    for (const TQZMotionSample& s : result.Samples()) {
      const int32_t col = m.TimeToX(s.TimeMs) - g.Left;
      if (!s.HasMotion || col < 0 || col >= g.Width()) continue;
      best[col] = std::max(best[col], MotionIntensityValue(s.MotionScore, s.AreaPercent));
    }
    for (size_t col = 0; col < best.size(); ++col) {
      ASSERT_EQ(c.Counted[col] != 0, best[col] >= 0) << zoom << " column " << col;
      if (c.Counted[col]) {
        ASSERT_EQ(c.Intensity[col], best[col]) << zoom << " column " << col;
      }
    }
  }
}

TEST(MotionTimelineHitTest, IntervalsBeatBarsAndExactBoundaries) {
  auto result = crn::test::MakeMovingIntervalResult();
  TQZMotionEvent* event = result->Events()[0].get();
  TQZMotionTimelineModel m = Model(1000, 224, result.get());
  const TQZTimelineRect lane = m.SegmentLaneBounds();
  const int32_t y = (lane.Top + lane.Bottom) / 2;
  struct Case {
    int64_t time;
    TQZMotionTimelineSelectionKind kind;
    int64_t start, end;
  };
  const Case cases[] = {
      {20500, tskMovingInterval, 20000, 21000},  // inside the first interval
      {20000, tskMovingInterval, 20000, 21000},  // its start
      {21000, tskMovingInterval, 20000, 21000},  // its end counts as inside
      {15000, tskEvent, 10000, 50000},           // beside the intervals: the event
      {23001, tskMovingInterval, 23001, 23001},  // zero length, still 4 pixels wide
  };
  for (int32_t width : {1000, 640}) {
    m.SetClientSize(width, 224);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "width " << width << " time " << c.time);
      TQZMotionTimelineSelection hit;
      ASSERT_TRUE(m.HitTestSelection(m.TimeToX(c.time), y, hit));
      EXPECT_EQ(hit.Event, event);
      EXPECT_EQ(hit.Kind, c.kind);
      EXPECT_EQ(hit.StartMs, c.start);
      EXPECT_EQ(hit.EndMs, c.end);
      EXPECT_EQ(m.FindSegmentAt(m.TimeToX(c.time), y), 0);
    }
  }
  TQZMotionTimelineSelection hit;
  EXPECT_FALSE(m.HitTestSelection(m.TimeToX(80000), y, hit));
  EXPECT_EQ(hit.Event, nullptr);
  EXPECT_FALSE(m.HitTestSelection(m.TimeToX(20500), lane.Top - 1, hit));
  EXPECT_TRUE(m.HitTestSelection(m.TimeToX(20500), lane.Bottom, hit));  // bottom edge inside too
  EXPECT_EQ(m.FindSegmentAt(m.TimeToX(80000), y), -1);
}

TEST(MotionTimelineHitTest, NearestCentreLaterWinsTiesFilteredNotHit) {
  TQZMotionAnalysisResult result;
  result.DurationMs = 984000;  // 1000 ms per pixel
  // Client bars [100, 120] (centre 110) and [104, 110] (centre 107) overlap.
  TQZMotionEvent& a = AddTimelineEvent(result, 92000, 112000);
  TQZMotionEvent& b = AddTimelineEvent(result, 96000, 102000);
  TQZMotionTimelineModel m = Model(1000, 224, &result);
  ASSERT_EQ(m.EventBarRect(&a).Left, 100);
  ASSERT_EQ(m.EventBarRect(&b).Right, 110);
  const int32_t y = m.SegmentLaneBounds().Top;
  TQZMotionTimelineSelection hit;
  ASSERT_TRUE(m.HitTestSelection(108, y, hit));  // distances 2 and 1
  EXPECT_EQ(hit.Event, &b);
  ASSERT_TRUE(m.HitTestSelection(110, y, hit));  // distances 0 and 3
  EXPECT_EQ(hit.Event, &a);
  // Same centres: the later one in the list wins.
  TQZMotionEvent& c = AddTimelineEvent(result, 92000, 112000);
  ASSERT_TRUE(m.HitTestSelection(110, y, hit));
  EXPECT_EQ(hit.Event, &c);
  EXPECT_EQ(m.FindSegmentAt(110, y), 2);
  // A zero-length event is four pixels wide.
  TQZMotionEvent& point = AddTimelineEvent(result, 500000, 500000);
  EXPECT_EQ(m.EventBarRect(&point).Width(), 4);

  // Filtered out by class: neither drawn nor hit, the others still are.
  TQZDetectedObject person;
  person.ClassId = 0;
  b.AddObject(person);
  m.SetResultFacts(nullptr);  // the result changed in place
  m.ResultFilter = rfPeople;
  EXPECT_TRUE(m.EventPassesFilter(&b));
  EXPECT_FALSE(m.EventPassesFilter(&c));
  ASSERT_TRUE(m.HitTestSelection(110, y, hit));
  EXPECT_EQ(hit.Event, &b);
  EXPECT_FALSE(m.HitTestSelection(8 + 500, y, hit));
}

TEST(MotionTimelineSelection, RulesOfSetSelection) {
  auto result = crn::test::MakeMovingIntervalResult();
  TQZMotionEvent* event = result->Events()[0].get();
  TQZMotionTimelineModel m = Model(1000, 224, result.get());
  m.SetSelection(event, tskMovingInterval, 20000, 21000);
  EXPECT_EQ(m.Selection().Kind, tskMovingInterval);
  EXPECT_TRUE(m.IsIntervalSelected(event, {20000, 21000}));
  EXPECT_FALSE(m.IsEventSelected(event));
  m.SetSelection(event, tskMovingInterval, 20000, 20999);  // not one of its intervals
  EXPECT_TRUE(m.Selection().IsEmpty());
  m.SetSelection(event, tskEvent, 0, 0);  // bounds come from the event
  EXPECT_EQ(m.Selection().StartMs, 10000);
  EXPECT_EQ(m.Selection().EndMs, 50000);
  TQZMotionEvent stranger;
  m.SetSelection(&stranger, tskEvent, 0, 0);
  EXPECT_TRUE(m.Selection().IsEmpty());
  m.SetSelection(event, tskNone, 0, 0);
  EXPECT_TRUE(m.Selection().IsEmpty());
  m.SetSelection(event, tskEvent, 0, 0);
  m.SetResult(nullptr);
  EXPECT_EQ(m.Selection().Event, nullptr);
  EXPECT_EQ(m.Selection().Kind, tskNone);
}

TEST(MotionTimelineClicks, SingleDoubleRightAndStopSequences) {
  auto result = crn::test::MakeMovingIntervalResult();
  TQZMotionEvent* event = result->Events()[0].get();
  TQZMotionTimelineModel m = Model(1000, 224, result.get());
  const int32_t y = (m.SegmentLaneBounds().Top + m.SegmentLaneBounds().Bottom) / 2;
  const int32_t onEvent = m.TimeToX(40000);
  const int32_t onEmpty = m.TimeToX(80000);
  TQZMotionEvent* raised = nullptr;

  // Single click: selected at once, reported by the timer.
  EXPECT_TRUE(m.LeftPress(onEvent, y, 1000));
  EXPECT_TRUE(m.IsEventSelected(event));
  EXPECT_EQ(m.ClickTimerFired(1500, raised), tcnClick);
  EXPECT_EQ(raised, event);
  EXPECT_EQ(m.ClickTimerFired(1600, raised), tcnNone);  // taken once

  // Again on the selected event: stop.
  EXPECT_TRUE(m.LeftPress(onEvent, y, 3000));
  EXPECT_TRUE(m.PendingClickWasSelected());
  EXPECT_EQ(m.ClickTimerFired(3500, raised), tcnStop);

  // Double click: the first press pends, the double click plays the selection
  // and the second press inside the suppression window only selects.
  EXPECT_TRUE(m.LeftPress(onEvent, y, 5000));
  EXPECT_EQ(m.DoubleClick(5200, 500), event);
  EXPECT_EQ(m.SuppressSingleClickUntil(), 5200u + 500u + 150u);
  EXPECT_FALSE(m.LeftPress(onEvent, y, 5200));
  EXPECT_EQ(m.PendingClick().Event, nullptr);
  EXPECT_EQ(m.ClickTimerFired(5700, raised), tcnNone);
  // After the window a press pends normally again.
  EXPECT_TRUE(m.LeftPress(onEvent, y, 5851));

  // A miss clears the selection and asks for no timer.
  EXPECT_FALSE(m.LeftPress(onEmpty, y, 9000));
  EXPECT_TRUE(m.Selection().IsEmpty());
  EXPECT_EQ(m.ClickTimerFired(9500, raised), tcnNone);

  // A right press selects and reports at once; a miss changes nothing.
  EXPECT_EQ(m.RightPress(m.TimeToX(20500), y), event);
  EXPECT_EQ(m.Selection().Kind, tskMovingInterval);
  EXPECT_EQ(m.RightPress(onEmpty, y), nullptr);
  EXPECT_EQ(m.Selection().Kind, tskMovingInterval);

  // No double click while the threshold is dragged.
  m.DraggingThreshold = true;
  EXPECT_EQ(m.DoubleClick(20000, 500), nullptr);
}

}  // namespace
