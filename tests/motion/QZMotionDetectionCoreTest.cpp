#include "motion/QZMotionDetectionCore.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "motion/Blockdelta64.h"
#include "media/FFmpegHandles.h"
#include "motion/MotionProfiler.h"

namespace {

constexpr TQZMotionBackend kAllBackends[] = {mbAuto, mbScalarReference, mbScalarOptimized,
                                             mbSSE41, mbNativeSSE2, mbNativeAVX2};

crn::av::FramePtr MakeLumaFrame(int width, int height, AVPixelFormat format = AV_PIX_FMT_YUV420P, int align = 64) {
  crn::av::FramePtr f = crn::av::MakeFrame();
  f->width = width;
  f->height = height;
  f->format = format;
  EXPECT_EQ(av_frame_get_buffer(f.get(), align), 0);
  return f;
}

void Fill(AVFrame* f, uint8_t value) {
  for (int y = 0; y < f->height; ++y) memset(f->data[0] + y * f->linesize[0], value, static_cast<size_t>(f->width));
}

// A frame that wraps caller memory (no ownership), for odd layouts.
struct BorrowedFrame {
  AVFrame frame{};
  BorrowedFrame(uint8_t* data, int linesize, int width, int height, AVPixelFormat format) {
    frame.data[0] = data;
    frame.linesize[0] = linesize;
    frame.width = width;
    frame.height = height;
    frame.format = format;
  }
};

void ExpectSameCells(const TQZMotionDetectionCore& a, const TQZMotionDetectionCore& b) {
  for (int i = 0; i < a.Cols() * a.Rows(); ++i) {
    TQZMotionCoreCell ca = a.GetCell(i), cb = b.GetCell(i);
    ASSERT_EQ(ca.Active, cb.Active) << "cell " << i;
    ASSERT_EQ(ca.LastEnergy, cb.LastEnergy) << "cell " << i;
    ASSERT_EQ(ca.EnergyAvg, cb.EnergyAvg) << "cell " << i;
    ASSERT_EQ(ca.NoiseFloor, cb.NoiseFloor) << "cell " << i;
  }
}

void ExpectSameStats(const TQZMotionCoreStats& a, const TQZMotionCoreStats& b) {
  EXPECT_EQ(a.ValidFrame, b.ValidFrame);
  EXPECT_EQ(a.HasMotion, b.HasMotion);
  EXPECT_EQ(a.ActiveCells, b.ActiveCells);
  EXPECT_EQ(a.TotalCells, b.TotalCells);
  EXPECT_EQ(a.MaskedCells, b.MaskedCells);
  EXPECT_EQ(a.MotionScore, b.MotionScore);
  EXPECT_EQ(a.AreaPercent, b.AreaPercent);
}

}  // namespace

