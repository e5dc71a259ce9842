#pragma once
// A small device-independent bitmap: 24-bit BGR or 32-bit BGRA pixels in
// rows that are stored bottom-up by default (row 0 is the last row in memory,
// so the distance from row 0 to row 1 is negative), with the few canvas
// operations the bitmap preprocessing path needs: fill a rectangle and draw
// another bitmap stretched with an area filter.
#include <cstddef>
#include <cstdint>
#include <memory>

enum TBitmapPixelFormat : int32_t { pf24bit, pf32bit };

enum class TBitmapRowOrder { BottomUp, TopDown };

class TCRNBitmap {
 public:
  explicit TCRNBitmap(TBitmapRowOrder rowOrder = TBitmapRowOrder::BottomUp);
  TCRNBitmap(int32_t width, int32_t height, TBitmapPixelFormat format,
             TBitmapRowOrder rowOrder = TBitmapRowOrder::BottomUp);
  ~TCRNBitmap();
  TCRNBitmap(const TCRNBitmap&) = delete;
  TCRNBitmap& operator=(const TCRNBitmap&) = delete;

  int32_t Width() const { return FWidth; }
  int32_t Height() const { return FHeight; }
  TBitmapPixelFormat PixelFormat() const { return FPixelFormat; }
  int32_t BytesPerPixel() const { return FPixelFormat == pf32bit ? 4 : 3; }
  TBitmapRowOrder RowOrder() const { return FRowOrder; }

  // Converts the pixels (a 32-bit bitmap gets opaque alpha).
  void SetPixelFormat(TBitmapPixelFormat format);
  // New size; the pixels become black.
  void SetSize(int32_t width, int32_t height);
  // A copy of the other bitmap's size, format and pixels (the row order of
  // this bitmap stays).
  void Assign(const TCRNBitmap& source);

  // Start of row y (0 at the top); rows are 32-byte aligned.
  uint8_t* ScanLine(int32_t y);
  const uint8_t* ScanLine(int32_t y) const;

  // Canvas: fills the rectangle (right and bottom exclusive, clipped).
  void FillRect(int32_t left, int32_t top, int32_t right, int32_t bottom, uint8_t red, uint8_t green, uint8_t blue);
  // Draws `source` resized into the rectangle at (left, top) of the given
  // size with an area filter (each target pixel is the coverage-weighted
  // mean of the source pixels under it); clipped to this bitmap.
  void StretchDraw(int32_t left, int32_t top, int32_t width, int32_t height, const TCRNBitmap& source);

  // Marks the pixels as changed behind the bitmap's back (direct row writes).
  void Modified() { ++FModifications; }
  uint64_t Modifications() const { return FModifications; }

 private:
  struct Free {
    void operator()(uint8_t* p) const;
  };
  void Allocate(int32_t width, int32_t height, TBitmapPixelFormat format);

  int32_t FWidth = 0;
  int32_t FHeight = 0;
  TBitmapPixelFormat FPixelFormat = pf24bit;
  TBitmapRowOrder FRowOrder;
  size_t FRowBytes = 0;
  std::unique_ptr<uint8_t, Free> FPixels;
  uint64_t FModifications = 0;
};
