#pragma once
// The native video soak ("--ai-native-video-soak <video>", variant chosen by
// "--mode"): reader, frame conversion, preprocessing, detector and tracker
// driven through many frames of a real video, with the process counters
// printed every 50 iterations so that leaks show as growth. Several variants
// compare two ways of doing one thing frame by frame and fail on the first
// difference. "directml-3" and "tracking-3" run three detector workers at
// once (AiParallelDirectMLSoak).
#include <cstdint>
#include <string>
#include <vector>

#include "ai/ObjectDetectionTypes.h"

#include "ai/ByteTrack.h"
#include "motion/QZMotionEvents.h"

class TQZAIFrameDetections;
class TYoloXOnnxDetector;
struct AVFrame;

// "--ai-native-video-soak" or "--ai-native-video-soak-ui" with the video
// next (empty when last), or either with "=" and the video; the first such
// argument decides.
bool ParseAiNativeVideoSoakSwitch(std::string& AVideo);
// The window variant is on the command line (whole, or followed by "=").
bool IsAiNativeVideoSoakUiRequested();

// The mode entry: exit code 0 passed, 9 failed; report
// "Corvanel-AiNativeVideoSoak-<mode as typed, lower-cased>.log".
bool RunAiNativeVideoSoakCommandLine();

bool RunAiNativeVideoMemorySoak(const std::string& AVideo, const std::string& AMode, int32_t AIterations,
                                std::string& AReport);

// Sample plans; D the duration, N the iterations, m from 1; 64-bit integer
// divisions throughout.
int64_t EvenSampleTimeMs(int64_t ADurationMs, int64_t AIterations, int64_t AIteration);
// Clusters of three runs of eight frames 200 ms apart, the runs 12 s apart;
// never past D - 1.
int64_t ClusterSampleTimeMs(int64_t ADurationMs, int64_t AIterations, int64_t AIteration);
// The same for worker AWorker of AWorkers, the workers taking turns.
int64_t WorkerEvenSampleTimeMs(int64_t ADurationMs, int64_t AIterations, int64_t AIteration, int64_t AWorker,
                               int64_t AWorkers);
int64_t WorkerClusterSampleTimeMs(int64_t ADurationMs, int64_t AIterations, int64_t AIteration, int64_t AWorker,
                                  int64_t AWorkers);

// Tracks the frame's detections and appends every valid one, with its track
// id (-1 unassigned), to the AI frame. Nothing without tracker or frame.
void TrackFrameDetections(TByteTracker* ATracker, const std::vector<TObjectDetection>& ADetections,
                          int64_t AFrameTimeMs, TQZAIFrameDetections* AFrame);

double RectIoU(const TRect& A, const TRect& B);

struct TStableDetectionCounters {
  int32_t Stable = 0;
  int32_t Missing = 0;
  int32_t Borderline = 0;  // best overlap from 0.5 up to, not including, 0.65
  double MinimumMatchedIoU = 1.0;
  double HighestMissingScore = 0;
  double BestIoUForHighestMissing = 0;
  int32_t MissingAt075 = 0;
  int32_t MissingAt090 = 0;
};

// Each reference detection scoring 0.75 or more must have a candidate of its
// class overlapping it by at least 0.5.
void CompareStableDetections(const std::vector<TObjectDetection>& AReference,
                             const std::vector<TObjectDetection>& ACandidates, TStableDetectionCounters& ACounters);

// The detector settings of every soak: input 640, confidence 0.4, overlap
// 0.45, reusable buffers, the raw frame path.
void ConfigureSoakDetector(TYoloXOnnxDetector& ADetector);

// The tracking variants: a new tracker and a new motion event every 24
// iterations; each frame's detections tracked into an AI frame of the event.
// Every event is kept until the run ends.
class TSoakTracking {
 public:
  void Track(int32_t AIteration, const std::vector<TObjectDetection>& ADetections, double AFrameSeconds,
             const AVFrame* AFrame);

 private:
  std::unique_ptr<TByteTracker> FTracker;
  TQZMotionEventList FEvents;
};

// The counters of the window system (GDI and USER objects) do not exist
// here; reports say so instead of printing a number.
std::string WindowObjectCountText();
