/*
 * Turns each queued video into a saved motion result and, unless review comes first, a saved
 * recognition result built on it. Run lets one or more workers draw queue places from a shared
 * counter, and each passes its item to ProcessItem, which checks, reuses or scans, filters, saves
 * and recognises. Status and result reports hold the worker until the main thread has handled
 * them; log lines and progress are merely queued. Workers share the cancel flag with the lists of
 * running scanners and passes under one lock, and the progress parts under another. Queue and
 * options have to be set before Run, because the workers read them without a lock.
 */
#include "project/CRNProjectAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>

#include "ai/QZAiMotionAnalyzer.h"
#include "motion/CRNMotionEventFilter.h"
#include "motion/QZFastMotionScanner.h"
#include "motion/QZMotionEvents.h"
#include "motion/QZMotionResultFile.h"
#include "platform/Dispatcher.h"
#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "project/CRNAnalysisRecords.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNAppSettings.h"
#include "project/CRNModelIdentity.h"
#include "project/CRNProjectIds.h"
#include "project/CRNWorkspaceNames.h"
#include "project/CRNFileResultRead.h"
#include "project/storage/ProjectStorage.h"

namespace fs = std::filesystem;
using crn::ClampInt;
using crn::SameText;
using crn::TrimText;

namespace {

constexpr int64_t kParallelScanFromMs = 1200000;  // 20 minutes

// Shared by ProcessItem's check before any work and by CheckAiPreconditions, which looks for the
// source again before recognition.
constexpr const char* kSourceMissing = "AI pass failed: source video file is missing.";
// A stopped or failed scan says whether the file has results from before;
// one that never had any is told so, not sent looking for them.
constexpr const char* kMotionStopped = "Stopped. Previous saved results are available.";
constexpr const char* kMotionStoppedNoResult = "Stopped. This file has no saved results yet.";
constexpr const char* kMotionFailed = "Motion search failed. Previous saved results are available.";
constexpr const char* kMotionFailedNoResult = "Motion search failed.";
// Used only after the motion result has been reported with pfsMdDone, so the motion file it speaks
// of is already on disk.
constexpr const char* kRecognitionStopped = "Stopped. Motion review is saved.";

bool IsExistingFile(const fs::path& AFileName) { return !AFileName.empty() && crn::ReadFileStamp(AFileName).exists; }

// A new name in the project's results folder (beside the item's result
// name for an item made without a project). Without a result name (a file
// without an id) there is no results folder: the name stays empty and the
// save fails, instead of writing into whatever the working folder is.
fs::path NewResultFileName(const TCRNProjectAnalyzerItem& AItem, const std::string& AKind) {
  if (AItem.ResultJsonFileName.empty() && AItem.FileId.empty()) return fs::path();
  const fs::path folder = !AItem.ProjectRoot.empty()
                              ? AItem.ProjectRoot / std::string(crn::FormOf(crn::ArtefactKind::Result).Folder)
                              : AItem.ResultJsonFileName.parent_path();
  // The folder can still be empty here: an item without a project root whose result name is a bare
  // file name has no parent path. SaveResult then refuses the empty name with a message.
  return folder.empty() ? fs::path() : MakeUniqueResultFileName(folder, AItem.FileId, AKind);
}

// Registers a running scanner or recognition pass for cancel for as long as
// it runs, on every way out.
template <typename T>
class TCancelRegistration {
 public:
  // Both setters have the same shape (object, started or ended), so one template serves scanners
  // and recognition passes alike.
  TCancelRegistration(void (TCRNProjectAnalyzer::*ASetter)(T*, bool), TCRNProjectAnalyzer* AOwner, T* AObject)
      : FSetter(ASetter), FOwner(AOwner), FObject(AObject) {
    (FOwner->*FSetter)(FObject, true);
  }
  ~TCancelRegistration() { (FOwner->*FSetter)(FObject, false); }
  // A copy would take the object off the cancel list at its own end while the original was still
  // running, and a Cancel would then miss it.
  TCancelRegistration(const TCancelRegistration&) = delete;
  TCancelRegistration& operator=(const TCancelRegistration&) = delete;

 private:
  void (TCRNProjectAnalyzer::*FSetter)(T*, bool);
  TCRNProjectAnalyzer* FOwner;
  T* FObject;
};

// The caller holds FCancelLock. Removing an object that is not in the list changes nothing, and
// the order of the list has no meaning.
template <typename T>
void SetRunning(std::vector<T*>& ARunning, T* AObject, bool AIsRunning) {
  if (!AObject) return;
  if (AIsRunning)
    ARunning.push_back(AObject);
  else
    ARunning.erase(std::remove(ARunning.begin(), ARunning.end(), AObject), ARunning.end());
}

}  // namespace

// ---- TCRNProjectAnalyzerItem ----

