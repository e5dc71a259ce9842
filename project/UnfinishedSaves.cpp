/*
 * Finds project files that go on past the end of their last complete archive and keeps such a file
 * under a second name, so it is still there after a save replaces it. On opening, a hard link is
 * tried and the outcome is returned as text for the user; before a save replaces the file, the
 * link is tried again, with a rename as the fallback. Both paths measure the leftover bytes from
 * the archive record and act only while ArchiveFileUnchanged accepts that record. No state is
 * shared between them: the kept name is worked out afresh from the file, so a repeated attempt
 * arrives at the link already made.
 */
#include "project/UnfinishedSaves.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>

#include "platform/FileDescriptor.h"
#include "platform/Numbers.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

constexpr const char* kKeptMark = " (unfinished save ";

// Device and inode together identify a file whatever it is called; an inode number alone may
// repeat on another file system.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Syncs the folder, not the file, because a new link or a rename is a change to the folder's
// entries. Failure is ignored.
void SyncFolder(const fs::path& file) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() >= 0) ::fsync(fd.Get());
}

}  // namespace

// A file of 1000 bytes whose last archive ends at 900 gives 100. A negative size or a tail without
// records gives 0, which callers take as nothing to keep.
uint64_t UnfinishedSaveBytes(const ProjectArchiveRecord& record) {
  if (record.ArchiveState.Size < 0 || record.Tail.Records.empty()) return 0;
  const auto size = static_cast<uint64_t>(record.ArchiveState.Size);
  return size > record.Tail.End() ? size - record.Tail.End() : 0;
}

// A file "plan.zip" last written at 13:45:30 on 2024-03-15 gets "plan (unfinished save 2024-03-15
// 13.45.30).zip". If another file holds that name, the next try ends in " 2).zip".
fs::path UnfinishedSaveKeptName(const fs::path& file) {
  struct stat self{};
  if (::lstat(file.c_str(), &self) != 0) self = {};
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const std::string stem = file.stem().string(), extension = file.extension().string();
  // Another name of this very file, kept before (under the name the file
  // had then, before a rename).
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat other{};
    if (name != file.filename().string() && name.find(kKeptMark) != std::string::npos &&
        ::lstat(it->path().c_str(), &other) == 0 && S_ISREG(other.st_mode) && SameFile(other, self))
      return file.has_parent_path() ? folder / name : fs::path(name);
  }
  const time_t written = self.st_mtim.tv_sec;
  std::tm local{};
  char when[32] = "";
  if (::localtime_r(&written, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H.%M.%S", &local);
  for (int n = 1;; ++n) {
    const std::string name = stem + kKeptMark + when + (n > 1 ? " " + std::to_string(n) : "") + ")" + extension;
    const fs::path candidate = file.has_parent_path() ? folder / name : fs::path(name);
    struct stat other{};
    // Stops at a free name or at one that is already a link to this file.
    if (::lstat(candidate.c_str(), &other) != 0 || SameFile(other, self)) return candidate;
  }
}

bool KeepUnfinishedSave(const fs::path& file, fs::path& keptAs) {
  keptAs = UnfinishedSaveKeptName(file);
  struct stat self{}, kept{};
  if (::lstat(keptAs.c_str(), &kept) == 0 && ::lstat(file.c_str(), &self) == 0 && SameFile(kept, self)) return true;
  // The link shares the file's data, so nothing is copied, and link fails rather than overwrite an
  // existing name.
  if (::link(file.c_str(), keptAs.c_str()) != 0) return false;
  SyncFolder(keptAs);
  return true;
}

std::string KeepUnfinishedSaveOnOpening(const fs::path& file, const ProjectArchiveRecord& record) {
  const uint64_t bytes = UnfinishedSaveBytes(record);
  // An empty result means there is nothing to tell the user.
  if (bytes == 0 || !ArchiveFileUnchanged(record)) return {};
  const std::string start = Format("\"%s\" ends in %s written by a save that did not finish; the project opened as "
                                   "it was last saved.",
                                   file.string(), ByteSizeText(bytes));
  fs::path kept;
  if (KeepUnfinishedSave(file, kept)) return Format("%s The file as it stands is kept as \"%s\".", start, kept.string());
  return Format("%s Before the next save replaces it, the file as it stands is kept as \"%s\".", start,
                UnfinishedSaveKeptName(file).string());
}

void KeepUnfinishedSaveBeforeReplacing(const fs::path& target, const ProjectArchiveRecord& record) {
  // Makes differently written paths comparable: "./a" and "a" both become the same absolute path.
  // Saving to a different path leaves the opened file alone, so nothing needs keeping then.
  const auto normal = [](const fs::path& p) { return fs::absolute(p).lexically_normal(); };
  if (record.ArchiveFile.empty() || normal(record.ArchiveFile) != normal(target) || UnfinishedSaveBytes(record) == 0 ||
      !ArchiveFileUnchanged(record))
    return;
  fs::path kept;
  if (KeepUnfinishedSave(target, kept)) return;
  // No second name here (a FAT disk): the file itself moves aside.
  kept = UnfinishedSaveKeptName(target);
  // RENAME_NOREPLACE makes the call fail if the kept name has been taken since it was chosen. The
  // exception then stops the save before the target is replaced.
  if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) != 0)
    throw std::system_error(errno, std::generic_category(),
                            "Cannot save project '" + target.string() + "': it ends in a save that did not finish, "
                            "and it cannot be kept as '" + kept.string() + "'");
  SyncFolder(kept);
}

}  // namespace crn
