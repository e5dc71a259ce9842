#pragma once
// Footage that moved, found again with its results kept. Two ways in:
//
// - Beside the project: each entry also keeps its source's path relative to
//   the project file. A project opened where its footage sits at the same
//   place relative to it takes every file there. The relative path is only a
//   hint from an untrusted file: what it leads to is taken only when it is
//   the file the entry knows (its stamp as stored, or its identity).
// - In a folder the user names: every missing source is looked for in it and
//   its subfolders (links followed, each file once), by size first and then
//   by identity; only files of a size some missing source has are read.
//
// The search works on copies of the missing entries, so it runs on a worker
// while the project stays with its owner; the owner then applies the finds.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "project/CRNFileIdentity.h"
#include "project/CRNProjectIds.h"
#include "project/CRNSourceChecks.h"

class TCRNProject;
struct TCRNProjectFile;

namespace crn {
class TaskProgress;
}

// ASource's path relative to AProjectFolder in "/" form, or empty when
// ASource is not an absolute path.
std::string RelativeSourceName(const std::filesystem::path& AProjectFolder, const std::string& ASource);

// Where a stored relative path leads from AProjectFolder, or empty when it
// cannot be one (empty, absolute, or holding a NUL).
std::filesystem::path SourceBesideProject(const std::filesystem::path& AProjectFolder, std::string_view ARelative);

// Entries whose source is missing and whose relative path, taken from
// AProjectFolder, leads to the file they know take that path, keeping id,
// results and status. Reads identities side by side on up to AThreads
// threads, and only of files whose size is the entry's. The count taken.
int32_t TakeSourcesBesideProject(TCRNProject& AProject, const std::filesystem::path& AProjectFolder, int32_t AThreads,
                                 const std::atomic<bool>* AStop = nullptr);

// The entries whose source was missing at the last check, in project order.
std::vector<TCRNMissingSource> MissingSourcesOf(const TCRNProject& AProject);

enum class TCRNMovedSourceOutcome {
  Found,    // a file holding its bytes
  Changed,  // not found, but a file of its name holds other bytes
  Absent,   // nothing of its bytes or its name
};

struct TCRNMovedSourceFind {
  TCRNMovedSourceOutcome Outcome = TCRNMovedSourceOutcome::Absent;
  std::string FileName;       // Found: the new path; Changed: the file of its name
  crn::FileStamp Stamp;       // Found: the file as its identity was read
  TCRNFileIdentity Identity;  // Found: its identity
};

struct TCRNMovedFootageSearch {
  std::vector<TCRNMovedSourceFind> Finds;  // one per missing source, in its order
  int64_t FilesSeen = 0;                   // regular files in the folder
  int64_t IdentitiesRead = 0;              // of files whose size a missing source has
  std::vector<std::string> Problems;       // folders that could not be read, with why
};

// Looks for AMissing in AFolder and its subfolders. ATaken are the sources
// of the project's other entries (normalised), never taken for a missing
// one. A file is given to one entry at most: two copies of a video stay two
// entries. Reports through AProgress (may be null) and throws
// crn::ETaskCancelled when it is asked to stop.
TCRNMovedFootageSearch FindMovedFootage(const std::vector<TCRNMissingSource>& AMissing,
                                        const std::filesystem::path& AFolder, const std::vector<std::string>& ATaken,
                                        int32_t AThreads, crn::TaskProgress* AProgress);

// The sources of AProject's entries, normalised: the files a search leaves to
// them.
std::vector<std::string> TakenSourcesOf(const TCRNProject& AProject);

// A file chosen for AFile (Locate video...) that belongs to another entry:
// that entry's source (its path, or the same file reached by another path),
// or the moved video of an entry whose source is missing, as moved footage
// is matched (by its bytes; an entry without an identity by its name at its
// stamp as stored). Two entries on one file would be analysed and exported
// twice.
enum class TCRNOtherOwnerKind { None, SourceOf, MovedSourceOf };
struct TCRNOtherOwner {
  TCRNOtherOwnerKind Kind = TCRNOtherOwnerKind::None;
  TCRNProjectFile* File = nullptr;
  crn::FileStamp Stamp;       // MovedSourceOf: the file as its identity was read
  TCRNFileIdentity Identity;  // MovedSourceOf: its identity
};
TCRNOtherOwner FindOtherOwner(const TCRNProject& AProject, const TCRNProjectFile& AFile, const std::string& AFileName);

// AFile, whose source is missing, takes AFileName found holding its bytes:
// the identity, when it had none, and the path and stamp, keeping its id,
// results and status. False, changing nothing, when AIdentity is not its own.
bool TakeFoundSource(TCRNProject& AProject, TCRNProjectFile& AFile, const std::string& AFileName,
                     const crn::FileStamp& AStamp, const TCRNFileIdentity& AIdentity);

// The finds applied: each entry still there and still missing its source
// takes the path it was found at, with its id, results and status kept. The
// entries that did, in AMissing's order.
std::vector<TCRNProjectFile*> TakeMovedSources(TCRNProject& AProject, const std::vector<TCRNMissingSource>& AMissing,
                                               const TCRNMovedFootageSearch& ASearch);
