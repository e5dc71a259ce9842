// What the index of a large project costs to open, to ask about and to save
// in the background: whole documents read and written, counted. At an
// archive's size each one is tens of megabytes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/Dispatcher.h"
#include "project/CRNProjectAutoSave.h"
#include "project/CRNProjectModel.h"
#include "project/storage/ProjectStorage.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

constexpr int kFiles = 40;

// A project of kFiles videos with results, saved as AFileName.
void SaveProjectOfManyFiles(const fs::path& AFileName) {
  auto p = TCRNProject::CreateNew("Many");
  TCRNProjectFile model;
  model.Status = pfsMdDone;
  model.CameraCheckStatus = ccsCompatible;
  for (int i = 0; i < kFiles; ++i) {
    model.FileId = "F" + std::to_string(1000 + i);
    model.SourceFileName = (AFileName.parent_path() / ("cam-" + std::to_string(i) + ".mp4")).string();
    model.DisplayName = "cam-" + std::to_string(i) + ".mp4";
    model.ResultJsonFileName = "Results/" + model.FileId + ".motion.json";
    p->AddFileCopy(model);
  }
  p->SaveAs(AFileName);
}

struct Counts {
  uint64_t Parsed = IndexDocumentParseCount();
  uint64_t Written = TCRNProject::IndexDocumentsWritten();
  uint64_t ParsedSince() const { return IndexDocumentParseCount() - Parsed; }
  uint64_t WrittenSince() const { return TCRNProject::IndexDocumentsWritten() - Written; }
};

TEST(ProjectIndexCost, AnOpenReadsTheIndexOnceAndWritesNone) {
  UserFoldersInScratch folders;
  for (const char* name : {"Many.crnproj", "Many.json"}) {
    SCOPED_TRACE(name);
    const fs::path file = folders.Root() / "projects" / name;
    fs::create_directories(file.parent_path());
    SaveProjectOfManyFiles(file);
    const Counts before;
    auto p = TCRNProject::LoadFromFile(file);
    ASSERT_EQ(p->Files().size(), static_cast<size_t>(kFiles));
    EXPECT_EQ(before.ParsedSince(), 1u) << "the checks and the model read one parse";
    EXPECT_EQ(before.WrittenSince(), 0u) << "what the file holds is kept as fields, not as a document";
    EXPECT_FALSE(p->HasUnsavedChanges()) << "as opened";
  }
}

// Whether anything changed is told apart field by field, as a written
// document would tell it, and writes none.
TEST(ProjectIndexCost, AskingWhetherAnythingChangedWritesNoDocument) {
  UserFoldersInScratch folders;
  const fs::path file = folders.Root() / "Many.crnproj";
  SaveProjectOfManyFiles(file);
  struct Case {
    const char* What;
    std::function<void(TCRNProject&)> Change;
    bool Changed;
  };
  const Case cases[] = {
      {"nothing", [](TCRNProject&) {}, false},
      {"a source found missing (not stored)",
       [](TCRNProject& p) { p.Files().back()->SourceAvailable = !p.Files().back()->SourceAvailable; }, false},
      {"a status", [](TCRNProject& p) { p.Files().back()->Status = pfsStale; }, true},
      {"a file's progress", [](TCRNProject& p) { p.Files()[3]->ScanProgress = 40; }, true},
      {"a file's override", [](TCRNProject& p) { p.Files()[3]->Overrides.HasAIOverride = true; }, true},
      {"a setting", [](TCRNProject& p) { p.Settings().GridCols = 3; }, true},
      {"the name", [](TCRNProject& p) { p.SetProjectName("Other"); }, true},
      {"a file removed", [](TCRNProject& p) { p.RemoveFile(p.Files().front().get()); }, true},
      {"changed and changed back",
       [](TCRNProject& p) {
         p.Files()[5]->LastError = "for a moment";
         p.Files()[5]->LastError.clear();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    auto p = TCRNProject::LoadFromFile(file);
    c.Change(*p);
    const Counts before;
    EXPECT_EQ(p->HasUnsavedChanges(), c.Changed);
    EXPECT_EQ(before.WrittenSince(), 0u);
    // Saved, the file holds it all again.
    p->Save();
    EXPECT_FALSE(p->HasUnsavedChanges());
  }
}

// A background save of a change writes the index once: asking first whether
// anything changed costs no second document.
// ctest-labels: threaded
TEST(ProjectIndexCost, ABackgroundSaveWritesTheIndexOnce) {
  UserFoldersInScratch folders;
  const fs::path file = folders.Root() / "Many.crnproj";
  SaveProjectOfManyFiles(file);
  auto p = TCRNProject::LoadFromFile(file);
  RunLoopDispatcher dispatcher;
  TCRNProjectAutoSave autoSave{dispatcher, {1500, 10000}};
  autoSave.SetProject(p.get());
  for (const bool change : {true, false}) {
    SCOPED_TRACE(change ? "a status changed" : "nothing changed");
    if (change) p->Files()[7]->Status = pfsStale;
    const Counts before;
    const int64_t saves = autoSave.SavesWritten();
    autoSave.Request(0);
    autoSave.Poll(1500);
    ASSERT_TRUE(dispatcher.RunUntil([&] { return !autoSave.Writing(); }, std::chrono::seconds(60)));
    autoSave.Settle();
    EXPECT_EQ(autoSave.SavesWritten(), saves + (change ? 1 : 0));
    EXPECT_EQ(before.WrittenSince(), change ? 1u : 0u);
    EXPECT_FALSE(p->HasUnsavedChanges());
  }
  autoSave.SetProject(nullptr);
}

}  // namespace
}  // namespace crn::test
