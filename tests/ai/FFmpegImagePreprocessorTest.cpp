/*
 * Checks how packed pictures and FFmpeg frames become model input tensors: the letterbox geometry,
 * the resize and colour conversion by swscale, the placement between padding, and the statistics
 * gathered along the way. PreprocessPackedRegion and PreprocessFFmpegFrame run the whole path and
 * report the geometry they used, while PreprocessPackedImage starts from an already resized
 * picture and a given geometry. They write into a workspace that keeps its buffers and scaling
 * context between calls, so the order of calls matters within several tests. Where no resizing
 * happens the expected values are exact; elsewhere they are bounds or are recomputed from the
 * tensor.
 */
#include "ai/FFmpegImagePreprocessor.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "media/FFmpegHandles.h"

namespace {

// Each tensor value is byte x scale + bias. With the default 1 and 0 the tensor holds the plain
// byte values, which lets tests compare it with the source directly. Fields not set here, the
// padding colour among them, keep their values from Default.
TImagePreprocessSpec Spec(int32_t w, int32_t h, TOnnxTensorLayout layout, TImageChannelOrder order,
                          TImageResizePolicy policy, float scale = 1.0f, float bias = 0.0f) {
  auto spec = TImagePreprocessSpec::Default();
  spec.InputWidth = w;
  spec.InputHeight = h;
  spec.Layout = layout;
  spec.ChannelOrder = order;
  spec.ResizePolicy = policy;
  spec.ChannelScale = {scale, scale, scale};
  spec.ChannelBias = {bias, bias, bias};
  return spec;
}

// Size and format must be set before av_frame_get_buffer, which derives the planes from them. Rows
// may be longer than their pixels because of the alignment, so callers must step by linesize. The
// pixels are not initialised.
crn::av::FramePtr MakeFrame(int w, int h, AVPixelFormat format) {
  auto frame = crn::av::MakeFrame();
  frame->width = w;
  frame->height = h;
  frame->format = format;
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 32), 0);
  return frame;
}

// Tensor element of channel c at (x, y).
float At(const TSingleArray& t, const TImagePreprocessSpec& spec, int c, int x, int y) {
  const int64_t W = spec.InputWidth, H = spec.InputHeight;
  // For a 5 x 4 tensor, channel 1 at (1, 1) is element 1 x 20 + 1 x 5 + 1 = 26 in NCHW and (5 + 1)
  // x 3 + 1 = 19 in NHWC.
  return spec.Layout == otlNCHW ? t[c * W * H + y * W + x] : t[(y * W + x) * 3 + c];
}

}  // namespace

TEST(ComputeLetterboxInfo, Geometry) {
  struct Case {
    int32_t w, h, W, H;
    TImageResizePolicy policy;
    float scale, scaleX, scaleY, padX, padY;
    int32_t resizedW, resizedH;
  };
  // Letterboxing uses the smaller of W / w and H / h. For 1920 x 1080 into 640 x 640 that is 1/3,
  // giving 640 x 360, and centering splits the 280 spare rows into 140 on top. In the 1 x 2000
  // case the width 0.32 would round to 0 and is raised to 1, and the spare 639 columns give a left
  // pad of 319, rounded down. Stretching keeps a separate factor for each axis.
  const Case cases[] = {
      {1920, 1080, 640, 640, irpLetterboxTopLeft, 1.0f / 3, 1.0f / 3, 1.0f / 3, 0, 0, 640, 360},
      {1920, 1080, 640, 640, irpLetterboxCentered, 1.0f / 3, 1.0f / 3, 1.0f / 3, 0, 140, 640, 360},
      {1080, 1920, 640, 640, irpLetterboxCentered, 1.0f / 3, 1.0f / 3, 1.0f / 3, 140, 0, 360, 640},
      {1920, 1080, 640, 640, irpStretch, 1.0f / 3, 1.0f / 3, 640.0f / 1080, 0, 0, 640, 640},
      {1, 2000, 640, 640, irpLetterboxCentered, 0.32f, 0.32f, 0.32f, 319, 0, 1, 640},
      {100, 50, 320, 256, irpLetterboxCentered, 3.2f, 3.2f, 3.2f, 0, 48, 320, 160},
      // 5 x 0.5 = 2.5 rounds to the even 2.
      {5, 10, 4, 5, irpLetterboxCentered, 0.5f, 0.5f, 0.5f, 1, 0, 2, 5},
  };
  for (const auto& c : cases) {
    TLetterboxInfo lb;
    std::string error;
    ASSERT_TRUE(ComputeLetterboxInfo(c.w, c.h, Spec(c.W, c.H, otlNCHW, icoBGR, c.policy), lb, error)) << error;
    const std::string label = std::to_string(c.w) + "x" + std::to_string(c.h) + " " + ImageResizePolicyToText(c.policy);
    EXPECT_EQ(lb.OriginalWidth, c.w) << label;
    EXPECT_EQ(lb.OriginalHeight, c.h) << label;
    EXPECT_EQ(lb.InputWidth, c.W) << label;
    EXPECT_EQ(lb.InputHeight, c.H) << label;
    EXPECT_FLOAT_EQ(lb.Scale, c.scale) << label;
    EXPECT_FLOAT_EQ(lb.ScaleX, c.scaleX) << label;
    EXPECT_FLOAT_EQ(lb.ScaleY, c.scaleY) << label;
    EXPECT_EQ(lb.PadX, c.padX) << label;
    EXPECT_EQ(lb.PadY, c.padY) << label;
    EXPECT_EQ(lb.ResizedWidth, c.resizedW) << label;
    EXPECT_EQ(lb.ResizedHeight, c.resizedH) << label;
  }

  TLetterboxInfo lb;
  std::string error;
  EXPECT_FALSE(ComputeLetterboxInfo(0, 5, TImagePreprocessSpec::Default(), lb, error));
  EXPECT_EQ(error, "Invalid source dimensions 0x5.");
  auto bad = TImagePreprocessSpec::Default();
  bad.Layout = otlUnknown;
  EXPECT_FALSE(ComputeLetterboxInfo(10, 5, bad, lb, error));
  EXPECT_EQ(error, "Image tensor layout must be NCHW or NHWC.");
  // The rejected 10 x 5 call leaves no partial geometry behind.
  EXPECT_EQ(lb.OriginalWidth, 0);
}

