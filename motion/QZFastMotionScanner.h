#pragma once
// TQZFastMotionScanner: scans one video file, or a time range of it, for
// motion events. Every frame is read (pictures between analysis times that
// no other picture needs are left undecoded); frames at the analysis rate go to a
// TQZMotionDetectionCore, whose statistics become one sample each and open,
// extend and close events. With MaxParallelSegments of 2 or more the range
// is split into up to four segments scanned side by side by child scanners,
// each on a thread of its own, and merged as if one scanner had run.
//
// Analyze runs on the caller's thread; Cancel is safe from any thread and
// takes effect before the next decoded frame. A cancel that arrives before
// Analyze starts is kept and stops that scan at once; the flag is cleared
// when Analyze returns.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "motion/QZMotionDetectionCore.h"
#include "motion/QZMotionEvents.h"

enum TQZWeatherNoiseReduction : int32_t { wnrOff, wnrNormal, wnrStrong };

enum TQZMotionProfile : int32_t { mpMaximumSensitivity, mpBalanced, mpOutdoorWindy, mpLargeObjectsOnly };

class TQZFastMotionScanner;

// Raised on the scanning thread (for a parallel scan on the segment threads,
// possibly from several at once and never under a lock of the scanner).
using TQZMotionProgressEvent =
    std::function<void(TQZFastMotionScanner* Sender, double AProgress, const std::string& AMessage)>;
// Raised by a single-range scan for every kept event; the event belongs to
// the result being built.
using TQZMotionEventFoundEvent = std::function<void(TQZFastMotionScanner* Sender, const TQZMotionEvent& AEvent)>;

// A mask picture: dark areas ignore motion, grey ones halve the sensitivity.
// Pixels are packed RGB bytes, row after row.
struct TQZMaskBitmap {
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<uint8_t> Rgb;

  bool IsEmpty() const { return Width <= 0 || Height <= 0; }
  // R + G + B of the pixel.
  int32_t ChannelSum(int32_t AX, int32_t AY) const;
};

// Parses a motion mask text (a JSON array of columns x rows cell states,
// row-major: 0 normal, 1 half sensitivity, 2 ignored). False with a message
// ending "Analysis stopped." when the grid or the text is invalid.
bool ParseDetectorMaskJson(const std::string& AText, int32_t ACols, int32_t ARows,
                           std::vector<TQZMotionCoreCellMask>& ACells, std::string& AMessage);

class TQZFastMotionScanner {
 public:
  TQZFastMotionScanner();
  ~TQZFastMotionScanner();
  TQZFastMotionScanner(const TQZFastMotionScanner&) = delete;
  TQZFastMotionScanner& operator=(const TQZFastMotionScanner&) = delete;

