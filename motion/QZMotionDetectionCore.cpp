#include "motion/QZMotionDetectionCore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "motion/Blockdelta64.h"
#include "motion/LumaFrame.h"
#include "motion/MotionProfiler.h"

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

// Per-row scalar cell energy: the wrapping sum of (row SSD div width).
template <typename RowKernel>
uint32_t ScalarCellEnergy(const uint8_t* cur, ptrdiff_t curStride, const uint8_t* prev, ptrdiff_t prevStride,
                          int32_t width, int32_t height, RowKernel kernel) {
  uint32_t energy = 0;
  const uint32_t w = static_cast<uint32_t>(width);
  for (int32_t y = 0; y < height; ++y) {
    energy += kernel(cur + y * curStride, prev + y * prevStride, width) / w;
  }
  return energy;
}

}  // namespace

TQZMotionDetectionCore::TQZMotionDetectionCore(int32_t ACols, int32_t ARows) { SetGrid(ACols, ARows); }

void TQZMotionDetectionCore::SetUseSSE41(bool AValue) {
  if (AValue)
    FMotionBackend = mbAuto;
  else if (FMotionBackend == mbSSE41)
    FMotionBackend = mbScalarOptimized;
}

void TQZMotionDetectionCore::SetSize(int32_t AWidth, int32_t AHeight) {
  FFrameWidth = std::max(AWidth, 0);
  FFrameHeight = std::max(AHeight, 0);
  FPrevY.assign(static_cast<size_t>(FFrameWidth) * static_cast<size_t>(FFrameHeight), 0);
  FHasPrevFrame = false;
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
  fresh.Enabled = true;
  FCells.assign(static_cast<size_t>(FCols) * static_cast<size_t>(FRows), fresh);
  Reset();
}

void TQZMotionDetectionCore::Reset() {
  FHasPrevFrame = false;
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

void TQZMotionDetectionCore::SetCellMask(int32_t ACol, int32_t ARow, TQZMotionCoreCellMask AMaskState) {
  if (ACol < 0 || ACol >= FCols || ARow < 0 || ARow >= FRows) return;
  TQZMotionCoreCell& c = FCells[static_cast<size_t>(ACol) + static_cast<size_t>(ARow) * FCols];
  c.MaskState = AMaskState;
  if (AMaskState == mcmDisabled) c.Active = false;
}

int32_t TQZMotionDetectionCore::MaskedCellCount() const {
  return static_cast<int32_t>(
      std::count_if(FCells.begin(), FCells.end(), [](const TQZMotionCoreCell& c) { return c.MaskState == mcmDisabled; }));
}

TQZMotionCoreCell TQZMotionDetectionCore::GetCell(int32_t AIndex) const {
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FCells.size()) return TQZMotionCoreCell{};
  return FCells[static_cast<size_t>(AIndex)];
}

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
  if (std::abs(static_cast<int64_t>(AFrame->linesize[0])) < FFrameWidth) return false;
  return IsEightBitLumaFormat(AFrame->format);
}

bool TQZMotionDetectionCore::UpdateCell(int32_t AIndex, uint32_t AEnergy, int32_t ACellHeight) {
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FCells.size()) return false;
  TQZMotionCoreCell& c = FCells[static_cast<size_t>(AIndex)];
  if (!c.Enabled || c.MaskState == mcmDisabled) {
    c.Active = false;
    return false;
  }
  int32_t s = std::clamp(FGlobalSensitivity, 1, 100);
  if (c.MaskState == mcmHalf) s = std::max(s / 2, 1);
  const uint32_t h = static_cast<uint32_t>(std::max(ACellHeight, 1));
  c.LastEnergy = AEnergy / h;
  c.EnergyAvg = (c.EnergyAvg * 3u + c.LastEnergy) >> 2;
  if (!c.Active) c.NoiseFloor = (c.NoiseFloor * 7u + c.EnergyAvg) >> 3;
  c.Active = c.EnergyAvg > c.NoiseFloor + (static_cast<uint32_t>(101 - s) >> 1);
  return c.Active;
}

void TQZMotionDetectionCore::StorePreviousFrame(const AVFrame* AFrame) {
  if (!AFrame || !AFrame->data[0] || FFrameWidth <= 0 || FFrameHeight <= 0) return;
  const size_t w = static_cast<size_t>(FFrameWidth);
  const size_t total = w * static_cast<size_t>(FFrameHeight);
  if (FPrevY.size() != total) FPrevY.resize(total);
  if (FProfiler) FProfiler->StartStage(mpsFramePreprocessing);
  const ptrdiff_t stride = AFrame->linesize[0];
  if (stride == FFrameWidth) {
    std::memcpy(FPrevY.data(), AFrame->data[0], total);
  } else {
    const uint8_t* src = AFrame->data[0];
    uint8_t* dst = FPrevY.data();
    for (int32_t y = 0; y < FFrameHeight; ++y) std::memcpy(dst + y * w, src + y * stride, w);
  }
  if (FProfiler) FProfiler->StopStage(mpsFramePreprocessing, static_cast<uint64_t>(total) * 2);
  FHasPrevFrame = true;
}

