#pragma once
// The recognition pass over the motion events of one video file: for every
// event the low-motion filter let through, decode a planned set of frames,
// detect objects on each, track them through the event in time order, and
// keep the event when a tracked object moved (else reject it). Frames,
// detections, track summaries and counters go into the event; nothing is
// saved here.
//
// With DirectML, several workers and at least two events, the pass splits the
// events into contiguous blocks and runs one pass per block at the same time,
// each with its own detector, session, reader and copy of the result, then
// merges; any doubt before the start or any worker failure runs the whole
// file again on one worker.
//
// One analyzer runs one pass at a time on the calling thread, which also
// reports every line; a thread of the pass's own reads and converts the next
// planned frames meanwhile (see TAiFrameReadAhead). Cancel may be called from
// any thread.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai/AiEventFramePlanning.h"
#include "ai/AiFrameReadAhead.h"
#include "ai/AiRecognitionDefaults.h"
#include "ai/ByteTrackGeometry.h"
#include "ai/ObjectDetectionTypes.h"
#include "ai/OnnxModelTypes.h"
#include "motion/QZMotionEvents.h"

struct AVFrame;
class TByteTracker;
class TOnnxRuntimeApi;
class TQZAiMotionAnalyzer;

// The error text of a pass that was cancelled.
inline constexpr char kAiPassCanceledText[] = "AI pass canceled.";

// Progress and log sink of a pass: a fraction 0..1 and one text line, called
// on the thread that runs the pass (a worker thread in a multi-worker pass).
using TQZAiProgressEvent =
    std::function<void(TQZAiMotionAnalyzer* Sender, double AProgress, const std::string& AMessage)>;

// What the pass hands a detector before loading the model.
struct TAiDetectorSettings {
  int32_t InputSize = 640;
  float ConfidenceThreshold = 0.1f;
  float NmsThreshold = 0.45f;
  bool ReuseBuffers = true;
  TImagePreprocessBackend PreprocessBackend = ipbFFmpegRaw;
  bool AllowLegacyFrameFallback = false;
  std::string DirectMLAdapterKey;
  // Threads of one inference on the CPU; 0: the runtime's choice.
  int32_t InferenceThreads = 0;
  // The model runner's log lines.
  TDetectionLogProc OnLog;
};

// What the pass asks of an object detector. One detector per pass (and per
// worker), used by that one thread; only the preparer it makes works on
// another (the thread that reads frames ahead for the pass).
class TAiObjectDetector {
 public:
  virtual ~TAiObjectDetector() = default;
  virtual void Configure(const TAiDetectorSettings& ASettings) = 0;
  virtual bool Load(const std::filesystem::path& AModelPath, bool AUseDirectML) = 0;
  // Objects of the supported classes in source-frame pixels. AFrameTimeMs is
  // the frame's time in the video. False leaves the reason in LastError.
  virtual bool DetectFrame(const AVFrame* AFrame, int64_t AFrameTimeMs,
                           std::vector<TObjectDetection>& ADetections) = 0;
  // What readies frames for DetectPrepared away from this thread; made after
  // Load, on this thread. This one only keeps a reference to each frame.
  virtual std::unique_ptr<TAiFramePreparer> CreateFramePreparer();
  // DetectFrame on a frame readied by a preparer of this detector: the same
  // detections as DetectFrame on the frame itself.
  virtual bool DetectPrepared(TAiPreparedFrame& AFrame, int64_t AFrameTimeMs,
                              std::vector<TObjectDetection>& ADetections);
  virtual int32_t InputWidth() const = 0;
  virtual int32_t InputHeight() const = 0;
  virtual TOnnxModelAdapterKind AdapterKind() const = 0;
  virtual TOnnxTensorLayout ImageLayout() const = 0;
  virtual const std::string& LastError() const = 0;
  virtual const TLetterboxInfo& LastLetterbox() const = 0;
  virtual const TPreprocessProfile& LastPreprocessProfile() const = 0;
  virtual const TYoloXPostprocessStats& LastPostprocessStats() const = 0;
  // Null when the detector has no model runner.
  virtual const TInferenceProfile* LastInferenceProfile() const = 0;
};

// Makes the detector of one pass.
using TAiDetectorFactory = std::function<std::unique_ptr<TAiObjectDetector>()>;

// The ONNX object detector over a runtime binding (the process-wide one when
// none is given; a given one must outlive the detector).
std::unique_ptr<TAiObjectDetector> CreateOnnxObjectDetector(TOnnxRuntimeApi* ARuntime = nullptr);

