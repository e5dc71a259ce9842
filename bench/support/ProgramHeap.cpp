// Linked into every benchmark program: the heap set up as the program sets
// it at start, so that the benchmarks measure the program's own behaviour.
#include "platform/ProcessHeap.h"

namespace {

const bool kProgramHeap = [] {
  crn::UseDefaultHeapSettings();
  return true;
}();

}  // namespace
