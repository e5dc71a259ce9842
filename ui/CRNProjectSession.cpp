#include "ui/CRNProjectSession.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <stdexcept>

#include "platform/TextCase.h"
#include "project/CRNProjectIds.h"
#include "project/CRNProjectModel.h"
#include "project/storage/ProjectStorage.h"
#include "qtlayer/CRNProgressBox.h"
#include "qtlayer/CRNPrompts.h"

namespace crn {

namespace {

QString Text(const std::string& value) { return QString::fromStdString(value); }
QString Text(const std::filesystem::path& value) { return QString::fromStdString(value.string()); }

// Both names lead to one file (or would, once made).
bool SameProjectFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  return std::filesystem::absolute(a, ec).lexically_normal() == std::filesystem::absolute(b, ec).lexically_normal();
}

}  // namespace

TCRNProjectSession::TCRNProjectSession(TCRNProjectSessionHost& host, QWidget* window, Dispatcher& dispatcher)
    : FHost(host), FWindow(window), FAutoSave(dispatcher) {
  UseAutoSaveClock(TCRNControlClock::System());
  FAutoSave.OnSchedule = [this](int64_t delayMs) { FAutoSaveTimer->Start(static_cast<int32_t>(delayMs)); };
  FAutoSave.OnError = [this](const std::string& error) {
    const QString message = "Project could not be saved: " + Text(error);
    FHost.AppendLog(message);
    Prompts().ShowMessage(FWindow, TCRNMessageKind::Error, message);
  };
  // Said once, as a box too: the status bar shows a long path's start only,
  // and the user has to act for the changes to be kept.
  FAutoSave.OnChangedElsewhere = [this] {
    const QString message = ChangedElsewhereNotice(FileNameText(), ChangedBy());
    FHost.AppendLog(message);
    FHost.SetStatusDetail(message);
    Prompts().ShowMessage(FWindow, TCRNMessageKind::Warning, message);
  };
  // An expected state, not a fault: said once, with the ways out.
  FAutoSave.OnReadOnly = [this](const EProjectReadOnly& refusal) {
    const QString message = ReadOnlySaveNotice(FileNameText(), refusal.Reason(), Text(refusal.Why()));
    FHost.AppendLog(message);
    FHost.SetStatusDetail(message);
    Prompts().ShowMessage(FWindow, TCRNMessageKind::Warning, message);
  };
}

TCRNProjectSession::~TCRNProjectSession() { Close(); }

void TCRNProjectSession::UseAutoSaveClock(TCRNControlClock clock) {
  FAutoSaveClock = std::move(clock);
  FAutoSaveTimer = FAutoSaveClock.MakeTimer();
  FAutoSaveTimer->OnTimer = [this] {
    FAutoSaveTimer->Stop();  // one shot: Poll arms it again when more is due
    // An open or save behind the box polls once it is done.
    if (FOperation) FPollDeferred = true;
    else FAutoSave.Poll(FAutoSaveClock.NowMs());
  };
}

void TCRNProjectSession::SetAutoSaveWriteRunner(TCRNProjectAutoSave::TWriteRunner runner) {
  FAutoSave.SetWriteRunner(std::move(runner));
}

QString TCRNProjectSession::FileNameText() const {
  return FProject ? Text(FProject->ProjectJsonFileName()) : QString();
}

bool TCRNProjectSession::RunOperation(const QString& text, bool opening,
                                      const std::function<void(TaskProgress&)>& task) {
  TaskProgress progress;
  FOperation = &progress;
  FOpening = opening;
  const TCRNProgressBoxTexts texts{opening ? "Open Project" : "Save Project", text,
                                   opening ? "ProjectOpenProgress" : "ProjectSaveProgress"};
  // Also when the task's failure comes through.
  const auto ended = qScopeGuard([this] {
    FOperation = nullptr;
    FOpening = false;
    // From the event loop, so a save that follows at once takes in what waits.
    if (std::exchange(FPollDeferred, false)) FAutoSaveTimer->Start(0);
  });
  return RunWithProgressBox(FWindow, texts, progress, [&] { task(progress); });
}

void TCRNProjectSession::CancelOpening() {
  if (FOperation && FOpening) FOperation->RequestStop();
}

