// Exports and cache media left in the archive on opening: the workspace
// holds no copy until something takes one, every kind of save carries them
// over as they were, and an archive that changed under the open project
// never gives a different file for them.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "motion/QZMotionResultFile.h"
#include "motion/QZMotionResultReader.h"
#include "platform/FileDescriptor.h"
#include "platform/TextFiles.h"
#include "project/CRNFileResultRead.h"
#include "project/CRNProjectModel.h"
#include "project/storage/ArchivedEntries.h"
#include "project/storage/CRNProjectArchive.h"
#include "project/storage/ZipDirectory.h"
#include "project/storage/ZipWalk.h"
#include "tests/project/ProjectTestSupport.h"
#include "tests/project/storage/ArchiveTestSupport.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

const std::string& Clip() {
  static const std::string clip = IncompressibleBytes(3 << 20, 11);
  return clip;
}
const std::string& CacheText() {
  static const std::string text(200000, 'c');
  return text;
}

// A saved project with a result, an export (a stored clip and its
// manifest) and a cache file.
fs::path MakeSavedProject(const fs::path& AFolder, const std::string& AName = "Left") {
  auto p = TCRNProject::CreateNew(AName);
  WriteFileAtomic(p->ResultsPath() / "r.motion.json", std::string(20000, 'r'));
  NameResult(*p, "Results/r.motion.json");
  WriteFileAtomic(p->ReportsPath() / "events.mp4", Clip());
  WriteFileAtomic(p->ReportsPath() / "events.manifest.json", "{\"clips\":1}");
  fs::create_directories(p->CachePath() / "events");
  WriteFileAtomic(p->CachePath() / "events" / "concat.txt", CacheText());
  const fs::path archive = AFolder / (AName + ".crnproj");
  p->SaveAs(archive);
  return archive;
}

// The archive holds the export and the cache as they were made: the clip
// stored, the rest deflated.
void ExpectExportHeld(const fs::path& AArchive) {
  const HeldEntry clip = ReadHeldEntry(AArchive, "Reports/events.mp4");
  EXPECT_TRUE(clip.Found()) << AArchive;
  EXPECT_EQ(clip.Method, ZIP_CM_STORE);
  EXPECT_TRUE(clip.Data == Clip()) << "the clip differs";
  EXPECT_EQ(ReadHeldEntry(AArchive, "Reports/events.manifest.json").Data, "{\"clips\":1}");
  EXPECT_TRUE(ReadHeldEntry(AArchive, "Cache/events/concat.txt").Data == CacheText());
}

TEST(ArchivedEntries, OpeningLeavesExportsInTheArchiveAndEverySaveCarriesThem) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  struct Case {
    const char* What;
    std::function<fs::path(TCRNProject&, const fs::path&)> Save;  // gives the file saved
    bool InPlace;
  };
  const Case cases[] = {
      {"a save in place", [](TCRNProject& p, const fs::path& f) { p.Save(); return f; }, true},
      {"a save under another name",
       [&](TCRNProject& p, const fs::path&) {
         p.SaveAs(dir / "Other.crnproj");
         return dir / "Other.crnproj";
       },
       false},
      {"a rename",
       [&](TCRNProject& p, const fs::path&) {
         p.RenameProject("Renamed");
         return p.ProjectFileName();
       },
       true},
      {"a save written whole (the file replaced meanwhile by a copy of itself)",
       [](TCRNProject& p, const fs::path& f) {
         WriteFileAtomic(f, ReadFileBytes(f));
         p.Save();
         return f;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const fs::path archive = MakeSavedProject(dir.Path());
    auto p = TCRNProject::LoadFromFile(archive);
    for (const char* name :
         {"Reports/events.mp4", "Reports/events.manifest.json", "Cache/events/concat.txt", "Results/r.motion.json"}) {
      EXPECT_FALSE(fs::exists(p->ProjectRoot() / name)) << name << " was inflated on opening";
      EXPECT_TRUE(IsLeftInArchive(p->ProjectRoot() / name)) << name;
      EXPECT_TRUE(WorkspaceFileExists(p->ProjectRoot() / name)) << name;
    }
    // Read once and kept in memory: the save writes its own.
    EXPECT_FALSE(fs::exists(p->ProjectRoot() / "index.json"));
    EXPECT_FALSE(p->HasUnsavedChanges());

    p->Settings().GridCols = 5;
    const uint64_t inode = ReadFileState(archive).Inode;
    const fs::path saved = c.Save(*p, archive);
    EXPECT_EQ(ReadFileState(saved).Inode == inode, c.InPlace);
    EXPECT_FALSE(p->HasUnsavedChanges());
    ExpectExportHeld(saved);
    // Still only in the archive, and taken from the one just saved.
    const fs::path clip = p->ReportsPath() / "events.mp4";
    EXPECT_FALSE(fs::exists(clip));
    EXPECT_TRUE(TakeWorkspaceFile(clip));
    EXPECT_FALSE(TakeWorkspaceFile(clip)) << "taken once";
    EXPECT_TRUE(ReadFileBytes(clip) == Clip());
    EXPECT_FALSE(p->HasUnsavedChanges()) << "taking is no change";
    p->Settings().GridCols = 6;
    p->Save();
    ExpectExportHeld(p->ProjectFileName());

    p.reset();
    auto reopened = TCRNProject::LoadFromFile(saved == archive ? archive : saved);
    EXPECT_EQ(reopened->Settings().GridCols, 6);
    TakeArchivedFiles(*reopened);
    EXPECT_TRUE(ReadFileBytes(reopened->ReportsPath() / "events.mp4") == Clip());
    EXPECT_TRUE(ReadFileBytes(reopened->CachePath() / "events" / "concat.txt") == CacheText());
    reopened.reset();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir.Path())) fs::remove(e.path(), ec);
  }
}

