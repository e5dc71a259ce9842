#pragma once
// The project file's storage, as the rest of the program uses it: a
// project's workspace (index.json and the artefact folders) kept in one ZIP
// archive, the .crnproj file. Opening extracts the archive into the
// workspace and leaves its bulky entries where they are; a save writes the
// workspace back, in place when that is safe and otherwise whole. Nothing
// outside this folder needs any other of its headers.
//
// What a save cut short leaves, and what opening makes of it:
// - A whole write goes to a temporary beside the file ("<name>{GUID}.tmp"),
//   is flushed and only then moved over the file. Cut before the move, the
//   file is the version before, whole, and the temporary lies beside it:
//   the next opener or save that holds the file's lock deletes it
//   (RemoveStaleSaveTemporaries). Cut after it, the file is the new version.
// - An update in place appends the new and changed entries, a new directory
//   and its ZIP64 end records after the archive's end, flushes them, and
//   then writes the end-of-central-directory record alone, within one disk
//   sector, and flushes that. Cut before that record is on the disk, the
//   file is the archive before, whole, followed by the bytes of a save that
//   did not finish: the walk from the file's first byte finds the archive
//   before (nothing the update wrote passes for its directory without the
//   update's save stamp and end records), and opening reads exactly that
//   archive. Whoever opens it holding the lock keeps the file under a second
//   name, "<name> (unfinished save <time>)", and says so
//   (KeepUnfinishedSaveOnOpening); the next save writes the file whole, and
//   keeps it under that name first if the opener could not. Cut after the
//   record, the file is the new archive; what it superseded stays in the
//   file as dead space until a whole write.
// - An update that fails (a full disk, a read error, a stop) cuts the file
//   back to the archive it was, modification time and all: it is again the
//   version recorded, and the next save may update it in place once more.
// - A file whose archive the walk cannot reach (another tool's copy, with
//   data descriptors or bytes before its first entry) opens by the end
//   record that ends it, and is not updated in place: a cut update would
//   leave nothing that finds the archive before it. Its first save writes
//   it whole.
//
// When a save updates the archive in place (SaveProjectArchive): it saves to
// the file the project last read or wrote, which is still the version
// recorded (ArchiveFileUnchanged) and ends where its archive ends (no
// unfinished save after it); its directory is the one recorded and carries a
// save stamp (a file an earlier version wrote is written whole once); the
// walk from the file's first byte reaches that archive; no other writer
// holds the file (an exclusive flock, taken without waiting); the archive
// still holds every entry left in it that the save carries over; and the
// space it would leave dead stays within a quarter of the file. Otherwise the file is written
// whole, and nothing of the old one is written over until the new one is in
// place.
//
// When an entry left in the file may still be read: opening leaves the media
// of "Reports" and "Cache" and the results directly in "Results" in the
// archive; the workspace holds no file of them until one is taken
// (ArchivedEntries.h); readers get their bytes where they lie
// (ReadWorkspaceFile, WorkspaceFileExists). They are read through a
// descriptor held since the project was opened, or since the save that last
// wrote them, so a save or another program that replaces the file by name
// leaves them readable. An entry is taken while that file still has the
// directory found then, where it was and with the same checksum (an update
// in place only appends, and keeps it), while the entry's own data matches
// its checksum and declared size, and while the workspace's disk keeps its
// reserve after it. Anything else is an error that names the entry and the
// project file, and leaves the entry in the archive: a save carries it over
// still, and a save that can no longer read it fails rather than drop it,
// unless the user chose to save without it (LeaveBehind). A whole write
// checks every entry it copies from the archive as it copies it, stored or
// deflated alike (EEntriesNotCarried); one whose workspace file is there
// is compressed from that file instead. A
// file the program wrote under the entry's name meanwhile stands in for the
// entry, which is then never read. A take whose reader is stopped ends
// between two blocks (EStopped) and leaves the entry in the archive and no
// file in the workspace. Once taken, an entry is a workspace file like any
// other; saves copy its compressed bytes from the archive while the file
// stays as taken.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Json.h"
#include "platform/JsonFileInput.h"
#include "project/storage/SavedIndexDocument.h"

