/*
 * Runs object recognition over the motion events of a video and decides, event by event, whether
 * something in it moved. Analyze enters RunPass, which either does the work on its own or hands
 * blocks of events to several worker analyzers through AnalyzeWorkers and merges their results.
 * For each event, planned frame times go to a read-ahead thread, the detector examines the
 * pictures as they arrive, the findings enter the event in plan order, and a tracker fed in time
 * order yields the tracks that settle the event's status. Cancellation is polled between steps and
 * reaches workers through their owner. The last part adapts the ONNX detector to the interface the
 * pass uses and lets the frame conversion run on the reading thread.
 */
#include "ai/QZAiMotionAnalyzer.h"

#include <cxxabi.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "ai/AiGuardedFrameReader.h"
#include "ai/ByteTrack.h"
#include "ai/ByteTrackItem.h"
#include "ai/ImagePreprocessor.h"
#include "ai/OnnxModelRunner.h"
#include "ai/OnnxRuntimeApi.h"
#include "ai/YoloXOnnxDetector.h"
#include "motion/CRNMotionEventFilter.h"
#include "platform/Folders.h"
#include "platform/Numbers.h"
#include "platform/Threading.h"

namespace fs = std::filesystem;

namespace {

// Also the size of the per-worker arrays in TWorkerRun, so a worker count has to be clamped to it
// before it is used as a bound there.
constexpr int32_t kMaxWorkers = 4;
// Per-pass caps of the diagnostic lines.
constexpr int32_t kMaxPreprocessWarnings = 8;
constexpr int32_t kMaxZeroDetectLines = 8;

// A NaN value comes out as low, because both comparisons with it are false and std::max then keeps
// its first argument.
template <typename T>
T ClampTo(T value, T low, T high) {
  return std::max(low, std::min(value, high));
}

double Clamp01(double value) {
  // Written as a negated test because every comparison with NaN is false; value < 0 would let NaN
  // through.
  if (!(value >= 0)) return 0;  // NaN included
  return std::min(value, 1.0);
}

// A directory or a path that cannot be examined counts as not existing, and no exception is
// thrown.
bool IsExistingFile(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// "std::runtime_error" rather than the mangled name.
std::string ExceptionClassName(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // The demangler allocates its result with malloc, so std::free has to release it. If demangling
  // fails, the mangled name is used.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

// Writes the first time plain and each later one with its distance from the one before: 0, 200,
// 500 becomes "0,200(+200),500(+300)".
std::string JoinGapText(const std::vector<int64_t>& times) {
  std::string text;
  for (size_t i = 0; i < times.size(); ++i) {
    if (i == 0) {
      text += crn::Format("%d", times[i]);
    } else {
      text += crn::Format(",%d(+%d)", times[i], times[i] - times[i - 1]);
    }
  }
  return text;
}

}  // namespace

// Sums field by field, so a new timing has to be added here as well or it will be missing from the
// pass totals.
void TAiEventProfile::Add(const TAiEventProfile& AOther) {
  Frames += AOther.Frames;
  ReadMs += AOther.ReadMs;
  BitmapMs += AOther.BitmapMs;
  LumaMs += AOther.LumaMs;
  PreprocessMs += AOther.PreprocessMs;
  TensorMs += AOther.TensorMs;
  OrtMs += AOther.OrtMs;
  OutputMetaMs += AOther.OutputMetaMs;
  OutputCopyMs += AOther.OutputCopyMs;
  PostprocessMs += AOther.PostprocessMs;
  TrackMs += AOther.TrackMs;
  TotalMs += AOther.TotalMs;
}

// The default pair for a detector that converts frames itself: a plain preparer here, and
// DetectPrepared below, which runs the whole detection on the kept frame. A detector that prepares
// more on the reading thread overrides both.
std::unique_ptr<TAiFramePreparer> TAiObjectDetector::CreateFramePreparer() {
  return std::make_unique<TAiFramePreparer>();
}

bool TAiObjectDetector::DetectPrepared(TAiPreparedFrame& AFrame, int64_t AFrameTimeMs,
                                       std::vector<TObjectDetection>& ADetections) {
  return DetectFrame(AFrame.Frame(), AFrameTimeMs, ADetections);
}

TAiHeapTotals CaptureHeapTotals() {
  // Small and medium blocks come from the arenas, large ones are mapped on
  // their own.
  const struct mallinfo2 info = mallinfo2();
  TAiHeapTotals totals;
  // Bytes in use inside the arenas plus the mapped blocks, shifted by 20 bits into whole mebibytes
  // rounded down: 3,500,000 bytes show as 3. The reserved figure below takes the full arena size
  // in place of the used part.
  totals.AllocatedMb = uint64_t(info.uordblks + info.hblkhd) >> 20;
  totals.ReservedMb = uint64_t(info.arena + info.hblkhd) >> 20;
  return totals;
}

// ---- the pass ----

struct TQZAiMotionAnalyzer::TPassState {
  // Counts accepted events only, and is the denominator of the progress.
  int32_t EventTotal = 0;
  // Position among the examined events, while ListPosition is the place in the full event list.
  // With a list of accepted, rejected, accepted, the last event has index 1 here and list position
  // 2.
  int32_t ExaminedIndex = -1;
  int32_t ListPosition = 0;
  // Held by the state, which RunPass creates first, so the reader outlives the detector, the
  // preparer and the reading thread that uses it.
  std::unique_ptr<TAiGuardedFrameReader> Reader;
  // Reads the planned frames for the pass while the detector works; only
  // it touches the reader while it exists.
  TAiFrameReadAhead* ReadAhead = nullptr;
  // Counts planned times that gave no picture; a failed read is skipped and does not end the pass.
  int32_t ReadFailures = 0;
  int32_t RawDetections = 0;
  int32_t MovingObjects = 0;
  int32_t PreprocessWarnings = 0;
  int32_t ZeroDetectLines = 0;
  bool DecodeModeReported = false;
  crn::Stopwatch Watch;
  TAiEventProfile Profile;

  // The first examined event already counts as done.
  double PassProgress() const { return ProgressAt(ExaminedIndex); }
  // With 4 events, index 0 gives 0.25 and index 3 gives 1. An index of -1, before the first event,
  // gives 0.
  double ProgressAt(int32_t AExaminedIndex) const {
    if (EventTotal <= 0 || AExaminedIndex < 0) return 0;
    return Clamp01(double(AExaminedIndex + 1) / EventTotal);
  }

  // The next event's reads, planned while the event in hand is examined:
  // its list position (-1: none), its probe times, and whether its
  // refinement was planned too, with the times it adds.
  int32_t AheadListPosition = -1;
  std::vector<int64_t> AheadProbeTimes;
  bool AheadRefinementPlanned = false;
  std::vector<int64_t> AheadAdditions;
};

// Takes the starting values from the shared switches; CreateWorkerAnalyzer later overwrites them
// with the owner's, so a worker does not depend on the switches still being the same.
TQZAiMotionAnalyzer::TQZAiMotionAnalyzer() {
  const TAiPreprocessSwitches& switches = AiPreprocessSwitches();
  FPreprocessBackend = switches.PreprocessBackend;
  FAllowLegacyPreprocessRetry = switches.AllowLegacyPreprocessRetry;
}

// Only raises a flag, which the pass polls between events and frames. Relaxed order is enough
// because no other data is handed over with it.
void TQZAiMotionAnalyzer::Cancel() { FCanceled.store(true, std::memory_order_relaxed); }

// Combines this object's own flag, a flag supplied by the job and the owner's state. A worker has
// an owner, so the question climbs to the analyzer the user canceled.
bool TQZAiMotionAnalyzer::IsCanceled() const {
  return FCanceled.load(std::memory_order_relaxed) ||
         (FJobCanceled != nullptr && FJobCanceled->load(std::memory_order_relaxed)) ||
         (FJobOwner != nullptr && FJobOwner->IsCanceled());
}

void TQZAiMotionAnalyzer::DoProgress(double AProgress, const std::string& AMessage) {
  if (FOnProgress) FOnProgress(this, Clamp01(AProgress), AMessage);
}

// Returns false so that callers can report and leave in one statement. The reason goes to
// FFailureReason and the progress callback, not into the result's ErrorMessage.
bool TQZAiMotionAnalyzer::Fail(const std::string& AReason) {
  FFailureReason = AReason;
  DoProgress(0, AReason);
  return false;
}

// The planning functions work from this copy of the settings, so probe times, additions and the
// read order are derived from the same values.
TAiFramePlanSettings TQZAiMotionAnalyzer::PlanSettings() const {
  TAiFramePlanSettings settings;
  settings.SamplePaddingMs = FSamplePaddingMs;
  settings.MaxFramesPerEvent = FMaxFramesPerEvent;
  settings.TrackerLowConfidence = FTrackerLowConfidence;
  return settings;
}

std::vector<int64_t> TQZAiMotionAnalyzer::PlanEventSampleTimes(const TQZMotionEvent* AEvent,
                                                               const TQZMotionAnalysisResult* AResult) const {
  return BuildEventSampleTimes(PlanSettings(), AEvent, AResult);
}

std::vector<int64_t> TQZAiMotionAnalyzer::PlanEventProbeTimes(const TQZMotionEvent* AEvent,
                                                              const TQZMotionAnalysisResult* AResult) const {
  return BuildEventProbeTimes(PlanSettings(), AEvent, AResult);
}

std::vector<int64_t> TQZAiMotionAnalyzer::PlanAdaptiveEventSampleTimes(const TQZMotionEvent* AEvent,
                                                                       const TQZMotionAnalysisResult* AResult,
                                                                       const std::vector<int64_t>& AProbeTimes) const {
  return BuildAdaptiveEventSampleTimes(PlanSettings(), AEvent, AResult, AProbeTimes);
}

// The order is the preference, since FirstExistingFile stops at the first hit: with both present,
// yolov8m.onnx is chosen before yolox_s.onnx.
const std::vector<std::string>& TQZAiMotionAnalyzer::DefaultModelNames() {
  static const std::vector<std::string> names = {
      "Models/yolov8m.onnx",         "Models/yolox_s.onnx",  "Models/yolox_m.onnx",    "Models/yolox_tiny.onnx",
      "Models/yolox_nano.onnx",      "Models/coco-yolox_tiny.onnx", "Models/yolox_l.onnx", "Models/yolox_x.onnx",
      "Model/yolox_s.onnx",          "Model/yolox_m.onnx",   "Models/rtdetr_r18.onnx", "Models/rtdetr_r34.onnx",
      "Models/rtdetr_r50.onnx",      "Models/rtdetrv2_s.onnx",
  };
  return names;
}

fs::path TQZAiMotionAnalyzer::FirstExistingFile(const std::vector<fs::path>& ANames) {
  for (const fs::path& name : ANames) {
    if (IsExistingFile(name)) return name;
  }
  return {};
}

// Gives an empty path when no default model exists; RunPass then fails its file check and reports
// that no model was found.
fs::path TQZAiMotionAnalyzer::FindDefaultModelPath() {
  const fs::path folder = crn::DefaultModelSearchFolder();
  std::vector<fs::path> candidates;
  for (const std::string& name : DefaultModelNames()) candidates.push_back(folder / name);
  return FirstExistingFile(candidates);
}

fs::path TQZAiMotionAnalyzer::EffectiveModelPath() const {
  return FModelPath.empty() ? FindDefaultModelPath() : FModelPath;
}

// Copies one detection with neutral track values. TrackId stays -1 until TrackEventFrames writes
// the tracker's answer, and DecideEvent fills in the movement fields after that.
TQZDetectedObject TQZAiMotionAnalyzer::MakeDetectedObject(const TObjectDetection& ADetection, int64_t AFrameTimeMs) {
  TQZDetectedObject object;
  object.ClassId = ADetection.ClassId;
  object.ClassName = ADetection.ClassName;
  object.Confidence = ADetection.Score;
  object.Rect = TRectF{float(ADetection.Rect.Left), float(ADetection.Rect.Top), float(ADetection.Rect.Right),
                       float(ADetection.Rect.Bottom)};
  object.FrameTimeMs = AFrameTimeMs;
  object.TrackId = -1;
  object.TrackFrames = 1;
  object.TrackTravelPixels = 0;
  object.IsMovingTrack = false;
  return object;
}

// An injected factory replaces the ONNX detector; workers receive the same factory, so they build
// the same kind.
std::unique_ptr<TAiObjectDetector> TQZAiMotionAnalyzer::CreateDetector() const {
  return FDetectorFactory ? FDetectorFactory() : CreateOnnxObjectDetector(nullptr);
}

// The entry point for a fresh job: it forgets an earlier Cancel on this object and the earlier
// failure and model identity. A flag supplied by the job or an owner is left alone. Re-runs and
// workers enter RunPass directly to skip this reset.
bool TQZAiMotionAnalyzer::Analyze(TQZMotionAnalysisResult* AResult) {
  FCanceled.store(false, std::memory_order_relaxed);
  FFailureReason.clear();
  FLoadedModelIdentity.clear();
  return RunPass(AResult, true);
}

// Without an identity reader, one successful load is enough. With one, the identity is read before
// and after the load, and the load counts only if both are equal and not empty; an empty identity
// leads to another attempt like a changed one.
bool TQZAiMotionAnalyzer::LoadModel(TAiObjectDetector& ADetector, const fs::path& AModel) {
  if (!FModelIdentityReader) {
    if (ADetector.Load(AModel, FUseDirectML)) return true;
    return Fail(crn::Format("AI model load failed: %s", ADetector.LastError()));
  }
  // A model replaced while the session reads it leaves the two identities
  // apart: which bytes were loaded is then unknown, and it is loaded again.
  constexpr int kLoadAttempts = 3;
  for (int attempt = 0; attempt < kLoadAttempts; ++attempt) {
    const std::string before = FModelIdentityReader(AModel);
    if (!ADetector.Load(AModel, FUseDirectML))
      return Fail(crn::Format("AI model load failed: %s", ADetector.LastError()));
    const std::string after = FModelIdentityReader(AModel);
    if (!before.empty() && before == after) {
      // Set only when the loaded bytes are known; AnalyzeWorkers compares this value across its
      // workers.
      FLoadedModelIdentity = before;
      return true;
    }
  }
  return Fail(crn::Format("AI model load failed: the model file changed while it was loaded: %s", AModel.string()));
}

// AAllowWorkers is false for workers and for the re-run after a failed multi-worker attempt, which
// keeps the pass from dividing itself again. It returns true with nothing to do when there are no
// accepted events, and false on failure or cancellation.
bool TQZAiMotionAnalyzer::RunPass(TQZMotionAnalysisResult* AResult, bool AAllowWorkers) {
  TPassState state;
  state.Watch.Start();
  if (AResult == nullptr) {
    DoProgress(0, "AI pass skipped: no motion result.");
    return false;
  }
  AResult->ErrorMessage.clear();
  AResult->AIProcessingTimeMs = 0;
  // The pass's time is recorded on every way out, exceptions included, and
  // overrides whatever workers recorded.
  struct TTimeRecorder {
    TQZMotionAnalysisResult* Result;
    const crn::Stopwatch& Watch;
    ~TTimeRecorder() { Result->AIProcessingTimeMs = Watch.ElapsedMilliseconds(); }
  } recorder{AResult, state.Watch};

  state.EventTotal = CountMotionAcceptedEvents(AResult);
  if (state.EventTotal == 0) {
    DoProgress(1, "AI pass skipped: no motion events.");
    return true;
  }
  if (!IsExistingFile(AResult->FileName)) {
    return Fail("AI pass failed: source video file is missing.");
  }
  const fs::path model = EffectiveModelPath();
  if (!IsExistingFile(model)) {
    return Fail("AI pass failed: no supported ONNX detector model was found.");
  }
  const int32_t workers = ClampTo(FWorkerCount, 1, kMaxWorkers);
  // Workers are used only with DirectML, at least two requested workers and at least two events;
  // other cases go on below with one detector.
  if (AAllowWorkers && FUseDirectML && workers >= 2 && state.EventTotal >= 2) {
    return AnalyzeWorkers(AResult, workers);
  }

  std::unique_ptr<TAiObjectDetector> detector = CreateDetector();
  TAiDetectorSettings settings;
  settings.InputSize = std::max(32, FInputSize);
  // The detector filters at the tracker's low threshold, not the high one, because ByteTrack uses
  // the weaker boxes too when it continues its tracks. A setting of 0.005 is raised to 0.01.
  settings.ConfidenceThreshold = ClampTo(FTrackerLowConfidence, 0.01f, 0.99f);
  settings.NmsThreshold = FNmsThreshold;
  settings.ReuseBuffers = FReuseAiBuffers;
  settings.PreprocessBackend = FPreprocessBackend;
  settings.AllowLegacyFrameFallback = FAllowLegacyPreprocessRetry;
  settings.DirectMLAdapterKey = FDirectMLAdapterKey;
  // The reading thread below decodes beside every inference.
  const TAiThreadShares shares = RecognitionThreadShares(crn::UsableProcessorCores(), FPassesAtOnce);
  settings.InferenceThreads = shares.InferenceThreads;
  settings.OnLog = [this](const std::string& line) { DoProgress(0, "AI: " + line); };
  detector->Configure(settings);
  DoProgress(0, crn::Format("AI model loading: %s", model.string()));
  // Configure has to come before this: the thread count, adapter key and log callback are handed
  // to the runner there, ahead of the session being created.
  if (!LoadModel(*detector, model)) return false;
  DoProgress(0, crn::Format("AI input size: %dx%d.", detector->InputWidth(), detector->InputHeight()));
  DoProgress(0, crn::Format("AI model adapter: %s; input layout %s.", OnnxModelAdapterKindToText(detector->AdapterKind()),
                            OnnxTensorLayoutToText(detector->ImageLayout())));

  state.Reader = std::make_unique<TAiGuardedFrameReader>(
      fs::path(AResult->FileName), int32_t(AResult->Events().size()), FRecycleVideoReader,
      [this](double progress, const std::string& line) { DoProgress(progress, line); });
  state.Reader->SetDecoderThreads(shares.DecoderThreads);
  DoProgress(0, crn::Format("AI reading: %d decoder threads beside %d inference threads.", shares.DecoderThreads,
                            shares.InferenceThreads));
  if (!state.Reader->OpenAiReader("initial open")) {
    return Fail("AI pass failed: could not open source video.");
  }
  DoProgress(0, crn::Format("AI motion tracking started: %d events, max %d frames/event, detector low %.2f, min moving "
                            "track %d frames, travel %.1f%% bbox, coherence %.0f%%, ByteTrack high %.2f low %.2f IoU "
                            "%.2f max lost %d ms min hits %d, guarded reader lifecycle.",
                            state.EventTotal, std::max(2, FMaxFramesPerEvent), FTrackerLowConfidence,
                            std::max(2, FMinTrackFrames), FMinTrackTravelPercent, FMinTrackObjectTravel * 100.0,
                            FTrackerHighConfidence, FTrackerLowConfidence, FTrackerIoUThreshold,
                            FTrackerMaxLostMilliseconds, FTrackerMinimumHits));

  // Made after the detector: every way out, exceptions included, stops and
  // joins the reading thread before the preparer and the detector go.
  const std::unique_ptr<TAiFramePreparer> preparer = detector->CreateFramePreparer();
  // Holds references to the reader and the preparer, and polls the cancel state from its own
  // thread.
  auto readAhead = std::make_unique<TAiFrameReadAhead>(*state.Reader, *preparer, [this] { return IsCanceled(); });
  state.ReadAhead = readAhead.get();
  const size_t eventCount = AResult->Events().size();
  for (size_t position = 0; position < eventCount; ++position) {
    if (IsCanceled()) break;
    TQZMotionEvent* event = AResult->Events()[position].get();
    // The position still advances over a rejected event, so ListPosition below stays an index into
    // the full list.
    if (event->Status == mesLowMotionRejected) continue;
    state.ListPosition = int32_t(position);
    if (!ExamineEvent(AResult, event, *detector, state)) return false;
  }
  // The reading thread is stopped before the reader's counters are read below, because nothing
  // else may touch the reader while it runs. The raw pointer in the state is cleared first so that
  // it does not dangle.
  state.ReadAhead = nullptr;
  readAhead.reset();

  // Cancellation ends the loops quietly, so it is told apart from completion here. The events
  // examined so far keep their new data, but the result is marked canceled and AiProcessedCount is
  // not set.
  if (IsCanceled()) {
    AResult->ErrorMessage = kAiPassCanceledText;
    DoProgress(double(state.ExaminedIndex + 1) / std::max(1, state.EventTotal), AResult->ErrorMessage);
    return false;
  }
  const TAiEventProfile& p = state.Profile;
  DoProgress(1, crn::Format("AI profile total: frames %d | events %d | read %d ms | bitmap %d ms | luma %d ms | "
                            "preprocess %d ms | tensor %d ms | ort %d ms | output meta %d ms | output copy %d ms | "
                            "postprocess %d ms | track %d ms | total %d ms",
                            p.Frames, state.EventTotal, p.ReadMs, p.BitmapMs, p.LumaMs, p.PreprocessMs, p.TensorMs,
                            p.OrtMs, p.OutputMetaMs, p.OutputCopyMs, p.PostprocessMs, p.TrackMs, p.TotalMs));
  if (state.Reader->RecycleEnabled()) {
    DoProgress(1, crn::Format("AI video reader summary: %d generations; periodic recycle every %d frames or %d "
                              "accepted events.",
                              state.Reader->Generation(), TAiGuardedFrameReader::kRecycleFrames,
                              TAiGuardedFrameReader::kRecycleEvents));
  } else {
    DoProgress(1, crn::Format("AI video reader summary: %d generation; periodic recycle disabled.",
                              state.Reader->Generation()));
  }
  DoProgress(1, crn::Format("AI motion tracking finished: frames %d, green raw objects %d, orange moving objects %d, "
                            "read fails %d, time %d ms.",
                            state.Reader->PassFrameCount(), state.RawDetections, state.MovingObjects,
                            state.ReadFailures, state.Watch.ElapsedMilliseconds()));
  AResult->AiProcessedCount = state.EventTotal;
  return true;
}

// What the detector found on one picture, kept until the picture's turn in
// the plan.
struct TQZAiMotionAnalyzer::TFrameFindings {
  double Seconds = 0;
  std::vector<TObjectDetection> Detections;
  TPreprocessProfile Preprocess;
  TYoloXPostprocessStats Postprocess;
  TLetterboxInfo Letterbox;
};

// One event's examination: its frame plan, what the frames gave and the time
// they took.
struct TQZAiMotionAnalyzer::TEventExamination {
  // Used for the "event 2/5" texts; it counts accepted events, so it can be smaller than the
  // event's place in the list.
  int32_t Number = 0;  // from 1
  int32_t Total = 0;
  std::vector<int64_t> ProbeTimes;
  // Holds just the probes until RefineEventPlan appends the rest. The index in this list is the
  // plan index that reads come back with, so entries are appended and not reordered.
  std::vector<int64_t> FrameTimes;  // the probe times, then the refinement's
  std::vector<int64_t> PlannedAdditions;  // the refinement's, when read with the probes
  // Advances only over plan indexes whose read has arrived, failed reads included. When it reaches
  // the end of FrameTimes, the reads planned for the event have been taken.
  size_t Recorded = 0;              // planned times taken into the event
  TAiReadPosition ReadPosition;     // where the pass stands, for the reader
  bool RefinementRead = false;      // the refinement's reads are planned
  bool Refined = false;
  TAiEventProfile Profile;
  int32_t RawDetections = 0;
  int32_t FramesRead = 0;
  // -1 stands for no picture yet, here and in the next field; the two luma values below use a
  // negative number the same way.
  int64_t LowestTimeMs = -1;
  int64_t HighestTimeMs = -1;
  double FirstLuma = -1.0;
  double LastLuma = -1.0;
  int32_t FrameWidth = 0;
  int32_t FrameHeight = 0;
  // The reads by plan index, as they come (the read-ahead may read a plan in
  // time order), and what was found on each picture, by its time. A picture
  // is detected when it is first read and taken into the event at its first
  // planned time, so the event sees the frames in the plan's order.
  std::map<int32_t, TAiFrameRead> Reads;
  std::map<int64_t, TFrameFindings> Findings;
  // A planned time closer to the previous one than the frame interval finds
  // the same decoded frame again. Handing it to the tracker a second time at
  // the same time would add an observation without movement and make
  // walking objects on low-frame-rate sources look stationary, so each
  // decoded frame is examined once per event.
  std::set<int64_t> ExaminedFrameTimes;

  // One call feeds both totals, so the event line and the pass line in the log add up from the
  // same frames.
  void AddFrameProfile(const TAiEventProfile& AFrame, TPassState& AState) {
    Profile.Add(AFrame);
    AState.Profile.Add(AFrame);
  }
};

// Alternates between taking arrived frames in plan order and fetching one more. The refinement is
// added once the probes are recorded, since it may depend on what they showed. After the loop the
// steps have a fixed order: tracking assigns ids, the decision reads the tracks, and the report
// prints the counts the decision stored. False means the detector failed and the pass has to stop.
bool TQZAiMotionAnalyzer::ExamineEvent(TQZMotionAnalysisResult* AResult, TQZMotionEvent* AEvent,
                                       TAiObjectDetector& ADetector, TPassState& AState) {
  TEventExamination exam = PlanEvent(AResult, AEvent, AState);
  std::unique_ptr<TByteTracker> tracker = CreateEventTracker();
  for (;;) {
    RecordFrames(AEvent, ADetector, AState, exam);
    if (!exam.Refined && exam.Recorded >= exam.ProbeTimes.size()) {
      RefineEventPlan(AResult, AEvent, AState, exam);
      // Goes back to RecordFrames first: if the refinement was read in the same sweep as the
      // probes, some of its frames may already be waiting in Reads.
      continue;
    }
    if (exam.Recorded >= exam.FrameTimes.size()) break;
    if (IsCanceled()) break;
    bool ended = false;
    // A failed detection returns at once and leaves the event without a decision. An ended
    // read-ahead leaves the loop, and the frames gathered until then are still tracked.
    if (!DetectNextFrame(AResult, ADetector, AState, exam, ended)) return false;
    if (ended) break;
  }
  TrackEventFrames(AEvent, *tracker, AState, exam);
  DecideEvent(AEvent, *tracker, AState, exam);
  tracker.reset();
  ReportEvent(AEvent, AState, exam);
  return true;
}

// Moves the pass on to this event, clears its old recognition data and settles its probe times,
// either from the plan made ahead or by planning now. It has to run exactly once for each examined
// event, because it advances ExaminedIndex.
TQZAiMotionAnalyzer::TEventExamination TQZAiMotionAnalyzer::PlanEvent(TQZMotionAnalysisResult* AResult,
                                                                       TQZMotionEvent* AEvent, TPassState& AState) {
  AState.ExaminedIndex += 1;
  TEventExamination exam;
  exam.Number = AState.ExaminedIndex + 1;
  exam.Total = AState.EventTotal;
  exam.FrameWidth = AResult->Width;
  exam.FrameHeight = AResult->Height;

  // Earlier recognition data of the event is replaced.
  AEvent->Objects().clear();
  AEvent->AIFrames().clear();
  AEvent->AITracks().clear();
  AEvent->HasAIObjects = false;
  AEvent->HasAIDetections = false;
  AEvent->AIDetectionCount = 0;
  AEvent->AIMovingObjectCount = 0;
  AEvent->AIMovingObservationCount = 0;
  AEvent->AIObservationCount = 0;
  AEvent->AIUniqueTrackCount = 0;
  AEvent->AIStationaryTrackCount = 0;
  AEvent->AIMovingTrackCount = 0;

  exam.ReadPosition = TAiReadPosition{AState.ExaminedIndex, AState.ListPosition, AState.PassProgress()};
  // If the plan was made ahead, its reads are already queued; planning the event again would queue
  // them twice.
  if (AState.AheadListPosition == AState.ListPosition) {
    // Planned while the previous event was examined.
    exam.ProbeTimes = std::move(AState.AheadProbeTimes);
    exam.RefinementRead = AState.AheadRefinementPlanned;
    exam.PlannedAdditions = std::move(AState.AheadAdditions);
    // Marks the stored plan as used, since its vectors have been moved from.
    AState.AheadListPosition = -1;
  } else {
    exam.ProbeTimes = PlanEventProbeTimes(AEvent, AResult);
    exam.RefinementRead =
        PlanEventReads(AResult, AEvent, exam.ReadPosition, exam.ProbeTimes, exam.PlannedAdditions, AState);
  }
  exam.FrameTimes = exam.ProbeTimes;
  // The next event may be queued only when this event's reads are complete. DetectNextFrame files
  // whatever arrives under the event in hand, so a refinement queued behind the next event's
  // probes would mix the two.
  if (exam.RefinementRead) PlanNextEventReads(AResult, AState);
  DoProgress(AState.PassProgress(),
             crn::Format("AI adaptive probe: event %d/%d | duration %d ms | probe frames %d | pts/gaps %s",
                         exam.Number, exam.Total, AEvent->DurationMs(), exam.ProbeTimes.size(),
                         JoinGapText(exam.ProbeTimes)));
  return exam;
}

// Builds a new tracker for each event, so no track carries over from one event to another.
std::unique_ptr<TByteTracker> TQZAiMotionAnalyzer::CreateEventTracker() const {
  auto tracker = std::make_unique<TByteTracker>();
  const float high = ClampTo(FTrackerHighConfidence, 0.01f, 0.99f);
  const int32_t maxLost = ClampTo(FTrackerMaxLostMilliseconds, 2000, 60000);
  tracker->SetHighConfidenceThreshold(high);
  // The upper bound is the clamped high threshold, so low never exceeds high: settings of 0.7 low
  // and 0.5 high give 0.5 for both.
  tracker->SetLowConfidenceThreshold(ClampTo(FTrackerLowConfidence, 0.0f, high));
  tracker->SetIoUThreshold(ClampTo(FTrackerIoUThreshold, 0.0f, 1.0f));
  tracker->SetMaxLostMilliseconds(maxLost);
  tracker->SetMinimumHits(ClampTo(FTrackerMinimumHits, 1, 100));
  // The hard gap is at least as long as the lost time: a maximum of 2000 ms gives 5000, and one of
  // 8000 ms gives 8000.
  tracker->SetHardGapMilliseconds(std::max(maxLost, 5000));
  return tracker;
}

// Appends the refinement times to the plan. If they were not read with the probes, they are
// computed now, when the probe frames are already in the event, and queued here.
void TQZAiMotionAnalyzer::RefineEventPlan(TQZMotionAnalysisResult* AResult, TQZMotionEvent* AEvent,
                                          TPassState& AState, TEventExamination& AExam) {
  // Read with the probes: the same times, as they were planned.
  const std::vector<int64_t> added =
      AExam.RefinementRead ? AExam.PlannedAdditions : RefinementAdditions(AEvent, AResult, AExam.ProbeTimes);
  AExam.FrameTimes.insert(AExam.FrameTimes.end(), added.begin(), added.end());
  AExam.Refined = true;
  if (!AExam.RefinementRead) {
    // The last argument numbers the new reads after the probes: with 5 probes the additions get
    // indexes 5, 6 and on, which match their places in FrameTimes.
    AState.ReadAhead->Plan(AExam.ReadPosition, added, int32_t(AExam.ProbeTimes.size()));
    AExam.RefinementRead = true;
    PlanNextEventReads(AResult, AState);
  }
  DoProgress(AState.PassProgress(),
             crn::Format("AI adaptive refinement: event %d/%d | probe %d | added %d | final %d/%d frames",
                         AExam.Number, AExam.Total, AExam.ProbeTimes.size(), added.size(), AExam.FrameTimes.size(),
                         std::min(120, std::max(2, FMaxFramesPerEvent))));
}

// The adaptive plan can contain probe times again; those are dropped so that no planned time is
// read twice. Probes 0, 1000 and an adaptive plan of 0, 500, 1000 leave only 500.
std::vector<int64_t> TQZAiMotionAnalyzer::RefinementAdditions(const TQZMotionEvent* AEvent,
                                                              const TQZMotionAnalysisResult* AResult,
                                                              const std::vector<int64_t>& AProbeTimes) const {
  const std::set<int64_t> probeSet(AProbeTimes.begin(), AProbeTimes.end());
  std::vector<int64_t> added;
  for (int64_t t : PlanAdaptiveEventSampleTimes(AEvent, AResult, AProbeTimes)) {
    if (probeSet.count(t) == 0) added.push_back(t);
  }
  return added;
}

// Queues the reads of one event and tells whether that covers the whole plan. If the adaptive plan
// depends on recognized frames, only the probes are queued, the additions stay empty and
// RefineEventPlan finishes the job later.
bool TQZAiMotionAnalyzer::PlanEventReads(const TQZMotionAnalysisResult* AResult, const TQZMotionEvent* AEvent,
                                         const TAiReadPosition& APosition, const std::vector<int64_t>& AProbeTimes,
                                         std::vector<int64_t>& AAdditions, TPassState& AState) {
  AAdditions.clear();
  if (AdaptivePlanReadsRecognizedFrames(PlanSettings(), AEvent, AResult, AProbeTimes)) {
    AState.ReadAhead->Plan(APosition, AProbeTimes);
    return false;
  }
  // The whole plan is known: the probes and the refinement between them are
  // read in one sweep in time order, not a sweep for each, and detected as
  // they come while the sweep goes on; the event still takes them in the
  // plan's order.
  std::vector<int64_t> times = AProbeTimes;
  AAdditions = RefinementAdditions(AEvent, AResult, AProbeTimes);
  times.insert(times.end(), AAdditions.begin(), AAdditions.end());
  // For probes 0, 1000, 2000 and additions 500, 1500 the indexes follow this list, so 500 has
  // index 3. It is read right after 0, then waits in Reads until indexes 1 and 2 have been
  // recorded.
  AState.ReadAhead->Plan(APosition, times, 0, true);
  return true;
}

// Keeps the reading thread busy with the next accepted event while the detector finishes the
// current one. It plans one event ahead and no more. If no accepted event follows,
// AheadListPosition stays -1.
void TQZAiMotionAnalyzer::PlanNextEventReads(const TQZMotionAnalysisResult* AResult, TPassState& AState) {
  const auto& events = AResult->Events();
  for (size_t position = size_t(AState.ListPosition) + 1; position < events.size(); ++position) {
    const TQZMotionEvent* event = events[position].get();
    if (event->Status == mesLowMotionRejected) continue;
    // The probe plan reads nothing of the event's earlier recognition data,
    // which is cleared only when the event is taken up.
    const int32_t index = AState.ExaminedIndex + 1;
    const TAiReadPosition next{index, int32_t(position), AState.ProgressAt(index)};
    AState.AheadProbeTimes = PlanEventProbeTimes(event, AResult);
    AState.AheadRefinementPlanned =
        PlanEventReads(AResult, event, next, AState.AheadProbeTimes, AState.AheadAdditions, AState);
    // PlanEvent compares this position with its own to recognize the stored plan.
    AState.AheadListPosition = int32_t(position);
    return;
  }
}

// Takes one read and, if it brought a picture without pending findings, runs the detector on it.
// The result is stored by plan index and by time for RecordFrames to pick up. False means the
// detector failed; the end of the reading is reported through AEnded with a true result.
bool TQZAiMotionAnalyzer::DetectNextFrame(TQZMotionAnalysisResult* AResult, TAiObjectDetector& ADetector,
                                          TPassState& AState, TEventExamination& AExam, bool& AEnded) {
  TAiEventProfile frameProfile;
  // Started before the wait for the next read, so TotalMs includes time spent waiting for the
  // reading thread, while ReadMs is what the reader itself measured.
  const crn::Stopwatch frameWatch = crn::Stopwatch::StartNew();
  TAiFrameRead read;
  // False only once the pass was canceled.
  AEnded = !AState.ReadAhead->Next(read);
  if (AEnded) return true;
  // Messages of the reading thread travel with the read and are reported here, on the thread that
  // runs the pass.
  for (const auto& [progress, line] : read.Lines) DoProgress(progress, line);
  read.Lines.clear();
  frameProfile.ReadMs = read.ReadMs;
  std::unique_ptr<TAiPreparedFrame> prepared = std::move(read.Prepared);
  // A second read of a picture whose findings are still pending is not detected again; both
  // planned times then refer to the same findings.
  const bool detect = read.Ok && prepared && AExam.Findings.count(read.TimeMs) == 0;
  if (detect) {
    TFrameFindings findings;
    findings.Seconds = read.Seconds;
    if (!ADetector.DetectPrepared(*prepared, read.TimeMs, findings.Detections)) {
      AResult->ErrorMessage = crn::Format("AI detection failed: %s", ADetector.LastError());
      DoProgress(AState.PassProgress(), AResult->ErrorMessage);
      return false;
    }
    // The detector keeps these values for its latest frame only, so they are copied before the
    // next detection overwrites them.
    findings.Preprocess = ADetector.LastPreprocessProfile();
    findings.Postprocess = ADetector.LastPostprocessStats();
    findings.Letterbox = ADetector.LastLetterbox();
    frameProfile.BitmapMs = findings.Preprocess.SwsScaleMs;
    frameProfile.PreprocessMs = findings.Preprocess.TotalMs;
    // Null for a detector without inference timings; the four fields then stay at zero.
    if (const TInferenceProfile* inference = ADetector.LastInferenceProfile()) {
      frameProfile.TensorMs = inference->CreateInputTensorMs;
      frameProfile.OrtMs = inference->OrtRunMs;
      frameProfile.OutputMetaMs = inference->ReadOutputMetadataMs;
      frameProfile.OutputCopyMs = inference->CopyOutputMs;
    }
    frameProfile.PostprocessMs = findings.Postprocess.TotalMs;
    frameProfile.Frames = 1;
    AExam.Findings.emplace(read.TimeMs, std::move(findings));
  }
  // The buffers go back as soon as detection is over, so the reading thread can fill them again
  // while this frame waits for its turn. Findings therefore hold no reference into them.
  AState.ReadAhead->Recycle(std::move(prepared));
  AExam.Reads.emplace(read.PlanIndex, std::move(read));
  frameProfile.TotalMs = frameWatch.ElapsedMilliseconds();
  AExam.AddFrameProfile(frameProfile, AState);
  return true;
}

// Takes arrived reads into the event strictly by plan index and stops at the first gap. A frame
// read early, out of plan order, waits until those before it have been recorded, so the event sees
// the same sequence whatever the reading order was.
void TQZAiMotionAnalyzer::RecordFrames(TQZMotionEvent* AEvent, TAiObjectDetector& ADetector, TPassState& AState,
                                       TEventExamination& AExam) {
  for (; AExam.Recorded < AExam.FrameTimes.size(); ++AExam.Recorded) {
    const auto it = AExam.Reads.find(int32_t(AExam.Recorded));
    if (it == AExam.Reads.end()) return;
    const TAiFrameRead read = std::move(it->second);
    AExam.Reads.erase(it);
    if (!read.Ok) {
      AState.ReadFailures += 1;
      // The loop step still counts this index as recorded; without that, one failed read would
      // hold up the event.
      continue;
    }
    AExam.FrameWidth = read.Width;
    AExam.FrameHeight = read.Height;
    AExam.FramesRead += 1;
    const int64_t frameTimeMs = read.TimeMs;
    if (AExam.LowestTimeMs < 0 || frameTimeMs < AExam.LowestTimeMs) AExam.LowestTimeMs = frameTimeMs;
    if (AExam.HighestTimeMs < 0 || frameTimeMs > AExam.HighestTimeMs) AExam.HighestTimeMs = frameTimeMs;
    const auto found = AExam.Findings.find(frameTimeMs);
    // A picture is entered once: a repeated time is caught by the set, and a read without findings
    // is left out. The insertion runs only when findings exist, so a time without them is not
    // marked as examined.
    if (found == AExam.Findings.end() || !AExam.ExaminedFrameTimes.insert(frameTimeMs).second) continue;
    const TFrameFindings& findings = found->second;
    if (AExam.FirstLuma < 0) AExam.FirstLuma = findings.Preprocess.ContentLuma;
    AExam.LastLuma = findings.Preprocess.ContentLuma;
    ReportFrameDiagnostics(ADetector, AState, AExam, findings);

    // Frames without detections are kept too: the tracker ages its tracks
    // on them.
    TQZAIFrameDetections* recognized = AEvent->AddAIFrame(frameTimeMs, AExam.FrameWidth, AExam.FrameHeight);
    for (const TObjectDetection& detection : findings.Detections) {
      const TRectF rect{float(detection.Rect.Left), float(detection.Rect.Top), float(detection.Rect.Right),
                        float(detection.Rect.Bottom)};
      // A box that fails the check never reaches the tracker or the counts, but its frame stays in
      // the event.
      if (!IsValidRectF(rect)) continue;
      recognized->Detections().push_back(MakeDetectedObject(detection, frameTimeMs));
      AExam.RawDetections += 1;
      AState.RawDetections += 1;
    }
    // Comes last because findings above is a reference into this entry.
    AExam.Findings.erase(found);
  }
}

// Writes up to three kinds of diagnostic line for one frame. The counters sit in the pass state,
// so the limits hold for the pass as a whole and not for each event.
void TQZAiMotionAnalyzer::ReportFrameDiagnostics(TAiObjectDetector& ADetector, TPassState& AState,
                                                 const TEventExamination& AExam,
                                                 const TFrameFindings& AFindings) {
  const TPreprocessProfile& preprocess = AFindings.Preprocess;
  const TYoloXPostprocessStats& postprocess = AFindings.Postprocess;
  const std::vector<TObjectDetection>& detections = AFindings.Detections;
  if (preprocess.TensorLooksLikePadding && AState.PreprocessWarnings < kMaxPreprocessWarnings) {
    AState.PreprocessWarnings += 1;
    const TLetterboxInfo& letterbox = AFindings.Letterbox;
    DoProgress(AState.PassProgress(),
               crn::Format("AI preprocessing warning: tensor is near padding only | frame %dx%d -> input %dx%d "
                           "resized %dx%d pad %.0f/%.0f | range %.3f..%.3f mean %.3f meanBGR %.3f/%.3f/%.3f | "
                           "image pixels %d non-padding %d",
                           AExam.FrameWidth, AExam.FrameHeight, letterbox.InputWidth, letterbox.InputHeight,
                           letterbox.ResizedWidth, letterbox.ResizedHeight, letterbox.PadX, letterbox.PadY,
                           preprocess.TensorMin, preprocess.TensorMax, preprocess.TensorMean, preprocess.TensorMeanB,
                           preprocess.TensorMeanG, preprocess.TensorMeanR, preprocess.ImagePixelsWritten,
                           preprocess.ImagePixelsDifferentFromPadding));
  }
  // The decode mode exists only for this adapter kind; other models show the adapter's name in its
  // place.
  const bool yolox = ADetector.AdapterKind() == omakYoloX;
  // Waits for a frame with detections and a settled mode, and reports it once in a pass.
  if (yolox && !AState.DecodeModeReported && !detections.empty() && postprocess.DecodeModeUsed != ydmAuto) {
    AState.DecodeModeReported = true;
    DoProgress(AState.PassProgress(), crn::Format("AI decode mode observed: %s (auto kept)",
                                                  YoloXDecodeModeToText(postprocess.DecodeModeUsed)));
  }
  if (detections.empty() && AState.ZeroDetectLines < kMaxZeroDetectLines) {
    AState.ZeroDetectLines += 1;
    const std::string mode = yolox ? YoloXDecodeModeToText(postprocess.DecodeModeUsed)
                                   : OnnxModelAdapterKindToText(ADetector.AdapterKind());
    DoProgress(AState.PassProgress(),
               crn::Format("AI zero-detect stats: event %d frame %.3f sec | frame %dx%d | mode %s | tensor range "
                           "%.1f..%.1f mean %.1f meanBGR %.1f/%.1f/%.1f | max obj %.3f cls %.3f final %.3f class "
                           "%d | conf %d class %d nms %d",
                           AState.ListPosition + 1, AFindings.Seconds, AExam.FrameWidth, AExam.FrameHeight, mode,
                           preprocess.TensorMin, preprocess.TensorMax, preprocess.TensorMean, preprocess.TensorMeanB,
                           preprocess.TensorMeanG, preprocess.TensorMeanR, postprocess.MaxObjectness,
                           postprocess.MaxClassScore, postprocess.MaxFinalScore, postprocess.MaxFinalClassId,
                           postprocess.CandidatesAfterConfidence, postprocess.CandidatesAfterClassFilter,
                           postprocess.DetectionsAfterNms));
  }
}

// Feeds the event's frames to the tracker and writes the returned track ids back into the
// detections. Frames without objects are passed as empty input.
void TQZAiMotionAnalyzer::TrackEventFrames(TQZMotionEvent* AEvent, TByteTracker& ATracker, TPassState& AState,
                                           TEventExamination& AExam) {
  // Tracking sees the frames in time order, whatever order they were
  // planned and detected in.
  TQZAIFrameList& frames = AEvent->AIFrames();
  // The refinement frames were appended after the probes, so the list can run 0, 1000, 500.
  // Sorting puts them in time order before the first Update.
  std::stable_sort(frames.begin(), frames.end(),
                   [](const std::unique_ptr<TQZAIFrameDetections>& a, const std::unique_ptr<TQZAIFrameDetections>& b) {
                     return a->FrameTimeMs < b->FrameTimeMs;
                   });
  const crn::Stopwatch trackWatch = crn::Stopwatch::StartNew();
  std::vector<TByteTrackDetection> input;
  for (const std::unique_ptr<TQZAIFrameDetections>& recognized : frames) {
    TQZDetectedObjectList& objects = recognized->Detections();
    input.clear();
    for (const TQZDetectedObject& object : objects) {
      input.push_back(TByteTrackDetection{object.ClassId, object.ClassName, object.Confidence, object.Rect});
    }
    const std::vector<TByteTrackAssignment> assignments = ATracker.Update(input, recognized->FrameTimeMs);
    // Assignments match the input by position, so objects must not be reordered or filtered
    // between building the input and this line.
    for (size_t j = 0; j < objects.size() && j < assignments.size(); ++j) objects[j].TrackId = assignments[j].TrackId;
  }
  const int64_t trackMs = trackWatch.ElapsedMilliseconds();
  // Tracking runs after the per-frame timings were added, so its time is added here to both the
  // event and the pass.
  AExam.Profile.TrackMs += trackMs;
  AExam.Profile.TotalMs += trackMs;
  AState.Profile.TrackMs += trackMs;
  AState.Profile.TotalMs += trackMs;
}

// Turns the tracks into counts, objects and the final status. A track counts as confirmed from
// minimumHits observations on, and as a moving object only if it is confirmed and also passes
// isMoving. One moving object is enough to keep the event; an event without frames or tracks is
// rejected.
void TQZAiMotionAnalyzer::DecideEvent(TQZMotionEvent* AEvent, const TByteTracker& ATracker, TPassState& AState,
                                      const TEventExamination& AExam) {
  const int32_t frameWidth = AExam.FrameWidth;
  const int32_t frameHeight = AExam.FrameHeight;
  AEvent->AIDetectionCount = AExam.RawDetections;
  AEvent->AIObservationCount = AExam.RawDetections;
  const int32_t minimumHits = std::max(1, FTrackerMinimumHits);
  int32_t confirmed = 0;
  for (int32_t i = 0; i < ATracker.TrackCount(); ++i) {
    if (ATracker.GetTrack(i).ObservationCount() >= minimumHits) confirmed += 1;
  }
  AEvent->AIUniqueTrackCount = confirmed;
  AEvent->HasAIDetections = AExam.RawDetections > 0;

  // The thresholds are bound in one place, so the objects, the track records and the marks on
  // single detections are judged by the same rule.
  auto isMoving = [&](const TByteTrackItem& track) {
    return track.IsMoving(frameWidth, frameHeight, FMinTrackFrames, FMinTrackTravelPercent, FMinTrackObjectTravel);
  };
  int32_t moving = 0;
  for (int32_t i = 0; i < ATracker.TrackCount(); ++i) {
    const TByteTrackItem& track = ATracker.GetTrack(i);
    if (track.ObservationCount() < minimumHits || !isMoving(track)) continue;
    TQZDetectedObject object;
    object.ClassId = track.ClassId();
    object.ClassName = track.ObjectClassName();
    object.Confidence = track.LastScore();
    // The object describes the track's latest state: its last box, score and time, not its best
    // ones.
    object.Rect = track.LastRect();
    object.FrameTimeMs = track.LastFrameTimeMs();
    object.TrackId = track.TrackId();
    object.TrackFrames = track.ObservationCount();
    object.TrackTravelPixels = float(track.PathTravelPixels());
    object.IsMovingTrack = true;
    AEvent->AddObject(object);
    moving += 1;
  }
  AEvent->AIMovingTrackCount = moving;
  // Moving tracks are a subset of the confirmed ones, so 5 confirmed with 2 moving leave 3
  // stationary.
  AEvent->AIStationaryTrackCount = std::max(0, confirmed - moving);
  AState.MovingObjects += moving;

  // Records every track, those below minimumHits included, so this list can be longer than
  // AIUniqueTrackCount.
  for (int32_t i = 0; i < ATracker.TrackCount(); ++i) {
    const TByteTrackItem& track = ATracker.GetTrack(i);
    auto info = std::make_unique<TQZAITrackInfo>();
    info->TrackId = track.TrackId();
    info->ClassId = track.ClassId();
    info->ClassName = track.ObjectClassName();
    info->FirstFrameTimeMs = track.FirstFrameTimeMs();
    info->LastFrameTimeMs = track.LastFrameTimeMs();
    info->ObservationCount = track.ObservationCount();
    info->FirstRect = track.FirstRect();
    info->LastRect = track.LastRect();
    info->PathTravelPixels = float(track.PathTravelPixels());
    info->NetDisplacementPixels = float(track.NetDisplacementPixels());
    // Path length in units of the longer frame side: 192 pixels in a 1920x1080 frame give 0.1. The
    // inner maximum avoids a division by zero when the size is unknown.
    info->PathTravelFrameRatio = float(track.PathTravelPixels() / std::max(1, std::max(frameWidth, frameHeight)));
    const TRectF& first = track.FirstRect();
    const double w = std::max(0.0, double(first.Right) - first.Left);
    const double h = std::max(0.0, double(first.Bottom) - first.Top);
    // Displacement in units of the first box's diagonal: a 30x40 box has a diagonal of 50, so
    // moving 100 pixels gives 2. A diagonal below 1 counts as 1.
    info->NetDisplacementObjectRatio = float(track.NetDisplacementPixels() / std::max(1.0, std::sqrt(w * w + h * h)));
    info->HeightChangePercent = float(track.HeightChangePercent());
    info->AreaChangePercent = float(track.AreaChangePercent());
    info->DepthMoving = track.IsDepthMoving(FMinTrackFrames, FMinTrackTravelPercent);
    info->IsMoving = isMoving(track);
    info->State = ByteTrackStateToText(track.State());
    info->RepresentativeConfidence = track.RepresentativeScore();
    AEvent->AITracks().push_back(std::move(info));
  }

  int32_t movingObservations = 0;
  for (const std::unique_ptr<TQZAIFrameDetections>& recognized : AEvent->AIFrames()) {
    for (TQZDetectedObject& object : recognized->Detections()) {
      // Detections that got no track, with an id of -1 for example, keep the neutral values from
      // MakeDetectedObject.
      const TByteTrackItem* track = ATracker.TrackById(object.TrackId);
      if (track == nullptr) continue;
      object.TrackFrames = track->ObservationCount();
      object.TrackTravelPixels = float(track->PathTravelPixels());
      object.IsMovingTrack = isMoving(*track);
      if (object.IsMovingTrack) movingObservations += 1;
    }
  }
  AEvent->AIMovingObjectCount = moving;
  AEvent->AIMovingObservationCount = movingObservations;
  AEvent->Status = moving >= 1 ? mesKept : mesAIRejected;
}

// Writes the timing line and the result line of one event. The latter moves the progress to
// number/total, so the second of 4 events reports 0.5.
void TQZAiMotionAnalyzer::ReportEvent(const TQZMotionEvent* AEvent, const TPassState& AState,
                                      const TEventExamination& AExam) {
  const int32_t number = AExam.Number;
  const int32_t total = AExam.Total;
  const TAiEventProfile& p = AExam.Profile;
  DoProgress(AState.PassProgress(),
             crn::Format("AI profile event: %d/%d | frames %d/%d | read %d ms | bitmap %d ms | luma %d ms | "
                         "preprocess %d ms | tensor %d ms | ort %d ms | output meta %d ms | output copy %d ms | "
                         "postprocess %d ms | track %d ms | total %d ms",
                         number, total, p.Frames, AExam.FrameTimes.size(), p.ReadMs, p.BitmapMs, p.LumaMs,
                         p.PreprocessMs, p.TensorMs, p.OrtMs, p.OutputMetaMs, p.OutputCopyMs, p.PostprocessMs,
                         p.TrackMs, p.TotalMs));
  // The sentinel -1 means no picture was read; with pictures the range is shown in seconds, so
  // 1500 ms prints as 1.500.
  const std::string timeText = AExam.LowestTimeMs < 0 ? std::string(" | pts none")
                                                      : crn::Format(" | pts %.3f-%.3f", AExam.LowestTimeMs / 1000.0,
                                                                    AExam.HighestTimeMs / 1000.0);
  const std::string lumaText = AExam.FirstLuma < 0 ? std::string(" | luma none")
                                                   : crn::Format(" | luma %.0f-%.0f", AExam.FirstLuma, AExam.LastLuma);
  DoProgress(double(number) / std::max(1, total),
             crn::Format("AI %.1f%% | event %d/%d %.3f-%.3f sec%s%s | frames %d/%d | green %d | orange %d | total raw "
                         "%d | read fails %d",
                         number * 100.0 / std::max(1, total), number, total, AEvent->StartTimeMs / 1000.0,
                         AEvent->EndTimeMs / 1000.0, timeText, lumaText, AExam.FramesRead, AExam.FrameTimes.size(),
                         AExam.RawDetections, AEvent->AIMovingTrackCount, AState.RawDetections, AState.ReadFailures));
}

// ---- several workers ----

int32_t TQZAiMotionAnalyzer::EventSampleFrameEstimate(const TQZMotionEvent* AEvent) const {
  if (AEvent == nullptr) return 0;
  const int64_t span = std::max<int64_t>(0, AEvent->DurationMs() + 2 * int64_t(std::max(0, FSamplePaddingMs)));
  const int32_t budget = std::max(2, FMaxFramesPerEvent);
  if (span > 5000) return std::min(budget, 120);
  return int32_t(std::min<int64_t>(budget, std::max<int64_t>(2, span / 200 + 1)));
}

// Cuts the events into consecutive blocks of similar cost and returns the exclusive end of each.
// Every block aims at a cumulative target, so an early block that came out too big is balanced by
// later ones. Estimates 30, 10, 10, 10 for two workers have a target of 30: the first block takes
// one event and the ends are 1 and 4. There are never more blocks than events, and no events give
// an empty list.
std::vector<int32_t> PartitionWorkerBlocks(const std::vector<int32_t>& AEstimates, int32_t AWorkerCount) {
  const int32_t count = int32_t(AEstimates.size());
  const int32_t n = std::min(ClampTo(AWorkerCount, 1, kMaxWorkers), count);
  std::vector<int32_t> ends;
  if (n <= 0) return ends;
  int64_t total = 0;
  for (int32_t e : AEstimates) total += e;
  int32_t start = 0;
  int64_t assigned = 0;
  for (int32_t w = 0; w < n; ++w) {
    int32_t end = start;
    if (w == n - 1) {
      // The last block takes what is left, so rounding in the targets cannot lose an event.
      end = count;
    } else {
      // Each later worker keeps at least one event; the first event of a
      // block is always taken, and a tie takes the event.
      const int64_t target = total * (w + 1) / n;
      // With 3 events and 2 workers the first limit is 3 - 2 + 1 = 2, which leaves one event for
      // the second worker.
      const int32_t limit = count - (n - w) + 1;
      while (end < limit) {
        const int64_t e = AEstimates[size_t(end)];
        // Stops when one more event would move the sum farther from the target. Estimates 10, 10,
        // 10 for two workers have a target of 15; after the first event both choices are 5 away,
        // so the second is taken and the ends are 2 and 3.
        if (end > start && std::llabs(assigned + e - target) > std::llabs(assigned - target)) break;
        assigned += e;
        end += 1;
      }
      if (end == start) {
        assigned += AEstimates[size_t(end)];
        end += 1;
      }
    }
    ends.push_back(end);
    start = end;
  }
  return ends;
}

// Returns an empty text if several GPU workers may start, or the reason against it. The checks go
// from the cheap ones, loading the runtime and looking for the DirectML export, to a real session
// with the model. The trial runner is destroyed on return, before any worker opens its own
// session.
std::string RunDirectMLWorkerPreflight(TOnnxRuntimeApi& ARuntime, const fs::path& AModelPath,
                                       const std::string& ADirectMLAdapterKey, const TDetectionLogProc& ALog) {
  std::string loadError;
  if (!ARuntime.Load({}, loadError)) return "runtime preload failed: " + loadError;
  if (!ARuntime.DirectMLAvailable()) return "loaded ONNX Runtime has no DirectML provider API";
  TOnnxModelRunner runner(ARuntime);
  runner.SetDirectMLAdapterKey(ADirectMLAdapterKey);
  runner.SetOnLog(ALog);
  if (!runner.LoadModel(AModelPath, true)) return "DML session preflight failed: " + runner.LastError();
  // A successful load does not prove that the GPU is used, since the runner can end up on another
  // provider; only its reported provider settles that.
  if (runner.ExecutionProvider() != oepDirectML) {
    return "DML session preflight selected " + ExecutionProviderToText(runner.ExecutionProvider()) + ": " +
           runner.FallbackReason();
  }
  TOnnxModelAdapterKind kind = omakUnknown;
  std::string signatureText;
  if (DetectOnnxModelAdapter(runner.ModelDescriptor(), kind, signatureText) && kind == omakRtDetr) {
    return "RT-DETR DirectML safe mode requires one GPU worker.";
  }
  return {};
}

TMultiWorkerProgressState::TMultiWorkerProgressState(TQZAiMotionAnalyzer* AOwner, int32_t AWorkerCount,
                                                     const std::vector<int32_t>& AWeights)
    : FOwner(AOwner), FWorkerCount(std::min(ClampTo(AWorkerCount, 1, kMaxWorkers), int32_t(AWeights.size()))) {
  for (int32_t i = 0; i < FWorkerCount; ++i) {
    FProgress[size_t(i)] = 0;
    // A weight of zero or less becomes 1, so each worker has a share in the combined progress.
    FWeights[size_t(i)] = AWeights[size_t(i)] > 0 ? AWeights[size_t(i)] : 1;
  }
}

// Stores the worker's latest value and reports the average weighted by estimated frames. With
// weights 30 and 10 and progress 0.5 and 1, the result is (15 + 10) / 40 = 0.625.
void TMultiWorkerProgressState::Update(int32_t AWorkerIndex, double AProgress, const std::string& AMessage) {
  // Held during the owner's callback as well, so lines from different workers arrive one at a
  // time. A callback that led back into Update on the same thread would block on this mutex.
  std::lock_guard<std::mutex> lock(FLock);
  if (AWorkerIndex < 0 || AWorkerIndex >= FWorkerCount) return;
  FProgress[size_t(AWorkerIndex)] = Clamp01(AProgress);
  double weighted = 0;
  int64_t weights = 0;
  for (int32_t i = 0; i < FWorkerCount; ++i) {
    weighted += FProgress[size_t(i)] * FWeights[size_t(i)];
    weights += FWeights[size_t(i)];
  }
  const double combined = weighted / double(std::max<int64_t>(1, weights));
  if (FOwner != nullptr) {
    FOwner->DoProgress(combined, crn::Format("AI worker %d/%d: %s", AWorkerIndex + 1, FWorkerCount, AMessage));
  }
}

void TMultiWorkerProgressBridge::Progress(TQZAiMotionAnalyzer*, double AProgress, const std::string& AMessage) {
  if (FState != nullptr) FState->Update(FWorkerIndex, AProgress, AMessage);
}

// Copies the settings by hand, so a new setting must be added here or workers will run with its
// default. The progress callback is left out on purpose of the caller, which attaches a bridge.
std::unique_ptr<TQZAiMotionAnalyzer> TQZAiMotionAnalyzer::CreateWorkerAnalyzer() const {
  auto worker = std::make_unique<TQZAiMotionAnalyzer>();
  worker->FModelPath = FModelPath;
  worker->FUseDirectML = FUseDirectML;
  worker->FDirectMLAdapterKey = FDirectMLAdapterKey;
  worker->FInputSize = FInputSize;
  worker->FNmsThreshold = FNmsThreshold;
  worker->FMaxFramesPerEvent = FMaxFramesPerEvent;
  worker->FMinTrackFrames = FMinTrackFrames;
  worker->FMinTrackTravelPercent = FMinTrackTravelPercent;
  worker->FMinTrackObjectTravel = FMinTrackObjectTravel;
  worker->FTrackerKind = FTrackerKind;
  worker->FTrackerHighConfidence = FTrackerHighConfidence;
  worker->FTrackerLowConfidence = FTrackerLowConfidence;
  worker->FTrackerIoUThreshold = FTrackerIoUThreshold;
  worker->FTrackerMaxLostMilliseconds = FTrackerMaxLostMilliseconds;
  worker->FTrackerMinimumHits = FTrackerMinimumHits;
  worker->FSamplePaddingMs = FSamplePaddingMs;
  worker->FReuseAiBuffers = FReuseAiBuffers;
  worker->FReuseSwsContext = FReuseSwsContext;
  worker->FPreprocessBackend = FPreprocessBackend;
  worker->FAllowLegacyPreprocessRetry = FAllowLegacyPreprocessRetry;
  worker->FRecycleVideoReader = FRecycleVideoReader;
  worker->FDetectorFactory = FDetectorFactory;
  worker->FModelIdentityReader = FModelIdentityReader;
  // A worker never starts workers of its own, and it stops with its job.
  worker->FWorkerCount = 1;
  // A bare pointer to this analyzer, which has to outlive the worker. It also brings in the job's
  // own cancel flag, which is not copied.
  worker->FJobOwner = this;
  return worker;
}

// The second argument is false, which keeps RunPass from entering AnalyzeWorkers again.
bool TQZAiMotionAnalyzer::FallbackToOneWorker(TQZMotionAnalysisResult* AResult, const std::string& AReason) {
  DoProgress(0, "AI multi-worker fallback to 1 worker: " + AReason);
  // Not Analyze: the job's cancel request must survive into the re-run.
  return RunPass(AResult, false);
}

namespace {

// Everything one multi-worker run creates, freed by Cleanup (or, when an
// exception leaves the run, by the destructor).
struct TWorkerRun {
  std::vector<int32_t> Candidates;
  std::vector<int32_t> Estimates;
  // For each worker, the places of its events in the full list. The entry at k belongs to the
  // event at k in the worker's result, which is how the merge finds its way back.
  std::array<std::vector<int32_t>, kMaxWorkers> Indexes;
  std::array<std::unique_ptr<TQZMotionAnalysisResult>, kMaxWorkers> Results;
  std::array<std::unique_ptr<TQZAiMotionAnalyzer>, kMaxWorkers> Workers;
  std::array<std::unique_ptr<TMultiWorkerProgressBridge>, kMaxWorkers> Bridges;
  std::unique_ptr<TMultiWorkerProgressState> Progress;
  // Free leaves this array, Errors and Foreign alone, so they can still be read after the cleanup.
  std::array<bool, kMaxWorkers> Ok{};
  std::array<std::string, kMaxWorkers> Errors;
  // Exceptions of no standard class, passed on to the caller.
  std::array<std::exception_ptr, kMaxWorkers> Foreign;

  // May run only after the tasks have ended, since they use these objects through raw pointers.
  // Bridges point to the shared progress state, so that goes after them.
  void Free() {
    for (int32_t i = kMaxWorkers - 1; i >= 0; --i) {
      Bridges[size_t(i)].reset();
      Workers[size_t(i)].reset();
      Indexes[size_t(i)].clear();
      Results[size_t(i)].reset();
    }
    Progress.reset();
    Estimates.clear();
    Candidates.clear();
  }
};

// Gives a worker its own copy of the file-level data and the samples that frame planning receives
// with the result. Events are left out, because AnalyzeWorkers adds only those of the worker's
// block.
std::unique_ptr<TQZMotionAnalysisResult> WorkerResultCopy(const TQZMotionAnalysisResult& source) {
  auto copy = std::make_unique<TQZMotionAnalysisResult>();
  copy->FileName = source.FileName;
  copy->DurationMs = source.DurationMs;
  copy->StreamStartMs = source.StreamStartMs;
  copy->FrameRate = source.FrameRate;
  copy->Width = source.Width;
  copy->Height = source.Height;
  copy->DecodedFrameCount = source.DecodedFrameCount;
  copy->AnalyzedFrameCount = source.AnalyzedFrameCount;
  copy->ProcessingFps = source.ProcessingFps;
  copy->RealtimeSpeed = source.RealtimeSpeed;
  copy->ProcessingTimeMs = source.ProcessingTimeMs;
  copy->AIProcessingTimeMs = source.AIProcessingTimeMs;
  copy->MaskGridCols = source.MaskGridCols;
  copy->MaskGridRows = source.MaskGridRows;
  copy->MaskData = source.MaskData;
  copy->Samples() = source.Samples();
  return copy;
}

}  // namespace

// Checks the GPU set-up, splits the accepted events into blocks, runs one analyzer for each block
// on copies, and writes the copies back only when all of them succeeded. Any other outcome except
// cancellation or a foreign exception ends in a single-worker run over the untouched originals.
bool TQZAiMotionAnalyzer::AnalyzeWorkers(TQZMotionAnalysisResult* AResult, int32_t AWorkerCount) {
  const crn::Stopwatch watch = crn::Stopwatch::StartNew();
  TWorkerRun run;
  // Frees the run and logs memory figures taken afterwards, so the line shows what remains once
  // the workers are gone.
  auto cleanup = [&] {
    run.Free();
    const TProcessMemorySnapshot memory = CaptureProcessMemory();
    const TAiHeapTotals heap = CaptureHeapTotals();
    DoProgress(1, crn::Format("AI multi-worker cleanup: private %d MB | working set %d MB | heap allocated %d MB | "
                              "heap reserved %d MB | GDI %d | USER %d | handles %d.",
                              memory.PrivateMb, memory.WorkingSetMb, heap.AllocatedMb, heap.ReservedMb,
                              memory.GdiObjects, memory.UserObjects, memory.HandleCount));
  };

  // One check on this thread before any worker exists, so that workers never
  // race to load the runtime and a doomed GPU set-up costs one session.
  const fs::path model = EffectiveModelPath();
  const TDetectionLogProc preflightLog = [this](const std::string& line) {
    DoProgress(0, "AI: DML preflight: " + line);
  };
  // Empty means go ahead. The same variable later collects the workers' failures, which relies on
  // it being empty past the next check.
  std::string reason = FWorkerPreflight
                           ? FWorkerPreflight(model, FDirectMLAdapterKey, preflightLog)
                           : RunDirectMLWorkerPreflight(TOnnxRuntimeApi::Instance(), model, FDirectMLAdapterKey,
                                                        preflightLog);
  if (!reason.empty()) {
    const bool ok = FallbackToOneWorker(AResult, reason);
    cleanup();
    return ok;
  }

  for (size_t i = 0; i < AResult->Events().size(); ++i) {
    const TQZMotionEvent* event = AResult->Events()[i].get();
    if (event->Status == mesLowMotionRejected) continue;
    run.Candidates.push_back(int32_t(i));
    run.Estimates.push_back(EventSampleFrameEstimate(event));
  }
  // Three events with four workers give n = 3, so no worker is left without events.
  const int32_t n = std::min(ClampTo(AWorkerCount, 1, kMaxWorkers), int32_t(run.Candidates.size()));
  if (n < 2) {
    cleanup();
    return FallbackToOneWorker(AResult, "not enough accepted events");
  }

  const std::vector<int32_t> ends = PartitionWorkerBlocks(run.Estimates, n);
  std::vector<int32_t> weights(size_t(n), 0);
  int32_t start = 0;
  for (int32_t w = 0; w < n; ++w) {
    run.Results[size_t(w)] = WorkerResultCopy(*AResult);
    for (int32_t p = start; p < ends[size_t(w)]; ++p) {
      auto copy = std::make_unique<TQZMotionEvent>();
      // Workers get deep enough copies to fill in on their own threads; the originals change only
      // in the merge.
      copy->AssignFrom(AResult->Events()[size_t(run.Candidates[size_t(p)])].get());
      run.Results[size_t(w)]->Events().push_back(std::move(copy));
      run.Indexes[size_t(w)].push_back(run.Candidates[size_t(p)]);
      weights[size_t(w)] += run.Estimates[size_t(p)];
    }
    start = ends[size_t(w)];
  }
  for (int32_t w = 0; w < n; ++w) {
    run.Workers[size_t(w)] = CreateWorkerAnalyzer();
    // Each worker sizes its threads by this number: 3 workers in a job that already shares the
    // machine with another count as 6 passes.
    run.Workers[size_t(w)]->FPassesAtOnce = n * FPassesAtOnce;
  }
  run.Progress = std::make_unique<TMultiWorkerProgressState>(this, n, weights);
  for (int32_t w = 0; w < n; ++w) {
    run.Bridges[size_t(w)] = std::make_unique<TMultiWorkerProgressBridge>(run.Progress.get(), w);
    // The callback holds a raw pointer, which stays valid because the bridge lives in run until
    // Free.
    TMultiWorkerProgressBridge* bridge = run.Bridges[size_t(w)].get();
    run.Workers[size_t(w)]->SetOnProgress(
        [bridge](TQZAiMotionAnalyzer* sender, double progress, const std::string& line) {
          bridge->Progress(sender, progress, line);
        });
    DoProgress(0, crn::Format("AI multi-worker: worker %d/%d = %d events/%d frames estimated.", w + 1, n,
                              run.Results[size_t(w)]->Events().size(), weights[size_t(w)]));
  }

  {
    crn::TaskGroup tasks;
    for (int32_t w = 0; w < n; ++w) {
      // w is captured by value because the loop changes it, and run by reference because WaitAll
      // below ends the tasks before run goes away. Each task writes only to its own array entries,
      // so they need no lock.
      tasks.Start([&run, w] {
        const size_t i = size_t(w);
        try {
          run.Ok[i] = run.Workers[i]->RunPass(run.Results[i].get(), false);
          if (!run.Ok[i]) run.Errors[i] = run.Results[i]->ErrorMessage;
        } catch (const std::exception& e) {
          run.Ok[i] = false;
          run.Errors[i] = ExceptionClassName(e) + ": " + e.what();
        } catch (...) {
          run.Ok[i] = false;
          run.Foreign[i] = std::current_exception();
        }
      });
    }
    tasks.WaitAll();
  }
  for (const std::exception_ptr& foreign : run.Foreign) {
    if (foreign) {
      // The cleanup does not touch Foreign, so the reference is still valid for the rethrow.
      cleanup();
      std::rethrow_exception(foreign);
    }
  }

  // Tested before the failures are gathered: canceled workers also return false and would
  // otherwise start a run over the whole file.
  if (IsCanceled()) {
    AResult->ErrorMessage = kAiPassCanceledText;
    cleanup();
    return false;
  }
  for (int32_t w = 0; w < n; ++w) {
    const size_t i = size_t(w);
    if (run.Ok[i]) continue;
    if (!reason.empty()) reason += "; ";
    reason += crn::Format("worker %d: %s", w + 1, run.Errors[i].empty() ? std::string("unknown error") : run.Errors[i]);
  }
  // The result is signed with one model: workers that loaded different
  // bytes (the model replaced between their loads) made no one result.
  for (int32_t w = 1; w < n && reason.empty(); ++w)
    if (run.Workers[size_t(w)]->FLoadedModelIdentity != run.Workers[0]->FLoadedModelIdentity)
      reason = "the model file changed while the workers loaded it";
  if (!reason.empty()) {
    // The workers' partial results are dropped; the whole file runs again.
    cleanup();
    return FallbackToOneWorker(AResult, reason);
  }

  // Reached only when every worker succeeded. The blocks do not overlap, so each accepted event is
  // overwritten once and rejected ones stay as they were.
  for (int32_t w = 0; w < n; ++w) {
    const size_t i = size_t(w);
    for (size_t k = 0; k < run.Indexes[i].size(); ++k) {
      AResult->Events()[size_t(run.Indexes[i][k])]->AssignFrom(run.Results[i]->Events()[k].get());
    }
  }
  int64_t frames = 0;
  int64_t green = 0;
  int64_t orange = 0;
  for (const std::unique_ptr<TQZMotionEvent>& event : AResult->Events()) {
    frames += int64_t(event->AIFrames().size());
    green += event->AIObservationCount;
    orange += event->AIMovingTrackCount;
  }
  DoProgress(1, crn::Format("AI %d-worker finished: frames %d, green raw objects %d, orange moving objects %d, time "
                            "%d ms.",
                            n, frames, green, orange, watch.ElapsedMilliseconds()));
  AResult->AiProcessedCount = int32_t(run.Candidates.size());
  // Has to come before the cleanup, which destroys the workers. Their identities were found equal
  // above, so the first one stands for all.
  FLoadedModelIdentity = run.Workers[0]->FLoadedModelIdentity;
  cleanup();
  return true;
}

// ---- the ONNX detector ----

namespace {

// A frame converted to the detector's input on the reading thread, with
// buffers of its own that are reused when the frame is handed back.
class TOnnxPreparedFrame : public TAiPreparedFrame {
 public:
  TFFmpegImagePreprocessWorkspace Workspace;
  TImagePreprocessSpec Spec;
  TLetterboxInfo Letterbox;
  TPreprocessProfile Profile;
  // Converted with Spec and more than padding; otherwise the detector's
  // thread does the whole detection on the frame, failures included.
  bool Converted = false;
};

// The direct FFmpeg conversion of the detector, with the detector's input
// specification as it was after loading.
class TOnnxFramePreparer : public TAiFramePreparer {
 public:
  TOnnxFramePreparer(const TImagePreprocessSpec& spec, bool direct) : FSpec(spec), FDirect(direct) {}

  // Runs on the reading thread. It reuses the buffers of a frame handed back to it and makes a new
  // one if there is none or it is of another type.
  void Prepare(const AVFrame* frame, std::unique_ptr<TAiPreparedFrame>& prepared) override {
    auto* onnx = dynamic_cast<TOnnxPreparedFrame*>(prepared.get());
    if (onnx == nullptr) {
      auto made = std::make_unique<TOnnxPreparedFrame>();
      onnx = made.get();
      prepared = std::move(made);
    }
    // The frame is kept even when the conversion succeeds, because DetectPrepared may have to
    // start again from the picture.
    onnx->Keep(frame);
    // Cleared before the early return, since a reused object may still say true from the frame it
    // held before.
    onnx->Converted = false;
    if (!FDirect) return;
    onnx->Spec = FSpec;
    std::string error;
    // The error text is dropped here: Converted stays false, and the detector's own run on the
    // frame reports the failure if it happens again.
    onnx->Converted = PreprocessFFmpegFrame(frame, FSpec, &onnx->Workspace, onnx->Letterbox, onnx->Profile, error) &&
                      !onnx->Profile.TensorLooksLikePadding;
  }

 private:
  // A copy from the moment the preparer was made, so the reading thread does not look at the
  // detector while that is working.
  const TImagePreprocessSpec FSpec;
  const bool FDirect;
};

// Fits the YOLOX detector class and its runner to the interface of the pass, mostly by forwarding.
// Its own logic is in the frame preparation: it hands out a preparer with the current input
// specification and later decides whether a converted frame can still be used.
class TOnnxObjectDetector : public TAiObjectDetector {
 public:
  explicit TOnnxObjectDetector(TOnnxRuntimeApi* runtime)
      : FDetector(runtime != nullptr ? std::make_unique<TYoloXOnnxDetector>(*runtime)
                                     : std::make_unique<TYoloXOnnxDetector>()) {}

  void Configure(const TAiDetectorSettings& settings) override {
    FDetector->SetInputSize(settings.InputSize);
    FDetector->SetConfidenceThreshold(settings.ConfidenceThreshold);
    FDetector->SetNmsThreshold(settings.NmsThreshold);
    FDetector->SetReuseBuffers(settings.ReuseBuffers);
    FDetector->SetPreprocessBackend(settings.PreprocessBackend);
    FDetector->SetAllowLegacyFrameFallback(settings.AllowLegacyFrameFallback);
    // These three belong to the runner beneath the detector and are set before Load creates the
    // session.
    FDetector->Runner().SetOnLog(settings.OnLog);
    FDetector->Runner().SetDirectMLAdapterKey(settings.DirectMLAdapterKey);
    FDetector->Runner().SetIntraOpThreads(settings.InferenceThreads);
  }
  bool Load(const fs::path& modelPath, bool useDirectML) override { return FDetector->Load(modelPath, useDirectML); }
  bool DetectFrame(const AVFrame* frame, int64_t, std::vector<TObjectDetection>& detections) override {
    return FDetector->DetectFrame(frame, detections);
  }
  // Call this after Load, when the input specification is that of the model. Direct conversion is
  // switched on only for the ipbFFmpegRaw backend; with others the preparer just keeps the frame.
  std::unique_ptr<TAiFramePreparer> CreateFramePreparer() override {
    return std::make_unique<TOnnxFramePreparer>(FDetector->PreprocessSpec(),
                                                FDetector->PreprocessBackend() == ipbFFmpegRaw);
  }
  bool DetectPrepared(TAiPreparedFrame& frame, int64_t, std::vector<TObjectDetection>& detections) override {
    // A session recovery or recycle may have changed the input since the
    // frame was converted.
    const auto* onnx = dynamic_cast<const TOnnxPreparedFrame*>(&frame);
    // The converted input is used only if the backend and the specification still match those of
    // the conversion; a tensor of the old size would not fit the changed session. In other cases
    // the kept frame goes through the full detection.
    if (onnx != nullptr && onnx->Converted && FDetector->PreprocessBackend() == ipbFFmpegRaw &&
        onnx->Spec == FDetector->PreprocessSpec()) {
      return FDetector->DetectConverted(frame.Frame(), onnx->Workspace, onnx->Letterbox, onnx->Profile, detections);
    }
    return FDetector->DetectFrame(frame.Frame(), detections);
  }
  int32_t InputWidth() const override { return FDetector->InputWidth(); }
  int32_t InputHeight() const override { return FDetector->InputHeight(); }
  TOnnxModelAdapterKind AdapterKind() const override { return FDetector->AdapterKind(); }
  TOnnxTensorLayout ImageLayout() const override { return FDetector->Runner().ModelDescriptor().ImageLayout; }
  const std::string& LastError() const override { return FDetector->LastError(); }
  const TLetterboxInfo& LastLetterbox() const override { return FDetector->LastLetterbox(); }
  const TPreprocessProfile& LastPreprocessProfile() const override { return FDetector->LastPreprocessProfile(); }
  const TYoloXPostprocessStats& LastPostprocessStats() const override { return FDetector->LastPostprocessStats(); }
  const TInferenceProfile* LastInferenceProfile() const override {
    return &FDetector->Runner().LastInferenceProfile();
  }

 private:
  std::unique_ptr<TYoloXOnnxDetector> FDetector;
};

}  // namespace

// A null runtime selects the detector's default constructor; otherwise the given runtime is used
// by reference and has to outlive the detector.
std::unique_ptr<TAiObjectDetector> CreateOnnxObjectDetector(TOnnxRuntimeApi* ARuntime) {
  return std::make_unique<TOnnxObjectDetector>(ARuntime);
}
