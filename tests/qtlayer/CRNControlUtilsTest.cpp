/*
 * Pins down the arithmetic and drawing helpers for controls: rounding, scaling from 96 pixels per
 * inch, device and logical coordinates, locale numbers and canvas shapes. The arithmetic is
 * checked by tables of inputs and results. Drawing goes through Paint, which runs a callback on a
 * small white image and returns it, so that single pixels can be compared.
 */
#include "qtlayer/CRNControlUtils.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLocale>
#include <QPainter>
#include <climits>

namespace crn {
namespace {

// The result is a * b / c to the nearest integer: 5 * 1 / 2 = 2.5 gives 3, -2.5 gives -3, and 100
// * 96 / 144 = 66.67 gives 67. A zero divisor and a result beyond int both give -1, which a caller
// cannot tell from a true -1.
TEST(CRNControlUtils, MulDivRoundsHalvesAwayFromZero) {
  struct Case {
    int a, b, c, expected;
  } cases[] = {
      {5, 1, 2, 3},      {-5, 1, 2, -3},   {5, -1, 2, -3},  {-5, -1, 2, 3},   {7, 1, 3, 2},
      {8, 1, 3, 3},      {232, 144, 96, 348}, {100, 96, 144, 67}, {1, 1, 0, -1},
      {INT_MAX, INT_MAX, INT_MAX, INT_MAX},  // the 64-bit intermediate does not overflow
      {INT_MAX, 4, 2, -1},                    // a result that does not fit
  };
  for (const Case& c : cases) EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.expected) << c.a << "*" << c.b << "/" << c.c;
}

TEST(CRNControlUtils, ScalingByPixelsPerInch) {
  EXPECT_EQ(PixelsPerInchForRatio(1.0), 96);
  EXPECT_EQ(PixelsPerInchForRatio(1.25), 120);
  EXPECT_EQ(PixelsPerInchForRatio(1.5), 144);
  EXPECT_EQ(PixelsPerInchForRatio(2.0), 192);
  // Each result is value * ppi / 96, rounded: 3 at 120 is 3.75 and gives 4, 1 at 120 is 1.25 and
  // gives 1. Zero does not stay zero, because the result is held to at least 1.
  struct Case {
    int value, ppi, expected;
  } cases[] = {
      {232, 96, 232}, {232, 144, 348}, {7, 144, 11},  // 10.5 rounds away from zero
      {0, 144, 1},    {-4, 96, 1},                   // at least 1
      {10, 72, 10},                                   // below 96 counts as 96
      {3, 120, 4},    {1, 120, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ScaleForPpi(c.value, c.ppi), c.expected) << c.value << " @" << c.ppi;
  // The way back, value * 96 / ppi: 348 at 144 returns to the 232 it was scaled from.
  EXPECT_EQ(ScaleTo96(348, 144), 232);
  EXPECT_EQ(ScaleTo96(100, 144), 67);
}

TEST(CRNControlUtils, DeviceAndLogicalCoordinates) {
  // Points round down, not toward zero: 3.9 * 1.5 = 5.85 gives 5, and -0.2 gives -1, so a point
  // just left of the origin does not land on pixel 0.
  EXPECT_EQ(ToDevicePoint(QPointF(10.0, 3.9), 1.5), QPoint(15, 5));
  EXPECT_EQ(ToDevicePoint(QPointF(-0.2, 0), 1.0), QPoint(-1, 0));
  // Outward, so every device pixel is covered: device 15..19 -> logical 10..13.
  EXPECT_EQ(ToLogicalRect(RectLTRB(15, 15, 20, 16), 1.5), RectLTRB(10, 10, 14, 11));
  EXPECT_TRUE(IsEmptyLTRB(RectLTRB(5, 0, 5, 10)));
  EXPECT_TRUE(IsEmptyLTRB(RectLTRB(6, 0, 5, 10)));
  EXPECT_FALSE(IsEmptyLTRB(RectLTRB(4, 0, 5, 1)));
}

// The remainder is never negative, even for a negative divisor: -4 % 3 is -1 in C++, here 2. A
// zero divisor gives 0 instead of a division by zero.
TEST(CRNControlUtils, PositiveModWrapsNegativeValues) {
  struct Case {
    int64_t a, b, expected;
  } cases[] = {{7, 3, 1}, {-1, 3, 2}, {-3, 3, 0}, {-4, 3, 2}, {5, -3, 2}, {0, 5, 0}, {4, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(PositiveMod(c.a, c.b), c.expected) << c.a << " mod " << c.b;
}

TEST(CRNControlUtils, NumbersFollowTheLocaleOnlyOnScreen) {
  // The default locale belongs to the whole process, so it is kept here and put back at the end.
  // The checks between are EXPECTs, which do not return early and skip that.
  const QLocale before;
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(LocaleNumber(48.0, 1), QString("48,0"));
  double v = 0;
  EXPECT_TRUE(TryParseLocaleNumber(" 12,5 ", v));
  EXPECT_DOUBLE_EQ(v, 12.5);
  EXPECT_TRUE(TryParseLocaleNumber("7.25", v));  // a typed "." is still understood
  EXPECT_DOUBLE_EQ(v, 7.25);
  EXPECT_FALSE(TryParseLocaleNumber("abc", v));
  EXPECT_FALSE(TryParseLocaleNumber("", v));
  QLocale::setDefault(QLocale::c());
  EXPECT_EQ(LocaleNumber(48.0, 1), QString("48.0"));
  QLocale::setDefault(before);
}

// Pixels of an image painted through the canvas at a device pixel ratio.
QImage Paint(double ARatio, const std::function<void(TCRNCanvas&)>& AFn) {
  QImage image(40, 40, QImage::Format_RGB32);
  image.fill(Qt::white);
  image.setDevicePixelRatio(ARatio);
  QPainter painter(&image);
  {
    // The canvas gets the ratio set on the image, so the callbacks can give device pixels, the
    // unit QImage::pixel reads. It goes out of scope before the painter is ended.
    TCRNCanvas canvas(painter, ARatio);
    AFn(canvas);
  }
  painter.end();
  return image;
}

TEST(CRNControlUtils, CanvasRectanglesLeaveTheRightAndBottomEdgeOut) {
  // The same pixels are expected at each ratio; at 1.5 most edges fall on fractions of a logical
  // unit.
  for (double ratio : {1.0, 1.5, 2.0}) {
    SCOPED_TRACE(ratio);
    const QImage fill = Paint(ratio, [](TCRNCanvas& c) { c.FillRect(RectLTRB(2, 3, 10, 8), Qt::red); });
    EXPECT_EQ(fill.pixel(2, 3), qRgb(255, 0, 0));
    EXPECT_EQ(fill.pixel(9, 7), qRgb(255, 0, 0));
    EXPECT_EQ(fill.pixel(10, 7), qRgb(255, 255, 255));
    EXPECT_EQ(fill.pixel(9, 8), qRgb(255, 255, 255));
    EXPECT_EQ(fill.pixel(1, 3), qRgb(255, 255, 255));

    const QImage frame =
        Paint(ratio, [](TCRNCanvas& c) { c.Rectangle(RectLTRB(2, 2, 12, 9), Qt::green, Qt::blue); });
    EXPECT_EQ(frame.pixel(2, 2), qRgb(0, 0, 255));
    EXPECT_EQ(frame.pixel(11, 8), qRgb(0, 0, 255));
    EXPECT_EQ(frame.pixel(12, 8), qRgb(255, 255, 255));
    EXPECT_EQ(frame.pixel(6, 5), qRgb(0, 255, 0));

    const QImage line = Paint(ratio, [](TCRNCanvas& c) {
      c.Line(3, 20, 9, 20, Qt::black);
      // Drawn upwards, the line still includes its start and leaves out its end: rows 5, 4 and 3.
      c.Line(30, 5, 30, 2, Qt::black);
    });
    EXPECT_EQ(line.pixel(3, 20), qRgb(0, 0, 0));
    EXPECT_EQ(line.pixel(8, 20), qRgb(0, 0, 0));
    EXPECT_EQ(line.pixel(9, 20), qRgb(255, 255, 255));
    EXPECT_EQ(line.pixel(30, 5), qRgb(0, 0, 0));
    EXPECT_EQ(line.pixel(30, 3), qRgb(0, 0, 0));
    EXPECT_EQ(line.pixel(30, 2), qRgb(255, 255, 255));
  }
}

// A diameter of 12 means corners of radius 6, so the top edge is straight around x = 15 while
// pixel (0, 0) stays white.
TEST(CRNControlUtils, CanvasRoundRectCornersFollowTheEllipseDiameter) {
  const QImage image =
      Paint(1.0, [](TCRNCanvas& c) { c.RoundRect(RectLTRB(0, 0, 30, 20), 12, 12, Qt::red, Qt::red); });
  EXPECT_EQ(image.pixel(15, 10), qRgb(255, 0, 0));
  EXPECT_EQ(image.pixel(15, 0), qRgb(255, 0, 0));   // the straight top edge
  EXPECT_EQ(image.pixel(0, 0), qRgb(255, 255, 255));  // cut corner
  EXPECT_EQ(image.pixel(30, 10), qRgb(255, 255, 255));
}

}  // namespace
}  // namespace crn
