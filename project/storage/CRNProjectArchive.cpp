#include "project/storage/CRNProjectArchive.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <system_error>
#include <vector>

#include "motion/QZMotionResultFile.h"
#include "platform/ConvertError.h"
#include "platform/FileDescriptor.h"
#include "platform/Guid.h"
#include "platform/Json.h"
#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "platform/TextFiles.h"
#include "platform/Threading.h"
#include "project/CRNAppSettings.h"
#include "project/storage/ArchiveAppend.h"
#include "project/storage/ArchiveContents.h"
#include "project/storage/ArchiveFileSources.h"
#include "project/storage/ParallelDeflater.h"
#include "project/storage/ArchiveRecord.h"
#include "project/storage/ArchivedEntries.h"
#include "project/storage/CheckedEntryCopy.h"
#include "project/storage/ExtractionRoom.h"
#include "project/storage/IndexDocument.h"
#include "project/storage/UnfinishedSaves.h"
#include "project/storage/ZipDirectory.h"
#include "project/storage/ZipWalk.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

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

// A file the walk finds no archive in, and AWhy, what it found instead.
[[noreturn]] void ThrowNotAnArchive(const fs::path& file, const std::string& AWhy) {
  throw std::runtime_error("ZIP archive '" + file.string() + "': " + AWhy);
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
// What a project's archive holds besides the index: per video of the index,
// its result files (every analysis and every recognition writes results
// under a new name and the earlier ones stay), its mask and its thumbnail:
// 32 leave room for fifteen analyses of every video. Besides the videos:
// the artefact folders, an MP4 and a manifest in "Reports" and a folder in
// "Cache" for each export, and what videos since removed from the list left
// behind (three or more files each): 8192 leave room for thousands of both.
// A real project has a few files per video; an archive past the bound
// would only cost the disk inodes and folder blocks.
constexpr uint64_t kArchiveItemsPerVideo = 32;
constexpr uint64_t kArchiveItemsBesideVideos = 8192;
// The program writes every video's 31 keys and its overrides into the
// index: no video takes fewer bytes there, so an index that lists more
// videos than its bytes hold them is not believed beyond what they hold.
constexpr uint64_t kMinIndexBytesPerVideo = 512;

std::atomic<uint64_t> gArchiveSaves{0};

[[noreturn]] void ThrowImplausibleExpansion(const std::string& AWhat, uint64_t ASize, uint64_t ACompressed) {
  throw EConvertError(Format("Invalid Corvanel project archive: %s would expand from %s to %s, far more than "
                             "project files compress.",
                             AWhat, ByteSizeText(ACompressed), ByteSizeText(ASize)));
}

struct PlannedEntry {
  zip_uint64_t Index = 0;
  std::string Name;
  uint64_t Size = 0;
  bool Left = false;  // left in the archive, not written
};

[[noreturn]] void ThrowArchiveFault(const std::string& ACause) {
  throw EConvertError(std::string("Invalid Corvanel project archive: ") + ACause);
}

std::string Quoted(const std::string& AName) { return "\"" + AName + "\""; }

// An entry declaring more than a real file of its kind holds.
[[noreturn]] void ThrowLargerThanReal(const std::string& AName, uint64_t ASize, const char* AKind, uint64_t ALimit) {
  const auto [sizeText, limitText] = DistinctByteSizeTexts(ASize, ALimit);
  ThrowArchiveFault(Format("%s declares %s, more than %s can hold (%s).", Quoted(AName), sizeText, AKind, limitText));
}

// Reads an entry's bytes into ASink a block at a time. Data that does not
// match its entry (more or fewer bytes than declared, a checksum or a
// compressed stream that is wrong) is a damaged archive and named as such;
// only a failed read of the archive file is the system's error.
void ReadEntry(zip_t* archive, const fs::path& archiveFile, const PlannedEntry& entry,
               const std::function<void(const char*, size_t)>& ASink) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(archive, entry.Index, 0));
  if (!in)
    throw std::runtime_error("ZIP archive '" + archiveFile.string() + "': cannot read " + Quoted(entry.Name) + " (" +
                             zip_strerror(archive) + ")");
  uint64_t yielded = 0;
  char buffer[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      const int code = zip_error_code_zip(zip_file_get_error(in.get()));
      if (code == ZIP_ER_READ)
        throw std::runtime_error("ZIP archive '" + archiveFile.string() + "': " + zip_file_strerror(in.get()));
      if (code == ZIP_ER_CRC) ThrowArchiveFault(Quoted(entry.Name) + " is damaged (CRC mismatch).");
      if (code == ZIP_ER_INCONS && yielded < entry.Size)
        ThrowArchiveFault(Quoted(entry.Name) + " holds less data than its header declares.");
      ThrowArchiveFault(Quoted(entry.Name) + " is damaged (" + zip_file_strerror(in.get()) + ").");
    }
    if (n == 0) break;
    yielded += static_cast<uint64_t>(n);
    if (yielded > entry.Size) ThrowArchiveFault(Quoted(entry.Name) + " holds more data than its header declares.");
    ASink(buffer, static_cast<size_t>(n));
  }
  if (yielded < entry.Size) ThrowArchiveFault(Quoted(entry.Name) + " holds less data than its header declares.");
}

// What ReadEntry's fault says of the entry AName, without the words that
// call the whole archive invalid: "is damaged (CRC mismatch)".
std::string EntryFaultCause(const EConvertError& AFault, const std::string& AName) {
  std::string cause = AFault.what();
  const std::string named = Quoted(AName) + " ";
  const size_t at = cause.find(named);
  if (at != std::string::npos) cause = cause.substr(at + named.size());
  if (!cause.empty() && cause.back() == '.') cause.pop_back();
  return cause;
}

// The stat of an entry with the fields extraction relies on.
zip_stat_t StatEntry(zip_t* archive, const fs::path& archiveFile, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) ThrowZipError(archive, archiveFile);
  if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE))
    throw EConvertError(kInvalidProjectArchive);
  return st;
}

