/*
 * Carries out the edits and list operations behind the in-memory analysis result. An event owns
 * its recognised frames and tracks, so copying one rebuilds them under the new owner. Edits bump a
 * revision link; once TieParts has handed the result's shared count down through the events to
 * their frames, those bumps show in the result's Revision(). A finished scan passes its event list
 * through the merge and, unless it scanned a segment, through the two removal functions, which
 * change the list in place. The interval builder only reads an event.
 */
#include "motion/QZMotionEvents.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "motion/QZMotionResultFile.h"
#include "platform/TextCase.h"

std::string MotionStatusToString(TQZMotionEventStatus AStatus) {
  switch (AStatus) {
    case mesKept: return "kept";
    case mesRejected: return "rejected";
    case mesAIRejected: return "ai_rejected";
    case mesLowMotionRejected: return "low_motion_rejected";
    default: return "unknown";
  }
}

TQZMotionEventStatus MotionStatusFromString(std::string_view AText) {
  // The text "unknown" has no test of its own: it falls through to the last return, so every
  // status survives a round trip through MotionStatusToString.
  if (crn::SameText(AText, "kept")) return mesKept;
  if (crn::SameText(AText, "rejected")) return mesRejected;
  if (crn::SameText(AText, "ai_rejected")) return mesAIRejected;
  if (crn::SameText(AText, "low_motion_rejected")) return mesLowMotionRejected;
  return mesUnknown;
}

void TQZAIFrameDetections::AssignFrom(const TQZAIFrameDetections* ASource) {
  if (!ASource || ASource == this) return;
  FrameTimeMs = ASource->FrameTimeMs;
  SourceWidth = ASource->SourceWidth;
  SourceHeight = ASource->SourceHeight;
  FDetections = ASource->FDetections;
  // The revision link is not copied: it belongs to the target, whose own revision has to move on.
  FRevision.Bump();
}

TQZMotionAnalysisResult::TQZMotionAnalysisResult() {
  static std::atomic<uint64_t> serials{0};
  // fetch_add returns the value before the addition, so the first result gets serial 1. Relaxed
  // order is enough because only the uniqueness of the number matters.
  FSerial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
}

void TQZMotionAnalysisResult::TieParts() const {
  // The count is created once and then kept, so repeated calls tie newcomers to the same count and
  // Revision() does not fall back.
  if (!FParts) FParts = std::make_shared<TQZRevisionLink::TCount>(0);
  for (const auto& event : FEvents)
    if (event) event->TieRevision(FParts);
}

void TQZMotionEvent::TieRevision(const std::shared_ptr<TQZRevisionLink::TCount>& ACount) const {
  FRevision.TieTo(ACount);
  // Tracks have no link of their own; the non-const AITracks() bumps the event's link instead.
  for (const auto& frame : FAIFrames)
    if (frame) frame->TieRevision(ACount);
}

void TQZMotionAnalysisResult::SaveToJson(const std::filesystem::path& AFileName) const {
  SaveMotionAnalysisResultFile(this, AFileName);
}

std::unique_ptr<TQZMotionAnalysisResult> TQZMotionAnalysisResult::LoadFromJson(const std::filesystem::path& AFileName) {
  return LoadMotionAnalysisResultFile(AFileName);
}

int64_t TQZMotionEvent::DurationMs() const { return std::max<int64_t>(0, EndTimeMs - StartTimeMs); }

void TQZMotionEvent::AddObject(const TQZDetectedObject& AObject) {
  FRevision.Bump();
  FObjects.push_back(AObject);
  const auto count = static_cast<int32_t>(FObjects.size());
  HasAIObjects = count > 0;
  HasAIDetections = HasAIDetections || HasAIObjects;
  // Overwritten, not raised, unlike the next counter: with a second object added, an
  // AIDetectionCount of 1 becomes 2, while one of 5 stays 5.
  AIMovingObjectCount = count;
  if (AIDetectionCount < count) AIDetectionCount = count;
}

