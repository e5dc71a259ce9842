/*
 * Turns the window's current selection into an MP4 export job and runs it in the background. The
 * events route fills a job from the project, reads results behind progress boxes and lets a dialog
 * settle mode and scope; the segment route builds a job around a single interval. Both then ask
 * for a target file and hand the job to RunEventReportExportJob, which gives it to a worker and
 * gets log lines, progress and the outcome back as messages. Boxes let events through, so the
 * events route compares its project and file pointers again after each reading step.
 */
#include "ui/CRNExportCommands.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QComboBox>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>

#include "dialogs/CRNDialogLayer.h"
#include "dialogs/CRNExportEventsDialog.h"
#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNProjectModel.h"
#include "project/CRNWorkspaceNames.h"
#include "project/storage/ProjectStorage.h"
#include "qtlayer/CRNProgressBox.h"
#include "qtlayer/CRNPrompts.h"
#include "ui/CRNDisplayedResult.h"
#include "ui/CRNJobChannel.h"
#include "ui/CRNMainJobs.h"
#include "ui/CRNReviewRules.h"
#include "ui/CRNWindowServices.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

// Logged by the segment command and by the job builder, because each looks the selection up for
// itself.
const char kNoSegment[] = "No selected segment is available for export.";

// Local time to the second, without colons or spaces, so it can go straight into a file name.
// Names built on it sort by time; two made within the same second are alike.
QString NowStamp() { return QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss"); }

// The export job's own values: the job.
struct TExportInput {
  // Belongs to the worker once the job has started. The window keeps a copy of the output name for
  // its messages, not a pointer into the job.
  std::unique_ptr<TCRNExportJob> Job;
};

// What the exporter tells the window; its handlers run on the main thread
// (it reports through the job's channel) and pass these on at once.
struct TExportLog {
  std::string Message;
};

struct TExportProgress {
  // Not limited here: ExportProgress clamps it to 0..100 before the bar gets it.
  int32_t Progress = 0;
  // May be empty; then the bar moves and the status and log stay as they are.
  std::string Message;
};

// Result stays null when the run throws, and RunError holds the exception's text. Should that text
// be empty too, ExportFinished still ends in its failure branch, since there is no result to call
// a success or a cancel.
struct TExportOutcome {
  std::unique_ptr<TCRNExportResult> Result;
  std::string RunError;
};

// The worker's part. It touches no widget: all the exporter says leaves through AChannel, and a
// standard exception is turned into RunError, so the window learns of it as an outcome.
TExportOutcome RunExport(TExportInput& AInput, TCRNJobChannel& AChannel) {
  TCRNEventReportExporter exporter(&AChannel);
  exporter.SetOnLog(
      [&AChannel](TCRNEventReportExporter*, const std::string& AMessage) { AChannel.Send(TExportLog{AMessage}); });
  exporter.SetOnProgress([&AChannel](TCRNEventReportExporter*, int32_t AProgress, const std::string& AMessage) {
    AChannel.Send(TExportProgress{AProgress, AMessage});
  });
  TExportOutcome outcome;
  {
    // Passes a cancel request on to the exporter. The inner block limits this to the run itself;
    // the callback refers to exporter, which is declared outside the block and so outlives the
    // scope.
    const TCRNCancellerScope cancel(AChannel, [&exporter] { exporter.Cancel(); });
    try {
      outcome.Result = exporter.Run(AInput.Job.get());
    } catch (const std::exception& error) {
      outcome.RunError = error.what();
    }
  }
  // The task frees its job after the run.
  AInput.Job.reset();
  return outcome;
}

}  // namespace

// A start of 300 with a pre-roll of 1000 gives 0, not -700.
int64_t ClampedSubtractMs(int64_t A, int64_t B) { return std::max<int64_t>(A - B, 0); }

// 9000 + 2000 gives 10000 against a duration of 10000, and 11000 when the duration is 0. The cut
// applies to the sum whatever A is, so an A of 12000 against 10000 also comes back as 10000.
int64_t CappedAddMs(int64_t A, int64_t B, int64_t C) {
  const int64_t sum = A + B;
  return C > 0 && C < sum ? C : sum;
}

