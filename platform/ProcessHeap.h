#pragma once
// How the C library's heap keeps the memory this process frees.
//
// An inference session of the runtime, run with its memory pattern and CPU
// arena off, allocates every intermediate tensor afresh at each run and
// frees it at the end. Left to its defaults, glibc maps the large blocks
// one by one and unmaps them on free, and it hands the freed top of a heap
// back to the system, so every run faults in and zeroes the same pages
// again: where a first touch is dear (a virtual machine that returns freed
// pages to its host) that costs several times the inference itself. Kept,
// the freed blocks serve the next run as they are.
//
// Kept for everyone, though, the same settings leave the window holding
// what a closed project or a finished job freed, and every thread's heap
// holding what it once used. So the heap keeps freed memory only while a
// session lives; otherwise it runs with glibc's default values, and after a
// project's close or a pass's end what the heaps hold free is given back.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace crn {

// The three values of glibc's heap that decide what freed memory it keeps.
struct HeapSettings {
  int MmapThreshold = 0;  // blocks this large or larger are mapped apart and unmapped on free
  int TrimThreshold = 0;  // a heap's free top past this goes back to the system
  int TopPad = 0;         // what a heap keeps beyond its top when it grows or shrinks
  bool operator==(const HeapSettings&) const = default;
};

// glibc's own starting values: 128 KiB each.
HeapSettings DefaultHeapSettings();
// While a session lives: blocks up to 32 MiB (the most glibc allows) come
// from the heaps, a free top goes back only past 64 MiB, and a 64 MiB pad
// keeps every heap's empty segments.
HeapSettings RepeatedRunHeapSettings();
// What this layer last set (DefaultHeapSettings before anything was set).
HeapSettings CurrentHeapSettings();

// Sets glibc's default values explicitly, once, at the start of the process
// before any thread starts. Fixed values end glibc's own adjustment of the
// thresholds, which raises them after it has seen a large block freed and
// never lowers them again: the process then behaves the same before its
// first session as after its last. A second call does nothing; without
// glibc nothing happens.
void UseDefaultHeapSettings();

// While one of these lives, the heaps of all threads keep every page they
// hold when it is freed (RepeatedRunHeapSettings): the threads that run
// sessions allocate from heaps of their own, whose extra 64 MiB segments
// glibc otherwise unmaps as soon as they are empty, which a model with a
// large working set (above one segment) then faults in again at every run.
// When the last one ends, the default values return, so that the next large
// free of each heap gives its free top back, and a trim is asked for
// (GiveFreedMemoryBackSoon). Any thread.
class HeapKeptForRepeatedRuns {
 public:
  HeapKeptForRepeatedRuns();
  ~HeapKeptForRepeatedRuns();
  HeapKeptForRepeatedRuns(const HeapKeptForRepeatedRuns&) = delete;
  HeapKeptForRepeatedRuns& operator=(const HeapKeptForRepeatedRuns&) = delete;
};

// How many HeapKeptForRepeatedRuns live now.
int HeapHolders();

// When a trim is due: a while after the last request, so that one trim
// serves a burst of frees (a closed project's result and workspace are freed
// on other threads after the close returns), but never later than a bound
// after the first request not yet served. No clock of its own: the caller
// passes the time.
class HeapTrimDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  HeapTrimDeadline(Clock::duration quiet, Clock::duration longest) : FQuiet(quiet), FLongest(longest) {}
  void Request(Clock::time_point now);
  // When the trim is due; none when nothing was asked for.
  std::optional<Clock::time_point> Due() const;
  // True (and the request served) when a trim is due at `now`.
  bool Take(Clock::time_point now);

 private:
  Clock::duration FQuiet;
  Clock::duration FLongest;
  std::optional<Clock::time_point> FFirst;
  Clock::time_point FLast{};
};

// Gives back to the system the memory that every heap of the process holds
// free (glibc's malloc_trim): whole free pages inside the heaps and the main
// heap's free top. Takes each heap's lock in turn; call it off the main
// thread. Without glibc nothing happens.
void GiveFreedMemoryBack();

// Asks for GiveFreedMemoryBack on a thread of its own, 2 s after the last
// such request and at most 10 s after the first one not yet served; while a
// HeapKeptForRepeatedRuns lives the trim is left out (the last one's end asks
// again). For a project's close, a job's end and a pass's end; any thread,
// returns at once.
void GiveFreedMemoryBackSoon();

// Counts of the process's trim requests and of the trims done, for tests
// and diagnostics.
uint64_t HeapTrimRequests();
uint64_t HeapTrimsDone();

// The thread that serves GiveFreedMemoryBackSoon, made a class so that a
// test can run one with a trim of its own and wait for it. `trim` runs on
// the thread; `quiet` and `longest` as for HeapTrimDeadline.
class HeapTrimmer {
 public:
  HeapTrimmer(std::function<void()> trim, HeapTrimDeadline::Clock::duration quiet,
              HeapTrimDeadline::Clock::duration longest);
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  void Request();
  uint64_t Requests() const;
  uint64_t Done() const;
  // Waits until every request made so far has been served by a trim.
  void WaitServed();

 private:
  void Run();

  const std::function<void()> FTrim;
  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::condition_variable FServed;
  HeapTrimDeadline FDeadline;
  uint64_t FRequests = 0;
  uint64_t FDone = 0;
  uint64_t FServedUpTo = 0;  // requests counted when the last trim started
  bool FStopping = false;
  std::thread FThread;
};

}  // namespace crn
