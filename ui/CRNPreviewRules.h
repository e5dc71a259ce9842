#pragma once
// The preview's choices and texts as plain functions: which AI moving
// interval or event a step lands on, what an event clip is opened with, the
// clock format, and the status lines the preview shows for a selection, a
// frame and a player state. No window or player is touched here.
#include <cstdint>
#include <optional>
#include <string>

#include "motion/CRNMotionEventFilter.h"
#include "motion/CRNResultFacts.h"
#include "motion/QZMotionEvents.h"
#include "playback/CRNEventPreviewPlayer.h"
#include "review/QZMotionTimelineModel.h"

namespace crn {

// "hh:mm:ss.zzz", hours not limited to two digits; negative as 0.
std::string FormatClockMs(int64_t ms);
// The object label of the event at index (class names joined, "Recognized
// object" or "Motion only"), from the result's worked-out facts; -1 or an
// index out of range gives "Motion only".
std::string EventLabelText(const TCRNResultFacts& facts, int32_t index);
// A result that can preview event clips: it has events and names its video.
bool ResultHasPreviewableEvents(const TQZMotionAnalysisResult* result);

// The filters the review applies to the displayed result's events.
struct TCRNPreviewFilter {
  TCRNResultFilter Filter = rfAll;
  int32_t ObjectClassId = -1;
};
// The event at index passes the filters; facts are the result's.
bool EventPassesPreviewFilter(const TQZMotionAnalysisResult& result, const TCRNResultFacts& facts, size_t index,
                              const TCRNPreviewFilter& filter);

// Where a step among the AI moving intervals lands.
struct TCRNAiIntervalChoice {
  int32_t EventIndex = -1;  // -1: no interval passes the filters
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  // The event has recognized frames: the interval itself is selected;
  // otherwise the whole event (moving objects counted without frames).
  bool AsMovingInterval = false;
};
// The moving intervals of an event (from its facts); an event with moving
// objects but no recognized frames counts as one interval over the whole
// event.
std::vector<TQZMotionTimeInterval> EventAiIntervals(const TQZMotionEvent& event, const TCRNEventFacts& facts);
// The facts passed to these are those of the result.
bool HasAiInterval(const TQZMotionAnalysisResult& result, const TCRNResultFacts& facts,
                   const TCRNPreviewFilter& filter);
// The nearest interval starting after (direction > 0) or before (< 0) the
// current position, wrapping around; without a current position the first
// (or last) of all. Ties go to the interval met first in result order.
TCRNAiIntervalChoice ChooseAiInterval(const TQZMotionAnalysisResult& result, const TCRNResultFacts& facts,
                                      const TCRNPreviewFilter& filter, std::optional<int64_t> currentMs,
                                      int32_t direction);
// The next event in direction from selectedIndex (-1: none selected) that
// passes the filters, wrapping around; -1 when none does.
int32_t StepFilteredEvent(const TQZMotionAnalysisResult& result, const TCRNResultFacts& facts,
                          const TCRNPreviewFilter& filter, int32_t selectedIndex, int32_t direction);

// What an event clip is opened with: a moving interval plays alone, an event
// with its pre- and post-roll, both standing at their own start.
struct TCRNEventClipRequest {
  int64_t EventStartMs = 0;
  int64_t EventEndMs = 0;
  int64_t PreRollMs = 0;
  int64_t PostRollMs = 0;
  int64_t InitialPositionMs = 0;
  bool operator==(const TCRNEventClipRequest&) const = default;
};
TCRNEventClipRequest EventClipRequest(const TQZMotionEvent& event, TQZMotionTimelineSelectionKind kind,
                                      int64_t movingStartMs, int64_t movingEndMs, int64_t preRollMs,
                                      int64_t postRollMs);
// The roll of a project setting (0..60 s); without a project 10 s.
int64_t PreviewRollMs(std::optional<int32_t> projectSettingMs);

// Texts of a selection and of its clip. Indexes count from 0.
std::string SelectionStatusText(int32_t index, int32_t count, int64_t startMs, int64_t endMs, const std::string& label);
std::string SelectionLogText(int32_t index, int32_t count, int64_t startMs, int64_t endMs, const std::string& label);
std::string ClipStatusText(int32_t index, int32_t count, int64_t clipStartMs, int64_t clipEndMs,
                           const std::string& label);
// The media time of a frame in milliseconds; none for a time that is not a
// finite number.
std::optional<int64_t> FrameTimeMs(double ptsSec);
std::string SourceFrameStatusText(int64_t frameMs, const std::string& sourceFileName);
std::string EventFrameStatusText(int32_t index, int32_t count, int64_t frameMs, int64_t clipStartMs, int64_t clipEndMs,
                                 const std::string& label);

// What the window does with a state the player reports.
struct TCRNPreviewStateFacts {
  TCRNEventPreviewState State = epsStopped;
  std::string Message;
  TCRNEventPreviewState PlayerState = epsStopped;  // the player's state when the report arrives
  bool SourceMode = false;
  int64_t ClipStartMs = 0;
  int64_t ClipEndMs = 0;
  // The surface shows a frame of the player's source.
  bool SurfaceShowsPlayerSource = false;
};
struct TCRNPreviewStateReaction {
  bool Ignore = false;              // a late loading report: nothing at all happens
  bool SyncPosition = false;        // the local bar takes the player's position first
  bool Failed = false;              // the text also goes to the surface and the log
  bool ClearSurfaceLoading = false; // the surface is cleared with the loading text
  std::optional<std::string> StatusText;
};
TCRNPreviewStateReaction ReactToPreviewState(const TCRNPreviewStateFacts& facts);

// Loading, playing or paused: what a reload keeps running.
bool PlayerStateKeepsPreview(TCRNEventPreviewState state);
// Loading or playing.
bool PlayerStateRunning(TCRNEventPreviewState state);
// Playing only: the playback clock moves the seek bar, and an idle window
// (paused, stopped, ended, failed, still loading) wakes for nothing.
bool PlaybackClockRuns(TCRNEventPreviewState state);
// Stopped, ended or failed: Play opens the clip again first.
bool PlayerStateRestartable(TCRNEventPreviewState state);

}  // namespace crn