TEST(FFmpegImagePreprocessor, PackedRegionIntoNhwcRgb) {
  // 4 x 2 BGR picture, first pixel blue 10, green 20, red 30.
  std::vector<uint8_t> bgr(12 * 2);
  // Gives the bytes 40 to 63, so no pixel can equal the padding value 114 and all 8 count as
  // different from it.
  for (size_t i = 0; i < bgr.size(); ++i) bgr[i] = static_cast<uint8_t>(40 + i);
  bgr[0] = 10;
  bgr[1] = 20;
  bgr[2] = 30;
  const auto spec = Spec(4, 4, otlNHWC, icoRGB, irpLetterboxTopLeft, 1.0f / 255.0f);
  TFFmpegImagePreprocessWorkspace ws;
  TLetterboxInfo lb;
  TPreprocessProfile profile;
  std::string error;
  ASSERT_TRUE(PreprocessPackedRegion(bgr.data(), 4, 2, 12, 0, 0, 4, 2, icoBGR, spec, &ws, lb, profile, error))
      << error;
  EXPECT_EQ(lb.ResizedWidth, 4);
  EXPECT_EQ(lb.ResizedHeight, 2);
  EXPECT_EQ(lb.PadX, 0.0f);
  EXPECT_EQ(lb.PadY, 0.0f);
  const auto& t = ws.Tensor();
  // 4 x 4 pixels with 3 channels.
  ASSERT_EQ(t.size(), 48u);
  EXPECT_NEAR(t[0], 30 / 255.0, 1e-6);  // same size: swscale copies, values are exact
  EXPECT_NEAR(t[1], 20 / 255.0, 1e-6);
  EXPECT_NEAR(t[2], 10 / 255.0, 1e-6);
  // Element 36 is (3 x 4 + 0) x 3, the first pixel of row 3. The picture fills just rows 0 and 1,
  // so this is padding, scaled like any other pixel.
  EXPECT_NEAR(t[36], 114 / 255.0, 1e-6);
  EXPECT_FALSE(profile.TensorLooksLikePadding);
  EXPECT_EQ(profile.ImagePixelsWritten, 8);
  EXPECT_EQ(profile.ImagePixelsDifferentFromPadding, 8);
  EXPECT_EQ(profile.InputPixels, 16);
  EXPECT_EQ(profile.TensorFloats, 48);
  // A packed row needs 4 x 3 = 12 bytes, and the workspace rounds it up to a multiple of 32.
  EXPECT_EQ(profile.PackedStride, 32);
  EXPECT_EQ(ws.PackedStride(), 32);
  // The packed picture is already in the tensor's order; the BGR source was swapped during the
  // conversion.
  EXPECT_EQ(ws.PackedOrder(), icoRGB);
  EXPECT_TRUE(profile.SwsContextCreated);
  EXPECT_FALSE(profile.SwsContextReused);

  // Taken before the second, identical call, so equal addresses afterwards show that both buffers
  // were reused.
  const float* tensorBefore = ws.Tensor().data();
  const uint8_t* packedBefore = ws.PackedData();
  ASSERT_TRUE(PreprocessPackedRegion(bgr.data(), 4, 2, 12, 0, 0, 4, 2, icoBGR, spec, &ws, lb, profile, error));
  EXPECT_TRUE(profile.SwsContextReused);
  EXPECT_FALSE(profile.SwsContextCreated);
  EXPECT_EQ(ws.Tensor().data(), tensorBefore) << "no reallocation in the steady state";
  EXPECT_EQ(ws.PackedData(), packedBefore);

  // Another source size makes a new context.
  ASSERT_TRUE(PreprocessPackedRegion(bgr.data(), 4, 2, 12, 1, 0, 4, 2, icoBGR, spec, &ws, lb, profile, error));
  // Starting at x = 1 leaves a 3 x 2 source instead of 4 x 2, and the old context does not fit
  // that size.
  EXPECT_TRUE(profile.SwsContextCreated);
}

