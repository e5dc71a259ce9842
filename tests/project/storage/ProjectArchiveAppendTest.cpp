// Saving a project archive in place: a change is appended after the archive
// with a new directory, so a save writes about what changed. Every reader
// sees the new archive, every state a crash can leave opens as the old or
// the new one, dead space stays bounded, and a file another program touched
// is written whole.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/Folders.h"
#include "platform/Numbers.h"
#include "platform/TextFiles.h"
#include "platform/Threading.h"
#include "project/CRNProjectModel.h"
#include "project/storage/ArchiveAppend.h"
#include "project/storage/ArchiveFileSources.h"
#include "project/storage/CRNProjectArchive.h"
#include "project/storage/UnfinishedSaves.h"
#include "project/storage/ZipDirectory.h"
#include "project/storage/ZipWalk.h"
#include "tests/project/ProjectTestSupport.h"
#include "tests/project/storage/ArchiveTestSupport.h"
#include "tests/project/storage/ZipReaders.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

using Contents = std::map<std::string, std::string>;

// Text the way a result holds it, different for each seed.
std::string ResultText(int ASeed, size_t ASize) {
  std::string text = "{\"formatVersion\":3,\"samples\":[";
  uint32_t x = static_cast<uint32_t>(ASeed) * 2654435761u + 7;
  while (text.size() < ASize) {
    x = x * 1664525u + 1013904223u;
    text += "{\"timeMs\":" + std::to_string(x % 1000000) + ",\"motionScore\":" + std::to_string((x >> 9) % 100) + "},";
  }
  return text + "{}]}";
}

// A new project with a stored clip of AClipBytes in "Reports", two results
// its index names and a thumbnail: large enough to be updated in place.
std::unique_ptr<TCRNProject> MakeProject(const std::string& AName, size_t AClipBytes) {
  auto p = TCRNProject::CreateNew(AName);
  WriteFileAtomic(p->ReportsPath() / "events.mp4", IncompressibleBytes(AClipBytes, 3));
  WriteFileAtomic(p->ThumbnailsPath() / "A.jpg", IncompressibleBytes(3000, 4));
  for (const char* name : {"A", "B"}) {
    const std::string result = std::string("Results/") + name + ".motion.json";
    WriteFileAtomic(p->ProjectRoot() / result, ResultText(name[0], 20000));
    NameResult(*p, result);
  }
  return p;
}

// What the project's archive must hold: its document and every file of the
// workspace's artefact folders, those still in the archive taken first.
Contents ExpectedContents(const TCRNProject& AProject) {
  TakeArchivedFiles(AProject);
  Contents contents{{"index.json", std::string(kUtf8Bom) + AProject.ToJsonText()}};
  for (const char* folder : kProjectArtefactFolders)
    for (const auto& e : fs::recursive_directory_iterator(AProject.ProjectRoot() / folder))
      if (e.is_regular_file())
        contents[e.path().lexically_relative(AProject.ProjectRoot()).generic_string()] = ReadFileBytes(e.path());
  return contents;
}

// What the program opens: the extracted files, read back; none when it
// refuses the file.
std::optional<Contents> OpenedContents(const fs::path& AArchive, const fs::path& AFolder) {
  std::error_code ec;
  fs::remove_all(AFolder, ec);
  fs::create_directories(AFolder);
  if (!LooksLikeZipArchive(AArchive)) return std::nullopt;
  ProjectArchiveRecord record;
  try {
    ExtractProjectArchive(AArchive, AFolder, record);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  Contents contents;
  for (const auto& e : fs::recursive_directory_iterator(AFolder))
    if (e.is_regular_file()) contents[e.path().lexically_relative(AFolder).generic_string()] = ReadFileBytes(e.path());
  return contents;
}

// Every reader's view of the archive is exactly AContents.
void ExpectEveryReaderSees(const fs::path& AArchive, const Contents& AContents) {
  EXPECT_EQ(ViewWithLibzip(AArchive), ExpectedView(AContents)) << "libzip";
  EXPECT_EQ(ViewWithPython({AArchive}).at(0), ExpectedView(AContents)) << "Python's zipfile";
  EXPECT_EQ(ViewWithUnzip(AArchive), ExpectedView(AContents)) << "unzip -t";
  EXPECT_EQ(ViewWithBsdtar(AArchive), ExpectedView(AContents)) << "bsdtar";
}

// Records every step of the updates in place while it lives.
class AppendRecorder {
 public:
  AppendRecorder() {
    SetArchiveAppendObserver([this](const ArchiveAppendStep& AStep) { Steps.push_back(AStep); });
  }
  ~AppendRecorder() { SetArchiveAppendObserver({}); }
  uint64_t BytesWritten() const {
    uint64_t total = 0;
    for (const ArchiveAppendStep& s : Steps) total += s.Bytes.size();
    return total;
  }
  std::vector<ArchiveAppendStep> Steps;
};

// The central directory of the archive a file ends in, as written.
zipdir::Directory DirectoryAtEnd(const fs::path& AFile) {
  const FileDescriptor fd(::open(AFile.c_str(), O_RDONLY | O_CLOEXEC));
  const uint64_t size = fs::file_size(AFile);
  std::optional<zipdir::Directory> d = zipdir::ReadDirectoryAt(fd.Get(), size, size - zipdir::kEndRecordSize);
  return d ? *d : zipdir::Directory();
}

}  // namespace

// A change of a few KB to a project with a clip is written after the
// archive: the file keeps its identity and every byte it had, grows by the
// change, a new directory and a hole that keeps the old directory out of
// readers' reach, and every reader sees exactly the new project.
TEST(ProjectArchiveAppend, ASmallChangeIsAppendedAndEveryReaderSeesIt) {
  UserFoldersInScratch folders;
  auto p = MakeProject("Append", 1 << 20);
  p->Save();
  const fs::path archive = p->ProjectFileName();
  const std::string before = ReadFileBytes(archive);
  const FileState state = ReadFileState(archive);

  WriteFileAtomic(p->ResultsPath() / "A.motion.json", ResultText(99, 5000));
  p->Settings().GridCols = 12;
  AppendRecorder recorder;
  p->Save();

  EXPECT_EQ(ReadFileState(archive).Inode, state.Inode) << "updated in place";
  const std::string after = ReadFileBytes(archive);
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(after.compare(0, before.size(), before), 0) << "a byte of the archive before was written";
  EXPECT_LT(recorder.BytesWritten(), 16u * 1024) << "the change, its directory and end records";
  EXPECT_LT(after.size() - before.size(), 96u * 1024) << "the written bytes and the hole";
  EXPECT_FALSE(p->HasUnsavedChanges());
  const Contents expected = ExpectedContents(*p);
  ExpectEveryReaderSees(archive, expected);

  const fs::path root = p->ProjectRoot();
  p.reset();
  auto reopened = TCRNProject::LoadFromFile(archive);
  EXPECT_TRUE(ExpectedContents(*reopened) == expected) << "the reopened project differs";
  EXPECT_FALSE(reopened->HasUnsavedChanges());
}

