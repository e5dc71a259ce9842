/*
 * Carries out the main window's project and video commands: making, opening, saving, renaming and
 * closing a project, and adding, removing, relocating and masking its videos. The session object
 * holds the open project; the methods reach it through Project(), which is null when none is open.
 * Taking in another project follows one order: CloseProject detaches the player, file list and
 * shown result, the session adopts the new one, and RebindFileList fills the list again. Changes
 * to videos end in a save request and a rebind, because the list and the result view work on
 * entries the project owns.
 */
#include "ui/CRNProjectCommands.h"

#include <QAction>
#include <QDateTime>
#include <QFileInfo>
#include <QMenu>
#include <QScopeGuard>
#include <QSpinBox>
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "platform/Numbers.h"
#include "platform/ProcessHeap.h"
#include "platform/TextCase.h"
#include "platform/TextFiles.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNAppSettings.h"
#include "project/CRNDamagedParts.h"
#include "project/CRNMovedFootage.h"
#include "project/CRNProjectDefaults.h"
#include "project/CRNProjectIds.h"
#include "project/CRNProjectLocks.h"
#include "project/CRNProjectModel.h"
#include "project/CRNSourceChecks.h"
#include "project/CRNWorkspaceNames.h"
#include "project/storage/ProjectStorage.h"
#include "qtlayer/CRNPrompts.h"
#include "review/CRNVideoFileListView.h"
#include "ui/CRNDisplayedResult.h"
#include "ui/CRNReviewRules.h"
#include "ui/CRNSaveRules.h"

