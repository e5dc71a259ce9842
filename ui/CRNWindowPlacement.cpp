#include "ui/CRNWindowPlacement.h"

#include "project/CRNAppSettings.h"

namespace crn {

TCRNPlacementToRestore PlacementFromSettings(const TCRNAppSettings& ASettings) {
  TCRNPlacementToRestore placement;
  if (ASettings.MainFormWidth >= 640 && ASettings.MainFormHeight >= 480)
    placement.NormalRect =
        QRect(ASettings.MainFormLeft, ASettings.MainFormTop, ASettings.MainFormWidth, ASettings.MainFormHeight);
  placement.Maximized = ASettings.MainFormWindowState == 2;
  return placement;
}

void StorePlacement(TCRNAppSettings& ASettings, const QRect& ANormalRect, TCRNWindowShowState AState,
                    bool ARestoresToMaximized) {
  const bool maximized = AState == TCRNWindowShowState::Maximized ||
                         (AState == TCRNWindowShowState::Minimized && ARestoresToMaximized);
  ASettings.MainFormWindowState = maximized ? 2 : 0;
  if (ANormalRect.width() >= 640 && ANormalRect.height() >= 480) {
    ASettings.MainFormLeft = ANormalRect.x();
    ASettings.MainFormTop = ANormalRect.y();
    ASettings.MainFormWidth = ANormalRect.width();
    ASettings.MainFormHeight = ANormalRect.height();
  }
}

}  // namespace crn
