// What an archive may hold: no more files and folders than a project of the
// videos of its index has, an index and results of a size real ones can
// have, and entries whose data matches their headers. Every refusal comes
// before anything is written, names its cause and leaves no workspace.
#include <gtest/gtest.h>
#include <zip.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "motion/QZMotionResultFile.h"
#include "platform/ConvertError.h"
#include "platform/Folders.h"
#include "platform/Json.h"
#include "platform/Numbers.h"
#include "platform/TextFiles.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNProjectModel.h"
#include "project/storage/ArchivedEntries.h"
#include "project/storage/CRNProjectArchive.h"
#include "tests/project/ProjectTestSupport.h"
#include "tests/project/storage/ArchiveTestSupport.h"
#include "project/CRNDamagedParts.h"

namespace fs = std::filesystem;
using namespace crn;
using test::ExpectInvalidArchive;
using test::MakeZip;
using test::ZipEntry;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// An index listing AVideos videos as the program writes them.
std::string IndexWithVideos(int AVideos) {
  json::Writer w;
  w.StartObject();
  w.Member("projectName", "Limits");
  w.Key("files");
  w.StartArray();
  for (int i = 0; i < AVideos; ++i) {
    TCRNProjectFile file;
    file.FileId = Format("%08X", i);
    file.SourceFileName = Format("/videos/camera-1/clip-%04d.mp4", i);
    // A fixed time, so the compressed bytes (and what damaging them does)
    // are the same on every run.
    file.AddedAtUtc = "2026-01-01T00:00:00Z";
    file.ToJson(w);
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

// The index first, then ACount empty files named by AName.
std::vector<ZipEntry> IndexAndEmptyFiles(const std::string& AIndex, int ACount,
                                         const std::function<std::string(int)>& AName) {
  std::vector<ZipEntry> entries = {{"index.json", AIndex}};
  for (int i = 0; i < ACount; ++i) entries.push_back({AName(i), ""});
  return entries;
}

// Extraction into an empty folder fails with AMessage and writes nothing;
// opening the archive as a project fails the same way.
void ExpectRefusedBeforeWriting(const fs::path& AArchive, const std::string& AMessage, bool AStartsWith = false) {
  test::ScratchDir target;
  ProjectArchiveRecord record;
  try {
    ExtractProjectArchive(AArchive, target.Path(), record);
    ADD_FAILURE() << AArchive << " extracted";
  } catch (const EConvertError& e) {
    if (AStartsWith) EXPECT_EQ(std::string(e.what()).rfind(AMessage, 0), 0u) << e.what();
    else EXPECT_EQ(e.what(), AMessage);
  }
  EXPECT_EQ(test::CountEntries(target.Path()), 0u) << "something was written";
  ExpectInvalidArchive(AArchive, AMessage, AStartsWith);
}

struct HeaderField {
  size_t Local, Central;  // offsets in the local header and the central directory record
};
constexpr HeaderField kCrcField{14, 16};
constexpr HeaderField kCompressedSizeField{18, 20};
constexpr HeaderField kSizeField{22, 24};

uint32_t ReadLittleEndian32(const std::string& ABytes, size_t AAt) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(ABytes[AAt + static_cast<size_t>(i)]);
  return value;
}

void WriteLittleEndian32(std::string& ABytes, size_t AAt, uint32_t AValue) {
  for (size_t i = 0; i < 4; ++i) ABytes[AAt + i] = static_cast<char>((AValue >> (8 * i)) & 0xFF);
}

// Where the records of entry AName start: its local header and its central
// directory record.
std::pair<size_t, size_t> EntryRecords(const std::string& ABytes, const std::string& AName) {
  auto find = [&](const char* signature, size_t nameLengthAt, size_t nameAt) {
    for (size_t at = ABytes.find(signature, 0, 4); at != std::string::npos; at = ABytes.find(signature, at + 4, 4)) {
      const size_t length = static_cast<unsigned char>(ABytes[at + nameLengthAt]) |
                            static_cast<size_t>(static_cast<unsigned char>(ABytes[at + nameLengthAt + 1])) << 8;
      if (ABytes.compare(at + nameAt, length, AName) == 0 && length == AName.size()) return at;
    }
    ADD_FAILURE() << AName << " not found";
    return std::string::npos;
  };
  return {find("PK\x03\x04", 26, 30), find("PK\x01\x02", 28, 46)};
}

// Rewrites one header field of one entry, in both of its records.
void PatchEntryField(const fs::path& AFile, const std::string& AName, HeaderField AField,
                     const std::function<uint32_t(uint32_t)>& AChange) {
  std::string bytes = ReadFileBytes(AFile);
  const auto [local, central] = EntryRecords(bytes, AName);
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(central, std::string::npos);
  WriteLittleEndian32(bytes, local + AField.Local, AChange(ReadLittleEndian32(bytes, local + AField.Local)));
  WriteLittleEndian32(bytes, central + AField.Central, AChange(ReadLittleEndian32(bytes, central + AField.Central)));
  WriteFileAtomic(AFile, bytes);
}

// Turns a few bytes in the middle of the entry's compressed data.
void DamageEntryData(const fs::path& AFile, const std::string& AName) {
  std::string bytes = ReadFileBytes(AFile);
  const size_t local = EntryRecords(bytes, AName).first;
  ASSERT_NE(local, std::string::npos);
  const size_t data = local + 30 + AName.size() + ReadLittleEndian32(bytes, local + 28) % 0x10000;
  const size_t middle = data + ReadLittleEndian32(bytes, local + kCompressedSizeField.Local) / 2;
  for (size_t i = 0; i < 8; ++i) bytes[middle + i] = static_cast<char>(~bytes[middle + i]);
  WriteFileAtomic(AFile, bytes);
}

}  // namespace

