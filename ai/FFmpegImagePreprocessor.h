#pragma once
// Turns a decoded FFmpeg frame (any pixel format) or a packed 24-bit picture
// into the float32 input tensor of a detector: swscale converts and resizes
// in one pass into a packed BGR/RGB buffer of exactly the resized size, which
// is then written into the tensor at the letterbox offset, with the padding
// colour around it and the per-channel scale and bias applied.
//
// A workspace keeps the swscale context, the packed buffer and the tensor, so
// that a run over the frames of one video allocates nothing after its first
// frame.
#include <cstdint>
#include <memory>
#include <string>

#include "ai/ObjectDetectionTypes.h"
#include "ai/OnnxModelTypes.h"
#include "media/CachedScaler.h"
#include "media/FFmpegHandles.h"

class TFFmpegImagePreprocessWorkspace {
 public:
  TFFmpegImagePreprocessWorkspace();
  virtual ~TFFmpegImagePreprocessWorkspace();
  TFFmpegImagePreprocessWorkspace(const TFFmpegImagePreprocessWorkspace&) = delete;
  TFFmpegImagePreprocessWorkspace& operator=(const TFFmpegImagePreprocessWorkspace&) = delete;

  // Releases the context and both buffers; the packed order is kept.
  void Clear();

  // The model input of the last successful call (shape:
  // TImagePreprocessSpec::TensorShape). Shared, so a tensor record made from it stays valid; the
  // next call on this workspace writes into the same buffer while its length
  // stays the same.
  const TSingleArray& Tensor() const { return FTensor; }
  const uint8_t* PackedData() const { return FPackedLength > 0 ? FPackedBuffer.get() : nullptr; }
  int32_t PackedWidth() const { return FPackedWidth; }
  int32_t PackedHeight() const { return FPackedHeight; }
  int32_t PackedStride() const { return FPackedStride; }
  TImageChannelOrder PackedOrder() const { return FPackedOrder; }

 private:
  struct BufferFree {
    void operator()(uint8_t* p) const;
  };
  friend struct TFFmpegPreprocessSteps;

  crn::av::SwsContextPtr FCachedContext;
  std::unique_ptr<uint8_t, BufferFree> FPackedBuffer;
  int64_t FPackedLength = 0;  // FPackedStride x FPackedHeight bytes
  TSingleArray FTensor;
  int32_t FPackedWidth = 0;
  int32_t FPackedHeight = 0;
  int32_t FPackedStride = 0;
  TImageChannelOrder FPackedOrder = icoBGR;
  int32_t FCachedSrcWidth = 0;
  int32_t FCachedSrcHeight = 0;
  int32_t FCachedSrcFormat = -1;
  int32_t FCachedDstWidth = 0;
  int32_t FCachedDstHeight = 0;
  int32_t FCachedDstFormat = -1;
};

// How a source of `sourceWidth` x `sourceHeight` fits into the model input.
bool ComputeLetterboxInfo(int32_t sourceWidth, int32_t sourceHeight, const TImagePreprocessSpec& spec,
                          TLetterboxInfo& letterbox, std::string& errorText);

bool PreprocessFFmpegFrame(const AVFrame* frame, const TImagePreprocessSpec& spec,
                           TFFmpegImagePreprocessWorkspace* workspace, TLetterboxInfo& letterbox,
                           TPreprocessProfile& profile, std::string& errorText);

// A region (right and bottom exclusive) of a packed 24-bit picture; the row
// stride may be negative (bottom-up rows).
bool PreprocessPackedRegion(const uint8_t* source, int32_t width, int32_t height, int32_t stride, int32_t left,
                            int32_t top, int32_t right, int32_t bottom, TImageChannelOrder sourceOrder,
                            const TImagePreprocessSpec& spec, TFFmpegImagePreprocessWorkspace* workspace,
                            TLetterboxInfo& letterbox, TPreprocessProfile& profile, std::string& errorText);

// A packed 24-bit picture that already has the letterbox's resized size.
bool PreprocessPackedImage(const uint8_t* picture, int32_t width, int32_t height, int32_t stride,
                           TImageChannelOrder order, const TImagePreprocessSpec& spec, const TLetterboxInfo& letterbox,
                           TFFmpegImagePreprocessWorkspace* workspace, TPreprocessProfile& profile,
                           std::string& errorText);
