#pragma once
// A rectangle of control pixels for the geometry objects of the custom
// controls: right and bottom edges lie outside it. Plain integers, no Qt.
#include <cstdint>

struct TCRNPixelRect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;

  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
  bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
  bool Contains(int32_t x, int32_t y) const { return x >= Left && x < Right && y >= Top && y < Bottom; }
  // All four edges count as inside (hit tests of thin bars).
  bool ContainsWithEdges(int32_t x, int32_t y) const { return x >= Left && x <= Right && y >= Top && y <= Bottom; }
  bool operator==(const TCRNPixelRect&) const = default;
};
