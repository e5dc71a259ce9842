#pragma once
// The project analysis queue: works through queued project video files on
// the job thread, or on several threads at once (SetParallelFiles). For each file it reuses a saved motion result that still
// matches the file and its settings, or scans the file for motion; applies
// the low-motion filter and saves the motion result under a new name; then,
// unless the user reviews motion events first, runs recognition on the same
// result and saves the recognized result as a second file. Every step is
// reported through four events that run on the main thread while the job
// thread waits for them (the dispatcher's blocking Synchronize); with files
// running side by side, their reports reach the main thread one at a time.
//
// The analyzer never changes the project: each item carries a snapshot of
// its file's settings taken when it was queued, and the project records
// change only in the event handlers. Earlier results on disk are never
// deleted or overwritten.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "project/CRNProjectModel.h"

namespace crn {
class Dispatcher;
}
class TQZAiMotionAnalyzer;
class TQZFastMotionScanner;
class TQZMotionAnalysisResult;

// The model a file's settings name, or the default model beside the program.
std::filesystem::path EffectiveModelPath(const TCRNProjectSettings& ASettings);
// A file's recognition values as a pass takes them: input, sampling and
// tracking, each clamped into its range, and the model identity it signs
// with (CurrentModelIdentity). The model, the device, the workers, the
// lost-track limit and the progress handler are the caller's.
void ApplyRecognitionSettings(TQZAiMotionAnalyzer& APass, const TCRNProjectSettings& ASettings);

enum TCRNProjectAnalyzerStage : int32_t { pasMotionDetection, pasAiDetection };

class TCRNProjectAnalyzer;

using TCRNProjectAnalyzerLogEvent = std::function<void(TCRNProjectAnalyzer* Sender, const std::string& AMessage)>;
using TCRNProjectAnalyzerStatusEvent =
    std::function<void(TCRNProjectAnalyzer* Sender, const std::string& AFileId, const std::string& ASourceFileName,
                       TCRNProjectFileStatus AStatus, int32_t AProgress, const std::string& AError)>;
using TCRNProjectAnalyzerProgressEvent =
    std::function<void(TCRNProjectAnalyzer* Sender, const std::string& AFileId, const std::string& ASourceFileName,
                       TCRNProjectAnalyzerStage AStage, int32_t AFileProgress, int32_t ATotalProgress,
                       const std::string& AMessage)>;
// AResult belongs to the analyzer and is valid only during the call.
using TCRNProjectAnalyzerResultEvent =
    std::function<void(TCRNProjectAnalyzer* Sender, const std::string& AFileId, const std::string& ASourceFileName,
                       const std::filesystem::path& AJsonFileName, const TQZMotionAnalysisResult& AResult,
                       TCRNProjectFileStatus AStatus, const std::string& AError)>;

// One queued file with its settings frozen at queuing time. The analyzer
// lets go of it once the file's analysis ends: a long queue keeps only what
// its files still need.
class TCRNProjectAnalyzerItem {
 public:
  // With both given: fills in the file's missing result name (the one change
  // queuing makes to the project), copies the file's identity and takes a
  // scan context. Otherwise the item stays empty, without a context.
  TCRNProjectAnalyzerItem(TCRNProject* AProject, TCRNProjectFile* AProjectFile);

  std::string FileId;
  std::filesystem::path ProjectRoot;  // where the results go, in its Results folder
  std::string SourceFileName;
  std::string DisplayName;
  std::filesystem::path ResultJsonFileName;  // absolute
  bool HadSavedResult = false;  // a result of an earlier run was there at queuing
  std::unique_ptr<TCRNPerFileScanContext> ScanContext;
  int32_t Index = -1;  // in its analyzer's queue
};

class TCRNProjectAnalyzer {
 public:
  // The events are delivered through ADispatcher, which must outlive the
  // analyzer.
  explicit TCRNProjectAnalyzer(crn::Dispatcher& ADispatcher);
  // Cancels but does not wait: the owner frees the analyzer only after Run
  // has returned.
  ~TCRNProjectAnalyzer();
  TCRNProjectAnalyzer(const TCRNProjectAnalyzer&) = delete;
  TCRNProjectAnalyzer& operator=(const TCRNProjectAnalyzer&) = delete;

  // Main thread, before Run.
  void Clear();
  // Queues the file when both are given and its source is available.
  void AddProjectFile(TCRNProject* AProject, TCRNProjectFile* AProjectFile);
  void AddAllProjectFiles(TCRNProject* AProject);

