/*
 * Decides which command the arguments ask for, parses the options of the analysis and holds the
 * help and version texts. CommandRequestOf is a light scan that reports no errors;
 * ParseAnalyseOptions then goes through the same arguments strictly and stops at the first mistake
 * with a message in AError. Both rely on TakesValue to know which switches use up the next
 * argument, so they agree on what is a switch and what is a value. Help, version and merge are
 * known to the scan only, so it has to be asked before the parser.
 */
#include "command/AnalyseOptions.h"

#include <charconv>

#include "platform/TextCase.h"

namespace fs = std::filesystem;

#ifndef CORVANEL_VERSION
// Used only when the build defines no version; VersionText then gives "Corvanel 0".
#define CORVANEL_VERSION "0"
#endif

namespace crn {

namespace {

bool IsAnalyseSwitch(const std::string& AArgument) { return AArgument == "--analyse" || AArgument == "--analyze"; }

// The switches that take a value.
const char* const kValueSwitches[] = {"--project", "--model", "--jobs", "--report", "--export", "--shard", "--files-from"};

// Compares whole names, so "--report" matches and "--report=a.csv" does not; the parser cuts the
// name at the equals sign before asking. A new switch with a value needs an entry in the table as
// well as a branch in ParseAnalyseOptions.
bool TakesValue(const std::string& AName) {
  for (const char* name : kValueSwitches)
    if (AName == name) return true;
  return false;
}

// Gives the extension with its dot, so "Out.JSON" becomes ".json". A name that is only ".json" has
// an empty extension and fails the callers' checks.
std::string LowerExtension(const fs::path& AFile) {
  std::string extension = AFile.extension().string();
  for (char& c : extension) c = AsciiLower(c);
  return extension;
}

}  // namespace

// The whole line is scanned before anything is decided, so the order of the switches does not
// matter: "--analyse a.mp4 --help" asks for help. Help wins over version, and version over merge
// and analyse.
TCommandRequest CommandRequestOf(const std::vector<std::string>& AArguments, bool AAnalyseImplied) {
  bool help = false;
  bool version = false;
  bool analyse = false;
  bool merge = false;
  for (size_t i = 0; i < AArguments.size(); ++i) {
    const std::string& argument = AArguments[i];
    // What follows "--" is a path, even when it is spelled like a switch.
    if (argument == "--") break;
    if (IsAnalyseSwitch(argument)) analyse = true;
    if (argument == "--help" || argument == "-h") help = true;
    if (argument == "--version") version = true;
    // The rfind from position 0 is a prefix test, so "--merge=all.crnproj" counts and "--merger"
    // does not.
    if (argument == "--merge" || argument.rfind("--merge=", 0) == 0) merge = true;
    // A switch's value in the next argument is no switch ("--report --help"
    // is not asked here; the parser names the missing value).
    if (TakesValue(argument)) ++i;
  }
  if (help) return TCommandRequest::Help;
  if (version) return TCommandRequest::Version;
  // With both switches the request is an analysis, and the parser then refuses the merge switch as
  // one it does not know.
  if (merge && !analyse) return TCommandRequest::Merge;
  // When the analysis is implied, anything that is not help, version or merge lands here,
  // including an empty command line, which the parser then refuses for want of a path.
  if (analyse || AAnalyseImplied) return TCommandRequest::Analyse;
  return TCommandRequest::None;
}

// Starts from default options. On false AOptions may be partly filled, so it is of use only when
// the result is true. Paths and options may be mixed in any order, and when a plain value such as
// --project is given twice, the last one counts.
bool ParseAnalyseOptions(const std::vector<std::string>& AArguments, TAnalyseOptions& AOptions, std::string& AError) {
  AOptions = TAnalyseOptions();
  bool pathsOnly = false;
  for (size_t i = 0; i < AArguments.size(); ++i) {
    const std::string& argument = AArguments[i];
    // An argument is a path when "--" came before, when it does not begin with a dash, or when it
    // is a single dash. A file called "-a.mp4" therefore has to follow "--" or be written
    // "./-a.mp4". The empty test stands before argument[0], and an empty argument enters this
    // branch only to be refused.
    if (pathsOnly || argument.empty() || argument[0] != '-' || argument == "-") {
      if (argument.empty()) {
        AError = "an empty path was given";
        return false;
      }
      AOptions.Inputs.emplace_back(argument);
      continue;
    }
    if (argument == "--") {
      pathsOnly = true;
      continue;
    }
    // The switch has done its work in CommandRequestOf; it is skipped here so that it does not end
    // as an unknown option.
    if (IsAnalyseSwitch(argument)) continue;
    // Only the first equals sign splits, so "--project=a=b.crnproj" gives the value "a=b.crnproj".
    // Without one, substr gets npos as its length and the name is the whole argument.
    const size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    std::string value;
    if (TakesValue(name)) {
      if (equals != std::string::npos) {
        value = argument.substr(equals + 1);
      } else if (i + 1 < AArguments.size()) {
        // Moves the loop on past the value, which is taken whatever it begins with; this is how
        // "--files-from -" gets its dash.
        value = AArguments[++i];
      } else {
        AError = "option " + name + " needs a value";
        return false;
      }
      // Catches "--report=" and an empty next argument. The check after the loop depends on it: an
      // empty FilesFrom can only mean that the option was not given.
      if (value.empty()) {
        AError = "option " + name + " needs a value";
        return false;
      }
    } else if (equals != std::string::npos) {
      AError = "option " + name + " takes no value";
      return false;
    }
    if (name == "--project") {
      AOptions.ProjectFile = value;
    } else if (name == "--model") {
      AOptions.ModelFile = value;
    } else if (name == "--jobs") {
      int32_t jobs = 0;
      // from_chars stops at the first character that is no digit, so the end is compared too: "4x"
      // is refused, as are "+4" and " 4". A number too large for int32_t comes back as an error,
      // and 0 or 1025 fails the range.
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), jobs);
      if (error != std::errc() || end != value.data() + value.size() || jobs < 1 || jobs > 1024) {
        AError = "--jobs wants a whole number from 1 to 1024, not '" + value + "'";
        return false;
      }
      AOptions.Jobs = jobs;
    } else if (name == "--report") {
      // The extension is checked while parsing, so a wrong report name is refused with the other
      // bad arguments instead of after a long analysis. The value itself is stored with its letter
      // case unchanged.
      const std::string extension = LowerExtension(value);
      if (extension != ".json" && extension != ".csv") {
        AError = "--report wants a file ending in .json or .csv, not '" + value + "'";
        return false;
      }
      AOptions.ReportFile = value;
    } else if (name == "--export") {
      if (LowerExtension(value) != ".mp4") {
        AError = "--export wants a file ending in .mp4, not '" + value + "'";
        return false;
      }
      AOptions.ExportFile = value;
    } else if (name == "--shard") {
      // ParseShardText writes both the shard and, on a bad text, the error message, so nothing is
      // added here.
      if (!ParseShardText(value, AOptions.Shard, AError)) return false;
    } else if (name == "--files-from") {
      AOptions.FilesFrom = value;
    } else if (name == "--list-files") {
      AOptions.ListFiles = true;
    } else if (name == "--motion-only") {
      AOptions.MotionOnly = true;
    } else if (name == "--quiet" || name == "-q") {
      AOptions.Quiet = true;
    } else if (name == "--ffmpeg-log") {
      AOptions.FFmpegLog = true;
    } else {
      AError = "unknown option " + name;
      return false;
    }
  }
  // These two checks wait for the end of the loop because a path may come before or after
  // --files-from. Together they leave exactly one source of files: "--files-from=list.txt a.mp4"
  // fails the first, and a line of options alone fails the second.
  if (!AOptions.FilesFrom.empty() && !AOptions.Inputs.empty()) {
    AError = "--files-from takes the place of PATH...: give one or the other";
    return false;
  }
  if (AOptions.Inputs.empty() && AOptions.FilesFrom.empty()) {
    AError = "no video file or folder was given";
    return false;
  }
  return true;
}

