#include "motion/CRNDetectionArena.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "platform/Prefault.h"

namespace {

constexpr size_t kPage = 4096;
// Blocks double from the first up to the last size: a small result takes
// little, a day's a handful of blocks.
constexpr size_t kFirstBlockBytes = size_t{1} << 20;
constexpr size_t kLargestBlockBytes = size_t{64} << 20;
// How far ahead of use the pages are faulted in at the most.
constexpr size_t kFaultAheadBytes = size_t{4} << 20;

char* AlignUp(char* APointer, size_t AAlign) {
  const auto at = reinterpret_cast<uintptr_t>(APointer);
  return reinterpret_cast<char*>((at + AAlign - 1) & ~(uintptr_t{AAlign} - 1));
}

}  // namespace

TCRNDetectionArena* TCRNDetectionArena::Create() { return new TCRNDetectionArena(); }

TCRNDetectionArena::~TCRNDetectionArena() {
  for (const TBlock& block : FBlocks) ::munmap(block.Begin, static_cast<size_t>(block.End - block.Begin));
}

void TCRNDetectionArena::Release() noexcept {
  if (FRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

size_t TCRNDetectionArena::ReservedBytes() const {
  size_t bytes = 0;
  for (const TBlock& block : FBlocks) bytes += static_cast<size_t>(block.End - block.Begin);
  return bytes;
}

bool TCRNDetectionArena::AddBlock(size_t AAtLeast) {
  const size_t grown = FBlocks.empty() ? kFirstBlockBytes : 
                                         std::min(kLargestBlockBytes, 2 * static_cast<size_t>(FBlocks.back().End - FBlocks.back().Begin));
  const size_t bytes = (std::max(grown, AAtLeast) + kPage - 1) & ~(kPage - 1);
  // Small pages: faulted in many at once they trap as seldom as large
  // pages did, and clearing fresh large pages cost more than that saved.
  void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return false;
  TBlock block;
  block.Begin = static_cast<char*>(map);
  block.End = block.Begin + bytes;
  FBlocks.push_back(block);
  FNext = block.Begin;
  FEnd = block.End;
  FFaultedTo = block.Begin;
  return true;
}

// Pages are faulted in ahead of use as much as was used so far (a small
// result faults in little), a few megabytes at the most.
void TCRNDetectionArena::FaultInAhead() {
  const size_t ahead = std::clamp<size_t>(FUsed, size_t{64} << 10, kFaultAheadBytes);
  // From the first page not yet faulted in: the piece just handed out too.
  char* to = FNext + std::min(ahead, static_cast<size_t>(FEnd - FNext));
  if (to > FFaultedTo) crn::PrefaultForWriting(FFaultedTo, static_cast<size_t>(to - FFaultedTo));
  FFaultedTo = std::max(FFaultedTo, to);
}

void* TCRNDetectionArena::Allocate(size_t ABytes, size_t AAlign) {
  if (FSealed || ABytes == 0) return nullptr;
  char* at = AlignUp(FNext, AAlign);
  if (!FNext || at + ABytes > FEnd) {
    if (!AddBlock(ABytes + AAlign)) return nullptr;
    at = AlignUp(FNext, AAlign);
  }
  FNext = at + ABytes;
  FUsed += ABytes;
  if (FNext > FFaultedTo) FaultInAhead();
  return at;
}

bool TCRNDetectionArena::Holds(const void* AMemory) const noexcept {
  const auto* p = static_cast<const char*>(AMemory);
  for (const TBlock& block : FBlocks)
    if (p >= block.Begin && p < block.End) return true;
  return false;
}

void TCRNDetectionArena::Seal() noexcept {
  if (FSealed) return;
  FSealed = true;
  // The pages faulted in ahead and never used go back to the system; the
  // address space stays until the arena goes.
  char* from = AlignUp(FNext, kPage);
  if (FFaultedTo > from) ::madvise(from, static_cast<size_t>(FFaultedTo - from), MADV_DONTNEED);
}