// Superseded entries stay in the file as dead space until it would pass a
// quarter of the file; the save then writes the archive whole (a new file)
// with none. After every save the dead space is at most a third of what
// the archive's entries take, and every reader sees the workspace. (The
// changed result is deflated on the deflating threads.)
// ctest-labels: threaded
TEST(ProjectArchiveAppend, DeadSpaceStaysUnderAQuarterOfTheFile) {
  UserFoldersInScratch folders;
  auto p = MakeProject("Dead space", 1 << 20);
  const fs::path big = p->ResultsPath() / "B.motion.json";
  p->Save();
  const fs::path archive = p->ProjectFileName();
  int appended = 0, whole = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const uint64_t inode = ReadFileState(archive).Inode;
    WriteFileAtomic(big, IncompressibleBytes(200000, static_cast<uint32_t>(round + 10)));
    p->Save();
    (ReadFileState(archive).Inode == inode ? appended : whole) += 1;
    const FileDescriptor fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    const uint64_t size = fs::file_size(archive);
    const std::optional<zipdir::LocatedArchive> located = zipdir::LocateArchive(fd.Get(), size);
    ASSERT_TRUE(located);
    const zipdir::Directory* directory = &located->Dir;
    EXPECT_EQ(directory->End, size);
    EXPECT_LE((size - directory->LiveBytes()) * 3, directory->LiveBytes());
    EXPECT_EQ(ViewWithLibzip(archive), ExpectedView(ExpectedContents(*p)));
  }
  EXPECT_GT(appended, 0);
  EXPECT_GT(whole, 0);
}

// A file that is no longer the one the project wrote is never updated in
// place: another program added to it, touched it, or is updating it (holds
// its lock). The save writes the archive whole, and it holds the workspace.
TEST(ProjectArchiveAppend, AFileChangedOrBusyElsewhereIsWrittenWhole) {
  UserFoldersInScratch folders;
  struct Case {
    const char* What;
    std::function<void(const fs::path&)> Change;
  } cases[] = {
      {"bytes added by another program",
       [](const fs::path& AArchive) {
         FILE* f = std::fopen(AArchive.c_str(), "ab");
         std::fputs("appended by someone else", f);
         std::fclose(f);
       }},
      {"touched",
       [](const fs::path& AArchive) {
         const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ::utimensat(AT_FDCWD, AArchive.c_str(), times, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    auto p = MakeProject(c.What, 1 << 20);
    p->Save();
    const fs::path archive = p->ProjectFileName();
    const uint64_t inode = ReadFileState(archive).Inode;
    c.Change(archive);
    WriteFileAtomic(p->ResultsPath() / "A.motion.json", ResultText(5, 3000));
    p->Save();
    EXPECT_NE(ReadFileState(archive).Inode, inode);
    ExpectEveryReaderSees(archive, ExpectedContents(*p));
  }

  auto p = MakeProject("Busy", 1 << 20);
  p->Save();
  const fs::path archive = p->ProjectFileName();
  const uint64_t inode = ReadFileState(archive).Inode;
  {
    const FileDescriptor other(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(other.Get(), LOCK_EX | LOCK_NB), 0);
    WriteFileAtomic(p->ResultsPath() / "A.motion.json", ResultText(6, 3000));
    p->Save();
  }
  EXPECT_NE(ReadFileState(archive).Inode, inode) << "written whole beside the busy file";
  EXPECT_EQ(ViewWithLibzip(archive), ExpectedView(ExpectedContents(*p)));
}

// A file that an update left unfinished (bytes after the archive, past the
// reach of readers that look at its last 64 KiB) opens in the program as
// the archive it holds; the next save writes it whole, so every reader
// reads it again.
TEST(ProjectArchiveAppend, AnUnfinishedUpdateOpensAndTheNextSaveWritesTheArchiveWhole) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  Contents before;
  const fs::path archive = dir / "Unfinished.crnproj";
  {
    auto p = MakeProject("Unfinished", 1 << 20);
    p->SaveAs(archive);
    before = ExpectedContents(*p);
  }
  const uint64_t whole = fs::file_size(archive);
  {
    std::ofstream out(archive, std::ios::binary | std::ios::app);
    out << std::string("PK\x03\x04", 4) << IncompressibleBytes(200000, 77) << std::string(4, '\0');
  }
  EXPECT_EQ(ViewWithLibzip(archive), std::nullopt) << "the unfinished tail hides the archive from libzip";
  const std::string unfinished = ReadFileBytes(archive);
  auto p = TCRNProject::LoadFromFile(archive);
  Contents opened = ExpectedContents(*p);
  EXPECT_TRUE(opened == before) << "opened as the archive before the update";
  // The file as it is stays under a name of its own, and the log says where.
  const fs::path kept = UnfinishedSaveKeptName(archive);
  ASSERT_NE(kept, archive);
  EXPECT_EQ(kept.parent_path(), archive.parent_path());
  EXPECT_EQ(kept.filename().string().rfind("Unfinished (unfinished save ", 0), 0u) << kept;
  EXPECT_EQ(kept.extension(), ".crnproj");
  EXPECT_EQ(ReadFileState(kept).Inode, ReadFileState(archive).Inode) << "a second name, no copy";
  ASSERT_EQ(p->LoadWarnings().size(), 1u);
  EXPECT_EQ(p->LoadWarnings()[0], "\"" + archive.string() + "\" ends in " + ByteSizeText(unfinished.size() - whole) +
                                      " written by a save that did not finish; the project opened as it was last "
                                      "saved. The file as it stands is kept as \"" + kept.string() +
                                      "\". The kept file holds the project as it was last saved and the bytes that "
                                      "save wrote after it; it can be deleted once you have checked the project.");
  const uint64_t inode = ReadFileState(archive).Inode;
  p->Settings().GridCols = 7;
  p->Save();
  EXPECT_NE(ReadFileState(archive).Inode, inode) << "written whole";
  ExpectEveryReaderSees(archive, ExpectedContents(*p));
  EXPECT_TRUE(ReadFileBytes(kept) == unfinished) << "the kept file changed";
  // Opened itself, the kept file is not kept again, and says so; a save
  // to it keeps what it holds under the name it was kept from, numbered,
  // with one mark.
  const auto namesOfKept = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.Path()))
      if (ReadFileState(e.path()).Inode == ReadFileState(kept).Inode) names.insert(e.path().filename().string());
    return names;
  };
  auto again = TCRNProject::LoadFromFile(kept);
  EXPECT_EQ(namesOfKept(), std::set<std::string>{kept.filename().string()});
  ASSERT_EQ(again->LoadWarnings().size(), 1u);
  EXPECT_NE(again->LoadWarnings()[0].find("The file is itself a kept unfinished save and is not kept again. It holds "
                                          "the project as it was last saved"),
            std::string::npos)
      << again->LoadWarnings()[0];
  const fs::path keptAgain = UnfinishedSaveKeptName(kept);
  EXPECT_EQ(keptAgain.filename().string(), kept.stem().string().substr(0, kept.stem().string().size() - 1) +
                                               " 2).crnproj");
  again->Settings().GridCols = 9;
  again->Save();
  EXPECT_TRUE(ReadFileBytes(keptAgain) == unfinished) << "kept before the save replaced it";
  EXPECT_EQ(TCRNProject::LoadFromFile(kept)->Settings().GridCols, 9);
  for (const auto& e : fs::directory_iterator(dir.Path())) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(" (unfinished save "), name.rfind(" (unfinished save ")) << name;
  }
}

