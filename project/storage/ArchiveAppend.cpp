// Updating a project archive in place: the new and changed entries, a new
// central directory and new end records go after the archive's end, and the
// bytes of the archive as it was are never written. The end-of-central-
// directory record comes last, in a write of its own after everything
// before it is on the disk: a crash before it leaves the old archive whole
// with bytes after it (ExtractProjectArchive opens it as it was), a crash
// after it the new one. The first entry written, "index.json", carries a
// save stamp drawn for this update, and so does its record in the new
// directory: bytes of the entries' data (an export is a recording's packets
// as they are) cannot hold it, so no directory they hold passes for this
// update's (zipdir::LocateArchive).
#include "project/storage/ArchiveAppend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/Threading.h"
#include "project/storage/ArchiveContents.h"
#include "project/storage/ArchiveFileSources.h"
#include "project/storage/ParallelDeflater.h"
#include "project/storage/SavedIndexDocument.h"
#include "project/storage/ZipDirectory.h"
#include "project/storage/ZipWalk.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

using zipdir::kEndRecordReach;
using zipdir::kEndRecordSector;
constexpr size_t kCopyBlock = size_t{1} << 20;

std::mutex gObserverLock;
ArchiveAppendObserver gObserver;

[[noreturn]] void ThrowSystem(int AError, const fs::path& AFile) {
  throw std::system_error(AError, std::generic_category(), "Cannot save project '" + AFile.string() + "'");
}

[[noreturn]] void ThrowUnreadable(int AError, const fs::path& AFile) {
  throw std::system_error(AError, std::generic_category(), "Cannot read '" + AFile.string() + "'");
}

// The archive file being updated: every change goes through here, so tests
// can see each step and a failure can cut the file back.
class AppendTarget {
 public:
  AppendTarget(int AFd, fs::path AFile, TaskProgress* AProgress, uint64_t AExpected)
      : FFd(AFd), FFile(std::move(AFile)), FProgress(AProgress), FExpected(AExpected) {
    std::lock_guard<std::mutex> guard(gObserverLock);
    FObserver = gObserver;
  }

  void Write(uint64_t AOffset, std::string_view ABytes) {
    if (FProgress) FProgress->ThrowIfStopped();
    if (ABytes.empty()) return;
    if (!WriteArchiveBytes(FFd, ABytes.data(), ABytes.size(), AOffset)) ThrowSystem(errno, FFile);
    if (FObserver) FObserver({ArchiveAppendStep::Kind::Write, AOffset, std::string(ABytes)});
    FWritten += ABytes.size();
    if (FProgress) FProgress->Report(std::min(FWritten, FExpected), FExpected);
  }

  void Sync() {
    if (::fdatasync(FFd) != 0) ThrowSystem(errno, FFile);
    if (FObserver) FObserver({ArchiveAppendStep::Kind::Sync, 0, {}});
  }

  // Cuts the file back to the archive it was, with its modification time,
  // so that it is again exactly the version recorded. Best effort: the bytes
  // past the old end are dead either way.
  void CutBack(uint64_t ASize, int64_t AModifiedNs) noexcept {
    if (::ftruncate(FFd, static_cast<off_t>(ASize)) != 0) return;
    const timespec modified{static_cast<time_t>(AModifiedNs / 1000000000), static_cast<long>(AModifiedNs % 1000000000)};
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    ::futimens(FFd, times);
    ::fdatasync(FFd);
    if (FObserver) {
      try {
        FObserver({ArchiveAppendStep::Kind::Truncate, ASize, {}});
      } catch (...) {
      }
    }
  }

 private:
  int FFd;
  fs::path FFile;
  TaskProgress* FProgress;
  uint64_t FExpected;
  uint64_t FWritten = 0;
  ArchiveAppendObserver FObserver;
};

// Reads the next bytes of an entry's data: the count, 0 at its end, -1 on
// an error (errno set).
using DataReader = std::function<ssize_t(char* AOut, size_t ASize)>;

