#pragma once
// Links the detections of successive examined frames of one motion event into
// object tracks. Two score thresholds as in ByteTrack (confident detections
// are matched first, weaker ones may only continue tracks), a Kalman-predicted
// and gated composite cost with class gating, and stages of its own: a
// last-box overlap match for agile objects seen moments ago, re-identification
// of agile objects after a short disappearance, and a stricter path for
// tentative tracks. Lifetimes are measured in frame time, not frame counts.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ai/ByteTrackGeometry.h"
#include "ai/ByteTrackItem.h"

// Matches costing this much or more are never reported.
inline constexpr double kByteTrackCostLimit = 1.65;

// Minimum-cost assignment of the rows of `cost` (rows x columns, row by row)
// to its columns; one column index per row, -1 for none. Only pairs costing
// less than `limit` are reported. Every cost is capped at the limit before
// solving, so an impossible pair can never push the solver into trading a
// good pair for two mediocre ones.
std::vector<int32_t> SolveAssignment(const std::vector<double>& cost, int32_t rows, int32_t columns,
                                     double limit = kByteTrackCostLimit);

class TByteTracker {
 public:
  TByteTracker();
  virtual ~TByteTracker() = default;
  TByteTracker(const TByteTracker&) = delete;
  TByteTracker& operator=(const TByteTracker&) = delete;

  // Forgets every track; ids start at 1 again.
  void Reset();
  // One assignment per input detection, in input order.
  std::vector<TByteTrackAssignment> Update(const std::vector<TByteTrackDetection>& detections, int64_t frameTimeMs);
  // The first track with that id, or null.
  TByteTrackItem* TrackById(int32_t trackId) const;
  // Every track since the last Reset in creation order, removed ones
  // included; throws std::out_of_range outside 0 .. TrackCount() - 1.
  TByteTrackItem& GetTrack(int32_t index) const;
  int32_t TrackCount() const { return static_cast<int32_t>(FTracks.size()); }

  // The properties keep what they are given; Update clamps where it uses them.
  float HighConfidenceThreshold() const { return FHighConfidenceThreshold; }
  void SetHighConfidenceThreshold(float value) { FHighConfidenceThreshold = value; }
  float LowConfidenceThreshold() const { return FLowConfidenceThreshold; }
  void SetLowConfidenceThreshold(float value) { FLowConfidenceThreshold = value; }
  float IoUThreshold() const { return FIoUThreshold; }
  void SetIoUThreshold(float value) { FIoUThreshold = value; }
  int32_t MaxLostMilliseconds() const { return FMaxLostMilliseconds; }
  void SetMaxLostMilliseconds(int32_t value) { FMaxLostMilliseconds = value; }
  int32_t MinimumHits() const { return FMinimumHits; }
  void SetMinimumHits(int32_t value) { FMinimumHits = value; }
  int32_t HardGapMilliseconds() const { return FHardGapMilliseconds; }
  void SetHardGapMilliseconds(int32_t value) { FHardGapMilliseconds = value; }

 private:
  struct TAssociationPair {
    TByteTrackItem* Track;
    int32_t DetectionIndex;
  };
  enum class TTrackGroup { Established, Tentative };
  struct TUpdateContext;

  void ExpireByTimeGap(int64_t frameTimeMs);
  void PurgeRemovedTracks();
  std::vector<TByteTrackItem*> CollectCandidateTracks(TTrackGroup group, const TUpdateContext& context) const;
  static std::vector<int32_t> UnusedDetectionIndexes(const std::vector<int32_t>& list, const TUpdateContext& context);
  static double MatchCost(const TByteTrackItem* track, const TByteTrackDetection& detection, double iouFloor);
  static std::vector<TAssociationPair> AssociateByCost(const std::vector<TByteTrackItem*>& tracks,
                                                       const std::vector<int32_t>& detectionIndexes,
                                                       double iouFloor, const TUpdateContext& context);
  static std::vector<TAssociationPair> AssociateByLastBoxIoU(const std::vector<TByteTrackItem*>& tracks,
                                                             const std::vector<int32_t>& detectionIndexes,
                                                             double iouFloor, const TUpdateContext& context);
  static std::vector<TAssociationPair> ReidentifyDormantTracks(const std::vector<TByteTrackItem*>& tracks,
                                                               const std::vector<int32_t>& detectionIndexes,
                                                               const TUpdateContext& context);
  void ApplyAssociations(const std::vector<TAssociationPair>& pairs, TUpdateContext& context) const;
  static std::vector<TAssociationPair> ToPairs(const std::vector<std::pair<size_t, size_t>>& positions,
                                               const std::vector<TByteTrackItem*>& tracks,
                                               const std::vector<int32_t>& detectionIndexes);

  double HighThreshold() const;
  double LowThreshold() const;
  double MediumThreshold() const;
  double IoUFloor() const;
  int32_t LostWindowMs() const;
  int32_t ClampedMinimumHits() const;
  int64_t HardGapMs() const;

  std::vector<std::unique_ptr<TByteTrackItem>> FTracks;
  std::vector<TByteTrackItem*> FActiveTracks;
  int32_t FNextTrackId = 1;
  int64_t FLastFrameTimeMs = -1;
  float FHighConfidenceThreshold = 0.4f;
  float FLowConfidenceThreshold = 0.1f;
  float FIoUThreshold = 0.15f;
  int32_t FMaxLostMilliseconds = 800;
  int32_t FMinimumHits = 3;
  int32_t FHardGapMilliseconds = 1000;
};
