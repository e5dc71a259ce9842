#include "motion/QZMotionEvents.h"

#include <algorithm>

#include "platform/TextCase.h"

std::string MotionStatusToString(TQZMotionEventStatus AStatus) {
  switch (AStatus) {
    case mesKept: return "kept";
    case mesRejected: return "rejected";
    case mesAIRejected: return "ai_rejected";
    case mesLowMotionRejected: return "low_motion_rejected";
    default: return "unknown";
  }
}

TQZMotionEventStatus MotionStatusFromString(std::string_view AText) {
  if (crn::SameText(AText, "kept")) return mesKept;
  if (crn::SameText(AText, "rejected")) return mesRejected;
  if (crn::SameText(AText, "ai_rejected")) return mesAIRejected;
  if (crn::SameText(AText, "low_motion_rejected")) return mesLowMotionRejected;
  return mesUnknown;
}

void TQZAIFrameDetections::AssignFrom(const TQZAIFrameDetections* ASource) {
  if (!ASource || ASource == this) return;
  FrameTimeMs = ASource->FrameTimeMs;
  SourceWidth = ASource->SourceWidth;
  SourceHeight = ASource->SourceHeight;
  FDetections = ASource->FDetections;
}

int64_t TQZMotionEvent::DurationMs() const { return std::max<int64_t>(0, EndTimeMs - StartTimeMs); }

void TQZMotionEvent::AddObject(const TQZDetectedObject& AObject) {
  FObjects.push_back(AObject);
  const auto count = static_cast<int32_t>(FObjects.size());
  HasAIObjects = count > 0;
  HasAIDetections = HasAIDetections || HasAIObjects;
  AIMovingObjectCount = count;
  if (AIDetectionCount < count) AIDetectionCount = count;
}

TQZAIFrameDetections* TQZMotionEvent::AddAIFrame(int64_t AFrameTimeMs, int32_t ASourceWidth,
                                                 int32_t ASourceHeight) {
  auto frame = std::make_unique<TQZAIFrameDetections>();
  frame->FrameTimeMs = AFrameTimeMs;
  frame->SourceWidth = ASourceWidth;
  frame->SourceHeight = ASourceHeight;
  FAIFrames.push_back(std::move(frame));
  return FAIFrames.back().get();
}

void TQZMotionEvent::AssignFrom(const TQZMotionEvent* ASource) {
  if (!ASource || ASource == this) return;
  StartTimeMs = ASource->StartTimeMs;
  EndTimeMs = ASource->EndTimeMs;
  StartFrameIndex = ASource->StartFrameIndex;
  EndFrameIndex = ASource->EndFrameIndex;
  MotionScore = ASource->MotionScore;
  AreaPercent = ASource->AreaPercent;
  PeakIntensityPercent = ASource->PeakIntensityPercent;
  AverageActiveIntensityPercent = ASource->AverageActiveIntensityPercent;
  ActiveFrameCount = ASource->ActiveFrameCount;
  ActiveRatio = ASource->ActiveRatio;
  FilterReason = ASource->FilterReason;
  Status = ASource->Status;
  RecognitionComplete = ASource->RecognitionComplete;
  RecognitionSettingsSignature = ASource->RecognitionSettingsSignature;
  HasAIObjects = ASource->HasAIObjects;
  HasAIDetections = ASource->HasAIDetections;
  AIDetectionCount = ASource->AIDetectionCount;
  AIMovingObjectCount = ASource->AIMovingObjectCount;
  AIMovingObservationCount = ASource->AIMovingObservationCount;
  AIObservationCount = ASource->AIObservationCount;
  AIUniqueTrackCount = ASource->AIUniqueTrackCount;
  AIStationaryTrackCount = ASource->AIStationaryTrackCount;
  AIMovingTrackCount = ASource->AIMovingTrackCount;

  FObjects = ASource->FObjects;

  FAIFrames.clear();
  FAIFrames.reserve(ASource->FAIFrames.size());
  for (const auto& source : ASource->FAIFrames) {
    auto frame = std::make_unique<TQZAIFrameDetections>();
    frame->AssignFrom(source.get());
    FAIFrames.push_back(std::move(frame));
  }

  FAITracks.clear();
  FAITracks.reserve(ASource->FAITracks.size());
  for (const auto& source : ASource->FAITracks) {
    auto track = std::make_unique<TQZAITrackInfo>();
    track->AssignFrom(source.get());
    FAITracks.push_back(std::move(track));
  }
}
