#pragma once
// Decoding of the single YOLOX output tensor into detections in source-frame
// pixels, and the class-aware non-maximum suppression that the other
// anchor-based decoder shares.
#include <cstdint>
#include <span>
#include <vector>

#include "ai/ObjectDetectionTypes.h"

// One anchor cell of the YOLOX grid.
struct TYoloXGrid {
  int32_t X = 0;
  int32_t Y = 0;
  int32_t Stride = 0;
};

// e to the power of the value clamped to -20 .. 20.
float SafeExp(float value);

// Cells of the strides 8, 16 and 32 for a W x H input (8400 for 640 x 640);
// 0 when either side is 0 or less.
int64_t YoloXGridSize(int32_t width, int32_t height);
// The cells in output row order: stride by stride, row by row, column by column.
std::vector<TYoloXGrid> BuildYoloXGrid(int32_t width, int32_t height);

class TYoloXPostprocessor {
 public:
  // Rows of [1, N, A] or [N, A] with A >= 85 (box, objectness, 80 class
  // scores). False on a bad shape, too few values, a bad letterbox, or a raw
  // grid whose size differs from N; a decode that finds nothing is true.
  static bool Decode(std::span<const float> values, const std::vector<int64_t>& shape,
                     const TLetterboxInfo& letterbox, float confidenceThreshold, float nmsThreshold,
                     TYoloXDecodeMode mode, std::vector<TObjectDetection>& detections,
                     TYoloXPostprocessStats& stats);

  // Highest score first; a box suppresses later boxes of its own class whose
  // overlap with it is strictly above the threshold. The input is not changed.
  static std::vector<TObjectDetection> NonMaxSuppression(const std::vector<TObjectDetection>& detections,
                                                         float threshold);
};

namespace crn {

// Intersection over union of two integer rectangles; 0 when the union is empty.
float RectOverlap(const TRect& a, const TRect& b);

// Maps a box in model-input pixels back through the letterbox (axis scales sx,
// sy, the pads of the letterbox) to source pixels, rounding halves to even and
// clamping into the frame. False when the result is empty (or a coordinate is
// NaN), so the box gives no detection.
bool MapInputBoxToSource(float x1, float y1, float x2, float y2, const TLetterboxInfo& letterbox, float sx,
                         float sy, TRect& rect);

// The largest of `count` values (a multiple of 8), NaN ignored; `anyNumber`
// tells whether any value was not NaN (else the result is -infinity).
float MaxIgnoringNaN(const float* values, int count, bool& anyNumber);

// The letterbox's axis scales, each replaced by Scale when 0 or less.
void LetterboxAxisScales(const TLetterboxInfo& letterbox, float& sx, float& sy);

}  // namespace crn