// The index's bytes, read before anything is written; refused when it is
// missing or larger than an index can be.
std::string ReadArchivedIndex(zip_t* archive, const fs::path& archiveFile) {
  const zip_int64_t at = zip_name_locate(archive, "index.json", 0);
  if (at < 0) throw EConvertError(kInvalidProjectArchive);
  const zip_stat_t st = StatEntry(archive, archiveFile, static_cast<zip_uint64_t>(at));
  if (st.size > kMaxProjectIndexBytes) ThrowLargerThanReal("index.json", st.size, "a project index", kMaxProjectIndexBytes);
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.size));
  ReadEntry(archive, archiveFile, {static_cast<zip_uint64_t>(at), "index.json", st.size},
            [&bytes](const char* data, size_t size) { bytes.append(data, size); });
  return bytes;
}

[[noreturn]] void ThrowTooManyItems(const std::string& ACount, uint64_t AVideos) {
  ThrowArchiveFault(Format("%s, far more than a project of %u video(s) holds (at most %u).", ACount, AVideos,
                           ProjectArchiveItemLimit(AVideos)));
}

// What the checks take from the index as its entries are read: how many
// videos it lists (entries with a source file name and an id, their text
// as the index reader takes them, no more than the index's bytes can hold
// as the program writes them), and which video each result held back
// belongs to. Each entry goes on to ANext, when given.
class IndexFacts final : public IndexEntrySink {
 public:
  IndexFacts(const std::set<std::string>& AHeldBack, IndexEntrySink* ANext) : FHeldBack(AHeldBack), FNext(ANext) {}

  void Entry(IndexList AList, const json::Value& AEntry) override {
    const json::Value* source = AEntry.Find("sourceFileName");
    const json::Value* id = AEntry.Find("fileId");
    if (source && !source->text.empty() && id && !id->text.empty()) ++FVideos;
    if (!FHeldBack.empty()) NoteHeldBack(AList, AEntry);
    if (FNext) FNext->Entry(AList, AEntry);
  }

  uint64_t Videos(size_t AIndexBytes) const { return std::min<uint64_t>(FVideos, AIndexBytes / kMinIndexBytesPerVideo); }

  // The video that names the result AName: the first entry of "files" that
  // does, else of "removedFiles"; empty when none does.
  std::string VideoOf(const std::string& AName) const {
    const std::string key = ArchiveEntryKey(AName);
    for (const auto& videos : FVideoOf)
      if (const auto found = videos.find(key); found != videos.end()) return found->second;
    return {};
  }

  // What was noted of a text that turned out to be no JSON.
  void Forget() {
    FVideos = 0;
    for (auto& videos : FVideoOf) videos.clear();
  }

 private:
  void NoteHeldBack(IndexList AList, const json::Value& AEntry) {
    auto& videos = FVideoOf[AList == IndexList::Files ? 0 : 1];
    for (const char* key : {"resultJsonFileName", "motionResultJsonFileName"}) {
      const std::optional<std::string> name = StoredArchiveName(ReadTextRule(AEntry, key, ""));
      if (!name || !FHeldBack.count(*name) || videos.count(*name)) continue;
      std::string video = ReadTextRule(AEntry, "displayName", "");
      if (video.empty()) video = fs::path(ReadTextRule(AEntry, "sourceFileName", "")).filename().string();
      if (video.empty()) video = "a video";
      videos.emplace(*name, std::move(video));
    }
  }

  const std::set<std::string>& FHeldBack;  // entry names, as ArchiveEntryKey gives them
  IndexEntrySink* FNext;
  uint64_t FVideos = 0;
  std::map<std::string, std::string> FVideoOf[2];  // of "files", of "removedFiles"
};

// What the log says of a result that is not extracted: which, whose and why.
std::string HeldBackWarning(const IndexFacts& AIndex, const std::string& AName, uint64_t ASize) {
  const std::string video = AIndex.VideoOf(AName);
  const auto [sizeText, limitText] = DistinctByteSizeTexts(ASize, kMaxResultFileBytes);
  const std::string cause = Format("it holds %s, more than a result file can hold (%s)", sizeText, limitText);
  if (video.empty())
    return Format("Result %s was not opened: %s. No video names it, so the next save leaves it out of the project "
                  "file.",
                  Quoted(AName), cause);
  return Format("Result %s of %s was not opened: %s, so %s shows no result. It stays in the project file.",
                Quoted(AName), video, cause, video);
}

// A result file of the "Results" folder, held to the size of a real one.
bool IsResultEntryName(std::string_view name) {
  return name.substr(0, 8) == "Results/" && name.size() > 13 && name.substr(name.size() - 5) == ".json";
}

