#pragma once
// Entries that opening a project leaves in its archive: exports and cache
// media ("Reports", "Cache") can take gigabytes that opening never reads,
// and a result that is only read is parsed where it lies as it is inflated
// (ReadWorkspaceEntry), so the workspace gets no copy of them until
// something needs a file (TakeWorkspaceFile). Until then every save carries
// them over from the archive unchanged, compressed bytes and all.
//
// The archive is read through a descriptor held from the opening on, so a
// save that replaces the file (or another program that does) leaves the
// entries where they were read; before an entry is taken, the directory
// found at opening must still stand where it was, checksum and all, and the
// entry's own checksum must hold (taken or only read). Anything else is an error that names the
// entry and leaves the entry in the archive, where the next save still finds
// it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <set>
#include <string>
#include <string_view>

#include "project/storage/ProjectStorage.h"

typedef struct zip zip_t;

namespace crn {

namespace zipdir {
struct LocatedArchive;
}

// Whether an entry of the archive stays there on opening: the media of
// "Reports" and "Cache", which nothing reads as a project opens, and the
// results directly in "Results".
bool LeftInArchiveOnOpening(std::string_view AEntryName);

class InflatedBytes;

// The bytes of an entry as they are inflated, for a reader that consumes
// them while they are written to the workspace (or read where they lie):
// Size is the size the entry declares, and Read throws for an entry whose
// data is damaged (the checksum is checked as its end is read).
class EntryStream : public json::ByteSource {};

class ArchivedEntries {
 public:
  // Over the archive open as AFd (taken over), as ALocated found it, with
  // ALeft its entries left in it (name and declared size); AWorkspace is
  // where they are taken to.
  ArchivedEntries(int AFd, zipdir::LocatedArchive ALocated, std::filesystem::path AArchiveFile,
                  std::filesystem::path AWorkspace, std::map<std::string, uint64_t> ALeft);
  ~ArchivedEntries();
  ArchivedEntries(const ArchivedEntries&) = delete;
  ArchivedEntries& operator=(const ArchivedEntries&) = delete;

  // Opens AArchiveFile again (after a save) for the entries ALeft that the
  // archive it now holds carries; null when ALeft is empty. Throws when the
  // file no longer holds an archive that has them.
  static std::shared_ptr<ArchivedEntries> Open(const std::filesystem::path& AArchiveFile,
                                               std::filesystem::path AWorkspace,
                                               std::map<std::string, uint64_t> ALeft);

  const std::filesystem::path& Workspace() const { return FWorkspace; }
  // How many times this process read an archive's directory again to check
  // that the file still holds the archive it opened (for tests).
  static uint64_t DirectoryChecks();
  // The name errors give the archive by; the file moved since it was
  // opened (a temporary put in place) is renamed so.
  std::filesystem::path ArchiveFile() const;
  void Rename(const std::filesystem::path& AArchiveFile);

  // Whether AName (an archive name) is still only in the archive.
  bool IsLeft(const std::string& AName) const;
  // The entries still only in the archive, and those taken into the
  // workspace with the state the file had when taken.
  std::map<std::string, uint64_t> Left() const;
  std::map<std::string, FileState> Taken() const;

  // Makes sure the workspace holds AName: inflates it from the archive into
  // a temporary beside its place, checks it against its entry and moves it
  // into place, unless a file of that name is there already (a newer one the
  // program wrote stands in for it). AConsume, when given, reads the bytes
  // as they are inflated (and the rest is inflated after it returns); it
  // runs only when the entry is taken now. A second caller for the same
  // entry waits for the first. Throws std::runtime_error naming the entry
  // and the archive when the archive no longer holds it as opened, and the
  // file system's errors (ENOSPC when the disk would keep less than
  // ExtractionReserve); the entry then stays in the archive.
  // AStop, when given, is looked at between blocks and while waiting for
  // another caller: once set, the take ends with EStopped, its temporary
  // removed and the entry still in the archive (a caller waiting for it
  // then takes it itself).
  // True when this call took it.
  bool Take(const std::string& AName, const std::function<void(EntryStream&)>& AConsume = {},
            const std::atomic<bool>* AStop = nullptr);

  // Reads AName where it lies, for a reader that only reads it: AConsume
  // reads the bytes as they are inflated from the archive, nothing is
  // written to the workspace, and the entry stays in the archive (saves
  // carry it over as they did). The rest of the entry is inflated after
  // AConsume returns, for its checksum. False, without calling AConsume,
  // when the entry is not left in the archive; false too when the program
  // wrote a file of that name while it was read (that file is newer). A
  // take of the entry that ended meanwhile wrote the same bytes: the read
  // stands.
  // Errors as Take's, and whatever AConsume throws; AStop, when given, is
  // looked at before each block, and once set the read ends with EStopped.
  bool Read(const std::string& AName, const std::function<void(EntryStream&)>& AConsume,
            const std::atomic<bool>* AStop = nullptr);

