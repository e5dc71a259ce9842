#pragma once
// The main window's project commands: new, open, the recent projects, save,
// rename, close, adding and removing videos, locating a moved source, the
// re-binding of the video list, a file's mask override and the hidden
// tracking values, which go into the open project as they change. These
// commands own the open project (the others reach it through the window
// services) and replace it only once the replacement exists, so a failure
// leaves the current project open.
//
// Opening a project and saving one that is left (closed, switched away
// from, or the window closing) run on a worker while the window waits in a
// nested loop behind a progress box that can cancel them: archives hold
// gigabytes of exported clips. Every other change is saved by asking for a
// save: a burst of changes is written once, off the main thread, within the
// auto-save's delay, and before the project is left. A project that nothing
// changed since it was opened or saved is not written again; one whose file
// another window saved since is never written over without asking. The
// workspace of a project let go of is deleted on a thread of its own.
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/Threading.h"
#include "project/CRNProjectAutoSave.h"
#include "project/CRNProjectDefaults.h"
#include "qtlayer/CRNControlTimer.h"
#include "ui/CRNSaveRules.h"
#include "ui/CRNWindowServices.h"

class QMenu;
class QSpinBox;
class QWidget;
class TCRNAppSettings;
class TCRNProject;
struct TCRNProjectFile;
class TCRNVideoFileListView;

namespace crn {

// The add-files and locate dialogs' filter.
extern const char* const kVideoFileFilter;

// What the project commands need of the window.
class TCRNProjectCommandsHost {
 public:
  virtual ~TCRNProjectCommandsHost() = default;
  virtual void ClearLog() = 0;
  virtual void UpdateWindowCaption() = 0;
  virtual TCRNVideoFileListView* FileListView() = 0;
  virtual void RememberLastVideo(const QString& AFileName) = 0;
  virtual QString AddFilesFileName() const = 0;
  virtual QString AddFilesFolder() const = 0;
  virtual void SetAddFilesFileName(const QString& AFileName) = 0;
};

// The controls the project commands own.
struct TCRNProjectCommandsControls {
  QSpinBox* SpinAITrackTravel = nullptr;
  QSpinBox* SpinAITrackObjectTravel = nullptr;
  QMenu* miRecentProjects = nullptr;
};

class TCRNProjectCommands final : public TCRNProjectRoutes {
 public:
  // ADispatcher takes the auto-save's completions to the main thread.
  TCRNProjectCommands(TCRNWindowServices& AServices, TCRNProjectCommandsHost& AHost, QWidget& AWindow,
                      const TCRNProjectCommandsControls& AControls, TCRNAppSettings* ASettings,
                      Dispatcher& ADispatcher);
  ~TCRNProjectCommands();

  // The open project, or null.
  TCRNProject* Project() const { return FCurrentProject.get(); }
  // Closes the open project unsaved and shows AProject instead.
  void ReplaceProject(std::unique_ptr<TCRNProject> AProject);

  void actProjectNewExecute();
  void actProjectOpenExecute();
  void actProjectSaveExecute();
  void actProjectRenameExecute();
  void actProjectCloseExecute();
  void actVideoAddFilesExecute() override;
  void actVideoRemoveFileExecute();
  void LocateSourceClick();

