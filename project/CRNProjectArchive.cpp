#include "project/CRNProjectArchive.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <system_error>
#include <vector>

#include "platform/ConvertError.h"
#include "platform/FileDescriptor.h"
#include "platform/Guid.h"
#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "platform/Threading.h"
#include "project/ArchiveFileSources.h"
#include "project/CRNProjectLocks.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

// libzip's default is the slowest level; the fastest one compresses result
// JSON a few times quicker for a slightly larger entry, which keeps the
// first save and every changed result cheap.
constexpr zip_uint32_t kCompressionLevel = 1;
// Smaller changed files are not worth a hand-over; above the total, the
// rest is compressed by libzip as it writes, so memory stays bounded.
constexpr uint64_t kParallelDeflateMinBytes = 64 * 1024;
constexpr uint64_t kParallelDeflateMaxBytes = uint64_t{512} << 20;

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

[[noreturn]] void ThrowZipError(zip_error_t* error, const fs::path& file) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  throw std::runtime_error("ZIP archive '" + file.string() + "': " + text);
}

[[noreturn]] void ThrowZipError(zip_t* archive, const fs::path& file) {
  throw std::runtime_error("ZIP archive '" + file.string() + "': " + zip_strerror(archive));
}

// Opens an archive over one of the buffered file sources (made by
// AMakeSource); on failure throws when AThrow is set, else gives null.
ZipPtr OpenZipSource(const std::function<zip_source_t*(zip_error_t*)>& AMakeSource, const fs::path& file, int flags,
                     bool AThrow, const fs::path& reported = {}) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = AMakeSource(&error);
  zip_t* archive = source ? zip_open_from_source(source, flags, &error) : nullptr;
  if (!archive) {
    if (source) zip_source_free(source);
    if (AThrow) ThrowZipError(&error, reported.empty() ? file : reported);
    zip_error_fini(&error);
    return nullptr;
  }
  zip_error_fini(&error);
  return ZipPtr(archive);
}

// An entry name that stays inside the folder it is extracted into and can be
// created there: relative, no "." or ".." parts, no empty parts but a
// trailing "/" of a folder entry, every part within the system's name limit.
bool IsSafeEntryName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  if (name.size() >= PATH_MAX / 2) return false;
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view part(name.data() + start, end - start);
    if (part == ".." || part == "." || (part.empty() && end != name.size() - 1 && end != name.size())) return false;
    if (part.size() > NAME_MAX) return false;
    start = end + 1;
  }
  return true;
}

// A project holds MP4 exports and cache media in "Reports" and "Cache",
// JPEG thumbnails (these barely compress: 1.0-1.1x), motion results (compact
// JSON whose per-frame samples deflate 15-18x, measured on a million of
// them), the index and masks (a 128 x 128 grid is 16 KiB of text, however
// repetitive). An archive that claims its entries expand far more than that
// is not a project: 200x leaves a tenfold margin above the results, and
// bounds what a small archive can claim (10 MB cannot declare more than
// 2 GB); deflate itself reaches about 1030x on zeros. Below the floor an
// entry cannot fill a disk by itself, so small repetitive files (masks, short
// results) are never questioned; the whole archive is held to the same rule,
// so many entries just under the floor cannot add up to a large claim.
constexpr uint64_t kExpansionCheckFloor = uint64_t{64} << 20;
constexpr uint64_t kMaxExpansionRatio = 200;
// The reserve grows with the disk, but not past what keeps any system
// working: 5 % of a 2 TB disk would refuse a small project with 90 GB free.
constexpr uint64_t kMinExtractionReserve = uint64_t{1} << 30;
constexpr uint64_t kMaxExtractionReserve = uint64_t{10} << 30;
constexpr uint64_t kExtractionReservePercent = 5;

std::mutex gDiskSpaceQueryLock;
DiskSpaceQuery gDiskSpaceQuery;

DiskSpace ExtractionDiskSpace(const fs::path& folder) {
  DiskSpaceQuery query;
  {
    std::lock_guard<std::mutex> guard(gDiskSpaceQueryLock);
    query = gDiskSpaceQuery;
  }
  return query ? query(folder) : QueryDiskSpace(folder);
}

