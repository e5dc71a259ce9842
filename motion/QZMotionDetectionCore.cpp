/*
 * Turns two successive luma pictures into per-cell motion decisions and one set of frame
 * statistics. AnalyzeFrame lists the grid cells worth comparing, sums their squared differences
 * row by row through the chosen kernel, lets UpdateCell smooth each energy and test it against the
 * cell's own noise floor, then keeps the new picture for the next call. SetSize has to supply a
 * positive size before any frame is accepted, and the first accepted frame only serves as the
 * baseline. Cell averages and floors carry over from frame to frame, so results depend on the
 * frames seen since the last Reset.
 */
#include "motion/QZMotionDetectionCore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "motion/Blockdelta64.h"
#include "motion/LumaFrame.h"
#include "motion/MotionProfiler.h"

// The largest squared byte difference is 65025, so the sum stays exact up to 66051 bytes and wraps
// beyond that.
uint32_t ScalarSSD(const uint8_t* A, const uint8_t* B, int32_t ACount) {
  uint32_t sum = 0;
  for (int32_t i = 0; i < ACount; ++i) {
    const int32_t d = static_cast<int32_t>(A[i]) - static_cast<int32_t>(B[i]);
    sum += static_cast<uint32_t>(d * d);
  }
  return sum;
}

uint32_t ScalarSSDUnrolled(const uint8_t* A, const uint8_t* B, int32_t ACount) {
  uint32_t sum = 0;
  int32_t i = 0;
  // Takes whole blocks of eight and leaves the remainder to the loop below: 17 bytes make two
  // blocks and one tail byte.
  for (; i + 8 <= ACount; i += 8) {
    uint32_t s = 0;
    for (int32_t k = 0; k < 8; ++k) {
      const int32_t d = static_cast<int32_t>(A[i + k]) - static_cast<int32_t>(B[i + k]);
      s += static_cast<uint32_t>(d * d);
    }
    sum += s;
  }
  for (; i < ACount; ++i) {
    const int32_t d = static_cast<int32_t>(A[i]) - static_cast<int32_t>(B[i]);
    sum += static_cast<uint32_t>(d * d);
  }
  return sum;
}

namespace {

// The per-byte loop, written out as the reference computes it.
inline uint32_t ReferenceRowSSD(const uint8_t* a, const uint8_t* b, int32_t count) {
  uint32_t row = 0;
  for (int32_t x = 0; x < count; ++x) {
    const int32_t d = static_cast<int32_t>(a[x]) - static_cast<int32_t>(b[x]);
    row += static_cast<uint32_t>(d * d);
  }
  return row;
}

// Every listed cell's energy (the wrapping sum over its rows of row SSD div
// cell width) in one pass over the frame in row order: each pixel row is
// read once from left to right, adding each cell's part to that cell. The
// sums equal those of cell-by-cell order: unsigned adds commute.
template <typename RowKernel>
void RowOrderEnergies(const uint8_t* cur0, ptrdiff_t curStride, const uint8_t* prev0, ptrdiff_t prevStride,
                      const std::vector<int32_t>& rowY, const std::vector<TQZCellSpan>& spans,
                      const std::vector<size_t>& rowFirstSpan, uint32_t* energies, RowKernel kernel) {
  // Both index vectors hold one entry more than there are grid rows, so r + 1 is a valid end even
  // for the last row.
  const size_t rows = rowY.size() - 1;
  for (size_t r = 0; r < rows; ++r) {
    const TQZCellSpan* first = spans.data() + rowFirstSpan[r];
    const TQZCellSpan* last = spans.data() + rowFirstSpan[r + 1];
    // A grid row that is wholly masked or empty has no spans, so its pixel rows are not read at
    // all.
    if (first == last) continue;
    for (int32_t y = rowY[r]; y < rowY[r + 1]; ++y) {
      const uint8_t* a = cur0 + y * curStride;
      const uint8_t* b = prev0 + y * prevStride;
      // The division truncates on each pixel row before the sum, so dividing the finished sum
      // instead would change the energies. With width 20, two rows of 1999 give 99 + 99 = 198, not
      // 199. Only spans of positive width are listed, which rules out a division by zero.
      for (const TQZCellSpan* span = first; span != last; ++span)
        energies[span->Index] +=
            kernel(a + span->X0, b + span->X0, span->Width) / static_cast<uint32_t>(span->Width);
    }
  }
}

}  // namespace

TQZMotionDetectionCore::TQZMotionDetectionCore(int32_t ACols, int32_t ARows) { SetGrid(ACols, ARows); }