namespace crn {

class TaskProgress;
class ArchivedEntries;
class IndexEntrySink;

inline constexpr const char* kInvalidProjectArchive = "Invalid Corvanel project archive.";
// The largest index.json read. Each video takes a few KiB there: its 31 keys
// and overrides, its names and a fingerprint of five 16 x 9 grids (about
// 3 KiB escaped into one string); settings with a 128 x 128 mask take
// 16 KiB. 64 MiB hold over ten thousand videos; a larger index is not one
// the program wrote, and would take gigabytes to parse.
inline constexpr uint64_t kMaxProjectIndexBytes = uint64_t{64} << 20;
// The index as an extraction read it (see ExtractProjectArchive).
struct IndexReading {
  IndexEntrySink* Entries = nullptr;  // handed each entry of its file lists
  std::optional<json::Value> Root;    // the rest; none when the index is no JSON
  uint64_t Bytes = 0;                 // the document's size
};

// How many times this process read an index document whole
// (ReadIndexDocument): tens of megabytes at an archive's size, so an open
// reads it once, and tests count the reads.
uint64_t IndexDocumentParseCount();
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
  // Entries extracted on opening whose data did not match them (a wrong
  // checksum, fewer or more bytes than declared, a corrupt stream), each
  // with its cause: the workspace holds no file of them, so no save writes
  // them again.
  std::map<std::string, std::string> Damaged;
  // Where they are taken from, and which were taken since; null when none
  // were left.
  std::shared_ptr<ArchivedEntries> Archived;
  // Of a save's previous record: held-back and left entries that the user
  // chose to save without, as the archive no longer holds them
  // (EntriesNoLongerHeld). The save leaves them out instead of failing.
  std::set<std::string> LeaveBehind;
};

// Fills the archive fields of ARecord (its name, state and end) from the
// archive file AArchiveFile now holds.
void RecordArchiveFile(ProjectArchiveRecord& ARecord, const std::filesystem::path& AArchiveFile);

// True while the archive ARecord names is the version of the file it
// recorded: the same file (device and inode), size and modification time,
// and the same end records where it recorded them. A change by another
// program, an update in place and a replacement all make it false.
bool ArchiveFileUnchanged(const ProjectArchiveRecord& ARecord);

// --- Opening ---------------------------------------------------------------

// True when the file is a regular file that ends in a ZIP
// end-of-central-directory record (with a comment of up to 65535 bytes), or
// that starts with a ZIP entry (an archive whose update in place never
// finished; no index document starts so).
bool LooksLikeZipArchive(const std::filesystem::path& AFileName);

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
// the entry and the fault when the entry is index.json; any other such
// entry is left out of the workspace (no file of its name is left there)
// and recorded in ARecord.Damaged with its cause, and the rest opens.
// Other ZIP reader and file errors throw their own
// text. Only a regular file is read as the archive. AProgress, when given,
// gets the archive's bytes read; once it asks to stop, the extraction fails
// at its next read. AIndex, when given, gets the index as read for the
// checks (its entries handed to AIndex->Entries as they are read, its root
// into AIndex->Root, none when it is not JSON, its size into
// AIndex->Bytes), so that the opening reads it no second time; the index is
// then not written into AFolder, where nothing reads it before the next
// save writes its own.
void ExtractProjectArchive(const std::filesystem::path& AArchiveFile, const std::filesystem::path& AFolder,
                           ProjectArchiveRecord& ARecord, TaskProgress* AProgress = nullptr,
                           std::vector<std::string>* AWarnings = nullptr, bool ALeaveMediaInArchive = false,
                           IndexReading* AIndex = nullptr);

// Which archive the workspace at AWorkspace takes its left entries from;
// null forgets it. The project that owns the workspace sets it on opening
// and after each save.
void RegisterArchivedEntries(const std::filesystem::path& AWorkspace, const std::shared_ptr<ArchivedEntries>& AEntries);

// The bytes that follow the archive ARecord read in its file, as it
// recorded the file; 0 when none (or when it does not know where the
// archive ends).
uint64_t UnfinishedSaveBytes(const ProjectArchiveRecord& record);

