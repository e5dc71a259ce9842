#pragma once
// `Corvanel --merge=OUT.crnproj [--allow-missing] SHARD.crnproj...`: joins
// the projects that the shards of a split analysis wrote into one project
// (see project/CRNProjectMerge.h). No window; runs before any toolkit.
#include <cstdint>
#include <string>
#include <vector>

namespace crn {

// Whether the arguments (argv without the program name) ask for a merge.
bool IsMergeRequest(const std::vector<std::string>& AArguments);

// Runs the merge: 0 when merged with every file finished well; 1 when
// merged with failed files or with shards missing or not ended
// (--allow-missing), each named; 2, with the reason on standard error and
// nothing written, for bad arguments and for shards it refuses.
int32_t RunMergeCommand(const std::vector<std::string>& AArguments);

// The merge's lines of --help.
std::string MergeHelpText();

}  // namespace crn