// "clip" and "clip." both become "clip.mp4", and "clip.avi" does too. A name that already ends in
// mp4, in whatever case, comes back unchanged, so a second call on the result changes nothing.
QString ForceMp4Extension(const QString& AFileName) {
  const QFileInfo info(AFileName);
  if (info.suffix().compare("mp4", Qt::CaseInsensitive) == 0) return AFileName;
  const QString suffix = info.suffix();
  // Only the last extension of the file part is replaced.
  if (suffix.isEmpty() || info.fileName().endsWith('.')) {
    // Trailing dots go first, or "clip." would turn into "clip..mp4".
    QString base = AFileName;
    while (base.endsWith('.')) base.chop(1);
    return base + ".mp4";
  }
  // The extra 1 is the dot: "take.2.mov" has 10 characters, less 3 for the suffix and 1 for the
  // dot leaves "take.2".
  return AFileName.left(AFileName.size() - suffix.size() - 1) + ".mp4";
}

QString ReportsFolderNote(bool AOwnsWorkspace, const QString& AProjectFileName) {
  if (!AOwnsWorkspace) return QString();
  // A project that has no file name yet gets the general wording, so the sentence still reads
  // whole.
  const QString file = AProjectFileName.isEmpty() ? QString("the project file")
                                                  : QString("the project file %1").arg(AProjectFileName);
  return QString(
             "This is the project's Reports folder, in its temporary workspace: an MP4 saved here is kept inside "
             "%1 when the project is saved. For an MP4 file of its own, choose another folder.")
      .arg(file);
}

// "disk full" with "/v/out.mp4" gives "Export failed: disk full" and below it "MP4 file:
// /v/out.mp4". An empty error reads "Export failed: unknown error".
std::string ExportFailureMessage(const std::string& AError, const std::string& AOutputFileName) {
  constexpr std::string_view kPrefix = "Export failed: ";
  // rfind from position 0 matches at the very start and nowhere else, so an error that brings the
  // prefix along does not get it twice.
  std::string text = AError.rfind(kPrefix, 0) == 0 ? AError
                                                   : std::string(kPrefix) + (AError.empty() ? "unknown error" : AError);
  if (!AOutputFileName.empty() && AError.find(AOutputFileName) == std::string::npos)
    text += "\nMP4 file: " + AOutputFileName;
  return text;
}

// A selection of 500 to 4000 with rolls of 1000 and 2000 in a video that ends at 5000 becomes 0 to
// 5000: the start is held at 0, and the end of 6000 is cut.
TCRNExportInterval BuildSegmentInterval(const TCRNSegmentSelection& ASelection, int32_t APreRollMs,
                                        int32_t APostRollMs, int64_t AVideoEndMs) {
  const int32_t pre = ASelection.MovingInterval ? 0 : APreRollMs;
  const int32_t post = ASelection.MovingInterval ? 0 : APostRollMs;
  TCRNExportInterval interval;
  interval.SourceOrder = 0;
  // For the range above this is "selected:500-4000"; a moving interval has "@movingTrack" after
  // it.
  interval.EventRefs = Format("selected:%d-%d", ASelection.StartMs, ASelection.EndMs);
  if (ASelection.MovingInterval) interval.EventRefs += "@movingTrack";
  interval.EventCount = 1;
  // The event's own times stay unpadded beside the padded StartTimeMs and EndTimeMs, so the
  // original range can still be told from the exported one.
  interval.EventStartTimeMs = ASelection.StartMs;
  interval.EventEndTimeMs = ASelection.EndMs;
  interval.StartTimeMs = ClampedSubtractMs(ASelection.StartMs, pre);
  interval.EndTimeMs = CappedAddMs(ASelection.EndMs, post, AVideoEndMs);
  // A moving interval has no rolls to widen it, so 700 to 700 would hold nothing; it becomes 700
  // to 701, with the cut at the video's end still applied.
  if (ASelection.MovingInterval && interval.StartTimeMs >= interval.EndTimeMs)
    interval.EndTimeMs = CappedAddMs(ASelection.StartMs + 1, 0, AVideoEndMs);
  interval.DetectionCount = ASelection.DetectionCount;
  interval.MovingObjectCount = ASelection.MovingObjectCount;
  // The selection carries no count of observations to put here.
  interval.MovingObservationCount = 0;
  return interval;
}