// True replaces any explicit choice, even the scalar reference; False leaves every choice but
// mbSSE41 as it was.
void TQZMotionDetectionCore::SetUseSSE41(bool AValue) {
  if (AValue)
    FMotionBackend = mbAuto;
  else if (FMotionBackend == mbSSE41)
    FMotionBackend = mbScalarOptimized;
}

// FPrevPlane may point into FPrevY or a held frame of the old size, so the pointer is dropped
// together with the data. The next accepted frame becomes a new baseline.
void TQZMotionDetectionCore::SetSize(int32_t AWidth, int32_t AHeight) {
  FFrameWidth = std::max(AWidth, 0);
  FFrameHeight = std::max(AHeight, 0);
  FPrevY.clear();
  ForgetPreviousFrame();
}

void TQZMotionDetectionCore::SetGrid(int32_t ACols, int32_t ARows) {
  const int32_t cols = ACols <= 0 ? 1 : ACols;
  const int32_t rows = ARows <= 0 ? 1 : ARows;
  // Cell indices and counts are 32-bit.
  if (static_cast<int64_t>(cols) * rows > std::numeric_limits<int32_t>::max())
    throw std::length_error("Detector grid is too large.");
  FCols = cols;
  FRows = rows;
  TQZMotionCoreCell fresh;
  // Enabled defaults to false and UpdateCell refuses such cells, so without this no cell could
  // become active.
  fresh.Enabled = true;
  FCells.assign(static_cast<size_t>(FCols) * static_cast<size_t>(FRows), fresh);
  Reset();
}

void TQZMotionDetectionCore::ForgetPreviousFrame() {
  FHasPrevFrame = false;
  FPrevPlane = nullptr;
  FPrevStride = 0;
  // A held reference would keep a decoder's buffer out of its pool.
  if (FPrevRef) av_frame_unref(FPrevRef.get());
}

void TQZMotionDetectionCore::Reset() {
  ForgetPreviousFrame();
  for (TQZMotionCoreCell& c : FCells) {
    c.Active = false;
    c.LastEnergy = 0;
    c.EnergyAvg = 0;
    c.NoiseFloor = 0;
  }
}

void TQZMotionDetectionCore::ClearMask() {
  for (TQZMotionCoreCell& c : FCells) c.MaskState = mcmNone;
}

// Positions outside the grid are ignored. Disabling a cell stills it at once, so GetCell shows no
// stale activity before the next frame; its energies are kept.
void TQZMotionDetectionCore::SetCellMask(int32_t ACol, int32_t ARow, TQZMotionCoreCellMask AMaskState) {
  if (ACol < 0 || ACol >= FCols || ARow < 0 || ARow >= FRows) return;
  TQZMotionCoreCell& c = FCells[static_cast<size_t>(ACol) + static_cast<size_t>(ARow) * FCols];
  c.MaskState = AMaskState;
  if (AMaskState == mcmDisabled) c.Active = false;
}

// Half-sensitivity cells are not counted.
int32_t TQZMotionDetectionCore::MaskedCellCount() const {
  return static_cast<int32_t>(
      std::count_if(FCells.begin(), FCells.end(), [](const TQZMotionCoreCell& c) { return c.MaskState == mcmDisabled; }));
}

TQZMotionCoreCell TQZMotionDetectionCore::GetCell(int32_t AIndex) const {
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FCells.size()) return TQZMotionCoreCell{};
  return FCells[static_cast<size_t>(AIndex)];
}

// An explicit request is returned even if this machine cannot run it; AnalyzeFrame falls back to
// the unrolled scalar kernel when it gets no native one.
TQZMotionBackend TQZMotionDetectionCore::EffectiveBackend() const {
  if (FMotionBackend != mbAuto) return FMotionBackend;
  switch (NativeBestBackend()) {
    case 1:
      return mbNativeSSE2;
    case 2:
      return mbNativeAVX2;
    default:
      return mbScalarOptimized;
  }
}

bool TQZMotionDetectionCore::AcceptsFrame(const AVFrame* AFrame) const {
  if (!AFrame || !AFrame->data[0]) return false;
  if (FFrameWidth <= 0 || FFrameHeight <= 0) return false;
  if (AFrame->width < FFrameWidth || AFrame->height < FFrameHeight) return false;
  // FFmpeg uses a negative linesize for pictures stored bottom-up, so only its magnitude must
  // cover a row. Widening before abs keeps the most negative 32-bit value from overflowing.
  if (std::abs(static_cast<int64_t>(AFrame->linesize[0])) < FFrameWidth) return false;
  return IsEightBitLumaFormat(AFrame->format);
}

