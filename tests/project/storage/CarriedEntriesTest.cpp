// What a whole write does with the entries it copies from the project file
// it read: each is checked as it is copied, stored or deflated alike; one
// whose data no longer matches it is named, never written as if it were
// sound, and the user may save without it (the index saved then names it
// no more). A file the program writes while an entry is read where it lies
// stands in for the entry.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/TextFiles.h"
#include "project/CRNFileResultRead.h"
#include "project/CRNProjectModel.h"
#include "project/storage/ArchivedEntries.h"
#include "project/storage/CRNProjectArchive.h"
#include "project/storage/ZipWalk.h"
#include "tests/project/DamagedEntry.h"
#include "tests/project/ProjectTestSupport.h"
#include "tests/project/storage/ArchiveTestSupport.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

const std::string& Clip() {
  static const std::string clip = IncompressibleBytes(2 << 20, 21);
  return clip;
}
const std::string& CacheText() {
  static const std::string text(300000, 'c');
  return text;
}
std::string ResultText(int ASamples) {
  std::string text = R"({"formatVersion":3,"samples":[)";
  for (int i = 0; i < ASamples; ++i)
    text += (i ? "," : "") + std::string(R"({"timeMs":)") + std::to_string(i * 40) + R"(,"frameIndex":)" +
            std::to_string(i) + R"(,"hasMotion":true,"motionScore":1.5})";
  return text + "]}";
}
const std::string& Result() {
  static const std::string text = ResultText(40000);  // over a megabyte: more than one block is read
  return text;
}

// A saved project with a result, an export (a stored clip and its manifest)
// and a cache file, all left in the archive on opening.
fs::path MakeSavedProject(const fs::path& AFolder, const std::string& AName) {
  auto p = TCRNProject::CreateNew(AName);
  TCRNProjectFile* video = p->AddOrUpdateFile("/videos/v.mp4");
  WriteFileAtomic(p->ResultsPath() / "v.motion.json", Result());
  video->ResultJsonFileName = "Results/v.motion.json";
  video->Status = pfsMdDone;
  video->MotionEventCount = 36;
  WriteFileAtomic(p->ReportsPath() / "events.mp4", Clip());
  WriteFileAtomic(p->ReportsPath() / "events.manifest.json", "{\"clips\":1}");
  fs::create_directories(p->CachePath() / "events");
  WriteFileAtomic(p->CachePath() / "events" / "concat.txt", CacheText());
  const fs::path archive = AFolder / (AName + ".crnproj");
  p->SaveAs(archive);
  return archive;
}

// Where each entry's data lies in the archive the file holds.
std::map<std::string, std::pair<uint64_t, uint64_t>> EntryData(const fs::path& AArchive) {
  std::map<std::string, std::pair<uint64_t, uint64_t>> spans;
  const FileDescriptor fd(OpenRegularFileForReading(AArchive));
  const auto located = zipdir::LocateArchive(fd.Get(), static_cast<uint64_t>(DescriptorState(fd.Get()).Size));
  if (!located) return spans;
  for (const zipdir::LocalEntry& e : located->Entries) spans[e.Name] = {e.DataOffset(), e.CompressedSize};
  return spans;
}

// Writes ABytes at AAt of the file, in place (the same file, nothing cut).
void WriteInPlace(const fs::path& AFile, uint64_t AAt, const std::string& ABytes) {
  std::fstream f(AFile, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(AAt));
  f.write(ABytes.data(), static_cast<std::streamsize>(ABytes.size()));
}


std::string IndexOf(const fs::path& AArchive) { return ReadHeldEntry(AArchive, "index.json").Data; }

