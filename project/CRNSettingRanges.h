#pragma once
// The bounds and default of every ranged setting, in one table: the readers
// of settings.json and the project index, the Options values and spins, the
// window's tracking spins and the settings a recognition pass is given all
// take them from here, so a range is changed in one place.
#include <cstdint>

#include "ai/AiRecognitionDefaults.h"

template <class T>
struct TCRNValueRange {
  T Minimum;
  T Maximum;
  T Default;

  constexpr T Clamp(T AValue) const { return AValue < Minimum ? Minimum : (AValue > Maximum ? Maximum : AValue); }
  // Into Minimum..AHigh, where AHigh is another setting's value (the low
  // tracker confidence never above the high one); AHigh wins when it lies
  // below Minimum.
  constexpr T ClampBelow(T AValue, T AHigh) const {
    const T low = AValue < Minimum ? Minimum : AValue;
    return low > AHigh ? AHigh : low;
  }
  constexpr bool operator==(const TCRNValueRange&) const = default;
};
using TCRNSettingRange = TCRNValueRange<int32_t>;

struct TCRNSettingRanges {
  // motion detection
  TCRNSettingRange MotionSensitivity{1, 100, 40};
  TCRNSettingRange GridCols{1, 128, 16};
  TCRNSettingRange GridRows{1, 128, 9};
  TCRNSettingRange LearnFrames{0, 300, 10};
  TCRNValueRange<double> AnalysisFPS{0.1, 60.0, 5.0};
  TCRNSettingRange MinEventDurationMs{0, 60000, 500};
  TCRNSettingRange EventMergeGapMs{0, 60000, 1000};
  TCRNSettingRange MotionIntensityThresholdPercent{0, 100, 60};
  TCRNSettingRange SelectionThresholdPercent{0, 100, 60};
  // recognition and tracking
  TCRNSettingRange AIMaxFramesPerEvent{2, 120, kAiRecognitionDefaults.MaxFramesPerEvent};
  TCRNSettingRange AITrackFrames{2, 60, kAiRecognitionDefaults.TrackFrames};
  TCRNSettingRange AITrackTravelPercent{1, 100, kAiRecognitionDefaults.TrackTravelPercent};
  TCRNSettingRange AITrackObjectTravelPercent{0, 300, kAiRecognitionDefaults.TrackObjectTravelPercent};
  TCRNSettingRange AITrackerHighConfidencePercent{1, 99, kAiRecognitionDefaults.TrackerHighConfidencePercent};
  // Also never above the high confidence (ClampBelow).
  TCRNSettingRange AITrackerLowConfidencePercent{0, 99, kAiRecognitionDefaults.TrackerLowConfidencePercent};
  TCRNSettingRange AITrackerIoUPercent{0, 100, kAiRecognitionDefaults.TrackerIoUPercent};
  TCRNSettingRange AITrackerMaxLostMilliseconds{2000, 60000, kAiRecognitionDefaults.TrackerMaxLostMilliseconds};
  TCRNSettingRange AITrackerMinHits{1, 100, kAiRecognitionDefaults.TrackerMinHits};
  TCRNSettingRange AIGpuWorkers{1, 4, 2};
  // Videos Analyse All works on side by side; 0: one per usable processor.
  TCRNSettingRange AnalysisFilesAtOnce{0, 64, 0};
  // preview and export: the four pre- and post-rolls
  TCRNSettingRange RollMs{0, 60000, 2000};
  // audio
  TCRNSettingRange PlaybackVolumePercent{0, 100, 100};
};

inline constexpr TCRNSettingRanges kSettingRanges{};
