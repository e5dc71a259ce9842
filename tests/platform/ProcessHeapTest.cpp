// Memory freed by the process is kept for the next round of the same work:
// its pages are still present, so the round takes no fault per page.
// Counted in page faults of the thread doing the work, never in time.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/ProcessHeap.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;  // the sanitizer's allocator replaces glibc's
#else
constexpr bool kOwnAllocator = false;
#endif

int64_t ThreadFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Takes `count` blocks of `bytes`, writes every page of them, frees them
// last first, as a run frees its tensors; returns the page faults of this
// thread meanwhile.
int64_t Round(size_t count, size_t bytes) {
  const int64_t before = ThreadFaults();
  std::vector<char*> blocks;
  for (size_t i = 0; i < count; ++i) {
    char* block = new char[bytes];
    std::memset(block, int(i + 1), bytes);
    // The writes must happen: the compiler may not drop them with the block.
    asm volatile("" : : "r"(block) : "memory");
    blocks.push_back(block);
  }
  for (size_t i = blocks.size(); i-- > 0;) delete[] blocks[i];
  return ThreadFaults() - before;
}

int64_t Pages(size_t count, size_t bytes) { return int64_t(count * bytes / size_t(::sysconf(_SC_PAGESIZE))); }

void OnNewThread(const std::function<void()>& work) { std::thread(work).join(); }

constexpr size_t kMiB = size_t{1} << 20;

TEST(ProcessHeap, FreedBlocksServeTheNextRoundWithoutFaults) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps memory its own way";
  crn::KeepFreedMemoryForReuse();
  // The blocks of one inference of a small detector: a few MiB each, less
  // than one heap segment in all; on the main thread and on a worker (which
  // allocates from a heap of its own).
  struct Case {
    const char* thread;
    bool worker;
  };
  for (const Case& c : {Case{"main", false}, Case{"worker", true}}) {
    SCOPED_TRACE(c.thread);
    int64_t second = -1;
    auto rounds = [&] {
      Round(6, 3 * kMiB);
      second = Round(6, 3 * kMiB);
    };
    if (c.worker) OnNewThread(rounds);
    else rounds();
    EXPECT_LT(second, Pages(6, 3 * kMiB) / 10);
  }
}

TEST(ProcessHeap, MemoryBeyondOneSegmentIsKeptWhileHeld) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps memory its own way";
  // A large model's inference on a worker: 96 MiB in blocks of 24 MiB, more
  // than one 64 MiB segment of the worker's heap, which glibc unmaps as soon
  // as it is empty unless told to keep it. (What is given back once no hold
  // lives depends on the heap's layout, so it is not asserted here.)
  const size_t count = 4;
  const size_t bytes = 24 * kMiB;
  int64_t kept = -1;
  OnNewThread([&] {
    crn::HeapKeptForRepeatedRuns session;
    // Another session that ends meanwhile leaves this one's memory kept.
    OnNewThread([] { crn::HeapKeptForRepeatedRuns other; });
    Round(count, bytes);
    kept = Round(count, bytes);
  });
  EXPECT_LT(kept, Pages(count, bytes) / 10);
}

}  // namespace
