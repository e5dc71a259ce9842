#pragma once
// Joining the projects that the shards of a split analysis wrote into one
// project: their videos and results as they are, with no analysis again.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace crn {

// The project file shard AIndex of ACount writes for the project AProject:
// "<name>.shard-<index>-of-<count>.crnproj" beside it.
std::filesystem::path ShardProjectFileName(const std::filesystem::path& AProject, int32_t AIndex, int32_t ACount);

// A merge refused for what its shards hold or lack (a missing shard, other
// footage, other settings, different results of one video, an output open
// elsewhere): nothing was written. Its message names the files.
class EMergeRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TCRNMergeRequest {
  std::filesystem::path Output;               // a .crnproj; created when missing, else added to
  std::vector<std::filesystem::path> Shards;  // shard projects, in the order given
  bool AllowMissing = false;                  // merge the shards that exist when some do not
};

struct TCRNMergeSummary {
  int32_t Added = 0;     // videos new to the output
  int32_t Replaced = 0;  // videos the output held without a result, now with the shard's
  int32_t Kept = 0;      // videos held already with the same result (or a shard's without one)
  int32_t Videos = 0;    // videos the merged project holds
  // Shards not merged because they are missing: their files, and the shard
  // numbers ("1 of 3") that no shard given covers.
  std::vector<std::filesystem::path> MissingFiles;
  std::vector<std::string> MissingShards;
  // One line for each part of a shard (or of the output) whose data was
  // damaged and that the merge left out, naming the part and its file.
  std::vector<std::string> DamagedParts;
};

// Joins ARequest.Shards into ARequest.Output. A video held by two with the
// same result is kept once; one without a result gives way to one with.
// Reads each shard's index and its archive's directory, and copies result
// entries as they are stored, never inflating them. Holds the output's
// project lock throughout, and each shard's while it reads it. Throws
// EMergeRefused when the shards cannot be joined (see above), and what
// opening and saving a project throw; the output is then as it was.
TCRNMergeSummary MergeShardProjects(const TCRNMergeRequest& ARequest);

}  // namespace crn
