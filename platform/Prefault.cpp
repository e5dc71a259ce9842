/*
 * Passes madvise hints for a byte range, widened to whole pages for prefaulting but narrowed to
 * whole 2 MiB pages for large ones.
 */
#include "platform/Prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace crn {

void PrefaultForWriting(void* AFrom, size_t ABytes) {
  if (ABytes == 0) return;
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // madvise demands a page-aligned start; the length may end mid-page.
  const uintptr_t from = reinterpret_cast<uintptr_t>(AFrom) & ~(page - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(AFrom) + ABytes;
  // A failure leaves the pages to fault in as they are written.
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

void AdviseLargePages(void* AFrom, size_t ABytes) {
  constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
  // The start rounds up and the end down: 3 MiB to 7 MiB becomes 4 MiB to 6 MiB.
  const uintptr_t from = (reinterpret_cast<uintptr_t>(AFrom) + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(AFrom) + ABytes) & ~(kLargePage - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace crn