// Keeps the file under UnfinishedSaveKeptName as a second name of the same
// file, which costs no copy and leaves the file where it is; a write that
// later replaces the file under its own name leaves the kept one as it was.
// True with the name in keptAs when that name holds it (also when it did
// before); false, errno set, when the file system cannot give a file two
// names or the folder takes none.
bool KeepUnfinishedSave(const std::filesystem::path& file, std::filesystem::path& keptAs);

// On opening `file`, which the opener holds the lock of, read as ARecord:
// when it ends in an unfinished save and is still as read, keeps it
// (KeepUnfinishedSave) and gives the line for the log (and the Warning)
// that says so and where, what the kept file holds and that it may be
// deleted once the project is checked; when no second name can be given,
// the line names where the next save keeps it. A kept file itself
// (IsUnfinishedSaveKeptName) is not kept again; the line says so. Empty
// when nothing follows the archive.
std::string KeepUnfinishedSaveOnOpening(const std::filesystem::path& file, const ProjectArchiveRecord& record);

// --- Saving ----------------------------------------------------------------

// Saves the workspace with AIndexDocument as AArchiveFile: in place
// (AppendToProjectArchive) when APrevious recorded that file and the update
// can be made there; otherwise written whole (WriteProjectArchive) to a
// temporary beside it, which is flushed and moved over it, and removed
// whatever happens; a file that ends in a save that never finished is kept
// under a name of its own first (KeepUnfinishedSaveBeforeReplacing). ANext
// is filled, archive fields included; errors name AArchiveFile.
// ANamedResults: the results the document names, when its writer knows them
// (see PlanArchiveContents).
void SaveProjectArchive(const std::filesystem::path& AWorkspace, const SavedIndexDocument& AIndexDocument,
                        const std::filesystem::path& AArchiveFile, const ProjectArchiveRecord& APrevious,
                        ProjectArchiveRecord& ANext, TaskProgress* AProgress = nullptr,
                        const std::set<std::string>* ANamedResults = nullptr);

// The entries that a save of AWorkspace with AIndexDocument would copy from
// APrevious's archive (held back or left in it on opening, and still
// named) but that the archive no longer holds as it did when read: another
// program rewrote the file in place. Empty when it lends them all.
// ANamedResults as for SaveProjectArchive: given, the document is not read.
std::vector<std::string> EntriesNoLongerHeld(const std::filesystem::path& AWorkspace,
                                             const SavedIndexDocument& AIndexDocument,
                                             const ProjectArchiveRecord& APrevious,
                                             const std::set<std::string>* ANamedResults = nullptr);

// A whole write that could not carry entries over from the previous
// archive, which alone holds them there, as their data does not match them
// (damaged, or overwritten by another program): nothing was written. A
// save whose previous record has them in LeaveBehind goes on without them.
class EEntriesNotCarried : public std::runtime_error {
 public:
  // Each entry with the cause ("it is damaged (CRC mismatch)").
  using Faults = std::vector<std::pair<std::string, std::string>>;
  EEntriesNotCarried(const std::filesystem::path& ASaved, const std::filesystem::path& AHeldIn, Faults AEntries);
  const Faults& Entries() const { return FEntries; }
  // The names alone, sorted.
  std::vector<std::string> Names() const;
  // The project file that holds them.
  const std::filesystem::path& HeldIn() const { return FHeldIn; }

 private:
  Faults FEntries;
  std::filesystem::path FHeldIn;
};

// True when a result name stored in the index (AStoredName) stands for the
// archive entry AEntryName, as saves take them ("\" read as "/", letter
// case aside). A save leaves out results no index entry names.
bool StoredNameIs(std::string_view AStoredName, std::string_view AEntryName);
// The archive name, lower-cased, that a stored result name stands for;
// none for a name that leads outside the workspace. StoredNameIs compares
// it with the entry's name lower-cased (ArchiveEntryKey).
std::optional<std::string> StoredArchiveName(std::string_view AStoredName);
std::string ArchiveEntryKey(std::string_view AEntryName);

// Takes the taken entries of ARecord.Archived into ARecord.Entries and out
// of ARecord.Deferred, so that a save copies them from the archive instead
// of compressing them again while their file stays as taken.
void FoldTakenEntries(ProjectArchiveRecord& ARecord);

