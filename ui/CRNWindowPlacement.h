#pragma once
// The main window's placement kept in the application settings: what to
// restore at start and what to store at the end. A rectangle smaller than
// 640 x 480 is never restored and never stored.
#include <QRect>
#include <optional>

class TCRNAppSettings;

namespace crn {

struct TCRNPlacementToRestore {
  std::optional<QRect> NormalRect;  // the stored normal bounds, when usable
  bool Maximized = false;
};
TCRNPlacementToRestore PlacementFromSettings(const TCRNAppSettings& ASettings);

enum class TCRNWindowShowState { Normal, Maximized, Minimized };

// Stores the state (2 when maximised, or minimised from a maximised window,
// else 0) and, when at least 640 x 480, the normal rectangle.
void StorePlacement(TCRNAppSettings& ASettings, const QRect& ANormalRect, TCRNWindowShowState AState,
                    bool ARestoresToMaximized);

}  // namespace crn
