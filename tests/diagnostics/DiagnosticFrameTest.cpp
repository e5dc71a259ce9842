// The shared frame of the diagnostic modes: command-line readers, Check and
// the failure text, report files.
#include "diagnostics/DiagnosticFrame.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <system_error>

#include "platform/ConvertError.h"
#include "platform/Folders.h"
#include "platform/TextFiles.h"
#include "tests/common/Fixtures.h"
#include "tests/diagnostics/CommandLineScope.h"

namespace {
namespace fs = std::filesystem;

using crn::test::CommandLineScope;

// Puts prepared command lines in place and checks what the switch and option readers return for
// them, then covers failure texts, the exact bytes of report files, the report path and the
// decimal format. The readers share one table of cases, for which booleans and integers are turned
// into text so that one comparison fits them all. Command line, locale and environment belong to
// the whole process, so each test that changes them puts them back before it ends.
std::string B(bool v) { return v ? "true" : "false"; }

TEST(DiagnosticFrame, SwitchesAndOptionReadersReadTheirExactForms) {
  struct Case {
    const char* What;
    std::vector<std::string> Args;
    // A stored function delays the reading until the loop has installed the arguments of the case.
    std::function<std::string()> Read;
    std::string Expected;
  };
  const auto hasSwitch = [] { return B(HasSwitch("--bytetrack-tests")); };
  // This reader takes the value from the next argument or after an equals sign. The next argument
  // is taken even if it looks like an option itself.
  const auto mode = [] { return GetCommandLineOption("--mode", "decode"); };
  // Here a bare option at the end is passed over, so "--input=c.json" followed by "--input" still
  // gives c.json.
  const auto parityInput = [] { return GetParityOption("--input"); };
  // Benchmark options are named without their dashes and are read only in the form with an equals
  // sign, so "--frames 50" leaves the default 500.
  const auto frames = [] { return GetBenchmarkOption("frames", "500"); };
  const auto hasBenchmark = [] { return B(HasBenchmarkOption("motion-benchmark")); };
  // The first occurrence decides even if its value does not convert: "--ITERATIONS=x" before
  // "--iterations=5" gives the default 400, not 5.
  const auto iterations = [] { return std::to_string(GetIntOption("--iterations", 400)); };
  const Case cases[] = {
      {"switch in capitals", {"--ByteTrack-TESTS"}, hasSwitch, "true"},
      {"switch among others", {"x", "--bytetrack-tests", "y"}, hasSwitch, "true"},
      {"switch with a value", {"--bytetrack-tests=1"}, hasSwitch, "false"},
      {"switch going on", {"--bytetrack-testsx"}, hasSwitch, "false"},
      {"no arguments", {}, hasSwitch, "false"},
      {"only letters A-Z fold", {"--BYTETRAC\xE2\x84\xAA-TESTS"}, hasSwitch, "false"},

      {"option, value next", {"--mode", "soak", "--mode=other"}, mode, "soak"},
      {"option last gives default", {"x", "--mode"}, mode, "decode"},
      {"option with empty value", {"--mode="}, mode, ""},
      {"option in capitals with =", {"--MODE=Cycle"}, mode, "Cycle"},
      {"next argument whatever it holds", {"--mode", "--iterations=5"}, mode, "--iterations=5"},
      {"option going on is no match", {"--modes=1"}, mode, "decode"},
      {"first occurrence wins", {"--mode=a", "--mode", "b"}, mode, "a"},

      {"parity option last does not count", {"--input"}, parityInput, ""},
      {"parity option value next", {"--input", "a.json"}, parityInput, "a.json"},
      {"parity option with =", {"--Input=b.json"}, parityInput, "b.json"},
      {"parity option last, earlier = form", {"--input=c.json", "--input"}, parityInput, "c.json"},

      {"benchmark option never reads the next argument", {"--frames", "50"}, frames, "500"},
      {"benchmark option with =", {"--frames=50"}, frames, "50"},
      {"benchmark option case folds", {"--FRAMES=7"}, frames, "7"},
      {"benchmark option first wins", {"--frames=1", "--frames=2"}, frames, "1"},
      {"benchmark option empty value", {"--frames="}, frames, ""},
      {"benchmark option needs two dashes", {"frames=3", "-frames=4"}, frames, "500"},

      {"bare benchmark option", {"--motion-benchmark"}, hasBenchmark, "true"},
      {"benchmark option with a video", {"--Motion-Benchmark=clip.mp4"}, hasBenchmark, "true"},
      {"benchmark option going on", {"--motion-benchmarks"}, hasBenchmark, "false"},
      {"benchmark option without dashes", {"motion-benchmark"}, hasBenchmark, "false"},

      {"int option", {"--iterations=7"}, iterations, "7"},
      {"int option negative", {"--iterations=-3"}, iterations, "-3"},
      {"int option not an integer", {"--iterations=abc"}, iterations, "400"},
      {"int option with a fraction", {"--iterations=7.5"}, iterations, "400"},
      {"int option beyond 32 bits", {"--iterations=99999999999"}, iterations, "400"},
      {"int option never reads the next argument", {"--iterations", "9"}, iterations, "400"},
      {"int option first wins", {"--ITERATIONS=x", "--iterations=5"}, iterations, "400"},
  };
  for (const Case& c : cases) {
    // The scope must outlive the call to Read, and it restores the old command line before the
    // next case begins.
    CommandLineScope line(c.Args);
    EXPECT_EQ(c.Read(), c.Expected) << c.What;
  }
}

TEST(DiagnosticFrame, ProgramPathIsNeverAnArgument) {
  // CommandLineScope cannot be used here, because it puts a program path in front, while this test
  // needs the switch itself in first place. The old arguments are therefore saved and restored by
  // hand.
  const auto saved = CommandLineArguments();
  SetCommandLineArguments({"--bytetrack-tests"});
  EXPECT_FALSE(HasSwitch("--bytetrack-tests"));
  // With an empty list there is not even a program path to step over, and the readers must still
  // answer with false or the default.
  SetCommandLineArguments({});
  EXPECT_FALSE(HasSwitch("--bytetrack-tests"));
  EXPECT_EQ(GetCommandLineOption("--mode", "d"), "d");
  SetCommandLineArguments(saved);
}

TEST(DiagnosticFrame, CheckRaisesAndFailureTextNamesTheClass) {
  EXPECT_NO_THROW(Check(true, "fine"));
  try {
    Check(false, "Tracker kept 2 tracks, expected 3");
    FAIL() << "Check did not raise";
  } catch (const std::exception& e) {
    // A failed Check is reported under the plain name Exception, while the more specific types
    // below give their own class name before the message.
    EXPECT_EQ(crn::FailureText(e), "Exception: Tracker kept 2 tracks, expected 3");
  }
  EXPECT_EQ(crn::FailureText(crn::FileNotFoundException("Benchmark input does not exist: x.mp4")),
            "EFileNotFoundException: Benchmark input does not exist: x.mp4");
  EXPECT_EQ(crn::FailureText(EConvertError("Invalid motion analysis JSON.")),
            "EConvertError: Invalid motion analysis JSON.");
  // An exception without a message still tells something.
  EXPECT_EQ(crn::FailureText(std::runtime_error("")), "runtime_error: Unknown error.");
  // The namespace is left out of the name, so std::system_error reads as system_error.
  EXPECT_EQ(crn::ErrorClassName(std::system_error(std::make_error_code(std::errc::permission_denied))),
            "system_error");
}

TEST(DiagnosticFrame, ReportsAreWrittenWholeWithBomAndCrLf) {
  crn::test::ScratchDir dir;
  const fs::path lines = dir / "lines.log";
  WriteReportLines(lines, {"Status=PASSED", "", "Iterations=3"});
  // The file starts with the UTF-8 byte order mark, and every line ends with CR LF, including the
  // empty one and the last.
  EXPECT_EQ(crn::ReadFileBytes(lines), "\xEF\xBB\xBFStatus=PASSED\r\n\r\nIterations=3\r\n");
  // A shorter report replaces the longer one entirely.
  WriteReportLines(lines, {"x"});
  EXPECT_EQ(crn::ReadFileBytes(lines), "\xEF\xBB\xBFx\r\n");

  const fs::path message = dir / "message.log";
  WriteReportMessage(message, "Motion mask tests passed.");
  // A message, unlike a list of lines, gets no line end.
  EXPECT_EQ(crn::ReadFileBytes(message), "\xEF\xBB\xBFMotion mask tests passed.");

  // Nothing but the report itself is left in the folder.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.Path())) ++files;
  // The two files are lines.log and message.log; a temporary file left behind by the writing would
  // make it three.
  EXPECT_EQ(files, 2);
}

TEST(DiagnosticFrame, ReportThatCannotBeWrittenRaises) {
  crn::test::ScratchDir dir;
  crn::WriteFileAtomic(dir / "plain-file", "x");
  // A plain file stands where the path needs a folder, so the writing fails whatever rights the
  // user has.
  EXPECT_THROW(WriteReportLines(dir / "plain-file" / "report.log", {"a"}), std::system_error);
}

TEST(DiagnosticFrame, ReportPathIsInThePrivateTemporaryFolder) {
  const fs::path p = DiagnosticReportPath("MotionMaskTests");
  EXPECT_EQ(p, crn::PrivateTempFolder() / "Corvanel-MotionMaskTests.log");
  // The name becomes part of a file name, so one with path separators raises instead of giving a
  // path in another folder.
  EXPECT_THROW(DiagnosticReportPath("AiNativeVideoSoak-../../x"), crn::DiagnosticException);
}

TEST(DiagnosticFrame, ReportDecimalsFollowTheUserLocale) {
  const char* saved = std::getenv("LC_ALL");
  // The value is copied because setenv may invalidate the pointer from getenv. The optional keeps
  // an unset variable apart from an empty one, and the two are restored differently.
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("LC_ALL", "C", 1);
  EXPECT_EQ(FormatReportDecimal("%.3f", 12.5), "12.500");
  // newlocale returns null when the locale is not installed; only then is the German part left
  // out.
  locale_t german = ::newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
  if (german) {
    ::freelocale(german);
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(FormatReportDecimal("%.3f", 12.5), "12,500");
    EXPECT_EQ(UserDecimalSeparator(), ",");
  }
  // This has to come before the skip, which returns from the test at once.
  if (restore) ::setenv("LC_ALL", restore->c_str(), 1);
  else ::unsetenv("LC_ALL");
  if (!german) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
}

}  // namespace
