/*
 * Pins down the colour arithmetic behind the themed widgets with expected channel values written
 * as plain numbers. The colours are derived from a palette passed in, so the tests use two fixed
 * palettes, one light and one dark, and do not depend on the style of the running application.
 * Blending and luminance are tested first because the derived colours and the choice between dark
 * and light build on them.
 */
#include "qtlayer/CRNStyleUtils.h"

#include <gtest/gtest.h>

namespace crn {
namespace {

// AWindow goes to the Base role and APanel to the Window role, so "window" in these tests means
// the background of the content and not QPalette::Window.
QPalette PaletteWith(const QColor& AWindow, const QColor& AText, const QColor& AHighlight,
                     const QColor& APanel = QColor(240, 240, 240)) {
  QPalette p;
  p.setColor(QPalette::Base, AWindow);
  p.setColor(QPalette::Text, AText);
  p.setColor(QPalette::Highlight, AHighlight);
  p.setColor(QPalette::Window, APanel);
  return p;
}

const QPalette kLight = PaletteWith(QColor(255, 255, 255), QColor(0, 0, 0), QColor(0, 120, 215));
const QPalette kDark = PaletteWith(QColor(32, 32, 32), QColor(230, 230, 230), QColor(0, 100, 200), QColor(45, 45, 45));

struct Rgb {
  int r, g, b;
};
// Also demands full opacity, so a derived colour that kept some transparency fails even when its
// channels are right.
void ExpectRgb(const QColor& AColor, Rgb AExpected, const char* AWhat) {
  EXPECT_EQ(AColor.red(), AExpected.r) << AWhat;
  EXPECT_EQ(AColor.green(), AExpected.g) << AWhat;
  EXPECT_EQ(AColor.blue(), AExpected.b) << AWhat;
  EXPECT_EQ(AColor.alpha(), 255) << AWhat;
}

// The percent is the share of the second colour. At 50, red is 255 x 50 / 100 = 127.5 and is cut
// to 127, and blue likewise; rounding would give 128.
TEST(CRNStyleUtils, BlendColorsClampsThePercentAndTruncatesEachChannel) {
  const QColor red(255, 0, 0), blue(0, 0, 255);
  struct Case {
    int percent;
    Rgb expected;
  } cases[] = {{-5, {255, 0, 0}}, {0, {255, 0, 0}}, {50, {127, 0, 127}}, {100, {0, 0, 255}}, {250, {0, 0, 255}}};
  for (const Case& c : cases) ExpectRgb(BlendColors(red, blue, c.percent), c.expected, "blend");
  // A translucent input gives a plain colour.
  ExpectRgb(BlendColors(QColor(10, 20, 30, 40), blue, 0), {10, 20, 30}, "plain");
}

// A luminance of 127 is dark and 128 is not. The contrast text has a separate limit: black from
// 140 upwards, white at 139 and below.
TEST(CRNStyleUtils, LuminanceDecidesDarkAndContrastText) {
  EXPECT_EQ(Luminance(QColor(128, 128, 128)), 128);
  EXPECT_EQ(Luminance(QColor(127, 127, 127)), 127);
  EXPECT_EQ(Luminance(Qt::white), 255);
  EXPECT_EQ(Luminance(Qt::black), 0);
  // Both palettes here share the same light Window role and differ in Base alone, so it is Base
  // that decides whether a theme is dark.
  EXPECT_FALSE(IsDarkTheme(PaletteWith(QColor(128, 128, 128), Qt::black, Qt::blue)));
  EXPECT_TRUE(IsDarkTheme(PaletteWith(QColor(127, 127, 127), Qt::black, Qt::blue)));
  ExpectRgb(ContrastTextColor(QColor(140, 140, 140)), {0, 0, 0}, "140");
  ExpectRgb(ContrastTextColor(QColor(139, 139, 139)), {255, 255, 255}, "139");
}

TEST(CRNStyleUtils, DerivedColoursFollowTheStyle) {
  // Light: window white, text black, highlight (0, 120, 215).
  ExpectRgb(SecondaryTextColor(kLight), {107, 107, 107}, "secondary light");
  ExpectRgb(BorderColor(kLight), {198, 198, 198}, "border light");
  ExpectRgb(PanelFillColor(kLight), {247, 247, 247}, "panel light");
  // The value fits a blend from the highlight 82 percent of the way to white: 0 becomes 209, 120
  // becomes 230 and 215 becomes 247, with fractions cut off.
  ExpectRgb(SelectionFillColor(kLight), {209, 230, 247}, "selection light");
  ExpectRgb(TrackFillColor(kLight), {217, 217, 217}, "track light");
  ExpectRgb(ThumbnailBackColor(kLight), {32, 34, 38}, "thumb back light");
  ExpectRgb(ThumbnailBorderColor(kLight), {26, 27, 31}, "thumb border light");
  ExpectRgb(ThumbnailTextColor(kLight), {8, 9, 10}, "thumb text light");
  // Dark: window 32, text 230, highlight (0, 100, 200).
  ExpectRgb(PanelFillColor(kDark), {47, 47, 47}, "panel dark");
  // Here the share of the window colour is smaller, 58 percent: 0 becomes 18, 100 becomes 60 and
  // 200 becomes 102.
  ExpectRgb(SelectionFillColor(kDark), {18, 60, 102}, "selection dark");
  ExpectRgb(ThumbnailBackColor(kDark), {20, 20, 20}, "thumb back dark");
  ExpectRgb(NeutralColor(kDark), {101, 101, 101}, "neutral dark");
  ExpectRgb(ThemePanelColor(kDark), {45, 45, 45}, "panel role");
}

TEST(CRNStyleUtils, StatusPaletteHasADarkAndALightValue) {
  struct Case {
    QColor (*fn)(const QPalette&);
    Rgb dark, light;
    const char* name;
  } cases[] = {
      {InfoColor, {90, 170, 255}, {34, 99, 180}, "info"},
      {SuccessColor, {54, 205, 125}, {0, 128, 80}, "success"},
      {WarningColor, {255, 190, 80}, {160, 92, 0}, "warning"},
      {ErrorColor, {255, 105, 105}, {168, 48, 48}, "error"},
      {NeutralColor, {101, 101, 101}, {96, 112, 128}, "neutral"},
      {AIDetectionColor, {55, 210, 125}, {0, 160, 86}, "ai detection"},
      {AIMovingObjectColor, {255, 170, 70}, {255, 128, 0}, "ai moving"},
  };
  // The dark and light values differ in every row, so a function that ignored its palette would
  // fail one of the two checks.
  for (const Case& c : cases) {
    ExpectRgb(c.fn(kDark), c.dark, c.name);
    ExpectRgb(c.fn(kLight), c.light, c.name);
  }
}

TEST(CRNStyleUtils, MotionHeatColorByStrength) {
  const QColor darkPanel = PanelFillColor(kDark);
  // On a dark palette the heat colour is the panel blended towards white by v div 3 + 12 percent,
  // capped at 78. On a light one it is the grey 220 - v.
  auto darkAt = [&](int p) { return BlendColors(darkPanel, Qt::white, p).rgb(); };
  // v = 0.35 score + 4 area, rounded halves to even, clamped to 0..220.
  EXPECT_EQ(MotionHeatColor(0, 0, kLight).rgb(), QColor(220, 220, 220).rgb());
  EXPECT_EQ(MotionHeatColor(0, 0, kDark).rgb(), darkAt(12));
  EXPECT_EQ(MotionHeatColor(1000, 0, kLight).rgb(), QColor(0, 0, 0).rgb());
  // 0.35 x 1000 = 350 is clamped to 220, and 220 div 3 + 12 would be 85, so this row shows the cap
  // at work.
  EXPECT_EQ(MotionHeatColor(1000, 0, kDark).rgb(), darkAt(78));
  // From c = 198 on the dark value stops changing: 198 div 3 + 12 = 78.
  EXPECT_EQ(MotionHeatColor(0, 49.5, kDark).rgb(), darkAt(78));
  // 4 x 49.25 = 197, and 197 div 3 + 12 = 77, the last step before the cap.
  EXPECT_EQ(MotionHeatColor(0, 49.25, kDark).rgb(), darkAt(77));
  // 0.35 x 10 + 4 x 0.125 = 4.0; 2.5 rounds to 2 (even) and 3.5 to 4.
  EXPECT_EQ(MotionHeatColor(10, 0.125, kLight).rgb(), QColor(216, 216, 216).rgb());
  // 220 - 2 = 218; rounding halves up would give 217.
  EXPECT_EQ(MotionHeatColor(0, 0.625, kLight).rgb(), QColor(218, 218, 218).rgb());
  EXPECT_EQ(MotionHeatColor(0, 0.875, kLight).rgb(), QColor(216, 216, 216).rgb());
  // Negative and non-finite strengths are the weakest colour, huge ones the strongest.
  EXPECT_EQ(MotionHeatColor(-50, -3, kLight).rgb(), QColor(220, 220, 220).rgb());
  // NaN fails every ordering comparison, so an ordinary clamp would let it through to the
  // conversion to an integer.
  EXPECT_EQ(MotionHeatColor(std::nan(""), 0, kLight).rgb(), QColor(220, 220, 220).rgb());
  // The clamp has to come before the conversion, because a value of this size does not fit an
  // integer.
  EXPECT_EQ(MotionHeatColor(1e300, 1e300, kLight).rgb(), QColor(0, 0, 0).rgb());
}

}  // namespace
}  // namespace crn