namespace crn {

// Label and pattern list alternate, separated by "|". An extension added here has to go into both
// the label and the pattern list, as only the second one selects files. Adding videos and locating
// a moved one share this filter.
const char* const kVideoFileFilter =
    "Common video files (*.mp4;*.mkv;*.avi;*.mov;*.wmv;*.m4v;*.mpg;*.mpeg;*.mts;*.m2ts;*.ts;*.webm;*.flv;*.vob;*.3gp)|"
    "*.mp4;*.mkv;*.avi;*.mov;*.wmv;*.m4v;*.mpg;*.mpeg;*.mts;*.m2ts;*.ts;*.webm;*.flv;*.vob;*.3gp|All files (*.*)|*.*";

namespace {

// Handed to the settings with each name added; RebuildRecentProjectsMenu itself shows whatever the
// settings hold and does not count.
constexpr int kRecentProjectLimit = 10;

// QString takes the bytes as UTF-8, which is also what toStdString writes, so valid UTF-8 names
// survive the trip both ways.
QString Text(const std::string& AValue) { return QString::fromStdString(AValue); }
QString Text(const std::filesystem::path& AValue) { return QString::fromStdString(AValue.string()); }

// A folder of that name does not count, nor does a link whose target is gone.
bool FileExists(const QString& AName) { return !AName.isEmpty() && QFileInfo(AName).isFile(); }

}  // namespace

// ASettings may be null: each use below tests it first, and without settings there is no recent
// list and no application default to copy.
TCRNProjectCommands::TCRNProjectCommands(TCRNWindowServices& AServices, TCRNProjectCommandsHost& AHost,
                                         QWidget& AWindow, const TCRNProjectCommandsControls& AControls,
                                         TCRNAppSettings* ASettings, Dispatcher& ADispatcher)
    : FServices(AServices),
      FHost(AHost),
      FWindow(AWindow),
      C(AControls),
      FSettings(ASettings),
      FSession(*this, &AWindow, ADispatcher) {
  // Loads block these signals, so only a changed value reaches the project.
  for (QSpinBox* spin : {C.SpinAITrackTravel, C.SpinAITrackObjectTravel})
    if (spin)
      QObject::connect(spin, &QSpinBox::valueChanged, spin, [this] {
        // With no project open the value simply stays in the spin box; CreateNewProject picks it
        // up later through WindowValues.
        if (Project()) ApplyProjectDefaults(WindowValues());
      });
}

TCRNProjectCommands::~TCRNProjectCommands() = default;

void TCRNProjectCommands::AppendLog(const QString& line) { FServices.AppendLog(line); }

void TCRNProjectCommands::SetStatusDetail(const QString& text) { FServices.SetStatusDetail(text); }

// Takes the name from the project, so it has to be called once the project already carries the new
// one.
void TCRNProjectCommands::ProjectSavedUnderAnotherName() {
  AddRecentProject(ProjectFileNameText());
  FHost.UpdateWindowCaption();
}

// Sorts the failure by throwing it again and catching it by type, so the pointer must hold an
// exception. The text in what introduces ordinary failures only; a read-only refusal brings its
// own complete notice and is shown as a warning.
void TCRNProjectCommands::ShowSaveFailure(const QString& what, const std::exception_ptr& error) {
  QString message;
  TCRNMessageKind kind = TCRNMessageKind::Error;
  try {
    std::rethrow_exception(error);
  } catch (const EProjectReadOnly& refusal) {
    // Not a fault: said plainly, with the ways out.
    message = ReadOnlySaveNotice(Text(refusal.ProjectFile()), refusal.Reason(), Text(refusal.Why()));
    kind = TCRNMessageKind::Warning;
  } catch (...) {
    message = what + Text(ExceptionText(error));
  }
  FServices.AppendLog(message);
  Prompts().ShowMessage(&FWindow, kind, message);
}

// After true the list stays detached, as the caller is about to let the project go. After false or
// an exception the project remains open, so the list is bound again with its former selection.
bool TCRNProjectCommands::SaveBeforeLeaving() {
  TCRNVideoFileListView* view = FHost.FileListView();
  const TCRNProjectFile* selected = view ? view->SelectedFile() : nullptr;
  // Kept as text, since RebindFileList finds the row again by source name after the list has let
  // go of its entries.
  const QString selectedSource = selected ? Text(selected->SourceFileName) : QString();
  // The list's workers write thumbnails and metadata into the project: they
  // stop first, so nothing changes it after the save.
  if (view) view->SetProject(nullptr);
  bool saved = false;
  try {
    // Only Cancelled keeps the user in the project. LeftFile lets the caller go on as well,
    // although actProjectSaveExecute does not report it as a save.
    saved = FSession.Save() != TCRNSaveOutcome::Cancelled;
  } catch (...) {
    // Without this a failed save would leave an empty list beside a project that is still open.
    RebindFileList(selectedSource);
    throw;
  }
  if (!saved) RebindFileList(selectedSource);
  return saved;
}

// The open project is closed without a save, and that way of closing cannot be refused; a caller
// who wants its changes kept has to save first.
void TCRNProjectCommands::ReplaceProject(std::unique_ptr<TCRNProject> AProject) {
  CloseProject(false);
  FSession.Adopt(std::move(AProject));
  RebindFileList(QString());
}

void TCRNProjectCommands::RequestSave() { FSession.RequestSave(); }

void TCRNProjectCommands::ProjectChangedInBackground() { RequestSave(); }

// Empty without a project, which AddRecentProject takes as nothing to add.
QString TCRNProjectCommands::ProjectFileNameText() const {
  return Project() ? Text(Project()->ProjectJsonFileName()) : QString();
}

// --- New, open, save, close ----------------------------------------------------------

bool TCRNProjectCommands::CreateNewProject(const QString& AName, bool AResetView) {
  const QString name = NewProjectName(AName, QDateTime::currentDateTime());
  if (AResetView) {
    FHost.ClearLog();
    FHost.SetAddFilesFileName(QString());
    FServices.SetProgressText("0%", 0);
    FServices.SetStatusText("Ready");
    FServices.SetStatusDetail(QString());
  }
  // A cancelled save ends the command here with the former project still open; a failed one leaves
  // as an exception.
  if (!CloseProject(true)) return false;
  // From here Project() is the new project, so the settings lines below must come after this one.
  FSession.Adopt(TCRNProject::CreateNew(name.toStdString()));
  // The application's defaults go in first and the window's values over them, so the first save
  // already writes both.
  if (FSettings) CopyApplicationDefaults(*FSettings, Project()->Settings());
  ApplyProjectDefaults(WindowValues());
  Project()->Save();
  RebindFileList(QString());
  AddRecentProject(ProjectFileNameText());
  FServices.AppendLog("Project created: " + ProjectFileNameText());
  FHost.UpdateWindowCaption();
  FServices.UpdateActionStates();
  return true;
}

// The empty name leaves the choice to NewProjectName, which also gets the current time.
void TCRNProjectCommands::actProjectNewExecute() {
  CreateNewProject(QString(), true);
  FServices.UpdateActionStates();
}

TCRNProjectWindowValues TCRNProjectCommands::WindowValues() const {
  TCRNProjectWindowValues values;
  values.AITrackTravelPercent = C.SpinAITrackTravel->value();
  values.AITrackObjectTravelPercent = C.SpinAITrackObjectTravel->value();
  if (FSettings) values.ApplicationModelPath = FSettings->AIModelPath;
  return values;
}

// The leading :: is needed: without it the name would find this method instead of the free
// function. That function's result decides whether results become stale, so applying values that
// it reports as no change marks nothing.
void TCRNProjectCommands::ApplyProjectDefaults(const TCRNProjectWindowValues& AValues) {
  if (Project() && ::ApplyProjectDefaults(Project()->Settings(), AValues)) MarkResultsStale();
}

void TCRNProjectCommands::MarkResultsStale() {
  if (!Project()) return;
  // The null file asks for the whole project; SaveFileMaskOverride passes one entry to mark only
  // that one.
  const int32_t marked = Project()->MarkResultsStaleForSettingsChange(nullptr);
  if (marked > 0)
    FServices.AppendLog(Text(Format(
        "Project defaults changed; %d result(s) marked stale. Existing JSON files were kept.", marked)));
}

void TCRNProjectCommands::SaveCurrentProject() { RequestSave(); }

void TCRNProjectCommands::SaveCurrentProjectNow() { FSession.RequestSaveNow(); }

void TCRNProjectCommands::actProjectSaveExecute() {
  if (FSession.OperationRunning()) return;
  // Runs on each way out below, whether saved, cancelled, left or failed, so the buttons match the
  // state after the attempt.
  const auto updated = qScopeGuard([this] { FServices.UpdateActionStates(); });
  try {
    const TCRNSaveOutcome outcome = FSession.Save();
    if (outcome == TCRNSaveOutcome::Cancelled) FServices.AppendLog("Project save cancelled: " + ProjectFileNameText());
    // LeftFile ends here without a word: the lines below would list and log the project file as
    // saved.
    if (outcome == TCRNSaveOutcome::Cancelled || outcome == TCRNSaveOutcome::LeftFile) return;
  } catch (...) {
    // The project stays open with its changes; the file keeps what it held.
    ShowSaveFailure("Project could not be saved: ", std::current_exception());
    return;
  }
  if (Project()) {
    AddRecentProject(ProjectFileNameText());
    FServices.AppendLog("Project saved: " + ProjectFileNameText());
  }
}

void TCRNProjectCommands::actProjectOpenExecute() {
  TCRNFileDialogRequest request;
  request.Title = "Open Project";
  request.Filter = "Corvanel project (*.crnproj)|*.crnproj|All files (*.*)|*.*";
  request.DefaultExtension = "crnproj";
  request.InitialFolder = Text(GetProjectsFolder());
  request.FileMustExist = true;
  QStringList files;
  if (!Prompts().OpenFiles(&FWindow, request, files) || files.isEmpty()) return;
  // Cleared only once a file is chosen, so a cancelled dialog leaves the log as it was.
  FHost.ClearLog();
  OpenProjectFile(files.first());
}

// Works in stages: read the file, save and close the open project, adopt the new one, then report
// what the open found. False means that the open project was left in place, whether the read
// failed, the read was cancelled or the save was cancelled. A failing save of the open project
// leaves as an exception instead.
bool TCRNProjectCommands::OpenProjectFile(const QString& AFileName) {
  if (AFileName.isEmpty() || FSession.OperationRunning()) return false;
  std::unique_ptr<TCRNProject> loaded;
  // The sources are looked at behind the box as well, a stat or more each:
  // thousands in an archive. The open found which are there.
  TCRNSourceCheck check;
  int32_t changed = 0;
  try {
    loaded = FSession.Read(AFileName, [&](TCRNProject& AProject, TaskProgress& AProgress) {
      // Lets the look at the sources end early when the user cancels. The pointer leads into the
      // progress object of this read, so after Read has returned only the findings in check may be
      // used, not Stop.
      check.Stop = &AProgress.StopFlag();
      changed = AProject.MarkChangedSourceFilesStale(&check);
      AProgress.ThrowIfStopped();  // a look cut short is no look
    });
  } catch (...) {
    const QString message =
        "Could not open project \"" + AFileName + "\": " + Text(ExceptionText(std::current_exception()));
    FServices.AppendLog(message);
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Error, message);
    return false;
  }
  // Null without an exception is the sign of a cancelled read, so it goes to the log and gets no
  // error box.
  if (!loaded) {
    FServices.AppendLog("Opening project cancelled: " + AFileName);
    return false;
  }
  // The file is read before the open project is saved and closed, so
  // reopening the same file continues with what the file held.
  bool closed = false;
  try {
    closed = CloseProject(true);
  } catch (...) {
    // The project just read was never adopted, so it goes back to the session on both ways out,
    // here on a failed save and below on a cancelled one.
    FSession.Release(std::move(loaded));
    throw;
  }
  if (!closed) {
    FSession.Release(std::move(loaded));
    return false;
  }
  // The entries stay where they are when the owning pointer moves, so the entry pointers collected
  // in check.Writing still hold in SourceStatusFound. That call must follow the adoption, since it
  // saves and rebinds the project that is open.
  FSession.Adopt(std::move(loaded));
  SourceStatusFound(changed, check);
  // Counted from what the open has just found: a look at every source again
  // costs a stat each, thousands in an archive.
  const auto missing = static_cast<int32_t>(std::count_if(Project()->Files().begin(), Project()->Files().end(),
                                                          [](const auto& AFile) { return !AFile->SourceAvailable; }));
  // Has to follow the adoption at once: until then the spin boxes show the values of the project
  // before, and a change signal would write them into this one.
  LoadTrackingSpinsFromProject();
  RebindFileList(QString());
  AddRecentProject(ProjectFileNameText());
  FServices.AppendLog("Project loaded: " + ProjectFileNameText());
  // Made once for three uses: the log and the status detail now, and the box at the end.
  const QString readOnlyNotice =
      ReadOnlyNotice(ProjectFileNameText(), Project()->ReadOnlyReason(), Text(Project()->ReadOnlyWhy()));
  if (Project()->ReadOnly()) {
    FServices.AppendLog(readOnlyNotice);
    FServices.SetStatusDetail(readOnlyNotice);
  }
  for (const std::string& warning : Project()->LoadWarnings()) FServices.AppendLog(Text(warning));
  // Found where they lie relative to the project, as before it moved: the
  // new paths are saved.
  if (const int32_t beside = Project()->SourcesFoundBesideProject(); beside > 0) {
    FServices.AppendLog(Text(Format(
        "%d source video file(s) found at their new place beside the project; their results are kept.", beside)));
    RequestSave();
  }
  if (missing > 0)
    FServices.AppendLog(Text(Format("Project opened with %d missing source video file(s). Saved events remain "
                                    "available. Files > Find Moved Footage... looks for them in a folder.",
                                    missing)));
  // The window is brought up to date before the boxes below, which wait for the user. Each of them
  // asks for Project() anew, as it may no longer be there once a box has been answered.
  FHost.UpdateWindowCaption();
  FServices.UpdateActionStates();
  // The kept file may hold the only copy of what that save was writing.
  if (Project() && !Project()->UnfinishedSaveNotice().empty())
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Warning, Text(Project()->UnfinishedSaveNotice()));
  // A damaged part was left out and the rest opened: said at once, as the
  // user may still have a sound copy of the file.
  if (const std::vector<TCRNDamagedPart> damaged = Project() ? DamagedPartsOf(*Project()) : std::vector<TCRNDamagedPart>();
      !damaged.empty()) {
    // The notices are joined with a blank line between them, so three damaged parts make one box
    // to dismiss and not three.
    QStringList notices;
    for (const TCRNDamagedPart& part : damaged) notices << Text(part.Notice);
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Warning, notices.join("\n\n"));
  }
  // Read-only, also while another window has the file open, is said at
  // once, before any change is made in vain; in a box, as the status bar
  // shows only a long path's start.
  if (Project() && Project()->ReadOnly())
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Information, readOnlyNotice);
  return true;
}

