#pragma once
// Runs the real Corvanel program as a user would, inside a throwaway folder:
// its own HOME and TMPDIR, no display, and a program folder of its own
// (a hard link of the built program beside links to its libraries), so
// tests decide which models lie beside it ("bin/Models") and in the parent
// of its folder ("Models").
#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/Fixtures.h"

namespace crn::test {

struct ProgramRun {
  int ExitCode = -1;
  std::string Stderr;
};

struct ProgramRunOptions {
  // "NAME=value" entries added to the program's environment.
  std::vector<std::string> Environment;
  // On a virtual X display of its own (tests/common/virtual_display.sh)
  // instead of none.
  bool VirtualDisplay = false;
};

class ProgramSandbox {
 public:
  ProgramSandbox();
  // Runs the program with these arguments (each passed as one argument).
  ProgramRun Run(const std::vector<std::string>& AArguments, const ProgramRunOptions& AOptions = {}) const;
  // The folder the modes write their reports to: $TMPDIR/Corvanel-<uid>.
  std::filesystem::path ReportFolder() const;
  // A report's text after its byte-order mark; fails the test when the file
  // is missing or has no mark.
  std::string ReadReport(const std::string& AName) const;
  bool HasReport(const std::string& AName) const;
  // "Models" beside the program and in the parent of its folder.
  std::filesystem::path ProgramModels() const { return FDir.Path() / "bin" / "Models"; }
  std::filesystem::path ParentModels() const { return FDir.Path() / "Models"; }
  // Places a generated model (a fixture file) under a folder and name.
  void PlaceModel(const std::filesystem::path& AFixture, const std::filesystem::path& AFolder,
                  const std::string& AName) const;
  const std::filesystem::path& Path() const { return FDir.Path(); }
  // The program's own path inside the sandbox.
  std::filesystem::path Program() const { return FDir.Path() / "bin" / "Corvanel"; }
  // settings.json as the program left it in the sandbox's home.
  std::filesystem::path SettingsFile() const { return FDir.Path() / "home" / ".config" / "Corvanel" / "settings.json"; }

 private:
  ScratchDir FDir;
};

// Whether Xvfb (and the xauth it needs) can give a program a display.
bool VirtualDisplayAvailable();

// A 6 s clip of a white square moving across black, 320 x 240 at 25 fps.
std::filesystem::path SoakSquareClip();

// The stand-in detector models the modes load, generated once per build.
std::filesystem::path YoloV8StandInModel();  // three 640x640 DFL heads: 80x80, 40x40, 20x20 x 144
std::filesystem::path YoloXStandInModel();   // 640x640 NCHW, output (1, 8400, 85)

// Splits a report of lines ending in CR LF.
std::vector<std::string> ReportLines(const std::string& AText);

}  // namespace crn::test
