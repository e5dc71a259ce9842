#pragma once
// Counters of this process for log lines and reports, from /proc/self.
#include <cstdint>

namespace crn {

struct ProcessCounters {
  int64_t residentBytes = 0;      // VmRSS
  int64_t peakResidentBytes = 0;  // VmHWM
  int64_t privateBytes = 0;       // RssAnon + VmSwap: memory no other process shares
  int64_t openDescriptors = 0;    // entries of /proc/self/fd
  // Window-system object counts (GDI/USER on Windows) have no counterpart
  // here; reports say so instead of printing a number.
};

ProcessCounters ReadProcessCounters();

}  // namespace crn