// A size for messages: "812 bytes", "3.4 MiB", "10.0 GiB".
std::string ByteSizeText(uint64_t ABytes) {
  if (ABytes < 1024) return Format("%u bytes", ABytes);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(ABytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  return Format("%.1f %s", value, units[unit]);
}

[[noreturn]] void ThrowImplausibleExpansion(const std::string& AWhat, uint64_t ASize, uint64_t ACompressed) {
  throw EConvertError(Format("Invalid Corvanel project archive: %s would expand from %s to %s, far more than "
                             "project files compress.",
                             AWhat, ByteSizeText(ACompressed), ByteSizeText(ASize)));
}

struct PlannedEntry {
  zip_uint64_t Index = 0;
  std::string Name;
  uint64_t Size = 0;
};

// Checks every entry before anything is written: names, types, the folders
// that files need (a file entry cannot also be a folder), how far the
// entries expand and whether the disk has room for them. AArchiveSize (the
// archive file's) bounds what an entry can hold compressed, so entries that
// claim overlapping data do not pass as incompressible.
std::vector<PlannedEntry> PlanExtraction(zip_t* archive, const fs::path& archiveFile, uint64_t AArchiveSize,
                                         const fs::path& folder) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<PlannedEntry> plan;
  std::set<std::string> files, folders;
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0) ThrowZipError(archive, archiveFile);
    if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE))
      throw EConvertError(kInvalidProjectArchive);
    std::string name = st.name;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
      ThrowZipError(archive, archiveFile);
    const unsigned type = (attributes >> 16) & S_IFMT;
    const bool special = system == ZIP_OPSYS_UNIX && type != 0 && type != S_IFREG && type != S_IFDIR;
    if (!IsSafeEntryName(name) || special) throw EConvertError(kInvalidProjectArchive);
    const uint64_t held = std::min<uint64_t>(st.comp_size, AArchiveSize);
    if (ExpandsImplausibly(st.size, held)) ThrowImplausibleExpansion("\"" + name + "\"", st.size, held);
    const bool isFolder = name.back() == '/';
    if (isFolder) name.pop_back();
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
      folders.insert(name.substr(0, slash));
    if (isFolder) folders.insert(name);
    else files.insert(name);
    if (!AddDeclaredSize(total, st.size)) throw EConvertError(kInvalidProjectArchive);
    plan.push_back({index, isFolder ? name + "/" : name, st.size});
  }
  for (const std::string& f : files)
    if (folders.count(f)) throw EConvertError(kInvalidProjectArchive);
  if (ExpandsImplausibly(total, AArchiveSize)) ThrowImplausibleExpansion("its entries", total, AArchiveSize);
  // What the entries declare must fit on the disk with the reserve to spare;
  // an entry that yields more than it declared is stopped while it is
  // extracted.
  const DiskSpace disk = ExtractionDiskSpace(folder);
  const uint64_t reserve = ExtractionReserve(disk.Capacity);
  if (disk.Available < reserve || total > disk.Available - reserve)
    throw std::system_error(ENOSPC, std::generic_category(),
                            Format("Not enough free space to open the project: it needs %s in '%s' and %s must stay "
                                   "free there, but %s is available",
                                   ByteSizeText(total), folder.parent_path().string(), ByteSizeText(reserve),
                                   ByteSizeText(disk.Available)));
  return plan;
}

void ExtractEntry(zip_t* archive, const fs::path& archiveFile, const PlannedEntry& entry, const fs::path& target) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(archive, entry.Index, 0));
  if (!in) ThrowZipError(archive, archiveFile);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno, std::generic_category(), "Cannot create file '" + target.string() + "'");
  uint64_t written = 0;
  char buffer[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      // Data that does not match its entry (sizes, checksum, compressed
      // stream) is a malformed archive; only a failed read is the system's.
      if (zip_error_code_zip(zip_file_get_error(in.get())) != ZIP_ER_READ) throw EConvertError(kInvalidProjectArchive);
      throw std::runtime_error("ZIP archive '" + archiveFile.string() + "': " + zip_file_strerror(in.get()));
    }
    if (n == 0) break;
    written += static_cast<uint64_t>(n);
    if (written > entry.Size) throw EConvertError(kInvalidProjectArchive);
    out.write(buffer, static_cast<std::streamsize>(n));
  }
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "Cannot write file '" + target.string() + "'");
}

// Regular files below `folder`, relative to `root` with "/" between parts,
// in a stable order; links, leftover temporaries and project locks are not
// taken.
void CollectFiles(const fs::path& root, const fs::path& folder, std::vector<std::string>& out) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(folder)) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& p : entries) {
    fs::file_status st = fs::symlink_status(p, ec);
    if (fs::is_directory(st)) CollectFiles(root, p, out);
    else if (fs::is_regular_file(st) && !IsLeftoverTemporaryName(p.filename().string()) &&
             !IsProjectLockFileName(p.filename().string()))
      out.push_back(p.lexically_relative(root).generic_string());
  }
}