// Whatever opened it, a file that ends in an unfinished save is kept
// before a whole write replaces it: here read by the archive functions
// alone, which keep nothing on opening.
TEST(ProjectArchiveAppend, AWholeWriteKeepsAFileThatEndsInAnUnfinishedSave) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  const fs::path archive = dir / "Kept.crnproj";
  std::string index;
  {
    auto p = MakeProject("Kept", 64 << 10);
    p->SaveAs(archive);
    index = std::string(kUtf8Bom) + p->ToJsonText();
  }
  {
    std::ofstream out(archive, std::ios::binary | std::ios::app);
    out << std::string("PK\x03\x04", 4) << IncompressibleBytes(5000, 7);
  }
  const std::string unfinished = ReadFileBytes(archive);
  const fs::path workspace = dir / "workspace";
  fs::create_directories(workspace);
  ProjectArchiveRecord previous, next;
  ExtractProjectArchive(archive, workspace, previous);
  const fs::path kept = UnfinishedSaveKeptName(archive);
  EXPECT_FALSE(fs::exists(kept));
  SaveProjectArchive(workspace, index, archive, previous, next);
  EXPECT_EQ(DirectoryAtEnd(archive).End, fs::file_size(archive)) << "written whole";
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_TRUE(ReadFileBytes(kept) == unfinished);
}

// An update that fails part-way (a full disk) or is asked to stop leaves
// the file exactly the archive it was, bytes and modification time, so
// the project still knows it as its own: the next save updates it in place.
TEST(ProjectArchiveAppend, AFailedUpdateLeavesTheArchiveAsItWas) {
  UserFoldersInScratch folders;
  auto p = MakeProject("Failed", 1 << 20);
  p->Save();
  const fs::path archive = p->ProjectFileName();
  const std::string before = ReadFileBytes(archive);
  const FileState state = ReadFileState(archive);
  WriteFileAtomic(p->ResultsPath() / "A.motion.json", IncompressibleBytes(30000, 8));

  const auto expectAsBefore = [&](const std::string& AWhen) {
    SCOPED_TRACE(AWhen);
    const FileState now = ReadFileState(archive);
    EXPECT_EQ(now.Inode, state.Inode);
    EXPECT_EQ(now.ModifiedNs, state.ModifiedNs);
    EXPECT_TRUE(ReadFileBytes(archive) == before);
    EXPECT_TRUE(p->HasUnsavedChanges());
  };
  {
    const int64_t room = SetArchiveWriteRoom(static_cast<int64_t>(before.size()) + 10000);
    try {
      p->Save();
      ADD_FAILURE() << "saved on a full disk";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOSPC) << e.what();
    }
    SetArchiveWriteRoom(room);
  }
  expectAsBefore("after a full disk");

  TaskProgress stop;
  stop.RequestStop();
  std::shared_ptr<TCRNProjectArchiveSave> save = p->BeginArchiveSave(archive);
  save->Progress = &stop;
  save->Run();
  EXPECT_THROW(p->FinishArchiveSave(*save), ETaskCancelled);
  expectAsBefore("after a stop");

  p->Save();
  EXPECT_EQ(ReadFileState(archive).Inode, state.Inode) << "not updated in place";
  ExpectEveryReaderSees(archive, ExpectedContents(*p));
}