// Random frames with noise and moving bright blocks, padded line sizes, odd
// sizes that do not divide by the grid: every back-end must give the same
// bits, frame after frame.
TEST(MotionDetectionCore, EveryBackendGivesIdenticalResults) {
  ASSERT_TRUE(NativeKernelsAvailable()) << "libBlockdelta64.so should sit beside the tests";
  struct Case {
    int cols, rows, width, height;
  };
  for (Case cs : {Case{16, 9, 333, 191}, Case{7, 5, 1283, 721}, Case{16, 9, 64, 36}}) {
    SCOPED_TRACE(testing::Message() << cs.cols << "x" << cs.rows << " on " << cs.width << "x" << cs.height);
    std::vector<std::unique_ptr<TQZMotionDetectionCore>> cores;
    for (TQZMotionBackend b : kAllBackends) {
      auto core = std::make_unique<TQZMotionDetectionCore>(cs.cols, cs.rows);
      core->SetSize(cs.width, cs.height);
      core->SetMotionBackend(b);
      core->SetGlobalSensitivity(70);
      core->SetCellMask(1, 1, mcmHalf);
      core->SetCellMask(2, 0, mcmDisabled);
      core->SetCellMask(cs.cols - 1, cs.rows - 1, mcmHalf);
      cores.push_back(std::move(core));
    }
    std::mt19937 rng(1234);
    for (int n = 0; n < 12; ++n) {
      crn::av::FramePtr f = MakeLumaFrame(cs.width, cs.height, AV_PIX_FMT_YUV420P, n % 2 ? 64 : 1);
      for (int y = 0; y < cs.height; ++y)
        for (int x = 0; x < cs.width; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(100 + rng() % 24);
      // Large blocks of full-range noise moving across the frame.
      const int bx = (n * cs.width / 12) % cs.width, by = (n * cs.height / 7) % cs.height;
      for (int y = by; y < std::min(cs.height, by + cs.height / 3); ++y)
        for (int x = bx; x < std::min(cs.width, bx + cs.width / 4); ++x)
          f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(rng());
      std::vector<TQZMotionCoreStats> stats;
      for (auto& core : cores) stats.push_back(core->AnalyzeFrame(f.get()));
      EXPECT_EQ(stats[0].ValidFrame, n > 0);
      if (n > 2) {
        EXPECT_GT(stats[0].ActiveCells, 0);
      }
      for (size_t i = 1; i < cores.size(); ++i) {
        SCOPED_TRACE(MotionBackendName(kAllBackends[i]));
        ExpectSameStats(stats[0], stats[i]);
        ExpectSameCells(*cores[0], *cores[i]);
      }
    }
  }
}

// The energies come from one pass over the frame in row order; they must be
// exactly the cell-by-cell sums (row SSD div cell width, summed over the
// cell's rows, wrapping), computed here cell by cell, also with the block
// kernel of the library.
TEST(MotionDetectionCore, RowOrderPassGivesTheCellByCellEnergies) {
  ASSERT_TRUE(NativeKernelsAvailable());
  const int width = 517, height = 263, cols = 16, rows = 9;
  std::mt19937 rng(99);
  crn::av::FramePtr first = MakeLumaFrame(width, height, AV_PIX_FMT_YUV420P, 64);
  crn::av::FramePtr second = MakeLumaFrame(width, height, AV_PIX_FMT_NV12, 1);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      first->data[0][y * first->linesize[0] + x] = static_cast<uint8_t>(rng());
      second->data[0][y * second->linesize[0] + x] = static_cast<uint8_t>(rng());
    }
  for (TQZMotionBackend backend : kAllBackends) {
    SCOPED_TRACE(MotionBackendName(backend));
    TQZMotionDetectionCore core(cols, rows);
    core.SetSize(width, height);
    core.SetMotionBackend(backend);
    core.SetCellMask(3, 4, mcmDisabled);
    core.AnalyzeFrame(first.get());
    core.AnalyzeFrame(second.get());
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const int y0 = r * height / rows, y1 = (r + 1) * height / rows;
        const int x0 = c * width / cols, w = (c + 1) * width / cols - x0;
        uint32_t energy = 0;
        for (int y = y0; y < y1; ++y) {
          uint32_t row = 0;
          for (int x = x0; x < x0 + w; ++x) {
            const int d = second->data[0][y * second->linesize[0] + x] - first->data[0][y * first->linesize[0] + x];
            row += static_cast<uint32_t>(d * d);
          }
          energy += row / static_cast<uint32_t>(w);
        }
        const bool masked = c == 3 && r == 4;
        const uint32_t expected = masked ? 0u : energy / static_cast<uint32_t>(y1 - y0);
        ASSERT_EQ(core.GetCell(c + r * cols).LastEnergy, expected) << "cell " << c << "," << r;
        if (!masked && (backend == mbNativeSSE2 || backend == mbNativeAVX2)) {
          std::vector<uint8_t> packed(static_cast<size_t>(width) * height);
          for (int y = 0; y < height; ++y) memcpy(&packed[static_cast<size_t>(y) * width], first->data[0] + y * first->linesize[0], width);
          uint32_t block = 0;
          ASSERT_TRUE(NativeBlockSSD(second->data[0] + y0 * second->linesize[0] + x0, second->linesize[0],
                                     &packed[static_cast<size_t>(y0) * width + x0], width, w, y1 - y0,
                                     backend == mbNativeSSE2 ? 1 : 2, block));
          ASSERT_EQ(block, energy) << "cell " << c << "," << r;
        }
      }
  }
}

