#pragma once
// Faulting in memory that is about to be written, many pages at once.
#include <cstddef>

namespace crn {

// Makes the pages of [AFrom, AFrom + ABytes) present and writable as a
// write to each would, without changing what they hold. Where a first
// touch of a page is costly (a virtual machine that traps every fault),
// one call costs a small part of a fault per page. Does nothing where the
// system cannot (before Linux 5.14) or for memory that is not mapped.
void PrefaultForWriting(void* AFrom, size_t ABytes);

}  // namespace crn
