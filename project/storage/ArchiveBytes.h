#pragma once
// The bytes of a project file read and written where they lie (pread and
// pwrite), for everything that reads or updates an archive by hand.
#include <cstddef>
#include <cstdint>

namespace crn {

// pwrite of all ASize bytes at AOffset, within the room SetArchiveWriteRoom
// leaves; false with errno set when they cannot all be written.
bool WriteArchiveBytes(int AFd, const char* AData, size_t ASize, uint64_t AOffset);
// pread of all ASize bytes at AOffset; false when they cannot all be read
// (errno set, or the file ends before them).
bool ReadArchiveBytes(int AFd, char* AOut, size_t ASize, uint64_t AOffset);

// Stands in a full disk for tests: once an archive written through
// CreateArchiveWriteSource, or a file through WriteArchiveBytes, would grow
// past ABytes, its writes fail with ENOSPC. A negative value (the default)
// lifts the bound. Returns the bound it replaced.
int64_t SetArchiveWriteRoom(int64_t ABytes);

}  // namespace crn