// False comes only from a cancelled save; a failed save leaves as an exception, and in both cases
// the project stays open. With ASave false nothing is saved and the close always goes through.
// Without AShowProgress the save offers no way to cancel.
bool TCRNProjectCommands::CloseProject(bool ASave, bool AShowProgress) {
  if (!Project()) {
    // Also done with no project open, so the caller finds the shown result and the player controls
    // cleared either way.
    FServices.Displayed().ShowAnalysisResult(nullptr, false);
    FServices.PreviewRoutes().SetPlayerControlsEnabled(false, false);
    return true;
  }
  // Comes before the save, so playback has ended even when the user then cancels and stays in the
  // project.
  FServices.PlaybackRoutes().StopPlayer();
  if (ASave) {
    if (AShowProgress) {
      if (!SaveBeforeLeaving()) {
        FServices.AppendLog("Project save cancelled; the project stays open.");
        return false;
      }
    } else {
      FSession.SaveNow();
    }
  }
  if (TCRNVideoFileListView* view = FHost.FileListView()) {
    // SaveBeforeLeaving has detached the list already, but the other two ways to this point have
    // not. The selected id is cleared too, or it would outlive the project it belongs to.
    view->SetProject(nullptr);
    view->SetSelectedFileId(std::string());
  }
  // The list and the result view have to let go before Close, which gives up the project whose
  // entries they show.
  FServices.Displayed().ShowAnalysisResult(nullptr, false);
  FSession.Close();
  // The project and its shown result are freed on other threads; what the
  // heaps keep of them goes back to the system soon after.
  GiveFreedMemoryBackSoon();
  FServices.PreviewRoutes().SetPlayerControlsEnabled(false, false);
  FServices.AppendLog("Project closed.");
  FServices.SetStatusText("Ready");
  FServices.SetStatusDetail(QString());
  FHost.UpdateWindowCaption();
  FServices.UpdateActionStates();
  return true;
}

