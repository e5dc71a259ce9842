/*
 * Turns the stored window bounds into a rectangle to restore and writes them back at the end. A
 * size below the limit leaves the rectangle out in both directions, while the maximised state
 * passes through regardless.
 */
#include "ui/CRNWindowPlacement.h"

#include "project/CRNAppSettings.h"
#include "qtlayer/CRNScreenFit.h"

namespace crn {

TCRNPlacementToRestore PlacementFromSettings(const TCRNAppSettings& ASettings) {
  TCRNPlacementToRestore placement;
  if (ASettings.MainFormWidth >= 640 && ASettings.MainFormHeight >= 480)
    placement.NormalRect =
        QRect(ASettings.MainFormLeft, ASettings.MainFormTop, ASettings.MainFormWidth, ASettings.MainFormHeight);
  placement.Maximized = ASettings.MainFormWindowState == 2;
  return placement;
}

QRect RestoredClientRect(const QRect& AStored, const QMargins& AFrame, const std::vector<QRect>& AAreas) {
  // Screens are checked against the outer frame: a client at (100, 100) of 800 x 600 with margins
  // 8, 31, 8, 8 gives (92, 69) and 816 x 639. The last line undoes it.
  const QPoint inset(AFrame.left(), AFrame.top());
  const QRect outer(AStored.topLeft() - inset, AStored.size().grownBy(AFrame));
  const QRect placed = PlaceRestoredFrame(outer, AFrame.top(), AAreas);
  if (placed == outer) return AStored;
  return QRect(placed.topLeft() + inset, placed.size().shrunkBy(AFrame));
}

void StorePlacement(TCRNAppSettings& ASettings, const QRect& ANormalRect, TCRNWindowShowState AState,
                    bool ARestoresToMaximized) {
  const bool maximized = AState == TCRNWindowShowState::Maximized ||
                         (AState == TCRNWindowShowState::Minimized && ARestoresToMaximized);
  ASettings.MainFormWindowState = maximized ? 2 : 0;
  // Otherwise the bounds stored earlier stay.
  if (ANormalRect.width() >= 640 && ANormalRect.height() >= 480) {
    ASettings.MainFormLeft = ANormalRect.x();
    ASettings.MainFormTop = ANormalRect.y();
    ASettings.MainFormWidth = ANormalRect.width();
    ASettings.MainFormHeight = ANormalRect.height();
  }
}

}  // namespace crn