TEST(FFmpegImagePreprocessor, NegativeStrideReadsTopRowFirst) {
  // Rows stored bottom-up: the address of the last stored row with stride -6
  // makes that row the picture's first.
  const uint8_t storage[12] = {1, 2, 3, 4, 5, 6,  //
                               7, 8, 9, 10, 11, 12};
  const auto spec = Spec(2, 2, otlNCHW, icoBGR, irpStretch);
  TFFmpegImagePreprocessWorkspace ws;
  TLetterboxInfo lb;
  TPreprocessProfile profile;
  std::string error;
  // storage + 6 addresses the row 7 to 12, and the stride of -6 steps back to the row 1 to 6.
  ASSERT_TRUE(PreprocessPackedRegion(storage + 6, 2, 2, -6, 0, 0, 2, 2, icoBGR, spec, &ws, lb, profile, error))
      << error;
  const auto& t = ws.Tensor();
  // Each NCHW plane has 2 x 2 = 4 elements, so the first pixel's channels lie at 0, 4 and 8.
  EXPECT_EQ(t[0], 7.0f);  // blue
  EXPECT_EQ(t[4], 8.0f);  // green
  EXPECT_EQ(t[8], 9.0f);  // red
  EXPECT_EQ(t[2], 1.0f);  // second row, first pixel, blue
  // Element 11 is the red plane's last value, 8 + 3, for pixel (1, 1).
  EXPECT_EQ(t[11], 6.0f);
  EXPECT_EQ(profile.PackedStride, 32);

  // A region of a bottom-up picture: left column only, into an RGB tensor.
  ASSERT_TRUE(PreprocessPackedRegion(storage + 6, 2, 2, -6, 1, 0, 2, 2, icoBGR, Spec(1, 2, otlNCHW, icoRGB, irpStretch),
                                     &ws, lb, profile, error))
      << error;
  // The right edge is exclusive, so x from 1 to 2 selects the bytes 10 to 12 and below them 4 to
  // 6. With a tensor 1 wide and 2 high each plane has 2 elements, which puts blue at index 4.
  EXPECT_EQ(ws.Tensor()[0], 12.0f);  // red of (1, 0)
  EXPECT_EQ(ws.Tensor()[1], 6.0f);   // red of (1, 1)
  EXPECT_EQ(ws.Tensor()[4], 10.0f);  // blue of (1, 0)
}

TEST(FFmpegImagePreprocessor, FrameWithNegativeLineSize) {
  // A BGR24 frame viewed upside down through a negative line size.
  auto frame = MakeFrame(3, 2, AV_PIX_FMT_BGR24);
  // Row 0 holds 0 to 8 and row 1 holds 100 to 108, so a value tells which row it came from.
  // Stepping by linesize skips the alignment bytes after the 9 used ones.
  for (int y = 0; y < 2; ++y)
    for (int i = 0; i < 9; ++i) frame->data[0][y * frame->linesize[0] + i] = static_cast<uint8_t>(y * 100 + i);
  // The pointer moves to the last row before the line size changes sign. In the other order it
  // would point in front of the buffer.
  frame->data[0] += frame->linesize[0];
  frame->linesize[0] = -frame->linesize[0];
  const auto spec = Spec(3, 2, otlNHWC, icoBGR, irpLetterboxCentered);
  TFFmpegImagePreprocessWorkspace ws;
  TLetterboxInfo lb;
  TPreprocessProfile profile;
  std::string error;
  ASSERT_TRUE(PreprocessFFmpegFrame(frame.get(), spec, &ws, lb, profile, error)) << error;
  // The stored second row now comes first: elements 0 to 8 are 100 to 108, and element 9 starts
  // the stored first row.
  EXPECT_EQ(ws.Tensor()[0], 100.0f);
  EXPECT_EQ(ws.Tensor()[8], 108.0f);
  EXPECT_EQ(ws.Tensor()[9], 0.0f);
  // Undoes the flip; the sign changes first because the subtraction needs the positive line size.
  frame->linesize[0] = -frame->linesize[0];
  frame->data[0] -= frame->linesize[0];
}

