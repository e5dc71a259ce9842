/*
 * Pairs each temporary with a sibling lock file, so that a held lock marks a writer that still
 * runs. The constructor takes the lock before it sets the path, and the destructor unlinks the
 * temporary before it releases the lock. RemoveAbandonedTemporaries works from the lock files back
 * to the temporaries' names and deletes only where it can take the lock itself.
 */
#include "platform/LockedTemporary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/TextFiles.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::string_view kLockSuffix = ".lock";
// 32 hexadecimal digits, 4 dashes and 2 braces.
constexpr size_t kGuidTextLength = 38;  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}

fs::path LockFileOf(const fs::path& ATemporary) { return fs::path(ATemporary.native() + std::string(kLockSuffix)); }

bool IsGuidText(std::string_view AText) {
  if (AText.size() != kGuidTextLength || AText.front() != '{' || AText.back() != '}') return false;
  for (size_t i = 1; i + 1 < AText.size(); ++i) {
    const char c = AText[i];
    // The brace is at index 0, so groups of 8, 4, 4 and 4 digits put the dashes at 9, 14, 19 and
    // 24.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool EndsWith(std::string_view AText, std::string_view ASuffix) {
  return AText.size() >= ASuffix.size() && AText.substr(AText.size() - ASuffix.size()) == ASuffix;
}

}  // namespace

LockedTemporary::LockedTemporary(const fs::path& ATarget) {
  // A tidy may hold a fresh lock file for a moment; another name is as good.
  for (int attempt = 0;; ++attempt) {
    const fs::path temporary = TemporaryNameBeside(ATarget);
    std::error_code ec;
    const ExclusiveFileLock::TOutcome outcome = FLock.TryLock(LockFileOf(temporary), ec);
    if (outcome == ExclusiveFileLock::TOutcome::Locked) {
      FPath = temporary;
      return;
    }
    // Failed ends the loop at once; otherwise up to nine names are tried, attempts 0 to 8.
    if (outcome == ExclusiveFileLock::TOutcome::Failed || attempt >= 8) {
      // A lock that was merely not obtained may leave ec clear, and the exception needs a real
      // error code.
      if (!ec) ec = std::make_error_code(std::errc::resource_unavailable_try_again);
      throw std::system_error(ec, "Cannot lock file '" + LockFileOf(temporary).string() + "'");
    }
  }
}

LockedTemporary::~LockedTemporary() {
  // Unlinked while the lock is still held, so no tidy can take the lock with the temporary in
  // place. If the temporary was renamed away, the unlink simply fails.
  if (!FPath.empty()) ::unlink(FPath.c_str());
  FLock.Release();
}

bool IsTemporaryBesideName(std::string_view AFileName) {
  if (!EndsWith(AFileName, kTemporarySuffix)) return false;
  const std::string_view stem = AFileName.substr(0, AFileName.size() - kTemporarySuffix.size());
  // The strict comparison demands at least one character before the GUID.
  return stem.size() > kGuidTextLength && IsGuidText(stem.substr(stem.size() - kGuidTextLength));
}

int32_t RemoveAbandonedTemporaries(const fs::path& AFolder) {
  std::error_code ec;
  std::vector<fs::path> temporaries;
  const fs::path folder = AFolder.empty() ? fs::path(".") : AFolder;
  // Names are collected first, so nothing is deleted while the folder is being listed. A listing
  // error ends the loop but keeps the names found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (EndsWith(name, kLockSuffix)) name.resize(name.size() - kLockSuffix.size());
    else continue;  // a temporary without its lock file is never touched
    if (IsTemporaryBesideName(name)) temporaries.push_back(folder / name);
  }
  const uid_t user = ::getuid();
  int32_t removed = 0;
  for (const fs::path& temporary : temporaries) {
    const fs::path lockFile = LockFileOf(temporary);
    struct stat lockState {};
    // lstat does not follow symbolic links, so a link fails the regular-file test and is skipped.
    if (::lstat(lockFile.c_str(), &lockState) != 0 || !S_ISREG(lockState.st_mode) || lockState.st_uid != user)
      continue;
    struct stat state {};
    const bool exists = ::lstat(temporary.c_str(), &state) == 0;
    if (exists && (!S_ISREG(state.st_mode) || state.st_uid != user)) continue;
    // A writer makes and locks the lock file before its temporary, so a lock
    // we can take means no running writer has that temporary.
    ExclusiveFileLock lock;
    if (lock.TryLock(lockFile, ec) != ExclusiveFileLock::TOutcome::Locked) continue;
    if (exists && ::unlink(temporary.c_str()) == 0) ++removed;
    lock.Release();
  }
  return removed;
}

}  // namespace crn
