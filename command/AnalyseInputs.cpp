/*
 * Turns what the user named into one sorted list of absolute paths, either by searching the given
 * paths or by reading a list of files. CollectAnalyseInputs checks that each path exists, then
 * hands folders and files to a TFolderWalk, which uses IsVideoFileName as its name filter.
 * ReadAnalyseFileList does no such check and no folder search; it sorts and removes repeats with
 * SortOnce. Both clear AInputs first, so results of an earlier call do not remain.
 */
#include "command/AnalyseInputs.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <system_error>

#include "platform/FolderWalk.h"
#include "platform/TextCase.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

// The extensions of the window's Add Video Files filter.
const char* const kVideoExtensions[] = {".mp4", ".mkv", ".avi", ".mov", ".wmv", ".m4v", ".mpg", ".mpeg",
                                        ".mts", ".m2ts", ".ts",  ".webm", ".flv", ".vob", ".3gp"};

}  // namespace

// The dot is part of the extension, as in the table. "A.MP4" matches; a file named just ".mp4" has
// no extension for std::filesystem and does not.
bool IsVideoFileName(const fs::path& AFileName) {
  const std::string extension = AFileName.extension().string();
  for (const char* known : kVideoExtensions)
    if (SameText(extension, known)) return true;
  return false;
}

namespace {

// std::unique drops only neighbours that are equal, so the sort has to come first.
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
    if (!line.empty()) AInputs.Files.push_back(AbsolutePath(line));
  // Reaching the end of the list also makes getline fail, so only bad() tells a read error from a
  // normal end. An empty list is a success with no files.
  if (in.bad()) {
    AError = "cannot read the list of files " + (standardInput ? std::string("from standard input") : AList.string());
    return false;
  }
  SortOnce(AInputs.Files);
  return true;
}

// Existence is checked for all paths before the walk starts, so one wrong path costs no folder
// search. The status follows links, so a given link without a target is refused here.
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
  TFolderWalk walk([](const fs::path& AName) { return IsVideoFileName(AName); });
  for (const fs::path& path : APaths) {
    std::error_code error;
    // The overload with an error code does not throw; a path that vanished since the check above
    // counts as no folder and goes on as a file.
    if (fs::is_directory(path, error))
      walk.AddFolder(AbsolutePath(path));
    else
      walk.AddFile(AbsolutePath(path));
  }
  TFolderWalkResult walked = walk.Finish();
  AInputs.Files = std::move(walked.Files);
  AInputs.Problems = std::move(walked.Problems);
  AInputs.BrokenLinks = std::move(walked.BrokenLinks);
  return true;
}

}  // namespace crn