// Reopened after a save, an archive must hold every entry left in it: one
// that does not fails the save rather than leaving the project without them.
// Results read where they lie look at the archive's directory once while
// the file stays as it was, not once per result: an archive of ten
// thousand videos has a directory of megabytes. Any write to the file
// moves its change time, and the directory is looked at again.
TEST(ArchivedEntries, TheDirectoryIsReadAgainOnlyOnceTheFileWasWritten) {
  UserFoldersInScratch folders;
  const fs::path archive = folders.Root() / "Reads.crnproj";
  const auto result = [](char AName) { return std::string("Results/") + AName + ".motion.json"; };
  {
    auto p = TCRNProject::CreateNew("Reads");
    for (const char name : {'a', 'b', 'c'}) {
      WriteFileAtomic(p->ProjectRoot() / result(name), std::string(20000, name));
      NameResult(*p, result(name));
    }
    p->SaveAs(archive);
  }
  auto p = TCRNProject::LoadFromFile(archive);
  const uint64_t before = ArchivedEntries::DirectoryChecks();
  for (const char name : {'a', 'b', 'c', 'a'})
    EXPECT_EQ(WorkspaceBytes(p->ProjectRoot() / result(name)), std::string(20000, name));
  EXPECT_EQ(ArchivedEntries::DirectoryChecks() - before, 1u);

  // The same byte written over itself in place: the file is in another state.
  const FileState held = ReadFileState(archive);
  while (ReadFileState(archive) == held) {
    std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
    char first = 0;
    f.read(&first, 1);
    f.seekp(0);
    f.write(&first, 1);
  }
  EXPECT_EQ(WorkspaceBytes(p->ProjectRoot() / result('b')), std::string(20000, 'b'));
  EXPECT_EQ(ArchivedEntries::DirectoryChecks() - before, 2u);
}

TEST(ArchivedEntries, ReopeningAfterASaveNeedsEveryEntryLeft) {
  ScratchDir dir;
  const fs::path archive = dir / "Saved.crnproj";
  MakeZip(archive, {{"index.json", "{}"}, {"Reports/events.mp4", "clip"}});
  const fs::path workspace = dir / "workspace";
  EXPECT_EQ(ArchivedEntries::Open(archive, workspace, {}), nullptr);
  EXPECT_NE(ArchivedEntries::Open(archive, workspace, {{"Reports/events.mp4", 4}}), nullptr);
  const fs::path notAnArchive = dir / "Plain.crnproj";
  WriteFileAtomic(notAnArchive, "not a zip archive");
  struct Case {
    fs::path file;
    std::string entry, message;
  } cases[] = {
      {archive, "Reports/other.mp4", "' does not hold \"Reports/other.mp4\" after the save."},
      {notAnArchive, "Reports/events.mp4",
       "' holds no archive after the save: Not a zip archive: it neither starts with a ZIP entry nor ends with an "
       "end-of-central-directory record."},
      {dir / "Gone.crnproj", "Reports/events.mp4", "' cannot be read again after the save."},
  };
  for (const Case& c : cases) {
    try {
      ArchivedEntries::Open(c.file, workspace, {{c.entry, 4}});
      ADD_FAILURE() << c.file;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Project archive '" + c.file.string() + c.message);
    }
  }
}

