// Ai Scan: the recognition pass over the selected video's saved motion, as
// the window's background job.
#include <QAction>
#include <QLabel>
#include <QProgressBar>
#include <algorithm>
#include <exception>

#include "ai/QZAiMotionAnalyzer.h"
#include "motion/CRNMotionEventFilter.h"
#include "motion/QZMotionEvents.h"
#include "platform/Dispatcher.h"
#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectIds.h"
#include "qtlayer/CRNPrompts.h"
#include "ui/CRNAnalysisJobs.h"
#include "ui/CRNDisplayedResult.h"
#include "ui/CRNMainJobs.h"
#include "ui/MainFormControls.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

const char kNeedsMotion[] = "Ai Scan requires an existing MD result for the selected file.";
const char kModelUnavailable[] =
    "Recognition model unavailable. Open Options > AI Analysis and select an available model. Motion review is saved.";
const char kVideoChanged[] = "Video changed during recognition. Find motion again; saved results remain available.";

QString Q(const std::string& AText) { return QString::fromStdString(AText); }

bool IsExistingFile(const fs::path& AName) {
  std::error_code ec;
  return !AName.empty() && fs::is_regular_file(AName, ec);
}

float Fraction(int32_t APercent) { return static_cast<float>(APercent) / 100.0f; }

}  // namespace

void TCRNAnalysisJobs::actAiRescanExecute() {
  TCRNProject* project = FHost.CurrentProject();
  TCRNProjectFile* file = FHost.SelectedProjectFile();
  if (!project || !file || FHost.IsBusy()) return;
  if (!FHost.CanRecognizeSelectedFile() || !FHost.DisplayedFacts().SelectedMotionHasCandidates) {
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Information, C.Action("actAiRescan")->toolTip());
    return;
  }
  // A model that does not exist is chosen in the analysis settings dialog
  // once it exists; until then the job's start reports it on the file.
  StartAiRescanSelected();
}

std::unique_ptr<TQZAiMotionAnalyzer> TCRNAnalysisJobs::NewRecognitionPass(const TCRNPerFileScanContext& AContext,
                                                                           const fs::path& AModel) {
  const TCRNProjectSettings& s = AContext.EffectiveSettings;
  auto pass = std::make_unique<TQZAiMotionAnalyzer>();
  pass->SetModelPath(AModel);
  pass->SetUseDirectML(true);
  if (FSettings) {
    pass->SetUseDirectML(FSettings->UseDirectML);
    pass->SetDirectMLAdapterKey(FSettings->AIGpuAdapterKey);
  }
  pass->SetWorkerCount(pass->UseDirectML() && FSettings ? std::clamp(FSettings->AIGpuWorkers, 1, 4) : 1);
  pass->SetInputSize(640);
  pass->SetNmsThreshold(0.45f);
  pass->SetMaxFramesPerEvent(std::clamp(s.AIMaxFramesPerEvent, 2, 120));
  pass->SetMinTrackFrames(std::clamp(s.AITrackFrames, 2, 60));
  pass->SetMinTrackTravelPercent(static_cast<float>(std::clamp(s.AITrackTravelPercent, 1, 100)));
  pass->SetMinTrackObjectTravel(Fraction(std::clamp(s.AITrackObjectTravelPercent, 0, 300)));
  pass->SetTrackerKind(s.AITrackerKind);
  pass->SetTrackerHighConfidence(Fraction(std::clamp(s.AITrackerHighConfidencePercent, 1, 99)));
  // Bounded by the high percent as stored, before that one is clamped.
  pass->SetTrackerLowConfidence(
      Fraction(std::max<int32_t>(
          0, static_cast<int32_t>(EnsureRange(s.AITrackerLowConfidencePercent, 0, s.AITrackerHighConfidencePercent)))));
  pass->SetTrackerIoUThreshold(Fraction(std::clamp(s.AITrackerIoUPercent, 0, 100)));
  pass->SetTrackerMaxLostMilliseconds(std::clamp(s.AITrackerMaxLostMilliseconds, 2000, 60000));
  pass->SetTrackerMinimumHits(std::clamp(s.AITrackerMinHits, 1, 100));
  // Reported on the pass's own threads; the window takes it while the
  // reporting thread waits, and never once the window is gone.
  pass->SetOnProgress([this, owner = FOwner.Handle(), &dispatcher = FDispatcher](
                          TQZAiMotionAnalyzer*, double AProgress, const std::string& AMessage) {
    const int32_t percent = TCRNProjectAnalyzer::ProgressToPercent(AProgress);
    SynchronizeFor(dispatcher, owner, [this, percent, &AMessage] { ShowAiProgress(percent, AMessage); });
  });
  return pass;
}

