// The three ONNX model modes, run as the program with the stand-in models
// in the folder "Models" in the parent of the program's folder.
#include <gtest/gtest.h>

#include "diagnostics/OnnxModelTests.h"
#include "tests/diagnostics/ProgramSandbox.h"

namespace {
namespace fs = std::filesystem;
using crn::test::ProgramSandbox;
using crn::test::ReportLines;

// Copies both fixtures into the sandbox's parent "Models" folder under the file names the modes
// ask for. The missing-model tests below report exactly these two paths.
void PlaceTestModels(const ProgramSandbox& ASandbox) {
  ASandbox.PlaceModel(crn::test::YoloXStandInModel(), ASandbox.ParentModels(), "yolox_s.onnx");
  ASandbox.PlaceModel(crn::test::YoloV8StandInModel(), ASandbox.ParentModels(), "yolov8m.onnx");
}

// rfind with start position 0 can match at index 0 alone, so this is a prefix test that does not
// scan the rest of the line.
bool StartsWith(const std::string& AText, const std::string& APrefix) { return AText.rfind(APrefix, 0) == 0; }

TEST(OnnxModelTestsMode, PassesOnTheStandInModelsWithoutDirectML) {
  ProgramSandbox sandbox;
  PlaceTestModels(sandbox);
  const auto run = sandbox.Run({"--onnx-model-tests"});
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  EXPECT_EQ(sandbox.ReadReport("Corvanel-OnnxModelTests.log"), "ONNX model descriptor/layout tests passed.");
}

TEST(OnnxModelTestsMode, MissingModelFailsAfterTheSyntheticGroups) {
  ProgramSandbox sandbox;
  // The models lie beside the program, which is not where these modes look.
  sandbox.PlaceModel(crn::test::YoloXStandInModel(), sandbox.ProgramModels(), "yolox_s.onnx");
  const auto run = sandbox.Run({"--onnx-model-tests"});
  EXPECT_EQ(run.ExitCode, 4) << run.Stderr;
  // The message names the path under ParentModels, so the test fixes the folder searched as well
  // as the failure. The text is compared whole and has no line end.
  EXPECT_EQ(sandbox.ReadReport("Corvanel-OnnxModelTests.log"),
            "Exception: Test model is missing: " + (sandbox.ParentModels() / "yolox_s.onnx").string());
}

TEST(OnnxOutputBufferSoakMode, ReuseSoakSamplesAndPassesOnTheCpu) {
  ProgramSandbox sandbox;
  PlaceTestModels(sandbox);
  // The option is written in capitals on purpose: the report's "Iterations=30" shows that its name
  // is matched without regard to case. Thirty passes the sample at 25 and makes the last iteration
  // a sample of its own.
  const auto run = sandbox.Run({"--onnx-output-buffer-soak", "--ITERATIONS=30"});
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  const auto lines = ReportLines(sandbox.ReadReport("Corvanel-OnnxOutputBufferSoak-Reuse.log"));
  // Five heading lines, three samples and four closing lines make 12. The check is fatal because
  // the indexing below needs every line.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "ONNX output-buffer soak test");
  EXPECT_EQ(lines[1], "Mode=reuse");
  EXPECT_EQ(lines[2], "Provider=CPU");
  EXPECT_EQ(lines[3], "Iterations=30");
  EXPECT_TRUE(StartsWith(lines[4], "AfterLoadPrivateMB="));
  EXPECT_TRUE(StartsWith(lines[5], "Sample iteration=1 privateMB="));
  EXPECT_TRUE(StartsWith(lines[6], "Sample iteration=25 privateMB="));
  EXPECT_TRUE(StartsWith(lines[7], "Sample iteration=30 privateMB="));
  // The warm value is the sample at 25.
  const std::string warm = lines[6].substr(lines[6].find("privateMB=") + 10);
  // "privateMB=" is 10 characters long, so warm starts at the number. It is cut at the next space,
  // or kept whole when find returns npos.
  EXPECT_EQ(lines[8], "WarmPrivateMB=" + warm.substr(0, warm.find(' ')));
  EXPECT_TRUE(StartsWith(lines[9], "EndPrivateMB="));
  EXPECT_TRUE(StartsWith(lines[10], "GrowthAfterWarmupMB="));
  EXPECT_EQ(lines[11], "Status=PASSED");
}

TEST(OnnxOutputBufferSoakMode, LegacySoakRunsAtLeastTwoInferences) {
  ProgramSandbox sandbox;
  PlaceTestModels(sandbox);
  // One iteration is asked for and the report says two. Two samples in place of three also make
  // this report 11 lines instead of 12.
  const auto run = sandbox.Run({"--legacy-output-buffers", "--onnx-output-buffer-soak", "--iterations=1"});
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  const auto lines = ReportLines(sandbox.ReadReport("Corvanel-OnnxOutputBufferSoak-Legacy.log"));
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[1], "Mode=legacy");
  EXPECT_EQ(lines[3], "Iterations=2");
  EXPECT_TRUE(StartsWith(lines[5], "Sample iteration=1 "));
  EXPECT_TRUE(StartsWith(lines[6], "Sample iteration=2 "));
  EXPECT_EQ(lines[10], "Status=PASSED");
}

