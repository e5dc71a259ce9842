#pragma once
// Where the time of a motion scan goes: per pipeline stage the accumulated
// time, the number of timed calls and the bytes touched, plus a frame count
// and how many pictures were decoded and left undecoded.
// The calls sit in the detector's per-cell loop, so they are inline and a
// disabled profiler costs one flag test per call.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>

enum TMotionProfileStage : int32_t {
  mpsDecode,
  mpsFramePreprocessing,
  mpsMotionCompare,
  mpsThresholdProcessing,
  mpsMaskProcessing,
  mpsObjectRegionDetection,
  mpsResultGeneration,
};

inline constexpr int kMotionProfileStageCount = 7;

class TMotionProfiler {
 public:
  explicit TMotionProfiler(bool AEnabled = false) : FEnabled(AEnabled) { Reset(); }

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool AValue) { FEnabled = AValue; }
  int64_t FrameCount() const { return FFrameCount; }

  void Reset() {
    FFrameCount = 0;
    FDecodedPictures = 0;
    FSkippedPictures = 0;
    FStarts.fill(0);
    FCounters.fill({});
  }

  // A second start without a stop replaces the first.
  void StartStage(TMotionProfileStage AStage) {
    if (FEnabled) FStarts[AStage] = Now();
  }

  // Closes the stage's open measurement; a stop without a start changes nothing.
  // ACalls: how many calls the measured span stands for (a pass that does
  // the work of many calls at once counts them all).
  void StopStage(TMotionProfileStage AStage, uint64_t ABytesProcessed = 0, int64_t ACalls = 1) {
    if (!FEnabled) return;
    const int64_t start = FStarts[AStage];
    if (start == 0) return;
    TCounter& c = FCounters[AStage];
    c.ElapsedTicks += Now() - start;
    c.Calls += ACalls;
    c.BytesProcessed += ABytesProcessed;
    FStarts[AStage] = 0;
  }

  // Adds another profiler's counters and frames, for stages timed on
  // another thread with a profiler of its own.
  void Absorb(const TMotionProfiler& AOther) {
    if (!FEnabled) return;
    for (size_t i = 0; i < FCounters.size(); ++i) {
      FCounters[i].ElapsedTicks += AOther.FCounters[i].ElapsedTicks;
      FCounters[i].Calls += AOther.FCounters[i].Calls;
      FCounters[i].BytesProcessed += AOther.FCounters[i].BytesProcessed;
    }
    FFrameCount += AOther.FFrameCount;
    FDecodedPictures += AOther.FDecodedPictures;
    FSkippedPictures += AOther.FSkippedPictures;
  }

  void CountFrame() {
    if (FEnabled) ++FFrameCount;
  }

  // Pictures the decoder delivered and pictures it was told to leave out.
  void CountPictures(int64_t ADecoded, int64_t ASkipped) {
    if (!FEnabled) return;
    FDecodedPictures += ADecoded;
    FSkippedPictures += ASkipped;
  }
  int64_t DecodedPictures() const { return FDecodedPictures; }
  int64_t SkippedPictures() const { return FSkippedPictures; }

  // Sum of all stages, whether or not the profiler is enabled.
  double TotalMilliseconds() const;
  // The plain-text table, every line ending with CR LF.
  std::string Report() const;

  // Stage figures, for callers that show them in their own form.
  double StageMilliseconds(TMotionProfileStage AStage) const;
  int64_t StageCalls(TMotionProfileStage AStage) const { return FCounters[AStage].Calls; }
  uint64_t StageBytes(TMotionProfileStage AStage) const { return FCounters[AStage].BytesProcessed; }

  static const char* StageName(TMotionProfileStage AStage);

 private:
  struct TCounter {
    int64_t ElapsedTicks = 0;
    int64_t Calls = 0;
    uint64_t BytesProcessed = 0;
  };

  // Nanosecond ticks of the monotonic clock; never 0 on a running system, so
  // 0 can mark "no open measurement".
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  static constexpr double kTicksPerSecond = 1e9;

  bool FEnabled;
  int64_t FFrameCount = 0;
  int64_t FDecodedPictures = 0;
  int64_t FSkippedPictures = 0;
  std::array<int64_t, kMotionProfileStageCount> FStarts{};
  std::array<TCounter, kMotionProfileStageCount> FCounters{};
};
