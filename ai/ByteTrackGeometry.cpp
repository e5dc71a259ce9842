/*
 * Measures float rectangles, names the tracker's enumeration values as text and does the
 * arithmetic of a Kalman filter. A filter starts from one rectangle; Predict carries its mean and
 * covariance forward in time, and Update pulls both towards an observed rectangle. Update and
 * GatingDistance go through the same projection and 4x4 inverse, so a candidate is gated with the
 * covariance that would later weigh its correction. Both read the state as it stands, so Predict
 * has to bring it to the frame's time first.
 */
#include "ai/ByteTrackGeometry.h"

#include <algorithm>
#include <cmath>

namespace {

// 0.1 squared in doubles (one unit in the last place above 0.01): the
// variance of the aspect measurement and of its initial state.
const double kAspectVariance = 0.1 * 0.1;

constexpr double kMinPivot = 1e-12;
// Floor for the covariance diagonal after a correction, where rounding could otherwise leave a
// zero or negative variance.
constexpr double kMinVariance = 1e-9;

double Clamp(double value, double low, double high) { return std::min(high, std::max(low, value)); }

}  // namespace

std::string ByteTrackerKindToText(TByteTrackerKind) { return "bytetrack-kalman"; }

TByteTrackerKind TextToByteTrackerKind(const std::string&) { return TByteTrackerKind::btkByteTrackKalman; }

// Switching on the integer lets a value outside the enumeration fall through to "removed".
std::string ByteTrackStateToText(TByteTrackState state) {
  switch (static_cast<int32_t>(state)) {
    case 0:
      return "tentative";
    case 1:
      return "confirmed";
    case 2:
      return "lost";
    default:
      return "removed";
  }
}

bool IsFiniteDouble(double value) { return std::isfinite(value); }

// Edges must be strictly ordered, so a rectangle of zero width or height is invalid, as is one
// with a side of a million pixels or more.
bool IsValidRectF(const TRectF& rect) {
  const double l = rect.Left, t = rect.Top, r = rect.Right, b = rect.Bottom;
  if (!IsFiniteDouble(l) || !IsFiniteDouble(t) || !IsFiniteDouble(r) || !IsFiniteDouble(b)) return false;
  return r > l && b > t && r - l < 1000000.0 && b - t < 1000000.0;
}

double RectWidthF(const TRectF& rect) { return std::max(0.0, double(rect.Right) - double(rect.Left)); }

double RectHeightF(const TRectF& rect) { return std::max(0.0, double(rect.Bottom) - double(rect.Top)); }

TPointF RectCenterF(const TRectF& rect) {
  return TPointF{static_cast<float>(double(rect.Left) + RectWidthF(rect) * 0.5),
                 static_cast<float>(double(rect.Top) + RectHeightF(rect) * 0.5)};
}

double RectDiagonalF(const TRectF& rect) {
  const double w = RectWidthF(rect), h = RectHeightF(rect);
  return std::sqrt(w * w + h * h);
}

// Two 10x10 boxes shifted by 5 along one axis share 50 of 150 pixels and give 1/3; boxes that only
// touch give 0.
double RectIoUF(const TRectF& a, const TRectF& b) {
  if (!IsValidRectF(a) || !IsValidRectF(b)) return 0;
  const double iw = std::max(0.0, double(std::min(a.Right, b.Right)) - double(std::max(a.Left, b.Left)));
  const double ih = std::max(0.0, double(std::min(a.Bottom, b.Bottom)) - double(std::max(a.Top, b.Top)));
  const double intersection = iw * ih;
  const double unionArea = RectWidthF(a) * RectHeightF(a) + RectWidthF(b) * RectHeightF(b) - intersection;
  if (!(unionArea > 0)) return 0;
  return intersection / unionArea;
}

