// The native video soak and its parallel variant, run as the program on a
// generated clip with the stand-in AMD YOLOv8 model beside the program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "diagnostics/AiNativeVideoSoak.h"
#include "platform/TextFiles.h"
#include "tests/diagnostics/CommandLineScope.h"
#include "tests/diagnostics/ProgramSandbox.h"

namespace {
namespace fs = std::filesystem;
using crn::test::CommandLineScope;
using crn::test::ProgramSandbox;
using crn::test::SoakSquareClip;
using crn::test::ReportLines;

// The report's "name=value" lines.
std::map<std::string, std::string> Values(const std::vector<std::string>& ALines) {
  // The split is at the first '=', so a value may hold more of them: "Iteration=3 handles=0" gives
  // the name "Iteration" and the value "3 handles=0". Lines without '=' are skipped.
  std::map<std::string, std::string> values;
  for (const std::string& line : ALines) {
    const auto eq = line.find('=');
    // The first line with a name wins; later ones with the same name, such as the further
    // "Iteration=" lines, are dropped.
    if (eq != std::string::npos && values.count(line.substr(0, eq)) == 0) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// One row of the mode table. Mode serves three times: as the --mode argument, as the end of the
// report's file name and as the value the report must give for "Mode".
struct SoakCase {
  const char* Mode;
  int Iterations;
  // Values checked beyond those common to the modes; an empty map leaves just the common checks.
  std::map<std::string, std::string> Expected;
};

// Runs the program once for each mode in one sandbox. The report's name holds the mode, so a run's
// report is read back under its own name and not mistaken for that of the mode before it.
TEST(AiNativeVideoSoakMode, EveryVariantPassesOnTheCpu) {
  const fs::path clip = SoakSquareClip();
  ProgramSandbox sandbox;
  sandbox.PlaceModel(crn::test::YoloV8StandInModel(), sandbox.ProgramModels(), "yolov8m.onnx");
  // Where a count is expected, it is tied to the iterations asked for: preprocess compares one
  // sample in each of its 3 iterations and parity-ffmpeg one frame in each of 4, while reuse-sws
  // reports 24 samples for 30 iterations.
  const SoakCase cases[] = {
      {"decode", 5, {}},
      {"decode-cluster", 30, {}},
      {"legacy-sws", 3, {}},
      {"reuse-sws", 30, {{"ParitySamples", "24"}}},
      {"preprocess", 3, {{"PreprocessParitySamples", "3"}, {"PaddingOnlyFrames", "0"}}},
      {"preprocess-cluster", 3, {{"PreprocessParitySamples", "3"}}},
      {"preprocess-ffmpeg", 3, {{"PaddingOnlyFrames", "0"}}},
      {"cpu", 3, {{"Provider", "CPU"}, {"Backend", "FFmpeg raw"}}},
      // No DirectML here: the detector falls back to the CPU and says so.
      {"directml", 3, {{"Provider", "CPU"}}},
      {"tracking", 3, {{"Provider", "CPU"}}},
      {"parity-ffmpeg", 4, {{"ParityBackend", "Legacy VCL/GDI"}, {"DetectionParityFrames", "4"}, {"MissingStableDetections", "0"}}},
  };
  for (const SoakCase& c : cases) {
    SCOPED_TRACE(c.Mode);
    const auto run = sandbox.Run({"--ai-native-video-soak", clip.string(), "--mode", c.Mode,
                                  "--iterations=" + std::to_string(c.Iterations)});
    EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
    const auto lines = ReportLines(sandbox.ReadReport(std::string("Corvanel-AiNativeVideoSoak-") + c.Mode + ".log"));
    // This must stop the test, because lines[0] and lines.back() are undefined on an empty report.
    // It ends the whole loop, so the modes after a failing one are not run.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "AI native video memory soak");
    EXPECT_EQ(lines.back(), "Status=PASSED") << lines.back();
    const auto values = Values(lines);
    // at() throws when the name is missing, which fails the test too, but without running the
    // remaining checks.
    EXPECT_EQ(values.at("Mode"), c.Mode);
    EXPECT_EQ(values.at("BeforeGDI"), "unavailable");
    for (const auto& [name, value] : c.Expected) EXPECT_EQ(values.count(name) ? values.at(name) : "<none>", value) << name;
    // The last iteration always prints the process counters.
    const std::string last = "Iteration=" + std::to_string(c.Iterations) + " ";
    // rfind(last, 0) == 0 asks whether the line starts with the text. The blank at the end of it
    // matters: without it "Iteration=3" would also match "Iteration=30".
    EXPECT_NE(std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(last, 0) == 0; }),
              lines.end());
  }
}

// An unknown mode is still a run with a report: the failure is written to the file and the exit
// code is 9. The name given as FOO appears in lower case in the report's file name.
TEST(AiNativeVideoSoakMode, UnknownModeFailsWithNineUnderItsOwnReportName) {
  ProgramSandbox sandbox;
  const auto run = sandbox.Run({"--ai-native-video-soak=" + SoakSquareClip().string(), "--mode=FOO"});
  EXPECT_EQ(run.ExitCode, 9) << run.Stderr;
  const auto lines = ReportLines(sandbox.ReadReport("Corvanel-AiNativeVideoSoak-foo.log"));
  ASSERT_GE(lines.size(), 2u);
  // A failed report ends with two lines, the status and then the exception, so the status is the
  // last but one here and the last one after a pass.
  EXPECT_EQ(lines[lines.size() - 2], "Status=FAILED");
  EXPECT_EQ(lines.back().rfind("Exception: Mode must be decode, legacy-sws, ", 0), 0u) << lines.back();
  // The trailer is written after a failure too.
  EXPECT_EQ(Values(lines).at("ParitySamples"), "0");
}

// The mode becomes part of the report's file name, so a slash in it is refused with exit code 1
// and a message on stderr, unlike a plain unknown mode, which ends with 9 and a report.
TEST(AiNativeVideoSoakMode, ReportNameWithASlashIsRefused) {
  ProgramSandbox sandbox;
  const auto run = sandbox.Run({"--ai-native-video-soak", SoakSquareClip().string(), "--mode", "a/b"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Stderr.rfind("Corvanel: ", 0), 0u) << run.Stderr;
}

// The number in "Tracking-3" asks for three workers, and the mode is again taken without regard to
// case. Falling back to the CPU, as the single "directml" mode does, counts as a failure here.
TEST(AiNativeVideoSoakMode, ParallelSoakFailsHonestlyWithoutDirectML) {
  ProgramSandbox sandbox;
  sandbox.PlaceModel(crn::test::YoloV8StandInModel(), sandbox.ProgramModels(), "yolov8m.onnx");
  const auto run =
      sandbox.Run({"--ai-native-video-soak", SoakSquareClip().string(), "--mode=Tracking-3", "--iterations", "60"});
  EXPECT_EQ(run.ExitCode, 9) << run.Stderr;
  const auto lines = ReportLines(sandbox.ReadReport("Corvanel-AiNativeVideoSoak-tracking-3.log"));
  // The 16 lines are 8 of heading, 3 workers times 2 memory slots, then the status and the
  // exception. The fixed indexes below rest on this count.
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], "AI parallel DirectML memory soak");
  EXPECT_EQ(lines[5], "Tracking=True");
  // Two memory slots (50 and 60) for each worker, zeros where it stopped.
  EXPECT_EQ(lines[8], "Worker=1 iteration=50 privateMB=0 workingSetMB=0 GDI=unavailable USER=unavailable handles=0");
  // The slot lines take indexes 8 to 13, so the last one is the third worker's slot for iteration
  // 60.
  EXPECT_EQ(lines[13].rfind("Worker=3 iteration=60 ", 0), 0u);
  EXPECT_EQ(lines[14], "Status=FAILED");
  EXPECT_EQ(lines[15], "Exception: Worker 1 failed: Exception: Worker did not select DirectML.");
}

