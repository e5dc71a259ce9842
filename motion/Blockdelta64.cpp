/*
 * Loads a library of sum-of-squared-difference kernels at run time and passes calls on to its SSE2
 * or AVX2 version. The public functions first make sure that the start-up search has run, except
 * BindNativeKernelExports, which is itself part of loading. A library is kept only if it exports
 * every expected function, reports a known backend and passes its own self test; otherwise the
 * shared state is cleared. Callers choose a backend by code, 1 for SSE2 and 2 for AVX2, and get
 * false or null when it cannot be used.
 */
#include "motion/Blockdelta64.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/DynamicLibrary.h"
#include "platform/Folders.h"

namespace {
namespace fs = std::filesystem;

using BestBackendFn = std::int32_t (*)();
using RowSsdFn = std::uint32_t (*)(const std::uint8_t*, const std::uint8_t*, std::int32_t);
using StridedSsdFn = std::uint32_t (*)(const std::uint8_t*, std::int32_t, const std::uint8_t*, std::int32_t,
                                       std::int32_t, std::int32_t);
using SelfTestFn = std::int32_t (*)();

// The function pointers point into Library and are valid only as long as it is loaded.
struct NativeKernelState {
  std::unique_ptr<crn::DynamicLibrary> Library;
  BestBackendFn GetBestBackend = nullptr;
  RowSsdFn SSE2 = nullptr;
  RowSsdFn AVX2 = nullptr;
  StridedSsdFn SSE2Strided = nullptr;
  StridedSsdFn AVX2Strided = nullptr;
  SelfTestFn SelfTest = nullptr;
  std::uint8_t BestBackend = 0;
  bool SelfTestPassed = false;

  void Clear() {
    GetBestBackend = nullptr;
    SSE2 = AVX2 = nullptr;
    SSE2Strided = AVX2Strided = nullptr;
    SelfTest = nullptr;
    BestBackend = 0;
    SelfTestPassed = false;
    // Released last, when no pointer into the library is left in this state.
    Library.reset();
  }
};

// Function-local so that its destructor, which frees the library, runs at
// process exit after everything that might still call into it.
NativeKernelState& State() {
  static NativeKernelState state;
  return state;
}

std::once_flag gStartupOnce;
std::atomic<bool> gStarted{false};

// Either leaves a fully checked library in State or leaves State empty; a failed attempt does not
// bring the earlier library back.
bool TryLoad(const fs::path& path) {
  // A library held from before is dropped, so every attempt starts clean.
  State().Clear();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  NativeKernelState& s = State();
  s.Library = crn::DynamicLibrary::Open(path, nullptr, nullptr);
  if (!s.Library) return false;
  if (!BindNativeKernelExports()) {
    State().Clear();
    return false;
  }
  const std::int32_t best = s.GetBestBackend();
  // Any other code, 0 included, names no kernel that this binding could call, so the library is
  // refused.
  if (best != 1 && best != 2) {
    State().Clear();
    return false;
  }
  s.BestBackend = static_cast<std::uint8_t>(best);
  s.SelfTestPassed = s.SelfTest() != 0;
  if (!s.SelfTestPassed) {
    State().Clear();
    return false;
  }
  return true;
}

void SearchBelow(const fs::path& programFolder) {
  const fs::path candidates[] = {
      programFolder / kNativeKernelLibraryName,
      programFolder / "Native" / kNativeKernelLibraryName,
      fs::absolute(programFolder / ".." / ".." / "Native" / "Blockdelta64" / "bin" / kNativeKernelLibraryName)
          .lexically_normal(),
  };
  // The first candidate that passes every check wins; one that fails does not end the search.
  for (const fs::path& candidate : candidates) {
    if (TryLoad(candidate)) return;
  }
}

// The module's start-up: the first use of the binding searches below the
// program folder, exactly once.
bool RunStartupOnce() {
  bool ranNow = false;
  std::call_once(gStartupOnce, [&] {
    SearchBelow(crn::ProgramFolder());
    // Set after the search, with release order: a thread that reads true in EnsureStarted also
    // sees the state the search wrote.
    gStarted.store(true, std::memory_order_release);
    // Stays false for a caller that merely waited for another thread's search.
    ranNow = true;
  });
  return ranNow;
}

inline void EnsureStarted() {
  if (!gStarted.load(std::memory_order_acquire)) RunStartupOnce();
}

// The NoStartup helpers leave the start-up check to their callers, which have already made it.
bool AvailableNoStartup() {
  const NativeKernelState& s = State();
  return s.Library && s.SelfTestPassed && s.BestBackend != 0;
}

bool UsableNoStartup(std::int32_t code) {
  if (code != 1 && code != 2) return false;
  // A higher backend includes the lower: with a best of 2 both codes are usable, with a best of 1
  // only code 1.
  return AvailableNoStartup() && State().BestBackend >= code;
}

}  // namespace

