#pragma once
// `Corvanel --analyse [options] PATH...`: the files and folders given are
// added to a project and analysed by the project's analysis queue, as the
// window's Analyse All does it, several files at once; the project is saved
// as each file finishes, and a report and an export follow when asked for.
// No window, no display: this runs before any toolkit exists.
#include <cstdint>
#include <string>
#include <vector>

namespace crn {

// Exit codes of the command.
inline constexpr int kAnalyseOk = 0;
inline constexpr int kAnalyseSomeFailed = 1;
inline constexpr int kAnalyseRefused = 2;  // bad arguments, inputs, project or detector: nothing written
inline constexpr int kAnalyseStopped = 130;

// Runs the command when the arguments (argv without the program name) ask
// for it, the merge, help or version: true, with the exit code in
// AExitCode. False when they ask for something else (the window, a
// diagnostic mode). AAnalyseImplied: no "--analyse" needed (see
// CommandRequestOf).
bool TryRunCommandLine(const std::vector<std::string>& AArguments, int32_t& AExitCode, bool AAnalyseImplied = false);

// The processors the command may fill, and so the files analysed at once
// when --jobs is not given: SLURM_CPUS_PER_TASK when set (a valid count),
// else ACores, those of the process's affinity. One file per processor, each
// scan decoding on one thread, fills the machine without crowding it.
int32_t DefaultAnalyseJobs(int32_t ACores, const char* ASlurmCpusPerTask);

}  // namespace crn
