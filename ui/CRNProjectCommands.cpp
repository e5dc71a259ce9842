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
#include "platform/TextCase.h"
#include "platform/TextFiles.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectDefaults.h"
#include "project/CRNProjectIds.h"
#include "project/CRNProjectModel.h"
#include "project/CRNWorkspaceNames.h"
#include "qtlayer/CRNProgressBox.h"
#include "qtlayer/CRNPrompts.h"
#include "review/CRNVideoFileListView.h"
#include "ui/CRNDisplayedResult.h"
#include "ui/CRNReviewRules.h"

namespace crn {

const char* const kVideoFileFilter =
    "Common video files (*.mp4;*.mkv;*.avi;*.mov;*.wmv;*.m4v;*.mpg;*.mpeg;*.mts;*.m2ts;*.ts;*.webm;*.flv;*.vob;*.3gp)|"
    "*.mp4;*.mkv;*.avi;*.mov;*.wmv;*.m4v;*.mpg;*.mpeg;*.mts;*.m2ts;*.ts;*.webm;*.flv;*.vob;*.3gp|All files (*.*)|*.*";

namespace {

constexpr int kRecentProjectLimit = 10;

QString Text(const std::string& AValue) { return QString::fromStdString(AValue); }
QString Text(const std::filesystem::path& AValue) { return QString::fromStdString(AValue.string()); }

bool FileExists(const QString& AName) { return !AName.isEmpty() && QFileInfo(AName).isFile(); }

}  // namespace

TCRNProjectCommands::TCRNProjectCommands(TCRNWindowServices& AServices, TCRNProjectCommandsHost& AHost,
                                         QWidget& AWindow, const TCRNProjectCommandsControls& AControls,
                                         TCRNAppSettings* ASettings, Dispatcher& ADispatcher)
    : FServices(AServices),
      FHost(AHost),
      FWindow(AWindow),
      C(AControls),
      FSettings(ASettings),
      FAutoSave(ADispatcher) {
  UseAutoSaveClock(TCRNControlClock::System());
  FAutoSave.OnSchedule = [this](int64_t ADelayMs) { FAutoSaveTimer->Start(static_cast<int32_t>(ADelayMs)); };
  FAutoSave.OnError = [this](const std::string& AError) {
    const QString message = "Project could not be saved: " + Text(AError);
    FServices.AppendLog(message);
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Error, message);
  };
  FAutoSave.OnChangedElsewhere = [this] {
    const QString message = ChangedElsewhereNotice(ProjectFileNameText());
    FServices.AppendLog(message);
    FServices.SetStatusDetail(message);
  };
  // Loads block these signals, so only a changed value reaches the project.
  for (QSpinBox* spin : {C.SpinAITrackTravel, C.SpinAITrackObjectTravel})
    if (spin)
      QObject::connect(spin, &QSpinBox::valueChanged, spin, [this] {
        if (FCurrentProject) ApplyProjectDefaults(WindowValues());
      });
}

void TCRNProjectCommands::UseAutoSaveClock(TCRNControlClock AClock) {
  FAutoSaveClock = std::move(AClock);
  FAutoSaveTimer = FAutoSaveClock.MakeTimer();
  FAutoSaveTimer->OnTimer = [this] {
    FAutoSaveTimer->Stop();  // one shot: Poll arms it again when more is due
    // An open or save behind the box polls once it is done.
    if (!FOperation) FAutoSave.Poll(FAutoSaveClock.NowMs());
  };
}

TCRNProjectCommands::~TCRNProjectCommands() = default;

bool TCRNProjectCommands::RunOperation(const QString& AText, bool AOpening,
                                       const std::function<void(TaskProgress&)>& ATask) {
  TaskProgress progress;
  FOperation = &progress;
  FOpening = AOpening;
  const TCRNProgressBoxTexts texts{AOpening ? "Open Project" : "Save Project", AText,
                                   AOpening ? "ProjectOpenProgress" : "ProjectSaveProgress"};
  // Also when the task's failure comes through.
  const auto ended = qScopeGuard([this] {
    FOperation = nullptr;
    FOpening = false;
    // From the event loop, so a save that follows at once takes in what waits.
    if (FAutoSave.Pending()) FAutoSaveTimer->Start(0);
  });
  return RunWithProgressBox(&FWindow, texts, progress, [&] { ATask(progress); });
}

