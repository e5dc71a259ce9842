#pragma once
// The files an analysis covers: the paths given, folders searched with
// their subfolders for the video files that Add Video Files offers, taken
// in one stable order sorted by path.
#include <filesystem>
#include <string>
#include <vector>

namespace crn {

// Whether the name ends in one of the video extensions of Add Video Files
// (letter case ignored).
bool IsVideoFileName(const std::filesystem::path& AFileName);

struct TAnalyseInputs {
  std::vector<std::filesystem::path> Files;  // absolute, sorted, each once
  // Folders that could not be read to their end, each with the reason: the
  // files found are still analysed, the run ends as one with failures.
  std::vector<std::string> Problems;
  // Links whose target is gone (or cannot be followed), each named with
  // where it leads: skipped, said on standard error, no failure of the run.
  std::vector<std::string> BrokenLinks;
};

// A file given by name is taken whatever its extension; a folder gives the
// video files below it, through linked folders and files too. A file that
// several paths lead to (links, a file given beside its folder) is taken
// once; a folder reached again (a loop of links) is not walked again. False, naming the path, when a given path does not
// exist (nothing is taken then).
bool CollectAnalyseInputs(const std::vector<std::filesystem::path>& APaths, TAnalyseInputs& AInputs,
                          std::string& AError);

// The files a list names, one path a line (AList "-": standard input), taken
// as given files are: absolute, sorted by path, each once; blank lines are
// skipped. A listed file that is missing now is kept (its analysis fails
// alone). False, naming the list, when it cannot be read.
bool ReadAnalyseFileList(const std::filesystem::path& AList, TAnalyseInputs& AInputs, std::string& AError);

}  // namespace crn
