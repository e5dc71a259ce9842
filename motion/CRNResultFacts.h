#pragma once
// What the review shows of a result that depends on the result alone: each
// event's object label, moving intervals and object classes, the classes of
// the whole result and its intensity reference. Working them out walks every
// detection of every recognised frame and every sample, millions of steps in
// a day's result, so it is done once, on the thread that reads the result,
// and the lists and the paints read the answers.
//
// The facts follow the events' objects, recognised frames and detection
// counts, and the samples; they keep the result's serial and revision
// (QZResultRevision.h), so any change to those through the model's
// accessors, or another result in the result's place, makes Describes false
// and the facts are worked out again. The status, the threshold and the
// low-motion statistics, which the window changes, are not part of them.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "motion/CRNMotionEventFilter.h"
#include "motion/QZMotionEvents.h"

// The gap between recognised frames that starts a new moving interval
// wherever the review shows them.
inline constexpr int64_t kReviewMovingGapMs = 1000;

struct TCRNEventFacts {
  // EventObjectLabel of the event.
  std::string ObjectLabel;
  // BuildMovingIntervals of the event with kReviewMovingGapMs.
  std::vector<TQZMotionTimeInterval> MovingIntervals;
  // The distinct class ids of the event's objects and detections, ascending.
  std::vector<int32_t> ClassIds;

  bool operator==(const TCRNEventFacts&) const = default;
};

struct TCRNObjectClass {
  int32_t ClassId = 0;
  // The name of the last object or detection of the class, events in order,
  // each event's objects before its frames' detections.
  std::string ClassName;
  bool operator==(const TCRNObjectClass&) const = default;
};

struct TCRNResultFacts {
  // One per event, in the result's order.
  std::vector<TCRNEventFacts> Events;
  // Every class met, by ascending id.
  std::vector<TCRNObjectClass> ObjectClasses;
  // MotionIntensityReference of the result.
  double IntensityReference = 100.0;

  // Whether these facts were worked out from this result as it is now: not
  // from another one that has since taken its place, nor before a change.
  bool Describes(const TQZMotionAnalysisResult* result) const;

  // What they were worked out from: the result's serial and its revision
  // then (0: from nothing).
  uint64_t SourceSerial = 0;
  uint64_t SourceRevision = 0;
};

TCRNEventFacts WorkOutEventFacts(const TQZMotionEvent& event);
// All facts of the result; ties its parts to its revision first
// (TieParts). With *stop set meanwhile the work ends early and
// the facts are incomplete: the caller drops them.
TCRNResultFacts WorkOutResultFacts(const TQZMotionAnalysisResult& result, const std::atomic<bool>* stop = nullptr);

// EventMatchesResultFilter with the event's worked-out classes in place of
// its objects and detections.
bool EventMatchesResultFilter(const TQZMotionEvent& event, const TCRNEventFacts& facts, TCRNResultFilter filter,
                              int32_t referencePercent, int32_t classId = -1);