void TCRNProjectCommands::CancelOpening() {
  if (FOperation && FOpening) FOperation->RequestStop();
}

void TCRNProjectCommands::Release(std::unique_ptr<TCRNProject> AProject) {
  FReleaser.Release(std::shared_ptr<TCRNProject>(std::move(AProject)));
}

bool TCRNProjectCommands::SettleAutoSave(const QString& AText) {
  TCRNProject* project = FCurrentProject.get();
  if (!project || FAutoSave.Project() != project) return true;
  bool finished = true;
  // A background write still running is waited for behind the box: the
  // save that follows would wait for it on this thread.
  if (std::shared_ptr<TCRNProjectArchiveSave> running = FAutoSave.RunningWrite())
    finished = RunOperation(AText, false, [&](TaskProgress&) { running->WaitUntilRun(); });
  FAutoSave.Flush(false);  // what it was waiting to write, the caller's save takes
  return finished;
}

TCRNSaveOutcome TCRNProjectCommands::SaveInBackground(bool AOnlyWhenChanged) {
  TCRNProject* project = FCurrentProject.get();
  if (!project) return TCRNSaveOutcome::NothingToSave;
  const QString text = "Saving project \"" + QFileInfo(ProjectFileNameText()).fileName() + "\"...";
  if (!SettleAutoSave(text)) return TCRNSaveOutcome::Cancelled;
  const bool changed = !AOnlyWhenChanged || project->HasUnsavedChanges();
  const std::filesystem::path previous = project->ProjectFileName();
  std::filesystem::path target = previous;
  switch (SaveStepFor(changed, project->ProjectFileChangedElsewhere())) {
    case TCRNSaveStep::Nothing:
      return TCRNSaveOutcome::NothingToSave;
    case TCRNSaveStep::Ask:
      switch (AskAboutChangedFile()) {
        case TCRNChangedFileChoice::Cancel:
          return TCRNSaveOutcome::Cancelled;
        case TCRNChangedFileChoice::LeaveFile:
          FServices.AppendLog("Project file left as another window saved it; the changes made here were not saved: " +
                              ProjectFileNameText());
          return TCRNSaveOutcome::LeftFile;
        case TCRNChangedFileChoice::SaveAs:
          target = ChooseOtherProjectFile();
          if (target.empty()) return TCRNSaveOutcome::Cancelled;
          break;
        case TCRNChangedFileChoice::Overwrite:
          break;
      }
      break;
    case TCRNSaveStep::Write:
      break;
  }
  if (target.empty() || project->SavesToIndexFile()) {
    project->Save();  // a bare index is written in a moment
    return TCRNSaveOutcome::Saved;
  }
  std::shared_ptr<TCRNProjectArchiveSave> save = project->BeginArchiveSave(target);
  const bool finished = RunOperation(text, false, [&](TaskProgress& AProgress) {
    save->Progress = &AProgress;
    save->Run();
  });
  try {
    project->FinishArchiveSave(*save);
  } catch (...) {
    if (!finished) return TCRNSaveOutcome::Cancelled;
    throw;
  }
  // Written: a stop that came too late for the write to heed changes nothing.
  if (target != previous) {
    FServices.AppendLog("Project saved under another name: " + ProjectFileNameText());
    AddRecentProject(ProjectFileNameText());
    FHost.UpdateWindowCaption();
  }
  return TCRNSaveOutcome::Saved;
}

TCRNChangedFileChoice TCRNProjectCommands::AskAboutChangedFile() {
  const int answer = Prompts().Ask(&FWindow, TCRNMessageKind::Warning, kChangedFileCaption,
                                   ChangedFileQuestion(ProjectFileNameText()), ChangedFileButtons());
  return ChangedFileChoiceOf(answer);
}