// Past 4 GiB the new directory's offset needs the ZIP64 end records: an
// update of an archive holding a clip of over 4 GiB (a hole, so it costs no
// disk) ends in them, and every reader lists the update.
TEST(ProjectArchiveAppend, ArchivesPastFourGiBEndInZip64Records) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  const uint64_t bigSize = (uint64_t{4} << 30) + 12345;
  const std::string clip = "Reports/export.mp4";
  const fs::path archive = dir / "Big.crnproj";
  MakeSparseZip64(archive, "{\"projectName\":\"Big\"}", clip, bigSize);
  const fs::path workspace = dir / "workspace";
  fs::create_directories(workspace / "Reports");
  fs::create_directories(workspace / "Results");
  { std::ofstream(workspace / clip, std::ios::binary); }
  fs::resize_file(workspace / clip, bigSize);
  const std::string result = ResultText(1, 4000);
  WriteFileAtomic(workspace / "Results" / "A.motion.json", result);

  ProjectArchiveRecord previous, next;
  RecordArchiveFile(previous, archive);
  previous.Entries[clip] = ReadFileState(workspace / clip);
  const std::string index =
      std::string(kUtf8Bom) + R"({"projectName":"Big","files":[{"fileId":"0A0B0C0D","sourceFileName":"/v/a.mp4",)"
                              R"("resultJsonFileName":"Results/A.motion.json"}]})";
  ASSERT_TRUE(AppendToProjectArchive(workspace, index, previous, next));
  EXPECT_TRUE(ArchiveFileUnchanged(next));

  const uint64_t size = fs::file_size(archive);
  const FileDescriptor fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  const std::optional<zipdir::Directory> directory = zipdir::ReadDirectoryAt(fd.Get(), size, size - 22);
  ASSERT_TRUE(directory);
  EXPECT_GT(directory->Offset, uint64_t{0xFFFFFFFF});
  EXPECT_EQ(directory->End - directory->EndRecordsOffset, 56u + 20u + 22u) << "ZIP64 end record, locator, end record";
  const std::set<std::string> names{"index.json", clip, "Results/A.motion.json"};
  const auto namesOf = [](const ZipView& AView) {
    std::set<std::string> listed;
    if (AView)
      for (const auto& entry : *AView) listed.insert(entry.first);
    return listed;
  };
  const ZipView python = ViewWithPython({archive}, 1 << 20).at(0);
  ASSERT_TRUE(python);
  EXPECT_EQ(namesOf(python), names);
  EXPECT_EQ(python->at("index.json"), Crc32Of(index));
  EXPECT_EQ(python->at("Results/A.motion.json"), Crc32Of(result));
  EXPECT_EQ(namesOf(ViewWithUnzip(archive, false)), names);
  EXPECT_EQ(namesOf(ViewWithBsdtar(archive, false)), names);
  int code = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(zip_get_num_entries(z, 0), 3);
  zip_stat_t st;
  ASSERT_EQ(zip_stat(z, clip.c_str(), 0, &st), 0);
  EXPECT_EQ(st.size, bigSize);
  zip_discard(z);
}

namespace {

// One state of the file a crash could leave, and whether the new end
// record reached the disk in it.
struct CrashState {
  std::string Label;
  std::string Bytes;
  bool Committed = false;
};

std::string Applied(std::string AFile, const ArchiveAppendStep& AWrite) {
  const size_t end = static_cast<size_t>(AWrite.Offset) + AWrite.Bytes.size();
  if (AFile.size() < end) AFile.resize(end, '\0');
  AFile.replace(static_cast<size_t>(AWrite.Offset), AWrite.Bytes.size(), AWrite.Bytes);
  return AFile;
}

// What the recorded steps can leave after a crash: between two flushes
// (fdatasync) the file may end after any byte of what was written since the
// last one (a prefix: the unwritten rest of a hole reads as zeros), or hold
// any one of those writes without the others, or all but one; what a flush
// finished is on the disk. ANewEnd is where the new end record lies.
std::vector<CrashState> CrashStates(const std::string& AOld, const std::vector<ArchiveAppendStep>& ASteps,
                                    uint64_t ANewEnd) {
  std::vector<CrashState> states;
  std::string durable = AOld;
  std::vector<ArchiveAppendStep> pending;
  const auto committed = [ANewEnd](const std::string& AFile) { return AFile.size() >= ANewEnd + 22; };
  const auto flush = [&]() {
    std::string target = durable;
    for (const ArchiveAppendStep& w : pending) target = Applied(target, w);
    std::set<uint64_t> cuts;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const ArchiveAppendStep& w : pending) {
      for (uint64_t at = w.Offset; at <= w.Offset + w.Bytes.size(); ++at) cuts.insert(at);
      ranges.emplace_back(w.Offset, w.Offset + w.Bytes.size());
    }
    std::sort(ranges.begin(), ranges.end());
    uint64_t covered = durable.size();
    for (const auto& [from, to] : ranges) {
      if (from > covered + 1) cuts.insert({covered + 1, (covered + from) / 2, from - 1});  // inside a hole
      covered = std::max(covered, to);
    }
    for (uint64_t cut : cuts)
      if (cut >= durable.size() && cut <= target.size())
        states.push_back({"prefix " + std::to_string(cut), target.substr(0, cut)});
    for (size_t i = 0; pending.size() > 1 && i < pending.size(); ++i) {
      std::string alone = durable, allBut = durable;
      for (size_t j = 0; j < pending.size(); ++j) {
        std::string& into = j == i ? alone : allBut;
        into = Applied(into, pending[j]);
      }
      states.push_back({"write " + std::to_string(i) + " alone", alone});
      states.push_back({"all writes but " + std::to_string(i), allBut});
    }
    durable = target;
    pending.clear();
  };
  for (const ArchiveAppendStep& step : ASteps) {
    if (step.What == ArchiveAppendStep::Kind::Write) pending.push_back(step);
    else if (step.What == ArchiveAppendStep::Kind::Sync) flush();
  }
  flush();
  for (CrashState& state : states) state.Committed = committed(state.Bytes);
  return states;
}

}  // namespace

