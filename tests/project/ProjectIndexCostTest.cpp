// What the index of a large project costs to open, to ask about and to save
// in the background: whole documents read and written, counted. At an
// archive's size each one is tens of megabytes.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "platform/Dispatcher.h"
#include "platform/FileDescriptor.h"
#include "platform/TextFiles.h"
#include "project/CRNProjectAutoSave.h"
#include "project/CRNProjectModel.h"
#include "project/storage/ProjectStorage.h"
#include "tests/project/ProjectTestSupport.h"
#include "tests/project/storage/ArchiveTestSupport.h"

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

// The same in a folder of its own below ARoot, as AName.
fs::path SaveProjectOfManyFilesIn(const fs::path& ARoot, const char* AName) {
  const fs::path file = ARoot / "projects" / AName;
  fs::create_directories(file.parent_path());
  SaveProjectOfManyFiles(file);
  return file;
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
    const fs::path file = SaveProjectOfManyFilesIn(folders.Root(), name);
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

// The saved state keeps a digest of each entry, not a copy: a change of any
// stored field of an entry, removed ones too, is told from it all the same.
TEST(ProjectIndexCost, EveryStoredFieldOfAnEntryCountsAsAChange) {
  UserFoldersInScratch folders;
  const fs::path file = folders.Root() / "Many.crnproj";
  SaveProjectOfManyFiles(file);
  struct Case {
    const char* Field;
    std::function<void(TCRNProjectFile&)> Change;
  };
  const Case cases[] = {
      {"FileId", [](TCRNProjectFile& f) { f.FileId += "X"; }},
      {"SourceFileName", [](TCRNProjectFile& f) { f.SourceFileName += ".moved"; }},
      {"DisplayName", [](TCRNProjectFile& f) { f.DisplayName = "other"; }},
      {"FileSize", [](TCRNProjectFile& f) { f.FileSize += 1; }},
      {"FileTimeUtc", [](TCRNProjectFile& f) { f.FileTimeUtc = "2024-05-01T00:00:00Z"; }},
      {"Identity.size", [](TCRNProjectFile& f) { f.Identity.size += 1; }},
      {"Identity.sampleHash", [](TCRNProjectFile& f) { f.Identity.sampleHash = std::string(64, 'a'); }},
      {"DurationMs", [](TCRNProjectFile& f) { f.DurationMs += 1; }},
      {"Width", [](TCRNProjectFile& f) { f.Width += 1; }},
      {"Height", [](TCRNProjectFile& f) { f.Height += 1; }},
      {"FrameRate", [](TCRNProjectFile& f) { f.FrameRate += 0.5; }},
      {"CodecName", [](TCRNProjectFile& f) { f.CodecName = "hevc"; }},
      {"ResultJsonFileName", [](TCRNProjectFile& f) { f.ResultJsonFileName += "x"; }},
      {"MotionResultJsonFileName", [](TCRNProjectFile& f) { f.MotionResultJsonFileName = "Results/m.json"; }},
      {"RecognitionNeedsUpdate", [](TCRNProjectFile& f) { f.RecognitionNeedsUpdate = !f.RecognitionNeedsUpdate; }},
      {"HasSavedRecognition", [](TCRNProjectFile& f) { f.HasSavedRecognition = !f.HasSavedRecognition; }},
      {"SourceChanged", [](TCRNProjectFile& f) { f.SourceChanged = !f.SourceChanged; }},
      {"MaskFileName", [](TCRNProjectFile& f) { f.MaskFileName = "Masks/m.json"; }},
      {"ThumbnailFileName", [](TCRNProjectFile& f) { f.ThumbnailFileName = "Thumbnails/t.jpg"; }},
      {"Status", [](TCRNProjectFile& f) { f.Status = pfsStale; }},
      {"CameraCheckStatus", [](TCRNProjectFile& f) { f.CameraCheckStatus = ccsWarning; }},
      {"CameraCheckMessage", [](TCRNProjectFile& f) { f.CameraCheckMessage = "Frame size differs."; }},
      {"FingerprintJson", [](TCRNProjectFile& f) { f.FingerprintJson = "{}"; }},
      {"AddedAtUtc", [](TCRNProjectFile& f) { f.AddedAtUtc = "2024-05-01T00:00:00Z"; }},
      {"LastError", [](TCRNProjectFile& f) { f.LastError = "failed"; }},
      {"MotionEventCount", [](TCRNProjectFile& f) { f.MotionEventCount += 1; }},
      {"PreAiAcceptedCount", [](TCRNProjectFile& f) { f.PreAiAcceptedCount += 1; }},
      {"PreAiRejectedCount", [](TCRNProjectFile& f) { f.PreAiRejectedCount += 1; }},
      {"AiProcessedCount", [](TCRNProjectFile& f) { f.AiProcessedCount += 1; }},
      {"AIGreenCount", [](TCRNProjectFile& f) { f.AIGreenCount += 1; }},
      {"AIOrangeCount", [](TCRNProjectFile& f) { f.AIOrangeCount += 1; }},
      {"ScanProgress", [](TCRNProjectFile& f) { f.ScanProgress += 1; }},
      {"Overrides.AITrackFrames", [](TCRNProjectFile& f) { f.Overrides.AITrackFrames += 1; }},
      {"Overrides.AITrackTravelPercent", [](TCRNProjectFile& f) { f.Overrides.AITrackTravelPercent += 1; }},
      {"Overrides.AITrackObjectTravelPercent", [](TCRNProjectFile& f) { f.Overrides.AITrackObjectTravelPercent += 1; }},
      {"Overrides.AITrackerHighConfidencePercent",
       [](TCRNProjectFile& f) { f.Overrides.AITrackerHighConfidencePercent += 1; }},
      {"Overrides.AITrackerLowConfidencePercent",
       [](TCRNProjectFile& f) { f.Overrides.AITrackerLowConfidencePercent += 1; }},
      {"Overrides.AITrackerIoUPercent", [](TCRNProjectFile& f) { f.Overrides.AITrackerIoUPercent += 1; }},
      {"Overrides.AITrackerMaxLostMilliseconds",
       [](TCRNProjectFile& f) { f.Overrides.AITrackerMaxLostMilliseconds += 1; }},
      {"Overrides.AITrackerMinHits", [](TCRNProjectFile& f) { f.Overrides.AITrackerMinHits += 1; }},
      {"Overrides.HasMotionOverride", [](TCRNProjectFile& f) { f.Overrides.HasMotionOverride = true; }},
      {"Overrides.HasAIOverride", [](TCRNProjectFile& f) { f.Overrides.HasAIOverride = true; }},
      {"Overrides.HasMaskOverride", [](TCRNProjectFile& f) { f.Overrides.HasMaskOverride = true; }},
      {"Overrides.HasSelectionOverride", [](TCRNProjectFile& f) { f.Overrides.HasSelectionOverride = true; }},
      {"Overrides.SelectionThresholdPercent", [](TCRNProjectFile& f) { f.Overrides.SelectionThresholdPercent += 1; }},
      {"Overrides.MotionSensitivity", [](TCRNProjectFile& f) { f.Overrides.MotionSensitivity += 1; }},
      {"Overrides.LearnFrames", [](TCRNProjectFile& f) { f.Overrides.LearnFrames += 1; }},
      {"Overrides.UseLogScale", [](TCRNProjectFile& f) { f.Overrides.UseLogScale = !f.Overrides.UseLogScale; }},
      {"Overrides.AutoSensitivity",
       [](TCRNProjectFile& f) { f.Overrides.AutoSensitivity = !f.Overrides.AutoSensitivity; }},
      {"Overrides.AnalysisFPS", [](TCRNProjectFile& f) { f.Overrides.AnalysisFPS += 0.5; }},
      {"Overrides.MinEventDurationMs", [](TCRNProjectFile& f) { f.Overrides.MinEventDurationMs += 1; }},
      {"Overrides.EventMergeGapMs", [](TCRNProjectFile& f) { f.Overrides.EventMergeGapMs += 1; }},
      {"Overrides.MotionFilterPreset", [](TCRNProjectFile& f) { f.Overrides.MotionFilterPreset = mfpOutdoor; }},
      {"Overrides.MotionIntensityThresholdPercent",
       [](TCRNProjectFile& f) { f.Overrides.MotionIntensityThresholdPercent += 1; }},
      {"Overrides.AIEnabled", [](TCRNProjectFile& f) { f.Overrides.AIEnabled = !f.Overrides.AIEnabled; }},
      {"Overrides.AIMaxFramesPerEvent", [](TCRNProjectFile& f) { f.Overrides.AIMaxFramesPerEvent += 1; }},
      {"Overrides.MaskData", [](TCRNProjectFile& f) { f.Overrides.MaskData = "1"; }},
      {"Overrides.MaskGridCols", [](TCRNProjectFile& f) { f.Overrides.MaskGridCols += 1; }},
      {"Overrides.MaskGridRows", [](TCRNProjectFile& f) { f.Overrides.MaskGridRows += 1; }},
  };
  for (const bool removed : {false, true}) {
    auto p = TCRNProject::LoadFromFile(file);
    // A removed entry with a result is kept aside, and saved with the project.
    if (removed) {
      std::ofstream(p->ResolveProjectFileName(p->Files()[7]->ResultJsonFileName)) << "{}";
      ASSERT_TRUE(p->RemoveFile(p->Files()[7].get()));
      p->Save();
      ASSERT_FALSE(p->RemovedFiles().empty());
    }
    TCRNProjectFile& entry = removed ? *p->RemovedFiles().back() : *p->Files()[7];
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Field) + (removed ? " of a removed entry" : ""));
      const TCRNProjectFile before = entry;
      c.Change(entry);
      EXPECT_TRUE(p->HasUnsavedChanges());
      entry = before;
      EXPECT_FALSE(p->HasUnsavedChanges()) << "changed back";
    }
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

