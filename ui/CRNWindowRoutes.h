#pragma once
// What the window's collaborators ask of one another. Each interface is
// answered by the collaborator that owns the matter and reached through the
// window services, so no collaborator includes another's header and the
// window forwards nothing. Everything here runs on the main thread.
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "motion/CRNMotionEventFilter.h"
#include "review/QZMotionTimelineModel.h"
#include "ui/CRNPreviewRules.h"
#include "ui/CRNReviewRules.h"

class TCRNEventPreviewPlayer;
class TCRNLocalTimeline;
struct TCRNProjectFile;
enum class TCRNPreviewOverlayCommand;

namespace crn {

class TCRNPreviewPlayerPort;

// The project commands, the open project's one owner.
class TCRNProjectRoutes {
 public:
  // The video's project entry, added or refreshed, with a project created
  // first when none is open; null when that failed.
  virtual TCRNProjectFile* AddVideoFileToProject(const QString& AFileName) = 0;
  virtual TCRNProjectFile* FindProjectFileBySource(const QString& AFileName) const = 0;
  virtual void SaveFileMaskOverride(TCRNProjectFile* AFile, const QString& AMaskData, int ACols, int ARows) = 0;
  // Asks for the open project to be saved: written off the main thread once
  // changes stop coming, within the auto-save's delay, and before it is left.
  virtual void SaveCurrentProject() = 0;
  // As SaveCurrentProject, with no wait for changes to stop: what a job
  // found is on disk as soon as the window says it finished.
  virtual void SaveCurrentProjectNow() = 0;
  // Looks at every source again (missing, changed, the same bytes at a new
  // stamp); returns the files found still being written, by id.
  virtual std::vector<std::string> RefreshSourceStatus() = 0;
  virtual void RebindFileList(const QString& ASelectSourceFileName) = 0;
  // After the open project's settings changed from outside: the tracking
  // spins show them, and the project keeps its defaults.
  virtual void LoadTrackingSpinsFromProject() = 0;
  // The open project's settings changed: its results are marked stale
  // (their files kept), and the log says how many.
  virtual void MarkResultsStale() = 0;
  virtual void actVideoAddFilesExecute() = 0;

 protected:
  ~TCRNProjectRoutes() = default;
};

// The review panel: the "Events" page, its filters and event list.
class TCRNReviewRoutes {
 public:
  virtual void UpdateReviewPanel() = 0;
  virtual void ResultFilterChange() = 0;
  // The displayed result is about to be replaced: the list drops what it keeps of it.
  virtual void ForgetResult() = 0;
  // Marks the event list's row of the index selected, raising nothing.
  virtual void SyncListSelection(int32_t AEventIndex) = 0;
  virtual bool CanRecognizeSelectedFile() const = 0;
  virtual TCRNResultFilter SelectedResultFilter() const = 0;
  virtual int32_t SelectedObjectClassId() const = 0;
  virtual TCRNPreviewFilter PreviewFilter() const = 0;
  // Filters other than "All events" / "All objects" are chosen.
  virtual bool FiltersActive() const = 0;

 protected:
  ~TCRNReviewRoutes() = default;
};

// The timeline preview: what is selected and which clip previews it.
class TCRNPreviewRoutes {
 public:
  virtual bool PreviewSourceMode() const = 0;
  virtual TQZMotionTimelineSelectionKind SelectedTimelineKind() const = 0;
  virtual int64_t SelectedMovingStartMs() const = 0;
  virtual int64_t SelectedMovingEndMs() const = 0;
  virtual void SetPlayerControlsEnabled(bool AEnabled, bool AShowFirstFrame) = 0;
  // The review panel's filter change turns the controls and the seek bar on or off.
  virtual void SetPreviewAvailable(bool AAvailable) = 0;
  virtual void PreviewSourceVideo() = 0;
  // Opens the chosen clip again (the whole source, or the selection without
  // its first frame); false when nothing could be opened.
  virtual bool ReopenClip() = 0;
  // The event list's choice: the event with its first frame.
  virtual void SelectListedEvent(int32_t AIndex) = 0;
  // Selects the earliest AI moving interval among the filtered events, else
  // the event AFirstListedEvent.
  virtual void SelectFirstFilteredEvent(int32_t AFirstListedEvent) = 0;
  // A reload's view of the running preview.
  virtual TCRNKeepPreviewFacts KeepPreviewFacts(const TCRNProjectFile* AFile) const = 0;
  virtual void PreviewOverlayCommand(TCRNPreviewOverlayCommand ACommand) = 0;

 protected:
  ~TCRNPreviewRoutes() = default;
};

// The preview playback: the player's owner and commander of its port.
class TCRNPlaybackRoutes {
 public:
  // The real player behind the port (for the sound controls); none before
  // the first preview or behind a fake port.
  virtual TCRNEventPreviewPlayer* Player() const = 0;
  virtual TCRNPreviewPlayerPort* PlayerPort() const = 0;
  virtual TCRNPreviewPlayerPort* EnsurePlayerPort() = 0;
  virtual TCRNLocalTimeline* EnsureLocalTimeline() = 0;
  virtual void EndLocalTimelineDrag() = 0;
  virtual void SyncLocalTimelinePosition() = 0;
  virtual void ClearPreviewSurface(const QString& AText) = 0;
  virtual void actPlayerPlayPauseExecute() = 0;
  virtual void StopPlayer() = 0;
  // The reload does not keep the preview: the player stops, the surface clears.
  virtual void StopPreview() = 0;
  // The review is emptied: also ends a seek drag and disables the seek bar.
  virtual void ClearReview() = 0;

 protected:
  ~TCRNPlaybackRoutes() = default;
};

}  // namespace crn
