/*
 * Turns a merge command line into one TCRNMergeRequest, hands it to MergeShardProjects and words
 * the resulting summary for the terminal. Options and shard paths may be mixed in any order, and
 * the first bad argument ends the run before the merge starts. What the merged project lacks goes
 * to standard error, while the lines that --quiet silences go to standard output. The exit code is
 * worked out from the summary's lists after the messages are printed.
 */
#include "command/MergeCommand.h"

#include <cstdio>
#include <exception>
#include <filesystem>

#include "command/AnalyseInputs.h"
#include "platform/Numbers.h"
#include "project/CRNProjectMerge.h"
#include "project/CRNSourceChecks.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

// The process's exit codes, as the help text states them: scripts can tell a complete merge from a
// partial one and from a refusal.
constexpr int32_t kMerged = 0;
constexpr int32_t kMergedWithFailures = 1;
constexpr int32_t kMergeRefused = 2;

// Prints the reason and gives back the refusal code, so that a caller can end with a single return
// statement.
int32_t Refuse(const std::string& AMessage) {
  std::fprintf(stderr, "Corvanel: %s\n", AMessage.c_str());
  return kMergeRefused;
}

}  // namespace

bool IsMergeRequest(const std::vector<std::string>& AArguments) {
  for (const std::string& argument : AArguments) {
    // What follows "--" is a path, so a shard file that is itself named "--merge" does not count
    // as a request.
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
    // After "--" an argument that starts with a dash is taken as a shard path too; an empty one is
    // refused in either case.
    if (pathsOnly || argument.empty() || argument[0] != '-') {
      if (argument.empty()) return Refuse("an empty path was given\nTry 'Corvanel --help' for the options.");
      request.Shards.emplace_back(argument);
    } else if (argument == "--") {
      pathsOnly = true;
    } else if (argument == "--merge" || argument.rfind("--merge=", 0) == 0) {
      // The value is the next argument, which ++i consumes so that it is not read again as a
      // shard, or the text after the 8 characters of "--merge=". A switch at the very end gives an
      // empty value, refused below.
      std::string value = argument == "--merge" ? (i + 1 < AArguments.size() ? AArguments[++i] : std::string())
                                                : argument.substr(8);
      if (value.empty()) return Refuse("option --merge needs the merged project's file\nTry 'Corvanel --help' for the options.");
      // Output doubles as the mark that --merge was seen, which works because an empty value has
      // been refused already.
      if (!request.Output.empty()) return Refuse("--merge names one project, given twice");
      request.Output = value;
    } else if (argument == "--help" || argument == "-h") {
      // Help ends the run where it is met: arguments after it are not looked at, while a bad one
      // before it has already been refused.
      std::fputs(MergeHelpText().c_str(), stdout);
      return kMerged;
    } else if (argument == "--files-from" || argument.rfind("--files-from=", 0) == 0) {
      // Same two forms as --merge, here with a prefix of 13 characters.
      const std::string value = argument == "--files-from"
                                    ? (i + 1 < AArguments.size() ? AArguments[++i] : std::string())
                                    : argument.substr(13);
      if (value.empty()) return Refuse("option --files-from needs a value\nTry 'Corvanel --help' for the options.");
      TAnalyseInputs listed;
      std::string error;
      if (!ReadAnalyseFileList(value, listed, error)) return Refuse(error);
      // A second --files-from replaces the list and name of the first; the two are not joined.
      request.ListedFiles = std::move(listed.Files);
      request.ListName = value;
    } else if (argument == "--allow-missing") {
      request.AllowMissing = true;
    } else if (argument == "--quiet" || argument == "-q") {
      quiet = true;
    } else {
      // Cut at "=", so "--foo=bar" is reported as "--foo"; without "=" find gives npos and the
      // whole argument is shown.
      return Refuse("unknown option " + argument.substr(0, argument.find('=')) +
                    " for --merge\nTry 'Corvanel --help' for the options.");
    }
  }
  if (request.Shards.empty()) return Refuse("--merge needs the shard projects to join\nTry 'Corvanel --help' for the options.");
  try {
    const TCRNMergeSummary summary = MergeShardProjects(request);
    // What the merged project lacks, each named once, on standard error.
    for (const std::string& line : summary.NotEndedShards)
      std::fprintf(stderr, "Corvanel: %s; merged what it holds\n", line.c_str());
    for (const std::string& damaged : summary.DamagedParts) std::fprintf(stderr, "Corvanel: %s\n", damaged.c_str());
    // Shards are listed by number only when no given file was missing.
    if (summary.MissingFiles.empty())
      for (const std::string& shard : summary.MissingShards)
        std::fprintf(stderr, "Corvanel: no shard project given holds shard %s; it is left out\n", shard.c_str());
    for (const auto& [file, reason] : summary.Failed)
      std::fprintf(stderr, "Corvanel: failed: %s: %s\n", file.c_str(), reason.c_str());
    if (!summary.Unfinished.empty())
      std::fprintf(stderr, "Corvanel: %d videos are not finished (their shards did not end)\n",
                   static_cast<int>(summary.Unfinished.size()));
    // No failure: named, and left for a later run.
    if (!quiet)
      for (const std::string& file : summary.BeingWritten)
        std::printf("%s: %s\n", file.c_str(), kStillBeingWrittenText);
    if (summary.LeftOut > 0)
      std::fprintf(stderr, "Corvanel: left out %d videos that the shards held beyond their share of the list\n",
                   static_cast<int>(summary.LeftOut));
    // Files that were missing do not count as merged: four given with one missing prints "Merged 3
    // shard projects".
    const int merged = static_cast<int>(request.Shards.size() - summary.MissingFiles.size());
    if (!quiet)
      std::printf("%s\n", Format("Merged %d shard project%s into %s: %d videos (%d added, %d held already, %d completed)"
                                 "%s",
                                 merged, merged == 1 ? "" : "s",
                                 fs::absolute(request.Output).lexically_normal().string(), summary.Videos,
                                 summary.Added, summary.Kept, summary.Replaced,
                                 summary.Failed.empty() ? ""
                                                        : Format("; %d failed", static_cast<int>(summary.Failed.size()))
                                                              .c_str())
                              .c_str());
    // Shards not ended or missing, failed videos and unfinished ones turn the code to 1. Videos
    // left out beyond a shard's share, or still being written, do not change it.
    const bool whole = summary.NotEndedShards.empty() && summary.MissingShards.empty() && summary.Failed.empty() &&
                       summary.Unfinished.empty();
    return whole ? kMerged : kMergedWithFailures;
  } catch (const std::exception& e) {
    // An exception from the merge becomes a refusal with its text as the reason.
    return Refuse(e.what());
  }
}