// The index is written as it is made, through a buffer, into the file a
// save reads it from: byte for byte the document the text writer gives,
// whatever the buffer's size and wherever it falls inside a value.
TEST(ProjectIndexCost, TheIndexWrittenThroughABufferIsTheWholeDocument) {
  UserFoldersInScratch folders;
  const fs::path file = folders.Root() / "Many.crnproj";
  SaveProjectOfManyFiles(file);
  auto p = TCRNProject::LoadFromFile(file);
  // Long values, so that a small buffer spills inside them too.
  p->Files()[3]->LastError = std::string(5000, 'e') + "\xC3\xA9\"";
  p->Files()[4]->Overrides.MaskData = std::string(3000, '1');
  const std::string whole = p->ToJsonText(kUtf8Bom, file);
  for (const size_t buffer : {size_t{1}, size_t{7}, size_t{4096}, TCRNProject::kIndexWriteBufferBytes}) {
    SCOPED_TRACE(buffer);
    const fs::path out = folders.Root() / "streamed.json";
    {
      const FileDescriptor fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_GE(fd.Get(), 0);
      EXPECT_EQ(p->WriteJsonTo(fd.Get(), out, kUtf8Bom, file, buffer), whole.size());
    }
    EXPECT_TRUE(ReadFileBytes(out) == whole) << "the bytes differ";
  }
}

