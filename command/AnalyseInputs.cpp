#include "command/AnalyseInputs.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <system_error>

#include "platform/TextCase.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

// The extensions of the window's Add Video Files filter.
const char* const kVideoExtensions[] = {".mp4", ".mkv", ".avi", ".mov", ".wmv", ".m4v", ".mpg", ".mpeg",
                                        ".mts", ".m2ts", ".ts",  ".webm", ".flv", ".vob", ".3gp"};

fs::path Absolute(const fs::path& APath) {
  std::error_code error;
  const fs::path absolute = fs::absolute(APath, error);
  return (error ? APath : absolute).lexically_normal();
}

}  // namespace

bool IsVideoFileName(const fs::path& AFileName) {
  const std::string extension = AFileName.extension().string();
  for (const char* known : kVideoExtensions)
    if (SameText(extension, known)) return true;
  return false;
}

namespace {

void SortOnce(std::vector<fs::path>& AFiles) {
  std::sort(AFiles.begin(), AFiles.end());
  AFiles.erase(std::unique(AFiles.begin(), AFiles.end()), AFiles.end());
}

}  // namespace

bool ReadAnalyseFileList(const fs::path& AList, TAnalyseInputs& AInputs, std::string& AError) {
  AInputs = TAnalyseInputs();
  std::ifstream file;
  const bool standardInput = AList == "-";
  if (!standardInput) {
    file.open(AList, std::ios::binary);
    if (!file) {
      AError = "cannot read the list of files " + AList.string();
      return false;
    }
  }
  std::istream& in = standardInput ? std::cin : file;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) AInputs.Files.push_back(Absolute(line));
  if (in.bad()) {
    AError = "cannot read the list of files " + (standardInput ? std::string("from standard input") : AList.string());
    return false;
  }
  SortOnce(AInputs.Files);
  return true;
}

namespace {

// One walk over the given paths. Files and folders are known by their path
// with every link resolved, so a file that several links lead to is taken
// once and a folder is walked once: a link back to a folder above ends
// that branch instead of walking it again forever. A file is shown by the
// path that passes the fewest links (then the first by sort order), which
// keeps the names of the folders given and is the same from run to run.
class TInputWalk {
 public:
  explicit TInputWalk(TAnalyseInputs& AInputs) : FInputs(AInputs) {}

  void AddFile(const fs::path& APath) {
    std::error_code error;
    const fs::path resolved = fs::canonical(APath, error);
    Take(error ? APath : resolved, APath, 0);
  }

  // Given folders are all queued before any is walked, so that a folder
  // given by its own name is not first met through a link in another.
  void AddFolder(const fs::path& APath) {
    std::error_code error;
    const fs::path resolved = fs::canonical(APath, error);
    FFolders.push_front({APath, error ? APath : resolved, 0});
  }

  void Finish() {
    // Nearest first (links one step further), so a folder is walked from the
    // path that passes the fewest links.
    while (!FFolders.empty()) {
      const TFolder folder = FFolders.front();
      FFolders.pop_front();
      if (FFoldersWalked.insert(folder.Resolved).second) Walk(folder);
    }
    for (const auto& [resolved, shown] : FFiles) FInputs.Files.push_back(shown.second);
    std::sort(FInputs.Files.begin(), FInputs.Files.end());
    std::sort(FInputs.BrokenLinks.begin(), FInputs.BrokenLinks.end());
  }

 private:
  struct TFolder {
    fs::path Path, Resolved;
    int32_t Links;
  };

  void Take(const fs::path& AResolved, const fs::path& APath, int32_t ALinks) {
    const auto [at, added] = FFiles.try_emplace(AResolved, ALinks, APath);
    if (!added && std::make_pair(ALinks, APath) < at->second) at->second = {ALinks, APath};
  }

  void Walk(const TFolder& AFolder) {
    // Folder by folder, so that one unreadable subfolder costs only itself.
    std::error_code listError;
    fs::directory_iterator entry(AFolder.Path, listError);
    for (; !listError && entry != fs::directory_iterator(); entry.increment(listError)) {
      const fs::path path = Absolute(entry->path());
      const fs::path name = entry->path().filename();
      std::error_code kindError;
      if (!entry->is_symlink(kindError)) {
        // Below a resolved folder a plain entry needs no resolving of its own.
        if (entry->is_directory(kindError))
          FFolders.push_front({path, AFolder.Resolved / name, AFolder.Links});
        else if (entry->is_regular_file(kindError) && IsVideoFileName(name))
          Take(AFolder.Resolved / name, path, AFolder.Links);
        continue;
      }
      std::error_code targetError;
      const fs::file_status target = fs::status(path, targetError);
      if (targetError || !fs::exists(target)) {
        NameBrokenLink(path, targetError);
        continue;
      }
      if (!fs::is_directory(target) && !(fs::is_regular_file(target) && IsVideoFileName(name))) continue;
      std::error_code resolveError;
      const fs::path resolved = fs::canonical(path, resolveError);
      if (resolveError)
        NameBrokenLink(path, resolveError);
      else if (fs::is_directory(target))
        FFolders.push_back({path, resolved, AFolder.Links + 1});
      else
        Take(resolved, path, AFolder.Links + 1);
    }
    if (listError) FInputs.Problems.push_back(AFolder.Path.string() + ": " + listError.message());
  }

  void NameBrokenLink(const fs::path& ALink, const std::error_code& ACause) {
    std::error_code error;
    const fs::path target = fs::read_symlink(ALink, error);
    FInputs.BrokenLinks.push_back(ALink.string() + " -> " + (error ? std::string("?") : target.string()) + " (" +
                                  (ACause ? ACause.message() : std::string("No such file or directory")) + ")");
  }

  TAnalyseInputs& FInputs;
  std::map<fs::path, std::pair<int32_t, fs::path>> FFiles;  // resolved -> links passed, path shown
  std::set<fs::path> FFoldersWalked;                        // resolved
  std::deque<TFolder> FFolders;                             // still to walk, fewest links first
};

}  // namespace

bool CollectAnalyseInputs(const std::vector<fs::path>& APaths, TAnalyseInputs& AInputs, std::string& AError) {
  AInputs = TAnalyseInputs();
  for (const fs::path& path : APaths) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status)) {
      AError = "no such file or folder: " + path.string();
      return false;
    }
  }
  TInputWalk walk(AInputs);
  for (const fs::path& path : APaths) {
    std::error_code error;
    if (fs::is_directory(path, error))
      walk.AddFolder(Absolute(path));
    else
      walk.AddFile(Absolute(path));
  }
  walk.Finish();
  return true;
}

}  // namespace crn