std::filesystem::path TCRNProjectCommands::ChooseOtherProjectFile() {
  const std::filesystem::path current = FCurrentProject->ProjectFileName();
  TCRNFileDialogRequest request;
  request.Title = "Save Project As";
  request.Filter = "Corvanel project (*.crnproj)|*.crnproj";
  request.DefaultExtension = "crnproj";
  request.InitialFolder = Text(current.parent_path());
  request.FileName = Text(UniqueProjectFileName(FCurrentProject->ProjectName(), current.parent_path()).filename());
  request.PromptOverwrite = true;
  QString chosen;
  if (!Prompts().SaveFile(&FWindow, request, chosen) || chosen.trimmed().isEmpty()) return {};
  // Only an archive: a ".json" name would be taken for a bare index.
  std::filesystem::path file = chosen.toStdString();
  if (!SameText(file.extension().string(), ".crnproj")) file += ".crnproj";
  return file;
}

bool TCRNProjectCommands::SaveBeforeLeaving() {
  TCRNVideoFileListView* view = FHost.FileListView();
  const TCRNProjectFile* selected = view ? view->SelectedFile() : nullptr;
  const QString selectedSource = selected ? Text(selected->SourceFileName) : QString();
  // The list's workers write thumbnails and metadata into the project: they
  // stop first, so nothing changes it after the save.
  if (view) view->SetProject(nullptr);
  bool saved = false;
  try {
    saved = SaveInBackground(true) != TCRNSaveOutcome::Cancelled;
  } catch (...) {
    RebindFileList(selectedSource);
    throw;
  }
  if (!saved) RebindFileList(selectedSource);
  return saved;
}

void TCRNProjectCommands::ReplaceProject(std::unique_ptr<TCRNProject> AProject) {
  CloseProject(false);
  Adopt(std::move(AProject));
  RebindFileList(QString());
}

void TCRNProjectCommands::Adopt(std::unique_ptr<TCRNProject> AProject) {
  FCurrentProject = std::move(AProject);
  if (FCurrentProject) FCurrentProject->SetSaveRequester([this] { RequestSave(); });
}

void TCRNProjectCommands::RequestSave() {
  if (!FCurrentProject) return;
  FAutoSave.SetProject(FCurrentProject.get());
  FAutoSave.Request(FAutoSaveClock.NowMs());
}

void TCRNProjectCommands::ProjectChangedInBackground() { RequestSave(); }

void TCRNProjectCommands::SaveNow() {
  if (!FCurrentProject) return;
  if (FAutoSave.Project() == FCurrentProject.get()) FAutoSave.Flush(false);
  if (!FCurrentProject->HasUnsavedChanges()) return;
  if (FCurrentProject->ProjectFileChangedElsewhere()) {
    // No one to ask as the window goes: what another window saved stays.
    FServices.AppendLog("Project file left as another window saved it; the changes made here were not saved: " +
                        ProjectFileNameText());
    return;
  }
  FCurrentProject->Save();
}

QString TCRNProjectCommands::ProjectFileNameText() const {
  return FCurrentProject ? Text(FCurrentProject->ProjectJsonFileName()) : QString();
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
  if (!CloseProject(true)) return false;
  Adopt(TCRNProject::CreateNew(name.toStdString()));
  if (FSettings) CopyApplicationDefaults(*FSettings, FCurrentProject->Settings());
  ApplyProjectDefaults(WindowValues());
  FCurrentProject->Save();
  RebindFileList(QString());
  AddRecentProject(ProjectFileNameText());
  FServices.AppendLog("Project created: " + ProjectFileNameText());
  FHost.UpdateWindowCaption();
  FServices.UpdateActionStates();
  return true;
}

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

void TCRNProjectCommands::ApplyProjectDefaults(const TCRNProjectWindowValues& AValues) {
  if (FCurrentProject && ::ApplyProjectDefaults(FCurrentProject->Settings(), AValues)) MarkResultsStale();
}

void TCRNProjectCommands::MarkResultsStale() {
  if (!FCurrentProject) return;
  const int32_t marked = FCurrentProject->MarkResultsStaleForSettingsChange(nullptr);
  if (marked > 0)
    FServices.AppendLog(Text(Format(
        "Project defaults changed; %d result(s) marked stale. Existing JSON files were kept.", marked)));
}

void TCRNProjectCommands::SaveCurrentProject() { RequestSave(); }

