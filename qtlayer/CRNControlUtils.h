#pragma once
// Helpers every custom-drawn control and window layout uses: integer scaling
// by pixels per inch, a painter over rectangles whose right and bottom edges
// lie outside them, a modulo that never goes negative, and numbers shown in
// the user's locale.
//
// Controls lay out and paint in device pixels, so their sizes are the stated
// 96-PPI sizes scaled by the control's pixels per inch exactly as written:
// PPI = round(96 x device pixel ratio). Geometry objects take the PPI as a
// plain integer; DevicePixelsPerInch and the conversions below connect them
// to a widget, whose own coordinates are logical pixels.
#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QSize>
#include <QString>
#include <cstdint>

class QWidget;

namespace crn {

// a x b / c with a 64-bit intermediate, rounded to the nearest integer with
// halves away from zero; -1 when c is 0 (as the system function does).
int MulDiv(int a, int b, int c);

// A widget's pixels per inch: round(96 x its device pixel ratio).
int DevicePixelsPerInch(const QWidget* AWidget);
int PixelsPerInchForRatio(double ADevicePixelRatio);
// A size stated at 96 PPI in device pixels at APpi: at least 1, and a PPI
// below 96 counts as 96.
int ScaleForPpi(int AValue, int APpi);
// A device size at APpi expressed at 96 PPI.
int ScaleTo96(int AValue, int APpi);

// Device pixels of a widget (its size x device pixel ratio, rounded).
QSize DeviceSize(const QWidget* AWidget);
// A logical position (mouse events) in device pixels, rounded down.
QPoint ToDevicePoint(const QPointF& ALogical, double ADevicePixelRatio);
// A device rectangle in logical coordinates, for update(QRect) and geometry.
QRect ToLogicalRect(const QRect& ADevice, double ADevicePixelRatio);

// (left, top, right, bottom), right and bottom edges outside the rectangle.
inline QRect RectLTRB(int ALeft, int ATop, int ARight, int ABottom) {
  return QRect(QPoint(ALeft, ATop), QSize(ARight - ALeft, ABottom - ATop));
}
// Empty when right <= left or bottom <= top.
inline bool IsEmptyLTRB(const QRect& ARect) { return ARect.width() <= 0 || ARect.height() <= 0; }

// Remainder in 0 .. |b| - 1 for any sign of a (wrap-around stepping).
int64_t PositiveMod(int64_t a, int64_t b);

// Lets the pending window events through until the window system has put
// AWindow on screen, then once more for its first paint. Mapping a window is
// a round trip to the X server, so one pass right after show() is often too
// early; bounded (5 s), so a window manager that never maps it stops nothing.
void WaitUntilOnScreen(QWidget& AWindow);

// Numbers shown to the user follow the locale (its decimal separator);
// files and options always use ".".
QString LocaleNumber(double AValue, int ADecimals);
// A number the user typed, read with the locale's separator; "." is also
// accepted. False when the text is not a number.
bool TryParseLocaleNumber(const QString& AText, double& AValue);

// Paints in device pixels on a painter of a widget whose coordinates are
// logical. Rectangles follow RectLTRB: a fill covers right - left columns; a
// frame's outline lies inside the rectangle; rounded corners are given by
// the diameter of their ellipse. Fonts are scaled to device pixels, so text
// keeps its logical size. Restores the painter when destroyed.
class TCRNCanvas {
 public:
  TCRNCanvas(QPainter& APainter, double ADevicePixelRatio);
  ~TCRNCanvas();
  TCRNCanvas(const TCRNCanvas&) = delete;
  TCRNCanvas& operator=(const TCRNCanvas&) = delete;

  QPainter& Painter() { return FPainter; }
  double DevicePixelRatio() const { return FRatio; }
  // A font given in logical units (as widgets hold it), drawn at device size.
  void SetFont(const QFont& AFont);

  void FillRect(const QRect& ARect, const QColor& AColor);
  // One-pixel outline along the rectangle's inner edge.
  void FrameRect(const QRect& ARect, const QColor& AColor);
  // Filled with ABrush and outlined in APen (one pixel), like FrameRect.
  void Rectangle(const QRect& ARect, const QColor& ABrush, const QColor& APen);
  void RoundRect(const QRect& ARect, int AEllipseWidth, int AEllipseHeight, const QColor& ABrush,
                 const QColor& APen);
  void Ellipse(const QRect& ARect, const QColor& ABrush, const QColor& APen);
  // A one-pixel line from (x1, y1) up to but not including (x2, y2).
  void Line(int x1, int y1, int x2, int y2, const QColor& AColor);
  // Text in a rectangle with Qt alignment flags, clipped to it.
  void Text(const QRect& ARect, int AFlags, const QString& AText, const QColor& AColor);

 private:
  QPainter& FPainter;
  double FRatio;
};

}  // namespace crn
