#pragma once
// Small motion results for the timeline tests.
#include <initializer_list>
#include <memory>

#include "motion/QZMotionEvents.h"

namespace crn::test {

inline TQZMotionEvent& AddTimelineEvent(TQZMotionAnalysisResult& AResult, int64_t AStartMs, int64_t AEndMs) {
  auto event = std::make_unique<TQZMotionEvent>();
  event->StartTimeMs = AStartMs;
  event->EndTimeMs = AEndMs;
  AResult.Events().push_back(std::move(event));
  return *AResult.Events().back();
}

// AI frames at the given times, each with one detection of a moving track.
inline void AddMovingFrames(TQZMotionEvent& AEvent, std::initializer_list<int64_t> ATimesMs) {
  for (int64_t t : ATimesMs) {
    TQZDetectedObject object;
    object.IsMovingTrack = true;
    AEvent.AddAIFrame(t, 1920, 1080)->Detections().push_back(object);
  }
}

// The result of the local timeline self-test: 100 s, one AI event from 10 s
// to 50 s whose moving frames form [20000, 21000] and [23001, 23001].
inline std::unique_ptr<TQZMotionAnalysisResult> MakeMovingIntervalResult() {
  auto result = std::make_unique<TQZMotionAnalysisResult>();
  result->DurationMs = 100000;
  TQZMotionEvent& event = AddTimelineEvent(*result, 10000, 50000);
  event.HasAIDetections = true;
  AddMovingFrames(event, {20000, 21000, 23001});
  return result;
}

}  // namespace crn::test
