// ctest-file-labels: asan
// Which archive a file holds, found by walking it from its first byte: a
// directory counts only where the walk reaches it, so bytes of an entry's
// data shaped as a directory and end record are never taken, whatever they
// describe; an update in place after a stamped archive counts only with its
// stamp; archives of earlier versions and of other tools still open. And
// libzip, handed the archive found, reads that archive and nothing else.
#include "project/storage/ZipWalk.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <malloc.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/Numbers.h"
#include "platform/TextFiles.h"
#include "project/storage/ArchiveFileSources.h"
#include "project/storage/CRNProjectArchive.h"
#include "tests/project/ProjectTestSupport.h"
#include "tests/project/storage/ArchiveTestSupport.h"
#include "tests/project/storage/ZipReaders.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

using Names = std::vector<std::string>;

void WriteBytes(const fs::path& AFile, const std::string& ABytes) {
  std::ofstream(AFile, std::ios::binary | std::ios::trunc) << ABytes;
}

std::optional<zipdir::LocatedArchive> Locate(const fs::path& AFile) {
  const FileDescriptor fd(::open(AFile.c_str(), O_RDONLY | O_CLOEXEC));
  return zipdir::LocateArchive(fd.Get(), fs::file_size(AFile));
}

Names NamesOf(const zipdir::Directory& ADirectory) {
  Names names;
  for (const zipdir::CentralRecord& r : ADirectory.Records) names.push_back(r.Name);
  return names;
}

// A stored entry's data that holds, after AHead bytes, a local entry and a
// directory and end record describing it, made for the place AAt where
// the data will lie in the file.
std::string PayloadWithDirectory(uint64_t AAt, size_t AHead, const std::string& AName) {
  std::string payload = IncompressibleBytes(AHead, 9);
  const HandEntry fake = StoredEntry(AName, "{\"projectName\":\"FAKE-FROM-PAYLOAD\"}", AAt + payload.size());
  payload += fake.Local;
  payload += DirectoryAt({fake.Record}, AAt + payload.size());
  return payload + IncompressibleBytes(300, 10);
}

const std::string kClip = "Reports/clip.mp4";
using Entries = std::vector<std::pair<std::string, std::string>>;
const Entries kFirst = {{"index.json", "{\"projectName\":\"Walk\"}"}, {"Results/a.motion.json", std::string(3000, 'a')}};
const Entries kSecond = {{"index.json", "{\"projectName\":\"Walk\",\"v\":2}"}, {"Results/b.motion.json", "b"}};

// Where an update's clip (its second entry) starts, and its data, after
// AOld with a first entry AIndex stamped.
uint64_t ClipAt(const std::string& AOld, const std::string& AIndex) {
  return AOld.size() + Stamped("index.json", AIndex, 0, zipdir::NewSaveStamp()).Local.size();
}
uint64_t ClipDataAt(const std::string& AOld, const std::string& AIndex) {
  return ClipAt(AOld, AIndex) + zipdir::kLocalHeaderSize + kClip.size();
}

}  // namespace

