/*
 * Converts between 96-PPI sizes, logical widget coordinates and device pixels, and paints in
 * device pixels. Stated sizes go through MulDiv in integers, while widget geometry is multiplied
 * or divided by the device pixel ratio. TCRNCanvas saves the painter, cancels its scaling and
 * restores it on destruction, so other users of the painter must wait until the canvas is gone.
 * Frames and horizontal or vertical lines are built from FillRect; the curved shapes turn
 * smoothing on between their own save and restore.
 */
#include "qtlayer/CRNControlUtils.h"

#include <QCoreApplication>
#include <QLocale>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "platform/Numbers.h"

namespace crn {

void WaitUntilOnScreen(QWidget& AWindow) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    QCoreApplication::processEvents();
    if (AWindow.windowHandle() && AWindow.windowHandle()->isExposed()) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  QCoreApplication::processEvents();
}

int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  const __int128 n = static_cast<__int128>(a) * b;
  // Halves away from zero: round the magnitude, then put the sign back.
  const bool negative = (n < 0) != (c < 0);
  const __int128 an = n < 0 ? -n : n;
  const __int128 ad = c < 0 ? -static_cast<__int128>(c) : c;
  // Adding half the divisor before the truncating division rounds; both sides are doubled to stay
  // in integers. For 5 x 1 / 2 this is (10 + 2) / 4 = 3, and -5 gives -3.
  const __int128 q = (an * 2 + ad) / (ad * 2);
  // A result that does not fit is reported like a zero divisor.
  if (q > std::numeric_limits<int>::max()) return -1;
  return static_cast<int>(negative ? -q : q);
}

int PixelsPerInchForRatio(double ADevicePixelRatio) {
  return static_cast<int>(RoundHalfEven(96.0 * ADevicePixelRatio));
}

int DevicePixelsPerInch(const QWidget* AWidget) {
  return PixelsPerInchForRatio(AWidget ? AWidget->devicePixelRatioF() : 1.0);
}

// 5 at 144 PPI is 7.5 and becomes 8. Zero and negative sizes come out as 1, and so does an
// overflow, since MulDiv's -1 is raised too.
int ScaleForPpi(int AValue, int APpi) { return std::max(1, MulDiv(AValue, std::max(APpi, 96), 96)); }

// There is no lower bound of 1 here: 1 at 240 PPI is 0.4 and becomes 0.
int ScaleTo96(int AValue, int APpi) { return MulDiv(AValue, 96, std::max(APpi, 96)); }

QSize DeviceSize(const QWidget* AWidget) {
  const double r = AWidget->devicePixelRatioF();
  return QSize(static_cast<int>(RoundHalfEven(AWidget->width() * r)),
               static_cast<int>(RoundHalfEven(AWidget->height() * r)));
}

QPoint ToDevicePoint(const QPointF& ALogical, double ADevicePixelRatio) {
  // A cast alone would truncate towards zero and put -0.5, just outside the widget, into pixel 0;
  // floor gives -1.
  return QPoint(static_cast<int>(std::floor(ALogical.x() * ADevicePixelRatio)),
                static_cast<int>(std::floor(ALogical.y() * ADevicePixelRatio)));
}

QRect ToLogicalRect(const QRect& ADevice, double ADevicePixelRatio) {
  // Outward, so an update of the rectangle covers every device pixel in it.
  const int left = static_cast<int>(std::floor(ADevice.left() / ADevicePixelRatio));
  const int top = static_cast<int>(std::floor(ADevice.top() / ADevicePixelRatio));
  // Left plus width is the outer edge, whereas QRect::right() would be one less. At ratio 1.5,
  // device columns 1 to 3 give floor(0.67) = 0 and ceil(2.67) = 3.
  const int right = static_cast<int>(std::ceil((ADevice.left() + ADevice.width()) / ADevicePixelRatio));
  const int bottom = static_cast<int>(std::ceil((ADevice.top() + ADevice.height()) / ADevicePixelRatio));
  return RectLTRB(left, top, right, bottom);
}

int64_t PositiveMod(int64_t a, int64_t b) {
  if (b == 0) return 0;
  const int64_t m = std::llabs(b);
  const int64_t r = a % m;
  // The remainder takes the sign of a, so -1 modulo 5 is first -1 and then 4.
  return r < 0 ? r + m : r;
}

QString LocaleNumber(double AValue, int ADecimals) { return QLocale().toString(AValue, 'f', ADecimals); }

bool TryParseLocaleNumber(const QString& AText, double& AValue) {
  const QString text = AText.trimmed();
  bool ok = false;
  double value = QLocale().toDouble(text, &ok);
  // The user's locale goes first, so a text valid in both is read its way.
  if (!ok) value = QLocale::c().toDouble(text, &ok);
  // Infinities and NaN count as failures, and AValue keeps its old value on any failure.
  if (!ok || !std::isfinite(value)) return false;
  AValue = value;
  return true;
}

TCRNCanvas::TCRNCanvas(QPainter& APainter, double ADevicePixelRatio)
    : FPainter(APainter), FRatio(ADevicePixelRatio > 0 ? ADevicePixelRatio : 1.0) {
  FPainter.save();
  FPainter.setRenderHint(QPainter::Antialiasing, false);
  FPainter.scale(1.0 / FRatio, 1.0 / FRatio);
  // The scale above would shrink the painter's current font too, so it is set again through the
  // enlarging SetFont.
  SetFont(FPainter.font());
}