  // Any thread, any time. A canceled analyzer stays canceled; the scanner or
  // recognition pass running at that moment is stopped too.
  void Cancel();
  // Processes the queue on the calling thread (a job thread), or on
  // ParallelFiles threads of its own that it joins, until it is done or
  // canceled. Each file's failure becomes that file's status; exceptions
  // that are not std::exception cancel the other files and leave Run.
  void Run();

  // The queue place of the file whose report is being delivered.
  int32_t CurrentIndex() const { return FCurrentIndex.load(); }
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // The queued files whose items the analyzer still holds: those whose
  // analysis has not ended. Any thread.
  int32_t HeldItems() const { return FHeldItems.load(); }
  bool Canceled() const;
  bool ReviewMotionBeforeAI() const { return FReviewMotionBeforeAI; }
  void SetReviewMotionBeforeAI(bool AValue) { FReviewMotionBeforeAI = AValue; }
  bool UseDirectML() const { return FUseDirectML; }
  void SetUseDirectML(bool AValue) { FUseDirectML = AValue; }
  const std::string& DirectMLAdapterKey() const { return FDirectMLAdapterKey; }
  void SetDirectMLAdapterKey(const std::string& AValue) { FDirectMLAdapterKey = AValue; }
  int32_t AIWorkerCount() const { return FAIWorkerCount; }
  void SetAIWorkerCount(int32_t AValue) { FAIWorkerCount = AValue; }
  // Files analysed at once (1: one after another, as before Run).
  int32_t ParallelFiles() const { return FParallelFiles; }
  void SetParallelFiles(int32_t AValue) { FParallelFiles = std::max(1, AValue); }
  // AFilesAtOnce files side by side (no more than are queued) sharing
  // AProcessors: one file alone keeps the scan's own choice of decoder
  // threads, files side by side divide the processors between them. The
  // window and the command choose through this alone.
  void ShareProcessors(int32_t AFilesAtOnce, int32_t AProcessors);
  // Decoder threads of each file's motion scan; 0 leaves the choice to
  // ChooseScanParallelism. Files side by side each take few, so that
  // together they fill the processors without crowding them.
  // Whether a saved recognised result that still matches the reused motion
  // result and the recognition settings (model included) serves instead of
  // a new recognition pass (false: Analyse All recognises again).
  bool ReuseRecognition() const { return FReuseRecognition; }
  void SetReuseRecognition(bool AValue) { FReuseRecognition = AValue; }
  int32_t DecoderThreadsPerFile() const { return FDecoderThreadsPerFile; }
  void SetDecoderThreadsPerFile(int32_t AValue) { FDecoderThreadsPerFile = std::max(0, AValue); }
  const TCRNProjectAnalyzerLogEvent& OnLog() const { return FOnLog; }
  void SetOnLog(TCRNProjectAnalyzerLogEvent AValue) { FOnLog = std::move(AValue); }
  const TCRNProjectAnalyzerStatusEvent& OnStatus() const { return FOnStatus; }
  void SetOnStatus(TCRNProjectAnalyzerStatusEvent AValue) { FOnStatus = std::move(AValue); }
  const TCRNProjectAnalyzerProgressEvent& OnProgress() const { return FOnProgress; }
  void SetOnProgress(TCRNProjectAnalyzerProgressEvent AValue) { FOnProgress = std::move(AValue); }
  const TCRNProjectAnalyzerResultEvent& OnResult() const { return FOnResult; }
  void SetOnResult(TCRNProjectAnalyzerResultEvent AValue) { FOnResult = std::move(AValue); }

  // How a file is scanned and recognised; public so that the mapping from
  // settings can be checked without running a job.
  // AItem: the queued file whose progress the scanner or pass reports.
  void ConfigureScanner(TQZFastMotionScanner& AScanner, const TCRNPerFileScanContext& AContext,
                        const TCRNProjectAnalyzerItem* AItem = nullptr);
  void ConfigureAiAnalyzer(TQZAiMotionAnalyzer& AAnalyzer, const TCRNPerFileScanContext& AContext,
                           const TCRNProjectAnalyzerItem* AItem = nullptr);
  // (segments, decoder threads): (4, 4) above 20 minutes, else (1, 0).
  static std::pair<int32_t, int32_t> ChooseScanParallelism(int64_t ADurationMs);
  // A 0..1 progress as a percentage, rounded halves to even, 0..100.
  static int32_t ProgressToPercent(double AProgress);

 private:
  // A scanner or pass starts (ARunning) or ends running; a running one is
  // stopped by Cancel.
  void SetCurrentScanner(TQZFastMotionScanner* AScanner, bool ARunning);
  void SetCurrentAiAnalyzer(TQZAiMotionAnalyzer* AAnalyzer, bool ARunning);
  // Takes the next queued file until none is left or the queue is canceled.
  void RunItems();

