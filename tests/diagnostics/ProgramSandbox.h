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

class ProgramSandbox {
 public:
  ProgramSandbox();
  // Runs the program with these arguments (each passed as one argument).
  ProgramRun Run(const std::vector<std::string>& AArguments) const;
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

 private:
  ScratchDir FDir;
};

// The stand-in detector models the modes load, generated once per build.
std::filesystem::path YoloV8StandInModel();  // three 640x640 DFL heads: 80x80, 40x40, 20x20 x 144
std::filesystem::path YoloXStandInModel();   // 640x640 NCHW, output (1, 8400, 85)

// Splits a report of lines ending in CR LF.
std::vector<std::string> ReportLines(const std::string& AText);

}  // namespace crn::test
