#pragma once
// Theme colours of the custom-drawn controls: colours derived from the
// active style's system colours, a luminance test for dark styles and the
// status palette with a dark and a light variant.
//
// Every function takes the palette it derives from; the default is the
// application's palette at the moment of the call, so a style change shows
// at the next paint. Tests and previews hand in a palette of their own.
// Nothing is cached. Results are plain opaque colours.
#include <QColor>
#include <QPalette>

namespace crn {

// The application's current palette (the style's system colours).
QPalette ActivePalette();

// The style's value of one system colour. Roles stand in for the system
// colours: Base is the window background (edit and list backgrounds), Window
// the button face (panels, dialogs), Text the window text.
QColor ThemeColor(QPalette::ColorRole ARole, const QPalette& APalette = ActivePalette());
QColor ThemeWindowColor(const QPalette& APalette = ActivePalette());
QColor ThemePanelColor(const QPalette& APalette = ActivePalette());
QColor ThemeWindowTextColor(const QPalette& APalette = ActivePalette());
QColor ThemeHighlightColor(const QPalette& APalette = ActivePalette());

// Mixture with APercent (clamped to 0..100) as the share of AColor2; each
// channel truncates.
QColor BlendColors(const QColor& AColor1, const QColor& AColor2, int APercent);
// Perceived brightness 0..255.
int Luminance(const QColor& AColor);
// The window background's luminance is below 128.
bool IsDarkTheme(const QPalette& APalette = ActivePalette());
// Black on backgrounds of luminance 140 and up, else white.
QColor ContrastTextColor(const QColor& ABackground);

QColor SecondaryTextColor(const QPalette& APalette = ActivePalette());
QColor BorderColor(const QPalette& APalette = ActivePalette());
QColor PanelFillColor(const QPalette& APalette = ActivePalette());
QColor SelectionFillColor(const QPalette& APalette = ActivePalette());
QColor TrackFillColor(const QPalette& APalette = ActivePalette());
QColor ThumbnailBackColor(const QPalette& APalette = ActivePalette());
QColor ThumbnailBorderColor(const QPalette& APalette = ActivePalette());
QColor ThumbnailTextColor(const QPalette& APalette = ActivePalette());

// Status palette; the dark or light value by IsDarkTheme at each call.
QColor InfoColor(const QPalette& APalette = ActivePalette());
QColor SuccessColor(const QPalette& APalette = ActivePalette());
QColor WarningColor(const QPalette& APalette = ActivePalette());
QColor ErrorColor(const QPalette& APalette = ActivePalette());
QColor NeutralColor(const QPalette& APalette = ActivePalette());
QColor AIDetectionColor(const QPalette& APalette = ActivePalette());
QColor AIMovingObjectColor(const QPalette& APalette = ActivePalette());

// Fill of a motion event by its strength: light grey to black in a light
// style, the panel fill towards 78 % white in a dark one.
QColor MotionHeatColor(double AMotionScore, double AAreaPercent,
                       const QPalette& APalette = ActivePalette());

}  // namespace crn
