#pragma once
// The second way into a model tensor: from a 24-bit bitmap instead of a
// decoded frame. The letterbox policies draw the picture with an area filter
// into a model-sized canvas that already holds the padding colour and then
// pack the picture part; the stretch policy hands the whole bitmap to
// swscale. Also builds the original-size input of RT-DETR models, draws a
// decoded frame into a bitmap, and reads the preprocessing switches of the
// command line.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ai/CRNBitmap.h"
#include "ai/FFmpegImagePreprocessor.h"
#include "ai/ObjectDetectionTypes.h"
#include "ai/OnnxModelTypes.h"
#include "media/FFmpegHandles.h"

class TImagePreprocessWorkspace {
 public:
  TImagePreprocessWorkspace();
  virtual ~TImagePreprocessWorkspace();
  TImagePreprocessWorkspace(const TImagePreprocessWorkspace&) = delete;
  TImagePreprocessWorkspace& operator=(const TImagePreprocessWorkspace&) = delete;

  // Receives a copy of the input when one is needed.
  std::unique_ptr<TCRNBitmap> Source;
  // The model-sized canvas of the letterbox policies.
  std::unique_ptr<TCRNBitmap> Letterboxed;
  // Packed buffer, swscale context and the tensor.
  std::unique_ptr<TFFmpegImagePreprocessWorkspace> TensorWorkspace;
  // Always copy the input into Source (set once by the detector when the
  // direct path produced a tensor of padding only).
  bool UseLegacySourceCopy = false;
};

// The tensor is the workspace's (shared, valid until the next call on it).
bool PreprocessBitmapWithSpec(const TCRNBitmap* bitmap, const TImagePreprocessSpec& spec,
                              TImagePreprocessWorkspace* workspace, TSingleArray& tensor, TLetterboxInfo& letterbox,
                              TPreprocessProfile& profile);

// The default spec with this size, layout and order; nmZeroToOne scales by 1/255.
bool PreprocessBitmapWithWorkspace(const TCRNBitmap* bitmap, int32_t inputWidth, int32_t inputHeight,
                                   TOnnxTensorLayout layout, TImageChannelOrder channelOrder,
                                   TNormalizeMode normalizeMode, TImagePreprocessWorkspace* workspace,
                                   TSingleArray& tensor, TLetterboxInfo& letterbox, TPreprocessProfile& profile);

// As above with a workspace of its own for the call.
bool PreprocessBitmap(const TCRNBitmap* bitmap, int32_t inputWidth, int32_t inputHeight, TOnnxTensorLayout layout,
                      TImageChannelOrder channelOrder, TNormalizeMode normalizeMode, TSingleArray& tensor,
                      TLetterboxInfo& letterbox, TPreprocessProfile& profile);

// int64 [1, 2] tensor holding [width, height]; false and an empty record
// unless both are above 0.
bool MakeOrigTargetSizesTensor(int32_t originalWidth, int32_t originalHeight, const std::string& name,
                               TOnnxTensorData& tensor);

// Draws the frame into the bitmap (made 24-bit and frame-sized). With
// `reuseContext` the scaling context lives on in `context`; without, a
// context is made for this call only and `context` stays untouched.
bool AVFrameToBitmap(const AVFrame* frame, TCRNBitmap* bitmap, crn::av::SwsContextPtr& context, bool reuseContext);

// Preprocessing switches of the command line.
struct TAiPreprocessSwitches {
  TImagePreprocessBackend PreprocessBackend = ipbFFmpegRaw;
  bool AllowLegacyPreprocessRetry = false;
};

// "--ai-preprocess-backend=legacy" or "=bitmap" select the bitmap path,
// "--ai-preprocess-legacy-retry" allows a retry on it; each compared with the
// whole argument, ignoring case. `arguments` excludes the program path.
TAiPreprocessSwitches ParseAiPreprocessSwitches(const std::vector<std::string>& arguments);

// The switches of this process's command line, read once.
const TAiPreprocessSwitches& AiPreprocessSwitches();