// The previous frame is kept by reference when its buffers are counted, and
// copied when they are not: either way the next frame is compared with what
// the previous one showed, also when its owner reuses the frame object the
// FFmpeg way (av_frame_make_writable before writing).
TEST(MotionDetectionCore, PreviousFrameByReferenceOrCopyComparesWhatItShowed) {
  TQZMotionDetectionCore byReference(4, 2), byCopy(4, 2);
  for (TQZMotionDetectionCore* core : {&byReference, &byCopy}) core->SetSize(40, 20);
  crn::av::FramePtr f = MakeLumaFrame(40, 20);
  std::vector<uint8_t> plain(40 * 20);
  BorrowedFrame borrowed(plain.data(), 40, 40, 20, AV_PIX_FMT_GRAY8);
  for (uint8_t value : {10, 30, 30}) {
    ASSERT_EQ(av_frame_make_writable(f.get()), 0);
    Fill(f.get(), value);
    memset(plain.data(), value, plain.size());
    byReference.AnalyzeFrame(f.get());
    byCopy.AnalyzeFrame(&borrowed.frame);
  }
  // After 10 -> 30 -> 30 the last comparison saw no change, the one before
  // a difference of 20 everywhere.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(byReference.GetCell(i).LastEnergy, 0u) << i;
    EXPECT_EQ(byReference.GetCell(i).EnergyAvg, (400u * 3u) >> 4) << i;
  }
  ExpectSameCells(byReference, byCopy);
}

// A cell quiet so far sees every pixel change by a mean squared value of 200.
TEST(MotionDetectionCore, WorkedNoiseFloorExample) {
  TQZMotionDetectionCore core(1, 1);
  core.SetSize(16, 8);
  crn::av::FramePtr base = MakeLumaFrame(16, 8, AV_PIX_FMT_GRAY8), changed = MakeLumaFrame(16, 8, AV_PIX_FMT_GRAY8);
  Fill(base.get(), 100);
  Fill(changed.get(), 100);
  // Differences of 20 and 0 alternate: a mean of 200 per pixel in every row.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; x += 2) changed->data[0][y * changed->linesize[0] + x] = 120;

  TQZMotionCoreStats s = core.AnalyzeFrame(base.get());
  EXPECT_FALSE(s.ValidFrame);
  EXPECT_EQ(s.TotalCells, 0);
  s = core.AnalyzeFrame(changed.get());
  TQZMotionCoreCell c = core.GetCell(0);
  EXPECT_EQ(c.LastEnergy, 200u);
  EXPECT_EQ(c.EnergyAvg, 50u);
  EXPECT_EQ(c.NoiseFloor, 6u);
  EXPECT_TRUE(c.Active);
  EXPECT_TRUE(s.HasMotion);
  EXPECT_EQ(s.ActiveCells, 1);
  EXPECT_DOUBLE_EQ(s.AreaPercent, 100.0);
  EXPECT_DOUBLE_EQ(s.MotionScore, 50.0);

  core.AnalyzeFrame(base.get());
  c = core.GetCell(0);
  EXPECT_EQ(c.EnergyAvg, 87u);
  EXPECT_EQ(c.NoiseFloor, 6u) << "frozen while active";

  // Reset forgets energies and the previous frame, keeps the mask.
  core.SetCellMask(0, 0, mcmHalf);
  core.Reset();
  c = core.GetCell(0);
  EXPECT_EQ(c.EnergyAvg, 0u);
  EXPECT_FALSE(c.Active);
  EXPECT_EQ(c.MaskState, mcmHalf);
  EXPECT_FALSE(core.AnalyzeFrame(base.get()).ValidFrame);
}

// Sensitivity decides the margin above the noise floor: with the worked
// example (average 50, floor 6) the cell is active only when the margin is
// below 44.
TEST(MotionDetectionCore, SensitivityAndMinimumCellsAreClamped) {
  struct Case {
    int sensitivity;
    TQZMotionCoreCellMask mask;
    int minActive;
    bool active;
    bool hasMotion;
  };
  const Case cases[] = {
      {40, mcmNone, 1, true, true},    {0, mcmNone, 1, false, false},   // as 1: margin 50
      {1, mcmNone, 1, false, false},   {250, mcmNone, 1, true, true},   // as 100: margin 0
      {40, mcmHalf, 1, true, true},    {13, mcmHalf, 1, false, false},  // 13 div 2 = 6: margin 47
      {40, mcmNone, 0, true, true},    {40, mcmNone, -5, true, true},   // MinActiveCells below 1 count as 1
      {40, mcmNone, 2, true, false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(testing::Message() << cs.sensitivity << " mask " << int(cs.mask) << " min " << cs.minActive);
    TQZMotionDetectionCore core(1, 1);
    core.SetSize(16, 8);
    core.SetGlobalSensitivity(cs.sensitivity);
    core.SetMinActiveCells(cs.minActive);
    core.SetCellMask(0, 0, cs.mask);
    crn::av::FramePtr a = MakeLumaFrame(16, 8, AV_PIX_FMT_GRAY8), b = MakeLumaFrame(16, 8, AV_PIX_FMT_GRAY8);
    Fill(a.get(), 100);
    Fill(b.get(), 100);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; x += 2) b->data[0][y * b->linesize[0] + x] = 120;
    core.AnalyzeFrame(a.get());
    TQZMotionCoreStats s = core.AnalyzeFrame(b.get());
    EXPECT_EQ(core.GetCell(0).Active, cs.active);
    EXPECT_EQ(s.HasMotion, cs.hasMotion);
  }
}