TEST(FFmpegImagePreprocessor, YuvFrameIntoRgbTensor) {
  auto frame = MakeFrame(32, 32, AV_PIX_FMT_YUV420P);
  for (int p = 0; p < 3; ++p) {
    // 4:2:0 chroma planes have half the rows of the luma plane, so clearing 32 rows there would
    // run past their end.
    const int rows = p == 0 ? 32 : 16;
    std::memset(frame->data[p], p == 0 ? 100 : 128, size_t(frame->linesize[p]) * rows);
  }
  const auto spec = Spec(2, 2, otlNCHW, icoRGB, irpStretch);
  TFFmpegImagePreprocessWorkspace ws;
  TLetterboxInfo lb;
  TPreprocessProfile profile;
  std::string error;
  ASSERT_TRUE(PreprocessFFmpegFrame(frame.get(), spec, &ws, lb, profile, error)) << error;
  const auto& t = ws.Tensor();
  ASSERT_EQ(t.size(), 12u);
  for (int i = 0; i < 4; ++i) {
    for (int c = 0; c < 3; ++c) {
      // Luma 100 with neutral chroma is a grey. Read as limited range it becomes (100 - 16) x 255
      // / 219, about 98; read as full range it stays 100. The bounds hold for both.
      EXPECT_GE(t[c * 4 + i], 80.0f);
      EXPECT_LE(t[c * 4 + i], 120.0f);
    }
    // Elements i, 4 + i and 8 + i are red, green and blue of the same pixel. Grey means they agree
    // up to the rounding of the conversion.
    EXPECT_LT(std::abs(t[i] - t[4 + i]), 3.0f);
    EXPECT_LT(std::abs(t[i] - t[8 + i]), 3.0f);
  }
  EXPECT_GE(profile.ContentLuma, 80.0);
  EXPECT_LE(profile.ContentLuma, 120.0);
  // Stretching leaves no padding, so all 2 x 2 pixels are picture.
  EXPECT_EQ(profile.ImagePixelsWritten, 4);
  EXPECT_EQ(lb.OriginalWidth, 32);

  // Frames of one video reuse the context, odd output widths included
  // (swscale adds flags of its own for those).
  const auto odd = Spec(7, 7, otlNHWC, icoBGR, irpStretch);
  ASSERT_TRUE(PreprocessFFmpegFrame(frame.get(), odd, &ws, lb, profile, error)) << error;
  EXPECT_TRUE(profile.SwsContextCreated);
  // Read after the first 7 x 7 call, since that call needs 147 floats where the earlier tensor had
  // 12. From here on the address must stay the same.
  const float* tensor = ws.Tensor().data();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(PreprocessFFmpegFrame(frame.get(), odd, &ws, lb, profile, error)) << error;
    EXPECT_TRUE(profile.SwsContextReused);
    EXPECT_EQ(ws.Tensor().data(), tensor);
  }
}