void TCRNAnalysisJobs::StartAiRescanSelected() {
  if (FHost.IsBusy()) {
    FHost.AppendLog("AI pass is already running.");
    return;
  }
  TCRNProject* project = FHost.CurrentProject();
  TCRNProjectFile* file = FHost.SelectedProjectFile();
  if (!project || !file || file->ResultJsonFileName.empty()) {
    FHost.AppendLog(kNeedsMotion);
    return;
  }
  const fs::path motionFile = project->ResolveProjectFileName(
      file->MotionResultJsonFileName.empty() ? file->ResultJsonFileName : file->MotionResultJsonFileName);
  if (!IsExistingFile(motionFile)) {
    FHost.AppendLog(kNeedsMotion);
    return;
  }
  std::shared_ptr<TQZMotionAnalysisResult> resultData;
  try {
    resultData = LoadProjectFileResult(project, file);
  } catch (const std::exception& error) {
    FHost.AppendLog(Q(Format("AI pass failed: %s", error.what())));
    return;
  }
  if (!resultData || (resultData->Events().empty() && resultData->Samples().empty())) {
    FHost.AppendLog(kNeedsMotion);
    return;
  }
  // Everything the task reads is taken now: the entry may be removed or
  // the project closed while the pass runs.
  const std::string fileId = file->FileId;
  const std::string source = file->SourceFileName;
  resultData->FileName = source;
  if (!IsExistingFile(source)) {
    FHost.AppendLog("AI pass failed: source video file is missing.");
    return;
  }
  auto context = std::make_shared<TCRNPerFileScanContext>(project->BuildScanContextForFile(file));
  if (!HasValidSavedMotionResult(resultData.get(), context.get())) {
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Information,
                          "Saved motion is incompatible. Run Motion Scan before Ai Scan.");
    return;
  }
  const TCRNProjectSettings& settings = context->EffectiveSettings;
  if (!resultData->Samples().empty())
    ApplyLowMotionFilter(resultData.get(), settings.MotionFilterPreset, settings.MotionIntensityThresholdPercent);
  resultData->AiProcessedCount = 0;
  FHost.AppendLog(Q(Format("MD events: %d | pre-AI accepted: %d | rejected as weak: %d", resultData->MdEventsTotal,
                           resultData->PreAiAcceptedCount, resultData->PreAiRejectedCount)));
  if (CountMotionAcceptedEvents(resultData.get()) == 0) {
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Information,
                          "No motion clips are selected. Lower the Motion threshold and preview the motion.");
    return;
  }
  std::string modelText = settings.AIModelPath;
  modelText.erase(0, modelText.find_first_not_of(" \t\r\n"));
  modelText.erase(modelText.find_last_not_of(" \t\r\n") + 1);
  const fs::path model = modelText.empty() ? DefaultAIModelPath() : fs::path(modelText);
  if (!IsExistingFile(model)) {
    file->Status = pfsMdDoneAiFailed;
    file->LastError = kModelUnavailable;
    SaveProject();
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Warning, kModelUnavailable);
    FHost.UpdateReviewPanel();
    return;
  }

  std::shared_ptr<TQZAiMotionAnalyzer> pass = NewRecognitionPass(*context, model);
  const fs::path jsonFileName = MakeUniqueResultFileName(project->ResultsPath(), fileId, "ai");
  resultData->ErrorMessage.clear();
  resultData->RecognitionComplete = false;

  struct TOutcome {
    bool AnalyzeOk = false;
    std::string ErrorText;
  };
  auto outcome = std::make_shared<TOutcome>();
  TCRNMainJob job;
  job.Run = [pass, resultData, context, jsonFileName, source, outcome](const std::atomic<bool>& ACancel) {
    try {
      pass->SetJobCancelFlag(&ACancel);
      outcome->AnalyzeOk = pass->Analyze(resultData.get());
      pass->SetJobCancelFlag(nullptr);
      if (outcome->AnalyzeOk && !resultData->MotionSettingsSignature.empty() &&
          !HasValidSavedMotionResult(resultData.get(), context.get())) {
        outcome->AnalyzeOk = false;
        resultData->ErrorMessage = kVideoChanged;
      }
      // The source may have been replaced while the pass ran.
      if (outcome->AnalyzeOk) {
        const std::string identity = ComputeProjectFileId(source);
        MarkRecognitionComplete(resultData.get(), context->EffectiveSettings);
        resultData->SourceFileId = identity;
        resultData->SaveToJson(jsonFileName);
      } else {
        outcome->ErrorText = !resultData->ErrorMessage.empty() ? resultData->ErrorMessage
                             : !pass->FailureReason().empty() ? pass->FailureReason()
                                                              : "AI pass failed; JSON was not updated.";
      }
    } catch (const std::exception& error) {
      pass->SetJobCancelFlag(nullptr);
      outcome->AnalyzeOk = false;
      outcome->ErrorText = error.what();
    }
  };
  job.Cancel = [pass] { pass->Cancel(); };
  job.Completed = [this, outcome, resultData, fileId, source, jsonFileName] {
    FActiveAnalysisFileName.clear();
    TCRNProjectFileStatus status;
    if (outcome->AnalyzeOk && outcome->ErrorText.empty()) {
      status = pfsAiDone;
      FHost.SetStatusDetail("AI pass finished.");
    } else if (SameText(outcome->ErrorText, "AI pass canceled.")) {
      status = pfsCanceled;
      FHost.SetStatusDetail("AI pass canceled.");
    } else {
      status = pfsMdDoneAiFailed;
      FHost.AppendLog(Q(Format("AI pass save/error: %s", outcome->ErrorText)));
      FHost.SetStatusDetail(Q(Format("AI pass failed: %s", outcome->ErrorText)));
    }
    try {
      if (status == pfsAiDone) {
        ApplyAnalysisResult(fileId, source, jsonFileName, resultData.get(), pfsAiDone, std::string());
      } else {
        ProjectAnalyzerStatus(fileId, source, status, 0, outcome->ErrorText);
      }
      FHost.LoadFileResult(FHost.SelectedProjectFile(), false);
      FHost.UpdateActionStates();
    } catch (...) {
      FHost.EndAiLogUpdate();
      throw;
    }
    FHost.EndAiLogUpdate();
  };
  job.Abandoned = [this, owner = FOwner.Handle()] {
    if (IsAlive(owner)) CancelUnfinishedFiles();
  };
  if (!FHost.StartJob(std::move(job))) {
    FHost.AppendLog("AI pass is already running.");
    return;
  }
  FActiveAnalysisFileName = Q(source);
  ProjectAnalyzerStatus(fileId, source, pfsAiRunning, 0, std::string());
  C.ProgressBarScan->setValue(0);
  C.LabelProgress->setText("AI 0%");
  FLastProgressPercent = -1;
  FHost.SetStatusDetail("AI pass running...");
  FHost.AppendLog(Q(Format("Ai Scan started from saved MD result: %s", motionFile.string())));
  FHost.BeginAiLogUpdate();
  FHost.UpdateActionStates();
}

}  // namespace crn
