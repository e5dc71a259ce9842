/*
 * Allocates zeroed pixel memory for a bitmap and carries out the operations that read and write
 * it. Allocate is the one place that obtains a buffer, and the nested deleter gives it back. The
 * row loops reach pixels through ScanLine, which maps a row counted from the top to its place in
 * memory, so the drawing code is the same for both row orders. StretchDraw resamples in two passes
 * with tables from ComputeAreaWeights. Operations that change pixels end in Modified(), so the
 * modification count tells whether the content may have changed.
 */
#include "ai/CRNBitmap.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/GraphicsObjects.h"

namespace {

// Row lengths are rounded up to this, so each row starts aligned: 10 pixels of 3 bytes take 32
// bytes, not 30.
constexpr size_t kRowAlignment = 32;
// Vector code reading or writing whole rows may run a little past the last one.
constexpr size_t kTailSlack = 64;

// Per target index: the first source index it covers and the normalised
// coverage of each source pixel from there.
struct AreaWeights {
  std::vector<int32_t> First;
  std::vector<int32_t> Offset;  // into Weight, one more entry than targets
  std::vector<float> Weight;
};

// Target index o covers the source interval from o * step to (o + 1) * step. With 5 source pixels
// and 2 targets the step is 2.5: target 0 gets weights 0.4, 0.4, 0.2 from pixel 0, target 1 gets
// 0.2, 0.4, 0.4 from pixel 2. Both lengths must be positive; the division and the clamp depend on
// it.
AreaWeights ComputeAreaWeights(int32_t sourceLength, int32_t targetLength) {
  AreaWeights w;
  w.First.resize(targetLength);
  w.Offset.resize(size_t(targetLength) + 1);
  const double step = double(sourceLength) / targetLength;
  for (int32_t o = 0; o < targetLength; ++o) {
    const double a = o * step, b = std::min<double>((o + 1) * step, sourceLength);
    int32_t first = static_cast<int32_t>(std::floor(a));
    int32_t last = std::min<int32_t>(sourceLength, static_cast<int32_t>(std::ceil(b)));
    // Rounding at the far edge must not leave a target without a source pixel, so the range is
    // kept inside the source and at least one pixel long.
    first = std::clamp(first, 0, sourceLength - 1);
    last = std::max(last, first + 1);
    w.First[o] = first;
    w.Offset[o] = static_cast<int32_t>(w.Weight.size());
    double total = 0;
    const size_t start = w.Weight.size();
    for (int32_t i = first; i < last; ++i) {
      const double cover = std::max(0.0, std::min(b, i + 1.0) - std::max(a, double(i)));
      w.Weight.push_back(static_cast<float>(cover));
      total += cover;
    }
    // Dividing by the summed coverage makes the weights add up to one, so a flat area keeps its
    // brightness. Without any coverage the pixels share equally.
    for (size_t k = start; k < w.Weight.size(); ++k)
      w.Weight[k] = total > 0 ? static_cast<float>(w.Weight[k] / total) : 1.0f / float(w.Weight.size() - start);
  }
  w.Offset[targetLength] = static_cast<int32_t>(w.Weight.size());
  return w;
}

// Clamped before narrowing, because a sum rounded just past 255 would otherwise wrap to a dark
// value.
inline uint8_t ToByte(float v) {
  const long r = std::lrint(v);
  return static_cast<uint8_t>(std::clamp<long>(r, 0, 255));
}

}  // namespace

// Each pixel buffer is one live graphics object of the process.
void TCRNBitmap::Free::operator()(uint8_t* p) const {
  // unique_ptr calls its deleter for non-null pointers only, so each release pairs with one
  // GraphicsObjectCreated in Allocate; an empty bitmap counts as no object.
  std::free(p);
  crn::GraphicsObjectReleased(crn::TGraphicsObjectKind::Bitmap);
}

