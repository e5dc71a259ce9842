#pragma once
// Archives made for the project archive tests, and the checks they share.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/ConvertError.h"
#include "platform/FileDescriptor.h"
#include "platform/Folders.h"
#include "project/CRNProjectModel.h"
#include "project/storage/CRNProjectArchive.h"
#include "project/storage/ExtractionRoom.h"
#include "project/storage/ZipDirectory.h"
#include "project/storage/ZipWalk.h"
#include "tests/project/ProjectTestSupport.h"

namespace crn::test {

struct ZipEntry {
  std::string name;
  std::string data;
  bool symlink = false;
  int level = 0;  // deflate level; 0 for libzip's default
};

// One entry of an archive as it is stored: its compression method (-1 when
// the archive or the entry is missing) and its bytes.
struct HeldEntry {
  int Method = -1;
  std::string Data;
  bool Found() const { return Method >= 0; }
};

inline HeldEntry ReadHeldEntry(const std::filesystem::path& AArchive, const std::string& AName) {
  HeldEntry held;
  zip_t* z = zip_open(AArchive.c_str(), ZIP_RDONLY, nullptr);
  if (!z) return held;
  zip_stat_t st;
  if (zip_stat(z, AName.c_str(), 0, &st) == 0) {
    held.Method = st.comp_method;
    held.Data.resize(st.size);
    if (zip_file_t* f = zip_fopen(z, AName.c_str(), 0)) {
      if (zip_fread(f, held.Data.data(), st.size) != static_cast<zip_int64_t>(st.size)) held.Data = "(short read)";
      zip_fclose(f);
    }
  }
  zip_discard(z);
  return held;
}

// Writes an archive holding exactly these entries (names as given, unchecked).
inline void MakeZip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  for (const ZipEntry& e : entries) {
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
    if (e.level != 0) zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, e.level);
    if (e.symlink)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Opening the archive fails with EConvertError and leaves no workspace
// behind. AMessage: the whole message, or with AStartsWith its beginning.
inline void ExpectInvalidArchive(const std::filesystem::path& archive,
                                 const std::string& AMessage = kInvalidProjectArchive, bool AStartsWith = false) {
  try {
    TCRNProject::LoadFromFile(archive);
    ADD_FAILURE() << archive << " opened";
  } catch (const EConvertError& e) {
    if (AStartsWith) EXPECT_EQ(std::string(e.what()).rfind(AMessage, 0), 0u) << archive << ": " << e.what();
    else EXPECT_EQ(e.what(), AMessage) << archive;
  } catch (const std::exception& e) {
    ADD_FAILURE() << archive << ": " << e.what();
  }
  EXPECT_EQ(CountEntries(PrivateTempFolder()), 0u) << "a workspace was left behind for " << archive;
}

// Extraction sees a disk of the given room instead of the real one.
class FakeDisk {
 public:
  explicit FakeDisk(DiskSpace ADisk)
      : FPrevious(SetExtractionDiskSpaceQuery([ADisk](const std::filesystem::path&) { return ADisk; })) {}
  ~FakeDisk() { SetExtractionDiskSpaceQuery(std::move(FPrevious)); }
  FakeDisk(const FakeDisk&) = delete;
  FakeDisk& operator=(const FakeDisk&) = delete;

 private:
  DiskSpaceQuery FPrevious;
};

inline void PutLittleEndian(std::string& AOut, uint64_t AValue, int ABytes) {
  for (int i = 0; i < ABytes; ++i) AOut += static_cast<char>((AValue >> (8 * i)) & 0xFF);
}

// A stored entry made by hand to lie at AAt: its local header with its
// data, and its central record; AExtra goes into both extra fields.
struct HandEntry {
  std::string Local;
  std::string Record;
};
inline HandEntry StoredEntry(const std::string& AName, const std::string& AData, uint64_t AAt,
                             const std::string& AExtra = {}) {
  zipdir::EntryFields f;
  f.Name = AName;
  f.Crc = static_cast<uint32_t>(crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(AData.data()), AData.size()));
  f.CompressedSize = f.Size = AData.size();
  f.Extra = AExtra;
  return {zipdir::LocalHeader(f) + AData, zipdir::CentralRecordOf(f, AAt)};
}

// A central directory of ARecords (as stored) made to lie at AAt, with its
// end record.
inline std::string DirectoryAt(const std::vector<std::string>& ARecords, uint64_t AAt) {
  std::string directory;
  for (const std::string& r : ARecords) directory += r;
  return directory + zipdir::EndRecordsOf(ARecords.size(), AAt, directory.size()).End;
}