// Once a save that ABefore started from has written ASaved: takes from
// ABefore's archive still running end in ASaved's (ArchivedEntries::
// HandOver); an entry taken from ABefore's archive while the save ran,
// which ASaved's archive carried over and the workspace (AWorkspace) still
// holds as taken, counts as taken from ASaved's too; then ASaved's taken
// entries are folded in (FoldTakenEntries).
void CarryOverTakenEntries(const ProjectArchiveRecord& ABefore, ProjectArchiveRecord& ASaved,
                           const std::filesystem::path& AWorkspace);

// The project file ARecord recorded is now named AFile (a rename moved it):
// the record, and the errors about its left entries, name it so.
void RenameRecordedArchive(ProjectArchiveRecord& ARecord, const std::filesystem::path& AFile);

// The workspace half of ArchiveHoldsWorkspace: the artefact folders hold
// exactly the files ARecord recorded, each in its recorded state, whatever
// has become of the archive file since.
bool WorkspaceMatchesRecord(const std::filesystem::path& AWorkspace, const ProjectArchiveRecord& ARecord,
                            const std::filesystem::path& ALeaveOut);

// Deletes what an interrupted save to ATarget left beside it: an earlier
// version's ATarget + ".tmp" and libzip's ATarget + ".tmp.XXXXXX", and with
// AOwnTemporariesToo the saves' own temporaries (TemporaryNameBeside; only
// safe for the holder of the project's lock: another save may be writing
// one). Errors are ignored.
void RemoveStaleSaveTemporaries(const std::filesystem::path& ATarget, bool AOwnTemporariesToo);

// --- Joining archives --------------------------------------------------------

// What the directory of an archive says of one entry.
struct ArchivedEntryFacts {
  uint32_t Crc = 0;
  uint64_t Size = 0;
  uint64_t CompressedSize = 0;
  bool operator==(const ArchivedEntryFacts& AOther) const { return Crc == AOther.Crc && Size == AOther.Size; }
};

// The entries of the project archive AArchiveFile holds (the one opening
// reads: see ExtractProjectArchive), by name, as its directory gives them;
// nothing is inflated. Throws as opening does for a file that holds none.
std::map<std::string, ArchivedEntryFacts> ListArchivedEntries(const std::filesystem::path& AArchiveFile);

// One entry of another project archive, to be copied as it is held there.
struct JoinedEntry {
  std::filesystem::path ArchiveFile;
  std::string Name;
};

// Writes AArchiveFile whole from AIndexDocument (as "index.json") and
// AEntries, each copied from its archive with its compressed bytes as they
// are (never inflated and deflated again), to a temporary beside
// AArchiveFile that is flushed and moved over it: a failure leaves the file
// as it was. A file that ends in a save that never finished (as APrevious
// read it) is kept under a name of its own first, as SaveProjectArchive
// keeps it. The caller holds AArchiveFile's project lock. Errors name
// AArchiveFile, or the source archive and entry that cannot be read.
void WriteJoinedProjectArchive(const std::filesystem::path& AArchiveFile, const SavedIndexDocument& AIndexDocument,
                               const std::vector<JoinedEntry>& AEntries, const ProjectArchiveRecord& APrevious);

// --- Reading a workspace file --------------------------------------------

// A reader's one way to a workspace file's bytes, wherever they lie: in
// the workspace, or still only in the project file (opening leaves an
// entry there until it is read). AConsume reads them as they come: an entry
// inflated where it lies (no copy is made, and its checksum is checked as
// its end is read), or the file a block at a time, refused as
// BoundedFileReader refuses it. A take of the same entry that ends while
// it is read changes nothing: it holds the same bytes. A file the program
// wrote under the entry's name meanwhile is newer: AConsume then reads that
// file too, and its read is the one that counts. More than AMaxBytes is
// refused (std::system_error, EFBIG); a missing file gives the file
// system's error; the entry's errors name it and the project file. With
// AStop set before a block, the read ends with EStopped.
void ReadWorkspaceFile(const std::filesystem::path& AFile, uint64_t AMaxBytes,
                       const std::function<void(json::ByteSource&)>& AConsume,
                       const std::atomic<bool>* AStop = nullptr);

// Whether the project holds AFile, wherever its bytes lie: what a test for
// a workspace file asks.
bool WorkspaceFileExists(const std::filesystem::path& AFile);

}  // namespace crn