// The bound on files and folders grows with the videos the index lists; a
// list padded with empty objects raises it no further than its bytes could
// hold real videos. The issue's kind of archive, each empty entry in a folder
// of its own, is refused as soon as its folders pass the bound.
TEST(ProjectArchiveLimits, EntriesBeyondWhatTheVideosHoldAreRefusedBeforeWriting) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  ASSERT_EQ(ProjectArchiveItemLimit(0), 8192u);
  ASSERT_EQ(ProjectArchiveItemLimit(10), 8192u + 320u);
  const std::string noVideos = R"({"projectName":"Many"})";
  std::string emptyObjects = R"({"files":[{})";
  for (int i = 1; i < 10; ++i) emptyObjects += ",{}";
  emptyObjects += "]}";
  // Padding: objects as long as a real video's that are none.
  std::string padding = R"({"files":[)";
  for (int i = 0; i < 100; ++i) padding += (i ? "," : "") + std::string(R"({"note":")") + std::string(508, 'x') + "\"}";
  padding += "]}";
  const auto flat = [](int i) { return "Cache/f" + std::to_string(i); };
  const auto ownFolder = [](int i) { return "Cache/d" + std::to_string(i) + "/e"; };
  struct Case {
    const char* what;
    std::string index;
    int files;
    std::function<std::string(int)> name;
    std::string refusal;  // empty: it opens
  } cases[] = {
      {"one entry past the bound", noVideos, 8192, flat,
       "Invalid Corvanel project archive: it holds 8193 entries, far more than a project of 0 video(s) holds (at "
       "most 8192)."},
      {"each entry in a folder of its own", noVideos, 4200, ownFolder,
       "Invalid Corvanel project archive: its entries would make 8194 files and folders, far more than a project of "
       "0 video(s) holds (at most 8192)."},
      {"ten empty objects for videos", emptyObjects, 8300, flat,
       "Invalid Corvanel project archive: it holds 8301 entries, far more than a project of 0 video(s) holds (at "
       "most 8192)."},
      {"a hundred objects of 520 bytes that are no videos", padding, 9000, flat,
       "Invalid Corvanel project archive: it holds 9001 entries, far more than a project of 0 video(s) holds (at "
       "most 8192)."},
      {"ten videos of the index", IndexWithVideos(10), 8300, flat, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path archive = dir / "many.crnproj";
    MakeZip(archive, IndexAndEmptyFiles(c.index, c.files, c.name));
    if (!c.refusal.empty()) {
      ExpectRefusedBeforeWriting(archive, c.refusal);
      continue;
    }
    auto p = TCRNProject::LoadFromFile(archive);
    EXPECT_EQ(p->Files().size(), 10u);
    // The cache stays in the archive until something reads it.
    EXPECT_EQ(test::CountEntries(p->CachePath()), 0u);
    EXPECT_TRUE(TakeWorkspaceFile(p->CachePath() / "f8299"));
    EXPECT_EQ(test::CountEntries(p->CachePath()), 1u);
  }
}

