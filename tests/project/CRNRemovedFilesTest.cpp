// What the project file keeps of a video taken out of the list, and what
// its index names once a save leaves entries out.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "motion/QZMotionEvents.h"
#include "platform/TextFiles.h"
#include "project/CRNFileResultRead.h"
#include "project/CRNProjectModel.h"
#include "tests/project/ProjectTestSupport.h"
#include "tests/project/storage/ArchiveTestSupport.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

// A result of one event, with 36 recognized objects counted on its file.
void SaveResult(const fs::path& AFile, int64_t ADurationMs) {
  TQZMotionAnalysisResult result;
  result.DurationMs = ADurationMs;
  result.MotionComplete = true;
  for (int64_t t = 0; t < ADurationMs; t += 500) result.AddSample({t, t / 500, t == 1000, 30, 0});
  auto event = std::make_unique<TQZMotionEvent>();
  event->StartTimeMs = 1000;
  event->EndTimeMs = 1500;
  result.Events().push_back(std::move(event));
  fs::create_directories(AFile.parent_path());
  result.SaveToJson(AFile);
}

struct Analysed {
  std::unique_ptr<TCRNProject> Project;
  fs::path Video;
  std::string FileId;
};

// A project with one analysed video (a motion result and a recognized one),
// saved as AArchive.
Analysed MakeAnalysed(const fs::path& AFolder, const fs::path& AArchive) {
  Analysed a;
  a.Video = AFolder / "clip.mp4";
  std::ofstream(a.Video, std::ios::binary) << IncompressibleBytes(4096, 3);
  a.Project = TCRNProject::CreateNew("Removed");
  TCRNProjectFile* file = a.Project->AddVideo(a.Video.string(), false).File;
  a.FileId = file->FileId;
  SaveResult(a.Project->ResultsPath() / (a.FileId + ".md.json"), 4000);
  SaveResult(a.Project->ResultsPath() / (a.FileId + ".ai.json"), 4000);
  file->MotionResultJsonFileName = "Results/" + a.FileId + ".md.json";
  file->ResultJsonFileName = "Results/" + a.FileId + ".ai.json";
  file->HasSavedRecognition = true;
  file->Status = TCRNProjectFileStatus::pfsAiDone;
  file->MotionEventCount = 1;
  file->AIGreenCount = 36;
  a.Project->SaveAs(AArchive);
  return a;
}

// Remove File keeps the video's results in the project file; adding the
// same video again brings the entry back, analysed, with its results,
// whichever way the project was saved and opened between.
TEST(RemovedFiles, AddingARemovedVideoAgainFindsItsResults) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  struct Case {
    const char* What;
    // Saves the project after the remove; gives the project to add to.
    std::function<std::unique_ptr<TCRNProject>(std::unique_ptr<TCRNProject>, const fs::path&)> After;
  };
  const Case cases[] = {
      {"unsaved", [](std::unique_ptr<TCRNProject> p, const fs::path&) { return p; }},
      {"saved in place and opened again",
       [](std::unique_ptr<TCRNProject> p, const fs::path& AArchive) {
         p->Save();
         p.reset();
         return TCRNProject::LoadFromFile(AArchive);
       }},
      {"saved whole under another name and opened again",
       [&](std::unique_ptr<TCRNProject> p, const fs::path&) {
         const fs::path other = dir / "Other.crnproj";
         p->SaveAs(other);
         p.reset();
         return TCRNProject::LoadFromFile(other);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const fs::path archive = dir / "Removed.crnproj";
    Analysed a = MakeAnalysed(dir.Path(), archive);
    ASSERT_TRUE(a.Project->RemoveFile(a.Project->Files().front().get()));
    EXPECT_TRUE(a.Project->Files().empty());
    std::unique_ptr<TCRNProject> p = c.After(std::move(a.Project), archive);
    ASSERT_TRUE(p->Files().empty());

    const TCRNAddVideoResult added = p->AddVideo(a.Video.string(), false);
    ASSERT_NE(added.File, nullptr);
    EXPECT_EQ(added.Outcome, TCRNAddVideoOutcome::avBroughtBack);
    EXPECT_EQ(added.Message, "Video added again with its saved results.");
    TCRNProjectFile& file = *added.File;
    EXPECT_EQ(file.FileId, a.FileId);
    EXPECT_EQ(file.Status, TCRNProjectFileStatus::pfsAiDone);
    EXPECT_TRUE(file.HasSavedRecognition);
    EXPECT_EQ(file.AIGreenCount, 36);
    EXPECT_TRUE(p->RemovedFiles().empty());
    const TCRNFileResultRead read = ReadFileResult(PrepareFileResultRead(*p, file));
    ASSERT_NE(read.Result, nullptr) << "the re-added video shows no result";
    EXPECT_EQ(read.Result->Events().size(), 1u);
    EXPECT_TRUE(read.SourceMatches);
  }
}

// A save that leaves results out (here those a file rewritten in place by
// another program no longer holds, which the user chose to save without)
// writes an index that no longer names them: the video opens unanalysed,
// with no saved recognition and no objects counted.
TEST(RemovedFiles, ASaveThatLeavesResultsOutNoLongerNamesThem) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  const fs::path archive = dir / "Removed.crnproj";
  const fs::path otherArchive = dir / "Another.crnproj";
  { TCRNProject::CreateNew("Another")->SaveAs(otherArchive); }
  Analysed a = MakeAnalysed(dir.Path(), archive);
  a.Project.reset();
  auto p = TCRNProject::LoadFromFile(archive);
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out << ReadFileBytes(otherArchive);  // rewritten in place by another program
  }
  std::vector<std::string> lost = p->EntriesLostToChangedFile();
  ASSERT_FALSE(lost.empty());
  const fs::path rest = dir / "Rest.crnproj";
  std::shared_ptr<TCRNProjectArchiveSave> save = p->BeginArchiveSave(rest, lost);
  save->Run();
  p->FinishArchiveSave(*save);
  EXPECT_TRUE(p->Files().front()->ResultJsonFileName.empty());
  EXPECT_TRUE(p->Files().front()->MotionResultJsonFileName.empty());
  p.reset();
  const std::string index = ReadHeldEntry(rest, "index.json").Data;
  EXPECT_EQ(index.find(a.FileId + ".ai.json"), std::string::npos) << index;
  EXPECT_EQ(index.find(a.FileId + ".md.json"), std::string::npos) << index;
  auto reopened = TCRNProject::LoadFromFile(rest);
  ASSERT_EQ(reopened->Files().size(), 1u);
  const TCRNProjectFile& file = *reopened->Files().front();
  EXPECT_FALSE(file.HasSavedRecognition) << "the card offers saved results the file does not hold";
  EXPECT_EQ(file.AIGreenCount, 0);
  EXPECT_EQ(file.MotionEventCount, 0);
  EXPECT_EQ(file.Status, TCRNProjectFileStatus::pfsAdded);
  TCRNProjectFile copy = file;
  EXPECT_FALSE(PrepareFileResultRead(*reopened, copy).HasResultFile());
}

}  // namespace
}  // namespace crn::test