// Files of whole archives, updates and updates that never finished, some
// with directories inside a clip's data, and the archive the walk finds in
// each.
TEST(ZipWalk, FindsTheLastArchiveTheWalkReachesAndNothingInsideAnEntry) {
  ScratchDir dir;
  const std::string stamp = zipdir::NewSaveStamp(), next = zipdir::NewSaveStamp();
  const std::string plain = WholeArchive(kFirst), stamped = WholeArchive(kFirst, stamp);
  const Names first = {"index.json", "Results/a.motion.json"};
  const Names second = {"Results/a.motion.json", "index.json", "Results/b.motion.json"};

  // A whole archive whose last entry, a clip, holds a directory and end
  // record of an entry of its own, within readers' reach of the end.
  std::string trap = plain.substr(0, plain.find(std::string("PK\x01\x02", 4)));
  std::vector<std::string> trapRecords = RecordsOf(plain);
  const uint64_t trapDataAt = trap.size() + zipdir::kLocalHeaderSize + kClip.size();
  const HandEntry trapClip = StoredEntry(kClip, PayloadWithDirectory(trapDataAt, 500, "index.json"), trap.size());
  trap += trapClip.Local;
  trapRecords.push_back(trapClip.Record);
  trap += DirectoryAt(trapRecords, trap.size());
  // The same cut right after the directory in the clip.
  const size_t trapCut = trap.find(std::string("PK\x05\x06", 4)) + zipdir::kEndRecordSize;

  // An update whose clip starts with a directory naming what the update
  // wrote before it and what it keeps: all as the update's own directory
  // will be but the stamp (and the clip, which it cannot describe).
  const std::string index = kSecond[0].second;
  std::vector<std::string> lookalike = {Stamped("index.json", index, stamped.size(), zipdir::NewSaveStamp()).Record};
  for (const std::string& r : RecordsOf(stamped, true)) lookalike.push_back(r);
  const Entries withClip = {kSecond[0], {kClip, DirectoryAt(lookalike, ClipDataAt(stamped, index)) +
                                                    IncompressibleBytes(2000, 3)}};
  const std::string unfinished = Appended(stamped, {withClip, RecordsOf(stamped, true), next, next, false});
  const std::string finished = Appended(stamped, {withClip, RecordsOf(stamped, true), next, next, true});
  // A crash can lose the clip's header (written after its data) while the
  // rest reaches the disk: the hole then runs into the clip's data.
  const auto headerLost = [&](std::string ABytes) {
    std::fill_n(ABytes.begin() + static_cast<std::ptrdiff_t>(ClipAt(stamped, index)),
                zipdir::kLocalHeaderSize + kClip.size(), '\0');
    return ABytes;
  };

  // What the walk finds: the names of the directory, and where that
  // archive ends (the end of the bytes it starts with; 0: none found).
  struct Case {
    const char* What;
    std::string Bytes;
    Names Expected;
    uint64_t End;
  } cases[] = {
      {"a whole archive", stamped, first, stamped.size()},
      {"a whole archive of an earlier version", plain, first, plain.size()},
      {"junk after it", stamped + std::string("PK\x05\x06", 4) + std::string(30, 'x'), first, stamped.size()},
      {"a directory inside a clip", trap, {"index.json", "Results/a.motion.json", kClip}, trap.size()},
      {"cut right after the directory inside the clip", trap.substr(0, trapCut), {}, 0},
      {"an update", Appended(stamped, {kSecond, RecordsOf(stamped, true), next, next}), second, 0},
      {"an update with a clip", finished, {"Results/a.motion.json", "index.json", kClip}, finished.size()},
      {"an update stopped before its end record, its clip holding all but the stamp", unfinished, first,
       stamped.size()},
      {"the same with the clip's header lost", headerLost(unfinished), first, stamped.size()},
      {"the same with its end record written", headerLost(finished), first, stamped.size()},
      {"an update without a stamp after a stamped archive", Appended(stamped, {kSecond, RecordsOf(stamped, true), "", ""}),
       first, stamped.size()},
      {"an update whose directory carries another stamp",
       Appended(stamped, {kSecond, RecordsOf(stamped, true), next, zipdir::NewSaveStamp()}), first, stamped.size()},
      {"an update of an earlier version (no stamp) after its archive",
       Appended(plain, {kSecond, RecordsOf(plain, true), "", ""}), second, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.End == 0 && !c.Expected.empty()) c.End = c.Bytes.size();  // the whole file
    WriteBytes(dir / "f.zip", c.Bytes);
    const std::optional<zipdir::LocatedArchive> found = Locate(dir / "f.zip");
    if (c.Expected.empty()) {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(NamesOf(found->Dir), c.Expected);
    EXPECT_EQ(found->Dir.End, c.End);
    ASSERT_EQ(found->Entries.size(), found->Dir.Records.size());
    for (size_t i = 0; i < found->Entries.size(); ++i) {
      EXPECT_EQ(found->Entries[i].Offset, found->Dir.Records[i].LocalOffset);
      EXPECT_EQ(found->Entries[i].Name, found->Dir.Records[i].Name);
    }
  }
}

// An archive another tool wrote with data descriptors after its entries
// (sizes known only from the directory) cannot be walked: the archive
// whose end record ends the file is taken, each entry as its local header
// and its record agree.
TEST(ZipWalk, AnArchiveWithDataDescriptorsOpensByItsEndRecord) {
  ScratchDir dir;
  const fs::path streamed = dir / "streamed.zip";
  int code = 0;
  RunCommand("/usr/bin/python3 -c \"import sys, zipfile\nclass W:\n  def __init__(s, f): s.f = f\n"
             "  def write(s, b): return s.f.write(b)\n  def flush(s): s.f.flush()\n"
             "with open(sys.argv[1], 'wb') as f, zipfile.ZipFile(W(f), 'w', zipfile.ZIP_DEFLATED) as z:\n"
             "  z.writestr('index.json', '{}')\n  z.writestr('Results/a.json', 'a' * 5000)\" " +
                 Quoted(streamed),
             code);
  ASSERT_EQ(code, 0);
  ASSERT_EQ(ReadFileBytes(streamed)[6] & 8, 8) << "written with data descriptors";
  const std::optional<zipdir::LocatedArchive> found = Locate(streamed);
  ASSERT_TRUE(found);
  EXPECT_EQ(NamesOf(found->Dir), (Names{"index.json", "Results/a.json"}));
  EXPECT_EQ(found->Entries[1].Size, 5000u);
  EXPECT_EQ(ViewWithLibzip(streamed)->size(), 2u);
}

// libzip handed the archive found reads exactly that archive. The file: a
// stamped archive, an update of it, and an update that stopped before its
// end record, whose clip holds a directory (the archive's first index and
// an entry of the clip's own) within the 64 KiB where libzip looks for an
// end record: libzip alone reads that mix. Through the source made for the
// archive found, an entry named only in the clip is not found, the
// entries read as the update wrote them, and every byte before the
// directory that the directory does not describe (the index the update
// replaced, the hole) reads as zero.
TEST(ZipWalk, LibzipReadsOnlyTheArchiveFound) {
  ScratchDir dir;
  const std::string stamp = zipdir::NewSaveStamp(), next = zipdir::NewSaveStamp(), third = zipdir::NewSaveStamp();
  const std::string first = WholeArchive(kFirst, stamp);
  const std::string updated = Appended(first, {kSecond, RecordsOf(first, true), next, next});
  const std::string index = "{\"projectName\":\"Walk\",\"v\":3}";
  const uint64_t dataAt = ClipDataAt(updated, index);
  std::string payload = IncompressibleBytes(66000, 9);
  const HandEntry own = StoredEntry("Results/only-in-the-clip.json", "fake", dataAt + payload.size());
  payload += own.Local;
  payload += DirectoryAt({RecordsOf(first)[0], own.Record}, dataAt + payload.size());
  payload += IncompressibleBytes(100, 10);
  const std::string bytes =
      Appended(updated, {{{"index.json", index}, {kClip, payload}}, RecordsOf(updated, true), third, third, false});
  const fs::path file = dir / "trap.zip";
  WriteBytes(file, bytes);
  const ZipView alone = ViewWithLibzip(file);
  ASSERT_TRUE(alone && alone->count("Results/only-in-the-clip.json")) << "the fixture no longer fools libzip";

  const std::optional<zipdir::LocatedArchive> found = Locate(file);
  ASSERT_TRUE(found);
  ASSERT_EQ(NamesOf(found->Dir), (Names{"Results/a.motion.json", "index.json", "Results/b.motion.json"}));

  zip_error_t error;
  zip_error_init(&error);
  zip_t* z = zip_open_from_source(CreateArchiveViewSource(::open(file.c_str(), O_RDONLY | O_CLOEXEC), *found, &error),
                                  ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(z, nullptr) << zip_error_strerror(&error);
  EXPECT_EQ(zip_get_num_entries(z, 0), 3);
  EXPECT_LT(zip_name_locate(z, "Results/only-in-the-clip.json", 0), 0);
  for (const auto& [name, data] : {kFirst[1], kSecond[0], kSecond[1]}) {
    zip_file_t* f = zip_fopen(z, name.c_str(), 0);
    ASSERT_NE(f, nullptr) << name;
    std::string read(data.size() + 10, '\0');
    const zip_int64_t n = zip_fread(f, read.data(), read.size());
    zip_fclose(f);
    EXPECT_EQ(read.substr(0, static_cast<size_t>(std::max<zip_int64_t>(n, 0))), data) << name;
  }
  zip_discard(z);

  zip_source_t* source = CreateArchiveViewSource(::open(file.c_str(), O_RDONLY | O_CLOEXEC), *found, &error);
  ASSERT_NE(source, nullptr);
  ASSERT_EQ(zip_source_open(source), 0);
  std::string seen(static_cast<size_t>(found->Dir.Offset), '\0');
  ASSERT_EQ(zip_source_read(source, seen.data(), seen.size()), static_cast<zip_int64_t>(seen.size()));
  zip_source_close(source);
  zip_source_free(source);
  std::string expected(seen.size(), '\0');
  for (const zipdir::LocalEntry& e : found->Entries)
    expected.replace(static_cast<size_t>(e.Offset), static_cast<size_t>(e.End() - e.Offset),
                     bytes.substr(static_cast<size_t>(e.Offset), static_cast<size_t>(e.End() - e.Offset)));
  EXPECT_TRUE(seen == expected);
  EXPECT_NE(bytes.substr(0, 20), seen.substr(0, 20)) << "the replaced index is not there";
}

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
int64_t StatusKb(const std::string& AField) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(AField + ":", 0) == 0) return std::stoll(line.substr(AField.size() + 1));
  return 0;
}

}  // namespace

