/*
 * Runs a batch of project videos through an analyzer in a background job and keeps the records,
 * file list, progress bar, status line and log in step with it. StartUnifiedProjectAnalysis picks
 * the files on the main thread, moves the analyzer into the job and lets RunQueue drive it. The
 * analyzer's reports travel as small value types through the job's channel to the ProjectAnalyzer
 * handlers, and QueueFinished settles what the run covered. The handlers share the set of running
 * files, the last percent shown and the active file name, which a start or a status change resets.
 * Repeat recognition of one file reports through AiRescanProgress and uses the same percent and
 * file name.
 */
#include "ui/CRNAnalysisJobs.h"

#include <QLabel>
#include <QProgressBar>
#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "dialogs/CRNAnalysisWizard.h"
#include "motion/QZMotionEvents.h"
#include "platform/Dispatcher.h"
#include "platform/Numbers.h"
#include "platform/ProcessorCores.h"
#include "platform/TextCase.h"
#include "project/CRNAnalysisRecords.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNAppSettings.h"
#include "project/CRNSettingRanges.h"
#include "project/CRNVideoFingerprint.h"
#include "project/storage/ProjectStorage.h"
#include "review/CRNVideoListWorkers.h"
#include "ui/CRNDisplayedResult.h"
#include "ui/CRNJobChannel.h"
#include "ui/CRNMainJobs.h"
#include "ui/CRNWindowServices.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

// Diagnostic lines that always reach the log, whatever their percent.
const char* const kAlwaysLoggedPrefixes[] = {"Detector mask:", "Parallel scan:", "Video opened.",
                                             "AI:",            "AI model",       "AI decode",
                                             "AI zero",        "AI tensor",      "AI profile"};

// Core strings are taken as UTF-8, the encoding fromStdString decodes.
QString Q(const std::string& AText) { return QString::fromStdString(AText); }

// Hands a core object's reports to the channel of the job that runs it: the
// object is made and loaded on the main thread, before its job and channel
// exist; without a channel nothing is delivered.
class TChannelRelay final : public Dispatcher {
 public:
  // Null detaches. The relay does not own its target, so whoever attaches one must detach it
  // before the target goes.
  void Attach(Dispatcher* ATarget) {
    std::lock_guard<std::mutex> g(FLock);
    FTarget = ATarget;
  }
  // With no target the function is dropped, not kept for a later Attach.
  void Queue(std::function<void()> AFn) override {
    if (Dispatcher* target = Target()) target->Queue(std::move(AFn));
  }
  // False also means that no target was attached and AFn did not run. The call is made after the
  // lock is released, so waiting for the main thread never blocks Attach.
  bool Synchronize(std::function<void()> AFn) override {
    Dispatcher* target = Target();
    return target && target->Synchronize(std::move(AFn));
  }
  // A relay without a target answers false: it counts as not connected, not as closed.
  bool IsClosed() const override {
    Dispatcher* target = Target();
    return target && target->IsClosed();
  }
  // Without a target this is false even on the main thread, so the answer means something only
  // between the two Attach calls in RunQueue.
  bool IsMainThread() const override {
    Dispatcher* target = Target();
    return target && target->IsMainThread();
  }

 private:
  // Copies the pointer under the lock and lets the lock go. The lock protects the pointer but not
  // the target's lifetime; that rests on RunQueue detaching only after the analyzer's run has
  // ended.
  Dispatcher* Target() const {
    std::lock_guard<std::mutex> g(FLock);
    return FTarget;
  }
  // Mutable because the const queries lock it too.
  mutable std::mutex FLock;
  Dispatcher* FTarget = nullptr;
};

// The queue job's own values: the analyzer with its queue, its way to the
// channel, and a lease on the workspace its results go into.
struct TQueueInput {
  // Declared before Analyzer, which was built with a reference to it: members go in reverse order,
  // so the analyzer is released first.
  std::shared_ptr<TChannelRelay> Relay;
  std::shared_ptr<TCRNProjectAnalyzer> Analyzer;
  std::shared_ptr<const TCRNProjectWorkspace> Workspace;
  // The files (ids and sources, in the list's order) without their camera
  // check yet, read before the analysis as the command reads them.
  std::vector<std::string> MetadataIds;
  // Runs parallel to MetadataIds: entry i of both describes the same file, and ApplyCameraChecks
  // relies on it.
  std::vector<std::string> MetadataSources;
  // How many processors the fingerprint reading may use; set from the same count the analyzer
  // shares among its files.
  int32_t Processors = 1;
};

