#include "project/storage/ExtractionRoom.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/Numbers.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

// What an open or a take leaves free on the workspace's disk: a gibibyte,
// or a tenth of a disk under 10 GiB, so a small temporary disk (a 1 GiB
// tmpfs) still takes projects that leave it a tenth free. The file system
// keeps its own reserve for the system, outside what it reports as
// available; this one only keeps a project from filling the user's disk.
// It does not grow with the disk: a share of a large, nearly full disk
// would refuse a small project with gigabytes free.
constexpr uint64_t kExtractionReserve = uint64_t{1} << 30;
constexpr uint64_t kSmallDiskReserveShare = 10;  // a tenth
// Of the files and folders (inodes) a disk can hold, a twentieth stays free.
constexpr uint64_t kInodeReserveShare = 20;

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

bool HasRoom(const DiskSpace& ADisk, uint64_t ABytes) {
  const uint64_t reserve = ExtractionReserve(ADisk.Capacity);
  return ADisk.Available >= reserve && ABytes <= ADisk.Available - reserve;
}

[[noreturn]] void ThrowNoRoom(const char* AWhat, const DiskSpace& ADisk, uint64_t ABytes, const fs::path& AFolder) {
  const uint64_t reserve = ExtractionReserve(ADisk.Capacity);
  const auto [reserveText, availableText] = DistinctByteSizeTexts(reserve, ADisk.Available);
  throw std::system_error(ENOSPC, std::generic_category(),
                          Format("Not enough free space to %s: it needs %s in '%s' and %s must stay free there, but "
                                 "%s is available",
                                 AWhat, ByteSizeText(ABytes), AFolder.string(), reserveText, availableText));
}

}  // namespace

DiskSpace QueryDiskSpace(const fs::path& AFolder) {
  struct statvfs info{};
  if (::statvfs(AFolder.c_str(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot read the free space of '" + AFolder.string() + "'");
  return {static_cast<uint64_t>(info.f_bavail) * info.f_frsize, static_cast<uint64_t>(info.f_blocks) * info.f_frsize,
          static_cast<uint64_t>(info.f_favail), static_cast<uint64_t>(info.f_files)};
}

DiskSpaceQuery SetExtractionDiskSpaceQuery(DiskSpaceQuery AQuery) {
  std::lock_guard<std::mutex> guard(gDiskSpaceQueryLock);
  return std::exchange(gDiskSpaceQuery, std::move(AQuery));
}

void CheckExtractionRoom(const fs::path& AFolder, uint64_t ABytes) {
  const DiskSpace disk = ExtractionDiskSpace(AFolder);
  if (!HasRoom(disk, ABytes)) ThrowNoRoom("take a file from the project", disk, ABytes, AFolder);
}

uint64_t ExtractionReserve(uint64_t ACapacity) {
  return std::min(kExtractionReserve, ACapacity / kSmallDiskReserveShare);
}

void CheckOpeningRoom(const fs::path& AWorkspace, uint64_t ABytes, uint64_t AItems) {
  const DiskSpace disk = ExtractionDiskSpace(AWorkspace);
  if (!HasRoom(disk, ABytes)) ThrowNoRoom("open the project", disk, ABytes, AWorkspace.parent_path());
  // A disk out of inodes is full whatever bytes it has free.
  const uint64_t itemReserve = disk.Files / kInodeReserveShare;
  if (disk.Files > 0 && (disk.FilesAvailable < itemReserve || AItems > disk.FilesAvailable - itemReserve))
    throw std::system_error(ENOSPC, std::generic_category(),
                            Format("Not enough free space to open the project: it makes %u files and folders in '%s' "
                                   "and %u must stay free there, but %u can be made",
                                   AItems, AWorkspace.parent_path().string(), itemReserve, disk.FilesAvailable));
}

}  // namespace crn
