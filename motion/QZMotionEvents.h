#pragma once
// The in-memory result of analysing one video file: its motion events (with
// what recognition added to each), one sample per analysed frame, the
// source's metadata and the figures of the scan. Plain data with a few list
// operations; no locks, no input or output. Every owner holds what it owns
// through std::unique_ptr, so destroying a result frees everything below it.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "motion/CRNDetectionArena.h"
#include "motion/FloatGeometry.h"
#include "motion/QZResultRevision.h"

enum TQZMotionEventStatus : int32_t {
  mesUnknown,
  mesKept,
  mesRejected,
  mesAIRejected,
  mesLowMotionRejected,
};

// "unknown", "kept", "rejected", "ai_rejected", "low_motion_rejected"; any
// other ordinal gives "unknown".
std::string MotionStatusToString(TQZMotionEventStatus AStatus);
// Letter case ignored; anything else, the empty text included, is mesUnknown.
TQZMotionEventStatus MotionStatusFromString(std::string_view AText);

struct TQZDetectedObject {
  int32_t ClassId = 0;
  std::string ClassName;
  float Confidence = 0;
  TRectF Rect;
  int64_t FrameTimeMs = 0;
  int32_t TrackId = 0;
  int32_t TrackFrames = 0;
  float TrackTravelPixels = 0;
  bool IsMovingTrack = false;
  bool operator==(const TQZDetectedObject&) const = default;
};

// A list read from a file takes its memory from the reader's arena; any
// other, and any copy, from the heap.
using TQZDetectedObjectList = std::vector<TQZDetectedObject, TCRNArenaAllocator<TQZDetectedObject>>;

// The detections of one frame that recognition examined.
class TQZAIFrameDetections {
 public:
  TQZDetectedObjectList& Detections() {
    FRevision.Bump();
    return FDetections;
  }
  const TQZDetectedObjectList& Detections() const { return FDetections; }

  // Copies the frame's values and replaces the detections by copies of the
  // source's; an absent source changes nothing.
  void AssignFrom(const TQZAIFrameDetections* ASource);
  // For an edit of the plain fields alone (QZResultRevision.h).
  void MarkChanged() { FRevision.Bump(); }
  void TieRevision(const std::shared_ptr<TQZRevisionLink::TCount>& ACount) const { FRevision.TieTo(ACount); }

  int64_t FrameTimeMs = 0;
  int32_t SourceWidth = 0;
  int32_t SourceHeight = 0;

 private:
  TQZDetectedObjectList FDetections;
  TQZRevisionLink FRevision;
};

// Summary of one tracker track. A new one is all zeros and empty texts; the
// file reader sets its own defaults (-1, "finished").
struct TQZAITrackInfo {
  int32_t TrackId = 0;
  int32_t ClassId = 0;
  std::string ClassName;
  int64_t FirstFrameTimeMs = 0;
  int64_t LastFrameTimeMs = 0;
  int32_t ObservationCount = 0;
  TRectF FirstRect;
  TRectF LastRect;
  float PathTravelPixels = 0;
  float NetDisplacementPixels = 0;
  float PathTravelFrameRatio = 0;
  float NetDisplacementObjectRatio = 0;
  float HeightChangePercent = 0;
  float AreaChangePercent = 0;
  bool DepthMoving = false;
  bool IsMoving = false;
  std::string State;
  float RepresentativeConfidence = 0;

  void AssignFrom(const TQZAITrackInfo* ASource) {
    if (ASource && ASource != this) *this = *ASource;
  }
  bool operator==(const TQZAITrackInfo&) const = default;
};

struct TQZMotionSample {
  int64_t TimeMs = 0;
  int64_t FrameIndex = 0;
  bool HasMotion = false;
  double MotionScore = 0;
  double AreaPercent = 0;
  bool operator==(const TQZMotionSample&) const = default;
};

struct TQZMotionTimeInterval {
  int64_t StartTimeMs = 0;
  int64_t EndTimeMs = 0;
  bool operator==(const TQZMotionTimeInterval&) const = default;
};

