// What a saved archive holds: every file of the artefact folders but the
// results that no entry of the index names any more, whether the archive is
// written whole or updated in place.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/TextFiles.h"
#include "project/CRNProjectModel.h"
#include "project/storage/CRNProjectArchive.h"
#include "tests/project/ProjectTestSupport.h"
#include "tests/project/storage/ArchiveTestSupport.h"
#include "tests/project/storage/ZipReaders.h"

namespace fs = std::filesystem;

namespace crn::test {

// The index names results by "resultJsonFileName" and
// "motionResultJsonFileName" of every video, stale ones included, with "\"
// as a folder separator (projects saved on Windows) and in any letter case;
// those stay, as does everything outside "Results". Superseded results
// (earlier analyses and recognitions under other names) are left out of the
// archive but stay in the workspace, and a project saved so has nothing
// unsaved.
TEST(ProjectArchiveContents, ResultsNoEntryOfTheIndexNamesAreLeftOut) {
  UserFoldersInScratch folders;
  auto p = TCRNProject::CreateNew("Pruned");
  const auto write = [&](const std::string& AName, const std::string& ABytes = "{}") {
    fs::create_directories((p->ProjectRoot() / AName).parent_path());
    WriteFileAtomic(p->ProjectRoot() / AName, ABytes);
  };
  TCRNProjectFile* current = p->AddOrUpdateFile("/videos/current.mp4");
  current->ResultJsonFileName = "Results/AAAA0001-ai-0000000000000002.motion.json";
  current->MotionResultJsonFileName = "Results\\AAAA0001-md-0000000000000002.motion.json";
  TCRNProjectFile* stale = p->AddOrUpdateFile("/videos/stale.mp4");
  stale->ResultJsonFileName = "results/BBBB0002-md-0000000000000001.motion.json";
  stale->Status = pfsStale;
  const std::vector<std::string> kept = {
      "Results/AAAA0001-ai-0000000000000002.motion.json", "Results/AAAA0001-md-0000000000000002.motion.json",
      "Results/BBBB0002-md-0000000000000001.motion.json", "Masks/AAAA0001.mask.json", "Thumbnails/AAAA0001.jpg",
      "Cache/frames.bin", "Reports/events.mp4"};
  const std::vector<std::string> superseded = {
      "Results/AAAA0001-ai-0000000000000000.motion.json", "Results/AAAA0001-ai-0000000000000001.motion.json",
      "Results/AAAA0001-md-0000000000000001.motion.json", "Results/CCCC0003-md-0000000000000009.motion.json",
      "Results/older/AAAA0001.motion.json"};
  for (const std::string& name : kept) write(name);
  for (const std::string& name : superseded) write(name);
  // Large enough that the second save is an update in place.
  write("Reports/events.mp4", IncompressibleBytes(1 << 20));

  const auto expectArchived = [&](const std::vector<std::string>& AResults, const std::string& AWhen) {
    SCOPED_TRACE(AWhen);
    std::set<std::string> expected = {"index.json"};
    for (const std::string& name : kept)
      if (name.rfind("Results/", 0) != 0) expected.insert(name);
    expected.insert(AResults.begin(), AResults.end());
    const ZipView view = ViewWithLibzip(p->ProjectFileName());
    ASSERT_TRUE(view);
    std::set<std::string> archived;
    for (const auto& entry : *view) archived.insert(entry.first);
    EXPECT_EQ(archived, expected);
    for (const std::string& name : superseded) EXPECT_TRUE(fs::exists(p->ProjectRoot() / name)) << name;
    EXPECT_FALSE(p->HasUnsavedChanges());
  };
  p->Save();
  const uint64_t inode = ReadFileState(p->ProjectFileName()).Inode;
  expectArchived({kept[0], kept[1], kept[2]}, "written whole");

  // A new analysis of the current video supersedes its recognition result.
  write("Results/AAAA0001-ai-0000000000000003.motion.json");
  current->ResultJsonFileName = "Results/AAAA0001-ai-0000000000000003.motion.json";
  p->Save();
  EXPECT_EQ(ReadFileState(p->ProjectFileName()).Inode, inode) << "not updated in place";
  expectArchived({"Results/AAAA0001-ai-0000000000000003.motion.json", kept[1], kept[2]}, "updated in place");

  // A result left out that changes is a change like any other.
  write(superseded[0], "{\"changed\":1}");
  EXPECT_TRUE(p->HasUnsavedChanges());
}

}  // namespace crn::test