// Services and window are held by reference and must outlive this object. The control pointers are
// copied, and all four must be set, since the methods use them directly.
TCRNExportCommands::TCRNExportCommands(TCRNWindowServices& AServices, QWidget& AWindow,
                                       const TCRNExportCommandsControls& AControls)
    : FServices(AServices), FWindow(AWindow), C(AControls) {}

// An event must be selected even for a moving interval: the interval gives the times, the event
// the counts. On false AEvent is null and ASelection is left as it was.
bool TCRNExportCommands::CurrentSelection(TQZMotionEvent*& AEvent, TCRNSegmentSelection& ASelection) const {
  AEvent = FServices.Displayed().SelectedEvent();
  if (!AEvent) return false;
  ASelection.MovingInterval = FServices.PreviewRoutes().SelectedTimelineKind() == tskMovingInterval;
  ASelection.StartMs =
      ASelection.MovingInterval ? FServices.PreviewRoutes().SelectedMovingStartMs() : AEvent->StartTimeMs;
  ASelection.EndMs = ASelection.MovingInterval ? FServices.PreviewRoutes().SelectedMovingEndMs() : AEvent->EndTimeMs;
  ASelection.DetectionCount = AEvent->AIDetectionCount;
  ASelection.MovingObjectCount = AEvent->AIMovingObjectCount;
  return true;
}

// The name goes through ForceMp4Extension before the dialog and again after it, because the user
// can type another extension. An empty return means stop, whether the dialog or the replace
// question was refused.
QString TCRNExportCommands::ChooseExportTarget(const QString& ADefaultName, const QString& ATitle) {
  TCRNFileDialogRequest request;
  request.Title = ATitle;
  request.Filter = "MP4 video (*.mp4)|*.mp4";
  request.DefaultExtension = "mp4";
  request.PromptOverwrite = true;
  request.FileName = ForceMp4Extension(ADefaultName);
  if (TCRNProject* project = FServices.CurrentProject()) {
    // Never a Reports folder that leads outside the project.
    const fs::path reports = project->ReportsPath();
    // With an error code, a missing or unreadable folder counts as no directory instead of
    // throwing; the dialog then gets neither a starting folder nor the note.
    std::error_code ec;
    if (fs::is_directory(reports, ec) && ResolveContainedName(project->ProjectRoot(), reports.filename().native())) {
      request.InitialFolder = QString::fromStdString(reports.string());
      request.FolderNote = ReportsFolderNote(project->OwnsWorkspace(),
                                             QString::fromStdString(project->ProjectFileName().filename().string()));
    }
  }
  QString target;
  if (!Prompts().SaveFile(&FWindow, request, target) || target.isEmpty()) return QString();
  target = ForceMp4Extension(target);
  // A file of the project whose bytes the disk does not show (still in the
  // project file) is one the dialog could not ask about. Cancel leads and
  // is what Escape gives: a reflex must never replace an export.
  enum { kCancel, kReplace };
  const fs::path chosen(target.toStdString());
  std::error_code missing;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present on disk. The question comes up when the disk has nothing of that name but the
  // workspace knows the file. The button list must keep the order of the enum, because the answer
  // is compared with kReplace.
  if (fs::symlink_status(chosen, missing).type() == fs::file_type::not_found && crn::WorkspaceFileExists(chosen) &&
      Prompts().Ask(&FWindow, TCRNMessageKind::Warning, ATitle,
                    QString("\"%1\" is already part of the project. Replace it?")
                        .arg(QString::fromStdString(fs::path(target.toStdString()).filename().string())),
                    {"Cancel", "Replace"}, kCancel) != kReplace)
    return QString();
  return target;
}