TEST(MotionDetectionCore, GridEdgeCases) {
  // More columns than pixels: zero-width cells are skipped but counted.
  {
    TQZMotionDetectionCore core(8, 1);
    core.SetSize(4, 4);
    core.SetGlobalSensitivity(100);
    crn::av::FramePtr a = MakeLumaFrame(4, 4, AV_PIX_FMT_GRAY8), b = MakeLumaFrame(4, 4, AV_PIX_FMT_GRAY8);
    Fill(a.get(), 0);
    Fill(b.get(), 255);
    core.AnalyzeFrame(a.get());
    TQZMotionCoreStats s = core.AnalyzeFrame(b.get());
    EXPECT_EQ(s.TotalCells, 8);
    EXPECT_EQ(s.MaskedCells, 0);
    EXPECT_EQ(s.ActiveCells, 4);
    EXPECT_DOUBLE_EQ(s.AreaPercent, 50.0);
  }
  // Every cell disabled.
  {
    TQZMotionDetectionCore core(3, 2);
    core.SetSize(30, 20);
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c) core.SetCellMask(c, r, mcmDisabled);
    EXPECT_EQ(core.MaskedCellCount(), 6);
    crn::av::FramePtr a = MakeLumaFrame(30, 20), b = MakeLumaFrame(30, 20);
    Fill(a.get(), 0);
    Fill(b.get(), 255);
    core.AnalyzeFrame(a.get());
    TQZMotionCoreStats s = core.AnalyzeFrame(b.get());
    EXPECT_TRUE(s.ValidFrame);
    EXPECT_EQ(s.MaskedCells, 6);
    EXPECT_EQ(s.TotalCells, 6);
    EXPECT_EQ(s.ActiveCells, 0);
    EXPECT_EQ(s.AreaPercent, 0.0);
    EXPECT_FALSE(s.HasMotion);
  }
  // Identical frames: no energy anywhere.
  {
    TQZMotionDetectionCore core(16, 9);
    core.SetSize(160, 90);
    crn::av::FramePtr a = MakeLumaFrame(160, 90);
    Fill(a.get(), 77);
    core.AnalyzeFrame(a.get());
    TQZMotionCoreStats s = core.AnalyzeFrame(a.get());
    EXPECT_TRUE(s.ValidFrame);
    EXPECT_EQ(s.ActiveCells, 0);
    for (int i = 0; i < 144; ++i) EXPECT_EQ(core.GetCell(i).LastEnergy, 0u);
  }
  // Masks and lookups outside the grid, grid values below 1.
  {
    TQZMotionDetectionCore core(0, -4);
    EXPECT_EQ(core.Cols(), 1);
    EXPECT_EQ(core.Rows(), 1);
    core.SetGrid(2, 2);
    core.SetCellMask(2, 0, mcmDisabled);
    core.SetCellMask(0, -1, mcmDisabled);
    EXPECT_EQ(core.MaskedCellCount(), 0);
    TQZMotionCoreCell outside = core.GetCell(-1);
    EXPECT_FALSE(outside.Enabled);
    EXPECT_EQ(outside.MaskState, mcmNone);
    EXPECT_TRUE(core.GetCell(3).Enabled);
    EXPECT_FALSE(core.GetCell(4).Enabled);
    core.SetCellMask(1, 1, mcmHalf);
    core.ClearMask();
    EXPECT_EQ(core.GetCell(3).MaskState, mcmNone);
  }
}

