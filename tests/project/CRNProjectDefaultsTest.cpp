#include "project/CRNProjectDefaults.h"

#include <gtest/gtest.h>

#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "tests/project/ProjectTestSupport.h"

using namespace crn;

TEST(ProjectDefaults, CopiesTheApplicationsDetectionAndTrackingValues) {
  test::UserFoldersInScratch folders;
  TCRNAppSettings app;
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
