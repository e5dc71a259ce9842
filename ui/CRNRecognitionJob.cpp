// Ai Scan: the recognition pass over the selected video's saved motion, as
// the window's background job.
#include <QAction>
#include <QLabel>
#include <QProgressBar>
#include <algorithm>
#include <exception>
#include <functional>
#include <optional>

#include "ai/QZAiMotionAnalyzer.h"
#include "dialogs/CRNScanSettingsDialog.h"
#include "motion/CRNMotionEventFilter.h"
#include "motion/QZMotionEvents.h"
#include "motion/QZMotionResultFile.h"
#include "platform/Dispatcher.h"
#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectAnalyzer.h"
#include "project/CRNProjectIds.h"
#include "project/CRNSourceChecks.h"
#include "project/CRNWorkspaceNames.h"
#include "project/storage/ProjectStorage.h"
#include "qtlayer/CRNPrompts.h"
#include "ui/CRNAnalysisJobs.h"
#include "ui/CRNDisplayedResult.h"
#include "ui/CRNJobChannel.h"
#include "ui/CRNMainJobs.h"
#include "ui/CRNResultReader.h"
#include "ui/CRNWindowServices.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

// Logged when the file has no recorded result, when its motion file does not exist, and when the
// result reads back with neither events nor samples.
const char kNeedsMotion[] = "Ai Scan requires an existing MD result for the selected file.";
const char kModelUnavailable[] =
    "Recognition model unavailable. Open Options > AI Analysis and select an available model. Motion review is saved.";
const char kVideoChanged[] = "Video changed during recognition. Find motion again; saved results remain available.";

QString Q(const std::string& AText) { return QString::fromStdString(AText); }

// A file of the project counts wherever its bytes lie.
bool IsExistingFile(const fs::path& AName) { return crn::WorkspaceFileExists(AName); }

// The recognition job's own values: its pass, the result it recognizes,
// the settings frozen for the file, the names it reads and writes, and a
// lease on the workspace it writes into.
struct TRecognitionInput {
  std::shared_ptr<TQZAiMotionAnalyzer> Pass;
  // Shared with the job's completion, which hands its own share to the releaser; RunRecognition
  // drops this one before it returns.
  std::shared_ptr<TQZMotionAnalysisResult> Result;
  std::shared_ptr<TCRNPerFileScanContext> Context;
  fs::path JsonFileName;
  std::string SourceFileName;
  // RunRecognition does not read it; the lease is held simply by living as long as the input.
  std::shared_ptr<const TCRNProjectWorkspace> Workspace;
  fs::path ProjectRoot;  // JsonFileName lies in its results folder
};

struct TRecognitionProgress {
  int32_t Percent = 0;
  std::string Message;
};

// A success has AnalyzeOk set and no text. RecognitionFinished asks for both before it marks the
// file done.
struct TRecognitionOutcome {
  bool AnalyzeOk = false;
  std::string ErrorText;
};

// Lets the pass fill the result in place, checks it again, marks it and writes the JSON, in that
// order. AnalyzeOk comes back true only when all of that succeeds; a standard exception from the
// pass or the write becomes a failed outcome with its text.
TRecognitionOutcome RunRecognition(TRecognitionInput& AInput, TCRNJobChannel& AChannel) {
  TQZAiMotionAnalyzer& pass = *AInput.Pass;
  TQZMotionAnalysisResult& result = *AInput.Result;
  // Reported on the pass's own threads; the window takes it while the
  // reporting thread waits.
  pass.SetOnProgress([&AChannel](TQZAiMotionAnalyzer*, double AProgress, const std::string& AMessage) {
    AChannel.Send(TRecognitionProgress{TCRNProjectAnalyzer::ProgressToPercent(AProgress), AMessage});
  });
  // The pass now holds a pointer into the channel, and its progress callback a reference to it, so
  // both are taken back once the try block is done.
  pass.SetJobCancelFlag(&AChannel.CancelFlag());
  TRecognitionOutcome outcome;
  try {
    // Lives inside the try block, so its scope has ended before the hooks are taken off the pass
    // below.
    const TCRNCancellerScope cancel(AChannel, [&pass] { pass.Cancel(); });
    outcome.AnalyzeOk = pass.Analyze(&result);
    // The source may have been replaced while the pass ran.
    if (outcome.AnalyzeOk && !result.MotionSettingsSignature.empty() &&
        !HasValidSavedMotionResult(&result, AInput.Context.get())) {
      // Turning the flag back skips the write, so no new JSON is made and the video-changed text
      // becomes the error. A result without a settings signature is not checked here.
      outcome.AnalyzeOk = false;
      result.ErrorMessage = kVideoChanged;
    }
    if (outcome.AnalyzeOk) {
      // Marked before MotionResultToJson runs, so that the text written is made from the finished
      // result.
      MarkRecognitionComplete(&result, AInput.Context->EffectiveSettings, pass.LoadedModelIdentity());
      result.SourceFileId = ComputeProjectFileId(AInput.SourceFileName);
      // Through the folder rule once more: the results folder may have been
      // made a link while the pass ran.
      WriteFileInProject(AInput.ProjectRoot, AInput.JsonFileName, MotionResultToJson(result));
    } else {
      // The result's own message goes first, then the pass's reason, then a fixed text, so this
      // branch never leaves the error empty.
      outcome.ErrorText = !result.ErrorMessage.empty()      ? result.ErrorMessage
                          : !pass.FailureReason().empty() ? pass.FailureReason()
                                                           : "AI pass failed; JSON was not updated.";
    }
  } catch (const std::exception& error) {
    // The flag can already be true here, because a write that throws comes after a successful
    // Analyze.
    outcome.AnalyzeOk = false;
    outcome.ErrorText = error.what();
  }
  pass.SetJobCancelFlag(nullptr);
  pass.SetOnProgress({});
  // The completion holds the result from here on and frees it off the
  // window's thread; the job may be let go on that thread.
  AInput.Result.reset();
  return outcome;
}

}  // namespace