void LoadNativeKernels() {
  // On first use the start-up search is the load itself; later calls drop the library and search
  // again.
  if (RunStartupOnce()) return;
  UnloadNativeKernels();
  SearchBelow(crn::ProgramFolder());
}

void LoadNativeKernelsFrom(const fs::path& programFolder) {
  // Start-up has to be over first, or the next call to the binding would run it and replace what
  // is loaded here.
  EnsureStarted();
  UnloadNativeKernels();
  SearchBelow(programFolder);
}

bool TryLoadNativeKernels(const fs::path& path) {
  EnsureStarted();
  return TryLoad(path);
}

// Must not call EnsureStarted: TryLoad calls this during the start-up search, and entering the
// same call_once again from inside it would deadlock.
bool BindNativeKernelExports() {
  NativeKernelState& s = State();
  if (!s.Library) return false;
  const crn::DynamicLibrary& lib = *s.Library;
  s.GetBestBackend = lib.Function<BestBackendFn>("MotionSSD_GetBestBackend");
  s.SSE2 = lib.Function<RowSsdFn>("MotionSSD_SSE2");
  s.AVX2 = lib.Function<RowSsdFn>("MotionSSD_AVX2");
  s.SSE2Strided = lib.Function<StridedSsdFn>("MotionSSD_SSE2_Strided");
  s.AVX2Strided = lib.Function<StridedSsdFn>("MotionSSD_AVX2_Strided");
  s.SelfTest = lib.Function<SelfTestFn>("MotionSSD_SelfTest");
  // A single missing export refuses the library, so later calls need no null check for each
  // function.
  return s.GetBestBackend && s.SSE2 && s.AVX2 && s.SSE2Strided && s.AVX2Strided && s.SelfTest;
}

void UnloadNativeKernels() {
  EnsureStarted();
  State().Clear();
}

bool NativeKernelsAvailable() {
  EnsureStarted();
  return AvailableNoStartup();
}

std::uint8_t NativeBestBackend() {
  EnsureStarted();
  return State().Library ? State().BestBackend : 0;
}

std::string NativeBackendName() {
  switch (NativeBestBackend()) {
    case 1:
      return "Native SSE2";
    case 2:
      return "Native AVX2";
    default:
      return "Unavailable";
  }
}

bool NativeBackendUsable(std::int32_t code) {
  EnsureStarted();
  return UsableNoStartup(code);
}

bool NativeSSD(const std::uint8_t* a, const std::uint8_t* b, std::int32_t count, std::int32_t code,
               std::uint32_t& sum) {
  EnsureStarted();
  sum = 0;
  // With nothing to compare the sum stays 0, and the result only tells whether the backend could
  // be used.
  if (!a || !b || count <= 0) return UsableNoStartup(code);
  if (!UsableNoStartup(code)) return false;
  const NativeKernelState& s = State();
  sum = code == 1 ? s.SSE2(a, b, count) : s.AVX2(a, b, count);
  return true;
}

// Lets a caller fetch the kernel once and call it directly for many rows. The pointer must not be
// used after the kernels are unloaded or loaded again.
TNativeRowSsd NativeRowKernel(std::int32_t code) {
  EnsureStarted();
  if (!UsableNoStartup(code)) return nullptr;
  const NativeKernelState& s = State();
  return code == 1 ? s.SSE2 : s.AVX2;
}

bool NativeBlockSSD(const std::uint8_t* current, std::int32_t currentStride, const std::uint8_t* previous,
                    std::int32_t previousStride, std::int32_t width, std::int32_t height, std::int32_t code,
                    std::uint32_t& energy) {
  EnsureStarted();
  energy = 0;
  // Unlike NativeSSD, an empty block counts as a failure here, even when the backend is usable.
  if (!current || !previous || width <= 0 || height <= 0) return false;
  if (!UsableNoStartup(code)) return false;
  const NativeKernelState& s = State();
  energy = code == 1 ? s.SSE2Strided(current, currentStride, previous, previousStride, width, height)
                     : s.AVX2Strided(current, currentStride, previous, previousStride, width, height);
  return true;
}