// Works on energy per pixel. Example at sensitivity 40, from a reset cell with per-pixel energy
// 200: the average becomes 200 / 4 = 50, the floor 50 / 8 = 6, the margin (101 - 40) / 2 = 30, and
// 50 > 36 makes the cell active.
bool TQZMotionDetectionCore::UpdateCell(int32_t AIndex, uint32_t AEnergy, int32_t ACellHeight) {
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FCells.size()) return false;
  TQZMotionCoreCell& c = FCells[static_cast<size_t>(AIndex)];
  if (!c.Enabled || c.MaskState == mcmDisabled) {
    c.Active = false;
    return false;
  }
  int32_t s = std::clamp(FGlobalSensitivity, 1, 100);
  // Half sensitivity widens the margin rather than scaling the energy: 40 becomes 20 and the
  // margin grows from 30 to 40. The lower bound of 1 keeps the margin at 50 or less.
  if (c.MaskState == mcmHalf) s = std::max(s / 2, 1);
  const uint32_t h = static_cast<uint32_t>(std::max(ACellHeight, 1));
  c.LastEnergy = AEnergy / h;
  c.EnergyAvg = (c.EnergyAvg * 3u + c.LastEnergy) >> 2;
  // The floor learns only while the cell was quiet on the previous frame. Learning during activity
  // would raise it towards the motion's own energy and end a long movement early.
  if (!c.Active) c.NoiseFloor = (c.NoiseFloor * 7u + c.EnergyAvg) >> 3;
  c.Active = c.EnergyAvg > c.NoiseFloor + (static_cast<uint32_t>(101 - s) >> 1);
  return c.Active;
}

void TQZMotionDetectionCore::StorePreviousFrame(const AVFrame* AFrame) {
  if (!AFrame || !AFrame->data[0] || FFrameWidth <= 0 || FFrameHeight <= 0) return;
  const size_t w = static_cast<size_t>(FFrameWidth);
  const size_t total = w * static_cast<size_t>(FFrameHeight);
  if (FProfiler) FProfiler->StartStage(mpsFramePreprocessing);
  // A frame with reference-counted buffers (what decoders and the luma
  // conversion hand out) is kept by reference: its owner never writes to
  // a buffer that is still referenced. Other frames are copied.
  if (!FPrevRef) FPrevRef = crn::av::MakeFrame();
  // av_frame_ref needs an empty destination, so the old reference goes first. This also means the
  // old plane must no longer be needed when this method runs.
  if (FPrevRef) av_frame_unref(FPrevRef.get());
  uint64_t copied = 0;
  // If the holder could not be allocated or taking the reference fails, the copy below still
  // provides a previous frame.
  if (AFrame->buf[0] && FPrevRef && av_frame_ref(FPrevRef.get(), AFrame) >= 0) {
    FPrevPlane = FPrevRef->data[0];
    FPrevStride = FPrevRef->linesize[0];
  } else {
    copied = static_cast<uint64_t>(total) * 2;
    if (FPrevY.size() != total) FPrevY.resize(total);
    const ptrdiff_t stride = AFrame->linesize[0];
    if (stride == FFrameWidth) {
      std::memcpy(FPrevY.data(), AFrame->data[0], total);
    } else {
      const uint8_t* src = AFrame->data[0];
      uint8_t* dst = FPrevY.data();
      // Copying by rows drops the padding and, with a negative stride, still stores the picture
      // top to bottom.
      for (int32_t y = 0; y < FFrameHeight; ++y) std::memcpy(dst + y * w, src + y * stride, w);
    }
    FPrevPlane = FPrevY.data();
    FPrevStride = FFrameWidth;
  }
  // A reference moves no picture bytes; a copy reads and writes each once.
  if (FProfiler) FProfiler->StopStage(mpsFramePreprocessing, copied);
  FHasPrevFrame = true;
}

