/*
 * Checks how a project's settings are filled from outside values. CopyApplicationDefaults carries
 * the application's detection and tracking values across and leaves the project's own mask, model
 * path and frame rate alone. ApplyProjectDefaults pulls out-of-range settings back to their
 * limits, takes over the values passed beside them and returns whether it changed anything, so a
 * second call with the same input returns false.
 */
#include "project/CRNProjectDefaults.h"

#include <gtest/gtest.h>

#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "tests/project/ProjectTestSupport.h"

using namespace crn;

TEST(ProjectDefaults, CopiesTheApplicationsDetectionAndTrackingValues) {
  test::UserFoldersInScratch folders;
  TCRNAppSettings app;
  // The numbers set here are all different, so one copied into the wrong field fails a check
  // below.
  app.MotionSensitivity = 71;
  app.GridCols = 24;
  app.GridRows = 12;
  app.LearnFrames = 33;
  app.MotionFilterPreset = mfpOutdoor;
  app.MotionIntensityThresholdPercent = 45;
  app.UseMask = false;
  app.UseLogScale = false;
  app.AutoTuneSensitivity = false;
  app.AIMaxFrames = 9;
  app.AITrackFrames = 17;
  app.AITrackerHighConfidencePercent = 77;
  app.AITrackerLowConfidencePercent = 22;
  app.AITrackerIoUPercent = 41;
  app.AITrackerMaxLostMilliseconds = 4500;
  app.AITrackerMinHits = 5;

  TCRNProjectSettings s;
  // Set before the copy, so the last checks can tell a kept value from an overwritten one.
  s.MaskData = "1010";
  s.AIModelPath = "/models/own.onnx";
  s.AnalysisFPS = 7.5;
  CopyApplicationDefaults(app, s);

  EXPECT_EQ(s.MotionSensitivity, 71);
  EXPECT_EQ(s.GridCols, 24);
  EXPECT_EQ(s.GridRows, 12);
  EXPECT_EQ(s.LearnFrames, 33);
  EXPECT_EQ(s.MotionFilterPreset, mfpOutdoor);
  EXPECT_EQ(s.MotionIntensityThresholdPercent, 45);
  EXPECT_FALSE(s.UseMask);
  EXPECT_FALSE(s.UseLogScale);
  EXPECT_FALSE(s.AutoSensitivity);
  // One application value fills two project fields: the 9 lands here and in AIMaxFrames.
  EXPECT_EQ(s.AIMaxFramesPerEvent, 9);
  EXPECT_EQ(s.AIMaxFrames, 9);
  EXPECT_EQ(s.AITrackFrames, 17);
  EXPECT_EQ(s.AITrackerKind, app.AITrackerKind);
  EXPECT_EQ(s.AITrackerHighConfidencePercent, 77);
  EXPECT_EQ(s.AITrackerLowConfidencePercent, 22);
  EXPECT_EQ(s.AITrackerIoUPercent, 41);
  EXPECT_EQ(s.AITrackerMaxLostMilliseconds, 4500);
  EXPECT_EQ(s.AITrackerMinHits, 5);
  // What is the project's own stays.
  EXPECT_EQ(s.MaskData, "1010");
  EXPECT_EQ(s.AIModelPath, "/models/own.onnx");
  EXPECT_EQ(s.AnalysisFPS, 7.5);
}

TEST(ProjectDefaults, AnOpenProjectKeepsItsRulesWithTheWindowsValues) {
  test::UserFoldersInScratch folders;
  TCRNProjectSettings s;
  s.AnalysisFPS = 75.0;
  s.MinEventDurationMs = -5;
  s.EventMergeGapMs = 70000;
  s.GridCols = 20;
  s.GridRows = 10;
  s.AIEnabled = false;
  s.AIMaxFramesPerEvent = 30;
  s.AIModelPath = " \t";
  // Out of range on purpose: 500 comes out as 100 and -3 as 0 in the travel percentages.
  const TCRNProjectWindowValues values{500, -3, "/models/app.onnx"};
  EXPECT_TRUE(ApplyProjectDefaults(s, values));
  EXPECT_EQ(s.AnalysisFPS, 60.0);
  EXPECT_EQ(s.MinEventDurationMs, 0);
  EXPECT_EQ(s.EventMergeGapMs, 60000);
  EXPECT_EQ(s.MaskGridCols, 20);  // no mask: its grid follows the analysis grid
  EXPECT_EQ(s.MaskGridRows, 10);
  EXPECT_TRUE(s.AIEnabled);
  // Follows AIMaxFramesPerEvent, set to 30 above.
  EXPECT_EQ(s.AIMaxFrames, 30);
  EXPECT_EQ(s.AITrackTravelPercent, 100);
  EXPECT_EQ(s.AITrackObjectTravelPercent, 0);
  EXPECT_EQ(s.AIModelPath, "/models/app.onnx");
  // Kept rules change nothing the second time.
  EXPECT_FALSE(ApplyProjectDefaults(s, values));

  // A mask keeps its own grid, a named model stays, and without an
  // application model a blank one becomes the default model.
  s.MaskData = "1010";
  s.MaskGridCols = 4;
  // Unlike the mask's 4 columns, so a mask grid that still followed the analysis grid would show.
  s.GridCols = 8;
  EXPECT_TRUE(ApplyProjectDefaults(s, {15, 50, ""}));
  EXPECT_EQ(s.MaskGridCols, 4);
  EXPECT_EQ(s.AIModelPath, "/models/app.onnx");
  s.AIModelPath.clear();
  ApplyProjectDefaults(s, {15, 50, "  "});
  EXPECT_EQ(s.AIModelPath, DefaultAIModelPath().string());
}