using TQZAIFrameList = std::vector<std::unique_ptr<TQZAIFrameDetections>>;
using TQZAITrackList = std::vector<std::unique_ptr<TQZAITrackInfo>>;
using TQZMotionSampleList = std::vector<TQZMotionSample>;

class TQZMotionEvent {
 public:
  TQZMotionEvent() = default;
  TQZMotionEvent(const TQZMotionEvent&) = delete;
  TQZMotionEvent& operator=(const TQZMotionEvent&) = delete;

  TQZDetectedObjectList& Objects() {
    FRevision.Bump();
    return FObjects;
  }
  const TQZDetectedObjectList& Objects() const { return FObjects; }
  TQZAIFrameList& AIFrames() {
    FRevision.Bump();
    return FAIFrames;
  }
  const TQZAIFrameList& AIFrames() const { return FAIFrames; }
  TQZAITrackList& AITracks() {
    FRevision.Bump();
    return FAITracks;
  }
  const TQZAITrackList& AITracks() const { return FAITracks; }

  // EndTimeMs - StartTimeMs, never below 0.
  int64_t DurationMs() const;

  // Appends a copy of the object, then: HasAIObjects and HasAIDetections
  // become true, AIMovingObjectCount becomes the object count, and
  // AIDetectionCount is raised to the object count when it lies below it.
  void AddObject(const TQZDetectedObject& AObject);

  // A new recognized frame without detections, owned by AIFrames; the caller
  // fills its Detections.
  TQZAIFrameDetections* AddAIFrame(int64_t AFrameTimeMs, int32_t ASourceWidth, int32_t ASourceHeight);

  // Deep copy: values and counters as they stand in the source, objects
  // copied directly (not through AddObject), frames and tracks replaced by
  // new copies. Afterwards nothing is shared with the source. An absent
  // source changes nothing.
  void AssignFrom(const TQZMotionEvent* ASource);

  // For an edit of the plain fields alone (QZResultRevision.h): the facts
  // read AIDetectionCount.
  void MarkChanged() { FRevision.Bump(); }
  // Ties the event and its recognised frames.
  void TieRevision(const std::shared_ptr<TQZRevisionLink::TCount>& ACount) const;

  int64_t StartTimeMs = 0;
  int64_t EndTimeMs = 0;
  int64_t StartFrameIndex = 0;
  int64_t EndFrameIndex = 0;
  double MotionScore = 0;
  double AreaPercent = 0;
  TQZMotionEventStatus Status = mesUnknown;
  double PeakIntensityPercent = 0;
  double AverageActiveIntensityPercent = 0;
  int32_t ActiveFrameCount = 0;
  double ActiveRatio = 0;
  std::string FilterReason;
  bool RecognitionComplete = false;
  std::string RecognitionSettingsSignature;
  bool HasAIObjects = false;
  bool HasAIDetections = false;
  int32_t AIDetectionCount = 0;
  int32_t AIMovingObjectCount = 0;
  int32_t AIMovingObservationCount = 0;
  int32_t AIObservationCount = 0;
  int32_t AIUniqueTrackCount = 0;
  int32_t AIStationaryTrackCount = 0;
  int32_t AIMovingTrackCount = 0;

 private:
  TQZDetectedObjectList FObjects;
  TQZAIFrameList FAIFrames;
  TQZAITrackList FAITracks;
  TQZRevisionLink FRevision;
};

using TQZMotionEventList = std::vector<std::unique_ptr<TQZMotionEvent>>;

class TQZMotionAnalysisResult {
 public:
  TQZMotionAnalysisResult();
  TQZMotionAnalysisResult(const TQZMotionAnalysisResult&) = delete;
  TQZMotionAnalysisResult& operator=(const TQZMotionAnalysisResult&) = delete;

  TQZMotionEventList& Events() {
    ++FRevision;
    return FEvents;
  }
  const TQZMotionEventList& Events() const { return FEvents; }
  TQZMotionSampleList& Samples() {
    ++FRevision;
    return FSamples;
  }
  const TQZMotionSampleList& Samples() const { return FSamples; }