// How an entry is written: deflated, stored as it is, or as its source
// holds it (a copy from the previous archive keeps its compressed bytes).
enum class EntryCompression { Deflate, Store, AsSource };

void AddEntry(zip_t* archive, const fs::path& archiveFile, const std::string& name, zip_source_t* source,
              EntryCompression compression) {
  if (!source) ThrowZipError(archive, archiveFile);
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    ThrowZipError(archive, archiveFile);
  }
  const auto at = static_cast<zip_uint64_t>(index);
  if (compression == EntryCompression::Deflate &&
      zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, kCompressionLevel) != 0)
    ThrowZipError(archive, archiveFile);
  // libzip's default method for a new entry is deflate, so a stored source
  // would be compressed unless the entry says store.
  if (compression == EntryCompression::Store && zip_set_file_compression(archive, at, ZIP_CM_STORE, 0) != 0)
    ThrowZipError(archive, archiveFile);
}

// Media the project holds (exported clips, cache media, thumbnails) is
// compressed already: deflate would cost time and win nothing.
bool IsCompressedMediaName(const std::string& AName) {
  static constexpr const char* kExtensions[] = {".mp4", ".m4v", ".mov", ".mkv", ".webm", ".avi",
                                                ".ts",  ".jpg", ".jpeg", ".png", ".webp", ".gif"};
  const size_t dot = AName.rfind('.');
  if (dot == std::string::npos || AName.find('/', dot) != std::string::npos) return false;
  const std::string_view extension(AName.data() + dot, AName.size() - dot);
  for (const char* known : kExtensions)
    if (SameText(extension, known)) return true;
  return false;
}

// The workspace files an archive of it holds besides its index: the regular
// files of the artefact folders, ALeaveOut (the archive's own name, when it
// lies inside the workspace) left out.
std::vector<std::string> ArchivedWorkspaceFiles(const fs::path& AWorkspace, const fs::path& ALeaveOut) {
  std::vector<std::string> names;
  for (const char* sub : kProjectArtefactFolders) CollectFiles(AWorkspace, AWorkspace / sub, names);
  if (ALeaveOut.empty()) return names;
  const auto normal = [](const fs::path& p) { return fs::absolute(p).lexically_normal(); };
  const fs::path leaveOut = normal(ALeaveOut);
  std::erase_if(names, [&](const std::string& name) { return normal(AWorkspace / name) == leaveOut; });
  return names;
}

bool InArtefactFolder(const std::string& AName) {
  for (const char* sub : kProjectArtefactFolders) {
    const std::string_view folder(sub);
    if (AName.size() > folder.size() && AName.compare(0, folder.size(), folder) == 0 && AName[folder.size()] == '/')
      return true;
  }
  return false;
}

}  // namespace

FileState ReadFileState(const fs::path& file) {
  struct stat st{};
  FileState state;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return state;
  state.Device = st.st_dev;
  state.Inode = st.st_ino;
  state.Size = st.st_size;
  state.ModifiedNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  state.ChangedNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return state;
}

bool IsLeftoverTemporaryName(const std::string& AFileName) {
  const std::string_view name(AFileName);
  if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") return true;
  // libzip's temporary: the archive's name followed by "." and six characters.
  return name.size() > 11 && name.substr(name.size() - 11, 5) == ".tmp.";
}

void ExtractProjectArchive(const fs::path& AArchiveFile, const fs::path& AFolder, ProjectArchiveRecord& ARecord,
                           TaskProgress* AProgress) {
  ARecord = ProjectArchiveRecord();
  const FileState archiveState = ReadFileState(AArchiveFile);
  // Read through a descriptor of a regular file: a FIFO in its place would
  // otherwise hold the opening thread.
  ZipPtr archive = OpenZipSource([&](zip_error_t* e) { return CreateArchiveReadSource(AArchiveFile, e, AProgress); },
                                 AArchiveFile, ZIP_RDONLY, true);
  const std::vector<PlannedEntry> plan =
      PlanExtraction(archive.get(), AArchiveFile, static_cast<uint64_t>(std::max<int64_t>(archiveState.Size, 0)), AFolder);
  for (const PlannedEntry& entry : plan) {
    const fs::path target = AFolder / entry.Name;
    if (entry.Name.back() == '/') {
      fs::create_directories(target);
      continue;
    }
    fs::create_directories(target.parent_path());
    ExtractEntry(archive.get(), AArchiveFile, entry, target);
    ARecord.Entries[entry.Name] = ReadFileState(target);
  }
  ARecord.ArchiveFile = AArchiveFile;
  ARecord.ArchiveState = archiveState;
}