// Replays an update in place with every state a crash can leave of it. The
// program opens each as the archive before the update, until the new end
// record is on the disk, and as the new one from then on. libzip and
// Python's zipfile (on every state), unzip and bsdtar (on the states at the
// edges of each write, and at every 257th state) read each as the old or
// the new archive or refuse it; bsdtar, which looks for the end record in
// the last 16 KiB only, otherwise reads the entries one after another from
// the start of the file, which gives what the archive held when it was last
// written whole. The counts of what each made of the states are printed.
TEST(ProjectArchiveAppend, EveryStateACrashCanLeaveOpensAsTheOldOrTheNewArchive) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  auto p = MakeProject("Crash", 512 << 10);
  p->Save();
  const fs::path archive = p->ProjectFileName();
  const uint64_t inode = ReadFileState(archive).Inode;
  // Read from the start, entry after entry (as bsdtar does when it finds no
  // end record), the file holds what it held when it was last written whole.
  const ZipView wholeView = ExpectedView(ExpectedContents(*p));
  // The archive before is one updated in place already.
  WriteFileAtomic(p->ResultsPath() / "B.motion.json", ResultText(41, 3000));
  p->Save();
  ASSERT_EQ(ReadFileState(archive).Inode, inode) << "not updated in place";
  const std::string oldBytes = ReadFileBytes(archive);
  const Contents oldContents = ExpectedContents(*p);
  WriteFileAtomic(p->ResultsPath() / "A.motion.json", ResultText(42, 3000));
  p->Settings().GridRows = 7;
  std::vector<ArchiveAppendStep> steps;
  {
    AppendRecorder recorder;
    p->Save();
    steps = recorder.Steps;
  }
  ASSERT_EQ(ReadFileState(archive).Inode, inode) << "not updated in place";
  const std::string newBytes = ReadFileBytes(archive);
  const Contents newContents = ExpectedContents(*p);
  ASSERT_NE(oldContents, newContents);

  // What the update does: it writes only past the old end, and the end
  // record last, alone, between two flushes.
  ASSERT_GE(steps.size(), 4u);
  EXPECT_EQ(steps.back().What, ArchiveAppendStep::Kind::Sync);
  const ArchiveAppendStep& endRecord = steps[steps.size() - 2];
  EXPECT_EQ(endRecord.What, ArchiveAppendStep::Kind::Write);
  EXPECT_EQ(endRecord.Bytes.size(), 22u);
  EXPECT_EQ(endRecord.Offset + 22, newBytes.size());
  EXPECT_EQ(steps[steps.size() - 3].What, ArchiveAppendStep::Kind::Sync);
  for (const ArchiveAppendStep& s : steps) {
    if (s.What == ArchiveAppendStep::Kind::Write) {
      EXPECT_GE(s.Offset, oldBytes.size());
    }
  }

  const std::vector<CrashState> states = CrashStates(oldBytes, steps, endRecord.Offset);
  ASSERT_EQ(states.back().Bytes, newBytes);
  const ZipView oldView = ExpectedView(oldContents), newView = ExpectedView(newContents);
  std::map<std::string, std::map<std::string, int>> tally;  // tool, what it read: how many states
  const auto count = [&](const std::string& ATool, const ZipView& AView, const ZipView& AOld, const ZipView& ANew,
                         const std::string& ALabel) {
    const std::string read = !AView                ? "refused"
                             : AView == AOld       ? "old"
                             : AView == ANew       ? "new"
                             : AView == wholeView  ? "as last written whole"
                                                   : "other";
    ++tally[ATool][read];
    EXPECT_NE(read, "other") << ATool << " read neither archive from " << ALabel;
    if (ATool != "bsdtar") {
      EXPECT_NE(read, "as last written whole") << ATool << " read stale entries from " << ALabel;
    }
  };
  const fs::path statesFolder = dir / "states";
  fs::create_directories(statesFolder);
  constexpr size_t kBatch = 200;
  for (size_t from = 0; from < states.size(); from += kBatch) {
    std::vector<fs::path> files;
    for (size_t i = from; i < std::min(states.size(), from + kBatch); ++i) {
      const fs::path file = statesFolder / (std::to_string(i) + ".crnproj");
      std::ofstream(file, std::ios::binary) << states[i].Bytes;
      files.push_back(file);
    }
    const std::vector<ZipView> python = ViewWithPython(files);
    for (size_t k = 0; k < files.size(); ++k) {
      const CrashState& state = states[from + k];
      SCOPED_TRACE(state.Label);
      const std::optional<Contents> opened = OpenedContents(files[k], dir / "opened");
      const std::string read = !opened                   ? "refused"
                               : *opened == oldContents ? "old"
                               : *opened == newContents ? "new"
                                                        : "other";
      EXPECT_EQ(read, state.Committed ? "new" : "old") << "what the program opened";
      ++tally["this program"][read];
      count("libzip", ViewWithLibzip(files[k]), oldView, newView, state.Label);
      if (k < python.size()) count("Python zipfile", python[k], oldView, newView, state.Label);
      const uint64_t size = state.Bytes.size();
      const auto near = [size](uint64_t AAt) { return size + 1 >= AAt && size <= AAt + 1; };
      const bool edge = state.Label.rfind("prefix ", 0) != 0 || (from + k) % 257 == 0 ||
                        std::any_of(steps.begin(), steps.end(), [&](const ArchiveAppendStep& s) {
                          return s.What == ArchiveAppendStep::Kind::Write &&
                                 (near(s.Offset) || near(s.Offset + s.Bytes.size()));
                        });
      if (edge) {
        count("unzip -t", ViewWithUnzip(files[k]), oldView, newView, state.Label);
        count("bsdtar", ViewWithBsdtar(files[k]), oldView, newView, state.Label);
      }
    }
    for (const fs::path& file : files) fs::remove(file);
  }
  // The program itself, start to end, on the last state before the commit
  // and the first after it.
  for (const bool committed : {false, true}) {
    const auto state = std::find_if(states.rbegin(), states.rend(),
                                    [&](const CrashState& s) { return s.Committed == committed; });
    ASSERT_NE(state, states.rend());
    const fs::path file = dir / "whole.crnproj";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << state->Bytes;
    auto opened = TCRNProject::LoadFromFile(file);
    Contents contents = ExpectedContents(*opened);
    contents.erase("index.json");
    Contents expected = committed ? newContents : oldContents;
    expected.erase("index.json");
    EXPECT_TRUE(contents == expected) << state->Label;
  }
  std::string table = "States a crash can leave: " + std::to_string(states.size()) + "\n";
  for (const auto& [tool, reads] : tally) {
    table += "  " + tool + ":";
    for (const auto& [read, n] : reads) table += " " + read + " " + std::to_string(n);
    table += "\n";
  }
  std::printf("%s", table.c_str());
}

namespace {

// Puts ABytes back as the file's content, with its modification time: the
// file the record names again, as it recorded it.
void PutBack(const fs::path& AFile, const std::string& ABytes, int64_t AModifiedNs) {
  {
    std::ofstream out(AFile, std::ios::binary | std::ios::trunc);
    out << ABytes;
  }
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(AModifiedNs / 1000000000), static_cast<long>(AModifiedNs % 1000000000)}};
  ::utimensat(AT_FDCWD, AFile.c_str(), times, 0);
}

