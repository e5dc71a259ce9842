#pragma once
// The room a project's workspace leaves on its disk: opening a project, and
// every entry taken from its archive later, keep a reserve free there, in
// bytes and in files and folders (inodes).
#include <cstdint>
#include <filesystem>
#include <functional>

namespace crn {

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

// Throws std::system_error (ENOSPC) naming the sizes and AWorkspace's
// parent when extracting ABytes in AItems files and folders into AWorkspace
// would leave its disk below ExtractionReserve, or with less than a
// twentieth of its inodes.
void CheckOpeningRoom(const std::filesystem::path& AWorkspace, uint64_t ABytes, uint64_t AItems);

}  // namespace crn
