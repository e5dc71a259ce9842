#pragma once
// Model-side records: tensor layout, the specification of the model input,
// tensor and model signatures as the runtime reports them, tensor data, and
// the signature tests that pick the image input and the model family.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ai/ObjectDetectionTypes.h"

enum TOnnxTensorLayout : int32_t { otlUnknown, otlNCHW, otlNHWC };

enum TOnnxLayoutOverride : int32_t { oloAuto, oloNCHW, oloNHWC };

enum TOnnxModelAdapterKind : int32_t { omakUnknown, omakYoloX, omakAmdYoloV8, omakRtDetr };

// ONNX element type numbers the pipeline reads and writes.
inline constexpr int32_t kOnnxElementFloat32 = 1;
inline constexpr int32_t kOnnxElementInt64 = 7;

// A reference-counted array: copies share one buffer, so a tensor handed to
// a model run or kept by a caller can never point into freed memory. A new
// buffer of another length is a new allocation; the old one lives on for as
// long as anyone still holds it.
template <typename T>
class TSharedArray {
 public:
  TSharedArray() = default;
  explicit TSharedArray(size_t count) : FData(std::make_shared<std::vector<T>>(count)) {}
  TSharedArray(std::vector<T> values) : FData(std::make_shared<std::vector<T>>(std::move(values))) {}
  TSharedArray(std::initializer_list<T> values) : FData(std::make_shared<std::vector<T>>(values)) {}
  explicit TSharedArray(std::shared_ptr<std::vector<T>> values) : FData(std::move(values)) {}

  size_t size() const { return FData ? FData->size() : 0; }
  bool empty() const { return size() == 0; }
  T* data() { return FData ? FData->data() : nullptr; }
  const T* data() const { return FData ? FData->data() : nullptr; }
  T& operator[](size_t i) { return (*FData)[i]; }
  const T& operator[](size_t i) const { return (*FData)[i]; }
  T* begin() { return data(); }
  T* end() { return data() + size(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }

  // The values as a plain vector (empty when no buffer).
  const std::vector<T>& Values() const {
    static const std::vector<T> kEmpty;
    return FData ? *FData : kEmpty;
  }
  // True when both refer to the same buffer.
  bool SharesWith(const TSharedArray& other) const { return FData && FData == other.FData; }
  long UseCount() const { return FData.use_count(); }

 private:
  std::shared_ptr<std::vector<T>> FData;
};

using TSingleArray = TSharedArray<float>;
using TInt64Array = TSharedArray<int64_t>;

// Geometry and normalisation of the model input.
struct TImagePreprocessSpec {
  int32_t InputWidth = 0;
  int32_t InputHeight = 0;
  TOnnxTensorLayout Layout = otlUnknown;
  TImageChannelOrder ChannelOrder = icoBGR;
  TImageResizePolicy ResizePolicy = irpLetterboxTopLeft;
  uint8_t PaddingR = 0;
  uint8_t PaddingG = 0;
  uint8_t PaddingB = 0;
  // Indexed by tensor channel (in ChannelOrder): value = byte * scale + bias.
  std::array<float, 3> ChannelScale{};
  std::array<float, 3> ChannelBias{};

  // 640 x 640 NCHW BGR, letterbox top-left, padding 114, scale 1, bias 0.
  static TImagePreprocessSpec Default();
  std::string Description() const;
  // [1, 3, H, W] for NCHW, [1, H, W, 3] for NHWC, empty otherwise.
  std::vector<int64_t> TensorShape() const;
  bool Validate(std::string& errorText) const;

  bool operator==(const TImagePreprocessSpec&) const = default;
};

// One model input or output as the runtime reports it.
struct TOnnxTensorDescriptor {
  std::string Name;  // the runtime's bytes, unconverted
  int32_t ElementType = 0;
  std::vector<int64_t> Shape;  // 0 or less: dynamic
  std::vector<std::string> SymbolicDimensions;

  int32_t Rank() const { return static_cast<int32_t>(Shape.size()); }
  bool HasDynamicDimensions() const;
  std::string ShapeText() const;
  std::string SymbolicShapeText() const;
};

// Signature of a loaded model.
struct TOnnxModelDescriptor {
  std::vector<TOnnxTensorDescriptor> Inputs;
  std::vector<TOnnxTensorDescriptor> Outputs;
  int32_t ImageInputIndex = -1;
  TOnnxTensorLayout ImageLayout = otlUnknown;
  int64_t BatchSize = 0;
  int64_t Channels = 0;
  int64_t ImageWidth = 0;
  int64_t ImageHeight = 0;
  bool DynamicBatch = false;
  bool DynamicWidth = false;
  bool DynamicHeight = false;

  static TOnnxModelDescriptor Empty() { return TOnnxModelDescriptor{}; }
  bool HasImageInput() const;
};

// A tensor passed to or returned from a model run. Data and Int64Data are
// shared with whoever built the record (see TSharedArray).
struct TOnnxTensorData {
  std::string Name;
  int32_t ElementType = 0;  // 1 float32, 7 int64
  std::vector<int64_t> Shape;
  TSingleArray Data;
  TInt64Array Int64Data;

  static TOnnxTensorData FromFloat32(const std::string& name, const std::vector<int64_t>& shape,
                                     const TSingleArray& data);
  static TOnnxTensorData FromInt64(const std::string& name, const std::vector<int64_t>& shape,
                                   const TInt64Array& data);
  int32_t ElementCount() const;
};

std::string OnnxTensorLayoutToText(TOnnxTensorLayout value);
std::string OnnxModelAdapterKindToText(TOnnxModelAdapterKind value);
std::string OnnxElementTypeToText(int32_t elementType);
// "[" + dimensions joined by ", " + "]".
std::string ShapeToText(const std::vector<int64_t>& shape);
// "inputs: <name type shape>; ... | outputs: ...".
std::string DescribeModelSignature(const TOnnxModelDescriptor& descriptor);

bool IsLikelyChannelCount(int64_t dimension);
bool DimensionsCompatible(int64_t a, int64_t b);
// Index of the first descriptor named exactly `name`, -1 when none.
int32_t FindTensorByName(const std::vector<TOnnxTensorDescriptor>& tensors, const std::string& name);

// Picks the single float32 rank-4 input as the image input and reads its
// layout and size. Outputs are left empty for the caller to fill.
bool ResolveImageInput(const std::vector<TOnnxTensorDescriptor>& inputs, TOnnxLayoutOverride layoutOverride,
                       TOnnxModelDescriptor& descriptor, std::string& errorText);

// The official RT-DETR / RT-DETRv2 export signature. The indices are set by
// name (-1 when absent) whatever the result.
bool IsRtDetrSignature(const TOnnxModelDescriptor& descriptor, int32_t& sizeInputIndex, int32_t& labelsIndex,
                       int32_t& boxesIndex, int32_t& scoresIndex);

// Which decoder family fits the model; false with a description of the
// signature when none does.
bool DetectOnnxModelAdapter(const TOnnxModelDescriptor& descriptor, TOnnxModelAdapterKind& kind,
                            std::string& errorText);