// The data of an export made from a recording that carries, one after the
// other, bytes shaped as directories and end records, each made for the
// place AAt where the data lies in the file and of ASize in all:
// - the update's own directory as far as it can be known beforehand (its
//   index record, with another stamp, and the records it keeps), first, so
//   that a hole a lost header leaves leads straight to it;
// - the archive before without its results;
// - a project nobody saved, "FAKE-FROM-PAYLOAD", of an index of its own;
// - the same with a file whose name leads outside.
std::string ExportHoldingDirectories(uint64_t AAt, size_t ASize, const zipdir::Directory& AOld,
                                     std::string AIndexRecord) {
  std::string payload;
  const auto here = [&] { return AAt + payload.size(); };
  const std::string stampField("\x43\x53\x10\x00", 4);
  if (const size_t stamp = AIndexRecord.find(stampField); stamp != std::string::npos)
    AIndexRecord.replace(stamp + 4, 16, IncompressibleBytes(16, 77));
  std::vector<std::string> update = {AIndexRecord}, withoutResults;
  for (const zipdir::CentralRecord& r : AOld.Records) {
    if (r.Name != "index.json") update.push_back(r.Bytes);
    if (r.Name.rfind("Results/", 0) != 0) withoutResults.push_back(r.Bytes);
  }
  payload += DirectoryAt(update, here());
  payload += DirectoryAt(withoutResults, here());
  const std::string fake = std::string(kUtf8Bom) +
                           R"({"formatVersion":2,"projectName":"FAKE-FROM-PAYLOAD","files":[{"fileId":"FA4EFA4E",)"
                           R"("sourceFileName":"/nowhere/FAKE-FROM-PAYLOAD.mp4","displayName":"FAKE-FROM-PAYLOAD"}]})";
  const HandEntry index = StoredEntry("index.json", fake, here());
  payload += index.Local;
  payload += DirectoryAt({index.Record}, here());
  const HandEntry index2 = StoredEntry("index.json", fake, here());
  payload += index2.Local;
  const HandEntry outside = StoredEntry("../outside.txt", "outside", here());
  payload += outside.Local;
  payload += DirectoryAt({index2.Record, outside.Record}, here());
  return payload + IncompressibleBytes(ASize - std::min(ASize, payload.size()), 78);
}

}  // namespace