// Builds the job in stages: selected video, its events, the dialog's choice, the rest of the
// results, the target file. The job is owned here throughout and freed by each early return; the
// last line gives it away.
void TCRNExportCommands::ExportEventsCommand() {
  TCRNProject* project = FServices.CurrentProject();
  if (!project || FServices.IsBusy()) return;
  if (!FServices.SelectedProjectFile()) {
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Information,
                          "Select a video in Video Queue to export its current selection.");
    return;
  }
  // The file is fetched, and tested again, after this refresh, so no pointer from before it is
  // used.
  FServices.ProjectRoutes().RefreshSourceStatus();
  TCRNProjectFile* file = FServices.SelectedProjectFile();
  if (!file) return;

  // emAllMotion is a starting value; the dialog's choice replaces it below.
  std::unique_ptr<TCRNExportJob> job = TCRNExportJob::CreateFromProject(project, emAllMotion);
  job->SelectedFileId = file->FileId;
  // Starts with the narrow scope, so the first reading is limited to the selected video. The
  // dialog can widen it through ReadResults.
  job->CurrentVideoOnly = true;
  const TCRNResultFilter filter = FServices.ReviewRoutes().SelectedResultFilter();
  // A negative filter becomes rfAll; other values pass unchanged.
  job->ResultFilter = filter < 0 ? rfAll : filter;
  job->ObjectClassId = FServices.ReviewRoutes().SelectedObjectClassId();
  if (!PrepareExportEvents(*job, QString::fromStdString(file->DisplayName))) {
    FServices.AppendLog("Export Events cancelled.");
    return;
  }
  // The box let events through: the selection may have gone meanwhile.
  if (project != FServices.CurrentProject() || file != FServices.SelectedProjectFile()) return;

  TCRNExportEventsChoice choice;
  // A borrowed pointer: the job must stay in place until Show has returned.
  choice.Job = job.get();
  // Wording for the dialog. The job's own filters are the fields set above, not this text.
  choice.FilterDescription = "Motion threshold: each video uses its own selection. Filters: " +
                             C.ComboResultFilter->currentText() + " | " + C.ComboObjectFilter->currentText();
  // Holds the local job by reference, which works because the job is not moved until the dialog is
  // over. The dialog passes itself or another widget as AParent, and the progress box opens over
  // that.
  choice.ReadResults = [this, &job](QWidget* AParent, bool ACurrentVideoOnly) {
    return ReadExportResults(AParent, *job, ACurrentVideoOnly);
  };
  const std::optional<TCRNExportEventsChoice> chosen = Dialogs().Show<TCRNExportEventsDialog>(&FWindow, choice);
  if (!chosen) return;
  job->Mode = chosen->Mode;
  // Whatever the dialog left unread of the chosen scope is read now, so
  // that the export reads every result as the review does.
  if (!ReadExportResults(&FWindow, *job, chosen->CurrentVideoOnly)) {
    FServices.AppendLog("Export Events cancelled.");
    return;
  }
  // This second reading may have shown a box as well, so the same comparison is due again before
  // the save dialog.
  if (project != FServices.CurrentProject() || file != FServices.SelectedProjectFile()) return;

  const QString target = ChooseExportTarget("events-" + NowStamp(), QString::fromUtf8("Export Events\u2026"));
  if (target.isEmpty()) return;
  job->OutputFileName = target.toStdString();
  // Neither export command writes a manifest: the segment job sets these two fields the same way.
  job->ManifestFileName.clear();
  job->WriteManifest = false;
  RunEventReportExportJob(std::move(job));
}

// Refuses step by step before it asks for a file: no selection, a source that does not match, an
// event below the threshold. The job is built after the dialog, from the selection as it stands
// then.
void TCRNExportCommands::ExportSelectedSegment() {
  TQZMotionEvent* event = nullptr;
  TCRNSegmentSelection selection;
  if (!CurrentSelection(event, selection)) {
    FServices.AppendLog(kNoSegment);
    return;
  }
  const TQZMotionAnalysisResult* shown = FServices.Displayed().Result();
  TCRNProjectFile* file = FServices.SelectedProjectFile();
  // With no video selected in the queue, the one the shown result came from is looked up by its
  // source name.
  if (!file && shown) file = FServices.ProjectRoutes().FindProjectFileBySource(QString::fromStdString(shown->FileName));
  // Saved intervals are times within one particular video, so they mean nothing once the result
  // and the source file no longer belong together.
  if (!file || !ResultMatchesSourceFile(shown, file->SourceFileName, file->FileId, file->SourceChanged)) {
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Warning,
                          "The original source is unavailable or changed. Locate the original video or run Motion "
                          "Scan before exporting saved intervals.");
    return;
  }
  // Holds for a moving interval too, as the status is read from the event selected with it.
  if (event->Status == mesLowMotionRejected) {
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Information,
                          "This clip is excluded by the current Motion threshold. Adjust the selection before export.");
    return;
  }
  // A selection of 500 to 4000 ends the name in "-500-4000ms", which tells segments of the same
  // second apart.
  const QString defaultName = QString::fromStdString(
      Format("event-%s-%s", NowStamp().toStdString(), Format("%d-%dms", selection.StartMs, selection.EndMs)));
  // The length shown is that of the selection without rolls: 500 to 4000 counts as 3500 ms, though
  // the exported clip may be longer.
  const QString title = QString::fromStdString(
      Format("Export Events\u2026 | 1 clip, %s%s", FormatDurationMs(selection.EndMs - selection.StartMs),
             FServices.Displayed().Facts().ShowingSavedRecognition ? " | previous AI settings" : ""));
  const QString target = ChooseExportTarget(defaultName, title);
  if (target.isEmpty()) return;
  // The builder returns null when the selection has gone; RunEventReportExportJob then does
  // nothing.
  RunEventReportExportJob(BuildSegmentExportJob(target));
}