void TCRNProjectCommands::actProjectSaveExecute() {
  if (FOperation) return;
  try {
    const TCRNSaveOutcome outcome = SaveInBackground(true);
    if (outcome == TCRNSaveOutcome::Cancelled) {
      FServices.AppendLog("Project save cancelled: " + ProjectFileNameText());
      FServices.UpdateActionStates();
      return;
    }
    if (outcome == TCRNSaveOutcome::LeftFile) {
      FServices.UpdateActionStates();
      return;
    }
  } catch (const std::exception& error) {
    // The project stays open with its changes; the file keeps what it held.
    const QString message = "Project could not be saved: " + QString::fromUtf8(error.what());
    FServices.AppendLog(message);
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Error, message);
    FServices.UpdateActionStates();
    return;
  }
  if (FCurrentProject) {
    AddRecentProject(ProjectFileNameText());
    FServices.AppendLog("Project saved: " + ProjectFileNameText());
  }
  FServices.UpdateActionStates();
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
  FHost.ClearLog();
  OpenProjectFile(files.first());
}

bool TCRNProjectCommands::OpenProjectFile(const QString& AFileName) {
  if (AFileName.isEmpty() || FOperation) return false;
  std::unique_ptr<TCRNProject> loaded;
  const std::string name = AFileName.toStdString();
  const auto load = [&](TaskProgress& AProgress) {
    // Said in words of its own: the reader's system error would name the
    // file twice.
    if (const std::string problem = ProjectFileProblem(name); !problem.empty()) throw std::runtime_error(problem);
    loaded = TCRNProject::LoadFromFile(name, &AProgress);
  };
  bool finished = false;
  try {
    finished = RunOperation("Opening project \"" + QFileInfo(AFileName).fileName() + "\"...", true, load);
  } catch (...) {
    const QString message =
        "Could not open project \"" + AFileName + "\": " + Text(ExceptionText(std::current_exception()));
    FServices.AppendLog(message);
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Error, message);
    return false;
  }
  if (!finished) {
    // An extraction that was stopped deleted its workspace as it ended.
    Release(std::move(loaded));
    FServices.AppendLog("Opening project cancelled: " + AFileName);
    return false;
  }
  // The file is read before the open project is saved and closed, so
  // reopening the same file continues with what the file held.
  bool closed = false;
  try {
    closed = CloseProject(true);
  } catch (...) {
    Release(std::move(loaded));
    throw;
  }
  if (!closed) {
    Release(std::move(loaded));
    return false;
  }
  Adopt(std::move(loaded));
  RefreshSourceStatus();
  const int32_t missing = FCurrentProject->RefreshSourceAvailability();
  LoadTrackingSpinsFromProject();
  RebindFileList(QString());
  AddRecentProject(ProjectFileNameText());
  FServices.AppendLog("Project loaded: " + ProjectFileNameText());
  if (FCurrentProject->OpenedWhileOpenElsewhere()) {
    const QString notice = OpenElsewhereNotice(ProjectFileNameText());
    FServices.AppendLog(notice);
    FServices.SetStatusDetail(notice);
  }
  for (const std::string& warning : FCurrentProject->LoadWarnings()) FServices.AppendLog(Text(warning));
  if (missing > 0)
    FServices.AppendLog(Text(Format(
        "Project opened with %d missing source video file(s). Saved events remain available.", missing)));
  FHost.UpdateWindowCaption();
  FServices.UpdateActionStates();
  // The kept file may hold the only copy of what that save was writing.
  if (!FCurrentProject->UnfinishedSaveNotice().empty())
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Warning, Text(FCurrentProject->UnfinishedSaveNotice()));
  return true;
}

bool TCRNProjectCommands::CloseProject(bool ASave, bool AShowProgress) {
  if (!FCurrentProject) {
    FServices.Displayed().ShowAnalysisResult(nullptr, false);
    FServices.PreviewRoutes().SetPlayerControlsEnabled(false, false);
    return true;
  }
  FServices.PlaybackRoutes().StopPlayer();
  if (ASave) {
    if (AShowProgress) {
      if (!SaveBeforeLeaving()) {
        FServices.AppendLog("Project save cancelled; the project stays open.");
        return false;
      }
    } else {
      SaveNow();
    }
  }
  if (TCRNVideoFileListView* view = FHost.FileListView()) {
    view->SetProject(nullptr);
    view->SetSelectedFileId(std::string());
  }
  FServices.Displayed().ShowAnalysisResult(nullptr, false);
  // A background write still running ends before the workspace goes.
  FAutoSave.SetProject(nullptr);
  FAutoSaveTimer->Stop();
  FCurrentProject->SetSaveRequester({});
  Release(std::move(FCurrentProject));
  FServices.PreviewRoutes().SetPlayerControlsEnabled(false, false);
  FServices.AppendLog("Project closed.");
  FServices.SetStatusText("Ready");
  FServices.SetStatusDetail(QString());
  FHost.UpdateWindowCaption();
  FServices.UpdateActionStates();
  return true;
}