// Checks every entry before anything is written: the index (its size, and
// the videos it lists, which bound how many files and folders the archive
// may make), names, types, the folders that files need (a file entry cannot
// also be a folder), the size of results, how far the entries expand and
// whether the disk has room for them. AArchiveSize (the archive file's)
// bounds what an entry can hold compressed, so entries that claim
// overlapping data do not pass as incompressible.
std::vector<PlannedEntry> PlanExtraction(zip_t* archive, const fs::path& archiveFile, uint64_t AArchiveSize,
                                         const fs::path& folder, std::string& AIndex,
                                         std::map<std::string, uint64_t>& AHeldBack,
                                         std::vector<std::string>* AWarnings,
                                         std::map<std::string, uint64_t>* ALeftInArchive,
                                         IndexReading& AIndexReading) {
  AIndex = ReadArchivedIndex(archive, archiveFile);
  const auto count = static_cast<uint64_t>(std::max<zip_int64_t>(zip_get_num_entries(archive, 0), 0));
  // The results held back below, known before the index is read, so that
  // its reading notes whose they are. Not looked for in an archive of more
  // entries than an index of its size could allow: it is refused below.
  std::set<std::string> heldBack;
  if (count <= ProjectArchiveItemLimit(AIndex.size() / kMinIndexBytesPerVideo))
    for (uint64_t i = 0; i < count; ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(archive, i, 0, &st) == 0 && (st.valid & ZIP_STAT_NAME) && (st.valid & ZIP_STAT_SIZE) &&
          IsResultEntryName(st.name) && st.size > kMaxResultFileBytes)
        heldBack.insert(ArchiveEntryKey(st.name));
    }
  IndexFacts index(heldBack, AIndexReading.Entries);
  AIndexReading.Root = ReadIndexDocument(AIndex, index);
  if (!AIndexReading.Root) index.Forget();
  const uint64_t videos = index.Videos(AIndex.size());
  const uint64_t itemLimit = ProjectArchiveItemLimit(videos);
  if (count > itemLimit) ThrowTooManyItems(Format("it holds %u entries", count), videos);
  std::vector<PlannedEntry> plan;
  plan.reserve(static_cast<size_t>(count));
  // Views into the plan's names, which stay put: the plan never grows past
  // what was reserved.
  std::set<std::string_view> files, folders;
  uint64_t total = 0, written = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const zip_stat_t st = StatEntry(archive, archiveFile, i);
    std::string name = st.name;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, i, 0, &system, &attributes) != 0)
      ThrowZipError(archive, archiveFile);
    const unsigned type = (attributes >> 16) & S_IFMT;
    const bool special = system == ZIP_OPSYS_UNIX && type != 0 && type != S_IFREG && type != S_IFDIR;
    if (!IsSafeEntryName(name) || special) throw EConvertError(kInvalidProjectArchive);
    // No reader takes a result past the bound: it stays in the archive, and
    // its video shows no result, while every other one opens.
    if (IsResultEntryName(name) && st.size > kMaxResultFileBytes) {
      if (AHeldBack.emplace(name, st.size).second && AWarnings)
        AWarnings->push_back(HeldBackWarning(index, name, st.size));
      continue;
    }
    const uint64_t held = std::min<uint64_t>(st.comp_size, AArchiveSize);
    if (ExpandsImplausibly(st.size, held)) ThrowImplausibleExpansion(Quoted(name), st.size, held);
    if (!AddDeclaredSize(total, st.size)) throw EConvertError(kInvalidProjectArchive);
    const bool isFolder = name.back() == '/';
    // Left in the archive: checked as any entry, but written only when
    // something takes it, so it needs no room now.
    const bool left = ALeftInArchive && LeftInArchiveOnOpening(name);
    if (!left) written += st.size;  // no more than total
    plan.push_back({i, name, st.size, left});
    std::string_view path(plan.back().Name);
    if (isFolder) path.remove_suffix(1);
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
      folders.insert(path.substr(0, slash));
    // Two files of one name would extract one over the other: not an
    // archive the program wrote, and the index read above might not be the
    // one extracted.
    if (isFolder) folders.insert(path);
    else if (!files.insert(path).second) ThrowArchiveFault("two entries are named " + Quoted(name) + ".");
    const uint64_t items = files.size() + folders.size();
    if (items > itemLimit) ThrowTooManyItems(Format("its entries would make %u files and folders", items), videos);
  }
  for (std::string_view f : files)
    if (folders.count(f)) throw EConvertError(kInvalidProjectArchive);
  if (ExpandsImplausibly(total, AArchiveSize)) ThrowImplausibleExpansion("its entries", total, AArchiveSize);
  // What the entries written now declare must fit on the disk with the
  // reserve to spare; an entry that yields more than it declared is stopped
  // while it is extracted.
  CheckOpeningRoom(folder, written, files.size() + folders.size());
  return plan;
}

void ExtractEntry(zip_t* archive, const fs::path& archiveFile, const PlannedEntry& entry, const fs::path& target,
                  const std::string* AHeldBytes) {
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno, std::generic_category(), "Cannot create file '" + target.string() + "'");
  if (AHeldBytes)
    out.write(AHeldBytes->data(), static_cast<std::streamsize>(AHeldBytes->size()));
  else
    ReadEntry(archive, archiveFile, entry,
              [&out](const char* data, size_t size) { out.write(data, static_cast<std::streamsize>(size)); });
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "Cannot write file '" + target.string() + "'");
}

// How an entry is written: deflated, stored as it is, or as its source
// holds it (a copy from the previous archive keeps its compressed bytes).
enum class EntryCompression { Deflate, Store, AsSource };

zip_uint64_t AddEntry(zip_t* archive, const fs::path& archiveFile, const std::string& name, zip_source_t* source,
                      EntryCompression compression) {
  if (!source) ThrowZipError(archive, archiveFile);
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    ThrowZipError(archive, archiveFile);
  }
  const auto at = static_cast<zip_uint64_t>(index);
  if (compression == EntryCompression::Deflate &&
      zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, kArchiveCompressionLevel) != 0)
    ThrowZipError(archive, archiveFile);
  // libzip's default method for a new entry is deflate, so a stored source
  // would be compressed unless the entry says store.
  if (compression == EntryCompression::Store && zip_set_file_compression(archive, at, ZIP_CM_STORE, 0) != 0)
    ThrowZipError(archive, archiveFile);
  return at;
}

// The cause when an entry of another method than stored or deflated (an
// archive of another tool's), read through libzip, does not match its
// entry; empty when it reads whole.
std::string LibzipEntryFault(zip_t* AArchive, zip_uint64_t AIndex) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(AArchive, AIndex, 0, &st) != 0) return {};
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(AArchive, AIndex, 0));
  if (!in) return std::string("it is damaged (") + zip_strerror(AArchive) + ")";
  std::unique_ptr<char[]> block(new char[1 << 16]);
  uint64_t yielded = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), block.get(), 1 << 16);
    if (n < 0) {
      const int code = zip_error_code_zip(zip_file_get_error(in.get()));
      if (code == ZIP_ER_CRC) return "it is damaged (CRC mismatch)";
      if (code == ZIP_ER_READ) return zip_file_strerror(in.get());
      return std::string("it is damaged (") + zip_file_strerror(in.get()) + ")";
    }
    if (n == 0) break;
    yielded += static_cast<uint64_t>(n);
  }
  if ((st.valid & ZIP_STAT_SIZE) && yielded != st.size)
    return yielded < st.size ? "it holds less data than its header declares"
                             : "it holds more data than its header declares";
  return {};
}

