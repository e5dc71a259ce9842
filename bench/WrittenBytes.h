#pragma once
// The bytes this process has handed to write calls so far (/proc/self/io),
// shared by the benchmarks that report what a save writes.
#include <cstdint>
#include <fstream>
#include <string>

namespace crn::bench {

inline uint64_t WrittenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

}  // namespace crn::bench