TEST(FFmpegImagePreprocessor, ExactValuesAndStatisticsWithoutScaling) {
  // A 3 x 2 picture, centered in a 5 x 4 tensor: no resizing, exact values.
  // Pixel (1, 0) has the padding colour.
  const uint8_t bgr[2 * 9] = {0,   0,  255, 114, 114, 114, 10, 20, 30,  //
                              255, 255, 255, 1,   2,   3,   40, 50, 60};
  auto spec = Spec(5, 4, otlNCHW, icoRGB, irpLetterboxCentered);
  // Scale and bias belong to the tensor channel, not to a colour. Here channel 0 is red; in the
  // BGR part below the same 2 and -1 apply to blue.
  spec.ChannelScale = {2.0f, 0.5f, 1.0f};
  spec.ChannelBias = {-1.0f, 0.0f, 10.0f};
  TLetterboxInfo lb;
  // Set by hand, because ComputeLetterboxInfo would enlarge the picture by 5 / 3 to 5 x 3 and the
  // values would no longer be exact. The pads of 1 place it in columns 1 to 3 and rows 1 to 2.
  lb.OriginalWidth = lb.ResizedWidth = 3;
  lb.OriginalHeight = lb.ResizedHeight = 2;
  lb.InputWidth = 5;
  lb.InputHeight = 4;
  lb.Scale = lb.ScaleX = lb.ScaleY = 1.0f;
  lb.PadX = lb.PadY = 1.0f;
  std::string error;
  TFFmpegImagePreprocessWorkspace ws;
  TPreprocessProfile profile;
  ASSERT_TRUE(PreprocessPackedImage(bgr, 3, 2, 9, icoBGR, spec, lb, &ws, profile, error)) << error;
  const auto& t = ws.Tensor();
  // Channel 0 is red: 255 x 2 - 1 at (1, 1).
  EXPECT_EQ(At(t, spec, 0, 1, 1), 509.0f);
  // The first pixel is blue 0, green 0, red 255, so green gives 0 x 0.5 and blue gives 0 + 10.
  EXPECT_EQ(At(t, spec, 1, 1, 1), 0.0f);
  EXPECT_EQ(At(t, spec, 2, 1, 1), 10.0f);
  // Tensor position (3, 2) less the pads is source pixel (2, 1), with blue 40 and red 60.
  EXPECT_EQ(At(t, spec, 0, 3, 2), 60 * 2.0f - 1.0f);
  EXPECT_EQ(At(t, spec, 2, 3, 2), 40 + 10.0f);
  EXPECT_EQ(At(t, spec, 0, 0, 0), 114 * 2.0f - 1.0f);  // padding
  // Padding passes through the channel's scale and bias as well: 114 x 0.5 + 0.
  EXPECT_EQ(At(t, spec, 1, 4, 3), 57.0f);
  EXPECT_EQ(profile.ImagePixelsWritten, 6);
  // Six pixels less the one that equals the padding colour in all three channels.
  EXPECT_EQ(profile.ImagePixelsDifferentFromPadding, 5);
  EXPECT_FALSE(profile.TensorLooksLikePadding);
  EXPECT_EQ(profile.InputPixels, 20);
  // The caller's own stride is reported, because this entry point reads the given picture without
  // a resize step.
  EXPECT_EQ(profile.PackedStride, 9);

  // The statistics agree with the tensor itself.
  double sums[3] = {0, 0, 0};
  float lo = t[0], hi = t[0];
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) {
        const float v = At(t, spec, c, x, y);
        // Sums are kept per tensor channel. They can be compared with the red, green and blue
        // means below because this tensor is in RGB order.
        sums[c] += v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
  EXPECT_EQ(profile.TensorMin, lo);
  EXPECT_EQ(profile.TensorMax, hi);
  // The tensor means include padding: 60 values overall and 20 per channel.
  EXPECT_FLOAT_EQ(profile.TensorMean, static_cast<float>((sums[0] + sums[1] + sums[2]) / 60));
  EXPECT_FLOAT_EQ(profile.TensorMeanR, static_cast<float>(sums[0] / 20));
  EXPECT_FLOAT_EQ(profile.TensorMeanG, static_cast<float>(sums[1] / 20));
  EXPECT_FLOAT_EQ(profile.TensorMeanB, static_cast<float>(sums[2] / 20));
  // ContentLuma is computed from the original bytes, before scale and bias, and covers the 6
  // picture pixels without the padding. The terms follow the source pixels row by row.
  const double luma = (0.299 * 255 + 0.114 * 0) + (0.299 * 114 + 0.587 * 114 + 0.114 * 114) +
                      (0.299 * 30 + 0.587 * 20 + 0.114 * 10) + (0.299 * 255 + 0.587 * 255 + 0.114 * 255) +
                      (0.299 * 3 + 0.587 * 2 + 0.114 * 1) + (0.299 * 60 + 0.587 * 50 + 0.114 * 40);
  EXPECT_NEAR(profile.ContentLuma, luma / 6, 1e-9);

  // The same picture as BGR tensor in NHWC: channel 0 is now blue.
  spec.Layout = otlNHWC;
  spec.ChannelOrder = icoBGR;
  ASSERT_TRUE(PreprocessPackedImage(bgr, 3, 2, 9, icoBGR, spec, lb, &ws, profile, error)) << error;
  EXPECT_EQ(At(ws.Tensor(), spec, 0, 1, 1), -1.0f);         // blue 0 x 2 - 1
  EXPECT_EQ(At(ws.Tensor(), spec, 2, 1, 1), 255.0f + 10.0f);  // red
  // An RGB picture feeding a BGR tensor is mapped through its colours.
  const uint8_t rgb[3] = {30, 20, 10};
  TLetterboxInfo one;
  ASSERT_TRUE(ComputeLetterboxInfo(1, 1, Spec(1, 1, otlNCHW, icoBGR, irpStretch), one, error));
  ASSERT_TRUE(PreprocessPackedImage(rgb, 1, 1, 3, icoRGB, Spec(1, 1, otlNCHW, icoBGR, irpStretch), one, &ws, profile,
                                    error));
  // With a 1 x 1 tensor each plane has one element, so blue is at 0 and red at 2.
  EXPECT_EQ(ws.Tensor()[0], 10.0f);
  EXPECT_EQ(ws.Tensor()[2], 30.0f);
}

TEST(FFmpegImagePreprocessor, PaddingOnlyPicture) {
  // Each byte equals the padding value, so picture and padding cannot be told apart.
  std::vector<uint8_t> grey(4 * 2 * 3, 114);
  TFFmpegImagePreprocessWorkspace ws;
  TLetterboxInfo lb;
  TPreprocessProfile profile;
  std::string error;
  ASSERT_TRUE(PreprocessPackedRegion(grey.data(), 4, 2, 12, 0, 0, 4, 2, icoBGR,
                                     Spec(4, 4, otlNCHW, icoBGR, irpLetterboxCentered), &ws, lb, profile, error));
  EXPECT_EQ(lb.PadY, 1.0f);
  // Set because not one picture pixel differs from the padding, although 8 were written.
  EXPECT_TRUE(profile.TensorLooksLikePadding);
  EXPECT_EQ(profile.ImagePixelsDifferentFromPadding, 0);
  EXPECT_EQ(profile.TensorMin, 114.0f);
  EXPECT_EQ(profile.TensorMax, 114.0f);
  // The luma weights add up to 1, so a uniform grey keeps its own value of 114.
  EXPECT_DOUBLE_EQ(profile.ContentLuma, 114.0 * (0.299 + 0.587 + 0.114));
}

