#pragma once
// What an export reads of one saved result, taken once into a form of its
// own: the facts by which the collection filters, pads and counts events,
// and the moving detections that its runs are made of. Nothing else of the
// result is kept (no samples, boxes, names or tracks), so a day's result of
// 1 GB gives a snapshot of some 20 MB, taken by one walk over the events.
// A snapshot shares nothing with the result it came from and never changes:
// a job and the dialog's previews may share one, and the result may change
// or go while they read it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "motion/CRNMotionEventFilter.h"
#include "motion/QZMotionEvents.h"

// A detection of a moving track in a recognised frame.
struct TCRNExportMovingDetection {
  int64_t FrameTimeMs = 0;  // the frame's time
  int32_t ClassId = 0;
  int32_t TrackId = 0;
};

// One event of the result as the export sees it.
struct TCRNExportEvent {
  int32_t Number = 0;  // 1-based position among the result's events
  TQZMotionEventStatus Status = mesUnknown;
  bool RecognitionComplete = false;
  // Moving by its own counters: moving objects counted, objects listed or
  // AI objects flagged (what stands in when no detection is moving).
  bool MovingByCounters = false;
  int64_t StartTimeMs = 0;
  int64_t EndTimeMs = 0;
  double PeakIntensityPercent = 0;
  int32_t AIDetectionCount = 0;
  int32_t AIMovingObjectCount = 0;
  int32_t AIMovingObservationCount = 0;
  uint32_t Signature = 0;  // the recognition settings signature, in Signatures
  // The distinct class ids of its objects and detections, in Classes.
  uint32_t ClassesBegin = 0;
  uint32_t ClassesEnd = 0;
  // Its moving detections in frame order, in Moving.
  uint32_t MovingBegin = 0;
  uint32_t MovingEnd = 0;
};

class TCRNExportSnapshot {
 public:
  // The snapshot of AResult; null when AStop was set while it was taken.
  static std::shared_ptr<const TCRNExportSnapshot> Take(const TQZMotionAnalysisResult& AResult,
                                                        const std::atomic<bool>* AStop = nullptr);
  // Appends AEvent as the event numbered ANumber.
  void AddEvent(const TQZMotionEvent& AEvent, int32_t ANumber);

  std::span<const int32_t> ClassesOf(const TCRNExportEvent& AEvent) const;
  std::span<const TCRNExportMovingDetection> MovingOf(const TCRNExportEvent& AEvent) const;
  const std::string& SignatureOf(const TCRNExportEvent& AEvent) const { return Signatures[AEvent.Signature]; }
  // The memory it holds, for reports.
  size_t Bytes() const;

  std::string SourceFileId;
  std::string ErrorMessage;
  int64_t DurationMs = 0;
  int64_t StreamStartMs = 0;
  std::vector<TCRNExportEvent> Events;  // in the result's order, null events left out
  std::vector<int32_t> Classes;
  std::vector<TCRNExportMovingDetection> Moving;
  std::vector<std::string> Signatures;  // each distinct one once (a result has a handful)
};

// The event tests of the export modes, over a snapshot's event.
bool ExportEventHasMovingObject(const TCRNExportSnapshot& ASnapshot, const TCRNExportEvent& AEvent);
bool ExportEventHasMovingObjectOfClass(const TCRNExportSnapshot& ASnapshot, const TCRNExportEvent& AEvent,
                                       const std::vector<int32_t>& AClassIds);
// The review's result filter over a snapshot's event (see EventMatchesResultFilter).
bool ExportEventMatchesResultFilter(const TCRNExportSnapshot& ASnapshot, const TCRNExportEvent& AEvent,
                                    TCRNResultFilter AFilter, int32_t AReferencePercent, int32_t AClassId);
