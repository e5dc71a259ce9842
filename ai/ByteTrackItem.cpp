/*
 * Holds the state of one tracked object and judges from its history whether it really moves. For a
 * frame, PredictTo brings the filter to the frame's time, then ApplyDetection records a match or
 * MarkMissed ages the track; once the track is removed, all three leave it unchanged.
 * ApplyDetection extends the lists of steps, centres, heights and areas, and the motion tests read
 * only what was observed, not the filter's predictions. Medians of three keep a single bad box
 * from deciding the size and route measures.
 */
#include "ai/ByteTrackItem.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint32_t kAgileClassMask = 0x1000B;  // 0 person, 1 bicycle, 3 motorcycle, 16 dog

// Predictions over long gaps are split into steps no longer than this, so no
// part of the gap is lost to the filter's one-second clamp.
constexpr double kMaxPredictStepSeconds = 0.25;

double PointDistance(const TPointF& a, const TPointF& b) {
  const double dx = double(a.X) - double(b.X);
  const double dy = double(a.Y) - double(b.Y);
  return std::sqrt(dx * dx + dy * dy);
}

float RectHeightStored(const TRectF& rect) { return static_cast<float>(double(rect.Bottom) - double(rect.Top)); }

float RectAreaStored(const TRectF& rect) {
  return static_cast<float>((double(rect.Right) - double(rect.Left)) * (double(rect.Bottom) - double(rect.Top)));
}

// Heights 50, 49, 52, 60, 61, 59 have edge medians 50 and 60 and give 20. With three values or
// fewer both medians see the same values, so the change is 0.
double ChangePercent(const std::vector<float>& values) {
  const double first = EdgeMedian(values, false);
  const double last = EdgeMedian(values, true);
  if (first <= 0.001) return 0;
  return (last - first) * 100 / first;
}

}  // namespace

// The range check comes first because shifting a 32-bit value by a negative amount or by 32 and
// more is undefined. Class 3 shifts the mask to 0x2001, whose low bit is set; class 2 gives
// 0x4002, whose low bit is not.
bool IsAgileClassId(int32_t classId) {
  return classId >= 0 && classId <= 31 && ((kAgileClassMask >> classId) & 1u) != 0;
}

float Median3(float a, float b, float c) {
  const double x = a, y = b, z = c;
  if (x > y) {
    if (y > z) return b;
    return x > z ? c : a;
  }
  if (x > z) return a;
  return y > z ? c : b;
}

// Median of up to three values at one end of the list; of two values it is the smaller, and an
// empty list gives 0.
float EdgeMedian(const std::vector<float>& values, bool fromEnd) {
  if (values.empty()) return 0;
  const size_t count = std::min<size_t>(values.size(), 3);
  float picked[3];
  const size_t first = fromEnd ? values.size() - count : 0;
  for (size_t i = 0; i < count; ++i) picked[i] = values[first + i];
  std::sort(picked, picked + count, [](float a, float b) { return double(a) < double(b); });
  return picked[(count - 1) / 2];
}

// Seeds the centre, height and area lists but no step, as a step needs two observations. A minimum
// of one hit or less confirms the track at once.
TByteTrackItem::TByteTrackItem(int32_t trackId, const TByteTrackDetection& detection, int64_t frameTimeMs,
                               int32_t minimumHits)
    : FTrackId(trackId),
      FClassId(detection.ClassId),
      FClassName(detection.ClassName),
      FState(minimumHits <= 1 ? TByteTrackState::btsConfirmed : TByteTrackState::btsTentative),
      FFirstFrameTimeMs(frameTimeMs),
      FLastFrameTimeMs(frameTimeMs),
      FLastPredictTimeMs(frameTimeMs),
      FFirstRect(detection.Rect),
      FLastRect(detection.Rect),
      FLastScore(detection.Score),
      FRepresentativeScore(detection.Score),
      FFirstCenter(RectCenterF(detection.Rect)),
      FLastCenter(FFirstCenter),
      FKalman(detection.Rect) {
  FObservedCenters.push_back(FFirstCenter);
  FObservedHeights.push_back(RectHeightStored(detection.Rect));
  FObservedAreas.push_back(RectAreaStored(detection.Rect));
}