// Only objects of "files" with a source file name and an id count as
// videos (their text, as the index reader takes it), and no more of them
// than the index's bytes could hold as the program writes them.
TEST(ProjectArchiveLimits, OnlyRealVideosOfTheIndexCount) {
  const std::string filler(2000, ' ');
  struct Case {
    const char* files;
    uint64_t videos;
  } cases[] = {
      {R"({"fileId":"0A0B0C0D","sourceFileName":"/v/a.mp4"})", 1},
      {R"({"fileId":12,"sourceFileName":"/v/a.mp4"})", 1},
      {R"({"fileId":"0A0B0C0D"})", 0},
      {R"({"sourceFileName":"/v/a.mp4"})", 0},
      {R"({"fileId":"","sourceFileName":"/v/a.mp4"})", 0},
      {R"({"fileId":{},"sourceFileName":["/v/a.mp4"]})", 0},
      {R"({"fileId":"A","sourceFileName":"a"},{},"video",{"fileId":"B","sourceFileName":"b"})", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    EXPECT_EQ(IndexedVideoCount(std::string(R"({"files":[)") + c.files + "]," + R"("x":")" + filler + "\"}"),
              c.videos);
  }
  EXPECT_EQ(IndexedVideoCount(R"({"files":[{"fileId":"A","sourceFileName":"a"}]})"), 0u) << "bytes for no video";
  EXPECT_EQ(IndexedVideoCount("[]"), 0u);
  EXPECT_EQ(IndexedVideoCount(IndexWithVideos(40)), 40u);
}

// A result larger than any the program writes is not opened: the project
// opens with every other video's result, the log says which result of which
// video was left and why, and that video shows no result. The archive keeps
// it while the index names it (saves carry it over), and leaves it once a
// new analysis names another result. (A hole of over 4 GiB: no disk.)
TEST(ProjectArchiveLimits, AResultPastTheBoundStaysInTheArchiveUnopened) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  const std::string big = "Results/00000000-md-0123456789ABCDEF.motion.json";
  const std::string small = "Results/00000001-md-0123456789ABCDEF.motion.json";
  json::Writer w;
  w.StartObject();
  w.Member("projectName", "Bound");
  w.Key("files");
  w.StartArray();
  for (int i = 0; i < 2; ++i) {
    TCRNProjectFile file;
    file.FileId = Format("%08X", i);
    file.SourceFileName = Format("/videos/camera-1/clip-%04d.mp4", i);
    file.ResultJsonFileName = i == 0 ? big : small;
    file.ToJson(w);
  }
  w.EndArray();
  w.EndObject();
  const std::string result = R"({"formatVersion":3,"durationMs":60000,"events":[{"startTimeMs":1000}]})";
  const fs::path archive = dir / "Bound.crnproj";
  test::MakeSparseZip64(archive, w.Take(), big, kMaxResultFileBytes + 1, {{small, result}});

  auto p = TCRNProject::LoadFromFile(archive);
  ASSERT_EQ(p->Files().size(), 2u);
  EXPECT_EQ(p->LoadWarnings(),
            std::vector<std::string>{"Result \"" + big +
                                     "\" of clip-0000.mp4 was not opened: it holds 4294967297 bytes, more than a "
                                     "result file can hold (4294967296 bytes), so clip-0000.mp4 shows no result. It "
                                     "stays in the project file."});
  EXPECT_FALSE(fs::exists(p->ProjectRoot() / big));
  EXPECT_EQ(test::WorkspaceBytes(p->ProjectRoot() / small), result);
  EXPECT_EQ(LoadProjectFileResult(p.get(), p->Files()[0].get()), nullptr);
  const std::unique_ptr<TQZMotionAnalysisResult> shown = LoadProjectFileResult(p.get(), p->Files()[1].get());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Events().size(), 1u);

  const auto declaredSize = [&](const std::string& AName) -> int64_t {
    zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, nullptr);
    EXPECT_NE(z, nullptr);
    if (!z) return -2;
    zip_stat_t st;
    const int64_t size = zip_stat(z, AName.c_str(), 0, &st) == 0 ? static_cast<int64_t>(st.size) : -1;
    zip_discard(z);
    return size;
  };
  p->Settings().GridCols = 3;
  p->Save();
  EXPECT_EQ(declaredSize(big), static_cast<int64_t>(kMaxResultFileBytes + 1)) << "carried over";
  EXPECT_EQ(declaredSize(small), static_cast<int64_t>(result.size()));
  EXPECT_FALSE(p->HasUnsavedChanges());

  const std::string next = "Results/00000000-md-FEDCBA9876543210.motion.json";
  WriteFileAtomic(p->ProjectRoot() / next, result);
  p->Files()[0]->ResultJsonFileName = next;
  p->Save();
  EXPECT_EQ(declaredSize(big), -1) << "left once no video names it";
  EXPECT_EQ(declaredSize(next), static_cast<int64_t>(result.size()));
  EXPECT_LT(fs::file_size(archive), uint64_t{1} << 20);
}

