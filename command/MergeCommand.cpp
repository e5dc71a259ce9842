#include "command/MergeCommand.h"

#include <cstdio>
#include <exception>
#include <filesystem>

#include "platform/Numbers.h"
#include "project/CRNProjectMerge.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

constexpr int32_t kMerged = 0;
constexpr int32_t kMergeRefused = 2;

int32_t Refuse(const std::string& AMessage) {
  std::fprintf(stderr, "Corvanel: %s\n", AMessage.c_str());
  return kMergeRefused;
}

}  // namespace

bool IsMergeRequest(const std::vector<std::string>& AArguments) {
  for (const std::string& argument : AArguments) {
    if (argument == "--") break;
    if (argument == "--merge" || argument.rfind("--merge=", 0) == 0) return true;
  }
  return false;
}

int32_t RunMergeCommand(const std::vector<std::string>& AArguments) {
  TCRNMergeRequest request;
  bool quiet = false;
  bool pathsOnly = false;
  for (size_t i = 0; i < AArguments.size(); ++i) {
    const std::string& argument = AArguments[i];
    if (pathsOnly || argument.empty() || argument[0] != '-') {
      if (argument.empty()) return Refuse("an empty path was given\nTry 'Corvanel --help' for the options.");
      request.Shards.emplace_back(argument);
    } else if (argument == "--") {
      pathsOnly = true;
    } else if (argument == "--merge" || argument.rfind("--merge=", 0) == 0) {
      std::string value = argument == "--merge" ? (i + 1 < AArguments.size() ? AArguments[++i] : std::string())
                                                : argument.substr(8);
      if (value.empty()) return Refuse("option --merge needs the merged project's file\nTry 'Corvanel --help' for the options.");
      if (!request.Output.empty()) return Refuse("--merge names one project, given twice");
      request.Output = value;
    } else if (argument == "--help" || argument == "-h") {
      std::fputs(MergeHelpText().c_str(), stdout);
      return kMerged;
    } else if (argument == "--allow-missing") {
      request.AllowMissing = true;
    } else if (argument == "--quiet" || argument == "-q") {
      quiet = true;
    } else {
      return Refuse("unknown option " + argument.substr(0, argument.find('=')) +
                    " for --merge\nTry 'Corvanel --help' for the options.");
    }
  }
  if (request.Shards.empty()) return Refuse("--merge needs the shard projects to join\nTry 'Corvanel --help' for the options.");
  try {
    const TCRNMergeSummary summary = MergeShardProjects(request);
    for (const fs::path& missing : summary.MissingFiles)
      std::fprintf(stderr, "Corvanel: left out the missing shard project %s (its task failed or has not run)\n",
                   missing.string().c_str());
    for (const std::string& damaged : summary.DamagedParts) std::fprintf(stderr, "Corvanel: %s\n", damaged.c_str());
    if (summary.MissingFiles.empty())
      for (const std::string& shard : summary.MissingShards)
        std::fprintf(stderr, "Corvanel: no shard project given holds shard %s; it is left out\n", shard.c_str());
    if (!quiet)
      std::printf("%s\n", Format("Merged %d shard projects into %s: %d videos (%d added, %d held already, %d completed)",
                                 static_cast<int>(request.Shards.size() - summary.MissingFiles.size()),
                                 fs::absolute(request.Output).lexically_normal().string(), summary.Videos,
                                 summary.Added, summary.Kept, summary.Replaced)
                              .c_str());
    return kMerged;
  } catch (const std::exception& e) {
    return Refuse(e.what());
  }
}

std::string MergeHelpText() {
  return "Usage: Corvanel --merge=OUT.crnproj [--allow-missing] SHARD.crnproj...\n"
         "\n"
         "Joins the projects that the shards of a split analysis (--shard) wrote into\n"
         "one project, OUT.crnproj, with their videos and results as they are: nothing\n"
         "is analysed again. A video that two hold with the same result is kept once,\n"
         "and a merge into an existing project adds to it. Refused, naming the files\n"
         "and writing nothing: a missing shard, shards of another folder of footage or\n"
         "another split, shards analysed with other settings, a video with different\n"
         "results, and an OUT that another merge, analysis or window has open.\n"
         "  --allow-missing         merge the shards that exist, naming those missing\n"
         "Exit status: 0 merged; 2 refused (nothing written).\n";
}

}  // namespace crn
