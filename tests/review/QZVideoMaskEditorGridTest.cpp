// The mask editor's cells and geometry without a window: the lenient mask
// reader, the compact writer, the frame and cell rectangles, the hit test and
// painting by drags.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "review/QZVideoMaskEditorGrid.h"

namespace {

std::string ZerosText(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

// A 16 x 9 grid over a 160 x 90 frame in a 160 x 90 box: every cell is
// 10 x 10 pixels, so cell (c, r) is hit at (10c + 5, 10r + 5).
TVideoMaskEditorGrid Grid16x9() {
  TVideoMaskEditorGrid g(16, 9);
  g.SetFrameSize(160, 90);
  g.SetBoxSize(160, 90);
  return g;
}

TEST(VideoMaskEditorGrid, EmptyTextGivesAllNormalCellsAndTheCountsLine) {
  TVideoMaskEditorGrid g(16, 9);
  g.LoadMaskData("");
  ASSERT_EQ(g.Cells().size(), 144u);
  EXPECT_EQ(g.CountCells(vmcNormal), 144);
  EXPECT_EQ(g.StatusText(), "Grid 16x9 | disabled: 0 | half sensitivity: 0");
  EXPECT_EQ(g.SaveMaskData(), ZerosText(144));
}

TEST(VideoMaskEditorGrid, ReadsMaskTextsLeniently) {
  struct Case {
    const char* Text;
    std::vector<int32_t> Cells;
  };
  const std::vector<Case> cases = {
      {"0,2,1,0", {0, 2, 1, 0}},
      {"[0,2,1,0]", {0, 2, 1, 0}},
      {"  [0, 2, 1, 0]\n", {0, 2, 1, 0}},
      {"[0,1,2]", {0, 0, 0, 0}},          // wrong length: empty mask
      {"[3,-1,2,0]", {2, 0, 2, 0}},       // clamped
      {"[\"2\",\"x\",1.5,true]", {2, 0, 0, 0}},  // non-integers count as 0
      {"[[0,2],[1,0]]", {0, 2, 1, 0}},    // not 4 elements as JSON, 4 pieces as a list
      {"0,2,1", {0, 0, 0, 0}},
      {"a,b,2,1", {0, 0, 2, 1}},
      {"[0,2,1,0", {0, 2, 1, 0}},         // broken JSON read as a list
      {"{\"a\":1}", {0, 0, 0, 0}},
      {"[0,2,1,99999999999999999999]", {0, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    TVideoMaskEditorGrid g(2, 2);
    g.SetAllCells(vmcHalf);  // loading starts from a cleared grid
    g.LoadMaskData(c.Text);
    EXPECT_EQ(g.Cells(), c.Cells) << c.Text;
  }
}

TEST(VideoMaskEditorGrid, WritesCompactRowMajorText) {
  TVideoMaskEditorGrid g(2, 2);
  EXPECT_TRUE(g.SetCell(1, 0, vmcIgnored));
  EXPECT_TRUE(g.SetCell(1, 1, 7));  // clamped to ignored
  EXPECT_EQ(g.SaveMaskData(), "[0,2,0,2]");
  EXPECT_FALSE(g.SetCell(1, 1, vmcIgnored));  // already so: no change
  EXPECT_FALSE(g.SetCell(2, 0, vmcIgnored));  // outside the grid
  EXPECT_FALSE(g.SetCell(-1, 0, vmcIgnored));
  EXPECT_EQ(g.StatusText(), "Grid 2x2 | disabled: 2 | half sensitivity: 0");
}

TEST(VideoMaskEditorGrid, GridOfZeroOrNegativeSidesHasOne) {
  TVideoMaskEditorGrid g(0, -3);
  EXPECT_EQ(g.Cols(), 1);
  EXPECT_EQ(g.Rows(), 1);
  EXPECT_EQ(g.SaveMaskData(), "[0]");
}

TEST(VideoMaskEditorGrid, ImageRectKeepsTheFrameAspectCentred) {
  struct Case {
    int32_t FrameW, FrameH, BoxW, BoxH;
    TCRNPixelRect Rect;
  };
  const std::vector<Case> cases = {
      {1920, 1080, 1100, 684, {0, 32, 1100, 651}},     // wider box band: 1100 x 619 (618.75)
      {1920, 1080, 800, 800, {0, 175, 800, 625}},      // 800 x 450
      {640, 480, 1000, 300, {300, 0, 700, 300}},       // 400 x 300
      {100, 100, 101, 50, {25, 0, 75, 50}},
      {0, 1080, 100, 100, {}},
      {1920, 1080, 0, 100, {}},
  };
  for (const Case& c : cases) {
    TVideoMaskEditorGrid g(2, 2);
    g.SetFrameSize(c.FrameW, c.FrameH);
    g.SetBoxSize(c.BoxW, c.BoxH);
    EXPECT_EQ(g.ImageRect(), c.Rect) << c.FrameW << "x" << c.FrameH << " in " << c.BoxW << "x" << c.BoxH;
  }
}

TEST(VideoMaskEditorGrid, HalvesRoundToEven) {
  TVideoMaskEditorGrid g(1, 1);
  g.SetFrameSize(3, 1);
  g.SetBoxSize(5, 100);  // scale 5/3: height 1.666 -> 2
  EXPECT_EQ(g.ImageRect(), (TCRNPixelRect{0, 49, 5, 51}));
  g.SetFrameSize(4, 1);
  g.SetBoxSize(10, 100);  // scale 2.5: height 2.5 -> 2 (halves to even)
  EXPECT_EQ(g.ImageRect(), (TCRNPixelRect{0, 49, 10, 51}));
  g.SetFrameSize(4, 3);
  g.SetBoxSize(14, 100);  // scale 3.5: height 10.5 -> 10
  EXPECT_EQ(g.ImageRect(), (TCRNPixelRect{0, 45, 14, 55}));
}

TEST(VideoMaskEditorGrid, CellRectanglesAndHitTestAgree) {
  TVideoMaskEditorGrid g(3, 2);
  g.SetFrameSize(100, 50);
  g.SetBoxSize(120, 80);  // image 120 x 60 at top 10
  ASSERT_EQ(g.ImageRect(), (TCRNPixelRect{0, 10, 120, 70}));
  EXPECT_EQ(g.CellRect(0, 0), (TCRNPixelRect{0, 10, 40, 40}));
  EXPECT_EQ(g.CellRect(2, 1), (TCRNPixelRect{80, 40, 120, 70}));
  for (int32_t row = 0; row < 2; ++row)
    for (int32_t col = 0; col < 3; ++col) {
      const TCRNPixelRect r = g.CellRect(col, row);
      for (const auto& [x, y] : std::vector<std::pair<int32_t, int32_t>>{
               {r.Left, r.Top}, {r.Right - 1, r.Bottom - 1}, {(r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2}}) {
        int32_t c = -1, rr = -1;
        ASSERT_TRUE(g.HitTestCell(x, y, c, rr)) << x << "," << y;
        EXPECT_EQ(c, col);
        EXPECT_EQ(rr, row);
      }
    }
  int32_t c = 0, r = 0;
  EXPECT_FALSE(g.HitTestCell(120, 20, c, r));  // right edge outside
  EXPECT_FALSE(g.HitTestCell(10, 70, c, r));   // bottom edge outside
  EXPECT_FALSE(g.HitTestCell(10, 9, c, r));    // above the image
  EXPECT_EQ(g.GridLineX(0), 0);
  EXPECT_EQ(g.GridLineX(3), 120);
  EXPECT_EQ(g.GridLineY(1), 40);
}

TEST(VideoMaskEditorGrid, FastDragPaintsAnUnbrokenLine) {
  TVideoMaskEditorGrid g = Grid16x9();
  EXPECT_TRUE(g.MouseDown(TVideoMaskMouseButton::Left, false, 5, 5));
  EXPECT_TRUE(g.MouseMove(55, 25));  // cell (5, 2) in one move
  const std::vector<std::pair<int32_t, int32_t>> line = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}};
  for (const auto& [c, r] : line) EXPECT_EQ(g.Cell(c, r), vmcIgnored) << c << "," << r;
  EXPECT_EQ(g.CountCells(vmcIgnored), static_cast<int32_t>(line.size()));
  EXPECT_EQ(g.LastDragCol(), 5);
  EXPECT_EQ(g.LastDragRow(), 2);
}

TEST(VideoMaskEditorGrid, ButtonsChooseTheStateAndReleaseAppliesTheLastPoint) {
  TVideoMaskEditorGrid g = Grid16x9();
  // Ctrl+left: half sensitivity; the release point is painted too.
  EXPECT_TRUE(g.MouseDown(TVideoMaskMouseButton::Left, true, 5, 5));
  EXPECT_EQ(g.DragState(), vmcHalf);
  EXPECT_TRUE(g.MouseUp(25, 5));
  EXPECT_EQ(g.Cells()[0], vmcHalf);
  EXPECT_EQ(g.Cells()[1], vmcHalf);
  EXPECT_EQ(g.Cells()[2], vmcHalf);
  EXPECT_FALSE(g.Dragging());
  EXPECT_EQ(g.LastDragCol(), -1);
  // Moves without a pressed button paint nothing.
  EXPECT_FALSE(g.MouseMove(95, 85));
  EXPECT_EQ(g.Cell(9, 8), vmcNormal);
  // Right: clears.
  EXPECT_TRUE(g.MouseDown(TVideoMaskMouseButton::Right, false, 15, 5));
  EXPECT_EQ(g.DragState(), vmcNormal);
  EXPECT_FALSE(g.MouseUp(15, 5));
  EXPECT_EQ(g.Cells()[1], vmcNormal);
  EXPECT_EQ(g.Cells()[0], vmcHalf);
  // Other buttons do nothing, and start no drag.
  EXPECT_FALSE(g.MouseDown(TVideoMaskMouseButton::Other, false, 35, 5));
  EXPECT_FALSE(g.Dragging());
  EXPECT_FALSE(g.MouseMove(45, 5));
  EXPECT_EQ(g.Cell(3, 0), vmcNormal);
}

TEST(VideoMaskEditorGrid, LeavingTheFrameChangesNothingAndReenteringContinuesTheLine) {
  TVideoMaskEditorGrid g(16, 9);
  g.SetFrameSize(160, 90);
  g.SetBoxSize(200, 90);  // image at x 20..180
  ASSERT_EQ(g.ImageRect(), (TCRNPixelRect{20, 0, 180, 90}));
  EXPECT_TRUE(g.MouseDown(TVideoMaskMouseButton::Left, false, 25, 5));  // (0, 0)
  EXPECT_FALSE(g.MouseMove(5, 5));                                       // off the frame
  EXPECT_FALSE(g.MouseMove(5, 85));
  EXPECT_EQ(g.CountCells(vmcIgnored), 1);
  EXPECT_TRUE(g.MouseMove(25, 45));  // back in at (0, 4): the line from (0, 0)
  for (int32_t r = 0; r <= 4; ++r) EXPECT_EQ(g.Cell(0, r), vmcIgnored) << r;
  EXPECT_EQ(g.CountCells(vmcIgnored), 5);
  EXPECT_FALSE(g.MouseUp(195, 45));  // released off the frame
  EXPECT_EQ(g.CountCells(vmcIgnored), 5);
}

TEST(VideoMaskEditorGrid, SetAllCellsReportsChange) {
  TVideoMaskEditorGrid g(4, 3);
  EXPECT_TRUE(g.SetAllCells(vmcIgnored));
  EXPECT_EQ(g.CountCells(vmcIgnored), 12);
  EXPECT_FALSE(g.SetAllCells(vmcIgnored));
  EXPECT_TRUE(g.SetAllCells(vmcHalf));
  EXPECT_EQ(g.StatusText(), "Grid 4x3 | disabled: 0 | half sensitivity: 12");
  EXPECT_TRUE(g.SetAllCells(vmcNormal));
  EXPECT_EQ(g.CountCells(vmcNormal), 12);
}

TEST(VideoMaskEditorGrid, PictureCellsCoverThePictureWithoutGaps) {
  EXPECT_EQ(TVideoMaskEditorGrid::PictureCellRect(1, 0, 2, 2, 1920, 1080), (TCRNPixelRect{960, 0, 1920, 540}));
  EXPECT_EQ(TVideoMaskEditorGrid::PictureCellRect(2, 1, 3, 2, 100, 51), (TCRNPixelRect{66, 25, 100, 51}));
  EXPECT_EQ(TVideoMaskEditorGrid::PictureCellRect(0, 0, 3, 2, 100, 51), (TCRNPixelRect{0, 0, 33, 25}));
}

}  // namespace
