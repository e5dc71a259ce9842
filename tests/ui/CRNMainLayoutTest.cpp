#include "ui/CRNMainLayout.h"

#include <gtest/gtest.h>

namespace crn {
namespace {

// A window whose files panel has no chrome, so the queue page and the review
// panel are exactly as wide as the files panel.
TCRNWorkflowLayoutInput Window(int AWidth96, int AHeight96, int APpi) {
  TCRNWorkflowLayoutInput in;
  in.Ppi = APpi;
  in.ClientWidth = AWidth96 * APpi / 96;
  in.ClientHeight = AHeight96 * APpi / 96;
  in.PlayerControlHeight96 = 20;
  in.LocalTimelineHeight96 = 16;
  in.EventColumnCount = 4;
  return in;
}

TEST(CRNMainLayout, BreakpointsAtScaleOneAndOneAndAHalf) {
  struct Case {
    int width96, height96, ppi;
    int filesWidth;
    bool labels;
    int reviewHeight, filterTop, timelineHeight;
  } cases[] = {
      {600, 600, 96, 320, true, 94, 26, 232},    // 229 is below 320
      {1000, 600, 96, 382, true, 94, 26, 232},
      {1000, 479, 96, 382, false, 25, 1, 232},   // short window hides the review labels
      {1000, 480, 96, 382, true, 94, 26, 232},
      {600, 600, 144, 480, true, 141, 39, 348},  // every constant grows by half
      {1000, 479, 144, 573, false, 38, 2, 348},
      {1000, 480, 144, 573, true, 141, 39, 348},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width96 << "x" << c.height96 << " @" << c.ppi);
    const TCRNWorkflowLayout out = ComputeWorkflowLayout(Window(c.width96, c.height96, c.ppi));
    EXPECT_EQ(out.FilesWidth, c.filesWidth);
    EXPECT_EQ(out.Review.LabelsVisible, c.labels);
    EXPECT_EQ(out.Review.PanelHeight, c.reviewHeight);
    EXPECT_EQ(out.Review.ResultFilter.y(), c.filterTop);
    EXPECT_EQ(out.Review.ObjectFilter.y(), c.filterTop);
    EXPECT_EQ(out.TimelinePanelHeight, c.timelineHeight);
    EXPECT_EQ(out.PlayerControlHeight, c.ppi == 96 ? 20 : 30);
    EXPECT_EQ(out.LocalTimelineHeight, c.ppi == 96 ? 16 : 24);
  }
}

TEST(CRNMainLayout, QueueCaptionsShortenOnANarrowQueuePage) {
  for (int ppi : {96, 144}) {
    for (auto [queue96, longCaptions] : {std::pair{379, false}, std::pair{380, true}}) {
      TCRNWorkflowLayoutInput in = Window(1000, 600, ppi);  // files panel 382 at 96
      // Chrome chosen so that the queue page is exactly queue96 wide at 96 PPI.
      in.FilesChromeWidth = (382 - queue96) * ppi / 96;
      EXPECT_EQ(ComputeWorkflowLayout(in).LongQueueCaptions, longCaptions) << queue96 << " @" << ppi;
    }
  }
}

TEST(CRNMainLayout, ReviewFiltersShareThePanel) {
  TCRNWorkflowLayoutInput in = Window(1000, 600, 96);
  in.ReviewChromeWidth = 382 - 250;  // review panel 250 wide
  const TCRNWorkflowLayout out = ComputeWorkflowLayout(in);
  EXPECT_EQ(out.Review.ResultFilter, QRect(6, 26, 130, 23));  // C = 116 is below 130
  EXPECT_EQ(out.Review.ObjectFilter, QRect(142, 26, 102, 23));
  EXPECT_EQ(out.Review.Summary, QRect(6, 3, 238, 18));
  EXPECT_EQ(out.Review.Note, QRect(6, 54, 238, 38));
}

TEST(CRNMainLayout, ALongReviewNoteGrowsThePanel) {
  struct Case {
    int ppi, neededHeight, pageHeight, labelsHeight96;
    int noteHeight, panelHeight;
  } cases[] = {
      {96, 30, 400, 600, 38, 94},     // fits its two designed lines
      {96, 66, 400, 600, 66, 122},    // four lines: note and panel grow by 28
      {96, 300, 400, 600, 144, 200},  // capped: the list keeps half of the page
      {96, 66, 0, 600, 66, 122},      // page height unknown: no cap
      {144, 99, 600, 600, 99, 183},   // the designed 57 grows by 42
      {96, 66, 400, 479, 38, 25},     // labels hidden: nothing to grow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.neededHeight << " @" << c.ppi);
    TCRNWorkflowLayoutInput in = Window(1000, c.labelsHeight96, c.ppi);
    in.ReviewPageHeight = c.pageHeight;
    int askedWidth = -1;
    in.ReviewNoteHeightForWidth = [&](int AWidth) {
      askedWidth = AWidth;
      return c.neededHeight;
    };
    const TCRNWorkflowLayout out = ComputeWorkflowLayout(in);
    EXPECT_EQ(out.Review.Note.height(), c.noteHeight);
    EXPECT_EQ(out.Review.PanelHeight, c.panelHeight);
    // wrapped to the note's own width
    if (out.Review.LabelsVisible) { EXPECT_EQ(askedWidth, out.Review.Note.width()); }
  }
}

TEST(CRNMainLayout, StatusBarAndEventColumns) {
  TCRNWorkflowLayoutInput in = Window(1097, 751, 96);
  in.EventListChromeWidth = 20;
  TCRNWorkflowLayout out = ComputeWorkflowLayout(in);
  EXPECT_EQ(out.StatusBarHeight, 21);
  EXPECT_EQ(out.StatusPanelWidths[0], (1097 - 256) / 3);
  EXPECT_EQ(out.StatusPanelWidths[0] + out.StatusPanelWidths[1] + out.StatusPanelWidths[2] + out.StatusPanelWidths[3],
            1097);
  EXPECT_EQ(out.ProgressBar, QRect(1097 - 250, 7, 168, 10));
  EXPECT_EQ(out.CheckDetails, QRect(1097 - 70, 1, 54, 20));
  ASSERT_TRUE(out.SetEventColumns);
  const int files = out.FilesWidth;
  EXPECT_EQ(out.EventColumnWidths[3], std::max(80, files - 20 - 222));
  // A narrow window keeps the first two panels at least s(100) wide.
  out = ComputeWorkflowLayout(Window(300, 600, 144));
  EXPECT_EQ(out.StatusPanelWidths[0], 150);
  EXPECT_EQ(out.StatusPanelWidths[1], 150);
  in.EventColumnCount = 3;
  EXPECT_FALSE(ComputeWorkflowLayout(in).SetEventColumns);
}

TEST(CRNMainLayout, EventColumnsWidenForTheirTextsAndTheLastGivesWay) {
  struct Case {
    int ppi;
    int min[3];
    int widths[4];
  } cases[] = {
      {96, {0, 0, 0}, {64, 54, 90, 121}},        // the designed widths
      {96, {50, 40, 80}, {64, 54, 90, 121}},     // texts that fit change nothing
      {96, {72, 72, 0}, {72, 72, 90, 95}},       // wider times: the last column gives 26
      {96, {200, 200, 200}, {200, 200, 200, 80}},  // the last keeps s(80)
      {144, {72, 72, 0}, {96, 81, 135, 182}},    // already wide enough at 144 PPI
      {144, {108, 108, 0}, {108, 108, 135, 143}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min[0] << " @" << c.ppi);
    TCRNWorkflowLayoutInput in = Window(900, 600, c.ppi);  // files panel 344 at 96 PPI
    in.EventListChromeWidth = 1;
    std::copy(std::begin(c.min), std::end(c.min), in.EventColumnMinWidths);
    const TCRNWorkflowLayout out = ComputeWorkflowLayout(in);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out.EventColumnWidths[i], c.widths[i]) << i;
  }
}

