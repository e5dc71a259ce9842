/*
 * Tests the model behind the local timeline and the mapping between time and pixels on its track.
 * The player position is an absolute time in the source, while drags and the displayed position
 * count from the segment's start; both are kept inside the segment. A valid SetSegment has to come
 * first, because drags and visualizations have no effect without one, and a new segment discards
 * both. A drag changes what is displayed, and the player moves to the dragged position when
 * EndDrag succeeds.
 */
#include "review/CRNLocalTimelineState.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace {

// The state both before a segment is set and after one is rejected or cleared: times read as zero
// instead of keeping old values.
void ExpectEmpty(const TCRNLocalTimelineState& s) {
  EXPECT_FALSE(s.HasSegment());
  EXPECT_EQ(s.DurationMs(), 0);
  EXPECT_EQ(s.PlayerPositionMs(), 0);
  EXPECT_EQ(s.SegmentStartMs(), 0);
  EXPECT_EQ(s.SegmentEndMs(), 0);
  EXPECT_FALSE(s.Dragging());
  EXPECT_EQ(s.DisplayedRelativeMs(), 0);
  EXPECT_EQ(s.VisualStyle(), ltvsNone);
  EXPECT_EQ(s.MovingIntervalCount(), 0);
}

TEST(LocalTimelineState, RejectedSegmentsLeaveTheEmptyState) {
  // An empty range, a reversed one and a negative start.
  const std::pair<int64_t, int64_t> rejected[] = {{5000, 5000}, {6000, 5000}, {-1, 5000}};
  for (const auto& [start, end] : rejected) {
    TCRNLocalTimelineState s;
    // A valid segment and a running drag are set up first, so the test shows that a rejected
    // segment wipes the earlier state instead of leaving it in place.
    ASSERT_TRUE(s.SetSegment(10000, 20000));
    ASSERT_TRUE(s.BeginDrag(100));
    EXPECT_FALSE(s.SetSegment(start, end)) << start << ".." << end;
    ExpectEmpty(s);
  }
}

TEST(LocalTimelineState, PositionsClampIntoTheSegment) {
  TCRNLocalTimelineState s;
  ASSERT_TRUE(s.SetSegment(10000, 20000));
  EXPECT_EQ(s.DurationMs(), 10000);
  EXPECT_EQ(s.DisplayedRelativeMs(), 0);
  EXPECT_EQ(s.PlayerPositionMs(), 10000);
  const std::pair<int64_t, int64_t> players[] = {{5000, 10000}, {25000, 20000}, {12345, 12345}};
  for (const auto& [set, expected] : players) {
    s.SetPlayerPositionMs(set);
    EXPECT_EQ(s.PlayerPositionMs(), expected) << set;
  }
  EXPECT_EQ(s.AbsoluteToRelative(15000), 5000);
  EXPECT_EQ(s.AbsoluteToRelative(0), 0);
  // The offset is added first and the sum clamped: 10000 + 25000 = 35000 becomes 20000.
  EXPECT_EQ(s.RelativeToAbsolute(25000), 20000);
  EXPECT_EQ(s.RelativeToAbsolute(-3), 10000);

  TCRNLocalTimelineState empty;
  empty.SetPlayerPositionMs(5000);
  EXPECT_EQ(empty.PlayerPositionMs(), 0);
  // Without a segment there is nothing to clamp to, so conversions give zero in both directions.
  EXPECT_EQ(empty.AbsoluteToRelative(5000), 0);
  EXPECT_EQ(empty.RelativeToAbsolute(5000), 0);
}

