#pragma once
// Keeping windows on the screen: a window's outer frame (client area plus
// the title bar and borders the window manager draws) must fit the screen's
// available area, and a window put back where it was last time must show
// its title bar on a visible screen, where the user can drag it.
//
// The rules are plain functions over rectangles, so tests run them as case
// tables without a display; FitWindowToScreen applies them to a window.
#include <QMargins>
#include <QRect>
#include <QSize>
#include <vector>

class QWidget;

namespace crn {

// The frame a window manager adds around a client area before it has told
// the real one (a window not yet mapped has none): generous, so a window
// sized with it fits under any common decoration.
QMargins EstimatedFrameMargins();

// The client size whose frame (AFrame around it) fits inside AArea: each
// side of AClient shrunk as far as needed, never grown, at least 1. An
// empty area leaves the size as it is.
QSize FitClientToArea(const QSize& AClient, const QMargins& AFrame, const QRect& AArea);

// A frame rectangle moved (and shrunk) into AArea as far as needed to lie
// wholly inside it; one that already does is returned as it is.
QRect KeepFrameInArea(const QRect& AFrameRect, const QRect& AArea);

// True when the title strip (the top ATitleHeight pixels of AFrameRect) lies
// within the height of one of AAreas and overlaps it horizontally by enough
// to be grabbed.
bool TitleBarVisible(const QRect& AFrameRect, int ATitleHeight, const std::vector<QRect>& AAreas);

// Where a restored frame goes: as it is when its title bar is visible and it
// fits the area under its title bar; otherwise moved (and shrunk) into the
// area it overlaps most, or into the first area when it overlaps none. No
// area: as it is.
QRect PlaceRestoredFrame(const QRect& AFrameRect, int ATitleHeight, const std::vector<QRect>& AAreas);

// The window's frame margins: the real ones once the window manager has
// drawn a frame, EstimatedFrameMargins() before.
QMargins FrameMarginsOf(const QWidget& AWindow);
// The available areas of every screen, the window's own screen first (the
// primary screen when it has none yet).
std::vector<QRect> AvailableScreenAreas(const QWidget* AWindow);

// Shrinks a top-level window (and its minimum size, when that is too large)
// until its frame fits its screen's available area, and moves it inside
// when it stands out. Call before it is shown (or from its showEvent), and
// again when it changes screens.
void FitWindowToScreen(QWidget& AWindow);
// Fits the window as above and centres its frame on its screen's available
// area.
void CentreWindowOnScreen(QWidget& AWindow);

}  // namespace crn
