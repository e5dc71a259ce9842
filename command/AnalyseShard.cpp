/*
 * Reads a shard from K/N text or from a Slurm task's two variables, under the same range rule, and
 * picks that shard's files by stepping through the list.
 */
#include "command/AnalyseShard.h"

#include <charconv>

namespace fs = std::filesystem;

namespace crn {

namespace {

// The whole text must be one number: "4x", " 4", "+4" and values beyond 32 bits fail.
bool ReadCount(std::string_view AText, int32_t& AValue) {
  const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), AValue);
  return !AText.empty() && error == std::errc() && end == AText.data() + AText.size();
}

}  // namespace

bool ParseShardText(std::string_view AText, TAnalyseShard& AShard, std::string& AError) {
  const size_t slash = AText.find('/');
  int32_t index = -1, count = 0;
  if (slash == std::string_view::npos || !ReadCount(AText.substr(0, slash), index) ||
      !ReadCount(AText.substr(slash + 1), count) || count < 1 || index < 0 || index >= count) {
    AError = "--shard wants K/N, shard K of N with 0 <= K < N (such as 0/4), not '" + std::string(AText) + "'";
    return false;
  }
  AShard.Index = index;
  AShard.Count = count;
  return true;
}

bool ShardFromSlurmEnvironment(const char* AId, const char* ACount, TAnalyseShard& AShard, std::string& AError) {
  // Reset first, so missing variables and errors both leave no shard; ParseShardText instead
  // leaves AShard untouched on failure.
  AShard = TAnalyseShard();
  if (!AId || !ACount || !*AId || !*ACount) return true;
  int32_t index = -1, count = 0;
  if (!ReadCount(AId, index) || !ReadCount(ACount, count) || count < 1 || index < 0 || index >= count) {
    AError = "SLURM_ARRAY_TASK_ID=" + std::string(AId) + " and SLURM_ARRAY_TASK_COUNT=" + std::string(ACount) +
             " give no shard: the task id must be from 0 to the count less one (submit the array as --array=0-" +
             "<N-1>, or give --shard=K/N)";
    return false;
  }
  AShard.Index = index;
  AShard.Count = count;
  return true;
}

std::vector<fs::path> FilesOfShard(const std::vector<fs::path>& AFiles, const TAnalyseShard& AShard) {
  if (!AShard.Given()) return AFiles;
  std::vector<fs::path> files;
  // Shard 1/3 of seven files takes positions 1 and 4. Shards are disjoint and complete only if
  // every task has the same list in the same order.
  for (size_t i = static_cast<size_t>(AShard.Index); i < AFiles.size(); i += static_cast<size_t>(AShard.Count))
    files.push_back(AFiles[i]);
  return files;
}

}  // namespace crn