// A reader may take the bytes as they are inflated; the file lands in the
// workspace all the same, and a second reader of the entry waits for it.
// ctest-labels: threaded
TEST(ArchivedEntries, ATakeHandsTheBytesToItsReaderAndOthersWaitForIt) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  auto p = TCRNProject::LoadFromFile(MakeSavedProject(dir.Path()));
  const fs::path clip = p->ReportsPath() / "events.mp4";
  std::string seen;
  std::thread second;
  bool secondTook = true;
  EXPECT_TRUE(TakeWorkspaceFile(clip, [&](EntryStream& AStream) {
    EXPECT_EQ(AStream.Size(), Clip().size());
    char block[4096];
    const size_t n = AStream.Read(block, sizeof block);
    seen.assign(block, n);
    // Started while this take runs: it returns once the file is there.
    second = std::thread([&] { secondTook = TakeWorkspaceFile(clip); });
    // The rest is inflated after the reader returns.
  }));
  second.join();
  EXPECT_FALSE(secondTook);
  EXPECT_EQ(seen, Clip().substr(0, seen.size()));
  EXPECT_FALSE(seen.empty());
  EXPECT_TRUE(ReadFileBytes(clip) == Clip());
  // A reader that fails leaves the entry in the archive and no temporary.
  const fs::path manifest = p->ReportsPath() / "events.manifest.json";
  EXPECT_THROW(TakeWorkspaceFile(manifest, [](EntryStream&) { throw std::runtime_error("reader failed"); }),
               std::runtime_error);
  EXPECT_TRUE(IsLeftInArchive(manifest));
  EXPECT_EQ(CountEntries(p->ReportsPath()), 1u);
  EXPECT_TRUE(TakeWorkspaceFile(manifest));
  // Files outside any open project's workspace are nobody's to take.
  EXPECT_FALSE(TakeWorkspaceFile(dir / "elsewhere.mp4"));
}

// Where the tests below stop a take: once the first block of AName is in
// its temporary, the stop the test holds is set.
struct StopAtFirstBlock {
  static inline std::atomic<bool>* Stop = nullptr;
  static inline const char* Name = nullptr;
  static void Hook(const std::string& AName, uint64_t, const std::atomic<bool>*) {
    if (Stop && Name && AName == Name) Stop->store(true);
  }
  StopAtFirstBlock(std::atomic<bool>& AStop, const char* AName) {
    Stop = &AStop;
    Name = AName;
    SetTakeBlockHook(&Hook);
  }
  ~StopAtFirstBlock() {
    SetTakeBlockHook(nullptr);
    Stop = nullptr;
  }
};

