/*
 * Turns the rows of a detector's output tensor into scored, labelled boxes in source-frame pixels.
 * Decode checks the tensor's shape, settles how the box numbers are encoded, then passes once over
 * the rows: score, class filter, box geometry, mapping back through the letterbox. The survivors
 * go to NonMaxSuppression, which also works on its own. Nothing is kept between calls; results and
 * statistics leave through reference parameters, and an early false return leaves the statistics
 * partly filled.
 */
#include "ai/YoloXPostprocessor.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/Numbers.h"
#include "platform/Threading.h"

namespace {

constexpr int kClassCount = 80;
constexpr int kAttributesUsed = 5 + kClassCount;
constexpr int64_t kAutoDetectRows = 200;
// The order is part of the contract: BuildYoloXGrid emits cells in this order and Decode pairs
// cell i with tensor row i.
constexpr int kStrides[] = {8, 16, 32};

// Rounds (halves to even) and clamps one coordinate; NaN has no place.
bool ToPixel(double value, int32_t limit, int32_t& pixel) {
  // std::clamp would let a NaN through, and converting NaN to an integer is undefined behaviour.
  if (std::isnan(value)) return false;
  value = std::clamp(value, 0.0, static_cast<double>(limit));
  pixel = static_cast<int32_t>(crn::RoundHalfEven(value));
  return true;
}

// Votes over the first 200 rows at most. For a 640 x 640 input, a box of (320, 300, 50, 80) counts
// only as inside, while (0.4, -0.2, 0.5, 1.2) counts only as raw, its width being under one pixel.
// A row can count for both or, with a NaN, for neither. A tie means already decoded.
TYoloXDecodeMode ChooseDecodeMode(std::span<const float> values, int64_t rows, int64_t attributes, int32_t width,
                                  int32_t height) {
  const double W = width;
  const double H = height;
  int64_t inside = 0;
  int64_t rawLike = 0;
  const int64_t examined = std::min(rows, kAutoDetectRows);
  for (int64_t i = 0; i < examined; ++i) {
    const float* v = values.data() + i * attributes;
    const double x = v[0], y = v[1], w = v[2], h = v[3];
    if (-W < x && x < 2 * W && -H < y && y < 2 * H && 1 < w && w < 2 * W && 1 < h && h < 2 * H) ++inside;
    if (std::fabs(x) < 32 && std::fabs(y) < 32 && std::fabs(w) < 16 && std::fabs(h) < 16) ++rawLike;
  }
  // Raw is chosen only when the row count equals the grid size, so automatic mode cannot run into
  // Decode's grid size rejection.
  if (rows == YoloXGridSize(width, height) && rawLike > inside) return ydmRawGrid;
  return ydmAlreadyDecoded;
}

// Scores that are NaN sort last, so the order stays a strict weak ordering.
float SortKey(float score) { return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score; }

}  // namespace

float SafeExp(float value) {
  // The clamp keeps the result finite: the largest value is about 4.85e8, which still fits a float
  // after multiplying by a stride of 32. A NaN passes through and is dropped later by ToPixel.
  return static_cast<float>(std::exp(std::clamp(static_cast<double>(value), -20.0, 20.0)));
}

int64_t YoloXGridSize(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  int64_t total = 0;
  // Each side is divided rounding down, exactly as the loops in BuildYoloXGrid do; the two must
  // agree. For 416 x 416 this gives 2704 + 676 + 169 = 3549.
  for (int s : kStrides) total += static_cast<int64_t>(width / s) * (height / s);
  return total;
}

std::vector<TYoloXGrid> BuildYoloXGrid(int32_t width, int32_t height) {
  std::vector<TYoloXGrid> grid;
  grid.reserve(static_cast<size_t>(YoloXGridSize(width, height)));
  if (width <= 0 || height <= 0) return grid;
  for (int s : kStrides) {
    for (int32_t y = 0; y < height / s; ++y) {
      for (int32_t x = 0; x < width / s; ++x) grid.push_back({x, y, s});
    }
  }
  return grid;
}

