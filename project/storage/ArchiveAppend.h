#pragma once
// An update of a project file in place: what a save appends after the
// archive's end, and when it may (see ProjectStorage.h).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "project/storage/ProjectStorage.h"

namespace crn {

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
bool AppendToProjectArchive(const std::filesystem::path& AWorkspace, const SavedIndexDocument& AIndexDocument,
                            const ProjectArchiveRecord& APrevious, ProjectArchiveRecord& ANext,
                            TaskProgress* AProgress = nullptr,
                            const std::set<std::string>* ANamedResults = nullptr);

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

}  // namespace crn
