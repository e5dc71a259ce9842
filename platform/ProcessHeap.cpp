#include "platform/ProcessHeap.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace crn {
namespace {

constexpr int kMiB = 1 << 20;
// The largest block glibc will take from a heap: half a heap segment.
constexpr int kMmapThreshold = 32 * kMiB;
// A heap segment of a thread's heap is 64 MiB: with the same bound on the
// main heap's free top, no heap gives memory back below one segment.
constexpr int kTrimThreshold = 64 * kMiB;
// Padding of a segment's size or more keeps empty segments mapped.
constexpr int kKeepAllPad = 64 * kMiB;
// glibc's own default padding.
constexpr int kDefaultTopPad = 128 * 1024;

std::mutex gLock;
int gHolders = 0;

void SetHeapOption([[maybe_unused]] int option, [[maybe_unused]] int value) {
#if defined(__GLIBC__)
  // A refused value leaves glibc's own: slower, never wrong.
  (void)::mallopt(option, value);
#endif
}

}  // namespace

void KeepFreedMemoryForReuse() {
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(__GLIBC__)
    // Fixed thresholds also end glibc's own adjustment of them, which keeps
    // memory only after it has seen a large block freed, so that whether an
    // inference faults depended on what the process had done before.
    SetHeapOption(M_MMAP_THRESHOLD, kMmapThreshold);
    SetHeapOption(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
  });
}

HeapKeptForRepeatedRuns::HeapKeptForRepeatedRuns() {
  KeepFreedMemoryForReuse();
  const std::lock_guard<std::mutex> lock(gLock);
#if defined(__GLIBC__)
  if (gHolders == 0) SetHeapOption(M_TOP_PAD, kKeepAllPad);
#endif
  ++gHolders;
}

HeapKeptForRepeatedRuns::~HeapKeptForRepeatedRuns() {
  const std::lock_guard<std::mutex> lock(gLock);
  --gHolders;
#if defined(__GLIBC__)
  if (gHolders == 0) SetHeapOption(M_TOP_PAD, kDefaultTopPad);
#endif
}

}  // namespace crn