// Checks that the selected file can be recognized and that a model is there, then starts the job.
// The model step gets a way to ask for the project rather than a pointer, and
// StartAiRescanSelected looks project and file up again, so nothing found before that step is
// relied on after it.
void TCRNAnalysisJobs::actAiRescanExecute() {
  TCRNProject* project = FServices.CurrentProject();
  TCRNProjectFile* file = FServices.SelectedProjectFile();
  if (!project || !file || FServices.IsBusy()) return;
  if (!FServices.ReviewRoutes().CanRecognizeSelectedFile() ||
      !FServices.Displayed().Facts().SelectedMotionHasCandidates) {
    // UpdateReviewPanel puts its computed hint into this tooltip, so the message gives the same
    // reason as the action itself.
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Information, C.AiRescan->toolTip());
    return;
  }
  if (!EnsureRecognitionModel(&FWindow, [this] { return FServices.CurrentProject(); }, file->FileId)) return;
  StartAiRescanSelected();
}

// Takes the adapter and worker count from the application settings, and the recognition and
// tracker values from the context. Without application settings the pass has DirectML on and one
// worker.
std::shared_ptr<TQZAiMotionAnalyzer> TCRNAnalysisJobs::NewRecognitionPass(const TCRNPerFileScanContext& AContext,
                                                                           const fs::path& AModel) {
  const TCRNProjectSettings& s = AContext.EffectiveSettings;
  auto pass = std::make_shared<TQZAiMotionAnalyzer>();
  pass->SetModelPath(AModel);
  pass->SetUseDirectML(true);
  if (FSettings) {
    pass->SetUseDirectML(FSettings->UseDirectML);
    pass->SetDirectMLAdapterKey(FSettings->AIGpuAdapterKey);
  }
  // Asks the pass, not the setting, so the choice made above decides. With DirectML off the count
  // is 1, whatever AIGpuWorkers holds.
  pass->SetWorkerCount(pass->UseDirectML() && FSettings ? kSettingRanges.AIGpuWorkers.Clamp(FSettings->AIGpuWorkers)
                                                        : 1);
  ApplyRecognitionSettings(*pass, s);
  pass->SetTrackerMaxLostMilliseconds(
      kSettingRanges.AITrackerMaxLostMilliseconds.Clamp(s.AITrackerMaxLostMilliseconds));
  return pass;
}

