#pragma once
// The .crnproj archive of a project workspace: a ZIP archive of index.json
// and the artefact folders. Extraction stays within bounds; writing carries
// entries over from the previous archive, compressed bytes and all, when the
// workspace file they came from has not changed since, and tells whether
// anything did change. Failures throw:
// EConvertError (kInvalidProjectArchive) for a malformed or implausible archive,
// std::system_error (ENOSPC) for one the disk has no room for,
// std::runtime_error for the ZIP reader's and writer's errors and
// std::system_error for the file system's.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace crn {

class TaskProgress;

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

// The last archive that this workspace was extracted from or written to, and
// for each of its entries the state of the workspace file it holds.
struct ProjectArchiveRecord {
  std::filesystem::path ArchiveFile;
  FileState ArchiveState;
  std::map<std::string, FileState> Entries;
};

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

// What an extraction must leave free on a disk of ACapacity bytes: 5 %,
// no less than 1 GiB (a tenth of a disk under 10 GiB) and no more than
// 10 GiB, so opening a project never takes the disk that the program, its
// temporary files and the system go on writing to.
uint64_t ExtractionReserve(uint64_t ACapacity);

// How many files and folders an archive whose index lists videoCount videos
// may make: a fixed allowance plus a few dozen per video.
uint64_t ProjectArchiveItemLimit(uint64_t videoCount);

// True when ASize bytes held in ACompressed bytes of an archive expand more
// than anything a project holds could (see kMaxExpansionRatio).
bool ExpandsImplausibly(uint64_t ASize, uint64_t ACompressed);

// Extracts every entry into the (empty) folder and fills ARecord. Refuses
// before anything is written, with EConvertError(kInvalidProjectArchive):
// an archive without "index.json", entry names that would land outside the
// folder or cannot be files there, links and special files; with an
// EConvertError that starts with the same words and names the cause: two
// files of one name, an entry or the archive as a whole that expands
// implausibly far (a "ZIP bomb"), an index past kMaxProjectIndexBytes or a
// result file ("Results/*.json") past kMaxResultFileBytes, more files and
// folders than ProjectArchiveItemLimit allows for the videos of the index;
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
                           ProjectArchiveRecord& ARecord, TaskProgress* AProgress = nullptr);

// True when the file is a regular file that ends in a ZIP
// end-of-central-directory record (with a comment of up to 65535 bytes).
bool LooksLikeZipArchive(const std::filesystem::path& AFileName);

// Writes AArchiveFile (UTF-8 names) with "index.json" from AIndexDocument
// first and then the regular files of the workspace's artefact folders,
// leftover temporaries and ALeaveOut (the archive's final name, when it lies
// inside the workspace) left out. An entry whose workspace file still has
// the state APrevious recorded is copied from APrevious's archive as it is
// held there (deflated or stored), provided that archive is unchanged too;
// other entries are deflated, except media that is compressed already
// (clips, pictures), which is stored. ANext receives the entries written;
// its archive fields are the caller's to fill once the archive is in place.
// Errors about the archive name AReportedName when one is given (the file
// the user saves, rather than its temporary). AProgress, when given, gets
// the bytes written; once it asks to stop, the write throws ETaskCancelled.
void WriteProjectArchive(const std::filesystem::path& AWorkspace, const std::string& AIndexDocument,
                         const std::filesystem::path& AArchiveFile, const std::filesystem::path& ALeaveOut,
                         const ProjectArchiveRecord& APrevious, ProjectArchiveRecord& ANext,
                         const std::filesystem::path& AReportedName = {}, TaskProgress* AProgress = nullptr);

// True when the archive ARecord names is still the file it recorded and the
// workspace's artefact folders hold exactly the files it recorded, each in
// its recorded state: writing the workspace again would only repeat what
// the archive holds, apart from its index. ALeaveOut as for
// WriteProjectArchive.
bool ArchiveHoldsWorkspace(const std::filesystem::path& AWorkspace, const ProjectArchiveRecord& ARecord,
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
