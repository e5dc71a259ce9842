#pragma once
// The main window's placement kept in the application settings: what to
// restore at start and what to store at the end. A rectangle smaller than
// 640 x 480 is never restored and never stored.
#include <QMargins>
#include <QRect>
#include <optional>
#include <vector>

class TCRNAppSettings;

namespace crn {

struct TCRNPlacementToRestore {
  std::optional<QRect> NormalRect;  // the stored normal bounds, when usable
  bool Maximized = false;
};
TCRNPlacementToRestore PlacementFromSettings(const TCRNAppSettings& ASettings);

// The client rectangle a stored one is restored to, with AFrame the frame
// around it and AAreas the screens' available areas (its own screen first):
// as stored when its frame's title bar lies on a visible screen and the
// frame fits there; otherwise the frame moved (and shrunk) onto the screen
// it overlaps most.
QRect RestoredClientRect(const QRect& AStored, const QMargins& AFrame, const std::vector<QRect>& AAreas);

enum class TCRNWindowShowState { Normal, Maximized, Minimized };

// Stores the state (2 when maximised, or minimised from a maximised window,
// else 0) and, when at least 640 x 480, the normal rectangle.
void StorePlacement(TCRNAppSettings& ASettings, const QRect& ANormalRect, TCRNWindowShowState AState,
                    bool ARestoresToMaximized);

}  // namespace crn