// What the analyzer tells the window, as values. Each is sent while the
// analyzer waits on the main thread, so a result may point into the job.
struct TQueueLog {
  std::string Message;
};

struct TQueueStatus {
  std::string FileId;
  std::string SourceFileName;
  TCRNProjectFileStatus Status = pfsAdded;
  int32_t Progress = 0;
  std::string Error;
};

struct TQueueProgress {
  std::string FileId;
  std::string SourceFileName;
  TCRNProjectAnalyzerStage Stage = pasMotionDetection;
  int32_t FileProgress = 0;
  int32_t TotalProgress = 0;
  std::string Message;
  // Counted from 0; the label adds 1, so Index 0 with Count 3 reads "video 1 of 3".
  int32_t Index = 0;  // the file's place in the queue
  // Zero selects the progress label that names only the file, without a place in the queue.
  int32_t Count = 0;
};

// A batch of the camera checks' fingerprints: Reads[i] is of FileIds[First + i].
struct TQueueMetadata {
  // The pointers borrow the job's lists and the current batch, so a handler must finish with them
  // before it returns and keep none of them.
  const std::vector<std::string>* FileIds = nullptr;
  const std::vector<std::string>* Sources = nullptr;
  size_t First = 0;
  const std::vector<TCRNFingerprintRead>* Reads = nullptr;
};

struct TQueueResult {
  std::string FileId;
  std::string SourceFileName;
  fs::path JsonFileName;
  // Borrowed from the analyzer's callback and not copied; it must not be kept after the handler
  // returns.
  const TQZMotionAnalysisResult* Result = nullptr;
  TCRNProjectFileStatus Status = pfsAdded;
  std::string Error;
};

// The analyzer's handlers run on the main thread (it hands them over through
// the relay) and pass their reports on at once.
void ReportThroughChannel(TCRNProjectAnalyzer& AAnalyzer, TCRNJobChannel& AChannel) {
  // Each of the four handlers holds AChannel by reference, so they must be replaced before the
  // channel goes. RunQueue does that at its end.
  AAnalyzer.SetOnLog(
      [&AChannel](TCRNProjectAnalyzer*, const std::string& AMessage) { AChannel.Send(TQueueLog{AMessage}); });
  AAnalyzer.SetOnStatus([&AChannel](TCRNProjectAnalyzer*, const std::string& AFileId, const std::string& ASource,
                                    TCRNProjectFileStatus AStatus, int32_t AProgress, const std::string& AError) {
    AChannel.Send(TQueueStatus{AFileId, ASource, AStatus, AProgress, AError});
  });
  AAnalyzer.SetOnProgress([&AChannel](TCRNProjectAnalyzer* ASender, const std::string& AFileId,
                                      const std::string& ASource, TCRNProjectAnalyzerStage AStage,
                                      int32_t AFileProgress, int32_t ATotalProgress, const std::string& AMessage) {
    // The place and the count are read from the sender at the moment of the report, so the window
    // never has to ask a running analyzer for them.
    AChannel.Send(TQueueProgress{AFileId, ASource, AStage, AFileProgress, ATotalProgress, AMessage,
                                 ASender->CurrentIndex(), ASender->Count()});
  });
  AAnalyzer.SetOnResult([&AChannel](TCRNProjectAnalyzer*, const std::string& AFileId, const std::string& ASource,
                                    const fs::path& AJsonFileName, const TQZMotionAnalysisResult& AResult,
                                    TCRNProjectFileStatus AStatus, const std::string& AError) {
    AChannel.Send(TQueueResult{AFileId, ASource, AJsonFileName, &AResult, AStatus, AError});
  });
}

struct TQueueOutcome {
  bool WasCanceled = false;
  // Empty when the run returned normally. QueueFinished looks at it before WasCanceled, so an
  // error wins over a cancel.
  std::string RunError;  // what ended the run itself
};