// A stored entry at AAt, its extra field carrying AStamp when given.
inline HandEntry Stamped(const std::string& AName, const std::string& AData, uint64_t AAt, const std::string& AStamp) {
  return StoredEntry(AName, AData, AAt, AStamp.empty() ? std::string() : zipdir::SaveStampExtra(AStamp));
}

// An archive of stored entries, the first stamped when AStamp is given, as
// the program lays a whole archive out.
inline std::string WholeArchive(const std::vector<std::pair<std::string, std::string>>& AEntries,
                         const std::string& AStamp = {}) {
  std::string bytes;
  std::vector<std::string> records;
  for (const auto& [name, data] : AEntries) {
    const HandEntry e = Stamped(name, data, bytes.size(), records.empty() ? AStamp : std::string());
    bytes += e.Local;
    records.push_back(e.Record);
  }
  return bytes + DirectoryAt(records, bytes.size());
}

// An update in place made by hand as the program lays one out after AOld: the entries
// at its end (the first with the stamp ALocalStamp), a hole that puts the
// end record kEndRecordReach past the old end, and the directory of the
// records kept and the new ones (the first new record with ARecordStamp),
// with its end record unless AWithEnd is false (a save stopped before it).
struct HandUpdate {
  std::vector<std::pair<std::string, std::string>> Entries;
  std::vector<std::string> Kept;  // central records of the old archive, as stored
  std::string LocalStamp, RecordStamp;
  bool WithEnd = true;
};
inline std::string Appended(const std::string& AOld, const HandUpdate& AUpdate) {
  std::string bytes = AOld;
  std::vector<std::string> records = AUpdate.Kept;
  for (size_t i = 0; i < AUpdate.Entries.size(); ++i) {
    const auto& [name, data] = AUpdate.Entries[i];
    HandEntry local = Stamped(name, data, bytes.size(), i == 0 ? AUpdate.LocalStamp : std::string());
    HandEntry central = Stamped(name, data, bytes.size(), i == 0 ? AUpdate.RecordStamp : std::string());
    bytes += local.Local;
    records.push_back(central.Record);
  }
  std::string directory;
  for (const std::string& r : records) directory += r;
  const uint64_t end = std::max<uint64_t>(bytes.size() + directory.size(), AOld.size() + zipdir::kEndRecordReach);
  bytes.resize(static_cast<size_t>(end - directory.size()), '\0');
  const uint64_t at = bytes.size();
  bytes += directory;
  if (AUpdate.WithEnd) bytes += zipdir::EndRecordsOf(records.size(), at, directory.size()).End;
  return bytes;
}

// The central records of the archive a file of these bytes holds; with
// ALeaveIndex, all but that of "index.json" (what an update keeps).
inline std::vector<std::string> RecordsOf(const std::string& AArchive, bool ALeaveIndex = false) {
  ScratchDir dir;
  const std::filesystem::path file = dir / "a.zip";
  std::ofstream(file, std::ios::binary) << AArchive;
  const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const std::optional<zipdir::LocatedArchive> located = zipdir::LocateArchive(fd.Get(), AArchive.size());
  std::vector<std::string> records;
  if (located)
    for (const zipdir::CentralRecord& r : located->Dir.Records)
      if (!ALeaveIndex || r.Name != "index.json") records.push_back(r.Bytes);
  return records;
}

// The CRC-32 of ALength zero bytes, by doubling instead of reading them.
inline uint32_t ZerosCrc(uint64_t ALength) {
  uint32_t crc = 0;  // of the zeros taken so far
  const Bytef zero = 0;
  uint32_t block = static_cast<uint32_t>(crc32(0, &zero, 1));
  uint64_t blockLength = 1;
  for (uint64_t rest = ALength; rest != 0; rest >>= 1) {
    if (rest & 1) {
      crc = static_cast<uint32_t>(crc32_combine64(crc, block, static_cast<z_off64_t>(blockLength)));
    }
    block = static_cast<uint32_t>(crc32_combine64(block, block, static_cast<z_off64_t>(blockLength)));
    blockLength *= 2;
  }
  return crc;
}

