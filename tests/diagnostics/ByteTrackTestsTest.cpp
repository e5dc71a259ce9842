// The ByteTrack and sampling-plan tests mode, run as the program and in
// process.
#include <gtest/gtest.h>

#include "diagnostics/ByteTrackTests.h"
#include "diagnostics/DiagnosticFrame.h"
#include "tests/diagnostics/ProgramSandbox.h"

namespace {
using crn::test::ProgramSandbox;

TEST(ByteTrackTestsMode, PassesWithTheExactOneMessageReport) {
  ProgramSandbox sandbox;
  const auto run = sandbox.Run({"--bytetrack-TESTS"});
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  EXPECT_EQ(sandbox.ReadReport("Corvanel-ByteTrackTests.log"),
            "ByteTrack and AI sampling synthetic tests passed: 32/32.");
}

TEST(ByteTrackTestsMode, OnlyTheFirstModeInOrderRunsAndAPrefixSelectsNothing) {
  ProgramSandbox sandbox;
  // The mask tests come first; the ByteTrack tests then do not run.
  EXPECT_EQ(sandbox.Run({"--bytetrack-tests", "--motion-mask-tests"}).ExitCode, 0);
  EXPECT_TRUE(sandbox.HasReport("Corvanel-MotionMaskTests.log"));
  EXPECT_FALSE(sandbox.HasReport("Corvanel-ByteTrackTests.log"));
  // A switch that goes on with other characters selects no mode.
  EXPECT_EQ(sandbox.Run({"--bytetrack-tests=1"}).ExitCode, 1);
  EXPECT_FALSE(sandbox.HasReport("Corvanel-ByteTrackTests.log"));
}

TEST(ByteTrackTestsMode, TestDetectionKeepsItsRectangleAndTrackerItsSettings) {
  const TByteTrackDetection d = MakeDetection(2, 0.5f, 30, 40, 10, 20);
  EXPECT_EQ(d.ClassName, "class-2");
  EXPECT_EQ(d.Rect, (TRectF{30, 40, 10, 20}));  // inverted, left as given
  const auto tracker = CreateTestTracker();
  EXPECT_EQ(tracker->MinimumHits(), 2);
  EXPECT_EQ(tracker->MaxLostMilliseconds(), 900);
  EXPECT_EQ(tracker->HardGapMilliseconds(), 1000);
}

}  // namespace
