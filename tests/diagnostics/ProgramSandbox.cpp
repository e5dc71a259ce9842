/*
 * Builds a private folder tree around the built program, starts it there through a shell command
 * and reads back what it left. The constructor lays out "bin", "home" and "tmp"; Run points HOME
 * and TMPDIR at them, and the report methods look under "tmp", so a report exists only after a run
 * that wrote one. Models have to be placed before the run that needs them. The free functions
 * supply the generated clip and models and split report text into lines.
 */
#include "tests/diagnostics/ProgramSandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/TextFiles.h"

namespace crn::test {
namespace fs = std::filesystem;

namespace {

// Single quotes keep the shell from expanding anything inside. A quote in the text closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string Quote(const std::string& AText) {
  std::string quoted = "'";
  for (const char c : AText) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

ProgramSandbox::ProgramSandbox() {
  const fs::path bin = FDir.Path() / "bin";
  fs::create_directories(bin);
  fs::create_directories(FDir.Path() / "home");
  fs::create_directories(FDir.Path() / "tmp");
  const fs::path built = fs::path(CORVANEL_BIN_DIR);
  // The program finds its folder through /proc/self/exe, which a symbolic
  // link would resolve back to the build folder; a hard link does not.
  std::error_code ec;
  // Taking the error code instead of an exception lets a failed link, such as one across file
  // systems, fall back to a copy. A copy that fails throws.
  fs::create_hard_link(built / "Corvanel", bin / "Corvanel", ec);
  if (ec) fs::copy_file(built / "Corvanel", bin / "Corvanel");
  for (const auto& entry : fs::directory_iterator(built)) {
    // Searches for ".so" anywhere in the name, so versioned libraries such as libx.so.1 are linked
    // too.
    if (entry.path().filename().string().find(".so") != std::string::npos) {
      fs::create_symlink(entry.path(), bin / entry.path().filename());
    }
  }
}

ProgramRun ProgramSandbox::Run(const std::vector<std::string>& AArguments, const ProgramRunOptions& AOptions) const {
  const fs::path err = FDir.Path() / "stderr.txt";
  // The display and XDG variables are removed so that the caller's desktop session and
  // configuration folders do not reach the program.
  std::string command = "cd " + Quote(FDir.Path().string()) + " && env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME=" +
                        Quote((FDir.Path() / "home").string()) + " TMPDIR=" + Quote((FDir.Path() / "tmp").string());
  // These follow HOME and TMPDIR, and env applies assignments in order, so an entry with the same
  // name replaces the sandbox's value.
  for (const std::string& variable : AOptions.Environment) command += " " + Quote(variable);
  // The script becomes the command env starts, and the program with its arguments follows as the
  // script's own arguments.
  if (AOptions.VirtualDisplay)
    command += " bash " + Quote((fs::path(CORVANEL_SOURCE_DIR) / "tests/common/virtual_display.sh").string());
  command += " " + Quote(Program().string());
  for (const std::string& argument : AArguments) command += " " + Quote(argument);
  // The redirection empties the file at each start, so Stderr holds the output of this run alone.
  command += " 2> " + Quote(err.string()) + " > /dev/null";
  ProgramRun run;
  run.ExitCode = RunCommand(command);
  if (fs::exists(err)) run.Stderr = ReadFileBytes(err);
  return run;
}

fs::path ProgramSandbox::ReportFolder() const {
  return FDir.Path() / "tmp" / ("Corvanel-" + std::to_string(::getuid()));
}

bool ProgramSandbox::HasReport(const std::string& AName) const { return fs::exists(ReportFolder() / AName); }

std::string ProgramSandbox::ReadReport(const std::string& AName) const {
  const fs::path path = ReportFolder() / AName;
  if (!fs::exists(path)) {
    ADD_FAILURE() << "no report " << path;
    return {};
  }
  const std::string bytes = ReadFileBytes(path);
  if (bytes.rfind("\xEF\xBB\xBF", 0) != 0) {
    ADD_FAILURE() << "report without byte-order mark: " << path;
    // The failure is already recorded; returning the unstripped bytes lets the caller's comparison
    // show what was written.
    return bytes;
  }
  return bytes.substr(3);
}

void ProgramSandbox::PlaceModel(const fs::path& AFixture, const fs::path& AFolder, const std::string& AName) const {
  fs::create_directories(AFolder);
  fs::copy_file(AFixture, AFolder / AName, fs::copy_options::overwrite_existing);
}

bool VirtualDisplayAvailable() {
  return RunCommand("command -v Xvfb > /dev/null && command -v xauth > /dev/null") == 0;
}

fs::path SoakSquareClip() {
  // The square's left edge goes from x = 40 to about 40 + 30 * 6 = 220, and with its width of 40
  // it stays inside the 320 pixel frame.
  return VideoFixture(
      "soak-square-6s-25fps.mp4",
      "-f lavfi -i color=c=black:s=320x240:r=25:d=6 -f lavfi -i color=c=white:s=40x40:r=25:d=6 "
      "-filter_complex \"[0][1]overlay=x='40+30*t':y=90:shortest=1\" -c:v libx264 -preset ultrafast -g 25 "
      "-pix_fmt yuv420p");
}

fs::path YoloV8StandInModel() {
  return PythonFixture("standin-yolov8m-640.onnx", "tests/ai/make_detector_models.py",
                       "yolov8 --width 640 --height 640");
}

fs::path YoloXStandInModel() {
  // The 8400 rows are the cells of three grids: 80 * 80 + 40 * 40 + 20 * 20.
  return PythonFixture("standin-yolox-640.onnx", "tests/ai/make_detector_models.py",
                       "yolox --width 640 --height 640 --rows 8400 --attrs 85");
}

std::vector<std::string> ReportLines(const std::string& AText) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A closing CR LF adds no empty last line, while an empty line between two line ends is kept:
  // "a\r\n\r\n" gives "a" and "".
  while (start < AText.size()) {
    const std::size_t end = AText.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(AText.substr(start));
      break;
    }
    lines.push_back(AText.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace crn::test