// The main window's placement in settings.json, which only the window's own
// teardown writes (a run without the window leaves -1).
int SavedMainFormWidth(const ProgramSandbox& ASandbox) {
  // The settings are searched as text, not parsed: the key must stand exactly so, with its colon
  // straight after the quote. atoi then reads up to the first character that is no digit, so
  // "mainFormWidth":1280, gives 1280.
  const std::string settings = crn::ReadTextFile(ASandbox.SettingsFile());
  const std::string key = "\"mainFormWidth\":";
  const auto at = settings.find(key);
  return at == std::string::npos ? -1 : std::atoi(settings.c_str() + at + key.size());
}

// The window variant shows the main window first, so without a display it
// cannot run: it says why and ends with 1, before any soak or report.
TEST(AiNativeVideoSoakMode, WindowVariantNeedsADisplay) {
  ProgramSandbox sandbox;
  const auto run = sandbox.Run({"--ai-native-video-soak-ui", SoakSquareClip().string(), "--iterations=2"});
  EXPECT_EQ(run.ExitCode, 1) << run.Stderr;
  EXPECT_NE(run.Stderr.find("needs an X11 display"), std::string::npos) << run.Stderr;
  EXPECT_FALSE(sandbox.HasReport("Corvanel-AiNativeVideoSoak-decode.log"));
  // -1 means the key was not found, so no main window was torn down in this run.
  EXPECT_EQ(SavedMainFormWidth(sandbox), -1);
}

