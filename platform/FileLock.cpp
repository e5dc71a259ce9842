/*
 * Takes an flock on a named file and then checks that the name still leads to the locked file. FFd
 * doubles as the state: -1 means nothing is held, and FFile is the name that Release deletes.
 * TryLock, move assignment and the destructor all go through Release, so one object holds at most
 * one lock.
 */
#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace fs = std::filesystem;

namespace crn {

// The source is left with -1, so its destructor neither deletes the file nor closes the
// descriptor.
ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock&& AOther) noexcept
    : FFd(std::exchange(AOther.FFd, -1)), FFile(std::move(AOther.FFile)) {}

ExclusiveFileLock& ExclusiveFileLock::operator=(ExclusiveFileLock&& AOther) noexcept {
  if (this != &AOther) {
    Release();
    FFd = std::exchange(AOther.FFd, -1);
    FFile = std::move(AOther.FFile);
  }
  return *this;
}

ExclusiveFileLock::~ExclusiveFileLock() { Release(); }

ExclusiveFileLock::TOutcome ExclusiveFileLock::TryLock(const fs::path& AFile, std::error_code& AError) {
  Release();
  AError.clear();
  for (;;) {
    const int fd = ::open(AFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EINTR) continue;
      AError.assign(errno, std::generic_category());
      return TOutcome::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EINTR) continue;
      if (error == EWOULDBLOCK) return TOutcome::Busy;
      AError.assign(error, std::generic_category());
      return TOutcome::Failed;
    }
    // The holder before may have deleted the file between our open and our
    // lock: a lock on a file no longer under that name guards nothing.
    struct stat held{}, named{};
    if (::fstat(fd, &held) == 0 && ::lstat(AFile.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      FFd = fd;
      FFile = AFile;
      return TOutcome::Locked;
    }
    ::close(fd);
  }
}

// The order matters: with the lock dropped first, another process could lock this same file and
// then have its name deleted.
void ExclusiveFileLock::Release() {
  if (FFd < 0) return;
  ::unlink(FFile.c_str());
  ::close(FFd);
  FFd = -1;
  FFile.clear();
}

}  // namespace crn