DataReader FileReader(int AFd) {
  return [AFd](char* AOut, size_t ASize) {
    ssize_t n;
    do n = ::read(AFd, AOut, ASize);
    while (n < 0 && errno == EINTR);
    return n;
  };
}

// Writes one entry at AAt: its data, deflated or stored as it is read, then
// its local header before it (the sizes and checksum known by then). AAt
// moves past the entry.
zipdir::EntryFields WriteStreamedEntry(AppendTarget& ATarget, uint64_t& AAt, const std::string& AName,
                                       uint64_t APlannedSize, int64_t AModifiedNs, bool ADeflate,
                                       const DataReader& ARead, const fs::path& AReported, const fs::path& ASource,
                                       const std::string& extra = {}) {
  zipdir::EntryFields f;
  f.Name = AName;
  f.Extra = extra;
  f.Method = ADeflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
  f.Zip64Local = APlannedSize >= zipdir::kZip64LocalFrom;
  zipdir::DosTimeOf(AModifiedNs, f.DosTime, f.DosDate);
  const uint64_t start = AAt;
  uint64_t at = start + zipdir::LocalHeader(f).size();
  z_stream z{};
  if (ADeflate && deflateInit2(&z, kArchiveCompressionLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("Cannot save project '" + AReported.string() + "': deflate could not start");
  struct End {
    z_stream* Z;
    ~End() {
      if (Z) deflateEnd(Z);
    }
  } end{ADeflate ? &z : nullptr};
  std::string in(kCopyBlock, '\0'), out;
  uLong crc = crc32(0, nullptr, 0);
  for (bool done = false; !done;) {
    const ssize_t n = ARead(in.data(), in.size());
    if (n < 0) ThrowUnreadable(errno, ASource);
    done = n == 0;
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<size_t>(n));
    f.Size += static_cast<uint64_t>(n);
    if (!ADeflate) {
      ATarget.Write(at, std::string_view(in.data(), static_cast<size_t>(n)));
      at += static_cast<uint64_t>(n);
      continue;
    }
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(n);
    int result = Z_OK;
    do {
      out.resize(kCopyBlock);
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      result = deflate(&z, done ? Z_FINISH : Z_NO_FLUSH);
      if (result == Z_STREAM_ERROR)
        throw std::runtime_error("Cannot save project '" + AReported.string() + "': deflate failed");
      out.resize(out.size() - z.avail_out);
      ATarget.Write(at, out);
      at += out.size();
    } while (z.avail_out == 0 || (done && result != Z_STREAM_END));
  }
  f.Crc = static_cast<uint32_t>(crc);
  f.CompressedSize = at - start - zipdir::LocalHeader(f).size();
  // A file that grew past what its header can declare since it was listed.
  if (!f.Zip64Local && (f.Size >= zipdir::kZip64LocalFrom || f.CompressedSize >= zipdir::kZip64LocalFrom))
    throw std::runtime_error("Cannot save project '" + AReported.string() + "': \"" + AName +
                             "\" grew while it was being saved");
  ATarget.Write(start, zipdir::LocalHeader(f));
  AAt = at;
  return f;
}

// Writes an entry that the deflating threads prepared.
zipdir::EntryFields WriteDeflatedEntry(AppendTarget& ATarget, uint64_t& AAt, const std::string& AName,
                                       int64_t AModifiedNs, zip_source_t* ASource, const fs::path& AReported) {
  const auto fail = [&](zip_error_t* AError) {
    const std::string text = zip_error_strerror(AError);
    throw std::runtime_error("Cannot save project '" + AReported.string() + "': \"" + AName + "\": " + text);
  };
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(ASource, &st) != 0) fail(zip_source_error(ASource));
  zipdir::EntryFields f;
  f.Name = AName;
  f.Method = ZIP_CM_DEFLATE;
  f.Crc = st.crc;
  f.Size = st.size;
  f.CompressedSize = st.comp_size;
  f.Zip64Local = f.Size >= zipdir::kZip64LocalFrom || f.CompressedSize >= zipdir::kZip64LocalFrom;
  zipdir::DosTimeOf(AModifiedNs, f.DosTime, f.DosDate);
  const std::string header = zipdir::LocalHeader(f);
  ATarget.Write(AAt, header);
  uint64_t at = AAt + header.size();
  if (zip_source_open(ASource) != 0) fail(zip_source_error(ASource));
  std::string block(kCopyBlock, '\0');
  for (;;) {
    const zip_int64_t n = zip_source_read(ASource, block.data(), block.size());
    if (n < 0) fail(zip_source_error(ASource));
    if (n == 0) break;
    ATarget.Write(at, std::string_view(block.data(), static_cast<size_t>(n)));
    at += static_cast<uint64_t>(n);
  }
  zip_source_close(ASource);
  AAt = at;
  return f;
}