// A file of nothing but empty local headers (30 bytes each: no name, no
// data) is refused, and what the walk holds meanwhile does not grow with
// them: a million headers add no more than a few MiB at the peak (held
// one by one, they took over 200 MiB). The same headers before an archive
// the walk can reach do not hide it when a directory names them.
TEST(ZipWalk, WhatTheWalkHoldsDoesNotGrowWithTheHeadersItPasses) {
  ScratchDir dir;
  constexpr size_t kHeaders = size_t{1} << 20;
  const std::string header = std::string("PK\x03\x04\x14\x00", 6) + std::string(24, '\0');
  {
    std::string block;
    for (size_t i = 0; i < 4096; ++i) block += header;
    std::ofstream out(dir / "headers.zip", std::ios::binary);
    for (size_t i = 0; i < kHeaders / 4096; ++i) out << block;
  }
  ASSERT_EQ(fs::file_size(dir / "headers.zip"), kHeaders * header.size());
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts anew here
  const int64_t before = StatusKb("VmRSS");
  EXPECT_FALSE(Locate(dir / "headers.zip"));
  const int64_t added = StatusKb("VmHWM") - before;
  if (before > 0) {
    EXPECT_LT(added, 16 * 1024) << "KiB added at the peak";
  }

  // Four headers of empty entries, then a stamped archive that names them:
  // found, the entries read back where the walk passed them.
  const std::string stamp = zipdir::NewSaveStamp();
  std::string bytes;
  std::vector<std::string> records;
  for (int i = 0; i < 4; ++i) {
    const HandEntry e = StoredEntry("Results/" + std::to_string(i) + ".json", "", bytes.size());
    bytes += e.Local;
    records.push_back(e.Record);
  }
  const HandEntry index = Stamped("index.json", kFirst[0].second, bytes.size(), stamp);
  bytes += index.Local;
  records.push_back(index.Record);
  bytes += DirectoryAt(records, bytes.size());
  WriteBytes(dir / "named.zip", bytes);
  const std::optional<zipdir::LocatedArchive> found = Locate(dir / "named.zip");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->FoundByWalk);
  ASSERT_EQ(found->Entries.size(), 5u);
  EXPECT_EQ(found->Entries[3].Offset, 3 * (zipdir::kLocalHeaderSize + 14));
  EXPECT_EQ(found->Entries[4].Name, "index.json");
  // The same directory naming one entry twice, in place of another, is not
  // an archive the walk passed.
  std::vector<std::string> twice = records;
  twice[1] = records[0];
  WriteBytes(dir / "twice.zip", bytes.substr(0, bytes.size() - DirectoryAt(records, 0).size()) +
                                    DirectoryAt(twice, bytes.size() - DirectoryAt(records, 0).size()));
  EXPECT_FALSE(Locate(dir / "twice.zip"));
}

