#pragma once
// The motion intensity scale, the low-motion filter that rejects weak events
// before recognition, the one-line object label of an event and the result
// filter of the review and export views. Stateless; an absent result or event
// is allowed everywhere.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "motion/QZMotionEvents.h"

enum TCRNMotionFilterPreset : int32_t {
  mfpMaximumSensitivity,
  mfpBalanced,
  mfpOutdoor,
  mfpLargeObjectsOnly,
};

struct TCRNMotionFilterThresholds {
  int32_t MinActiveFrames = 0;
  double MinActiveRatio = 0;
  double AverageFactor = 0;
  double MinEventAreaPercent = 0;
};

enum TCRNResultFilter : int32_t {
  rfAll,
  rfPeople,
  rfVehicles,
  rfMotion,
  rfNearSelection,
};

// "maximum_sensitivity", "balanced", "outdoor", "large_objects_only".
std::string MotionFilterPresetToString(TCRNMotionFilterPreset APreset);
// Letter case ignored; any unknown text gives mfpBalanced.
TCRNMotionFilterPreset MotionFilterPresetFromString(std::string_view AText);
TCRNMotionFilterThresholds MotionFilterPresetThresholds(TCRNMotionFilterPreset APreset);

// A frame's intensity from its motion score and active area percent.
double MotionIntensityValue(double AMotionScore, double AAreaPercent);
// The 98th percentile of the intensity of the result's moving samples, at
// least 100 (100 for an absent result or one without moving samples).
double MotionIntensityReference(const TQZMotionAnalysisResult* AResult);
// Intensity relative to the reference (taken as at least 100), 0 to 100.
double MotionIntensityPercent(double AMotionScore, double AAreaPercent, double AReference);

// Recomputes each event's intensity statistics from the samples, rejects the
// events that fail the preset at the threshold percent (status
// mesLowMotionRejected, reason "low_motion"), restores earlier low-motion
// rejections that now pass, and sets the result's four filter counters.
void ApplyLowMotionFilter(TQZMotionAnalysisResult* AResult, TCRNMotionFilterPreset APreset,
                          int32_t AThresholdPercent);

// Events whose status is not mesLowMotionRejected.
int32_t CountMotionAcceptedEvents(const TQZMotionAnalysisResult* AResult);

// The distinct class names of the event's objects and recognized detections
// joined by ", ", else "Recognized object" when something was detected, else
// "Motion only".
std::string EventObjectLabel(const TQZMotionEvent* AEvent);

// Whether the event shows in a view filtered by AFilter; AReferencePercent is
// the centre of rfNearSelection (callers pass the result's intensity
// threshold); AClassId >= 0 also requires an object or detection of that class.
bool EventMatchesResultFilter(const TQZMotionEvent* AEvent, TCRNResultFilter AFilter, int32_t AReferencePercent,
                              int32_t AClassId = -1);

// The COCO classes rfVehicles takes: bicycle, car, motorcycle, bus, truck.
bool IsVehicleClass(int32_t AClassId);

// The result filter over what it looks at, for a caller that keeps an
// event's facts in a form of its own: the peak intensity, and AAnyClass(pred),
// whether one of the event's objects or detections has a class pred accepts.
template <typename TAnyClass>
bool ResultFilterMatches(TCRNResultFilter AFilter, double APeakIntensityPercent, int32_t AReferencePercent,
                         int32_t AClassId, const TAnyClass& AAnyClass) {
  if (AClassId >= 0 && !AAnyClass([AClassId](int32_t c) { return c == AClassId; })) return false;
  switch (AFilter) {
    case rfAll:
    case rfMotion: return true;
    case rfNearSelection: return std::abs(APeakIntensityPercent - AReferencePercent) <= 15.0;
    case rfPeople: return AAnyClass([](int32_t c) { return c == 0; });
    case rfVehicles: return AAnyClass(IsVehicleClass);
  }
  return false;
}
