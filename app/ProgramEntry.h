#pragma once
// The order in which one run of the program is decided: the diagnostic
// modes that need no window, then the window modes, then the main window.
// The analysis command is decided before all of them, before any module
// starts (command/CommandProgram.h).
// The modes come in as functions so the order itself is testable.
#include <cstdint>
#include <functional>

namespace crn {

struct TCRNProgramModes {
  // Each returns true when its switch was on the command line and it ran;
  // AExitCode then holds the code the process ends with. An empty function
  // stands for a mode this build does not have.
  std::function<bool(int32_t& AExitCode)> BeforeToolkit;      // the self-tests
  // The local-timeline self-test, last of the first group: it brings the
  // hidden toolkit its controls need and needs no display.
  std::function<bool(int32_t& AExitCode)> LocalTimelineTests;
  std::function<bool(int32_t& AExitCode)> AfterToolkitSetup;  // soak without window, parity, benchmark
  std::function<bool()> WindowSoakRequested;
  std::function<bool(int32_t& AExitCode)> WindowSoak;  // shows the main window, then soaks
  std::function<bool(int32_t& AExitCode)> GdiSoak;
  // The interactive run: the main window and its event loop; the exit code.
  std::function<int()> RunWindow;
};

// Offers the run to the modes in order; the first that runs decides the
// exit code, else the window runs. Errors escape to the caller.
int RunProgramEntry(const TCRNProgramModes& AModes);

}  // namespace crn