// A file that holds no archive the walk can find is refused with what the
// walk met where it stopped, each damage in its own words, and the reader
// of a project file passes them on naming the file.
TEST(ZipWalk, SaysWhyAFileHoldsNoArchive) {
  ScratchDir dir;
  const std::string plain = WholeArchive(kFirst);
  // index.json's entry ends at 62, Results/a.motion.json's at 3113, where
  // the directory starts.
  const uint64_t second = zipdir::kLocalHeaderSize + kFirst[0].first.size() + kFirst[0].second.size();
  const uint64_t directory = plain.find(std::string("PK\x01\x02", 4));
  ASSERT_EQ(second, 62u);
  ASSERT_EQ(directory, 3113u);
  std::string otherCrc = plain;
  otherCrc[directory + 16] ^= 1;
  const uint64_t maxHole = zipdir::kEndRecordReach + 2 * zipdir::kEndRecordSector;
  const std::string cutShort = "it was cut short";
  const std::string notZip =
      "Not a zip archive: it neither starts with a ZIP entry nor ends with an end-of-central-directory record";
  struct Case {
    const char* What;
    std::string Bytes;
    std::string Why;
  } cases[] = {
      {"text", "this is not a zip archive", notZip},
      {"empty", "", notZip},
      {"cut after its entries", plain.substr(0, directory),
       R"(it ends after the entry "Results/a.motion.json" with no central directory: )" + cutShort +
           ", or its save never finished"},
      {"cut inside an entry's data", plain.substr(0, 1000),
       R"(the entry "Results/a.motion.json" at byte 62 runs past its end: )" + cutShort +
           ", or the entry's sizes are damaged"},
      {"cut inside a header", plain.substr(0, second + 20),
       "it ends inside the header of an entry at byte 62: " + cutShort},
      {"cut inside a signature", plain.substr(0, second + 2),
       R"(it ends inside a record at byte 62, after the entry "index.json": )" + cutShort},
      {"cut inside the directory", plain.substr(0, plain.size() - 5),
       "the central directory at byte 3113 is damaged or cut short"},
      {"junk between entries", plain.substr(0, second) + "JUNK" + plain.substr(second),
       R"(the bytes at byte 62, after the entry "index.json", are no ZIP record)"},
      {"a directory of other entries", otherCrc, "the central directory at byte 3113 does not describe the entries "
                                                 "before it"},
      {"zeros past a save's hole", plain.substr(0, directory) + std::string(maxHole + 1, '\0') +
                                       plain.substr(directory),
       R"(zero bytes run from byte 3113 after the entry "Results/a.motion.json", longer than a save leaves ()" +
           ByteSizeText(maxHole) + " at most)"},
      {"junk before an archive", "JUNK" + plain, "the central directory its end record names cannot be read"},
      {"junk before an archive of another tool's", "JUNK" + plain.substr(0, directory) +
                                                        DirectoryAt(RecordsOf(plain), directory + 4),
       R"(its central directory does not match the entry "index.json" at byte 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const fs::path file = dir / "damaged.crnproj";
    WriteBytes(file, c.Bytes);
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    std::string why;
    EXPECT_FALSE(zipdir::LocateArchive(fd.Get(), c.Bytes.size(), nullptr, &why));
    EXPECT_EQ(why, c.Why);
    try {
      ProjectArchiveRecord record;
      ExtractProjectArchive(file, dir / "workspace", record);
      ADD_FAILURE() << "extracted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "ZIP archive '" + file.string() + "': " + c.Why);
    }
  }

  // More empty headers than any project's entries, with no directory: the
  // walk stops there (126 MB of them).
  constexpr uint64_t kTooMany = 8192 + uint64_t{131072} * 32 + 1;
  const std::string header = std::string("PK\x03\x04\x14\x00", 6) + std::string(24, '\0');
  {
    std::string block;
    for (size_t i = 0; i < 8192; ++i) block += header;
    std::ofstream out(dir / "headers.zip", std::ios::binary);
    for (uint64_t i = 0; i < kTooMany / 8192 + 1; ++i) out << block;
  }
  const FileDescriptor fd(::open((dir / "headers.zip").c_str(), O_RDONLY | O_CLOEXEC));
  std::string why;
  EXPECT_FALSE(zipdir::LocateArchive(fd.Get(), fs::file_size(dir / "headers.zip"), nullptr, &why));
  EXPECT_EQ(why, "more than " + std::to_string(kTooMany - 1) +
                     " entries follow one another with no central directory, more than any project holds");
}

}  // namespace crn::test
