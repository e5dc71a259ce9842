// A part of a project file whose data is damaged (one byte flipped where it
// lies) blocks only itself: the project opens without it, names it and the
// file that holds it, and no save writes it back as sound; the merge goes
// on without a shard's damaged part and names the shard file.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/TextFiles.h"
#include "project/CRNDamagedParts.h"
#include "project/CRNProjectMerge.h"
#include "project/CRNProjectModel.h"
#include "project/storage/ProjectStorage.h"
#include "tests/project/DamagedEntry.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

constexpr const char* kVideo = "/footage/cam1/a.mp4";
constexpr const char* kMask = "[1,0,0,1]";

// The parts of the table: a thumbnail, a video's mask copy, and a part no
// video names (the project's mask copy).
struct DamagedPart {
  const char* What;
  std::string (*Name)(const TCRNProjectFile&);
  const char* Said;  // what the notice says became of it
};
const DamagedPart kParts[] = {
    {"thumbnail", [](const TCRNProjectFile& f) { return f.ThumbnailFileName; }, "a new one is made from the video"},
    {"mask", [](const TCRNProjectFile& f) { return f.MaskFileName; }, "its copy is written again"},
    {"other part", [](const TCRNProjectFile&) { return std::string("Masks/project.mask.json"); }, "it was left out"},
};

// A saved project of one analysed video with a result, a thumbnail, a
// mask and the project's mask copy; with AShard, as a shard of one.
fs::path MakeProject(const fs::path& AFile, bool AShard = false) {
  auto p = TCRNProject::CreateNew(AFile.stem().string());
  TCRNProjectFile* file = p->AddOrUpdateFile(kVideo);
  file->Status = pfsMdDone;
  file->ResultJsonFileName = "Results/" + file->FileId + ".motion.json";
  WriteFileAtomic(p->ProjectRoot() / file->ResultJsonFileName, "{\"formatVersion\":3,\"events\":[]}");
  file->ThumbnailFileName = "Thumbnails/" + file->FileId + ".jpg";  // named as its writer names it
  WriteFileAtomic(p->ProjectRoot() / file->ThumbnailFileName, IncompressibleBytes(5000, 3));
  file->Overrides.HasMaskOverride = true;
  file->Overrides.MaskData = kMask;
  file->MaskFileName = "Masks/" + file->FileId + ".mask.json";
  WriteFileAtomic(p->ProjectRoot() / file->MaskFileName, std::string(kUtf8Bom) + kMask);
  WriteFileAtomic(p->ProjectRoot() / "Masks" / "project.mask.json", std::string(kUtf8Bom) + "[0,1]" + std::string(3000, ' '));
  if (AShard) {
    TCRNShardRecord record;
    record.Inputs = {"/footage/cam1"};
    record.ShardIndex = 0;
    record.ShardCount = 1;
    record.Ended = true;  // its task ended
    p->SetShard(record);
  }
  p->SaveAs(AFile);
  return AFile;
}

std::string NameIn(const fs::path& AFile, const DamagedPart& APart) {
  return APart.Name(*TCRNProject::LoadFromFile(AFile)->Files().front());
}