  bool CreateNewProject(const QString& AName, bool AResetView);
  // False when the file could not be opened (reported in the log and an
  // error box), the open was cancelled, or leaving the open project was.
  bool OpenProjectFile(const QString& AFileName);
  // With ASave, a project that changed is saved first: behind the progress
  // box with AShowProgress, else (the window being destroyed) right here.
  // False when the user cancelled that save: the project stays open. A
  // failed save throws and leaves it open too.
  bool CloseProject(bool ASave, bool AShowProgress = true);
  // Asks for a save of the open project (see RequestSave).
  void SaveCurrentProject() override;
  // The open project changed: it is saved once changes stop coming, within
  // the auto-save's delay, off the main thread, and always before it is left.
  void RequestSave();
  // An open or a save runs behind the progress box.
  bool OperationRunning() const { return FOperation != nullptr; }
  // Asks a running open to stop; a save runs to its end.
  void CancelOpening();
  // Before the window closes: a changed project is saved behind the box.
  // False when the user cancelled that save (the window stays). A failed
  // save is reported and the project closed unsaved, as the window goes.
  bool SaveBeforeClose();
  // Waits until the workspaces of projects let go of are deleted.
  void WaitForReleasedWorkspaces() { FReleaser.WaitIdle(); }
  // The open project changed without the user asking (a video's metadata
  // arrived): RequestSave.
  void ProjectChangedInBackground();
  const TCRNProjectAutoSave& AutoSave() const { return FAutoSave; }
  // The clock and timer the auto-save runs on (the steady clock and a
  // QTimer unless a test drives its own); set before any change is pending.
  void UseAutoSaveClock(TCRNControlClock AClock);
  TCRNProjectFile* AddVideoFileToProject(const QString& AFileName) override;
  TCRNProjectFile* FindProjectFileBySource(const QString& AFileName) const override;
  void SaveFileMaskOverride(TCRNProjectFile* AFile, const QString& AMaskData, int ACols, int ARows) override;
  void RebindFileList(const QString& ASelectSourceFileName) override;
  void RefreshSourceStatus() override;
  // Opened, Options, the analysis wizard.
  void LoadTrackingSpinsFromProject() override;
  void MarkResultsStale() override;
  void AddRecentProject(const QString& AFileName);
  void RebuildRecentProjectsMenu();
  void RecentProjectClick(const QString& AFileName);

 private:
  QString ProjectFileNameText() const;
  // The tracking spins and the application's model, as the project takes them.
  TCRNProjectWindowValues WindowValues() const;
  // The open project keeps its defaults with these values; results it marks
  // stale are logged.
  void ApplyProjectDefaults(const TCRNProjectWindowValues& AValues);
  // Runs ATask on a worker behind the progress box (one at a time; the
  // auto-save waits meanwhile, its write would wait for this one). True
  // when it ran to its end without a stop being asked for.
  bool RunOperation(const QString& AText, bool AOpening, const std::function<void(TaskProgress&)>& ATask);
  // Waits behind the box for a background write still running and drops
  // the auto-save's pending request (the caller saves). False when cancelled.
  bool SettleAutoSave(const QString& AText);
  // Saves the open project when it changed (or, without AOnlyWhenChanged,
  // always), behind the box; asks first when another window saved the file
  // since. Throws a failure.
  TCRNSaveOutcome SaveInBackground(bool AOnlyWhenChanged);
  TCRNChangedFileChoice AskAboutChangedFile();
  // The save dialog for another name; empty when cancelled.
  std::filesystem::path ChooseOtherProjectFile();
  // A changed project saved right here (the window being destroyed); a file
  // saved elsewhere since is left alone.
  void SaveNow();
  // Makes AProject the open one, its save requests coming here.
  void Adopt(std::unique_ptr<TCRNProject> AProject);
  // SaveInBackground(true) of a project about to be left, with the video
  // list detached from it first; bound again when the save is cancelled or
  // fails.
  bool SaveBeforeLeaving();
  // The project goes on the releaser's thread, and its workspace with it.
  void Release(std::unique_ptr<TCRNProject> AProject);

  TCRNWindowServices& FServices;
  TCRNProjectCommandsHost& FHost;
  QWidget& FWindow;
  const TCRNProjectCommandsControls C;
  TCRNAppSettings* FSettings;
  // Declared before the auto-save, which waits for its running write of
  // the project when it goes.
  std::unique_ptr<TCRNProject> FCurrentProject;
  TCRNProjectAutoSave FAutoSave;
  TCRNControlClock FAutoSaveClock;
  std::unique_ptr<TCRNControlTimer> FAutoSaveTimer;
  TaskProgress* FOperation = nullptr;  // the open or save running behind the box
  bool FOpening = false;
  // Declared last: it goes first and waits for the workspaces it deletes.
  BackgroundReleaser FReleaser;
};

}  // namespace crn