std::string MergeHelpText() {
  return "Usage: Corvanel --merge=OUT.crnproj [--allow-missing] [--files-from=LIST] SHARD.crnproj...\n"
         "\n"
         "Joins the projects that the shards of a split analysis (--shard) wrote into\n"
         "one project, OUT.crnproj, with their videos and results as they are: nothing\n"
         "is analysed again. A video that two hold with the same events and objects is\n"
         "kept once, and a merge into an existing project adds to it. Refused, naming\n"
         "the files and writing nothing: a shard missing or whose task did not end\n"
         "(stopped, killed, timed out), shards of another folder, list or split,\n"
         "shards analysed with other settings, a video with different events, and an\n"
         "OUT that another merge, analysis or window has open or that is marked\n"
         "read-only.\n"
         "  --allow-missing         merge what the shards that exist hold, naming each\n"
         "                          shard missing or not ended\n"
         "  --files-from=LIST       the list the analysis was given: every listed file\n"
         "                          must be in its shard (those that are not are named),\n"
         "                          and files beyond a shard's share are left out\n"
         "Exit status: 0 merged, every file finished well; 1 merged, with files that\n"
         "failed (each named with its reason) or shards left out or not ended (each\n"
         "named); 2 refused (nothing written).\n";
}

}  // namespace crn
