#include "project/storage/UnfinishedSaves.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>

#include "platform/FileDescriptor.h"
#include "platform/Numbers.h"
#include "platform/TextFiles.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

constexpr std::string_view kKeptMark = " (unfinished save ";
// What the Warning says of the kept file, so that a user who finds such
// files knows what they are and when they may go.
constexpr const char* kKeptFileHolds =
    "holds the project as it was last saved and the bytes that save wrote after it; it can be deleted once you "
    "have checked the project.";

bool IsDigits(std::string_view AText) {
  return !AText.empty() && std::all_of(AText.begin(), AText.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where the mark of a kept name starts in AStem: " (unfinished save
// YYYY-MM-DD HH.MM.SS)", or with " N" before the parenthesis, at its end.
// npos when it ends in none.
size_t KeptMarkAt(std::string_view AStem) {
  const size_t at = AStem.rfind(kKeptMark);
  if (at == std::string_view::npos || AStem.back() != ')') return std::string_view::npos;
  std::string_view when = AStem.substr(at + kKeptMark.size());
  when.remove_suffix(1);
  if (const size_t space = when.find(' ', 11); space != std::string_view::npos) {
    if (!IsDigits(when.substr(space + 1))) return std::string_view::npos;
    when = when.substr(0, space);
  }
  static constexpr std::string_view kPattern = "0000-00-00 00.00.00";
  if (when.size() != kPattern.size()) return std::string_view::npos;
  for (size_t i = 0; i < when.size(); ++i)
    if (kPattern[i] == '0' ? !IsDigits(when.substr(i, 1)) : when[i] != kPattern[i]) return std::string_view::npos;
  return at;
}

// AStem and ASuffix within nameMax bytes (what the folder takes): the stem
// shortened first, then the suffix, each on a character boundary.
std::string FittedName(std::string_view AStem, std::string_view ASuffix, size_t nameMax) {
  if (ASuffix.size() > nameMax) return std::string(Utf8PrefixBytes(ASuffix, nameMax));
  return std::string(Utf8PrefixBytes(AStem, nameMax - ASuffix.size())) + std::string(ASuffix);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void SyncFolder(const fs::path& file) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() >= 0) ::fsync(fd.Get());
}

}  // namespace

uint64_t UnfinishedSaveBytes(const ProjectArchiveRecord& record) {
  if (record.ArchiveState.Size < 0 || record.Tail.Records.empty()) return 0;
  const auto size = static_cast<uint64_t>(record.ArchiveState.Size);
  return size > record.Tail.End() ? size - record.Tail.End() : 0;
}

bool IsUnfinishedSaveKeptName(const fs::path& file) {
  return KeptMarkAt(file.stem().string()) != std::string::npos;
}

fs::path UnfinishedSaveKeptName(const fs::path& file) {
  struct stat self{};
  if (::lstat(file.c_str(), &self) != 0) self = {};
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const std::string ownName = file.filename().string(), extension = file.extension().string();
  // A kept file kept again is named after the file it was kept from, not
  // after itself: one mark, never two.
  std::string stem = file.stem().string();
  if (const size_t mark = KeptMarkAt(stem); mark != std::string::npos) stem.resize(mark);
  const auto beside = [&](const std::string& AName) { return file.has_parent_path() ? folder / AName : fs::path(AName); };
  // Another name of this very file, kept before (under the name the file
  // had then, before a rename).
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat other{};
    if (name != ownName && name.find(kKeptMark) != std::string::npos && ::lstat(it->path().c_str(), &other) == 0 &&
        S_ISREG(other.st_mode) && SameFile(other, self))
      return beside(name);
  }
  const time_t written = self.st_mtim.tv_sec;
  std::tm local{};
  char when[32] = "";
  if (::localtime_r(&written, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H.%M.%S", &local);
  const size_t nameMax = FolderNameMaxBytes(folder);
  for (int n = 1;; ++n) {
    // Within the longest name the folder takes, however long the file's own.
    const std::string name =
        FittedName(stem, std::string(kKeptMark) + when + (n > 1 ? " " + std::to_string(n) : "") + ")" + extension,
                   nameMax);
    if (name == ownName) continue;
    const fs::path candidate = beside(name);
    struct stat other{};
    if (::lstat(candidate.c_str(), &other) != 0 || SameFile(other, self)) return candidate;
  }
}

bool KeepUnfinishedSave(const fs::path& file, fs::path& keptAs) {
  keptAs = UnfinishedSaveKeptName(file);
  struct stat self{}, kept{};
  if (::lstat(keptAs.c_str(), &kept) == 0 && ::lstat(file.c_str(), &self) == 0 && SameFile(kept, self)) return true;
  if (::link(file.c_str(), keptAs.c_str()) != 0) return false;
  SyncFolder(keptAs);
  return true;
}

std::string KeepUnfinishedSaveOnOpening(const fs::path& file, const ProjectArchiveRecord& record) {
  const uint64_t bytes = UnfinishedSaveBytes(record);
  if (bytes == 0 || !ArchiveFileUnchanged(record)) return {};
  const std::string start = Format("\"%s\" ends in %s written by a save that did not finish; the project opened as "
                                   "it was last saved.",
                                   file.string(), ByteSizeText(bytes));
  // A kept file, opened to look at it: keeping it once more would only
  // pile up names of the same file.
  if (IsUnfinishedSaveKeptName(file))
    return Format("%s The file is itself a kept unfinished save and is not kept again. It %s", start, kKeptFileHolds);
  fs::path kept;
  if (KeepUnfinishedSave(file, kept))
    return Format("%s The file as it stands is kept as \"%s\". The kept file %s", start, kept.string(),
                  kKeptFileHolds);
  return Format("%s Before the next save replaces it, the file as it stands is kept as \"%s\". The kept file %s",
                start, UnfinishedSaveKeptName(file).string(), kKeptFileHolds);
}

void KeepUnfinishedSaveBeforeReplacing(const fs::path& target, const ProjectArchiveRecord& record) {
  const auto normal = [](const fs::path& p) { return fs::absolute(p).lexically_normal(); };
  if (record.ArchiveFile.empty() || normal(record.ArchiveFile) != normal(target) || UnfinishedSaveBytes(record) == 0 ||
      !ArchiveFileUnchanged(record))
    return;
  fs::path kept;
  if (KeepUnfinishedSave(target, kept)) return;
  // No second name here (a FAT disk): the file itself moves aside.
  kept = UnfinishedSaveKeptName(target);
  if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) != 0)
    throw std::system_error(errno, std::generic_category(),
                            "Cannot save project '" + target.string() + "': it ends in a save that did not finish, "
                            "and it cannot be kept as '" + kept.string() + "'");
  SyncFolder(kept);
}

}  // namespace crn