TQZMotionCoreStats TQZMotionDetectionCore::AnalyzeFrame(const AVFrame* AFrame) {
  TQZMotionCoreStats stats;
  if (!AFrame || !AFrame->data[0] || FFrameWidth <= 0 || FFrameHeight <= 0) return stats;
  // A rejected frame changes neither the cells nor the stored picture, so the next accepted frame
  // is compared with the last accepted one.
  if (!AcceptsFrame(AFrame)) return stats;
  const int32_t width = FFrameWidth;
  const int32_t height = FFrameHeight;
  if (!FHasPrevFrame) {
    StorePreviousFrame(AFrame);
    return stats;
  }

  stats.ValidFrame = true;
  stats.TotalCells = FCols * FRows;
  const TQZMotionBackend backend = EffectiveBackend();
  TMotionProfiler* prof = FProfiler;
  double scoreSum = 0;

  // Which cells to compare: masked ones are counted and stilled, empty ones
  // (a grid finer than the picture) left alone.
  FRowY.resize(static_cast<size_t>(FRows) + 1);
  // Shared edges tile the height without gaps or overlaps, and rounding only varies the cell
  // heights: 100 pixel rows in 9 grid rows give 0, 11, 22 and so on to 88, 100, the last being 12
  // high. The 64-bit product avoids overflow.
  for (int32_t r = 0; r <= FRows; ++r)
    FRowY[static_cast<size_t>(r)] = static_cast<int32_t>(static_cast<int64_t>(r) * height / FRows);
  FSpans.clear();
  FRowFirstSpan.assign(static_cast<size_t>(FRows) + 1, 0);
  uint64_t compareBytes = 0;
  // Stages are timed per pass, not per cell: two clock reads per cell cost
  // more than the work they would time. Calls still count the cells.
  if (prof) prof->StartStage(mpsMaskProcessing);
  for (int32_t r = 0; r < FRows; ++r) {
    const int32_t cellH = FRowY[static_cast<size_t>(r) + 1] - FRowY[static_cast<size_t>(r)];
    // Recorded for every grid row, even one that adds no span, so that its start equals the next
    // row's start and the pass skips it.
    FRowFirstSpan[static_cast<size_t>(r)] = FSpans.size();
    for (int32_t c = 0; c < FCols; ++c) {
      const int32_t index = c + r * FCols;
      TQZMotionCoreCell& cell = FCells[static_cast<size_t>(index)];
      if (cell.MaskState == mcmDisabled) {
        stats.MaskedCells++;
        cell.Active = false;
      } else {
        const int32_t x0 = static_cast<int32_t>(static_cast<int64_t>(c) * width / FCols);
        const int32_t cellW = static_cast<int32_t>(static_cast<int64_t>(c + 1) * width / FCols) - x0;
        if (cellW > 0 && cellH > 0) {
          FSpans.push_back(TQZCellSpan{index, x0, cellW});
          // Doubled because both pictures are read.
          compareBytes += static_cast<uint64_t>(cellW) * static_cast<uint64_t>(cellH) * 2;
        }
      }
    }
  }
  FRowFirstSpan[static_cast<size_t>(FRows)] = FSpans.size();
  if (prof) prof->StopStage(mpsMaskProcessing, 0, static_cast<int64_t>(FRows) * FCols);

  // Indexed by cell, not by span, and zeroed for each frame because the pass adds to what is
  // there.
  FEnergies.assign(FCells.size(), 0);
  if (prof) prof->StartStage(mpsMotionCompare);
  const uint8_t* cur0 = AFrame->data[0];
  const ptrdiff_t curStride = AFrame->linesize[0];
  const uint8_t* prev0 = FPrevPlane;
  const ptrdiff_t prevStride = FPrevStride;
  uint32_t* energies = FEnergies.data();
  auto pass = [&](auto kernel) {
    RowOrderEnergies(cur0, curStride, prev0, prevStride, FRowY, FSpans, FRowFirstSpan, energies, kernel);
  };
  TNativeRowSsd native = nullptr;
  if (backend == mbNativeSSE2) native = NativeRowKernel(1);
  if (backend == mbNativeAVX2) native = NativeRowKernel(2);
  // A null kernel, whether none was asked for or none was returned, leads to the scalar branches;
  // a native request that cannot be met ends in the last one.
  if (native)
    pass(native);
  else if (backend == mbScalarReference)
    pass(ReferenceRowSSD);
  else if (backend == mbSSE41)
    pass(ScalarSSD);
  else
    pass(ScalarSSDUnrolled);
  if (prof) prof->StopStage(mpsMotionCompare, compareBytes, static_cast<int64_t>(FSpans.size()));

  if (prof) prof->StartStage(mpsThresholdProcessing);
  for (const TQZCellSpan& span : FSpans) {
    // Cell indices are row-major, so the division gives the grid row and hence the height that
    // turns the summed energy into a per-pixel one.
    const int32_t r = span.Index / FCols;
    const int32_t cellH = FRowY[static_cast<size_t>(r) + 1] - FRowY[static_cast<size_t>(r)];
    if (UpdateCell(span.Index, energies[span.Index], cellH)) {
      stats.ActiveCells++;
      scoreSum += FCells[static_cast<size_t>(span.Index)].EnergyAvg;
    }
  }
  if (prof) prof->StopStage(mpsThresholdProcessing, 0, static_cast<int64_t>(FSpans.size()));

  if (prof) prof->StartStage(mpsObjectRegionDetection);
  // Masked cells stay in the divisor: on a 16 x 9 grid 36 active cells are 25 percent, and with 72
  // cells masked the area cannot exceed 50. The score averages over active cells only, so a small
  // strong movement is not diluted by a still picture.
  stats.AreaPercent = ActiveCellPercent(stats.ActiveCells, stats.TotalCells);
  if (stats.ActiveCells > 0) stats.MotionScore = scoreSum / stats.ActiveCells;
  // The minimum of 1 keeps a setting of 0 or less from reporting motion with no active cell.
  stats.HasMotion = stats.ActiveCells >= std::max(FMinActiveCells, 1);
  if (prof) prof->StopStage(mpsObjectRegionDetection, 0);

  // Must follow the comparison, since it releases or overwrites the plane that FPrevPlane pointed
  // to.
  StorePreviousFrame(AFrame);
  if (prof) prof->CountFrame();
  return stats;
}

