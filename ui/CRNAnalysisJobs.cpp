#include "ui/CRNAnalysisJobs.h"

#include <QLabel>
#include <QProgressBar>
#include <algorithm>
#include <exception>
#include <vector>

#include "motion/QZMotionEvents.h"
#include "platform/Dispatcher.h"
#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNAppSettings.h"
#include "ui/CRNMainJobs.h"
#include "ui/MainFormControls.h"

namespace fs = std::filesystem;

namespace crn {

const char kNotProcessedText[] = "Not processed. Saved results are available.";

namespace {

// Diagnostic lines that always reach the log, whatever their percent.
const char* const kAlwaysLoggedPrefixes[] = {"Detector mask:", "Parallel scan:", "Video opened.",
                                             "AI:",            "AI model",       "AI decode",
                                             "AI zero",        "AI tensor",      "AI profile"};

QString Q(const std::string& AText) { return QString::fromStdString(AText); }

bool IsRunningStatus(TCRNProjectFileStatus AStatus) { return AStatus == pfsMdRunning || AStatus == pfsAiRunning; }

}  // namespace

bool ShouldLogProgressMessage(const std::string& AMessage, int32_t AFileProgress, int32_t ALastPercent) {
  if (AMessage.empty()) return false;
  const int32_t percent = std::clamp(AFileProgress, 0, 100);
  if (percent != ALastPercent || AFileProgress >= 100) return true;
  for (const char* prefix : kAlwaysLoggedPrefixes)
    if (AMessage.rfind(prefix, 0) == 0) return true;
  return false;
}

QString QueueProgressLabel(TCRNProjectAnalyzerStage AStage, int32_t AIndex, int32_t ACount, int32_t AFileProgress,
                           const std::string& ASourceFileName) {
  return Q(Format("%s - video %d of %d - %d%% | %s",
                  AStage == pasAiDetection ? "Recognizing objects" : "Finding motion", AIndex + 1, ACount,
                  AFileProgress, fs::path(ASourceFileName).filename().string()));
}

bool QueueEndStatus(TCRNProjectFileStatus& AStatus, std::string& AError, const std::string& ARunError) {
  if (AStatus == pfsQueued) {
    AStatus = pfsCanceled;
    AError = kNotProcessedText;
    return true;
  }
  if (!ARunError.empty() && IsRunningStatus(AStatus)) {
    AStatus = pfsError;
    AError = ARunError;
    return true;
  }
  return false;
}

bool AiProgressStepChanged(int32_t APercent, int32_t ALastPercent) {
  return ALastPercent < 0 || APercent / 5 != ALastPercent / 5;
}

TCRNAnalysisJobs::TCRNAnalysisJobs(TCRNAnalysisJobsHost& AHost, QWidget& AWindow, const TMainFormControls& AControls,
                                   Dispatcher& ADispatcher, TCRNAppSettings* ASettings)
    : FHost(AHost), FWindow(AWindow), C(AControls), FDispatcher(ADispatcher), FSettings(ASettings) {}

TCRNAnalysisJobs::~TCRNAnalysisJobs() { FOwner.Revoke(); }

TCRNProjectFile* TCRNAnalysisJobs::FindFile(const std::string& AFileId, const std::string& ASourceFileName) const {
  TCRNProject* project = FHost.CurrentProject();
  if (!project) return nullptr;
  TCRNProjectFile* file = AFileId.empty() ? nullptr : project->FindFileById(AFileId);
  if (!file) file = project->FindFileBySourceFileName(ASourceFileName);
  return file;
}

void TCRNAnalysisJobs::SaveProject() {
  try {
    FHost.SaveCurrentProject();
  } catch (const std::exception& error) {
    FHost.AppendLog(QString("Project could not be saved: %1").arg(QString::fromUtf8(error.what())));
  }
}

// --- Commands -----------------------------------------------------------------

bool TCRNAnalysisJobs::ConfirmAnalysisSettings() {
  // The analysis wizard is shown here once it exists; until then the
  // project's settings are used as they are.
  return true;
}

void TCRNAnalysisJobs::actAnalyzeProjectExecute() {
  if (FHost.IsBusy()) return;
  TCRNProject* project = FHost.CurrentProject();
  if (!project || project->Files().empty()) {
    FHost.AddVideoFiles();
    project = FHost.CurrentProject();
  }
  if (!project || !project->HasAvailableSourceFiles() || FHost.IsBusy()) return;
  if (!ConfirmAnalysisSettings()) return;
  FHost.LoadTrackingSpinsFromProject();
  FHost.RebindFileList(FHost.CurrentVideoFileName());
  StartUnifiedProjectAnalysis(false, false);
}

void TCRNAnalysisJobs::actAnalyzeSelectedExecute() {
  if (FHost.SelectedProjectFile()) StartUnifiedProjectAnalysis(true, true);
}

void TCRNAnalysisJobs::StartUnifiedProjectAnalysis(bool ASelectedOnly, bool AReviewMotionBeforeAI) {
  if (FHost.IsBusy()) {
    FHost.AppendLog("Analysis is already running.");
    return;
  }
  TCRNProject* project = FHost.CurrentProject();
  if (!project) return;
  FHost.RefreshSourceStatus();

  auto analyzer = std::make_shared<TCRNProjectAnalyzer>(FDispatcher);
  if (FSettings) {
    analyzer->SetUseDirectML(FSettings->UseDirectML);
    analyzer->SetDirectMLAdapterKey(FSettings->AIGpuAdapterKey);
    analyzer->SetAIWorkerCount(FSettings->AIGpuWorkers);
  }
  TCRNProjectFile* selected = FHost.SelectedProjectFile();
  if (ASelectedOnly) {
    if (!selected) return;
    analyzer->AddProjectFile(project, selected);
  } else {
    analyzer->AddAllProjectFiles(project);
  }
  if (analyzer->Count() == 0) return;

  const DispatchHandle owner = FOwner.Handle();
  analyzer->SetOnLog([this, owner](TCRNProjectAnalyzer*, const std::string& AMessage) {
    if (IsAlive(owner)) ProjectAnalyzerLog(AMessage);
  });
  analyzer->SetOnStatus([this, owner](TCRNProjectAnalyzer*, const std::string& AFileId,
                                      const std::string& ASource, TCRNProjectFileStatus AStatus, int32_t AProgress,
                                      const std::string& AError) {
    if (IsAlive(owner)) ProjectAnalyzerStatus(AFileId, ASource, AStatus, AProgress, AError);
  });
  analyzer->SetOnProgress([this, owner](TCRNProjectAnalyzer* ASender, const std::string& AFileId,
                                        const std::string& ASource, TCRNProjectAnalyzerStage AStage,
                                        int32_t AFileProgress, int32_t ATotalProgress, const std::string& AMessage) {
    if (IsAlive(owner)) ProjectAnalyzerProgress(ASender, AFileId, ASource, AStage, AFileProgress, ATotalProgress, AMessage);
  });
  analyzer->SetOnResult([this, owner](TCRNProjectAnalyzer*, const std::string& AFileId, const std::string& ASource,
                                      const fs::path& AJsonFileName, const TQZMotionAnalysisResult& AResult,
                                      TCRNProjectFileStatus AStatus, const std::string& AError) {
    if (IsAlive(owner)) ProjectAnalyzerResult(AFileId, ASource, AJsonFileName, AResult, AStatus, AError);
  });
  analyzer->SetReviewMotionBeforeAI(AReviewMotionBeforeAI);

  // The files this run covers, so its end touches only them.
  std::vector<std::string> queued;
  for (const auto& file : project->Files())
    if (file->SourceAvailable && (!ASelectedOnly || file.get() == selected)) queued.push_back(file->FileId);

  struct TOutcome {
    bool WasCanceled = false;
    std::string RunError;
  };
  auto outcome = std::make_shared<TOutcome>();
  TCRNMainJob job;
  // The task holds the analyzer it was created with.
  job.Run = [analyzer, outcome](const std::atomic<bool>&) {
    try {
      analyzer->Run();
      outcome->WasCanceled = analyzer->Canceled();
    } catch (const std::exception& error) {
      outcome->WasCanceled = analyzer->Canceled();
      outcome->RunError = error.what();
    } catch (...) {
      // Not one of ours: still an end of the run that the window must tell.
      outcome->WasCanceled = analyzer->Canceled();
      outcome->RunError = "unknown error";
    }
  };
  job.Cancel = [analyzer] { analyzer->Cancel(); };
  job.Completed = [this, outcome, AReviewMotionBeforeAI, queued] {
    QueueFinished(outcome->RunError, outcome->WasCanceled, AReviewMotionBeforeAI, queued);
  };
  job.Abandoned = [this, owner] {
    if (IsAlive(owner)) CancelUnfinishedFiles();
  };
  if (!FHost.StartJob(std::move(job))) {
    FHost.AppendLog("Analysis is already running.");
    return;
  }

  FLastProgressPercent = -1;
  C.ProgressBarScan->setValue(0);
  C.LabelProgress->setText("0%");
  for (const auto& file : project->Files()) {
    if (std::find(queued.begin(), queued.end(), file->FileId) == queued.end()) continue;
    file->Status = pfsQueued;
    file->ScanProgress = 0;
  }
  SaveProject();
  FHost.RepaintFileList();
  FHost.SetStatusText("Finding motion - queued videos");
  FHost.SetStatusDetail(QString());
  FHost.AppendLog(Q(Format("Project analysis started: %d file(s).", analyzer->Count())));
  FHost.UpdateActionStates();
}

void TCRNAnalysisJobs::QueueFinished(const std::string& ARunError, bool AWasCanceled, bool AReviewedMotion,
                                     const std::vector<std::string>& AQueuedIds) {
  FActiveAnalysisFileName.clear();
  if (!ARunError.empty()) {
    FHost.SetStatusDetail(Q(Format("Scan failed: %s", ARunError)));
    FHost.AppendLog(Q(Format("Project analysis failed: %s", ARunError)));
  } else if (AWasCanceled) {
    FHost.SetStatusDetail("Project analysis canceled.");
    FHost.AppendLog("Project analysis canceled.");
  } else {
    C.ProgressBarScan->setValue(100);
    FHost.SetStatusDetail(AReviewedMotion ? "Motion search finished. Videos are awaiting review; select a video, "
                                            "preview clips and recognize objects."
                                          : "Queue finished. Review each video for recognition results or errors.");
    FHost.AppendLog("Project analysis finished.");
  }
  if (TCRNProject* project = FHost.CurrentProject()) {
    for (const std::string& id : AQueuedIds) {
      TCRNProjectFile* file = project->FindFileById(id);
      if (file) QueueEndStatus(file->Status, file->LastError, ARunError);
    }
    SaveProject();
  }
  C.LabelProgress->setText("Queue finished - review saved results");
  FHost.LoadFileResult(FHost.SelectedProjectFile(), true);
  FHost.UpdateActionStates();
}

int32_t TCRNAnalysisJobs::CancelUnfinishedFiles() {
  TCRNProject* project = FHost.CurrentProject();
  if (!project) return 0;
  int32_t count = 0;
  for (const auto& file : project->Files()) {
    if (file->Status != pfsQueued && !IsRunningStatus(file->Status)) continue;
    file->Status = pfsCanceled;
    file->LastError = kNotProcessedText;
    ++count;
  }
  FActiveAnalysisFileName.clear();
  return count;
}

// --- Handlers -----------------------------------------------------------------

void TCRNAnalysisJobs::ProjectAnalyzerLog(const std::string& AMessage) { FHost.AppendLog(Q(AMessage)); }

void TCRNAnalysisJobs::ProjectAnalyzerStatus(const std::string& AFileId, const std::string& ASourceFileName,
                                             TCRNProjectFileStatus AStatus, int32_t AProgress,
                                             const std::string& AError) {
  if (!FHost.CurrentProject()) return;
  TCRNProjectFile* file = FindFile(AFileId, ASourceFileName);
  if (!file) return;
  file->Status = AStatus;
  file->ScanProgress = std::clamp(AProgress, 0, 100);
  file->LastError = AError;
  if (AStatus == pfsQueued || IsRunningStatus(AStatus)) FActiveAnalysisFileName = Q(file->SourceFileName);
  if (IsRunningStatus(AStatus)) {
    FLastProgressPercent = -1;
    C.LabelProgress->setText(AStatus == pfsAiRunning ? "AI 0%" : "0%");
  }
  SaveProject();
  FHost.InvalidateFileRow(file->FileId);
  if (IsRunningStatus(AStatus)) C.ProgressBarScan->setValue(0);
  FHost.UpdateReviewPanel();
  const std::string word = ProjectFileStatusToText(AStatus);
  FHost.SetStatusDetail(Q(Format("%s: %s", file->DisplayName, word)));
  FHost.AppendLog(Q(Format("Project status: %s -> %s", file->DisplayName, word)));
}

void TCRNAnalysisJobs::ProjectAnalyzerProgress(const TCRNProjectAnalyzer* ASender, const std::string& AFileId,
                                               const std::string& ASourceFileName, TCRNProjectAnalyzerStage AStage,
                                               int32_t AFileProgress, int32_t ATotalProgress,
                                               const std::string& AMessage) {
  C.ProgressBarScan->setValue(std::clamp(ATotalProgress, 0, 100));
  if (ASender) {
    C.LabelProgress->setText(
        QueueProgressLabel(AStage, ASender->CurrentIndex(), ASender->Count(), AFileProgress, ASourceFileName));
  } else {
    C.LabelProgress->setText("Recognizing objects - " + Q(fs::path(ASourceFileName).filename().string()));
  }
  const int32_t percent = std::clamp(AFileProgress, 0, 100);
  if (FHost.CurrentProject()) {
    if (TCRNProjectFile* file = FindFile(AFileId, ASourceFileName)) {
      file->ScanProgress = percent;
      FHost.InvalidateFileRow(file->FileId);
    }
  }
  if (ShouldLogProgressMessage(AMessage, AFileProgress, FLastProgressPercent)) {
    FHost.AppendLog(Q(AMessage));
    FLastProgressPercent = percent;
  }
}

void TCRNAnalysisJobs::ProjectAnalyzerResult(const std::string& AFileId, const std::string& ASourceFileName,
                                             const fs::path& AJsonFileName, const TQZMotionAnalysisResult& AResult,
                                             TCRNProjectFileStatus AStatus, const std::string& AError) {
  ApplyAnalysisResult(AFileId, ASourceFileName, AJsonFileName, &AResult, AStatus, AError);
  TCRNProjectFile* selected = FHost.SelectedProjectFile();
  if (selected && SameText(selected->FileId, AFileId)) FHost.LoadFileResult(selected, true);
}

void TCRNAnalysisJobs::ApplyAnalysisResult(const std::string& AFileId, const std::string& ASourceFileName,
                                           const fs::path& AJsonFileName, const TQZMotionAnalysisResult* AResult,
                                           TCRNProjectFileStatus AStatus, const std::string& AError) {
  TCRNProject* project = FHost.CurrentProject();
  if (!project || !AResult) return;
  TCRNProjectFile* file = FindFile(AFileId, ASourceFileName);
  if (!file) file = FHost.AddVideoFileToProject(Q(AResult->FileName));
  if (!file) return;

  file->DurationMs = AResult->DurationMs;
  file->Width = AResult->Width;
  file->Height = AResult->Height;
  file->FrameRate = AResult->FrameRate;
  if (!AJsonFileName.empty()) {
    const std::string relative = (fs::path("Results") / AJsonFileName.filename()).string();
    if (AStatus == pfsMdDone) {
      file->MotionResultJsonFileName = relative;
      file->RecognitionNeedsUpdate = true;
      file->SourceChanged = false;
      std::error_code ec;
      if (file->ResultJsonFileName.empty() ||
          !fs::exists(project->ResolveProjectFileName(file->ResultJsonFileName), ec))
        file->ResultJsonFileName = relative;
    } else if (AStatus == pfsAiDone) {
      file->ResultJsonFileName = relative;
      file->RecognitionNeedsUpdate = false;
      file->HasSavedRecognition = true;
    }
  }
  file->MotionEventCount = static_cast<int32_t>(AResult->Events().size());
  file->PreAiAcceptedCount = AResult->PreAiAcceptedCount;
  file->PreAiRejectedCount = AResult->PreAiRejectedCount;
  file->AiProcessedCount = AResult->AiProcessedCount;
  int32_t green = 0;
  int32_t orange = 0;
  for (const auto& event : AResult->Events()) {
    green += event->AIDetectionCount;
    orange += event->AIMovingObjectCount;
  }
  file->AIGreenCount = green;
  file->AIOrangeCount = orange;
  file->Status = AStatus;
  file->LastError = AError.empty() ? AResult->ErrorMessage : AError;
  switch (AStatus) {
    case pfsMdDone:
    case pfsAiDone:
    case pfsMdDoneAiSkipped:
    case pfsMdDoneAiFailed:
      file->ScanProgress = 100;
      break;
    default:
      file->ScanProgress = std::clamp(file->ScanProgress, 0, 100);
      break;
  }
  SaveProject();
  FHost.InvalidateFileResult(file->FileId);
  FHost.AppendLog(Q(Format("Project status: %s -> %s", file->DisplayName, ProjectFileStatusToText(AStatus))));
}

void TCRNAnalysisJobs::AiRescanProgress(double AProgress, const std::string& AMessage) {
  const int32_t percent = TCRNProjectAnalyzer::ProgressToPercent(AProgress);
  SynchronizeFor(FDispatcher, FOwner.Handle(), [this, percent, &AMessage] { ShowAiProgress(percent, AMessage); });
}

void TCRNAnalysisJobs::ShowAiProgress(int32_t APercent, const std::string& AMessage) {
  if (AiProgressStepChanged(APercent, FLastProgressPercent)) {
    FLastProgressPercent = APercent;
    C.ProgressBarScan->setValue(APercent);
    C.LabelProgress->setText(Q(Format("Recognizing objects - %d%% | %s", APercent,
                                      fs::path(FActiveAnalysisFileName.toStdString()).filename().string())));
  }
  if (!AMessage.empty()) FHost.AppendLog(Q(AMessage));
}

}  // namespace crn
