// libFuzzer target: entries left in a project file on opening, read where
// they lie, taken into the workspace and copied by a whole write, through
// the storage's interface. The fuzzer's bytes make the archive: an index,
// then up to eight entries in "Reports", "Cache" and "Results", stored or
// deflated, each with the size and CRC-32 it declares as given (or the true
// ones), and deflated data that is either a real stream of the given bytes
// or the given bytes themselves. A refusal is an answer; a crash, a leak,
// undefined behaviour, a read that yields other bytes than the entry
// declares, or a save that writes an entry it could not check, is a finding.
#include <sys/mman.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ConvertError.h"
#include "project/storage/ArchivedEntries.h"
#include "project/storage/ProjectStorage.h"
#include "project/storage/ZipDirectory.h"

namespace fs = std::filesystem;

namespace {

const fs::path& Scratch() {
  static const fs::path folder = fs::temp_directory_path() / ("corvanel-fuzz-entries-" + std::to_string(::getpid()));
  return folder;
}

// The fuzzer's bytes, taken a field at a time; zeros once they run out.
class Input {
 public:
  Input(const uint8_t* AData, size_t ASize) : FData(AData), FSize(ASize) {}
  uint64_t Take(size_t ABytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < ABytes; ++i) v |= static_cast<uint64_t>(FAt < FSize ? FData[FAt++] : 0) << (8 * i);
    return v;
  }
  std::string Bytes(size_t ALength) {
    const size_t n = std::min(ALength, FSize - FAt);
    std::string s(reinterpret_cast<const char*>(FData + FAt), n);
    FAt += n;
    return s;
  }
  bool Empty() const { return FAt >= FSize; }

 private:
  const uint8_t* FData;
  size_t FSize;
  size_t FAt = 0;
};

std::string Deflated(const std::string& AData, int ALevel) {
  z_stream z{};
  deflateInit2(&z, ALevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, AData.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(AData.data()));
  z.avail_in = static_cast<uInt>(AData.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

uint32_t Crc(const std::string& AData) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(AData.data()), static_cast<uInt>(AData.size())));
}

struct Entry {
  crn::zipdir::EntryFields Fields;
  std::string Data;  // as stored
};

// The archive: local entries, then the directory and its end record.
std::string ArchiveOf(const std::vector<Entry>& AEntries) {
  std::string bytes, directory;
  for (const Entry& e : AEntries) {
    directory += crn::zipdir::CentralRecordOf(e.Fields, bytes.size());
    bytes += crn::zipdir::LocalHeader(e.Fields) + e.Data;
  }
  const crn::zipdir::EndRecords end = crn::zipdir::EndRecordsOf(AEntries.size(), bytes.size(), directory.size());
  return bytes + directory + end.Zip64 + end.End;
}

