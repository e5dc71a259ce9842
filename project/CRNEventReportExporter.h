#pragma once
// Event export: which saved motion events of a project become clips, and the
// runner that copies those clips' video packets, without re-encoding, into one
// MP4 file.
//
// A job (TCRNExportJob) is made on the main thread and handed whole to an
// exporter, which only reads it. Run is meant for a worker thread; Preview
// runs on its caller's thread and only counts what Run would export. Log and
// progress handlers run on the main thread through the dispatcher given to
// the exporter (inline when there is none).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "motion/CRNMotionEventFilter.h"
#include "motion/QZMotionEvents.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNExportSnapshot.h"
#include "project/CRNFileResultRead.h"
#include "project/CRNProjectModel.h"

namespace crn {
class Dispatcher;
class TaskProgress;
}
struct AVFormatContext;
struct AVStream;

enum TCRNExportMode : uint8_t {
  emAllMotion = 0,
  emMovingObjects = 1,
  emObjectClasses = 2,
  emOrangeOnly = 3,
  emAIKept = 4,
  emMotionOnlyFallback = 5,
};

// A pre-roll or post-roll as an export takes it: 0 .. 60000 ms.
int32_t ClampExportRollMs(int64_t AMs);

// "AllMotion", "MovingObjects", ...: the word written to the log and manifest.
std::string ExportModeToText(TCRNExportMode AMode);

// Any moving detection in the event's AI frames; failing that, the event's
// own moving-object counters or object list.
bool EventHasMovingObject(const TQZMotionEvent* AEvent);
// A moving detection of one of the classes in an AI frame; no fallback.
bool EventHasMovingObjectOfClass(const TQZMotionEvent* AEvent, const std::vector<int32_t>& AClassIds);
bool EventMatchesExportMode(const TQZMotionEvent* AEvent, TCRNExportMode AMode, const std::vector<int32_t>& AClassIds);
// The same over a snapshot's event, as the collection tests it.
bool ExportEventMatchesMode(const TCRNExportSnapshot& ASnapshot, const TCRNExportEvent& AEvent, TCRNExportMode AMode,
                            const std::vector<int32_t>& AClassIds);

// One exported time range of one source video (milliseconds of source time).
struct TCRNExportInterval {
  int32_t SourceOrder = 0;
  std::string SourceFileId;
  std::string SourceFileName;
  std::string SourceDisplayName;
  std::string ResultJsonFileName;
  std::string EventRefs;
  int32_t EventCount = 0;
  int64_t EventStartTimeMs = 0;
  int64_t EventEndTimeMs = 0;
  int64_t StartTimeMs = 0;
  int64_t EndTimeMs = 0;
  int32_t DetectionCount = 0;
  int32_t MovingObjectCount = 0;
  int32_t MovingObservationCount = 0;
  std::string ClipFileName;
};

// One source video of a job, with what the export reads of its saved
// result, taken when the job was made. A copy shares the snapshot.
struct TCRNExportSourceFile {
  std::string FileId;
  std::string SourceFileName;
  std::string DisplayName;
  std::string ResultJsonFileName;  // absolute
  TCRNProjectFileStatus Status{};
  std::string StatusText;
  std::string LastError;
  int64_t DurationMs = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  double FrameRate = 0;
  std::string CodecName;
  int32_t MotionIntensityThresholdPercent = 0;
  int32_t PreRollMs = 0;
  int32_t PostRollMs = 0;
  bool SourceChanged = false;
  bool RecognitionNeedsUpdate = false;
  // What an event's recognition signature is compared with.
  TCRNRecognitionCheck Recognition;
  // Null: the collection reads ResultJsonFileName itself, unless reading
  // the saved result failed already (SnapshotFailed, the reason in
  // LastError), which it then reports without reading again.
  std::shared_ptr<const TCRNExportSnapshot> Snapshot;
  bool SnapshotFailed = false;
  // How TakeExportSnapshots reads the saved result the file shows; none
  // once it has been read, or when the snapshot is taken elsewhere.
  std::optional<TCRNFileResultRequest> ResultRead;
};

