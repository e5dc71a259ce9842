#pragma once
// The window side of the program entry: the toolkit, created only when a
// window is needed, and the interactive run of the main window.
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

// Shows an error that escaped the entry: an error box when the window
// toolkit runs, and always on standard error.
void ShowEntryError(const std::string& AText);

}  // namespace crn