std::unique_ptr<TCRNProject> TCRNProjectSession::Read(const QString& fileName,
                                                      const std::function<void(TCRNProject&, TaskProgress&)>& AThen) {
  std::unique_ptr<TCRNProject> loaded;
  const std::string name = fileName.toStdString();
  const bool finished =
      RunOperation("Opening project \"" + QFileInfo(fileName).fileName() + "\"...", true, [&](TaskProgress& progress) {
        // Said in words of its own: the reader's system error would name
        // the file twice.
        if (const std::string problem = ProjectFileProblem(name); !problem.empty()) throw std::runtime_error(problem);
        loaded = TCRNProject::LoadFromFile(name, &progress);
        if (AThen) AThen(*loaded, progress);
      });
  if (finished) return loaded;
  // An extraction that was stopped deleted its workspace as it ended.
  Release(std::move(loaded));
  return nullptr;
}

void TCRNProjectSession::Adopt(std::unique_ptr<TCRNProject> project) {
  Close();
  FProject = std::move(project);
  if (!FProject) return;
  FProject->SetSaveRequester([this] { RequestSave(); });
  FAutoSave.SetProject(FProject.get());
}

void TCRNProjectSession::RequestSave() {
  if (FProject) FAutoSave.Request(FAutoSaveClock.NowMs());
}

void TCRNProjectSession::RequestSaveNow() {
  if (FProject) FAutoSave.RequestNow(FAutoSaveClock.NowMs());
}

bool TCRNProjectSession::SettleAutoSave(const QString& text) {
  bool finished = true;
  // A background write still running is waited for behind the box: the
  // save that follows would wait for it on this thread.
  if (std::shared_ptr<TCRNProjectArchiveSave> running = FAutoSave.RunningWrite())
    finished = RunOperation(text, false, [&](TaskProgress&) { running->WaitUntilRun(); });
  FAutoSave.Settle();
  return finished;
}

bool TCRNProjectSession::TakeInRequests(const std::function<bool()>& save) {
  const uint64_t requests = FAutoSave.Requests();  // what the save takes in
  bool landed = false;
  try {
    landed = save();
  } catch (const ETaskCancelled&) {
    return false;
  } catch (...) {
    FAutoSave.NoteFailure(ExceptionText(std::current_exception()));
    throw;
  }
  if (landed) FAutoSave.SavedThrough(requests);
  return landed;
}

bool TCRNProjectSession::Write(const std::filesystem::path& target, const QString& text,
                               const std::vector<std::string>& leaveBehind, TDamagedLeftOut& leftOut) {
  TCRNProject& project = *FProject;
  std::vector<std::string> without = leaveBehind;
  for (;;) {
    try {
      return TakeInRequests([&] {
        if (target.empty() || (target == project.ProjectFileName() && project.SavesToIndexFile())) {
          project.Save();  // a bare index is written in a moment
          return true;
        }
        std::shared_ptr<TCRNProjectArchiveSave> save = project.BeginArchiveSave(target, without);
        const bool finished = RunOperation(text, false, [&](TaskProgress& progress) {
          save->Progress = &progress;
          save->Run();
        });
        try {
          project.FinishArchiveSave(*save);
        } catch (...) {
          if (!finished) return false;
          throw;
        }
        // Written: a stop that came too late for the write to heed changes nothing.
        return true;
      });
    } catch (const EEntriesNotCarried& e) {
      // Nothing was written. The user may save the rest; a damaged part is
      // never written back as if it were sound.
      FHost.AppendLog(Text(std::string(e.what())));
      QStringList names, causes;
      for (const auto& [name, cause] : e.Entries()) {
        names << Text(name);
        causes << Text(cause);
      }
      const TCRNSaveQuestion question = DamagedPartsQuestion(Text(e.HeldIn()), names, causes);
      if (question.ChoiceOf(Prompts().Ask(FWindow, TCRNMessageKind::Warning, question.Caption, question.Text,
                                          question.Buttons, question.CancelButton())) !=
          TCRNChangedFileChoice::SaveWithout)
        return false;
      leftOut.HeldIn = Text(e.HeldIn());
      leftOut.Names << names;
      for (const std::string& name : e.Names()) without.push_back(name);
    }
  }
}

TCRNChangedBy TCRNProjectSession::ChangedBy() const {
  // While this window holds the file's lock no other window saves there.
  return FProject && FProject->OpenedWhileOpenElsewhere() && !FProject->HoldsProjectFileLock()
             ? TCRNChangedBy::AnotherWindow
             : TCRNChangedBy::Unknown;
}

