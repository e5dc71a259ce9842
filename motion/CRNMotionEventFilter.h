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

inline bool IsVehicleClass(int32_t classId) {
  return classId == 1 || classId == 2 || classId == 3 || classId == 5 || classId == 7;
}

// The filter's rule, with hasClass(predicate) telling whether an object or a
// detection of the event has a class id for which the predicate holds.
template <typename HasClass>
bool EventMatchesResultFilterBy(const TQZMotionEvent& event, TCRNResultFilter filter, int32_t referencePercent,
                                int32_t classId, HasClass hasClass) {
  if (classId >= 0 && !hasClass([classId](int32_t c) { return c == classId; })) return false;
  switch (filter) {
    case rfAll:
    case rfMotion: return true;
    case rfNearSelection: return std::abs(event.PeakIntensityPercent - referencePercent) <= 15.0;
    case rfPeople: return hasClass([](int32_t c) { return c == 0; });
    case rfVehicles: return hasClass([](int32_t c) { return IsVehicleClass(c); });
  }
  return false;
}
