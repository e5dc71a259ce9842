#pragma once
// The recognition and tracker defaults: the application settings, the
// project settings and the recognition pass all start from this one set, so
// a fresh project, settings.json and a pass run without settings agree.
#include <cstdint>

#include "ai/ByteTrackGeometry.h"

struct TAiRecognitionDefaults {
  int32_t MaxFramesPerEvent = 60;
  int32_t TrackFrames = 5;
  int32_t TrackTravelPercent = 15;
  int32_t TrackObjectTravelPercent = 50;
  TByteTrackerKind TrackerKind = TByteTrackerKind::btkByteTrackKalman;
  int32_t TrackerHighConfidencePercent = 40;
  int32_t TrackerLowConfidencePercent = 10;
  int32_t TrackerIoUPercent = 15;
  int32_t TrackerMaxLostMilliseconds = 2000;
  int32_t TrackerMinHits = 3;
};

inline constexpr TAiRecognitionDefaults kAiRecognitionDefaults{};

// A percentage as the fraction the recognition pass takes.
constexpr float AiPercentToFraction(int32_t percent) { return static_cast<float>(percent / 100.0); }

// The track and tracker block as settings.json, the project settings and a
// file's recognition override each hold it, in whole percentages.
struct TAiTrackerSettings {
  int32_t AITrackFrames = kAiRecognitionDefaults.TrackFrames;
  int32_t AITrackTravelPercent = kAiRecognitionDefaults.TrackTravelPercent;
  int32_t AITrackObjectTravelPercent = kAiRecognitionDefaults.TrackObjectTravelPercent;
  TByteTrackerKind AITrackerKind = kAiRecognitionDefaults.TrackerKind;
  int32_t AITrackerHighConfidencePercent = kAiRecognitionDefaults.TrackerHighConfidencePercent;
  int32_t AITrackerLowConfidencePercent = kAiRecognitionDefaults.TrackerLowConfidencePercent;
  int32_t AITrackerIoUPercent = kAiRecognitionDefaults.TrackerIoUPercent;
  int32_t AITrackerMaxLostMilliseconds = kAiRecognitionDefaults.TrackerMaxLostMilliseconds;
  int32_t AITrackerMinHits = kAiRecognitionDefaults.TrackerMinHits;

  bool operator==(const TAiTrackerSettings&) const = default;
};
