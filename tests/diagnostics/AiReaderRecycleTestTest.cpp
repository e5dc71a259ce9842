// The reader recycle test mode, run as the program on a generated clip.
#include <gtest/gtest.h>

#include "ai/CRNBitmap.h"
#include "diagnostics/AiReaderRecycleTest.h"
#include "tests/diagnostics/CommandLineScope.h"
#include "tests/diagnostics/ProgramSandbox.h"

namespace {
using crn::test::ProgramSandbox;
using crn::test::ReportLines;

// Runs the program's reader recycle mode on a generated clip inside a sandbox and checks the exit
// code and the report line by line. The switch parser and the bitmap comparison are then called
// directly in the test process, with a command line that is put in place for one scope only.
const char* const kReport = "Corvanel-AiReaderRecycleTests.log";

std::filesystem::path Clip13s() {
  // At 10 frames per second the clip has 130 frames, so the last target, 12 * 1000 = 12000 ms,
  // still lies a second before its end.
  return crn::test::VideoFixture("recycle-testsrc-13s.mp4",
                                 "-f lavfi -i testsrc=duration=13:size=160x120:rate=10 -pix_fmt yuv420p "
                                 "-c:v libx264 -g 25 -bf 2");
}

TEST(AiReaderRecycleTestMode, TwelveSamplesMatchOnAThirteenSecondClip) {
  const auto clip = Clip13s();
  ProgramSandbox sandbox;
  const auto run = sandbox.Run({"--ai-reader-recycle-test=" + clip.string()});
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  const auto lines = ReportLines(sandbox.ReadReport(kReport));
  // Four opening lines, twelve samples and three closing lines: 4 + 12 + 3 = 19. The check must
  // stop the test, because the fixed indexes below would otherwise read past the vector.
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[0], "AI reader recycle parity test");
  EXPECT_EQ(lines[1], "Source=" + clip.string());
  EXPECT_EQ(lines[2], "Samples=12");
  EXPECT_EQ(lines[3].rfind("BeforePrivateMB=", 0), 0u);
  for (int i = 0; i < 12; ++i) {
    const std::string prefix =
        "Sample=" + std::to_string(i + 1) + " targetMS=" + std::to_string((i + 1) * 1000) + " ptsMS=";
    EXPECT_EQ(lines[4 + i].rfind(prefix, 0), 0u) << lines[4 + i];
  }
  EXPECT_EQ(lines[16].rfind("AfterPrivateMB=", 0), 0u);
  EXPECT_EQ(lines[17].rfind("GrowthMB=", 0), 0u);
  EXPECT_EQ(lines[18], "Status=PASSED");
}

TEST(AiReaderRecycleTestMode, MissingVideoFailsBeforeAnyHeaderLine) {
  ProgramSandbox sandbox;
  // The switch as the last argument: an empty video name.
  const auto run = sandbox.Run({"--AI-reader-recycle-test"});
  EXPECT_EQ(run.ExitCode, 8) << run.Stderr;
  EXPECT_EQ(sandbox.ReadReport(kReport), "Status=FAILED\r\nException: Test video is missing: \r\n");
}

TEST(AiReaderRecycleTestMode, SwitchFormsAndPixelComparison) {
  std::string video;
  {
    // Both forms of the switch are given, and the first one counts.
    crn::test::CommandLineScope args({"--ai-reader-recycle-test", "a.mp4", "--ai-reader-recycle-test=b.mp4"});
    EXPECT_TRUE(ParseAiReaderRecycleTestSwitch(video));
    EXPECT_EQ(video, "a.mp4");
  }
  {
    crn::test::CommandLineScope args({"--ai-reader-recycle-testx"});
    EXPECT_FALSE(ParseAiReaderRecycleTestSwitch(video));
  }
  TCRNBitmap a(3, 2, pf24bit);
  TCRNBitmap b(3, 2, pf24bit, TBitmapRowOrder::TopDown);
  a.FillRect(0, 0, 3, 2, 1, 2, 3);
  b.FillRect(0, 0, 3, 2, 1, 2, 3);
  EXPECT_TRUE(SameBitmapPixels(&a, &b));  // row order does not matter, only pixels
  // Only the bottom right pixel changes, and only one channel of it, from 3 to 4.
  b.FillRect(2, 1, 3, 2, 1, 2, 4);
  EXPECT_FALSE(SameBitmapPixels(&a, &b));
  EXPECT_FALSE(SameBitmapPixels(&a, nullptr));
}

}  // namespace