// Job body. Handlers are installed before the relay gets its channel, so the first report that can
// be delivered already finds them; at the end the relay is detached first and the handlers are
// emptied after it.
TQueueOutcome RunQueue(TQueueInput& AInput, TCRNJobChannel& AChannel) {
  TCRNProjectAnalyzer& analyzer = *AInput.Analyzer;
  ReportThroughChannel(analyzer, AChannel);
  AInput.Relay->Attach(&AChannel);
  TQueueOutcome outcome;
  {
    // Ties a cancel of the job to the analyzer for both steps in this block. The block closes
    // before the tidying below, so the link is gone by then.
    const TCRNCancellerScope cancel(AChannel, [&analyzer] { analyzer.Cancel(); });
    try {
      // Fingerprints come first and watch the channel's cancel flag directly, since the analyzer's
      // own Cancel does not reach them. Each batch is sent as it is ready, with AFirst giving its
      // offset in the lists.
      BuildVideoFingerprints(AInput.MetadataSources, AInput.Processors, &AChannel.CancelFlag(),
                             [&](size_t AFirst, const std::vector<TCRNFingerprintRead>& AReads) {
                               AChannel.Send(TQueueMetadata{&AInput.MetadataIds, &AInput.MetadataSources, AFirst,
                                                            &AReads});
                             });
      analyzer.Run();
    } catch (const std::exception& error) {
      // An exception becomes text here instead of leaving the job, so the detaching below still
      // happens and the window gets an outcome.
      outcome.RunError = error.what();
    } catch (...) {
      // Not one of ours: still an end of the run that the window must tell.
      outcome.RunError = "unknown error";
    }
  }
  // From here on a late report finds no target and is dropped, and the emptied handlers let go of
  // the channel reference.
  AInput.Relay->Attach(nullptr);
  analyzer.SetOnLog({});
  analyzer.SetOnStatus({});
  analyzer.SetOnProgress({});
  analyzer.SetOnResult({});
  outcome.WasCanceled = analyzer.Canceled();
  return outcome;
}

}  // namespace

// Lets about one message per percent into the log. With ALastPercent 42, a message at 42 is held
// back unless it starts with a listed prefix, and one at 43 passes. From 100 on every non-empty
// message passes.
bool ShouldLogProgressMessage(const std::string& AMessage, int32_t AFileProgress, int32_t ALastPercent) {
  if (AMessage.empty()) return false;
  // Clamped like the value the caller stores as last percent, so both sides of the comparison lie
  // on the same scale; -5 counts as 0.
  const int32_t percent = std::clamp(AFileProgress, 0, 100);
  if (percent != ALastPercent || AFileProgress >= 100) return true;
  // rfind with position 0 matches only at the start of the message, so a prefix in the middle of a
  // line does not count.
  for (const char* prefix : kAlwaysLoggedPrefixes)
    if (AMessage.rfind(prefix, 0) == 0) return true;
  return false;
}

// Index 1 of 5 at 40 in the motion stage for "clips/a.mp4" gives "Finding motion - video 2 of 5 -
// 40% | a.mp4". Stages other than pasAiDetection read as finding motion, and the percent is
// printed as given, without clamping.
QString QueueProgressLabel(TCRNProjectAnalyzerStage AStage, int32_t AIndex, int32_t ACount, int32_t AFileProgress,
                           const std::string& ASourceFileName) {
  return Q(Format("%s - video %d of %d - %d%% | %s",
                  AStage == pasAiDetection ? "Recognizing objects" : "Finding motion", AIndex + 1, ACount,
                  AFileProgress, fs::path(ASourceFileName).filename().string()));
}

// Used while several files run, when no single name or place would fit. A total outside 0 to 100
// is clamped, so 130 reads 100%.
QString QueueRunningLabel(int32_t ARunning, int32_t ACount, int32_t ATotalProgress) {
  return Q(Format("Analysing %d of %d videos at once - %d%% overall", ARunning, ACount,
                  std::clamp(ATotalProgress, 0, 100)));
}

// Divides the percents into steps of five by integer division: 14 to 15 is a change (2 to 3), 15
// to 19 is not (both 3). A negative last percent means nothing has been shown yet, so the first
// report counts as a change.
bool AiProgressStepChanged(int32_t APercent, int32_t ALastPercent) {
  return ALastPercent < 0 || APercent / 5 != ALastPercent / 5;
}

// The records get functions and not a project pointer, so they ask for the current project at each
// use and follow a switch to another one. Their saves go through SaveProject, which turns a
// failure into a log line.
TCRNAnalysisJobs::TCRNAnalysisJobs(TCRNWindowServices& AServices, TCRNAnalysisJobsHost& AHost, QWidget& AWindow,
                                   const TCRNAnalysisJobsControls& AControls, Dispatcher& ADispatcher,
                                   TCRNAppSettings* ASettings)
    : FServices(AServices),
      FHost(AHost),
      FWindow(AWindow),
      C(AControls),
      FDispatcher(ADispatcher),
      FSettings(ASettings),
      FRecords([this] { return FServices.CurrentProject(); }, [this] { SaveProject(); }) {}