TCRNSaveOutcome TCRNProjectSession::Save() {
  TCRNProject* project = FProject.get();
  if (!project) return TCRNSaveOutcome::NothingToSave;
  const QString text = "Saving project \"" + QFileInfo(FileNameText()).fileName() + "\"...";
  if (!SettleAutoSave(text)) return TCRNSaveOutcome::Cancelled;
  if (!project->HasUnsavedChanges()) {
    FAutoSave.SavedThrough(FAutoSave.Requests());  // the file holds it all
    return TCRNSaveOutcome::NothingToSave;
  }
  const std::filesystem::path previous = project->ProjectFileName();
  std::filesystem::path target = previous;
  std::string readOnlyDetail;
  const TProjectReadOnly readOnly = project->ProjectFileReadOnlyNow(&readOnlyDetail);
  const TCRNSaveStep step =
      SaveStepFor(true, project->ProjectFileChangedElsewhere(), readOnly != TProjectReadOnly::No);
  // Parts kept only in a file another program rewrote in place: no save
  // carries them, and no save writes over what that program wrote.
  const std::vector<std::string> lost =
      step == TCRNSaveStep::Ask ? project->EntriesLostToChangedFile() : std::vector<std::string>();
  QStringList lostNames;
  for (const std::string& name : lost) lostNames << Text(name);
  if (step == TCRNSaveStep::Ask || step == TCRNSaveStep::AskReadOnly) {
    const QString why = Text(ProjectReadOnlyWhy(previous, readOnly, readOnlyDetail));
    const TCRNSaveQuestion question = lost.empty() ? SaveQuestionFor(step, FileNameText(), ChangedBy(), readOnly, why)
                                                   : LostEntriesQuestion(FileNameText(), lostNames);
    switch (question.ChoiceOf(
        Prompts().Ask(FWindow, TCRNMessageKind::Warning, question.Caption, question.Text, question.Buttons,
                      question.CancelButton()))) {
      case TCRNChangedFileChoice::Cancel:
      case TCRNChangedFileChoice::SaveWithout:  // only the damaged-part question offers it
        return TCRNSaveOutcome::Cancelled;
      case TCRNChangedFileChoice::LeaveFile:
        FHost.AppendLog(QString("Project file left as ") +
                        (!lost.empty()                ? "another program changed it"
                         : step == TCRNSaveStep::Ask
                             ? (ChangedBy() == TCRNChangedBy::AnotherWindow ? "another window saved it"
                                                                            : "it changed on disk")
                         : readOnly == TProjectReadOnly::OpenElsewhere ? "another window has it open"
                                                                        : "it is read-only here") +
                        "; the changes made here were not saved: " + FileNameText());
        return TCRNSaveOutcome::LeftFile;
      case TCRNChangedFileChoice::SaveAs:
        target = ChooseOtherProjectFile();
        if (target.empty()) return TCRNSaveOutcome::Cancelled;
        if (!lost.empty() && SameProjectFile(target, previous)) {
          const QString message = "\"" + Text(target) +
                                  "\" is the file another program changed; it is left as it is. Choose another name.";
          FHost.AppendLog(message);
          Prompts().ShowMessage(FWindow, TCRNMessageKind::Warning, message);
          return TCRNSaveOutcome::Cancelled;
        }
        break;
      case TCRNChangedFileChoice::Overwrite:
        break;
    }
  }
  TDamagedLeftOut damaged;
  if (!Write(target, text, lost, damaged)) return TCRNSaveOutcome::Cancelled;
  if (project->ProjectFileName() != previous) {
    FHost.AppendLog("Project saved under another name: " + FileNameText());
    FHost.ProjectSavedUnderAnotherName();
  }
  if (!lost.empty()) {
    const QString notice = NotCarriedNotice(FileNameText(), Text(previous), lostNames);
    FHost.AppendLog(notice);
    Prompts().ShowMessage(FWindow, TCRNMessageKind::Warning, notice);
  }
  if (!damaged.Names.isEmpty()) FHost.AppendLog(SavedWithoutDamagedNotice(FileNameText(), damaged.HeldIn, damaged.Names));
  return TCRNSaveOutcome::Saved;
}

