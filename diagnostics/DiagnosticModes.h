#pragma once
// The diagnostic modes in the fixed order the program entry offers them the
// command line. The first mode whose switch is present runs, and the process
// then ends with the exit code it set; later modes are not tried.
#include <cstdint>

// The modes that run before the window toolkit is set up. True when one ran;
// AExitCode then holds the code the process ends with.
bool TryRunModesBeforeToolkit(int32_t& AExitCode);

// The modes tried after the toolkit set-up and before the window is created
// (none of them creates a window).
bool TryRunModesAfterToolkitSetup(int32_t& AExitCode);

// Both groups in order, for a program entry that sets up no toolkit between
// them.
bool TryRunDiagnosticMode(int32_t& AExitCode);