TEST(FFmpegImagePreprocessor, StatisticsMatchTheTensorAfterScaling) {
  // The fixed seed yields the same picture on each run, which keeps a failure repeatable.
  std::mt19937 random(7);
  const int w = 97, h = 41;
  std::vector<uint8_t> picture(size_t(w) * 3 * h);
  for (auto& b : picture) b = static_cast<uint8_t>(random());
  for (auto layout : {otlNCHW, otlNHWC}) {
    auto spec = Spec(64, 48, layout, icoRGB, irpLetterboxCentered, 1.0f / 255.0f, -0.5f);
    TFFmpegImagePreprocessWorkspace ws;
    TLetterboxInfo lb;
    TPreprocessProfile profile;
    std::string error;
    ASSERT_TRUE(
        PreprocessPackedRegion(picture.data(), w, h, w * 3, 0, 0, w, h, icoBGR, spec, &ws, lb, profile, error))
        << error;
    EXPECT_EQ(lb.ResizedWidth, 64);
    // The scale is 64 / 97, about 0.66, and 41 rows become 27.05, rounded to 27. Of the 21 spare
    // rows 10 go on top and 11 below, so the picture covers rows 10 to 36.
    EXPECT_EQ(lb.ResizedHeight, 27);
    EXPECT_EQ(lb.PadY, 10.0f);
    const auto& t = ws.Tensor();
    double sums[3] = {0, 0, 0};
    float lo = FLT_MAX, hi = -FLT_MAX;
    int paddingRows = 0;
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
          const float v = At(t, spec, c, x, y);
          sums[c] += v;
          lo = std::min(lo, v);
          hi = std::max(hi, v);
          // Looks at one element of each padding row, 10 above and 11 below. The comparison is
          // exact, so the expected value is worked out in double and rounded to float once at the
          // end.
          if (c == 0 && x == 0 && (y < 10 || y >= 37)) paddingRows += v == static_cast<float>(114 * double(1.0f / 255.0f) - 0.5);
        }
    EXPECT_EQ(paddingRows, 21);
    EXPECT_EQ(profile.TensorMin, lo);
    EXPECT_EQ(profile.TensorMax, hi);
    // Compared with a tolerance of a few float steps, because sums added in another order may
    // round differently. Minimum and maximum need none.
    EXPECT_FLOAT_EQ(profile.TensorMean, static_cast<float>((sums[0] + sums[1] + sums[2]) / (3 * 64 * 48)));
    EXPECT_FLOAT_EQ(profile.TensorMeanR, static_cast<float>(sums[0] / (64 * 48)));
    EXPECT_FLOAT_EQ(profile.TensorMeanB, static_cast<float>(sums[2] / (64 * 48)));
    EXPECT_EQ(profile.ImagePixelsWritten, 64 * 27);
    // Random bytes average about 127.5, and so does their luma. The bounds are wide because
    // swscale's exact output is not fixed here.
    EXPECT_GT(profile.ContentLuma, 60.0);
    EXPECT_LT(profile.ContentLuma, 200.0);
  }
}

TEST(FFmpegImagePreprocessor, TensorOutlivesReallocation) {
  std::vector<uint8_t> picture(8 * 8 * 3, 200);
  TFFmpegImagePreprocessWorkspace ws;
  TLetterboxInfo lb;
  TPreprocessProfile profile;
  std::string error;
  ASSERT_TRUE(PreprocessPackedRegion(picture.data(), 8, 8, 24, 0, 0, 8, 8, icoBGR,
                                     Spec(8, 8, otlNCHW, icoBGR, irpStretch), &ws, lb, profile, error));
  // Held across the next calls to show that a tensor handed on keeps its 8 x 8 x 3 = 192 values
  // while the workspace grows to 16 x 16 x 3 = 768.
  const auto kept = TOnnxTensorData::FromFloat32("images", {1, 3, 8, 8}, ws.Tensor());
  ASSERT_TRUE(PreprocessPackedRegion(picture.data(), 8, 8, 24, 0, 0, 8, 8, icoBGR,
                                     Spec(16, 16, otlNCHW, icoBGR, irpStretch), &ws, lb, profile, error));
  EXPECT_EQ(ws.Tensor().size(), 768u);
  EXPECT_FALSE(kept.Data.SharesWith(ws.Tensor()));
  EXPECT_EQ(kept.Data.size(), 192u);
  // The last element is checked too, so the whole kept array must have survived.
  EXPECT_EQ(kept.Data[191], 200.0f);

  ws.Clear();
  EXPECT_TRUE(ws.Tensor().empty());
  EXPECT_EQ(ws.PackedData(), nullptr);
  EXPECT_EQ(ws.PackedWidth(), 0);
  EXPECT_EQ(ws.PackedStride(), 0);
  // BGR is the order an empty workspace reports.
  EXPECT_EQ(ws.PackedOrder(), icoBGR);
  // Clearing the workspace does not affect data that was handed on earlier.
  EXPECT_EQ(kept.Data[0], 200.0f);
  // Usable again after Clear.
  ASSERT_TRUE(PreprocessPackedRegion(picture.data(), 8, 8, 24, 0, 0, 8, 8, icoBGR,
                                     Spec(8, 8, otlNCHW, icoRGB, irpStretch), &ws, lb, profile, error));
  EXPECT_TRUE(profile.SwsContextCreated);
}

