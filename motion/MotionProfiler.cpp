/*
 * Turns the ticks gathered per stage into milliseconds and a text table. The total is the sum of
 * the stage times, not elapsed wall time, so gaps between measured spans are absent and stages
 * timed on parallel threads add up in full.
 */
#include "motion/MotionProfiler.h"

#include "platform/Numbers.h"

const char* TMotionProfiler::StageName(TMotionProfileStage AStage) {
  switch (AStage) {
    case mpsDecode: return "Decode";
    case mpsFramePreprocessing: return "Frame preprocessing/copy";
    case mpsMotionCompare: return "Motion compare (SSD)";
    case mpsThresholdProcessing: return "Threshold processing";
    case mpsMaskProcessing: return "Mask/cell processing";
    case mpsObjectRegionDetection: return "Object region detection";
    case mpsResultGeneration: return "Result generation";
  }
  return "";
}

double TMotionProfiler::StageMilliseconds(TMotionProfileStage AStage) const {
  // Ticks are nanoseconds: 1,500,000 of them give 1.5 ms.
  return static_cast<double>(FCounters[AStage].ElapsedTicks) * 1000.0 / kTicksPerSecond;
}

double TMotionProfiler::TotalMilliseconds() const {
  int64_t ticks = 0;
  for (const TCounter& c : FCounters) ticks += c.ElapsedTicks;
  return static_cast<double>(ticks) * 1000.0 / kTicksPerSecond;
}

std::string TMotionProfiler::Report() const {
  const double total = TotalMilliseconds();
  std::string out = crn::Format("Motion profiler: frames=%d measured_total=%.3f ms\r\n", FFrameCount, total);
  out += "Function / Procedure | Time % | Calls | Avg ms | Memory traffic\r\n";
  // The index is cast to a stage, so the count must match the enum, whose values must run from 0
  // without gaps.
  for (int i = 0; i < kMotionProfileStageCount; ++i) {
    const auto stage = static_cast<TMotionProfileStage>(i);
    const double ms = StageMilliseconds(stage);
    const TCounter& c = FCounters[i];
    // With nothing measured the share is 0 instead of a division by zero; 30 ms of a 120 ms total
    // prints as 25.00%.
    const double percent = total > 0 ? ms * 100.0 / total : 0.0;
    const double average = c.Calls > 0 ? ms / static_cast<double>(c.Calls) : 0.0;
    const double mib = static_cast<double>(c.BytesProcessed) / 1048576.0;
    out += crn::Format("%s | %.2f%% | %d | %.4f | %.3f MiB\r\n", StageName(stage), percent, c.Calls, average, mib);
  }
  out += crn::Format("Pictures: decoded=%d skipped=%d\r\n", FDecodedPictures, FSkippedPictures);
  return out;
}
