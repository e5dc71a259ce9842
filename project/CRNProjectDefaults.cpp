#include "project/CRNProjectDefaults.h"

#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"

void CopyApplicationDefaults(const TCRNAppSettings& AApp, TCRNProjectSettings& ASettings) {
  TCRNProjectSettings& s = ASettings;
  s.MotionSensitivity = AApp.MotionSensitivity;
  s.GridCols = AApp.GridCols;
  s.GridRows = AApp.GridRows;
  s.LearnFrames = AApp.LearnFrames;
  s.MotionFilterPreset = AApp.MotionFilterPreset;
  s.MotionIntensityThresholdPercent = AApp.MotionIntensityThresholdPercent;
  s.UseMask = AApp.UseMask;
  s.UseLogScale = AApp.UseLogScale;
  s.AutoSensitivity = AApp.AutoTuneSensitivity;
  // The application keeps one frame budget for both.
  s.AIMaxFramesPerEvent = AApp.AIMaxFrames;
  s.AIMaxFrames = AApp.AIMaxFrames;
  s.AITrackFrames = AApp.AITrackFrames;
  s.AITrackerKind = AApp.AITrackerKind;
  s.AITrackerHighConfidencePercent = AApp.AITrackerHighConfidencePercent;
  s.AITrackerLowConfidencePercent = AApp.AITrackerLowConfidencePercent;
  s.AITrackerIoUPercent = AApp.AITrackerIoUPercent;
  s.AITrackerMaxLostMilliseconds = AApp.AITrackerMaxLostMilliseconds;
  s.AITrackerMinHits = AApp.AITrackerMinHits;
}
