#pragma once
// The window styles: Qt's Fusion style with a named dark palette (the
// program's style) and a light one. Changing the style sends every widget
// its palette-change event, on which custom controls repaint.
#include <QPalette>
#include <QString>

namespace crn {

inline constexpr char kDarkStyleName[] = "Windows11 Polar Dark";
inline constexpr char kLightStyleName[] = "Windows";

QPalette DarkStylePalette();
QPalette LightStylePalette();

// Fusion with the palette of the named style; false, and nothing changes,
// for a name that is not one of the two.
bool ApplyApplicationStyle(const QString& AName);
// The name last applied; empty before the first.
QString ActiveStyleName();

}  // namespace crn
