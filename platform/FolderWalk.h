#pragma once
// A walk of folders with their subfolders, through linked folders and
// files. Files and folders are known by their path with every link
// resolved, so a file that several links lead to is taken once and a folder
// is walked once: a link back to a folder above ends that branch instead of
// walking it again forever. A file is shown by the path that passes the
// fewest links (then the first by sort order), which keeps the names of the
// folders given and is the same from run to run.
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace crn {

struct TFolderWalkResult {
  std::vector<std::filesystem::path> Files;  // absolute, sorted, each once
  // Folders that could not be read to their end, each with the reason.
  std::vector<std::string> Problems;
  // Links whose target is gone (or cannot be followed), each named with
  // where it leads, sorted.
  std::vector<std::string> BrokenLinks;
};

// APath made absolute and lexically normal (as it is when that fails).
std::filesystem::path AbsolutePath(const std::filesystem::path& APath);

class TFolderWalk {
 public:
  // AWanted picks the files a walk takes by their name (all when empty); a
  // file added by name is taken whatever its name. A walk ends early once
  // AStop (may be null) is set.
  explicit TFolderWalk(std::function<bool(const std::filesystem::path&)> AWanted = {},
                       const std::atomic<bool>* AStop = nullptr);

  void AddFile(const std::filesystem::path& APath);
  // Given folders are all queued before any is walked, so that a folder
  // given by its own name is not first met through a link in another.
  void AddFolder(const std::filesystem::path& APath);
  TFolderWalkResult Finish();

 private:
  struct TFolder {
    std::filesystem::path Path, Resolved;
    int32_t Links;
  };

  void Take(const std::filesystem::path& AResolved, const std::filesystem::path& APath, int32_t ALinks);
  void Walk(const TFolder& AFolder);
  void NameBrokenLink(const std::filesystem::path& ALink, const std::error_code& ACause);
  bool Wanted(const std::filesystem::path& AName) const { return !FWanted || FWanted(AName); }

  std::function<bool(const std::filesystem::path&)> FWanted;
  const std::atomic<bool>* FStop;
  TFolderWalkResult FResult;
  std::map<std::filesystem::path, std::pair<int32_t, std::filesystem::path>> FFiles;  // resolved -> links, path shown
  std::set<std::filesystem::path> FFoldersWalked;                                    // resolved
  std::deque<TFolder> FFolders;  // still to walk, fewest links first
};

}  // namespace crn
