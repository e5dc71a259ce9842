// The merge of the projects that the shards of one split analysis wrote:
// their videos and results joined as they are, each video once, and every
// case that cannot be joined refused with a message naming the files and
// nothing written.
#include "project/CRNProjectMerge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/FileLock.h"
#include "platform/TextCase.h"
#include "platform/TextFiles.h"
#include "project/CRNProjectLocks.h"
#include "project/CRNProjectModel.h"
#include "project/storage/ProjectStorage.h"
#include "project/storage/ZipWalk.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

// The footage folder recorded in a shard unless a spec says otherwise. The shards of one merge
// have to agree on it, so a case that wants a mismatch replaces it. The paths are only names here:
// the tests never create the videos themselves.
const std::vector<std::string> kInputs = {"/footage/cam1"};

// The result an analysis of AVideo would write: one event, whose place
// tells videos and variants apart, and the speed the scan ran at, which is
// no part of the result.
std::string ResultText(const std::string& AVideo, int AVariant = 0, int ASpeed = 100) {
  // For variant 0 the start lies in 1000 to 1999, and each variant moves it by 2000: variant 7
  // gives 15000 to 15999. The ranges do not overlap, so another variant of the same video always
  // has another event. The hash need only be stable within one run, because the expected texts are
  // computed by the same process.
  const int64_t start = 1000 + static_cast<int64_t>(std::hash<std::string>()(AVideo) % 1000) + AVariant * 2000;
  // ASpeed reaches only processingFps, outside the events. The run of 4096 equal characters
  // compresses well, which suits the damage test: it requires the result's entry to be deflated.
  return "{\"fileName\":\"" + AVideo + "\",\"durationMs\":60000,\"processingFps\":" + std::to_string(ASpeed) +
         ",\"events\":[{\"startTimeMs\":" + std::to_string(start) + ",\"endTimeMs\":" + std::to_string(start + 500) +
         ",\"filterReason\":\"" + std::string(4096, 'x') + "\"}]}";
}

// The tests fill this by position, so the order of the fields is part of its use: `{{"a"}, 0, 1,
// kInputs, cols, 0, false, false}` ends with Variant 0, WithResults false and Ended false. A field
// put in the middle would silently shift the values after it; add new ones at the end.
struct ShardSpec {
  std::vector<std::string> Videos;  // source file names
  int Index = 0;
  int Count = 3;
  // When this and FilesDigest are both empty, MakeShard writes no shard record, and Index, Count,
  // Ended and NotAdded are then stored nowhere.
  std::vector<std::string> Inputs = kInputs;
  int GridCols = TCRNProjectSettings().GridCols;
  int Variant = 0;  // a different result for the same video
  // False leaves every video canceled, without result or thumbnail; Failed and Writing are then
  // not looked at.
  bool WithResults = true;
  bool Ended = true;  // its task's last save marked it
  int Speed = 100;    // how fast its scans ran
  // Marks a shard split from a fixed list of files; it is enough for a shard record even when
  // Inputs is empty.
  std::string FilesDigest = {};
  // Pairs of path and reason. They go into the shard record only, so these files get no entry
  // among the project's videos.
  std::vector<std::pair<std::string, std::string>> NotAdded = {};
  std::vector<std::string> Failed = {};  // videos that failed, with no result
  std::vector<std::string> Writing = {};  // videos left still being written
};

// A shard project as the command writes one: every video with its result,
// thumbnail and status, the shard record, saved as an archive.
fs::path MakeShard(const fs::path& AFile, const ShardSpec& ASpec) {
  // Built in a workspace of its own and discarded on return; only the saved archive remains.
  // Calling this again with the same path replaces the shard, which is how the tests play a task
  // that was run again.
  auto project = TCRNProject::CreateNew("cams");
  project->Settings().GridCols = ASpec.GridCols;
  for (const std::string& video : ASpec.Videos) {
    TCRNProjectFile* file = project->AddOrUpdateFile(video);
    // The checks run from the broadest to the narrowest, and each one leaves the loop early. A
    // video that is canceled, failed or still being written therefore never reaches the writes
    // below and has no result text in the archive.
    if (!ASpec.WithResults) {
      file->Status = pfsCanceled;
      continue;
    }
    if (std::find(ASpec.Failed.begin(), ASpec.Failed.end(), video) != ASpec.Failed.end()) {
      file->Status = pfsError;
      file->LastError = "no video stream in " + video;
      continue;
    }
    if (std::find(ASpec.Writing.begin(), ASpec.Writing.end(), video) != ASpec.Writing.end()) {
      file->MarkBeingWritten();
      continue;
    }
    // The entry already has its FileId and ResultJsonFileName from AddOrUpdateFile, so the result
    // is written under the name the project expects. The thumbnail's name has to be set here
    // before its file can be written.
    file->Status = pfsMdDone;
    WriteFileAtomic(project->ProjectRoot() / file->ResultJsonFileName, ResultText(video, ASpec.Variant, ASpec.Speed));
    file->ThumbnailFileName = "Thumbnails/" + file->FileId + ".jpg";  // named as its writer names it
    WriteFileAtomic(project->ProjectRoot() / file->ThumbnailFileName, "jpeg of " + video);
  }
  // Skipped for a project that belongs to no split. Two such projects can both keep the default
  // index without counting as the same shard twice.
  if (!ASpec.Inputs.empty() || !ASpec.FilesDigest.empty()) {
    TCRNShardRecord record;
    record.Inputs = ASpec.Inputs;
    record.ShardIndex = ASpec.Index;
    record.ShardCount = ASpec.Count;
    record.FilesDigest = ASpec.FilesDigest;
    record.Ended = ASpec.Ended;
    record.NotAdded = ASpec.NotAdded;
    project->SetShard(record);
  }
  // The project goes out of scope on return and lets go of its file's lock. That matters to every
  // caller: a merge refuses a shard that another instance still holds.
  project->SaveAs(AFile);
  return AFile;
}

