#pragma once
// What the review screen previews: the selection (an event, an AI moving
// interval inside an event, or the whole source), kept in step across the
// motion timeline, the event list and the local seek bar, the clip the
// player opens for it, and the steps between events and intervals. Playing
// it is the preview playback's part; both reach each other only through
// the window, and the player only through its port.
#include <QString>
#include <cstdint>
#include <string>

#include "motion/QZMotionEvents.h"
#include "review/QZMotionTimelineModel.h"
#include "ui/CRNDisplayedResult.h"
#include "ui/CRNMainActions.h"
#include "ui/CRNPreviewPlayerPort.h"
#include "ui/CRNPreviewRules.h"
#include "ui/CRNReviewRules.h"
#include "ui/CRNWindowServices.h"

class TCRNLocalTimeline;
class TCRNProject;
struct TCRNProjectFile;
class TQZMotionTimeline;
enum class TCRNPreviewOverlayCommand;

namespace crn {

// What the selection and the clip choice need of the window.
class TCRNTimelinePreviewHost {
 public:
  virtual ~TCRNTimelinePreviewHost() = default;
  virtual TQZMotionTimeline* MotionTimeline() const = 0;
  virtual TCRNPreviewFilter CurrentPreviewFilter() const = 0;
  virtual QString CurrentVideoFileName() const = 0;
  virtual TCRNProjectFile* FindProjectFileBySource(const QString& AFileName) const = 0;
  // Marks the event list's row of the index selected, raising nothing.
  virtual void SyncEventListSelection(int32_t AEventIndex) = 0;
  virtual void SetPlayerStatusText(const QString& AText) = 0;
  virtual bool ActionEnabled(TCRNAction AAction) const = 0;
  virtual void TriggerAction(TCRNAction AAction) = 0;
  // The playback side.
  virtual TCRNLocalTimeline* EnsureLocalTimeline() = 0;
  virtual TCRNPreviewPlayerPort* EnsurePlayerPort() = 0;
  virtual TCRNPreviewPlayerPort* PlayerPort() const = 0;
  virtual void EndLocalTimelineDrag() = 0;
  virtual void SyncLocalTimelinePosition() = 0;
  virtual void ClearPreviewSurface(const QString& AText) = 0;
  virtual void actPlayerPlayPauseExecute() = 0;
};

class TCRNTimelinePreview {
 public:
  // ADisplayed holds the selected event; this object keeps the rest of the
  // selection (its kind and interval) and the clip.
  TCRNTimelinePreview(TCRNWindowServices& AServices, TCRNTimelinePreviewHost& AHost, TCRNDisplayedResult& ADisplayed)
      : FServices(AServices), FHost(AHost), FDisplayed(ADisplayed) {}

  bool PlayerControlsEnabled() const { return FPlayerControlsEnabled; }
  // The review panel's filter change turns the controls on or off directly.
  void SetPlayerControlsFlag(bool AEnabled) { FPlayerControlsEnabled = AEnabled; }
  bool PreviewSourceMode() const { return FPreviewSourceMode; }
  const std::string& PreviewSourceIdentity() const { return FPreviewSourceIdentity; }
  TQZMotionTimelineSelectionKind SelectedTimelineKind() const { return FSelectedTimelineKind; }
  int64_t SelectedMovingStartMs() const { return FSelectedMovingStartMs; }
  int64_t SelectedMovingEndMs() const { return FSelectedMovingEndMs; }

  void SetPlayerControlsEnabled(bool AEnabled, bool AShowFirstFrame);
  int32_t IndexOfEvent(const TQZMotionEvent* AEvent) const;
  void SelectTimelineEvent(TQZMotionEvent* AEvent, bool AShowFirstFrame, TQZMotionTimelineSelectionKind AKind,
                           int64_t AStartMs, int64_t AEndMs);
  void SelectEventByIndex(int32_t AIndex, bool AShowFirstFrame, TQZMotionTimelineSelectionKind AKind,
                          int64_t AStartMs, int64_t AEndMs);
  // Selects the earliest AI moving interval among the filtered events, else
  // the event AFirstListedEvent with its first frame.
  void SelectFirstFilteredEvent(int32_t AFirstListedEvent);
  void PreviewSelectedEvent(bool AShowFirstFrame);
  void PreviewSourceVideo() { OpenSourceClip(); }
  // Opens the current choice again (the whole source in source mode, else
  // the selection without its first frame); false when nothing was opened.
  bool ReopenClip() { return FPreviewSourceMode ? OpenSourceClip() : OpenSelectedClip(false); }
  bool StepAiInterval(int32_t ADirection, bool AApply);
  // StepAiInterval's answer without applying: an AI moving interval passes
  // the filters (what enables AI Prev and AI Next).
  bool AnyAiInterval() const;
  void StepSegment(int32_t ADirection);
  // A reload's view of the running preview.
  TCRNKeepPreviewFacts KeepPreviewFacts(const TCRNProjectFile* AFile) const;

  void TimelineSegmentSelected(TQZMotionEvent* AEvent);
  void TimelineSegmentPlayRequested(TQZMotionEvent* AEvent);
  void TimelineSegmentStopRequested(TQZMotionEvent* AEvent);
  void PreviewOverlayCommand(TCRNPreviewOverlayCommand ACommand);
  void ViewSourceExecute();

 private:
  struct TSelection {
    TQZMotionTimelineSelectionKind Kind = tskEvent;
    int64_t StartMs = -1;
    int64_t EndMs = -1;
  };
  TSelection TimelineSelectionOf(TQZMotionEvent* AEvent) const;
  bool IsCurrentSelection(TQZMotionEvent* AEvent, const TSelection& ASelection) const;
  // No event, no kind, no interval bounds.
  void DropSelection();
  bool PlayerRunning() const;
  void StopRunningPlayer();
  // SelectEventByIndex and PreviewSelectedEvent, true when the player got the
  // new clip (a step that plays on must not restart the previous one).
  bool SelectAndPreview(int32_t AIndex, bool AShowFirstFrame, TQZMotionTimelineSelectionKind AKind,
                        int64_t AStartMs, int64_t AEndMs);
  bool OpenSelectedClip(bool AShowFirstFrame);
  bool OpenSourceClip();
  void PreviewRolls(const std::string& AVideo, int64_t& APreRollMs, int64_t& APostRollMs) const;

  TCRNWindowServices& FServices;
  TCRNTimelinePreviewHost& FHost;
  TCRNDisplayedResult& FDisplayed;
  TQZMotionTimelineSelectionKind FSelectedTimelineKind = tskNone;
  int64_t FSelectedMovingStartMs = 0;
  int64_t FSelectedMovingEndMs = 0;
  bool FPreviewSourceMode = false;
  std::string FPreviewSourceIdentity;
  bool FPlayerControlsEnabled = false;
};

}  // namespace crn
