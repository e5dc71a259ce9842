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
// the bytes the folder's file system takes in a name (FolderNameMaxBytes:
// 255 mostly, 143 on eCryptfs), so every project file there has a lock.
std::filesystem::path ProjectLockFileName(const std::filesystem::path& AProjectFile);
// The same for a folder that takes nameMaxBytes.
std::filesystem::path ProjectLockFileName(const std::filesystem::path& projectFile, size_t nameMaxBytes);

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

// Why a project is open to be looked at only: saves to its file are
// refused while the reason holds. Another instance holding the lock is one
// reason among these; they all take the same way out (Save As elsewhere).
enum class TProjectReadOnly {
  No,
  OpenElsewhere,      // another instance holds the file's lock: saves wait until it lets go
  NoLock,             // the folder takes no lock file (a read-only share or medium, a folder one may not write into)
  FileMarkedReadOnly  // the file has no write permission for its owner: it is not replaced without the user's word
};

// Why, as a clause fit for a sentence ("the file is marked read-only");
// detail is the system's reason for NoLock. Empty for No.
std::string ProjectReadOnlyWhy(const std::filesystem::path& projectFile, TProjectReadOnly reason,
                               const std::string& detail = {});

// What a save of projectFile refused for reason says: it names the file and
// why, and offers Save As elsewhere (for OpenElsewhere, the message above).
std::string ProjectReadOnlyMessage(const std::filesystem::path& projectFile, TProjectReadOnly reason,
                                   const std::string& detail = {});

// A save refused because the project file may not be written from here: an
// expected state, not a fault (the window offers the ways out).
class EProjectReadOnly : public std::runtime_error {
 public:
  EProjectReadOnly(const std::filesystem::path& projectFile, TProjectReadOnly reason, const std::string& detail = {})
      : std::runtime_error(ProjectReadOnlyMessage(projectFile, reason, detail)),
        FProjectFile(projectFile),
        FReason(reason),
        FWhy(ProjectReadOnlyWhy(projectFile, reason, detail)) {}
  const std::filesystem::path& ProjectFile() const { return FProjectFile; }
  TProjectReadOnly Reason() const { return FReason; }
  const std::string& Why() const { return FWhy; }

 private:
  std::filesystem::path FProjectFile;
  TProjectReadOnly FReason;
  std::string FWhy;
};

// The refusal while another instance holds the project file's lock.
class EProjectOpenElsewhere : public EProjectReadOnly {
 public:
  explicit EProjectOpenElsewhere(const std::filesystem::path& projectFile)
      : EProjectReadOnly(projectFile, TProjectReadOnly::OpenElsewhere) {}
};

// Whether AFile is a regular file without write permission for its owner:
// the mark a user puts on a file not to be replaced (checked by mode, so it
// holds for root too).
bool FileMarkedReadOnly(const std::filesystem::path& AFile);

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
