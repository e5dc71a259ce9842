#pragma once
// What the review screen previews: the selection (an event, an AI moving
// interval inside an event, or the whole source), kept in step across the
// motion timeline, the event list and the local seek bar, the clip the
// player opens for it, and the steps between events and intervals. Playing
// it is the preview playback's part; both reach each other only through
// their routes, and the player only through its port.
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

// What the selection needs of the window itself.
class TCRNTimelinePreviewHost {
 public:
  virtual ~TCRNTimelinePreviewHost() = default;
  virtual void TriggerAction(TCRNAction AAction) = 0;
};

class TCRNTimelinePreview final : public TCRNPreviewRoutes {
 public:
  // ADisplayed holds the selected event; this object keeps the rest of the
  // selection (its kind and interval) and the clip.
  TCRNTimelinePreview(TCRNWindowServices& AServices, TCRNTimelinePreviewHost& AHost, TCRNDisplayedResult& ADisplayed)
      : FServices(AServices), FHost(AHost), FDisplayed(ADisplayed) {}

  bool PlayerControlsEnabled() const { return FPlayerControlsEnabled; }
  bool PreviewSourceMode() const override { return FPreviewSourceMode; }
  const std::string& PreviewSourceIdentity() const { return FPreviewSourceIdentity; }
  TQZMotionTimelineSelectionKind SelectedTimelineKind() const override { return FSelectedTimelineKind; }
  int64_t SelectedMovingStartMs() const override { return FSelectedMovingStartMs; }
  int64_t SelectedMovingEndMs() const override { return FSelectedMovingEndMs; }

  void SetPlayerControlsEnabled(bool AEnabled, bool AShowFirstFrame) override;
  void SetPreviewAvailable(bool AAvailable) override;
  int32_t IndexOfEvent(const TQZMotionEvent* AEvent) const;
  void SelectTimelineEvent(TQZMotionEvent* AEvent, bool AShowFirstFrame, TQZMotionTimelineSelectionKind AKind,
                           int64_t AStartMs, int64_t AEndMs);
  void SelectEventByIndex(int32_t AIndex, bool AShowFirstFrame, TQZMotionTimelineSelectionKind AKind,
                          int64_t AStartMs, int64_t AEndMs);
  void SelectListedEvent(int32_t AIndex) override { SelectEventByIndex(AIndex, true, tskEvent, -1, -1); }
  // The event AFirstListedEvent gets its first frame.
  void SelectFirstFilteredEvent(int32_t AFirstListedEvent) override;
  void PreviewSelectedEvent(bool AShowFirstFrame);
  void PreviewSourceVideo() override { OpenSourceClip(); }
  bool ReopenClip() override { return FPreviewSourceMode ? OpenSourceClip() : OpenSelectedClip(false); }
  bool StepAiInterval(int32_t ADirection, bool AApply);
  // StepAiInterval's answer without applying: an AI moving interval passes
  // the filters (what enables AI Prev and AI Next).
  bool AnyAiInterval() const;
  void StepSegment(int32_t ADirection);
  TCRNKeepPreviewFacts KeepPreviewFacts(const TCRNProjectFile* AFile) const override;

  void TimelineSegmentSelected(TQZMotionEvent* AEvent);
  void TimelineSegmentPlayRequested(TQZMotionEvent* AEvent);
  void TimelineSegmentStopRequested(TQZMotionEvent* AEvent);
  void PreviewOverlayCommand(TCRNPreviewOverlayCommand ACommand) override;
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