TEST(MotionDetectionCore, FreeFunctionsAndProperties) {
  EXPECT_EQ(ActiveCellPercent(5, 4), 100.0);
  EXPECT_EQ(ActiveCellPercent(-2, 10), 0.0);
  EXPECT_EQ(ActiveCellPercent(1, 0), 0.0);
  EXPECT_EQ(ActiveCellPercent(1, 3), 100.0 / 3.0);

  TQZMotionDetectionCore core(2, 2);
  EXPECT_EQ(core.MotionBackend(), mbAuto);
  EXPECT_EQ(core.GlobalSensitivity(), 40);
  core.SetMotionBackend(mbSSE41);
  core.SetUseSSE41(false);
  EXPECT_EQ(core.MotionBackend(), mbScalarOptimized);
  core.SetUseSSE41(true);
  EXPECT_EQ(core.MotionBackend(), mbAuto);
  EXPECT_FALSE(core.UseSSE41());

  EXPECT_TRUE(SelfTestMotionBackends());
  EXPECT_EQ(MotionBackendName(mbScalarReference), "Scalar reference");
  EXPECT_EQ(MotionBackendName(mbScalarOptimized), "Scalar optimized");
  EXPECT_EQ(MotionBackendName(mbSSE41), "SSE4.1 requested, scalar fallback");
  EXPECT_EQ(MotionBackendName(static_cast<TQZMotionBackend>(17)), "Unknown");
  ASSERT_TRUE(NativeKernelsAvailable());
  EXPECT_EQ(MotionBackendName(mbNativeSSE2), "Native SSE2");
  EXPECT_EQ(MotionBackendName(mbAuto), NativeBackendName());
}

// Without the kernel library every native request runs the unrolled scalar
// kernel, with the same energies, and says so.
TEST(MotionDetectionCore, NativeRequestsFallBackWithoutTheLibrary) {
  UnloadNativeKernels();
  EXPECT_EQ(MotionBackendName(mbAuto), "Scalar optimized (Linux64)");
  EXPECT_EQ(MotionBackendName(mbNativeSSE2), "Native SSE2 requested, scalar fallback");
  EXPECT_EQ(MotionBackendName(mbNativeAVX2), "Native AVX2 requested, scalar fallback");
  EXPECT_TRUE(SelfTestMotionBackends());

  TQZMotionDetectionCore scalar(4, 3), avx(4, 3);
  scalar.SetMotionBackend(mbScalarOptimized);
  avx.SetMotionBackend(mbNativeAVX2);
  for (auto* core : {&scalar, &avx}) core->SetSize(97, 55);
  std::mt19937 rng(5);
  for (int n = 0; n < 4; ++n) {
    crn::av::FramePtr f = MakeLumaFrame(97, 55);
    for (int y = 0; y < 55; ++y)
      for (int x = 0; x < 97; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(rng());
    ExpectSameStats(scalar.AnalyzeFrame(f.get()), avx.AnalyzeFrame(f.get()));
    ExpectSameCells(scalar, avx);
  }
  LoadNativeKernels();
  EXPECT_TRUE(NativeKernelsAvailable());
}

// Frames that do not carry 8-bit luma of at least the configured size are
// refused without reading them; they do not become the previous frame.
TEST(MotionDetectionCore, RefusesFramesItCannotReadSafely) {
  const long page = sysconf(_SC_PAGESIZE);
  // A 32 x 16 luma plane with padded 64-byte lines that ends exactly at an
  // inaccessible page: reading it as the configured 64 x 36 would fault.
  void* mem = mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<uint8_t*>(mem) + page, static_cast<size_t>(page), PROT_NONE), 0);
  uint8_t* small = static_cast<uint8_t*>(mem) + page - 64 * 16;
  memset(small, 200, 64 * 16);
  std::vector<uint8_t> big(static_cast<size_t>(64 * 4) * 36, 200);

  TQZMotionDetectionCore core(4, 4);
  core.SetSize(64, 36);
  crn::av::FramePtr dark = MakeLumaFrame(64, 36), bright = MakeLumaFrame(64, 36);
  Fill(dark.get(), 0);
  Fill(bright.get(), 255);
  ASSERT_FALSE(core.AnalyzeFrame(dark.get()).ValidFrame);  // becomes the previous frame

  BorrowedFrame smaller(small, 64, 32, 16, AV_PIX_FMT_YUV420P);
  BorrowedFrame rgb(big.data(), 64 * 3, 64, 36, AV_PIX_FMT_RGB24);
  BorrowedFrame packedYuv(big.data(), 64 * 2, 64, 36, AV_PIX_FMT_YUYV422);
  BorrowedFrame deep(big.data(), 64 * 2, 64, 36, AV_PIX_FMT_YUV420P10LE);
  BorrowedFrame shortLines(big.data(), 32, 64, 36, AV_PIX_FMT_GRAY8);
  BorrowedFrame noData(nullptr, 64, 64, 36, AV_PIX_FMT_GRAY8);
  for (BorrowedFrame* bad : {&smaller, &rgb, &packedYuv, &deep, &shortLines, &noData}) {
    SCOPED_TRACE(bad->frame.format);
    EXPECT_FALSE(core.AcceptsFrame(&bad->frame));
    TQZMotionCoreStats s = core.AnalyzeFrame(&bad->frame);
    EXPECT_FALSE(s.ValidFrame);
    EXPECT_EQ(s.TotalCells, 0);
  }
  EXPECT_FALSE(core.AnalyzeFrame(nullptr).ValidFrame);

  // The accepted layouts, larger frames included, compare against the dark
  // frame from before the refused ones.
  std::vector<uint8_t> wide(static_cast<size_t>(80) * 40, 255);
  BorrowedFrame nv12(big.data(), 64 * 4, 64, 36, AV_PIX_FMT_NV12);
  std::fill(big.begin(), big.end(), 255);
  BorrowedFrame larger(wide.data(), 80, 80, 40, AV_PIX_FMT_YUVJ420P);
  // Bottom-up rows through a negative line size.
  BorrowedFrame flipped(wide.data() + 39 * 80, -80, 80, 40, AV_PIX_FMT_GRAY8);
  for (BorrowedFrame* good : {&nv12, &larger, &flipped}) {
    EXPECT_TRUE(core.AcceptsFrame(&good->frame));
  }
  TQZMotionCoreStats s = core.AnalyzeFrame(&nv12.frame);
  EXPECT_TRUE(s.ValidFrame);
  EXPECT_EQ(s.ActiveCells, 16);
  EXPECT_TRUE(core.AnalyzeFrame(&flipped.frame).ValidFrame);
  munmap(mem, static_cast<size_t>(page) * 2);
}

