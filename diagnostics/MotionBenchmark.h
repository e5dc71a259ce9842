#pragma once
// The motion benchmark mode ("--motion-benchmark=<video>"): times one motion
// scan, checks the ordering of its timeline, optionally proves it bit-exact
// against the scalar reference back-end and compares its events with a saved
// result, and writes a key=value report. It never changes the exit code: a
// failure shows only in the report.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "motion/QZMotionDetectionCore.h"
#include "motion/QZMotionEvents.h"

struct TMotionBenchmarkMeasurement {
  int64_t WallMs = 0;
  // Processor time of the process during the scan, in percent of the wall
  // time, divided by the logical processors.
  double CpuPercent = 0;
  // Peak resident size of the process in bytes; 0 when unavailable.
  uint64_t PeakWorkingSet = 0;
  std::string ProfileReport;
};

// The platform word of the report and of its default file name: "Linux64".
std::string BenchmarkArchitectureName();

// "reference", "optimized", "sse41", "sse2", "avx2" (any letter case); every
// other text selects mbAuto.
TQZMotionBackend ParseMotionBackend(const std::string& AText);

// The mode entry; true when "--motion-benchmark" (bare or with "=") is on the
// command line. Errors in writing the report escape to the program entry.
bool RunMotionBenchmarkCommandLine();

// One timed scan with the profiler on. The result belongs to the caller.
std::unique_ptr<TQZMotionAnalysisResult> RunBenchmarkScan(
    const std::string& AFileName, int64_t AFrameLimit, double AAnalysisFPS, TQZMotionBackend ABackend,
    int32_t ASegments, int32_t ADecoderThreads, int32_t ALearnFrames, int32_t ASensitivity, int32_t AGridCols,
    int32_t AGridRows, int32_t AMinEventDurationMs, int32_t AEventMergeGapMs, const std::string& AMaskData,
    int32_t AMaskGridCols, int32_t AMaskGridRows, TMotionBenchmarkMeasurement& AMeasurement);

// Kernel plus user time of this process in 100-nanosecond units; 0 when the
// system does not report it.
uint64_t ProcessCpuTime();
// Peak resident size of this process in bytes; 0 when unavailable.
uint64_t PeakWorkingSetBytes();
// Processors this process may run on (its affinity mask), at least 1.
int32_t LogicalProcessorCount();

// Samples strictly increasing in time and never backwards in frame index;
// events with no negative duration, in start order.
bool ValidateResultTimeline(const TQZMotionAnalysisResult* AResult, std::string& ADetails);
// Same error text, same samples and events, floating fields compared exactly;
// ADetails names the first difference (empty when the same).
bool SameAnalysisResults(const TQZMotionAnalysisResult* AReference, const TQZMotionAnalysisResult* ACandidate,
                         std::string& ADetails);

int64_t EventOverlapMs(const TQZMotionEvent& A, const TQZMotionEvent& B);
double EventIoU(const TQZMotionEvent& A, const TQZMotionEvent& B);
// The comparison block of the report: counts, matches at the overlap
// threshold, precision and recall.
void AppendEventComparison(const TQZMotionAnalysisResult& ABaseline, const TQZMotionAnalysisResult& ACandidate,
                           double AIoUThreshold, std::vector<std::string>& ALines);
