/*
 * Puts the image preprocessor through four small conversions with known answers and stops at the
 * first wrong one. The command-line entry calls RunFFmpegPreprocessSelfTests, where
 * RunCatchingFailure turns a failed Check into the report text. The steps share one workspace and
 * one spec, so their order counts: step 2 needs the scaling context step 1 left behind, and step 4
 * keeps the 2 x 2 stretched NCHW spec of step 3 and changes only its channel order.
 */
#include "diagnostics/FFmpegPreprocessTests.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <array>
#include <cmath>
#include <vector>

#include "ai/FFmpegImagePreprocessor.h"
#include "diagnostics/DiagnosticFrame.h"

namespace {

constexpr int32_t kPassExitCode = 0;
constexpr int32_t kFailExitCode = 12;

// The tensor value at AIndex, widened to double, equals AExpected within
// ATolerance; an index past the tensor never does.
bool TensorNear(const TFFmpegImagePreprocessWorkspace& AWorkspace, std::size_t AIndex, double AExpected,
                double ATolerance) {
  const auto& tensor = AWorkspace.Tensor();
  if (AIndex >= tensor.size()) return false;
  return std::fabs(static_cast<double>(tensor[AIndex]) - AExpected) <= ATolerance;
}

double TensorAt(const TFFmpegImagePreprocessWorkspace& AWorkspace, std::size_t AIndex) {
  const auto& tensor = AWorkspace.Tensor();
  // NaN makes the range checks of step 4 false, so a tensor that is too short fails there instead
  // of being read past its end.
  return AIndex < tensor.size() ? static_cast<double>(tensor[AIndex]) : std::nan("");
}

void RunSteps() {
  TFFmpegImagePreprocessWorkspace workspace;
  TLetterboxInfo letterbox;
  TPreprocessProfile profile;
  std::string error;

  // Image A: 4 x 2 blue-green-red, two coloured pixels on the first row.
  std::array<uint8_t, 56> imageA{};
  const uint8_t firstBytes[] = {10, 20, 30, 40, 50, 60};
  std::copy(std::begin(firstBytes), std::end(firstBytes), imageA.begin());

  TImagePreprocessSpec spec = TImagePreprocessSpec::Default();
  spec.InputWidth = 4;
  spec.InputHeight = 4;
  spec.Layout = otlNHWC;
  spec.ChannelOrder = icoRGB;
  spec.ChannelScale = {1.0f / 255.0f, 1.0f / 255.0f, 1.0f / 255.0f};

  // Step 1: letterbox geometry, channel order and the padding value.
  error.clear();
  Check(PreprocessPackedRegion(imageA.data(), 4, 2, 12, 0, 0, 4, 2, icoBGR, spec, &workspace, letterbox, profile,
                               error),
        "BGR24 synthetic preprocessing failed: " + error);
  // The 4 x 2 image already fits the width of 4, so it keeps its size and two rows stay free. A
  // centred picture would have PadY 1; 0 means it sits at the top.
  Check(letterbox.ResizedWidth == 4 && letterbox.ResizedHeight == 2 && std::nearbyint(letterbox.PadY) == 0,
        "Top-left letterbox geometry is incorrect.");
  // The first pixel is stored blue 10, green 20, red 30. In RGB order, scaled by 1/255, it reads
  // 30/255 = 0.1176, 20/255 = 0.0784 and 10/255 = 0.0392.
  Check(TensorNear(workspace, 0, 0.11764705882352941, 0.001) && TensorNear(workspace, 1, 0.0784313725490196, 0.001) &&
            TensorNear(workspace, 2, 0.0392156862745098, 0.001),
        "BGR24 to NHWC/RGB channel conversion is incorrect.");
  // Index 36 is row 3, column 0, channel 0 (3 rows x 4 pixels x 3 channels), below the two picture
  // rows. The expected padding is 114/255 = 0.4471.
  Check(TensorNear(workspace, 36, 0.4470588235294118, 0.001), "Letterbox padding value is incorrect.");
  Check(!profile.TensorLooksLikePadding, "BGR24 synthetic tensor was reported as padding-only.");

  // Step 2: an identical conversion keeps the scaling context.
  error.clear();
  Check(PreprocessPackedRegion(imageA.data(), 4, 2, 12, 0, 0, 4, 2, icoBGR, spec, &workspace, letterbox, profile,
                               error),
        "Cached-context preprocessing failed: " + error);
  Check(profile.SwsContextReused, "Identical packed conversion did not reuse SwsContext.");

  // Step 3: image B stored bottom-up, read from its upper row with a
  // negative stride.
  std::array<uint8_t, 44> imageB{};
  const uint8_t rows[] = {40, 50, 60, 41, 51, 61, 10, 20, 30, 11, 21, 31};
  std::copy(std::begin(rows), std::end(rows), imageB.begin());
  // Starting again from the defaults drops the 1/255 scale of step 1, so the values expected below
  // are plain bytes.
  spec = TImagePreprocessSpec::Default();
  spec.InputWidth = 2;
  spec.InputHeight = 2;
  spec.Layout = otlNCHW;
  spec.ChannelOrder = icoBGR;
  spec.ResizePolicy = irpStretch;
  error.clear();
  Check(ComputeLetterboxInfo(2, 2, spec, letterbox, error), "Negative-stride geometry failed: " + error);
  error.clear();
  // The upper row starts at byte 6, and the stride of -6 leads from there back to the lower row at
  // byte 0.
  Check(PreprocessPackedImage(imageB.data() + 6, 2, 2, -6, icoBGR, spec, letterbox, &workspace, profile, error),
        "Negative-stride tensor packing failed: " + error);
  // A 2 x 2 NCHW plane holds 4 values, so indexes 0, 4 and 8 are the blue, green and red of the
  // top-left pixel.
  Check(TensorNear(workspace, 0, 10, 0.01) && TensorNear(workspace, 4, 20, 0.01) && TensorNear(workspace, 8, 30, 0.01),
        "Negative-stride row/channel order is incorrect.");

  // Step 4: a neutral grey planar YUV 4:2:0 frame.
  spec.ChannelOrder = icoRGB;
  std::vector<uint8_t> luma(1088, 100);
  std::vector<uint8_t> chromaU(320, 128);
  std::vector<uint8_t> chromaV(320, 128);
  // The frame only borrows the three vectors, which must outlive the call; nothing here is
  // reference-counted or freed.
  AVFrame frame{};
  frame.width = 32;
  frame.height = 32;
  frame.format = AV_PIX_FMT_YUV420P;
  frame.data[0] = luma.data();
  frame.data[1] = chromaU.data();
  frame.data[2] = chromaV.data();
  frame.linesize[0] = 32;
  frame.linesize[1] = 16;
  frame.linesize[2] = 16;
  error.clear();
  Check(PreprocessFFmpegFrame(&frame, spec, &workspace, letterbox, profile, error),
        "YUV420P synthetic preprocessing failed: " + error);
  const double v0 = TensorAt(workspace, 0);
  const double v1 = TensorAt(workspace, 1);
  const double v2 = TensorAt(workspace, 2);
  // Luma 100 with neutral chroma gives about 98 when read as limited range, (100 - 16) x 255/219,
  // and 100 as full range; the bounds admit both.
  Check(v0 > 80 && v0 < 120 && std::fabs(v0 - v1) < 3 && std::fabs(v1 - v2) < 3,
        "YUV420P neutral-gray conversion is incorrect.");
  Check(profile.ContentLuma > 80 && profile.ContentLuma < 120, "YUV420P content-luma telemetry is incorrect.");
}

}  // namespace

bool RunFFmpegPreprocessSelfTests(std::string& AReport) {
  AReport.clear();
  if (!RunCatchingFailure(RunSteps, AReport)) return false;
  AReport = "FFmpeg image preprocessing synthetic tests passed.";
  return true;
}

bool RunFFmpegPreprocessTestsCommandLine() {
  if (!HasSwitch("--ffmpeg-preprocess-tests")) return false;
  std::string report;
  const bool passed = RunFFmpegPreprocessSelfTests(report);
  SetExitCode(passed ? kPassExitCode : kFailExitCode);
  WriteReportMessage(DiagnosticReportPath("FFmpegPreprocessTests"), report);
  return true;
}
