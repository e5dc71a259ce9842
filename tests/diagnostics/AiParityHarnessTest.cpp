// The AI-only parity harness, run as the program on a generated clip and a
// saved motion result, with the stand-in YOLOX model beside the program.
#include <gtest/gtest.h>

#include "diagnostics/AiParityHarness.h"
#include "motion/QZMotionEvents.h"
#include "platform/TextFiles.h"
#include "tests/diagnostics/ProgramSandbox.h"

namespace {
namespace fs = std::filesystem;
using crn::test::ProgramSandbox;
using crn::test::ReportLines;

// The clip has 20 frames with a key frame every second. The square moves 50 pixels a second from x
// = 40 and is at 230 in the last frame, so it stays wholly inside the 320 pixels of width.
fs::path SquareClip() {
  return crn::test::VideoFixture(
      "parity-square-4s.mp4",
      "-f lavfi -i color=c=black:s=320x240:r=5:d=4 -f lavfi -i color=c=white:s=40x40:r=5:d=4 "
      "-filter_complex \"[0][1]overlay=x='40+50*t':y=100:shortest=1\" -c:v libx264 -preset ultrafast -g 5 "
      "-pix_fmt yuv420p");
}

std::unique_ptr<TQZMotionEvent> Event(int64_t AStart, int64_t AEnd, double AScore) {
  auto event = std::make_unique<TQZMotionEvent>();
  event->StartTimeMs = AStart;
  event->EndTimeMs = AEnd;
  event->MotionScore = AScore;
  return event;
}

// A saved motion result over the clip with three events.
fs::path SavedResult(const ProgramSandbox& ASandbox) {
  // The events lie apart, with different starts and scores, so a test can tell from the start time
  // which one was kept. The options number them from 1. The sizes, rate and duration repeat those
  // of the generated clip, whose path is stored as the source.
  TQZMotionAnalysisResult result;
  result.FileName = SquareClip().string();
  result.DurationMs = 4000;
  result.Width = 320;
  result.Height = 240;
  result.FrameRate = 5;
  result.MotionComplete = true;
  result.Events().push_back(Event(200, 1200, 10));
  result.Events().push_back(Event(1600, 2600, 20));
  result.Events().push_back(Event(3000, 3800, 30));
  // Runs without --output derive their names from this one: "clip.motion.json" leads to
  // "clip.motion.ai-parity.json" and "clip.motion.ai-parity.log".
  const fs::path path = ASandbox.Path() / "clip.motion.json";
  result.SaveToJson(path);
  return path;
}

// Gives the log's messages without their times. The file must start with the three bytes of the
// UTF-8 mark, cut off before splitting; the time stamp takes 23 characters and a blank, hence the
// 24 dropped from each line. A log or line shorter than that makes substr throw, which fails the
// test.
std::vector<std::string> LogMessages(const fs::path& ALog) {
  std::string text = crn::ReadFileBytes(ALog);
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);
  std::vector<std::string> messages;
  // Each line: "yyyy-mm-dd hh:nn:ss.zzz " and the message.
  for (const std::string& line : ReportLines(text.substr(3))) messages.push_back(line.substr(24));
  return messages;
}