TQZMotionCoreStats TQZMotionDetectionCore::AnalyzeFrame(const AVFrame* AFrame) {
  TQZMotionCoreStats stats;
  if (!AFrame || !AFrame->data[0] || FFrameWidth <= 0 || FFrameHeight <= 0) return stats;
  if (!AcceptsFrame(AFrame)) return stats;
  const int32_t width = FFrameWidth;
  const int32_t height = FFrameHeight;
  if (FPrevY.size() != static_cast<size_t>(width) * static_cast<size_t>(height))
    FPrevY.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  if (!FHasPrevFrame) {
    StorePreviousFrame(AFrame);
    return stats;
  }

  stats.ValidFrame = true;
  stats.TotalCells = FCols * FRows;
  const TQZMotionBackend backend = EffectiveBackend();
  const int32_t nativeCode = backend == mbNativeSSE2 ? 1 : backend == mbNativeAVX2 ? 2 : 0;
  TMotionProfiler* prof = FProfiler;
  double scoreSum = 0;

  const uint8_t* cur0 = AFrame->data[0];
  const ptrdiff_t curStride = AFrame->linesize[0];
  const uint8_t* prev0 = FPrevY.data();

  for (int32_t r = 0; r < FRows; ++r) {
    const int32_t y0 = static_cast<int32_t>(static_cast<int64_t>(r) * height / FRows);
    const int32_t y1 = static_cast<int32_t>(static_cast<int64_t>(r + 1) * height / FRows);
    const int32_t cellH = y1 - y0;
    for (int32_t c = 0; c < FCols; ++c) {
      if (prof) prof->StartStage(mpsMaskProcessing);
      const int32_t index = c + r * FCols;
      TQZMotionCoreCell& cell = FCells[static_cast<size_t>(index)];
      if (cell.MaskState == mcmDisabled) {
        stats.MaskedCells++;
        cell.Active = false;
        if (prof) prof->StopStage(mpsMaskProcessing, 0);
        continue;
      }
      const int32_t x0 = static_cast<int32_t>(static_cast<int64_t>(c) * width / FCols);
      const int32_t cellW = static_cast<int32_t>(static_cast<int64_t>(c + 1) * width / FCols) - x0;
      if (cellW <= 0 || cellH <= 0) {
        if (prof) prof->StopStage(mpsMaskProcessing, 0);
        continue;
      }
      if (prof) {
        prof->StopStage(mpsMaskProcessing, 0);
        prof->StartStage(mpsMotionCompare);
      }

      const uint8_t* cur = cur0 + y0 * curStride + x0;
      const uint8_t* prev = prev0 + static_cast<ptrdiff_t>(y0) * width + x0;
      uint32_t energy = 0;
      switch (backend) {
        case mbScalarReference: {
          const uint32_t w = static_cast<uint32_t>(cellW);
          for (int32_t y = 0; y < cellH; ++y) {
            const uint8_t* a = cur + y * curStride;
            const uint8_t* b = prev + static_cast<ptrdiff_t>(y) * width;
            uint32_t row = 0;
            for (int32_t x = 0; x < cellW; ++x) {
              const int32_t d = static_cast<int32_t>(a[x]) - static_cast<int32_t>(b[x]);
              row += static_cast<uint32_t>(d * d);
            }
            energy += row / w;
          }
          break;
        }
        case mbSSE41:
          energy = ScalarCellEnergy(cur, curStride, prev, width, cellW, cellH, ScalarSSD);
          break;
        case mbNativeSSE2:
        case mbNativeAVX2:
          if (NativeBlockSSD(cur, static_cast<int32_t>(curStride), prev, width, cellW, cellH, nativeCode, energy))
            break;
          [[fallthrough]];
        default:
          energy = ScalarCellEnergy(cur, curStride, prev, width, cellW, cellH, ScalarSSDUnrolled);
          break;
      }

      if (prof) {
        prof->StopStage(mpsMotionCompare, static_cast<uint64_t>(cellW) * static_cast<uint64_t>(cellH) * 2);
        prof->StartStage(mpsThresholdProcessing);
      }
      if (UpdateCell(index, energy, cellH)) {
        stats.ActiveCells++;
        scoreSum += cell.EnergyAvg;
      }
      if (prof) prof->StopStage(mpsThresholdProcessing, 0);
    }
  }

  if (prof) prof->StartStage(mpsObjectRegionDetection);
  stats.AreaPercent = ActiveCellPercent(stats.ActiveCells, stats.TotalCells);
  if (stats.ActiveCells > 0) stats.MotionScore = scoreSum / stats.ActiveCells;
  stats.HasMotion = stats.ActiveCells >= std::max(FMinActiveCells, 1);
  if (prof) prof->StopStage(mpsObjectRegionDetection, 0);

  StorePreviousFrame(AFrame);
  if (prof) prof->CountFrame();
  return stats;
}

double ActiveCellPercent(int32_t ACount, int32_t ATotal) {
  if (ATotal <= 0) return 0;
  return static_cast<double>(std::clamp(ACount, 0, ATotal)) * 100.0 / static_cast<double>(ATotal);
}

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
  static constexpr int32_t kLengths[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 63, 640, 1920, 3840};
  for (int32_t len : kLengths) {
    std::vector<uint8_t> a(static_cast<size_t>(len)), b(static_cast<size_t>(len));
    for (int32_t p = 0; p < 8; ++p) {
      for (int32_t i = 0; i < len; ++i) {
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
        if (!NativeBackendUsable(code)) continue;
        uint32_t sum = 0;
        if (!NativeSSD(pa, pb, len, code, sum) || sum != reference) return false;
      }
    }
  }
  return true;
}