TEST(LocalTimelineState, DragPreviewsWithoutMovingThePlayer) {
  TCRNLocalTimelineState s;
  // Starts at -1 so that the zero written by a failed EndDrag can be seen.
  int64_t abs = -1;
  EXPECT_FALSE(s.BeginDrag(0));
  EXPECT_FALSE(s.EndDrag(abs));
  EXPECT_EQ(abs, 0);

  ASSERT_TRUE(s.SetSegment(10000, 115000));
  s.SetPlayerPositionMs(22000);
  ASSERT_TRUE(s.BeginDrag(12000));
  s.UpdateDrag(45000);
  EXPECT_EQ(s.DisplayedRelativeMs(), 45000);
  EXPECT_EQ(s.PlayerPositionMs(), 22000);
  s.SetPlayerPositionMs(30000);  // the playback clock during a drag
  EXPECT_EQ(s.DisplayedRelativeMs(), 45000);
  ASSERT_TRUE(s.EndDrag(abs));
  // The dragged offset plus the segment's start, 45000 + 10000. It replaces the 30000 that the
  // playback clock set in the meantime.
  EXPECT_EQ(abs, 55000);
  EXPECT_EQ(s.PlayerPositionMs(), 55000);
  EXPECT_FALSE(s.Dragging());
  EXPECT_FALSE(s.EndDrag(abs));
  EXPECT_EQ(abs, 0);

  // To the end and beyond: exactly the segment end.
  ASSERT_TRUE(s.BeginDrag(s.DurationMs()));
  s.UpdateDrag(s.DurationMs() + 999);
  ASSERT_TRUE(s.EndDrag(abs));
  EXPECT_EQ(abs, 115000);

  // Cancel keeps the player and shows it again.
  ASSERT_TRUE(s.BeginDrag(5000));
  s.CancelDrag();
  EXPECT_FALSE(s.Dragging());
  EXPECT_EQ(s.PlayerPositionMs(), 115000);
  // The cancelled drag leaves the player at 115000, which is 105000 after the segment's start.
  EXPECT_EQ(s.DisplayedRelativeMs(), 105000);
  s.UpdateDrag(1);  // no drag: ignored
  EXPECT_EQ(s.DisplayedRelativeMs(), 105000);

  // A new segment ends the drag without a seek.
  ASSERT_TRUE(s.BeginDrag(5000));
  ASSERT_TRUE(s.SetSegment(200000, 201000));
  EXPECT_FALSE(s.Dragging());
  EXPECT_FALSE(s.EndDrag(abs));
  // The player starts at the beginning of the new segment, not at its old position or the dragged
  // one.
  EXPECT_EQ(s.PlayerPositionMs(), 200000);
  EXPECT_EQ(s.DurationMs(), 1000);
}

TEST(LocalTimelineState, VisualizationTable) {
  using Intervals = std::vector<TQZMotionTimeInterval>;
  // A row gives the arguments of SetVisualization and the style, context and intervals that should
  // be stored after clamping.
  struct Case {
    const char* name;
    TCRNLocalTimelineVisualStyle style;
    int64_t cs, ce;
    Intervals given;
    TCRNLocalTimelineVisualStyle expectedStyle;
    int64_t expectedCs, expectedCe;
    Intervals expected;
  };
  // Segment 200000..201000 throughout.
  const Case cases[] = {
      {"AI event keeps independent intervals", ltvsAiEvent, 200000, 201000,
       {{200100, 200300}, {200700, 200900}}, ltvsAiEvent, 200000, 201000,
       {{200100, 200300}, {200700, 200900}}},
      {"context clamped, intervals clipped, edge touch kept at zero length", ltvsAiEvent, 199000, 200500,
       {{199500, 200100}, {200500, 200600}, {200501, 200600}, {100, 199999}}, ltvsAiEvent, 200000, 200500,
       {{200000, 200100}, {200500, 200500}}},
      {"context outside the segment", ltvsAiEvent, 300000, 400000, {{300100, 300200}}, ltvsNone, 0, 0, {}},
      {"empty context", ltvsAiEvent, 200400, 200400, {{200400, 200400}}, ltvsNone, 0, 0, {}},
      {"moving interval: the whole clip, no intervals", ltvsMovingInterval, 0, 0, {{200100, 200300}},
       ltvsMovingInterval, 200000, 201000, {}},
      {"none", ltvsNone, 200000, 201000, {{200100, 200300}}, ltvsNone, 0, 0, {}},
      {"unknown style value", static_cast<TCRNLocalTimelineVisualStyle>(7), 200000, 201000, {}, ltvsNone, 0, 0,
       {}},
  };
  // In the clipping row the context 199000..200500 becomes 200000..200500. The interval
  // 199500..200100 is cut to 200000..200100, and 200500..200600 touches the end and stays as
  // 200500..200500. The one from 200501 and the one ending at 199999 miss the context and are
  // dropped. A context that ends up empty drops the style too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCRNLocalTimelineState s;
    ASSERT_TRUE(s.SetSegment(200000, 201000));
    s.SetVisualization(ltvsAiEvent, 200000, 201000, {{200000, 201000}});  // replaced by the call below
    s.SetVisualization(c.style, c.cs, c.ce, c.given);
    EXPECT_EQ(s.VisualStyle(), c.expectedStyle);
    EXPECT_EQ(s.ContextStartMs(), c.expectedCs);
    EXPECT_EQ(s.ContextEndMs(), c.expectedCe);
    // Must be an ASSERT: with a wrong count the loop below would ask for an index that does not
    // exist.
    ASSERT_EQ(s.MovingIntervalCount(), static_cast<int32_t>(c.expected.size()));
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(s.MovingInterval(static_cast<int32_t>(i)), c.expected[i]);
  }

  TCRNLocalTimelineState s;
  s.SetVisualization(ltvsMovingInterval, 0, 0, {});  // without a segment: nothing
  EXPECT_EQ(s.VisualStyle(), ltvsNone);
  ASSERT_TRUE(s.SetSegment(200000, 201000));
  s.SetVisualization(ltvsAiEvent, 200000, 201000, {{200100, 200300}});
  ASSERT_TRUE(s.SetSegment(300000, 301000));  // a new segment drops it
  EXPECT_EQ(s.VisualStyle(), ltvsNone);
  EXPECT_EQ(s.MovingIntervalCount(), 0);
  s.ClearSegment();
  ExpectEmpty(s);
}

