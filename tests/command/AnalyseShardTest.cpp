// Which files a shard of a split analysis takes, and where K and N come
// from: --shard=K/N, else a Slurm array task's environment.
#include "command/AnalyseShard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace crn {
namespace {

// The file at position p goes to shard p modulo N: with 7 files, 1/3 takes positions 1 and 4. A
// shard past the last file, such as 8/10, is empty, and a count of 0 means no split, so everything
// is taken.
TEST(AnalyseShard, ShardKOfNTakesThePositionsKModuloN) {
  std::vector<fs::path> files;
  for (int i = 0; i < 7; ++i) files.push_back("/f/" + std::to_string(i) + ".mp4");
  const struct {
    TAnalyseShard Shard;
    std::vector<int> Positions;
  } cases[] = {
      {{0, 3}, {0, 3, 6}}, {{1, 3}, {1, 4}}, {{2, 3}, {2, 5}}, {{0, 1}, {0, 1, 2, 3, 4, 5, 6}},
      {{6, 10}, {6}},      {{8, 10}, {}},    {{0, 0}, {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Shard.Index) + "/" + std::to_string(c.Shard.Count));
    std::vector<fs::path> expected;
    for (int p : c.Positions) expected.push_back(files[static_cast<size_t>(p)]);
    EXPECT_EQ(FilesOfShard(files, c.Shard), expected);
  }
  // Every file in exactly one shard.
  std::vector<fs::path> all;
  // The shards come out as 0 4, 1 5, 2 6 and 3, so the joined list needs sorting before it is
  // compared. With one-digit names that restores the first order, and a lost or doubled file would
  // show.
  for (int k = 0; k < 4; ++k)
    for (const fs::path& f : FilesOfShard(files, {k, 4})) all.push_back(f);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, files);
}

// K counts from 0, so 3/4 is the last of four and 4/4 is refused. Text after the number is refused
// too.
TEST(AnalyseShard, ShardTextIsKOfNWithKBelowN) {
  const struct {
    const char* Text;
    bool Ok;
    int Index, Count;
  } cases[] = {
      {"0/4", true, 0, 4}, {"3/4", true, 3, 4}, {"0/1", true, 0, 1}, {"4/4", false, 0, 0},
      {"-1/4", false, 0, 0}, {"1/0", false, 0, 0}, {"1", false, 0, 0}, {"a/b", false, 0, 0},
      {"1/4x", false, 0, 0}, {"", false, 0, 0}, {"/4", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TAnalyseShard shard;
    std::string error;
    EXPECT_EQ(ParseShardText(c.Text, shard, error), c.Ok);
    // After a refusal only the message is checked; what shard then holds is left open.
    if (c.Ok) {
      EXPECT_EQ(shard.Index, c.Index);
      EXPECT_EQ(shard.Count, c.Count);
    } else {
      EXPECT_NE(error.find("--shard wants K/N"), std::string::npos) << error;
      EXPECT_NE(error.find("'" + std::string(c.Text) + "'"), std::string::npos) << error;
    }
  }
}

// One variable alone, or both empty, is no error and leaves 0/0, the value that takes everything.
// Two set values that make no valid shard are refused.
TEST(AnalyseShard, ASlurmArrayTaskGivesItsShardWhenBothVariablesAreSet) {
  const struct {
    const char* Id;
    const char* Count;
    bool Ok;
    int Index, Count2;
  } cases[] = {
      {"2", "4", true, 2, 4}, {"0", "1", true, 0, 1}, {nullptr, "4", true, 0, 0}, {"2", nullptr, true, 0, 0},
      {nullptr, nullptr, true, 0, 0}, {"", "", true, 0, 0}, {"4", "4", false, 0, 0}, {"x", "4", false, 0, 0},
      {"1", "0", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Id ? c.Id : "unset") + " of " + (c.Count ? c.Count : "unset"));
    TAnalyseShard shard;
    std::string error;
    EXPECT_EQ(ShardFromSlurmEnvironment(c.Id, c.Count, shard, error), c.Ok);
    // Compared for refused rows as well: a failed call must leave the shard at 0/0.
    EXPECT_EQ(shard.Index, c.Index);
    EXPECT_EQ(shard.Count, c.Count2);
    if (!c.Ok) {
      EXPECT_NE(error.find("SLURM_ARRAY_TASK_ID"), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace crn