TCRNProjectAnalyzerItem::TCRNProjectAnalyzerItem(TCRNProject* AProject, TCRNProjectFile* AProjectFile) {
  if (!AProject || !AProjectFile) return;
  // Taking the context also gives a file without a result name its
  // "Results/<id>.motion.json".
  ScanContext = std::make_unique<TCRNPerFileScanContext>(AProject->BuildScanContextForFile(AProjectFile));
  FileId = AProjectFile->FileId;
  ProjectRoot = AProject->ProjectRoot();
  SourceFileName = AProjectFile->SourceFileName;
  DisplayName = AProjectFile->DisplayName;
  ResultJsonFileName = ScanContext->ResultJsonFileName;
  // Asked once while queuing, so that the worker can later choose between the two "stopped" or
  // "failed" texts without touching the project.
  HadSavedResult = crn::HasSavedResult(*AProject, *AProjectFile);
}

// ---- TCRNProjectAnalyzer ----

TCRNProjectAnalyzer::TCRNProjectAnalyzer(crn::Dispatcher& ADispatcher) : FDispatcher(ADispatcher) {}

TCRNProjectAnalyzer::~TCRNProjectAnalyzer() { Cancel(); }

// Empties the queue only. The cancel flag keeps its value, and the progress parts are laid out
// anew when Run starts.
void TCRNProjectAnalyzer::Clear() {
  FItems.clear();
  FHeldItems.store(0);
}

void TCRNProjectAnalyzer::AddProjectFile(TCRNProject* AProject, TCRNProjectFile* AProjectFile) {
  if (!AProject || !AProjectFile || !AProjectFile->SourceAvailable) return;
  FItems.push_back(std::make_unique<TCRNProjectAnalyzerItem>(AProject, AProjectFile));
  // Index must equal the item's position in FItems: IndexOf accepts an item only if the slot at
  // Index points back to it.
  FItems.back()->Index = static_cast<int32_t>(FItems.size()) - 1;
  FHeldItems.fetch_add(1);
}

void TCRNProjectAnalyzer::AddAllProjectFiles(TCRNProject* AProject) {
  if (!AProject) return;
  for (const auto& file : AProject->Files()) AddProjectFile(AProject, file.get());
}

// Taking the lock means that a Cancel under way is finished first: once this returns true, that
// call has also gone through the running scanners and passes. The lock is not recursive, so
// nothing that already holds FCancelLock may call this.
bool TCRNProjectAnalyzer::Canceled() const {
  std::lock_guard<std::mutex> guard(FCancelLock);
  return FCanceled.load();
}

// Call it after the files are queued, because the queue length bounds the result. With 3 files
// queued, 8 wanted at once and 16 processors, 3 run side by side with 16 / 3 = 5 decoder threads
// each. With one file at a time the thread count is 0, which leaves ConfigureScanner to use
// ChooseScanParallelism.
void TCRNProjectAnalyzer::ShareProcessors(int32_t AFilesAtOnce, int32_t AProcessors) {
  const int32_t atOnce = std::clamp(AFilesAtOnce, 1, std::max(1, Count()));
  SetParallelFiles(atOnce);
  SetDecoderThreadsPerFile(atOnce > 1 ? std::max(1, AProcessors / atOnce) : 0);
}

void TCRNProjectAnalyzer::Cancel() {
  // The flag is set and the lists are walked under the lock that registration also takes. A
  // scanner or pass is therefore either in the list now and canceled here, or registers later and
  // finds the flag set; there is no gap between the two.
  std::lock_guard<std::mutex> guard(FCancelLock);
  FCanceled.store(true);
  for (TQZFastMotionScanner* scanner : FCurrentScanners) scanner->Cancel();
  for (TQZAiMotionAnalyzer* pass : FCurrentAiAnalyzers) pass->Cancel();
}

void TCRNProjectAnalyzer::SetCurrentScanner(TQZFastMotionScanner* AScanner, bool ARunning) {
  std::lock_guard<std::mutex> guard(FCancelLock);
  SetRunning(FCurrentScanners, AScanner, ARunning);
  // Covers a scanner that registers after Cancel has already walked the list.
  if (FCanceled.load() && AScanner && ARunning) AScanner->Cancel();
}

void TCRNProjectAnalyzer::SetCurrentAiAnalyzer(TQZAiMotionAnalyzer* AAnalyzer, bool ARunning) {
  std::lock_guard<std::mutex> guard(FCancelLock);
  SetRunning(FCurrentAiAnalyzers, AAnalyzer, ARunning);
  if (FCanceled.load() && AAnalyzer && ARunning) AAnalyzer->Cancel();
}

