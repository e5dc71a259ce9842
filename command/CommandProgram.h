#pragma once
// The command as a process: the analysis, the merge, help and version, run
// by `corvanel-analyse` (a program of its own that links no window library,
// for compute nodes without Qt, X, GL or SDL) and by `Corvanel`, which hands
// its --analyse, --merge, --help and --version over to the same code before
// anything of the window starts.
#include <string>
#include <vector>

namespace crn {

// Whether Corvanel's arguments (argv without the program name) are for the
// command rather than the window or a diagnostic mode.
bool IsCommandProgramRequest(const std::vector<std::string>& AArguments);

// Runs the command with what it needs around it (the settings read, never
// written; the motion kernels) and returns the process's exit code. With
// AAnalyseImplied every command line is an analysis unless it asks for the
// merge, help or version (`corvanel-analyse PATH...`).
int RunCommandProgram(const std::vector<std::string>& AArguments, bool AAnalyseImplied);

}  // namespace crn