// Every video of a project file with the bytes of its result.
std::map<std::string, std::string> ResultsOf(const fs::path& AProjectFile) {
  // Loading claims the file's lock when it is free, and the claim ends with this function, so a
  // test may merge into the same file right afterwards.
  auto project = TCRNProject::LoadFromFile(AProjectFile);
  // Has to come before the loop, which reads the results straight from the folder under
  // ProjectRoot().
  TakeArchivedFiles(*project);
  std::map<std::string, std::string> results;
  // A video without a result maps to an empty string, whether it has no result name or the named
  // file does not exist. Being a map, this cannot show a video listed twice; VideosOf is there for
  // that.
  for (const auto& file : project->Files())
    results[file->SourceFileName] = file->ResultJsonFileName.empty() ||
                                            !fs::exists(project->ProjectRoot() / file->ResultJsonFileName)
                                        ? std::string()
                                        : ReadFileBytes(project->ProjectRoot() / file->ResultJsonFileName);
  return results;
}

// Keeps the project's own order and any repeated name, so comparing it checks the sorting and its
// size shows whether a video was joined twice.
std::vector<std::string> VideosOf(const fs::path& AProjectFile) {
  auto project = TCRNProject::LoadFromFile(AProjectFile);
  std::vector<std::string> names;
  for (const auto& file : project->Files()) names.push_back(file->SourceFileName);
  return names;
}

// Each test gets a new fixture and with it a scratch folder of its own. Cases looped over inside
// one test share that folder, so those tests clear it themselves before each case.
class ProjectMerge : public ::testing::Test {
 protected:
  // Derived from the output's name, so Shard(1) is cams.shard-1-of-3.crnproj beside cams.crnproj.
  // The default of 3 has to agree with ShardSpec::Count.
  fs::path Shard(int k, int n = 3) const { return ShardProjectFileName(Output(), k, n); }
  fs::path Output() const { return FFolders.Root() / "cams.crnproj"; }
  // The three shards of six videos, dealt round as the command deals them.
  std::vector<fs::path> ThreeShards() const {
    // The video at position i, counted from 0 in path order, goes to shard i mod 3: a (0) and d
    // (3) to shard 0, b (1) and e (4) to shard 1, c (2) and f (5) to shard 2.
    MakeShard(Shard(0), {{"/footage/cam1/a.mp4", "/footage/cam1/d.mp4"}, 0});
    MakeShard(Shard(1), {{"/footage/cam1/b.mp4", "/footage/cam1/e.mp4"}, 1});
    MakeShard(Shard(2), {{"/footage/cam1/c.mp4", "/footage/cam1/f.mp4"}, 2});
    return {Shard(0), Shard(1), Shard(2)};
  }
  UserFoldersInScratch FFolders;
};

TEST_F(ProjectMerge, ShardNamesSayWhichShardOfHowMany) {
  // The index counts from 0, so shard 2 of 10 is the third. The project extension moves behind the
  // shard part, and the next line shows that it is added when the output has none.
  EXPECT_EQ(ShardProjectFileName("/data/cams.crnproj", 2, 10), fs::path("/data/cams.shard-2-of-10.crnproj"));
  EXPECT_EQ(ShardProjectFileName("out", 0, 1), fs::path("out.shard-0-of-1.crnproj"));
}

