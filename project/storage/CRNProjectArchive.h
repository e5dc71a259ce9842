#pragma once
// The .crnproj archive of a project workspace: a ZIP archive of index.json
// and the artefact folders. Extraction stays within bounds; a save updates
// the archive in place with what changed when that is safe, and otherwise
// writes it whole, carrying entries over from the previous archive,
// compressed bytes and all, when the workspace file they came from has not
// changed since; it tells whether anything did change. Failures throw:
// EConvertError (kInvalidProjectArchive) for a malformed or implausible archive,
// std::system_error (ENOSPC) for one the disk has no room for,
// std::runtime_error for the ZIP reader's and writer's errors and
// std::system_error for the file system's.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace crn {

class TaskProgress;
class ArchivedEntries;

inline constexpr const char* kInvalidProjectArchive = "Invalid Corvanel project archive.";
// The largest index.json read. Each video takes a few KiB there: its 31 keys
// and overrides, its names and a fingerprint of five 16 x 9 grids (about
// 3 KiB escaped into one string); settings with a 128 x 128 mask take
// 16 KiB. 64 MiB hold over ten thousand videos; a larger index is not one
// the program wrote, and would take gigabytes to parse.
inline constexpr uint64_t kMaxProjectIndexBytes = uint64_t{64} << 20;
// The folders of a workspace that belong to the project (besides index.json).
inline constexpr const char* kProjectArtefactFolders[] = {"Results", "Masks", "Thumbnails", "Cache", "Reports"};

// What identifies one state of a file on disk. A file replaced atomically
// gets a new inode; one rewritten in place gets a new change time.
struct FileState {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = -1;
  int64_t ModifiedNs = 0;
  int64_t ChangedNs = 0;
  bool operator==(const FileState&) const = default;
};

// The state of a regular file (links are not followed); Size -1 when the
// name is missing or not a regular file.
FileState ReadFileState(const std::filesystem::path& file);
// The same of the file open as AFd.
FileState DescriptorState(int AFd);

// What tells one version of an archive file from another beyond its size
// and modification time: its end records as they stand in the file (they
// give where its directory lies and how large it is; an update in place
// always ends in new ones), and the checksum of its directory.
struct ArchiveEnd {
  uint64_t Offset = 0;        // of the end records
  std::string Records;        // empty when not known: the archive is then never updated in place
  uint32_t DirectoryCrc = 0;  // of the directory and the end records
  // Where the archive ends: bytes after it are an update that never finished.
  uint64_t End() const { return Offset + Records.size(); }
  bool operator==(const ArchiveEnd&) const = default;
};

// The last archive that this workspace was extracted from or written to, and
// for each of its entries the state of the workspace file it holds.
struct ProjectArchiveRecord {
  std::filesystem::path ArchiveFile;
  FileState ArchiveState;
  ArchiveEnd Tail;
  std::map<std::string, FileState> Entries;
  // Files of "Results" in the workspace that were left out because no entry
  // of the index named them.
  std::map<std::string, FileState> LeftOut;
  // Entries of the archive that were not extracted (a result past
  // kMaxResultFileBytes), with the size each declares; saves carry them
  // over from the archive while the index names them.
  std::map<std::string, uint64_t> HeldBack;
  // Entries left in the archive on opening (LeftInArchiveOnOpening), with
  // the size each declares: the workspace holds no file of them until one
  // is taken (ArchivedEntries.h). Saves carry them over from the archive
  // while the workspace holds no file of the name (and, for a result, while
  // the index names it).
  std::map<std::string, uint64_t> Deferred;
  // Where they are taken from, and which were taken since; null when none
  // were left.
  std::shared_ptr<ArchivedEntries> Archived;
  // Of a save's previous record: held-back and left entries that the user
  // chose to save without, as the archive no longer holds them
  // (EntriesNoLongerHeld). The save leaves them out instead of failing.
  std::set<std::string> LeaveBehind;
};

// The entries that a save of AWorkspace with AIndexDocument would copy from
// APrevious's archive (held back or left in it on opening, and still
// named) but that the archive no longer holds as it did when read: another
// program rewrote the file in place. Empty when it lends them all.
std::vector<std::string> EntriesNoLongerHeld(const std::filesystem::path& AWorkspace, const std::string& AIndexDocument,
                                             const ProjectArchiveRecord& APrevious);

// Fills the archive fields of ARecord (its name, state and end) from the
// archive file AArchiveFile now holds.
void RecordArchiveFile(ProjectArchiveRecord& ARecord, const std::filesystem::path& AArchiveFile);

// True while the archive ARecord names is the version of the file it
// recorded: the same file (device and inode), size and modification time,
// and the same end records where it recorded them. A change by another
// program, an update in place and a replacement all make it false.
bool ArchiveFileUnchanged(const ProjectArchiveRecord& ARecord);

// Temporaries that an interrupted write leaves behind (an atomic write's
// "{GUID}.tmp", a save's ".tmp", libzip's ".tmp.XXXXXX"); never archived.
bool IsLeftoverTemporaryName(const std::string& AFileName);

