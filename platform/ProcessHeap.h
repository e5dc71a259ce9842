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
namespace crn {

// Blocks up to 32 MiB (the most glibc allows) come from the heaps and go
// back to them when freed; the free top of a heap is given back to the
// system only past 64 MiB. Meant for the start of the process, before any
// thread starts; a second call does nothing. Without glibc it does nothing.
void KeepFreedMemoryForReuse();

// While one of these lives, the heaps of all threads keep every page they
// hold when it is freed: the threads that run sessions allocate from heaps
// of their own, whose extra 64 MiB segments glibc otherwise unmaps as soon
// as they are empty, which a model with a large working set (above one
// segment) then faults in again at every run. When the last one ends, the
// next large free of each heap gives its empty segments back, so the memory
// kept is bounded by what the sessions used and lasts only while they live.
// Makes sure KeepFreedMemoryForReuse is in force. Any thread.
class HeapKeptForRepeatedRuns {
 public:
  HeapKeptForRepeatedRuns();
  ~HeapKeptForRepeatedRuns();
  HeapKeptForRepeatedRuns(const HeapKeptForRepeatedRuns&) = delete;
  HeapKeptForRepeatedRuns& operator=(const HeapKeptForRepeatedRuns&) = delete;
};

}  // namespace crn
