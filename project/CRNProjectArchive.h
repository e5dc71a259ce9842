#pragma once
// The .crnproj archive of a project workspace: a ZIP archive of index.json
// and the artefact folders. Failures throw: EConvertError
// (kInvalidProjectArchive) for an archive that would write outside its
// folder, std::runtime_error for the ZIP reader's and writer's errors and
// std::system_error for the file system's.
#include <filesystem>
#include <vector>

namespace crn {

inline constexpr const char* kInvalidProjectArchive = "Invalid Corvanel project archive.";
// The folders of a workspace that belong to the project (besides index.json).
inline constexpr const char* kProjectArtefactFolders[] = {"Results", "Masks", "Thumbnails", "Cache", "Reports"};

// A ZIP archive has its end-of-central-directory record (22 bytes and a
// comment of up to 65535) at its end.
bool LooksLikeZipArchive(const std::filesystem::path& file);

// Extracts every entry of the archive into the (empty) folder. Entries that
// would land outside it, links and other special files are refused before
// anything is written.
void ExtractArchive(const std::filesystem::path& archiveFile, const std::filesystem::path& folder);

// Writes the project's files of the workspace (index.json first, then the
// artefact folders) into a new archive, leaving out the given files.
void WriteArchive(const std::filesystem::path& workspace, const std::filesystem::path& archiveFile,
                  const std::vector<std::filesystem::path>& leaveOut);

}  // namespace crn
