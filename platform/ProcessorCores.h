#pragma once
// The processors this process may run on, and the cores they sit on.
#include <cstdint>

namespace crn {

struct TProcessorCores {
  int32_t Logical = 1;   // processors in the process's affinity
  int32_t Physical = 1;  // distinct cores among them; hyperthreads of a core count once
};

// Read from the affinity mask and the kernel's topology files. A processor
// whose core cannot be told counts as a core of its own.
TProcessorCores UsableProcessorCores();

// The processors an analysis may fill, and so the files analysed at once
// unless the user chose a count: SLURM_CPUS_PER_TASK when set (a valid
// count), else ACores, those of the process's affinity. One file per
// processor, each scan decoding on one thread, fills the machine without
// crowding it.
int32_t DefaultAnalyseJobs(int32_t ACores, const char* ASlurmCpusPerTask);
// DefaultAnalyseJobs for this process: its affinity and its environment.
int32_t AnalysisProcessors();

}  // namespace crn
