/*
 * Works out, from the arguments alone and with no state kept between calls, where a step among
 * events or AI intervals lands, what a clip is opened with, and which text and actions answer a
 * player state. Both kinds of step run through the same filter test, which pairs events and facts
 * by index, so the facts must come from the same result. Positions are handled in milliseconds and
 * shown through one clock format, except in the log line, which gives seconds.
 */
#include "ui/CRNPreviewRules.h"

#include <algorithm>
#include <limits>

#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "project/CRNSettingRanges.h"

namespace crn {

std::string FormatClockMs(int64_t ms) {
  if (ms < 0) ms = 0;
  const int64_t h = ms / 3600000;
  // The seconds left within the hour, 0 to 3599: 3723004 ms gives h = 1 and s = 3723 - 3600 = 123,
  // shown as 01:02:03.004.
  const int64_t s = ms / 1000 - h * 3600;
  return Format("%2.2d:%2.2d:%2.2d.%3.3d", h, s / 60, s % 60, ms % 1000);
}

std::string EventLabelText(const TCRNResultFacts& facts, int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= facts.Events.size()) return EventObjectLabel(nullptr);
  return facts.Events[static_cast<size_t>(index)].ObjectLabel;
}

bool ResultHasPreviewableEvents(const TQZMotionAnalysisResult* result) {
  return result && !result->Events().empty() && !result->FileName.empty();
}

bool EventPassesPreviewFilter(const TQZMotionAnalysisResult& result, const TCRNResultFacts& facts, size_t index,
                              const TCRNPreviewFilter& filter) {
  const TQZMotionEventList& events = result.Events();
  // A short facts list or a null event counts as not passing. The callers below rely on this and
  // use events[i] and facts.Events[i] unchecked once the test has passed.
  if (index >= events.size() || index >= facts.Events.size() || !events[index]) return false;
  return EventMatchesResultFilter(*events[index], facts.Events[index], filter.Filter,
                                  result.MotionIntensityThresholdPercent, filter.ObjectClassId);
}

std::vector<TQZMotionTimeInterval> EventAiIntervals(const TQZMotionEvent& event, const TCRNEventFacts& facts) {
  std::vector<TQZMotionTimeInterval> intervals = facts.MovingIntervals;
  // The whole event stands in only when it has no frames at all; an event with frames but no
  // moving interval gives an empty list and is passed over by the step.
  if (intervals.empty() && event.AIFrames().empty() && (event.HasAIObjects || event.AIMovingObjectCount > 0))
    intervals.push_back({event.StartTimeMs, event.EndTimeMs});
  return intervals;
}

bool HasAiInterval(const TQZMotionAnalysisResult& result, const TCRNResultFacts& facts,
                   const TCRNPreviewFilter& filter) {
  // The filter test must stay first: it is what guards the dereference and the facts index to its
  // right.
  for (size_t i = 0; i < result.Events().size(); ++i)
    if (EventPassesPreviewFilter(result, facts, i, filter) && !EventAiIntervals(*result.Events()[i], facts.Events[i]).empty())
      return true;
  return false;
}