// A stop ends a take between two blocks, whoever reads it (and a read where
// the entry lies): the entry stays in the archive, no temporary is left
// beside its place, and the next take gives it whole.
// ctest-labels: threaded
TEST(ArchivedEntries, AStoppedTakeLeavesTheEntryInTheArchiveAndNoFile) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  auto p = TCRNProject::LoadFromFile(MakeSavedProject(dir.Path()));
  const fs::path clip = p->ReportsPath() / "events.mp4";
  ASSERT_GT(Clip().size(), size_t{2} << 20) << "the clip must span more than two blocks";
  const auto drain = [](json::ByteSource& AEntry) {
    char block[65536];
    while (AEntry.Read(block, sizeof block) > 0) {
    }
  };
  struct Case {
    const char* What;
    std::function<bool(std::atomic<bool>&)> Take;  // true when it ended as stopped
  };
  // Whether the take ended by throwing EStopped.
  const auto throwsStopped = [](const auto& ATake) {
    try {
      ATake();
    } catch (const EStopped&) {
      return true;
    }
    return false;
  };
  const Case cases[] = {
      {"taken alone",
       [&](std::atomic<bool>& AStop) { return throwsStopped([&] { TakeWorkspaceFile(clip, {}, &AStop); }); }},
      {"taken by a reader of its bytes",
       [&](std::atomic<bool>& AStop) { return throwsStopped([&] { TakeWorkspaceFile(clip, drain, &AStop); }); }},
      {"read through the readers' one call",
       [&](std::atomic<bool>& AStop) {
         return throwsStopped([&] { ReadWorkspaceFile(clip, UINT64_MAX, drain, &AStop); });
       }},
      {"read where it lies by a reader of its bytes",
       [&](std::atomic<bool>& AStop) { return throwsStopped([&] { ReadWorkspaceEntry(clip, drain, &AStop); }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::atomic<bool> stop{false};
    {
      StopAtFirstBlock at(stop, "Reports/events.mp4");
      EXPECT_TRUE(c.Take(stop));
    }
    EXPECT_TRUE(IsLeftInArchive(clip));
    EXPECT_EQ(CountEntries(p->ReportsPath()), 0u) << "a temporary or the file was left behind";
    std::atomic<bool> already{true};
    EXPECT_TRUE(c.Take(already)) << "a take asked to stop before it starts";
    EXPECT_EQ(CountEntries(p->ReportsPath()), 0u);
  }
  EXPECT_FALSE(p->HasUnsavedChanges());
  EXPECT_TRUE(TakeWorkspaceFile(clip));
  EXPECT_TRUE(ReadFileBytes(clip) == Clip());
  // Taken: a stop has nothing left to end.
  std::atomic<bool> stopped{true};
  EXPECT_FALSE(TakeWorkspaceFile(clip, {}, &stopped));
}

// A caller waiting for another's take of the same entry: its own stop ends
// its wait; the other's stop wakes it, and it takes the entry itself.
// ctest-labels: threaded
TEST(ArchivedEntries, AWaiterStopsOnItsOwnAndTakesTheEntryWhenTheFirstTakeStops) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  auto p = TCRNProject::LoadFromFile(MakeSavedProject(dir.Path()));
  const fs::path clip = p->ReportsPath() / "events.mp4";
  static std::atomic<bool> holding{false}, release{false};
  holding = false;
  release = false;
  // The first take holds after its first block until released.
  SetTakeBlockHook([](const std::string&, uint64_t, const std::atomic<bool>*) {
    if (holding.exchange(true)) return;
    holding.notify_all();
    release.wait(false);
  });
  struct Unhook {
    ~Unhook() { SetTakeBlockHook(nullptr); }
  } unhook;
  std::atomic<bool> firstStop{false};
  std::atomic<int> firstOutcome{-1};  // 0 taken, 1 stopped, 2 other error
  std::thread first([&] {
    try {
      TakeWorkspaceFile(clip, {}, &firstStop);
      firstOutcome = 0;
    } catch (const EStopped&) {
      firstOutcome = 1;
    } catch (...) {
      firstOutcome = 2;
    }
  });
  holding.wait(false);

  // A waiter whose own stop is set gives up while the first take holds on.
  std::atomic<bool> waiterStop{false};
  std::atomic<int> waiterOutcome{-1};
  std::thread waiter([&] {
    try {
      waiterOutcome = TakeWorkspaceFile(clip, {}, &waiterStop) ? 0 : 3;
    } catch (const EStopped&) {
      waiterOutcome = 1;
    }
  });
  waiterStop = true;
  waiter.join();
  EXPECT_EQ(waiterOutcome.load(), 1);
  EXPECT_FALSE(release.load()) << "the first take still holds";

  // A waiter without a stop is woken when the first take is stopped, and
  // takes the entry itself.
  std::atomic<int> secondOutcome{-1};
  std::thread second([&] {
    try {
      secondOutcome = TakeWorkspaceFile(clip) ? 0 : 3;
    } catch (...) {
      secondOutcome = 2;
    }
  });
  firstStop = true;
  release = true;
  release.notify_all();
  first.join();
  second.join();
  EXPECT_EQ(firstOutcome.load(), 1);
  EXPECT_EQ(secondOutcome.load(), 0);
  EXPECT_FALSE(IsLeftInArchive(clip));
  EXPECT_TRUE(ReadFileBytes(clip) == Clip());
  EXPECT_EQ(CountEntries(p->ReportsPath()), 1u) << "only the clip";
}

// A result left in the archive is parsed where it lies, as it is inflated,
// by the read of the result a file shows: the workspace gets no copy, and
// saves carry the entry over as before; a read stopped before it starts
// reads nothing; a take puts it in the workspace, where a plain load reads
// it; a file the program wrote since is read instead.
// ctest-labels: threaded
TEST(ArchivedEntries, AResultLeftInTheArchiveIsParsedWhereItLies) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  std::string text = R"({"formatVersion":3,"samples":[)";
  for (int i = 0; i < 5000; ++i)
    text += (i ? "," : "") + std::string(R"({"timeMs":)") + std::to_string(i * 40) + R"(,"frameIndex":)" +
            std::to_string(i) + R"(,"hasMotion":)" + (i % 7 ? "false" : "true") + R"(,"motionScore":1.5})";
  text += "]}";
  const fs::path archive = dir / "Results.crnproj";
  {
    auto p = TCRNProject::CreateNew("Results");
    for (const char* name : {"a", "b"}) {
      TCRNProjectFile* file = p->AddOrUpdateFile(std::string("/videos/") + name + ".mp4");
      const std::string stored = std::string("Results/") + name + ".motion.json";
      WriteFileAtomic(p->ProjectRoot() / stored, text);
      file->MotionResultJsonFileName = stored;
    }
    p->SaveAs(archive);
  }
  auto p = TCRNProject::LoadFromFile(archive);
  ASSERT_EQ(p->Files().size(), 2u);
  const fs::path a = p->ProjectRoot() / "Results/a.motion.json";
  const fs::path b = p->ProjectRoot() / "Results/b.motion.json";
  TCRNFileResultRequest request = PrepareFileResultRead(*p, *p->Files()[0]);
  EXPECT_TRUE(request.HasResultFile());
  const std::atomic<bool> stopped{true};
  EXPECT_EQ(ReadFileResult(request, &stopped).Result, nullptr);
  EXPECT_TRUE(IsLeftInArchive(a)) << "a stopped read left the result in the workspace";
  EXPECT_EQ(CountEntries(p->ResultsPath()), 0u);

  for (int i = 0; i < 2; ++i) {
    TCRNFileResultRead read = ReadFileResult(request);
    ASSERT_NE(read.Result, nullptr);
    EXPECT_EQ(read.Result->Samples().size(), 5000u);
    EXPECT_TRUE(IsLeftInArchive(a)) << "a read that only reads made a copy";
    EXPECT_EQ(CountEntries(p->ResultsPath()), 0u);
  }
  EXPECT_TRUE(IsLeftInArchive(b));
  EXPECT_THROW(LoadMotionAnalysisResultFile(b), std::system_error) << "a plain load found a file before a take";
  EXPECT_TRUE(TakeWorkspaceFile(b));
  const std::unique_ptr<TQZMotionAnalysisResult> plain = LoadMotionAnalysisResultFile(b);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->Samples().size(), 5000u);
  EXPECT_FALSE(IsLeftInArchive(b));
  EXPECT_EQ(ReadFileBytes(b), text);
  EXPECT_FALSE(p->HasUnsavedChanges());
  p->Settings().GridCols = 3;
  p->Save();
  for (const char* name : {"Results/a.motion.json", "Results/b.motion.json"})
    EXPECT_EQ(ReadHeldEntry(archive, name).Data, text) << name;
  EXPECT_TRUE(IsLeftInArchive(a)) << "the save took the result it carried over";

  const std::string newer = R"({"formatVersion":3,"samples":[{"timeMs":0,"frameIndex":0,"hasMotion":true}]})";
  WriteFileAtomic(a, newer);
  TCRNFileResultRead read = ReadFileResult(request);
  ASSERT_NE(read.Result, nullptr);
  EXPECT_EQ(read.Result->Samples().size(), 1u);
  EXPECT_FALSE(IsLeftInArchive(a));
  p->Save();
  EXPECT_EQ(ReadHeldEntry(archive, "Results/a.motion.json").Data, newer);
}

