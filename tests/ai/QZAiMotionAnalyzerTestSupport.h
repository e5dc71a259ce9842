#pragma once
// Shared by the recognition pass tests: generated clips with a bright square,
// hand-made motion results over them, a progress line collector, and stub
// detectors whose answers are scripted by frame time.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ai/QZAiMotionAnalyzer.h"
#include "motion/QZMotionEvents.h"

namespace crn::test {

// 12 s, 320x240, 25 fps, black with a white 40x40 square at y 100..140. Its
// left edge is at WalkingSquareX(t): 20 until 1 s, walks right to 220 by
// 3 s, stays until 6 s, walks back to 20 by 8 s, stays.
std::filesystem::path WalkingSquareClip();
double WalkingSquareX(int64_t timeMs);
// The same walk at 5 frames per second.
std::filesystem::path WalkingSquareClip5Fps();
// 6 s, 320x240, 25 fps: a white 40x40 square appears at 2 s at (140, 100)
// and stays.
std::filesystem::path AppearingSquareClip();

// The YOLOX-shaped test model that reports the bright square as a person.
std::filesystem::path SquareModel();

// The walking clip's four phases as events: walking right, standing,
// walking back, standing. Padded by 400 ms, no window reaches into another
// phase.
const std::vector<std::pair<int64_t, int64_t>>& WalkEvents();
// Those four events with a low-motion-rejected one (holding one recognized
// frame) between the second and the third.
std::unique_ptr<TQZMotionAnalysisResult> WalkResultWithWeakEvent();

// A motion result over the clip with one event per (start, end).
std::unique_ptr<TQZMotionAnalysisResult> MakeResult(const std::filesystem::path& clip,
                                                    const std::vector<std::pair<int64_t, int64_t>>& events,
                                                    int64_t durationMs = 12000);

// Progress lines of an analyzer, from any thread.
class ProgressLines {
 public:
  TQZAiProgressEvent Sink();
  std::vector<std::string> Lines() const;
  std::vector<double> Values() const;
  bool Has(const std::string& line) const;
  std::vector<std::string> Starting(const std::string& prefix) const;
  // Index of the first line starting with the prefix, -1 when none.
  int IndexOf(const std::string& prefix) const;
  std::string Text() const;

 private:
  mutable std::mutex FLock;
  std::vector<std::pair<double, std::string>> FLines;
};

// Stub detectors, answering by frame time. Every detector made by one
// StubDetectors shares its script and records into it.
class StubDetectors {
 public:
  // What the stub sees at a frame time.
  std::function<std::vector<TObjectDetection>(int64_t timeMs)> Objects;
  // From this frame time on DetectFrame fails ("stub failure"), throws
  // std::runtime_error ("stub exploded") or cancels the analyzer; -1: never.
  int64_t FailFromMs = -1;
  int64_t ThrowFromMs = -1;
  int64_t CancelFromMs = -1;
  TQZAiMotionAnalyzer* CancelTarget = nullptr;
  // Set at CancelFromMs too, when given (a job's own cancel flag).
  std::atomic<bool>* CancelFlag = nullptr;
  // Fail or throw only once over all detectors (a worker's trouble that the
  // re-run does not meet again).
  bool TroubleOnce = false;
  bool LoadFails = false;

  TAiDetectorFactory Factory();

  int Created() const { return FCreated.load(); }
  std::vector<int64_t> DetectTimes() const;
  TAiDetectorSettings LastSettings() const;

  // Called by the stubs.
  bool TakeTrouble();
  void Record(int64_t timeMs);
  void RecordSettings(const TAiDetectorSettings& settings);

 private:
  std::atomic<int> FCreated{0};
  std::atomic<bool> FTroubleTaken{false};
  mutable std::mutex FLock;
  std::vector<int64_t> FDetectTimes;
  TAiDetectorSettings FLastSettings;
};

// An analyzer with the square model's path, on stub detectors that see the
// walking person, reporting into `lines`.
struct StubAnalyzer {
  explicit StubAnalyzer(int32_t workers);
  StubDetectors stubs;
  ProgressLines lines;
  TQZAiMotionAnalyzer analyzer;
};

// A person box following the walking square.
std::vector<TObjectDetection> WalkingPerson(int64_t timeMs);
// A person box standing still at (140, 100).
std::vector<TObjectDetection> StandingPerson(int64_t timeMs);

}  // namespace crn::test
