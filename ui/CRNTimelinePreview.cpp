/*
 * Turns a choice on the review screen into an open clip in the player, and keeps the motion
 * timeline, the event list and the seek bar in agreement with it. Event selections go through
 * SelectAndPreview, which settles the index and the kind, stores them, and then lets
 * OpenSelectedClip check the source and open the clip. The whole source goes through
 * OpenSourceClip instead, which drops the event selection and sets FPreviewSourceMode. The
 * selection is split: FDisplayed holds the event, while this object holds the kind and the moving
 * interval's bounds, so the two must change together. Stepping tries AI intervals before plain
 * events, and reads whether the player is playing before it opens the next clip, because only then
 * can it play on.
 */
#include "ui/CRNTimelinePreview.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/Numbers.h"
#include "playback/CRNEventPreviewPlayer.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNProjectIds.h"
#include "project/CRNProjectModel.h"
#include "review/CRNLocalTimeline.h"
#include "review/QZMotionTimeline.h"
#include "ui/CRNPreviewSurface.h"

namespace crn {
namespace {

// The error_code overload makes a path that cannot be examined count as missing instead of
// throwing. A folder is not a regular file, so it counts as missing too.
bool FileExists(const std::string& AFileName) {
  std::error_code ec;
  return !AFileName.empty() && std::filesystem::is_regular_file(AFileName, ec);
}

QString Text(const std::string& AText) { return QString::fromStdString(AText); }

}  // namespace

// --- Turning the preview on or off -------------------------------------------------

void TCRNTimelinePreview::SetPreviewAvailable(bool AAvailable) {
  FPlayerControlsEnabled = AAvailable;
  if (TCRNLocalTimeline* local = FServices.PlaybackRoutes().EnsureLocalTimeline()) local->setEnabled(AAvailable);
}

// Enabling starts the selection afresh: the first AI interval that passes the filter wins,
// otherwise the first event that passes it, and with neither nothing is selected. AShowFirstFrame
// matters only for the plain event, since StepAiInterval decides for itself from the player's
// state.
void TCRNTimelinePreview::SetPlayerControlsEnabled(bool AEnabled, bool AShowFirstFrame) {
  FPlayerControlsEnabled = AEnabled;
  TCRNLocalTimeline* local = FServices.PlaybackRoutes().EnsureLocalTimeline();
  if (local) local->setEnabled(AEnabled);
  if (AEnabled) {
    FPreviewSourceMode = false;
    // With no event selected, StepAiInterval passes no current position, so its search does not
    // continue from the earlier selection.
    FDisplayed.DropSelection();
    const TQZMotionAnalysisResult* result = FDisplayed.Result();
    if (result && !StepAiInterval(+1, true)) {
      const TCRNPreviewFilter filter = FServices.ReviewRoutes().PreviewFilter();
      for (size_t i = 0; i < result->Events().size(); ++i)
        if (EventPassesPreviewFilter(*result, FDisplayed.ResultFacts(), i, filter)) {
          SelectEventByIndex(static_cast<int32_t>(i), AShowFirstFrame, tskEvent, -1, -1);
          break;
        }
    }
  } else {
    // A drag on the seek bar is ended before the player stops and the segment under it is cleared.
    FServices.PlaybackRoutes().EndLocalTimelineDrag();
    if (TCRNPreviewPlayerPort* player = FServices.PlaybackRoutes().PlayerPort()) player->Stop();
    DropSelection();
    if (TQZMotionTimeline* timeline = FServices.MotionTimeline()) timeline->SelectEvent(nullptr);
    if (local) local->ClearSegment();
    FServices.SetPlayerStatusText("Select an available motion clip to preview.");
    FServices.PlaybackRoutes().ClearPreviewSurface(QString());
  }
  FServices.UpdateActionStates();
}

// --- Selecting -------------------------------------------------------------------------

void TCRNTimelinePreview::DropSelection() {
  FDisplayed.DropSelection();
  FSelectedTimelineKind = tskNone;
  FSelectedMovingStartMs = 0;
  FSelectedMovingEndMs = 0;
}

// Compares addresses, not times, so an event that belongs to another result gives -1 even if its
// times are equal. A null event or no result gives -1 as well.
int32_t TCRNTimelinePreview::IndexOfEvent(const TQZMotionEvent* AEvent) const {
  const TQZMotionAnalysisResult* result = FDisplayed.Result();
  if (!result || !AEvent) return -1;
  for (size_t i = 0; i < result->Events().size(); ++i)
    if (result->Events()[i].get() == AEvent) return static_cast<int32_t>(i);
  return -1;
}

void TCRNTimelinePreview::SelectTimelineEvent(TQZMotionEvent* AEvent, bool AShowFirstFrame,
                                              TQZMotionTimelineSelectionKind AKind, int64_t AStartMs,
                                              int64_t AEndMs) {
  SelectEventByIndex(IndexOfEvent(AEvent), AShowFirstFrame, AKind, AStartMs, AEndMs);
}

void TCRNTimelinePreview::SelectEventByIndex(int32_t AIndex, bool AShowFirstFrame,
                                             TQZMotionTimelineSelectionKind AKind, int64_t AStartMs,
                                             int64_t AEndMs) {
  SelectAndPreview(AIndex, AShowFirstFrame, AKind, AStartMs, AEndMs);
}

// Returns true only when the player got the clip. The selection itself stands even when false
// comes back for a missing video, so callers must not read false as nothing selected.
bool TCRNTimelinePreview::SelectAndPreview(int32_t AIndex, bool AShowFirstFrame, TQZMotionTimelineSelectionKind AKind,
                                           int64_t AStartMs, int64_t AEndMs) {
  const TQZMotionAnalysisResult* result = FDisplayed.Result();
  if (!result || result->Events().empty()) {
    // With no events the kind and bounds must go too, or a later comparison could match an
    // interval of a result that is gone.
    DropSelection();
    if (TCRNLocalTimeline* local = FServices.PlaybackRoutes().EnsureLocalTimeline()) local->ClearSegment();
    FServices.SetPlayerStatusText("No events");
    FServices.UpdateActionStates();
    return false;
  }
  FPreviewSourceMode = false;
  const int32_t count = static_cast<int32_t>(result->Events().size());
  // The index that SelectEvent returns replaces AIndex from here on. AIndex may be -1, as when
  // IndexOfEvent finds nothing, and the next line uses the returned index without a check, which
  // the test for an empty list above makes possible.
  const int32_t index = FDisplayed.SelectEvent(AIndex);
  TQZMotionEvent* event = result->Events()[static_cast<size_t>(index)].get();
  FServices.ReviewRoutes().SyncListSelection(index);

  TQZMotionTimelineSelectionKind kind = AKind;
  if (TQZMotionTimeline* timeline = FServices.MotionTimeline()) {
    if (AKind == tskMovingInterval) {
      timeline->SelectMovingInterval(event, AStartMs, AEndMs);
    } else {
      timeline->SelectEvent(event);
    }
    // The timeline has the last word on the kind. If it holds no selection after the request, for
    // example because it did not take the interval, the whole event is selected and the interval's
    // bounds are ignored. Without a timeline the requested kind stands.
    kind = timeline->SelectedKind();
    if (kind == tskNone) {
      timeline->SelectEvent(event);
      kind = tskEvent;
    }
  }
  // The range in the messages follows the settled kind. For an event from 1000 to 9000 with the
  // interval 4000 to 6000 selected it is 4000 to 6000; if the kind fell back to tskEvent it is
  // 1000 to 9000.
  int64_t rangeStart = event->StartTimeMs, rangeEnd = event->EndTimeMs;
  if (kind == tskMovingInterval) {
    FSelectedTimelineKind = tskMovingInterval;
    FSelectedMovingStartMs = rangeStart = AStartMs;
    FSelectedMovingEndMs = rangeEnd = AEndMs;
  } else {
    FSelectedTimelineKind = tskEvent;
    FSelectedMovingStartMs = 0;
    FSelectedMovingEndMs = 0;
  }
  const std::string label = FDisplayed.EventLabel(index);
  FServices.SetPlayerStatusText(Text(SelectionStatusText(index, count, rangeStart, rangeEnd, label)));
  FServices.AppendLog(Text(SelectionLogText(index, count, rangeStart, rangeEnd, label)));
  // The kind and bounds must be stored before this call, because OpenSelectedClip builds its clip
  // from the fields and not from arguments. It also replaces the status text set above with the
  // clip's own or with the reason none opened; the log line stays.
  const bool opened = OpenSelectedClip(AShowFirstFrame);
  FServices.UpdateActionStates();
  return opened;
}

void TCRNTimelinePreview::SelectFirstFilteredEvent(int32_t AFirstListedEvent) {
  FDisplayed.DropSelection();
  if (!StepAiInterval(+1, true)) SelectEventByIndex(AFirstListedEvent, true, tskEvent, -1, -1);
}

// --- Which clip a selection plays --------------------------------------------------------

void TCRNTimelinePreview::PreviewSelectedEvent(bool AShowFirstFrame) { OpenSelectedClip(AShowFirstFrame); }

// Works only from the stored selection, so it can also reopen the clip after a change elsewhere.
// The old segment is cleared first, so that no early return leaves the seek bar showing a previous
// clip.
bool TCRNTimelinePreview::OpenSelectedClip(bool AShowFirstFrame) {
  TCRNLocalTimeline* local = FServices.PlaybackRoutes().EnsureLocalTimeline();
  FServices.PlaybackRoutes().EndLocalTimelineDrag();
  if (local) local->ClearSegment();
  FPreviewSourceMode = false;

  const TQZMotionAnalysisResult* result = FDisplayed.Result();
  TQZMotionEvent* event = FDisplayed.SelectedEvent();
  // Must run before DisplayedSourceMatches is read below, so that the answer reflects the source
  // as it is now and not as it was when the result was displayed.
  if (const TCRNProjectFile* file = FServices.SelectedProjectFile()) FDisplayed.RecheckSource(*file);
  if (!event) {
    if (local) local->setEnabled(false);
    FServices.AppendLog("Preview skipped: no selected event.");
    return false;
  }
  if (!FDisplayed.Facts().DisplayedSourceMatches) {
    // This drops the selection and switches to source mode, so event must not be used afterwards.
    // The status text comes after it because OpenSourceClip sets one of its own. False is returned
    // although a video may be showing, so that a step does not play the whole source on.
    PreviewSourceVideo();
    FServices.SetPlayerStatusText(
        "Source changed. Showing the original video without saved event overlays; run Motion Scan.");
    return false;
  }
  std::string video = result->FileName;
  // A result without a file name falls back to the window's current video.
  if (video.empty()) video = FServices.CurrentVideoFileName().toStdString();
  if (!FileExists(video)) {
    if (local) local->setEnabled(false);
    FServices.SetPlayerStatusText(TCRNEventPreviewPlayer::kMissingText);
    FServices.PlaybackRoutes().ClearPreviewSurface(TCRNEventPreviewPlayer::kMissingText);
    return false;
  }
  int64_t preRoll = 0, postRoll = 0;
  PreviewRolls(video, preRoll, postRoll);
  TCRNPreviewPlayerPort* player = FServices.PlaybackRoutes().EnsurePlayerPort();
  const TCRNEventClipRequest clip = EventClipRequest(*event, FSelectedTimelineKind, FSelectedMovingStartMs,
                                                     FSelectedMovingEndMs, preRoll, postRoll);
  player->OpenClip(video, clip, result->StreamEndMs());

  // The bounds are read back from the player after OpenClip, since the clip can be wider than the
  // event by its pre-roll and post-roll. An unknown duration, or a segment the seek bar refuses,
  // leaves the bar disabled and empty while the clip stays open.
  if (local && result->DurationMs > 0 && local->SetSegment(player->ClipStartMs(), player->ClipEndMs())) {
    if (FSelectedTimelineKind == tskMovingInterval) {
      local->SetVisualization(ltvsMovingInterval, player->ClipStartMs(), player->ClipEndMs(), {});
    } else if (!std::as_const(*event).AIFrames().empty()) {
      // Here the marks use the event's own times, not the clip's. ResultFacts().Events is read
      // with the event's index in the result, so both lists must keep the same order.
      local->SetVisualization(ltvsAiEvent, event->StartTimeMs, event->EndTimeMs,
                              FDisplayed.ResultFacts().Events[static_cast<size_t>(FDisplayed.SelectedEventIndex())]
                                  .MovingIntervals);
    } else {
      local->SetVisualization(ltvsNone, 0, 0, {});
    }
    local->setEnabled(true);
    local->SetPlayerPositionMs(player->CurrentMs());
  } else if (local) {
    local->setEnabled(false);
    local->ClearSegment();
  }
  FServices.SetPlayerStatusText(
      Text(ClipStatusText(FDisplayed.SelectedEventIndex(), static_cast<int32_t>(result->Events().size()),
                          player->ClipStartMs(), player->ClipEndMs(),
                          FDisplayed.EventLabel(FDisplayed.SelectedEventIndex()))));
  // One step brings up a picture without starting playback; callers that play right away pass
  // false.
  if (AShowFirstFrame) player->Step();
  return true;
}

// Without a project both rolls get the value PreviewRollMs gives for no setting. Otherwise the
// settings in effect for the video's own project file count, and the project's general ones when
// the video is not among its files.
void TCRNTimelinePreview::PreviewRolls(const std::string& AVideo, int64_t& APreRollMs, int64_t& APostRollMs) const {
  TCRNProject* project = FServices.CurrentProject();
  if (!project) {
    APreRollMs = APostRollMs = PreviewRollMs(std::nullopt);
    return;
  }
  const TCRNProjectFile* file = FServices.ProjectRoutes().FindProjectFileBySource(Text(AVideo));
  const TCRNProjectSettings settings = file ? project->GetEffectiveSettingsForFile(file) : project->Settings();
  APreRollMs = PreviewRollMs(settings.PreviewPreRollMs);
  APostRollMs = PreviewRollMs(settings.PreviewPostRollMs);
}

// --- Whole source --------------------------------------------------------------------------

bool TCRNTimelinePreview::OpenSourceClip() {
  TCRNLocalTimeline* local = FServices.PlaybackRoutes().EnsureLocalTimeline();
  FServices.PlaybackRoutes().EndLocalTimelineDrag();
  // Source mode and an event selection exclude each other, so the selection is dropped here and in
  // the motion timeline before the file is even checked. A failed open therefore still ends in
  // source mode with nothing selected.
  FPreviewSourceMode = true;
  DropSelection();
  if (TQZMotionTimeline* timeline = FServices.MotionTimeline()) timeline->SelectEvent(nullptr);
  if (local) local->ClearSegment();

  const TCRNProjectFile* file = FServices.SelectedProjectFile();
  const bool usable = file && FileExists(file->SourceFileName);
  // The controls follow the source file alone; no analysis result is needed to play a whole video.
  FPlayerControlsEnabled = usable;
  if (local) local->setEnabled(usable);
  if (!usable) {
    if (TCRNPreviewPlayerPort* player = FServices.PlaybackRoutes().PlayerPort()) player->Stop();
    FServices.PlaybackRoutes().ClearPreviewSurface("Add Video Files or locate the original video to preview it.");
    return false;
  }
  TCRNPreviewPlayerPort* player = FServices.PlaybackRoutes().EnsurePlayerPort();
  FServices.PlaybackRoutes().ClearPreviewSurface("Loading source video frame...");
  FServices.SetPlayerStatusText("Source video - loading first frame...");
  // Kept for KeepPreviewFacts, which compares it with the id of the file selected later.
  FPreviewSourceIdentity = ComputeProjectFileId(file->SourceFileName);
  player->OpenSource(file->SourceFileName, file->DurationMs);
  // A span from 0 stands only until the player has found the video's own
  // (a recorder's clock may start late): its first picture brings it.
  if (local && player->ClipEndMs() < TCRNEventPreviewPlayer::kNoLimitMs)
    local->SetSegment(player->ClipStartMs(), player->ClipEndMs());
  return true;
}

void TCRNTimelinePreview::ViewSourceExecute() {
  PreviewSourceVideo();
  // OpenSourceClip leaves the action states alone, so this command refreshes them itself, whether
  // or not the source opened.
  FServices.UpdateActionStates();
}

// --- Stepping --------------------------------------------------------------------------------

bool TCRNTimelinePreview::AnyAiInterval() const {
  const TQZMotionAnalysisResult* result = FDisplayed.Result();
  return result && HasAiInterval(*result, FDisplayed.ResultFacts(), FServices.ReviewRoutes().PreviewFilter());
}

// True means an interval was found, not that its clip opened. StepSegment and the first selection
// rely on this: were a missing video to give false, they would go on to select a plain event
// instead. With AApply false nothing changes and the direction is ignored.
bool TCRNTimelinePreview::StepAiInterval(int32_t ADirection, bool AApply) {
  if (!AApply) return AnyAiInterval();
  const TQZMotionAnalysisResult* result = FDisplayed.Result();
  if (!result) return false;
  const TCRNPreviewFilter filter = FServices.ReviewRoutes().PreviewFilter();
  // The position to step from: the interval's start if one is selected, otherwise the event's.
  // With the interval 4000 to 6000 of an event starting at 1000, it is 4000, so other intervals of
  // the same event can be told apart from it. It stays empty in source mode or without a
  // selection.
  std::optional<int64_t> current;
  if (!FPreviewSourceMode)
    if (const TQZMotionEvent* event = FDisplayed.SelectedEvent())
      current = FSelectedTimelineKind == tskMovingInterval ? FSelectedMovingStartMs : event->StartTimeMs;
  const TCRNAiIntervalChoice choice = ChooseAiInterval(*result, FDisplayed.ResultFacts(), filter, current, ADirection);
  if (choice.EventIndex < 0) return false;
  TCRNPreviewPlayerPort* player = FServices.PlaybackRoutes().PlayerPort();
  // Read before the selection below opens another clip, which may change the player's state. When
  // not playing, the new clip shows its first frame instead.
  const bool playing = player && player->State() == epsPlaying;
  const bool opened =
      choice.AsMovingInterval
          ? SelectAndPreview(choice.EventIndex, !playing, tskMovingInterval, choice.StartMs, choice.EndMs)
          : SelectAndPreview(choice.EventIndex, !playing, tskEvent, -1, -1);
  // Only a clip that was opened plays on; a missing source keeps its message.
  if (playing && opened) {
    player->Play();
    FServices.UpdateActionStates();
  }
  return true;
}

// Plain events are stepped through only when no AI interval can be chosen. If no event qualifies
// either, the current selection and its clip stay untouched.
void TCRNTimelinePreview::StepSegment(int32_t ADirection) {
  const TQZMotionAnalysisResult* result = FDisplayed.Result();
  if (!result || result->Events().empty()) return;
  if (StepAiInterval(ADirection, true)) return;
  const bool running = PlayerRunning();
  const int32_t index =
      StepFilteredEvent(*result, FDisplayed.ResultFacts(), FServices.ReviewRoutes().PreviewFilter(),
                        FDisplayed.SelectedEventIndex(), ADirection);
  if (index < 0) return;
  const bool opened = SelectAndPreview(index, !running, tskEvent, -1, -1);
  if (running && opened) {
    // The port needs no null check here, because running was true only if a player existed.
    FServices.PlaybackRoutes().PlayerPort()->Play();
    FServices.UpdateActionStates();
  }
}

// --- Motion timeline and overlay -------------------------------------------------------------

TCRNTimelinePreview::TSelection TCRNTimelinePreview::TimelineSelectionOf(TQZMotionEvent* AEvent) const {
  // The whole event is the default. The timeline's own selection counts only when it lies on this
  // same event: with the interval 4000 to 6000 selected there, the result is that interval, while
  // for a different event it is that event from start to end.
  TSelection s{tskEvent, AEvent->StartTimeMs, AEvent->EndTimeMs};
  const TQZMotionTimeline* timeline = FServices.MotionTimeline();
  if (timeline && timeline->SelectedEvent() == AEvent && timeline->SelectedKind() != tskNone) {
    s.Kind = timeline->SelectedKind();
    if (s.Kind == tskMovingInterval) {
      s.StartMs = timeline->SelectedIntervalStartMs();
      s.EndMs = timeline->SelectedIntervalEndMs();
    }
  }
  return s;
}

// The bounds are compared only for moving intervals, because the stored ones are 0 while a whole
// event is selected and would not match the event's times.
bool TCRNTimelinePreview::IsCurrentSelection(TQZMotionEvent* AEvent, const TSelection& ASelection) const {
  if (AEvent != FDisplayed.SelectedEvent() || ASelection.Kind != FSelectedTimelineKind) return false;
  return ASelection.Kind != tskMovingInterval ||
         (ASelection.StartMs == FSelectedMovingStartMs && ASelection.EndMs == FSelectedMovingEndMs);
}

bool TCRNTimelinePreview::PlayerRunning() const {
  const TCRNPreviewPlayerPort* player = FServices.PlaybackRoutes().PlayerPort();
  return player && PlayerStateRunning(player->State());
}

// Call only after PlayerRunning has returned true, since the port is used without a null check.
// The position is synchronised after the stop, so that the seek bar shows where the player ended
// up.
void TCRNTimelinePreview::StopRunningPlayer() {
  FServices.PlaybackRoutes().EndLocalTimelineDrag();
  FServices.PlaybackRoutes().PlayerPort()->Stop();
  FServices.PlaybackRoutes().SyncLocalTimelinePosition();
  // Stop raises no state: the Play caption comes back here.
  FServices.UpdateActionStates();
}

// Choosing the selection that is already running only stops it. If another one is running, it is
// stopped first and the chosen one is opened; with the player idle, choosing the current selection
// again reopens its clip.
void TCRNTimelinePreview::TimelineSegmentSelected(TQZMotionEvent* AEvent) {
  if (!AEvent) return;
  const TSelection s = TimelineSelectionOf(AEvent);
  if (PlayerRunning()) {
    const bool current = IsCurrentSelection(AEvent, s);
    StopRunningPlayer();
    if (current) {
      FServices.SetPlayerStatusText("Player command: stop.");
      return;
    }
  }
  SelectTimelineEvent(AEvent, ResultHasPreviewableEvents(FDisplayed.Result()), s.Kind, s.StartMs, s.EndMs);
}

// The clip is opened first, without a first frame, so that the play action that follows acts on
// this event and not on the one selected before.
void TCRNTimelinePreview::TimelineSegmentPlayRequested(TQZMotionEvent* AEvent) {
  if (!AEvent) return;
  const TSelection s = TimelineSelectionOf(AEvent);
  SelectTimelineEvent(AEvent, false, s.Kind, s.StartMs, s.EndMs);
  FServices.PlaybackRoutes().actPlayerPlayPauseExecute();
}

// Stops only if the running clip is the one asked about. For a different event, or with the player
// idle, the request just selects that event.
void TCRNTimelinePreview::TimelineSegmentStopRequested(TQZMotionEvent* AEvent) {
  if (!AEvent) return;
  const TSelection s = TimelineSelectionOf(AEvent);
  if (IsCurrentSelection(AEvent, s) && PlayerRunning()) {
    StopRunningPlayer();
    FServices.SetPlayerStatusText("Player command: stop.");
    return;
  }
  SelectTimelineEvent(AEvent, ResultHasPreviewableEvents(FDisplayed.Result()), s.Kind, s.StartMs, s.EndMs);
}

void TCRNTimelinePreview::PreviewOverlayCommand(TCRNPreviewOverlayCommand ACommand) {
  std::optional<TCRNAction> action;
  switch (ACommand) {
    case TCRNPreviewOverlayCommand::pocPrevious:
      action = TCRNAction::TimelinePreviousSegment;
      break;
    case TCRNPreviewOverlayCommand::pocPlayPause:
      action = TCRNAction::PlayerPlayPause;
      break;
    case TCRNPreviewOverlayCommand::pocNext:
      action = TCRNAction::TimelineNextSegment;
      break;
  }
  // Overlay buttons go through the window's actions, so a button does nothing while its action is
  // disabled, and a command without a matching action is ignored.
  if (action && FServices.ActionEnabled(*action)) FHost.TriggerAction(*action);
}

// --- Reload ------------------------------------------------------------------------------------

TCRNKeepPreviewFacts TCRNTimelinePreview::KeepPreviewFacts(const TCRNProjectFile* AFile) const {
  // SourceMode and PlayerExists are filled in even without a player or a file; the other facts
  // then keep their defaults.
  TCRNKeepPreviewFacts facts;
  facts.SourceMode = FPreviewSourceMode;
  const TCRNPreviewPlayerPort* player = FServices.PlaybackRoutes().PlayerPort();
  facts.PlayerExists = player != nullptr;
  if (!player || !AFile) return facts;
  // Paths name different files when only their letter case differs.
  facts.SameSource = player->SourceFileName() == AFile->SourceFileName;
  // The identity is empty until a source has been opened, and an empty one must not count as a
  // match.
  facts.SameIdentity = !FPreviewSourceIdentity.empty() &&
                       FPreviewSourceIdentity == ComputeProjectFileId(AFile->SourceFileName);
  facts.PlayerActive = PlayerStateKeepsPreview(player->State());
  return facts;
}

}  // namespace crn