// Decides, before any worker starts, whether one file may run on several
// workers: the reason to stay on one worker, or empty. ALog receives the
// check's own log lines.
using TAiWorkerPreflight = std::function<std::string(
    const std::filesystem::path& AModelPath, const std::string& ADirectMLAdapterKey, const TDetectionLogProc& ALog)>;

// The DirectML check: load the runtime on this thread (so workers never race
// to load it), require the DirectML provider, open one DirectML session for
// the model and require that it stayed on DirectML and that the model is not
// RT-DETR (which runs on one GPU worker only).
std::string RunDirectMLWorkerPreflight(TOnnxRuntimeApi& ARuntime, const std::filesystem::path& AModelPath,
                                       const std::string& ADirectMLAdapterKey, const TDetectionLogProc& ALog);

// Contiguous blocks of the candidates for AWorkerCount workers (clamped to
// 1..number of candidates), balanced by estimated frames: the end position
// (exclusive) of each block. Each block holds at least one candidate.
std::vector<int32_t> PartitionWorkerBlocks(const std::vector<int32_t>& AEstimates, int32_t AWorkerCount);

// Timing figures of a frame, an event or a pass.
struct TAiEventProfile {
  int32_t Frames = 0;
  int64_t ReadMs = 0;
  int64_t BitmapMs = 0;
  int64_t LumaMs = 0;
  int64_t PreprocessMs = 0;
  int64_t TensorMs = 0;
  int64_t OrtMs = 0;
  int64_t OutputMetaMs = 0;
  int64_t OutputCopyMs = 0;
  int64_t PostprocessMs = 0;
  int64_t TrackMs = 0;
  int64_t TotalMs = 0;

  void Add(const TAiEventProfile& AOther);
};

// The memory manager's figures in mebibytes: in use, and reserved from the
// system.
struct TAiHeapTotals {
  uint64_t AllocatedMb = 0;
  uint64_t ReservedMb = 0;
};
TAiHeapTotals CaptureHeapTotals();

class TQZAiMotionAnalyzer {
 public:
  // The defaults, then the preprocessing switches of the command line.
  TQZAiMotionAnalyzer();
  TQZAiMotionAnalyzer(const TQZAiMotionAnalyzer&) = delete;
  TQZAiMotionAnalyzer& operator=(const TQZAiMotionAnalyzer&) = delete;

  // True when the pass finished or there was nothing to examine; false on
  // any failure or cancel. Changes AResult in place. Exceptions of the
  // reader or the detector reach the caller. A cancel from before this call
  // is forgotten.
  bool Analyze(TQZMotionAnalysisResult* AResult);
  // Ends the running pass (all its workers included) after the event in
  // hand. Any thread, any time; returns at once.
  void Cancel();
  // A cancel request that the caller owns (a job that may be canceled before
  // the pass starts): read by this analyzer and its workers, never cleared
  // here, so unlike Cancel it also stops a pass that has not started yet.
  // Null: none. The flag must outlive every Analyze call.
  void SetJobCancelFlag(const std::atomic<bool>* AFlag) { FJobCanceled = AFlag; }
  // Why the last Analyze returned false before examining any frame (no
  // source, no model, a model that did not load, a video that did not
  // open); empty otherwise. Such reasons leave the result's ErrorMessage
  // empty.
  const std::string& FailureReason() const { return FFailureReason; }
  // What identifies the bytes of the model the last Analyze loaded, as the
  // identity reader gave it; empty when it loaded none or has no reader.
  const std::string& LoadedModelIdentity() const { return FLoadedModelIdentity; }

  std::vector<int64_t> PlanEventSampleTimes(const TQZMotionEvent* AEvent, const TQZMotionAnalysisResult* AResult) const;
  std::vector<int64_t> PlanEventProbeTimes(const TQZMotionEvent* AEvent, const TQZMotionAnalysisResult* AResult) const;
  std::vector<int64_t> PlanAdaptiveEventSampleTimes(const TQZMotionEvent* AEvent,
                                                    const TQZMotionAnalysisResult* AResult,
                                                    const std::vector<int64_t>& AProbeTimes) const;

  // Expected recognized frames of an event: the weight of the multi-worker
  // balance.
  int32_t EventSampleFrameEstimate(const TQZMotionEvent* AEvent) const;

  // The default detector models, relative to the program folder, in the
  // order they are looked for.
  static const std::vector<std::string>& DefaultModelNames();
  // The first default model that exists beside the program; empty when none.
  static std::filesystem::path FindDefaultModelPath();
  // The first name that is not empty and names an existing file.
  static std::filesystem::path FirstExistingFile(const std::vector<std::filesystem::path>& ANames);

