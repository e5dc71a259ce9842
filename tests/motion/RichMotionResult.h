#pragma once
// A result that reaches every corner of the ".motion.json" writer: each
// record kind, texts that need every escape (control characters, quotes,
// characters outside the basic plane, a stray non-UTF-8 byte), integers at
// the limits of their width and floating values of every magnitude drawn
// from a fixed seed.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "motion/QZMotionEvents.h"

namespace crn::test {

inline double AnyFiniteDouble(std::mt19937_64& AGen) {
  for (;;) {
    const uint64_t bits = AGen();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) return v;
  }
}

// Values as a scan makes them (a few decimals, percentages, scores) mixed
// with arbitrary bit patterns.
inline double SomeDouble(std::mt19937_64& AGen) {
  switch (AGen() % 6) {
    case 0: return AnyFiniteDouble(AGen);
    case 1: return static_cast<double>(AGen() % 100000) / 100.0;
    case 2: return std::ldexp(static_cast<double>(AGen() % 1000000), -static_cast<int>(AGen() % 60));
    case 3: return -static_cast<double>(AGen() % 1000) * 1e-7;
    case 4: return static_cast<double>(static_cast<int64_t>(AGen() % 2000000000000000) - 1000000000000000);
    default: return 1.0 / static_cast<double>(1 + AGen() % 97);
  }
}

inline float SomeFloat(std::mt19937_64& AGen) {
  const double v = SomeDouble(AGen);
  return static_cast<float>(std::fmax(std::fmin(v, 3e38), -3e38));
}

inline TRectF SomeRect(std::mt19937_64& AGen) {
  return {SomeFloat(AGen), SomeFloat(AGen), SomeFloat(AGen), SomeFloat(AGen)};
}

inline TQZDetectedObject SomeObject(std::mt19937_64& AGen) {
  TQZDetectedObject o;
  o.ClassId = static_cast<int32_t>(AGen() % 80) - 1;
  o.ClassName = AGen() % 2 ? "person" : "car \xF0\x9F\x9A\x97";
  o.Confidence = SomeFloat(AGen);
  o.Rect = SomeRect(AGen);
  o.FrameTimeMs = static_cast<int64_t>(AGen() % 100000000);
  o.TrackId = static_cast<int32_t>(AGen() % 50) - 1;
  o.TrackFrames = static_cast<int32_t>(AGen() % 300);
  o.TrackTravelPixels = SomeFloat(AGen);
  o.IsMovingTrack = AGen() % 2;
  return o;
}

inline std::unique_ptr<TQZMotionAnalysisResult> RichMotionResult() {
  std::mt19937_64 gen(20240501);
  auto r = std::make_unique<TQZMotionAnalysisResult>();
  r->FileName = "/v\xC3\xA4/\"q\"\\b\b\t\n\f\r\x01\x1F\x7F \xE2\x82\xAC \xF0\x9F\x98\x80 caf\xE9.mp4";
  r->DurationMs = std::numeric_limits<int64_t>::max();
  r->StreamStartMs = 1234;
  r->FrameRate = 29.97002997002997;
  r->Width = std::numeric_limits<int32_t>::max();
  r->Height = std::numeric_limits<int32_t>::min();
  r->DecodedFrameCount = std::numeric_limits<int64_t>::min();
  r->AnalyzedFrameCount = 77;
  r->ProcessingFps = 1e20;
  r->RealtimeSpeed = 5e-5;
  r->ProcessingTimeMs = -1;
  r->AIProcessingTimeMs = 0;
  r->MaskGridCols = 16;
  r->MaskGridRows = 9;
  r->MaskData = std::string(144, '1');
  r->ErrorMessage = "";
  r->MdEventsTotal = 5;
  r->PreAiAcceptedCount = 3;
  r->PreAiRejectedCount = 2;
  r->AiProcessedCount = 3;
  r->MotionIntensityThresholdPercent = 40;
  r->MotionComplete = true;
  r->MotionSettingsSignature = "m:1:2:3";
  r->SourceFileId = "ABCDEF0123";
  r->RecognitionSettingsSignature = "r\x7F";
  r->RecognitionComplete = false;
  for (int i = 0; i < 5; ++i) {
    auto e = std::make_unique<TQZMotionEvent>();
    e->StartTimeMs = static_cast<int64_t>(gen() % 10000000);
    e->EndTimeMs = e->StartTimeMs + static_cast<int64_t>(gen() % 100000);
    e->StartFrameIndex = static_cast<int64_t>(gen() % 1000000);
    e->EndFrameIndex = e->StartFrameIndex + 30;
    e->MotionScore = SomeDouble(gen);
    e->AreaPercent = SomeDouble(gen);
    e->Status = static_cast<TQZMotionEventStatus>(i);
    e->PeakIntensityPercent = SomeDouble(gen);
    e->AverageActiveIntensityPercent = SomeDouble(gen);
    e->ActiveFrameCount = static_cast<int32_t>(gen() % 1000);
    e->ActiveRatio = SomeDouble(gen);
    e->FilterReason = i == 4 ? "low_motion" : "";
    e->RecognitionComplete = i % 2;
    e->RecognitionSettingsSignature = i % 2 ? "sig" : "";
    for (int k = 0; k < i; ++k) e->AddObject(SomeObject(gen));
    e->AIObservationCount = static_cast<int32_t>(gen() % 100);
    e->AIUniqueTrackCount = static_cast<int32_t>(gen() % 10);
    e->AIStationaryTrackCount = static_cast<int32_t>(gen() % 10);
    e->AIMovingTrackCount = static_cast<int32_t>(gen() % 10);
    e->AIMovingObservationCount = i == 2 ? 0 : static_cast<int32_t>(gen() % 10);
    for (int k = 0; k < i + 1; ++k) {
      auto* frame = e->AddAIFrame(static_cast<int64_t>(gen() % 1000000), 1920, 1080);
      for (int d = 0; d < k; ++d) frame->Detections().push_back(SomeObject(gen));
    }
    for (int k = 0; k < i; ++k) {
      auto t = std::make_unique<TQZAITrackInfo>();
      t->TrackId = static_cast<int32_t>(gen() % 100) - 1;
      t->ClassId = 2;
      t->ClassName = "truck";
      t->FirstFrameTimeMs = static_cast<int64_t>(gen() % 1000);
      t->LastFrameTimeMs = t->FirstFrameTimeMs + 5000;
      t->ObservationCount = static_cast<int32_t>(gen() % 60);
      t->FirstRect = SomeRect(gen);
      t->LastRect = SomeRect(gen);
      t->PathTravelPixels = SomeFloat(gen);
      t->NetDisplacementPixels = SomeFloat(gen);
      t->PathTravelFrameRatio = SomeFloat(gen);
      t->NetDisplacementObjectRatio = SomeFloat(gen);
      t->HeightChangePercent = SomeFloat(gen);
      t->AreaChangePercent = SomeFloat(gen);
      t->DepthMoving = k % 2;
      t->IsMoving = k % 3 == 0;
      t->State = k % 2 ? "lost" : "finished";
      t->RepresentativeConfidence = SomeFloat(gen);
      e->AITracks().push_back(std::move(t));
    }
    r->Events().push_back(std::move(e));
  }
  for (int i = 0; i < 400; ++i)
    r->AddSample({i * 40 - 80, i, i % 3 == 0, SomeDouble(gen), SomeDouble(gen)});
  return r;
}

}  // namespace crn::test
