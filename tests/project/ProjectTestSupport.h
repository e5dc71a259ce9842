#pragma once
// Points the per-user configuration, data and temporary folders at a scratch
// folder for the life of one test, so tests never touch the real user's
// settings and can see every workspace they leave behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/Folders.h"
#include "project/CRNProjectLocks.h"
#include "project/CRNProjectModel.h"
#include "project/storage/ArchivedEntries.h"
#include "project/storage/ZipWalk.h"
#include "tests/common/Fixtures.h"

namespace crn::test {

class UserFoldersInScratch {
 public:
  UserFoldersInScratch() {
    Save("XDG_CONFIG_HOME", FOldConfig);
    Save("XDG_DATA_HOME", FOldData);
    Save("TMPDIR", FOldTemp);
    ::setenv("XDG_CONFIG_HOME", (FDir / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (FDir / "data").c_str(), 1);
    std::filesystem::create_directories(FDir / "tmp");
    ::setenv("TMPDIR", (FDir / "tmp").c_str(), 1);
  }
  ~UserFoldersInScratch() {
    Restore("XDG_CONFIG_HOME", FOldConfig);
    Restore("XDG_DATA_HOME", FOldData);
    Restore("TMPDIR", FOldTemp);
  }
  UserFoldersInScratch(const UserFoldersInScratch&) = delete;
  UserFoldersInScratch& operator=(const UserFoldersInScratch&) = delete;

  std::filesystem::path ConfigFolder() const { return FDir / "config" / "Corvanel"; }
  std::filesystem::path DataFolder() const { return FDir / "data" / "Corvanel"; }
  std::filesystem::path TempFolder() const { return FDir / "tmp"; }
  const std::filesystem::path& Root() const { return FDir.Path(); }

 private:
  static void Save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void Restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) ::setenv(name, slot->c_str(), 1);
    else ::unsetenv(name);
  }
  ScratchDir FDir;
  std::optional<std::string> FOldConfig, FOldData, FOldTemp;
};

// Caps the size of every file this process writes for the life of one test,
// so writing past it fails as on a full disk (EFBIG instead of ENOSPC) while
// smaller files are written as usual.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t ABytes) {
    ::getrlimit(RLIMIT_FSIZE, &FOld);
    FOldHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = FOld;
    limit.rlim_cur = ABytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &FOld);
    ::signal(SIGXFSZ, FOldHandler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit FOld{};
  sighandler_t FOldHandler = SIG_DFL;
};

// How many names a folder holds; 0 when it does not exist.
// Takes into the workspace every entry that opening left in the project's
// archive, as a reader of each would: the workspace then holds the whole
// project.
inline void TakeArchivedFiles(const TCRNProject& AProject) {
  const FileDescriptor fd(OpenRegularFileForReading(AProject.ProjectFileName()));
  std::error_code ec;
  const auto size = std::filesystem::file_size(AProject.ProjectFileName(), ec);
  if (fd.Get() < 0 || ec) return;
  // The archive the program reads in the file, also where a save that never
  // finished hides it from other readers.
  if (const std::optional<zipdir::LocatedArchive> located = zipdir::LocateArchive(fd.Get(), size))
    for (const zipdir::CentralRecord& record : located->Dir.Records)
      TakeWorkspaceFile(AProject.ProjectRoot() / record.Name);
}

// A workspace file's bytes as a reader gets them, wherever they lie.
inline std::string WorkspaceBytes(const std::filesystem::path& AFile) {
  std::string bytes;
  ReadWorkspaceFile(AFile, UINT64_MAX, [&](json::ByteSource& ASource) {
    bytes.clear();
    char block[65536];
    for (size_t n; (n = ASource.Read(block, sizeof block)) > 0;) bytes.append(block, n);
  });
  return bytes;
}

inline size_t CountEntries(const std::filesystem::path& AFolder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(AFolder, ec)) return 0;
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator(AFolder), std::filesystem::directory_iterator()));
}

// The names of the project workspaces in the private temporary folder.
inline std::vector<std::string> WorkspaceFolders() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(PrivateTempFolder()))
    if (e.is_directory() && IsWorkspaceIdName(e.path().filename().string())) names.push_back(e.path().filename());
  return names;
}

// Bytes that deflate cannot shrink, the same for the same seed.
inline std::string IncompressibleBytes(size_t ASize, uint32_t ASeed = 1) {
  std::string bytes(ASize, '\0');
  uint32_t x = ASeed * 2654435761u + 1;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return bytes;
}

// Makes a video of the project name AResult (workspace-relative, as
// "Results/<name>") as its result, the way an analysis does: the archive
// keeps only the results its index names.
inline void NameResult(TCRNProject& AProject, const std::string& AResult) {
  TCRNProjectFile* file = AProject.AddOrUpdateFile("/videos/" + std::filesystem::path(AResult).stem().string() + ".mp4");
  file->ResultJsonFileName = AResult;
}

// Short generated clips shared by the project tests (built once).
inline std::filesystem::path TestsrcClip(const std::string& size, int seconds, int rate = 25) {
  std::string name = "project-testsrc-" + size + "-" + std::to_string(seconds) + "s-" + std::to_string(rate) + "fps.mp4";
  return VideoFixture(name, "-f lavfi -i testsrc=size=" + size + ":rate=" + std::to_string(rate) +
                                ":duration=" + std::to_string(seconds) +
                                " -c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p");
}

// AFile copied to ATarget, its folders made.
inline std::filesystem::path CopyTo(const std::filesystem::path& AFile, const std::filesystem::path& ATarget) {
  std::filesystem::create_directories(ATarget.parent_path());
  std::filesystem::copy_file(AFile, ATarget, std::filesystem::copy_options::overwrite_existing);
  return ATarget;
}

// An entry as an analysis leaves it: its metadata (and so its identity)
// read, motion done.
inline TCRNProjectFile* AnalysedEntry(TCRNProject& AProject, const std::filesystem::path& AFile) {
  TCRNProjectFile* file = AProject.AddVideo(AFile.string(), true).File;
  if (file) file->Status = pfsMdDone;
  return file;
}

}  // namespace crn::test