// The clamp keeps the result within 0 to 100 even for a count outside the grid.
double ActiveCellPercent(int32_t ACount, int32_t ATotal) {
  if (ATotal <= 0) return 0;
  return static_cast<double>(std::clamp(ACount, 0, ATotal)) * 100.0 / static_cast<double>(ATotal);
}

// For a native request the text tells whether that kernel can run here; for mbAuto it follows the
// same codes as EffectiveBackend, 1 for SSE2 and 2 for AVX2.
std::string MotionBackendName(TQZMotionBackend ABackend) {
  switch (ABackend) {
    case mbAuto:
      if (NativeKernelsAvailable()) {
        if (NativeBestBackend() == 1) return "Native SSE2";
        if (NativeBestBackend() == 2) return "Native AVX2";
      }
      return "Scalar optimized (Linux64)";
    case mbScalarReference:
      return "Scalar reference";
    case mbScalarOptimized:
      return "Scalar optimized";
    case mbSSE41:
      return "SSE4.1 requested, scalar fallback";
    case mbNativeSSE2:
      return NativeBackendUsable(1) ? "Native SSE2" : "Native SSE2 requested, scalar fallback";
    case mbNativeAVX2:
      return NativeBackendUsable(2) ? "Native AVX2" : "Native AVX2 requested, scalar fallback";
  }
  return "Unknown";
}

bool SelfTestMotionBackends() {
  // Lengths just below, at and above 8 and 16 exercise the block and tail handling; 0 checks that
  // null pointers with no bytes give 0.
  static constexpr int32_t kLengths[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 63, 640, 1920, 3840};
  for (int32_t len : kLengths) {
    std::vector<uint8_t> a(static_cast<size_t>(len)), b(static_cast<size_t>(len));
    for (int32_t p = 0; p < 8; ++p) {
      for (int32_t i = 0; i < len; ++i) {
        // The integer divisions break up the regular steps. For i = 3 and p = 1 the bytes are 131
        // and 76, adding 55 squared, 3025.
        a[static_cast<size_t>(i)] = static_cast<uint8_t>((37 * i + 19 * p + i / 3) % 256);
        b[static_cast<size_t>(i)] = static_cast<uint8_t>((11 * i + 43 * p + i / 5) % 256);
      }
      const uint8_t* pa = len > 0 ? a.data() : nullptr;
      const uint8_t* pb = len > 0 ? b.data() : nullptr;
      uint32_t reference = 0;
      for (int32_t i = 0; i < len; ++i) {
        const int32_t d = static_cast<int32_t>(pa[i]) - static_cast<int32_t>(pb[i]);
        reference += static_cast<uint32_t>(d * d);
      }
      if (ScalarSSDUnrolled(pa, pb, len) != reference) return false;
      for (int32_t code : {1, 2}) {
        // A kernel this machine cannot run is skipped, not failed, but a usable one that declines
        // the call counts as a failure.
        if (!NativeBackendUsable(code)) continue;
        uint32_t sum = 0;
        if (!NativeSSD(pa, pb, len, code, sum) || sum != reference) return false;
      }
    }
  }
  return true;
}
