#pragma once
// One object track: identity, class and state of a tracked object, its Kalman
// filter, and the history of what was observed of it. After an event the
// recognition pass asks each track whether its object moved across the
// picture (IsMoving) or towards or away from the camera (IsDepthMoving).
#include <cstdint>
#include <string>
#include <vector>

#include "ai/ByteTrackGeometry.h"

class TByteTracker;

// People, bicycles, motorcycles and dogs: objects that change pace and
// direction quickly and may be hidden for a moment. Every other class id is
// rigid.
bool IsAgileClassId(int32_t classId);

// The middle one of three floats, compared in doubles.
float Median3(float a, float b, float c);
// Median of the first (or, with fromEnd, the last) up to three values; of two
// values the smaller one; 0 for an empty list.
float EdgeMedian(const std::vector<float>& values, bool fromEnd);

class TByteTrackItem {
 public:
  TByteTrackItem(int32_t trackId, const TByteTrackDetection& detection, int64_t frameTimeMs, int32_t minimumHits);
  virtual ~TByteTrackItem() = default;
  TByteTrackItem(const TByteTrackItem&) = delete;
  TByteTrackItem& operator=(const TByteTrackItem&) = delete;

  int32_t TrackId() const { return FTrackId; }
  int32_t ClassId() const { return FClassId; }
  const std::string& ObjectClassName() const { return FClassName; }
  TByteTrackState State() const { return FState; }
  int32_t ObservationCount() const { return FHits; }
  int64_t FirstFrameTimeMs() const { return FFirstFrameTimeMs; }
  int64_t LastFrameTimeMs() const { return FLastFrameTimeMs; }
  const TRectF& FirstRect() const { return FFirstRect; }
  const TRectF& LastRect() const { return FLastRect; }
  float LastScore() const { return FLastScore; }
  float RepresentativeScore() const { return FRepresentativeScore; }
  double PathTravelPixels() const { return FPathTravelPixels; }

  double NetDisplacementPixels() const;
  // Extent of the route after a three-point median smoothing, so one outlier
  // box cannot stretch it.
  double RouteSpanPixels() const;
  double HeightChangePercent() const;
  double AreaChangePercent() const;
  // The box grows or shrinks steadily, in step with its area.
  bool IsDepthMoving(int32_t minimumFrames, float minimumFrameTravelPercent) const;
  // The object travelled far and coherently enough across the picture (or is
  // depth-moving). minimumFrameTravelPercent is a share of the object's own
  // box diagonal; minimumObjectTravel the share of the path that a rigid
  // object's route span must reach.
  bool IsMoving(int32_t frameWidth, int32_t frameHeight, int32_t minimumFrames, float minimumFrameTravelPercent,
                float minimumObjectTravel) const;

  // Driven by the tracker.
  void PredictTo(int64_t frameTimeMs);
  void ApplyDetection(const TByteTrackDetection& detection, int64_t frameTimeMs, int32_t minimumHits);
  void MarkMissed(int64_t frameTimeMs, int32_t lostWindowMs);
  void MarkRemoved() { FState = TByteTrackState::btsRemoved; }
  TRectF PredictedRect() const { return FKalman.ToRect(); }
  double GatingDistanceTo(const TRectF& rect) const { return FKalman.GatingDistance(rect); }

 private:
  friend class TByteTracker;

  int32_t FTrackId;
  int32_t FClassId;
  std::string FClassName;
  TByteTrackState FState;
  int32_t FHits = 1;
  int64_t FFirstFrameTimeMs;
  int64_t FLastFrameTimeMs;
  int64_t FLastPredictTimeMs;
  TRectF FFirstRect;
  TRectF FLastRect;
  float FLastScore;
  float FRepresentativeScore;
  TPointF FFirstCenter;
  TPointF FLastCenter;
  double FPathTravelPixels = 0;
  std::vector<TPointF> FStepVectors;
  std::vector<float> FStepDistances;
  std::vector<TPointF> FObservedCenters;
  std::vector<float> FObservedHeights;
  std::vector<float> FObservedAreas;
  TByteKalmanFilter FKalman;
};
