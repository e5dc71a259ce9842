#pragma once
// The window side of the program entry: the toolkit, created only when a
// window is needed, and the interactive run of the main window.
#include <cstdint>
#include <functional>
#include <string>

namespace crn {

// Which Qt platform the window runs on: "xcb" with an X display (also in a
// Wayland session, because the preview draws into a native X11 window);
// "offscreen" only when AAllowOffscreen and there is no display; empty when
// no window can be shown.
std::string ChooseWindowPlatform(bool AAllowOffscreen);

// Creates the main window, runs the event loop until it closes and returns
// the exit code (0). SIGTERM and SIGINT close the window as the user would.
// Throws when there is no display.
int RunMainWindow(int& argc, char** argv);

// The window variant of a diagnostic mode: creates and shows the main window
// and lets the pending window events through until it is on screen, then
// runs AMode on the main thread while the event loop stays stopped, and
// tears the window down after it. Returns what AMode returned. Throws when
// there is no display.
bool RunWithMainWindowShown(int& argc, char** argv, const std::function<bool(int32_t& AExitCode)>& AMode,
                            int32_t& AExitCode);

// A window mode that makes its own windows: sets up the toolkit with the
// program's style (no window yet) and runs AMode on the main thread without
// the event loop. Throws AMissingDisplayText when there is no display.
bool RunWithApplication(int& argc, char** argv, const char* AMissingDisplayText,
                        const std::function<bool(int32_t& AExitCode)>& AMode, int32_t& AExitCode);

// Shows an error that escaped the entry: an error box when the window
// toolkit runs, and always on standard error.
void ShowEntryError(const std::string& AText);

}  // namespace crn