// What a save writes, as a plain index and as an archive: the document the
// text writer gives for the project as saved.
TEST(ProjectIndexCost, ASavedIndexHoldsTheDocumentOfTheProjectAsSaved) {
  UserFoldersInScratch folders;
  for (const char* name : {"Many.crnproj", "Many.json"}) {
    SCOPED_TRACE(name);
    const fs::path file = SaveProjectOfManyFilesIn(folders.Root(), name);
    auto p = TCRNProject::LoadFromFile(file);
    p->Files()[2]->Status = pfsStale;
    p->Save();
    const std::string saved = file.extension() == ".json" ? ReadFileBytes(file) : ReadHeldEntry(file, "index.json").Data;
    EXPECT_TRUE(saved == p->ToJsonText(kUtf8Bom, file)) << "the bytes differ";
    EXPECT_FALSE(p->HasUnsavedChanges());
  }
}

// A save reads its index from the workspace's file it was written to; one
// changed there before the save ran (by anything but the save) is never
// archived: the save fails, the file on disk stays the archive it was, and
// the project still has its change to save.
TEST(ProjectIndexCost, AnIndexChangedBeforeTheSaveRanIsNotArchived) {
  UserFoldersInScratch folders;
  const fs::path file = folders.Root() / "Many.crnproj";
  SaveProjectOfManyFiles(file);
  const std::string before = ReadFileBytes(file);
  auto p = TCRNProject::LoadFromFile(file);
  p->Files()[7]->Status = pfsStale;
  std::shared_ptr<TCRNProjectArchiveSave> save = p->BeginArchiveSave(file);
  std::ofstream(p->ProjectIndexFileName(), std::ios::app) << " ";
  save->Run();
  EXPECT_THROW(p->FinishArchiveSave(*save), std::runtime_error);
  EXPECT_TRUE(ReadFileBytes(file) == before) << "the archive was changed";
  EXPECT_TRUE(p->HasUnsavedChanges());
  p->Save();
  EXPECT_FALSE(p->HasUnsavedChanges());
  EXPECT_EQ(TCRNProject::LoadFromFile(file)->Files()[7]->Status, pfsStale);
}

// Which results a changed project file no longer holds is told from the
// entries, with no document written.
TEST(ProjectIndexCost, AskingWhatAChangedFileLostWritesNoDocument) {
  UserFoldersInScratch folders;
  const fs::path file = folders.Root() / "Many.crnproj";
  SaveProjectOfManyFiles(file);
  auto p = TCRNProject::LoadFromFile(file);
  const Counts before;
  EXPECT_TRUE(p->EntriesLostToChangedFile().empty());
  EXPECT_EQ(before.WrittenSince(), 0u);
}

}  // namespace
}  // namespace crn::test