TQZAIFrameDetections* TQZMotionEvent::AddAIFrame(int64_t AFrameTimeMs, int32_t ASourceWidth,
                                                 int32_t ASourceHeight) {
  auto frame = std::make_unique<TQZAIFrameDetections>();
  frame->FrameTimeMs = AFrameTimeMs;
  frame->SourceWidth = ASourceWidth;
  frame->SourceHeight = ASourceHeight;
  FRevision.Bump();
  FAIFrames.push_back(std::move(frame));
  // The list holds pointers, so the returned frame stays valid when the list grows, until its
  // entry is removed or the list is cleared.
  return FAIFrames.back().get();
}

void TQZMotionEvent::AssignFrom(const TQZMotionEvent* ASource) {
  if (!ASource || ASource == this) return;
  FRevision.Bump();
  StartTimeMs = ASource->StartTimeMs;
  EndTimeMs = ASource->EndTimeMs;
  StartFrameIndex = ASource->StartFrameIndex;
  EndFrameIndex = ASource->EndFrameIndex;
  MotionScore = ASource->MotionScore;
  AreaPercent = ASource->AreaPercent;
  PeakIntensityPercent = ASource->PeakIntensityPercent;
  AverageActiveIntensityPercent = ASource->AverageActiveIntensityPercent;
  ActiveFrameCount = ASource->ActiveFrameCount;
  ActiveRatio = ASource->ActiveRatio;
  FilterReason = ASource->FilterReason;
  Status = ASource->Status;
  RecognitionComplete = ASource->RecognitionComplete;
  RecognitionSettingsSignature = ASource->RecognitionSettingsSignature;
  HasAIObjects = ASource->HasAIObjects;
  HasAIDetections = ASource->HasAIDetections;
  AIDetectionCount = ASource->AIDetectionCount;
  AIMovingObjectCount = ASource->AIMovingObjectCount;
  AIMovingObservationCount = ASource->AIMovingObservationCount;
  AIObservationCount = ASource->AIObservationCount;
  AIUniqueTrackCount = ASource->AIUniqueTrackCount;
  AIStationaryTrackCount = ASource->AIStationaryTrackCount;
  AIMovingTrackCount = ASource->AIMovingTrackCount;

  // Plain assignment, because AddObject would overwrite the flags and counters copied above.
  FObjects = ASource->FObjects;

  FAIFrames.clear();
  FAIFrames.reserve(ASource->FAIFrames.size());
  for (const auto& source : ASource->FAIFrames) {
    auto frame = std::make_unique<TQZAIFrameDetections>();
    // A null source entry leaves the new frame at its defaults, so the copy has as many frames as
    // the source and no null among them.
    frame->AssignFrom(source.get());
    FAIFrames.push_back(std::move(frame));
  }

  FAITracks.clear();
  FAITracks.reserve(ASource->FAITracks.size());
  for (const auto& source : ASource->FAITracks) {
    auto track = std::make_unique<TQZAITrackInfo>();
    track->AssignFrom(source.get());
    FAITracks.push_back(std::move(track));
  }
}

