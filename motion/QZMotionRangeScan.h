#pragma once
// The single-range scan of a TQZFastMotionScanner, one function per phase:
// open the source, seek to the pre-roll, set up the detector, then decode
// and analyse side by side (the decoder on a thread of its own handing each
// frame due for analysis over by reference, the analysis, decisions, events
// and progress on the scanning thread, in frame order), and finish the
// result. One object per scan.
#include <cstdint>
#include <exception>
#include <memory>

#include "motion/FrameHandover.h"
#include "motion/LumaFrame.h"
#include "motion/MotionProfiler.h"
#include "motion/QZFastMotionScanner.h"
#include "motion/QZMotionDetectionCore.h"
#include "motion/VideoReader.h"
#include "platform/Threading.h"

class TQZMotionRangeScan {
 public:
  TQZMotionRangeScan(TQZFastMotionScanner& AScanner, int64_t AStartMs, int64_t AEndMs);
  std::unique_ptr<TQZMotionAnalysisResult> Run();

 private:
  // Frames decoded but not yet analysed, at most.
  static constexpr size_t kFramesInFlight = 4;

  bool OpenSource();
  void SeekToPreRoll();
  void PrepareDetector();
  void ScanFrames();
  // The decoding thread: reads every frame and hands over those due for
  // analysis, until the range, the file or the frame limit ends or a cancel.
  void DecodeFrames();
  void AnalyzeFrame(const TQZHandedFrame& AItem);
  void Decide(int64_t ATimeMs, int64_t ADecoded, const TQZMotionCoreStats& AStats);
  void OpenOrExtendEvent(int64_t ATimeMs, int64_t ADecoded, const TQZMotionCoreStats& AStats);
  void CloseEvent();
  void FinishEvents();
  void Complete();

  TQZFastMotionScanner& FScanner;
  std::unique_ptr<TQZMotionAnalysisResult> FResult;
  const int64_t FStart;
  int64_t FEnd;
  bool FOpenEnded = false;
  double FIntervalMs = 0;

  crn::Stopwatch FWholeScan;
  crn::Stopwatch FProgressWatch;
  TMotionProfiler FProfiler;
  // Times the decoding thread's reads; added to FProfiler at the end.
  TMotionProfiler FDecodeProfiler;
  TVideoReader FReader;
  std::unique_ptr<TQZMotionDetectionCore> FDetector;
  TLumaFrameConverter FConverter;

  // Written by the decoding thread only, read after it was joined.
  int64_t FDecoded = 0;
  // Of those, the pictures the decoder was told to leave out.
  int64_t FSkipped = 0;
  int64_t FLatestMs = -1;
  std::exception_ptr FDecodeFailure;

  // Analysis side.
  int64_t FAnalysed = 0;
  int64_t FLastTakenDecoded = 0;
  int64_t FUsable = 0;
  int FLastFormat = -1;
  int64_t FMotionSamples = 0;
  int64_t FLastMotionMs = -1;
  std::unique_ptr<TQZMotionEvent> FOpenEvent;

  TQZFrameHandover FHandover{kFramesInFlight};
};
