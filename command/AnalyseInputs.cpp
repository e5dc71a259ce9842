#include "command/AnalyseInputs.h"

#include <algorithm>
#include <fstream>
#include <iostream>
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
  for (const fs::path& path : APaths) {
    std::error_code error;
    if (!fs::is_directory(path, error)) {
      AInputs.Files.push_back(Absolute(path));
      continue;
    }
    // Folder by folder, so that one unreadable subfolder costs only itself.
    std::vector<fs::path> folders{path};
    while (!folders.empty()) {
      const fs::path folder = folders.back();
      folders.pop_back();
      std::error_code listError;
      fs::directory_iterator entry(folder, listError);
      for (; !listError && entry != fs::directory_iterator(); entry.increment(listError)) {
        std::error_code kindError;
        if (entry->is_directory(kindError) && !entry->is_symlink(kindError)) {
          folders.push_back(entry->path());
        } else if (entry->is_regular_file(kindError) && IsVideoFileName(entry->path())) {
          AInputs.Files.push_back(Absolute(entry->path()));
        }
      }
      if (listError) AInputs.Problems.push_back(folder.string() + ": " + listError.message());
    }
  }
  SortOnce(AInputs.Files);
  return true;
}

}  // namespace crn