TEST_F(ProjectMerge, JoinsTheShardsVideosAndResultsAsTheyAreInPathOrder) {
  const std::vector<fs::path> shards = ThreeShards();
  const TCRNMergeSummary summary = MergeShardProjects({Output(), shards, false});
  EXPECT_EQ(summary.Added, 6);
  EXPECT_EQ(summary.Videos, 6);
  EXPECT_TRUE(summary.MissingFiles.empty());
  // Joining the shards one after the other would give a, d, b, e, c, f; the merged project has to
  // be sorted by path instead.
  EXPECT_EQ(VideosOf(Output()),
            (std::vector<std::string>{"/footage/cam1/a.mp4", "/footage/cam1/b.mp4", "/footage/cam1/c.mp4",
                                      "/footage/cam1/d.mp4", "/footage/cam1/e.mp4", "/footage/cam1/f.mp4"}));
  std::map<std::string, std::string> expected;
  for (const fs::path& shard : shards)
    for (const auto& [video, result] : ResultsOf(shard)) expected[video] = result;
  EXPECT_EQ(ResultsOf(Output()), expected);
  // Ties the comparison above to a known text. Without it, empty results on both sides would also
  // compare equal.
  EXPECT_EQ(expected.at("/footage/cam1/e.mp4"), ResultText("/footage/cam1/e.mp4"));

  auto merged = TCRNProject::LoadFromFile(Output());
  // The result is no shard itself, so it must not carry the record of one of its parts.
  EXPECT_TRUE(merged->Shard().Empty());
  EXPECT_EQ(merged->ProjectName(), "cams");
  for (const auto& file : merged->Files()) {
    EXPECT_EQ(file->Status, pfsMdDone);
    TakeArchivedFiles(*merged);
    EXPECT_EQ(ReadFileBytes(merged->ProjectRoot() / file->ThumbnailFileName), "jpeg of " + file->SourceFileName);
  }
  // The merged project is a project like any other: it saves in place.
  merged->SetProjectName("all cameras");
  merged->Save();
  // `merged` still holds the project here, so this opens a second instance, which may read but not
  // save.
  EXPECT_EQ(ResultsOf(Output()), expected);
}

TEST_F(ProjectMerge, AMergeIntoAProjectAddsToItAndKeepsAVideoHeldWithTheSameResultOnce) {
  const std::vector<fs::path> shards = ThreeShards();
  // A failed task: the rest merged when asked to.
  fs::remove(shards[2]);
  // The last member of the request is what the messages call --allow-missing: with true, shards
  // that are missing or did not end are reported in the summary instead of refused. Shards 0 and 1
  // bring two videos each, hence 4.
  const TCRNMergeSummary partial = MergeShardProjects({Output(), shards, true});
  EXPECT_EQ(partial.Added, 4);
  EXPECT_EQ(partial.MissingFiles, std::vector<fs::path>{shards[2]});
  EXPECT_EQ(partial.MissingShards, std::vector<std::string>{"2 of 3"});
  EXPECT_EQ(VideosOf(Output()).size(), 4u);

  // Its task run again: the merge of all three adds only its videos.
  MakeShard(Shard(2), {{"/footage/cam1/c.mp4", "/footage/cam1/f.mp4"}, 2});
  // The output now serves as the starting point: a, b, d and e are found there with the same
  // results and kept, c and f are added, 2 + 4 = 6. All three shards are present and ended, so
  // false is enough.
  const TCRNMergeSummary full = MergeShardProjects({Output(), shards, false});
  EXPECT_EQ(full.Added, 2);
  EXPECT_EQ(full.Kept, 4);
  EXPECT_EQ(full.Videos, 6);
  EXPECT_EQ(VideosOf(Output()).size(), 6u);
  // Once more: nothing new, nothing twice.
  const std::string before = ResultsOf(Output()).at("/footage/cam1/a.mp4");
  const TCRNMergeSummary again = MergeShardProjects({Output(), shards, false});
  EXPECT_EQ(again.Added, 0);
  EXPECT_EQ(again.Kept, 6);
  EXPECT_EQ(ResultsOf(Output()).at("/footage/cam1/a.mp4"), before);
}

TEST_F(ProjectMerge, AVideoWithoutAResultGivesWayToTheShardThatHasOne) {
  // A shard whose task was killed lists videos it never finished.
  MakeShard(Shard(0, 1), {{"/footage/cam1/a.mp4"}, 0, 1, kInputs, TCRNProjectSettings().GridCols, 0, false, false});
  // The shard did not end, so it is let in only with true. Its video is listed in the output all
  // the same, with no result.
  MergeShardProjects({Output(), {Shard(0, 1)}, true});
  EXPECT_EQ(ResultsOf(Output()).at("/footage/cam1/a.mp4"), "");
  // Its rerun finished it.
  MakeShard(Shard(0, 1), {{"/footage/cam1/a.mp4"}, 0, 1});
  const TCRNMergeSummary summary = MergeShardProjects({Output(), {Shard(0, 1)}, false});
  // Counted as replaced, neither added nor kept: the entry was there, but had no result that could
  // conflict with the new one.
  EXPECT_EQ(summary.Replaced, 1);
  EXPECT_EQ(ResultsOf(Output()).at("/footage/cam1/a.mp4"), ResultText("/footage/cam1/a.mp4"));
}

