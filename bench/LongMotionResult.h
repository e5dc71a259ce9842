#pragma once
// The result of a long recording, shared by the result-file and project
// benchmarks: three hours of samples at the given analysis rate (a moving
// stretch every 70 s) and one 10 s event every 70 s.
#include <cstdint>
#include <memory>
#include <string>

#include "motion/QZMotionEvents.h"

namespace crn::bench {

inline std::unique_ptr<TQZMotionAnalysisResult> LongResult(int32_t samplesPerSecond, int32_t seed = 0) {
  auto r = std::make_unique<TQZMotionAnalysisResult>();
  r->FileName = "/videos/camera-1/2024-05-01 06-00-00-" + std::to_string(seed) + ".mp4";
  r->FrameRate = 25;
  const int64_t stepMs = 1000 / samplesPerSecond;
  const int64_t count = int64_t{3} * 3600 * samplesPerSecond;
  r->Samples().reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    const int64_t timeMs = i * stepMs;
    const bool moving = ((timeMs + seed * 1000) / 10000) % 7 == 0;
    r->AddSample({timeMs, timeMs / 40, moving, moving ? 35.0 + (i + seed) % 13 : 0.5,
                  moving ? 2.5 + ((i + seed) % 17) * 0.25 : 0.0});
  }
  for (int64_t start = 0; start < count * stepMs; start += 70000) {
    auto e = std::make_unique<TQZMotionEvent>();
    e->StartTimeMs = start;
    e->EndTimeMs = start + 10000;
    e->MotionScore = 47.25;
    e->AreaPercent = 6.5;
    r->Events().push_back(std::move(e));
  }
  return r;
}

}  // namespace crn::bench
