/*
 * Turns a video frame or a packed 8-bit RGB or BGR picture into a float input tensor, together
 * with its resize geometry and statistics. ComputeLetterboxInfo fixes the geometry,
 * EnsurePackedBuffer provides an intermediate picture of that size, ScaleToPacked lets swscale
 * fill it, and PackedImageToTensor converts bytes to floats and adds the padding. The order is
 * binding, because ScaleToPacked takes its target size from what EnsurePackedBuffer left in the
 * workspace. The workspace carries scaler, buffer and tensor from call to call without a lock, so
 * it serves one call at a time.
 */
#include "ai/FFmpegImagePreprocessor.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <array>
#include <cfloat>
#include <cstdlib>
#include <new>

#include "platform/Numbers.h"
#include "platform/Threading.h"

namespace {

// swscale's vector writers may touch a few bytes past the last packed pixel.
constexpr size_t kPackedBufferSlack = 64;
// The largest plane whose three channels still fit a 32-bit element count.
constexpr int64_t kMaxTensorPlane = 715827882;
// The largest multiple of 32 that fits an int32_t, so a row within this limit still fits after its
// stride is rounded up to 32.
constexpr int64_t kMaxPackedRowBytes = 2147483616;

// Also the index into arrays kept by colour, as opposed to those kept by tensor channel.
enum Colour { kRed = 0, kGreen = 1, kBlue = 2 };

// Colour of tensor channel c.
constexpr std::array<Colour, 3> ChannelColours(TImageChannelOrder order) {
  return order == icoRGB ? std::array<Colour, 3>{kRed, kGreen, kBlue} : std::array<Colour, 3>{kBlue, kGreen, kRed};
}

// Byte offset of a colour inside a packed pixel of that order.
constexpr int PackedOffset(TImageChannelOrder order, Colour colour) {
  // Together with ChannelColours this finds the byte for a tensor channel: for an RGB tensor from
  // a BGR picture, channel 0 is red and red is byte 2.
  if (order == icoRGB) return colour == kRed ? 0 : colour == kGreen ? 1 : 2;
  return colour == kBlue ? 0 : colour == kGreen ? 1 : 2;
}

AVPixelFormat PackedFormat(TImageChannelOrder order) {
  return order == icoRGB ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_BGR24;
}

}  // namespace


// Memory from av_malloc must go back through av_free, not free or delete.
void TFFmpegImagePreprocessWorkspace::BufferFree::operator()(uint8_t* p) const { av_free(p); }

TFFmpegImagePreprocessWorkspace::TFFmpegImagePreprocessWorkspace() = default;

TFFmpegImagePreprocessWorkspace::~TFFmpegImagePreprocessWorkspace() { Clear(); }

// Sizes of 0 and formats of -1 match no valid request, so the next scaling is reported as having
// created its context.
void TFFmpegImagePreprocessWorkspace::Clear() {
  FCachedContext.reset();
  FCachedSrcWidth = 0;
  FCachedSrcHeight = 0;
  FCachedSrcFormat = -1;
  FCachedDstWidth = 0;
  FCachedDstHeight = 0;
  FCachedDstFormat = -1;
  FPackedBuffer.reset();
  FPackedLength = 0;
  FTensor = TSingleArray();
  FPackedWidth = 0;
  FPackedHeight = 0;
  FPackedStride = 0;
}

// The internal steps, with access to the workspace's buffers.
struct TFFmpegPreprocessSteps {
  static bool EnsurePackedBuffer(TFFmpegImagePreprocessWorkspace* ws, int32_t width, int32_t height,
                                 TImageChannelOrder order, std::string& errorText);
  static bool ScaleToPacked(const uint8_t* const planes[], const int lineSizes[], int32_t width, int32_t height,
                            int32_t pixelFormat, const TImagePreprocessSpec& spec, TFFmpegImagePreprocessWorkspace* ws,
                            TPreprocessProfile& profile, std::string& errorText);
  static bool PackedImageToTensor(const uint8_t* picture, int32_t width, int32_t height, int32_t stride,
                                  TImageChannelOrder order, const TImagePreprocessSpec& spec,
                                  const TLetterboxInfo& letterbox, TFFmpegImagePreprocessWorkspace* ws,
                                  TPreprocessProfile& profile, std::string& errorText);
};