// A time at or before the last prediction changes nothing, so repeated calls for one frame add no
// extra noise. A gap of 0.6 s runs as steps of 0.25, 0.25 and 0.1 s.
void TByteTrackItem::PredictTo(int64_t frameTimeMs) {
  if (FState == TByteTrackState::btsRemoved || frameTimeMs <= FLastPredictTimeMs) return;
  double remaining = std::max(0.0, double(frameTimeMs - FLastPredictTimeMs) / 1000.0);
  // The tolerance stops a rounding remainder from causing one more step, which would add the noise
  // of a full 1/30 s.
  while (remaining > 0.000001) {
    const double step = std::min(kMaxPredictStepSeconds, remaining);
    FKalman.Predict(step);
    remaining -= step;
  }
  FLastPredictTimeMs = frameTimeMs;
}

// An invalid rectangle leaves the whole track as it was, hits and state included. The filter is
// corrected at whatever time it was last predicted to, so PredictTo has to come first.
void TByteTrackItem::ApplyDetection(const TByteTrackDetection& detection, int64_t frameTimeMs, int32_t minimumHits) {
  if (FState == TByteTrackState::btsRemoved || !IsValidRectF(detection.Rect)) return;
  FKalman.Update(detection.Rect);

  const TPointF center = RectCenterF(detection.Rect);
  // Measured from the previous observed centre, so FLastCenter may only be replaced after this.
  const float dx = static_cast<float>(double(center.X) - double(FLastCenter.X));
  const float dy = static_cast<float>(double(center.Y) - double(FLastCenter.Y));
  const float distance = static_cast<float>(std::sqrt(double(dx) * dx + double(dy) * dy));
  // Skipping a non-finite step keeps both step lists equally long and the travelled path finite.
  if (std::isfinite(distance)) {
    FStepVectors.push_back(TPointF{dx, dy});
    FStepDistances.push_back(distance);
    FPathTravelPixels += distance;
  }
  FObservedHeights.push_back(RectHeightStored(detection.Rect));
  FObservedAreas.push_back(RectAreaStored(detection.Rect));
  FObservedCenters.push_back(center);

  FLastCenter = center;
  FLastRect = detection.Rect;
  FLastScore = detection.Score;
  FRepresentativeScore = std::max(FRepresentativeScore, detection.Score);
  if (FClassName.empty() && !detection.ClassName.empty()) FClassName = detection.ClassName;
  if (frameTimeMs >= FLastFrameTimeMs) FLastFrameTimeMs = frameTimeMs;

  FHits += 1;
  // The state follows from the hit count alone, so a lost track with enough hits is confirmed
  // again by its next match.
  FState = FHits >= std::max(1, minimumHits) ? TByteTrackState::btsConfirmed : TByteTrackState::btsTentative;
}

// A tentative track is removed at its first miss. With a window of 800 ms, a track last seen at
// 1000 is still lost at 1800 and removed at 1801.
void TByteTrackItem::MarkMissed(int64_t frameTimeMs, int32_t lostWindowMs) {
  if (FState == TByteTrackState::btsRemoved) return;
  if (FState == TByteTrackState::btsTentative) {
    FState = TByteTrackState::btsRemoved;
    return;
  }
  if (frameTimeMs >= FLastFrameTimeMs && frameTimeMs - FLastFrameTimeMs > std::max<int64_t>(1, lostWindowMs)) {
    FState = TByteTrackState::btsRemoved;
  } else {
    FState = TByteTrackState::btsLost;
  }
}

double TByteTrackItem::NetDisplacementPixels() const { return PointDistance(FFirstCenter, FLastCenter); }

