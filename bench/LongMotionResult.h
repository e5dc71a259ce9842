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
  r->AnalyzedFrameCount = count;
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

// A busy recording of AMinutes at 25 analysed frames a second whose events
// were recognised: every 70 s an event with AFramesPerEvent recognised frames
// of fifteen detections each, three tracks and two kept objects. With 60
// frames an event, 30 minutes make a file of about 10 MB, 12 hours about
// 240 MB and 48 hours about 1 GB, as a busy two-day recording does.
inline std::unique_ptr<TQZMotionAnalysisResult> RecognisedResult(int32_t AMinutes, int32_t AFramesPerEvent) {
  auto r = LongResult(25);
  r->Samples().clear();
  r->DurationMs = int64_t{AMinutes} * 60000;
  const int64_t count = int64_t{AMinutes} * 60 * 25;
  r->AnalyzedFrameCount = count;
  r->Samples().reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    const int64_t timeMs = i * 40;
    const bool moving = (timeMs / 10000) % 7 == 0;
    r->AddSample({timeMs, i, moving, moving ? 35.0 + static_cast<double>(i % 13) * 1.37 : 0.5 + (i % 7) * 0.013,
                  moving ? 2.5 + static_cast<double>(i % 17) * 0.25 : 0.0});
  }
  r->Events().clear();
  auto object = [](int32_t track, int64_t timeMs) {
    TQZDetectedObject o;
    o.ClassId = track % 3;
    o.ClassName = track % 3 == 0 ? "person" : "car";
    o.Confidence = 0.5f + static_cast<float>(track % 40) * 0.011f;
    o.Rect = {100.25f + static_cast<float>(track), 200.5f, 380.75f, 611.125f + static_cast<float>(timeMs % 50)};
    o.FrameTimeMs = timeMs;
    o.TrackId = track;
    o.TrackFrames = 40;
    o.TrackTravelPixels = 123.456f + static_cast<float>(track);
    o.IsMovingTrack = track % 2 == 0;
    return o;
  };
  for (int64_t start = 0; start < count * 40; start += 70000) {
    auto e = std::make_unique<TQZMotionEvent>();
    e->StartTimeMs = start;
    e->EndTimeMs = start + 10000;
    e->StartFrameIndex = start / 40;
    e->EndFrameIndex = (start + 10000) / 40;
    e->MotionScore = 47.25;
    e->AreaPercent = 6.5;
    e->Status = mesKept;
    e->RecognitionComplete = true;
    e->RecognitionSettingsSignature = "yolox|cpu|0.35|bytetrack";
    for (int32_t k = 0; k < AFramesPerEvent; ++k) {
      auto* f = e->AddAIFrame(start + k * 160, 1920, 1080);
      for (int32_t d = 0; d < 15; ++d) f->Detections().push_back(object(d + 1, start + k * 160));
    }
    for (int32_t t = 1; t <= 3; ++t) {
      auto track = std::make_unique<TQZAITrackInfo>();
      track->TrackId = t;
      track->ClassName = "person";
      track->FirstFrameTimeMs = start;
      track->LastFrameTimeMs = start + 9000;
      track->ObservationCount = AFramesPerEvent;
      track->FirstRect = {10.5f, 20.25f, 110.75f, 320.125f};
      track->LastRect = {410.5f, 20.25f, 510.75f, 320.125f};
      track->PathTravelPixels = 412.5f;
      track->NetDisplacementPixels = 400.25f;
      track->PathTravelFrameRatio = 0.214843f;
      track->NetDisplacementObjectRatio = 3.99f;
      track->IsMoving = t % 2 == 1;
      track->State = "finished";
      track->RepresentativeConfidence = 0.83f;
      e->AITracks().push_back(std::move(track));
    }
    e->AddObject(object(1, start + 160));
    e->AddObject(object(3, start + 320));
    r->Events().push_back(std::move(e));
  }
  return r;
}

}  // namespace crn::bench
