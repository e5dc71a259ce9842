#pragma once
// Joining the projects that the shards of a split analysis wrote into one
// project: their videos and results as they are, with no analysis again.
#include <cstdint>
#include <filesystem>
#include <optional>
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
  // Merge what the shards hold when some are missing or did not end.
  bool AllowMissing = false;
  // The list of files the analysis was given (--files-from), as the analysis
  // read it (absolute, sorted, each once), and the list's name for messages.
  std::optional<std::vector<std::filesystem::path>> ListedFiles = {};
  std::filesystem::path ListName = {};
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
  // Shards merged although their task did not end (--allow-missing); and a
  // line for each shard missing or not ended ("shard 1 of 3 did not end: ...").
  std::vector<std::filesystem::path> NotEnded;
  std::vector<std::string> NotEndedShards;
  // Videos that failed, each with its reason (also the files a shard could
  // not add, which the project does not hold); videos not finished (from
  // shards that did not end); videos of shards the list gives to another.
  std::vector<std::pair<std::string, std::string>> Failed;
  std::vector<std::string> Unfinished;
  // Videos a shard found still being written: no failure, a later run takes
  // them.
  std::vector<std::string> BeingWritten;
  int32_t LeftOut = 0;
};

// A list of files' identity, as a shard of its analysis records it.
std::string FileListDigest(const std::vector<std::filesystem::path>& AFiles);

// Joins ARequest.Shards into ARequest.Output. A shard whose task did not
// end, or that is missing, is named and merged past only with
// AllowMissing. With ListedFiles, each listed file must be in the shard the
// list gives it to, and a shard's other files are left out. A video held by two with the
// same result is kept once; one without a result gives way to one with.
// Reads each shard's index and its archive's directory, and copies result
// entries as they are stored, never inflating them; writes through the
// save's rules (TCRNProject::SaveJoined). Holds the output's
// project lock throughout, and each shard's while it reads it. Throws
// EMergeRefused when the shards cannot be joined (see above), and what
// opening and saving a project throw; the output is then as it was.
TCRNMergeSummary MergeShardProjects(const TCRNMergeRequest& ARequest);

}  // namespace crn