// A job's sources in project order; an entry may be null. Copied source by
// source (the snapshots are shared), so a job may be copied.
class TCRNExportSourceList : public std::vector<std::unique_ptr<TCRNExportSourceFile>> {
 public:
  TCRNExportSourceList() = default;
  TCRNExportSourceList(const TCRNExportSourceList& AOther);
  TCRNExportSourceList& operator=(const TCRNExportSourceList& AOther);
  TCRNExportSourceList(TCRNExportSourceList&&) noexcept = default;
  TCRNExportSourceList& operator=(TCRNExportSourceList&&) noexcept = default;
};

// Everything an export reads: a job is made of copies (names, settings,
// snapshots) and keeps nothing of the project, so it may run on a worker
// whatever the window does meanwhile.
class TCRNExportJob {
 public:
  TCRNExportJob();
  ~TCRNExportJob();
  TCRNExportJob(const TCRNExportJob&) = default;
  TCRNExportJob& operator=(const TCRNExportJob&) = default;

  // A job over every file of the project, named after the current local time,
  // each source carrying its effective padding, threshold and recognition
  // signature, and how its saved result is read (TakeExportSnapshots reads
  // them; nothing is read here, so this may run on the main thread). Never
  // null; with no project the job keeps its defaults.
  static std::unique_ptr<TCRNExportJob> CreateFromProject(TCRNProject* AProject, TCRNExportMode AMode);

  std::string ProjectId;
  std::string ProjectFileName;
  std::string CreatedAtUtc;
  TCRNExportMode Mode = emMovingObjects;
  int32_t PreRollMs = 2000;
  int32_t PostRollMs = 2000;
  int32_t MergeGapMs = 2000;
  // The project's folder: what the job writes below it (its Reports and
  // Cache, an MP4 or manifest placed there) goes through the project's
  // folder rule. Empty for a job without a project.
  std::string ProjectRoot;
  std::string ReportsPath;
  std::string CachePath;
  std::string OutputFileName;
  std::string ManifestFileName;
  std::string ConcatListFileName;
  bool KeepTemporaryFiles = false;
  bool WriteManifest = false;
  bool MergeIntervals = true;
  bool FilterByMotionIntensity = false;
  bool FilterBySelection = false;
  TCRNResultFilter ResultFilter = rfAll;
  int32_t ObjectClassId = -1;
  bool CurrentVideoOnly = false;
  std::string SelectedFileId;
  int32_t MotionIntensityThresholdPercent = 0;
  TCRNExportSourceList Files;
  std::vector<int32_t> ObjectClassIds;
  // When not empty these replace the event collection.
  std::vector<TCRNExportInterval> ManualIntervals;
};

// Whether the job's scope covers the source: with CurrentVideoOnly only
// the selected video, else every video of the queue.
bool ExportSourceInScope(const TCRNExportJob& AJob, const TCRNExportSourceFile& ASource);
// Whether a source in the job's scope still has its saved result to read.
bool ExportSnapshotsPending(const TCRNExportJob& AJob);

// Reads the saved result of every source in the job's scope that has a
// ResultRead and takes its snapshot, one result at a time (each is freed
// once its snapshot is taken); the other sources are left for a wider
// scope. A read that fails leaves the source without a snapshot, the
// reason in its LastError. Touches nothing but the job, so it may run on
// any thread; reports a step per source read through AProgress and false,
// with the sources not yet read left as they were, once a stop is asked for.
bool TakeExportSnapshots(TCRNExportJob& AJob, crn::TaskProgress& AProgress);

// A file whose video one MP4 cannot hold beside the first file's, by the
// exporter's own rule (the same codec, picture size, pixel format, aspect
// and decoder set-up), or that does not open: with the reason.
struct TCRNExportMisfit {
  std::string FileName;
  std::string Reason;
};
// Checks every file against the first before anything is written; empty
// when the exporter takes them all into one MP4. A first file that does not
// open is the one misfit named.
std::vector<TCRNExportMisfit> ExportStreamMisfits(const std::vector<std::string>& AFiles);

