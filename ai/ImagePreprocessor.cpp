/*
 * Turns a bitmap into a detector's input tensor and a decoded frame into a bitmap, and reads the
 * preprocessing switches from the command line. The simpler entry points build a spec or a
 * workspace and all end in PreprocessBitmapWithSpec, which gets 24-bit pixels, then either
 * stretches them in one call or draws them onto a letterbox canvas and packs the picture part. The
 * workspace carries the source copy, the canvas and the tensor buffer from call to call, so one
 * workspace serves one call at a time. Failure is reported as false, without the error text.
 */
#include "ai/ImagePreprocessor.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <fstream>
#include <iterator>

#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "platform/Threading.h"

TImagePreprocessWorkspace::TImagePreprocessWorkspace()
    : Source(std::make_unique<TCRNBitmap>()),
      Letterboxed(std::make_unique<TCRNBitmap>()),
      TensorWorkspace(std::make_unique<TFFmpegImagePreprocessWorkspace>()) {}

// Releases the members in the reverse of their declaration, the order they would go in by
// themselves.
TImagePreprocessWorkspace::~TImagePreprocessWorkspace() {
  TensorWorkspace.reset();
  Letterboxed.reset();
  Source.reset();
}

namespace {

// Distance in bytes from one row to the next (negative for bottom-up rows).
int32_t RowStride(const TCRNBitmap& bitmap) {
  // A single row has no neighbour to measure against, so the tightly packed width stands in.
  if (bitmap.Height() < 2) return bitmap.Width() * 3;
  return static_cast<int32_t>(bitmap.ScanLine(1) - bitmap.ScanLine(0));
}

}  // namespace

bool PreprocessBitmapWithSpec(const TCRNBitmap* bitmap, const TImagePreprocessSpec& spec,
                              TImagePreprocessWorkspace* workspace, TSingleArray& tensor, TLetterboxInfo& letterbox,
                              TPreprocessProfile& profile) {
  // Both records are cleared before the first check, so a failed call leaves no figures from an
  // earlier frame. The tensor is assigned on success alone and keeps its old content otherwise.
  letterbox = TLetterboxInfo{};
  profile = TPreprocessProfile{};
  const auto watch = crn::Stopwatch::StartNew();
  // Each failure exit goes through here, so a failed run still reports its total time along with
  // the step times already stored in profile.
  auto fail = [&] {
    profile.TotalMs = watch.ElapsedMilliseconds();
    return false;
  };
  if (!bitmap || bitmap->Width() <= 0 || bitmap->Height() <= 0 || !workspace || !workspace->Source ||
      !workspace->Letterboxed || !workspace->TensorWorkspace)
    return fail();
  std::string error;
  if (!spec.Validate(error)) return fail();
  const int32_t w = bitmap->Width(), h = bitmap->Height();

  // Source: read in place when it is 24-bit, else through a 24-bit copy.
  auto stepWatch = crn::Stopwatch::StartNew();
  const TCRNBitmap* source = bitmap;
  // The caller's bitmap is const, so a format change has to happen on the workspace's copy.
  if (workspace->UseLegacySourceCopy || bitmap->PixelFormat() != pf24bit) {
    workspace->Source->Assign(*bitmap);
    if (workspace->Source->PixelFormat() != pf24bit) workspace->Source->SetPixelFormat(pf24bit);
    source = workspace->Source.get();
  }
  const int64_t sourceCopyMs = stepWatch.ElapsedMilliseconds();
  profile.SourceCopyMs = sourceCopyMs;

  TPreprocessProfile stepProfile;
  if (spec.ResizePolicy == irpStretch) {
    if (!PreprocessPackedRegion(source->ScanLine(0), w, h, RowStride(*source), 0, 0, w, h, icoBGR, spec,
                                workspace->TensorWorkspace.get(), letterbox, stepProfile, error))
      return fail();
    // The call above receives stepProfile as an output, so the times measured here are entered
    // after it returns.
    stepProfile.SourceCopyMs = sourceCopyMs;
    stepProfile.ResizeLetterboxMs = stepProfile.SwsScaleMs;
  } else {
    if (!ComputeLetterboxInfo(w, h, spec, letterbox, error)) return fail();
    const int32_t W = spec.InputWidth, H = spec.InputHeight;
    // Halves go to the even neighbour: a pad of 10.5 becomes 10, one of 11.5 becomes 12. The same
    // whole offsets place the drawing and the read pointer below, so packing starts at the pixel
    // where drawing started.
    const int32_t padX = static_cast<int32_t>(crn::RoundHalfEven(letterbox.PadX));
    const int32_t padY = static_cast<int32_t>(crn::RoundHalfEven(letterbox.PadY));

    stepWatch = crn::Stopwatch::StartNew();
    TCRNBitmap& canvas = *workspace->Letterboxed;
    canvas.SetPixelFormat(pf24bit);
    if (canvas.Width() != W || canvas.Height() != H) canvas.SetSize(W, H);
    // The canvas survives between calls, so all of it is repainted to remove the previous picture.
    canvas.FillRect(0, 0, W, H, spec.PaddingR, spec.PaddingG, spec.PaddingB);
    canvas.StretchDraw(padX, padY, letterbox.ResizedWidth, letterbox.ResizedHeight, *source);
    const int64_t resizeMs = stepWatch.ElapsedMilliseconds();
    profile.ResizeLetterboxMs = resizeMs;

    const int32_t stride = RowStride(canvas);
    // First pixel of the drawn picture, at 3 bytes per pixel: a padX of 80 skips 240 bytes. The
    // stride stays that of the whole canvas, so stepping a row also passes over the side padding,
    // in either row direction.
    const uint8_t* picture = canvas.ScanLine(padY) + ptrdiff_t(padX) * 3;
    if (!PreprocessPackedImage(picture, letterbox.ResizedWidth, letterbox.ResizedHeight, stride, icoBGR, spec,
                               letterbox, workspace->TensorWorkspace.get(), stepProfile, error))
      return fail();
    stepProfile.SourceCopyMs = sourceCopyMs;
    stepProfile.ResizeLetterboxMs = resizeMs;
  }
  stepProfile.TotalMs = watch.ElapsedMilliseconds();
  profile = stepProfile;
  tensor = workspace->TensorWorkspace->Tensor();
  return true;
}