// Entries are read where they lie and taken alike, whatever their size and
// method: stored and deflated ones (inflated by ISA-L, whose CRC-32 must be
// the one ZIP keeps), an empty one, one of a single byte, one longer than
// the blocks inflated at a time, incompressible data that deflate stores in
// its own blocks, and a method that libzip reads for them (bzip2, where
// libzip has it). Read a few bytes at a time or whole, every byte is there.
TEST(ArchivedEntries, EntriesReadWhereTheyLieAsTheyWereWritten) {
  ScratchDir dir;
  std::string text;
  for (int i = 0; text.size() < (size_t{5} << 20); ++i) text += "{\"timeMs\":" + std::to_string(i * 40) + "},";
  struct Case {
    const char* Name;
    std::string Data;
    int Method;
    int Level;
  };
  std::vector<Case> cases = {
      {"Reports/empty", "", ZIP_CM_DEFLATE, 0},
      {"Reports/one", "x", ZIP_CM_DEFLATE, 0},
      {"Reports/text.json", text, ZIP_CM_DEFLATE, 6},
      {"Reports/fast.json", text.substr(0, 3 << 20), ZIP_CM_DEFLATE, 1},
      {"Reports/noise.bin", IncompressibleBytes((size_t{2} << 20) + 17, 5), ZIP_CM_DEFLATE, 9},
      {"Reports/stored.mp4", IncompressibleBytes((size_t{3} << 20) + 1, 6), ZIP_CM_STORE, 0},
      {"Reports/stored-empty", "", ZIP_CM_STORE, 0},
  };
  if (zip_compression_method_supported(ZIP_CM_BZIP2, 1))
    cases.push_back({"Reports/other.json", text.substr(0, 600000), ZIP_CM_BZIP2, 0});
  const fs::path archive = dir / "Methods.crnproj";
  {
    int code = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(z, nullptr);
    for (const Case& c : cases) {
      zip_source_t* source = zip_source_buffer(z, c.Data.data(), c.Data.size(), 0);
      const zip_int64_t at = zip_file_add(z, c.Name, source, ZIP_FL_ENC_UTF_8);
      ASSERT_GE(at, 0) << zip_strerror(z);
      ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(at), c.Method, static_cast<zip_uint32_t>(c.Level)), 0);
    }
    ASSERT_EQ(zip_close(z), 0);
  }
  std::map<std::string, uint64_t> left;
  for (const Case& c : cases) left[c.Name] = c.Data.size();
  const fs::path workspace = dir / "workspace";
  fs::create_directories(workspace);
  const std::shared_ptr<ArchivedEntries> entries = ArchivedEntries::Open(archive, workspace, left);
  ASSERT_NE(entries, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ReadHeldEntry(archive, c.Name).Method, c.Method);
    for (const size_t piece : {size_t{777}, size_t{4} << 20}) {
      std::string read;
      EXPECT_TRUE(entries->Read(c.Name, [&](EntryStream& AEntry) {
        EXPECT_EQ(AEntry.Size(), c.Data.size());
        std::string block(piece, '\0');
        for (size_t n; (n = AEntry.Read(block.data(), block.size())) > 0;) read.append(block.data(), n);
      }));
      EXPECT_TRUE(read == c.Data) << read.size() << " bytes read of " << c.Data.size();
    }
    // The rest is read for its checksum after a reader that stops early.
    EXPECT_TRUE(entries->Read(c.Name, [](EntryStream&) {}));
    EXPECT_TRUE(entries->IsLeft(c.Name));
    EXPECT_FALSE(fs::exists(workspace / c.Name));
    EXPECT_TRUE(entries->Take(c.Name));
    EXPECT_TRUE(ReadFileBytes(workspace / c.Name) == c.Data);
    EXPECT_FALSE(entries->Read(c.Name, [](EntryStream&) { ADD_FAILURE() << "read again"; })) << "taken already";
  }
}