// Revoking the owner invalidates the handle that AiRescanProgress passes along, so its calls no
// longer reach this object.
TCRNAnalysisJobs::~TCRNAnalysisJobs() { FOwner.Revoke(); }

TCRNProjectFile* TCRNAnalysisJobs::FindFile(const std::string& AFileId, const std::string& ASourceFileName) const {
  return FRecords.FindFile(AFileId, ASourceFileName);
}

// A standard exception from saving is logged and goes no further, so a report handler that saves
// can finish its work.
void TCRNAnalysisJobs::SaveProject() {
  try {
    FServices.ProjectRoutes().SaveCurrentProject();
  } catch (const std::exception& error) {
    FServices.AppendLog(QString("Project could not be saved: %1").arg(QString::fromUtf8(error.what())));
  }
}

// --- Commands -----------------------------------------------------------------

bool TCRNAnalysisJobs::ConfirmAnalysisSettings(bool& AMotionOnly) {
  // The wizard applies what it set (and saves) only on "Start analysis".
  return ShowAnalysisWizard(&FWindow, [this] { return FServices.CurrentProject(); }, FServices.CurrentVideoFileName(),
                            &AMotionOnly);
}

// Asks for files first when there are none, then for the settings, and only then starts. Leaving
// the wizard without starting ends the command before anything is queued.
void TCRNAnalysisJobs::actAnalyzeProjectExecute() {
  if (FServices.IsBusy()) return;
  TCRNProject* project = FServices.CurrentProject();
  if (!project || project->Files().empty()) {
    // The project is read again after this command, which may have changed what is current; the
    // busy test is repeated below for the same reason.
    FServices.ProjectRoutes().actVideoAddFilesExecute();
    project = FServices.CurrentProject();
  }
  if (!project || !project->HasAvailableSourceFiles() || FServices.IsBusy()) return;
  bool motionOnly = false;
  if (!ConfirmAnalysisSettings(motionOnly)) return;
  // The wizard has just applied its settings to the project, so the window's controls and list are
  // refreshed from it before the run.
  FServices.ProjectRoutes().LoadTrackingSpinsFromProject();
  FServices.ProjectRoutes().RebindFileList(FServices.CurrentVideoFileName());
  StartUnifiedProjectAnalysis(false, motionOnly);
}

// Skips the wizard and holds the file for motion review before recognition; without a selection
// nothing happens.
void TCRNAnalysisJobs::actAnalyzeSelectedExecute() {
  if (FServices.SelectedProjectFile()) StartUnifiedProjectAnalysis(true, true);
}