TEST(DamagedParts, TheProjectOpensWithoutTheDamagedPartNamesItAndNoSaveWritesItBack) {
  UserFoldersInScratch folders;
  for (const DamagedPart& part : kParts) {
    SCOPED_TRACE(part.What);
    const fs::path file = MakeProject(folders.Root() / "cams.crnproj");
    const std::string name = NameIn(file, part);
    FlipEntryByte(file, name);

    std::unique_ptr<TCRNProject> p;
    ASSERT_NO_THROW(p = TCRNProject::LoadFromFile(file));
    const std::vector<TCRNDamagedPart> parts = DamagedPartsOf(*p);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].Name, name);
    const std::string& notice = parts[0].Notice;
    EXPECT_EQ(notice.rfind("Part \"" + name + "\" of the project \"" + file.string() + "\" is damaged (", 0),
              0u)
        << notice;
    EXPECT_NE(notice.find(part.Said), std::string::npos) << notice;
    EXPECT_NE(std::find(p->LoadWarnings().begin(), p->LoadWarnings().end(), notice), p->LoadWarnings().end());
    // The rest is there: the video, its result, its mask in the index.
    ASSERT_EQ(p->Files().size(), 1u);
    const TCRNProjectFile& video = *p->Files().front();
    EXPECT_EQ(video.Status, pfsMdDone);
    EXPECT_EQ(WorkspaceBytes(p->ProjectRoot() / video.ResultJsonFileName), "{\"formatVersion\":3,\"events\":[]}");
    EXPECT_EQ(video.Overrides.MaskData, kMask);
    // A mask's copy is written again from the index; nothing else is.
    if (std::string(part.What) == "mask")
      EXPECT_EQ(ReadFileBytes(p->ProjectRoot() / video.MaskFileName), std::string(kUtf8Bom) + kMask);
    else
      EXPECT_FALSE(fs::exists(p->ProjectRoot() / name));

    // A save, in place or whole, never writes the damaged bytes back.
    p->Settings().GridCols = 5;
    p->Save();
    const fs::path other = folders.Root() / "other.crnproj";
    p->SaveAs(other);
    for (const fs::path& saved : {file, other}) {
      SCOPED_TRACE(saved.string());
      auto again = TCRNProject::LoadFromFile(saved);
      EXPECT_TRUE(DamagedPartsOf(*again).empty()) << DamagedPartsOf(*again).front().Notice;
      EXPECT_EQ(again->Settings().GridCols, 5);
      const std::map<std::string, ArchivedEntryFacts> entries = ListArchivedEntries(saved);
      if (std::string(part.What) == "mask")
        EXPECT_EQ(ReadFileBytes(again->ProjectRoot() / again->Files().front()->MaskFileName),
                  std::string(kUtf8Bom) + kMask);
      else
        EXPECT_EQ(entries.count(name), 0u);
    }
    p.reset();
    fs::remove(other);
  }
}

// The damaged index is the one part without which nothing opens.
TEST(DamagedParts, ADamagedIndexStillRefusesTheOpenNamingIt) {
  UserFoldersInScratch folders;
  const fs::path file = MakeProject(folders.Root() / "cams.crnproj");
  FlipEntryByte(file, "index.json");
  try {
    TCRNProject::LoadFromFile(file);
    ADD_FAILURE() << "opened";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("\"index.json\""), std::string::npos) << e.what();
  }
}

TEST(DamagedParts, TheMergeGoesOnWithoutAShardsDamagedPartAndNamesTheShardFile) {
  UserFoldersInScratch folders;
  const fs::path output = folders.Root() / "cams.crnproj";
  const fs::path shard = ShardProjectFileName(output, 0, 1);
  for (const DamagedPart& part : kParts) {
    SCOPED_TRACE(part.What);
    fs::remove(output);
    MakeProject(shard, true);
    const std::string name = NameIn(shard, part);
    FlipEntryByte(shard, name);

    TCRNMergeSummary summary;
    ASSERT_NO_THROW(summary = MergeShardProjects({output, {shard}, false}));
    EXPECT_EQ(summary.Videos, 1);
    ASSERT_EQ(summary.DamagedParts.size(), 1u);
    EXPECT_EQ(summary.DamagedParts[0].rfind("Part \"" + name + "\" of the project \"" + shard.string() + "\"", 0), 0u)
        << summary.DamagedParts[0];
    auto merged = TCRNProject::LoadFromFile(output);
    EXPECT_TRUE(DamagedPartsOf(*merged).empty());
    EXPECT_EQ(ListArchivedEntries(output).count(name), 0u) << "the damaged bytes were merged";
    ASSERT_EQ(merged->Files().size(), 1u);
    EXPECT_EQ(merged->Files().front()->Status, pfsMdDone) << "its result came along";
  }
}

}  // namespace
}  // namespace crn::test
