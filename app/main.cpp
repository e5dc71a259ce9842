// Program entry: module start-up, the diagnostic modes in their fixed order,
// then the window; module clean-up in reverse order on every way out.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/ProgramEntry.h"
#include "app/WindowRun.h"
#include "command/CommandProgram.h"
#include "diagnostics/AiNativeVideoSoak.h"
#include "diagnostics/DiagnosticFrame.h"
#include "diagnostics/DiagnosticModes.h"
#include "diagnostics/window/AiUiGdiSoak.h"
#include "diagnostics/window/CRNLocalTimelineTests.h"
#include "motion/Blockdelta64.h"
#include "platform/ProcessHeap.h"
#include "project/CRNAppSettings.h"

namespace {

// Exit code of a failure in a module's start-up code.
constexpr int kStartupFailureExitCode = 217;

// The modules with start-up and clean-up code, in start-up order. Clean-up
// runs in reverse order for those that started.
struct Module {
  void (*Start)();
  void (*Stop)();
};
const Module kModules[] = {
    // settings.json read (a bad file leaves the defaults); written once more
    // at the end, after the window or a diagnostic mode.
    {InitializeAppSettings, FinalizeAppSettings},
    // A missing or failing kernel library leaves the motion core on its
    // scalar kernels without a word.
    {LoadNativeKernels, UnloadNativeKernels},
};

void ReportError(const char* AContext, const std::exception* AError) {
  const std::string text = AError ? crn::FailureText(*AError) : std::string("Exception: unknown error");
  crn::ShowEntryError(std::string(AContext) + text);
}

// A mode entry as the program entry calls it: whether it ran, and then the
// exit code it set.
bool Ran(bool (*AEntry)(), int32_t& AExitCode) {
  if (!AEntry()) return false;
  AExitCode = ExitCode();
  return true;
}

// The modes in their fixed order, then the main window.
crn::TCRNProgramModes ProductionModes(int& argc, char** argv) {
  crn::TCRNProgramModes modes;
  modes.BeforeToolkit = TryRunModesBeforeToolkit;
  modes.LocalTimelineTests = [](int32_t& AExitCode) { return Ran(RunLocalTimelineTestsCommandLine, AExitCode); };
  modes.AfterToolkitSetup = TryRunModesAfterToolkitSetup;
  modes.WindowSoakRequested = IsAiNativeVideoSoakUiRequested;
  // The same soak entry, which also accepts the window switch, once the
  // main window is on screen.
  modes.WindowSoak = [&argc, argv](int32_t& AExitCode) {
    return crn::RunWithMainWindowShown(
        argc, argv, [](int32_t& ACode) { return Ran(RunAiNativeVideoSoakCommandLine, ACode); }, AExitCode);
  };
  // Last of all modes: it makes the main window itself.
  modes.GdiSoak = [&argc, argv](int32_t& AExitCode) {
    if (!IsAiUiGdiSoakRequested()) return false;
    return crn::RunWithApplication(
        argc, argv, "The GDI soak needs an X11 display (DISPLAY is not set).",
        [](int32_t& ACode) { return Ran(RunAiUiGdiSoakCommandLine, ACode); }, AExitCode);
  };
  modes.RunWindow = [&argc, argv] { return crn::RunMainWindow(argc, argv); };
  return modes;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, for the window and every diagnostic mode alike.
  crn::UseDefaultHeapSettings();
  // The analysis, the merge, help and version: the same code as
  // corvanel-analyse, before any module of the window starts (it reads the
  // settings and never writes them).
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  if (crn::IsCommandProgramRequest(arguments)) return crn::RunCommandProgram(arguments, false);
  SetCommandLineArguments(std::vector<std::string>(argv, argv + argc));

  std::size_t started = 0;
  int code = 0;
  try {
    for (const Module& module : kModules) {
      module.Start();
      ++started;
    }
  } catch (const std::exception& error) {
    ReportError("start-up failed: ", &error);
    code = kStartupFailureExitCode;
  } catch (...) {
    ReportError("start-up failed: ", nullptr);
    code = kStartupFailureExitCode;
  }

  if (code == 0) {
    try {
      code = crn::RunProgramEntry(ProductionModes(argc, argv));
    } catch (const std::exception& error) {
      // The last-chance handler: an error that escaped a mode (a report
      // that cannot be written) ends the run with 1.
      ReportError("", &error);
      code = 1;
    } catch (...) {
      ReportError("", nullptr);
      code = 1;
    }
  }

  while (started > 0) {
    try {
      kModules[--started].Stop();
    } catch (...) {
      // Clean-up goes on for the modules below.
    }
  }
  return code;
}