bool TCRNExportCommands::PrepareExportEvents(TCRNExportJob& AJob, const QString& AVideoName) {
  // The selected video's events come from the shown result, not from its
  // saved file, which is then not read.
  std::shared_ptr<const TQZMotionAnalysisResult> shown = FServices.Displayed().SharedResult();
  if (shown)
    for (const auto& source : AJob.Files)
      if (source && SameText(source->FileId, AJob.SelectedFileId)) source->ResultRead.reset();
  const TCRNProgressBoxTexts texts{QString::fromUtf8("Export Events\u2026"),
                                   "Preparing the export of " + AVideoName + "...", "ExportPrepareProgress"};
  // Shared by the box and the worker: its stop flag is handed to the snapshot code, so that a
  // cancel can end the work early.
  TaskProgress progress;
  bool done = false;
  try {
    // The work refers to AJob and to locals of this method, so it has to be over before
    // RunWithProgressBox returns, and nothing else may touch the job meanwhile.
    done = RunWithProgressBox(&FWindow, texts, progress, [&] {
      // The share of the shown result goes here, on the worker: when the
      // window showed another result meanwhile, this frees the old one.
      const std::shared_ptr<const TQZMotionAnalysisResult> result = std::move(shown);
      if (FPreparation) {
        FPreparation(AJob, progress);
        return;
      }
      std::shared_ptr<const TCRNExportSnapshot> snapshot;
      if (result) snapshot = TCRNExportSnapshot::Take(*result, &progress.StopFlag());
      // A null snapshot, from no shown result or from Take, leaves the sources as they are.
      // Otherwise each source with the selected id shares the one read-only snapshot.
      if (snapshot)
        for (const auto& source : AJob.Files)
          if (source && SameText(source->FileId, AJob.SelectedFileId)) source->Snapshot = snapshot;
      // Runs for the job in its present scope, which ExportEventsCommand has set to the current
      // video alone.
      TakeExportSnapshots(AJob, progress);
    });
  } catch (const std::exception& error) {
    FServices.AppendLog(QString::fromStdString(Format("Event report export failed: %s", error.what())));
    return false;
  }
  return done;
}

// Called from inside the dialog and once more after it. AJob keeps the new scope even when the
// reading is cancelled or fails, which is why the later call sets it again from the final choice.
bool TCRNExportCommands::ReadExportResults(QWidget* AParent, TCRNExportJob& AJob, bool ACurrentVideoOnly) {
  AJob.CurrentVideoOnly = ACurrentVideoOnly;
  // With nothing left to read there is no box and no worker, so the call after the dialog costs
  // little when the dialog has read it all.
  if (!ExportSnapshotsPending(AJob)) return true;
  const TCRNProgressBoxTexts texts{QString::fromUtf8("Export Events\u2026"),
                                   "Reading the saved results of the queue...", "ExportQueueProgress"};
  TaskProgress progress;
  try {
    return RunWithProgressBox(AParent, texts, progress, [&] { TakeExportSnapshots(AJob, progress); });
  } catch (const std::exception& error) {
    FServices.AppendLog(QString::fromStdString(Format("Event report export failed: %s", error.what())));
    return false;
  }
}