void TCRNProjectAnalyzer::Run() {
  // The length of FItems stays fixed during a run: an ended item leaves a null slot behind, so the
  // places of the others do not shift.
  const int32_t count = Count();
  {
    std::lock_guard<std::mutex> guard(FPartsLock);
    FItemParts.assign(static_cast<size_t>(count), 0);
    FPartSum = 0;
  }
  // Must come before the first worker starts, since the counter alone decides which file a worker
  // takes.
  FNextIndex.store(0);
  // However Run ends, what it posted has run before the caller goes on.
  struct TDrain {
    TCRNProjectAnalyzer* Analyzer;
    // Being a destructor, this runs on the plain return, after the joined threads and when an
    // exception leaves Run. Posted handlers hold the bare analyzer pointer, so they have to be
    // finished before the owner may free it.
    ~TDrain() { Analyzer->DrainPosted(); }
  } drain{this};
  // Never more threads than files. An empty queue gives 0 and takes the direct path below, where
  // RunItems ends at its first draw.
  const int32_t threads = std::min(FParallelFiles, count);
  if (threads <= 1) {
    RunItems();
    return;
  }
  std::mutex failureLock;
  std::exception_ptr failure;
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(threads));
  for (int32_t t = 0; t < threads; ++t) {
    workers.emplace_back([this, &failureLock, &failure] {
      // An exception that left a std::thread's function would terminate the program, so it is
      // caught here and carried over to the thread that called Run.
      try {
        RunItems();
      } catch (...) {
        {
          std::lock_guard<std::mutex> guard(failureLock);
          // Only the first failure is kept; later ones are often just a consequence of the Cancel
          // that follows it.
          if (!failure) failure = std::current_exception();
        }
        // Makes the other workers stop, so that the joins below do not wait for the rest of the
        // queue.
        Cancel();
      }
    });
  }
  // All workers must be joined before anything is rethrown: they use failureLock and failure by
  // reference, and destroying a thread that is still joinable terminates the program.
  for (std::thread& worker : workers) worker.join();
  if (failure) std::rethrow_exception(failure);
}

void TCRNProjectAnalyzer::RunItems() {
  const int32_t count = Count();
  while (!Canceled()) {
    // The atomic draw gives each place to exactly one worker. Each worker ends by drawing a number
    // past the end, so 3 files and 2 workers leave the counter at 5.
    const int32_t i = FNextIndex.fetch_add(1);
    if (i >= count) break;
    TCRNProjectAnalyzerItem* item = FItems[static_cast<size_t>(i)].get();
    if (!item) continue;  // ended in an earlier run
    try {
      NotifyLog(crn::Format("Analyze file %d/%d: %s", i + 1, count, item->DisplayName));
      ProcessItem(item);
    } catch (const std::exception& e) {
      // Catches std::exception only, so the worker goes on with the next file. Anything else
      // passes through to Run, which cancels the queue.
      NotifyLog(crn::Format("Analysis failed for %s: %s", item->DisplayName, e.what()));
      NotifyStatus(item, pfsError, 0, e.what());
    }
    // A file that ended, however, counts whole towards the total, and its
    // item goes: a long queue keeps only what its files still need.
    std::unique_ptr<TCRNProjectAnalyzerItem> ended;
    {
      std::lock_guard<std::mutex> guard(FPartsLock);
      // Adds just what the file has not yet contributed: one that stopped at 40 adds 60, so its
      // share becomes exactly 100 and is not counted twice.
      FPartSum += 100 - FItemParts[static_cast<size_t>(i)];
      FItemParts[static_cast<size_t>(i)] = 100;
      // The slot is emptied under the lock, but the item itself is destroyed only when "ended"
      // leaves scope, after the lock is released. From here on the raw pointer "item" is not to be
      // used beyond this pass of the loop.
      ended = std::move(FItems[static_cast<size_t>(i)]);
    }
    FHeldItems.fetch_sub(1);
  }
}

// Null is the caller's order to scan: it stands for no file, an unreadable file, or a result that
// HasValidSavedMotionResult does not accept for this context.
std::unique_ptr<TQZMotionAnalysisResult> TCRNProjectAnalyzer::LoadSavedMotionResult(
    const TCRNPerFileScanContext& AContext) {
  if (!crn::WorkspaceFileExists(AContext.MotionResultJsonFileName)) return nullptr;
  std::unique_ptr<TQZMotionAnalysisResult> result;
  try {
    // A Cancel also ends the read (the scan that follows then sees it at once).
    result = LoadWorkspaceResult(AContext.MotionResultJsonFileName, &FCanceled);
  } catch (const std::exception&) {
    // A damaged result is no result: the file is scanned again.
    return nullptr;
  }
  if (!HasValidSavedMotionResult(result.get(), &AContext)) return nullptr;
  return result;
}

std::unique_ptr<TQZMotionAnalysisResult> TCRNProjectAnalyzer::LoadSavedRecognition(
    const TCRNPerFileScanContext& AContext, const TQZMotionAnalysisResult& AMotion) {
  // When the file's result name is the motion result itself, there is no separate recognition to
  // load.
  if (AContext.ResultJsonFileName.empty() || AContext.ResultJsonFileName == AContext.MotionResultJsonFileName ||
      !crn::WorkspaceFileExists(AContext.ResultJsonFileName))
    return nullptr;
  std::unique_ptr<TQZMotionAnalysisResult> result;
  try {
    result = LoadWorkspaceResult(AContext.ResultJsonFileName, &FCanceled);
  } catch (const std::exception&) {
    return nullptr;  // a damaged result is recognised again
  }
  const TCRNProjectSettings& settings = AContext.EffectiveSettings;
  // A recognition counts only for the motion result it was built on. It has to be finished and
  // free of errors, carry the same motion signature and source id as AMotion, and be signed with
  // recognition settings that are still current. Failing any one of these means a new pass.
  if (!result || !result->RecognitionComplete || !result->ErrorMessage.empty() ||
      !SameText(result->MotionSettingsSignature, AMotion.MotionSettingsSignature) ||
      !SameText(result->SourceFileId, AMotion.SourceFileId) ||
      !RecognitionSignatureIsCurrent(result->RecognitionSettingsSignature, settings))
    return nullptr;
  // Applied after loading, so that the events follow the present preset and threshold, just as
  // ProcessItem does with a reused motion result.
  ApplyLowMotionFilter(result.get(), settings.MotionFilterPreset, settings.MotionIntensityThresholdPercent);
  return result;
}