// A damaged entry only the project file holds, stored (the clip) or
// deflated (the cache text, the result): Save As names it and writes
// nothing; saved without it, the new file lacks it, holds the rest whole,
// and its index names no result left out. A save over the damaged file
// itself may go without it too.
TEST(CarriedEntries, ADamagedEntryIsNamedByEveryWholeWriteAndTheSaveCanGoWithoutIt) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  const struct {
    const char* Entry;
    const char* Cause;  // how the cause starts
  } cases[] = {
      {"Reports/events.mp4", "it is damaged (CRC mismatch)"},
      // Where the flip lands decides how a deflated stream shows it: a bad
      // code, a wrong checksum, more or fewer bytes than declared.
      {"Cache/events/concat.txt", "it "},
      {"Results/v.motion.json", "it "},
  };
  const std::vector<std::string> all = {"Cache/events/concat.txt", "Reports/events.manifest.json",
                                        "Reports/events.mp4", "Results/v.motion.json"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Entry);
    const fs::path archive = MakeSavedProject(dir.Path(), "Damaged");
    auto p = TCRNProject::LoadFromFile(archive);
    FlipEntryByte(archive, c.Entry);
    const std::string damaged = ReadFileBytes(archive);
    p->Settings().GridCols = 3;
    const fs::path other = dir / "Other.crnproj";
    try {
      p->SaveAs(other);
      ADD_FAILURE() << "saved with the damaged entry";
    } catch (const EEntriesNotCarried& e) {
      ASSERT_EQ(e.Entries().size(), 1u);
      EXPECT_EQ(e.Entries()[0].first, c.Entry);
      EXPECT_EQ(e.Entries()[0].second.rfind(c.Cause, 0), 0u) << e.Entries()[0].second;
      EXPECT_EQ(e.HeldIn(), archive);
      EXPECT_EQ(std::string(e.what()), "Cannot save project '" + other.string() + "': cannot read \"" + c.Entry +
                                           "\" from project file '" + archive.string() + "': " + e.Entries()[0].second);
    }
    EXPECT_FALSE(fs::exists(other));
    for (const auto& f : fs::directory_iterator(dir.Path()))
      EXPECT_EQ(f.path().string().find(".tmp"), std::string::npos) << "left behind: " << f.path();
    EXPECT_EQ(ReadFileBytes(archive), damaged);
    EXPECT_TRUE(p->HasUnsavedChanges());

    std::shared_ptr<TCRNProjectArchiveSave> save = p->BeginArchiveSave(other, {c.Entry});
    save->Run();
    p->FinishArchiveSave(*save);
    EXPECT_EQ(p->ProjectFileName(), other);
    EXPECT_FALSE(p->HasUnsavedChanges());
    EXPECT_EQ(ReadFileBytes(archive), damaged) << "the damaged file was written";
    for (const std::string& name : all) EXPECT_EQ(ReadHeldEntry(other, name).Found(), name != c.Entry) << name;
    if (std::string(c.Entry) != "Reports/events.mp4") {
      EXPECT_TRUE(ReadHeldEntry(other, "Reports/events.mp4").Data == Clip());
    }
    const bool resultLeft = std::string(c.Entry) == "Results/v.motion.json";
    EXPECT_EQ(IndexOf(other).find("v.motion.json") == std::string::npos, resultLeft) << IndexOf(other);
    if (resultLeft) {
      EXPECT_EQ(p->Files().at(0)->Status, pfsAdded) << "the video still reads as analysed";
      EXPECT_EQ(p->Files().at(0)->MotionEventCount, 0);
    }
    p.reset();
    const auto reopened = TCRNProject::LoadFromFile(other);
    EXPECT_EQ(reopened->Settings().GridCols, 3);
    EXPECT_EQ(WorkspaceFileExists(reopened->ProjectRoot() / c.Entry), false);

    // Over the damaged file itself.
    fs::remove(other);
    fs::remove(archive);
    MakeSavedProject(dir.Path(), "Damaged");
    p = TCRNProject::LoadFromFile(archive);
    FlipEntryByte(archive, c.Entry);
    p->Settings().GridCols = 4;
    EXPECT_THROW(p->Save(), EEntriesNotCarried);
    save = p->BeginArchiveSave(archive, {c.Entry});
    save->Run();
    p->FinishArchiveSave(*save);
    EXPECT_FALSE(ReadHeldEntry(archive, c.Entry).Found());
    EXPECT_EQ(TCRNProject::LoadFromFile(archive)->Settings().GridCols, 4);
    p.reset();
    fs::remove(archive);
  }
}

// An entry damaged in the file whose workspace file is there (taken, and
// checked as it was) is compressed from that file: the save needs no word
// from the user and writes the entry whole.
TEST(CarriedEntries, ADamagedEntryTakenBeforeIsWrittenFromItsFile) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  const fs::path archive = MakeSavedProject(dir.Path(), "Taken");
  auto p = TCRNProject::LoadFromFile(archive);
  for (const char* name : {"Cache/events/concat.txt", "Reports/events.mp4"}) {
    ASSERT_TRUE(TakeWorkspaceFile(p->ProjectRoot() / name));
    FlipEntryByte(archive, name);
  }
  p->Settings().GridCols = 3;
  const fs::path other = dir / "Other.crnproj";
  p->SaveAs(other);
  EXPECT_TRUE(ReadHeldEntry(other, "Cache/events/concat.txt").Data == CacheText());
  EXPECT_TRUE(ReadHeldEntry(other, "Reports/events.mp4").Data == Clip());
  EXPECT_EQ(ReadHeldEntry(other, "Reports/events.mp4").Method, ZIP_CM_STORE);
  EXPECT_TRUE(ReadHeldEntry(other, "Results/v.motion.json").Data == Result());
}