// The archive a whole write copies entries from: the previous one while it
// is exactly the file recorded, or, for the entries left in it on opening,
// while the descriptor held since still finds it where it was read. Stored
// and deflated entries are copied where they lie and checked as they pass;
// libzip copies those of other methods.
struct PreviousArchive {
  ZipPtr Zip;
  FileDescriptor Fd;
  zipdir::LocatedArchive Located;
  std::map<std::string, size_t, std::less<>> ByName;  // the place of each record in Located
  fs::path File;  // the name errors give it

  explicit operator bool() const { return Zip != nullptr; }

  // A source of the entry AName, at AIndex of Zip; faults of checked copies
  // go to AFaults.
  zip_source_t* CopyOf(zip_t* AArchive, const std::string& AName, zip_uint64_t AIndex, EntryFaults* AFaults) const {
    if (const auto at = Checked(AName)) {
      zip_error_t error;
      zip_error_init(&error);
      zip_source_t* source =
          CreateCheckedEntryCopy(Fd.Get(), Located.Dir.Records[*at], Located.Entries[*at], AFaults, &error);
      zip_error_fini(&error);
      return source;
    }
    return zip_source_zip(AArchive, Zip.get(), AIndex, 0, 0, -1);
  }

  // The cause when the data of AName (at AIndex of Zip) does not match it.
  std::string FaultOf(const std::string& AName, zip_uint64_t AIndex) const {
    if (const auto at = Checked(AName)) return CheckEntryData(Fd.Get(), Located.Dir.Records[*at], Located.Entries[*at]);
    return LibzipEntryFault(Zip.get(), AIndex);
  }

 private:
  std::optional<size_t> Checked(const std::string& AName) const {
    const auto it = ByName.find(AName);
    if (it == ByName.end() || !CopiedChecked(Located.Dir.Records[it->second], Located.Entries[it->second]))
      return std::nullopt;
    return it->second;
  }
};

// Opens the archive of the file open as AFd (taken over when it opens), as
// ALocated found it, into AInto; false when libzip cannot read it, or with
// AThrow, its error naming the cause.
bool OpenPreviousFrom(FileDescriptor& AFd, zipdir::LocatedArchive ALocated, PreviousArchive& AInto,
                      bool AThrow = false) {
  AInto.Located = std::move(ALocated);
  AInto.Zip = OpenZipSource(
      [&](zip_error_t* e) { return CreateArchiveViewSource(::fcntl(AFd.Get(), F_DUPFD_CLOEXEC, 0), AInto.Located, e); },
      AInto.File, ZIP_RDONLY, AThrow);
  if (!AInto.Zip) return false;
  AInto.Fd = std::move(AFd);
  const auto& records = AInto.Located.Dir.Records;
  for (size_t i = 0; i < records.size() && i < AInto.Located.Entries.size(); ++i) AInto.ByName.emplace(records[i].Name, i);
  return true;
}

// The archive APrevious lends its entries from; empty (every entry is then
// compressed again) when the file no longer holds it or cannot be read.
PreviousArchive OpenPreviousArchive(const ProjectArchiveRecord& APrevious) {
  if (APrevious.Archived) {
    PreviousArchive previous;
    previous.File = APrevious.Archived->ArchiveFile();
    zipdir::LocatedArchive located;
    FileDescriptor fd(APrevious.Archived->OpenCopySource(located));
    if (fd.Get() >= 0 && OpenPreviousFrom(fd, std::move(located), previous)) return previous;
  }
  PreviousArchive previous;
  previous.File = APrevious.ArchiveFile;
  if (!ArchiveFileUnchanged(APrevious)) return previous;
  FileDescriptor fd(OpenRegularFileForReading(APrevious.ArchiveFile));
  const FileState state = fd.Get() >= 0 ? DescriptorState(fd.Get()) : FileState();
  if (state.Size < 0) return previous;
  std::optional<zipdir::LocatedArchive> located = zipdir::LocateArchive(fd.Get(), static_cast<uint64_t>(state.Size));
  if (!located || (!APrevious.Tail.Records.empty() && ArchiveEndOf(located->Dir) != APrevious.Tail)) return previous;
  OpenPreviousFrom(fd, std::move(*located), previous);
  return previous;
}

}  // namespace