// Runs the cheap checks first, then reads the saved result, filters it, finds the model, picks the
// output name and starts the job. Of the early returns, only the one for a missing model records a
// status on the file.
void TCRNAnalysisJobs::StartAiRescanSelected() {
  if (FServices.IsBusy()) {
    FServices.AppendLog("AI pass is already running.");
    return;
  }
  TCRNProject* project = FServices.CurrentProject();
  TCRNProjectFile* file = FServices.SelectedProjectFile();
  if (!project || !file || file->ResultJsonFileName.empty()) {
    FServices.AppendLog(kNeedsMotion);
    return;
  }
  // The separate motion result wins when one is recorded; otherwise the general result file stands
  // in. This path serves the existence check and the log line, while the read below goes by its
  // own request.
  const fs::path motionFile = project->ResolveProjectFileName(
      file->MotionResultJsonFileName.empty() ? file->ResultJsonFileName : file->MotionResultJsonFileName);
  if (!IsExistingFile(motionFile)) {
    FServices.AppendLog(kNeedsMotion);
    return;
  }
  std::shared_ptr<TQZMotionAnalysisResult> resultData;
  // However this ends, the result read here is freed off the window's
  // thread (the pass, when it starts, holds its own share).
  struct TReleaseResult {
    // Holds a reference, so it releases whatever resultData points to at the end. It must be
    // declared after resultData: locals are destroyed in reverse order, and the reference has to
    // be good when the destructor runs.
    BackgroundReleaser& Releaser;
    std::shared_ptr<TQZMotionAnalysisResult>& Result;
    ~TReleaseResult() { Releaser.Release(std::move(Result)); }
  } releaseResult{FReleaser, resultData};
  bool stopped = false;
  try {
    // Off the main thread: a day's result takes a while to read.
    const TCRNFileResultRequest request = PrepareFileResultRead(*project, *file);
    resultData = ReadResultBehindBox(
        &FWindow, "Ai Scan", Q(fs::path(file->SourceFileName).filename().string()),
        [&request](const std::atomic<bool>& AStop) { return ReadFileResult(request, &AStop).Result; }, stopped);
  } catch (const std::exception& error) {
    FServices.AppendLog(Q(Format("AI pass failed: %s", error.what())));
    return;
  }
  if (stopped) {
    FServices.AppendLog("Ai Scan cancelled.");
    return;
  }
  // The box let events through: the selection may have gone meanwhile.
  if (project != FServices.CurrentProject() || file != FServices.SelectedProjectFile()) return;
  // Events alone or samples alone are enough to go on; only a result with neither is refused.
  if (!resultData || (resultData->Events().empty() && resultData->Samples().empty())) {
    FServices.AppendLog(kNeedsMotion);
    return;
  }
  // Everything the task reads is taken now: the entry may be removed or
  // the project closed while the pass runs.
  const std::string fileId = file->FileId;
  const std::string source = file->SourceFileName;
  // Whatever path the saved result carried gives way to the project entry's before the checks and
  // the pass see it.
  resultData->FileName = source;
  if (!IsExistingFile(source)) {
    FServices.AppendLog("AI pass failed: source video file is missing.");
    return;
  }
  // Shared with the job, so the check below and the one RunRecognition makes after the pass
  // compare against the same frozen settings.
  auto context = std::make_shared<TCRNPerFileScanContext>(project->BuildScanContextForFile(file));
  if (!HasValidSavedMotionResult(resultData.get(), context.get())) {
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Information,
                          "Saved motion is incompatible. Run Motion Scan before Ai Scan.");
    return;
  }
  const TCRNProjectSettings& settings = context->EffectiveSettings;
  // Applies the present preset and threshold to the saved samples. A result without samples keeps
  // the acceptance it was saved with.
  if (!resultData->Samples().empty())
    ApplyLowMotionFilter(resultData.get(), settings.MotionFilterPreset, settings.MotionIntensityThresholdPercent);
  resultData->AiProcessedCount = 0;
  FServices.AppendLog(Q(Format("MD events: %d | pre-AI accepted: %d | rejected as weak: %d", resultData->MdEventsTotal,
                           resultData->PreAiAcceptedCount, resultData->PreAiRejectedCount)));
  // Counted after the filter, because a raised threshold can turn away all the events of a result
  // that has many.
  if (CountMotionAcceptedEvents(resultData.get()) == 0) {
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Information,
                          "No motion clips are selected. Lower the Motion threshold and preview the motion.");
    return;
  }
  const fs::path model = EffectiveModelPath(settings);
  if (!IsExistingFile(model)) {
    // No job starts on this path, so RecognitionFinished will not set the status. It is set before
    // UpdateReviewPanel, which copies Status and LastError into the panel's facts.
    file->Status = pfsMdDoneAiFailed;
    file->LastError = kModelUnavailable;
    SaveProject();
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Warning, kModelUnavailable);
    FServices.ReviewRoutes().UpdateReviewPanel();
    return;
  }

  fs::path jsonFileName;
  try {
    const ProjectFolder results = ProjectFolder::Open(project->ProjectRoot(), FormOf(ArtefactKind::Result).Folder);
    // Only the name is chosen here. RunRecognition writes the file after a successful pass, so a
    // failed or cancelled one writes nothing under it.
    jsonFileName = MakeUniqueResultFileName(results.Path(), fileId, "ai");
  } catch (const std::system_error& error) {
    FServices.AppendLog(Q(Format("AI pass failed: %s", error.what())));
    return;
  }
  // RunRecognition prefers this message when a pass fails, so an old one left in the saved result
  // would be reported as the new failure.
  resultData->ErrorMessage.clear();
  resultData->RecognitionComplete = false;

  TRecognitionInput input;
  input.Pass = NewRecognitionPass(*context, model);
  input.Result = resultData;
  input.Context = context;
  input.JsonFileName = jsonFileName;
  input.SourceFileName = source;
  input.Workspace = project->WorkspaceLease();
  input.ProjectRoot = project->ProjectRoot();
  TCRNMainJob job = TCRNMainJob::Of<TRecognitionInput, TRecognitionOutcome>(
      std::move(input), &RunRecognition,
      [this, resultData, fileId, source, jsonFileName](std::optional<TRecognitionOutcome> AOutcome) mutable {
        // A missing outcome counts as a failure with a text of its own. RecognitionFinished gets a
        // plain pointer, so the result may go to the releaser only after that call; moving the
        // captured pointer is why the lambda is mutable.
        const TRecognitionOutcome outcome = AOutcome ? *AOutcome : TRecognitionOutcome{false, "unknown error"};
        RecognitionFinished(outcome.AnalyzeOk, outcome.ErrorText, resultData.get(), fileId, source, jsonFileName);
        FReleaser.Release(std::move(resultData));
      });
  job.On<TRecognitionProgress>(
      [this](const TRecognitionProgress& AReport) { ShowAiProgress(AReport.Percent, AReport.Message); });
  job.Abandoned = [this] { CancelUnfinishedFiles(); };
  // Start can still refuse although IsBusy was tested at the top, since the progress box let
  // events through in between. The running status and the labels are set after it, so a refusal
  // leaves them alone.
  if (!FServices.Jobs().Start(std::move(job))) {
    FServices.AppendLog("AI pass is already running.");
    return;
  }
  FActiveAnalysisFileName = Q(source);
  ProjectAnalyzerStatus(fileId, source, pfsAiRunning, 0, std::string());
  C.ProgressBarScan->setValue(0);
  C.LabelProgress->setText("AI 0%");
  // Lies outside 0 to 100, so that even a first report of 0 percent differs from it.
  FLastProgressPercent = -1;
  FServices.SetStatusDetail("AI pass running...");
  FServices.AppendLog(Q(Format("Ai Scan started from saved MD result: %s", motionFile.string())));
  // Ended by RecognitionFinished, so it must not begin before the job has been accepted: a refused
  // job has no completion to end it.
  FHost.BeginAiLogUpdate();
  FServices.UpdateActionStates();
}