// Builds the whole job on the main thread: refresh the sources, fill the analyzer, gather camera
// checks, register the handlers, start. Files are marked as queued and the progress display is
// reset only after the job was accepted.
void TCRNAnalysisJobs::StartUnifiedProjectAnalysis(bool ASelectedOnly, bool AReviewMotionBeforeAI) {
  if (FServices.IsBusy()) {
    FServices.AppendLog("Analysis is already running.");
    return;
  }
  TCRNProject* project = FServices.CurrentProject();
  if (!project) return;
  // A file changed on disk takes a new id in the look below, which the list
  // does not know: the selection is taken first and shown again after.
  TCRNProjectFile* selected = FServices.SelectedProjectFile();
  // A file that changes while it is looked at is left for a later Analyse,
  // as the command leaves it.
  const std::vector<std::string> writing = FServices.ProjectRoutes().RefreshSourceStatus();
  // A different selection after the refresh means the list lost its place, so it is rebuilt around
  // the source name of the file chosen before.
  if (selected && FServices.SelectedProjectFile() != selected)
    FServices.ProjectRoutes().RebindFileList(Q(selected->SourceFileName));
  // One rule for what may run: the source exists and was not found changing just now. It serves
  // both the analyzer's list and the list of queued ids.
  const auto queues = [&writing](const TCRNProjectFile& AFile) {
    return AFile.SourceAvailable && std::find(writing.begin(), writing.end(), AFile.FileId) == writing.end();
  };

  TQueueInput input;
  input.Relay = std::make_shared<TChannelRelay>();
  input.Analyzer = std::make_shared<TCRNProjectAnalyzer>(*input.Relay);
  // Stays valid after input is moved into the job: the move hands over the shared pointer, while
  // the analyzer object stays where it is.
  TCRNProjectAnalyzer* analyzer = input.Analyzer.get();
  // Without settings the analyzer keeps its own defaults.
  if (FSettings) {
    analyzer->SetUseDirectML(FSettings->UseDirectML);
    analyzer->SetDirectMLAdapterKey(FSettings->AIGpuAdapterKey);
    analyzer->SetAIWorkerCount(FSettings->AIGpuWorkers);
  }
  if (ASelectedOnly && !selected) return;
  for (const auto& file : project->Files())
    if ((!ASelectedOnly || file.get() == selected) && queues(*file)) analyzer->AddProjectFile(project, file.get());
  // Nothing to run. If that is because files are still being written, the refresh has something
  // new to show, so the actions are updated before leaving.
  if (analyzer->Count() == 0) {
    if (!writing.empty()) FServices.UpdateActionStates();
    return;
  }
  // As many at once as the command takes, unless the user chose a count.
  const int32_t processors = AnalysisProcessors();
  // 0 stands for no choice by the user. With 8 processors, a choice of 3 asks for 3 files at once
  // sharing 8, and 0 asks for 8 files at once.
  const int32_t chosen = FSettings ? kSettingRanges.AnalysisFilesAtOnce.Clamp(FSettings->AnalysisFilesAtOnce) : 0;
  analyzer->ShareProcessors(chosen > 0 ? chosen : processors, processors);
  // Every file gets its camera check, in the list's order, whether or not
  // the list has shown its card.
  input.Processors = processors;
  // Covers the whole project even when only the selected file is analysed, and does not leave out
  // files in the writing list.
  for (const auto& file : project->Files())
    if (file->SourceAvailable && FileNeedsMetadata(*file)) {
      // Both lists grow together, which keeps their indexes aligned for the batches sent back.
      input.MetadataIds.push_back(file->FileId);
      input.MetadataSources.push_back(file->SourceFileName);
    }

  input.Workspace = project->WorkspaceLease();
  analyzer->SetReviewMotionBeforeAI(AReviewMotionBeforeAI);
  const int32_t count = analyzer->Count();

  // The files this run covers, so its end touches only them.
  std::vector<std::string> queued;
  // Must select the same files as the AddProjectFile loop above; otherwise files would be marked
  // or settled that the analyzer never had.
  for (const auto& file : project->Files())
    if (queues(*file) && (!ASelectedOnly || file.get() == selected)) queued.push_back(file->FileId);

  // The callback owns a copy of queued, because the local list is gone when the run ends.
  TCRNMainJob job = TCRNMainJob::Of<TQueueInput, TQueueOutcome>(
      std::move(input), &RunQueue, [this, AReviewMotionBeforeAI, queued](std::optional<TQueueOutcome> AOutcome) {
        // An empty outcome means the job ended without a result; it is reported as a failed run
        // and not as a finished one.
        const TQueueOutcome outcome = AOutcome ? *AOutcome : TQueueOutcome{false, "unknown error"};
        QueueFinished(outcome.RunError, outcome.WasCanceled, AReviewMotionBeforeAI, queued);
      });
  // The handlers run on the main thread through the job's channel, which
  // stops delivering when the window goes.
  job.On<TQueueLog>([this](const TQueueLog& AReport) { ProjectAnalyzerLog(AReport.Message); });
  job.On<TQueueStatus>([this](const TQueueStatus& AReport) {
    ProjectAnalyzerStatus(AReport.FileId, AReport.SourceFileName, AReport.Status, AReport.Progress, AReport.Error);
  });
  job.On<TQueueProgress>([this](const TQueueProgress& AReport) {
    ProjectAnalyzerProgress(AReport.Index, AReport.Count, AReport.FileId, AReport.SourceFileName, AReport.Stage,
                            AReport.FileProgress, AReport.TotalProgress, AReport.Message);
  });
  job.On<TQueueMetadata>([this](const TQueueMetadata& AReport) {
    ApplyCameraChecks(*AReport.FileIds, *AReport.Sources, AReport.First, *AReport.Reads);
  });
  job.On<TQueueResult>([this](const TQueueResult& AReport) {
    ProjectAnalyzerResult(AReport.FileId, AReport.SourceFileName, AReport.JsonFileName, *AReport.Result,
                          AReport.Status, AReport.Error);
  });
  // Keeps files from staying queued or running in the records when the job is given up.
  job.Abandoned = [this] { CancelUnfinishedFiles(); };
  // A refused start leaves the records and the display as they were, which is why the marking
  // comes after it.
  if (!FServices.Jobs().Start(std::move(job))) {
    FServices.AppendLog("Analysis is already running.");
    return;
  }

  // -1 lies outside the clamped range 0 to 100, so even a first message at 0% is seen as a change
  // and logged.
  FLastProgressPercent = -1;
  FRunningFiles.clear();
  C.ProgressBarScan->setValue(0);
  C.LabelProgress->setText("0%");
  FRecords.MarkQueued(queued);
  FServices.RepaintFileList();
  FServices.SetStatusText("Finding motion - queued videos");
  FServices.SetStatusDetail(QString());
  FServices.AppendLog(Q(Format("Project analysis started: %d file(s).", count)));
  if (analyzer->ParallelFiles() > 1)
    FServices.AppendLog(Q(Format("Videos analysed at once: %d.", analyzer->ParallelFiles())));
  FServices.UpdateActionStates();
}