// A 1920x1080 source for a 640x640 input gets the scale 1/3 and a 640x360 picture; the centred
// policy then puts 140 rows of padding above it. The result is reset first, so after a failure it
// holds no geometry of an earlier call.
bool ComputeLetterboxInfo(int32_t sourceWidth, int32_t sourceHeight, const TImagePreprocessSpec& spec,
                          TLetterboxInfo& letterbox, std::string& errorText) {
  letterbox = TLetterboxInfo{};
  errorText.clear();
  if (sourceWidth <= 0 || sourceHeight <= 0) {
    errorText = crn::Format("Invalid source dimensions %dx%d.", sourceWidth, sourceHeight);
    return false;
  }
  if (!spec.Validate(errorText)) return false;

  const int32_t W = spec.InputWidth, H = spec.InputHeight;
  letterbox.OriginalWidth = sourceWidth;
  letterbox.OriginalHeight = sourceHeight;
  letterbox.InputWidth = W;
  letterbox.InputHeight = H;
  const double scaleX = double(W) / sourceWidth;
  const double scaleY = double(H) / sourceHeight;
  // Stretching fills the whole input with separate factors per axis and needs no padding; Scale
  // reports the smaller of the two.
  if (spec.ResizePolicy == irpStretch) {
    letterbox.ResizedWidth = W;
    letterbox.ResizedHeight = H;
    letterbox.ScaleX = static_cast<float>(scaleX);
    letterbox.ScaleY = static_cast<float>(scaleY);
    letterbox.Scale = std::min(letterbox.ScaleX, letterbox.ScaleY);
    return true;
  }
  // The smaller factor makes the picture fit in both directions and keeps its aspect ratio.
  const double s = std::min(scaleX, scaleY);
  letterbox.Scale = letterbox.ScaleX = letterbox.ScaleY = static_cast<float>(s);
  // At least one pixel remains of a very long, thin source: 10000x1 for a 640x640 input has the
  // scale 0.064, and the height would round to 0. The upper limit keeps rounding from exceeding
  // the input.
  letterbox.ResizedWidth =
      static_cast<int32_t>(std::min<int64_t>(W, std::max<int64_t>(1, crn::RoundHalfEven(sourceWidth * s))));
  letterbox.ResizedHeight =
      static_cast<int32_t>(std::min<int64_t>(H, std::max<int64_t>(1, crn::RoundHalfEven(sourceHeight * s))));
  // Integer division keeps the padding at whole pixels. An odd remainder goes to the right or
  // bottom: 279 spare rows become 139 above and 140 below.
  if (spec.ResizePolicy == irpLetterboxCentered) {
    letterbox.PadX = static_cast<float>((W - letterbox.ResizedWidth) / 2);
    letterbox.PadY = static_cast<float>((H - letterbox.ResizedHeight) / 2);
  }
  return true;
}