TEST(FFmpegImagePreprocessor, FrameErrors) {
  const auto spec = TImagePreprocessSpec::Default();
  TFFmpegImagePreprocessWorkspace ws;
  TLetterboxInfo lb;
  TPreprocessProfile profile;
  std::string error;
  EXPECT_FALSE(PreprocessFFmpegFrame(nullptr, spec, &ws, lb, profile, error));
  // Without a frame there is nothing to describe, so this message lacks the prefix the later ones
  // carry.
  EXPECT_EQ(error, "FFmpeg frame is nil.");

  auto frame = MakeFrame(4, 2, AV_PIX_FMT_BGR24);
  // Read from the frame because the alignment decides it; 4 x 3 = 12 bytes is just the lower
  // limit.
  const int ls = frame->linesize[0];
  const std::string prefix = "frame=4x2 format=3 linesize=[" + std::to_string(ls) + ",0,0,0] policy=letterbox top-left: ";
  EXPECT_FALSE(PreprocessFFmpegFrame(frame.get(), spec, nullptr, lb, profile, error));
  EXPECT_EQ(error, prefix + "FFmpeg preprocessing workspace is nil.");

  auto badSpec = spec;
  badSpec.InputWidth = 0;
  EXPECT_FALSE(PreprocessFFmpegFrame(frame.get(), badSpec, &ws, lb, profile, error));
  EXPECT_EQ(error, prefix + "Invalid model input dimensions 0x640.");

  // A negative format is refused by a check of its own, while the unknown positive 9999 below gets
  // as far as creating the swscale context. The 640x320 in that message comes from scaling 4 x 2
  // by 160.
  frame->format = -1;
  EXPECT_FALSE(PreprocessFFmpegFrame(frame.get(), spec, &ws, lb, profile, error));
  EXPECT_EQ(error, "frame=4x2 format=-1 linesize=[" + std::to_string(ls) +
                       ",0,0,0] policy=letterbox top-left: FFmpeg frame 4x2 has invalid pixel format -1.");

  frame->format = 9999;
  EXPECT_FALSE(PreprocessFFmpegFrame(frame.get(), spec, &ws, lb, profile, error));
  EXPECT_EQ(error, "frame=4x2 format=9999 linesize=[" + std::to_string(ls) +
                       ",0,0,0] policy=letterbox top-left: sws_getCachedContext failed for 4x2 format 9999 -> 640x320 "
                       "BGR.");
  frame->format = AV_PIX_FMT_BGR24;

  // Kept so that the plane can be put back; the later cases and the final successful call need a
  // complete frame.
  uint8_t* plane = frame->data[0];
  frame->data[0] = nullptr;
  EXPECT_FALSE(PreprocessFFmpegFrame(frame.get(), spec, &ws, lb, profile, error));
  EXPECT_EQ(error, prefix + "FFmpeg frame 4x2 format 3 has invalid plane 0 pointer/linesize " + std::to_string(ls) +
                       ".");
  frame->data[0] = plane;

  frame->width = 0;
  EXPECT_FALSE(PreprocessFFmpegFrame(frame.get(), spec, &ws, lb, profile, error));
  EXPECT_EQ(error, "frame=0x2 format=3 linesize=[" + std::to_string(ls) +
                       ",0,0,0] policy=letterbox top-left: FFmpeg frame has invalid dimensions 0x2.");
  // Restored because the last call expects a valid 4 x 2 frame.
  frame->width = 4;

  // The workspace stays usable after failures.
  std::memset(frame->data[0], 50, size_t(ls) * 2);
  EXPECT_TRUE(PreprocessFFmpegFrame(frame.get(), spec, &ws, lb, profile, error)) << error;
  // The scale is 640 / 4 = 160, and 2 rows x 160 give 320.
  EXPECT_EQ(lb.ResizedHeight, 320);
}

