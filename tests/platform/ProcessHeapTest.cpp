// While a session lives, memory freed by the process is kept for the next
// round of the same work: its pages are still present, so the round takes
// no fault per page. Counted in page faults of the thread doing the work,
// never in time. Once no session lives, the heap is back at glibc's default
// values and its free memory is given back: asserted on the settings this
// layer keeps and on the trims it asks for, not on the process's size.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/ProcessHeap.h"
#include "platform/Threading.h"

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
  crn::UseDefaultHeapSettings();
  const crn::HeapKeptForRepeatedRuns session;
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

// A trim asked for meanwhile (another project's close, another job's end)
// leaves a session's kept memory alone. Waits for the trim's turn.
TEST(ProcessHeap, ATrimAskedForWhileASessionLivesLeavesItsMemoryKept) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps memory its own way";
  crn::UseDefaultHeapSettings();
  const crn::HeapKeptForRepeatedRuns session;
  auto trimTurn = [] {
    const uint64_t done = crn::HeapTrimsDone();
    crn::GiveFreedMemoryBackSoon();
    while (crn::HeapTrimsDone() == done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  // A first turn starts the trimming thread, whose own small blocks would
  // otherwise land between the round's.
  trimTurn();
  Round(6, 3 * kMiB);
  trimTurn();
  EXPECT_LT(Round(6, 3 * kMiB), Pages(6, 3 * kMiB) / 10);
}

TEST(ProcessHeap, FreedBlocksAreMappedAfreshOnceNoSessionLives) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps memory its own way";
  crn::UseDefaultHeapSettings();
  { const crn::HeapKeptForRepeatedRuns ended; }
  // The same blocks as a small detector's run: each is mapped on its own
  // and unmapped when freed, so nothing of them stays with the process.
  Round(6, 3 * kMiB);
  EXPECT_GT(Round(6, 3 * kMiB), Pages(6, 3 * kMiB) / 10);
}

TEST(ProcessHeap, SettingsAreRaisedOnlyWhileASessionLivesAndATrimFollowsTheLast) {
  crn::UseDefaultHeapSettings();
  const crn::HeapSettings defaults = crn::DefaultHeapSettings();
  EXPECT_EQ(defaults, (crn::HeapSettings{128 * 1024, 128 * 1024, 128 * 1024}));
  EXPECT_EQ(crn::CurrentHeapSettings(), defaults);
  const uint64_t asked = crn::HeapTrimRequests();
  {
    auto first = std::make_unique<crn::HeapKeptForRepeatedRuns>();
    EXPECT_EQ(crn::CurrentHeapSettings(), crn::RepeatedRunHeapSettings());
    {
      // A second session on another thread, ending first: the first still runs.
      std::thread([] { const crn::HeapKeptForRepeatedRuns second; }).join();
    }
    EXPECT_EQ(crn::HeapHolders(), 1);
    EXPECT_EQ(crn::CurrentHeapSettings(), crn::RepeatedRunHeapSettings());
    EXPECT_EQ(crn::HeapTrimRequests(), asked);
    first.reset();
  }
  EXPECT_EQ(crn::HeapHolders(), 0);
  EXPECT_EQ(crn::CurrentHeapSettings(), defaults);
  EXPECT_EQ(crn::HeapTrimRequests(), asked + 1);
  // A start call made late never overrides a session that lives.
  const crn::HeapKeptForRepeatedRuns again;
  crn::UseDefaultHeapSettings();
  EXPECT_EQ(crn::CurrentHeapSettings(), crn::RepeatedRunHeapSettings());
}

TEST(ProcessHeap, ATrimIsDueAQuietWhileAfterTheLastRequestAndNoLaterThanTheBound) {
  using namespace std::chrono_literals;
  using Clock = crn::HeapTrimDeadline::Clock;
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    std::vector<Clock::duration> requests;  // since t0
    Clock::duration due;                    // since t0
  };
  const Case cases[] = {
      {"one request", {0s}, 2s},
      {"a burst: quiet after its last", {0s, 1s, 2500ms}, 4500ms},
      {"a stream: the bound from its first", {0s, 1s, 2s, 3s, 4s, 5s, 6s, 7s, 8s, 9s}, 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    crn::HeapTrimDeadline deadline(2s, 10s);
    EXPECT_FALSE(deadline.Due());
    EXPECT_FALSE(deadline.Take(t0 + 1h));
    for (Clock::duration at : c.requests) deadline.Request(t0 + at);
    ASSERT_TRUE(deadline.Due());
    EXPECT_EQ(*deadline.Due() - t0, c.due);
    EXPECT_FALSE(deadline.Take(t0 + c.due - 1ms));
    EXPECT_TRUE(deadline.Take(t0 + c.due));
    EXPECT_FALSE(deadline.Due());  // served
    EXPECT_FALSE(deadline.Take(t0 + c.due + 1h));
  }
}

// ctest-labels: threaded
TEST(ProcessHeap, TheTrimmerServesEveryRequestOnItsThread) {
  std::atomic<int> trims{0};
  std::atomic<bool> onCaller{false};
  const std::thread::id caller = std::this_thread::get_id();
  crn::HeapTrimmer trimmer(
      [&] {
        if (std::this_thread::get_id() == caller) onCaller = true;
        ++trims;
      },
      std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  EXPECT_EQ(trimmer.Done(), 0u);
  for (int i = 0; i < 3; ++i) trimmer.Request();
  trimmer.WaitServed();
  EXPECT_EQ(trimmer.Requests(), 3u);
  EXPECT_GE(trimmer.Done(), 1u);
  EXPECT_LE(trimmer.Done(), 3u);
  const uint64_t done = trimmer.Done();
  trimmer.Request();
  trimmer.WaitServed();
  EXPECT_EQ(trimmer.Done(), done + 1);
  EXPECT_EQ(uint64_t(trims.load()), trimmer.Done());
  EXPECT_FALSE(onCaller);
}

// ctest-labels: threaded
TEST(ProcessHeap, ABackgroundReleaserAsksForATrimOnceItsQueueRunsEmpty) {
  crn::BackgroundReleaser releaser;
  const uint64_t asked = crn::HeapTrimRequests();
  releaser.Release(std::make_shared<std::vector<char>>(size_t{8} << 20));
  releaser.Release(std::make_shared<std::vector<char>>(size_t{8} << 20));
  releaser.WaitIdle();
  EXPECT_GT(crn::HeapTrimRequests(), asked);
}

}  // namespace
