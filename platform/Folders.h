#pragma once
// Where the program, its settings, its data and its temporary files live.
#include <filesystem>

namespace crn {

std::filesystem::path ProgramPath();    // the running executable (/proc/self/exe)
std::filesystem::path ProgramFolder();  // its folder

// The folder whose "Models" (and "Model") subfolders hold the detectors the
// program takes when none is chosen: the program's folder, unless another
// was set. Tests set one of their own, so that models a user keeps beside
// the program change nothing they check.
std::filesystem::path DefaultModelSearchFolder();
void SetDefaultModelSearchFolder(const std::filesystem::path& folder);

enum class UserFolderKind {
  Config,  // settings.json: ${XDG_CONFIG_HOME:-~/.config}/Corvanel
  Data,    // Projects, Results, Masks: ${XDG_DATA_HOME:-~/.local/share}/Corvanel
};
// The per-user folder of that kind (not created).
std::filesystem::path UserFolder(UserFolderKind kind);

// The private per-user temporary folder ${TMPDIR:-/tmp}/Corvanel-<uid>,
// created with mode 0700 when missing. Throws std::runtime_error when the
// name is a symbolic link, not a folder, or not owned by this user.
std::filesystem::path PrivateTempFolder();

}  // namespace crn