TEST(OnnxSessionCyclesMode, FailsHonestlyWithoutDirectMLAndWinsOverTheSoak) {
  ProgramSandbox sandbox;
  PlaceTestModels(sandbox);
  // Both mode switches are passed, so the missing soak report below proves that the session cycles
  // took precedence. The zero is raised to one cycle, as "Cycles=1" shows.
  const auto run = sandbox.Run({"--onnx-output-buffer-soak", "--onnx-output-session-cycles", "--cycles=0"});
  EXPECT_EQ(run.ExitCode, 6) << run.Stderr;
  EXPECT_FALSE(sandbox.HasReport("Corvanel-OnnxOutputBufferSoak-Reuse.log"));
  const auto lines = ReportLines(sandbox.ReadReport("Corvanel-OnnxOutputSessionCycles-Reuse.log"));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "ONNX two-worker session-cycle test");
  EXPECT_EQ(lines[1], "Mode=reuse");
  EXPECT_EQ(lines[2], "Workers=2");
  EXPECT_EQ(lines[3], "Cycles=1");
  EXPECT_EQ(lines[4], "IterationsPerWorker=50");
  EXPECT_TRUE(StartsWith(lines[5], "BeforeSessionsPrivateMB="));
  // The heading and the memory baseline stay in the report when the first worker fails, unlike the
  // missing-model soak below, which reports just the failure.
  EXPECT_EQ(lines[6], "Status=FAILED");
  EXPECT_EQ(lines[7], "Exception: Cycle 1 worker 0 did not select DirectML.");
}

TEST(OnnxSoakModes, MissingModelGivesJustTheTwoFailureLines) {
  ProgramSandbox sandbox;
  const auto run = sandbox.Run({"--onnx-output-buffer-soak"});
  // A missing model ends the soak with 5, where the model tests end with 4 for the same cause.
  EXPECT_EQ(run.ExitCode, 5) << run.Stderr;
  EXPECT_EQ(sandbox.ReadReport("Corvanel-OnnxOutputBufferSoak-Reuse.log"),
            "Status=FAILED\r\nException: Test model is missing: " +
                (sandbox.ParentModels() / "yolov8m.onnx").string() + "\r\n");
}

TEST(OnnxModelTests, CompareOutputsNamesTheFirstDifference) {
  // Wraps the values as a single output named "o" of shape 1 x 3, so each call passes three
  // values.
  const auto out = [](std::vector<float> values) {
    return std::vector<TOnnxTensorData>{TOnnxTensorData::FromFloat32("o", {1, 3}, values)};
  };
  // The middle values differ by about 0.000005, which must lie within the tolerance.
  EXPECT_NO_THROW(CompareOutputs(out({1, 2, 3}), out({1, 2.000005f, 3}), "L"));
  try {
    CompareOutputs(out({1, 2, 3}), out({1, 2.5f, 4}), "L");
    // Reached when nothing was thrown; without it a comparison that accepts everything would pass
    // the test.
    ADD_FAILURE() << "no difference found";
  } catch (const std::exception& error) {
    // Values 1 and 2 both differ, and the message must name the lower index.
    EXPECT_STREQ(error.what(), "L: output[0] value 1 differs (2 versus 2.5).");
  }
  try {
    // An empty list against one output must be reported as a count difference, before any value is
    // looked at.
    CompareOutputs(out({1, 2, 3}), {}, "L");
    ADD_FAILURE() << "no difference found";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "L: output count differs (1 versus 0).");
  }
}

}  // namespace