// Answers whether the window may close. A running operation or a cancelled save says no; a failed
// save is shown and then does not hold the window back. After a successful save the project is
// still open, with only the list detached.
bool TCRNProjectCommands::SaveBeforeClose() {
  if (FSession.OperationRunning()) return false;
  if (!Project()) return true;
  try {
    if (SaveBeforeLeaving()) return true;
    FServices.AppendLog("Project save cancelled; the window stays open.");
    return false;
  } catch (...) {
    // As the window goes, the file keeps what it held before.
    ShowSaveFailure("Project could not be saved: ", std::current_exception());
    // False, so that the save which has just failed is not tried a second time.
    CloseProject(false);
    return true;
  }
}

void TCRNProjectCommands::actProjectCloseExecute() {
  // When the save is cancelled the name offered in the add dialog is kept along with the project.
  if (FSession.OperationRunning() || !CloseProject(true)) return;
  FHost.SetAddFilesFileName(QString());
  FServices.UpdateActionStates();
}

void TCRNProjectCommands::actProjectRenameExecute() {
  if (!Project() || FServices.IsBusy() || FSession.OperationRunning()) return;
  QString answer = Text(Project()->ProjectName());
  if (!Prompts().InputQuery(&FWindow, "Rename Project", "Project name:", answer)) return;
  answer = answer.trimmed();
  if (answer.isEmpty()) {
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Warning, "Enter a project name.");
    return;
  }
  if (SameText(answer.toStdString(), Project()->ProjectName())) return;  // no rename, nothing to save
  // Taken before the rename, which changes what the project answers; the read-only state is read
  // early for the same reason.
  const QString oldFileName = ProjectFileNameText();
  // The file another window holds stays with it by design, as its notice said.
  const bool heldElsewhere = Project()->ReadOnly() && Project()->ReadOnlyReason() == TProjectReadOnly::OpenElsewhere;
  try {
    if (!FSession.Rename(answer.toStdString())) {
      FServices.AppendLog("Project rename cancelled; the project keeps its name.");
      return;
    }
  } catch (...) {
    ShowSaveFailure("Project could not be renamed: ", std::current_exception());
    return;
  }
  // The old file stays where it could not be deleted (read-only, or
  // changed by another program since): never two files without a word.
  const QString newFileName = ProjectFileNameText();
  // When A.crnproj becomes B.crnproj and A cannot be deleted, the names differ and A still exists,
  // so this is true. When A is gone, or the file name did not change, it is false.
  const bool oldLeft = newFileName != oldFileName && FileExists(oldFileName);
  // A file left behind can still be opened, so it keeps its place in the recent list. With an
  // unchanged name the entry is taken out here and put back by the next line.
  if (FSettings && !oldLeft) FSettings->RemoveRecentProjectFile(oldFileName.toStdString());
  AddRecentProject(newFileName);
  FServices.AppendLog("Project renamed: " + Text(Project()->ProjectName()));
  // With the file held by another window the old file is meant to stay, so no box is shown for it.
  if (oldLeft && !heldElsewhere) {
    const QString notice = RenamedBesideNotice(newFileName, oldFileName);
    FServices.AppendLog(notice);
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Information, notice);
  }
  FHost.UpdateWindowCaption();
  RebuildRecentProjectsMenu();
  FServices.UpdateActionStates();
}