// Writes a ZIP64 archive by hand holding "index.json" (stamped, as the
// program writes it), the small entries AOthers (name and bytes) and last a
// stored entry of ABigSize zero bytes, left as a hole in the file so that
// it costs no disk.
inline void MakeSparseZip64(const std::filesystem::path& AFile, const std::string& AIndex, const std::string& ABigName,
                            uint64_t ABigSize, const std::vector<std::pair<std::string, std::string>>& AOthers = {}) {
  struct Entry {
    std::string name;
    uint64_t size;
    uint32_t crc;
    uint64_t offset;
    const std::string* data;  // null for the big entry
  };
  const auto crcOf = [](const std::string& ABytes) {
    return static_cast<uint32_t>(crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(ABytes.data()), ABytes.size()));
  };
  std::vector<Entry> entries = {{"index.json", AIndex.size(), crcOf(AIndex), 0, &AIndex}};
  for (const auto& [name, bytes] : AOthers) entries.push_back({name, bytes.size(), crcOf(bytes), 0, &bytes});
  entries.push_back({ABigName, ABigSize, ZerosCrc(ABigSize), 0, nullptr});
  const std::string stamp = zipdir::SaveStampExtra(zipdir::NewSaveStamp());
  std::ofstream out(AFile, std::ios::binary | std::ios::trunc);
  uint64_t at = 0;
  auto put = [&](const std::string& bytes) {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    at += bytes.size();
  };
  for (Entry& e : entries) {
    e.offset = at;
    std::string h;
    PutLittleEndian(h, 0x04034b50, 4);
    PutLittleEndian(h, 45, 2);
    PutLittleEndian(h, 0x0800, 2);
    PutLittleEndian(h, 0, 2);  // stored
    PutLittleEndian(h, 0, 2);
    PutLittleEndian(h, 0x21, 2);
    PutLittleEndian(h, e.crc, 4);
    PutLittleEndian(h, 0xFFFFFFFF, 4);
    PutLittleEndian(h, 0xFFFFFFFF, 4);
    PutLittleEndian(h, e.name.size(), 2);
    PutLittleEndian(h, 20 + (e.offset == 0 ? stamp.size() : 0), 2);
    h += e.name;
    PutLittleEndian(h, 1, 2);
    PutLittleEndian(h, 16, 2);
    PutLittleEndian(h, e.size, 8);
    PutLittleEndian(h, e.size, 8);
    if (e.offset == 0) h += stamp;
    put(h);
    if (e.data) {
      put(*e.data);
    } else {
      out.seekp(static_cast<std::streamoff>(e.size), std::ios::cur);
      at += e.size;
    }
  }
  const uint64_t directory = at;
  for (const Entry& e : entries) {
    std::string h;
    PutLittleEndian(h, 0x02014b50, 4);
    PutLittleEndian(h, (3 << 8) | 45, 2);
    PutLittleEndian(h, 45, 2);
    PutLittleEndian(h, 0x0800, 2);
    PutLittleEndian(h, 0, 2);
    PutLittleEndian(h, 0, 2);
    PutLittleEndian(h, 0x21, 2);
    PutLittleEndian(h, e.crc, 4);
    PutLittleEndian(h, 0xFFFFFFFF, 4);
    PutLittleEndian(h, 0xFFFFFFFF, 4);
    PutLittleEndian(h, e.name.size(), 2);
    PutLittleEndian(h, 28 + (e.offset == 0 ? stamp.size() : 0), 2);
    PutLittleEndian(h, 0, 2);
    PutLittleEndian(h, 0, 2);
    PutLittleEndian(h, 0, 2);
    PutLittleEndian(h, uint64_t{0100644} << 16, 4);
    PutLittleEndian(h, 0xFFFFFFFF, 4);
    h += e.name;
    PutLittleEndian(h, 1, 2);
    PutLittleEndian(h, 24, 2);
    PutLittleEndian(h, e.size, 8);
    PutLittleEndian(h, e.size, 8);
    PutLittleEndian(h, e.offset, 8);
    if (e.offset == 0) h += stamp;
    put(h);
  }
  const uint64_t directorySize = at - directory;
  const uint64_t record = at;
  std::string t;
  PutLittleEndian(t, 0x06064b50, 4);
  PutLittleEndian(t, 44, 8);
  PutLittleEndian(t, 45, 2);
  PutLittleEndian(t, 45, 2);
  PutLittleEndian(t, 0, 4);
  PutLittleEndian(t, 0, 4);
  PutLittleEndian(t, entries.size(), 8);
  PutLittleEndian(t, entries.size(), 8);
  PutLittleEndian(t, directorySize, 8);
  PutLittleEndian(t, directory, 8);
  PutLittleEndian(t, 0x07064b50, 4);
  PutLittleEndian(t, 0, 4);
  PutLittleEndian(t, record, 8);
  PutLittleEndian(t, 1, 4);
  PutLittleEndian(t, 0x06054b50, 4);
  PutLittleEndian(t, 0, 2);
  PutLittleEndian(t, 0, 2);
  PutLittleEndian(t, 0xFFFF, 2);
  PutLittleEndian(t, 0xFFFF, 2);
  PutLittleEndian(t, 0xFFFFFFFF, 4);
  PutLittleEndian(t, 0xFFFFFFFF, 4);
  PutLittleEndian(t, 0, 2);
  put(t);
}

}  // namespace crn::test
