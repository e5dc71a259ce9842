#pragma once
// The open project's lifetime, from the New or Open that makes it the
// window's to the Close, switch or window close that lets go of it, with
// one entry per transition: Read and Adopt (open, new), RequestSave (a
// change), Save (the user's Save, and the save that leaves the project),
// Rename, Close, and CancelOpening. This owns the project, its auto-save
// and the one open or save that runs behind the progress box at a time;
// the project commands call it and keep to the widgets, the log and the
// recent list.
//
// A change asks for a save, and the request stays pending until a write
// that holds the change has landed: the auto-save's own, or a save here
// that took it in. A save that does not happen (Cancel or Escape at the
// box, Cancel at a question, Leave File, a failure) leaves it pending and
// scheduled, so the change still reaches the file within the auto-save's
// delay while the project stays open.
//
// Saves are not made on the spot as each change happens: a burst of
// changes is written once, off the main thread, and leaving a project
// waits for its save behind the box.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Threading.h"
#include "project/CRNProjectAutoSave.h"
#include "qtlayer/CRNControlTimer.h"
#include "ui/CRNSaveRules.h"

class QWidget;
class TCRNProject;

namespace crn {

// What the session needs of the window.
class TCRNProjectSessionHost {
 public:
  virtual void AppendLog(const QString& line) = 0;
  virtual void SetStatusDetail(const QString& text) = 0;
  // The open project was saved under another file name.
  virtual void ProjectSavedUnderAnotherName() = 0;

 protected:
  ~TCRNProjectSessionHost() = default;
};

class TCRNProjectSession {
 public:
  // window parents the progress box and the questions (may be null);
  // dispatcher takes the auto-save's completions to the main thread.
  TCRNProjectSession(TCRNProjectSessionHost& host, QWidget* window, Dispatcher& dispatcher);
  // Lets go of the open project unsaved, and waits for the workspaces
  // being deleted.
  ~TCRNProjectSession();
  TCRNProjectSession(const TCRNProjectSession&) = delete;
  TCRNProjectSession& operator=(const TCRNProjectSession&) = delete;

  // The open project, or null.
  TCRNProject* Project() const { return FProject.get(); }

  // Open, first half: reads a project file on a worker behind the box; the
  // open project stays as it is. AThen, when given, runs on the same worker
  // on the project read (it is no one else's yet). Null when the user
  // cancelled; throws what the read throws (a name that holds no project
  // file says why).
  std::unique_ptr<TCRNProject> Read(const QString& fileName,
                                    const std::function<void(TCRNProject&, TaskProgress&)>& AThen = {});
  // Asks a running open to stop; a save runs to its end.
  void CancelOpening();
  // Open or new, second half: project becomes the open one, its save
  // requests coming here. One that was open is let go of unsaved (Save it
  // first to keep its changes).
  void Adopt(std::unique_ptr<TCRNProject> project);
  // The open project changed: it is saved once changes stop coming, within
  // the auto-save's delay, off the main thread.
  void RequestSave();
  // As RequestSave, written as soon as a write in flight allows: a job's end.
  void RequestSaveNow();
  // The user's Save, and the save before a close or a switch: waits behind
  // the box for a background write still running, then writes the project
  // when it changed; asks first when the file cannot simply be written
  // (another window saved it since, or has it open). Throws a failure.
  // Whatever was asked for stays pending unless the outcome is Saved or
  // NothingToSave.
  TCRNSaveOutcome Save();
  // Saves the project under a new file name for the new name behind the
  // box (see TCRNProject::RenameProject). False when the user cancelled;
  // throws a failure. Either way the project keeps its old name and what
  // was asked for stays pending.
  bool Rename(const std::string& name);
  // The window is being destroyed: a changed project is saved right here,
  // without a box; a file saved elsewhere since is left alone. Throws a
  // failure.
  void SaveNow();
  // Lets go of the open project as it is (Save first to keep its changes):
  // a background write still running ends first, and the project and its
  // workspace are freed on the releaser's thread.
  void Close();
  // A project read but not adopted goes the same way.
  void Release(std::unique_ptr<TCRNProject> project);
  // Waits until the workspaces of projects let go of are deleted.
  void WaitForReleasedWorkspaces() { FReleaser.WaitIdle(); }

  // An open or a save runs behind the box.
  bool OperationRunning() const { return FOperation != nullptr; }
  const TCRNProjectAutoSave& AutoSave() const { return FAutoSave; }
  // How the auto-save's background write runs (tests hold one there).
  void SetAutoSaveWriteRunner(TCRNProjectAutoSave::TWriteRunner runner);
  // The clock and timer the auto-save runs on (the steady clock and a
  // QTimer unless a test drives its own); set before any change is pending.
  void UseAutoSaveClock(TCRNControlClock clock);

 private:
  QString FileNameText() const;
  // Runs task on a worker behind the progress box (one at a time; the
  // auto-save waits meanwhile, its write would wait for this one). True
  // when it ran to its end without a stop being asked for.
  bool RunOperation(const QString& text, bool opening, const std::function<void(TaskProgress&)>& task);
  // Waits behind the box for a background write still running and takes
  // its result; what was asked for since stays pending. False when the
  // user cancelled the wait (the write still ran to its end).
  bool SettleAutoSave(const QString& text);
  // Runs save, a save of the open project that takes in what was asked for
  // so far: true when it landed, which clears that from the auto-save's
  // request; false when the user stopped it. A failure is noted for the
  // auto-save and thrown.
  bool TakeInRequests(const std::function<bool()>& save);
  // Parts of the project a save went without as the user chose, as their
  // data in the file that kept them was damaged.
  struct TDamagedLeftOut {
    QString HeldIn;
    QStringList Names;
  };
  // Writes the open project to target (its own file, or another name the
  // user chose) behind the box, without the entries in leaveBehind (see
  // TCRNProject::BeginArchiveSave). A write that cannot carry parts whose
  // data is damaged asks whether to save without them (naming them) and
  // then does, saying so in leftOut. False when the user stopped the
  // write or answered Cancel.
  bool Write(const std::filesystem::path& target, const QString& text,
             const std::vector<std::string>& leaveBehind, TDamagedLeftOut& leftOut);
  // Who changed the project file, as far as this window can know.
  TCRNChangedBy ChangedBy() const;
  // The save dialog for another name; empty when cancelled.
  std::filesystem::path ChooseOtherProjectFile();
  // A rename of a project whose file cannot be written from here: asks,
  // then saves it under the new name as a file the user chooses.
  bool RenameElsewhere(const std::string& name, TProjectReadOnly readOnly, const std::string& detail);

  TCRNProjectSessionHost& FHost;
  QWidget* FWindow;
  // Declared before the auto-save, which waits for its running write of
  // the project when it goes.
  std::unique_ptr<TCRNProject> FProject;
  TCRNProjectAutoSave FAutoSave;
  TCRNControlClock FAutoSaveClock;
  std::unique_ptr<TCRNControlTimer> FAutoSaveTimer;
  TaskProgress* FOperation = nullptr;  // the open or save running behind the box
  bool FOpening = false;
  bool FPollDeferred = false;  // the timer fell due while an operation ran
  // Declared last: it goes first and waits for the workspaces it deletes.
  BackgroundReleaser FReleaser;
};

}  // namespace crn