// An entry of the updated archive: carried over as its old record says, or
// written anew from the workspace (or, for the index, from the document).
struct PlannedEntry {
  explicit PlannedEntry(std::string AName, const zipdir::CentralRecord* AKept = nullptr)
      : Name(std::move(AName)), Kept(AKept) {}
  std::string Name;
  const zipdir::CentralRecord* Kept = nullptr;
  FileState State;
  zip_source_t* Deflated = nullptr;  // owned until written
  std::string Record;                // the central record, once written
};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The project file open for an update in place, locked against other
// updaters, with its state and its archive's directory as they are now.
struct UpdatableArchive {
  FileDescriptor Fd;
  FileState State;
  uint64_t Size = 0;
  zipdir::Directory Old;
};

// APrevious's archive opened for an update, when it may be updated in place:
// the file is still the version recorded and ends where its archive ends,
// the directory there is the one recorded and stamped, the walk from the
// first byte reaches it, and no other updater holds the file.
std::optional<UpdatableArchive> OpenForUpdate(const ProjectArchiveRecord& APrevious) {
  const fs::path& file = APrevious.ArchiveFile;
  if (file.empty() || APrevious.Tail.Records.size() < zipdir::kEndRecordSize || !ArchiveFileUnchanged(APrevious))
    return std::nullopt;
  UpdatableArchive archive;
  archive.Fd = FileDescriptor(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  const int fd = archive.Fd.Get();
  if (fd < 0) return std::nullopt;
  // Another updater of the file (a second instance of the program) would
  // write where this one writes.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  archive.State = DescriptorState(fd);
  const FileState& state = archive.State;
  if (state.Device != APrevious.ArchiveState.Device || state.Inode != APrevious.ArchiveState.Inode ||
      state.Size != APrevious.ArchiveState.Size || static_cast<uint64_t>(state.Size) != APrevious.Tail.End())
    return std::nullopt;
  const auto size = archive.Size = static_cast<uint64_t>(state.Size);
  std::optional<zipdir::Directory> old = zipdir::ReadDirectoryAt(fd, size, size - zipdir::kEndRecordSize);
  if (!old || old->Crc != APrevious.Tail.DirectoryCrc || old->EndRecordsOffset != APrevious.Tail.Offset)
    return std::nullopt;
  // An update counts only where it proves its stamp after a stamped
  // archive; an archive an earlier version wrote is written whole once.
  if (!old->Stamped()) return std::nullopt;
  // Only an archive the walk reaches from the file's first byte is updated
  // here. A copy another tool made (data descriptors, bytes before the
  // first entry) may carry the stamp too, but is found only by the end
  // record that ends the file: a crash before the new one, or inside the
  // new directory, would leave nothing that finds the archive before. Such
  // a file is written whole once, and updated in place from then on.
  const std::optional<zipdir::LocatedArchive> walked = zipdir::LocateArchive(fd, size);
  if (!walked || !walked->FoundByWalk || walked->Dir.EndRecordsOffset != old->EndRecordsOffset ||
      walked->Dir.Crc != old->Crc)
    return std::nullopt;
  archive.Old = std::move(*old);
  return archive;
}

// The entries of the updated archive in their order, "index.json" first,
// and the bytes of the old archive they keep and of the new data they need.
struct UpdatePlan {
  std::vector<PlannedEntry> Entries;
  uint64_t KeptBytes = 0;
  uint64_t NewBytes = 0;
};

// The entries AContents lists, each kept from AOld while its workspace
// file is as APrevious recorded it; none when an entry left in the archive
// is missing from it (the whole write then names what is missing).
std::optional<UpdatePlan> PlanUpdate(const fs::path& AWorkspace, const SavedIndexDocument& AIndexDocument,
                                     const ArchiveContents& AContents, const ProjectArchiveRecord& APrevious,
                                     const zipdir::Directory& AOld) {
  std::map<std::string_view, const zipdir::CentralRecord*> oldRecords;
  for (const zipdir::CentralRecord& r : AOld.Records) oldRecords.emplace(r.Name, &r);
  const auto oldRecord = [&oldRecords](const std::string& AName) -> const zipdir::CentralRecord* {
    const auto at = oldRecords.find(AName);
    return at == oldRecords.end() ? nullptr : at->second;
  };
  UpdatePlan plan;
  plan.Entries.emplace_back("index.json");
  plan.NewBytes = AIndexDocument.Size();
  for (const std::string& name : AContents.Files) {
    PlannedEntry entry(name);
    entry.State = ReadFileState(AWorkspace / name);
    if (entry.State.Size < 0) continue;  // gone since it was listed
    const auto known = APrevious.Entries.find(name);
    const zipdir::CentralRecord* record = oldRecord(name);
    if (known != APrevious.Entries.end() && known->second == entry.State && record &&
        record->Size == static_cast<uint64_t>(entry.State.Size)) {
      entry.Kept = record;
      plan.KeptBytes += record->Span();
    } else {
      plan.NewBytes += static_cast<uint64_t>(entry.State.Size);
    }
    plan.Entries.push_back(std::move(entry));
  }
  for (const std::string& name : AContents.HeldBack)
    if (const zipdir::CentralRecord* record = oldRecord(name)) {
      plan.Entries.emplace_back(name, record);
      plan.KeptBytes += record->Span();
    } else if (APrevious.Deferred.count(name)) {
      return std::nullopt;
    }
  return plan;
}

// Everything of the old file not carried over is dead, and so is the
// hole before the new directory. Past a quarter of the file, the archive
// is written whole instead, which leaves no dead space: superseded
// entries never grow a project by more than a third of what it holds,
// and the whole write that clears them comes once per that much written.
bool LeavesLittleDeadSpace(uint64_t AOldSize, uint64_t AKeptBytes) {
  const uint64_t dead = AOldSize - std::min(AOldSize, AKeptBytes) + kEndRecordReach + kEndRecordSector;
  return dead <= AKeptBytes / 3;
}

// Hands the changed files large enough to be worth it to the deflating
// threads, up to their bound, and starts them.
void StartDeflating(std::vector<PlannedEntry>& APlan, ParallelDeflater& ADeflater, const fs::path& AWorkspace) {
  uint64_t deflatedBytes = 0;
  for (PlannedEntry& entry : APlan) {
    if (entry.Kept || entry.Name == "index.json" || IsCompressedMediaName(entry.Name)) continue;
    const auto entrySize = static_cast<uint64_t>(entry.State.Size);
    if (entrySize < kParallelDeflateMinBytes || deflatedBytes + entrySize > kParallelDeflateMaxBytes) continue;
    zip_error_t error;
    zip_error_init(&error);
    entry.Deflated = ADeflater.Add(AWorkspace / entry.Name, entrySize, &error);
    zip_error_fini(&error);
    if (entry.Deflated) deflatedBytes += entrySize;
  }
  ADeflater.Start();
}

// Writes the entries of APlan that are not kept from AAt on (the old
// archive's end), "index.json" first with a save stamp drawn for this
// update, and notes each one's central record. Returns where they end.
uint64_t WriteNewEntries(AppendTarget& ATarget, std::vector<PlannedEntry>& APlan, uint64_t AAt,
                         const fs::path& AWorkspace, const SavedIndexDocument& AIndexDocument, const fs::path& AFile) {
  // The first entry written, at the old end, carries this write's stamp.
  const std::string stampExtra = zipdir::SaveStampExtra(zipdir::NewSaveStamp());
  uint64_t at = AAt;
  const auto writeFromWorkspace = [&](PlannedEntry& AEntry) {
    zipdir::EntryFields fields;
    const uint64_t offset = at;
    if (AEntry.Name == "index.json") {
      fields = WriteStreamedEntry(ATarget, at, AEntry.Name, AIndexDocument.Size(), NowNs(), true,
                                  AIndexDocument.OpenReader(), AFile, AFile, stampExtra);
    } else if (AEntry.Deflated) {
      fields = WriteDeflatedEntry(ATarget, at, AEntry.Name, AEntry.State.ModifiedNs, AEntry.Deflated, AFile);
      zip_source_free(std::exchange(AEntry.Deflated, nullptr));
    } else {
      const fs::path source = AWorkspace / AEntry.Name;
      const FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (in.Get() < 0) ThrowUnreadable(errno, source);
      fields = WriteStreamedEntry(ATarget, at, AEntry.Name, static_cast<uint64_t>(AEntry.State.Size),
                                  AEntry.State.ModifiedNs, !IsCompressedMediaName(AEntry.Name),
                                  FileReader(in.Get()), AFile, source);
    }
    AEntry.Record = zipdir::CentralRecordOf(fields, offset);
  };
  // Entries the threads deflate go last, so that their compression
  // overlaps the writing of the others.
  for (PlannedEntry& entry : APlan)
    if (!entry.Kept && !entry.Deflated) writeFromWorkspace(entry);
  for (PlannedEntry& entry : APlan)
    if (entry.Deflated) writeFromWorkspace(entry);
  return at;
}

// Writes the new directory of APlan's records after the entries, which end
// at AEntriesEnd: the directory and its ZIP64 end records first, flushed,
// then the end-of-central-directory record on its own, flushed. Returns the
// end the file has from then on.
ArchiveEnd WriteDirectory(AppendTarget& ATarget, const std::vector<PlannedEntry>& APlan, uint64_t AEntriesEnd,
                          uint64_t AOldSize) {
  std::string directory;
  for (const PlannedEntry& entry : APlan) directory += entry.Kept ? entry.Kept->Bytes : entry.Record;
  // Past the reach of readers' search from the old end, and the end
  // record within one sector.
  uint64_t offset = AEntriesEnd;
  zipdir::EndRecords end;
  for (;;) {
    end = zipdir::EndRecordsOf(APlan.size(), offset, directory.size());
    const uint64_t endRecord = offset + directory.size() + end.Zip64.size();
    if (endRecord - AOldSize < kEndRecordReach) offset += kEndRecordReach - (endRecord - AOldSize);
    else if (endRecord % kEndRecordSector > kEndRecordSector - zipdir::kEndRecordSize)
      offset += kEndRecordSector - endRecord % kEndRecordSector;
    else break;
  }
  ATarget.Write(offset, directory + end.Zip64);
  ATarget.Sync();
  ATarget.Write(offset + directory.size() + end.Zip64.size(), end.End);
  ATarget.Sync();

  const std::string tail = end.Zip64 + end.End;
  ArchiveEnd written;
  written.Offset = offset + directory.size();
  written.Records = tail;
  written.DirectoryCrc = static_cast<uint32_t>(
      crc32_z(crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(directory.data()), directory.size()),
              reinterpret_cast<const Bytef*>(tail.data()), tail.size()));
  return written;
}

