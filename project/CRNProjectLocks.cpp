#include "project/CRNProjectLocks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/FileLock.h"
#include "platform/Folders.h"

namespace fs = std::filesystem;

namespace crn {

fs::path ProjectLockFileName(const fs::path& AProjectFile) {
  const fs::path name = "." + AProjectFile.filename().string() + ".lock";
  return AProjectFile.has_parent_path() ? AProjectFile.parent_path() / name : name;
}

bool IsProjectLockFileName(std::string_view AFileName) {
  return AFileName.size() > 6 && AFileName.front() == '.' && AFileName.substr(AFileName.size() - 5) == ".lock";
}

std::string ProjectOpenElsewhereMessage(const fs::path& AProjectFile) {
  return "The project '" + AProjectFile.string() + "' is open in another Corvanel window, so it was not saved here.";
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