// The update in place replayed with every state a crash can leave of it,
// when the update stores an export whose bytes hold directories and end
// records made for where they land (see ExportHoldingDirectories): the
// program opens each state as the archive before the update until the
// update's end record is on the disk, and as the update from then on,
// never a directory the export holds. The state before the commit opens in
// the program as the project it was, keeps the file as it is under a name
// of its own and says where; the next save writes the archive whole
// beside it.
TEST(ProjectArchiveAppend, AnExportHoldingDirectoriesNeverOpensInTheirPlace) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  auto p = MakeProject("Crafted", 256 << 10);
  p->Save();
  const fs::path archive = dir / "Crafted.crnproj";
  fs::copy_file(p->ProjectFileName(), archive);
  p->Settings().GridRows = 7;
  const std::string index = std::string(kUtf8Bom) + p->ToJsonText();
  p.reset();

  const std::string oldBytes = ReadFileBytes(archive);
  const zipdir::Directory oldDirectory = DirectoryAtEnd(archive);
  const std::optional<Contents> oldContents = OpenedContents(archive, dir / "opened");
  ASSERT_TRUE(oldContents);
  const fs::path workspace = dir / "workspace";
  ProjectArchiveRecord previous, next;
  fs::create_directories(workspace);
  ExtractProjectArchive(archive, workspace, previous);

  // Where the export's data lands: found by an update with stand-in bytes
  // of its size, which is then undone.
  const std::string exportName = "Reports/export-2.mp4";
  constexpr size_t kExportSize = 3000;
  WriteFileAtomic(workspace / exportName, std::string(kExportSize, 'x'));
  ASSERT_TRUE(AppendToProjectArchive(workspace, index, previous, next));
  const auto placeOf = [&](const zipdir::Directory& ADirectory) {
    for (const zipdir::CentralRecord& r : ADirectory.Records)
      if (r.Name == exportName) return r.LocalOffset + zipdir::kLocalHeaderSize + r.Name.size();
    return uint64_t{0};
  };
  const zipdir::Directory trial = DirectoryAtEnd(archive);
  const uint64_t exportAt = placeOf(trial);
  ASSERT_GT(exportAt, oldBytes.size());
  std::string indexRecord;
  for (const zipdir::CentralRecord& r : trial.Records)
    if (r.Name == "index.json") indexRecord = r.Bytes;
  PutBack(archive, oldBytes, previous.ArchiveState.ModifiedNs);
  ASSERT_TRUE(ArchiveFileUnchanged(previous));

  const std::string payload = ExportHoldingDirectories(exportAt, kExportSize, oldDirectory, indexRecord);
  WriteFileAtomic(workspace / exportName, payload);
  std::vector<ArchiveAppendStep> steps;
  {
    AppendRecorder recorder;
    ASSERT_TRUE(AppendToProjectArchive(workspace, index, previous, next));
    steps = recorder.Steps;
  }
  const std::string newBytes = ReadFileBytes(archive);
  ASSERT_EQ(placeOf(DirectoryAtEnd(archive)), exportAt) << "laid out unlike the trial";
  const std::optional<Contents> newContents = OpenedContents(archive, dir / "opened");
  ASSERT_TRUE(newContents);
  ASSERT_EQ(newContents->count(exportName), 1u);
  EXPECT_TRUE(newContents->at(exportName) == payload);

  const ArchiveAppendStep& endRecord = steps[steps.size() - 2];
  ASSERT_EQ(endRecord.Bytes.size(), zipdir::kEndRecordSize);
  const std::vector<CrashState> states = CrashStates(oldBytes, steps, endRecord.Offset);
  ASSERT_EQ(states.back().Bytes, newBytes);
  std::map<std::string, int> tally;
  // Every state starts with the archive before: only what follows it is
  // written for each.
  const fs::path stateFile = dir / "state.crnproj";
  { std::ofstream(stateFile, std::ios::binary | std::ios::trunc) << oldBytes; }
  for (const CrashState& state : states) {
    SCOPED_TRACE(state.Label);
    ASSERT_EQ(state.Bytes.compare(0, oldBytes.size(), oldBytes), 0);
    {
      const FileDescriptor fd(::open(stateFile.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_EQ(::ftruncate(fd.Get(), static_cast<off_t>(oldBytes.size())), 0);
      const std::string_view tail = std::string_view(state.Bytes).substr(oldBytes.size());
      ASSERT_TRUE(WriteArchiveBytes(fd.Get(), tail.data(), tail.size(), oldBytes.size()));
    }
    const std::optional<Contents> opened = OpenedContents(stateFile, dir / "opened");
    const std::string read = !opened                                         ? "refused"
                             : *opened == *oldContents                       ? "old"
                             : *opened == *newContents                       ? "new"
                             : opened->count("index.json") &&
                                     opened->at("index.json").find("FAKE-FROM-PAYLOAD") != std::string::npos
                                 ? "the project nobody saved"
                                 : "other";
    EXPECT_EQ(read, state.Committed ? "new" : "old");
    ++tally[read];
  }

  // In the program: the last state before the commit opens as the project
  // before, and the file is kept as it is; a change then writes the
  // archive whole and leaves the kept file as it was.
  const auto last = std::find_if(states.rbegin(), states.rend(), [](const CrashState& s) { return !s.Committed; });
  ASSERT_NE(last, states.rend());
  const fs::path crashed = dir / "crashed" / "Crafted.crnproj";
  fs::create_directories(crashed.parent_path());
  { std::ofstream(crashed, std::ios::binary) << last->Bytes; }
  {
    auto opened = TCRNProject::LoadFromFile(crashed);
    EXPECT_EQ(opened->Settings().GridRows, 9) << "the project before the update";
    const fs::path kept = UnfinishedSaveKeptName(crashed);
    EXPECT_NE(kept, crashed);
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_TRUE(ReadFileBytes(kept) == last->Bytes);
    ASSERT_FALSE(opened->LoadWarnings().empty());
    EXPECT_NE(opened->LoadWarnings().back().find(kept.string()), std::string::npos) << opened->LoadWarnings().back();
    opened->Settings().GridRows = 5;
    opened->Save();
    EXPECT_TRUE(ReadFileBytes(kept) == last->Bytes) << "the kept file changed";
    EXPECT_EQ(DirectoryAtEnd(crashed).End, fs::file_size(crashed)) << "written whole";
  }
  EXPECT_EQ(TCRNProject::LoadFromFile(crashed)->Settings().GridRows, 5);
  std::string table = "States a crash can leave of an update storing an export that holds directories: " +
                      std::to_string(states.size()) + "\n  this program:";
  for (const auto& [read, n] : tally) table += " " + read + " " + std::to_string(n);
  std::printf("%s\n", table.c_str());
}

// Archives that earlier versions wrote carry no save stamp: written whole,
// and updated in place by them (entries, a hole and a directory, none
// stamped). Both open as they were written; the next save writes the
// archive whole, stamped, and the save after it updates it in place.
TEST(ProjectArchiveAppend, ArchivesOfEarlierVersionsOpenAndTheNextSaveWritesThemWholeOnce) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  const std::string resultName = "Results/A.motion.json";
  auto source = TCRNProject::CreateNew("Earlier");
  NameResult(*source, resultName);
  source->Settings().GridRows = 7;
  const std::string firstIndex = std::string(kUtf8Bom) + source->ToJsonText();
  source->Settings().GridRows = 8;
  const std::string secondIndex = std::string(kUtf8Bom) + source->ToJsonText();
  source.reset();
  const std::string first = ResultText(3, 4000), second = ResultText(4, 4000);
  const fs::path whole = dir / "Whole.crnproj", updated = dir / "Updated.crnproj";
  MakeZip(whole, {{"index.json", firstIndex},
                  {resultName, first},
                  {"Reports/events.mp4", IncompressibleBytes(300 << 10, 5)}});
  std::vector<std::string> kept;
  for (const std::string& r : RecordsOf(ReadFileBytes(whole), true))
    if (r.find(resultName) == std::string::npos) kept.push_back(r);
  std::ofstream(updated, std::ios::binary)
      << Appended(ReadFileBytes(whole), {{{"index.json", secondIndex}, {resultName, second}}, kept, "", ""});
  ASSERT_FALSE(DirectoryAtEnd(whole).Stamped());

  const struct {
    fs::path File;
    int32_t Rows;
    const std::string& Result;
  } cases[] = {{whole, 7, first}, {updated, 8, second}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File.filename().string());
    auto p = TCRNProject::LoadFromFile(c.File);
    EXPECT_EQ(p->Settings().GridRows, c.Rows);
    EXPECT_TRUE(WorkspaceBytes(p->ProjectRoot() / resultName) == c.Result);
    EXPECT_TRUE(p->LoadWarnings().empty());
    const uint64_t inode = ReadFileState(c.File).Inode;
    p->Settings().GridCols = 12;
    p->Save();
    EXPECT_NE(ReadFileState(c.File).Inode, inode) << "written whole";
    EXPECT_TRUE(DirectoryAtEnd(c.File).Stamped());
    const uint64_t stamped = ReadFileState(c.File).Inode;
    p->Settings().GridCols = 13;
    p->Save();
    EXPECT_EQ(ReadFileState(c.File).Inode, stamped) << "updated in place";
    ExpectEveryReaderSees(c.File, ExpectedContents(*p));
  }
}