// The room on the disk of a folder: the bytes an unprivileged writer may
// still use, and the size of the file system; the files and folders
// (inodes) it may still make, and the file system's total, 0 when the file
// system does not count them.
struct DiskSpace {
  uint64_t Available = 0;
  uint64_t Capacity = 0;
  uint64_t FilesAvailable = 0;
  uint64_t Files = 0;
};
// What extraction asks about the disk it writes to.
using DiskSpaceQuery = std::function<DiskSpace(const std::filesystem::path& AFolder)>;
// statvfs of AFolder; throws std::system_error naming it.
DiskSpace QueryDiskSpace(const std::filesystem::path& AFolder);
// Replaces the query extraction uses, so tests can stand in a disk of any
// size; an empty one restores QueryDiskSpace. Returns the one replaced.
DiskSpaceQuery SetExtractionDiskSpaceQuery(DiskSpaceQuery AQuery);

// Throws std::system_error (ENOSPC) naming the sizes and AFolder when
// writing ABytes there would leave its disk below ExtractionReserve.
void CheckExtractionRoom(const std::filesystem::path& AFolder, uint64_t ABytes);

// What an extraction must leave free on a disk of ACapacity bytes: 1 GiB,
// a tenth of a disk under 10 GiB, so opening a project never takes the last
// of the disk that the program and its temporary files go on writing to.
uint64_t ExtractionReserve(uint64_t ACapacity);

// How many files and folders an archive whose index lists videoCount videos
// may make: a fixed allowance plus a few dozen per video.
uint64_t ProjectArchiveItemLimit(uint64_t videoCount);

// The videos an index document lists: objects of "files" with both a
// "sourceFileName" and a "fileId", as far as the document's size can hold
// videos the program writes. Other objects (padding) count for nothing; 0
// for a document that is not an index.
uint64_t IndexedVideoCount(std::string_view AIndexDocument);

// True when ASize bytes held in ACompressed bytes of an archive expand more
// than anything a project holds could (see kMaxExpansionRatio).
bool ExpandsImplausibly(uint64_t ASize, uint64_t ACompressed);

// Extracts every entry into the (empty) folder and fills ARecord; with
// ALeaveMediaInArchive, the entries LeftInArchiveOnOpening are not written
// but recorded in ARecord.Deferred, with ARecord.Archived to take them from
// (they are checked all the same, but count for no disk room). The
// archive read is the last one the walk of the file reaches
// (zipdir::LocateArchive), read through exactly its directory: what an
// update in place that never finished left after it is passed over, and
// nothing inside an entry is taken for a directory. A result file
// ("Results/*.json") declaring more than kMaxResultFileBytes is not
// extracted: it stays in ARecord.HeldBack, and AWarnings (when given) gets a
// line naming it, its video and the cause. Refuses
// before anything is written, with EConvertError(kInvalidProjectArchive):
// an archive without "index.json", entry names that would land outside the
// folder or cannot be files there, links and special files; with an
// EConvertError that starts with the same words and names the cause: two
// files of one name, an entry or the archive as a whole that expands
// implausibly far (a "ZIP bomb"), an index past kMaxProjectIndexBytes,
// more files and folders than ProjectArchiveItemLimit allows for the videos
// of the index;
// with std::system_error (ENOSPC) naming the sizes and the folder: a
// declared total that would leave the folder's disk below
// ExtractionReserve, or files and folders that would leave it less than a
// twentieth of its inodes. Large real projects (a long clip exported into
// "Reports", over 4 GiB) open as long as the disk has room. An entry whose
// data does not match its header (more or fewer bytes than declared, a
// wrong CRC, a corrupt stream) is stopped with an EConvertError that names
// the entry and the fault. Other ZIP reader and file errors throw their own
// text. Only a regular file is read as the archive. AProgress, when given,
// gets the archive's bytes read; once it asks to stop, the extraction fails
// at its next read.
void ExtractProjectArchive(const std::filesystem::path& AArchiveFile, const std::filesystem::path& AFolder,
                           ProjectArchiveRecord& ARecord, TaskProgress* AProgress = nullptr,
                           std::vector<std::string>* AWarnings = nullptr, bool ALeaveMediaInArchive = false);

// True when the file is a regular file that ends in a ZIP
// end-of-central-directory record (with a comment of up to 65535 bytes), or
// that starts with a ZIP entry (an archive whose update in place never
// finished; no index document starts so).
bool LooksLikeZipArchive(const std::filesystem::path& AFileName);