TEST(FFmpegImagePreprocessor, PackedErrors) {
  const uint8_t pixels[4 * 3 * 3] = {};
  const auto spec = Spec(8, 8, otlNCHW, icoBGR, irpLetterboxTopLeft);
  TFFmpegImagePreprocessWorkspace ws;
  TLetterboxInfo lb;
  TPreprocessProfile profile;
  std::string error;
  struct RegionCase {
    const uint8_t* source;
    int32_t w, h, s, l, t, r, b;
    bool workspace;
    std::string message;
  };
  // Each row breaks one rule. A negative stride is compared by its size, so -11 fails against 12
  // row bytes. Regions are left, top, right, bottom with exclusive right and bottom edges, so
  // [2,1,2,3] is empty and is refused like one that sticks out.
  const RegionCase regions[] = {
      {nullptr, 4, 3, 12, 0, 0, 4, 3, true, "Packed source pointer, dimensions or stride is invalid."},
      {pixels, 4, 3, 0, 0, 0, 4, 3, true, "Packed source pointer, dimensions or stride is invalid."},
      {pixels, 4, 0, 12, 0, 0, 4, 3, true, "Packed source pointer, dimensions or stride is invalid."},
      {pixels, 4, 3, -11, 0, 0, 4, 3, true, "Packed source stride -11 is smaller than row bytes 12."},
      {pixels, 4, 3, 12, 0, 0, 5, 3, true, "Packed source region [0,0,5,3] is outside 4x3."},
      {pixels, 4, 3, 12, -1, 0, 4, 3, true, "Packed source region [-1,0,4,3] is outside 4x3."},
      {pixels, 4, 3, 12, 2, 1, 2, 3, true, "Packed source region [2,1,2,3] is outside 4x3."},
      {pixels, 4, 3, 12, 0, 0, 4, 3, false, "FFmpeg preprocessing workspace is nil."},
  };
  for (const auto& c : regions) {
    EXPECT_FALSE(PreprocessPackedRegion(c.source, c.w, c.h, c.s, c.l, c.t, c.r, c.b, icoBGR, spec,
                                        c.workspace ? &ws : nullptr, lb, profile, error));
    EXPECT_EQ(error, c.message);
  }

  // Oversized inputs fail before anything is allocated.
  auto wide = Spec(715827873, 1, otlNCHW, icoBGR, irpStretch);
  // 715827873 x 3 is 2147483619 bytes, which still fits an int32. Rounded up to a multiple of 32
  // it becomes 2147483648, one more than the largest int32.
  EXPECT_FALSE(PreprocessPackedRegion(pixels, 1, 1, 3, 0, 0, 1, 1, icoBGR, wide, &ws, lb, profile, error));
  EXPECT_EQ(error, "Packed image row is too large.");
  auto big = Spec(100000, 100000, otlNCHW, icoBGR, irpStretch);
  // A row of 300000 bytes is acceptable here, but 100000 of them make 30 billion bytes, so the
  // check on the whole buffer refuses it.
  EXPECT_FALSE(PreprocessPackedRegion(pixels, 1, 1, 3, 0, 0, 1, 1, icoBGR, big, &ws, lb, profile, error));
  EXPECT_EQ(error, "Packed image buffer is too large.");

  ASSERT_TRUE(ComputeLetterboxInfo(4, 3, spec, lb, error));  // resized 8 x 6
  struct ImageCase {
    const uint8_t* picture;
    int32_t w, h, s;
    // Alters a copy of the valid geometry for one case; null leaves it as computed.
    void (*change)(TLetterboxInfo&);
    std::string message;
  };
  static const uint8_t big8x6[8 * 6 * 3] = {};
  // The geometry expects an 8 x 6 picture with rows of at least 24 bytes. A PadY of 3 ends at row
  // 9 of 8, and a PadX of -1 starts outside. In the last case the rectangle itself would fit, but
  // the geometry's input width of 9 contradicts the tensor's 8.
  const ImageCase images[] = {
      {nullptr, 8, 6, 24, nullptr, "Packed image pointer, dimensions or stride is invalid."},
      {big8x6, 8, 6, 23, nullptr, "Packed stride 23 is smaller than row bytes 24."},
      {big8x6, 4, 3, 12, nullptr, "Packed content 4x3 does not match resize geometry 8x6."},
      {big8x6, 8, 6, 24, [](TLetterboxInfo& l) { l.PadY = 3; }, "Packed destination [0,3,8,9] is outside tensor 8x8."},
      {big8x6, 8, 6, 24, [](TLetterboxInfo& l) { l.PadX = -1; },
       "Packed destination [-1,0,7,6] is outside tensor 8x8."},
      {big8x6, 8, 6, 24, [](TLetterboxInfo& l) { l.InputWidth = 9; },
       "Packed destination [0,0,8,6] is outside tensor 8x8."},
  };
  for (const auto& c : images) {
    // A fresh copy for each case, so one change cannot carry over into the next.
    TLetterboxInfo changed = lb;
    if (c.change) c.change(changed);
    EXPECT_FALSE(PreprocessPackedImage(c.picture, c.w, c.h, c.s, icoBGR, spec, changed, &ws, profile, error));
    EXPECT_EQ(error, c.message);
  }
  EXPECT_FALSE(PreprocessPackedImage(big8x6, 8, 6, 24, icoBGR, spec, lb, nullptr, profile, error));
  EXPECT_EQ(error, "FFmpeg preprocessing workspace is nil.");

  auto huge = Spec(30000, 30000, otlNCHW, icoBGR, irpLetterboxTopLeft);
  TLetterboxInfo hugeLb;
  ASSERT_TRUE(ComputeLetterboxInfo(30000, 30000, huge, hugeLb, error));
  // Shrinks the content to a single pixel so that the tiny picture passes the checks on its size
  // and stride. What remains is the tensor: 30000 x 30000 x 3 is 2.7 billion elements, more than
  // an int32 can count.
  hugeLb.ResizedWidth = hugeLb.ResizedHeight = 1;
  EXPECT_FALSE(PreprocessPackedImage(big8x6, 1, 1, 3, icoBGR, huge, hugeLb, &ws, profile, error));
  EXPECT_EQ(error, "Input tensor is too large.");
}