namespace {

// Copies of a project file that another tool made, copying each entry's
// extra field, and with it the save stamp of the index's record.
// Python's zipfile writing to a stream: each entry followed by a data
// descriptor, sizes 0 in its local header.
void CopyAsStream(const fs::path& AFrom, const fs::path& ATo) {
  int code = 0;
  const std::string out = RunCommand(
      "/usr/bin/python3 -c \"import sys, zipfile\nclass W:\n  def __init__(s, f): s.f = f\n"
      "  def write(s, b): return s.f.write(b)\n  def flush(s): s.f.flush()\n"
      "with zipfile.ZipFile(sys.argv[1]) as src, open(sys.argv[2], 'wb') as f, zipfile.ZipFile(W(f), 'w') as z:\n"
      "  for i in src.infolist(): z.writestr(i, src.read(i))\" " +
          Quoted(AFrom) + " " + Quoted(ATo) + " 2>&1",
      code);
  ASSERT_EQ(code, 0) << out;
  ASSERT_EQ(ReadFileBytes(ATo)[6] & 8, 8) << "written with data descriptors";
}

// A self-extracting copy: a program before the archive, its offsets fixed
// up by zip -A.
void CopyAsSelfExtracting(const fs::path& AFrom, const fs::path& ATo) {
  std::string prefix = "#!/bin/sh\necho 'a self-extracting project'\nexit 0\n";
  prefix += IncompressibleBytes(4096 - prefix.size(), 31);
  std::ofstream(ATo, std::ios::binary | std::ios::trunc) << prefix << ReadFileBytes(AFrom);
  int code = 0;
  const std::string out = RunCommand("zip -A -q " + Quoted(ATo) + " 2>&1", code);
  ASSERT_EQ(code, 0) << out;
}

std::optional<zipdir::LocatedArchive> Locate(const fs::path& AFile) {
  const FileDescriptor fd(::open(AFile.c_str(), O_RDONLY | O_CLOEXEC));
  return zipdir::LocateArchive(fd.Get(), fs::file_size(AFile));
}

}  // namespace

// A copy that carries the save stamp but that the walk cannot read from
// its first byte (data descriptors, or a program before the archive) opens
// by the end record that ends it. Its first save writes it whole: nothing
// is written into the copy, so a crash leaves it as it was. From then on
// the file is one the walk reads, and saves update it in place: every
// state a crash in such an update leaves (a cut before its end record,
// inside its new directory, ...) opens as the archive before or after it.
// The counts of what the program made of the states are printed.
TEST(ProjectArchiveAppend, ACopyAnotherToolMadeIsWrittenWholeOnceThenUpdatedInPlace) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  auto source = MakeProject("Copied", 1 << 20);
  source->Save();
  ASSERT_TRUE(DirectoryAtEnd(source->ProjectFileName()).Stamped());
  const struct {
    const char* What;
    void (*Copy)(const fs::path&, const fs::path&);
  } copies[] = {{"stream", CopyAsStream}, {"self-extracting", CopyAsSelfExtracting}};
  for (const auto& c : copies) {
    SCOPED_TRACE(c.What);
    const fs::path file = dir / (std::string(c.What) + ".crnproj");
    c.Copy(source->ProjectFileName(), file);
    if (::testing::Test::HasFatalFailure()) return;
    const std::optional<zipdir::LocatedArchive> copy = Locate(file);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->Dir.Stamped()) << "the copy carries the save stamp";
    EXPECT_FALSE(copy->FoundByWalk);

    auto p = TCRNProject::LoadFromFile(file);
    EXPECT_TRUE(p->LoadWarnings().empty());
    for (int save = 1; save <= 3; ++save) {
      SCOPED_TRACE("save " + std::to_string(save));
      const std::string before = ReadFileBytes(file);
      const std::optional<Contents> old = OpenedContents(file, dir / "opened");
      ASSERT_TRUE(old);
      const uint64_t inode = ReadFileState(file).Inode;
      p->Settings().GridRows = 10 + save;
      WriteFileAtomic(p->ResultsPath() / "A.motion.json", ResultText(50 + save, 3000));
      std::vector<ArchiveAppendStep> steps;
      {
        AppendRecorder recorder;
        p->Save();
        steps = recorder.Steps;
      }
      const std::optional<Contents> saved = OpenedContents(file, dir / "opened");
      ASSERT_TRUE(saved);
      EXPECT_TRUE(*saved == ExpectedContents(*p));
      if (save == 1) {
        EXPECT_TRUE(steps.empty()) << "the copy was updated in place";
        EXPECT_NE(ReadFileState(file).Inode, inode) << "written whole";
      } else {
        EXPECT_FALSE(steps.empty()) << "written whole again";
        EXPECT_EQ(ReadFileState(file).Inode, inode) << "written whole again";
      }
      const std::optional<zipdir::LocatedArchive> now = Locate(file);
      ASSERT_TRUE(now);
      EXPECT_TRUE(now->FoundByWalk);
      // One update replayed; the cuts inside its new directory and at the
      // edges of its writes all, of the others every 61st.
      if (steps.size() < 4 || save == 3) continue;
      const std::vector<CrashState> states = CrashStates(before, steps, steps[steps.size() - 2].Offset);
      ASSERT_EQ(steps[steps.size() - 4].What, ArchiveAppendStep::Kind::Write);
      const uint64_t directoryAt = steps[steps.size() - 4].Offset;
      std::map<std::string, int> tally;
      const fs::path state = dir / "state.crnproj";
      for (size_t i = 0; i < states.size(); ++i) {
        const CrashState& s = states[i];
        const uint64_t size = s.Bytes.size();
        const bool edge = std::any_of(steps.begin(), steps.end(), [size](const ArchiveAppendStep& w) {
          return w.What == ArchiveAppendStep::Kind::Write &&
                 ((size + 1 >= w.Offset && size <= w.Offset + 1) ||
                  (size + 1 >= w.Offset + w.Bytes.size() && size <= w.Offset + w.Bytes.size() + 1));
        });
        if (s.Label.rfind("prefix ", 0) == 0 && size + 1 < directoryAt && !edge && i % 61 != 0) continue;
        std::ofstream(state, std::ios::binary | std::ios::trunc) << s.Bytes;
        const std::optional<Contents> opened = OpenedContents(state, dir / "opened");
        const std::string read = !opened ? "refused" : *opened == *old ? "old" : *opened == *saved ? "new" : "other";
        ++tally[read];
        EXPECT_EQ(read, s.Committed ? "new" : "old") << s.Label;
      }
      int tried = 0;
      for (const auto& [read, n] : tally) tried += n;
      std::string line = std::string(c.What) + ", save " + std::to_string(save) + ": " + std::to_string(tried) +
                         " of the " + std::to_string(states.size()) + " states a crash can leave opened as:";
      for (const auto& [read, n] : tally) line += " " + read + " " + std::to_string(n);
      std::printf("%s\n", line.c_str());
    }
  }
}

}  // namespace crn::test