// --- Recent projects -----------------------------------------------------------------

void TCRNProjectCommands::AddRecentProject(const QString& AFileName) {
  if (!FSettings || AFileName.isEmpty()) return;
  FSettings->AddRecentProjectFile(AFileName.toStdString(), kRecentProjectLimit);
  // On the settings' writer, which logs a failure through the window.
  FSettings->SaveSettingsInBackground();
  RebuildRecentProjectsMenu();
}

void TCRNProjectCommands::RebuildRecentProjectsMenu() {
  QMenu* menu = C.miRecentProjects;
  if (!menu) return;
  // Removes the menu's own actions together with their connections, so a rebuild does not pile up
  // handlers.
  menu->clear();
  if (!FSettings || FSettings->RecentProjectFiles().empty()) {
    // A disabled line keeps the menu from opening empty.
    menu->addAction("(none)")->setEnabled(false);
    return;
  }
  for (const std::string& entry : FSettings->RecentProjectFiles()) {
    const QString name = Text(entry);
    QAction* item = menu->addAction(RecentProjectCaption(name));
    item->setToolTip(name);
    item->setStatusTip(name);
    // Looked at only while the menu is built: a file that disappears or returns later changes its
    // entry at the next rebuild.
    item->setEnabled(FileExists(name));
    // The name is captured by value, since entry refers into the settings' list, which changes as
    // projects are opened.
    QObject::connect(item, &QAction::triggered, menu, [this, name] { RecentProjectClick(name); });
  }
}

void TCRNProjectCommands::RecentProjectClick(const QString& AFileName) {
  if (!AFileName.isEmpty() && OpenProjectFile(AFileName)) AddRecentProject(AFileName);
  FServices.UpdateActionStates();
}

// --- Videos --------------------------------------------------------------------------

void TCRNProjectCommands::actVideoAddFilesExecute() {
  TCRNFileDialogRequest request;
  request.Title = "Add Video Files";
  request.Filter = kVideoFileFilter;
  request.FilterIndex = 1;
  request.AllowMultiple = true;
  request.FileMustExist = true;
  request.FileName = FHost.AddFilesFileName();
  request.InitialFolder = FHost.AddFilesFolder();
  QStringList files;
  if (!Prompts().OpenFiles(&FWindow, request, files) || files.isEmpty()) return;
  if (!Project()) {
    // The first chosen file gives the project its name. False keeps the log and the progress text,
    // as the user asked for videos and not for a fresh window.
    CreateNewProject(ProjectNameForVideo(files.first(), QDateTime::currentDateTime()), false);
    FServices.AppendLog("No project was open; created a new project for the selected files.");
  }
  TCRNProjectFile* selected = nullptr;
  for (const QString& name : files) {
    // A file that went away after the dialog closed is passed over without a log line.
    if (!FileExists(name)) continue;
    const TCRNAddVideoResult added = Project()->AddVideo(name.toStdString(), false);
    TCRNProjectFile* file = added.File;
    if (!file) {
      if (!added.Message.empty()) FServices.AppendLog("Project file skipped: " + Text(added.Message));
      continue;
    }
    // The last file that has an entry gets the selection, even a duplicate: choosing two new files
    // and then one already in the project selects that last one.
    selected = file;
    // One line per file, and the first match wins: a duplicate is logged as skipped even if its
    // camera check has a warning. A new file whose check has none of the statuses named here is
    // added silently.
    if (added.Duplicate()) {
      FServices.AppendLog("Project file skipped: " + Text(added.Message));
    } else if (added.Outcome == TCRNAddVideoOutcome::avBroughtBack) {
      FServices.AppendLog("Project file ready: " + Text(file->DisplayName) + " | " + Text(added.Message));
    } else if (file->CameraCheckStatus == ccsWarning || file->CameraCheckStatus == ccsFailed) {
      FServices.AppendLog("Project file warning: " + Text(file->DisplayName) + " | " + Text(file->CameraCheckMessage));
    } else if (file->CameraCheckStatus == ccsCompatible) {
      FServices.AppendLog("Project file camera check OK: " + Text(file->DisplayName) + " | " +
                      Text(file->CameraCheckMessage));
    }
  }
  // One request after the loop covers the whole batch.
  SaveCurrentProject();
  RebindFileList(selected ? Text(selected->SourceFileName) : QString());
  // Has to follow the rebind, as it loads the result of whatever file is selected now.
  FServices.Displayed().LoadFileResult(FServices.SelectedProjectFile(), false);
  FServices.UpdateActionStates();
}

