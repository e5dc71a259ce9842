#include "qtlayer/CRNCountedImage.h"

#include <cstdlib>
#include <limits>

#include "platform/GraphicsObjects.h"

namespace crn {
namespace {

// Qt calls this when the image data (shared by every copy) dies.
void ReleaseCountedPixels(void* pixels) {
  std::free(pixels);
  GraphicsObjectReleased(TGraphicsObjectKind::Image);
}

}  // namespace

QImage NewCountedImage(const QSize& size, QImage::Format format) {
  if (size.isEmpty() || format == QImage::Format_Invalid) return QImage();
  const int depth = QImage::toPixelFormat(format).bitsPerPixel();
  // Rows 32-bit aligned, as QImage requires of a buffer it is given.
  const qint64 rowBytes = (qint64(size.width()) * depth + 31) / 32 * 4;
  const qint64 bytes = rowBytes * size.height();
  if (rowBytes > std::numeric_limits<int>::max() || bytes > std::numeric_limits<qsizetype>::max() / 2) return QImage();
  void* pixels = std::malloc(static_cast<size_t>(bytes));
  if (!pixels) return QImage();
  GraphicsObjectCreated(TGraphicsObjectKind::Image);
  QImage image(static_cast<uchar*>(pixels), size.width(), size.height(), static_cast<qsizetype>(rowBytes), format,
               ReleaseCountedPixels, pixels);
  if (image.isNull()) ReleaseCountedPixels(pixels);  // Qt refused the buffer and will not call back
  return image;
}

}  // namespace crn
