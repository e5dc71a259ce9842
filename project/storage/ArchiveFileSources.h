#pragma once
// libzip sources over plain files with large buffers. libzip's own file
// sources go through stdio in 4-8 KiB pieces; a saved project of tens of
// megabytes then costs thousands of system calls on every save.
#include <zip.h>

#include <cstdint>
#include <filesystem>

#include "project/storage/ArchiveBytes.h"

namespace crn {

class TaskProgress;

namespace zipdir {
struct LocatedArchive;
}

// How far the writing of an archive got: the bytes written so far against
// ExpectedBytes (filled in before the archive is closed) go to Progress,
// whose stop request fails the next write with ZIP_ER_CANCELLED.
struct ArchiveWriteProgress {
  TaskProgress* Progress = nullptr;
  uint64_t ExpectedBytes = 0;
};

// A source that creates AFile, which must not exist yet (it is never some
// other writer's file), and takes the archive libzip writes into it. The data reaches the
// disk only when the caller flushes the file after zip_close.
// AProgress, when given, must outlive the archive.
zip_source_t* CreateArchiveWriteSource(const std::filesystem::path& AFile, zip_error_t* AError,
                                       const ArchiveWriteProgress* AProgress = nullptr);

// A read-only source over AFile, read with pread in large blocks; only a
// regular file is opened (see OpenRegularFileForReading). AProgress, when
// given (it must outlive the source), gets the bytes read against the
// file's size, and its stop request fails the next read with
// ZIP_ER_CANCELLED.
zip_source_t* CreateArchiveReadSource(const std::filesystem::path& AFile, zip_error_t* AError,
                                      TaskProgress* AProgress = nullptr);
// The same over the first ALength bytes of the file open as AFd, which the
// source takes over (and closes, also when it cannot be made).
zip_source_t* CreateArchiveReadSource(int AFd, uint64_t ALength, zip_error_t* AError,
                                      TaskProgress* AProgress = nullptr);
// A source that presents exactly AArchive of the file open as AFd (taken
// over as above), so that libzip reads that archive and no other: the
// local headers as they were read, the data of its entries from the file,
// zeros for every other byte before its directory, the directory as read,
// and end records made for it after a gap longer than any reader searches
// for an end record. No other directory or end record is there to be found,
// and no byte of the file that the directory does not describe is read.
zip_source_t* CreateArchiveViewSource(int AFd, const zipdir::LocatedArchive& AArchive, zip_error_t* AError,
                                      TaskProgress* AProgress = nullptr);

// The bytes the read sources above hold in their blocks, all together: now,
// and the most at any moment since ResetArchiveReadBlocksPeak. A source holds
// a block only while libzip reads its entry, so a write of many files holds
// about one file's block, however many it writes.
struct ArchiveReadBlockBytes {
  uint64_t Held = 0;
  uint64_t Peak = 0;
};
ArchiveReadBlockBytes ArchiveReadBlocks();
void ResetArchiveReadBlocksPeak();

}  // namespace crn