TCRNCanvas::~TCRNCanvas() { FPainter.restore(); }

void TCRNCanvas::SetFont(const QFont& AFont) {
  QFont font = AFont;
  // A QFont holds its size in pixels or in points, and the unused one reads as -1. Passing in a
  // font already scaled here would enlarge it twice.
  if (font.pixelSize() > 0) {
    font.setPixelSize(std::max(1, static_cast<int>(RoundHalfEven(font.pixelSize() * FRatio))));
  } else if (font.pointSizeF() > 0) {
    font.setPointSizeF(font.pointSizeF() * FRatio);
  }
  FPainter.setFont(font);
}

void TCRNCanvas::FillRect(const QRect& ARect, const QColor& AColor) {
  if (IsEmptyLTRB(ARect)) return;
  FPainter.fillRect(ARect, AColor);
}

void TCRNCanvas::FrameRect(const QRect& ARect, const QColor& AColor) {
  if (IsEmptyLTRB(ARect)) return;
  const int l = ARect.x(), t = ARect.y(), r = l + ARect.width(), b = t + ARect.height();
  FillRect(RectLTRB(l, t, r, t + 1), AColor);
  FillRect(RectLTRB(l, b - 1, r, b), AColor);
  // The sides leave out the rows of the top and bottom edges, so they do not paint the corners
  // again. Up to a height of 2 they are empty and FillRect drops them.
  FillRect(RectLTRB(l, t + 1, l + 1, b - 1), AColor);
  FillRect(RectLTRB(r - 1, t + 1, r, b - 1), AColor);
}

void TCRNCanvas::Rectangle(const QRect& ARect, const QColor& ABrush, const QColor& APen) {
  FillRect(ARect, ABrush);
  FrameRect(ARect, APen);
}

namespace {
// The outline of a one-pixel pen runs through pixel centres inside the rectangle.
QRectF PenRect(const QRect& ARect) {
  return QRectF(ARect.x() + 0.5, ARect.y() + 0.5, ARect.width() - 1.0, ARect.height() - 1.0);
}
}  // namespace

void TCRNCanvas::RoundRect(const QRect& ARect, int AEllipseWidth, int AEllipseHeight, const QColor& ABrush,
                           const QColor& APen) {
  if (IsEmptyLTRB(ARect)) return;
  FPainter.save();
  FPainter.setRenderHint(QPainter::Antialiasing, true);
  FPainter.setPen(Qt::NoPen);
  // The outline as the outer of two smoothed fills rather than a stroke:
  // stroking a smoothed path costs several times more on large shapes.
  const double rx = AEllipseWidth / 2.0, ry = AEllipseHeight / 2.0;
  QRectF shape(ARect);
  if (APen != ABrush) {
    FPainter.setBrush(APen);
    FPainter.drawRoundedRect(shape, rx, ry, Qt::AbsoluteSize);
    shape.adjust(1, 1, -1, -1);
  }
  // A shape at most 2 pixels wide or high has nothing left inside the outline and stays all APen.
  if (!shape.isEmpty()) {
    const double inset = APen != ABrush ? 1.0 : 0.0;
    FPainter.setBrush(ABrush);
    // The inner radius shrinks with the inset, which keeps the outline evenly wide round the
    // corners.
    FPainter.drawRoundedRect(shape, std::max(0.0, rx - inset), std::max(0.0, ry - inset), Qt::AbsoluteSize);
  }
  FPainter.restore();
}

void TCRNCanvas::Ellipse(const QRect& ARect, const QColor& ABrush, const QColor& APen) {
  if (IsEmptyLTRB(ARect)) return;
  FPainter.save();
  FPainter.setRenderHint(QPainter::Antialiasing, true);
  FPainter.setBrush(ABrush);
  FPainter.setPen(QPen(APen, 1.0));
  FPainter.drawEllipse(PenRect(ARect));
  FPainter.restore();
}

void TCRNCanvas::Line(int x1, int y1, int x2, int y2, const QColor& AColor) {
  if (x1 == x2 && y1 == y2) return;
  if (y1 == y2) {
    // The start pixel is covered in both directions and the end pixel in neither: 2 to 5 fills
    // columns 2 to 4, and 5 to 2 fills columns 3 to 5.
    FillRect(RectLTRB(std::min(x1, x2 + 1), y1, std::max(x1 + 1, x2), y1 + 1), AColor);
    return;
  }
  if (x1 == x2) {
    FillRect(RectLTRB(x1, std::min(y1, y2 + 1), x1 + 1, std::max(y1 + 1, y2)), AColor);
    return;
  }
  FPainter.save();
  FPainter.setPen(QPen(AColor, 1.0));
  FPainter.drawLine(QPointF(x1 + 0.5, y1 + 0.5), QPointF(x2 + 0.5, y2 + 0.5));
  FPainter.restore();
}

void TCRNCanvas::Text(const QRect& ARect, int AFlags, const QString& AText, const QColor& AColor) {
  if (IsEmptyLTRB(ARect)) return;
  FPainter.save();
  FPainter.setPen(AColor);
  // Intersecting keeps a clip the caller has already set, and the restore below brings it back.
  FPainter.setClipRect(ARect, Qt::IntersectClip);
  FPainter.drawText(ARect, AFlags, AText);
  FPainter.restore();
}

}  // namespace crn