bool PreprocessBitmapWithWorkspace(const TCRNBitmap* bitmap, int32_t inputWidth, int32_t inputHeight,
                                   TOnnxTensorLayout layout, TImageChannelOrder channelOrder,
                                   TNormalizeMode normalizeMode, TImagePreprocessWorkspace* workspace,
                                   TSingleArray& tensor, TLetterboxInfo& letterbox, TPreprocessProfile& profile) {
  auto spec = TImagePreprocessSpec::Default();
  spec.InputWidth = inputWidth;
  spec.InputHeight = inputHeight;
  spec.Layout = layout;
  spec.ChannelOrder = channelOrder;
  // Multiplying by this scale takes 255 to 1 and 51 to 0.2. Any other mode keeps the default
  // spec's scale.
  if (normalizeMode == nmZeroToOne) {
    const float scale = static_cast<float>(1.0 / 255.0);
    spec.ChannelScale = {scale, scale, scale};
  }
  return PreprocessBitmapWithSpec(bitmap, spec, workspace, tensor, letterbox, profile);
}

bool PreprocessBitmap(const TCRNBitmap* bitmap, int32_t inputWidth, int32_t inputHeight, TOnnxTensorLayout layout,
                      TImageChannelOrder channelOrder, TNormalizeMode normalizeMode, TSingleArray& tensor,
                      TLetterboxInfo& letterbox, TPreprocessProfile& profile) {
  TImagePreprocessWorkspace workspace;
  // The tensor is shared, so it outlives the workspace.
  return PreprocessBitmapWithWorkspace(bitmap, inputWidth, inputHeight, layout, channelOrder, normalizeMode,
                                       &workspace, tensor, letterbox, profile);
}

bool MakeOrigTargetSizesTensor(int32_t originalWidth, int32_t originalHeight, const std::string& name,
                               TOnnxTensorData& tensor) {
  if (originalWidth <= 0 || originalHeight <= 0) {
    tensor = TOnnxTensorData{};
    return false;
  }
  tensor = TOnnxTensorData::FromInt64(name, {1, 2}, TInt64Array{originalWidth, originalHeight});
  return true;
}

bool AVFrameToBitmap(const AVFrame* frame, TCRNBitmap* bitmap, crn::av::SwsContextPtr& context, bool reuseContext) {
  // A negative line size, which FFmpeg uses for bottom-up rows, is accepted; zero is refused.
  if (!frame || !bitmap || frame->width <= 0 || frame->height <= 0 || !frame->data[0] || frame->linesize[0] == 0)
    return false;
  const int32_t w = frame->width, h = frame->height;
  if (bitmap->PixelFormat() != pf24bit) bitmap->SetPixelFormat(pf24bit);
  if (bitmap->Width() != w || bitmap->Height() != h) bitmap->SetSize(w, h);

  // BGR24 is a single-plane format, so the other plane pointers stay null. Size and format are
  // settled above, so address and stride describe the final pixel buffer.
  uint8_t* const dst[4] = {bitmap->ScanLine(0), nullptr, nullptr, nullptr};
  const int dstStride[4] = {RowStride(*bitmap), 0, 0, 0};
  // Owns the context when none is to be reused and frees it on return.
  crn::av::SwsContextPtr once;
  SwsContext* const scaler =
      crn::GetCachedBilinearContext(reuseContext ? context : once, w, h, frame->format, w, h, AV_PIX_FMT_BGR24);
  if (!scaler) return false;
  const int rows = sws_scale(scaler, frame->data, frame->linesize, 0, h, dst, dstStride);
  // sws_scale returns the number of rows written; a short count fails the call, though some rows
  // may already have changed.
  if (rows != h) return false;
  // The pixels were written through a raw pointer, so the bitmap has to be told.
  bitmap->Modified();
  return true;
}

namespace {

// The process's arguments after the program path, from the kernel's copy of
// the command line.
std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  size_t start = 0;
  // Arguments are separated by NUL bytes: "app", NUL, "--x", NUL yields "app" and "--x". An empty
  // argument is kept as an empty string, and an unreadable file yields an empty list.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

}  // namespace

// Unknown arguments are ignored. Switches are only ever turned on, so order and repetition make no
// difference.
TAiPreprocessSwitches ParseAiPreprocessSwitches(const std::vector<std::string>& arguments) {
  TAiPreprocessSwitches switches;
  for (const auto& argument : arguments) {
    if (crn::SameText(argument, "--ai-preprocess-backend=legacy") ||
        crn::SameText(argument, "--ai-preprocess-backend=bitmap"))
      switches.PreprocessBackend = ipbLegacyVclBitmap;
    else if (crn::SameText(argument, "--ai-preprocess-legacy-retry"))
      switches.AllowLegacyPreprocessRetry = true;
  }
  return switches;
}

const TAiPreprocessSwitches& AiPreprocessSwitches() {
  // Initialised on the first call, which C++ guarantees happens once even with several threads.
  static const TAiPreprocessSwitches switches = ParseAiPreprocessSwitches(ProcessArguments());
  return switches;
}