  static TQZDetectedObject MakeDetectedObject(const TObjectDetection& ADetection, int64_t AFrameTimeMs);

  const std::filesystem::path& ModelPath() const { return FModelPath; }
  void SetModelPath(const std::filesystem::path& AValue) { FModelPath = AValue; }
  bool UseDirectML() const { return FUseDirectML; }
  void SetUseDirectML(bool AValue) { FUseDirectML = AValue; }
  const std::string& DirectMLAdapterKey() const { return FDirectMLAdapterKey; }
  void SetDirectMLAdapterKey(const std::string& AValue) { FDirectMLAdapterKey = AValue; }
  int32_t InputSize() const { return FInputSize; }
  void SetInputSize(int32_t AValue) { FInputSize = AValue; }
  float NmsThreshold() const { return FNmsThreshold; }
  void SetNmsThreshold(float AValue) { FNmsThreshold = AValue; }
  int32_t MaxFramesPerEvent() const { return FMaxFramesPerEvent; }
  void SetMaxFramesPerEvent(int32_t AValue) { FMaxFramesPerEvent = AValue; }
  int32_t MinTrackFrames() const { return FMinTrackFrames; }
  void SetMinTrackFrames(int32_t AValue) { FMinTrackFrames = AValue; }
  float MinTrackTravelPercent() const { return FMinTrackTravelPercent; }
  void SetMinTrackTravelPercent(float AValue) { FMinTrackTravelPercent = AValue; }
  float MinTrackObjectTravel() const { return FMinTrackObjectTravel; }
  void SetMinTrackObjectTravel(float AValue) { FMinTrackObjectTravel = AValue; }
  TByteTrackerKind TrackerKind() const { return FTrackerKind; }
  void SetTrackerKind(TByteTrackerKind AValue) { FTrackerKind = AValue; }
  float TrackerHighConfidence() const { return FTrackerHighConfidence; }
  void SetTrackerHighConfidence(float AValue) { FTrackerHighConfidence = AValue; }
  float TrackerLowConfidence() const { return FTrackerLowConfidence; }
  void SetTrackerLowConfidence(float AValue) { FTrackerLowConfidence = AValue; }
  float TrackerIoUThreshold() const { return FTrackerIoUThreshold; }
  void SetTrackerIoUThreshold(float AValue) { FTrackerIoUThreshold = AValue; }
  int32_t TrackerMaxLostMilliseconds() const { return FTrackerMaxLostMilliseconds; }
  void SetTrackerMaxLostMilliseconds(int32_t AValue) { FTrackerMaxLostMilliseconds = AValue; }
  int32_t TrackerMinimumHits() const { return FTrackerMinimumHits; }
  void SetTrackerMinimumHits(int32_t AValue) { FTrackerMinimumHits = AValue; }
  int32_t SamplePaddingMs() const { return FSamplePaddingMs; }
  void SetSamplePaddingMs(int32_t AValue) { FSamplePaddingMs = AValue; }
  bool ReuseAiBuffers() const { return FReuseAiBuffers; }
  void SetReuseAiBuffers(bool AValue) { FReuseAiBuffers = AValue; }
  bool ReuseSwsContext() const { return FReuseSwsContext; }
  void SetReuseSwsContext(bool AValue) { FReuseSwsContext = AValue; }
  TImagePreprocessBackend PreprocessBackend() const { return FPreprocessBackend; }
  void SetPreprocessBackend(TImagePreprocessBackend AValue) { FPreprocessBackend = AValue; }
  bool AllowLegacyPreprocessRetry() const { return FAllowLegacyPreprocessRetry; }
  void SetAllowLegacyPreprocessRetry(bool AValue) { FAllowLegacyPreprocessRetry = AValue; }
  bool RecycleVideoReader() const { return FRecycleVideoReader; }
  void SetRecycleVideoReader(bool AValue) { FRecycleVideoReader = AValue; }
  int32_t WorkerCount() const { return FWorkerCount; }
  void SetWorkerCount(int32_t AValue) { FWorkerCount = AValue; }
  // Passes of other files running beside this one, this one included: their
  // decoders and inferences share the processors.
  void SetPassesAtOnce(int32_t AValue) { FPassesAtOnce = std::max(1, AValue); }
  const TQZAiProgressEvent& OnProgress() const { return FOnProgress; }
  void SetOnProgress(TQZAiProgressEvent AValue) { FOnProgress = std::move(AValue); }