std::unique_ptr<TQZMotionAnalysisResult> TCRNProjectAnalyzer::ScanMotion(const TCRNProjectAnalyzerItem& AItem) {
  TQZFastMotionScanner scanner;
  ConfigureScanner(scanner, *AItem.ScanContext, &AItem);
  // Declared after the scanner and therefore destroyed before it: the pointer is off the cancel
  // list before the scanner is gone. RecognizeObjects relies on the same order.
  TCancelRegistration<TQZFastMotionScanner> registration(&TCRNProjectAnalyzer::SetCurrentScanner, this, &scanner);
  return scanner.Analyze();
}

// Failure has two channels, and ProcessItem looks at both: the returned false and the result's
// ErrorMessage. If the pass throws, the exception text goes into ErrorMessage and the two output
// strings stay as the caller passed them.
bool TCRNProjectAnalyzer::RecognizeObjects(TQZMotionAnalysisResult* AResult, const TCRNProjectAnalyzerItem& AItem,
                                           std::string& AFailureReason, std::string& ALoadedModelIdentity) {
  TQZAiMotionAnalyzer analyzer;
  ConfigureAiAnalyzer(analyzer, *AItem.ScanContext, &AItem);
  // The pass forgets a Cancel that came before its Analyze started; the
  // job's own flag it reads as it is.
  analyzer.SetJobCancelFlag(&FCanceled);
  TCancelRegistration<TQZAiMotionAnalyzer> registration(&TCRNProjectAnalyzer::SetCurrentAiAnalyzer, this, &analyzer);
  try {
    const bool ok = analyzer.Analyze(AResult);
    AFailureReason = analyzer.FailureReason();
    ALoadedModelIdentity = analyzer.LoadedModelIdentity();
    return ok;
  } catch (const std::exception& e) {
    AResult->ErrorMessage = e.what();
    return false;
  }
}

