/*
 * Fits the main window into a work area and computes the sizes of its panels, status bar and event
 * columns from one input struct. ComputeWorkflowLayout settles the files panel's width first,
 * because the queue captions, the review panel and the event columns all depend on it. The lambda
 * s scales 96 PPI sizes to device pixels and at96 goes back, so limits such as 320 or 480 hold at
 * any scaling.
 */
#include "ui/CRNMainLayout.h"

#include <algorithm>

#include "platform/Numbers.h"
#include "qtlayer/CRNControlUtils.h"

namespace crn {

QRect FitToWorkAreaBounds(const QRect& AWindow, const QRect& AWorkArea, int APpi) {
  if (AWorkArea.isEmpty()) return AWindow;
  // The area is applied last and wins over the minimum: at 144 PPI the minimum is 1200, but a 1000
  // wide area gives 1000.
  const int w = std::min(std::max(AWindow.width(), MulDiv(800, APpi, 96)), AWorkArea.width());
  const int h = std::min(AWindow.height(), AWorkArea.height());
  const int areaRight = AWorkArea.x() + AWorkArea.width();
  const int areaBottom = AWorkArea.y() + AWorkArea.height();
  // A 1200 wide window at x 1500 in an area from 0 to 1920 moves left to 720.
  const int left = std::clamp(AWindow.x(), AWorkArea.x(), std::max(AWorkArea.x(), areaRight - w));
  const int top = std::clamp(AWindow.y(), AWorkArea.y(), std::max(AWorkArea.y(), areaBottom - h));
  return QRect(left, top, w, h);
}

QRect FirstShowBounds(const QRect& AWindow, const QRect& AWorkArea, int APpi) {
  if (AWorkArea.isEmpty()) return AWindow;
  QRect bounds = FitToWorkAreaBounds(AWindow, AWorkArea, APpi);
  bounds.moveTo(AWorkArea.x() + (AWorkArea.width() - bounds.width()) / 2,
                AWorkArea.y() + (AWorkArea.height() - bounds.height()) / 2);
  return bounds;
}

int LogMemoHeight(int APpi) { return ScaleForPpi(80, APpi); }

TCRNWorkflowLayout ComputeWorkflowLayout(const TCRNWorkflowLayoutInput& in) {
  const int ppi = in.Ppi;
  auto s = [ppi](int x) { return MulDiv(x, ppi, 96); };
  auto at96 = [ppi](int px) { return MulDiv(px, 96, ppi); };
  TCRNWorkflowLayout out;

  out.TimelinePanelHeight = s(232);
  if (in.PlayerControlHeight96 > 0) out.PlayerControlHeight = s(in.PlayerControlHeight96);
  if (in.LocalTimelineHeight96 > 0) out.LocalTimelineHeight = s(in.LocalTimelineHeight96);

  // The files panel takes the golden-section share of the width.
  const int w = at96(in.ClientWidth);
  // At 96 PPI a 1920 wide client gives 733; an 800 wide one gives 306, raised to 320 below.
  int p = static_cast<int>(RoundHalfEven(w * 0.38196601125));
  if (p < 320) p = 320;
  out.FilesWidth = s(p);

  const int q = at96(out.FilesWidth - in.FilesChromeWidth);
  out.LongQueueCaptions = q >= 380;

  out.Review = ComputeReviewLayout(in, out.FilesWidth - in.ReviewChromeWidth);

  const int cw = in.ClientWidth;
  out.StatusBarHeight = s(21);
  out.StatusPanelWidths[0] = std::max(s(100), (cw - s(256)) / 3);
  // Takes the rest after the two fixed panels (180 + 76 = 256). At 96 PPI a width of 1000 gives
  // 248, 496, 180 and 76.
  out.StatusPanelWidths[1] = std::max(s(100), cw - s(256) - out.StatusPanelWidths[0]);
  out.StatusPanelWidths[2] = s(180);
  out.StatusPanelWidths[3] = s(76);
  out.ProgressBar = QRect(cw - s(250), s(7), s(168), s(10));
  out.CheckDetails = QRect(cw - s(70), s(1), s(54), s(20));

  if (in.EventColumnCount == 4) {
    out.SetEventColumns = true;
    const int listWidth = out.FilesWidth - in.EventListChromeWidth;
    const int designed[3] = {64, 54, 90};
    int widened = 0;  // what the first three took beyond their designed widths
    for (int i = 0; i < 3; ++i) {
      out.EventColumnWidths[i] = std::max(s(designed[i]), in.EventColumnMinWidths[i]);
      widened += out.EventColumnWidths[i] - s(designed[i]);
    }
    // The designed widths sum to 208, so 222 leaves 14 spare. At 96 PPI with a 400 wide list, a
    // first column widened from 64 to 80 shrinks this one from 178 to 162.
    out.EventColumnWidths[3] = std::max(s(80), listWidth - s(222) - widened);
  }
  return out;
}

TCRNReviewLayout ComputeReviewLayout(const TCRNWorkflowLayoutInput& in, int AReviewWidth) {
  const int ppi = in.Ppi;
  auto s = [ppi](int x) { return MulDiv(x, ppi, 96); };
  auto at96 = [ppi](int px) { return MulDiv(px, 96, ppi); };
  TCRNReviewLayout out;

  const int h = at96(in.ClientHeight);
  out.LabelsVisible = h >= 480;
  out.PanelHeight = out.LabelsVisible ? s(94) : s(25);

  const int r = at96(AReviewWidth);
  // Two equal filters with margins and a gap of 6: for r = 320 each is 151 wide, at 6 and 163,
  // ending 6 before the edge.
  const int c = std::max((r - 18) / 2, 130);
  const int filterTop = out.LabelsVisible ? s(26) : s(1);
  out.Summary = QRect(s(6), s(3), s(std::max(100, r - 12)), s(18));
  out.ResultFilter = QRect(s(6), filterTop, s(c), s(23));
  out.ObjectFilter = QRect(s(c + 12), filterTop, s(std::max(100, r - c - 18)), s(23));
  out.Note = QRect(s(6), s(54), s(std::max(100, r - 12)), s(38));
  if (out.LabelsVisible && in.ReviewNoteHeightForWidth) {
    // A note longer than its designed lines grows downward with the panel,
    // while the event list keeps at least half of the page.
    int extra = std::max(0, in.ReviewNoteHeightForWidth(out.Note.width()) - out.Note.height());
    // At 96 PPI a 300 high page allows 150 - 94 = 56 more; an unknown height sets no limit.
    if (in.ReviewPageHeight > 0) extra = std::min(extra, std::max(0, in.ReviewPageHeight / 2 - out.PanelHeight));
    out.Note.setHeight(out.Note.height() + extra);
    out.PanelHeight += extra;
  }
  return out;
}

}  // namespace crn
