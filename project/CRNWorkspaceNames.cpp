/*
 * Decides which stored names may be used inside a project folder, and writes files there without
 * leaving it. Text checks come first and look only at the characters of a name; what links on disk
 * do is checked afterwards. For looking names up, ContainedNames walks the parts of a name and
 * remembers each verdict. For writing, WriteArtefactFile goes through WriteFileInProject to
 * ProjectFolder::Open, which descends one folder at a time by descriptor, and the file is then
 * written relative to the last descriptor rather than by its full path.
 */
#include "project/CRNWorkspaceNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "platform/Numbers.h"
#include "platform/TextFiles.h"
#include "project/CRNAppSettings.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

// Both characters count, although "\" is an ordinary file name character on Linux, because stored
// names may use either.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Whether `path` is `folder` or lies below it; both without links.
bool IsWithin(const fs::path& path, const fs::path& folder) {
  // Compares whole parts, not characters: "/p/ab" is not within "/p/a", though its text begins the
  // same way.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the trailing "" of "a/b/"
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

bool IsPlainName(std::string_view name) {
  // The explicit length 4 keeps the NUL in the searched set; built from the bare literal, the view
  // would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool IsContainedRelativeName(std::string_view name) {
  if (name.empty() || IsSeparator(name.front())) return false;
  if (name.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos) return false;
  size_t start = 0;
  // Checks one part per round, split at either separator: "a\..\b" gives "a", then "..", and is
  // refused, while "..a" passes because only an exact ".." climbs.
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<fs::path> ResolveContainedName(const fs::path& root, std::string_view name) {
  // The cache lives for this one call; keep a ContainedNames when resolving many names.
  return ContainedNames(root).Resolve(name);
}

std::optional<fs::path> ContainedNames::Resolve(std::string_view name) {
  if (!IsContainedRelativeName(name)) return std::nullopt;
  std::string relative(name);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  fs::path full = FRoot;
  // Only links can lead out of a name without "..": follow each one met on
  // the way, as far as the name exists.
  for (const fs::path& part : fs::path(relative)) {
    if (part.empty() || part == ".") continue;
    full /= part;
    const Part look = Look(full);
    // Nothing can exist below a missing part, so no further link can be met and the name is
    // accepted as it stands.
    if (look == Part::Missing) break;
    if (look == Part::LinkOutside) return std::nullopt;
  }
  // The result is spelled through the root and the given name; links that were followed are not
  // replaced by their targets.
  return JoinPath(FRoot, relative);
}

ContainedNames::Part ContainedNames::Look(const fs::path& full) {
  // A verdict holds for the life of the object, so a link changed on disk after the first look
  // goes unnoticed.
  if (const auto known = FParts.find(full.native()); known != FParts.end()) return known->second;
  Part part = Part::Plain;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(full, ec);
  if (ec || !fs::exists(status)) {
    part = Part::Missing;
  } else if (fs::is_symlink(status)) {
    // A link that leads nowhere, or that cannot be followed, leads outside.
    const fs::path target = fs::canonical(full, ec);
    // The real root is worked out only when the first link that can be followed turns up, and
    // once. A failure is remembered too, and from then on each newly met link counts as leading
    // outside.
    if (!ec && !FRealRoot && !FRealRootFailed) {
      std::error_code rootError;
      FRealRoot = fs::weakly_canonical(FRoot, rootError);
      if (rootError) {
        FRealRoot.reset();
        FRealRootFailed = true;
      }
    }
    part = !ec && FRealRoot && IsWithin(target, *FRealRoot) ? Part::LinkInside : Part::LinkOutside;
  }
  FParts.emplace(full.native(), part);
  return part;
}

namespace {

constexpr size_t kNameMaxBytes = 255;

// In the order of ArtefactKind, because FormOf uses the enum value as the index. Each default
// ending must itself end in Ending, or the default name would fail IsArtefactName.
const ArtefactForm kForms[] = {
    {"Results", ".json", ".motion.json", "Results/<name>.json"},
    {"Masks", ".mask.json", ".mask.json", "Masks/<name>.mask.json"},
    {"Thumbnails", ".jpg", ".jpg", "Thumbnails/<name>.jpg"},
};

// Supplies the text that std::system_error appends to its own message after a colon.
class WorkspaceCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "workspace"; }
  std::string message(int) const override { return "it leads outside the project"; }
};

[[noreturn]] void ThrowLeadsOutside(const fs::path& folder) {
  throw std::system_error(FolderLeadsOutside(), "Cannot write into folder '" + folder.string() + "'");
}

[[noreturn]] void ThrowErrno(int error, const std::string& what, const fs::path& name) {
  throw std::system_error(error, std::generic_category(), what + " '" + name.string() + "'");
}

// A folder opened to write into: read-only when allowed (its descriptor is
// flushed after a write), else as a mere path (one may write into a folder
// one cannot list).
int OpenFolderAt(int at, const char* name, int flags) {
  int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  if (fd < 0 && errno == EACCES) fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | flags);
  return fd;
}

