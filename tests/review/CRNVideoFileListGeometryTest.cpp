// Video list geometry without a window: row heights, scroll range, the thin
// scroll bar, hit tests, keys' page size, the wheel, card and strip layout.
#include <gtest/gtest.h>

#include <limits>

#include "review/CRNVideoFileListGeometry.h"

namespace {

// The height goes through SetItemHeight and its clamp, so a height outside 88..180 has to come
// from ChangeScale afterwards.
TCRNVideoFileListGeometry Geometry(int32_t files, int32_t width, int32_t height, int32_t itemHeight = 155) {
  TCRNVideoFileListGeometry g;
  g.SetFileCount(files);
  g.SetClientSize(width, height);
  g.SetItemHeight(itemHeight);
  return g;
}

}  // namespace

// SetItemHeight keeps the height within 88..180, while ChangeScale multiplies the current height
// and offset without that limit.
TEST(VideoFileListGeometry, ItemHeightIsClampedButScalingBypassesTheClamp) {
  struct Case {
    int32_t set, expected;
  };
  for (const Case& c : {Case{50, 88}, Case{88, 88}, Case{155, 155}, Case{180, 180}, Case{500, 180}, Case{87, 88}}) {
    TCRNVideoFileListGeometry g;
    g.SetItemHeight(c.set);
    EXPECT_EQ(g.ItemHeight(), c.expected) << c.set;
  }
  TCRNVideoFileListGeometry g;
  EXPECT_EQ(g.ItemHeight(), 155);
  EXPECT_FALSE(g.SetItemHeight(155));
  // Ten rows of 155 in a client of 200 leave 1350 pixels to scroll, so the offset of 100 is
  // reached and then scales with the rows: 100 * 144 / 96 = 150.
  g.SetFileCount(10);
  g.SetClientSize(300, 200);
  g.ScrollTo(100);
  g.ChangeScale(144, 96);  // 232.5 rounds away from zero
  EXPECT_EQ(g.ItemHeight(), 233);
  EXPECT_EQ(g.ScrollOffset(), 150);
  g.ChangeScale(96, 240);
  EXPECT_EQ(g.ItemHeight(), 93);
}

// MaxScroll is the rows' total height less the client height, never below 0: 3 * 155 - 400 = 65.
// The bar has further conditions: with the same 65 to scroll it is hidden at width 22 and shown at
// 23, and a client of height 0 hides it although 465 pixels remain.
TEST(VideoFileListGeometry, ScrollLimitsAndBarVisibility) {
  struct Case {
    int32_t files, width, height, itemHeight;
    int32_t maxScroll;
    bool visible;
  };
  const Case cases[] = {
      {3, 360, 400, 155, 65, true},   {2, 360, 400, 155, 0, false},   {3, 22, 400, 155, 65, false},
      {3, 23, 400, 155, 65, true},    {0, 360, 400, 155, 0, false},   {1000, 360, 240, 155, 154760, true},
      {3, 360, 0, 155, 465, false},   {5, 360, 440, 88, 0, false},    {6, 360, 440, 88, 88, true},
  };
  for (const Case& c : cases) {
    const auto g = Geometry(c.files, c.width, c.height, c.itemHeight);
    EXPECT_EQ(g.MaxScroll(), c.maxScroll) << c.files << " files, " << c.width << "x" << c.height;
    EXPECT_EQ(g.ScrollBarVisible(), c.visible) << c.files << " files, " << c.width << "x" << c.height;
  }
}

// ScrollTo clamps first and then compares, so its result tells whether the offset moved, not
// whether the request was met: 500 ends at 65 and returns true, and asking for 65 again returns
// false.
TEST(VideoFileListGeometry, ScrollToClampsAndReportsChanges) {
  auto g = Geometry(3, 360, 400);
  EXPECT_TRUE(g.ScrollTo(500));
  EXPECT_EQ(g.ScrollOffset(), 65);
  EXPECT_FALSE(g.ScrollTo(65));
  EXPECT_TRUE(g.ScrollTo(-20));
  EXPECT_EQ(g.ScrollOffset(), 0);
  g.ScrollTo(65);
  g.SetItemHeight(120);  // content shrinks below the client: the offset follows
  EXPECT_EQ(g.ScrollOffset(), 0);
}

