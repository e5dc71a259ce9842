// Cell energies of one 1920x1080 luma frame on the 16x9 grid, as the motion
// core computes them: per cell, the rows of cell width from the decoder's
// padded frame against the packed previous frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "motion/Blockdelta64.h"
#include "platform/DynamicLibrary.h"
#include "platform/Folders.h"

namespace {

using RowFn = std::uint32_t (*)(const std::uint8_t*, const std::uint8_t*, std::int32_t);
using StridedFn = std::uint32_t (*)(const std::uint8_t*, std::int32_t, const std::uint8_t*, std::int32_t,
                                    std::int32_t, std::int32_t);
using IntFn = std::int32_t (*)();

constexpr int kWidth = 1920, kHeight = 1080, kCols = 16, kRows = 9;
// The padding makes the stride (1984) differ from the width (1920), so rows of the current frame
// must be stepped by this value and rows of the packed previous frame by kWidth.
constexpr int kLineSize = 1920 + 64;  // a decoder's padded line
// Both divisions are exact, 1920 / 16 = 120 and 1080 / 9 = 120, so the grid covers the whole
// picture with no strip left over.
constexpr int kCellW = kWidth / kCols, kCellH = kHeight / kRows;

struct Frames {
  std::vector<std::uint8_t> Current, Previous;
  Frames() : Current(std::size_t(kLineSize) * kHeight), Previous(std::size_t(kWidth) * kHeight) {
    // The fixed seed gives every run the same pixels, which keeps timings comparable between runs.
    std::mt19937 rng(42);
    for (auto& x : Current) x = std::uint8_t(rng());
    for (std::size_t i = 0; i < Previous.size(); ++i) {
      const std::size_t y = i / kWidth, x = i % kWidth;
      // Noise of -4 to +4 around the current pixel, skipping the line padding. The cast wraps: 254
      // + 4 is stored as 2, so a few pixels differ by far more than 4.
      Previous[i] = std::uint8_t(Current[y * kLineSize + x] + (rng() % 9) - 4);
    }
  }
};

// Built on the first call and then shared, so filling the frames stays outside the timed loops.
const Frames& TestFrames() {
  static Frames f;
  return f;
}

const crn::DynamicLibrary* Library() {
  static std::unique_ptr<crn::DynamicLibrary> lib =
      crn::DynamicLibrary::Open(crn::ProgramFolder() / kNativeKernelLibraryName, nullptr, nullptr);
  return lib.get();
}

// Gives 0 both when the library did not open and when it lacks the probe, so a caller that needs
// level 0 must check Library() as well.
int BestBackend() {
  const crn::DynamicLibrary* lib = Library();
  IntFn probe = lib ? lib->Function<IntFn>("MotionSSD_GetBestBackend") : nullptr;
  return probe ? probe() : 0;
}

template <typename CellFn>
void RunGrid(benchmark::State& state, CellFn cell) {
  const Frames& f = TestFrames();
  for (auto _ : state) {
    std::uint32_t total = 0;
    for (int cy = 0; cy < kRows; ++cy) {
      for (int cx = 0; cx < kCols; ++cx) {
        // Cell (cx 2, cy 1) starts at 120 * 1984 + 240 = 238320 here and at 120 * 1920 + 240 =
        // 230640 in the packed frame.
        const std::uint8_t* cur = f.Current.data() + std::size_t(cy) * kCellH * kLineSize + cx * kCellW;
        const std::uint8_t* prev = f.Previous.data() + std::size_t(cy) * kCellH * kWidth + cx * kCellW;
        total += cell(cur, prev) / kCellH;
      }
    }
    // Without a use of the sum the optimiser could drop the work being timed.
    benchmark::DoNotOptimize(total);
  }
  // Counts the visible pixels of both frames, 4147200 bytes per iteration. The cast comes first
  // because the product passes 32 bits after about 518 iterations.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 2 * kWidth * kHeight);
}

void StridedExport(benchmark::State& state, const char* name, int needs) {
  if (!Library() || BestBackend() < needs) {
    state.SkipWithError("back-end not available on this machine");
    // SkipWithError only marks the run as skipped; the return is what keeps the kernel from being
    // called.
    return;
  }
  StridedFn fn = Library()->Function<StridedFn>(name);
  RunGrid(state, [fn](const std::uint8_t* cur, const std::uint8_t* prev) {
    return fn(cur, kLineSize, prev, kWidth, kCellW, kCellH);
  });
}

// The per-row form with the row exports, as a caller without the strided
// exports would do it.
void RowExport(benchmark::State& state, const char* name, int needs) {
  if (!Library() || BestBackend() < needs) {
    state.SkipWithError("back-end not available on this machine");
    return;
  }
  RowFn fn = Library()->Function<RowFn>(name);
  RunGrid(state, [fn](const std::uint8_t* cur, const std::uint8_t* prev) {
    std::uint32_t e = 0;
    // Each row is divided by the width before it is added, so fractions are lost per row: 839 /
    // 120 adds 6.
    for (int r = 0; r < kCellH; ++r) e += fn(cur + r * kLineSize, prev + r * kWidth, kCellW) / kCellW;
    return e;
  });
}

void BM_Scalar_PerRow(benchmark::State& state) { RowExport(state, "MotionSSD_Scalar", 0); }
void BM_SSE2_PerRow(benchmark::State& state) { RowExport(state, "MotionSSD_SSE2", 1); }
void BM_AVX2_PerRow(benchmark::State& state) { RowExport(state, "MotionSSD_AVX2", 2); }
void BM_SSE2_Strided(benchmark::State& state) { StridedExport(state, "MotionSSD_SSE2_Strided", 1); }
void BM_AVX2_Strided(benchmark::State& state) { StridedExport(state, "MotionSSD_AVX2_Strided", 2); }

// Through the program's binding, as the detection core calls it.
void BindingBlock(benchmark::State& state, std::int32_t code) {
  if (!NativeBackendUsable(code)) {
    state.SkipWithError("back-end not available on this machine");
    return;
  }
  RunGrid(state, [code](const std::uint8_t* cur, const std::uint8_t* prev) {
    std::uint32_t e = 0;
    NativeBlockSSD(cur, kLineSize, prev, kWidth, kCellW, kCellH, code, e);
    return e;
  });
}
void BM_Binding_NativeBlockSSD_SSE2(benchmark::State& state) { BindingBlock(state, 1); }
void BM_Binding_NativeBlockSSD_AVX2(benchmark::State& state) { BindingBlock(state, 2); }

}  // namespace

// One iteration is a full frame, so the reported microseconds cover 16 * 9 = 144 cells.
BENCHMARK(BM_Scalar_PerRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SSE2_PerRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AVX2_PerRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SSE2_Strided)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AVX2_Strided)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Binding_NativeBlockSSD_SSE2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Binding_NativeBlockSSD_AVX2)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