// Where an open descriptor really is, as the kernel resolved it.
fs::path RealPathOf(int fd) {
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? fs::path() : real;
}

}  // namespace

const ArtefactForm& FormOf(ArtefactKind kind) { return kForms[static_cast<int>(kind)]; }

std::string DefaultArtefactName(ArtefactKind kind, std::string_view fileId) {
  const ArtefactForm& form = FormOf(kind);
  return std::string(form.Folder) + "/" + std::string(fileId) + std::string(form.DefaultEnding);
}

bool IsArtefactFileName(std::string_view fileName, ArtefactKind kind) {
  const std::string_view ending = FormOf(kind).Ending;
  // The size must exceed the ending's, so ".json" alone is refused and "a.json" (6 bytes against
  // 5) passes; this also keeps the subtraction below from wrapping.
  return IsPlainName(fileName) && fileName.size() <= kNameMaxBytes && fileName.size() > ending.size() &&
         fileName.substr(fileName.size() - ending.size()) == ending &&
         std::none_of(fileName.begin(), fileName.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

bool IsArtefactName(std::string_view name, ArtefactKind kind) {
  const std::string_view folder = FormOf(kind).Folder;
  // The size test comes first so that the separator's index exists. In "Results/a.json" it is
  // index 7 and "a.json" goes on to the file name check; "Results/x/a.json" fails there because of
  // its second "/".
  return name.size() > folder.size() + 1 && name.substr(0, folder.size()) == folder &&
         IsSeparator(name[folder.size()]) && IsArtefactFileName(name.substr(folder.size() + 1), kind);
}

std::string NormalArtefactName(std::string_view name) {
  std::string normal(name);
  std::replace(normal.begin(), normal.end(), '\\', '/');
  return normal;
}

std::error_code FolderLeadsOutside() {
  // Error codes compare their category by address, so a single shared instance is what makes the
  // comparison in WriteArtefactFile work.
  static const WorkspaceCategory category;
  return std::error_code(1, category);
}

ProjectFolder::ProjectFolder(FileDescriptor descriptor, fs::path path)
    : FDescriptor(std::move(descriptor)), FPath(std::move(path)) {}

ProjectFolder ProjectFolder::Open(const fs::path& root, std::string_view folder) {
  std::error_code ec;
  fs::create_directories(root, ec);  // the project's own folder; a failure shows in the open
  FileDescriptor current(OpenFolderAt(AT_FDCWD, root.c_str(), 0));
  if (current.Get() < 0) ThrowErrno(errno, "Cannot open folder", root);
  // Taken from the open descriptor, so a root that is itself a link is compared by its real place.
  const fs::path realRoot = RealPathOf(current.Get());
  fs::path path = root;
  std::string relative(folder);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  for (const fs::path& part : fs::path(relative)) {
    if (part.empty() || part == ".") continue;
    path /= part;
    if (!IsPlainName(part.native())) ThrowLeadsOutside(path);
    // Each part is opened without following a link, so what is checked is
    // what is written into.
    FileDescriptor next(OpenFolderAt(current.Get(), part.c_str(), O_NOFOLLOW));
    if (next.Get() < 0 && errno == ENOENT) {
      // EEXIST means that something else made the name in the meantime; the reopening below puts
      // it through the same link check.
      if (::mkdirat(current.Get(), part.c_str(), 0777) != 0 && errno != EEXIST)
        ThrowErrno(errno, "Cannot create folder", path);
      next = FileDescriptor(OpenFolderAt(current.Get(), part.c_str(), O_NOFOLLOW));
    }
    // Refusing to follow a link can show as either error, and ENOTDIR also comes from a plain
    // file, so the fstatat below tells the two apart.
    if (next.Get() < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      // Saved first because fstatat may overwrite errno.
      const int error = errno;
      struct stat info {};
      if (::fstatat(current.Get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode))
        ThrowErrno(error, "Cannot open folder", path);
      // A link counts for the folder it leads to, as opened: one inside the
      // project's real folder is taken, one leading elsewhere or nowhere not.
      next = FileDescriptor(OpenFolderAt(current.Get(), part.c_str(), 0));
      // The three excepted errors mean that the link reaches no folder and are reported below as
      // leading outside; others, such as a denied permission, keep their own error.
      if (next.Get() < 0 && errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
        ThrowErrno(errno, "Cannot open folder", path);
      const fs::path real = next.Get() < 0 ? fs::path() : RealPathOf(next.Get());
      // With root "/p", a link to "/p/data" is taken and one to "/q" refused. A real path that
      // could not be read refuses the link as well.
      if (real.empty() || realRoot.empty() || !IsWithin(real, realRoot)) ThrowLeadsOutside(path);
    }
    if (next.Get() < 0) ThrowErrno(errno, "Cannot open folder", path);
    // The next part is opened relative to this folder, so renaming a parent cannot redirect the
    // walk.
    current = std::move(next);
  }
  return ProjectFolder(std::move(current), path);
}

void ProjectFolder::WriteFileAtomic(std::string_view fileName, std::string_view bytes) const {
  if (!IsPlainName(fileName)) ThrowErrno(EINVAL, "Cannot create file", FPath / std::string(fileName));
  WriteFileAtomicAt(FDescriptor.Get(), FPath, fileName, bytes);
}

void WriteFileInProject(const fs::path& root, const fs::path& target, std::string_view bytes) {
  std::string relative;
  if (target.is_absolute()) {
    // A target elsewhere comes out with ".." or empty, and the check below refuses both: for root
    // "/p", "/q/a" becomes "../q/a".
    relative = target.lexically_relative(root).string();
  } else {
    relative = target.string();
    std::replace(relative.begin(), relative.end(), '\\', '/');
  }
  if (!IsContainedRelativeName(relative)) ThrowLeadsOutside(target.parent_path());
  const fs::path name(relative);
  // The folder is opened, and created if need be, before the file name is checked: "Results/" has
  // an empty file name and fails with EINVAL only after Results exists.
  ProjectFolder::Open(root, name.parent_path().native()).WriteFileAtomic(name.filename().native(), bytes);
}

ArtefactWrite WriteArtefactFile(const fs::path& root, const std::string& storedName, const std::string& defaultName,
                                std::string_view bytes) {
  try {
    WriteFileInProject(root, storedName, bytes);
    return {storedName, std::string()};
  } catch (const std::system_error& error) {
    // The default lies in the same folder: one leading outside refuses it too.
    if (error.code() == FolderLeadsOutside() || NormalArtefactName(storedName) == NormalArtefactName(defaultName))
      throw;
    // Outside any further handler, so a failure of the default name reaches the caller in place of
    // the first error.
    WriteFileInProject(root, defaultName, bytes);
    return {defaultName, error.what()};
  }
}

std::string ShownName(std::string_view name) {
  constexpr size_t kShownBytes = 100;
  if (name.size() <= kShownBytes) return std::string(name);
  // The count is that of the whole name, not of the part cut off, and the added text may take the
  // result past 100 bytes.
  return std::string(Utf8PrefixBytes(name, kShownBytes)) + "... (" + ByteCountText(name.size()) + ")";
}

}  // namespace crn