// Largest distance between any two smoothed centres, so an object that goes out and returns still
// shows its full reach. X values 0, 100, 2, 3 smooth to 2 and 3, and the outlier vanishes. Three
// centres leave one smoothed point and a span of 0. The pair loop grows with the square of the
// observations.
double TByteTrackItem::RouteSpanPixels() const {
  const size_t n = FObservedCenters.size();
  if (n < 2) return 0;
  if (n == 2) return PointDistance(FObservedCenters[0], FObservedCenters[1]);
  std::vector<TPointF> smoothed(n - 2);
  for (size_t i = 0; i + 2 < n; ++i) {
    const TPointF& a = FObservedCenters[i];
    const TPointF& b = FObservedCenters[i + 1];
    const TPointF& c = FObservedCenters[i + 2];
    smoothed[i] = TPointF{Median3(a.X, b.X, c.X), Median3(a.Y, b.Y, c.Y)};
  }
  double span = 0;
  for (size_t i = 0; i < smoothed.size(); ++i) {
    for (size_t j = i + 1; j < smoothed.size(); ++j) span = std::max(span, PointDistance(smoothed[i], smoothed[j]));
  }
  return span;
}

double TByteTrackItem::HeightChangePercent() const { return ChangePercent(FObservedHeights); }

double TByteTrackItem::AreaChangePercent() const { return ChangePercent(FObservedAreas); }

// Detects motion along the viewing direction by steady growth or shrinkage of the box. Height and
// area must change in the same direction, by enough, and without much going back and forth. The
// step minimum at the end means that at least five heights are needed.
bool TByteTrackItem::IsDepthMoving(int32_t minimumFrames, float minimumFrameTravelPercent) const {
  if (FState == TByteTrackState::btsTentative) return false;
  if (FHits < std::max(3, minimumFrames)) return false;
  if (FObservedHeights.size() < 3) return false;
  if (!IsAgileClassId(FClassId) && FRepresentativeScore < 0.75) return false;

  const double hf = EdgeMedian(FObservedHeights, false), hl = EdgeMedian(FObservedHeights, true);
  const double af = EdgeMedian(FObservedAreas, false), al = EdgeMedian(FObservedAreas, true);
  if (hf <= 0.001 || hl <= 0.001 || af <= 0.001 || al <= 0.001) return false;

  const size_t k = FObservedHeights.size() - 2;
  std::vector<float> s(k);
  for (size_t i = 0; i < k; ++i) s[i] = Median3(FObservedHeights[i], FObservedHeights[i + 1], FObservedHeights[i + 2]);

  // The ends of s equal the edge medians checked above, so neither the division nor the logarithm
  // meets a zero. A product of 0 or less means that height and area disagree or one did not
  // change.
  const double hLog = std::log(double(s[k - 1]) / double(s[0]));
  const double aLog = std::log(al / af);
  if (!std::isfinite(hLog) || !std::isfinite(aLog) || hLog * aLog <= 0) return false;

  // Compared with logarithms times 100, so the floor of 15 means growth by about 16 percent or
  // shrinkage by about 14.
  const double threshold = std::max(15.0, std::max(0.0, double(minimumFrameTravelPercent)));
  if (std::fabs(hLog) * 100 < threshold || std::fabs(aLog) * 100 < threshold) return false;

  double sum = 0;
  int64_t steps = 0, same = 0;
  for (size_t j = 1; j < k; ++j) {
    if (s[j - 1] > 0.001 && s[j] > 0.001) {
      const double d = std::log(double(s[j]) / double(s[j - 1]));
      sum += std::fabs(d);
      if (std::fabs(d) >= 0.0025) {
        ++steps;
        if (d * hLog > 0) ++same;
      }
    }
  }
  if (sum <= 0.000001) return false;
  // Steady change gives a ratio of 1, wavering brings it towards 0. Smoothed heights 100, 110,
  // 105, 125 have a net logarithm of 0.223 over a sum of 0.316, a ratio of 0.71; two of three
  // steps go the right way, which meets the required ceil(1.8) = 2.
  return std::fabs(hLog) / sum >= 0.55 && steps >= std::max<int64_t>(2, int64_t(k + 1) / 2) &&
         double(same) >= std::ceil(double(steps) * 0.6);
}