  void AddSample(const TQZMotionSample& ASample) {
    ++FRevision;
    FSamples.push_back(ASample);
  }

  // Unique to this result for the life of the process.
  uint64_t Serial() const { return FSerial; }
  // Raised by every non-const access to the events, the samples and, once
  // tied, to each event's objects, frames and tracks and each frame's
  // detections (QZResultRevision.h).
  uint64_t Revision() const {
    return FRevision + (FParts ? FParts->load(std::memory_order_relaxed) : 0);
  }
  // Ties every event and recognised frame to Revision(); one added later is
  // tied by the next call (adding it raised the revision already).
  void TieParts() const;

  // The ".motion.json" file: SaveMotionAnalysisResultFile and
  // LoadMotionAnalysisResultFile of QZMotionResultFile.h.
  void SaveToJson(const std::filesystem::path& AFileName) const;
  static std::unique_ptr<TQZMotionAnalysisResult> LoadFromJson(const std::filesystem::path& AFileName);

  // Sample and event times run on the stream's clock, which a recorder may
  // start far from 0: the recording lies from StreamStartMs (its first
  // picture) to StreamEndMs(), and DurationMs is its length.
  // Saturates: a damaged file may state any pair of numbers.
  int64_t StreamEndMs() const {
    int64_t end = 0;
    if (!__builtin_add_overflow(StreamStartMs, DurationMs, &end)) return end;
    return DurationMs > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }

  std::string FileName;
  int64_t DurationMs = 0;
  int64_t StreamStartMs = 0;
  double FrameRate = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  int64_t DecodedFrameCount = 0;
  int64_t AnalyzedFrameCount = 0;
  double ProcessingFps = 0;
  double RealtimeSpeed = 0;
  int64_t ProcessingTimeMs = 0;
  int64_t AIProcessingTimeMs = 0;
  int32_t MaskGridCols = 0;
  int32_t MaskGridRows = 0;
  std::string MaskData;
  std::string ErrorMessage;
  int32_t MdEventsTotal = 0;
  int32_t PreAiAcceptedCount = 0;
  int32_t PreAiRejectedCount = 0;
  int32_t AiProcessedCount = 0;
  int32_t MotionIntensityThresholdPercent = 0;
  bool MotionComplete = false;
  std::string MotionSettingsSignature;
  std::string SourceFileId;
  std::string RecognitionSettingsSignature;
  bool RecognitionComplete = false;

 private:
  TQZMotionEventList FEvents;
  TQZMotionSampleList FSamples;
  uint64_t FSerial;
  uint64_t FRevision = 0;
  mutable std::shared_ptr<TQZRevisionLink::TCount> FParts;
};

// Clean-up after a scan, applied in this order with the scanner's settings.
// Each accepts an absent list and then does nothing.
//
// Sorts by start time, then lets each event absorb every following event that
// starts no later than its end plus the gap: end, end frame, score and area
// take the larger value, the AI flags are or-ed, the detection, moving-object
// and moving-observation counters summed, an unknown status takes the absorbed
// event's, and the absorbed event's objects are appended; the absorbed event
// is destroyed with its frames and tracks.
void MergeNearbyEvents(TQZMotionEventList* AEvents, int32_t AGapMs);
// Destroys every event shorter than the least duration.
void RemoveShortEvents(TQZMotionEventList* AEvents, int64_t AMinDurationMs);
// Destroys every event whose motion score lies below the least score.
void RemoveLowScoreEvents(TQZMotionEventList* AEvents, double AMinMotionScore);

// The time spans, in the order of the event's recognized frames, in which a
// frame held at least one detection of a moving track; frames further apart
// than the gap (a negative gap counts as 0) start a new span. A span ends at
// its last such frame.
std::vector<TQZMotionTimeInterval> BuildMovingIntervals(const TQZMotionEvent* AEvent, int64_t AGapMs);
