// The motion mask tests mode, run as the program.
#include <gtest/gtest.h>

#include "diagnostics/MotionMaskTests.h"
#include "platform/TextFiles.h"
#include "tests/diagnostics/ProgramSandbox.h"

namespace {
namespace fs = std::filesystem;
using crn::test::ProgramSandbox;

TEST(MotionMaskTestsMode, PassesWithTheExactOneMessageReport) {
  ProgramSandbox sandbox;
  const auto run = sandbox.Run({"--MOTION-mask-tests"});
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  EXPECT_EQ(sandbox.ReadReport("Corvanel-MotionMaskTests.log"), "Motion mask tests passed: 11/11.");
}

TEST(MotionMaskTestsMode, ReportThatCannotBeWrittenEndsWithOne) {
  ProgramSandbox sandbox;
  // The report folder is a plain file: the mode ran, but its report cannot
  // be written, which ends the process with 1 rather than the mode's code.
  crn::WriteFileAtomic(sandbox.ReportFolder(), "x");
  const auto run = sandbox.Run({"--motion-mask-tests"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Stderr.rfind("Corvanel: ", 0), 0u) << run.Stderr;
}

TEST(MotionMaskTestsMode, InProcessRunReportsTheSameVerdict) {
  std::string report = "stale";
  EXPECT_TRUE(RunMotionMaskTests(report));
  EXPECT_EQ(report, "Motion mask tests passed: 11/11.");
}

}  // namespace