void ExtractProjectArchive(const fs::path& AArchiveFile, const fs::path& AFolder, ProjectArchiveRecord& ARecord,
                           TaskProgress* AProgress, std::vector<std::string>* AWarnings, bool ALeaveMediaInArchive,
                           IndexReading* AIndex) {
  ARecord = ProjectArchiveRecord();
  // Read through a descriptor of a regular file: a FIFO in its place would
  // otherwise hold the opening thread.
  FileDescriptor fd(OpenRegularFileForReading(AArchiveFile));
  if (fd.Get() < 0) {
    // Throws, naming the cause as libzip words it; a file that has become
    // readable meanwhile is read no further.
    OpenZipSource([&](zip_error_t* e) { return CreateArchiveReadSource(AArchiveFile, e, AProgress); }, AArchiveFile,
                  ZIP_RDONLY, true);
    throw std::system_error(EAGAIN, std::generic_category(), "Cannot read '" + AArchiveFile.string() + "'");
  }
  const FileState archiveState = DescriptorState(fd.Get());
  const auto size = static_cast<uint64_t>(std::max<int64_t>(archiveState.Size, 0));
  // The archive the file holds, as far as saves finished; libzip reads that
  // one and no other.
  std::string whyNot;
  std::optional<zipdir::LocatedArchive> located = zipdir::LocateArchive(fd.Get(), size, AProgress, &whyNot);
  if (!located) ThrowNotAnArchive(AArchiveFile, whyNot);
  ARecord.Tail = ArchiveEndOf(located->Dir);
  ZipPtr archive = OpenZipSource(
      [&](zip_error_t* e) { return CreateArchiveViewSource(::dup(fd.Get()), *located, e, AProgress); }, AArchiveFile,
      ZIP_RDONLY, true);
  // The index, read whole while planning, is written from memory.
  std::string index;
  IndexReading ownReading;
  const std::vector<PlannedEntry> plan = PlanExtraction(archive.get(), AArchiveFile, located->Dir.End, AFolder, index,
                                                        ARecord.HeldBack, AWarnings,
                                                        ALeaveMediaInArchive ? &ARecord.Deferred : nullptr,
                                                        AIndex ? *AIndex : ownReading);
  for (const PlannedEntry& entry : plan) {
    if (entry.Left) {
      ARecord.Deferred[entry.Name] = entry.Size;
      continue;
    }
    const fs::path target = AFolder / entry.Name;
    if (entry.Name.back() == '/') {
      fs::create_directories(target);
      continue;
    }
    fs::create_directories(target.parent_path());
    if (entry.Name == "index.json") {
      // Tens of megabytes at an archive's size, written and flushed for
      // no reader: the caller has it read.
      if (AIndex) {
        AIndex->Bytes = index.size();
        continue;
      }
      ExtractEntry(archive.get(), AArchiveFile, entry, target, &index);
    } else {
      // A damaged part blocks only itself: it is left out, and said.
      try {
        ExtractEntry(archive.get(), AArchiveFile, entry, target, nullptr);
      } catch (const EConvertError& e) {
        std::error_code ignored;
        fs::remove(target, ignored);
        ARecord.Damaged[entry.Name] = EntryFaultCause(e, entry.Name);
        continue;
      }
    }
    ARecord.Entries[entry.Name] = ReadFileState(target);
  }
  ARecord.ArchiveFile = AArchiveFile;
  ARecord.ArchiveState = archiveState;
  if (!ARecord.Deferred.empty()) {
    FileDescriptor held(::dup(fd.Get()));
    if (held.Get() < 0)
      throw std::system_error(errno, std::generic_category(), "Cannot read '" + AArchiveFile.string() + "'");
    // The libzip view above keeps copies of what it reads: the entries take
    // the walk's record itself.
    ARecord.Archived =
        std::make_shared<ArchivedEntries>(held.Get(), std::move(*located), AArchiveFile, AFolder, ARecord.Deferred);
    held.Release();  // the entries own it now
  }
}

bool LooksLikeZipArchive(const fs::path& AFileName) {
  const FileDescriptor fd(OpenRegularFileForReading(AFileName));
  struct stat st{};
  if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0) return false;
  const off_t size = st.st_size;
  if (size < 22) return false;
  const off_t tail = std::min<off_t>(size, 65557);
  std::string bytes(static_cast<size_t>(tail), '\0');
  if (!ReadArchiveBytes(fd.Get(), bytes.data(), bytes.size(), static_cast<uint64_t>(size - tail))) return false;
  for (size_t i = bytes.size() - 22 + 1; i-- > 0;)
    if (bytes.compare(i, 4, "PK\x05\x06") == 0) return true;
  char start[4];
  return ReadArchiveBytes(fd.Get(), start, sizeof start, 0) && std::string_view(start, 4) == "PK\x03\x04";
}

bool ArchiveHoldsWorkspace(const fs::path& AWorkspace, const ProjectArchiveRecord& ARecord,
                           const fs::path& ALeaveOut) {
  return ArchiveFileUnchanged(ARecord) && WorkspaceMatchesRecord(AWorkspace, ARecord, ALeaveOut);
}

bool WorkspaceMatchesRecord(const fs::path& AWorkspace, const ProjectArchiveRecord& ARecordAsSaved,
                            const fs::path& ALeaveOut) {
  // An entry taken from the archive since is what the archive holds.
  std::optional<ProjectArchiveRecord> folded;
  if (ARecordAsSaved.Archived && !ARecordAsSaved.Archived->Taken().empty()) {
    folded = ARecordAsSaved;
    FoldTakenEntries(*folded);
  }
  const ProjectArchiveRecord& ARecord = folded ? *folded : ARecordAsSaved;
  size_t recorded = ARecord.LeftOut.size();
  for (const auto& entry : ARecord.Entries) recorded += InArtefactFolder(entry.first) ? 1 : 0;
  const std::vector<std::string> names = WorkspaceArtefactFiles(AWorkspace, ALeaveOut);
  if (names.size() != recorded) return false;
  const auto recordedState = [&ARecord](const std::string& AName) -> const FileState* {
    for (const auto* states : {&ARecord.Entries, &ARecord.LeftOut})
      if (const auto known = states->find(AName); known != states->end()) return &known->second;
    return nullptr;
  };
  for (const std::string& name : names) {
    const FileState* state = recordedState(name);
    if (!state || *state != ReadFileState(AWorkspace / name)) return false;
  }
  return true;
}