TEST(MotionDetectionCore, FeedsTheProfiler) {
  TMotionProfiler profiler(true);
  TQZMotionDetectionCore core(4, 2);
  core.SetProfiler(&profiler);
  core.SetSize(40, 20);
  core.SetCellMask(0, 0, mcmDisabled);
  crn::av::FramePtr f = MakeLumaFrame(40, 20);
  Fill(f.get(), 9);
  for (int i = 0; i < 3; ++i) core.AnalyzeFrame(f.get());
  EXPECT_EQ(profiler.FrameCount(), 2);
  EXPECT_EQ(profiler.StageCalls(mpsFramePreprocessing), 3);
  // Decoded frames are kept by reference: no picture bytes move.
  EXPECT_EQ(profiler.StageBytes(mpsFramePreprocessing), 0u);
  EXPECT_EQ(profiler.StageCalls(mpsMaskProcessing), 2 * 8);
  // One row-order pass per frame stands for the seven cells it compares.
  EXPECT_EQ(profiler.StageCalls(mpsMotionCompare), 2 * 7);
  EXPECT_EQ(profiler.StageBytes(mpsMotionCompare), 2u * 7 * 10 * 10 * 2);
  EXPECT_EQ(profiler.StageCalls(mpsThresholdProcessing), 2 * 7);
  EXPECT_EQ(profiler.StageCalls(mpsObjectRegionDetection), 2);

  // A picture borrowed from elsewhere is copied: each byte read and written once.
  TMotionProfiler copying(true);
  TQZMotionDetectionCore other(4, 2);
  other.SetProfiler(&copying);
  other.SetSize(40, 20);
  std::vector<uint8_t> pixels(40 * 20, 9);
  BorrowedFrame borrowed(pixels.data(), 40, 40, 20, AV_PIX_FMT_GRAY8);
  for (int i = 0; i < 2; ++i) other.AnalyzeFrame(&borrowed.frame);
  EXPECT_EQ(copying.StageCalls(mpsFramePreprocessing), 2);
  EXPECT_EQ(copying.StageBytes(mpsFramePreprocessing), 2u * 40 * 20 * 2);
}
