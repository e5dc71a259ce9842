/*
 * Works out folder paths from the running executable, the environment and the password database.
 * Only PrivateTempFolder touches the disk to create something, and it inspects the result before
 * returning it. The model search folder is the one piece of shared state, guarded by its own
 * mutex; the other paths are computed afresh on each call.
 */
#include "platform/Folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace crn {
namespace fs = std::filesystem;

fs::path ProgramPath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  // An empty path stands for failure, and ProgramFolder then returns an empty path too.
  return ec ? fs::path() : p;
}

fs::path ProgramFolder() { return ProgramPath().parent_path(); }

namespace {
struct TModelSearchFolder {
  std::mutex Lock;
  std::optional<fs::path> Folder;
};
TModelSearchFolder& ModelSearchFolder() {
  // Built on first use, so it is ready even when called during the start-up of other static
  // objects.
  static TModelSearchFolder folder;
  return folder;
}
}  // namespace

fs::path DefaultModelSearchFolder() {
  TModelSearchFolder& f = ModelSearchFolder();
  std::lock_guard<std::mutex> g(f.Lock);
  return f.Folder ? *f.Folder : ProgramFolder();
}

void SetDefaultModelSearchFolder(const fs::path& folder) {
  TModelSearchFolder& f = ModelSearchFolder();
  std::lock_guard<std::mutex> g(f.Lock);
  f.Folder = folder;
}

namespace {
fs::path HomeFolder() {
  // An empty HOME counts as unset; the password entry comes next, then the system's temporary
  // folder.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::temp_directory_path();
}

fs::path XdgFolder(const char* variable, const char* fallbackBelowHome) {
  const char* v = std::getenv(variable);
  // The XDG rules ignore relative paths.
  if (v && *v == '/') return v;
  return HomeFolder() / fallbackBelowHome;
}
}  // namespace

fs::path UserFolder(UserFolderKind kind) {
  switch (kind) {
    // With XDG_CONFIG_HOME unset and HOME=/home/u, this gives /home/u/.config/Corvanel.
    case UserFolderKind::Config: return XdgFolder("XDG_CONFIG_HOME", ".config") / "Corvanel";
    case UserFolderKind::Data: return XdgFolder("XDG_DATA_HOME", ".local/share") / "Corvanel";
  }
  return {};
}

fs::path PrivateTempFolder() {
  const char* t = std::getenv("TMPDIR");
  fs::path base = (t && *t == '/') ? fs::path(t) : fs::path("/tmp");
  fs::path folder = base / ("Corvanel-" + std::to_string(::getuid()));
  // An existing name is accepted here and judged by the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "Cannot create folder '" + folder.string() + "'");
  struct stat st {};
  // lstat looks at the name itself; stat would follow a symbolic link and report its target.
  if (::lstat(folder.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot inspect folder '" + folder.string() + "'");
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    throw std::runtime_error("Unsafe temporary folder '" + folder.string() + "'.");
  // Any group or other permission bit triggers this: for mode 0755, 0755 & 077 is 055, so 0700 is
  // set.
  if ((st.st_mode & 077) != 0) ::chmod(folder.c_str(), 0700);
  return folder;
}

}  // namespace crn