namespace {

// One write of the archive (see WriteProjectArchive), copying what
// APrevious lends from APreviousArchive but the entries of ARecompress,
// which are compressed from their workspace files. False, with ADamaged
// naming every copied entry whose data does not match it, when the write
// failed on one; nothing is left of it then.
bool WriteArchiveOnce(const fs::path& AWorkspace, const SavedIndexDocument& AIndexDocument, const fs::path& AArchiveFile,
                      const ArchiveContents& AContents, const ProjectArchiveRecord& APrevious,
                      const PreviousArchive& APreviousArchive, const std::set<std::string>& ARecompress,
                      ProjectArchiveRecord& ANext, const fs::path& AReportedName, TaskProgress* AProgress,
                      EntryFaults& ADamaged) {
  ANext = ProjectArchiveRecord();
  const fs::path& reported = AReportedName;
  for (const std::string& name : AContents.LeftOut) ANext.LeftOut[name] = ReadFileState(AWorkspace / name);
  zip_t* previous = APreviousArchive.Zip.get();

  // Changed files large enough to be worth it are deflated on other
  // threads while the unchanged entries are copied; they go last so the
  // copying overlaps their compression.
  ParallelDeflater deflater(kArchiveCompressionLevel);
  // Outlives the archive, whose write source reports through it, and so
  // do the faults its checked copies meet.
  ArchiveWriteProgress progress{AProgress, AIndexDocument.Size()};
  EntryFaults faults;
  ZipPtr archive = OpenZipSource([&](zip_error_t* e) { return CreateArchiveWriteSource(AArchiveFile, e, &progress); },
                                 AArchiveFile, ZIP_CREATE | ZIP_TRUNCATE, true, reported);
  // The document outlives zip_close below, so the source can borrow it.
  const zip_uint64_t indexAt =
      AddEntry(archive.get(), reported, "index.json", AIndexDocument.ZipSource(reported), EntryCompression::Deflate);
  // The index goes first and carries the save stamp that updates in place
  // after this archive answer with their own.
  const std::string stamp = zipdir::NewSaveStamp();
  if (zip_file_extra_field_set(archive.get(), indexAt, zipdir::kSaveStampExtraId, ZIP_EXTRA_FIELD_NEW,
                               reinterpret_cast<const zip_uint8_t*>(stamp.data()), static_cast<zip_uint16_t>(stamp.size()),
                               ZIP_FL_LOCAL | ZIP_FL_CENTRAL) != 0)
    ThrowZipError(archive.get(), reported);

  std::vector<std::pair<std::string, zip_source_t*>> deflated;
  struct FreeUnadded {
    std::vector<std::pair<std::string, zip_source_t*>>& Sources;
    ~FreeUnadded() {
      for (auto& entry : Sources)
        if (entry.second) zip_source_free(entry.second);
    }
  } freeUnadded{deflated};
  uint64_t deflatedBytes = 0;
  // The entries copied from the previous archive, by their index there.
  std::vector<std::pair<std::string, zip_uint64_t>> copied;
  // Held back on opening and still named: only the previous archive has them.
  for (const std::string& name : AContents.HeldBack) {
    const zip_int64_t at = previous ? zip_name_locate(previous, name.c_str(), ZIP_FL_ENC_UTF_8) : -1;
    zip_stat_t st;
    zip_stat_init(&st);
    const bool found = at >= 0 && zip_stat_index(previous, static_cast<zip_uint64_t>(at), 0, &st) == 0;
    const auto deferred = APrevious.Deferred.find(name);
    if (deferred != APrevious.Deferred.end()) {
      // The only copy of the file: a save without it would lose it, unless
      // the user chose to save the rest without it.
      if (!found)
        throw std::runtime_error("Cannot save project '" + reported.string() + "': " + Quoted(name) +
                                 " is kept only in '" + APrevious.ArchiveFile.string() +
                                 "', which no longer holds it as it did when the project was opened");
      ANext.Deferred[name] = deferred->second;
    } else if (!found) {
      continue;
    } else {
      ANext.HeldBack[name] = APrevious.HeldBack.at(name);
    }
    const bool stored = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE;
    AddEntry(archive.get(), reported, name,
             APreviousArchive.CopyOf(archive.get(), name, static_cast<zip_uint64_t>(at), &faults),
             stored ? EntryCompression::Store : EntryCompression::AsSource);
    copied.emplace_back(name, static_cast<zip_uint64_t>(at));
    progress.ExpectedBytes += (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  }
  for (const std::string& name : AContents.Files) {
    const fs::path file = AWorkspace / name;
    const FileState state = ReadFileState(file);
    if (state.Size < 0) continue;  // gone since it was listed
    const auto size = static_cast<uint64_t>(state.Size);
    zip_source_t* source = nullptr;
    zip_stat_t st;
    zip_stat_init(&st);
    zip_int64_t at = -1;
    if (previous && !ARecompress.count(name)) {
      const auto known = APrevious.Entries.find(name);
      at = zip_name_locate(previous, name.c_str(), ZIP_FL_ENC_UTF_8);
      if (known != APrevious.Entries.end() && known->second == state && at >= 0 &&
          zip_stat_index(previous, static_cast<zip_uint64_t>(at), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
          st.size == size)
        source = APreviousArchive.CopyOf(archive.get(), name, static_cast<zip_uint64_t>(at), &faults);
    }
    ANext.Entries[name] = state;
    if (source) {
      // What the previous archive stored stays stored: media does not
      // compress, and deflating gigabytes of it would hold the save for
      // minutes.
      const bool stored = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE;
      AddEntry(archive.get(), reported, name, source, stored ? EntryCompression::Store : EntryCompression::AsSource);
      copied.emplace_back(name, static_cast<zip_uint64_t>(at));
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
    // libzip's own words name no entry ("CRC error"): the copied entries
    // whose data is damaged are found and named, all of them, so that one
    // question covers them. Only a failed save pays for the reading.
    switch (zip_error_code_zip(zip_get_error(archive.get()))) {
      case ZIP_ER_CRC:
      case ZIP_ER_INCONS:
      case ZIP_ER_ZLIB:
      case ZIP_ER_EOF:
      case ZIP_ER_READ:
      case ZIP_ER_COMPRESSED_DATA:
        if (previous) {
          std::set<std::string> seen;
          for (const auto& fault : faults) seen.insert(fault.first);
          ADamaged = std::move(faults);
          for (const auto& [name, at] : copied)
            if (!seen.count(name))
              if (std::string cause = APreviousArchive.FaultOf(name, at); !cause.empty())
                ADamaged.emplace_back(name, std::move(cause));
          if (!ADamaged.empty()) {
            archive.reset();  // discarded: its write source removes the file
            std::error_code ignored;
            fs::remove(AArchiveFile, ignored);
            return false;
          }
        }
        break;
      default:
        break;
    }
    ThrowZipError(archive.get(), reported);
  }
  archive.release();  // closed: nothing left to discard
  return true;
}

std::string NotCarriedText(const fs::path& ASaved, const fs::path& AHeldIn, const EEntriesNotCarried::Faults& AEntries) {
  std::string text = "Cannot save project '" + ASaved.string() + "': cannot read ";
  if (AEntries.size() == 1)
    return text + Quoted(AEntries[0].first) + " from project file '" + AHeldIn.string() + "': " + AEntries[0].second;
  text += "these parts of the project from project file '" + AHeldIn.string() + "':";
  for (const auto& [name, cause] : AEntries) text += " " + Quoted(name) + ": " + cause + ";";
  text.pop_back();
  return text;
}

}  // namespace

EEntriesNotCarried::EEntriesNotCarried(const fs::path& ASaved, const fs::path& AHeldIn, Faults AEntries)
    : std::runtime_error(NotCarriedText(ASaved, AHeldIn, AEntries)), FEntries(std::move(AEntries)), FHeldIn(AHeldIn) {}

std::vector<std::string> EEntriesNotCarried::Names() const {
  std::vector<std::string> names;
  for (const auto& entry : FEntries) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  return names;
}

void WriteProjectArchive(const fs::path& AWorkspace, const SavedIndexDocument& AIndexDocument, const fs::path& AArchiveFile,
                         const fs::path& ALeaveOut, const ProjectArchiveRecord& APrevious, ProjectArchiveRecord& ANext,
                         const fs::path& AReportedName, TaskProgress* AProgress,
                         const std::set<std::string>* ANamedResults) {
  const fs::path& reported = AReportedName.empty() ? AArchiveFile : AReportedName;
  const ArchiveContents contents = PlanArchiveContents(AWorkspace, AIndexDocument, ALeaveOut, APrevious, ANamedResults);
  // The previous archive lends its compressed entries only while it is
  // exactly the file that was recorded, and through the directory recorded.
  // Entries left in the archive on opening are read through the descriptor
  // held since, wherever the file's name leads by now.
  const PreviousArchive previous = OpenPreviousArchive(APrevious);
  const std::set<std::string> inWorkspace(contents.Files.begin(), contents.Files.end());
  std::set<std::string> recompress;
  for (;;) {
    EntryFaults damaged;
    if (WriteArchiveOnce(AWorkspace, AIndexDocument, AArchiveFile, contents, APrevious, previous, recompress, ANext,
                         reported, AProgress, damaged))
      return;
    // A damaged entry is never written as if it were sound: one whose
    // workspace file is there (taken, and checked as it was) is compressed
    // from that file in a second write; the others have no other copy.
    EEntriesNotCarried::Faults lost;
    for (auto& [name, cause] : damaged) {
      if (inWorkspace.count(name) && recompress.insert(name).second) continue;
      lost.emplace_back(name, std::move(cause));
    }
    if (!lost.empty()) {
      ANext = ProjectArchiveRecord();
      throw EEntriesNotCarried(reported, previous.File, std::move(lost));
    }
  }
}

std::vector<std::string> EntriesNoLongerHeld(const fs::path& AWorkspace, const SavedIndexDocument& AIndexDocument,
                                             const ProjectArchiveRecord& APrevious,
                                             const std::set<std::string>* ANamedResults) {
  const ArchiveContents contents = PlanArchiveContents(AWorkspace, AIndexDocument, {}, APrevious, ANamedResults);
  if (contents.HeldBack.empty()) return {};
  // Read as a save reads them.
  const PreviousArchive previous = OpenPreviousArchive(APrevious);
  std::vector<std::string> lost;
  for (const std::string& name : contents.HeldBack)
    if (!previous || zip_name_locate(previous.Zip.get(), name.c_str(), ZIP_FL_ENC_UTF_8) < 0) lost.push_back(name);
  return lost;
}

void SaveProjectArchive(const fs::path& AWorkspace, const SavedIndexDocument& AIndexDocument, const fs::path& AArchiveFile,
                        const ProjectArchiveRecord& APrevious, ProjectArchiveRecord& ANext, TaskProgress* AProgress,
                        const std::set<std::string>* ANamedResults) {
  const auto normal = [](const fs::path& p) { return fs::absolute(p).lexically_normal(); };
  if (!APrevious.ArchiveFile.empty() && normal(APrevious.ArchiveFile) == normal(AArchiveFile) &&
      AppendToProjectArchive(AWorkspace, AIndexDocument, APrevious, ANext, AProgress, ANamedResults)) {
    ANext.Archived = ArchivedEntries::Open(AArchiveFile, AWorkspace, ANext.Deferred);
    gArchiveSaves.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const fs::path temporary = TemporaryNameBeside(AArchiveFile);
  struct RemoveTemporary {
    const fs::path& File;
    ~RemoveTemporary() {
      std::error_code ec;
      fs::remove(File, ec);
    }
  } removeTemporary{temporary};
  WriteProjectArchive(AWorkspace, AIndexDocument, temporary, AArchiveFile, APrevious, ANext, AArchiveFile, AProgress,
                      ANamedResults);
  // Opened before the move, so the entries are read from the very file
  // written.
  std::shared_ptr<ArchivedEntries> archived = ArchivedEntries::Open(temporary, AWorkspace, ANext.Deferred);
  // What a save that never finished left in the file goes nowhere with it.
  KeepUnfinishedSaveBeforeReplacing(AArchiveFile, APrevious);
  try {
    ReplaceFileDurably(temporary, AArchiveFile);
  } catch (const std::system_error& e) {
    // The user saved AArchiveFile; the temporary's name means nothing to them.
    throw std::system_error(e.code(), "Cannot save project '" + AArchiveFile.string() + "'");
  }
  RecordArchiveFile(ANext, AArchiveFile);
  if (archived) archived->Rename(AArchiveFile);
  ANext.Archived = std::move(archived);
  gArchiveSaves.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// The archive the walk reaches in AFile, opened read-only: what opening
// reads, and nothing an unfinished save left after it.
PreviousArchive OpenLocatedArchive(const fs::path& AFile) {
  FileDescriptor fd(OpenRegularFileForReading(AFile));
  if (fd.Get() < 0)
    throw std::system_error(errno ? errno : EINVAL, std::generic_category(), "Cannot read '" + AFile.string() + "'");
  const FileState state = DescriptorState(fd.Get());
  std::string whyNot;
  std::optional<zipdir::LocatedArchive> located =
      zipdir::LocateArchive(fd.Get(), static_cast<uint64_t>(std::max<int64_t>(state.Size, 0)), nullptr, &whyNot);
  if (!located) ThrowNotAnArchive(AFile, whyNot);
  PreviousArchive archive;
  archive.File = AFile;
  OpenPreviousFrom(fd, std::move(*located), archive, true);
  return archive;
}

}  // namespace

std::map<std::string, ArchivedEntryFacts> ListArchivedEntries(const fs::path& AArchiveFile) {
  const ZipPtr& archive = OpenLocatedArchive(AArchiveFile).Zip;
  std::map<std::string, ArchivedEntryFacts> entries;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_UTF_8, &st) != 0 || !st.name) continue;
    ArchivedEntryFacts facts;
    facts.Crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
    facts.Size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    facts.CompressedSize = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    entries.emplace(st.name, facts);
  }
  return entries;
}

void WriteJoinedProjectArchive(const fs::path& AArchiveFile, const SavedIndexDocument& AIndexDocument,
                               const std::vector<JoinedEntry>& AEntries, const ProjectArchiveRecord& APrevious) {
  // Every source stays open until the archive is closed: libzip reads the
  // copied entries only then.
  std::map<fs::path, PreviousArchive> sources;
  for (const JoinedEntry& entry : AEntries)
    if (!sources.count(entry.ArchiveFile)) sources.emplace(entry.ArchiveFile, OpenLocatedArchive(entry.ArchiveFile));

  const fs::path temporary = TemporaryNameBeside(AArchiveFile);
  struct RemoveTemporary {
    const fs::path& File;
    ~RemoveTemporary() {
      std::error_code ec;
      fs::remove(File, ec);
    }
  } removeTemporary{temporary};
  ArchiveWriteProgress progress{nullptr, AIndexDocument.Size()};
  ZipPtr archive = OpenZipSource([&](zip_error_t* e) { return CreateArchiveWriteSource(temporary, e, &progress); },
                                 temporary, ZIP_CREATE | ZIP_TRUNCATE, true, AArchiveFile);
  const zip_uint64_t indexAt = AddEntry(archive.get(), AArchiveFile, "index.json",
                                        AIndexDocument.ZipSource(AArchiveFile), EntryCompression::Deflate);
  const std::string stamp = zipdir::NewSaveStamp();
  if (zip_file_extra_field_set(archive.get(), indexAt, zipdir::kSaveStampExtraId, ZIP_EXTRA_FIELD_NEW,
                               reinterpret_cast<const zip_uint8_t*>(stamp.data()), static_cast<zip_uint16_t>(stamp.size()),
                               ZIP_FL_LOCAL | ZIP_FL_CENTRAL) != 0)
    ThrowZipError(archive.get(), AArchiveFile);
  std::vector<std::pair<const JoinedEntry*, zip_uint64_t>> copied;
  EntryFaults faults;  // outlives the archive, whose copies report to it
  for (const JoinedEntry& entry : AEntries) {
    const PreviousArchive& from = sources.at(entry.ArchiveFile);
    zip_t* source = from.Zip.get();
    const zip_int64_t at = zip_name_locate(source, entry.Name.c_str(), ZIP_FL_ENC_UTF_8);
    zip_stat_t st;
    zip_stat_init(&st);
    if (at < 0 || zip_stat_index(source, static_cast<zip_uint64_t>(at), 0, &st) != 0)
      throw std::runtime_error("Cannot write project '" + AArchiveFile.string() + "': " + Quoted(entry.Name) +
                               " is not in '" + entry.ArchiveFile.string() + "'");
    const bool stored = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE;
    // Checked as it is copied, as every save copies.
    AddEntry(archive.get(), AArchiveFile, entry.Name,
             from.CopyOf(archive.get(), entry.Name, static_cast<zip_uint64_t>(at), &faults),
             stored ? EntryCompression::Store : EntryCompression::AsSource);
    copied.emplace_back(&entry, static_cast<zip_uint64_t>(at));
    progress.ExpectedBytes += (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  }
  if (zip_close(archive.get()) != 0) {
    // Name the entries whose data is damaged in their source, when one is.
    for (const auto& [name, source] : sources) {
      EEntriesNotCarried::Faults damaged;
      for (const auto& [entry, at] : copied)
        if (entry->ArchiveFile == name)
          if (std::string cause = source.FaultOf(entry->Name, at); !cause.empty())
            damaged.emplace_back(entry->Name, std::move(cause));
      if (!damaged.empty()) throw EEntriesNotCarried(AArchiveFile, name, std::move(damaged));
    }
    ThrowZipError(archive.get(), AArchiveFile);
  }
  archive.release();
  KeepUnfinishedSaveBeforeReplacing(AArchiveFile, APrevious);
  try {
    ReplaceFileDurably(temporary, AArchiveFile);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "Cannot save project '" + AArchiveFile.string() + "'");
  }
  gArchiveSaves.fetch_add(1, std::memory_order_relaxed);
}

uint64_t ProjectArchiveSaveCount() { return gArchiveSaves.load(std::memory_order_relaxed); }

uint64_t ProjectArchiveItemLimit(uint64_t videoCount) {
  return kArchiveItemsBesideVideos + std::min(videoCount, UINT64_MAX / 2 / kArchiveItemsPerVideo) * kArchiveItemsPerVideo;
}

uint64_t IndexedVideoCount(std::string_view AIndexDocument) {
  const std::set<std::string> none;
  IndexFacts index(none, nullptr);
  return ReadIndexDocument(AIndexDocument, index) ? index.Videos(AIndexDocument.size()) : 0;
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
