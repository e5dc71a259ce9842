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

}  // namespace crn