// An index that declares more than a real one holds is refused on its
// declaration, before a byte of it is inflated. Files on disk, index or
// result, are refused before they are read.
TEST(ProjectArchiveLimits, OversizedIndexAndResultsAreRefused) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  const std::string index = IndexWithVideos(1);
  const std::string result = R"({"formatVersion":3,"samples":[]})";
  struct Case {
    const char* entry;
    uint32_t declared;
    std::string refusal;
  } cases[] = {
      {"index.json", kMaxProjectIndexBytes + 1,
       "Invalid Corvanel project archive: \"index.json\" declares 67108865 bytes, more than a project index can hold "
       "(67108864 bytes)."},
      {"index.json", 1900 * kMiB,
       "Invalid Corvanel project archive: \"index.json\" declares 1.9 GiB, more than a project index can hold (64.0 "
       "MiB)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    const fs::path archive = dir / "large.crnproj";
    MakeZip(archive, {{"index.json", index}, {"Results/00000000-md-0123456789ABCDEF.motion.json", result}});
    PatchEntryField(archive, c.entry, kSizeField, [&](uint32_t) { return c.declared; });
    ExpectRefusedBeforeWriting(archive, c.refusal);
  }

  // On disk: a bare index and a result as large as the ones above (holes,
  // so they cost no disk), refused by size without being read.
  const fs::path bareIndex = dir / "Large.json";
  const fs::path resultFile = dir / "Results" / "large.motion.json";
  fs::create_directories(resultFile.parent_path());
  for (const auto& [file, size] : {std::pair{bareIndex, 1900 * kMiB}, std::pair{resultFile, kMaxResultFileBytes + 1}}) {
    { std::ofstream(file) << "{}"; }
    fs::resize_file(file, size);
  }
  const std::function<void()> reads[] = {[&] { TCRNProject::LoadFromFile(bareIndex); },
                                         [&] { LoadMotionAnalysisResultFile(resultFile); }};
  const std::string expected[] = {
      "Cannot read '" + bareIndex.string() + "': it holds 1.9 GiB, more than the 64.0 MiB such a file can hold",
      "Cannot read '" + resultFile.string() +
          "': it holds 4294967297 bytes, more than the 4294967296 bytes such a file can hold"};
  for (size_t i = 0; i < std::size(reads); ++i) {
    try {
      reads[i]();
      ADD_FAILURE() << expected[i] << ": read";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EFBIG);
      EXPECT_EQ(std::string(e.what()).rfind(expected[i], 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(test::CountEntries(PrivateTempFolder()), 0u);
}

// An entry whose bytes do not match its header names the entry and the
// fault: a damaged index refuses the open, and the workspace made for it is
// gone; any other part extracted on opening blocks only itself: the rest
// opens, the part is named with its file and left out (no file of it is
// left in the workspace); a result left in the archive refuses its read,
// and stays there.
TEST(ProjectArchiveLimits, DamagedEntriesNameTheirCause) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  const std::string name = "Masks/x.mask.json";
  const std::string leftName = "Results/x.json";
  std::string result = R"({"formatVersion":3,"samples":[)";
  for (int i = 0; i < 200; ++i)
    result += (i ? "," : "") + Format(R"({"timeMs":%d,"frameIndex":%d,"hasMotion":%s,"motionScore":%d.5})", i * 200,
                                      i * 5, i % 7 ? "false" : "true", i % 13);
  result += "]}";
  const std::string prefix = "Invalid Corvanel project archive: \"" + name + "\" ";
  struct Case {
    const char* what;
    std::function<void(const fs::path&, const std::string&)> damage;
    std::string refusal;
    bool startsWith;
  } cases[] = {
      {"wrong CRC", [](const fs::path& f, const std::string& n) { PatchEntryField(f, n, kCrcField, [](uint32_t crc) { return crc ^ 1; }); },
       prefix + "is damaged (CRC mismatch).", false},
      {"more data than declared",
       [](const fs::path& f, const std::string& n) { PatchEntryField(f, n, kSizeField, [](uint32_t size) { return size - 100; }); },
       prefix + "holds more data than its header declares.", false},
      {"less data than declared",
       [](const fs::path& f, const std::string& n) { PatchEntryField(f, n, kSizeField, [](uint32_t size) { return size + 100; }); },
       prefix + "holds less data than its header declares.", false},
      {"damaged compressed data", [](const fs::path& f, const std::string& n) { DamageEntryData(f, n); }, prefix + "is damaged (", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path archive = dir / "damaged.crnproj";
    const std::string cause = c.refusal.substr(prefix.size(), c.refusal.size() - prefix.size() - (c.startsWith ? 0 : 1));
    const std::string indexPrefix = "Invalid Corvanel project archive: \"index.json\" ";
    MakeZip(archive, {{"index.json", IndexWithVideos(1)}, {name, result}});
    c.damage(archive, "index.json");
    ExpectInvalidArchive(archive, indexPrefix + c.refusal.substr(prefix.size()), c.startsWith);

    MakeZip(archive, {{"index.json", IndexWithVideos(1)}, {name, result}});
    c.damage(archive, name);
    {
      std::unique_ptr<TCRNProject> opened;
      ASSERT_NO_THROW(opened = TCRNProject::LoadFromFile(archive));
      const std::vector<TCRNDamagedPart> parts = DamagedPartsOf(*opened);
      ASSERT_EQ(parts.size(), 1u);
      EXPECT_EQ(parts[0].Name, name);
      const std::string expected = "Part \"" + name + "\" of the project \"" + archive.string() + "\" " + cause;
      EXPECT_EQ(parts[0].Notice.rfind(expected, 0), 0u) << parts[0].Notice;
      EXPECT_FALSE(fs::exists(opened->ProjectRoot() / name));
      EXPECT_EQ(opened->Files().size(), 1u);
    }

    MakeZip(archive, {{"index.json", IndexWithVideos(1)}, {leftName, result}});
    c.damage(archive, leftName);
    auto p = TCRNProject::LoadFromFile(archive);
    const fs::path left = p->ProjectRoot() / leftName;
    // Taken, and read where it lies.
    for (const bool inPlace : {false, true}) {
      try {
        if (inPlace)
          ReadWorkspaceEntry(left, [](EntryStream& AEntry) {
            char block[4096];
            while (AEntry.Read(block, sizeof block) > 0) {
            }
          });
        else
          TakeWorkspaceFile(left);
        ADD_FAILURE() << "read";
      } catch (const std::runtime_error& e) {
        const std::string expected =
            "Cannot read \"" + leftName + "\" from project file '" + archive.string() + "': it " + cause;
        if (c.startsWith) EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what() << " vs " << expected;
        else EXPECT_EQ(e.what(), expected);
      }
    }
    EXPECT_TRUE(IsLeftInArchive(left));
    EXPECT_EQ(test::CountEntries(p->ResultsPath()), 0u) << "a temporary was left behind";
  }

  // A second "index.json" would be extracted over the first, which the
  // checks read.
  const fs::path twice = dir / "twice.crnproj";
  MakeZip(twice, {{"index.json", IndexWithVideos(1)}, {name, result}, {"indey.json", R"({"projectName":"Other"})"}});
  std::string bytes = ReadFileBytes(twice);
  for (size_t at = bytes.find("indey.json"); at != std::string::npos; at = bytes.find("indey.json", at)) bytes[at + 4] = 'x';
  WriteFileAtomic(twice, bytes);
  ExpectRefusedBeforeWriting(twice, "Invalid Corvanel project archive: two entries are named \"index.json\".");
}

// Files and folders take the disk's inodes: an archive that would leave its
// disk less than a twentieth of them is refused like one that would fill its
// bytes; a file system that does not count inodes is not asked.
TEST(ProjectArchiveLimits, ExtractionKeepsInodesFree) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  const fs::path archive = dir / "Files.crnproj";
  MakeZip(archive, IndexAndEmptyFiles(IndexWithVideos(1), 20, [](int i) { return "Cache/f" + std::to_string(i); }));
  struct Case {
    uint64_t filesAvailable, files;
    bool opens;
  } cases[] = {{72, 1000, true}, {71, 1000, false}, {0, 0, true}, {10, 10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.filesAvailable << " of " << c.files);
    test::FakeDisk disk({uint64_t{2} << 30, uint64_t{10} << 30, c.filesAvailable, c.files});
    if (c.opens) {
      EXPECT_EQ(TCRNProject::LoadFromFile(archive)->ProjectName(), "Limits");
      continue;
    }
    try {
      TCRNProject::LoadFromFile(archive);
      ADD_FAILURE() << "opened";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOSPC);
      EXPECT_EQ(std::string(e.what()).rfind(Format("Not enough free space to open the project: it makes 22 files and "
                                                   "folders in '%s' and %u must stay free there, but %u can be made",
                                                   PrivateTempFolder().string(), c.files / 20, c.filesAvailable),
                                            0),
                0u)
          << e.what();
    }
    EXPECT_EQ(test::CountEntries(PrivateTempFolder()), 0u);
  }
}
