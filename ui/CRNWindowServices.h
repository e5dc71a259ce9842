#pragma once
// What the main window offers every collaborator: the log, the status and
// detail texts, the progress, whether a job holds the window, the open
// project, the selected video, a refresh of the command states and the job
// slot.
//
// A new collaborator takes this interface, a struct of the controls it owns
// (never the whole control tree) and, only for what it needs of other
// collaborators, a small host interface of its own that the window
// implements. Everything here runs on the main thread.
#include <QString>

class TCRNProject;
struct TCRNProjectFile;

namespace crn {

class TCRNMainJobs;

class TCRNWindowServices {
 public:
  virtual void AppendLog(const QString& ALine) = 0;
  virtual void SetStatusText(const QString& AText) = 0;
  virtual void SetStatusDetail(const QString& AText) = 0;
  // The progress label and bar; APercent 0..100.
  virtual void SetProgressText(const QString& AText, int APercent) = 0;
  // A job holds the window: project commands and edits wait.
  virtual bool IsBusy() const = 0;
  // Owned by the project commands; a job never holds it (it takes copies,
  // and a lease on the workspace it writes into).
  virtual TCRNProject* CurrentProject() const = 0;
  virtual TCRNProjectFile* SelectedProjectFile() const = 0;
  virtual void UpdateActionStates() = 0;
  virtual TCRNMainJobs& Jobs() = 0;

 protected:
  ~TCRNWindowServices() = default;
};

}  // namespace crn