TCRNBitmap::TCRNBitmap(TBitmapRowOrder rowOrder) : FRowOrder(rowOrder) {}

TCRNBitmap::TCRNBitmap(int32_t width, int32_t height, TBitmapPixelFormat format, TBitmapRowOrder rowOrder)
    : FRowOrder(rowOrder) {
  Allocate(width, height, format);
}

TCRNBitmap::~TCRNBitmap() = default;

// Negative sizes become 0, and a zero area leaves the bitmap without a buffer. The format and the
// size change together here.
void TCRNBitmap::Allocate(int32_t width, int32_t height, TBitmapPixelFormat format) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  const size_t bpp = format == pf32bit ? 4 : 3;
  const size_t rowBytes = (size_t(width) * bpp + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
  const size_t bytes = rowBytes * size_t(height);
  std::unique_ptr<uint8_t, Free> pixels;
  if (bytes > 0) {
    // The total is rounded up as well, since aligned_alloc wants a multiple of the alignment: two
    // rows of 32 bytes plus 64 of slack give 128.
    const size_t total = (bytes + kTailSlack + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    pixels.reset(static_cast<uint8_t*>(std::aligned_alloc(kRowAlignment, total)));
    if (!pixels) throw std::bad_alloc();
    crn::GraphicsObjectCreated(crn::TGraphicsObjectKind::Bitmap);
    std::memset(pixels.get(), 0, total);
  }
  // Members change only once the memory is there, so a bad_alloc leaves the old picture intact.
  // The old buffer is freed here, which invalidates row pointers taken earlier.
  FPixels = std::move(pixels);
  FWidth = width;
  FHeight = height;
  FPixelFormat = format;
  FRowBytes = rowBytes;
  Modified();
}

// Null without a buffer; otherwise y must be in 0 to Height() - 1, as it is not checked. Bottom-up
// with height 4, row 0 lies at memory row 3.
uint8_t* TCRNBitmap::ScanLine(int32_t y) {
  if (!FPixels) return nullptr;
  const size_t row = FRowOrder == TBitmapRowOrder::BottomUp ? size_t(FHeight - 1 - y) : size_t(y);
  return FPixels.get() + row * FRowBytes;
}

const uint8_t* TCRNBitmap::ScanLine(int32_t y) const { return const_cast<TCRNBitmap*>(this)->ScanLine(y); }

void TCRNBitmap::SetSize(int32_t width, int32_t height) {
  // An unchanged size keeps the buffer, its pixels and the modification count.
  if (width == FWidth && height == FHeight && FPixels) return;
  Allocate(width, height, FPixelFormat);
}

void TCRNBitmap::SetPixelFormat(TBitmapPixelFormat format) {
  if (format == FPixelFormat) return;
  // Nothing to convert yet; the format is remembered for the next SetSize.
  if (!FPixels) {
    FPixelFormat = format;
    return;
  }
  // The temporary has the same row order, so its buffer can be taken over below as it is.
  TCRNBitmap converted(FWidth, FHeight, format, FRowOrder);
  const int32_t from = BytesPerPixel(), to = converted.BytesPerPixel();
  for (int32_t y = 0; y < FHeight; ++y) {
    const uint8_t* s = ScanLine(y);
    uint8_t* d = converted.ScanLine(y);
    for (int32_t x = 0; x < FWidth; ++x, s += from, d += to) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      if (to == 4) d[3] = 255;
    }
  }
  FPixels = std::move(converted.FPixels);
  FRowBytes = converted.FRowBytes;
  FPixelFormat = format;
  Modified();
}

void TCRNBitmap::Assign(const TCRNBitmap& source) {
  if (&source == this) return;
  if (source.FWidth != FWidth || source.FHeight != FHeight || source.FPixelFormat != FPixelFormat || !FPixels)
    Allocate(source.FWidth, source.FHeight, source.FPixelFormat);
  // Only the pixel bytes of a row are copied, and row by row, because the two bitmaps may store
  // their rows in opposite order.
  const size_t bytes = size_t(FWidth) * BytesPerPixel();
  for (int32_t y = 0; y < FHeight; ++y) std::memcpy(ScanLine(y), source.ScanLine(y), bytes);
  Modified();
}

