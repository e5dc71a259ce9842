#pragma once
// Rectangles and points in source-frame pixels (x to the right, y downwards),
// stored as 32-bit floats. Whoever computes on them widens to double and
// stores results back rounded to float.

struct TRectF {
  float Left = 0;
  float Top = 0;
  float Right = 0;
  float Bottom = 0;
  bool operator==(const TRectF&) const = default;
};

struct TPointF {
  float X = 0;
  float Y = 0;
  bool operator==(const TPointF&) const = default;
};
