#include "app/ProgramEntry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/WindowRun.h"
#include "diagnostics/AiNativeVideoSoak.h"
#include "diagnostics/DiagnosticFrame.h"

namespace crn {
namespace {

// Modes that record which one ran; each claims the run when its switch is
// on the command line, like the real entries.
struct Recorder {
  // Names in the order the modes ran; a correct run leaves exactly one.
  std::vector<std::string> Ran;

  // The returned function holds a pointer to this Recorder, so the Recorder must outlive the modes
  // made from it. A mode whose condition is false returns false and leaves the exit code alone.
  std::function<bool(int32_t&)> Mode(const std::string& AName, std::function<bool()> AOn, int32_t ACode) {
    return [this, AName, AOn, ACode](int32_t& AExitCode) {
      if (!AOn()) return false;
      Ran.push_back(AName);
      AExitCode = ACode;
      return true;
    };
  }

  TCRNProgramModes Modes() {
    TCRNProgramModes m;
    auto mask = Mode("mask", [] { return HasSwitch("--motion-mask-tests"); }, 0);
    auto bytetrack = Mode("bytetrack", [] { return HasSwitch("--bytetrack-tests"); }, 3);
    // Mask is asked first, so it wins whatever the order of the switches on the command line.
    m.BeforeToolkit = [=](int32_t& c) { return mask(c) || bytetrack(c); };
    m.LocalTimelineTests = Mode("local-timeline", [] { return HasSwitch("--local-timeline-tests"); }, 3);
    auto soak = Mode("soak", [] { return HasSwitch("--ai-native-video-soak"); }, 7);
    auto parity = Mode("parity", [] { return HasSwitch("--ai-parity"); }, 8);
    auto bench = Mode("benchmark", [] { return HasBenchmarkOption("motion-benchmark"); }, 0);
    m.AfterToolkitSetup = [=](int32_t& c) {
      // The plain soak steps aside when the windowed one is requested, but parity and the
      // benchmark are still asked before the window soak gets its turn.
      if (!IsAiNativeVideoSoakUiRequested() && soak(c)) return true;
      return parity(c) || bench(c);
    };
    m.WindowSoakRequested = IsAiNativeVideoSoakUiRequested;
    // Needs no condition of its own, since WindowSoakRequested already decides whether it applies.
    m.WindowSoak = Mode("window-soak", [] { return true; }, 9);
    m.RunWindow = [this] {
      Ran.push_back("window");
      return 0;
    };
    return m;
  }
};

TEST(ProgramEntry, TheFirstModeInOrderDecidesTheRun) {
  // Besides the order, the rows pin down how switches are matched: letter case does not matter, a
  // self-test switch with a value such as =now does not count, and the benchmark option accepts
  // one such as =quick.
  struct Case {
    std::vector<std::string> args;
    const char* ran;
    int code;
  } cases[] = {
      {{}, "window", 0},
      {{"--ai-preprocess-backend=bitmap"}, "window", 0},  // selects no mode
      {{"--bytetrack-tests", "--motion-mask-tests"}, "mask", 0},
      {{"--local-timeline-tests", "--motion-benchmark"}, "local-timeline", 3},
      // The self-test of the review controls closes the first group: after
      // the other self-tests, before every mode that follows the toolkit.
      {{"--local-timeline-tests", "--motion-mask-tests"}, "mask", 0},
      {{"--ai-parity", "--LOCAL-TIMELINE-TESTS"}, "local-timeline", 3},
      {{"--local-timeline-tests", "--ai-native-video-soak-ui=clip.mp4"}, "local-timeline", 3},
      {{"--local-timeline-tests=now"}, "window", 0},
      {{"--motion-benchmark=quick"}, "benchmark", 0},
      {{"--ai-native-video-soak"}, "soak", 7},
      {{"--ai-native-video-soak-ui=clip.mp4", "--ai-parity"}, "parity", 8},
      {{"--AI-NATIVE-VIDEO-SOAK-UI=clip.mp4"}, "window-soak", 9},
      {{"--ai-native-video-soak", "--ai-native-video-soak-ui"}, "window-soak", 9},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"Corvanel"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SetCommandLineArguments(argv);
    // A fresh Recorder for each case, so that the count of one below covers this run alone.
    Recorder recorder;
    const int code = RunProgramEntry(recorder.Modes());
    ASSERT_EQ(recorder.Ran.size(), 1u) << testing::PrintToString(c.args);
    EXPECT_EQ(recorder.Ran[0], c.ran) << testing::PrintToString(c.args);
    EXPECT_EQ(code, c.code) << testing::PrintToString(c.args);
  }
  // Later tests in the same process would otherwise see the last case's switches.
  SetCommandLineArguments({"Corvanel"});
}

TEST(ProgramEntry, AModeNotBuiltIsSkippedAndAnEscapingErrorReachesTheCaller) {
  SetCommandLineArguments({"Corvanel", "--ai-native-video-soak-ui=clip.mp4"});
  Recorder recorder;
  TCRNProgramModes modes = recorder.Modes();
  // The switch is still on the command line, so this shows that a requested but empty entry is
  // passed over rather than called.
  modes.WindowSoak = nullptr;  // not in this build: the window opens
  EXPECT_EQ(RunProgramEntry(modes), 0);
  EXPECT_EQ(recorder.Ran, std::vector<std::string>{"window"});

  modes.BeforeToolkit = [](int32_t&) -> bool { throw std::runtime_error("report not writable"); };
  // RunProgramEntry lets the exception through, so turning it into a message or an exit code is up
  // to its caller.
  EXPECT_THROW(RunProgramEntry(modes), std::runtime_error);
  SetCommandLineArguments({"Corvanel"});
}

TEST(ProgramEntry, TheWindowRunsOnX11AndOffscreenOnlyWhereAllowed) {
  // Copied into a string because setenv may invalidate the pointer that getenv returned. Unset and
  // empty both become an empty string.
  const std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::setenv("DISPLAY", ":99", 1);
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);  // a Wayland session with XWayland still runs on X11
  EXPECT_EQ(ChooseWindowPlatform(false), "xcb");
  ::unsetenv("DISPLAY");
  // WAYLAND_DISPLAY is still set here, yet without an X display no platform is chosen; an empty
  // result means there is none.
  EXPECT_EQ(ChooseWindowPlatform(false), "");
  // The argument permits running without a display, and matters only once DISPLAY is gone.
  EXPECT_EQ(ChooseWindowPlatform(true), "offscreen");
  ::unsetenv("WAYLAND_DISPLAY");
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace crn
