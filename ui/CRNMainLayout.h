#pragma once
// The main window's responsive layout as pure functions: fitting the window
// into its monitor's work area and the layout pass that runs on every
// resize. Everything is in device pixels at APpi; sizes designed at 96 PPI
// are scaled with MulDiv.
#include <QRect>
#include <QString>

namespace crn {

// The window's bounds fitted into AWorkArea (unchanged for an empty area):
// at least s(800) wide but no wider than the area, no higher than it, and
// moved inside it.
QRect FitToWorkAreaBounds(const QRect& AWindow, const QRect& AWorkArea, int APpi);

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
};

struct TCRNWorkflowLayout {
  int TimelinePanelHeight = 0;
  int PlayerControlHeight = -1;  // -1: unchanged
  int LocalTimelineHeight = -1;
  int FilesWidth = 0;
  bool LongQueueCaptions = true;  // "Add Video Files"/"Remove File", else "Add Videos"/"Remove"
  bool ReviewLabelsVisible = true;
  int ReviewPanelHeight = 0;
  QRect ReviewSummary, ResultFilter, ObjectFilter, ReviewNote;  // in the review panel
  int StatusBarHeight = 0;
  int StatusPanelWidths[4] = {0, 0, 0, 0};
  QRect ProgressBar, CheckDetails;  // in the status bar
  bool SetEventColumns = false;
  int EventColumnWidths[4] = {0, 0, 0, 0};
};

TCRNWorkflowLayout ComputeWorkflowLayout(const TCRNWorkflowLayoutInput& AInput);

}  // namespace crn
