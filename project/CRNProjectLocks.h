#pragma once
// Which program instance may write what: a project file is saved only by the
// instance that holds its lock, and a private workspace lives only as long as
// the lock of the session that made it. Locks are advisory and die with their
// process, so the workspaces of sessions that ended without cleaning up can be
// told apart from those of running ones.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace crn {

// The hidden lock file beside a project file: ".<name>.lock" in its folder;
// for a name too long for that, ".<prefix>~<hash of the name>.lock" within
// the 255 bytes a folder takes.
std::filesystem::path ProjectLockFileName(const std::filesystem::path& AProjectFile);

// Whether a file name is one ProjectLockFileName gives (such files are never
// archived: a project may be saved inside its own workspace).
bool IsProjectLockFileName(std::string_view AFileName);

// What an open or a save (AWhat: "open project", "save project") says when
// the project file's lock cannot be made (a folder that takes no file, a file
// system without locks), before the system's reason: without its lock a
// project file is never opened for saving nor saved.
std::string ProjectLockFailedMessage(const std::filesystem::path& AProjectFile, const std::string& AWhat);

// What a save says when another instance holds the project's lock.
std::string ProjectOpenElsewhereMessage(const std::filesystem::path& AProjectFile);

// A save refused because another instance holds the project file's lock: an
// expected state, not a fault (the window offers the ways out).
class EProjectOpenElsewhere : public std::runtime_error {
 public:
  explicit EProjectOpenElsewhere(const std::filesystem::path& projectFile)
      : std::runtime_error(ProjectOpenElsewhereMessage(projectFile)), FProjectFile(projectFile) {}
  const std::filesystem::path& ProjectFile() const { return FProjectFile; }

 private:
  std::filesystem::path FProjectFile;
};

// The lock file of a private workspace folder: "<folder>.lock" beside it.
std::filesystem::path WorkspaceLockFileName(const std::filesystem::path& AWorkspace);

// A name NewProjectId makes: 17 digits, "-", 6 upper-case hexadecimal digits.
bool IsWorkspaceIdName(std::string_view AName);

// Deletes the workspaces in the private temporary folder whose session no
// longer runs: folders named like a project id, owned by this user, with a
// lock file that no live process holds (with their lock files, and lock
// files left without a folder). Running sessions' workspaces, folders
// without a lock file (an earlier version's, which may still run) and
// anything else in the folder are left alone; errors are passed over. The
// number of workspaces deleted.
int32_t RemoveAbandonedWorkspaces();

}  // namespace crn
