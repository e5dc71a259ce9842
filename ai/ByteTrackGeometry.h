#pragma once
// Ground floor of the object tracker: its enumerations, the records through
// which callers talk to it, the float-rectangle measures every tracking
// decision uses, and the constant-velocity Kalman filter each track carries.
//
// Rectangles and points are 32-bit floats in source-frame pixels (x to the
// right, y downwards); all arithmetic on them is done in doubles and results
// that are stored back are rounded to floats.
#include <array>
#include <cstdint>
#include <string>

#include "motion/FloatGeometry.h"

enum class TByteTrackerKind { btkByteTrackKalman };

// The ordinals are part of the contract: ByteTrackStateToText maps by them.
enum class TByteTrackState : int32_t {
  btsTentative = 0,
  btsConfirmed = 1,
  btsLost = 2,
  btsRemoved = 3,
};

// One detected object of one frame, as the tracker receives it.
struct TByteTrackDetection {
  int32_t ClassId = 0;
  std::string ClassName;
  float Score = 0;
  TRectF Rect;
};

// Which track took one input detection; TrackId is -1 when none did.
struct TByteTrackAssignment {
  int32_t DetectionIndex = 0;
  int32_t TrackId = -1;
};

using TVector8 = std::array<double, 8>;
using TMatrix8 = std::array<double, 64>;  // row by row: [8 * row + column]
using TMatrix4 = std::array<double, 16>;  // row by row: [4 * row + column]
using TVector4 = std::array<double, 4>;

// Marks an impossible pairing throughout the tracker.
inline constexpr double kByteTrackImpossibleCost = 1000000.0;

std::string ByteTrackerKindToText(TByteTrackerKind kind);
// Every text, an empty or unknown one included, names the only kind there is.
TByteTrackerKind TextToByteTrackerKind(const std::string& text);
std::string ByteTrackStateToText(TByteTrackState state);

bool IsFiniteDouble(double value);
bool IsValidRectF(const TRectF& rect);
double RectWidthF(const TRectF& rect);
double RectHeightF(const TRectF& rect);
TPointF RectCenterF(const TRectF& rect);
double RectDiagonalF(const TRectF& rect);
double RectIoUF(const TRectF& a, const TRectF& b);

// Gauss-Jordan inverse with partial pivoting; false (output untouched) when a
// pivot is not finite or below 1e-12.
bool InvertMatrix4(const TMatrix4& a, TMatrix4& inverse);

// Constant-velocity filter over (centre x, centre y, aspect, height) and their
// rates per second. The observation is the first four state elements.
class TByteKalmanFilter {
 public:
  explicit TByteKalmanFilter(const TRectF& rect);

  // Advances by a time step in seconds; non-finite or negative steps count as
  // 0 and steps above 1 s as 1 s. Even a zero step adds the process noise of
  // 1/30 s, so a track that is never re-observed keeps growing uncertain.
  void Predict(double deltaSeconds);
  // No-op for an invalid rectangle or a singular innovation covariance.
  void Update(const TRectF& rect);
  // Squared Mahalanobis distance of the rectangle's measurement from the
  // predicted one; kByteTrackImpossibleCost when it cannot be computed.
  double GatingDistance(const TRectF& rect) const;
  TRectF ToRect() const;

  const TVector8& Mean() const { return FMean; }
  const TMatrix8& Covariance() const { return FCovariance; }

 private:
  static TVector4 MeasurementFromRect(const TRectF& rect);
  void ProjectToMeasurement(const TRectF& rect, TVector4& innovation, TMatrix4& covariance) const;

  TVector8 FMean{};
  TMatrix8 FCovariance{};
};