TEST_F(ProjectMerge, ShardsThatCannotBeJoinedAreRefusedNamingThemAndNothingIsWritten) {
  const auto shardName = [&](int k, int n) { return ShardProjectFileName(Output(), k, n); };
  // Make writes the shards and returns the paths to merge; every string in MessageHolds has to
  // appear in the refusal. The first path returned must be a shard that can be merged alone,
  // because the second pass puts it into the output beforehand.
  const struct {
    const char* Name;
    std::function<std::vector<fs::path>()> Make;
    std::vector<std::string> MessageHolds;
  } cases[] = {
      {"a missing shard",
       [&] {
         // The file is gone but its path is still passed. The last case is the reverse: shard 1
         // exists but is not passed, and the merge has to work out its number and file name from
         // the other shards.
         auto shards = ThreeShards();
         fs::remove(shards[1]);
         return shards;
       },
       {"shard 1 of 3 did not end", shardName(1, 3).string(), "its project is missing", "--allow-missing"}},
      {"a shard whose task did not end",
       [&] {
         auto shards = ThreeShards();
         MakeShard(shards[1], {{"/footage/cam1/b.mp4", "/footage/cam1/e.mp4"}, 1, 3, kInputs,
                               TCRNProjectSettings().GridCols, 0, true, false});
         return shards;
       },
       {"shard 1 of 3 did not end", shardName(1, 3).string(), "stopped, killed or timed out", "--allow-missing"}},
      {"a shard of another folder of footage",
       [&] {
         auto shards = ThreeShards();
         MakeShard(shards[2], {{"/footage/cam2/c.mp4"}, 2, 3, {"/footage/cam2"}});
         return shards;
       },
       {shardName(2, 3).string(), "another folder of footage", "/footage/cam2", "/footage/cam1"}},
      {"a shard of a list of files beside shards of a folder",
       [&] {
         auto shards = ThreeShards();
         // Inputs is empty and only the digest is set, so the record says that the shard came from
         // a list, not from a folder.
         MakeShard(shards[2], {{"/footage/cam1/c.mp4"}, 2, 3, {}, TCRNProjectSettings().GridCols, 0, true, true, 100,
                               "digest of a list"});
         return shards;
       },
       {shardName(2, 3).string(), "another folder of footage", "a list of files", "/footage/cam1"}},
      {"shards with other settings",
       [&] {
         auto shards = ThreeShards();
         MakeShard(shards[1], {{"/footage/cam1/b.mp4"}, 1, 3, kInputs, 9});
         return shards;
       },
       {shardName(1, 3).string(), "other settings", "gridCols"}},
      {"one video with different results",
       [&] {
         const int cols = TCRNProjectSettings().GridCols;
         // Neither project has a shard record, so the only conflict is b.mp4: variant 7 starts its
         // event 14000 ms later than variant 0.
         MakeShard(FFolders.Root() / "one.crnproj", {{"/footage/cam1/a.mp4", "/footage/cam1/b.mp4"}, 0, 1, {}, cols});
         MakeShard(FFolders.Root() / "two.crnproj", {{"/footage/cam1/b.mp4"}, 0, 1, {}, cols, 7});
         return std::vector<fs::path>{FFolders.Root() / "one.crnproj", FFolders.Root() / "two.crnproj"};
       },
       // (into an existing project, the output holds one's video by then)
       {"/footage/cam1/b.mp4", "different events", "two.crnproj"}},
      {"one shard twice",
       [&] {
         auto shards = ThreeShards();
         // The copy has another name but the same record inside, so the repetition can be seen
         // only by reading the record.
         fs::copy_file(shards[0], FFolders.Root() / "copy.crnproj");
         return std::vector<fs::path>{shards[0], FFolders.Root() / "copy.crnproj"};
       },
       {"copy.crnproj", "both shard 0 of 3"}},
      {"shards of two splits",
       [&] {
         auto shards = ThreeShards();
         MakeShard(shardName(3, 4), {{"/footage/cam1/d.mp4"}, 3, 4});
         return std::vector<fs::path>{shards[0], shardName(3, 4)};
       },
       {shardName(3, 4).string(), "different splits"}},
      {"a shard left out",
       [&] {
         auto shards = ThreeShards();
         return std::vector<fs::path>{shards[0], shards[2]};
       },
       {"shard 1 of 3", shardName(1, 3).string(), "--allow-missing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Shards and outputs of the case before would otherwise still be there, for example under the
    // name of a shard that this case wants missing.
    for (const auto& e : fs::directory_iterator(FFolders.Root()))
      if (e.path().extension() == ".crnproj") fs::remove(e.path());
    const std::vector<fs::path> shards = c.Make();
    // Make runs once for both passes, so the second also relies on the first refusal having left
    // the shards as they were.
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(existing ? "into an existing project" : "into a new project");
      // Merging one shard alone leaves the others missing, so this preparation has to allow that;
      // the merge under test does not.
      if (existing) MergeShardProjects({Output(), {shards[0]}, true});
      const std::string before = existing ? ReadFileBytes(Output()) : std::string();
      try {
        MergeShardProjects({Output(), shards, false});
        ADD_FAILURE() << "merged";
      } catch (const EMergeRefused& e) {
        for (const std::string& part : c.MessageHolds) EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("Nothing was written."), std::string::npos) << e.what();
      }
      // With an existing output, "nothing written" means the same bytes as before; with a new one,
      // that no file appeared.
      if (existing) EXPECT_EQ(ReadFileBytes(Output()), before);
      else EXPECT_FALSE(fs::exists(Output()));
      fs::remove(Output());
    }
  }
}