  // Marks AName taken with the file state AState: the workspace file holds
  // the entry's bytes (a save that carried the entry over names it anew).
  void MarkTaken(const std::string& AName, const FileState& AState);

  // A save put ANext's archive in this one's place: takes still running
  // here end there too, and until they do, ANext's takes of those entries
  // wait for them (a take that ends after the save is the entry the new
  // archive carried over, so the project stays unchanged).
  void HandOver(const std::shared_ptr<ArchivedEntries>& ANext);

  // The archive as opened, to copy entries from (the caller discards it);
  // null, never a different archive, when the file no longer holds it
  // where it was found.
  zip_t* OpenArchive() const;
  // The same for a copy of entries where they lie (CheckedEntryCopy.h): a
  // descriptor of the file (the caller closes it) with the archive as
  // found in ALocated; -1 when the file no longer holds it.
  int OpenCopySource(zipdir::LocatedArchive& ALocated) const;

 private:
  bool StillHolds() const;
  // Whether a file of AName's name stands in for the entry: one the
  // program wrote there, which is newer (any file but the entry as taken
  // from this archive). Under FLock.
  bool FileStandsIn(const std::string& AName) const;
  // Waits (under ALock) while a take of AName runs, here or in the archive
  // before this one; EStopped once AStop is set.
  void WaitForTakeOf(const std::string& AName, std::unique_lock<std::mutex>& ALock, const std::atomic<bool>* AStop);
  // The inflated bytes of AName, of declared size ASize, from the archive
  // as opened (ISA-L for stored and deflated entries, libzip for others).
  std::unique_ptr<InflatedBytes> OpenEntry(const std::string& AName, uint64_t ASize,
                                           const std::filesystem::path& AArchiveFile) const;
  // A take of AName that was running in the archive before this one ended,
  // as the file AState when it took the entry.
  void PredecessorTakeEnded(const std::string& AName, const std::optional<FileState>& AState);

  mutable std::mutex FLock;
  // The file's state when its directory was last found as opened: while
  // the file stays in that state (any write moves its change time), the
  // directory of ten thousand entries is not read again for each entry.
  mutable std::mutex FVouchedLock;
  mutable std::optional<FileState> FVouched;
  std::condition_variable FDone;
  int FFd = -1;
  std::unique_ptr<zipdir::LocatedArchive> FLocated;
  std::filesystem::path FArchiveFile;
  std::filesystem::path FWorkspace;
  std::map<std::string, uint64_t> FLeft;
  std::map<std::string, FileState> FTaken;
  std::set<std::string> FTaking;
  // Takes that were running in the archive before this one when a save
  // handed over to it.
  std::set<std::string> FTakingBefore;
  // Kept alive by this one, which a running take keeps alive: the end of a
  // take reaches every archive saved since.
  std::shared_ptr<ArchivedEntries> FSuccessor;
};

// What runs on the taking thread after each block of an entry is written
// to its temporary (tests hold a take at a known block there); null, the
// default, runs nothing.
// The same for a workspace file, by its path: when AFile lies in a
// registered workspace and names an entry still in its archive, the entry
// is taken (ArchivedEntries::Take, with AConsume and AStop); otherwise
// nothing happens. True when the entry was taken by this call; EStopped
// once AStop is set during the take.
bool TakeWorkspaceFile(const std::filesystem::path& AFile, const std::function<void(EntryStream&)>& AConsume = {},
                       const std::atomic<bool>* AStop = nullptr);

// When AFile names an entry still in its registered workspace's archive,
// AConsume reads it there (ArchivedEntries::Read, with AStop) and no copy
// is made. False when AConsume did not read it (or read what a newer file
// replaces): ReadWorkspaceFile then reads the file.
bool ReadWorkspaceEntry(const std::filesystem::path& AFile, const std::function<void(EntryStream&)>& AConsume,
                        const std::atomic<bool>* AStop = nullptr);

// Whether AFile names an entry of a registered workspace that is still
// only in its archive (a file of that name is part of the project though the
// workspace holds none).
bool IsLeftInArchive(const std::filesystem::path& AFile);

using TakeBlockHook = void (*)(const std::string& AName, uint64_t AWritten, const std::atomic<bool>* AStop);
void SetTakeBlockHook(TakeBlockHook AHook);

}  // namespace crn
