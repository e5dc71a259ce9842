/*
 * Walks a result's events once and keeps the answers a view needs, stamped with the result's
 * serial and revision. Per event it takes the label, the moving intervals and the class ids, and
 * it merges the class names into one list for the whole result. Describes later tells whether the
 * stamp still fits, and the filter overload searches the stored ids instead of the detections.
 */
#include "motion/CRNResultFacts.h"

#include <algorithm>
#include <utility>

bool TCRNResultFacts::Describes(const TQZMotionAnalysisResult* result) const {
  return result && result->Serial() == SourceSerial && result->Revision() == SourceRevision &&
         result->Events().size() == Events.size();
}

namespace {

// An event's class ids, each with the name it last carries, in the order
// first met.
using TClassNames = std::vector<std::pair<int32_t, const std::string*>>;

// The names are pointers into the event, so the list must be used before the event changes or
// goes. Class 2 seen as car and then as truck leaves one entry, named truck.
void CollectClasses(const TQZMotionEvent& event, TClassNames& classes) {
  classes.clear();
  auto take = [&classes](const TQZDetectedObject& object) {
    // An event holds a handful of classes: a scan beats a map.
    for (auto& [id, name] : classes)
      if (id == object.ClassId) {
        name = &object.ClassName;
        return;
      }
    classes.emplace_back(object.ClassId, &object.ClassName);
  };
  for (const TQZDetectedObject& object : event.Objects()) take(object);
  for (const auto& frame : event.AIFrames())
    if (frame)
      for (const TQZDetectedObject& detection : std::as_const(*frame).Detections()) take(detection);
}

TCRNEventFacts EventFacts(const TQZMotionEvent& event, TClassNames& classes) {
  TCRNEventFacts facts;
  facts.ObjectLabel = EventObjectLabel(&event);
  facts.MovingIntervals = BuildMovingIntervals(&event, kReviewMovingGapMs);
  CollectClasses(event, classes);
  facts.ClassIds.reserve(classes.size());
  for (const auto& entry : classes) facts.ClassIds.push_back(entry.first);
  std::sort(facts.ClassIds.begin(), facts.ClassIds.end());
  return facts;
}

}  // namespace

TCRNEventFacts WorkOutEventFacts(const TQZMotionEvent& event) {
  TClassNames classes;
  return EventFacts(event, classes);
}

TCRNResultFacts WorkOutResultFacts(const TQZMotionAnalysisResult& result, const std::atomic<bool>* stop) {
  TCRNResultFacts facts;
  const TQZMotionEventList& events = result.Events();
  result.TieParts();
  facts.SourceSerial = result.Serial();
  facts.SourceRevision = result.Revision();
  facts.Events.reserve(events.size());
  TClassNames classes;
  std::vector<TCRNObjectClass>& all = facts.ObjectClasses;
  for (const auto& event : events) {
    // Returning here leaves Events shorter than the result's list, so Describes turns the partial
    // facts down.
    if (stop && stop->load(std::memory_order_relaxed)) return facts;
    if (!event) {
      // An empty entry keeps facts and events at matching indexes.
      facts.Events.emplace_back();
      continue;
    }
    facts.Events.push_back(EventFacts(*event, classes));
    // A later event's name for a class replaces an earlier one's.
    for (const auto& [id, name] : classes) {
      // The list stays sorted by id, which this search relies on: with 0 and 2 known, id 1 lands
      // between them.
      auto at = std::lower_bound(all.begin(), all.end(), id,
                                 [](const TCRNObjectClass& known, int32_t wanted) { return known.ClassId < wanted; });
      if (at == all.end() || at->ClassId != id)
        all.insert(at, {id, *name});
      else if (at->ClassName != *name)
        at->ClassName = *name;
    }
  }
  facts.IntensityReference = MotionIntensityReference(&result);
  return facts;
}

// The peak is read from the event as it is now, since the low-motion filter may have changed it
// after the facts were made.
bool EventMatchesResultFilter(const TQZMotionEvent& event, const TCRNEventFacts& facts, TCRNResultFilter filter,
                              int32_t referencePercent, int32_t classId) {
  return ResultFilterMatches(filter, event.PeakIntensityPercent, referencePercent, classId,
                             [&facts](const auto& predicate) {
                               return std::any_of(facts.ClassIds.begin(), facts.ClassIds.end(), predicate);
                             });
}