bool TYoloXPostprocessor::Decode(std::span<const float> values, const std::vector<int64_t>& shape,
                                 const TLetterboxInfo& letterbox, float confidenceThreshold, float nmsThreshold,
                                 TYoloXDecodeMode mode, std::vector<TObjectDetection>& detections,
                                 TYoloXPostprocessStats& stats) {
  detections.clear();
  stats = TYoloXPostprocessStats{};
  stats.DecodeModeUsed = mode;
  stats.MaxFinalClassId = -1;
  const crn::Stopwatch total = crn::Stopwatch::StartNew();

  int64_t rows = 0;
  int64_t attributes = 0;
  if (shape.size() == 3 && shape[0] == 1) {
    rows = shape[1];
    attributes = shape[2];
  } else if (shape.size() == 2) {
    rows = shape[0];
    attributes = shape[1];
  } else {
    return false;
  }
  if (rows <= 0 || rows > std::numeric_limits<int32_t>::max()) return false;
  // Stored before the remaining checks, so a rejected tensor still reports its row count. The
  // range check above makes the cast exact.
  stats.RawCandidates = static_cast<int32_t>(rows);
  if (attributes < kAttributesUsed) return false;
  // rows x attributes <= value count, without overflowing the product.
  if (static_cast<uint64_t>(attributes) > values.size() / static_cast<uint64_t>(rows)) return false;
  // The negated comparison also rejects a NaN scale. With Scale above 0, both axis scales come out
  // above 0, so the later mapping never divides by zero.
  if (!(letterbox.Scale > 0) || letterbox.OriginalWidth <= 0 || letterbox.OriginalHeight <= 0) return false;
  float sx = 0, sy = 0;
  crn::LetterboxAxisScales(letterbox, sx, sy);

  if (mode == ydmAuto) {
    const crn::Stopwatch watch = crn::Stopwatch::StartNew();
    mode = ChooseDecodeMode(values, rows, attributes, letterbox.InputWidth, letterbox.InputHeight);
    stats.DecodeModeUsed = mode;
    stats.AutoDetectMs = watch.ElapsedMilliseconds();
  }
  std::vector<TYoloXGrid> grid;
  if (mode == ydmRawGrid) {
    const crn::Stopwatch watch = crn::Stopwatch::StartNew();
    grid = BuildYoloXGrid(letterbox.InputWidth, letterbox.InputHeight);
    stats.BuildGridMs = watch.ElapsedMilliseconds();
    // The scan indexes the grid by row number, so a size mismatch has to stop here.
    if (static_cast<int64_t>(grid.size()) != rows) return false;
  }

  std::vector<TObjectDetection> candidates;
  const crn::Stopwatch scan = crn::Stopwatch::StartNew();
  for (int64_t i = 0; i < rows; ++i) {
    const float* v = values.data() + i * attributes;
    const float objectness = v[4];
    // The best class is the first index of the largest score above 0.
    int32_t bestClass = -1;
    float bestScore = 0.0f;
    bool anyNumber = false;
    const float maxScore = crn::MaxIgnoringNaN(v + 5, kClassCount, anyNumber);
    // The maximum is found first and its index afterwards. If no score is above 0, or all are NaN,
    // bestClass stays -1 and bestScore 0.
    if (maxScore > 0.0f) {
      bestScore = maxScore;
      for (int k = 0; k < kClassCount; ++k) {
        if (v[5 + k] == maxScore) {
          bestClass = k;
          break;
        }
      }
    }
    const float finalScore = static_cast<float>(static_cast<double>(objectness) * bestScore);
    if (objectness > stats.MaxObjectness) stats.MaxObjectness = objectness;
    if (bestScore > stats.MaxClassScore) stats.MaxClassScore = bestScore;
    // The maxima are updated before either filter, so a frame without detections still shows how
    // close its best row came.
    if (finalScore > stats.MaxFinalScore) {
      stats.MaxFinalScore = finalScore;
      stats.MaxFinalClassId = bestClass;
    }
    // Written so that a NaN score (a NaN objectness) never passes.
    if (!(finalScore >= confidenceThreshold)) continue;
    ++stats.CandidatesAfterConfidence;
    if (!IsSupportedObjectClass(bestClass)) continue;
    ++stats.CandidatesAfterClassFilter;

    float cx, cy, w, h;
    // Raw rows hold offsets from their cell and logarithmic sizes. For cell (10, 5) of stride 8,
    // the values (0.5, 0.25, 0.693, 0) give a centre of (84, 42) and a size of about 16 x 8.
    if (mode == ydmRawGrid) {
      const TYoloXGrid& cell = grid[static_cast<size_t>(i)];
      cx = static_cast<float>((static_cast<double>(v[0]) + cell.X) * cell.Stride);
      cy = static_cast<float>((static_cast<double>(v[1]) + cell.Y) * cell.Stride);
      w = static_cast<float>(static_cast<double>(SafeExp(v[2])) * cell.Stride);
      h = static_cast<float>(static_cast<double>(SafeExp(v[3])) * cell.Stride);
    } else {
      cx = v[0];
      cy = v[1];
      w = v[2];
      h = v[3];
    }
    const float x1 = static_cast<float>(cx - w * 0.5);
    const float y1 = static_cast<float>(cy - h * 0.5);
    const float x2 = static_cast<float>(cx + w * 0.5);
    const float y2 = static_cast<float>(cy + h * 0.5);
    TRect rect;
    // Boxes dropped here have already been counted in CandidatesAfterClassFilter.
    if (!crn::MapInputBoxToSource(x1, y1, x2, y2, letterbox, sx, sy, rect)) continue;
    candidates.push_back({bestClass, CocoClassName(bestClass), finalScore, rect});
  }
  stats.CandidateScanMs = scan.ElapsedMilliseconds();

  const crn::Stopwatch nms = crn::Stopwatch::StartNew();
  detections = NonMaxSuppression(candidates, nmsThreshold);
  stats.NmsMs = nms.ElapsedMilliseconds();
  stats.DetectionsAfterNms = static_cast<int32_t>(detections.size());
  stats.TotalMs = total.ElapsedMilliseconds();
  return true;
}