namespace {

int32_t SaturatingSum(int32_t a, int32_t b) {
  // Added in 64 bits, where two 32-bit values cannot overflow: 2147483647 + 1 gives 2147483648,
  // which is clamped back to 2147483647.
  const int64_t sum = int64_t{a} + int64_t{b};
  return static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

// Expects cur to start no later than next, which the caller's sort ensures, so the start fields
// stay untouched. Fields not named here, such as FilterReason and ActiveRatio, keep cur's values.
// The two must be different events, since a vector cannot insert a range of its own elements.
void Absorb(TQZMotionEvent& cur, const TQZMotionEvent& next) {
  cur.EndTimeMs = std::max(cur.EndTimeMs, next.EndTimeMs);
  cur.EndFrameIndex = std::max(cur.EndFrameIndex, next.EndFrameIndex);
  cur.MotionScore = std::max(cur.MotionScore, next.MotionScore);
  cur.AreaPercent = std::max(cur.AreaPercent, next.AreaPercent);
  cur.HasAIObjects = cur.HasAIObjects || next.HasAIObjects;
  cur.HasAIDetections = cur.HasAIDetections || next.HasAIDetections;
  cur.AIDetectionCount = SaturatingSum(cur.AIDetectionCount, next.AIDetectionCount);
  cur.AIMovingObjectCount = SaturatingSum(cur.AIMovingObjectCount, next.AIMovingObjectCount);
  cur.AIMovingObservationCount = SaturatingSum(cur.AIMovingObservationCount, next.AIMovingObservationCount);
  if (cur.Status == mesUnknown) cur.Status = next.Status;
  cur.Objects().insert(cur.Objects().end(), next.Objects().begin(), next.Objects().end());
}

template <typename Pred>
void RemoveEventsWhere(TQZMotionEventList* AEvents, Pred remove) {
  if (!AEvents) return;
  // The null test comes first, so the predicate gets a real event; null entries are dropped along
  // the way.
  std::erase_if(*AEvents, [&](const std::unique_ptr<TQZMotionEvent>& e) { return !e || remove(*e); });
}

}  // namespace

void MergeNearbyEvents(TQZMotionEventList* AEvents, int32_t AGapMs) {
  if (!AEvents || AEvents->size() < 2) return;
  TQZMotionEventList& events = *AEvents;
  // Null entries must go before the sort, whose comparison dereferences both pointers.
  std::erase(events, nullptr);
  std::sort(events.begin(), events.end(),
            [](const auto& a, const auto& b) { return a->StartTimeMs < b->StartTimeMs; });
  // Absorbed events are destroyed at once; the survivors are compacted in place.
  size_t kept = 0;
  for (size_t i = 1; i < events.size(); ++i) {
    TQZMotionEvent& cur = *events[kept];
    // Widened so that the sum is formed in 64 bits. With an end of 2000 and a gap of 500, an event
    // starting at 2500 is absorbed and one at 2501 stays separate. The end may have grown through
    // earlier absorptions, so chains of close events join into one.
    if (events[i]->StartTimeMs > cur.EndTimeMs + int64_t{AGapMs}) {
      // While nothing has been absorbed, this moves a slot onto itself, which std::unique_ptr
      // survives with its event intact.
      events[++kept] = std::move(events[i]);
    } else {
      Absorb(cur, *events[i]);
      events[i].reset();
    }
  }
  events.resize(kept + 1);
}

void RemoveShortEvents(TQZMotionEventList* AEvents, int64_t AMinDurationMs) {
  // An event of exactly the least duration stays. One whose end lies before its start counts as 0
  // long.
  RemoveEventsWhere(AEvents, [&](const TQZMotionEvent& e) { return e.DurationMs() < AMinDurationMs; });
}

void RemoveLowScoreEvents(TQZMotionEventList* AEvents, double AMinMotionScore) {
  RemoveEventsWhere(AEvents, [&](const TQZMotionEvent& e) { return e.MotionScore < AMinMotionScore; });
}

std::vector<TQZMotionTimeInterval> BuildMovingIntervals(const TQZMotionEvent* AEvent, int64_t AGapMs) {
  std::vector<TQZMotionTimeInterval> out;
  if (!AEvent) return out;
  const int64_t gap = std::max<int64_t>(0, AGapMs);
  // -1 means no span is open, so the tests below count on frame times of 0 or more.
  int64_t start = -1;
  int64_t end = -1;
  for (const auto& frame : AEvent->AIFrames()) {
    if (!frame) continue;
    // Without as_const the non-const Detections() would be chosen, and merely reading would bump
    // the frame's revision.
    const auto& d = std::as_const(*frame).Detections();
    if (std::none_of(d.begin(), d.end(), [](const TQZDetectedObject& o) { return o.IsMovingTrack; })) continue;
    const int64_t t = frame->FrameTimeMs;
    // With a gap of 1000 and moving frames at 0, 500 and 2000, the last lies 1500 after the end,
    // giving the spans 0 to 500 and 2000 to 2000.
    if (start >= 0 && t - end > gap) {
      out.push_back({start, end});
      start = -1;
    }
    if (start < 0) start = t;
    // The larger value keeps a frame listed out of order from pulling the end back. The old end
    // needs no reset after a span closes, as the new time lies beyond it.
    end = std::max(end, t);
  }
  if (start >= 0) out.push_back({start, end});
  return out;
}