TEST(VideoFileListGeometry, TrackThumbAndDragMapping) {
  auto g = Geometry(3, 360, 400);
  EXPECT_EQ(g.ScrollBarTrackRect(), (TCRNListRect{343, 4, 355, 396}));
  // 400 / 465 of a 392-pixel track.
  EXPECT_EQ(g.ScrollBarThumbRect(), (TCRNListRect{343, 4, 355, 4 + 337}));
  g.ScrollTo(65);
  // At full scroll the thumb has used up its travel, the track less the thumb: 392 - 337 = 55.
  EXPECT_EQ(g.ScrollBarThumbRect().Top, 4 + 55);
  EXPECT_EQ(g.ScrollBarThumbRect().Bottom, 396);
  // Dragging the thumb to its ends and past them.
  EXPECT_EQ(g.ThumbTopToScroll(4), 0);
  EXPECT_EQ(g.ThumbTopToScroll(-50), 0);
  EXPECT_EQ(g.ThumbTopToScroll(4 + 55), 65);
  EXPECT_EQ(g.ThumbTopToScroll(1000), 65);
  EXPECT_EQ(g.ThumbTopToScroll(4 + 27), 32);  // 27 * 65 / 55 = 31.9

  // Many files: the thumb keeps its least height and still reaches the end.
  auto many = Geometry(1000, 360, 240);
  // In proportion the thumb would be 232 * 240 / 155000, less than one pixel. The minimum of 32
  // leaves 200 pixels of travel for 154760 pixels of scrolling.
  EXPECT_EQ(many.ScrollBarThumbRect().Height(), 32);
  many.ScrollTo(many.MaxScroll());
  EXPECT_EQ(many.ScrollBarThumbRect().Bottom, many.ScrollBarTrackRect().Bottom);
  EXPECT_EQ(many.ThumbTopToScroll(many.ScrollBarThumbRect().Top), many.MaxScroll());

  // Hidden bar: no thumb, and dragging keeps the offset.
  auto hidden = Geometry(2, 360, 400);
  EXPECT_TRUE(hidden.ScrollBarThumbRect().IsEmpty());
  EXPECT_EQ(hidden.ThumbTopToScroll(100), 0);
  // A client too low for a track.
  auto low = Geometry(3, 360, 6, 88);
  EXPECT_EQ(low.ScrollBarTrackRect().Height(), 0);
  EXPECT_TRUE(low.ScrollBarThumbRect().IsEmpty());
}

TEST(VideoFileListGeometry, RowsVisibleRangeAndHitTests) {
  auto g = Geometry(10, 400, 300);
  EXPECT_EQ(g.RowArea(), (TCRNListRect{0, 0, 378, 300}));  // track left 383, less 5
  EXPECT_EQ(g.FirstVisibleRow(), 0);
  // The last row is a generous bound: at offset 0 row 2 starts at y = 310, outside the 300-pixel
  // client, and is still included. At offset 200 the same holds for row 4, which starts at 420.
  EXPECT_EQ(g.LastVisibleRow(), 2);
  g.ScrollTo(200);
  EXPECT_EQ(g.FirstVisibleRow(), 1);
  EXPECT_EQ(g.LastVisibleRow(), 4);
  EXPECT_EQ(g.RowRect(1), (TCRNListRect{0, -45, 378, 110}));
  EXPECT_EQ(g.RowInvalidateRect(1), (TCRNListRect{0, -45, 400, 110}));

  struct Case {
    int32_t y, row;
  };
  // The row is (y + 200) / 155. At y = -201 the sum is -1, which integer division alone would turn
  // into row 0, so negative positions need their own check. 1350 + 200 = 1550 is the first
  // position past row 9.
  for (const Case& c : {Case{0, 1}, Case{109, 1}, Case{110, 2}, Case{299, 3}, Case{-200, 0}, Case{-201, -1},
                        Case{1349, 9}, Case{1350, -1}}) {
    EXPECT_EQ(g.RowAt(c.y), c.row) << c.y;
  }
  auto empty = Geometry(0, 400, 300);
  EXPECT_EQ(empty.RowAt(10), -1);
  EXPECT_EQ(empty.LastVisibleRow(), -1);
  EXPECT_EQ(empty.RowArea(), (TCRNListRect{0, 0, 400, 300}));
}