// Takes one file from its checks to its last report. Motion is saved and reported before
// recognition begins, so a later stop or failure costs only the recognition. Wherever a step may
// have been canceled, Canceled is tested before the error text, so that a stop is not shown as a
// failure.
void TCRNProjectAnalyzer::ProcessItem(TCRNProjectAnalyzerItem* AItem) {
  if (!AItem || !AItem->ScanContext) return;
  const TCRNPerFileScanContext& context = *AItem->ScanContext;
  const TCRNProjectSettings& settings = context.EffectiveSettings;

  NotifyStatus(AItem, pfsQueued, 0, "");
  if (Canceled()) {
    NotifyStatus(AItem, pfsCanceled, 0, "Canceled.");
    return;
  }
  if (!IsExistingFile(AItem->SourceFileName)) {
    NotifyStatus(AItem, pfsError, 0, kSourceMissing);
    return;
  }
  std::string error;
  // Done before any decoding, so a mask that does not fit costs no scan time.
  if (!ValidateDetectorMask(&context, error)) {
    NotifyStatus(AItem, pfsError, 0, error);
    return;
  }
  // Whatever the file's stored names say, its results go into the project's
  // results folder: one that leads outside fails the file before any work.
  if (!AItem->ProjectRoot.empty()) {
    try {
      // Called for its check alone; the opened folder is not kept. SaveResult goes through the
      // project's folder rule again when it writes.
      crn::ProjectFolder::Open(AItem->ProjectRoot, crn::FormOf(crn::ArtefactKind::Result).Folder);
    } catch (const std::system_error& e) {
      NotifyStatus(AItem, pfsError, 0, e.what());
      return;
    }
  }
  // Compared again after the scan, before recognition and after it. The context is a frozen
  // snapshot, so the messages below take a difference to mean that the video itself has changed.
  const std::string startSignature = ComputeMotionSettingsSignature(&context);

  fs::path resultFileName;
  std::unique_ptr<TQZMotionAnalysisResult> result = LoadSavedMotionResult(context);
  // Decides two later steps: only a fresh scan is saved as a new motion file, and only a reused
  // one can have a saved recognition that belongs to it.
  const bool scanned = result == nullptr;
  if (!scanned) {
    resultFileName = context.MotionResultJsonFileName;
    NotifyLog("Using saved motion candidates: " + AItem->DisplayName);
  } else {
    NotifyStatus(AItem, pfsMdRunning, 0, "");
    result = ScanMotion(*AItem);
    if (Canceled() || (result && SameText(result->ErrorMessage, "Canceled."))) {
      NotifyStatus(AItem, pfsCanceled, 0, AItem->HadSavedResult ? kMotionStopped : kMotionStoppedNoResult);
      return;
    }
    // A scan that decoded nothing but named no error would otherwise be saved as a complete result
    // without motion, and be reused in later runs.
    if (result && result->ErrorMessage.empty() && result->DecodedFrameCount == 0)
      result->ErrorMessage =
          "No video frames could be decoded. Check this file in a video player or choose another recording.";
    if (!result || !result->ErrorMessage.empty()) {
      NotifyStatus(AItem, pfsError, 0,
                   result                   ? result->ErrorMessage
                   : AItem->HadSavedResult ? kMotionFailed
                                           : kMotionFailedNoResult);
      return;
    }
    if (ComputeMotionSettingsSignature(&context) != startSignature) {
      NotifyStatus(AItem, pfsError, 0,
                   "Video changed during motion search. Saved results remain available; analyze the current video "
                   "again.");
      return;
    }
    // Stamped only once the scan has passed every check. LoadSavedRecognition later compares this
    // id and signature to tell whether a recognition belongs to this motion result.
    result->SourceFileId = ComputeProjectFileId(AItem->SourceFileName);
    result->MotionComplete = true;
    result->MotionSettingsSignature = startSignature;
    resultFileName = NewResultFileName(*AItem, "md");
  }

  // Runs for reused and fresh results alike, and before the save, so a new motion file already
  // holds the filtered state.
  ApplyLowMotionFilter(result.get(), settings.MotionFilterPreset, settings.MotionIntensityThresholdPercent);
  // Cleared however the result was obtained, so that what is saved and reported as pfsMdDone does
  // not pass for recognised.
  result->RecognitionComplete = false;
  if (scanned && !SaveResult(result.get(), AItem->ProjectRoot, resultFileName, error)) {
    NotifyStatus(AItem, pfsError, 0, error);
    return;
  }
  // The wait inside this report matters: the handler gets a reference to the very object that
  // RecognizeObjects changes afterwards.
  NotifyResult(AItem, resultFileName, result.get(), pfsMdDone, "");
  // With review first, pfsMdDone is the file's final state in this run.
  if (FReviewMotionBeforeAI) return;

  TCRNProjectFileStatus status = pfsMdDoneAiSkipped;
  std::string message;
  if (!CheckAiPreconditions(result.get(), &context, message, status)) {
    NotifyStatus(AItem, status, 100, message);
    return;
  }
  if (Canceled()) {
    NotifyStatus(AItem, pfsCanceled, 0, kRecognitionStopped);
    return;
  }
  // For a reused motion result this is the first comparison since the start; for a scanned one it
  // covers the time spent saving and reporting.
  if (ComputeMotionSettingsSignature(&context) != startSignature) {
    NotifyStatus(AItem, pfsMdDoneAiFailed, 0, "Video changed. Find motion again before recognition.");
    return;
  }

  // A fresh scan has new events that no saved recognition was built on, so only a reused motion
  // result gets this shortcut. Nothing is written: the existing file is reported under its own
  // name.
  if (FReuseRecognition && !scanned) {
    if (std::unique_ptr<TQZMotionAnalysisResult> saved = LoadSavedRecognition(context, *result)) {
      NotifyLog("Using saved recognition: " + AItem->DisplayName);
      NotifyResult(AItem, context.ResultJsonFileName, saved.get(), pfsAiDone, "");
      return;
    }
  }

  NotifyStatus(AItem, pfsAiRunning, 0, "");
  std::string failureReason;
  std::string loadedModel;
  const bool ok = RecognizeObjects(result.get(), *AItem, failureReason, loadedModel);
  if (Canceled() || SameText(result->ErrorMessage, kAiPassCanceledText)) {
    NotifyStatus(AItem, pfsCanceled, 0, kRecognitionStopped);
    return;
  }
  if (!ok || !result->ErrorMessage.empty()) {
    // Failures before the first frame leave the result's text empty; the
    // pass names their reason itself.
    NotifyStatus(AItem, pfsMdDoneAiFailed, 0, result->ErrorMessage.empty() ? failureReason : result->ErrorMessage);
    return;
  }
  if (ComputeMotionSettingsSignature(&context) != startSignature) {
    NotifyStatus(AItem, pfsMdDoneAiFailed, 0, "Video changed during recognition. Saved results remain available.");
    return;
  }

  // Uses the model identity that the pass itself reported, not one read again now, when the model
  // file could already be a different one.
  MarkRecognitionComplete(result.get(), settings, loadedModel);
  // A second new name, so the motion file saved or reused above stays as it is, even when this
  // save fails.
  const fs::path recognitionFileName = NewResultFileName(*AItem, "ai");
  if (SaveResult(result.get(), AItem->ProjectRoot, recognitionFileName, error))
    NotifyResult(AItem, recognitionFileName, result.get(), pfsAiDone, "");
  else
    NotifyStatus(AItem, pfsMdDoneAiFailed, 0, error);
}