// Depth motion alone is enough; otherwise the travel across the image must pass every test in the
// final condition.
bool TByteTrackItem::IsMoving(int32_t frameWidth, int32_t frameHeight, int32_t minimumFrames,
                              float minimumFrameTravelPercent, float minimumObjectTravel) const {
  if (FState == TByteTrackState::btsTentative) return false;
  if (FHits < std::max(3, minimumFrames)) return false;
  if (IsDepthMoving(minimumFrames, minimumFrameTravelPercent)) return true;

  const double p = minimumFrameTravelPercent;
  // Travel is measured against the object's own first size: a 30x40 box has a diagonal of 50, so a
  // path of 60 pixels counts as 120 percent.
  const double diag = std::max(1.0, RectDiagonalF(FFirstRect));
  const double path = FPathTravelPixels;
  const double span = RouteSpanPixels();
  const double pathPct = path * 100 / diag;
  const double spanPct = span * 100 / diag;
  const double side = std::max(1.0, double(std::max(frameWidth, frameHeight)));
  const double spanFramePct = span * 100 / side;
  const double straightness = path > 0.001 ? span * 100 / path : 0;

  const bool agile = IsAgileClassId(FClassId);
  const double minimumPath = agile ? 20 : 40;
  // minimumObjectTravel is a fraction, so 0.5 demands a straightness of 50; agile classes ignore
  // it.
  double minimumStraightness = agile ? 25 : std::max(40.0, double(minimumObjectTravel) * 100);
  const double minimumSpanFraction = agile ? 0.25 : 0.4;
  const double requiredCoherence = agile ? 0.5 : 0.65;

  if (FStepDistances.empty() || FStepVectors.empty()) return false;
  const size_t n = FStepDistances.size();
  std::vector<float> sorted = FStepDistances;
  std::sort(sorted.begin(), sorted.end(), [](float a, float b) { return double(a) < double(b); });
  const double medianStep = sorted[(n - 1) / 2];

  // Consecutive counted steps whose direction turns by less than ~104.5
  // degrees are coherent: a walker keeps heading on, jitter flips back.
  int64_t counted = 0, pairs = 0, coherent = 0;
  const size_t stepCount = std::min(n, FStepVectors.size());
  size_t previous = 0;
  for (size_t i = 0; i < stepCount; ++i) {
    // Steps under 3 pixels are passed over without moving previous, so the next turn is measured
    // against the last counted step. It also keeps the cosine's divisor above zero.
    if (FStepDistances[i] < 3) continue;
    ++counted;
    if (counted > 1) {
      ++pairs;
      const TPointF& a = FStepVectors[previous];
      const TPointF& b = FStepVectors[i];
      const double dot = double(a.X) * b.X + double(a.Y) * b.Y;
      const double cosine = dot / (double(FStepDistances[previous]) * FStepDistances[i]);
      if (cosine >= -0.25) ++coherent;
    }
    previous = i;
  }
  const double coherence = pairs > 0 ? double(coherent) / double(pairs) : 0.0;

  // Long, steady, coherent travel lowers a stricter straightness demand to 40, so a
  // minimumObjectTravel of 0.7 no longer asks for 70.
  if (!agile && medianStep >= 5 && double(counted) >= std::max(6.0, std::ceil(double(n) * 0.7)) &&
      coherence >= 0.8 && spanPct >= 50 && spanFramePct >= 1) {
    minimumStraightness = std::min(minimumStraightness, 40.0);
  }

  // With ten steps, at least five must count. Five counted steps make four pairs, of which
  // ceil(2.6) = 3 must be coherent, or 2 for an agile class.
  return path >= minimumPath && pathPct >= std::max(0.0, p) && spanPct >= std::max(2.0, p * 0.5) &&
         spanFramePct >= 0.25 && straightness >= minimumStraightness && span >= path * minimumSpanFraction &&
         medianStep >= 3 && counted >= std::max<int64_t>(3, int64_t(n + 1) / 2) && pairs > 0 &&
         double(coherent) >= std::ceil(double(pairs) * requiredCoherence);
}