TEST(VideoFileListGeometry, ScrollSelectionIntoView) {
  auto g = Geometry(10, 400, 300);
  g.ScrollTo(400);
  struct Case {
    int32_t index, offset;
  };
  // Row 2 lies above the view, row 4 below it, row 3 fits in view.
  for (const Case& c : {Case{2, 310}, Case{3, 400}, Case{4, 475}, Case{0, 0}, Case{-1, 400}}) {
    // The view spans 400..700. Row 2 aligns its top at 310; row 4 ends at 775 and aligns its
    // bottom, 775 - 300 = 475. Index -1 gives back the present offset. The call does not scroll,
    // so the cases can share one geometry.
    EXPECT_EQ(g.ScrollIntoViewOffset(c.index), c.offset) << c.index;
  }
}

// A page is the number of whole rows in the client but at least 1, so that the page keys still
// move in a very low client. The wheel step is half a row, rounded down, with a floor of 24.
TEST(VideoFileListGeometry, PageRowsAndWheelStep) {
  struct Case {
    int32_t height, itemHeight, page, step;
  };
  for (const Case& c : {Case{400, 155, 2, 77}, Case{400, 88, 4, 44}, Case{100, 155, 1, 77}, Case{0, 180, 1, 90}}) {
    const auto g = Geometry(10, 400, c.height, c.itemHeight);
    EXPECT_EQ(g.PageRows(), c.page) << c.height << "/" << c.itemHeight;
    EXPECT_EQ(g.WheelStep(), c.step) << c.itemHeight;
  }
  auto small = Geometry(10, 400, 300, 88);
  small.ChangeScale(1, 2);  // 44: half of it would be 22
  EXPECT_EQ(small.WheelStep(), 24);
}

// Feed gathers deltas until they reach a notch of 120 and returns the direction, or 0 while the
// sum is short. The sum lives in the accumulator, so each case starts with a new one. If the 80
// left over from 200 were kept, the following 100 would make a second step.
TEST(VideoFileListGeometry, WheelDeltasAddUpToOneStepPerNotch) {
  struct Case {
    std::vector<int32_t> deltas;
    std::vector<int32_t> steps;
  };
  const Case cases[] = {
      {{120}, {1}},
      {{960}, {1}},
      {{-120}, {-1}},
      {{-960}, {-1}},
      {{40, 40, 40}, {0, 0, 1}},
      {{-30, -30, -30, -30, -30}, {0, 0, 0, -1, 0}},
      {{60, -60, -60}, {0, 0, -1}},  // a turn starts afresh
      {{0, 0}, {0, 0}},
      {{200, 100}, {1, 0}},  // one step per message; the excess is dropped
  };
  for (const Case& c : cases) {
    TCRNWheelAccumulator wheel;
    for (size_t i = 0; i < c.deltas.size(); ++i) EXPECT_EQ(wheel.Feed(c.deltas[i]), c.steps[i]) << i;
  }
}

// The thumbnail takes a third of the card's width, within 80..176 pixels at 96 ppi: 384 / 3 = 128,
// while 900 / 3 is cut to 176. At 144 ppi the limits are 120..264; at 72 ppi the upper one stays
// at 176.
TEST(VideoFileListGeometry, CardLayoutAtTwoDensities) {
  struct Case {
    int32_t cardWidth, ppi, thumbnail;
  };
  for (const Case& c : {Case{384, 96, 128}, Case{900, 96, 176}, Case{200, 96, 80}, Case{900, 144, 264},
                        Case{300, 144, 120}, Case{600, 72, 176}}) {
    TCRNVideoFileListGeometry g;
    g.SetPixelsPerInch(c.ppi);
    const int32_t margin = g.Scale(8);
    const auto layout = g.CardLayout({0, 0, c.cardWidth + 2 * margin, 155});
    EXPECT_EQ(layout.Card.Width(), c.cardWidth);
    EXPECT_EQ(layout.Thumbnail.Width(), c.thumbnail) << c.cardWidth << " at " << c.ppi;
  }

  TCRNVideoFileListGeometry g;
  const auto l = g.CardLayout({0, 310, 400, 465});
  EXPECT_EQ(l.Card, (TCRNListRect{8, 314, 392, 461}));
  EXPECT_EQ(l.Thumbnail, (TCRNListRect{18, 324, 146, 424}));
  EXPECT_EQ(l.Text, (TCRNListRect{158, 322, 382, 453}));
  EXPECT_EQ(l.NameLine, (TCRNListRect{158, 322, 382, 342}));
  EXPECT_EQ(l.PathLine, (TCRNListRect{158, 342, 382, 359}));
  EXPECT_EQ(l.MetadataLine, (TCRNListRect{158, 360, 382, 377}));
  // The badge is 18 pixels wider than its text: 158 + 60 + 18 = 236.
  EXPECT_EQ(l.BadgeRect(60), (TCRNListRect{158, 378, 236, 397}));
  EXPECT_EQ(l.BadgeRect(1000).Right, 382);  // never wider than the text column
  EXPECT_EQ(l.CounterLine, (TCRNListRect{158, 400, 382, 419}));
  EXPECT_EQ(l.ProgressBar, (TCRNListRect{158, 422, 382, 429}));
  EXPECT_EQ(l.Strip, (TCRNListRect{18, 437, 382, 453}));

  TCRNVideoFileListGeometry big;
  big.SetPixelsPerInch(144);
  const auto b = big.CardLayout({0, 0, 600, 233});
  EXPECT_EQ(b.Card, (TCRNListRect{12, 6, 588, 227}));
  EXPECT_EQ(b.Thumbnail.Height(), 150);
  EXPECT_EQ(b.CardCorner, 9);
  EXPECT_EQ(b.BadgeHeight, 29);  // 28.5 rounds away from zero
  EXPECT_EQ(b.Strip, (TCRNListRect{27, 191, 573, 215}));
}