// Reads the whole stream, which must be the entry as it declares itself.
void ReadWhole(crn::EntryStream& AStream, uint64_t ASize, uint32_t ACrc) {
  std::string read;
  char block[4096];
  for (size_t n; (n = AStream.Read(block, sizeof block)) > 0;) read.append(block, n);
  if (read.size() != ASize || AStream.Size() != ASize || Crc(read) != ACrc) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(Scratch(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint64_t head = in.Take(1);
  std::vector<Entry> entries;
  {
    Entry index;
    index.Data = R"({"formatVersion":2,"projectName":"Fuzz","files":[{"sourceFileName":"/v/r0.mp4","fileId":"0A1B2C3D",)"
                 R"("resultJsonFileName":"Results/r0.motion.json"}]})";
    index.Fields.Name = "index.json";
    index.Fields.Method = ZIP_CM_STORE;
    index.Fields.Crc = Crc(index.Data);
    index.Fields.Size = index.Fields.CompressedSize = index.Data.size();
    entries.push_back(std::move(index));
  }
  static const char* const kNames[] = {"Reports/e%u.mp4", "Cache/c%u.txt", "Results/r%u.motion.json"};
  const size_t count = 1 + head % 8;
  for (size_t i = 0; i < count && !in.Empty(); ++i) {
    const uint64_t flags = in.Take(1);
    const std::string given = in.Bytes(static_cast<size_t>(in.Take(2) % 8192));
    Entry e;
    char name[64];
    std::snprintf(name, sizeof name, kNames[flags % 3], static_cast<unsigned>(i));
    e.Fields.Name = name;
    const bool deflated = flags & 4;
    e.Fields.Method = deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
    // Deflated: a real stream of the bytes, or the bytes themselves.
    e.Data = deflated && !(flags & 8) ? Deflated(given, static_cast<int>(flags >> 6) * 3) : given;
    e.Fields.CompressedSize = e.Data.size();
    e.Fields.Size = deflated && !(flags & 8) ? given.size() : e.Data.size();
    e.Fields.Crc = Crc(given);
    // As given: the size and the CRC an entry declares may be wrong.
    if (flags & 16) e.Fields.Size = in.Take(2);
    if (flags & 32) e.Fields.Crc = static_cast<uint32_t>(in.Take(4));
    entries.push_back(std::move(e));
  }
  // The rest of the bytes overwrite the archive where they say, as another
  // program writing into the file would.
  std::string archive = ArchiveOf(entries);
  while (!in.Empty() && !archive.empty()) {
    const size_t at = static_cast<size_t>(in.Take(3) % archive.size());
    archive[at] = static_cast<char>(in.Take(1));
  }

  const int fd = ::memfd_create("fuzz-archived-entries", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, archive.data(), archive.size()) != static_cast<ssize_t>(archive.size())) {
    ::close(fd);
    return 0;
  }
  const fs::path file = "/proc/self/fd/" + std::to_string(fd);
  const fs::path workspace = Scratch() / "workspace";
  std::error_code ec;
  fs::remove_all(Scratch(), ec);
  fs::create_directories(workspace, ec);
  {
    crn::ProjectArchiveRecord record;
    try {
      crn::ExtractProjectArchive(file, workspace, record, nullptr, nullptr, true);
    } catch (const std::exception&) {
      ::close(fd);
      return 0;
    }
    crn::RegisterArchivedEntries(workspace, record.Archived);
    for (const auto& [name, declared] : record.Deferred) {
      uint32_t crc = 0;
      for (const Entry& e : entries)
        if (e.Fields.Name == name) crc = e.Fields.Crc;
      const uint64_t entrySize = declared;
      try {
        crn::ReadWorkspaceEntry(workspace / name, [&](crn::EntryStream& s) { ReadWhole(s, entrySize, crc); });
      } catch (const std::exception&) {
      }
    }
    // A whole write copies what is left, checked as it is copied, and then
    // what the first entry taken leaves.
    const fs::path saved = Scratch() / "saved.crnproj";
    for (int round = 0; round < 2; ++round) {
      try {
        crn::ProjectArchiveRecord next;
        fs::remove(saved, ec);
        crn::SaveProjectArchive(workspace, entries[0].Data, saved, record, next);
        // Every entry written reads back whole.
        int code = 0;
        zip_t* z = zip_open(saved.c_str(), ZIP_RDONLY, &code);
        if (!z) std::abort();
        char block[4096];
        for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
          zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
          if (!f) std::abort();
          zip_int64_t n;
          while ((n = zip_fread(f, block, sizeof block)) > 0) {
          }
          if (n < 0) std::abort();
          zip_fclose(f);
        }
        zip_discard(z);
      } catch (const crn::EEntriesNotCarried&) {
      } catch (const std::exception&) {
      }
      if (round == 0 && !record.Deferred.empty()) {
        try {
          crn::TakeWorkspaceFile(workspace / record.Deferred.begin()->first);
        } catch (const std::exception&) {
        }
        crn::FoldTakenEntries(record);
      }
    }
    crn::RegisterArchivedEntries(workspace, nullptr);
  }
  ::close(fd);
  return 0;
}