TCRNAiIntervalChoice ChooseAiInterval(const TQZMotionAnalysisResult& result, const TCRNResultFacts& facts,
                                      const TCRNPreviewFilter& filter, std::optional<int64_t> currentMs,
                                      int32_t direction) {
  // A direction of 0 counts as backward here.
  const bool forward = direction > 0;
  TCRNAiIntervalChoice wrap, next;
  // Means "met sooner in the direction of travel". The comparison is strict, so equal starts keep
  // the candidate found first, and an interval starting exactly at the current position does not
  // follow it, which lets repeated steps move on.
  auto earlier = [forward](int64_t a, int64_t b) { return forward ? a < b : a > b; };
  const auto& events = result.Events();
  for (size_t i = 0; i < events.size(); ++i) {
    if (!EventPassesPreviewFilter(result, facts, i, filter)) continue;
    const TQZMotionEvent& event = *events[i];
    for (const TQZMotionTimeInterval& interval : EventAiIntervals(event, facts.Events[i])) {
      const TCRNAiIntervalChoice candidate{static_cast<int32_t>(i), interval.StartTimeMs, interval.EndTimeMs,
                                           !event.AIFrames().empty()};
      const int64_t c = interval.StartTimeMs;
      // One pass keeps two winners: wrap is the first of all in the direction, next the first
      // beyond the current position. With starts 1000, 5000 and 9000, forward from 5000 gives
      // 9000; forward from 9000 finds no next and falls back to wrap, 1000.
      if (wrap.EventIndex < 0 || earlier(c, wrap.StartMs)) wrap = candidate;
      const bool follows = !currentMs || earlier(*currentMs, c);
      if (follows && (next.EventIndex < 0 || earlier(c, next.StartMs))) next = candidate;
    }
  }
  // If nothing passed the filters, wrap is still the default choice with EventIndex -1.
  return next.EventIndex >= 0 ? next : wrap;
}

int32_t StepFilteredEvent(const TQZMotionAnalysisResult& result, const TCRNResultFacts& facts,
                          const TCRNPreviewFilter& filter, int32_t selectedIndex, int32_t direction) {
  const int64_t count = static_cast<int64_t>(result.Events().size());
  // Also keeps the remainder below from dividing by zero.
  if (count == 0) return -1;
  const int64_t step = direction < 0 ? -1 : 1;
  // With nothing selected the start lies one step before the wanted end: forward -1 + 1 = 0,
  // backward 0 - 1, which wraps to the last event.
  int64_t index = selectedIndex >= 0 ? selectedIndex : (step > 0 ? -1 : 0);
  // The last of the count tries comes back to the selected event, so it is returned again when it
  // alone passes.
  for (int64_t tried = 0; tried < count; ++tried) {
    // The remainder of a negative number is negative in C++, hence the added count: with 5 events,
    // 0 - 1 gives -1, then 4.
    index = ((index + step) % count + count) % count;
    if (EventPassesPreviewFilter(result, facts, static_cast<size_t>(index), filter)) return static_cast<int32_t>(index);
  }
  return -1;
}

TCRNEventClipRequest EventClipRequest(const TQZMotionEvent& event, TQZMotionTimelineSelectionKind kind,
                                      int64_t movingStartMs, int64_t movingEndMs, int64_t preRollMs,
                                      int64_t postRollMs) {
  if (kind == tskMovingInterval) return {movingStartMs, movingEndMs, 0, 0, movingStartMs};
  // The position is the event's own start, not the start of the pre-roll: an event at 20000 with a
  // 10000 pre-roll still stands at 20000.
  return {event.StartTimeMs, event.EndTimeMs, preRollMs, postRollMs, event.StartTimeMs};
}

int64_t PreviewRollMs(std::optional<int32_t> projectSettingMs) {
  // Only a missing setting gets the default; a setting of 0 is a value of its own and goes through
  // the clamp.
  if (!projectSettingMs) return 10000;
  return kSettingRanges.RollMs.Clamp(*projectSettingMs);
}

std::string SelectionStatusText(int32_t index, int32_t count, int64_t startMs, int64_t endMs,
                                const std::string& label) {
  return Format("Event %d/%d | %s - %s | %s", index + 1, count, FormatClockMs(startMs), FormatClockMs(endMs), label);
}

std::string SelectionLogText(int32_t index, int32_t count, int64_t startMs, int64_t endMs, const std::string& label) {
  return Format("Selected event %d/%d: %.3f-%.3f sec | objects %s", index + 1, count,
                static_cast<double>(startMs) / 1000.0, static_cast<double>(endMs) / 1000.0, label);
}