// Returns an entry the project owns, or null when the name is empty or the file is not accepted. A
// file already in the project still ends in a save request and a selected row.
TCRNProjectFile* TCRNProjectCommands::AddVideoFileToProject(const QString& AFileName) {
  if (AFileName.isEmpty()) return nullptr;
  if (!Project()) CreateNewProject(ProjectNameForVideo(AFileName, QDateTime::currentDateTime()), false);
  if (!Project()) return nullptr;  // creating it failed
  const TCRNProjectFile* existing = Project()->FindFileBySourceFileName(AFileName.toStdString());
  // Copied before the call below, which may alter the entry that existing points to. The ids are
  // then compared: the same id before and after means nothing new, and the camera lines are not
  // logged again.
  const std::string existingId = existing ? existing->FileId : std::string();
  std::string message;
  TCRNProjectFile* file = Project()->AddVideoFile(AFileName.toStdString(), message, false);
  if (!file) return nullptr;
  const bool changed = !existing || existingId != file->FileId;
  if (!existing) FServices.AppendLog("Project file ready: " + Text(file->DisplayName) + " | " + Text(file->FileId));
  if (changed && file->CameraCheckStatus == ccsWarning)
    FServices.AppendLog("Project file warning: " + Text(file->DisplayName) + " | " + Text(file->CameraCheckMessage));
  if (changed && file->CameraCheckStatus == ccsCompatible)
    FServices.AppendLog("Project file camera check OK: " + Text(file->DisplayName) + " | " +
                    Text(file->CameraCheckMessage));
  RequestSave();
  RebindFileList(AFileName);
  return file;
}

TCRNProjectFile* TCRNProjectCommands::FindProjectFileBySource(const QString& AFileName) const {
  if (!Project() || AFileName.isEmpty()) return nullptr;
  return Project()->FindFileBySourceFileName(AFileName.toStdString());
}

void TCRNProjectCommands::actVideoRemoveFileExecute() {
  TCRNProjectFile* file = FServices.SelectedProjectFile();
  if (!Project() || FServices.IsBusy() || !file) return;
  const auto& files = Project()->Files();
  // The selection is searched among the project's own entries, so a pointer that belongs to none
  // of them removes nothing.
  const auto it = std::find_if(files.begin(), files.end(), [file](const auto& f) { return f.get() == file; });
  if (it == files.end()) return;
  const int count = static_cast<int>(files.size());
  const int next = NextSelectionAfterRemove(count, static_cast<int>(it - files.begin()));
  // The index counts the list as it is before the removal, so the name is read now. If entry 1 of
  // three goes and the answer is 2, that video sits at 1 afterwards, and the index would miss it.
  const QString nextSource = next >= 0 ? Text(files[next]->SourceFileName) : QString();
  // These copies serve the lines after RemoveFile, when the entry can no longer be read.
  const QString source = Text(file->SourceFileName);
  const QString displayName = Text(file->DisplayName);
  // Nothing may keep the entry once it is freed: the list forgets the
  // selection first when no other file takes it.
  if (next < 0)
    if (TCRNVideoFileListView* view = FHost.FileListView()) view->SetSelectedFileId(std::string());
  Project()->RemoveFile(file);
  // Otherwise the add dialog would go on offering the video just removed.
  if (FHost.AddFilesFileName() == source) FHost.SetAddFilesFileName(QString());
  RequestSave();
  RebindFileList(nextSource);
  FServices.Displayed().LoadFileResult(FServices.SelectedProjectFile(), false);
  FServices.AppendLog("Project file removed: " + displayName);
  FServices.UpdateActionStates();
}

