#pragma once
// The rule for the artefact names a project stores (result, mask and
// thumbnail files): a project file comes from other people, so a stored name
// may only lead to a place inside the project's own folder.
#include <filesystem>
#include <optional>
#include <string_view>

namespace crn {

// One plain name (a folder or file name, no path): not empty, not "." or
// "..", no "/", "\", ":" or NUL.
bool IsPlainName(std::string_view name);

// A relative name that stays inside the folder it is taken from: not rooted
// ("/x", "\x", "\\server\x", "//x"), no drive or device form ("C:x"; no ":"
// anywhere), no ".." part, no NUL. "\" counts as a folder separator, so the
// names that projects saved on Windows hold ("Results\<name>") pass.
bool IsContainedRelativeName(std::string_view name);

// The full name of `name` inside `root`, with "\" read as "/"; none when the
// name fails IsContainedRelativeName, or when a link inside `root` on the
// way to it (or the name itself, being a link) leads outside `root` or
// nowhere.
std::optional<std::filesystem::path> ResolveContainedName(const std::filesystem::path& root, std::string_view name);

}  // namespace crn
