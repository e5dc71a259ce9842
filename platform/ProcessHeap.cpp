#include "platform/ProcessHeap.h"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace crn {
namespace {

constexpr int kKiB = 1 << 10;
constexpr int kMiB = 1 << 20;

// glibc's starting values of all three.
constexpr HeapSettings kDefault{128 * kKiB, 128 * kKiB, 128 * kKiB};
// The mmap threshold is the largest block glibc will take from a heap: half
// a heap segment. A segment of a thread's heap is 64 MiB: with the same
// bound on a free top, no heap gives memory back below one segment, and a
// pad of a segment's size or more keeps empty segments mapped.
constexpr HeapSettings kRepeatedRuns{32 * kMiB, 64 * kMiB, 64 * kMiB};

std::mutex gLock;
int gHolders = 0;
HeapSettings gCurrent = kDefault;

void SetHeapOption([[maybe_unused]] int option, [[maybe_unused]] int value) {
#if defined(__GLIBC__)
  // A refused value leaves glibc's own: slower or larger, never wrong.
  (void)::mallopt(option, value);
#endif
}

// Under gLock.
void Apply(const HeapSettings& settings) {
#if defined(__GLIBC__)
  SetHeapOption(M_MMAP_THRESHOLD, settings.MmapThreshold);
  SetHeapOption(M_TRIM_THRESHOLD, settings.TrimThreshold);
  SetHeapOption(M_TOP_PAD, settings.TopPad);
#endif
  gCurrent = settings;
}

HeapTrimmer& ProcessTrimmer() {
  // Never destroyed: a releaser may still ask for a trim while the
  // process's statics go.
  // A trim while a session is open would take back the pages it keeps for
  // its next run; that session's end asks again.
  static HeapTrimmer* trimmer = new HeapTrimmer(
      [] {
        if (HeapHolders() == 0) GiveFreedMemoryBack();
      },
      std::chrono::seconds(2), std::chrono::seconds(10));
  return *trimmer;
}

}  // namespace

HeapSettings DefaultHeapSettings() { return kDefault; }
HeapSettings RepeatedRunHeapSettings() { return kRepeatedRuns; }

HeapSettings CurrentHeapSettings() {
  const std::lock_guard<std::mutex> lock(gLock);
  return gCurrent;
}

void UseDefaultHeapSettings() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::lock_guard<std::mutex> lock(gLock);
    if (gHolders == 0) Apply(kDefault);
  });
}

HeapKeptForRepeatedRuns::HeapKeptForRepeatedRuns() {
  const std::lock_guard<std::mutex> lock(gLock);
  if (gHolders++ == 0) Apply(kRepeatedRuns);
}

HeapKeptForRepeatedRuns::~HeapKeptForRepeatedRuns() {
  bool last = false;
  {
    const std::lock_guard<std::mutex> lock(gLock);
    last = --gHolders == 0;
    if (last) Apply(kDefault);
  }
  if (last) GiveFreedMemoryBackSoon();
}

int HeapHolders() {
  const std::lock_guard<std::mutex> lock(gLock);
  return gHolders;
}

void HeapTrimDeadline::Request(Clock::time_point now) {
  if (!FFirst) FFirst = now;
  FLast = now;
}

std::optional<HeapTrimDeadline::Clock::time_point> HeapTrimDeadline::Due() const {
  if (!FFirst) return std::nullopt;
  return std::min(FLast + FQuiet, *FFirst + FLongest);
}

bool HeapTrimDeadline::Take(Clock::time_point now) {
  const std::optional<Clock::time_point> due = Due();
  if (!due || now < *due) return false;
  FFirst.reset();
  return true;
}

void GiveFreedMemoryBack() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void GiveFreedMemoryBackSoon() { ProcessTrimmer().Request(); }
uint64_t HeapTrimRequests() { return ProcessTrimmer().Requests(); }
uint64_t HeapTrimsDone() { return ProcessTrimmer().Done(); }

HeapTrimmer::HeapTrimmer(std::function<void()> trim, HeapTrimDeadline::Clock::duration quiet,
                         HeapTrimDeadline::Clock::duration longest)
    : FTrim(std::move(trim)), FDeadline(quiet, longest) {}

HeapTrimmer::~HeapTrimmer() {
  {
    const std::lock_guard<std::mutex> lock(FLock);
    FStopping = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

void HeapTrimmer::Request() {
  {
    const std::lock_guard<std::mutex> lock(FLock);
    if (FStopping) return;
    ++FRequests;
    FDeadline.Request(HeapTrimDeadline::Clock::now());
    // Started on the first request: a process that never asks has no thread.
    if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
  }
  FWake.notify_all();
}

uint64_t HeapTrimmer::Requests() const {
  const std::lock_guard<std::mutex> lock(FLock);
  return FRequests;
}

uint64_t HeapTrimmer::Done() const {
  const std::lock_guard<std::mutex> lock(FLock);
  return FDone;
}

void HeapTrimmer::WaitServed() {
  std::unique_lock<std::mutex> lock(FLock);
  const uint64_t asked = FRequests;
  FServed.wait(lock, [&] { return FStopping || FServedUpTo >= asked; });
}

void HeapTrimmer::Run() {
  std::unique_lock<std::mutex> lock(FLock);
  while (!FStopping) {
    const std::optional<HeapTrimDeadline::Clock::time_point> due = FDeadline.Due();
    if (!due) {
      FWake.wait(lock);
      continue;
    }
    if (!FDeadline.Take(HeapTrimDeadline::Clock::now())) {
      FWake.wait_until(lock, *due);
      continue;
    }
    const uint64_t serving = FRequests;
    lock.unlock();
    FTrim();
    lock.lock();
    ++FDone;
    FServedUpTo = serving;
    FServed.notify_all();
  }
  FServed.notify_all();
}

}  // namespace crn