void TCRNProjectCommands::LocateSourceClick() {
  TCRNProjectFile* file = FServices.SelectedProjectFile();
  if (!file || FServices.IsBusy() || !Project()) return;
  TCRNFileDialogRequest request;
  request.Title = "Locate original video";
  request.Filter = kVideoFileFilter;
  request.FileMustExist = true;
  QStringList files;
  if (!Prompts().OpenFiles(&FWindow, request, files) || files.isEmpty()) return;
  const QString chosen = files.first();
  // One file belongs to one entry: two would analyse and export it twice.
  const TCRNOtherOwner owner = FindOtherOwner(*Project(), *file, chosen.toStdString());
  // A file that another entry already uses is refused. One that is another entry's missing video
  // leads to the question further down, and otherwise the selected entry takes the file.
  if (owner.Kind == TCRNOtherOwnerKind::SourceOf) {
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Warning,
                          Text(Format("%s is already the video of %s in this project. Choose the file of %s, or "
                                      "remove the other entry first.",
                                      chosen.toStdString(), owner.File->DisplayName, file->DisplayName)));
    return;
  }
  // Filled by the comparison below and stored by KeepSameSource, so the stamp kept is the one seen
  // when the bytes were compared.
  crn::FileStamp stamp;
  // The same video moved: its results stay. One read of a few blocks of the
  // one chosen file.
  const bool same = HoldsKnownBytes(file->Identity, chosen.toStdString(), stamp);
  // The selected entry comes first: if the file holds its own known bytes, it is taken for that
  // entry even when another entry's missing video has the same content.
  if (!same && owner.Kind == TCRNOtherOwnerKind::MovedSourceOf) {
    // Id and name are copied because the box waits for the user; the entry is looked up again by
    // id afterwards.
    const std::string otherId = owner.File->FileId;
    const std::string otherName = owner.File->DisplayName;
    const int answer = Prompts().Ask(
        &FWindow, TCRNMessageKind::Warning, "Locate video",
        Text(Format("%s holds the video of %s, whose file is missing: it is that video, moved. Give it back to %s "
                    "with its results kept, or choose another file for %s.",
                    chosen.toStdString(), otherName, otherName, file->DisplayName)),
        {Text(Format("Give it to %s", otherName)), "Cancel"}, 1);
    // Only the first button gives the file away; anything else changes nothing.
    if (answer != 0) return;
    // The question waited for the user: the entry and the file are taken
    // only as they were when the file was read.
    TCRNProjectFile* other = Project() ? Project()->FindFileById(otherId) : nullptr;
    const crn::FileStamp now = ReadFileStamp(chosen.toStdString());
    // The other entry must still exist, its own file must still be missing, and the chosen file
    // must have the size and time it had before the question. A file that grew from 100 to 120
    // bytes meanwhile is not taken. TakeFoundSource stands last because it makes the change: if an
    // earlier test fails, nothing has been touched.
    if (!other || ReadFileStamp(other->SourceFileName).exists || now.size != owner.Stamp.size ||
        now.modifiedUtc != owner.Stamp.modifiedUtc ||
        !TakeFoundSource(*Project(), *other, chosen.toStdString(), owner.Stamp, owner.Identity))
      return;
    FServices.AppendLog("Source located: " + Text(otherName) + " found at " + chosen + "; its results are kept.");
    RequestSave();
    // Selects by the chosen path, so the selection moves to the entry that received the file, away
    // from the one the command started from.
    RebindFileList(chosen);
    FServices.Displayed().LoadFileResult(FServices.SelectedProjectFile(), false);
    return;
  }
  if (same) {
    Project()->KeepSameSource(*file, chosen.toStdString(), stamp);
    FServices.AppendLog("Source located: the same video as before; its results are kept.");
  } else {
    file->RelocateSource(chosen.toStdString());
  }
  RequestSave();
  RebindFileList(chosen);
  FServices.Displayed().LoadFileResult(file, false);
}

// --- List, sources, tracking values, mask override ------------------------------------

void TCRNProjectCommands::RebindFileList(const QString& ASelectSourceFileName) {
  TCRNVideoFileListView* view = FHost.FileListView();
  if (!view) return;
  // Stays empty when no name is given or none matches; the list is refreshed in that case too.
  std::string selectId;
  if (Project() && !ASelectSourceFileName.isEmpty()) {
    // Paths are case-sensitive here: only the very same name matches.
    const std::string name = ASelectSourceFileName.toStdString();
    for (const auto& file : Project()->Files())
      if (file->SourceFileName == name) {
        selectId = file->FileId;
        break;
      }
  }
  // A null project detaches the list, so this also serves when none is open.
  view->SetProject(Project());
  view->RefreshData(selectId);
  // Asks the list what it really selected, which need not be the file the caller named.
  if (TCRNProjectFile* selected = view->SelectedFile()) FHost.RememberLastVideo(Text(selected->SourceFileName));
}

// Returns the ids of files still being written, not pointers, so the caller can keep them after
// entries are removed.
std::vector<std::string> TCRNProjectCommands::RefreshSourceStatus() {
  std::vector<std::string> writing;
  if (!Project()) return writing;
  // Finds out which sources are there before the next look asks which of them changed.
  Project()->RefreshSourceAvailability();
  TCRNSourceCheck check;
  SourceStatusFound(Project()->MarkChangedSourceFilesStale(&check), check);
  for (const TCRNProjectFile* file : check.Writing) writing.push_back(file->FileId);
  return writing;
}