// A file the program writes under an entry's name stands in for it: the
// save keeps the new file, and taking no longer gives the old one.
TEST(ArchivedEntries, AFileWrittenUnderTheNameOfAnEntryReplacesIt) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  const fs::path archive = MakeSavedProject(dir.Path());
  auto p = TCRNProject::LoadFromFile(archive);
  const fs::path clip = p->ReportsPath() / "events.mp4";
  const std::string newer = IncompressibleBytes(100000, 12);
  WriteFileAtomic(clip, newer);
  EXPECT_TRUE(p->HasUnsavedChanges());
  EXPECT_FALSE(TakeWorkspaceFile(clip));
  EXPECT_EQ(ReadFileBytes(clip), newer);
  p->Save();
  EXPECT_EQ(ReadHeldEntry(archive, "Reports/events.mp4").Data, newer);
  EXPECT_EQ(ReadHeldEntry(archive, "Reports/events.manifest.json").Data, "{\"clips\":1}");
}

// A take during a save, before it lists the workspace or after it wrote the
// archive: nothing is lost, and the project knows the file as saved.
TEST(ArchivedEntries, ATakeDuringASaveLosesNothing) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  for (const bool beforeTheWrite : {true, false}) {
    SCOPED_TRACE(beforeTheWrite ? "taken before the write" : "taken after the write");
    const fs::path archive = MakeSavedProject(dir.Path());
    auto p = TCRNProject::LoadFromFile(archive);
    p->Settings().GridCols = 4;
    const fs::path clip = p->ReportsPath() / "events.mp4";
    std::shared_ptr<TCRNProjectArchiveSave> save = p->BeginArchiveSave(archive);
    if (beforeTheWrite) {
      EXPECT_TRUE(TakeWorkspaceFile(clip));
    }
    save->Run();
    if (!beforeTheWrite) {
      EXPECT_TRUE(TakeWorkspaceFile(clip));
    }
    p->FinishArchiveSave(*save);
    EXPECT_FALSE(p->HasUnsavedChanges());
    ExpectExportHeld(archive);
    p->Settings().GridCols = 8;
    p->Save();
    ExpectExportHeld(archive);
    p.reset();
    fs::remove(archive);
  }
}

// Where an entry's data starts in the archive the file now holds: an
// update in place leaves an entry it copies where it was.
uint64_t EntryOffset(const fs::path& AArchive, const std::string& AName) {
  const FileDescriptor fd(OpenRegularFileForReading(AArchive));
  const auto located = zipdir::LocateArchive(fd.Get(), static_cast<uint64_t>(DescriptorState(fd.Get()).Size));
  if (!located) return UINT64_MAX;
  for (const zipdir::CentralRecord& r : located->Dir.Records)
    if (r.Name == AName) return r.LocalOffset;
  return UINT64_MAX;
}

