#pragma once
// Images the program draws into, counted as live graphics objects
// (platform/GraphicsObjects.h) from their making until the last copy
// sharing their pixels is gone.
#include <QImage>
#include <QSize>

namespace crn {

// A new image of this size and format, its pixels uninitialised like
// QImage's own; a null image (and nothing counted) for an empty size or
// when the memory cannot be had.
QImage NewCountedImage(const QSize& size, QImage::Format format);

}  // namespace crn
