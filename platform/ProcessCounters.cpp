/*
 * Gathers memory sizes from the status lines by key prefix, and counts descriptors by listing fd;
 * what cannot be read stays zero.
 */
#include "platform/ProcessCounters.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace crn {

ProcessCounters ReadProcessCounters() {
  ProcessCounters c;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    auto kb = [&](const char* key, int64_t& out) {
      if (line.rfind(key, 0) == 0) {
        std::istringstream in(line.substr(std::char_traits<char>::length(key)));
        int64_t v = 0;
        in >> v;
        // The kernel's kB here means 1024 bytes, so 12 becomes 12288.
        out = v * 1024;
      }
    };
    kb("VmRSS:", c.residentBytes);
    kb("VmHWM:", c.peakResidentBytes);
    int64_t bytes = 0;
    kb("RssAnon:", bytes);
    kb("VmSwap:", bytes);
    // Adds zero on lines that match neither key.
    c.privateBytes += bytes;
  }
  std::error_code ec;
  // The listing's own descriptor is counted too.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++c.openDescriptors;
  return c;
}

}  // namespace crn