// A result streamed from the archive while a background save runs, its
// take ending after the save did: the file it leaves is the entry the new
// archive carried over. The project is unchanged, the next save keeps the
// result's compressed bytes where they are, and a second reader of the
// result waits for the take instead of inflating it again.
// ctest-labels: threaded
TEST(ArchivedEntries, ATakeThatEndsAfterASaveIsTheEntryTheSaveCarried) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  const fs::path archive = MakeSavedProject(dir.Path());
  auto p = TCRNProject::LoadFromFile(archive);
  const fs::path result = p->ResultsPath() / "r.motion.json";
  std::mutex lock;
  std::condition_variable changed;
  bool reading = false, released = false;
  std::string parsed;
  std::thread reader([&] {
    TakeWorkspaceFile(result, [&](EntryStream& AStream) {
      {
        std::unique_lock<std::mutex> guard(lock);
        reading = true;
        changed.notify_all();
        changed.wait(guard, [&] { return released; });
      }
      char block[4096];
      for (size_t n; (n = AStream.Read(block, sizeof block)) > 0;) parsed.append(block, n);
    });
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return reading; });
  }
  // The save, in the three steps of a background one, while the take is held.
  p->Settings().GridCols = 4;
  std::shared_ptr<TCRNProjectArchiveSave> save = p->BeginArchiveSave(archive);
  save->Run();
  p->FinishArchiveSave(*save);
  EXPECT_EQ(ReadHeldEntry(archive, "Results/r.motion.json").Data, std::string(20000, 'r'));
  const uint64_t at = EntryOffset(archive, "Results/r.motion.json");
  bool secondTook = true;
  std::thread second([&] { secondTook = TakeWorkspaceFile(result); });
  {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    changed.notify_all();
  }
  reader.join();
  second.join();
  EXPECT_FALSE(secondTook) << "the entry was inflated twice";
  EXPECT_EQ(parsed, std::string(20000, 'r'));
  EXPECT_EQ(ReadFileBytes(result), std::string(20000, 'r'));
  EXPECT_FALSE(IsLeftInArchive(result));
  EXPECT_FALSE(p->HasUnsavedChanges()) << "a take is no change";

  const uint64_t inode = ReadFileState(archive).Inode;
  p->Settings().GridCols = 8;
  p->Save();
  EXPECT_EQ(ReadFileState(archive).Inode, inode) << "updated in place";
  EXPECT_EQ(EntryOffset(archive, "Results/r.motion.json"), at) << "the result was compressed again";
  EXPECT_FALSE(p->HasUnsavedChanges());
  ExpectExportHeld(archive);
}