// The name must still lead to the file written: a save that lands in a
// file replaced meanwhile is lost.
void CheckStillNamed(const fs::path& AFile, const FileState& AState) {
  struct stat now{};
  if (::stat(AFile.c_str(), &now) != 0 || now.st_dev != AState.Device || now.st_ino != AState.Inode)
    throw std::system_error(ESTALE, std::generic_category(),
                            "Cannot save project '" + AFile.string() + "': it was replaced while it was being saved");
}

// What the updated file holds, as a save records it: its state and end,
// and each entry with the state of its workspace file (the entries kept
// for the archive's sake as they were held back or left in it).
void RecordUpdate(ProjectArchiveRecord& ANext, const UpdatableArchive& AArchive, const fs::path& AFile,
                  const ArchiveEnd& AEnd, const UpdatePlan& APlan, const ArchiveContents& AContents,
                  const ProjectArchiveRecord& APrevious, const fs::path& AWorkspace) {
  ANext.ArchiveFile = AFile;
  ANext.ArchiveState = DescriptorState(AArchive.Fd.Get());
  ANext.Tail = AEnd;
  for (const PlannedEntry& entry : APlan.Entries) {
    if (entry.Name == "index.json") continue;
    if (APrevious.HeldBack.count(entry.Name) && entry.Kept && entry.State.Size < 0)
      ANext.HeldBack[entry.Name] = APrevious.HeldBack.at(entry.Name);
    else if (APrevious.Deferred.count(entry.Name) && entry.Kept && entry.State.Size < 0)
      ANext.Deferred[entry.Name] = APrevious.Deferred.at(entry.Name);
    else
      ANext.Entries[entry.Name] = entry.State;
  }
  for (const std::string& name : AContents.LeftOut) ANext.LeftOut[name] = ReadFileState(AWorkspace / name);
}

}  // namespace

