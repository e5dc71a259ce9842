/*
 * Carries application defaults into a project's settings and brings those settings to the form an
 * open project keeps. The two functions share nothing but the settings struct: the first assigns
 * values as they are, the second clamps, fills in and reports a change. A copy that alters the
 * analysis grid leaves the mask grid alone; the second function realigns it when there is no mask.
 */
#include "project/CRNProjectDefaults.h"

#include "project/CRNAnalysisWorkflow.h"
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

bool ApplyProjectDefaults(TCRNProjectSettings& ASettings, const TCRNProjectWindowValues& AValues) {
  TCRNProjectSettings& s = ASettings;
  const TCRNSettingRanges& r = kSettingRanges;
  // Taken before the first assignment, so the comparison at the end covers each correction made
  // below.
  const TCRNProjectSettings before = s;
  s.AnalysisFPS = r.AnalysisFPS.Clamp(s.AnalysisFPS);
  s.MinEventDurationMs = r.MinEventDurationMs.Clamp(s.MinEventDurationMs);
  s.EventMergeGapMs = r.EventMergeGapMs.Clamp(s.EventMergeGapMs);
  if (s.MaskData.empty()) {
    s.MaskGridCols = s.GridCols;
    s.MaskGridRows = s.GridRows;
  }
  s.AIEnabled = true;
  // The budget per event wins: with 40 per event and 100 here, both end at 40.
  s.AIMaxFrames = s.AIMaxFramesPerEvent;
  s.AITrackTravelPercent = r.AITrackTravelPercent.Clamp(AValues.AITrackTravelPercent);
  s.AITrackObjectTravelPercent = r.AITrackObjectTravelPercent.Clamp(AValues.AITrackObjectTravelPercent);
  if (crn::TrimText(s.AIModelPath).empty()) s.AIModelPath = ModelPathOrDefault(AValues.ApplicationModelPath);
  return !SameResultSettings(before, s);
}