// Another program writes a shorter file over the project without cutting it
// (dd conv=notrunc): the old directory stays in the tail and still
// describes entries whose bytes are now the other program's. The save that
// would copy them checks them and names those it cannot carry; what the
// project keeps elsewhere (the workspace) is written whole.
TEST(CarriedEntries, ARewriteThatDoesNotTruncateIsCaughtBeforeItsBytesAreSaved) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  const fs::path archive = MakeSavedProject(dir.Path(), "Rewritten");
  fs::path shorter;
  {
    auto o = TCRNProject::CreateNew("Stranger");
    WriteFileAtomic(o->CachePath() / "noise.bin", IncompressibleBytes(1200000, 99));
    shorter = dir / "Stranger.crnproj";
    o->SaveAs(shorter);
  }
  auto p = TCRNProject::LoadFromFile(archive);
  const std::string stranger = ReadFileBytes(shorter);
  ASSERT_LT(stranger.size(), ReadFileBytes(archive).size());
  const auto spans = EntryData(archive);
  WriteInPlace(archive, 0, stranger);
  EXPECT_TRUE(p->ProjectFileChangedElsewhere());
  EXPECT_TRUE(p->EntriesLostToChangedFile().empty()) << "the old directory still vouches for them";
  std::vector<std::string> overwritten;
  for (const auto& [name, span] : spans)
    if (span.first < stranger.size() && name != "index.json") overwritten.push_back(name);
  ASSERT_FALSE(overwritten.empty());
  const std::string changed = ReadFileBytes(archive);
  p->Settings().GridCols = 3;
  const fs::path other = dir / "Other.crnproj";
  std::vector<std::string> named;
  try {
    p->SaveAs(other);
    ADD_FAILURE() << "saved the other program's bytes";
  } catch (const EEntriesNotCarried& e) {
    named = e.Names();
  }
  // Those overwritten that the workspace does not hold (it holds none of
  // the entries left in the archive on opening).
  std::vector<std::string> expected;
  for (const std::string& name : overwritten)
    if (LeftInArchiveOnOpening(name)) expected.push_back(name);
  EXPECT_EQ(named, expected);
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(ReadFileBytes(archive), changed);

  std::shared_ptr<TCRNProjectArchiveSave> save = p->BeginArchiveSave(other, named);
  save->Run();
  p->FinishArchiveSave(*save);
  const auto saved = TCRNProject::LoadFromFile(other);
  EXPECT_EQ(saved->Settings().GridCols, 3);
  for (const char* name : {"Cache/events/concat.txt", "Reports/events.manifest.json", "Reports/events.mp4",
                                  "Results/v.motion.json"}) {
    SCOPED_TRACE(name);
    const HeldEntry held = ReadHeldEntry(other, name);
    if (std::find(named.begin(), named.end(), name) != named.end()) {
      EXPECT_FALSE(held.Found());
    } else {
      EXPECT_TRUE(held.Found());
      EXPECT_NE(held.Data, "(short read)");
    }
  }
  EXPECT_EQ(ReadFileBytes(archive), changed);
}

std::atomic<int> gWritesDuringRead{0};
fs::path gNewerFile;
std::string gNewerText;

// Writes the newer file under the entry's name while the entry is read.
void WriteNewerDuringRead(const std::string&, uint64_t, const std::atomic<bool>*) {
  if (gWritesDuringRead.fetch_add(1) == 0) WriteFileAtomic(gNewerFile, gNewerText);
}

// A result read where it lies while the program writes a file of its name:
// the file is newer and wins, however far the read had got; the read that
// began before it serves nothing, and the reader reads the file.
TEST(CarriedEntries, AFileWrittenWhileAnEntryIsReadWhereItLiesWins) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  const fs::path archive = MakeSavedProject(dir.Path(), "Race");
  auto p = TCRNProject::LoadFromFile(archive);
  const fs::path result = p->ProjectRoot() / "Results/v.motion.json";
  ASSERT_TRUE(IsLeftInArchive(result));
  gNewerFile = result;
  gNewerText = ResultText(1);
  gWritesDuringRead = 0;
  SetTakeBlockHook(&WriteNewerDuringRead);
  struct Unhook {
    ~Unhook() { SetTakeBlockHook(nullptr); }
  } unhook;
  uint64_t readBytes = 0;
  EXPECT_FALSE(ReadWorkspaceEntry(result, [&](EntryStream& AEntry) {
    char block[65536];
    for (size_t n; (n = AEntry.Read(block, sizeof block)) > 0;) readBytes += n;
  })) << "the entry read stood in for the newer file";
  EXPECT_GT(gWritesDuringRead.load(), 0) << "no block was read";
  EXPECT_EQ(ReadFileBytes(result), gNewerText);

  // Through the result reader: the newer file is what it gives.
  p.reset();
  p = TCRNProject::LoadFromFile(archive);
  gNewerFile = p->ProjectRoot() / "Results/v.motion.json";
  gWritesDuringRead = 0;
  TCRNFileResultRequest request = PrepareFileResultRead(*p, *p->Files().at(0));
  const TCRNFileResultRead read = ReadFileResult(request);
  ASSERT_NE(read.Result, nullptr);
  EXPECT_GT(gWritesDuringRead.load(), 0);
  EXPECT_EQ(read.Result->Samples().size(), 1u) << "the result read where it lay, not the newer file";
  p->Settings().GridCols = 3;
  p->Save();
  EXPECT_EQ(ReadHeldEntry(archive, "Results/v.motion.json").Data, gNewerText);
}

}  // namespace
}  // namespace crn::test
