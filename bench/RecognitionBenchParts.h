#pragma once
// Shared by the recognition pass benchmarks: the test models made once by
// the scripts of tests/ai, the one event over a whole 23 s 720p clip they
// run the pass on, and the figures read back from the pass's profile line.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "motion/QZMotionEvents.h"
#include "platform/Folders.h"

namespace crn::bench {

// The source tree (for the model scripts): CORVANEL_SOURCE_DIR, else two
// levels above the program's folder.
inline std::filesystem::path SourceDir() {
  if (const char* dir = std::getenv("CORVANEL_SOURCE_DIR")) return dir;
  return crn::ProgramFolder().parent_path().parent_path();
}

// A model made once by a script of tests/ai into the program's temporary
// folder; empty when the script failed.
inline std::filesystem::path ModelMadeOnce(const std::string& AName, const std::string& AScript,
                                           const std::string& AArgs) {
  const std::filesystem::path path = crn::PrivateTempFolder() / AName;
  if (!std::filesystem::exists(path)) {
    const std::string cmd = "/usr/bin/python3 '" + (SourceDir() / "tests/ai" / AScript).string() + "' '" +
                            path.string() + "' " + AArgs;
    if (std::system(cmd.c_str()) != 0) return {};
  }
  return path;
}

// A motion result of a 23 s 1280x720 clip holding one event over all of it.
inline std::unique_ptr<TQZMotionAnalysisResult> OneEventOverClip(const std::filesystem::path& AClip) {
  auto result = std::make_unique<TQZMotionAnalysisResult>();
  result->FileName = AClip.string();
  result->DurationMs = 23000;
  result->Width = 1280;
  result->Height = 720;
  auto event = std::make_unique<TQZMotionEvent>();
  event->StartTimeMs = 0;
  event->EndTimeMs = 23000;
  result->Events().push_back(std::move(event));
  return result;
}

// A figure of the pass's profile line, 0 when it is missing:
// "...: frames 120 | read 123 ms | ..." -> 120 for "frames", 123 for "read".
inline int64_t ProfileField(const std::string& ALine, const std::string& AName) {
  size_t at = ALine.find("| " + AName + " ");
  if (at == std::string::npos) at = ALine.find(": " + AName + " ");
  return at == std::string::npos ? 0 : std::atoll(ALine.c_str() + at + AName.size() + 3);
}

}  // namespace crn::bench
