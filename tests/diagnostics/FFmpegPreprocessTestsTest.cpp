// The image preprocessing self-test mode, run as the program and in process.
#include <gtest/gtest.h>

#include "diagnostics/FFmpegPreprocessTests.h"
#include "tests/diagnostics/ProgramSandbox.h"

namespace {
using crn::test::ProgramSandbox;

TEST(FFmpegPreprocessTestsMode, PassesWithTheExactOneMessageReport) {
  ProgramSandbox sandbox;
  const auto run = sandbox.Run({"--FFmpeg-Preprocess-Tests"});
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  EXPECT_EQ(sandbox.ReadReport("Corvanel-FFmpegPreprocessTests.log"),
            "FFmpeg image preprocessing synthetic tests passed.");
}

// Reads its synthetic images through raw pointers and a negative row stride.
// ctest-labels: asan
TEST(FFmpegPreprocessTestsMode, InProcessRunPasses) {
  std::string report;
  EXPECT_TRUE(RunFFmpegPreprocessSelfTests(report)) << report;
  EXPECT_EQ(report, "FFmpeg image preprocessing synthetic tests passed.");
}

}  // namespace