// Saves the result, then saves what was saved. Equal bytes in both outputs show that loading and
// saving again loses and reorders nothing. The calls mix "--name value" and "--name=value", so
// both forms are covered.
TEST(AiParityHarness, RoundTripTwiceIsByteIdentical) {
  ProgramSandbox sandbox;
  const fs::path input = SavedResult(sandbox);
  const fs::path once = sandbox.Path() / "once.motion.json";
  const fs::path twice = sandbox.Path() / "twice.motion.json";
  // The round trip wins over the parity run.
  EXPECT_EQ(sandbox.Run({"--ai-parity", "--json-roundtrip", "--input", input.string(), "--output=" + once.string()})
                .ExitCode,
            0);
  EXPECT_EQ(sandbox.Run({"--json-roundtrip", "--input=" + once.string(), "--output", twice.string()}).ExitCode, 0);
  ASSERT_TRUE(fs::exists(once));
  ASSERT_TRUE(fs::exists(twice));
  EXPECT_EQ(crn::ReadFileBytes(once), crn::ReadFileBytes(twice));
  // The log's name is the output's with the last extension replaced: "twice.motion.json" gives
  // "twice.motion.log". The round trip writes exactly one message.
  EXPECT_EQ(LogMessages(sandbox.Path() / "twice.motion.log"),
            std::vector<std::string>{"JSON roundtrip: " + once.string() + " -> " + twice.string()});

  // An output named like its own log keeps its content; the log goes beside.
  const fs::path logNamed = sandbox.Path() / "result.log";
  // Replacing the extension of "result.log" would give the output's own name again, so here ".log"
  // is added instead.
  EXPECT_EQ(sandbox.Run({"--json-roundtrip", "--input", once.string(), "--output", logNamed.string()}).ExitCode, 0);
  EXPECT_EQ(crn::ReadFileBytes(logNamed), crn::ReadFileBytes(once));
  EXPECT_TRUE(fs::exists(sandbox.Path() / "result.log.log"));
}

// A bare file name has no parent folder to create or write to; the output and its log must both
// land in the sandbox folder, where the program runs.
TEST(AiParityHarness, OutputWithoutAFolderIsWrittenInTheWorkingFolder) {
  ProgramSandbox sandbox;
  const fs::path input = SavedResult(sandbox);
  const auto run = sandbox.Run({"--json-roundtrip", "--input=" + input.string(), "--output=out.json"});
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  ASSERT_TRUE(fs::exists(sandbox.Path() / "out.json"));
  // The input was itself written by SaveToJson, so the round trip must give the same bytes.
  EXPECT_EQ(crn::ReadFileBytes(sandbox.Path() / "out.json"), crn::ReadFileBytes(input));
  EXPECT_TRUE(fs::exists(sandbox.Path() / "out.log"));
}

// Covers the event choice and the limits on options in one run. No output is named, so it is
// derived from the input's name.
TEST(AiParityHarness, RecognisesTheChosenEventsOnTheCpu) {
  ProgramSandbox sandbox;
  sandbox.PlaceModel(crn::test::YoloXStandInModel(), sandbox.ProgramModels(), "yolox_m.onnx");
  const fs::path input = SavedResult(sandbox);
  const auto run = sandbox.Run({"--ai-only", "--input", input.string(), "--cpu", "--event-index", "3; 1",
                                "--ai-workers=9", "--tracker-high-percent=150"});
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  const fs::path output = sandbox.Path() / "clip.motion.ai-parity.json";
  ASSERT_TRUE(fs::exists(output));
  const auto result = TQZMotionAnalysisResult::LoadFromJson(output);
  ASSERT_EQ(result->Events().size(), 2u);
  // "3; 1" keeps the order given, so the event that starts at 3000 comes before the one at 200.
  EXPECT_EQ(result->Events()[0]->StartTimeMs, 3000);
  EXPECT_EQ(result->Events()[1]->StartTimeMs, 200);
  EXPECT_FALSE(result->Events()[0]->AIFrames().empty());
  EXPECT_FALSE(result->Events()[1]->AIFrames().empty());
  const auto log = LogMessages(sandbox.Path() / "clip.motion.ai-parity.log");
  ASSERT_GE(log.size(), 2u);
  // The start line repeats the event list as it was typed but shows the numbers after limiting: 9
  // workers become 4, and 150 percent becomes 0.99. An option not given, such as the timestamps,
  // leaves its field empty.
  EXPECT_EQ(log.front(), "AI-only start | source=" + SquareClip().string() +
                             " | events=2 | event-index=3; 1 | pts= | reuse-buffers=True | reuse-sws=False | "
                             "workers=4 | tracker-high=0.99");
  EXPECT_EQ(log.back(), "AI-only result: " + output.string());
}