std::string ClipStatusText(int32_t index, int32_t count, int64_t clipStartMs, int64_t clipEndMs,
                           const std::string& label) {
  return Format("Event %d/%d | clip %s - %s | %s", index + 1, count, FormatClockMs(clipStartMs),
                FormatClockMs(clipEndMs), label);
}

std::optional<int64_t> FrameTimeMs(double ptsSec) {
  // NaN and infinities have no integer value; finite times too large for int64_t are left to the
  // limits passed below.
  if (!std::isfinite(ptsSec)) return std::nullopt;
  return RoundHalfEvenClamped(ptsSec * 1000.0, std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max());
}

std::string SourceFrameStatusText(int64_t frameMs, const std::string& sourceFileName) {
  // Only a forward slash separates folders here; a name without one is shown whole.
  const size_t slash = sourceFileName.find_last_of('/');
  const std::string name = slash == std::string::npos ? sourceFileName : sourceFileName.substr(slash + 1);
  return "Source video | " + FormatClockMs(frameMs) + " | " + name;
}

std::string EventFrameStatusText(int32_t index, int32_t count, int64_t frameMs, int64_t clipStartMs, int64_t clipEndMs,
                                 const std::string& label) {
  return Format("Event %d/%d | frame %s | clip %s - %s | %s", index + 1, count, FormatClockMs(frameMs),
                FormatClockMs(clipStartMs), FormatClockMs(clipEndMs), label);
}

TCRNPreviewStateReaction ReactToPreviewState(const TCRNPreviewStateFacts& facts) {
  TCRNPreviewStateReaction r;
  // A loading report that arrives after the player moved on is stale.
  if (facts.State == epsLoading && facts.PlayerState != epsLoading) {
    r.Ignore = true;
    return r;
  }
  switch (facts.State) {
    case epsStopped:
      // Returns with no StatusText, so a stop syncs the position but brings no new status line.
      r.SyncPosition = true;
      return r;
    case epsFailed:
      // Leaves before the common text below, so a failure shows the player's message, or a fixed
      // sentence when that is empty, and no clip times.
      r.Failed = true;
      r.StatusText = facts.Message.empty() ? std::string("Could not decode preview frame.")
                                           : Format("Preview failed: %s", facts.Message);
      return r;
    case epsPaused:
      // The answer to a single-frame step keeps the frame's own text.
      if (SameText(facts.Message, TCRNEventPreviewPlayer::kStepText)) return r;
      break;
    case epsEnded:
      r.SyncPosition = true;
      break;
    default:
      break;
  }
  // A source whose end is not known yet (no duration in the file) shows none.
  const bool knownEnd = facts.ClipEndMs < TCRNEventPreviewPlayer::kNoLimitMs;
  r.StatusText = std::string(facts.SourceMode ? "Source video - " : "Event preview - ") +
                 (knownEnd ? Format("Preview %s | clip %s - %s", PreviewStateText(facts.State),
                                    FormatClockMs(facts.ClipStartMs), FormatClockMs(facts.ClipEndMs))
                           : Format("Preview %s | clip %s", PreviewStateText(facts.State),
                                    FormatClockMs(facts.ClipStartMs)));
  // When the surface already shows this source, its picture stays up while loading instead of
  // being blanked.
  r.ClearSurfaceLoading = facts.State == epsLoading && !facts.SurfaceShowsPlayerSource;
  return r;
}

bool PlayerStateKeepsPreview(TCRNEventPreviewState state) {
  return state == epsLoading || state == epsPlaying || state == epsPaused;
}

bool PlayerStateRunning(TCRNEventPreviewState state) { return state == epsLoading || state == epsPlaying; }

bool PlaybackClockRuns(TCRNEventPreviewState state) { return state == epsPlaying; }

// Shares no state with PlayerStateKeepsPreview. A state added to the enumeration would belong to
// neither until it is listed in one of them.
bool PlayerStateRestartable(TCRNEventPreviewState state) {
  return state == epsStopped || state == epsEnded || state == epsFailed;
}

}  // namespace crn
