/*
 * Flattens an analysis result into arrays shared by its events and answers the export's event
 * tests from them. Take walks the result once and AddEvent appends one event at a time, writing
 * its classes and moving detections to the common arrays and keeping only index ranges into them.
 * ClassesOf and MovingOf turn those ranges back into views, on which the tests at the end rely. An
 * event is therefore meaningful only together with the snapshot that holds it.
 */
#include "project/CRNExportSnapshot.h"

#include <algorithm>
#include <utility>

namespace {

// How many events go between two looks at the stop flag.
constexpr size_t kEventsPerStopCheck = 64;

}  // namespace

std::shared_ptr<const TCRNExportSnapshot> TCRNExportSnapshot::Take(const TQZMotionAnalysisResult& AResult,
                                                                   const std::atomic<bool>* AStop) {
  auto snapshot = std::make_shared<TCRNExportSnapshot>();
  snapshot->SourceFileId = AResult.SourceFileId;
  snapshot->ErrorMessage = AResult.ErrorMessage;
  snapshot->DurationMs = AResult.DurationMs;
  snapshot->StreamStartMs = AResult.StreamStartMs;
  const auto& events = AResult.Events();
  snapshot->Events.reserve(events.size());
  for (size_t j = 0; j < events.size(); ++j) {
    // The check also falls on event 0, so a stop already set ends the walk before an event is
    // copied; the partial snapshot is dropped.
    if (AStop && j % kEventsPerStopCheck == 0 && AStop->load()) return nullptr;
    // The number comes from the position in the result, so a null event leaves a gap: with the
    // second of three null, the others are 1 and 3.
    if (events[j]) snapshot->AddEvent(*events[j], static_cast<int32_t>(j) + 1);
  }
  snapshot->Classes.shrink_to_fit();
  snapshot->Moving.shrink_to_fit();
  return snapshot;
}

void TCRNExportSnapshot::AddEvent(const TQZMotionEvent& AEvent, int32_t ANumber) {
  TCRNExportEvent e;
  e.Number = ANumber;
  e.Status = AEvent.Status;
  e.RecognitionComplete = AEvent.RecognitionComplete;
  e.MovingByCounters = AEvent.AIMovingObjectCount > 0 || !AEvent.Objects().empty() || AEvent.HasAIObjects;
  e.StartTimeMs = AEvent.StartTimeMs;
  e.EndTimeMs = AEvent.EndTimeMs;
  e.PeakIntensityPercent = AEvent.PeakIntensityPercent;
  e.AIDetectionCount = AEvent.AIDetectionCount;
  e.AIMovingObjectCount = AEvent.AIMovingObjectCount;
  e.AIMovingObservationCount = AEvent.AIMovingObservationCount;

  const auto known = std::find(Signatures.begin(), Signatures.end(), AEvent.RecognitionSettingsSignature);
  // For a signature not yet listed, find returns end, so the index equals the current size, which
  // is the slot the push_back below fills.
  e.Signature = static_cast<uint32_t>(known - Signatures.begin());
  if (known == Signatures.end()) Signatures.push_back(AEvent.RecognitionSettingsSignature);

  e.ClassesBegin = static_cast<uint32_t>(Classes.size());
  const auto noteClass = [&](int32_t AClassId) {
    // The search starts at this event's own first class, so duplicates are dropped within the
    // event but not across events, which keeps each range contiguous.
    if (std::find(Classes.begin() + e.ClassesBegin, Classes.end(), AClassId) == Classes.end())
      Classes.push_back(AClassId);
  };
  for (const TQZDetectedObject& object : AEvent.Objects()) noteClass(object.ClassId);
  e.MovingBegin = static_cast<uint32_t>(Moving.size());
  for (const auto& frame : AEvent.AIFrames()) {
    if (!frame) continue;
    for (const TQZDetectedObject& detection : std::as_const(*frame).Detections()) {
      noteClass(detection.ClassId);
      // One entry per frame, so a track moving through three frames is stored three times.
      if (detection.IsMovingTrack) Moving.push_back({frame->FrameTimeMs, detection.ClassId, detection.TrackId});
    }
  }
  // Taken after both loops because detections add classes too: with 5 classes stored, objects of
  // class 2 and detections of 2 and 7 give the range 5 to 7, end excluded.
  e.ClassesEnd = static_cast<uint32_t>(Classes.size());
  e.MovingEnd = static_cast<uint32_t>(Moving.size());
  Events.push_back(e);
}

// The view points into Classes, so it must not outlive the snapshot or be held across an AddEvent,
// which may reallocate the array.
std::span<const int32_t> TCRNExportSnapshot::ClassesOf(const TCRNExportEvent& AEvent) const {
  return std::span<const int32_t>(Classes).subspan(AEvent.ClassesBegin, AEvent.ClassesEnd - AEvent.ClassesBegin);
}

std::span<const TCRNExportMovingDetection> TCRNExportSnapshot::MovingOf(const TCRNExportEvent& AEvent) const {
  return std::span<const TCRNExportMovingDetection>(Moving).subspan(AEvent.MovingBegin,
                                                                     AEvent.MovingEnd - AEvent.MovingBegin);
}

size_t TCRNExportSnapshot::Bytes() const {
  size_t bytes = sizeof(*this) + Events.capacity() * sizeof(TCRNExportEvent) + Classes.capacity() * sizeof(int32_t) +
                 Moving.capacity() * sizeof(TCRNExportMovingDetection);
  for (const std::string& signature : Signatures) bytes += sizeof(std::string) + signature.capacity();
  return bytes;
}

bool ExportEventHasMovingObject(const TCRNExportSnapshot& ASnapshot, const TCRNExportEvent& AEvent) {
  return !ASnapshot.MovingOf(AEvent).empty() || AEvent.MovingByCounters;
}

bool ExportEventHasMovingObjectOfClass(const TCRNExportSnapshot& ASnapshot, const TCRNExportEvent& AEvent,
                                       const std::vector<int32_t>& AClassIds) {
  // No classes selected matches nothing, rather than everything.
  if (AClassIds.empty()) return false;
  for (const TCRNExportMovingDetection& detection : ASnapshot.MovingOf(AEvent))
    if (std::find(AClassIds.begin(), AClassIds.end(), detection.ClassId) != AClassIds.end()) return true;
  return false;
}

bool ExportEventMatchesResultFilter(const TCRNExportSnapshot& ASnapshot, const TCRNExportEvent& AEvent,
                                    TCRNResultFilter AFilter, int32_t AReferencePercent, int32_t AClassId) {
  // These include classes of detections that are not moving, unlike the class test above.
  const std::span<const int32_t> classes = ASnapshot.ClassesOf(AEvent);
  return ResultFilterMatches(AFilter, AEvent.PeakIntensityPercent, AReferencePercent, AClassId,
                             [classes](const auto& APred) { return std::any_of(classes.begin(), classes.end(), APred); });
}