// Closes a run in a fixed order: tell how it ended, settle the statuses of the queued files, save,
// then reload the shown result. The save has to follow FinishQueue so that the settled statuses
// reach the disk.
void TCRNAnalysisJobs::QueueFinished(const std::string& ARunError, bool AWasCanceled, bool AReviewedMotion,
                                     const std::vector<std::string>& AQueuedIds) {
  FActiveAnalysisFileName.clear();
  FRunningFiles.clear();
  // An error is tested before a cancel, so a run that has both is reported as failed. The bar is
  // set to 100 only when neither applies.
  if (!ARunError.empty()) {
    FServices.SetStatusDetail(Q(Format("Scan failed: %s", ARunError)));
    FServices.AppendLog(Q(Format("Project analysis failed: %s", ARunError)));
  } else if (AWasCanceled) {
    FServices.SetStatusDetail("Project analysis canceled.");
    FServices.AppendLog("Project analysis canceled.");
  } else {
    C.ProgressBarScan->setValue(100);
    FServices.SetStatusDetail(AReviewedMotion ? "Motion search finished. Videos are awaiting review; select a video, "
                                            "preview clips and recognize objects."
                                          : "Queue finished. Review each video for recognition results or errors.");
    FServices.AppendLog("Project analysis finished.");
  }
  // The card shows the status it paints: a changed one is drawn again.
  for (const std::string& id : FRecords.FinishQueue(AQueuedIds, ARunError)) FServices.InvalidateFileRow(id);
  // What the run found is on disk once it says it finished, not after the
  // auto-save's quiet wait, as the command writes it at its end.
  FServices.ProjectRoutes().SaveCurrentProjectNow();
  if (const TCRNProject* project = FServices.CurrentProject()) {
    // Looks at the statuses as FinishQueue left them, and only at this run's files; an id no
    // longer in the project is not counted.
    const auto writing = std::count_if(AQueuedIds.begin(), AQueuedIds.end(), [project](const std::string& AId) {
      const TCRNProjectFile* file = project->FindFileById(AId);
      return file && file->Status == pfsBeingWritten;
    });
    if (writing > 0)
      FServices.AppendLog(Q(Format("%d video(s) still being written; a later Analyse takes them once they stop "
                                   "changing.",
                                   static_cast<int32_t>(writing))));
  }
  C.LabelProgress->setText("Queue finished - review saved results");
  FServices.Displayed().LoadFileResult(FServices.SelectedProjectFile(), true);
  FServices.UpdateActionStates();
}

// Applies one batch of fingerprints, then redraws, logs and saves once for all of it. Entries that
// were replaced or checked since the job started are skipped one by one.
void TCRNAnalysisJobs::ApplyCameraChecks(const std::vector<std::string>& AFileIds,
                                         const std::vector<std::string>& ASources, size_t AFirst,
                                         const std::vector<TCRNFingerprintRead>& AReads) {
  TCRNProject* project = FServices.CurrentProject();
  if (!project) return;
  std::vector<TCRNProjectFile*> changed;  // in the list's order, each once
  const auto touch = [&changed](TCRNProjectFile* AFile) {
    // A linear search instead of a set, because the order of first change must be kept for
    // redrawing and logging.
    if (std::find(changed.begin(), changed.end(), AFile) == changed.end()) changed.push_back(AFile);
  };
  for (size_t i = 0; i < AReads.size(); ++i) {
    // Turns the place in the batch into the place in the full lists: with AFirst 8, Reads[2]
    // belongs to AFileIds[10].
    const size_t at = AFirst + i;
    TCRNProjectFile* file = project->FindFileById(AFileIds[at]);
    // Only while the entry is still the source that was read and the list
    // has not checked it meanwhile.
    if (!AReads[i].Read || !file || file->SourceFileName != ASources[at] || !FileNeedsMetadata(*file)) continue;
    const TCRNFingerprintRead& read = AReads[i];
    // The file itself is noted first; the entries returned below may include it again, and touch
    // drops the repeat.
    touch(file);
    for (TCRNProjectFile* again : project->ApplyVideoMetadata(file, read.Fingerprint, read.Message, read.Ok))
      touch(again);
  }
  if (changed.empty()) return;
  // Runs after the whole batch, so each file is logged once with its final message, even if a
  // later fingerprint changed its check again.
  for (TCRNProjectFile* file : changed) {
    FServices.InvalidateFileRow(file->FileId);
    if (file->CameraCheckStatus == ccsWarning || file->CameraCheckStatus == ccsFailed)
      FServices.AppendLog(Q(Format("Project file warning: %s | %s", file->DisplayName, file->CameraCheckMessage)));
  }
  SaveProject();
}