bool TCRNProjectCommands::SaveBeforeClose() {
  if (FOperation) return false;
  if (!FCurrentProject) return true;
  try {
    if (SaveBeforeLeaving()) return true;
    FServices.AppendLog("Project save cancelled; the window stays open.");
    return false;
  } catch (const std::exception& error) {
    // As the window goes, the file keeps what it held before.
    const QString message = "Project could not be saved: " + QString::fromUtf8(error.what());
    FServices.AppendLog(message);
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Error, message);
    CloseProject(false);
    return true;
  }
}

void TCRNProjectCommands::actProjectCloseExecute() {
  if (FOperation || !CloseProject(true)) return;
  FHost.SetAddFilesFileName(QString());
  FServices.UpdateActionStates();
}

void TCRNProjectCommands::actProjectRenameExecute() {
  if (!FCurrentProject || FServices.IsBusy()) return;
  QString answer = Text(FCurrentProject->ProjectName());
  if (!Prompts().InputQuery(&FWindow, "Rename Project", "Project name:", answer)) return;
  answer = answer.trimmed();
  if (answer.isEmpty()) {
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Warning, "Enter a project name.");
    return;
  }
  if (SameText(answer.toStdString(), FCurrentProject->ProjectName())) return;  // no rename, nothing to save
  const QString oldFileName = ProjectFileNameText();
  const QString text = "Saving project \"" + answer + "\"...";
  try {
    if (!SettleAutoSave(text)) return;
    // The archive is written whole under its new name: behind the box.
    FCurrentProject->RenameProject(answer.toStdString(), [&](TCRNProjectArchiveSave& ASave) {
      RunOperation(text, false, [&](TaskProgress& AProgress) {
        ASave.Progress = &AProgress;
        ASave.Run();
      });
    });
  } catch (const ETaskCancelled&) {
    FServices.AppendLog("Project rename cancelled; the project keeps its name.");
    return;
  } catch (const std::exception& error) {
    const QString message = "Project could not be renamed: " + QString::fromUtf8(error.what());
    FServices.AppendLog(message);
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Error, message);
    return;
  }
  if (FSettings) FSettings->RemoveRecentProjectFile(oldFileName.toStdString());
  AddRecentProject(ProjectFileNameText());
  FServices.AppendLog("Project renamed: " + Text(FCurrentProject->ProjectName()));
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
  menu->clear();
  if (!FSettings || FSettings->RecentProjectFiles().empty()) {
    menu->addAction("(none)")->setEnabled(false);
    return;
  }
  for (const std::string& entry : FSettings->RecentProjectFiles()) {
    const QString name = Text(entry);
    QAction* item = menu->addAction(RecentProjectCaption(name));
    item->setToolTip(name);
    item->setStatusTip(name);
    item->setEnabled(FileExists(name));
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
  if (!FCurrentProject) {
    CreateNewProject(ProjectNameForVideo(files.first(), QDateTime::currentDateTime()), false);
    FServices.AppendLog("No project was open; created a new project for the selected files.");
  }
  TCRNProjectFile* selected = nullptr;
  for (const QString& name : files) {
    if (!FileExists(name)) continue;
    const TCRNAddVideoResult added = FCurrentProject->AddVideo(name.toStdString(), false);
    TCRNProjectFile* file = added.File;
    if (!file) {
      if (!added.Message.empty()) FServices.AppendLog("Project file skipped: " + Text(added.Message));
      continue;
    }
    selected = file;
    if (added.Duplicate()) {
      FServices.AppendLog("Project file skipped: " + Text(added.Message));
    } else if (file->CameraCheckStatus == ccsWarning || file->CameraCheckStatus == ccsFailed) {
      FServices.AppendLog("Project file warning: " + Text(file->DisplayName) + " | " + Text(file->CameraCheckMessage));
    } else if (file->CameraCheckStatus == ccsCompatible) {
      FServices.AppendLog("Project file camera check OK: " + Text(file->DisplayName) + " | " +
                      Text(file->CameraCheckMessage));
    }
  }
  SaveCurrentProject();
  RebindFileList(selected ? Text(selected->SourceFileName) : QString());
  FServices.Displayed().LoadFileResult(FServices.SelectedProjectFile(), false);
  FServices.UpdateActionStates();
}