// The tighter side sets the scale and the spare room is halved: 176 x 99 in a width of 128 becomes
// 72 high, with 14 pixels above and below. A source or box without area gives an empty rectangle.
TEST(VideoFileListGeometry, FitRectKeepAspect) {
  struct Case {
    int32_t w, h;
    TCRNListRect box, fit;
  };
  const Case cases[] = {
      {176, 99, {18, 324, 146, 424}, {18, 338, 146, 410}},   // 128 x 72, centred
      {64, 48, {0, 0, 176, 100}, {21, 0, 154, 100}},         // enlarged to 133 x 100
      {1, 1000, {0, 0, 176, 100}, {87, 0, 88, 100}},         // at least one pixel wide
      {0, 10, {0, 0, 176, 100}, {}},
      {10, 10, {5, 5, 5, 50}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(FitRectKeepAspect(c.w, c.h, c.box), c.fit) << c.w << "x" << c.h;
}

TEST(VideoFileListGeometry, ResultStripMapping) {
  // Two pixels stay free at each side, so the time axis runs from x = 12 to 372. Peaks stand on
  // the baseline; event boxes lie below it, at 112..115.
  const TCRNResultStripLayout s({10, 100, 374, 116});  // 364 x 16
  EXPECT_EQ(s.InnerWidth, 360);
  EXPECT_EQ(s.UpperHeight, 10);  // 9.89
  EXPECT_EQ(s.Baseline, 111);
  EXPECT_TRUE(s.PeakBar(3, 512, 0).IsEmpty());
  EXPECT_EQ(s.PeakBar(0, 512, 100), (TCRNListRect{12, 101, 13, 111}));  // at least one pixel wide
  // A peak of 250 is drawn no higher than one of 100. The column is 511 * 360 / 512 = 359.3, cut
  // to 359.
  EXPECT_EQ(s.PeakBar(511, 512, 250), (TCRNListRect{12 + 359, 101, 12 + 360, 111}));
  EXPECT_EQ(s.PeakBar(256, 512, 4), (TCRNListRect{192, 110, 193, 111}));  // at least one pixel high
  EXPECT_EQ(s.PeakBar(256, 512, 55), (TCRNListRect{192, 105, 193, 111}));  // 5.5 rounds to even
  EXPECT_EQ(s.EventBox(0, 0, 60000), (TCRNListRect{12, 112, 14, 115}));    // at least two pixels wide
  EXPECT_EQ(s.EventBox(30000, 45000, 60000), (TCRNListRect{192, 112, 282, 115}));
  EXPECT_EQ(s.TimeToX(60000, 60000), 372);
  // Times from a damaged result file: the product would leave 64 bits.
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  // Positions outside 32 bits stop at the type's limits instead of wrapping round.
  EXPECT_EQ(s.TimeToX(kHuge, 60000), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(s.TimeToX(-kHuge, 60000), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(s.TimeToX(kHuge / 2, kHuge), 12 + 180);
  EXPECT_EQ(s.EventBox(30000, kHuge, 60000).Right, std::numeric_limits<int32_t>::max());

  const TCRNResultStripLayout tiny({0, 0, 3, 5});
  // A width of 3 less the margins would be -1, so the inner width is held at 1.
  EXPECT_EQ(tiny.InnerWidth, 1);
  EXPECT_EQ(tiny.Baseline, 1);  // the events' space wins
}