  void NotifyLog(const std::string& AMessage);
  void NotifyStatus(const TCRNProjectAnalyzerItem* AItem, TCRNProjectFileStatus AStatus, int32_t AProgress,
                    const std::string& AError);
  void NotifyProgress(const TCRNProjectAnalyzerItem* AItem, TCRNProjectAnalyzerStage AStage, int32_t AProgress,
                      const std::string& AMessage);
  void NotifyResult(const TCRNProjectAnalyzerItem* AItem, const std::filesystem::path& AJsonFileName,
                    const TQZMotionAnalysisResult* AResult, TCRNProjectFileStatus AStatus, const std::string& AError);
  // Runs the handler on the main thread and waits for it. When the main
  // thread no longer takes work (the program is closing), the job is
  // canceled so that it ends instead of working for nobody.
  // AItem: the file the report is about, or null.
  void Deliver(const TCRNProjectAnalyzerItem* AItem, std::function<void()> AHandler);
  // Hands the handler to the main thread without waiting (log lines and
  // progress, which carry their values): a worker never stands still while
  // the main thread is busy. The main thread's queue keeps them in order
  // with the reports that wait. On the main thread it runs at once.
  void Post(const TCRNProjectAnalyzerItem* AItem, std::function<void()> AHandler);
  // Waits until the main thread ran everything posted before (Run's end, so
  // that no posted report outlives the analyzer).
  void DrainPosted();
  int32_t IndexOf(const TCRNProjectAnalyzerItem* AItem) const;

  // Writes the result through the project's folder rule when AProjectRoot
  // is given.
  bool SaveResult(const TQZMotionAnalysisResult* AResult, const std::filesystem::path& AProjectRoot,
                  const std::filesystem::path& AFileName, std::string& AError);
  bool CheckAiPreconditions(const TQZMotionAnalysisResult* AResult, const TCRNPerFileScanContext* AContext,
                            std::string& AMessage, TCRNProjectFileStatus& AStatus);
  bool ValidateDetectorMask(const TCRNPerFileScanContext* AContext, std::string& AError);
  void ProcessItem(TCRNProjectAnalyzerItem* AItem);
  std::unique_ptr<TQZMotionAnalysisResult> LoadSavedMotionResult(const TCRNPerFileScanContext& AContext);
  // The file's shown result when it is the recognition of AMotion under the
  // context's settings; null otherwise.
  std::unique_ptr<TQZMotionAnalysisResult> LoadSavedRecognition(const TCRNPerFileScanContext& AContext,
                                                                const TQZMotionAnalysisResult& AMotion);
  std::unique_ptr<TQZMotionAnalysisResult> ScanMotion(const TCRNProjectAnalyzerItem& AItem);
  // AFailureReason: why the pass stopped before examining a frame, if so;
  // ALoadedModelIdentity: the identity of the model it loaded.
  bool RecognizeObjects(TQZMotionAnalysisResult* AResult, const TCRNProjectAnalyzerItem& AItem,
                        std::string& AFailureReason, std::string& ALoadedModelIdentity);

  crn::Dispatcher& FDispatcher;
  // Guards the writes of FCanceled and the registration of the running
  // scanner and recognition pass. Taken before anything a scanner's Cancel
  // takes.
  mutable std::mutex FCancelLock;
  std::vector<std::unique_ptr<TCRNProjectAnalyzerItem>> FItems;
  std::atomic<int32_t> FNextIndex{0};
  std::atomic<int32_t> FHeldItems{0};
  // Set on the main thread just before each report's handler runs.
  std::atomic<int32_t> FCurrentIndex{0};
  // Each file's share of the total progress (0..100) and their sum; under
  // FPartsLock.
  std::mutex FPartsLock;
  std::vector<int32_t> FItemParts;
  int64_t FPartSum = 0;
  std::vector<TQZFastMotionScanner*> FCurrentScanners;
  std::vector<TQZAiMotionAnalyzer*> FCurrentAiAnalyzers;
  int32_t FParallelFiles = 1;
  int32_t FDecoderThreadsPerFile = 0;
  bool FReuseRecognition = false;
  bool FUseDirectML = true;
  std::string FDirectMLAdapterKey;
  int32_t FAIWorkerCount = 2;
  bool FReviewMotionBeforeAI = true;
  // Set once, never cleared; also read without the lock by the running
  // recognition pass, as its job's cancel flag.
  std::atomic<bool> FCanceled{false};
  TCRNProjectAnalyzerLogEvent FOnLog;
  TCRNProjectAnalyzerStatusEvent FOnStatus;
  TCRNProjectAnalyzerProgressEvent FOnProgress;
  TCRNProjectAnalyzerResultEvent FOnResult;
};