TCRNProjectFile* TCRNProjectCommands::AddVideoFileToProject(const QString& AFileName) {
  if (AFileName.isEmpty()) return nullptr;
  if (!FCurrentProject) CreateNewProject(ProjectNameForVideo(AFileName, QDateTime::currentDateTime()), false);
  if (!FCurrentProject) return nullptr;  // creating it failed
  const TCRNProjectFile* existing = FCurrentProject->FindFileBySourceFileName(AFileName.toStdString());
  const std::string existingId = existing ? existing->FileId : std::string();
  std::string message;
  TCRNProjectFile* file = FCurrentProject->AddVideoFile(AFileName.toStdString(), message, false);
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
  if (!FCurrentProject || AFileName.isEmpty()) return nullptr;
  return FCurrentProject->FindFileBySourceFileName(AFileName.toStdString());
}

void TCRNProjectCommands::actVideoRemoveFileExecute() {
  TCRNProjectFile* file = FServices.SelectedProjectFile();
  if (!FCurrentProject || FServices.IsBusy() || !file) return;
  const auto& files = FCurrentProject->Files();
  const auto it = std::find_if(files.begin(), files.end(), [file](const auto& f) { return f.get() == file; });
  if (it == files.end()) return;
  const int count = static_cast<int>(files.size());
  const int next = NextSelectionAfterRemove(count, static_cast<int>(it - files.begin()));
  const QString nextSource = next >= 0 ? Text(files[next]->SourceFileName) : QString();
  const QString source = Text(file->SourceFileName);
  const QString displayName = Text(file->DisplayName);
  // Nothing may keep the entry once it is freed: the list forgets the
  // selection first when no other file takes it.
  if (next < 0)
    if (TCRNVideoFileListView* view = FHost.FileListView()) view->SetSelectedFileId(std::string());
  FCurrentProject->RemoveFile(file);
  if (FHost.AddFilesFileName() == source) FHost.SetAddFilesFileName(QString());
  RequestSave();
  RebindFileList(nextSource);
  FServices.Displayed().LoadFileResult(FServices.SelectedProjectFile(), false);
  FServices.AppendLog("Project file removed: " + displayName);
  FServices.UpdateActionStates();
}

void TCRNProjectCommands::LocateSourceClick() {
  TCRNProjectFile* file = FServices.SelectedProjectFile();
  if (!file || FServices.IsBusy() || !FCurrentProject) return;
  TCRNFileDialogRequest request;
  request.Title = "Locate original video";
  request.Filter = kVideoFileFilter;
  request.FileMustExist = true;
  QStringList files;
  if (!Prompts().OpenFiles(&FWindow, request, files) || files.isEmpty()) return;
  const QString chosen = files.first();
  file->RelocateSource(chosen.toStdString());
  RequestSave();
  RebindFileList(chosen);
  FServices.Displayed().LoadFileResult(file, false);
}

// --- List, sources, tracking values, mask override ------------------------------------

void TCRNProjectCommands::RebindFileList(const QString& ASelectSourceFileName) {
  TCRNVideoFileListView* view = FHost.FileListView();
  if (!view) return;
  std::string selectId;
  if (FCurrentProject && !ASelectSourceFileName.isEmpty()) {
    // Paths are case-sensitive here: only the very same name matches.
    const std::string name = ASelectSourceFileName.toStdString();
    for (const auto& file : FCurrentProject->Files())
      if (file->SourceFileName == name) {
        selectId = file->FileId;
        break;
      }
  }
  view->SetProject(FCurrentProject.get());
  view->RefreshData(selectId);
  if (TCRNProjectFile* selected = view->SelectedFile()) FHost.RememberLastVideo(Text(selected->SourceFileName));
}

