#pragma once
// TQZMotionDetectionCore: decides, frame by frame, which cells of a grid laid
// over the picture are moving. Each analysed frame's luma plane is compared
// with a packed copy of the previous analysed frame; every cell's sum of
// squared differences becomes a per-pixel energy with a running average and
// a noise floor learnt while the cell is quiet.
#include <cstdint>
#include <string>
#include <vector>

#include "media/FFmpegHandles.h"

class TMotionProfiler;

// Same ordinals as the motion mask text: 0 normal, 1 half, 2 ignored.
enum TQZMotionCoreCellMask : uint8_t { mcmNone, mcmHalf, mcmDisabled };

enum TQZMotionBackend : int32_t {
  mbAuto,
  mbScalarReference,
  mbScalarOptimized,
  mbSSE41,
  mbNativeSSE2,
  mbNativeAVX2,
};

struct TQZMotionCoreStats {
  bool ValidFrame = false;
  bool HasMotion = false;
  int32_t ActiveCells = 0;
  int32_t TotalCells = 0;
  int32_t MaskedCells = 0;
  double MotionScore = 0;
  double AreaPercent = 0;
};

struct TQZMotionCoreCell {
  bool Enabled = false;
  TQZMotionCoreCellMask MaskState = mcmNone;
  bool Active = false;
  uint32_t LastEnergy = 0;
  uint32_t EnergyAvg = 0;
  uint32_t NoiseFloor = 0;
};

// One cell to compare: where its energy goes and which bytes of each of
// its pixel rows it covers.
struct TQZCellSpan {
  int32_t Index = 0;
  int32_t X0 = 0;
  int32_t Width = 0;
};

class TQZMotionDetectionCore {
 public:
  TQZMotionDetectionCore(int32_t ACols, int32_t ARows);

  int32_t Cols() const { return FCols; }
  int32_t Rows() const { return FRows; }
  int32_t FrameWidth() const { return FFrameWidth; }
  int32_t FrameHeight() const { return FFrameHeight; }

  int32_t GlobalSensitivity() const { return FGlobalSensitivity; }
  void SetGlobalSensitivity(int32_t AValue) { FGlobalSensitivity = AValue; }
  int32_t MinActiveCells() const { return FMinActiveCells; }
  void SetMinActiveCells(int32_t AValue) { FMinActiveCells = AValue; }
  TQZMotionBackend MotionBackend() const { return FMotionBackend; }
  void SetMotionBackend(TQZMotionBackend AValue) { FMotionBackend = AValue; }
  // There is no SSE4.1 kernel: always False. True asks for the automatic
  // choice; False turns an SSE4.1 request into the unrolled scalar kernel.
  bool UseSSE41() const { return false; }
  void SetUseSSE41(bool AValue);
  // Optional stage timer; not owned, may be null.
  TMotionProfiler* Profiler() const { return FProfiler; }
  void SetProfiler(TMotionProfiler* AValue) { FProfiler = AValue; }

  // Luma size of the frames to come (negative counts as 0); forgets the
  // previous frame, keeps the cells.
  void SetSize(int32_t AWidth, int32_t AHeight);
  // A new grid (values below 1 count as 1): every cell cleared and unmasked.
  void SetGrid(int32_t ACols, int32_t ARows);
  // Forgets the previous frame and every cell's energies and activity; the
  // mask stays.
  void Reset();
  void ClearMask();
  void SetCellMask(int32_t ACol, int32_t ARow, TQZMotionCoreCellMask AMaskState);
  int32_t MaskedCellCount() const;
  // A copy of the cell; a zeroed cell for an index outside the grid.
  TQZMotionCoreCell GetCell(int32_t AIndex) const;

  // Compares the frame with the previous one and updates every cell. Only
  // frames at least as large as SetSize's size whose plane 0 is 8-bit luma
  // (planar YUV, NV12/NV21, GRAY8) are read; any other frame is invalid and
  // gives an all-zero result without being touched.
  // A frame with reference-counted buffers is kept by reference as the
  // next frame's previous one, so its owner must follow FFmpeg's rule and
  // not write into a buffer that is still referenced (av_frame_make_writable).
  TQZMotionCoreStats AnalyzeFrame(const AVFrame* AFrame);

  // Whether the core can read plane 0 of the frame as luma of its size.
  bool AcceptsFrame(const AVFrame* AFrame) const;

 private:
  TQZMotionBackend EffectiveBackend() const;
  bool UpdateCell(int32_t AIndex, uint32_t AEnergy, int32_t ACellHeight);
  void StorePreviousFrame(const AVFrame* AFrame);
  void ForgetPreviousFrame();

  // Scratch of AnalyzeFrame, kept to spare allocations per frame: pixel
  // rows where each grid row starts (and the end), the cells to compare in
  // grid-row order with where each grid row's cells begin, and the energies.
  std::vector<int32_t> FRowY;
  std::vector<TQZCellSpan> FSpans;
  std::vector<size_t> FRowFirstSpan;
  std::vector<uint32_t> FEnergies;

  int32_t FCols = 1;
  int32_t FRows = 1;
  int32_t FFrameWidth = 0;
  int32_t FFrameHeight = 0;
  // The previous analysed frame's luma: a reference to that frame when its
  // buffers are reference-counted, else a packed copy in FPrevY.
  std::vector<uint8_t> FPrevY;
  crn::av::FramePtr FPrevRef;
  const uint8_t* FPrevPlane = nullptr;
  ptrdiff_t FPrevStride = 0;
  bool FHasPrevFrame = false;
  std::vector<TQZMotionCoreCell> FCells;
  int32_t FGlobalSensitivity = 40;
  int32_t FMinActiveCells = 1;
  TQZMotionBackend FMotionBackend = mbAuto;
  TMotionProfiler* FProfiler = nullptr;
};

// Clamp(ACount, 0, ATotal) x 100 / ATotal; 0 when ATotal <= 0.
double ActiveCellPercent(int32_t ACount, int32_t ATotal);
// The text the scan log shows for a requested back-end.
std::string MotionBackendName(TQZMotionBackend ABackend);
// Cross-checks the row kernels (unrolled scalar and every usable native
// one) against the plain loop on fixed patterns.
bool SelfTestMotionBackends();

// Row kernels: sum of (a[i] - b[i])^2, wrapping in 32 bits; 0 for ACount <= 0.
uint32_t ScalarSSD(const uint8_t* A, const uint8_t* B, int32_t ACount);
uint32_t ScalarSSDUnrolled(const uint8_t* A, const uint8_t* B, int32_t ACount);