TEST(CRNMainLayout, FitToWorkArea) {
  const QRect area(0, 0, 1920, 1040);
  struct Case {
    QRect window, area;
    int ppi;
    QRect expected;
  } cases[] = {
      {QRect(-400, 300, 1200, 800), area, 96, QRect(0, 240, 1200, 800)},     // half off: moved inside, same size
      {QRect(1500, 900, 1000, 700), area, 96, QRect(920, 340, 1000, 700)},
      {QRect(10, 10, 600, 500), area, 96, QRect(10, 10, 800, 500)},         // at least s(800) wide
      {QRect(10, 10, 600, 500), area, 144, QRect(10, 10, 1200, 500)},
      {QRect(0, 0, 1000, 900), QRect(0, 0, 700, 600), 96, QRect(0, 0, 700, 600)},  // larger than the area
      {QRect(5, 5, 900, 700), QRect(), 96, QRect(5, 5, 900, 700)},                  // empty area: unchanged
      {QRect(100, 50, 900, 700), QRect(1920, 0, 1280, 1024), 96, QRect(1920, 50, 900, 700)},  // second monitor
  };
  for (const Case& c : cases) EXPECT_EQ(FitToWorkAreaBounds(c.window, c.area, c.ppi), c.expected);
}

TEST(CRNMainLayout, FirstShowIsCentredInTheWorkArea) {
  struct Case {
    QRect window, area;
    int ppi;
    QRect expected;
  } cases[] = {
      {QRect(0, 0, 1097, 771), QRect(0, 0, 1600, 1000), 96, QRect(251, 114, 1097, 771)},
      {QRect(0, 0, 1097, 771), QRect(0, 0, 1920, 1040), 96, QRect(411, 134, 1097, 771)},
      {QRect(0, 0, 1097, 771), QRect(0, 0, 1280, 770), 96, QRect(91, 0, 1097, 770)},       // just too high
      {QRect(0, 0, 1646, 1157), QRect(0, 0, 1600, 1000), 144, QRect(0, 0, 1600, 1000)},   // larger: fills it
      {QRect(0, 0, 600, 500), QRect(0, 0, 1600, 1000), 96, QRect(400, 250, 800, 500)},     // at least s(800)
      {QRect(0, 0, 1097, 771), QRect(1920, 40, 1280, 984), 96, QRect(2011, 146, 1097, 771)},  // second monitor
      {QRect(7, 9, 1097, 771), QRect(), 96, QRect(7, 9, 1097, 771)},                         // no area: unchanged
  };
  for (const Case& c : cases) EXPECT_EQ(FirstShowBounds(c.window, c.area, c.ppi), c.expected) << c.expected.x();
}

TEST(CRNMainLayout, LogHeightScalesWithThePixelsPerInch) {
  for (auto [ppi, height] : {std::pair{96, 80}, std::pair{120, 100}, std::pair{144, 120}, std::pair{192, 160},
                             std::pair{72, 80}})  // below 96 counts as 96
    EXPECT_EQ(LogMemoHeight(ppi), height) << ppi;
}

}  // namespace
}  // namespace crn
