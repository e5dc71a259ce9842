#pragma once
// A write's temporary beside its target (TemporaryNameBeside) that says
// whether its writer still runs: the writer holds the lock file
// "<temporary>.lock" for as long as the temporary may exist. The lock dies
// with the process, so the temporary of a writer that was killed can be told
// from one being written and tidied the way abandoned workspaces are.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/FileLock.h"

namespace crn {

class LockedTemporary {
 public:
  // A new temporary name beside ATarget, its lock held. Nothing is created
  // but the lock file; throws std::system_error naming the lock file when it
  // cannot be made or locked.
  explicit LockedTemporary(const std::filesystem::path& ATarget);
  // Removes the temporary when it is still there, then lets go of the lock
  // (which deletes the lock file).
  ~LockedTemporary();
  LockedTemporary(const LockedTemporary&) = delete;
  LockedTemporary& operator=(const LockedTemporary&) = delete;

  const std::filesystem::path& Path() const { return FPath; }

 private:
  std::filesystem::path FPath;
  ExclusiveFileLock FLock;
};

// Whether AFileName is one TemporaryNameBeside makes: any name followed by a
// GUID text in braces and ".tmp".
bool IsTemporaryBesideName(std::string_view AFileName);

// Deletes the locked temporaries in AFolder whose writer no longer runs:
// temporaries with a lock file, both owned by this user, that no live
// process holds (with their lock files, and lock files left without a
// temporary). Temporaries without a lock file (whose writer cannot be told)
// and anything else are left alone; errors are passed over. The number of
// temporaries deleted.
int32_t RemoveAbandonedTemporaries(const std::filesystem::path& AFolder);

}  // namespace crn
