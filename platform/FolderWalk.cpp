/*
 * Collects files from folders using a double-ended queue instead of recursion. AddFile and
 * AddFolder record the starting points, then Finish takes folders off the front and Walk puts
 * newly found ones back on either end. Take keeps one shown path per resolved file, and
 * FFoldersWalked stops a folder from being listed twice. Finish sorts what was gathered and
 * empties the working sets.
 */
#include "platform/FolderWalk.h"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace crn {

fs::path AbsolutePath(const fs::path& APath) {
  std::error_code error;
  const fs::path absolute = fs::absolute(APath, error);
  return (error ? APath : absolute).lexically_normal();
}

TFolderWalk::TFolderWalk(std::function<bool(const fs::path&)> AWanted, const std::atomic<bool>* AStop)
    : FWanted(std::move(AWanted)), FStop(AStop) {}

void TFolderWalk::AddFile(const fs::path& APath) {
  std::error_code error;
  const fs::path resolved = fs::canonical(APath, error);
  // A file that cannot be resolved is keyed by the path as given, so it still appears in the
  // result.
  Take(error ? APath : resolved, APath, 0);
}

void TFolderWalk::AddFolder(const fs::path& APath) {
  std::error_code error;
  const fs::path resolved = fs::canonical(APath, error);
  FFolders.push_front({APath, error ? APath : resolved, 0});
}

TFolderWalkResult TFolderWalk::Finish() {
  // Nearest first (links one step further), so a folder is walked from the
  // path that passes the fewest links.
  while (!FFolders.empty() && !(FStop && FStop->load())) {
    // Plain subfolders go to the front with the same link count and linked ones to the back with
    // one more. While folders with 1 link are walked, the queue thus holds 1s followed by 2s, and
    // the front is always the lowest.
    const TFolder folder = FFolders.front();
    FFolders.pop_front();
    if (FFoldersWalked.insert(folder.Resolved).second) Walk(folder);
  }
  // The map is ordered by resolved path, not by the path shown, hence the sort that follows.
  for (const auto& [resolved, shown] : FFiles) FResult.Files.push_back(shown.second);
  std::sort(FResult.Files.begin(), FResult.Files.end());
  std::sort(FResult.BrokenLinks.begin(), FResult.BrokenLinks.end());
  FFiles.clear();
  FFoldersWalked.clear();
  FFolders.clear();
  return std::move(FResult);
}

void TFolderWalk::Take(const fs::path& AResolved, const fs::path& APath, int32_t ALinks) {
  const auto [at, added] = FFiles.try_emplace(AResolved, ALinks, APath);
  // Pairs compare by link count first, then by path: {1, "/m/b"} gives way to {0, "/m/z"}, which
  // in turn gives way to {0, "/m/c"}.
  if (!added && std::make_pair(ALinks, APath) < at->second) at->second = {ALinks, APath};
}

void TFolderWalk::Walk(const TFolder& AFolder) {
  // Folder by folder, so that one unreadable subfolder costs only itself.
  std::error_code listError;
  fs::directory_iterator entry(AFolder.Path, listError);
  // A listing error ends this loop, but subfolders queued before it are still walked.
  for (; !listError && entry != fs::directory_iterator(); entry.increment(listError)) {
    if (FStop && FStop->load()) return;
    const fs::path path = AbsolutePath(entry->path());
    const fs::path name = entry->path().filename();
    std::error_code kindError;
    if (!entry->is_symlink(kindError)) {
      // Below a resolved folder a plain entry needs no resolving of its own.
      if (entry->is_directory(kindError))
        FFolders.push_front({path, AFolder.Resolved / name, AFolder.Links});
      else if (entry->is_regular_file(kindError) && Wanted(name))
        Take(AFolder.Resolved / name, path, AFolder.Links);
      continue;
    }
    std::error_code targetError;
    const fs::file_status target = fs::status(path, targetError);
    if (targetError || !fs::exists(target)) {
      NameBrokenLink(path, targetError);
      continue;
    }
    // Unwanted files are dropped before the costlier canonical call; a linked folder passes
    // whatever its name.
    if (!fs::is_directory(target) && !(fs::is_regular_file(target) && Wanted(name))) continue;
    std::error_code resolveError;
    const fs::path resolved = fs::canonical(path, resolveError);
    if (resolveError)
      NameBrokenLink(path, resolveError);
    else if (fs::is_directory(target))
      FFolders.push_back({path, resolved, AFolder.Links + 1});
    else
      Take(resolved, path, AFolder.Links + 1);
  }
  if (listError) FResult.Problems.push_back(AFolder.Path.string() + ": " + listError.message());
}

void TFolderWalk::NameBrokenLink(const fs::path& ALink, const std::error_code& ACause) {
  std::error_code error;
  const fs::path target = fs::read_symlink(ALink, error);
  // ACause can be clear only when the target was found not to exist, so the fixed wording fits
  // that case.
  FResult.BrokenLinks.push_back(ALink.string() + " -> " + (error ? std::string("?") : target.string()) + " (" +
                                (ACause ? ACause.message() : std::string("No such file or directory")) + ")");
}

}  // namespace crn