TEST(LocalTimelineState, MovingIntervalIndexOutOfRange) {
  TCRNLocalTimelineState s;
  ASSERT_TRUE(s.SetSegment(0, 1000));
  s.SetVisualization(ltvsAiEvent, 0, 1000, {{100, 200}});
  // With a single interval, 0 is the one valid index, and these are its neighbours on either side.
  for (int32_t index : {-1, 1}) {
    try {
      s.MovingInterval(index);
      // Reached when the call did not throw.
      ADD_FAILURE() << index;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "Moving interval index is out of range.");
    }
  }
}

TEST(LocalTimelineState, TimeTexts) {
  // Milliseconds are cut off, not rounded, so 59999 is still 00:59. The hours appear from one hour
  // on: 3599999 gives 59:59 and 3605000 gives 01:00:05. Negative times read as zero.
  const std::pair<int64_t, const char*> cases[] = {
      {12000, "00:12"}, {3605000, "01:00:05"}, {-5, "00:00"}, {59999, "00:59"}, {3599999, "59:59"}, {0, "00:00"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(FormatLocalTimelineTime(ms), text) << ms;
}

TEST(LocalTimelineTrack, GeometryAndMappings) {
  const TCRNLocalTimelineTrack t = TCRNLocalTimelineTrack::FromClientSize(216, 18);
  EXPECT_EQ(t.Left, 16);
  EXPECT_EQ(t.Top, 7);
  EXPECT_EQ(t.Right, 200);
  EXPECT_EQ(t.Bottom, 12);
  EXPECT_EQ(t.Width(), 184);
  // Ten pixels cannot hold the side margins, so the right edge is kept one pixel beyond the left.
  // The width is therefore never zero where a mapping divides by it.
  const TCRNLocalTimelineTrack narrow = TCRNLocalTimelineTrack::FromClientSize(10, 18);
  EXPECT_EQ(narrow.Right, 17);
  EXPECT_EQ(narrow.Width(), 1);

  struct Case {
    int64_t rel, duration;
    int32_t x;
  };
  // 18400 ms over 184 pixels is 100 ms per pixel, so 9200 lands at 16 + 92 = 108. Times outside
  // the clip go to the nearer end, and a zero or negative duration puts everything at the left
  // edge.
  const Case toX[] = {{0, 18400, 16},     {9200, 18400, 108}, {18400, 18400, 200}, {-5, 18400, 16},
                      {99999, 18400, 200}, {50, 0, 16},        {50, -3, 16}};
  for (const Case& c : toX) EXPECT_EQ(t.RelativeToX(c.rel, c.duration), c.x) << c.rel;
  // The same scale backwards: x 17 is one pixel in and gives 100. An x outside the track is
  // clamped to it first.
  const Case toRel[] = {{0, 18400, 16},     {9200, 18400, 108}, {18400, 18400, 200}, {0, 18400, -40},
                        {18400, 18400, 900}, {0, 0, 150}, {100, 18400, 17}};
  for (const Case& c : toRel) EXPECT_EQ(t.XToRelative(c.x, c.duration), c.rel) << c.x;

  // An unknown clip end (2^62 - 1) maps without overflow, both ways.
  const int64_t huge = (int64_t{1} << 62) - 1;
  // Multiplying this time by the 184 pixels would not fit 64 bits.
  EXPECT_EQ(t.RelativeToX(huge, huge), 200);
  // huge / 2 is itself rounded down, so the exact offset is a hair under 92 pixels; cutting it off
  // would give 107.
  EXPECT_EQ(t.RelativeToX(huge / 2, huge), 108);
  EXPECT_EQ(t.XToRelative(200, huge), huge);
  const int64_t mid = t.XToRelative(108, huge);
  // A double cannot hold every integer of this size, so the middle is compared with a tolerance.
  EXPECT_NEAR(static_cast<double>(mid), static_cast<double>(huge) / 2, 1e6);
  EXPECT_EQ(t.XToRelative(16, std::numeric_limits<int64_t>::max()), 0);
  // The largest int64 rounds up to 2^63 as a double, which no longer fits, so the right edge has
  // to return the duration itself.
  EXPECT_EQ(t.XToRelative(200, std::numeric_limits<int64_t>::max()), std::numeric_limits<int64_t>::max());
}

}  // namespace