// Works on a 4x8 table with the input on the left and the identity on the right; reducing the left
// half to the identity turns the right half into the inverse.
bool InvertMatrix4(const TMatrix4& a, TMatrix4& inverse) {
  double m[4][8];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      m[r][c] = a[4 * r + c];
      m[r][c + 4] = r == c ? 1.0 : 0.0;
    }
  }
  for (int i = 0; i < 4; ++i) {
    int pivot = i;
    double best = std::fabs(m[i][i]);
    for (int r = i + 1; r < 4; ++r) {
      const double v = std::fabs(m[r][i]);
      if (v > best) {
        best = v;
        pivot = r;
      }
    }
    // A NaN on the diagonal survives the search above, because no comparison beats it, and is
    // rejected here before anything is divided.
    if (!IsFiniteDouble(best) || best < kMinPivot) return false;
    if (pivot != i) {
      for (int c = 0; c < 8; ++c) std::swap(m[i][c], m[pivot][c]);
    }
    const double d = m[i][i];
    for (int c = 0; c < 8; ++c) m[i][c] /= d;
    for (int j = 0; j < 4; ++j) {
      if (j == i) continue;
      // Copied first, because the loop below overwrites m[j][i] itself when c reaches i.
      const double f = m[j][i];
      for (int c = 0; c < 8; ++c) m[j][c] -= f * m[i][c];
    }
  }
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) inverse[4 * r + c] = m[r][c + 4];
  }
  return true;
}

// A 40x80 box at left 100, top 50 measures as (120, 90, 0.5, 80). The 0.001 floors keep the aspect
// finite for a degenerate box.
TVector4 TByteKalmanFilter::MeasurementFromRect(const TRectF& rect) {
  const double w = std::max(0.001, RectWidthF(rect));
  const double h = std::max(0.001, RectHeightF(rect));
  return TVector4{double(rect.Left) + w * 0.5, double(rect.Top) + h * 0.5, w / h, h};
}

// Rates start at 0 but with a wide variance, so early observations can set them quickly. A box 80
// high gets position variance 64 and velocity variance 6400. Index i * 9 is the diagonal of the
// 8x8 matrix.
TByteKalmanFilter::TByteKalmanFilter(const TRectF& rect) {
  const TVector4 z = MeasurementFromRect(rect);
  for (int i = 0; i < 4; ++i) FMean[i] = z[i];
  const double base = std::max(1.0, z[3]);
  const double position = (base / 10) * (base / 10);
  const double velocity = base * base;
  FCovariance[0 * 9] = position;
  FCovariance[1 * 9] = position;
  FCovariance[2 * 9] = kAspectVariance;
  FCovariance[3 * 9] = position;
  FCovariance[4 * 9] = velocity;
  FCovariance[5 * 9] = velocity;
  FCovariance[6 * 9] = kAspectVariance;
  FCovariance[7 * 9] = velocity;
}

void TByteKalmanFilter::Predict(double deltaSeconds) {
  double dt = IsFiniteDouble(deltaSeconds) ? deltaSeconds : 0.0;
  dt = Clamp(dt, 0.0, 1.0);

  // The mean moves before the noise is computed, since that noise scales with the predicted
  // height.
  for (int i = 0; i < 4; ++i) FMean[i] += dt * FMean[i + 4];

  // F * P * F^T with F = [I dt*I; 0 I], written out over its blocks.
  TMatrix8 a = FCovariance;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 8; ++c) a[8 * r + c] = FCovariance[8 * r + c] + dt * FCovariance[8 * (r + 4) + c];
  }
  TMatrix8 p = a;
  // Has to read the finished row step in a, not FCovariance. From position variance 64, velocity
  // variance 6400 and a step of 0.25 s, a holds the cross term 1600 and the position variance
  // becomes 64 + 0.25 * 1600 = 464.
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 4; ++c) p[8 * r + c] = a[8 * r + c] + dt * a[8 * r + c + 4];
  }

  // At height 80 and a 0.25 s step, sp is 1 and sv is 5, adding 1 to the position variances and 25
  // to the velocity variances.
  const double hh = std::max(1.0, std::fabs(FMean[3]));
  const double q = std::max(dt, 1.0 / 30.0);
  const double sp = hh / 20 * q;
  const double sv = hh / 8 * std::sqrt(q);
  p[0 * 9] += sp * sp;
  p[1 * 9] += sp * sp;
  p[3 * 9] += sp * sp;
  p[4 * 9] += sv * sv;
  p[5 * 9] += sv * sv;
  p[7 * 9] += sv * sv;
  p[2 * 9] += (q * 0.01) * (q * 0.01);
  p[6 * 9] += (q * 0.001) * (q * 0.001);
  FCovariance = p;
}