// Greedy suppression: only a kept box can suppress others. If A overlaps B by 0.6, B overlaps C by
// 0.6 and A overlaps C by 0.2, a threshold of 0.45 keeps A and C. The sort is not stable, so the
// order of equal scores is unspecified.
std::vector<TObjectDetection> TYoloXPostprocessor::NonMaxSuppression(const std::vector<TObjectDetection>& detections,
                                                                     float threshold) {
  std::vector<TObjectDetection> kept;
  if (detections.empty()) return kept;
  std::vector<TObjectDetection> sorted = detections;
  std::sort(sorted.begin(), sorted.end(), [](const TObjectDetection& a, const TObjectDetection& b) {
    return SortKey(a.Score) > SortKey(b.Score);
  });
  std::vector<bool> suppressed(sorted.size(), false);
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (suppressed[i]) continue;
    kept.push_back(sorted[i]);
    for (size_t j = i + 1; j < sorted.size(); ++j) {
      if (suppressed[j] || sorted[j].ClassId != sorted[i].ClassId) continue;
      if (crn::RectOverlap(sorted[i].Rect, sorted[j].Rect) > threshold) suppressed[j] = true;
    }
  }
  return kept;
}

namespace crn {

float RectOverlap(const TRect& a, const TRect& b) {
  // 64-bit products: the same values as 32-bit ones for frame-sized boxes,
  // and no overflow for anything larger.
  const int64_t iw = std::max<int64_t>(0, int64_t{std::min(a.Right, b.Right)} - std::max(a.Left, b.Left));
  const int64_t ih = std::max<int64_t>(0, int64_t{std::min(a.Bottom, b.Bottom)} - std::max(a.Top, b.Top));
  const int64_t intersection = iw * ih;
  const int64_t areaA = std::max<int64_t>(0, int64_t{a.Right} - a.Left) * std::max<int64_t>(0, int64_t{a.Bottom} - a.Top);
  const int64_t areaB = std::max<int64_t>(0, int64_t{b.Right} - b.Left) * std::max<int64_t>(0, int64_t{b.Bottom} - b.Top);
  const int64_t unionArea = areaA + areaB - intersection;
  // Two empty rectangles would otherwise divide zero by zero.
  if (unionArea <= 0) return 0.0f;
  return static_cast<float>(static_cast<double>(intersection) / static_cast<double>(unionArea));
}

// Two four-lane accumulators take eight values per round, so 80 scores need ten rounds; values
// past the last full eight are not read. Comparing a value with itself as ordered fails only for
// NaN, which is how anyNumber is gathered.
float MaxIgnoringNaN(const float* values, int count, bool& anyNumber) {
  // _mm_max_ps(x, m) keeps m when x is NaN, so NaN never wins.
  __m128 m0 = _mm_set1_ps(-std::numeric_limits<float>::infinity());
  __m128 m1 = m0;
  __m128 ordered = _mm_setzero_ps();
  for (int i = 0; i + 8 <= count; i += 8) {
    const __m128 x0 = _mm_loadu_ps(values + i);
    const __m128 x1 = _mm_loadu_ps(values + i + 4);
    m0 = _mm_max_ps(x0, m0);
    m1 = _mm_max_ps(x1, m1);
    ordered = _mm_or_ps(ordered, _mm_or_ps(_mm_cmpord_ps(x0, x0), _mm_cmpord_ps(x1, x1)));
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, _mm_max_ps(m0, m1));
  anyNumber = _mm_movemask_ps(ordered) != 0;
  return std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
}

void LetterboxAxisScales(const TLetterboxInfo& letterbox, float& sx, float& sy) {
  sx = letterbox.ScaleX > 0 ? letterbox.ScaleX : letterbox.Scale;
  sy = letterbox.ScaleY > 0 ? letterbox.ScaleY : letterbox.Scale;
}

bool MapInputBoxToSource(float x1, float y1, float x2, float y2, const TLetterboxInfo& letterbox, float sx,
                         float sy, TRect& rect) {
  const int32_t maxX = letterbox.OriginalWidth - 1;
  const int32_t maxY = letterbox.OriginalHeight - 1;
  // For a 1920 x 1080 frame with scale 1/3 and PadY 140, input y 320 becomes (320 - 140) * 3 =
  // 540. The limit is the last pixel index, so an x of 640 maps to 1920 and is clamped to 1919.
  if (!ToPixel((static_cast<double>(x1) - letterbox.PadX) / sx, maxX, rect.Left) ||
      !ToPixel((static_cast<double>(y1) - letterbox.PadY) / sy, maxY, rect.Top) ||
      !ToPixel((static_cast<double>(x2) - letterbox.PadX) / sx, maxX, rect.Right) ||
      !ToPixel((static_cast<double>(y2) - letterbox.PadY) / sy, maxY, rect.Bottom)) {
    return false;
  }
  // A box lying wholly in the padding has both edges clamped to the same border, and is rejected
  // here.
  return rect.Left < rect.Right && rect.Top < rect.Bottom;
}

}  // namespace crn
