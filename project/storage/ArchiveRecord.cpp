/*
 * Takes a fingerprint of an archive file and later tells whether the file at that path still
 * matches it. RecordArchiveFile stores the path, the stat state and the archive's end records in
 * the caller's record. ArchiveFileUnchanged compares the cheap stat fields first and reads the end
 * records only when those agree. A negative Size marks a state that could not be taken, which
 * never counts as unchanged.
 */
#include "project/storage/ArchiveRecord.h"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/FileDescriptor.h"
#include "platform/TextFiles.h"
#include "project/storage/ArchiveBytes.h"
#include "project/storage/ZipDirectory.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

FileState StatState(const struct stat& st) {
  FileState state;
  state.Device = st.st_dev;
  state.Inode = st.st_ino;
  state.Size = st.st_size;
  // Seconds are widened before the multiplication: 2 s and 5 ns give 2000000005.
  state.ModifiedNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  state.ChangedNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return state;
}

}  // namespace

ArchiveEnd ArchiveEndOf(const zipdir::Directory& ADirectory) {
  return {ADirectory.EndRecordsOffset, ADirectory.EndRecords, ADirectory.Crc};
}

FileState DescriptorState(int AFd) {
  struct stat st{};
  if (::fstat(AFd, &st) != 0 || !S_ISREG(st.st_mode)) return FileState();
  return StatState(st);
}

FileState ReadFileState(const fs::path& file) {
  struct stat st{};
  FileState state;
  // lstat does not follow a symbolic link, so a link at this path yields the default state.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return state;
  return StatState(st);
}

void RecordArchiveFile(ProjectArchiveRecord& ARecord, const fs::path& AArchiveFile) {
  ARecord.ArchiveFile = AArchiveFile;
  ARecord.Tail = ArchiveEnd();
  const FileDescriptor fd(OpenRegularFileForReading(AArchiveFile));
  // State and directory come from one descriptor, so they describe the same file even if the path
  // is replaced meanwhile.
  ARecord.ArchiveState = fd.Get() >= 0 ? DescriptorState(fd.Get()) : FileState();
  if (ARecord.ArchiveState.Size < 0) return;
  const auto size = static_cast<uint64_t>(ARecord.ArchiveState.Size);
  // Keeps the unsigned subtraction below from wrapping around.
  if (size < zipdir::kEndRecordSize) return;
  // The end record is looked for only at the very end of the file; if no directory is read from
  // there, Tail stays empty.
  if (std::optional<zipdir::Directory> d = zipdir::ReadDirectoryAt(fd.Get(), size, size - zipdir::kEndRecordSize))
    ARecord.Tail = ArchiveEndOf(*d);
}

bool ArchiveFileUnchanged(const ProjectArchiveRecord& ARecord) {
  if (ARecord.ArchiveFile.empty() || ARecord.ArchiveState.Size < 0) return false;
  const FileState now = ReadFileState(ARecord.ArchiveFile);
  const FileState& then = ARecord.ArchiveState;
  // Not the change time: cutting back a failed update changes it, and
  // leaves the very file that was recorded.
  if (now.Device != then.Device || now.Inode != then.Inode || now.Size != then.Size ||
      now.ModifiedNs != then.ModifiedNs)
    return false;
  // Without recorded end records the stat fields alone decide.
  if (ARecord.Tail.Records.empty()) return true;
  const FileDescriptor fd(OpenRegularFileForReading(ARecord.ArchiveFile));
  // Comparing the bytes notices end records rewritten under the same size and modification time.
  std::string records(ARecord.Tail.Records.size(), '\0');
  return fd.Get() >= 0 && ReadArchiveBytes(fd.Get(), records.data(), records.size(), ARecord.Tail.Offset) &&
         records == ARecord.Tail.Records;
}

}  // namespace crn