  // Scans StartTimeMs..EndTimeMs (an end at or before the start means the
  // end of the file). Failures are reported in the result's ErrorMessage;
  // only an exception of the parallel scan's own steps passes on.
  std::unique_ptr<TQZMotionAnalysisResult> Analyze();
  void Cancel();
  void ApplyProfile(TQZMotionProfile AProfile);

  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& AValue) { FFileName = AValue; }
  const TQZMaskBitmap& MaskBitmap() const { return FMaskBitmap; }
  // Copies the picture; null empties the mask picture.
  void SetMaskBitmap(const TQZMaskBitmap* AValue);
  int32_t MaskGridCols() const { return FMaskGridCols; }
  void SetMaskGridCols(int32_t AValue) { FMaskGridCols = AValue; }
  int32_t MaskGridRows() const { return FMaskGridRows; }
  void SetMaskGridRows(int32_t AValue) { FMaskGridRows = AValue; }
  const std::string& MaskData() const { return FMaskData; }
  void SetMaskData(const std::string& AValue) { FMaskData = AValue; }
  double AnalysisFPS() const { return FAnalysisFPS; }
  void SetAnalysisFPS(double AValue) { FAnalysisFPS = AValue; }
  int32_t Sensitivity() const { return FSensitivity; }
  void SetSensitivity(int32_t AValue) { FSensitivity = AValue; }
  double MinObjectAreaPercent() const { return FMinObjectAreaPercent; }
  void SetMinObjectAreaPercent(double AValue) { FMinObjectAreaPercent = AValue; }
  double MinMotionScore() const { return FMinMotionScore; }
  void SetMinMotionScore(double AValue) { FMinMotionScore = AValue; }
  int32_t MinEventDurationMs() const { return FMinEventDurationMs; }
  void SetMinEventDurationMs(int32_t AValue) { FMinEventDurationMs = AValue; }
  int32_t EventMergeGapMs() const { return FEventMergeGapMs; }
  void SetEventMergeGapMs(int32_t AValue) { FEventMergeGapMs = AValue; }
  int32_t LearnFrames() const { return FLearnFrames; }
  void SetLearnFrames(int32_t AValue) { FLearnFrames = AValue; }
  uint8_t LearnDelta() const { return FLearnDelta; }
  void SetLearnDelta(uint8_t AValue) { FLearnDelta = AValue; }
  int32_t GridCols() const { return FGridCols; }
  void SetGridCols(int32_t AValue) { FGridCols = AValue; }
  int32_t GridRows() const { return FGridRows; }
  void SetGridRows(int32_t AValue) { FGridRows = AValue; }
  bool UseLogScaling() const { return FUseLogScaling; }
  void SetUseLogScaling(bool AValue) { FUseLogScaling = AValue; }
  bool AutoSensitivity() const { return FAutoSensitivity; }
  void SetAutoSensitivity(bool AValue) { FAutoSensitivity = AValue; }
  float SigmaFactor() const { return FSigmaFactor; }
  void SetSigmaFactor(float AValue) { FSigmaFactor = AValue; }
  TQZWeatherNoiseReduction WeatherNoiseReduction() const { return FWeatherNoiseReduction; }
  void SetWeatherNoiseReduction(TQZWeatherNoiseReduction AValue) { FWeatherNoiseReduction = AValue; }
  double GlobalSceneChangeThreshold() const { return FGlobalSceneChangeThreshold; }
  void SetGlobalSceneChangeThreshold(double AValue) { FGlobalSceneChangeThreshold = AValue; }
  int64_t StartTimeMs() const { return FStartTimeMs; }
  void SetStartTimeMs(int64_t AValue) { FStartTimeMs = AValue; }
  int64_t EndTimeMs() const { return FEndTimeMs; }
  void SetEndTimeMs(int64_t AValue) { FEndTimeMs = AValue; }
  int32_t MaxParallelSegments() const { return FMaxParallelSegments; }
  void SetMaxParallelSegments(int32_t AValue) { FMaxParallelSegments = AValue; }
  int32_t DecoderThreadCount() const { return FDecoderThreadCount; }
  void SetDecoderThreadCount(int32_t AValue) { FDecoderThreadCount = AValue; }
  bool EnableMotionProfiler() const { return FEnableMotionProfiler; }
  void SetEnableMotionProfiler(bool AValue) { FEnableMotionProfiler = AValue; }
  TQZMotionBackend MotionBackend() const { return FMotionBackend; }
  void SetMotionBackend(TQZMotionBackend AValue) { FMotionBackend = AValue; }
  // Pictures between analysis times that no other picture references are
  // not decoded (on by default; the result is the same either way).
  bool SkipNonReferenceFrames() const { return FSkipNonReferenceFrames; }
  void SetSkipNonReferenceFrames(bool AValue) { FSkipNonReferenceFrames = AValue; }
  int64_t BenchmarkFrameLimit() const { return FBenchmarkFrameLimit; }
  void SetBenchmarkFrameLimit(int64_t AValue) { FBenchmarkFrameLimit = AValue; }
  const std::string& LastProfilerReport() const { return FLastProfilerReport; }

  TQZMotionProgressEvent OnProgress;
  TQZMotionEventFoundEvent OnEventFound;

 private:
  friend class TQZMotionSegmentWorker;
  friend class TQZMotionRangeScan;

  std::unique_ptr<TQZMotionAnalysisResult> AnalyzeRange(int64_t AStartMs, int64_t AEndMs);
  std::unique_ptr<TQZMotionAnalysisResult> AnalyzeParallel();
  std::shared_ptr<TQZFastMotionScanner> CreateSegmentScanner(int64_t AStartMs, int64_t AEndMs);
  void SegmentProgress(TQZFastMotionScanner* Sender, double AProgress, const std::string& AMessage);
  void ApplyDetectorMask(TQZMotionDetectionCore& ADetector);
  void DoProgress(double AProgress, const std::string& AMessage);
  bool Canceled() const { return FCanceled->load(std::memory_order_relaxed); }

  std::string FFileName;
  TQZMaskBitmap FMaskBitmap;
  int32_t FMaskGridCols = 0;
  int32_t FMaskGridRows = 0;
  std::string FMaskData;
  double FAnalysisFPS = 5.0;
  int32_t FSensitivity = 40;
  double FMinObjectAreaPercent = 0.25;
  double FMinMotionScore = 1.0;
  int32_t FMinEventDurationMs = 500;
  int32_t FEventMergeGapMs = 1000;
  int32_t FLearnFrames = 10;
  uint8_t FLearnDelta = 40;
  int32_t FGridCols = 16;
  int32_t FGridRows = 9;
  bool FUseLogScaling = true;
  bool FAutoSensitivity = true;
  float FSigmaFactor = 2.5f;
  TQZWeatherNoiseReduction FWeatherNoiseReduction = wnrNormal;
  double FGlobalSceneChangeThreshold = 80.0;
  int64_t FStartTimeMs = 0;
  int64_t FEndTimeMs = 0;
  int32_t FMaxParallelSegments = 1;
  int32_t FDecoderThreadCount = 2;
  bool FEnableMotionProfiler = false;
  TQZMotionBackend FMotionBackend = mbAuto;
  bool FSkipNonReferenceFrames = true;
  int64_t FBenchmarkFrameLimit = 0;
  std::string FLastProfilerReport;

  // Parallel scan bookkeeping, guarded by FProgressLock.
  std::vector<std::shared_ptr<TQZFastMotionScanner>> FSegmentScanners;
  std::vector<double> FSegmentProgress;
  std::mutex FProgressLock;
  // Shared with the segment scanners of a parallel scan, so that a cancel
  // reaches a segment whatever stage it is in.
  std::shared_ptr<std::atomic<bool>> FCanceled;
  // A segment scanner keeps events too short or too weak on their own: the
  // half of an event cut by a seam may be both, and the parent judges the
  // merged events.
  bool FIsSegment = false;
};

// Runs one segment scanner's range scan and owns its result.
class TQZMotionSegmentWorker {
 public:
  explicit TQZMotionSegmentWorker(TQZFastMotionScanner* AScanner) : FScanner(AScanner) {}
  // Never throws: a failure becomes the result's ErrorMessage.
  void Execute();
  TQZMotionAnalysisResult* AnalysisResult() const { return FResult.get(); }

 private:
  TQZFastMotionScanner* FScanner;
  std::unique_ptr<TQZMotionAnalysisResult> FResult;
};