std::filesystem::path TCRNProjectSession::ChooseOtherProjectFile() {
  const std::filesystem::path current = FProject->ProjectFileName();
  TCRNFileDialogRequest request;
  request.Title = "Save Project As";
  request.Filter = "Corvanel project (*.crnproj)|*.crnproj";
  request.DefaultExtension = "crnproj";
  request.InitialFolder = Text(current.parent_path());
  request.FileName = Text(UniqueProjectFileName(FProject->ProjectName(), current.parent_path()).filename());
  request.PromptOverwrite = true;
  QString chosen;
  if (!Prompts().SaveFile(FWindow, request, chosen) || chosen.trimmed().isEmpty()) return {};
  // Only an archive: a ".json" name would be taken for a bare index.
  std::filesystem::path file = chosen.toStdString();
  if (!SameText(file.extension().string(), ".crnproj")) file += ".crnproj";
  return file;
}

bool TCRNProjectSession::Rename(const std::string& name) {
  if (!FProject) return false;
  const QString text = "Saving project \"" + Text(name) + "\"...";
  if (!SettleAutoSave(text)) return false;
  // A file this window may not write is neither renamed nor deleted: the
  // user is asked, as a save asks.
  std::string readOnlyDetail;
  // A file another window holds is left to it: the rename writes a file of
  // its own, which is the way out its notice names.
  if (const TProjectReadOnly readOnly = FProject->ProjectFileReadOnlyNow(&readOnlyDetail);
      readOnly != TProjectReadOnly::No && readOnly != TProjectReadOnly::OpenElsewhere)
    return RenameElsewhere(name, readOnly, readOnlyDetail);
  // The archive is written under its new name behind the box.
  return TakeInRequests([&] {
    FProject->RenameProject(name, [&](TCRNProjectArchiveSave& save) {
      RunOperation(text, false, [&](TaskProgress& progress) {
        save.Progress = &progress;
        save.Run();
      });
    });
    return true;
  });
}

bool TCRNProjectSession::RenameElsewhere(const std::string& name, TProjectReadOnly readOnly,
                                         const std::string& detail) {
  const std::filesystem::path previous = FProject->ProjectFileName();
  const QString why = Text(ProjectReadOnlyWhy(previous, readOnly, detail));
  const TCRNSaveQuestion question = RenameQuestionFor(FileNameText(), Text(name), readOnly, why);
  if (question.ChoiceOf(Prompts().Ask(FWindow, TCRNMessageKind::Warning, question.Caption, question.Text,
                                      question.Buttons, question.CancelButton())) != TCRNChangedFileChoice::SaveAs)
    return false;
  // The new name is the project's while its file is chosen and written
  // (the dialog offers a file named for it), and again the old one unless
  // that lands.
  const std::string oldName = FProject->ProjectName();
  FProject->SetProjectName(name);
  auto restore = qScopeGuard([&] { FProject->SetProjectName(oldName); });
  const std::filesystem::path target = ChooseOtherProjectFile();
  if (target.empty()) return false;
  if (SameProjectFile(target, previous)) {
    const QString message = "\"" + Text(target) + "\" cannot be written from here. Choose another file.";
    FHost.AppendLog(message);
    Prompts().ShowMessage(FWindow, TCRNMessageKind::Warning, message);
    return false;
  }
  TDamagedLeftOut damaged;
  if (!Write(target, "Saving project \"" + Text(name) + "\"...", {}, damaged)) return false;
  restore.dismiss();
  FHost.ProjectSavedUnderAnotherName();
  if (!damaged.Names.isEmpty()) FHost.AppendLog(SavedWithoutDamagedNotice(FileNameText(), damaged.HeldIn, damaged.Names));
  return true;
}

void TCRNProjectSession::SaveNow() {
  if (!FProject) return;
  FAutoSave.Settle();
  if (!FProject->HasUnsavedChanges()) return;
  if (FProject->ProjectFileChangedElsewhere()) {
    // No one to ask as the window goes: what another window saved stays.
    FHost.AppendLog(QString("Project file left as ") +
                    (ChangedBy() == TCRNChangedBy::AnotherWindow ? "another window saved it" : "it changed on disk") +
                    "; the changes made here were not saved: " + FileNameText());
    return;
  }
  TakeInRequests([this] {
    FProject->Save();
    return true;
  });
}

void TCRNProjectSession::Close() {
  if (!FProject) return;
  // A background write still running ends before the workspace goes.
  FAutoSave.SetProject(nullptr);
  FAutoSaveTimer->Stop();
  FPollDeferred = false;
  FProject->SetSaveRequester({});
  Release(std::move(FProject));
}

void TCRNProjectSession::Release(std::unique_ptr<TCRNProject> project) {
  FReleaser.Release(std::shared_ptr<TCRNProject>(std::move(project)));
}

}  // namespace crn
