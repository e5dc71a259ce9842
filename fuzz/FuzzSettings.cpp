// libFuzzer target: settings.json through the settings object's own load,
// from a file in a private configuration folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "project/CRNAppSettings.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path home = fs::temp_directory_path() / ("corvanel-fuzz-settings-" + std::to_string(::getpid()));
  fs::create_directories(home / "config");
  fs::create_directories(home / "data");
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TCRNAppSettings settings;
  static const bool folderMade = fs::create_directories(settings.FileName().parent_path()) || true;
  (void)folderMade;
  try {
    {
      // A plain write: the fuzzer needs speed, not durability.
      std::ofstream out(settings.FileName(), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    settings.LoadSettings();
  } catch (const std::exception&) {
  }
  return 0;
}
