// The main-window graphics-object soak: its verdict and report, and the real
// program running it on a virtual display, with and without a leak.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "diagnostics/window/AiUiGdiSoak.h"
#include "platform/TextFiles.h"
#include "tests/diagnostics/CommandLineScope.h"
#include "tests/diagnostics/ProgramSandbox.h"

namespace {
using crn::TAiUiGdiSoakCounts;
using crn::test::CommandLineScope;
using crn::test::ProgramSandbox;
using crn::test::ReportLines;

// Checks the soak in three steps: the verdict and report text on counts filled in by hand, the
// switch that requests it, and the whole program with and without a display. The program tests
// read the report back from the sandbox and turn its lines into a map from key to number. The last
// one sets an environment variable that makes the progress path leak, which proves that the soak
// can fail.
constexpr const char* kReport = "Corvanel-AiUiGdiSoak.log";

// The heading has no equals sign and is skipped. The Status line has to be skipped too, since
// stoll throws on a value that is not a number. A repeated key would keep its last value.
std::map<std::string, long long> Numbers(const std::vector<std::string>& lines) {
  std::map<std::string, long long> values;
  for (const std::string& line : lines) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || line.rfind("Status", 0) == 0) continue;
    values[line.substr(0, eq)] = std::stoll(line.substr(eq + 1));
  }
  return values;
}

// The main window's width as it stored it on its way out; -1 when it did not.
int SavedMainFormWidth(const ProgramSandbox& sandbox) {
  const std::string settings = crn::ReadTextFile(sandbox.SettingsFile());
  const std::string key = "\"mainFormWidth\":";
  const auto at = settings.find(key);
  // The key ends with the colon, so atoi starts right behind it; it skips blanks and stops at the
  // first character that is no digit, such as a comma or a brace.
  return at == std::string::npos ? -1 : std::atoi(settings.c_str() + at + key.size());
}

// With all nine counts equal, every delta is zero, so a test can raise a single count and know
// that nothing else affects the verdict.
TAiUiGdiSoakCounts Flat(int64_t value) {
  TAiUiGdiSoakCounts c;
  c.BeforeGDI = c.AfterProgressGDI = c.BeforeConcurrentProgressGDI = c.AfterConcurrentProgressGDI = value;
  c.BeforePreprocessGDI = c.AfterPreprocessGDI = c.BeforeConcurrentGDI = c.AfterConcurrentGDI = c.AfterGDI = value;
  return c;
}

TEST(AiUiGdiSoak, EachPhaseMayGrowBySixtyFourObjectsAndNoMore) {
  struct Case {
    const char* Name;
    // A pointer to member lets each row of the table choose the count it raises.
    int64_t TAiUiGdiSoakCounts::*After;
    int64_t Growth;
    bool Passes;
  } cases[] = {
      {"nothing grows", &TAiUiGdiSoakCounts::AfterProgressGDI, 0, true},
      {"progress +64", &TAiUiGdiSoakCounts::AfterProgressGDI, 64, true},
      {"progress +65", &TAiUiGdiSoakCounts::AfterProgressGDI, 65, false},
      {"concurrent progress +65", &TAiUiGdiSoakCounts::AfterConcurrentProgressGDI, 65, false},
      {"preprocessing +64", &TAiUiGdiSoakCounts::AfterPreprocessGDI, 64, true},
      {"preprocessing +65", &TAiUiGdiSoakCounts::AfterPreprocessGDI, 65, false},
      {"concurrent preprocessing +65", &TAiUiGdiSoakCounts::AfterConcurrentGDI, 65, false},
      {"a phase that shrinks", &TAiUiGdiSoakCounts::AfterConcurrentGDI, -500, true},
      // Growth between the phases is no phase's: only the four deltas count.
      {"after all phases +500", &TAiUiGdiSoakCounts::AfterGDI, 500, true},
  };
  for (const Case& c : cases) {
    TAiUiGdiSoakCounts counts = Flat(100);
    // Progress +64 turns 100 into 164, a delta of 64 that still passes; 165 gives 65 and fails.
    // The Before counts stay at 100.
    counts.*c.After += c.Growth;
    EXPECT_EQ(crn::AiUiGdiSoakPassed(counts), c.Passes) << c.Name;
    // The verdict and the report are computed by separate calls, so both are compared with the
    // same expectation.
    EXPECT_EQ(crn::AiUiGdiSoakReportLines(counts).back(), c.Passes ? "Status=PASSED" : "Status=FAILED") << c.Name;
  }
}

TEST(AiUiGdiSoak, ReportHasItsTwentyTwoLinesInOrderWithSignedDeltas) {
  // The values tell the deltas apart. The phases give 12 - 10 = 2, 11 - 12 = -1, 15 - 13 = 2 and
  // 24 - 18 = 6, which add up to 9. DeltaGDI is 24 - 10 = 14, because it also holds the 5 objects
  // that came between the phases.
  TAiUiGdiSoakCounts c;
  c.BeforeGDI = 10;
  c.AfterProgressGDI = 12;
  c.BeforeConcurrentProgressGDI = 12;
  c.AfterConcurrentProgressGDI = 11;
  c.BeforePreprocessGDI = 13;
  c.AfterPreprocessGDI = 15;
  c.BeforeConcurrentGDI = 18;
  c.AfterConcurrentGDI = 24;
  c.AfterGDI = 24;
  const std::vector<std::string> expected = {
      "AI UI GDI soak", "Iterations=500", "BeforeGDI=10", "AfterProgressGDI=12", "DeltaProgressGDI=2",
      "ConcurrentProgressWorkers=3", "ConcurrentProgressIterationsPerWorker=200", "BeforeConcurrentProgressGDI=12",
      "AfterConcurrentProgressGDI=11", "DeltaConcurrentProgressGDI=-1", "PreprocessIterations=500",
      "BeforePreprocessGDI=13", "AfterPreprocessGDI=15", "DeltaPreprocessGDI=2", "ConcurrentWorkers=3",
      "ConcurrentIterationsPerWorker=500", "BeforeConcurrentGDI=18", "AfterConcurrentGDI=24", "DeltaConcurrentGDI=6",
      "AfterGDI=24", "DeltaGDI=14", "Status=PASSED"};
  EXPECT_EQ(crn::AiUiGdiSoakReportLines(c), expected);
}

