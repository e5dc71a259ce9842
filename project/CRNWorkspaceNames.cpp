#include "project/CRNWorkspaceNames.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "project/CRNAppSettings.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Whether `path` is `folder` or lies below it; both without links.
bool IsWithin(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the trailing "" of "a/b/"
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool IsContainedRelativeName(std::string_view name) {
  if (name.empty() || IsSeparator(name.front())) return false;
  if (name.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<fs::path> ResolveContainedName(const fs::path& root, std::string_view name) {
  if (!IsContainedRelativeName(name)) return std::nullopt;
  std::string relative(name);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  fs::path full = root;
  std::optional<fs::path> realRoot;
  std::error_code ec;
  // Only links can lead out of a name without "..": follow each one met on
  // the way, as far as the name exists.
  for (const fs::path& part : fs::path(relative)) {
    if (part.empty() || part == ".") continue;
    full /= part;
    const fs::file_status status = fs::symlink_status(full, ec);
    if (ec || !fs::exists(status)) break;
    if (!fs::is_symlink(status)) continue;
    const fs::path target = fs::canonical(full, ec);
    if (ec) return std::nullopt;
    if (!realRoot) {
      realRoot = fs::weakly_canonical(root, ec);
      if (ec) return std::nullopt;
    }
    if (!IsWithin(target, *realRoot)) return std::nullopt;
  }
  return JoinPath(root, relative);
}

}  // namespace crn