void TCRNProjectAnalyzer::ConfigureScanner(TQZFastMotionScanner& AScanner, const TCRNPerFileScanContext& AContext,
                                           const TCRNProjectAnalyzerItem* AItem) {
  const TCRNProjectSettings& s = AContext.EffectiveSettings;
  AScanner.SetFileName(AContext.SourceFileName);
  AScanner.SetAnalysisFPS(s.AnalysisFPS);
  AScanner.SetSensitivity(s.MotionSensitivity);
  // A grid of zero or fewer columns or rows is raised to one cell.
  AScanner.SetGridCols(std::max(s.GridCols, 1));
  AScanner.SetGridRows(std::max(s.GridRows, 1));
  AScanner.SetLearnFrames(std::max(s.LearnFrames, 0));
  AScanner.SetUseLogScaling(s.UseLogScale);
  AScanner.SetAutoSensitivity(s.AutoSensitivity);
  AScanner.SetMinEventDurationMs(s.MinEventDurationMs);
  AScanner.SetEventMergeGapMs(s.EventMergeGapMs);
  // Smaller than the scanner's own default: project analysis wants the
  // candidates of small, distant objects for recognition to judge.
  AScanner.SetMinObjectAreaPercent(0.1);
  const auto [segments, decoderThreads] = ChooseScanParallelism(AContext.DurationMs);
  AScanner.SetMaxParallelSegments(segments);
  // A share set by ShareProcessors replaces only the thread count, not the number of segments: a
  // 30-minute video with a share of 5 is scanned in 4 segments with 5 decoder threads.
  AScanner.SetDecoderThreadCount(FDecoderThreadsPerFile > 0 ? FDecoderThreadsPerFile : decoderThreads);
  if (s.UseMask && !s.MaskData.empty()) {
    AScanner.SetMaskGridCols(s.MaskGridCols);
    AScanner.SetMaskGridRows(s.MaskGridRows);
    AScanner.SetMaskData(s.MaskData);
  }
  // Holds the item by pointer, so the scanner must not outlive it. With a null item, as when only
  // the mapping of settings is wanted, NotifyProgress drops the report.
  AScanner.OnProgress = [this, AItem](TQZFastMotionScanner*, double AProgress, const std::string& AMessage) {
    NotifyProgress(AItem, pasMotionDetection, ProgressToPercent(AProgress), AMessage);
  };
}

// CheckAiPreconditions and ConfigureAiAnalyzer both get the path here, so the file checked is the
// file the pass is told to load. The path can be empty, which CheckAiPreconditions reports with a
// text of its own.
fs::path EffectiveModelPath(const TCRNProjectSettings& ASettings) {
  return fs::path(TrimText(ModelPathOrDefault(ASettings.AIModelPath)));
}

void ApplyRecognitionSettings(TQZAiMotionAnalyzer& APass, const TCRNProjectSettings& s) {
  APass.SetInputSize(640);
  APass.SetNmsThreshold(0.45f);
  const TCRNSettingRanges& r = kSettingRanges;
  APass.SetMaxFramesPerEvent(r.AIMaxFramesPerEvent.Clamp(s.AIMaxFramesPerEvent));
  APass.SetMinTrackFrames(r.AITrackFrames.Clamp(s.AITrackFrames));
  APass.SetMinTrackTravelPercent(static_cast<float>(r.AITrackTravelPercent.Clamp(s.AITrackTravelPercent)));
  // Handed over as a fraction, unlike the track travel just above, which stays a percentage.
  APass.SetMinTrackObjectTravel(AiPercentToFraction(r.AITrackObjectTravelPercent.Clamp(s.AITrackObjectTravelPercent)));
  APass.SetTrackerKind(s.AITrackerKind);
  APass.SetTrackerHighConfidence(
      AiPercentToFraction(r.AITrackerHighConfidencePercent.Clamp(s.AITrackerHighConfidencePercent)));
  // The low threshold is bounded by the high one as the settings hold it,
  // before that is clamped.
  const TCRNSettingRange& low = r.AITrackerLowConfidencePercent;
  // The outer max has the last word: whatever ClampBelow gives for a very small high threshold,
  // the low one does not fall under its own minimum.
  APass.SetTrackerLowConfidence(AiPercentToFraction(
      std::max(low.Minimum, low.ClampBelow(s.AITrackerLowConfidencePercent, s.AITrackerHighConfidencePercent))));
  APass.SetTrackerIoUThreshold(AiPercentToFraction(r.AITrackerIoUPercent.Clamp(s.AITrackerIoUPercent)));
  APass.SetTrackerMinimumHits(r.AITrackerMinHits.Clamp(s.AITrackerMinHits));
  APass.SetModelIdentityReader(&CurrentModelIdentity);
}

void TCRNProjectAnalyzer::ConfigureAiAnalyzer(TQZAiMotionAnalyzer& AAnalyzer, const TCRNPerFileScanContext& AContext,
                                              const TCRNProjectAnalyzerItem* AItem) {
  const TCRNProjectSettings& s = AContext.EffectiveSettings;
  AAnalyzer.SetModelPath(EffectiveModelPath(s));
  AAnalyzer.SetUseDirectML(FUseDirectML);
  AAnalyzer.SetDirectMLAdapterKey(FDirectMLAdapterKey);
  // Several workers are used only with DirectML; without it one worker runs, whatever
  // FAIWorkerCount holds.
  AAnalyzer.SetWorkerCount(FUseDirectML ? kSettingRanges.AIGpuWorkers.Clamp(FAIWorkerCount) : 1);
  ApplyRecognitionSettings(AAnalyzer, s);
  // Only a positive limit is insisted on here; the stored value already lies
  // in its range.
  AAnalyzer.SetTrackerMaxLostMilliseconds(
      ClampInt(s.AITrackerMaxLostMilliseconds, 1, kSettingRanges.AITrackerMaxLostMilliseconds.Maximum));
  // Passes side by side share the processors.
  AAnalyzer.SetPassesAtOnce(std::min(FParallelFiles, std::max(Count(), 1)));
  AAnalyzer.SetOnProgress([this, AItem](TQZAiMotionAnalyzer*, double AProgress, const std::string& AMessage) {
    NotifyProgress(AItem, pasAiDetection, ProgressToPercent(AProgress), AMessage);
  });
}

