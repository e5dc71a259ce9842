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

// Asks for large pages (2 MiB) in the whole large pages that lie within
// [AFrom, AFrom + ABytes), where the system lends them on request: one
// fault, or one page to fault in, for 512 small ones. For a large block
// that will be filled from its start (the pages are taken as they are
// first touched). Does nothing where the system cannot.
void AdviseLargePages(void* AFrom, size_t ABytes);

}  // namespace crn