// Without --cpu the run asks for DirectML, and lacking it must still end with 0. The timestamps
// 1000 and 3400 fall in the first and third events.
TEST(AiParityHarness, DirectMLRequestedFallsBackToTheCpuAndStillRecognises) {
  ProgramSandbox sandbox;
  sandbox.PlaceModel(crn::test::YoloXStandInModel(), sandbox.ProgramModels(), "yolox_m.onnx");
  const fs::path input = SavedResult(sandbox);
  const fs::path output = sandbox.Path() / "dml.json";
  const auto run = sandbox.Run({"--ai-parity", "--input=" + input.string(), "--output=" + output.string(),
                                "--pts-ms", "1000;5000;3400", "--ai-workers", "x"});
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  const auto result = TQZMotionAnalysisResult::LoadFromJson(output);
  ASSERT_EQ(result->Events().size(), 2u);  // 5000 lies in no event
  EXPECT_EQ(result->Events()[0]->StartTimeMs, 1000);
  // A chosen timestamp shrinks its event to that moment, so start and end are equal.
  EXPECT_EQ(result->Events()[0]->EndTimeMs, 1000);
  EXPECT_EQ(result->Events()[1]->StartTimeMs, 3400);
  const auto log = LogMessages(sandbox.Path() / "dml.log");
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.front().find("| pts=1000;5000;3400 |"), std::string::npos) << log.front();
  // "x" is no number, so the worker count falls back to 2 instead of failing the run.
  EXPECT_NE(log.front().find("| workers=2 |"), std::string::npos) << log.front();
}

// Event numbers start at 1, so 0 is out of range. The error is the log's sole message: the list is
// checked before the start line is written.
TEST(AiParityHarness, InvalidEventIndexFailsWithTwoAndWritesNoOutput) {
  ProgramSandbox sandbox;
  const fs::path input = SavedResult(sandbox);
  const auto run = sandbox.Run({"--ai-parity", "--input", input.string(), "--event-index", "0"});
  EXPECT_EQ(run.ExitCode, 2) << run.Stderr;
  EXPECT_FALSE(fs::exists(sandbox.Path() / "clip.motion.ai-parity.json"));
  EXPECT_EQ(LogMessages(sandbox.Path() / "clip.motion.ai-parity.log"),
            std::vector<std::string>{"ERROR: Exception: Invalid --event-index 0 (valid range 1..3)."});
}

TEST(AiParityHarness, MissingInputWithoutNamesEndsWithOne) {
  ProgramSandbox sandbox;
  // No input and no output: no log name either, so the log cannot be written.
  const auto run = sandbox.Run({"--ai-parity"});
  // The error cannot go to a log, so it goes to stderr and the code is 1, where a failure that can
  // be logged ends with 2.
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Stderr.rfind("Corvanel: ", 0), 0u) << run.Stderr;
}