TEST(AiNativeVideoSoakMode, WindowVariantSoaksWithTheMainWindowShown) {
  if (!crn::test::VirtualDisplayAvailable()) GTEST_SKIP() << "Xvfb or xauth missing";
  const fs::path clip = SoakSquareClip();
  ProgramSandbox sandbox;
  crn::test::ProgramRunOptions display;
  display.VirtualDisplay = true;

  // No --mode is given, and the report read below is the one for "decode": that is the mode used
  // by default.
  auto run = sandbox.Run({"--ai-native-video-soak-ui=" + clip.string(), "--iterations=4"}, display);
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  auto lines = ReportLines(sandbox.ReadReport("Corvanel-AiNativeVideoSoak-decode.log"));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "AI native video memory soak");
  EXPECT_EQ(lines.back(), "Status=PASSED");
  EXPECT_EQ(Values(lines).at("BeforeGDI"), "unavailable");
  // A width found in the settings shows that the window existed and also that its teardown saved
  // them; without that the helper returns -1 and the check fails.
  EXPECT_GE(SavedMainFormWidth(sandbox), 640) << "the main window was not created";

  // The soak's own failure code comes through the window path unchanged.
  run = sandbox.Run({"--ai-native-video-soak-ui", clip.string(), "--mode", "bogus", "--iterations=2"}, display);
  EXPECT_EQ(run.ExitCode, 9) << run.Stderr;
  lines = ReportLines(sandbox.ReadReport("Corvanel-AiNativeVideoSoak-bogus.log"));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Status=FAILED");
}

// Calls the time formulas directly, without running the program. Iterations count from 1 and the
// results are milliseconds into the video.
TEST(AiNativeVideoSoak, SamplePlansFollowTheirFormulas) {
  // The even plan is duration * iteration / (iterations + 1), which keeps clear of both ends:
  // 13000 * 1 / 13 = 1000 and 13000 * 12 / 13 = 12000.
  EXPECT_EQ(EvenSampleTimeMs(13000, 12, 1), 1000);
  EXPECT_EQ(EvenSampleTimeMs(13000, 12, 12), 12000);
  // 48 iterations: two clusters, bases at D/3 and 2D/3.
  EXPECT_EQ(ClusterSampleTimeMs(90000, 48, 1), 30000);
  // Within a cluster of 24 the samples fit groups of eight, 200 ms apart, with the groups 12000 ms
  // apart. Iteration 9 opens the second group, 30000 + 12000 = 42000, and iteration 48 is the last
  // of the third, 60000 + 24000 + 1400 = 85400.
  EXPECT_EQ(ClusterSampleTimeMs(90000, 48, 2), 30200);
  EXPECT_EQ(ClusterSampleTimeMs(90000, 48, 9), 42000);
  EXPECT_EQ(ClusterSampleTimeMs(90000, 48, 25), 60000);
  EXPECT_EQ(ClusterSampleTimeMs(90000, 48, 48), 85400);
  EXPECT_EQ(ClusterSampleTimeMs(70000, 48, 48), 69999);  // capped at the last millisecond
  // The workers share one even plan and take turns in it: 3 workers with 3 iterations make 9
  // samples, so the divisor is 10. The worker index counts from 0, so worker 2 in iteration 3 has
  // sample 9, at 9000.
  EXPECT_EQ(WorkerEvenSampleTimeMs(10000, 3, 1, 0, 3), 1000);
  EXPECT_EQ(WorkerEvenSampleTimeMs(10000, 3, 1, 2, 3), 3000);
  EXPECT_EQ(WorkerEvenSampleTimeMs(10000, 3, 3, 2, 3), 9000);
  EXPECT_EQ(WorkerClusterSampleTimeMs(100000, 24, 1, 1, 3), 50000);
  // 64-bit arithmetic: a ten-hour video at 5000 iterations does not overflow.
  EXPECT_EQ(EvenSampleTimeMs(36000000, 5000, 5000), 36000000LL * 5000 / 5001);
}