std::pair<int32_t, int32_t> TCRNProjectAnalyzer::ChooseScanParallelism(int64_t ADurationMs) {
  // The limit itself is not included: 1200000 ms gives {1, 0}, 1200001 ms gives {4, 4}.
  if (ADurationMs > kParallelScanFromMs) return {4, 4};
  return {1, 0};
}

int32_t TCRNProjectAnalyzer::ProgressToPercent(double AProgress) {
  // NaN would pass through the clamp unchanged, and converting it to an integer is undefined.
  if (std::isnan(AProgress)) return 0;
  const double percent = std::clamp(AProgress * 100.0, 0.0, 100.0);
  // Halves go to the even neighbour: 0.125 becomes 12.5 and then 12, while 0.375 becomes 37.5 and
  // then 38.
  return static_cast<int32_t>(crn::RoundHalfEven(percent));
}

bool TCRNProjectAnalyzer::ValidateDetectorMask(const TCRNPerFileScanContext* AContext, std::string& AError) {
  AError.clear();
  if (!AContext) return true;
  const TCRNProjectSettings& s = AContext->EffectiveSettings;
  if (!s.UseMask || TrimText(s.MaskData).empty()) return true;
  // Mask cells are matched to detector cells one to one, with no scaling: a 16x9 mask on a 32x18
  // detector grid stops the file.
  if (s.MaskGridCols != s.GridCols || s.MaskGridRows != s.GridRows) {
    AError = crn::Format("Detector mask grid %dx%d does not match detector grid %dx%d. Analysis stopped.",
                         s.MaskGridCols, s.MaskGridRows, s.GridCols, s.GridRows);
    return false;
  }
  // Parsed only to find errors early. The cells are thrown away, and ConfigureScanner hands the
  // mask text itself to the scanner.
  std::vector<TQZMotionCoreCellMask> cells;
  return ParseDetectorMaskJson(s.MaskData, s.GridCols, s.GridRows, cells, AError);
}

// The order of the checks decides the status. Reasons why there is nothing to do come first and
// count as skipped; only then can a missing source or model count as failed. A file without events
// is thus not marked failed because the model is absent.
bool TCRNProjectAnalyzer::CheckAiPreconditions(const TQZMotionAnalysisResult* AResult,
                                               const TCRNPerFileScanContext* AContext, std::string& AMessage,
                                               TCRNProjectFileStatus& AStatus) {
  AMessage.clear();
  AStatus = pfsMdDoneAiSkipped;
  if (!AResult) {
    AMessage = "AI pass skipped: no motion result.";
    return false;
  }
  if (CountMotionAcceptedEvents(AResult) == 0) {
    AMessage = "AI pass skipped: no motion events.";
    return false;
  }
  if (AContext && !AContext->EffectiveSettings.AIEnabled) {
    AMessage = "AI pass skipped: AI is disabled in effective project settings.";
    return false;
  }
  if (!IsExistingFile(AResult->FileName)) {
    AStatus = pfsMdDoneAiFailed;
    AMessage = kSourceMissing;
    return false;
  }
  // Without a context there are no settings to name a model, so the default one is looked for.
  const fs::path model = AContext ? EffectiveModelPath(AContext->EffectiveSettings) : DefaultAIModelPath();
  if (IsExistingFile(model)) return true;
  AStatus = pfsMdDoneAiFailed;
  AMessage = model.empty() ? std::string("AI pass failed: no supported ONNX detector model was found.")
                           : crn::Format("Model file not found: %s", model.string());
  return false;
}

bool TCRNProjectAnalyzer::SaveResult(const TQZMotionAnalysisResult* AResult, const fs::path& AProjectRoot,
                                     const fs::path& AFileName, std::string& AError) {
  AError.clear();
  if (!AResult) {
    AError = "No analysis result to save.";
    return false;
  }
  // This is where the empty path from NewResultFileName ends up, as a message instead of a write
  // to the working folder.
  if (AFileName.empty()) {
    AError = "Result JSON file name is empty.";
    return false;
  }
  try {
    if (!AProjectRoot.empty()) {
      // The folder is checked again now: it may have been made a link since.
      crn::WriteFileInProject(AProjectRoot, AFileName, MotionResultToJson(*AResult));
      return true;
    }
    // A bare file name has no folder to create, and create_directories is not called with an empty
    // path.
    if (AFileName.has_parent_path()) fs::create_directories(AFileName.parent_path());
    AResult->SaveToJson(AFileName);
    return true;
  } catch (const std::exception& e) {
    AError = e.what();
    return false;
  }
}

int32_t TCRNProjectAnalyzer::IndexOf(const TCRNProjectAnalyzerItem* AItem) const {
  // The range is tested before the slot is read, and the pointer comparison turns away items of
  // another queue or a slot already emptied.
  if (!AItem || AItem->Index < 0 || static_cast<size_t>(AItem->Index) >= FItems.size() ||
      FItems[static_cast<size_t>(AItem->Index)].get() != AItem)
    return -1;
  return AItem->Index;
}

