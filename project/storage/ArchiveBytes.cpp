/*
 * Repeats pwrite and pread until the whole range is done, so callers get all of it or a failure,
 * with a process-wide bound that can refuse writes.
 */
#include "project/storage/ArchiveBytes.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace crn {

namespace {

std::atomic<int64_t> gArchiveWriteRoom{-1};

}  // namespace

bool WriteArchiveBytes(int fd, const char* data, size_t size, uint64_t offset) {
  const int64_t room = gArchiveWriteRoom.load();
  // With a room of 100, 40 bytes at offset 60 pass and 41 fail. The test precedes the first
  // pwrite, so a refused block leaves no part of itself behind.
  if (room >= 0 && offset + size > static_cast<uint64_t>(room)) {
    errno = ENOSPC;
    return false;
  }
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool ReadArchiveBytes(int fd, char* AOut, size_t ASize, uint64_t AOffset) {
  while (ASize > 0) {
    const ssize_t n = ::pread(fd, AOut, ASize, static_cast<off_t>(AOffset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    AOut += n;
    ASize -= static_cast<size_t>(n);
    AOffset += static_cast<uint64_t>(n);
  }
  return true;
}

int64_t SetArchiveWriteRoom(int64_t ABytes) { return gArchiveWriteRoom.exchange(ABytes); }

}  // namespace crn