// Writes AArchiveFile (UTF-8 names) with "index.json" from AIndexDocument
// first and then what PlanArchiveContents lists: the regular files of the
// workspace's artefact folders but results the index does not name,
// leftover temporaries and ALeaveOut (the archive's final name, when it
// lies inside the workspace). An entry whose workspace file still has
// the state APrevious recorded is copied from APrevious's archive as it is
// held there (deflated or stored), provided that archive is unchanged too
// (or, when APrevious left entries in it, still holds them as opened), and
// so are held-back entries the index names and the entries left in the
// archive (a save that cannot take those throws, naming the first, rather
// than leave it out); other entries are deflated,
// except media that is compressed already
// (clips, pictures), which is stored. ANext receives the entries written;
// its archive fields are the caller's to fill once the archive is in place
// (RecordArchiveFile).
// Errors about the archive name AReportedName when one is given (the file
// the user saves, rather than its temporary). AProgress, when given, gets
// the bytes written; once it asks to stop, the write throws ETaskCancelled.
void WriteProjectArchive(const std::filesystem::path& AWorkspace, const std::string& AIndexDocument,
                         const std::filesystem::path& AArchiveFile, const std::filesystem::path& ALeaveOut,
                         const ProjectArchiveRecord& APrevious, ProjectArchiveRecord& ANext,
                         const std::filesystem::path& AReportedName = {}, TaskProgress* AProgress = nullptr);

// Updates APrevious's archive in place with what WriteProjectArchive would
// write, when that is safe and worth it: appends the new and changed
// entries and a whole new directory after the archive's end, never
// changing a byte of it, and makes the file end in the new end records only
// once everything before them is on the disk. Until then the file opens
// (ExtractProjectArchive) as the archive it was; afterwards every ZIP
// reader finds only the new end records. Superseded entries and directories
// stay in the file as dead space; returns false, having written nothing,
// when the dead space would pass a quarter of the file (the caller then
// writes the archive whole, which leaves none), when the file is no longer
// the one recorded (ArchiveFileUnchanged) or ends in anything but its
// directory, when its archive carries no save stamp (an earlier version
// wrote it), or when another writer is updating it. ANext is filled as by
// WriteProjectArchive, archive fields included. Errors throw as for
// WriteProjectArchive, after the file is cut back to the archive it was.
bool AppendToProjectArchive(const std::filesystem::path& AWorkspace, const std::string& AIndexDocument,
                            const ProjectArchiveRecord& APrevious, ProjectArchiveRecord& ANext,
                            TaskProgress* AProgress = nullptr);

// Saves the workspace with AIndexDocument as AArchiveFile: in place
// (AppendToProjectArchive) when APrevious recorded that file and the update
// can be made there; otherwise written whole (WriteProjectArchive) to a
// temporary beside it, which is flushed and moved over it, and removed
// whatever happens; a file that ends in a save that never finished is kept
// under a name of its own first (KeepUnfinishedSaveBeforeReplacing). ANext
// is filled, archive fields included; errors name AArchiveFile.
void SaveProjectArchive(const std::filesystem::path& AWorkspace, const std::string& AIndexDocument,
                        const std::filesystem::path& AArchiveFile, const ProjectArchiveRecord& APrevious,
                        ProjectArchiveRecord& ANext, TaskProgress* AProgress = nullptr);

// How many SaveProjectArchive calls of this process have put an archive in
// place, in place or whole; tests and benchmarks count saves by it.
uint64_t ProjectArchiveSaveCount();

// One change an update in place makes to the file, for tests that replay
// what a crash could leave of it: a write, a flush to the disk (fdatasync)
// or a cut back to a size.
struct ArchiveAppendStep {
  enum class Kind { Write, Sync, Truncate };
  Kind What = Kind::Write;
  uint64_t Offset = 0;  // of a write; the size cut back to
  std::string Bytes;    // of a write
};
using ArchiveAppendObserver = std::function<void(const ArchiveAppendStep&)>;
// Installs the observer of every later update in place (an empty one
// stops); returns the one replaced.
ArchiveAppendObserver SetArchiveAppendObserver(ArchiveAppendObserver AObserver);

// True when the archive ARecord names is still the file it recorded and the
// workspace's artefact folders hold exactly the files it recorded (archived
// or left out), each in its recorded state: writing the workspace again
// would only repeat what the archive holds, apart from its index. ALeaveOut
// as for WriteProjectArchive.
bool ArchiveHoldsWorkspace(const std::filesystem::path& AWorkspace, const ProjectArchiveRecord& ARecord,
                           const std::filesystem::path& ALeaveOut);
// The workspace half of ArchiveHoldsWorkspace: the artefact folders hold
// exactly the files ARecord recorded, each in its recorded state, whatever
// has become of the archive file since.
bool WorkspaceMatchesRecord(const std::filesystem::path& AWorkspace, const ProjectArchiveRecord& ARecord,
                            const std::filesystem::path& ALeaveOut);

// Adds an entry's declared size to a running total; false when the total
// would no longer fit in 64 bits (a crafted archive).
bool AddDeclaredSize(uint64_t& ATotal, uint64_t ASize);

// Deletes what an interrupted save to ATarget left beside it: an earlier
// version's ATarget + ".tmp" and libzip's ATarget + ".tmp.XXXXXX", and with
// AOwnTemporariesToo the saves' own temporaries (TemporaryNameBeside; only
// safe for the holder of the project's lock: another save may be writing
// one). Errors are ignored.
void RemoveStaleSaveTemporaries(const std::filesystem::path& ATarget, bool AOwnTemporariesToo);

}  // namespace crn