TEST_F(ProjectMerge, ASecondMergeIntoTheSameProjectIsRefusedByItsLock) {
  const std::vector<fs::path> shards = ThreeShards();
  // The first merge (or a window, or an analysis) holds the project's lock.
  ExclusiveFileLock first;
  std::error_code ec;
  // The lock's name has to come from the same absolute, normalized path that the merge uses.
  // Another spelling of the path could give a different lock file, and the two would not meet.
  ASSERT_EQ(first.TryLock(ProjectLockFileName(fs::absolute(Output()).lexically_normal()), ec),
            ExclusiveFileLock::TOutcome::Locked);
  try {
    MergeShardProjects({Output(), shards, false});
    ADD_FAILURE() << "merged";
  } catch (const EMergeRefused& e) {
    EXPECT_NE(std::string(e.what()).find("another program has it open"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(Output().string()), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(Output()));
  first.Release();
  // The same request succeeds once the lock is free, so the refusal left nothing behind that would
  // block it.
  EXPECT_EQ(MergeShardProjects({Output(), shards, false}).Added, 6);
}

TEST_F(ProjectMerge, AShardStillBeingWrittenIsRefused) {
  const std::vector<fs::path> shards = ThreeShards();
  // Has to live until the merge has been tried: destroying it would release the shard's lock.
  auto running = TCRNProject::LoadFromFile(shards[1]);  // as its task holds it
  ASSERT_TRUE(running->HoldsProjectFileLock());
  try {
    MergeShardProjects({Output(), shards, false});
    ADD_FAILURE() << "merged";
  } catch (const EMergeRefused& e) {
    EXPECT_NE(std::string(e.what()).find(shards[1].string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("still be running"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(Output()));
}

// A result whose data is damaged in its shard (one byte flipped where it
// lies; the result is deflated there) is checked as it is copied, as every
// save copies: the merge names it and the file it is in, and writes
// nothing rather than a result that no longer reads.
TEST_F(ProjectMerge, AResultDamagedInItsShardIsNamedAndNothingIsWritten) {
  const std::vector<fs::path> shards = ThreeShards();
  // The name is copied out of a temporary project that is gone at the end of this statement, and
  // its lock with it. Otherwise the merge below would be refused for the lock and never reach the
  // damaged data.
  const std::string entry =
      TCRNProject::LoadFromFile(shards[1])->FindFileBySourceFileName("/footage/cam1/e.mp4")->ResultJsonFileName;
  {
    const FileDescriptor fd(OpenRegularFileForReading(shards[1]));
    const auto located = zipdir::LocateArchive(fd.Get(), static_cast<uint64_t>(DescriptorState(fd.Get()).Size));
    ASSERT_TRUE(located);
    bool flipped = false;
    for (const zipdir::LocalEntry& e : located->Entries) {
      if (!SameText(e.Name, entry)) continue;
      ASSERT_EQ(e.Method, 8) << "deflated";
      std::string bytes = ReadFileBytes(shards[1]);
      // Half way into the compressed data, away from the headers: with data at 200 and a
      // compressed size of 90 this is byte 245. The archive still opens and lists its entries;
      // only the content of this one is wrong.
      const uint64_t at = e.DataOffset() + e.CompressedSize / 2;
      // Opening for both reading and writing keeps the file's content; opening for writing alone
      // would empty it.
      std::fstream f(shards[1], std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(at));
      // XOR with a value that is not zero changes the byte whatever it was, so the flip can never
      // be without effect.
      f.put(static_cast<char>(bytes[at] ^ 0x55));
      flipped = true;
    }
    ASSERT_TRUE(flipped) << entry;
  }
  try {
    MergeShardProjects({Output(), shards, false});
    // Damage is reported with an exception type of its own, not EMergeRefused, so that a caller
    // can get at the entry and the file holding it.
    ADD_FAILURE() << "merged";
  } catch (const EEntriesNotCarried& e) {
    ASSERT_EQ(e.Entries().size(), 1u);
    EXPECT_TRUE(SameText(e.Entries()[0].first, entry)) << e.Entries()[0].first;
    EXPECT_EQ(e.HeldIn(), shards[1]);
  }
  EXPECT_FALSE(fs::exists(Output()));
}

// The merge writes the project as a save does, and keeps what a save keeps.
TEST_F(ProjectMerge, TheMergeKeepsTheRulesOfASave) {
  const auto modeOf = [](const fs::path& AFile) {
    struct stat st{};
    return ::stat(AFile.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  const auto keptFiles = [&] {
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(FFolders.Root()))
      if (e.path().filename().string().find("(unfinished save") != std::string::npos) kept.push_back(e.path());
    return kept;
  };
  const struct {
    const char* Name;
    std::function<void()> Prepare;          // on the output, which holds shard 0 already
    std::string Refused;                    // what the refusal says; empty: merged
    std::function<void(const std::string&)> Check;  // given the output's bytes before
  } cases[] = {
      {"a project file marked read-only", [&] { fs::permissions(Output(), fs::perms(0444)); }, "marked read-only",
       [&](const std::string& ABefore) { EXPECT_EQ(ReadFileBytes(Output()), ABefore); }},
      {"a file ending in an unfinished save",
       [&] {
         // Appending leaves the finished archive as it is and puts the start of another entry
         // behind it: the signature of a ZIP local file header, then filler that forms no complete
         // entry.
         std::ofstream out(Output(), std::ios::binary | std::ios::app);
         out << std::string("PK\x03\x04", 4) << std::string(5000, '\x5a') << std::string(4, '\0');
       },
       "",
       [&](const std::string& ABefore) {
         // The kept copy is compared with the bytes taken after Prepare, so it must include the
         // appended tail. The merged output is complete again, with all six videos.
         const std::vector<fs::path> kept = keptFiles();
         ASSERT_EQ(kept.size(), 1u);
         EXPECT_TRUE(ReadFileBytes(kept[0]) == ABefore) << "the unfinished save is kept as it was";
         EXPECT_EQ(VideosOf(Output()).size(), 6u);
       }},
      {"a project file with permissions of its own", [&] { fs::permissions(Output(), fs::perms(0640)); }, "",
       [&](const std::string&) {
         // The merge writes new content to the output, but the mode set beforehand must still be
         // there afterwards.
         EXPECT_EQ(modeOf(Output()), 0640u);
         EXPECT_EQ(VideosOf(Output()).size(), 6u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Looks for the extension anywhere in the name, so files whose names go on after it, such as
    // the lock .cams.crnproj.lock, are removed too.
    for (const auto& e : fs::directory_iterator(FFolders.Root()))
      if (e.path().filename().string().find(".crnproj") != std::string::npos) fs::remove(e.path());
    const std::vector<fs::path> shards = ThreeShards();
    MergeShardProjects({Output(), {shards[0]}, true});
    c.Prepare();
    // Taken after Prepare, so that a change made by the case itself does not count as one made by
    // the merge.
    const std::string before = ReadFileBytes(Output());
    try {
      MergeShardProjects({Output(), shards, false});
      // Both ways out are checked against Refused: a merge that should have been refused fails
      // here, an unexpected refusal fails in the handler.
      EXPECT_TRUE(c.Refused.empty()) << "merged";
    } catch (const EMergeRefused& e) {
      EXPECT_FALSE(c.Refused.empty()) << e.what();
      if (!c.Refused.empty()) {
        EXPECT_NE(std::string(e.what()).find(c.Refused), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(Output().string()), std::string::npos) << e.what();
      }
    }
    c.Check(before);
    fs::permissions(Output(), fs::perms(0644));
  }
}

// A shard whose task was stopped, killed or timed out holds its finished
// files: merged only when asked, and named then too.
TEST_F(ProjectMerge, AShardThatDidNotEndIsMergedOnlyWhenAskedAndNamed) {
  std::vector<fs::path> shards = ThreeShards();
  MakeShard(shards[2], {{"/footage/cam1/c.mp4", "/footage/cam1/f.mp4"}, 2, 3, kInputs, TCRNProjectSettings().GridCols,
                        0, true, false});
  const TCRNMergeSummary summary = MergeShardProjects({Output(), shards, true});
  EXPECT_EQ(summary.NotEnded, std::vector<fs::path>{shards[2]});
  ASSERT_EQ(summary.NotEndedShards.size(), 1u);
  EXPECT_NE(summary.NotEndedShards[0].find("shard 2 of 3 did not end: '" + shards[2].string() + "'"), std::string::npos)
      << summary.NotEndedShards[0];
  // The shard's two finished videos count in full: not having ended is reported, but takes nothing
  // away from its results.
  EXPECT_EQ(summary.Videos, 6);
}

// The videos that failed are named with their reasons, and the files a
// shard could not even add with theirs.
TEST_F(ProjectMerge, FailedVideosAreNamedWithTheirReasons) {
  std::vector<fs::path> shards = ThreeShards();
  // The last two values are NotAdded, with h.mp4, and Failed, with e.mp4. Only e.mp4 is among the
  // shard's videos; h.mp4 is known from the record alone.
  MakeShard(shards[1], {{"/footage/cam1/b.mp4", "/footage/cam1/e.mp4"}, 1, 3, kInputs, TCRNProjectSettings().GridCols,
                        0, true, true, 100, "", {{"/footage/cam1/h.mp4", "cannot open the file"}},
                        {"/footage/cam1/e.mp4"}});
  // The shard did end, so failed videos need no special permission: the merge goes through with
  // false.
  const TCRNMergeSummary summary = MergeShardProjects({Output(), shards, false});
  // One list from two sources: the reason for e.mp4 is its entry's LastError, the one for h.mp4
  // comes from the shard record.
  EXPECT_EQ(summary.Failed, (std::vector<std::pair<std::string, std::string>>{
                                {"/footage/cam1/e.mp4", "no video stream in /footage/cam1/e.mp4"},
                                {"/footage/cam1/h.mp4", "cannot open the file"}}));
  auto merged = TCRNProject::LoadFromFile(Output());
  ASSERT_NE(merged->FindFileBySourceFileName("/footage/cam1/e.mp4"), nullptr);
  EXPECT_EQ(merged->FindFileBySourceFileName("/footage/cam1/e.mp4")->LastError, "no video stream in /footage/cam1/e.mp4");
}

// A video a shard found still being written is neither failed nor taken for
// a shard that did not end: named as it is, for a later run.
TEST_F(ProjectMerge, AVideoStillBeingWrittenIsNamedAsSuchNotAsAFailure) {
  std::vector<fs::path> shards = ThreeShards();
  // Ended stays true, so the merge without permission for missing shards also shows that an
  // unfinished recording does not make its shard count as stopped.
  ShardSpec spec{{"/footage/cam1/b.mp4", "/footage/cam1/e.mp4"}, 1};
  spec.Writing = {"/footage/cam1/e.mp4"};
  MakeShard(shards[1], spec);
  const TCRNMergeSummary summary = MergeShardProjects({Output(), shards, false});
  EXPECT_EQ(summary.BeingWritten, std::vector<std::string>{"/footage/cam1/e.mp4"});
  EXPECT_TRUE(summary.Unfinished.empty());
  EXPECT_TRUE(summary.Failed.empty());
  auto merged = TCRNProject::LoadFromFile(Output());
  ASSERT_NE(merged->FindFileBySourceFileName("/footage/cam1/e.mp4"), nullptr);
  // The status has passed through the shard's save, the merge and this load unchanged, so a later
  // run can still tell the video from a failed one.
  EXPECT_EQ(merged->FindFileBySourceFileName("/footage/cam1/e.mp4")->Status, pfsBeingWritten);
}

// Two scans of one video never match byte for byte (each keeps its speed):
// the same events are the same result.
TEST_F(ProjectMerge, TheSameEventsAtAnotherSpeedAreTheSameResult) {
  const int cols = TCRNProjectSettings().GridCols;
  MakeShard(FFolders.Root() / "one.crnproj", {{"/footage/cam1/a.mp4", "/footage/cam1/b.mp4"}, 0, 1, {}, cols});
  // Same variant, so the same event times; only processingFps differs, 250 against 100.
  MakeShard(FFolders.Root() / "two.crnproj", {{"/footage/cam1/b.mp4"}, 0, 1, {}, cols, 0, true, true, 250});
  // A precondition: if the two texts were equal byte for byte, the merge would not show that it
  // compares events.
  ASSERT_NE(ResultsOf(FFolders.Root() / "one.crnproj").at("/footage/cam1/b.mp4"),
            ResultsOf(FFolders.Root() / "two.crnproj").at("/footage/cam1/b.mp4"));
  const TCRNMergeSummary summary =
      MergeShardProjects({Output(), {FFolders.Root() / "one.crnproj", FFolders.Root() / "two.crnproj"}, false});
  EXPECT_EQ(summary.Videos, 2);
}

// The list of files fixed at submission: each listed file is in the shard
// the list gives it to, named when it is not; what a shard holds beyond
// its share is left out.
TEST_F(ProjectMerge, TheListOfFilesChecksTheSplit) {
  // The order decides the split: position i belongs to shard i mod 3, so f.mp4 at position 5 is
  // expected in shard 2.
  const std::vector<fs::path> listed = {"/footage/cam1/a.mp4", "/footage/cam1/b.mp4", "/footage/cam1/c.mp4",
                                        "/footage/cam1/d.mp4", "/footage/cam1/e.mp4", "/footage/cam1/f.mp4"};
  const std::string digest = FileListDigest(listed);
  const int cols = TCRNProjectSettings().GridCols;
  // Builds a shard of the list: no input folder, and the digest of `listed` unless a case passes
  // another one to stand for a different list.
  const auto shard = [&](int k, std::vector<std::string> AVideos, std::string ADigest = "") {
    ShardSpec spec{std::move(AVideos), k, 3, {}, cols};
    spec.FilesDigest = ADigest.empty() ? digest : ADigest;
    return spec;
  };
  const struct {
    const char* Name;
    std::vector<ShardSpec> Shards;
    std::vector<std::string> Refused;  // what the refusal says; empty: merged
    int Videos = 0;
    // Counts what was dropped, checked only when the merge succeeds. In the last case it is 2:
    // x.mp4 is not on the list, and the b.mp4 in shard 0 belongs to shard 1, which holds it as
    // well.
    int LeftOut = 0;
  } cases[] = {
      {"as listed",
       {shard(0, {"/footage/cam1/a.mp4", "/footage/cam1/d.mp4"}), shard(1, {"/footage/cam1/b.mp4", "/footage/cam1/e.mp4"}),
        shard(2, {"/footage/cam1/c.mp4", "/footage/cam1/f.mp4"})},
       {}, 6, 0},
      {"a listed file in no shard",
       {shard(0, {"/footage/cam1/a.mp4", "/footage/cam1/d.mp4"}), shard(1, {"/footage/cam1/b.mp4", "/footage/cam1/e.mp4"}),
        shard(2, {"/footage/cam1/c.mp4"})},
       {"'/footage/cam1/f.mp4' (the list gives it to shard 2; no shard holds it)"}},
      {"a split shifted by a file added between two tasks' starts",
       {shard(0, {"/footage/cam1/a.mp4", "/footage/cam1/d.mp4"}),
        shard(1, {"/footage/cam1/b.mp4", "/footage/cam1/e.mp4", "/footage/cam1/f.mp4"}),
        shard(2, {"/footage/cam1/b.mp4", "/footage/cam1/c.mp4"})},
       {"'/footage/cam1/f.mp4' (the list gives it to shard 2; shard 1 holds it)", "1 listed files"}},
      {"a shard of another list",
       {shard(0, {"/footage/cam1/a.mp4", "/footage/cam1/d.mp4"}), shard(1, {"/footage/cam1/b.mp4", "/footage/cam1/e.mp4"}),
        shard(2, {"/footage/cam1/c.mp4", "/footage/cam1/f.mp4"}, "7:0123456789abcdef")},
       {"another list of files"}},
      {"a shard's files beyond its share",
       {shard(0, {"/footage/cam1/a.mp4", "/footage/cam1/d.mp4", "/footage/cam1/x.mp4", "/footage/cam1/b.mp4"}),
        shard(1, {"/footage/cam1/b.mp4", "/footage/cam1/e.mp4"}), shard(2, {"/footage/cam1/c.mp4", "/footage/cam1/f.mp4"})},
       {}, 6, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const auto& e : fs::directory_iterator(FFolders.Root()))
      if (e.path().filename().string().find(".crnproj") != std::string::npos) fs::remove(e.path());
    std::vector<fs::path> shards;
    for (const ShardSpec& spec : c.Shards) shards.push_back(MakeShard(Shard(spec.Index), spec));
    TCRNMergeRequest request{Output(), shards, false};
    request.ListedFiles = listed;
    request.ListName = "/jobs/files.txt";
    try {
      const TCRNMergeSummary summary = MergeShardProjects(request);
      EXPECT_TRUE(c.Refused.empty()) << "merged";
      EXPECT_EQ(summary.Videos, c.Videos);
      EXPECT_EQ(summary.LeftOut, c.LeftOut);
      std::vector<std::string> expected;
      for (const fs::path& file : listed) expected.push_back(file.string());
      // The list is already in path order, so the output must match it exactly: nothing beyond it,
      // nothing twice, nothing lost.
      EXPECT_EQ(VideosOf(Output()), expected);
    } catch (const EMergeRefused& e) {
      EXPECT_FALSE(c.Refused.empty()) << e.what();
      for (const std::string& part : c.Refused) EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
      EXPECT_FALSE(fs::exists(Output()));
    }
  }
}

}  // namespace
}  // namespace crn::test