// Passes on the number of files the records canceled and forgets the active file name.
int32_t TCRNAnalysisJobs::CancelUnfinishedFiles() {
  const int32_t count = FRecords.CancelUnfinished();
  FActiveAnalysisFileName.clear();
  return count;
}

// --- Handlers -----------------------------------------------------------------

void TCRNAnalysisJobs::ProjectAnalyzerLog(const std::string& AMessage) { FServices.AppendLog(Q(AMessage)); }

// Records the status first and shows it only if the file is known. If the source turns out to have
// moved on, the recorded status replaces AStatus, and everything below works with the replacement.
void TCRNAnalysisJobs::ProjectAnalyzerStatus(const std::string& AFileId, const std::string& ASourceFileName,
                                             TCRNProjectFileStatus AStatus, int32_t AProgress,
                                             const std::string& AError) {
  TCRNProjectFile* file = FRecords.RecordStatus(AFileId, ASourceFileName, AStatus, AProgress, AError);
  if (!file) return;
  // A file that moved on while it was analysed is still being written, not
  // failed: the command's decision.
  if (AStatus != pfsQueued && !IsRunningStatus(AStatus) && FRecords.RecordSourceMovedOn(*file)) AStatus = file->Status;
  // Only a queued or running status sets the name; a final one leaves the last name in place.
  if (AStatus == pfsQueued || IsRunningStatus(AStatus)) FActiveAnalysisFileName = Q(file->SourceFileName);
  // The set must be updated before its size is tested below, so that a file just started counts
  // itself.
  if (IsRunningStatus(AStatus))
    FRunningFiles.insert(file->FileId);
  else
    FRunningFiles.erase(file->FileId);
  // Files side by side: the bar and the label keep telling the whole queue.
  const bool alone = FRunningFiles.size() <= 1;
  // A lone file starting a stage restarts the display, and -1 makes its first percent count as
  // new. With two files running this is skipped, or the second would throw the queue's display
  // back to 0.
  if (IsRunningStatus(AStatus) && alone) {
    FLastProgressPercent = -1;
    C.LabelProgress->setText(AStatus == pfsAiRunning ? "AI 0%" : "0%");
  }
  FServices.InvalidateFileRow(file->FileId);
  if (IsRunningStatus(AStatus) && alone) C.ProgressBarScan->setValue(0);
  FServices.ReviewRoutes().UpdateReviewPanel();
  const std::string word = ProjectFileStatusToText(AStatus);
  FServices.SetStatusDetail(Q(AStatus == pfsBeingWritten ? StillBeingWrittenNote(file->DisplayName)
                                                         : Format("%s: %s", file->DisplayName, word)));
  FServices.AppendLog(Q(Format("Project status: %s -> %s", file->DisplayName, word)));
  if (AStatus == pfsBeingWritten) FServices.AppendLog(Q(StillBeingWrittenNote(file->DisplayName)));
}

// The bar shows the queue's total, while each file's own percent goes to its record and row. The
// label has three forms: several files running, one file of a queue, and no queue count at all.
void TCRNAnalysisJobs::ProjectAnalyzerProgress(int32_t AIndex, int32_t ACount, const std::string& AFileId,
                                               const std::string& ASourceFileName, TCRNProjectAnalyzerStage AStage,
                                               int32_t AFileProgress, int32_t ATotalProgress,
                                               const std::string& AMessage) {
  C.ProgressBarScan->setValue(std::clamp(ATotalProgress, 0, 100));
  if (ACount > 0 && FRunningFiles.size() > 1) {
    C.LabelProgress->setText(QueueRunningLabel(static_cast<int32_t>(FRunningFiles.size()), ACount, ATotalProgress));
  } else if (ACount > 0) {
    C.LabelProgress->setText(QueueProgressLabel(AStage, AIndex, ACount, AFileProgress, ASourceFileName));
  } else {
    C.LabelProgress->setText("Recognizing objects - " + Q(fs::path(ASourceFileName).filename().string()));
  }
  const int32_t percent = std::clamp(AFileProgress, 0, 100);
  // Null for a file the records do not know; the message below is still considered for the log.
  if (TCRNProjectFile* file = FRecords.RecordProgress(AFileId, ASourceFileName, percent))
    FServices.InvalidateFileRow(file->FileId);
  if (ShouldLogProgressMessage(AMessage, AFileProgress, FLastProgressPercent)) {
    FServices.AppendLog(Q(AMessage));
    // Moves only when a line was logged. If the last is 10 and an empty message arrives at 11, the
    // last stays 10, so the next text at 11 is still logged.
    FLastProgressPercent = percent;
  }
}