void TCRNProjectCommands::SourceStatusFound(int32_t AChanged, const TCRNSourceCheck& ACheck) {
  // Serves both the open and the later refresh. With no change but two files of the same bytes,
  // one save is requested and the list stays as it is. With three changed files the first
  // condition fails, so the save is requested only below, along with the rebind and the log line.
  const int32_t changed = AChanged;
  for (const TCRNProjectFile* file : ACheck.Writing) {
    FServices.InvalidateFileRow(file->FileId);
    FServices.AppendLog(Text(StillBeingWrittenNote(file->DisplayName)));
  }
  // Touched or copied with new times: the same bytes, the results kept, the
  // new stamp saved; one still being written says so in the project.
  if ((ACheck.SameBytes > 0 || !ACheck.Writing.empty()) && changed <= 0) RequestSave();
  if (changed <= 0) return;
  RequestSave();
  RebindFileList(QString());
  FServices.AppendLog(Text(Format("%d source video file(s) changed; related results were marked stale.", changed)));
}

void TCRNProjectCommands::LoadTrackingSpinsFromProject() {
  if (!Project()) return;
  const TCRNProjectSettings& s = Project()->Settings();
  {
    // Without the blockers a project holding 30 and 70, opened over spin boxes at 50 and 50, would
    // lose its 70: setting the first box would send 30 and 50 to the project before the second
    // value was read.
    const QSignalBlocker travel(C.SpinAITrackTravel);
    const QSignalBlocker objectTravel(C.SpinAITrackObjectTravel);
    C.SpinAITrackTravel->setValue(s.AITrackTravelPercent);
    C.SpinAITrackObjectTravel->setValue(s.AITrackObjectTravelPercent);
  }
  // Runs after both boxes are set and hands over the pair together with the application's model
  // path. A stored value outside a box's range comes back as the limit the box put in its place.
  ApplyProjectDefaults(WindowValues());
}

namespace {
// One existing file of the two is enough. The names are resolved through the project, as they are
// stored in its terms.
bool HasSavedResultFile(const TCRNProject& AProject, const TCRNProjectFile& AFile) {
  for (const std::string* name : {&AFile.ResultJsonFileName, &AFile.MotionResultJsonFileName})
    if (!name->empty() && crn::WorkspaceFileExists(AProject.ResolveProjectFileName(*name))) return true;
  return false;
}
}  // namespace

// Stores the mask in the entry first and writes the mask file after that, so trouble with the
// file's name or folder does not lose the override. Empty mask data is ignored: this method sets a
// mask and cannot take one away.
void TCRNProjectCommands::SaveFileMaskOverride(TCRNProjectFile* AFile, const QString& AMaskData, int ACols,
                                               int ARows) {
  if (!Project() || !AFile || AMaskData.isEmpty()) return;
  TCRNProjectFileOverrides& o = AFile->Overrides;
  o.HasMaskOverride = true;
  o.MaskData = AMaskData.toStdString();
  // The grid has at least one cell each way; 0 or a negative count is stored as 1.
  o.MaskGridCols = std::max(ACols, 1);
  o.MaskGridRows = std::max(ARows, 1);
  // The index holds the mask; its file is a copy, written through the
  // project's folder rule: never into a folder that leads out of the
  // project, and under the default name when the disk refuses the entry's.
  Project()->FileMaskFileName(AFile);  // gives an entry without a name its default one
  // Still empty after the call above means the entry could get no usable name; the override is
  // saved with the project all the same.
  if (AFile->MaskFileName.empty()) {
    FServices.AppendLog("The mask file of " + Text(AFile->DisplayName) +
                        " was not written: it has no name inside the project.");
  } else {
    try {
      const ArtefactWrite written =
          WriteArtefactFile(Project()->ProjectRoot(), AFile->MaskFileName,
                            DefaultArtefactName(ArtefactKind::Mask, AFile->FileId), std::string(kUtf8Bom) + o.MaskData);
      if (!written.StoredError.empty()) {
        FServices.AppendLog(Text(Format("The mask file name \"%s\" of %s could not be written (%s); the default name "
                                        "%s is used.",
                                        ShownName(AFile->MaskFileName), AFile->DisplayName, written.StoredError,
                                        written.Name)));
        // The entry takes the name that worked, so the next write does not try the refused one
        // again.
        AFile->MaskFileName = written.Name;
      }
    } catch (const std::system_error& error) {
      // Only a folder leading out of the project is settled here with a log line; any other error
      // goes on to the caller, before the save below is requested.
      if (error.code() != FolderLeadsOutside()) throw;
      FServices.AppendLog(Text(Format("The mask file of %s was not written: %s", AFile->DisplayName, error.what())));
    }
  }
  // Every entry has a result name from the start; only a result that exists
  // on disk becomes stale (a never-scanned video would otherwise show saved
  // results it does not have).
  if (HasSavedResultFile(*Project(), *AFile) && Project()->MarkResultsStaleForSettingsChange(AFile) > 0)
    FServices.AppendLog("File override changed; " + Text(AFile->DisplayName) +
                        " marked stale. Existing JSON file was kept.");
  RequestSave();
  RebindFileList(Text(AFile->SourceFileName));
  // Counts UTF-16 units and not bytes: a mask of 200 ASCII characters logs 200, while its file
  // holds 203 bytes with the byte order mark.
  FServices.AppendLog(Text(Format("File mask override saved: %s | grid %dx%d | json %d chars", AFile->DisplayName,
                              o.MaskGridCols, o.MaskGridRows, static_cast<int>(AMaskData.size()))));
}

}  // namespace crn