// The observation is the first four state elements, so the innovation covariance is the top left
// block of P plus measurement noise: a standard deviation of 4 pixels at height 80.
void TByteKalmanFilter::ProjectToMeasurement(const TRectF& rect, TVector4& innovation, TMatrix4& covariance) const {
  const TVector4 z = MeasurementFromRect(rect);
  for (int i = 0; i < 4; ++i) innovation[i] = z[i] - FMean[i];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) covariance[4 * r + c] = FCovariance[8 * r + c];
  }
  const double noise = std::max(1.0, std::fabs(FMean[3])) / 20;
  covariance[0 * 5] += noise * noise;
  covariance[1 * 5] += noise * noise;
  covariance[2 * 5] += kAspectVariance;
  covariance[3 * 5] += noise * noise;
}

void TByteKalmanFilter::Update(const TRectF& rect) {
  if (!IsValidRectF(rect)) return;
  TVector4 y;
  TMatrix4 s, sInverse;
  ProjectToMeasurement(rect, y, s);
  if (!InvertMatrix4(s, sInverse)) return;

  // Gain K = P[:, 0..3] * S^-1 (8x4).
  double k[8][4];
  // Rows 4 to 7 correct the rates through the cross terms that Predict builds up. Before the first
  // Predict those terms are 0, so an update then leaves the rates at 0.
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 4; ++c) {
      double sum = 0;
      for (int i = 0; i < 4; ++i) sum += FCovariance[8 * r + i] * sInverse[4 * i + c];
      k[r][c] = sum;
    }
  }
  for (int r = 0; r < 8; ++r) {
    double sum = 0;
    for (int i = 0; i < 4; ++i) sum += k[r][i] * y[i];
    FMean[r] += sum;
  }

  // M = P - K * P[0..3, :], cleaned up and symmetrised.
  TMatrix8 m;
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      double sum = 0;
      for (int i = 0; i < 4; ++i) sum += k[r][i] * FCovariance[8 * i + c];
      m[8 * r + c] = FCovariance[8 * r + c] - sum;
    }
  }
  for (int i = 0; i < 64; ++i) {
    if (!IsFiniteDouble(m[i])) m[i] = 0;
  }
  // Runs after non-finite entries became 0, so a lost variance is raised to the floor as well.
  for (int i = 0; i < 8; ++i) {
    if (m[9 * i] < kMinVariance) m[9 * i] = kMinVariance;
  }
  // Averages from m into FCovariance, so no entry is read after it has been overwritten.
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) FCovariance[8 * r + c] = (m[8 * r + c] + m[8 * c + r]) * 0.5;
  }

  if (!IsFiniteDouble(FMean[2]) || FMean[2] < 0.01) FMean[2] = 0.01;
  if (!IsFiniteDouble(FMean[3]) || FMean[3] < 1) FMean[3] = 1;
}

double TByteKalmanFilter::GatingDistance(const TRectF& rect) const {
  if (!IsValidRectF(rect)) return kByteTrackImpossibleCost;
  TVector4 y;
  TMatrix4 s, sInverse;
  ProjectToMeasurement(rect, y, s);
  if (!InvertMatrix4(s, sInverse)) return kByteTrackImpossibleCost;
  double d = 0;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) d += y[i] * sInverse[4 * i + j] * y[j];
  }
  // A negative result can only be numerical breakdown and would otherwise rank better than a
  // perfect match at 0.
  if (!IsFiniteDouble(d) || d < 0) return kByteTrackImpossibleCost;
  return d;
}

TRectF TByteKalmanFilter::ToRect() const {
  const double h = std::max(1.0, std::fabs(FMean[3]));
  const double w = std::max(1.0, std::fabs(FMean[2]) * h);
  const TRectF rect{static_cast<float>(FMean[0] - w * 0.5), static_cast<float>(FMean[1] - h * 0.5),
                    static_cast<float>(FMean[0] + w * 0.5), static_cast<float>(FMean[1] + h * 0.5)};
  // A mean that is no longer finite, or has grown too large, yields a unit box at the origin, so
  // callers still get a valid rectangle.
  if (!IsValidRectF(rect)) return TRectF{0, 0, 1, 1};
  return rect;
}