// ctest-labels: threaded
// The archive file changed under the open project. Replaced whole (another
// program's save, a copy put back): the entries are read from the file as it
// was opened, and the next save carries them over. Rewritten in place: the
// entries are refused with an error that names them, and the save fails
// rather than write a project without them. Damaged in an entry's data: that
// entry is refused, and stays in the archive.
TEST(ArchivedEntries, AnArchiveChangedUnderTheProjectNeverGivesAnotherFile) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  const fs::path archive = MakeSavedProject(dir.Path());
  const std::string original = ReadFileBytes(archive);
  const fs::path other = MakeSavedProject(dir.Path(), "Other");
  {
    auto p = TCRNProject::LoadFromFile(archive);
    WriteFileAtomic(archive, ReadFileBytes(other));  // another project put in its place
    EXPECT_TRUE(p->ProjectFileChangedElsewhere());
    EXPECT_TRUE(TakeWorkspaceFile(p->ReportsPath() / "events.manifest.json"));
    p->Settings().GridCols = 3;
    p->Save();
    ExpectExportHeld(archive);
    EXPECT_EQ(ReadHeldEntry(archive, "index.json").Data.find("\"Other\""), std::string::npos);
  }
  {
    WriteFileAtomic(archive, original);
    auto p = TCRNProject::LoadFromFile(archive);
    {
      // Rewritten in place with other bytes: same file, another directory.
      std::ofstream out(archive, std::ios::binary | std::ios::trunc);
      out << ReadFileBytes(other);
    }
    const fs::path clip = p->ReportsPath() / "events.mp4";
    try {
      TakeWorkspaceFile(clip);
      ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot read \"Reports/events.mp4\" from project file '" + archive.string() +
                                           "': the file has changed since the project was opened or saved");
    }
    EXPECT_TRUE(IsLeftInArchive(clip));
    const std::string changed = ReadFileBytes(archive);
    p->Settings().GridCols = 3;
    try {
      p->Save();
      ADD_FAILURE() << "saved";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot save project '" + archive.string() +
                                           "': \"Cache/events/concat.txt\" is kept only in '" + archive.string() +
                                           "', which no longer holds it as it did when the project was opened");
    }
    EXPECT_EQ(ReadFileBytes(archive), changed) << "the failed save touched the file";
    EXPECT_TRUE(p->HasUnsavedChanges());
    // What the file no longer holds is named; the user may save the rest
    // under another name, never over what the other program wrote.
    std::vector<std::string> lost = p->EntriesLostToChangedFile();
    std::sort(lost.begin(), lost.end());
    const std::vector<std::string> expected = {"Cache/events/concat.txt", "Reports/events.manifest.json",
                                               "Reports/events.mp4", "Results/r.motion.json"};
    EXPECT_EQ(lost, expected);
    EXPECT_THROW(p->BeginArchiveSave(archive, lost), std::runtime_error);
    EXPECT_EQ(ReadFileBytes(archive), changed);
    const fs::path rest = dir / "Rest.crnproj";
    std::shared_ptr<TCRNProjectArchiveSave> save = p->BeginArchiveSave(rest, lost);
    save->Run();
    p->FinishArchiveSave(*save);
    EXPECT_EQ(ReadFileBytes(archive), changed);
    EXPECT_EQ(p->ProjectFileName(), rest);
    EXPECT_FALSE(p->HasUnsavedChanges());
    EXPECT_TRUE(p->EntriesLostToChangedFile().empty());
    for (const std::string& name : expected) EXPECT_FALSE(ReadHeldEntry(rest, name).Found()) << name;
    p.reset();
    auto reopened = TCRNProject::LoadFromFile(rest);
    EXPECT_EQ(reopened->Settings().GridCols, 3);
    EXPECT_FALSE(WorkspaceFileExists(reopened->ReportsPath() / "events.mp4"));
  }
  {
    WriteFileAtomic(archive, original);
    auto p = TCRNProject::LoadFromFile(archive);
    // One byte of the clip's data flipped where it lies in the file.
    const size_t at = original.find(Clip().substr(1000, 64)) + 10;
    ASSERT_NE(at, std::string::npos);
    std::string damaged = original;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x55);
    {
      std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(at));
      f.put(damaged[at]);
    }
    const fs::path clip = p->ReportsPath() / "events.mp4";
    // Taken alone, and by a reader of its bytes as they are inflated (which
    // learns of the fault as it reads the end), and read where it lies by
    // one that reads all or nothing.
    const std::function<void(EntryStream&)> readers[] = {{}, [](EntryStream& AEntry) {
                                                            char block[65536];
                                                            while (AEntry.Read(block, sizeof block) > 0) {
                                                            }
                                                          }};
    for (const auto& reader : readers) {
      for (const bool inPlace : {false, true}) {
        if (inPlace && !reader) continue;
        try {
          inPlace ? ReadWorkspaceEntry(clip, reader) : TakeWorkspaceFile(clip, reader);
          ADD_FAILURE() << "taken";
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), "Cannot read \"Reports/events.mp4\" from project file '" +
                                               archive.string() + "': it is damaged (CRC mismatch)");
        }
      }
    }
    try {
      ReadWorkspaceEntry(clip, [](EntryStream&) {});
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("it is damaged (CRC mismatch)"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(clip));
    EXPECT_EQ(CountEntries(p->ReportsPath()), 0u) << "a temporary was left behind";
    EXPECT_TRUE(IsLeftInArchive(clip));
    EXPECT_TRUE(TakeWorkspaceFile(p->ReportsPath() / "events.manifest.json")) << "the other entries are whole";
    // A save that would carry the damaged entry over names it, and leaves
    // the file as it is.
    p->Settings().GridCols = 3;
    try {
      p->Save();
      ADD_FAILURE() << "saved";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot save project '" + archive.string() +
                                           "': cannot read \"Reports/events.mp4\" from project file '" +
                                           archive.string() + "': it is damaged (CRC mismatch)");
    }
    EXPECT_EQ(ReadFileBytes(archive), damaged);
  }
}

// A file that ends in a save that never finished opens as the archive
// before it; the save that then writes the file whole carries the export
// from that archive, and the kept file stays as it was.
TEST(ArchivedEntries, AfterAnUnfinishedSaveTheWholeWriteCarriesTheExport) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  const fs::path archive = MakeSavedProject(dir.Path());
  {
    std::ofstream out(archive, std::ios::binary | std::ios::app);
    out << std::string("PK\x03\x04", 4) << IncompressibleBytes(200000, 77) << std::string(4, '\0');
  }
  const std::string unfinished = ReadFileBytes(archive);
  auto p = TCRNProject::LoadFromFile(archive);
  EXPECT_FALSE(fs::exists(p->ReportsPath() / "events.mp4"));
  p->Settings().GridCols = 9;
  p->Save();
  ExpectExportHeld(archive);
  bool keptWhole = false;
  for (const auto& e : fs::directory_iterator(dir.Path()))
    if (e.path() != archive && e.path().extension() == ".crnproj") keptWhole = keptWhole || ReadFileBytes(e.path()) == unfinished;
  EXPECT_TRUE(keptWhole) << "the kept unfinished save changed";
  EXPECT_TRUE(TakeWorkspaceFile(p->ReportsPath() / "events.mp4"));
  EXPECT_TRUE(ReadFileBytes(p->ReportsPath() / "events.mp4") == Clip());
}

}  // namespace
}  // namespace crn::test
