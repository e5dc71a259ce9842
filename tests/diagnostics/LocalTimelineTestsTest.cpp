// The local timeline self-test: in this process, where it brings and removes
// a toolkit of its own, and as the program, which writes its one-line report
// beside itself.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <filesystem>
#include <unistd.h>

#include "diagnostics/window/CRNLocalTimelineTests.h"
#include "platform/TextFiles.h"
#include "tests/diagnostics/ProgramSandbox.h"

namespace {
namespace fs = std::filesystem;
using crn::test::ProgramSandbox;

constexpr const char* kPassedLine = "Local timeline state tests passed.\r\n";

TEST(LocalTimelineTests, PassWithAHiddenToolkitOfTheirOwn) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  std::string report;
  EXPECT_TRUE(RunLocalTimelineStateTests(report)) << report;
  EXPECT_EQ(report, "Local timeline state tests passed.");
  // Nothing of the run is left for the program entry to trip over.
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

TEST(LocalTimelineTests, ReportNameExitCodeAndWriting) {
  const struct {
    const char* Program;
    const char* Report;
  } names[] = {
      {"/opt/corvanel/bin/Corvanel", "/opt/corvanel/bin/Corvanel.local-timeline-tests.log"},
      {"/opt/corvanel/bin/Corvanel.bin", "/opt/corvanel/bin/Corvanel.local-timeline-tests.log"},
      // A dot in a folder name is no extension of the program.
      {"/opt/corvanel-1.0/Corvanel", "/opt/corvanel-1.0/Corvanel.local-timeline-tests.log"},
  };
  for (const auto& n : names) EXPECT_EQ(LocalTimelineTestsReportPath(n.Program), fs::path(n.Report)) << n.Program;

  EXPECT_EQ(LocalTimelineTestsExitCode(true), 0);
  EXPECT_EQ(LocalTimelineTestsExitCode(false), 3);

  crn::test::ScratchDir dir;
  const fs::path report = dir / "Corvanel.local-timeline-tests.log";
  crn::WriteFileAtomic(report, "an earlier, longer report\r\nof two lines\r\n");
  EXPECT_TRUE(WriteLocalTimelineTestsReport(report, "Exception: Segment duration is incorrect."));
  EXPECT_EQ(crn::ReadFileBytes(report), "Exception: Segment duration is incorrect.\r\n");
  // A place that cannot hold the report: skipped, nothing thrown.
  EXPECT_FALSE(WriteLocalTimelineTestsReport(report / "inside-a-file.log", "x"));
}

TEST(LocalTimelineTestsMode, PassesAsTheProgramWithOrWithoutADisplay) {
  ProgramSandbox sandbox;
  const fs::path report = sandbox.Path() / "bin" / "Corvanel.local-timeline-tests.log";
  crn::WriteFileAtomic(report, "an earlier report\r\nof two lines\r\n");

  auto run = sandbox.Run({"--local-timeline-tests"});
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  EXPECT_EQ(crn::ReadFileBytes(report), kPassedLine);

  // The hidden form never reaches a display, so a display that cannot be
  // reached changes nothing; the switch is matched whatever its case.
  crn::test::ProgramRunOptions unreachable;
  unreachable.Environment = {"DISPLAY=:" + std::to_string(60000 + ::getpid() % 5000)};
  fs::remove(report);
  run = sandbox.Run({"--LOCAL-TIMELINE-TESTS"}, unreachable);
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  EXPECT_EQ(crn::ReadFileBytes(report), kPassedLine);
  EXPECT_FALSE(fs::exists(sandbox.ReportFolder()));

  // Without the switch another mode runs and the report stays as it was.
  fs::remove(report);
  run = sandbox.Run({"--motion-mask-tests"});
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  EXPECT_FALSE(fs::exists(report));
}

}  // namespace
