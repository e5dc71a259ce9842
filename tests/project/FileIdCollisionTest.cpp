// Two different files whose 32-bit ids collide stay two files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <unordered_map>

#include "project/CRNProjectIds.h"
#include "project/CRNProjectModel.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;
using namespace crn;

namespace {

// Writes AFile with fixed bytes and time, so its id is a function of its name.
void WriteFixed(const fs::path& AFile) {
  std::ofstream(AFile, std::ios::binary) << "12345";
  timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, AFile.c_str(), times, 0), 0);
}

// Two names in AFolder whose files (as WriteFixed makes them) have the same id:
// a birthday search over about 2^16 names.
std::pair<fs::path, fs::path> CollidingNames(const fs::path& AFolder) {
  WriteFixed(AFolder / "probe");
  const std::string tail = "|5|" + FileTimeUtcText(AFolder / "probe");
  fs::remove(AFolder / "probe");
  const std::string folder = NormalizePath(AFolder.string());
  std::unordered_map<uint32_t, uint32_t> seen;
  for (uint32_t n = 0;; ++n) {
    const std::string name = folder + "/cam-" + std::to_string(n) + ".mp4";
    auto [at, added] = seen.emplace(Fnv1aUtf16(name + tail), n);
    if (!added) return {AFolder / ("cam-" + std::to_string(at->second) + ".mp4"), fs::path(name)};
  }
}

}  // namespace

TEST(FileIdCollision, TwoFilesWithOneHashAreBothAddedUnderDifferentIds) {
  test::UserFoldersInScratch folders;
  test::ScratchDir sources;
  const auto [first, second] = CollidingNames(sources.Path());
  WriteFixed(first);
  WriteFixed(second);
  ASSERT_EQ(ComputeProjectFileId(first), ComputeProjectFileId(second));

  TCRNProject project;
  const TCRNAddVideoResult a = project.AddVideo(first.string(), false);
  const TCRNAddVideoResult b = project.AddVideo(second.string(), false);
  ASSERT_EQ(a.Outcome, TCRNAddVideoOutcome::avAdded);
  ASSERT_EQ(b.Outcome, TCRNAddVideoOutcome::avAdded);  // was a duplicate: the second file dropped
  ASSERT_EQ(project.Files().size(), 2u);
  EXPECT_NE(a.File->FileId, b.File->FileId);
  EXPECT_EQ(project.FindFileById(a.File->FileId), a.File);
  EXPECT_EQ(project.FindFileById(b.File->FileId), b.File);
  // Each has artefact names of its own.
  std::set<std::string> names;
  for (const TCRNProjectFile* f : {a.File, b.File})
    for (const std::string* n : {&f->ResultJsonFileName, &f->MaskFileName, &f->ThumbnailFileName})
      if (!n->empty()) EXPECT_TRUE(names.insert(*n).second) << *n;  // a thumbnail is named once it is made

  // Adding each again finds its own entry; the ids of a saved project read as they are.
  EXPECT_EQ(project.AddVideo(second.string(), false).File, b.File);
  EXPECT_EQ(project.AddVideo(first.string(), false).File, a.File);
  EXPECT_EQ(project.Files().size(), 2u);
  const std::string idA = a.File->FileId, idB = b.File->FileId;
  project.SaveAs(sources / "ids.crnproj");
  std::unique_ptr<TCRNProject> again = TCRNProject::LoadFromFile(sources / "ids.crnproj");
  ASSERT_EQ(again->Files().size(), 2u);
  EXPECT_EQ(again->Files()[0]->FileId, idA);
  EXPECT_EQ(again->Files()[1]->FileId, idB);
}
