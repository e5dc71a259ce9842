#pragma once
// Where a result file's detections live: a day's result holds millions of
// them, one list per recognised frame. Taken from the heap one list at a
// time, their memory is mostly the allocator carving fresh heap and the
// kernel faulting in page after page; here a reader takes them from a few
// large blocks, faulted in a few megabytes at a time (one call, not a trap
// a page), and frees them all at once with the last list.
//
// An arena is filled by one thread (the reader) and then sealed: every list
// allocated from it holds it alive, may move between threads like any other
// list, and takes any later growth from the heap.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

class TCRNDetectionArena {
 public:
  // A new arena with one hold, the caller's.
  static TCRNDetectionArena* Create();

  void AddRef() noexcept { FRefs.fetch_add(1, std::memory_order_relaxed); }
  // Frees the arena with its last hold.
  void Release() noexcept;

  // ABytes aligned to AAlign from the arena; null once it is sealed (the
  // caller then takes the heap's).
  void* Allocate(size_t ABytes, size_t AAlign);
  // Whether the memory was handed out by this arena.
  bool Holds(const void* AMemory) const noexcept;
  // Ends the filling: hands back what was faulted in ahead and not used.
  void Seal() noexcept;

  // Bytes handed out, and bytes of address space its blocks take.
  size_t UsedBytes() const { return FUsed; }
  size_t ReservedBytes() const;

 private:
  struct TBlock {
    char* Begin = nullptr;  // as mapped
    char* End = nullptr;
  };

  TCRNDetectionArena() = default;
  ~TCRNDetectionArena();
  bool AddBlock(size_t AAtLeast);
  void FaultInAhead();

  std::atomic<uint32_t> FRefs{1};
  bool FSealed = false;
  std::vector<TBlock> FBlocks;
  char* FNext = nullptr;
  char* FEnd = nullptr;
  char* FFaultedTo = nullptr;
  size_t FUsed = 0;
};

// A list allocator that takes from an arena while it has one that is not
// sealed, else from the heap. A copy of a list goes to the heap (it never
// ties the copy to the source's arena); a moved list keeps its memory.
template <typename T>
class TCRNArenaAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  TCRNArenaAllocator() noexcept = default;
  explicit TCRNArenaAllocator(TCRNDetectionArena* AArena) noexcept : FArena(AArena) {
    if (FArena) FArena->AddRef();
  }
  TCRNArenaAllocator(const TCRNArenaAllocator& AOther) noexcept : TCRNArenaAllocator(AOther.FArena) {}
  template <typename U>
  TCRNArenaAllocator(const TCRNArenaAllocator<U>& AOther) noexcept : TCRNArenaAllocator(AOther.Arena()) {}
  TCRNArenaAllocator(TCRNArenaAllocator&& AOther) noexcept : FArena(AOther.FArena) { AOther.FArena = nullptr; }
  TCRNArenaAllocator& operator=(const TCRNArenaAllocator& AOther) noexcept {
    if (AOther.FArena) AOther.FArena->AddRef();
    if (FArena) FArena->Release();
    FArena = AOther.FArena;
    return *this;
  }
  TCRNArenaAllocator& operator=(TCRNArenaAllocator&& AOther) noexcept {
    if (this != &AOther) {
      if (FArena) FArena->Release();
      FArena = AOther.FArena;
      AOther.FArena = nullptr;
    }
    return *this;
  }
  ~TCRNArenaAllocator() {
    if (FArena) FArena->Release();
  }

  T* allocate(size_t ACount) {
    if (FArena)
      if (void* memory = FArena->Allocate(ACount * sizeof(T), alignof(T))) return static_cast<T*>(memory);
    return std::allocator<T>().allocate(ACount);
  }
  void deallocate(T* AMemory, size_t ACount) noexcept {
    // Arena memory goes with the arena.
    if (FArena && FArena->Holds(AMemory)) return;
    std::allocator<T>().deallocate(AMemory, ACount);
  }
  TCRNArenaAllocator select_on_container_copy_construction() const noexcept { return {}; }

  TCRNDetectionArena* Arena() const noexcept { return FArena; }
  template <typename U>
  bool operator==(const TCRNArenaAllocator<U>& AOther) const noexcept {
    return FArena == AOther.Arena();
  }

 private:
  TCRNDetectionArena* FArena = nullptr;
};