TEST(AiUiGdiSoak, SwitchIsAWholeArgumentInAnyCase) {
  struct Case {
    std::vector<std::string> Arguments;
    bool Requested;
  } cases[] = {
      {{"--ai-ui-gdi-soak"}, true},
      {{"--AI-UI-GDI-SOAK"}, true},
      {{"x", "--ai-ui-gdi-soak"}, true},
      {{"--ai-ui-gdi-soak=1"}, false},
      {{"--ai-ui-gdi-soaks"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    CommandLineScope scope(c.Arguments);
    EXPECT_EQ(IsAiUiGdiSoakRequested(), c.Requested) << (c.Arguments.empty() ? "" : c.Arguments.back());
    // The run function is called only where the switch is absent or misspelt; it must then return
    // false so that the caller can go on to other modes.
    if (!c.Requested) { EXPECT_FALSE(RunAiUiGdiSoakCommandLine()); }
  }
}

TEST(AiUiGdiSoakMode, NeedsADisplay) {
  ProgramSandbox sandbox;
  const auto run = sandbox.Run({"--ai-ui-gdi-soak"});
  // Exit code 1 means that the soak could not start; a soak that ran and failed ends with 2, as
  // the leak test below shows.
  EXPECT_EQ(run.ExitCode, 1) << run.Stderr;
  EXPECT_NE(run.Stderr.find("needs an X11 display"), std::string::npos) << run.Stderr;
  EXPECT_FALSE(sandbox.HasReport(kReport));
}

TEST(AiUiGdiSoakMode, MainWindowSoakPassesAndLeavesTheSettingsAlone) {
  if (!crn::test::VirtualDisplayAvailable()) GTEST_SKIP() << "Xvfb or xauth missing";
  ProgramSandbox sandbox;
  crn::test::ProgramRunOptions display;
  display.VirtualDisplay = true;
  const auto run = sandbox.Run({"--ai-ui-gdi-soak"}, display);
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  const std::string text = sandbox.ReadReport(kReport);
  const auto lines = ReportLines(text);
  // The numbers are looked up with at, which throws for an absent key, so a short report stops the
  // test here and shows its text.
  ASSERT_EQ(lines.size(), 22u) << text;
  EXPECT_EQ(lines.front(), "AI UI GDI soak");
  EXPECT_EQ(lines.back(), "Status=PASSED");
  // The raw text is used because the split lines no longer carry their line ends.
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  const auto n = Numbers(lines);
  // The window's own images and the preview's SDL objects are live
  // throughout, and the bitmaps of the last phases are in the final count.
  EXPECT_GT(n.at("BeforeGDI"), 0);
  EXPECT_GE(n.at("BeforeConcurrentGDI"), n.at("AfterPreprocessGDI") + 3);
  // Only an upper limit applies, as a phase may also end with fewer objects than it began with.
  for (const char* delta : {"DeltaProgressGDI", "DeltaConcurrentProgressGDI", "DeltaPreprocessGDI", "DeltaConcurrentGDI"})
    EXPECT_LE(n.at(delta), crn::kAiUiGdiSoakBudget) << delta;
  // The window went without its shutdown work: it stored no placement.
  EXPECT_EQ(SavedMainFormWidth(sandbox), -1);
}

TEST(AiUiGdiSoakMode, AProgressPathLeakingOneObjectPerCallFailsWithTwo) {
  if (!crn::test::VirtualDisplayAvailable()) GTEST_SKIP() << "Xvfb or xauth missing";
  ProgramSandbox sandbox;
  crn::test::ProgramRunOptions leaking;
  leaking.VirtualDisplay = true;
  leaking.Environment = {"CORVANEL_TEST_GDI_SOAK_LEAK=1"};
  const auto run = sandbox.Run({"--ai-ui-gdi-soak"}, leaking);
  EXPECT_EQ(run.ExitCode, 2) << run.Stderr;
  const auto lines = ReportLines(sandbox.ReadReport(kReport));
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines.back(), "Status=FAILED");
  const auto n = Numbers(lines);
  // One leaked object per call gives at least 500 for the 500 iterations, and 3 workers * 200
  // iterations = 600 for the concurrent phase.
  EXPECT_GE(n.at("DeltaProgressGDI"), 500);
  EXPECT_GE(n.at("DeltaConcurrentProgressGDI"), 600);
  // The preprocessing phases must stay within the budget, so the failure is known to come from the
  // progress phases alone.
  EXPECT_LE(n.at("DeltaPreprocessGDI"), crn::kAiUiGdiSoakBudget);
  EXPECT_LE(n.at("DeltaConcurrentGDI"), crn::kAiUiGdiSoakBudget);
}

}  // namespace
