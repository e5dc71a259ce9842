#pragma once
// The result of a long recording, shared by the result-file and project
// benchmarks: three hours of samples at the given analysis rate (a moving
// stretch every 70 s) and one 10 s event every 70 s.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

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

namespace crn::bench {

// A busy day as the third-party detector leaves it: a busy 17.5-minute
// recording (30 events, one every 35 s, and a sample every 200 ms) repeated
// 96 times with shifted times, so 2,880 events and 503,616 samples over 28
// hours. Each event was recognised: 60 frames of 15 detections of seven
// classes, three of them moving but for a pause in the middle (two moving
// intervals), 15 tracks and two kept objects. The detector's numbers carry
// all their digits, as a real detector's do: the file is about 830 MB.
inline std::unique_ptr<TQZMotionAnalysisResult> BusyDayResult(int32_t ARepeats = 96) {
  constexpr int64_t kBlockMs = 1050000;
  constexpr int32_t kEventsPerBlock = 30;
  constexpr int64_t kEventEveryMs = 35000;
  constexpr int64_t kEventMs = 20000;
  constexpr int32_t kSamplesPerBlock = 5246;
  constexpr int32_t kFrames = 60;
  constexpr int32_t kDetections = 15;
  static const std::pair<int32_t, const char*> kClasses[] = {{0, "person"}, {2, "car"},  {7, "truck"}, {1, "bicycle"},
                                                             {3, "motorcycle"}, {5, "bus"}, {16, "dog"}};
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto noise = [&seed] {  // 0 <= noise() < 1, with all the digits a float has
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(static_cast<double>(seed >> 40) / static_cast<double>(uint64_t{1} << 24));
  };

  auto r = std::make_unique<TQZMotionAnalysisResult>();
  r->FileName = "/videos/gate/2024-05-01 00-00-00.mp4";
  r->FrameRate = 25;
  r->Width = 1920;
  r->Height = 1080;
  r->DurationMs = kBlockMs * ARepeats;
  r->MotionIntensityThresholdPercent = 20;
  r->RecognitionComplete = true;
  r->RecognitionSettingsSignature = "yolox|cpu|0.35|bytetrack";
  r->Samples().reserve(static_cast<size_t>(kSamplesPerBlock) * static_cast<size_t>(ARepeats));
  for (int32_t block = 0; block < ARepeats; ++block) {
    const int64_t base = block * kBlockMs;
    for (int32_t i = 0; i < kSamplesPerBlock; ++i) {
      const int64_t at = i * int64_t{200};
      const bool moving = at % kEventEveryMs < kEventMs;
      r->AddSample({base + at, (base + at) / 40, moving, moving ? 20.0 + 60.0 * noise() : 0.4 * noise(),
                    moving ? 1.0 + 9.0 * noise() : 0.0});
    }
    for (int32_t k = 0; k < kEventsPerBlock; ++k) {
      auto e = std::make_unique<TQZMotionEvent>();
      e->StartTimeMs = base + k * kEventEveryMs;
      e->EndTimeMs = e->StartTimeMs + kEventMs;
      e->StartFrameIndex = e->StartTimeMs / 40;
      e->EndFrameIndex = e->EndTimeMs / 40;
      e->MotionScore = 30.0 + 50.0 * noise();
      e->AreaPercent = 2.0 + 8.0 * noise();
      e->Status = mesKept;
      e->RecognitionComplete = true;
      e->RecognitionSettingsSignature = r->RecognitionSettingsSignature;
      // Two or three classes an event, varying from event to event.
      const int32_t first = (block * kEventsPerBlock + k) % 7;
      for (int32_t f = 0; f < kFrames; ++f) {
        const int64_t t = e->StartTimeMs + f * (kEventMs / kFrames);
        auto* frame = e->AddAIFrame(t, 1920, 1080);
        const bool pause = f >= 25 && f < 35;  // 3.3 s without a moving object
        for (int32_t d = 0; d < kDetections; ++d) {
          TQZDetectedObject o;
          const auto& [classId, className] = kClasses[(first + d % 3) % 7];
          o.ClassId = classId;
          o.ClassName = className;
          o.Confidence = 0.3f + 0.7f * noise();
          const float x = 1800.0f * noise(), y = 1000.0f * noise();
          o.Rect = {x, y, x + 20.0f + 300.0f * noise(), y + 20.0f + 400.0f * noise()};
          o.FrameTimeMs = t;
          o.TrackId = d + 1;
          o.TrackFrames = f + 1;
          o.TrackTravelPixels = 500.0f * noise();
          o.IsMovingTrack = !pause && d >= 12;  // most of a scene stands still
          frame->Detections().push_back(o);
        }
      }
      for (int32_t t = 1; t <= kDetections; ++t) {
        auto track = std::make_unique<TQZAITrackInfo>();
        track->TrackId = t;
        track->ClassId = kClasses[(first + (t - 1) % 3) % 7].first;
        track->ClassName = kClasses[(first + (t - 1) % 3) % 7].second;
        track->FirstFrameTimeMs = e->StartTimeMs;
        track->LastFrameTimeMs = e->EndTimeMs - kEventMs / kFrames;
        track->ObservationCount = kFrames;
        track->FirstRect = {1800.0f * noise(), 1000.0f * noise(), 1900.0f * noise(), 1070.0f * noise()};
        track->LastRect = {1800.0f * noise(), 1000.0f * noise(), 1900.0f * noise(), 1070.0f * noise()};
        track->PathTravelPixels = 900.0f * noise();
        track->NetDisplacementPixels = 700.0f * noise();
        track->PathTravelFrameRatio = noise();
        track->NetDisplacementObjectRatio = 4.0f * noise();
        track->HeightChangePercent = 30.0f * noise();
        track->AreaChangePercent = 40.0f * noise();
        track->IsMoving = t > 12;
        track->State = "finished";
        track->RepresentativeConfidence = 0.3f + 0.7f * noise();
        e->AITracks().push_back(std::move(track));
      }
      e->AddObject(e->AIFrames()[3]->Detections()[0]);
      e->AddObject(e->AIFrames()[5]->Detections()[2]);
      e->AIDetectionCount = kFrames * kDetections;
      e->AIObservationCount = kFrames * kDetections;
      e->AIMovingObservationCount = (kFrames - 10) * 3;
      e->AIUniqueTrackCount = kDetections;
      e->AIMovingTrackCount = 3;
      e->AIStationaryTrackCount = kDetections - 3;
      r->Events().push_back(std::move(e));
    }
  }
  r->MdEventsTotal = static_cast<int32_t>(r->Events().size());
  r->PreAiAcceptedCount = r->MdEventsTotal;
  r->AiProcessedCount = r->MdEventsTotal;
  return r;
}

}  // namespace crn::bench