// Bad arguments give false and a text, but a failed allocation throws std::bad_alloc, which passes
// through the public functions below.
bool TFFmpegPreprocessSteps::EnsurePackedBuffer(TFFmpegImagePreprocessWorkspace* ws, int32_t width, int32_t height,
                                                TImageChannelOrder order, std::string& errorText) {
  if (!ws) {
    errorText = "FFmpeg preprocessing workspace is nil.";
    return false;
  }
  if (width <= 0 || height <= 0) {
    errorText = crn::Format("Invalid packed buffer dimensions %dx%d.", width, height);
    return false;
  }
  if (int64_t(width) * 3 > kMaxPackedRowBytes) {
    errorText = "Packed image row is too large.";
    return false;
  }
  // Rounds the row up to a multiple of 32 bytes: width 640 needs exactly 1920, while width 641
  // needs 1923 and gets 1952.
  const int64_t stride = (int64_t(width) * 3 + 31) & ~int64_t(31);
  const int64_t size = stride * height;
  if (size > INT32_MAX) {
    errorText = "Packed image buffer is too large.";
    return false;
  }
  // The buffer is kept when the byte size is the same, even for another geometry: widths 639 and
  // 640 both have a stride of 1920. Otherwise the old one is freed before the new one is
  // requested, and the length is zeroed so that a failed allocation leaves no stale size.
  if (size != ws->FPackedLength) {
    ws->FPackedBuffer.reset();
    ws->FPackedLength = 0;
    auto* buffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size) + kPackedBufferSlack));
    if (!buffer) throw std::bad_alloc();
    ws->FPackedBuffer.reset(buffer);
    ws->FPackedLength = size;
  }
  // Set on reuse too, because equal byte sizes do not imply equal dimensions or channel order.
  ws->FPackedWidth = width;
  ws->FPackedHeight = height;
  ws->FPackedStride = static_cast<int32_t>(stride);
  ws->FPackedOrder = order;
  return ws->FPackedLength > 0;
}