ArchiveAppendObserver SetArchiveAppendObserver(ArchiveAppendObserver AObserver) {
  std::lock_guard<std::mutex> guard(gObserverLock);
  return std::exchange(gObserver, std::move(AObserver));
}

bool AppendToProjectArchive(const fs::path& AWorkspace, const SavedIndexDocument& AIndexDocument,
                            const ProjectArchiveRecord& APrevious, ProjectArchiveRecord& ANext,
                            TaskProgress* AProgress, const std::set<std::string>* ANamedResults) {
  std::optional<UpdatableArchive> archive = OpenForUpdate(APrevious);
  if (!archive) return false;
  const fs::path& file = APrevious.ArchiveFile;
  const ArchiveContents contents = PlanArchiveContents(AWorkspace, AIndexDocument, file, APrevious, ANamedResults);
  std::optional<UpdatePlan> plan = PlanUpdate(AWorkspace, AIndexDocument, contents, APrevious, archive->Old);
  if (!plan || !LeavesLittleDeadSpace(archive->Size, plan->KeptBytes)) return false;

  ANext = ProjectArchiveRecord();
  AppendTarget target(archive->Fd.Get(), file, AProgress, plan->NewBytes);
  try {
    ParallelDeflater deflater(kArchiveCompressionLevel);
    struct FreeUnwritten {
      std::vector<PlannedEntry>& Plan;
      ~FreeUnwritten() {
        for (PlannedEntry& entry : Plan)
          if (entry.Deflated) zip_source_free(std::exchange(entry.Deflated, nullptr));
      }
    } freeUnwritten{plan->Entries};
    StartDeflating(plan->Entries, deflater, AWorkspace);
    const uint64_t entriesEnd = WriteNewEntries(target, plan->Entries, archive->Size, AWorkspace, AIndexDocument, file);
    const ArchiveEnd end = WriteDirectory(target, plan->Entries, entriesEnd, archive->Size);
    CheckStillNamed(file, archive->State);
    RecordUpdate(ANext, *archive, file, end, *plan, contents, APrevious, AWorkspace);
  } catch (...) {
    target.CutBack(archive->Size, archive->State.ModifiedNs);
    ANext = ProjectArchiveRecord();
    throw;
  }
  return true;
}

}  // namespace crn