void TCRNProjectAnalyzer::Deliver(const TCRNProjectAnalyzerItem* AItem, std::function<void()> AHandler) {
  const int32_t index = AItem ? IndexOf(AItem) : -1;
  // The handler may be captured by reference because Synchronize returns only when it has run or
  // was refused.
  const bool delivered = FDispatcher.Synchronize([this, index, &AHandler] {
    if (index >= 0) FCurrentIndex.store(index);
    AHandler();
  });
  if (!delivered) Cancel();
}

void TCRNProjectAnalyzer::Post(const TCRNProjectAnalyzerItem* AItem, std::function<void()> AHandler) {
  // Looked up now, on the worker, while the item is still in its slot; by the time a queued
  // handler runs, the slot may be empty.
  const int32_t index = AItem ? IndexOf(AItem) : -1;
  if (FDispatcher.IsMainThread()) {
    if (index >= 0) FCurrentIndex.store(index);
    AHandler();
    return;
  }
  // As with a report that waits: nobody takes the work any more, so it ends.
  if (FDispatcher.IsClosed()) {
    Cancel();
    return;
  }
  // The caller goes on at once, so the handler is moved into the queued closure and has to own
  // every value it uses. The analyzer pointer is the exception; DrainPosted at the end of Run
  // covers it.
  FDispatcher.Queue([this, index, handler = std::move(AHandler)] {
    if (index >= 0) FCurrentIndex.store(index);
    handler();
  });
}

// On the main thread nothing can be left over from this run, since Post ran each handler at once
// there.
void TCRNProjectAnalyzer::DrainPosted() {
  // The queue is in order: once this empty report ran, so did every one
  // posted before it. A dispatcher that closed dropped them instead.
  if (!FDispatcher.IsMainThread()) FDispatcher.Synchronize([] {});
}

void TCRNProjectAnalyzer::NotifyLog(const std::string& AMessage) {
  if (AMessage.empty() || !FOnLog) return;
  Post(nullptr, [this, AMessage] { FOnLog(this, AMessage); });
}

void TCRNProjectAnalyzer::NotifyStatus(const TCRNProjectAnalyzerItem* AItem, TCRNProjectFileStatus AStatus,
                                       int32_t AProgress, const std::string& AError) {
  if (!AItem || !FOnStatus) return;
  const int32_t progress = std::clamp(AProgress, 0, 100);
  // Captures by reference are enough here because Deliver waits; the same captures in a Post would
  // dangle.
  Deliver(AItem, [&, progress] { FOnStatus(this, AItem->FileId, AItem->SourceFileName, AStatus, progress, AError); });
}

void TCRNProjectAnalyzer::NotifyProgress(const TCRNProjectAnalyzerItem* AItem, TCRNProjectAnalyzerStage AStage,
                                         int32_t AProgress, const std::string& AMessage) {
  if (!AItem || !FOnProgress) return;
  const int32_t fileProgress = std::clamp(AProgress, 0, 100);
  int32_t part = fileProgress;
  // When recognition follows, each stage fills half of the file's share: 60 percent of the motion
  // scan counts 30, and 60 percent of recognition counts 30 + 50 = 80. With review first, the
  // motion scan is the whole share.
  if (!FReviewMotionBeforeAI) part = AStage == pasMotionDetection ? fileProgress / 2 : fileProgress / 2 + 50;
  const int32_t count = Count();
  const int32_t index = IndexOf(AItem);
  int64_t sum = 0;
  {
    std::lock_guard<std::mutex> guard(FPartsLock);
    if (index >= 0 && static_cast<size_t>(index) < FItemParts.size()) {
      // Only the change is added, so the sum stays right without going through all files. With 4
      // files at 100, 80, 0 and 0 the sum is 180 and the total 45.
      FPartSum += part - FItemParts[static_cast<size_t>(index)];
      FItemParts[static_cast<size_t>(index)] = part;
    }
    sum = FPartSum;
  }
  // Without a queue there is nothing to average, and the file's own progress serves as the total.
  const int32_t total =
      count > 0 ? static_cast<int32_t>(std::clamp<int64_t>(sum / count, 0, 100)) : fileProgress;
  // The names go by value: the item goes once its file ends, maybe before
  // the report runs.
  Post(AItem, [this, id = AItem->FileId, source = AItem->SourceFileName, AStage, fileProgress, total, AMessage] {
    FOnProgress(this, id, source, AStage, fileProgress, total, AMessage);
  });
}

void TCRNProjectAnalyzer::NotifyResult(const TCRNProjectAnalyzerItem* AItem, const fs::path& AJsonFileName,
                                       const TQZMotionAnalysisResult* AResult, TCRNProjectFileStatus AStatus,
                                       const std::string& AError) {
  if (!AItem || !AResult || !FOnResult) return;
  // The result is passed on by reference and not copied; it lives in ProcessItem, which is held
  // here until the handler has returned.
  Deliver(AItem,
          [&] { FOnResult(this, AItem->FileId, AItem->SourceFileName, AJsonFileName, *AResult, AStatus, AError); });
}
