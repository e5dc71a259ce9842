#pragma once
// The main window's project commands: new, open, the recent projects, save,
// rename, close, adding and removing videos, locating a moved source, the
// re-binding of the video list, a file's mask override and the hidden
// tracking values, which go into the open project as they change. The open
// project's lifetime (its ownership, its saves and the progress box they
// run behind) is the session's (ui/CRNProjectSession.h); these commands
// drive it and keep the views, the log and the recent list. A project is
// replaced only once the replacement exists, so a failure leaves the current
// project open.
#include <QString>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "project/CRNProjectAutoSave.h"
#include "project/CRNProjectDefaults.h"
#include "qtlayer/CRNControlTimer.h"
#include "ui/CRNProjectSession.h"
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

class TCRNProjectCommands final : public TCRNProjectRoutes, private TCRNProjectSessionHost {
 public:
  // ADispatcher takes the auto-save's completions to the main thread.
  TCRNProjectCommands(TCRNWindowServices& AServices, TCRNProjectCommandsHost& AHost, QWidget& AWindow,
                      const TCRNProjectCommandsControls& AControls, TCRNAppSettings* ASettings,
                      Dispatcher& ADispatcher);
  ~TCRNProjectCommands();

  // The open project, or null.
  TCRNProject* Project() const { return FSession.Project(); }
  TCRNProjectSession& Session() { return FSession; }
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
  // Looks for the missing videos in a folder the user names (CRNFindMovedFootage.cpp).
  void actFindMovedFootageExecute();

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
  void SaveCurrentProjectNow() override;
  // The open project changed: it is saved once changes stop coming, within
  // the auto-save's delay, off the main thread, and always before it is left.
  void RequestSave();
  // An open or a save runs behind the progress box.
  bool OperationRunning() const { return FSession.OperationRunning(); }
  // Asks a running open to stop; a save runs to its end.
  void CancelOpening() { FSession.CancelOpening(); }
  // Before the window closes: a changed project is saved behind the box.
  // False when the user cancelled that save (the window stays). A failed
  // save is reported and the project closed unsaved, as the window goes.
  bool SaveBeforeClose();
  // Waits until the workspaces of projects let go of are deleted.
  void WaitForReleasedWorkspaces() { FSession.WaitForReleasedWorkspaces(); }
  // The open project changed without the user asking (a video's metadata
  // arrived): RequestSave.
  void ProjectChangedInBackground();
  const TCRNProjectAutoSave& AutoSave() const { return FSession.AutoSave(); }
  // The clock and timer the auto-save runs on (the steady clock and a
  // QTimer unless a test drives its own); set before any change is pending.
  void UseAutoSaveClock(TCRNControlClock AClock) { FSession.UseAutoSaveClock(std::move(AClock)); }
  TCRNProjectFile* AddVideoFileToProject(const QString& AFileName) override;
  TCRNProjectFile* FindProjectFileBySource(const QString& AFileName) const override;
  void SaveFileMaskOverride(TCRNProjectFile* AFile, const QString& AMaskData, int ACols, int ARows) override;
  void RebindFileList(const QString& ASelectSourceFileName) override;
  std::vector<std::string> RefreshSourceStatus() override;
  // What RefreshSourceStatus does with what the look at the sources found:
  // ACheck, and AChanged files marked stale.
  void SourceStatusFound(int32_t AChanged, const TCRNSourceCheck& ACheck);
  // Opened, Options, the analysis wizard.
  void LoadTrackingSpinsFromProject() override;
  void MarkResultsStale() override;
  void AddRecentProject(const QString& AFileName);
  void RebuildRecentProjectsMenu();
  void RecentProjectClick(const QString& AFileName);

 private:
  // TCRNProjectSessionHost
  void AppendLog(const QString& line) override;
  void SetStatusDetail(const QString& text) override;
  void ProjectSavedUnderAnotherName() override;

  QString ProjectFileNameText() const;
  // The tracking spins and the application's model, as the project takes them.
  TCRNProjectWindowValues WindowValues() const;
  // The open project keeps its defaults with these values; results it marks
  // stale are logged.
  void ApplyProjectDefaults(const TCRNProjectWindowValues& AValues);
  // A failed save or rename in the log and a box: another window holding
  // the file is an expected state, said as a warning with the ways out;
  // anything else is an error, what followed by its text.
  void ShowSaveFailure(const QString& what, const std::exception_ptr& error);
  // The session's Save of a project about to be left, with the video list
  // detached from it first; bound again when the save is cancelled or
  // fails.
  bool SaveBeforeLeaving();

  TCRNWindowServices& FServices;
  TCRNProjectCommandsHost& FHost;
  QWidget& FWindow;
  const TCRNProjectCommandsControls C;
  TCRNAppSettings* FSettings;
  TCRNProjectSession FSession;
};

}  // namespace crn
