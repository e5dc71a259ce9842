// Preprocessing of one decoded full-HD frame into a detector input tensor.
extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <benchmark/benchmark.h>

#include <cstring>

#include "ai/FFmpegImagePreprocessor.h"
#include "ai/ImagePreprocessor.h"
#include "media/FFmpegHandles.h"

namespace {

// Builds a planar 4:2:0 picture that the caller owns, or returns null when its buffers cannot be
// allocated. Width and height should be even, because the chroma loops fill exactly half of each.
crn::av::FramePtr MakeTestFrame(int width, int height) {
  auto frame = crn::av::MakeFrame();
  frame->width = width;
  frame->height = height;
  frame->format = AV_PIX_FMT_YUV420P;
  // The size and format must be set before this call, which derives the plane sizes from them.
  // Rows may be padded for alignment, so the loops below step by linesize and not by width.
  if (av_frame_get_buffer(frame.get(), 32) != 0) return nullptr;
  // A gradient with some texture, so the scaler does real work.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>((x + 3 * y) ^ (x >> 3));
  // For 1920x1080 each chroma plane is 960x540. The cast wraps at 256: in plane 1, x = 195 gives
  // 255 and x = 196 gives 0.
  for (int p = 1; p < 3; ++p)
    for (int y = 0; y < height / 2; ++y)
      for (int x = 0; x < width / 2; ++x) frame->data[p][y * frame->linesize[p] + x] = static_cast<uint8_t>(p * 60 + x);
  return frame;
}

void PreprocessFullHdFrame(benchmark::State& state) {
  auto frame = MakeTestFrame(1920, 1080);
  auto spec = TImagePreprocessSpec::Default();
  spec.Layout = state.range(0) == 0 ? otlNCHW : otlNHWC;
  // Declared outside the loop, so all iterations share one workspace; the finished tensor is read
  // from it.
  TFFmpegImagePreprocessWorkspace workspace;
  TLetterboxInfo letterbox;
  TPreprocessProfile profile;
  std::string error;
  for (auto _ : state) {
    if (!PreprocessFFmpegFrame(frame.get(), spec, &workspace, letterbox, profile, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(workspace.Tensor().data());
  }
  state.SetLabel(spec.Layout == otlNCHW ? "1920x1080 yuv420p -> 640x640 NCHW" : "1920x1080 yuv420p -> 640x640 NHWC");
}
BENCHMARK(PreprocessFullHdFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The tensor fill alone (no scaling): a 640x360 packed picture.
void PackedPictureToTensor(benchmark::State& state) {
  std::vector<uint8_t> picture(640 * 3 * 360);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7);
  const auto spec = TImagePreprocessSpec::Default();
  TLetterboxInfo letterbox;
  std::string error;
  // Worked out once, outside the timing. Full HD shrunk by 3 is 640x360, exactly the picture made
  // above, so the fill gets content already at its letterboxed size.
  ComputeLetterboxInfo(1920, 1080, spec, letterbox, error);
  TFFmpegImagePreprocessWorkspace workspace;
  TPreprocessProfile profile;
  for (auto _ : state) {
    PreprocessPackedImage(picture.data(), 640, 360, 640 * 3, icoBGR, spec, letterbox, &workspace, profile, error);
    benchmark::DoNotOptimize(workspace.Tensor().data());
  }
}
BENCHMARK(PackedPictureToTensor)->Unit(benchmark::kMicrosecond);

// The bitmap path: the decoded frame drawn into a bitmap, then letterboxed
// with the area filter and packed.
void PreprocessFullHdBitmap(benchmark::State& state) {
  auto frame = MakeTestFrame(1920, 1080);
  TCRNBitmap bitmap;
  crn::av::SwsContextPtr context;
  const auto spec = TImagePreprocessSpec::Default();
  TImagePreprocessWorkspace workspace;
  TSingleArray tensor;
  TLetterboxInfo letterbox;
  TPreprocessProfile profile;
  for (auto _ : state) {
    // Both steps are timed together, and the second runs only if the bitmap was drawn. Here the
    // tensor comes back through its own argument, not from the workspace.
    if (!AVFrameToBitmap(frame.get(), &bitmap, context, true) ||
        !PreprocessBitmapWithSpec(&bitmap, spec, &workspace, tensor, letterbox, profile)) {
      state.SkipWithError("bitmap preprocessing failed");
      break;
    }
    benchmark::DoNotOptimize(tensor.data());
  }
}
BENCHMARK(PreprocessFullHdBitmap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