// Turns the outcome into one file status, tested in the order done, cancelled, still being
// written, failed. The file is looked up by id and source name, because its entry may have been
// removed while the pass ran.
void TCRNAnalysisJobs::RecognitionFinished(bool AAnalyzeOk, const std::string& AErrorText,
                                           const TQZMotionAnalysisResult* AResult, const std::string& AFileId,
                                           const std::string& ASourceFileName, const fs::path& AJsonFileName) {
  FActiveAnalysisFileName.clear();
  TCRNProjectFileStatus status;
  if (AAnalyzeOk && AErrorText.empty()) {
    status = pfsAiDone;
    FServices.SetStatusDetail("AI pass finished.");
  } else if (SameText(AErrorText, kAiPassCanceledText)) {
    // A cancelled pass is known only by its error text; with any other wording it would be taken
    // for a failure.
    status = pfsCanceled;
    FServices.SetStatusDetail(kAiPassCanceledText);
  } else if (TCRNProjectFile* file = FindFile(AFileId, ASourceFileName); file && FRecords.RecordSourceMovedOn(*file)) {
    // Read in part while a recorder still wrote it: no failure, as in the queue.
    status = pfsBeingWritten;
  } else {
    status = pfsMdDoneAiFailed;
    FServices.AppendLog(Q(Format("AI pass save/error: %s", AErrorText)));
    FServices.SetStatusDetail(Q(Format("AI pass failed: %s", AErrorText)));
  }
  // The log repaints again whatever happens below.
  struct TEndLogUpdate {
    TCRNAnalysisJobsHost& Host;
    ~TEndLogUpdate() { Host.EndAiLogUpdate(); }
  } endLogUpdate{FHost};
  if (status == pfsAiDone) {
    // Only this branch passes the JSON name on, since the file has been written only when the pass
    // succeeded.
    ApplyAnalysisResult(AFileId, ASourceFileName, AJsonFileName, AResult, pfsAiDone, std::string());
  } else {
    ProjectAnalyzerStatus(AFileId, ASourceFileName, status, 0,
                          status == pfsBeingWritten ? std::string(kStillBeingWrittenText) : AErrorText);
  }
  FServices.ProjectRoutes().SaveCurrentProjectNow();  // the pass ended: its result is written at once
  // Loads whichever file is selected now, which need not be the one that was recognized.
  FServices.Displayed().LoadFileResult(FServices.SelectedProjectFile(), false);
  FServices.UpdateActionStates();
}

}  // namespace crn
