#pragma once
// The process's memory as the kernel counts it, for benchmarks that report
// how much a step added at its peak.
#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace crn::bench {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
inline int64_t StatusKb(const char* AField) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(AField) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
  return 0;
}

// Frees what the allocator kept and starts the peak (VmHWM) anew at the
// present size.
inline void ResetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace crn::bench