bool LooksLikeZipArchive(const fs::path& AFileName) {
  const FileDescriptor fd(OpenRegularFileForReading(AFileName));
  struct stat st{};
  if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0) return false;
  const off_t size = st.st_size;
  if (size < 22) return false;
  const off_t tail = std::min<off_t>(size, 65557);
  std::string bytes(static_cast<size_t>(tail), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd.Get(), bytes.data() + got, bytes.size() - got, size - tail + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  for (size_t i = bytes.size() - 22 + 1; i-- > 0;)
    if (bytes.compare(i, 4, "PK\x05\x06") == 0) return true;
  return false;
}

bool ArchiveHoldsWorkspace(const fs::path& AWorkspace, const ProjectArchiveRecord& ARecord,
                           const fs::path& ALeaveOut) {
  if (ARecord.ArchiveFile.empty() || ARecord.ArchiveState.Size < 0 ||
      ReadFileState(ARecord.ArchiveFile) != ARecord.ArchiveState)
    return false;
  size_t recorded = 0;
  for (const auto& entry : ARecord.Entries) recorded += InArtefactFolder(entry.first) ? 1 : 0;
  const std::vector<std::string> names = ArchivedWorkspaceFiles(AWorkspace, ALeaveOut);
  if (names.size() != recorded) return false;
  for (const std::string& name : names) {
    const auto known = ARecord.Entries.find(name);
    if (known == ARecord.Entries.end() || known->second != ReadFileState(AWorkspace / name)) return false;
  }
  return true;
}