bool TFFmpegPreprocessSteps::ScaleToPacked(const uint8_t* const planes[], const int lineSizes[], int32_t width,
                                           int32_t height, int32_t pixelFormat, const TImagePreprocessSpec& spec,
                                           TFFmpegImagePreprocessWorkspace* ws, TPreprocessProfile& profile,
                                           std::string& errorText) {
  // Asks for the size the workspace already has, so a prepared buffer stays as it is, while a
  // missing workspace or one never given a size is refused.
  if (!EnsurePackedBuffer(ws, ws ? ws->FPackedWidth : 0, ws ? ws->FPackedHeight : 0, spec.ChannelOrder, errorText))
    return false;
  const int32_t dstWidth = ws->FPackedWidth, dstHeight = ws->FPackedHeight;
  const AVPixelFormat dstFormat = PackedFormat(spec.ChannelOrder);

  // The former address is kept for comparison only; the call below may free that context. The
  // parameters are compared as well, since a new context can land at the same address.
  SwsContext* const previous = ws->FCachedContext.get();
  const bool reusable = previous && ws->FCachedSrcWidth == width && ws->FCachedSrcHeight == height &&
                        ws->FCachedSrcFormat == pixelFormat && ws->FCachedDstWidth == dstWidth &&
                        ws->FCachedDstHeight == dstHeight && ws->FCachedDstFormat == dstFormat;
  if (!crn::GetCachedBilinearContext(ws->FCachedContext, width, height, pixelFormat, dstWidth, dstHeight,
                                     dstFormat)) {
    // Forget the old parameters, or a later call could claim to reuse a context that was not kept
    // for them.
    ws->FCachedSrcWidth = ws->FCachedSrcHeight = ws->FCachedDstWidth = ws->FCachedDstHeight = 0;
    ws->FCachedSrcFormat = ws->FCachedDstFormat = -1;
    errorText = crn::Format("sws_getCachedContext failed for %dx%d format %d -> %dx%d %s.", width, height,
                            pixelFormat, dstWidth, dstHeight, ImageChannelOrderToText(spec.ChannelOrder));
    return false;
  }
  profile.SwsContextReused = reusable && ws->FCachedContext.get() == previous;
  profile.SwsContextCreated = !profile.SwsContextReused;
  ws->FCachedSrcWidth = width;
  ws->FCachedSrcHeight = height;
  ws->FCachedSrcFormat = pixelFormat;
  ws->FCachedDstWidth = dstWidth;
  ws->FCachedDstHeight = dstHeight;
  ws->FCachedDstFormat = dstFormat;

  // Packed RGB uses a single plane; swscale takes arrays of four, so the rest is null.
  uint8_t* const dst[4] = {ws->FPackedBuffer.get(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {ws->FPackedStride, 0, 0, 0};
  const auto watch = crn::Stopwatch::StartNew();
  // The whole source goes in as one slice starting at row 0, so anything but the full target
  // height means an incomplete picture.
  const int rows = sws_scale(ws->FCachedContext.get(), planes, lineSizes, 0, height, dst, dstStride);
  profile.SwsScaleMs = watch.ElapsedMilliseconds();
  profile.ResizeLetterboxMs = profile.SwsScaleMs;
  if (rows != dstHeight) {
    errorText = crn::Format("sws_scale returned %d rows; expected %d.", rows, dstHeight);
    return false;
  }
  return true;
}

namespace {

// Writes `count` copies of the three channel values, interleaved (NHWC).
inline void FillInterleaved(float* dst, int64_t count, const float value[3]) {
  for (int64_t i = 0; i < count; ++i) {
    dst[0] = value[0];
    dst[1] = value[1];
    dst[2] = value[2];
    dst += 3;
  }
}

// A count of 0 writes nothing, so the callers need no special case for a side without padding.
inline void FillPlane(float* dst, int64_t count, float value) {
  for (int64_t i = 0; i < count; ++i) dst[i] = value;
}

}  // namespace

// Padding and picture are written separately, so each tensor element is set exactly once. Bytes
// are counted on the way, which yields the statistics without a second pass over the floats.
// `order` describes the picture and spec.ChannelOrder the tensor; the two may differ.
bool TFFmpegPreprocessSteps::PackedImageToTensor(const uint8_t* picture, int32_t width, int32_t height,
                                                 int32_t stride, TImageChannelOrder order,
                                                 const TImagePreprocessSpec& spec, const TLetterboxInfo& letterbox,
                                                 TFFmpegImagePreprocessWorkspace* ws, TPreprocessProfile& profile,
                                                 std::string& errorText) {
  if (!picture || width <= 0 || height <= 0 || stride == 0) {
    errorText = "Packed image pointer, dimensions or stride is invalid.";
    return false;
  }
  const int64_t rowBytes = int64_t(width) * 3;
  // A negative stride is accepted: the picture pointer then marks the top row, and the following
  // rows lie at lower addresses.
  if (std::llabs(int64_t(stride)) < rowBytes) {
    errorText = crn::Format("Packed stride %d is smaller than row bytes %d.", stride, rowBytes);
    return false;
  }
  if (!ws) {
    errorText = "FFmpeg preprocessing workspace is nil.";
    return false;
  }
  if (!spec.Validate(errorText)) return false;
  // Nothing is scaled here, so the picture must already have the size that the geometry promises.
  if (width != letterbox.ResizedWidth || height != letterbox.ResizedHeight) {
    errorText = crn::Format("Packed content %dx%d does not match resize geometry %dx%d.", width, height,
                            letterbox.ResizedWidth, letterbox.ResizedHeight);
    return false;
  }
  const int64_t W = spec.InputWidth, H = spec.InputHeight;
  // The padding is stored as floats but addresses whole pixels. The check that follows keeps the
  // picture rectangle inside the tensor, on which all pointer arithmetic below relies.
  const int64_t px = crn::RoundHalfEven(letterbox.PadX), py = crn::RoundHalfEven(letterbox.PadY);
  if (letterbox.InputWidth != W || letterbox.InputHeight != H || px < 0 || py < 0 || px + width > W ||
      py + height > H) {
    errorText = crn::Format("Packed destination [%d,%d,%d,%d] is outside tensor %dx%d.", px, py, px + width,
                            py + height, W, H);
    return false;
  }
  const int64_t plane = W * H;
  if (plane <= 0 || plane > kMaxTensorPlane) {
    errorText = "Input tensor is too large.";
    return false;
  }

  auto watch = crn::Stopwatch::StartNew();
  // With an unchanged size the workspace's tensor is filled again, so the next call replaces the
  // values of this one.
  if (ws->FTensor.size() != static_cast<size_t>(3 * plane)) {
    // A new buffer rather than a resize: whoever still holds the old tensor keeps it intact.
    ws->FTensor = TSingleArray(static_cast<size_t>(3 * plane));
  }
  profile.TensorAllocMs = watch.ElapsedMilliseconds();
  profile.InputPixels = static_cast<int32_t>(plane);
  profile.TensorFloats = static_cast<int32_t>(3 * plane);
  profile.PackedStride = stride;
  watch = crn::Stopwatch::StartNew();

  const auto colours = ChannelColours(spec.ChannelOrder);
  const uint8_t padding[3] = {spec.PaddingR, spec.PaddingG, spec.PaddingB};  // by colour
  float padValue[3];
  int offset[3];  // packed byte of each tensor channel
  alignas(64) float lut[3][256];
  // A byte has only 256 values, so each channel gets a table and the pixel loop needs no
  // arithmetic. With scale 1/255 and bias 0, byte 255 becomes 1.0. Padding goes through the same
  // formula and thus equals a picture byte of that colour. Scale and bias are indexed by tensor
  // channel, the padding by colour: channel 0 of a BGR tensor takes PaddingB.
  for (int c = 0; c < 3; ++c) {
    const double scale = spec.ChannelScale[c], bias = spec.ChannelBias[c];
    padValue[c] = static_cast<float>(padding[colours[c]] * scale + bias);
    offset[c] = PackedOffset(order, colours[c]);
    for (int b = 0; b < 256; ++b) lut[c][b] = static_cast<float>(b * scale + bias);
  }
  // The padding colour as it appears in the packed picture.
  const uint8_t packedPad0 = padding[order == icoRGB ? kRed : kBlue];
  // Green is the middle byte in both orders.
  const uint8_t packedPad1 = padding[kGreen];
  const uint8_t packedPad2 = padding[order == icoRGB ? kBlue : kRed];

  float* const tensor = ws->FTensor.data();
  const bool nchw = spec.Layout == otlNCHW;
  // Half-open ranges: the picture covers columns x0 to x1 - 1 and rows y0 to y1 - 1.
  const int64_t x0 = px, x1 = px + width, y0 = py, y1 = py + height;

  // Padding: everything outside the picture rectangle.
  if (nchw) {
    // Each channel is a plane of its own: full rows above, the strips left and right of the
    // picture, then full rows below. For 640x360 centred in 640x640 that is 89600 floats above, as
    // many below, and empty strips.
    for (int c = 0; c < 3; ++c) {
      float* p = tensor + c * plane;
      FillPlane(p, y0 * W, padValue[c]);
      for (int64_t y = y0; y < y1; ++y) {
        FillPlane(p + y * W, x0, padValue[c]);
        FillPlane(p + y * W + x1, W - x1, padValue[c]);
      }
      FillPlane(p + y1 * W, (H - y1) * W, padValue[c]);
    }
  } else {
    // The same four areas with interleaved channels, so offsets count three floats per pixel while
    // the counts stay in pixels.
    FillInterleaved(tensor, y0 * W, padValue);
    for (int64_t y = y0; y < y1; ++y) {
      FillInterleaved(tensor + y * W * 3, x0, padValue);
      FillInterleaved(tensor + (y * W + x1) * 3, W - x1, padValue);
    }
    FillInterleaved(tensor + y1 * W * 3, (H - y1) * W, padValue);
  }

  // Picture, with per-channel byte histograms for the statistics below.
  uint32_t histogram[3][256] = {};
  // A pixel counts once however many of its bytes differ. The comparisons are joined with | rather
  // than ||, so the loop has no branch for them.
  int64_t differentFromPadding = 0;
  const int o0 = offset[0], o1 = offset[1], o2 = offset[2];
  for (int64_t y = 0; y < height; ++y) {
    // Widened before multiplying, so a large picture cannot overflow 32 bits and a negative stride
    // steps backwards.
    const uint8_t* row = picture + static_cast<ptrdiff_t>(y) * stride;
    if (nchw) {
      // The same pixel lies exactly one plane further on for each next channel, so one column
      // index serves all three.
      float* d0 = tensor + (y0 + y) * W + x0;
      float* d1 = d0 + plane;
      float* d2 = d1 + plane;
      for (int32_t x = 0; x < width; ++x) {
        const uint8_t* p = row + 3 * x;
        const uint8_t b0 = p[o0], b1 = p[o1], b2 = p[o2];
        d0[x] = lut[0][b0];
        d1[x] = lut[1][b1];
        d2[x] = lut[2][b2];
        ++histogram[0][b0];
        ++histogram[1][b1];
        ++histogram[2][b2];
        differentFromPadding += (p[0] != packedPad0) | (p[1] != packedPad1) | (p[2] != packedPad2);
      }
    } else {
      // Channels of a pixel are adjacent here, so the pixel index is multiplied by three and the
      // pointer moves on by three.
      float* d = tensor + ((y0 + y) * W + x0) * 3;
      for (int32_t x = 0; x < width; ++x) {
        const uint8_t* p = row + 3 * x;
        const uint8_t b0 = p[o0], b1 = p[o1], b2 = p[o2];
        d[0] = lut[0][b0];
        d[1] = lut[1][b1];
        d[2] = lut[2][b2];
        d += 3;
        ++histogram[0][b0];
        ++histogram[1][b1];
        ++histogram[2][b2];
        differentFromPadding += (p[0] != packedPad0) | (p[1] != packedPad1) | (p[2] != packedPad2);
      }
    }
  }

  // Statistics of the whole tensor: every element is either a padding value
  // or the table value of a picture byte, so counts give exact sums.
  const int64_t written = int64_t(width) * height;
  // The same for each channel, since a padding pixel fills all three.
  const int64_t paddingPerChannel = plane - written;
  float minimum = FLT_MAX, maximum = -FLT_MAX;
  double channelSum[3] = {0, 0, 0};
  double colourByteSum[3] = {0, 0, 0};  // by colour, for the luma
  for (int c = 0; c < 3; ++c) {
    // Without padding its value occurs nowhere in the tensor and must not widen the minimum and
    // maximum. Byte values that did not occur are skipped below for the same reason.
    if (paddingPerChannel > 0) {
      minimum = std::min(minimum, padValue[c]);
      maximum = std::max(maximum, padValue[c]);
      channelSum[c] += double(padValue[c]) * double(paddingPerChannel);
    }
    for (int b = 0; b < 256; ++b) {
      const uint32_t n = histogram[c][b];
      if (n == 0) continue;
      minimum = std::min(minimum, lut[c][b]);
      maximum = std::max(maximum, lut[c][b]);
      // At most 256 products per channel instead of one addition per pixel, which also keeps
      // rounding errors small.
      channelSum[c] += double(lut[c][b]) * n;
      // Sums the raw bytes by colour, so the luma does not depend on scale, bias or channel order.
      colourByteSum[colours[c]] += double(b) * n;
    }
  }
  profile.TensorMin = minimum;
  profile.TensorMax = maximum;
  profile.TensorMean = static_cast<float>((channelSum[0] + channelSum[1] + channelSum[2]) / (3.0 * double(plane)));
  // The means are named by colour, so each channel is matched to its own: in a BGR tensor channel
  // 0 supplies TensorMeanB.
  for (int c = 0; c < 3; ++c) {
    const float mean = static_cast<float>(channelSum[c] / double(plane));
    if (colours[c] == kRed) profile.TensorMeanR = mean;
    if (colours[c] == kGreen) profile.TensorMeanG = mean;
    if (colours[c] == kBlue) profile.TensorMeanB = mean;
  }
  profile.ImagePixelsWritten = static_cast<int32_t>(written);
  profile.ImagePixelsDifferentFromPadding = static_cast<int32_t>(differentFromPadding);
  // True when the picture area has the padding colour throughout, which also holds for a real
  // picture in just that flat colour.
  profile.TensorLooksLikePadding = differentFromPadding == 0;
  // Brightness of the picture without its padding, on the 0 to 255 scale with the BT.601 weights:
  // a purely red picture gives 0.299 * 255, about 76.2.
  profile.ContentLuma =
      written > 0 ? (0.299 * colourByteSum[kRed] + 0.587 * colourByteSum[kGreen] + 0.114 * colourByteSum[kBlue]) /
                        double(written)
                  : -1.0;
  profile.TensorFillMs = watch.ElapsedMilliseconds();
  return written > 0;
}

// The outputs are reset before any check, so a failed call leaves no results of an earlier one.
// TotalMs is set on failure as well.
bool PreprocessFFmpegFrame(const AVFrame* frame, const TImagePreprocessSpec& spec,
                           TFFmpegImagePreprocessWorkspace* workspace, TLetterboxInfo& letterbox,
                           TPreprocessProfile& profile, std::string& errorText) {
  letterbox = TLetterboxInfo{};
  profile = TPreprocessProfile{};
  errorText.clear();
  const auto watch = crn::Stopwatch::StartNew();
  if (!frame) {
    errorText = "FFmpeg frame is nil.";
    profile.TotalMs = watch.ElapsedMilliseconds();
    return false;
  }
  const int32_t w = frame->width, h = frame->height, f = frame->format;
  // The lambda lets each check return early while the timing and the error prefix stay in one
  // place after it.
  const bool ok = [&] {
    if (w <= 0 || h <= 0) {
      errorText = crn::Format("FFmpeg frame has invalid dimensions %dx%d.", w, h);
      return false;
    }
    // FFmpeg marks an unset pixel format with -1.
    if (f < 0) {
      errorText = crn::Format("FFmpeg frame %dx%d has invalid pixel format %d.", w, h, f);
      return false;
    }
    // Only zero is refused, as FFmpeg uses negative line sizes for pictures stored bottom-up.
    if (!frame->data[0] || frame->linesize[0] == 0) {
      errorText = crn::Format("FFmpeg frame %dx%d format %d has invalid plane 0 pointer/linesize %d.", w, h, f,
                              frame->linesize[0]);
      return false;
    }
    if (!workspace) {
      errorText = "FFmpeg preprocessing workspace is nil.";
      return false;
    }
    // Each step needs the result of the one before, and && stops at the first failure, so
    // errorText still holds that step's message.
    return ComputeLetterboxInfo(w, h, spec, letterbox, errorText) &&
           TFFmpegPreprocessSteps::EnsurePackedBuffer(workspace, letterbox.ResizedWidth, letterbox.ResizedHeight,
                                                      spec.ChannelOrder, errorText) &&
           TFFmpegPreprocessSteps::ScaleToPacked(frame->data, frame->linesize, w, h, f, spec, workspace, profile,
                                                 errorText) &&
           TFFmpegPreprocessSteps::PackedImageToTensor(workspace->PackedData(), workspace->PackedWidth(),
                                                       workspace->PackedHeight(), workspace->PackedStride(),
                                                       workspace->PackedOrder(), spec, letterbox, workspace, profile,
                                                       errorText);
  }();
  profile.TotalMs = watch.ElapsedMilliseconds();
  if (!ok) {
    // The right side is evaluated in full before the assignment, so the step's own message is
    // still there to be put behind the frame's details. A null frame has returned earlier because
    // those details are read from it.
    errorText = crn::Format("frame=%dx%d format=%d linesize=[%d,%d,%d,%d] policy=%s", w, h, f, frame->linesize[0],
                            frame->linesize[1], frame->linesize[2], frame->linesize[3],
                            ImageResizePolicyToText(spec.ResizePolicy)) +
                ": " + (errorText.empty() ? std::string("Unknown preprocessing failure.") : errorText);
  }
  return ok;
}

// Works on a part of a larger picture without copying it first. The letterbox refers to the region
// alone, so coordinates mapped back through it still need left and top added to fit the whole
// picture.
bool PreprocessPackedRegion(const uint8_t* source, int32_t width, int32_t height, int32_t stride, int32_t left,
                            int32_t top, int32_t right, int32_t bottom, TImageChannelOrder sourceOrder,
                            const TImagePreprocessSpec& spec, TFFmpegImagePreprocessWorkspace* workspace,
                            TLetterboxInfo& letterbox, TPreprocessProfile& profile, std::string& errorText) {
  letterbox = TLetterboxInfo{};
  profile = TPreprocessProfile{};
  errorText.clear();
  const auto watch = crn::Stopwatch::StartNew();
  const bool ok = [&] {
    if (!source || width <= 0 || height <= 0 || stride == 0) {
      errorText = "Packed source pointer, dimensions or stride is invalid.";
      return false;
    }
    if (std::llabs(int64_t(stride)) < int64_t(width) * 3) {
      errorText = crn::Format("Packed source stride %d is smaller than row bytes %d.", stride, int64_t(width) * 3);
      return false;
    }
    // Right and bottom are exclusive, so they may equal the width and height; an empty region is
    // refused.
    if (left < 0 || top < 0 || right > width || bottom > height || right <= left || bottom <= top) {
      errorText =
          crn::Format("Packed source region [%d,%d,%d,%d] is outside %dx%d.", left, top, right, bottom, width, height);
      return false;
    }
    if (!workspace) {
      errorText = "FFmpeg preprocessing workspace is nil.";
      return false;
    }
    const int32_t regionWidth = right - left, regionHeight = bottom - top;
    if (!ComputeLetterboxInfo(regionWidth, regionHeight, spec, letterbox, errorText)) return false;
    if (!TFFmpegPreprocessSteps::EnsurePackedBuffer(workspace, letterbox.ResizedWidth, letterbox.ResizedHeight,
                                                    spec.ChannelOrder, errorText))
      return false;
    // Moving the start to the region's corner is enough to crop: with left 100, top 50 and a
    // stride of 5760 it lies 288000 + 300 bytes in. The stride stays that of the whole picture, so
    // each step still reaches the next row of the region.
    const uint8_t* const planes[4] = {source + static_cast<ptrdiff_t>(top) * stride + ptrdiff_t(left) * 3, nullptr,
                                      nullptr, nullptr};
    const int lineSizes[4] = {stride, 0, 0, 0};
    // swscale also changes the channel order if needed, so the packed result is in the order of
    // the spec whatever the source had.
    return TFFmpegPreprocessSteps::ScaleToPacked(planes, lineSizes, regionWidth, regionHeight,
                                                 PackedFormat(sourceOrder), spec, workspace, profile, errorText) &&
           TFFmpegPreprocessSteps::PackedImageToTensor(workspace->PackedData(), workspace->PackedWidth(),
                                                       workspace->PackedHeight(), workspace->PackedStride(),
                                                       workspace->PackedOrder(), spec, letterbox, workspace, profile,
                                                       errorText);
  }();
  profile.TotalMs = watch.ElapsedMilliseconds();
  return ok;
}

// For a picture that already has its final size. The letterbox is an input here and must describe
// exactly this picture; only the tensor of the workspace is used, while its scaler and packed
// buffer stay untouched. The scaling times in the profile therefore keep their reset values.
bool PreprocessPackedImage(const uint8_t* picture, int32_t width, int32_t height, int32_t stride,
                           TImageChannelOrder order, const TImagePreprocessSpec& spec, const TLetterboxInfo& letterbox,
                           TFFmpegImagePreprocessWorkspace* workspace, TPreprocessProfile& profile,
                           std::string& errorText) {
  profile = TPreprocessProfile{};
  errorText.clear();
  const auto watch = crn::Stopwatch::StartNew();
  const bool ok = TFFmpegPreprocessSteps::PackedImageToTensor(picture, width, height, stride, order, spec, letterbox,
                                                              workspace, profile, errorText);
  profile.TotalMs = watch.ElapsedMilliseconds();
  return ok;
}