TEST(AiParityHarness, EventFiltersKeepCopiesInTheOrderGiven) {
  // The filters change the result in place, so each check starts from a fresh one. The second and
  // third events overlap from 2500 to 3000, and the second carries a detected person; the
  // timestamp checks below need both.
  const auto make = [] {
    auto result = std::make_unique<TQZMotionAnalysisResult>();
    result->Events().push_back(Event(0, 1000, 1));
    result->Events().push_back(Event(2000, 3000, 2));
    result->Events().push_back(Event(2500, 4000, 3));
    TQZDetectedObject person;
    person.ClassName = "person";
    result->Events()[1]->AddObject(person);
    return result;
  };
  auto result = make();
  // Commas and semicolons both separate, blanks are ignored, and a number given twice gives two
  // copies of its event.
  KeepEventsByIndex(result.get(), " 3;1 ,3");
  ASSERT_EQ(result->Events().size(), 3u);
  EXPECT_EQ(result->Events()[0]->MotionScore, 3);
  EXPECT_EQ(result->Events()[1]->MotionScore, 1);
  EXPECT_EQ(result->Events()[2]->MotionScore, 3);

  // An index list is strict: numbers outside 1 to 3, text and an empty entry between two commas
  // all throw.
  for (const char* bad : {"0", "4", "x", "1,,2"}) {
    result = make();
    EXPECT_THROW(KeepEventsByIndex(result.get(), bad), std::exception) << bad;
  }

  result = make();
  // Timestamps are lenient where indexes are not: "nope" and 9999, which lies in no event, are
  // passed over. 2600 and 2700 lie in two events each, and the score of 2 below shows that the
  // earlier event is taken.
  KeepEventsAtTimestamps(result.get(), "2600, nope; 2700;9999");
  ASSERT_EQ(result->Events().size(), 2u);  // both inside the first event that holds them
  EXPECT_EQ(result->Events()[0]->StartTimeMs, 2600);
  EXPECT_EQ(result->Events()[0]->EndTimeMs, 2600);
  EXPECT_EQ(result->Events()[0]->MotionScore, 2);
  // The copy keeps the motion score but not the earlier detections, so the person added above must
  // be gone.
  EXPECT_TRUE(result->Events()[0]->Objects().empty());
  EXPECT_FALSE(result->Events()[0]->HasAIObjects);
  EXPECT_EQ(result->Events()[1]->StartTimeMs, 2700);

  result = make();
  // A list that matches nothing leaves no events, whereas a blank list, checked next, means no
  // filter and keeps all three.
  KeepEventsAtTimestamps(result.get(), "9999");
  EXPECT_TRUE(result->Events().empty());
  result = make();
  KeepEventsAtTimestamps(result.get(), "  ");
  EXPECT_EQ(result->Events().size(), 3u);
}

}  // namespace

namespace {

// A run that loads the runtime and a model leaves nothing of the runtime's
// own in the temporary folder (its telemetry would write a debug log
// "mat-debug-<pid>.log" and a ".ses" session file there).
TEST(AiParityHarness, TheRuntimeLeavesNoFilesInTheTemporaryFolder) {
  ProgramSandbox sandbox;
  sandbox.PlaceModel(crn::test::YoloXStandInModel(), sandbox.ProgramModels(), "yolox_m.onnx");
  const fs::path input = SavedResult(sandbox);
  const auto run = sandbox.Run({"--ai-parity", "--input", input.string(), "--cpu", "--event-index", "1"});
  // The run must have succeeded first; had it stopped before loading the runtime, finding no files
  // would prove nothing.
  ASSERT_EQ(run.ExitCode, 0) << run.Stderr;
  // The report folder lies directly in the temporary folder of the run, so its parent is the place
  // to search, subfolders included.
  const fs::path temp = sandbox.ReportFolder().parent_path();
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(temp)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("mat-debug-", 0) == 0 || name == ".ses") left.push_back(entry.path().string());
  }
  // The message is built just when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(left.empty()) << left.front();
}

// A pass that cannot start (no model anywhere) fails with its own reason,
// never with an empty one.
TEST(AiParityHarness, AFailedPassSaysWhy) {
  // No model is placed in this sandbox, which is what makes the pass fail.
  ProgramSandbox sandbox;
  const fs::path input = SavedResult(sandbox);
  const auto run = sandbox.Run({"--ai-parity", "--input", input.string(), "--cpu"});
  EXPECT_EQ(run.ExitCode, 2) << run.Stderr;
  EXPECT_FALSE(fs::exists(sandbox.Path() / "clip.motion.ai-parity.json"));
  const auto log = LogMessages(sandbox.Path() / "clip.motion.ai-parity.log");
  ASSERT_FALSE(log.empty());
  // The last message carries the whole chain, from the analysis through the pass down to the
  // missing model. Comparing the full text catches a reason lost on the way.
  EXPECT_EQ(log.back(),
            "ERROR: Exception: AI-only analysis failed: AI pass failed: no supported ONNX detector model was found.");
}

}  // namespace