void WriteProjectArchive(const fs::path& AWorkspace, const std::string& AIndexDocument, const fs::path& AArchiveFile,
                         const fs::path& ALeaveOut, const ProjectArchiveRecord& APrevious, ProjectArchiveRecord& ANext,
                         const fs::path& AReportedName, TaskProgress* AProgress) {
  ANext = ProjectArchiveRecord();
  const fs::path& reported = AReportedName.empty() ? AArchiveFile : AReportedName;
  const std::vector<std::string> names = ArchivedWorkspaceFiles(AWorkspace, ALeaveOut);

  // The previous archive lends its compressed entries only while it is
  // exactly the file that was recorded.
  ZipPtr previous;
  if (!APrevious.ArchiveFile.empty() && APrevious.ArchiveState.Size >= 0 &&
      ReadFileState(APrevious.ArchiveFile) == APrevious.ArchiveState) {
    // Unreadable now: every entry is compressed again instead.
    previous = OpenZipSource([&](zip_error_t* e) { return CreateArchiveReadSource(APrevious.ArchiveFile, e); },
                             APrevious.ArchiveFile, ZIP_RDONLY, false);
  }

  // Changed files large enough to be worth it are deflated on other
  // threads while the unchanged entries are copied; they go last so the
  // copying overlaps their compression.
  ParallelDeflater deflater(kCompressionLevel);
  // Outlives the archive, whose write source reports through it.
  ArchiveWriteProgress progress{AProgress, AIndexDocument.size()};
  ZipPtr archive = OpenZipSource([&](zip_error_t* e) { return CreateArchiveWriteSource(AArchiveFile, e, &progress); },
                                 AArchiveFile, ZIP_CREATE | ZIP_TRUNCATE, true, reported);
  // The document outlives zip_close below, so the source can borrow it.
  zip_source_t* index = zip_source_buffer(archive.get(), AIndexDocument.data(), AIndexDocument.size(), 0);
  AddEntry(archive.get(), reported, "index.json", index, EntryCompression::Deflate);

  std::vector<std::pair<std::string, zip_source_t*>> deflated;
  struct FreeUnadded {
    std::vector<std::pair<std::string, zip_source_t*>>& Sources;
    ~FreeUnadded() {
      for (auto& entry : Sources)
        if (entry.second) zip_source_free(entry.second);
    }
  } freeUnadded{deflated};
  uint64_t deflatedBytes = 0;
  for (const std::string& name : names) {
    const fs::path file = AWorkspace / name;
    const FileState state = ReadFileState(file);
    if (state.Size < 0) continue;  // gone since it was listed
    const auto size = static_cast<uint64_t>(state.Size);
    zip_source_t* source = nullptr;
    zip_stat_t st;
    zip_stat_init(&st);
    if (previous) {
      const auto known = APrevious.Entries.find(name);
      const zip_int64_t at = zip_name_locate(previous.get(), name.c_str(), ZIP_FL_ENC_UTF_8);
      if (known != APrevious.Entries.end() && known->second == state && at >= 0 &&
          zip_stat_index(previous.get(), static_cast<zip_uint64_t>(at), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
          st.size == size)
        source = zip_source_zip(archive.get(), previous.get(), static_cast<zip_uint64_t>(at), 0, 0, -1);
    }
    ANext.Entries[name] = state;
    if (source) {
      // What the previous archive stored stays stored: media does not
      // compress, and deflating gigabytes of it would hold the save for
      // minutes.
      const bool stored = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE;
      AddEntry(archive.get(), reported, name, source, stored ? EntryCompression::Store : EntryCompression::AsSource);
      progress.ExpectedBytes += (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : size;
      continue;
    }
    progress.ExpectedBytes += size;
    if (IsCompressedMediaName(name)) {
      zip_error_t error;
      zip_error_init(&error);
      source = CreateArchiveReadSource(file, &error);
      if (!source) ThrowZipError(&error, reported);
      zip_error_fini(&error);
      AddEntry(archive.get(), reported, name, source, EntryCompression::Store);
      continue;
    }
    if (size >= kParallelDeflateMinBytes && deflatedBytes + size <= kParallelDeflateMaxBytes) {
      zip_error_t error;
      zip_error_init(&error);
      source = deflater.Add(file, size, &error);
      if (!source) ThrowZipError(&error, reported);
      zip_error_fini(&error);
      deflated.emplace_back(name, source);
      deflatedBytes += size;
      continue;
    }
    AddEntry(archive.get(), reported, name, zip_source_file(archive.get(), file.c_str(), 0, -1),
             EntryCompression::Deflate);
  }
  deflater.Start();
  for (size_t i = 0; i < deflated.size(); ++i) {
    zip_source_t* source = std::exchange(deflated[i].second, nullptr);
    AddEntry(archive.get(), reported, deflated[i].first, source, EntryCompression::AsSource);
  }
  if (zip_close(archive.get()) != 0) {
    if (AProgress) AProgress->ThrowIfStopped();
    ThrowZipError(archive.get(), reported);
  }
  archive.release();  // closed: nothing left to discard
}

DiskSpace QueryDiskSpace(const fs::path& AFolder) {
  struct statvfs info{};
  if (::statvfs(AFolder.c_str(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot read the free space of '" + AFolder.string() + "'");
  return {static_cast<uint64_t>(info.f_bavail) * info.f_frsize, static_cast<uint64_t>(info.f_blocks) * info.f_frsize};
}

DiskSpaceQuery SetExtractionDiskSpaceQuery(DiskSpaceQuery AQuery) {
  std::lock_guard<std::mutex> guard(gDiskSpaceQueryLock);
  return std::exchange(gDiskSpaceQuery, std::move(AQuery));
}

uint64_t ExtractionReserve(uint64_t ACapacity) {
  return std::clamp(ACapacity / 100 * kExtractionReservePercent, kMinExtractionReserve, kMaxExtractionReserve);
}

bool ExpandsImplausibly(uint64_t ASize, uint64_t ACompressed) {
  return ASize > kExpansionCheckFloor && ASize / kMaxExpansionRatio > ACompressed;
}

bool AddDeclaredSize(uint64_t& ATotal, uint64_t ASize) {
  if (ASize > UINT64_MAX - ATotal) return false;
  ATotal += ASize;
  return true;
}

void RemoveStaleSaveTemporaries(const fs::path& ATarget, bool AOwnTemporariesToo) {
  std::error_code ec;
  fs::remove(fs::path(ATarget.native() + ".tmp"), ec);
  const fs::path folder = ATarget.has_parent_path() ? ATarget.parent_path() : fs::path(".");
  const std::string target = ATarget.filename().string();
  const std::string libzipPrefix = target + ".tmp.";
  fs::directory_iterator it(folder, ec), end;
  std::vector<fs::path> stale;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == libzipPrefix.size() + 6 && name.compare(0, libzipPrefix.size(), libzipPrefix) == 0)
      stale.push_back(it->path());
    else if (AOwnTemporariesToo && name.size() == target.size() + kGuidTextSize + 4 && name.compare(0, target.size(), target) == 0 &&
             name[target.size()] == '{' && name.compare(name.size() - 5, 5, "}.tmp") == 0)
      stale.push_back(it->path());
  }
  for (const fs::path& p : stale) fs::remove(p, ec);
}

}  // namespace crn