TEST(AiNativeVideoSoak, OverlapAndStableDetectionCounters) {
  EXPECT_DOUBLE_EQ(RectIoU({0, 0, 10, 10}, {0, 0, 10, 10}), 1.0);
  // The overlap is 5 x 10 = 50 and the union 100 + 100 - 50 = 150.
  EXPECT_DOUBLE_EQ(RectIoU({0, 0, 10, 10}, {5, 0, 15, 10}), 50.0 / 150.0);
  EXPECT_DOUBLE_EQ(RectIoU({0, 0, 10, 10}, {20, 20, 30, 30}), 0.0);
  // Two empty rectangles have a union of 0; the result must be 0, not a division by it.
  EXPECT_DOUBLE_EQ(RectIoU({10, 10, 0, 0}, {10, 10, 0, 0}), 0.0);

  const auto det = [](int32_t cls, float score, TRect r) {
    TObjectDetection d;
    d.ClassId = cls;
    d.Score = score;
    d.Rect = r;
    return d;
  };
  TStableDetectionCounters c;
  // The first list is the reference, the second is searched for partners of the same class. Of the
  // four reference detections three reach 0.75 and count as stable; one of these finds a partner
  // and two are missing.
  CompareStableDetections({det(0, 0.5f, {0, 0, 10, 10}),    // below 0.75: skipped
                           det(0, 0.8f, {0, 0, 10, 10}),    // matched at 0.6: borderline
                           det(2, 0.95f, {0, 0, 10, 10}),   // only another class: missing
                           det(0, 0.92f, {50, 50, 60, 60})},  // no overlap: missing
                          {det(0, 0.9f, {0, 0, 10, 6}), det(0, 0.9f, {100, 100, 110, 110})}, c);
  EXPECT_EQ(c.Stable, 3);
  EXPECT_EQ(c.Missing, 2);
  EXPECT_EQ(c.Borderline, 1);
  // The partner covers 10 x 6 of a 10 x 10 box: 60 / 100.
  EXPECT_DOUBLE_EQ(c.MinimumMatchedIoU, 0.6);
  EXPECT_EQ(c.MissingAt075, 2);
  // Both missing detections, 0.95 and 0.92, also reach the 0.90 threshold.
  EXPECT_EQ(c.MissingAt090, 2);
  EXPECT_FLOAT_EQ(static_cast<float>(c.HighestMissingScore), 0.95f);
  // The highest missing one has class 2. A box of class 0 lies over it, but another class does not
  // count as overlap, so its best value stays 0.
  EXPECT_DOUBLE_EQ(c.BestIoUForHighestMissing, 0.0);
}

// The switch is matched without regard to case, and the window variant counts as the soak switch
// too, so both functions answer true for it.
TEST(AiNativeVideoSoak, SwitchFormsAndTheWindowVariant) {
  std::string video;
  {
    CommandLineScope args({"--AI-native-video-soak-ui=v.mp4"});
    EXPECT_TRUE(ParseAiNativeVideoSoakSwitch(video));
    EXPECT_EQ(video, "v.mp4");
    EXPECT_TRUE(IsAiNativeVideoSoakUiRequested());
  }
  {
    CommandLineScope args({"--ai-native-video-soak"});
    EXPECT_TRUE(ParseAiNativeVideoSoakSwitch(video));
    // The variable still held "v.mp4" from the block above, so this shows that a switch without a
    // value clears it.
    EXPECT_EQ(video, "");
    EXPECT_FALSE(IsAiNativeVideoSoakUiRequested());
  }
  {
    // Longer names that merely begin like the switches must not be taken for them.
    CommandLineScope args({"--ai-native-video-soakx", "--ai-native-video-soak-uix"});
    EXPECT_FALSE(ParseAiNativeVideoSoakSwitch(video));
    EXPECT_FALSE(IsAiNativeVideoSoakUiRequested());
  }
}

}  // namespace
