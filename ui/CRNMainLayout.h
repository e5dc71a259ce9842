#pragma once
// The main window's responsive layout as pure functions: fitting the window
// into its monitor's work area and the layout pass that runs on every
// resize. Everything is in device pixels at APpi; sizes designed at 96 PPI
// are scaled with MulDiv.
#include <QRect>
#include <QString>
#include <functional>

namespace crn {

// The window's bounds fitted into AWorkArea (unchanged for an empty area):
// at least s(800) wide but no wider than the area, no higher than it, and
// moved inside it.
QRect FitToWorkAreaBounds(const QRect& AWindow, const QRect& AWorkArea, int APpi);

// Bounds for a window shown without a stored or chosen position: fitted
// into the work area as above, then centred in it.
QRect FirstShowBounds(const QRect& AWindow, const QRect& AWorkArea, int APpi);

// The log memo's height when "Log" is ticked: 80 at 96 PPI.
int LogMemoHeight(int APpi);

struct TCRNWorkflowLayoutInput {
  int Ppi = 96;
  int ClientWidth = 0;   // the window's client area
  int ClientHeight = 0;
  int FilesChromeWidth = 0;   // PanelFiles width minus the queue page's client width
  int ReviewChromeWidth = 0;  // PanelFiles width minus the review panel's client width
  int PlayerControlHeight96 = 0;
  int LocalTimelineHeight96 = 0;
  int EventColumnCount = 0;
  int EventListChromeWidth = 0;  // PanelFiles width minus the event list's client width
  // Least widths of the first three event columns (device pixels, 0: none):
  // their captions and times drawn in the list's font, which may be wider
  // than the one the designed widths were made for.
  int EventColumnMinWidths[3] = {0, 0, 0};
  int ReviewPageHeight = 0;      // the Events page; 0: unknown
  // Height the review note's text needs at a given width (device pixels),
  // so a long note wraps fully visible; unset keeps the designed height.
  std::function<int(int)> ReviewNoteHeightForWidth;
};

struct TCRNReviewLayout {
  bool LabelsVisible = true;
  int PanelHeight = 0;
  QRect Summary, ResultFilter, ObjectFilter, Note;
};

struct TCRNWorkflowLayout {
  int TimelinePanelHeight = 0;
  int PlayerControlHeight = -1;  // -1: unchanged
  int LocalTimelineHeight = -1;
  int FilesWidth = 0;
  bool LongQueueCaptions = true;  // "Add Video Files"/"Remove File", else "Add Videos"/"Remove"
  TCRNReviewLayout Review;
  int StatusBarHeight = 0;
  int StatusPanelWidths[4] = {0, 0, 0, 0};
  QRect ProgressBar, CheckDetails;  // in the status bar
  bool SetEventColumns = false;
  int EventColumnWidths[4] = {0, 0, 0, 0};
};

TCRNWorkflowLayout ComputeWorkflowLayout(const TCRNWorkflowLayoutInput& AInput);

// The review panel's part of the layout pass, for a review panel AReviewWidth
// wide (device pixels): also used on its own when only the panel's width or
// its note changed.
TCRNReviewLayout ComputeReviewLayout(const TCRNWorkflowLayoutInput& AInput, int AReviewWidth);

}  // namespace crn