// Fills the job by hand instead of from the project, so it also works with no project open. Null,
// with a log line, when there is no selection or no video name.
std::unique_ptr<TCRNExportJob> TCRNExportCommands::BuildSegmentExportJob(const QString& AOutputFileName) {
  TQZMotionEvent* event = nullptr;
  TCRNSegmentSelection selection;
  if (!CurrentSelection(event, selection)) {
    FServices.AppendLog(kNoSegment);
    return nullptr;
  }
  const TQZMotionAnalysisResult* shown = FServices.Displayed().Result();
  QString video = shown ? QString::fromStdString(shown->FileName) : QString();
  if (video.isEmpty()) video = FServices.CurrentVideoFileName();
  if (video.isEmpty()) {
    FServices.AppendLog(kNoSegment);
    return nullptr;
  }
  // The file behind the shown video comes first here, and the queue's selection is the fallback,
  // since the interval belongs to what is shown.
  TCRNProjectFile* file = FServices.ProjectRoutes().FindProjectFileBySource(video);
  if (!file) file = FServices.SelectedProjectFile();

  auto job = std::make_unique<TCRNExportJob>();
  job->Mode = emAllMotion;
  job->OutputFileName = AOutputFileName.toStdString();
  job->ManifestFileName.clear();
  job->WriteManifest = false;
  job->MergeIntervals = false;
  // The job's default rolls stand when no project is open; an open project replaces them with its
  // settings, clamped.
  int32_t pre = job->PreRollMs;
  int32_t post = job->PostRollMs;
  if (TCRNProject* project = FServices.CurrentProject()) {
    job->ProjectId = project->ProjectId();
    job->ProjectFileName = project->ProjectFileName().string();
    job->ProjectRoot = project->ProjectRoot().string();
    job->ReportsPath = project->ReportsPath().string();
    job->CachePath = project->CachePath().string();
    const TCRNProjectSettings settings = project->GetEffectiveSettingsForFile(file);
    pre = ClampExportRollMs(settings.ExportPreRollMs);
    post = ClampExportRollMs(settings.ExportPostRollMs);
  }
  // The file's duration wins and the shown result's is the fallback. A length of 60000 on a stream
  // that starts at 1500 gives an end of 61500; if no duration is known the end is 0 or less, and
  // CappedAddMs cuts nothing.
  int64_t duration = file ? file->DurationMs : 0;
  if (duration <= 0 && shown) duration = shown->DurationMs;
  // The selection's times run on the stream's clock: the video ends at its start plus its length.
  const int64_t videoEnd = duration > 0 && shown ? shown->StreamStartMs + duration : duration;

  TCRNExportInterval interval = BuildSegmentInterval(selection, pre, post, videoEnd);
  const std::string videoName = video.toStdString();
  interval.SourceFileName = videoName;
  if (file) {
    interval.SourceFileId = file->FileId;
    interval.SourceDisplayName = file->DisplayName;
    if (!file->ResultJsonFileName.empty() && FServices.CurrentProject())
      interval.ResultJsonFileName =
          FServices.CurrentProject()->ResolveProjectFileName(file->ResultJsonFileName).string();
  }
  // Covers both a video without a project file and a file whose display name is empty.
  if (interval.SourceDisplayName.empty()) interval.SourceDisplayName = fs::path(videoName).filename().string();
  // The job's rolls must agree with those BuildSegmentInterval used, and it used none for a moving
  // interval.
  if (selection.MovingInterval) {
    job->PreRollMs = 0;
    job->PostRollMs = 0;
  } else {
    job->PreRollMs = pre;
    job->PostRollMs = post;
  }
  job->ManualIntervals.push_back(std::move(interval));
  return job;
}

