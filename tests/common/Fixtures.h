#pragma once
// Test fixtures built once into the build folder and shared by all tests:
// short clips made with the ffmpeg command and tiny ONNX models made with
// Debian's python3-onnx. Each is made once, under a lock of its own (test
// processes running at once wait for the one making it), through a
// temporary name and a rename, and never replaced once made.
#include <filesystem>
#include <string>

namespace crn::test {

std::filesystem::path FixtureDir();

// The clip `name` (e.g. "moving-square-4s.mp4"), made when missing by
//   ffmpeg -y -hide_banner -loglevel error <ffmpegArgs> <output>
// Fails the calling test (ADD_FAILURE) and returns an empty path when ffmpeg fails.
std::filesystem::path VideoFixture(const std::string& name, const std::string& ffmpegArgs);

// The file `name`, made when missing by
//   /usr/bin/python3 <source>/<script> <output> <extraArgs>
// with `script` relative to the source tree (e.g. "tests/ai/make_models.py").
std::filesystem::path PythonFixture(const std::string& name, const std::string& script,
                                    const std::string& extraArgs = "");

// Black 320 x 240 at 25 fps for 7 s; a white 40 x 40 square stands still
// for 3 s, glides 120 pixels in 2 s and stands still again: one motion event,
// which the square detector below recognises.
std::filesystem::path GlidingSquareClip();

// A tiny YOLOX-shaped detector (160 x 160 input) that reports a white square
// on black as a person.
std::filesystem::path SquareDetectorModel();

// Points the default model lookup (crn::DefaultModelSearchFolder) at an
// empty folder of this test program's own, removed when it ends: the models
// a user keeps beside the program change nothing the tests check. The test
// mains call it first; a test that wants a default model puts one under
// that folder's "Models" and removes it again.
void UseOwnDefaultModelFolder();

// Runs a shell command; returns its exit status (output goes to the test log).
int RunCommand(const std::string& command);

// A fresh empty folder, removed with everything in it when destroyed.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& Path() const { return FPath; }
  std::filesystem::path operator/(const std::string& name) const { return FPath / name; }

 private:
  std::filesystem::path FPath;
};

}  // namespace crn::test
