#pragma once
// The analysis command's switches: what `Corvanel --analyse [options]
// PATH...` asks for, read into one small struct, and the help text that
// lists them. A switch takes its value as "--name=VALUE" or as the next
// argument ("--name VALUE"); "--" ends the switches.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "command/AnalyseShard.h"

namespace crn {

// What the command line asks of the program: not the command at all (the
// window or a diagnostic mode runs), its help, its version, an analysis or
// a merge of shard projects.
enum class TCommandRequest { None, Help, Version, Analyse, Merge };

struct TAnalyseOptions {
  std::vector<std::filesystem::path> Inputs;  // files and folders, as given
  // --files-from: a list of files, one a line ("-": standard input), in
  // place of Inputs.
  std::filesystem::path FilesFrom;
  bool ListFiles = false;  // --list-files: print the files and exit
  std::filesystem::path ProjectFile;          // empty: a new project in the projects folder
  std::filesystem::path ModelFile;            // empty: the settings' model or the default list
  bool MotionOnly = false;
  int32_t Jobs = 0;  // files at once; 0: chosen from the usable cores
  bool Quiet = false;
  bool FFmpegLog = false;  // FFmpeg's own errors and warnings too
  std::filesystem::path ReportFile;  // ".json" or ".csv"; empty: none
  std::filesystem::path ExportFile;  // ".mp4"; empty: none
  // --shard=K/N: only the files at positions K modulo N, into a project of
  // their own named by the shard. Not given: the Slurm array task's, if any.
  TAnalyseShard Shard;
};

// Which request the arguments (argv without the program name) make: help
// or version when "--help"/"-h" or "--version" is among them (also beside
// "--analyse", as every command line tool reads them), else a merge when
// "--merge" is and "--analyse" is not, else the analysis when "--analyse"
// (or "--analyze") is, or always with AAnalyseImplied (the program of its
// own, which does nothing else), else none. Arguments after "--" are paths.
TCommandRequest CommandRequestOf(const std::vector<std::string>& AArguments, bool AAnalyseImplied = false);

// Reads the analysis switches and paths; false with a message naming the
// bad argument (unknown switch, missing or bad value, no path).
bool ParseAnalyseOptions(const std::vector<std::string>& AArguments, TAnalyseOptions& AOptions, std::string& AError);

// The usage line and every switch with what it does.
std::string AnalyseHelpText();
// What Corvanel itself (the window's program) takes, before the command's help.
std::string WindowProgramHelpText();
// "Corvanel <version>".
std::string VersionText();

// The name of the program of its own, installed beside Corvanel: the
// analysis and the merge without any window library.
inline constexpr const char* kAnalyseProgramName = "corvanel-analyse";

}  // namespace crn
