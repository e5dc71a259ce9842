#pragma once
// What the main window offers every collaborator: the log, the status and
// detail texts, the progress, whether a job holds the window, the open
// project, the selected video, the video list and the motion timeline, a
// refresh of the command states, the job slot, the displayed result and the
// other collaborators' routes (ui/CRNWindowRoutes.h).
//
// A new collaborator takes this interface, a struct of the controls it owns
// (never the whole control tree) and, only for what the window itself must
// do for it, a small host interface that the window implements. Everything
// here runs on the main thread.
#include <QString>
#include <string>

#include "ui/CRNMainActions.h"
#include "ui/CRNWindowRoutes.h"

class TCRNProject;
struct TCRNProjectFile;
class TQZMotionTimeline;

namespace crn {

class TCRNDisplayedResult;
class TCRNMainJobs;

// Where a job's log lines and progress arrive.
class TCRNReportSink {
 public:
  virtual void AppendLog(const QString& ALine) = 0;
  // The progress label and bar; APercent 0..100.
  virtual void SetProgressText(const QString& AText, int APercent) = 0;

 protected:
  ~TCRNReportSink() = default;
};

class TCRNWindowServices : public TCRNReportSink {
 public:
  virtual void SetStatusText(const QString& AText) = 0;
  virtual void SetStatusDetail(const QString& AText) = 0;
  // A job holds the window: project commands and edits wait.
  virtual bool IsBusy() const = 0;
  // Owned by the project commands; a job never holds it (it takes copies,
  // and a lease on the workspace it writes into).
  virtual TCRNProject* CurrentProject() const = 0;
  virtual TCRNProjectFile* SelectedProjectFile() const = 0;
  // The selected file's source video; without one, the add-files dialog's file when it exists.
  virtual QString CurrentVideoFileName() const = 0;
  virtual void UpdateActionStates() = 0;
  virtual bool ActionEnabled(TCRNAction AAction) const = 0;
  virtual TCRNMainJobs& Jobs() = 0;
  virtual void SetPlayerStatusText(const QString& AText) = 0;
  virtual void ShowEventsPage() = 0;
  // The video list's row of a file drawn again; the whole list.
  virtual void InvalidateFileRow(const std::string& AFileId) = 0;
  // Whether the file's saved result could be read when it was last looked for.
  virtual void MarkResultUnreadable(const std::string& AFileId, bool AUnreadable) = 0;
  virtual void RepaintFileList() = 0;
  virtual TQZMotionTimeline* MotionTimeline() const = 0;

  // What the review shows, and the collaborators that answer for the rest.
  virtual TCRNDisplayedResult& Displayed() = 0;
  virtual TCRNProjectRoutes& ProjectRoutes() = 0;
  virtual TCRNReviewRoutes& ReviewRoutes() = 0;
  virtual TCRNPreviewRoutes& PreviewRoutes() = 0;
  virtual TCRNPlaybackRoutes& PlaybackRoutes() = 0;

 protected:
  ~TCRNWindowServices() = default;
};

}  // namespace crn