  // Reads what identifies a model file's bytes (empty when it cannot). The
  // pass reads it before and after loading the model and keeps it only when
  // both agree, so the identity is that of the bytes the session loaded; a
  // model replaced meanwhile is loaded again. Unset: no identity is kept.
  // Workers inherit it.
  using TModelIdentityReader = std::function<std::string(const std::filesystem::path& AModel)>;
  void SetModelIdentityReader(TModelIdentityReader AValue) { FModelIdentityReader = std::move(AValue); }

  // Where detectors come from; unset: the ONNX detector. Workers inherit it.
  const TAiDetectorFactory& DetectorFactory() const { return FDetectorFactory; }
  void SetDetectorFactory(TAiDetectorFactory AValue) { FDetectorFactory = std::move(AValue); }
  // The check before several workers start; unset: the DirectML check over
  // the process-wide runtime.
  const TAiWorkerPreflight& WorkerPreflight() const { return FWorkerPreflight; }
  void SetWorkerPreflight(TAiWorkerPreflight AValue) { FWorkerPreflight = std::move(AValue); }

 private:
  friend class TMultiWorkerProgressState;
  struct TPassState;

  // The pass itself. A nested pass (a worker's, or the one-worker fallback)
  // keeps the job's cancel request: only the caller's Analyze forgets an
  // earlier one. AAllowWorkers false keeps it on this thread.
  bool RunPass(TQZMotionAnalysisResult* AResult, bool AAllowWorkers);
  struct TEventExamination;
  // False when the detection of a frame failed. One event in four phases:
  // plan, tracker set-up, a step per planned frame, verdict.
  bool ExamineEvent(TQZMotionAnalysisResult* AResult, TQZMotionEvent* AEvent, TAiObjectDetector& ADetector,
                    TPassState& AState);
  // Clears the event's earlier recognition data and plans its probe frames.
  TEventExamination PlanEvent(TQZMotionAnalysisResult* AResult, TQZMotionEvent* AEvent, TPassState& AState);
  std::unique_ptr<TByteTracker> CreateEventTracker() const;
  // Adds the refinement's frames once the probe frames are taken into the
  // event.
  void RefineEventPlan(TQZMotionAnalysisResult* AResult, TQZMotionEvent* AEvent, TPassState& AState,
                       TEventExamination& AExam);
  // The refinement's times that are not probe times, in the planner's order.
  std::vector<int64_t> RefinementAdditions(const TQZMotionEvent* AEvent, const TQZMotionAnalysisResult* AResult,
                                           const std::vector<int64_t>& AProbeTimes) const;
  // Plans an event's reads with the read-ahead: its probes, and its
  // refinement too when that does not depend on what the probes find.
  // True when the refinement was planned; AAdditions then holds the times
  // it adds to the probes (empty otherwise).
  bool PlanEventReads(const TQZMotionAnalysisResult* AResult, const TQZMotionEvent* AEvent,
                      const TAiReadPosition& APosition, const std::vector<int64_t>& AProbeTimes,
                      std::vector<int64_t>& AAdditions, TPassState& AState);
  // Once the event in hand has all its reads planned: plans those of the
  // next event to examine, so that reading runs on across the events.
  void PlanNextEventReads(const TQZMotionAnalysisResult* AResult, TPassState& AState);
  // Takes the next frame the read-ahead read and detects it, when its
  // picture was not detected before in this event; false when the detection
  // failed. AEnded: nothing more comes (the pass was canceled).
  bool DetectNextFrame(TQZMotionAnalysisResult* AResult, TAiObjectDetector& ADetector, TPassState& AState,
                       TEventExamination& AExam, bool& AEnded);
  struct TFrameFindings;
  // Takes what the frames found into the event in the plan's order, as far
  // as they were read.
  void RecordFrames(TQZMotionEvent* AEvent, TAiObjectDetector& ADetector, TPassState& AState,
                    TEventExamination& AExam);
  void ReportFrameDiagnostics(TAiObjectDetector& ADetector, TPassState& AState, const TEventExamination& AExam,
                              const TFrameFindings& AFindings);
  void TrackEventFrames(TQZMotionEvent* AEvent, TByteTracker& ATracker, TPassState& AState,
                        TEventExamination& AExam);
  // Counts, moving objects, track records and the kept/rejected verdict.
  void DecideEvent(TQZMotionEvent* AEvent, const TByteTracker& ATracker, TPassState& AState,
                   const TEventExamination& AExam);
  void ReportEvent(const TQZMotionEvent* AEvent, const TPassState& AState, const TEventExamination& AExam);
  bool AnalyzeWorkers(TQZMotionAnalysisResult* AResult, int32_t AWorkerCount);
  bool FallbackToOneWorker(TQZMotionAnalysisResult* AResult, const std::string& AReason);
  std::unique_ptr<TQZAiMotionAnalyzer> CreateWorkerAnalyzer() const;
  std::unique_ptr<TAiObjectDetector> CreateDetector() const;
  // Loads the model into the detector and keeps the identity of the bytes
  // it loaded; false (with the reason kept) when it does not load.
  bool LoadModel(TAiObjectDetector& ADetector, const std::filesystem::path& AModel);
  std::filesystem::path EffectiveModelPath() const;
  TAiFramePlanSettings PlanSettings() const;
  bool IsCanceled() const;
  void DoProgress(double AProgress, const std::string& AMessage);
  // Reports the reason as a progress line, keeps it as FailureReason and
  // returns false.
  bool Fail(const std::string& AReason);