void TCRNProjectCommands::RefreshSourceStatus() {
  if (!FCurrentProject) return;
  FCurrentProject->RefreshSourceAvailability();
  const int32_t changed = FCurrentProject->MarkChangedSourceFilesStale();
  if (changed <= 0) return;
  RequestSave();
  RebindFileList(QString());
  FServices.AppendLog(Text(Format("%d source video file(s) changed; related results were marked stale.", changed)));
}

void TCRNProjectCommands::LoadTrackingSpinsFromProject() {
  if (!FCurrentProject) return;
  const TCRNProjectSettings& s = FCurrentProject->Settings();
  {
    const QSignalBlocker travel(C.SpinAITrackTravel);
    const QSignalBlocker objectTravel(C.SpinAITrackObjectTravel);
    C.SpinAITrackTravel->setValue(s.AITrackTravelPercent);
    C.SpinAITrackObjectTravel->setValue(s.AITrackObjectTravelPercent);
  }
  ApplyProjectDefaults(WindowValues());
}

namespace {
bool HasSavedResultFile(const TCRNProject& AProject, const TCRNProjectFile& AFile) {
  std::error_code ec;
  for (const std::string* name : {&AFile.ResultJsonFileName, &AFile.MotionResultJsonFileName})
    if (!name->empty() && std::filesystem::is_regular_file(AProject.ResolveProjectFileName(*name), ec)) return true;
  return false;
}
}  // namespace

void TCRNProjectCommands::SaveFileMaskOverride(TCRNProjectFile* AFile, const QString& AMaskData, int ACols,
                                               int ARows) {
  if (!FCurrentProject || !AFile || AMaskData.isEmpty()) return;
  TCRNProjectFileOverrides& o = AFile->Overrides;
  o.HasMaskOverride = true;
  o.MaskData = AMaskData.toStdString();
  o.MaskGridCols = std::max(ACols, 1);
  o.MaskGridRows = std::max(ARows, 1);
  // The index holds the mask; its file is a copy, written through the
  // project's folder rule: never into a folder that leads out of the
  // project, and under the default name when the disk refuses the entry's.
  FCurrentProject->FileMaskFileName(AFile);  // gives an entry without a name its default one
  if (AFile->MaskFileName.empty()) {
    FServices.AppendLog("The mask file of " + Text(AFile->DisplayName) +
                        " was not written: it has no name inside the project.");
  } else {
    try {
      const ArtefactWrite written =
          WriteArtefactFile(FCurrentProject->ProjectRoot(), AFile->MaskFileName,
                            DefaultArtefactName(ArtefactKind::Mask, AFile->FileId), std::string(kUtf8Bom) + o.MaskData);
      if (!written.StoredError.empty()) {
        FServices.AppendLog(Text(Format("The mask file name \"%s\" of %s could not be written (%s); the default name "
                                        "%s is used.",
                                        ShownName(AFile->MaskFileName), AFile->DisplayName, written.StoredError,
                                        written.Name)));
        AFile->MaskFileName = written.Name;
      }
    } catch (const std::system_error& error) {
      if (error.code() != FolderLeadsOutside()) throw;
      FServices.AppendLog(Text(Format("The mask file of %s was not written: %s", AFile->DisplayName, error.what())));
    }
  }
  // Every entry has a result name from the start; only a result that exists
  // on disk becomes stale (a never-scanned video would otherwise show saved
  // results it does not have).
  if (HasSavedResultFile(*FCurrentProject, *AFile) && FCurrentProject->MarkResultsStaleForSettingsChange(AFile) > 0)
    FServices.AppendLog("File override changed; " + Text(AFile->DisplayName) +
                        " marked stale. Existing JSON file was kept.");
  RequestSave();
  RebindFileList(Text(AFile->SourceFileName));
  FServices.AppendLog(Text(Format("File mask override saved: %s | grid %dx%d | json %d chars", AFile->DisplayName,
                              o.MaskGridCols, o.MaskGridRows, static_cast<int>(AMaskData.size()))));
}

}  // namespace crn