// Ends with an empty line and refers to the analysis and the merge as "below", so it is meant to
// be printed ahead of their help texts.
std::string WindowProgramHelpText() {
  return "Usage: Corvanel [Qt options]\n"
         "       Corvanel --analyse [options] PATH...                      (below)\n"
         "       Corvanel --merge=OUT.crnproj [options] SHARD.crnproj...   (below)\n"
         "       Corvanel --motion-benchmark=VIDEO, --motion-mask-tests and the other\n"
         "       diagnostic modes that the README lists\n"
         "\n"
         "Without an option, opens the main window; it needs an X11 display\n"
         "(DISPLAY). The analysis and the merge need none.\n"
         "\n";
}

// Several facts here are copies of what the code holds: the extensions repeat the table in
// AnalyseInputs.cpp, the switches repeat the branches of ParseAnalyseOptions, and the exit codes
// repeat the constants in AnalyseCommand.h. Nothing ties them together, so a change there needs
// the same change in this text.
std::string AnalyseHelpText() {
  return "Usage: corvanel-analyse [options] PATH...\n"
         "       corvanel-analyse [options] --files-from=LIST\n"
         "       Corvanel --analyse [options] PATH...\n"
         "\n"
         "Finds motion events in video files without a window, confirms them with an\n"
         "object detector, and keeps the results in a project that the window opens.\n"
         "Each PATH is a video file or a folder; folders are searched with their\n"
         "subfolders for the video files that Add Video Files offers (.mp4 .mkv .avi\n"
         ".mov .wmv .m4v .mpg .mpeg .mts .m2ts .ts .webm .flv .vob .3gp). Links are\n"
         "followed; a file that several links lead to is analysed once. The files are\n"
         "analysed in the order of their paths.\n"
         "\n"
         "Options:\n"
         "  --project=FILE.crnproj  the project the results go into: created when\n"
         "                          missing, else opened and added to (default: a new\n"
         "                          project in the projects folder)\n"
         "  --model=FILE.onnx       the detector model for recognition (default: the\n"
         "                          model chosen in Options, else the first default\n"
         "                          model found beside the program)\n"
         "  --motion-only           find motion only, without recognition\n"
         "  --jobs=N                files analysed at once (default: chosen from the\n"
         "                          processors this process may use)\n"
         "  --report=FILE.json|FILE.csv\n"
         "                          write a report of every file at the end (also when\n"
         "                          the run is stopped)\n"
         "  --export=FILE.mp4       write the kept events into one MP4 once the analysis\n"
         "                          ends; failed files and files without kept events\n"
         "                          are left out and named (the others must share\n"
         "                          codec, picture size, pixel format and encoder set-up)\n"
         "  --shard=K/N             analyse only shard K of N: the files whose position\n"
         "                          in the sorted list is K modulo N, into a project of\n"
         "                          their own, FILE.shard-K-of-N.crnproj beside the\n"
         "                          --project FILE (default: from a Slurm array task's\n"
         "                          SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT)\n"
         "  --files-from=LIST       analyse the files LIST names, one path a line\n"
         "                          (\"-\": standard input), instead of PATH...; each is\n"
         "                          taken whatever its extension, and one missing now\n"
         "                          fails alone. A fixed list keeps the shards of a\n"
         "                          split analysis the same while recorders add files\n"
         "  --list-files            print the files that PATH... gives, one a line in\n"
         "                          the order analysed, and exit (a list for\n"
         "                          --files-from)\n"
         "  --quiet, -q             print errors only, each once\n"
         "  --ffmpeg-log            print FFmpeg's own errors and warnings about the\n"
         "                          files too (by default the command says in its own\n"
         "                          words what failed)\n"
         "  --help, -h              print this help and exit\n"
         "  --version               print the version and exit\n"
         "\n"
         "A saved result that still matches its file and settings is reused; a file\n"
         "touched, copied with new times or moved keeps its results (files are known by\n"
         "their bytes), and one that changes while it is looked at is reported as still\n"
         "being written and left for a later run. A project moved together with its\n"
         "footage finds its files where they lie relative to it. The project is saved\n"
         "at most every 5 seconds as files finish (longer while a save itself is slow;\n"
         "CORVANEL_SAVE_INTERVAL=SECONDS sets it), at the end, and at SIGINT, SIGTERM or\n"
         "an error: a stopped run resumes where it ended. A run killed outright (kill -9,\n"
         "power loss) loses the files in progress and those finished since the last\n"
         "save; the next run analyses them again.\n"
         "\n"
         "Exit status: 0 every file analysed, reused or still being written; 1 some\n"
         "files failed (each named on standard error); 2 bad arguments, a missing path,\n"
         "a project that cannot be opened or is open elsewhere, or a detector that does\n"
         "not load (nothing is written); 130 stopped by SIGINT, SIGTERM or SIGHUP\n"
         "(finished files are saved, the report is written, nothing is exported).\n"
         "\n"
         "Without --analyse, Corvanel opens its main window, which needs an X11\n"
         "display; the diagnostic modes are listed in the README. corvanel-analyse\n"
         "needs no window library.\n";
}

// The std::string around the first literal is needed: two character arrays cannot be joined with a
// plus.
std::string VersionText() { return std::string("Corvanel ") + CORVANEL_VERSION; }

}  // namespace crn
