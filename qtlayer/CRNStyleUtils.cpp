/*
 * Derives the colours of custom-drawn controls from a palette, mostly by blending two of its
 * colours in whole percents. The luminance of the palette's Base colour decides between the dark
 * and light variants, so functions that differ by style agree on which one is active. Some colours
 * build on others: the track and the dark motion fill start from the panel fill, so a change there
 * shifts them too.
 */
#include "qtlayer/CRNStyleUtils.h"

#include <QGuiApplication>
#include <algorithm>

#include "platform/Numbers.h"

namespace crn {
namespace {

const QColor kWhite(255, 255, 255);
const QColor kBlack(0, 0, 0);

QColor ByTheme(const QPalette& APalette, const QColor& ADark, const QColor& ALight) {
  return IsDarkTheme(APalette) ? ADark : ALight;
}

}  // namespace

QPalette ActivePalette() { return QGuiApplication::palette(); }

QColor ThemeColor(QPalette::ColorRole ARole, const QPalette& APalette) { return APalette.color(ARole); }
QColor ThemeWindowColor(const QPalette& APalette) { return ThemeColor(QPalette::Base, APalette); }
QColor ThemePanelColor(const QPalette& APalette) { return ThemeColor(QPalette::Window, APalette); }
QColor ThemeWindowTextColor(const QPalette& APalette) { return ThemeColor(QPalette::Text, APalette); }
QColor ThemeHighlightColor(const QPalette& APalette) { return ThemeColor(QPalette::Highlight, APalette); }

QColor BlendColors(const QColor& AColor1, const QColor& AColor2, int APercent) {
  const int p = std::clamp(APercent, 0, 100);
  const QRgb a = AColor1.rgb();
  const QRgb b = AColor2.rgb();
  // Integer arithmetic rounds down: 3 percent from white to black gives 255 * 97 / 100 = 247 per
  // channel. The alpha of both inputs is ignored.
  auto mix = [p](int x, int y) { return (x * (100 - p) + y * p) / 100; };
  return QColor(mix(qRed(a), qRed(b)), mix(qGreen(a), qGreen(b)), mix(qBlue(a), qBlue(b)));
}

int Luminance(const QColor& AColor) {
  const QRgb c = AColor.rgb();
  // The weights add up to 1000, so white gives exactly 255 and the sum fits an int. For example,
  // (168, 48, 48) gives 83880 / 1000 = 83.
  return (qRed(c) * 299 + qGreen(c) * 587 + qBlue(c) * 114) / 1000;
}

bool IsDarkTheme(const QPalette& APalette) { return Luminance(ThemeWindowColor(APalette)) < 128; }

QColor ContrastTextColor(const QColor& ABackground) {
  return Luminance(ABackground) >= 140 ? kBlack : kWhite;
}

QColor SecondaryTextColor(const QPalette& APalette) {
  // The share belongs to the background, so text stays the stronger part: black on white becomes
  // grey 107.
  return BlendColors(ThemeWindowTextColor(APalette), ThemeWindowColor(APalette), 42);
}

QColor BorderColor(const QPalette& APalette) {
  return BlendColors(ThemeWindowColor(APalette), ThemeWindowTextColor(APalette), 22);
}

QColor PanelFillColor(const QPalette& APalette) {
  // The panel moves away from the background in the direction that has room: lighter in a dark
  // style, darker in a light one.
  return IsDarkTheme(APalette) ? BlendColors(ThemeWindowColor(APalette), kWhite, 7)
                               : BlendColors(ThemeWindowColor(APalette), kBlack, 3);
}

QColor SelectionFillColor(const QPalette& APalette) {
  // A dark background takes a larger share of the highlight colour than a light one.
  return BlendColors(ThemeWindowColor(APalette), ThemeHighlightColor(APalette),
                     IsDarkTheme(APalette) ? 42 : 18);
}

QColor TrackFillColor(const QPalette& APalette) {
  // Starts from the panel fill rather than the window colour, so the track stands out on a panel:
  // with black on white, 247 becomes 217.
  return BlendColors(PanelFillColor(APalette), ThemeWindowTextColor(APalette), 12);
}

QColor ThumbnailBackColor(const QPalette& APalette) {
  // Thumbnails sit on a dark box in both styles.
  return IsDarkTheme(APalette) ? BlendColors(ThemeWindowColor(APalette), kBlack, 35) : QColor(32, 34, 38);
}

QColor ThumbnailBorderColor(const QPalette& APalette) {
  return BlendColors(ThumbnailBackColor(APalette), ThemeWindowTextColor(APalette), 18);
}

QColor ThumbnailTextColor(const QPalette& APalette) {
  return BlendColors(ThemeWindowTextColor(APalette), ThumbnailBackColor(APalette), 28);
}

QColor InfoColor(const QPalette& APalette) { return ByTheme(APalette, QColor(90, 170, 255), QColor(34, 99, 180)); }
QColor SuccessColor(const QPalette& APalette) { return ByTheme(APalette, QColor(54, 205, 125), QColor(0, 128, 80)); }
QColor WarningColor(const QPalette& APalette) { return ByTheme(APalette, QColor(255, 190, 80), QColor(160, 92, 0)); }
QColor ErrorColor(const QPalette& APalette) { return ByTheme(APalette, QColor(255, 105, 105), QColor(168, 48, 48)); }

QColor NeutralColor(const QPalette& APalette) {
  return IsDarkTheme(APalette) ? BlendColors(ThemeWindowColor(APalette), ThemeWindowTextColor(APalette), 35)
                               : QColor(96, 112, 128);
}

QColor AIDetectionColor(const QPalette& APalette) { return ByTheme(APalette, QColor(55, 210, 125), QColor(0, 160, 86)); }
QColor AIMovingObjectColor(const QPalette& APalette) { return ByTheme(APalette, QColor(255, 170, 70), QColor(255, 128, 0)); }

QColor MotionHeatColor(double AMotionScore, double AAreaPercent, const QPalette& APalette) {
  // A score of 200 with an area of 10 percent gives 70 + 40 = 110, halfway along the scale of 0 to
  // 220. NaN fails both comparisons below and ends as 0.
  const double v = 0.35 * AMotionScore + 4.0 * AAreaPercent;
  // Clamp before converting, so huge or non-finite strengths cannot overflow.
  const int c = v >= 220.0 ? 220 : v > 0.0 ? static_cast<int>(RoundHalfEven(v)) : 0;
  if (!IsDarkTheme(APalette)) {
    // Strength 0 gives light grey 220, strength 110 gives 110, and 220 gives black.
    const int g = std::clamp(220 - c, 0, 220);
    return QColor(g, g, g);
  }
  // The white share starts at 12 percent, so the weakest event still differs from the panel.
  // Strength 110 gives 36 + 12 = 48, and the cap of 78 is reached at 198.
  const int p = std::clamp(c / 3 + 12, 12, 78);
  return BlendColors(PanelFillColor(APalette), kWhite, p);
}

}  // namespace crn