  std::filesystem::path FModelPath;
  TModelIdentityReader FModelIdentityReader;
  std::string FLoadedModelIdentity;
  bool FUseDirectML = true;
  std::string FDirectMLAdapterKey;
  int32_t FInputSize = 640;
  float FNmsThreshold = 0.45f;
  int32_t FMaxFramesPerEvent = kAiRecognitionDefaults.MaxFramesPerEvent;
  int32_t FMinTrackFrames = kAiRecognitionDefaults.TrackFrames;
  float FMinTrackTravelPercent = static_cast<float>(kAiRecognitionDefaults.TrackTravelPercent);
  float FMinTrackObjectTravel = AiPercentToFraction(kAiRecognitionDefaults.TrackObjectTravelPercent);
  TByteTrackerKind FTrackerKind = kAiRecognitionDefaults.TrackerKind;
  float FTrackerHighConfidence = AiPercentToFraction(kAiRecognitionDefaults.TrackerHighConfidencePercent);
  float FTrackerLowConfidence = AiPercentToFraction(kAiRecognitionDefaults.TrackerLowConfidencePercent);
  float FTrackerIoUThreshold = AiPercentToFraction(kAiRecognitionDefaults.TrackerIoUPercent);
  int32_t FTrackerMaxLostMilliseconds = kAiRecognitionDefaults.TrackerMaxLostMilliseconds;
  int32_t FTrackerMinimumHits = kAiRecognitionDefaults.TrackerMinHits;
  int32_t FSamplePaddingMs = 400;
  bool FReuseAiBuffers = true;
  bool FReuseSwsContext = false;
  TImagePreprocessBackend FPreprocessBackend = ipbFFmpegRaw;
  bool FAllowLegacyPreprocessRetry = false;
  bool FRecycleVideoReader = false;
  int32_t FWorkerCount = 2;
  // Passes running at once on this machine, this one included: the workers
  // of one job share the cores.
  int32_t FPassesAtOnce = 1;
  // This analyzer's cancel request; a worker also reads its owner's requests
  // and never clears them, so a cancel that comes while a worker is still
  // starting is not lost, and Cancel never has to reach into workers that
  // the clean-up may be freeing.
  std::atomic<bool> FCanceled{false};
  const std::atomic<bool>* FJobCanceled = nullptr;
  const TQZAiMotionAnalyzer* FJobOwner = nullptr;
  TQZAiProgressEvent FOnProgress;
  std::string FFailureReason;
  TAiDetectorFactory FDetectorFactory;
  TAiWorkerPreflight FWorkerPreflight;
};

// Combines the workers' progress, weighted by their estimated frames, into
// the owner's progress; one call at a time.
class TMultiWorkerProgressState {
 public:
  TMultiWorkerProgressState(TQZAiMotionAnalyzer* AOwner, int32_t AWorkerCount, const std::vector<int32_t>& AWeights);
  virtual ~TMultiWorkerProgressState() = default;
  TMultiWorkerProgressState(const TMultiWorkerProgressState&) = delete;
  TMultiWorkerProgressState& operator=(const TMultiWorkerProgressState&) = delete;

  // The owner's OnProgress runs inside the lock.
  void Update(int32_t AWorkerIndex, double AProgress, const std::string& AMessage);

 private:
  TQZAiMotionAnalyzer* FOwner;
  std::mutex FLock;
  int32_t FWorkerCount;
  std::array<double, 4> FProgress{};
  std::array<int32_t, 4> FWeights{};
};

// The OnProgress of one worker analyzer.
class TMultiWorkerProgressBridge {
 public:
  TMultiWorkerProgressBridge(TMultiWorkerProgressState* AState, int32_t AWorkerIndex)
      : FState(AState), FWorkerIndex(AWorkerIndex) {}
  void Progress(TQZAiMotionAnalyzer* Sender, double AProgress, const std::string& AMessage);

 private:
  TMultiWorkerProgressState* FState;
  int32_t FWorkerIndex;
};
