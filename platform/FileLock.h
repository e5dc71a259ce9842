#pragma once
// An exclusive advisory lock on a small lock file, held for the life of the
// object. The kernel drops it when the holding process ends, however it ends,
// so a crashed holder never blocks anyone; a lock file left behind by one is
// simply taken over. The lock belongs to one open file description: two
// holders in one process exclude each other as two processes do.
#include <filesystem>
#include <system_error>

namespace crn {

class ExclusiveFileLock {
 public:
  enum class TOutcome { Locked, Busy, Failed };

  ExclusiveFileLock() = default;
  ExclusiveFileLock(ExclusiveFileLock&& AOther) noexcept;
  ExclusiveFileLock& operator=(ExclusiveFileLock&& AOther) noexcept;
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
  // Releases a held lock (see Release).
  ~ExclusiveFileLock();

  // Creates AFile when missing and locks it without waiting: Locked, Busy
  // when another holder has it, Failed (with AError) when the file cannot be
  // created or the file system refuses locks. A lock held before is released
  // first.
  TOutcome TryLock(const std::filesystem::path& AFile, std::error_code& AError);
  // Deletes the lock file while still holding it, then lets go; a waiting
  // locker notices the file is gone and makes a new one.
  void Release();

  bool Held() const { return FFd >= 0; }
  const std::filesystem::path& File() const { return FFile; }

 private:
  int FFd = -1;
  std::filesystem::path FFile;
};

}  // namespace crn