void TCRNBitmap::FillRect(int32_t left, int32_t top, int32_t right, int32_t bottom, uint8_t red, uint8_t green,
                          uint8_t blue) {
  // After clipping, a non-empty rectangle implies a buffer, so ScanLine cannot return null in the
  // loop.
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::min(right, FWidth);
  bottom = std::min(bottom, FHeight);
  if (left >= right || top >= bottom) return;
  const int32_t bpp = BytesPerPixel();
  for (int32_t y = top; y < bottom; ++y) {
    uint8_t* p = ScanLine(y) + size_t(left) * bpp;
    for (int32_t x = left; x < right; ++x, p += bpp) {
      p[0] = blue;
      p[1] = green;
      p[2] = red;
      if (bpp == 4) p[3] = 255;
    }
  }
  Modified();
}

// Drawing a bitmap onto itself is ignored, since its rows would be overwritten while still being
// read. The far edges are summed in 64 bits so that a large offset cannot overflow.
void TCRNBitmap::StretchDraw(int32_t left, int32_t top, int32_t width, int32_t height, const TCRNBitmap& source) {
  if (width <= 0 || height <= 0 || source.FWidth <= 0 || source.FHeight <= 0 || &source == this) return;
  const int32_t x0 = std::max(left, 0), x1 = static_cast<int32_t>(std::min<int64_t>(int64_t(left) + width, FWidth));
  const int32_t y0 = std::max(top, 0), y1 = static_cast<int32_t>(std::min<int64_t>(int64_t(top) + height, FHeight));
  if (x0 >= x1 || y0 >= y1) return;

  // The tables span the whole rectangle, not its visible part, so clipping does not change the
  // scale: with left = -10, target column 0 uses entry 10.
  const AreaWeights horizontal = ComputeAreaWeights(source.FWidth, width);
  const AreaWeights vertical = ComputeAreaWeights(source.FHeight, height);
  const int32_t sbpp = source.BytesPerPixel(), dbpp = BytesPerPixel();
  std::vector<float> row(size_t(source.FWidth) * 3);

  for (int32_t y = y0; y < y1; ++y) {
    // Vertical pass: the weighted sum of the source rows under this target row.
    const int32_t o = y - top;
    std::fill(row.begin(), row.end(), 0.0f);
    for (int32_t k = vertical.Offset[o]; k < vertical.Offset[o + 1]; ++k) {
      const float w = vertical.Weight[k];
      const uint8_t* s = source.ScanLine(vertical.First[o] + (k - vertical.Offset[o]));
      float* r = row.data();
      for (int32_t x = 0; x < source.FWidth; ++x, s += sbpp, r += 3) {
        r[0] += w * s[0];
        r[1] += w * s[1];
        r[2] += w * s[2];
      }
    }
    // Horizontal pass into the target pixels.
    uint8_t* d = ScanLine(y) + size_t(x0) * dbpp;
    // Source alpha plays no part; the result replaces the target pixel and is opaque.
    for (int32_t x = x0; x < x1; ++x, d += dbpp) {
      const int32_t ox = x - left;
      float b = 0, g = 0, r = 0;
      const float* src = row.data() + size_t(horizontal.First[ox]) * 3;
      for (int32_t k = horizontal.Offset[ox]; k < horizontal.Offset[ox + 1]; ++k, src += 3) {
        const float w = horizontal.Weight[k];
        b += w * src[0];
        g += w * src[1];
        r += w * src[2];
      }
      d[0] = ToByte(b);
      d[1] = ToByte(g);
      d[2] = ToByte(r);
      if (dbpp == 4) d[3] = 255;
    }
  }
  Modified();
}
