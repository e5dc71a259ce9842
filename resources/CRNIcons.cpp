/*
 * Draws the SVG icons from the resources into pixmaps and gathers them into a QIcon. MakeIcon
 * picks the scales and calls RenderIcon for each scale in both states; RenderIcon reads the SVG
 * text, puts in the colour and lets QSvgRenderer paint it. Nothing is cached, so each call reads
 * and parses the file again.
 */
#include "resources/CRNIcons.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QSvgRenderer>
#include <set>

namespace crn {
namespace {

QString IconPath(const QString& AName) { return ":/icons/" + AName + ".svg"; }

QByteArray IconSource(const QString& AName, const std::optional<QColor>& AColor) {
  QFile file(IconPath(AName));
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray svg = file.readAll();
  // The colour goes in as text before the SVG is parsed. HexRgb has no alpha part, so a
  // translucent colour draws opaque.
  if (AColor) svg.replace("currentColor", AColor->name(QColor::HexRgb).toLatin1());
  return svg;
}

}  // namespace

bool HasIcon(const QString& AName) { return QFile::exists(IconPath(AName)); }

QPixmap RenderIcon(const QString& AName, const QSize& ADeviceSize, const std::optional<QColor>& AColor,
                   bool ADisabled) {
  QPixmap pixmap(ADeviceSize);
  pixmap.fill(Qt::transparent);
  QSvgRenderer renderer(IconSource(AName, AColor));
  // A name without a file gives an empty source, which is not valid SVG; the caller then gets a
  // fully transparent pixmap of the size asked for.
  if (!renderer.isValid()) return pixmap;
  if (!ADisabled) {
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(ADeviceSize)));
    return pixmap;
  }
  // Disabled: in grey, and faint. Only faint, it kept its colour and read
  // as enabled beside the coloured icons of the enabled commands.
  QImage image(ADeviceSize, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(ADeviceSize)));
  }
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const int grey = qGray(line[x]);
      // Scales the existing alpha, so antialiased edges stay soft: 255 becomes 120, 128 becomes
      // 60.
      line[x] = qRgba(grey, grey, grey, qAlpha(line[x]) * kDisabledIconOpacity / 255);
    }
  }
  return QPixmap::fromImage(image);
}

QIcon MakeIcon(const QString& AName, int ALogicalSize, const std::optional<QColor>& AColor) {
  // A set, so a screen at 150 percent adds no second rendering.
  std::set<int> scales = {100, 125, 150, 200};  // percent
  for (const QScreen* screen : QGuiApplication::screens())
    scales.insert(static_cast<int>(screen->devicePixelRatio() * 100 + 0.5));
  QIcon icon;
  for (int scale : scales) {
    // Rounds to the nearest pixel: 18 at 125 percent gives 23.
    const int side = (ALogicalSize * scale + 50) / 100;
    for (bool disabled : {false, true}) {
      QPixmap pixmap = RenderIcon(AName, QSize(side, side), AColor, disabled);
      pixmap.setDevicePixelRatio(scale / 100.0);
      icon.addPixmap(pixmap, disabled ? QIcon::Disabled : QIcon::Normal);
    }
  }
  return icon;
}

}  // namespace crn