class TCRNExportResult {
 public:
  bool Success = false;
  bool Canceled = false;
  std::string OutputFileName;
  std::string ManifestFileName;
  std::string ConcatListFileName;
  std::string TempPath;
  std::string ExportEngine;
  TCRNExportMode ExportMode = emAllMotion;
  int64_t TotalDurationMs = 0;
  int32_t PreliminaryCount = 0;
  int32_t PreviousRecognitionCount = 0;
  int32_t IntervalCount = 0;
  int32_t EventCount = 0;
  std::string ErrorMessage;
  std::vector<std::string> Warnings;
  std::vector<std::string> Errors;
  std::vector<std::string> OperationSummaries;
  std::vector<std::string> ClipFiles;
};

class TCRNEventReportExporter;
using TCRNEventReportExporterLogEvent =
    std::function<void(TCRNEventReportExporter* Sender, const std::string& AMessage)>;
using TCRNEventReportExporterProgressEvent =
    std::function<void(TCRNEventReportExporter* Sender, int32_t AProgress, const std::string& AMessage)>;

class TCRNEventReportExporter {
 public:
  // Handlers are delivered through ADispatcher's blocking Synchronize; with
  // no dispatcher they run on the calling thread. The dispatcher must outlive
  // the exporter.
  explicit TCRNEventReportExporter(crn::Dispatcher* ADispatcher = nullptr);
  ~TCRNEventReportExporter();
  TCRNEventReportExporter(const TCRNEventReportExporter&) = delete;
  TCRNEventReportExporter& operator=(const TCRNEventReportExporter&) = delete;

  // Callable from any thread; also honoured when it comes before Run starts.
  void Cancel();
  bool IsCanceled() const;

  // Runs the job on the calling (worker) thread; never throws for failures of
  // the collection or the remux, which end up in the result. The job must
  // stay alive and unchanged until Run returns.
  std::unique_ptr<TCRNExportResult> Run(const TCRNExportJob* AJob);
  // Collects the intervals only: no file is read except saved results, none
  // is written, no progress is reported.
  std::unique_ptr<TCRNExportResult> Preview(const TCRNExportJob* AJob);

  // Appends the job's intervals to AIntervals and counts them into AResult
  // (the private collection step of Run and Preview, open for inspection).
  // Throws when a manual interval's source changed since it was selected.
  void BuildIntervals(const TCRNExportJob* AJob, std::vector<TCRNExportInterval>* AIntervals,
                      TCRNExportResult& AResult);

  const TCRNEventReportExporterLogEvent& OnLog() const { return FOnLog; }
  void SetOnLog(TCRNEventReportExporterLogEvent AHandler) { FOnLog = std::move(AHandler); }
  const TCRNEventReportExporterProgressEvent& OnProgress() const { return FOnProgress; }
  void SetOnProgress(TCRNEventReportExporterProgressEvent AHandler) { FOnProgress = std::move(AHandler); }

  void NotifyLog(const std::string& AMessage);
  void NotifyProgress(int32_t AProgress, const std::string& AMessage);
  void AddWarning(TCRNExportResult* AResult, const std::string& AText);
  void AddError(TCRNExportResult* AResult, const std::string& AText);

 private:
  struct RemuxState;

  bool RemuxIntervals(const TCRNExportJob* AJob, const std::vector<TCRNExportInterval>* AIntervals,
                      TCRNExportResult* AResult);
  bool OpenOutput(RemuxState& AState, const AVStream* ASourceStream, std::string& AMessage);
  bool RemuxInterval(RemuxState& AState, const TCRNExportInterval& AInterval, int AIndex, AVFormatContext* AInput,
                     int AStreamIndex, const AVStream* ASourceStream, std::string& AMessage);
  void WriteExportManifest(const TCRNExportJob* AJob, TCRNExportResult* AResult,
                           const std::vector<TCRNExportInterval>& AIntervals);

  crn::Dispatcher* FDispatcher;
  mutable std::mutex FCancelLock;
  bool FCanceled = false;
  TCRNEventReportExporterLogEvent FOnLog;
  TCRNEventReportExporterProgressEvent FOnProgress;
};
