#include "project/CRNProjectLocks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/FileLock.h"
#include "platform/Folders.h"
#include "platform/TextFiles.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

constexpr size_t kLockMarkBytes = 6;  // the leading "." and ".lock"
constexpr size_t kHashTextBytes = 16;

uint64_t NameHash(std::string_view AName) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const unsigned char c : AName) hash = (hash ^ c) * 1099511627211ull;
  return hash;
}

}  // namespace

fs::path ProjectLockFileName(const fs::path& AProjectFile) {
  return ProjectLockFileName(AProjectFile, FolderNameMaxBytes(AProjectFile.parent_path()));
}

fs::path ProjectLockFileName(const fs::path& projectFile, size_t nameMaxBytes) {
  const std::string own = projectFile.filename().string();
  std::string name;
  if (own.size() + kLockMarkBytes <= nameMaxBytes) {
    // The name every version of the program has used: instances of an
    // older one still see the lock.
    name = "." + own + ".lock";
  } else {
    // Too long to carry whole: a prefix (on a character boundary) with a
    // hash of the whole name, which tells the long names apart.
    static const char kHex[] = "0123456789abcdef";
    std::string hash(kHashTextBytes, '0');
    uint64_t h = NameHash(own);
    for (size_t i = kHashTextBytes; i-- > 0; h >>= 4) hash[i] = kHex[h & 15];
    constexpr size_t kFixed = kLockMarkBytes + 1 + kHashTextBytes;
    const size_t room = nameMaxBytes > kFixed ? nameMaxBytes - kFixed : 0;
    name = "." + std::string(Utf8PrefixBytes(own, room)) + "~" + hash + ".lock";
  }
  return projectFile.has_parent_path() ? projectFile.parent_path() / name : fs::path(name);
}

bool IsProjectLockFileName(std::string_view AFileName) {
  return AFileName.size() > 6 && AFileName.front() == '.' && AFileName.substr(AFileName.size() - 5) == ".lock";
}

std::string ProjectLockFailedMessage(const fs::path& AProjectFile, const std::string& AWhat) {
  const fs::path lock = ProjectLockFileName(AProjectFile);
  const fs::path folder = lock.has_parent_path() ? lock.parent_path() : fs::path(".");
  return "Cannot " + AWhat + " '" + AProjectFile.string() +
         "' without its lock, which keeps other Corvanel windows from saving it at the same time; the lock file "
         "cannot be made in '" + folder.string() + "'";
}

std::string ProjectOpenElsewhereMessage(const fs::path& AProjectFile) {
  return "The project '" + AProjectFile.string() + "' is open in another Corvanel window, so it was not saved here.";
}

std::string ProjectReadOnlyWhy(const fs::path& projectFile, TProjectReadOnly reason, const std::string& detail) {
  switch (reason) {
    case TProjectReadOnly::No:
      break;
    case TProjectReadOnly::OpenElsewhere:
      return "it is open in another Corvanel window";
    case TProjectReadOnly::NoLock: {
      const fs::path folder = projectFile.has_parent_path() ? projectFile.parent_path() : fs::path(".");
      return "its lock file, which keeps other Corvanel windows from saving it at the same time, cannot be made in "
             "'" + folder.string() + "'" + (detail.empty() ? std::string() : " (" + detail + ")");
    }
    case TProjectReadOnly::FileMarkedReadOnly:
      return "the file is marked read-only";
  }
  return {};
}

std::string ProjectReadOnlyMessage(const fs::path& projectFile, TProjectReadOnly reason, const std::string& detail) {
  if (reason == TProjectReadOnly::OpenElsewhere) return ProjectOpenElsewhereMessage(projectFile);
  return "The project '" + projectFile.string() + "' is read-only here: " +
         ProjectReadOnlyWhy(projectFile, reason, detail) +
         ". It was not saved; use Save As to save it under another name, in a folder you can write to.";
}

bool FileMarkedReadOnly(const fs::path& AFile) {
  struct stat st{};
  return ::stat(AFile.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
}

fs::path WorkspaceLockFileName(const fs::path& AWorkspace) { return fs::path(AWorkspace.native() + ".lock"); }

bool IsWorkspaceIdName(std::string_view AName) {
  if (AName.size() != 24 || AName[17] != '-') return false;
  for (size_t i = 0; i < 17; ++i)
    if (AName[i] < '0' || AName[i] > '9') return false;
  for (size_t i = 18; i < 24; ++i) {
    const char c = AName[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

int32_t RemoveAbandonedWorkspaces() {
  std::error_code ec;
  fs::path temp;
  try {
    temp = PrivateTempFolder();
  } catch (const std::exception&) {
    return 0;  // no private folder that is safely ours: nothing to tidy
  }
  std::vector<std::string> ids;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() == 29 && name.compare(24, 5, ".lock") == 0) name.resize(24);
    if (IsWorkspaceIdName(name)) ids.push_back(name);
  }
  // Each id is listed once for its folder and once for its lock.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const uid_t user = ::getuid();
  int32_t removed = 0;
  for (const std::string& id : ids) {
    const fs::path folder = temp / id;
    struct stat st{};
    const bool isFolder = ::lstat(folder.c_str(), &st) == 0;
    if (isFolder && (!S_ISDIR(st.st_mode) || st.st_uid != user)) continue;
    // A session makes and locks the lock file before its folder, so a lock
    // we can take means no running session has that workspace. A folder
    // without one may be an earlier version's, running or not: left alone.
    const fs::path lockFile = WorkspaceLockFileName(folder);
    struct stat lockState{};
    if (::lstat(lockFile.c_str(), &lockState) != 0 || !S_ISREG(lockState.st_mode) || lockState.st_uid != user) continue;
    ExclusiveFileLock lock;
    if (lock.TryLock(lockFile, ec) != ExclusiveFileLock::TOutcome::Locked) continue;
    if (isFolder) {
      fs::remove_all(folder, ec);
      if (!ec) ++removed;
    }
    lock.Release();
  }
  return removed;
}

}  // namespace crn
