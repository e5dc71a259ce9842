#pragma once
// Which share of the files one task of a split analysis takes: shard K of N
// holds the files whose position in the sorted list is K modulo N. Given as
// --shard=K/N, or by a Slurm job array through its task's environment.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace crn {

struct TAnalyseShard {
  int32_t Index = 0;
  int32_t Count = 0;  // 0: no shard, every file
  bool Given() const { return Count > 0; }
};

// "K/N" with 0 <= K < N; false with a message naming the text otherwise.
bool ParseShardText(std::string_view AText, TAnalyseShard& AShard, std::string& AError);

// The shard of a Slurm array task: K from SLURM_ARRAY_TASK_ID and N from
// SLURM_ARRAY_TASK_COUNT (AId, ACount: their values, null when unset).
// Without both, no shard and true; an index or count that is no number, or
// an index out of range, false with a message naming the variables.
bool ShardFromSlurmEnvironment(const char* AId, const char* ACount, TAnalyseShard& AShard, std::string& AError);

// The files of AShard out of the sorted AFiles (all of them without one).
std::vector<std::filesystem::path> FilesOfShard(const std::vector<std::filesystem::path>& AFiles,
                                                const TAnalyseShard& AShard);

}  // namespace crn
