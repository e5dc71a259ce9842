#pragma once
// What the project file holds of the model, as last opened or saved, kept
// to tell whether the model changed since: the project's own fields as they
// are, and of each entry a digest of its stored fields. A copy of every
// entry would double what ten thousand entries take in memory, and each save
// would add a third copy for as long as it runs.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "project/CRNProjectModel.h"

struct TCRNProjectSavedState {
  std::filesystem::path ProjectFile;  // sources' relative paths are written from its folder
  std::string ProjectId;
  std::string ProjectName;
  std::string CreatedUtc;
  std::string UpdatedUtc;
  TCRNProjectSettings Settings;
  TCRNShardRecord Shard;
  // StoredFieldsDigest of each entry, in the list's order.
  std::vector<uint64_t> Files;
  std::vector<uint64_t> RemovedFiles;
};

namespace crn {

// A digest of every field of an entry but SourceAvailable (found on disk,
// never stored) and RelativeSourceHint (read when the project opens, written
// from the source's path): equal entries give equal digests, and a change
// of any other field gives another digest but for a chance of one in 2^64.
uint64_t StoredFieldsDigest(const TCRNProjectFile& AFile);
std::vector<uint64_t> StoredFieldsDigests(const std::vector<std::unique_ptr<TCRNProjectFile>>& AFiles);
// Whether ANow are the entries whose digests ASaved holds, in that order.
bool SameStoredFiles(const std::vector<std::unique_ptr<TCRNProjectFile>>& ANow, const std::vector<uint64_t>& ASaved);

}  // namespace crn