// Being busy is tested twice: before the job is packed, and by Start itself. In both cases the job
// is dropped and the log says why.
void TCRNExportCommands::RunEventReportExportJob(std::unique_ptr<TCRNExportJob> AJob) {
  if (!AJob) return;
  if (FServices.IsBusy()) {
    FServices.AppendLog("Analysis is already running.");
    return;
  }
  // Copied before the job moves away: the worker frees the job, and the closing message still
  // needs the name.
  const std::string target = AJob->OutputFileName;
  TExportInput input;
  input.Job = std::move(AJob);
  // The project pointer is captured for comparison when the run ends, by which time another
  // project may be open.
  TCRNMainJob job = TCRNMainJob::Of<TExportInput, TExportOutcome>(
      std::move(input), &RunExport,
      [this, target, project = FServices.CurrentProject()](std::optional<TExportOutcome> AOutcome) {
        // No outcome at all counts as a failure with general wording, so the window still leaves
        // its exporting state.
        if (!AOutcome) {
          ExportFinished(nullptr, "unknown error", target, project);
          return;
        }
        ExportFinished(AOutcome->Result.get(), AOutcome->RunError, target, project);
      });
  // Both handlers must be in place before Start, which takes the job over.
  job.On<TExportLog>([this](const TExportLog& AReport) { ExportLog(AReport.Message); });
  job.On<TExportProgress>(
      [this](const TExportProgress& AReport) { ExportProgress(AReport.Progress, AReport.Message); });
  if (!FServices.Jobs().Start(std::move(job))) {
    FServices.AppendLog("Analysis is already running.");
    return;
  }
  // Reset after Start has accepted the job, so a refused start leaves the display of the job
  // already running alone.
  C.ProgressBarScan->setValue(0);
  C.LabelProgress->setText("0%");
  FServices.SetStatusText("Exporting report...");
  FServices.SetStatusDetail("Exporting report...");
  FServices.UpdateActionStates();
}

// Runs once the job is over and sorts its end into a thrown error, a success, a cancel or a
// failure the exporter reported. Both kinds of failure go on to the error box; a cancel ends with
// a log line and no box.
void TCRNExportCommands::ExportFinished(const TCRNExportResult* AResult, const std::string& ARunError,
                                        const std::string& AOutputFileName, const TCRNProject* AProject) {
  // Optional rather than a plain string, because a failure with an empty text is still a failure
  // and must reach the box.
  std::optional<std::string> failure;
  if (!ARunError.empty()) {
    FServices.SetStatusDetail(QString::fromStdString(Format("Export failed: %s", ARunError)));
    failure = ARunError;
  } else if (AResult && AResult->Success) {
    C.ProgressBarScan->setValue(100);
    C.LabelProgress->setText(QString::fromStdString(Format("%d%%", 100)));
    FServices.SetStatusText("Export finished.");
    FServices.SetStatusDetail("Export finished.");
    FServices.AppendLog(QString::fromStdString(Format("MP4 export finished: %s", AResult->OutputFileName)));
    // The MP4 may lie in the project's folder (its Reports, where the save
    // dialog starts): like every other change it asks for a save, so that the
    // project file holds it before the project closes (a request that finds
    // nothing changed writes nothing).
    if (TCRNProject* project = FServices.CurrentProject(); project && project == AProject) project->RequestSave();
  } else if (AResult && AResult->Canceled) {
    FServices.SetStatusDetail("Event report export canceled.");
    FServices.AppendLog("Event report export canceled.");
  } else {
    // A missing result lands here as well and leaves the text empty; ExportFailureMessage then
    // says "unknown error".
    failure = AResult ? AResult->ErrorMessage : std::string();
    FServices.SetStatusDetail(QString::fromStdString(Format("Export failed: %s", *failure)));
    FServices.SetStatusText(QString::fromStdString(Format("Export failed: %s", *failure)));
  }
  FServices.UpdateActionStates();
  if (!failure) return;
  FServices.AppendLog(QString::fromStdString(Format("Event report export failed: %s", *failure)));
  // The status bar has room for the first words only; the box holds all of
  // them and the file, as a failed save shows. It comes last, over a window
  // that shows itself idle again.
  Prompts().ShowMessage(&FWindow, TCRNMessageKind::Error,
                        QString::fromStdString(ExportFailureMessage(*failure, AOutputFileName)));
}

void TCRNExportCommands::ExportLog(const std::string& AMessage) {
  FServices.AppendLog(QString::fromStdString(AMessage));
}

void TCRNExportCommands::ExportProgress(int32_t AProgress, const std::string& AMessage) {
  C.ProgressBarScan->setValue(std::clamp(AProgress, 0, 100));
  // The number is read back from the bar, so label and bar agree: a report of 130 sets a bar that
  // ends at 100 to 100, and the label says "100%".
  C.LabelProgress->setText(QString::fromStdString(Format("%d%%", C.ProgressBarScan->value())));
  if (!AMessage.empty()) {
    FServices.SetStatusDetail(QString::fromStdString(AMessage));
    FServices.AppendLog(QString::fromStdString(AMessage));
  }
}

}  // namespace crn