// Stores the result before reloading the view, and reads the selection only afterwards because
// storing may add a file to the project. Ids are compared without regard to case.
void TCRNAnalysisJobs::ProjectAnalyzerResult(const std::string& AFileId, const std::string& ASourceFileName,
                                             const fs::path& AJsonFileName, const TQZMotionAnalysisResult& AResult,
                                             TCRNProjectFileStatus AStatus, const std::string& AError) {
  ApplyAnalysisResult(AFileId, ASourceFileName, AJsonFileName, &AResult, AStatus, AError);
  TCRNProjectFile* selected = FServices.SelectedProjectFile();
  if (selected && SameText(selected->FileId, AFileId)) FServices.Displayed().LoadFileResult(selected, true);
}

// Puts a result into the project's records. A missing project or a null result ends it with
// nothing changed.
void TCRNAnalysisJobs::ApplyAnalysisResult(const std::string& AFileId, const std::string& ASourceFileName,
                                           const fs::path& AJsonFileName, const TQZMotionAnalysisResult* AResult,
                                           TCRNProjectFileStatus AStatus, const std::string& AError) {
  TCRNProject* project = FServices.CurrentProject();
  if (!project || !AResult) return;
  TCRNProjectFile* file = FindFile(AFileId, ASourceFileName);
  // An entry that cannot be found is added again from the file name inside the result, so the
  // result still has a place to go.
  if (!file) file = FServices.ProjectRoutes().AddVideoFileToProject(Q(AResult->FileName));
  if (!file) return;

  // The result is recorded before the check for a changed source, which may then replace the
  // status just written.
  FRecords.RecordResult(*file, AJsonFileName, *AResult, AStatus, AError);
  const bool writing = FRecords.RecordSourceMovedOn(*file);
  if (writing) {
    AStatus = file->Status;
    FServices.SetStatusDetail(Q(StillBeingWrittenNote(file->DisplayName)));
  }
  // A status that still counts as running keeps the file in the set, so a result delivered between
  // stages does not make the file look finished.
  if (!IsRunningStatus(AStatus)) FRunningFiles.erase(file->FileId);
  // Drops what the host holds for this file; ProjectAnalyzerResult reloads the view only after
  // this.
  FHost.InvalidateFileResult(file->FileId);
  FServices.AppendLog(Q(Format("Project status: %s -> %s", file->DisplayName, ProjectFileStatusToText(AStatus))));
  if (writing) FServices.AppendLog(Q(StillBeingWrittenNote(file->DisplayName)));
}

// AMessage is captured by reference, so the function must have run or been discarded before this
// method returns; a call that only queues would need a copy.
void TCRNAnalysisJobs::AiRescanProgress(double AProgress, const std::string& AMessage) {
  const int32_t percent = TCRNProjectAnalyzer::ProgressToPercent(AProgress);
  SynchronizeFor(FDispatcher, FOwner.Handle(), [this, percent, &AMessage] { ShowAiProgress(percent, AMessage); });
}

// The bar and label move only when a step of five percent is crossed, but each non-empty message
// is logged whatever the percent. The file name shown comes from FActiveAnalysisFileName, not from
// the report.
void TCRNAnalysisJobs::ShowAiProgress(int32_t APercent, const std::string& AMessage) {
  if (AiProgressStepChanged(APercent, FLastProgressPercent)) {
    FLastProgressPercent = APercent;
    C.ProgressBarScan->setValue(APercent);
    C.LabelProgress->setText(Q(Format("Recognizing objects - %d%% | %s", APercent,
                                      fs::path(FActiveAnalysisFileName.toStdString()).filename().string())));
  }
  if (!AMessage.empty()) FServices.AppendLog(Q(AMessage));
}

}  // namespace crn
