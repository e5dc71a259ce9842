/*
 * Turns what the runtime reports about a model into decisions the pipeline can act on: which input
 * takes the image, in which layout and size, and which decoder family reads the outputs.
 * ResolveImageInput comes first, since it resets the descriptor and fills in the input side. The
 * caller then adds the outputs, and only after that can DetectOnnxModelAdapter match the whole
 * signature. A dimension of 0 or less counts as dynamic throughout. The remaining code holds the
 * preprocessing defaults with their validation, the tensor record builders, and the text forms
 * used in messages.
 */
#include "ai/OnnxModelTypes.h"

#include <cmath>
#include <iterator>

#include "platform/Numbers.h"

TImagePreprocessSpec TImagePreprocessSpec::Default() {
  TImagePreprocessSpec spec;
  spec.InputWidth = 640;
  spec.InputHeight = 640;
  spec.Layout = otlNCHW;
  spec.ChannelOrder = icoBGR;
  spec.ResizePolicy = irpLetterboxTopLeft;
  spec.PaddingR = 114;
  spec.PaddingG = 114;
  spec.PaddingB = 114;
  // With scale 1 and bias 0 a pixel byte reaches the tensor at its own value, so a padding byte of
  // 114 becomes 114.0 rather than a fraction of 1.
  spec.ChannelScale = {1.0f, 1.0f, 1.0f};
  spec.ChannelBias = {0.0f, 0.0f, 0.0f};
  return spec;
}

std::string TImagePreprocessSpec::Description() const {
  return crn::Format("%dx%d %s/%s, %s, padding RGB %d/%d/%d, scale %.8g/%.8g/%.8g, bias %.8g/%.8g/%.8g", InputWidth,
                     InputHeight, OnnxTensorLayoutToText(Layout), ImageChannelOrderToText(ChannelOrder),
                     ImageResizePolicyToText(ResizePolicy), int(PaddingR), int(PaddingG), int(PaddingB),
                     double(ChannelScale[0]), double(ChannelScale[1]), double(ChannelScale[2]),
                     double(ChannelBias[0]), double(ChannelBias[1]), double(ChannelBias[2]));
}

std::vector<int64_t> TImagePreprocessSpec::TensorShape() const {
  switch (Layout) {
    case otlNCHW: return {1, 3, InputHeight, InputWidth};
    case otlNHWC: return {1, InputHeight, InputWidth, 3};
    default: return {};
  }
}

// Stops at the first problem found. The text is cleared up front, so it is empty exactly when the
// result is true. Padding needs no test because its fields are bytes and cannot leave 0 to 255.
bool TImagePreprocessSpec::Validate(std::string& errorText) const {
  errorText.clear();
  if (InputWidth <= 0 || InputHeight <= 0) {
    errorText = crn::Format("Invalid model input dimensions %dx%d.", InputWidth, InputHeight);
    return false;
  }
  if (Layout != otlNCHW && Layout != otlNHWC) {
    errorText = "Image tensor layout must be NCHW or NHWC.";
    return false;
  }
  // A NaN or infinite factor would spread to the whole channel, since each value is computed as
  // byte * scale + bias.
  for (int c = 0; c < 3; ++c) {
    if (!std::isfinite(ChannelScale[c]) || !std::isfinite(ChannelBias[c])) {
      errorText = crn::Format("Channel %d scale/bias is not finite.", c);
      return false;
    }
  }
  return true;
}

// A scalar has an empty shape and therefore counts as fully fixed.
bool TOnnxTensorDescriptor::HasDynamicDimensions() const {
  for (int64_t d : Shape)
    if (d < 1) return true;
  return false;
}

std::string TOnnxTensorDescriptor::ShapeText() const { return ShapeToText(Shape); }

std::string TOnnxTensorDescriptor::SymbolicShapeText() const {
  std::string text = "[";
  for (size_t i = 0; i < Shape.size(); ++i) {
    if (i > 0) text += ", ";
    // The list of names may be shorter than the shape, so the index is tested before use; a
    // missing or empty name falls back to the number. Shape {-1, 3, 640, 640} with the single name
    // "N" gives "[N, 3, 640, 640]".
    if (i < SymbolicDimensions.size() && !SymbolicDimensions[i].empty())
      text += SymbolicDimensions[i];
    else
      text += std::to_string(Shape[i]);
  }
  return text + "]";
}

// Guards indexing Inputs with ImageInputIndex, which is -1 until ResolveImageInput succeeds. The
// size is cast to a signed type so that -1 is not compared as a huge unsigned number.
bool TOnnxModelDescriptor::HasImageInput() const {
  return ImageInputIndex >= 0 && ImageInputIndex < static_cast<int64_t>(Inputs.size()) && ImageLayout != otlUnknown;
}

// The record shares the caller's buffer, so later writes through either one show in both. The
// shape is stored as given, without comparing its product with the number of values.
TOnnxTensorData TOnnxTensorData::FromFloat32(const std::string& name, const std::vector<int64_t>& shape,
                                             const TSingleArray& data) {
  TOnnxTensorData t;
  t.Name = name;
  t.ElementType = kOnnxElementFloat32;
  t.Shape = shape;
  t.Data = data;
  return t;
}

TOnnxTensorData TOnnxTensorData::FromInt64(const std::string& name, const std::vector<int64_t>& shape,
                                           const TInt64Array& data) {
  TOnnxTensorData t;
  t.Name = name;
  t.ElementType = kOnnxElementInt64;
  t.Shape = shape;
  t.Int64Data = data;
  return t;
}

// Counts the values held in the array that ElementType selects, not the product of Shape. Other
// element types give 0, as the record has no storage for them.
int32_t TOnnxTensorData::ElementCount() const {
  if (ElementType == kOnnxElementFloat32) return static_cast<int32_t>(Data.size());
  if (ElementType == kOnnxElementInt64) return static_cast<int32_t>(Int64Data.size());
  return 0;
}

std::string OnnxTensorLayoutToText(TOnnxTensorLayout value) {
  switch (value) {
    case otlNCHW: return "NCHW";
    case otlNHWC: return "NHWC";
    default: return "Unknown";
  }
}

std::string OnnxModelAdapterKindToText(TOnnxModelAdapterKind value) {
  switch (value) {
    case omakYoloX: return "YOLOX";
    case omakAmdYoloV8: return "AMD YOLOv8 DFL";
    case omakRtDetr: return "RT-DETR";
    default: return "Unknown";
  }
}

std::string OnnxElementTypeToText(int32_t elementType) {
  // The position in the table is the ONNX element type number, so entries must keep their order: 1
  // is float32 and 7 is int64, matching the constants in the header. The last entry is 16, so 17
  // comes out as "type-17".
  static const char* const kNames[] = {"undefined", "float32", "uint8",  "int8",      "uint16",     "int16",
                                       "int32",     "int64",   "string", "bool",      "float16",    "float64",
                                       "uint32",    "uint64",  "complex64", "complex128", "bfloat16"};
  if (elementType >= 0 && elementType < static_cast<int32_t>(std::size(kNames))) return kNames[elementType];
  return crn::Format("type-%d", elementType);
}

std::string ShapeToText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

namespace {

std::string DescribeTensors(const std::vector<TOnnxTensorDescriptor>& tensors) {
  std::string text;
  for (size_t i = 0; i < tensors.size(); ++i) {
    if (i > 0) text += "; ";
    const auto& t = tensors[i];
    text += crn::Format("%s %s %s", t.Name, OnnxElementTypeToText(t.ElementType), t.ShapeText());
  }
  return text;
}

// Dimension `index` of a tensor; only called where the rank is known.
int64_t Dim(const TOnnxTensorDescriptor& t, size_t index) { return t.Shape[index]; }

}  // namespace

std::string DescribeModelSignature(const TOnnxModelDescriptor& descriptor) {
  return "inputs: " + DescribeTensors(descriptor.Inputs) + " | outputs: " + DescribeTensors(descriptor.Outputs);
}

// A dynamic dimension (0 or less) is not a likely channel count, so it never decides a layout.
bool IsLikelyChannelCount(int64_t dimension) { return dimension == 1 || dimension == 3 || dimension == 4; }

// A dynamic side matches anything. This does not carry over: 2 fits -1 and -1 fits 3, yet 2 does
// not fit 3.
bool DimensionsCompatible(int64_t a, int64_t b) { return a <= 0 || b <= 0 || a == b; }

int32_t FindTensorByName(const std::vector<TOnnxTensorDescriptor>& tensors, const std::string& name) {
  for (size_t i = 0; i < tensors.size(); ++i)
    if (tensors[i].Name == name) return static_cast<int32_t>(i);
  return -1;
}

// `inputs` must not be descriptor.Inputs itself, because the descriptor is reset before the list
// is read. On failure the descriptor keeps the copied inputs but no image index, so HasImageInput
// is false.
bool ResolveImageInput(const std::vector<TOnnxTensorDescriptor>& inputs, TOnnxLayoutOverride layoutOverride,
                       TOnnxModelDescriptor& descriptor, std::string& errorText) {
  descriptor = TOnnxModelDescriptor::Empty();
  descriptor.Inputs = inputs;
  errorText.clear();

  int count = 0;
  int index = -1;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].ElementType == kOnnxElementFloat32 && inputs[i].Rank() == 4) {
      ++count;
      index = static_cast<int>(i);
    }
  }
  if (count == 0) {
    errorText = "Model has no float32 rank-4 image tensor input.";
    return false;
  }
  // Several candidates are refused rather than guessed at. The layout override does not help here,
  // as it settles the layout and not the choice of input.
  if (count > 1) {
    errorText = crn::Format("Model has %d float32 rank-4 inputs; select the image input explicitly.", count);
    return false;
  }

  const TOnnxTensorDescriptor& image = inputs[index];
  const int64_t d0 = Dim(image, 0), d1 = Dim(image, 1), d2 = Dim(image, 2), d3 = Dim(image, 3);
  TOnnxTensorLayout layout = otlUnknown;
  if (layoutOverride == oloNCHW) {
    layout = otlNCHW;
  } else if (layoutOverride == oloNHWC) {
    layout = otlNHWC;
  } else {
    // Exactly one of the two positions must look like channels. [1, 3, 640, 640] gives NCHW and
    // [1, 640, 640, 3] gives NHWC, while [1, 3, 640, 4] (both) and [1, -1, -1, -1] (neither) are
    // errors. An override skips this test altogether.
    const bool channelsSecond = IsLikelyChannelCount(d1);
    const bool channelsLast = IsLikelyChannelCount(d3);
    if (channelsSecond && !channelsLast) {
      layout = otlNCHW;
    } else if (channelsLast && !channelsSecond) {
      layout = otlNHWC;
    } else {
      errorText = crn::Format(
          "Cannot determine image tensor layout safely from shape %s. Configure NCHW or NHWC explicitly.",
          image.ShapeText());
      return false;
    }
  }

  descriptor.ImageInputIndex = index;
  descriptor.ImageLayout = layout;
  descriptor.DynamicBatch = d0 <= 0;
  // A dynamic batch is run as 1. Dynamic height and width instead keep the reported number of 0 or
  // less, so the flags below must be consulted before using them as sizes.
  descriptor.BatchSize = d0 > 0 ? d0 : 1;
  if (layout == otlNCHW) {
    descriptor.Channels = d1;
    descriptor.ImageHeight = d2;
    descriptor.ImageWidth = d3;
  } else {
    descriptor.ImageHeight = d1;
    descriptor.ImageWidth = d2;
    descriptor.Channels = d3;
  }
  descriptor.DynamicHeight = descriptor.ImageHeight <= 0;
  descriptor.DynamicWidth = descriptor.ImageWidth <= 0;
  return true;
}

bool IsRtDetrSignature(const TOnnxModelDescriptor& descriptor, int32_t& sizeInputIndex, int32_t& labelsIndex,
                       int32_t& boxesIndex, int32_t& scoresIndex) {
  // The lookups precede the early returns so that the caller gets the indices even when the
  // signature does not match.
  sizeInputIndex = FindTensorByName(descriptor.Inputs, "orig_target_sizes");
  labelsIndex = FindTensorByName(descriptor.Outputs, "labels");
  boxesIndex = FindTensorByName(descriptor.Outputs, "boxes");
  scoresIndex = FindTensorByName(descriptor.Outputs, "scores");

  if (descriptor.Inputs.size() != 2 || descriptor.Outputs.size() != 3) return false;
  if (!descriptor.HasImageInput()) return false;
  const TOnnxTensorDescriptor& image = descriptor.Inputs[descriptor.ImageInputIndex];
  if (image.Name != "images") return false;
  if (sizeInputIndex < 0 || sizeInputIndex == descriptor.ImageInputIndex) return false;
  if (labelsIndex < 0 || boxesIndex < 0 || scoresIndex < 0) return false;

  const TOnnxTensorDescriptor& sizes = descriptor.Inputs[sizeInputIndex];
  const TOnnxTensorDescriptor& labels = descriptor.Outputs[labelsIndex];
  const TOnnxTensorDescriptor& boxes = descriptor.Outputs[boxesIndex];
  const TOnnxTensorDescriptor& scores = descriptor.Outputs[scoresIndex];

  if (descriptor.ImageLayout != otlNCHW) return false;
  // In these tests the rank is compared before Dim is called, and the short circuit keeps the
  // index in range. The channel count must be a fixed 3 here, and the second dimension of the
  // sizes a fixed 2; dynamic values fail.
  if (image.ElementType != kOnnxElementFloat32 || image.Rank() != 4 || Dim(image, 1) != 3) return false;
  if (sizes.ElementType != kOnnxElementInt64 || sizes.Rank() != 2 || Dim(sizes, 1) != 2) return false;
  if (!DimensionsCompatible(Dim(image, 0), Dim(sizes, 0))) return false;
  if (labels.ElementType != kOnnxElementInt64 || labels.Rank() != 2) return false;
  if (boxes.ElementType != kOnnxElementFloat32 || boxes.Rank() != 3) return false;
  // Unlike those, the box dimension may be dynamic; only a fixed number other than 4 is refused.
  if (Dim(boxes, 2) != 4 && Dim(boxes, 2) > 0) return false;
  if (scores.ElementType != kOnnxElementFloat32 || scores.Rank() != 2) return false;
  // Batch and query counts are compared with those of labels. Labels [-1, 300] fit boxes [1, 300,
  // 4] and scores [1, 300], but not boxes [1, 100, 4].
  if (!DimensionsCompatible(Dim(labels, 0), Dim(boxes, 0)) || !DimensionsCompatible(Dim(labels, 0), Dim(scores, 0)))
    return false;
  if (!DimensionsCompatible(Dim(labels, 1), Dim(boxes, 1)) || !DimensionsCompatible(Dim(labels, 1), Dim(scores, 1)))
    return false;
  if (!DimensionsCompatible(Dim(image, 0), Dim(labels, 0))) return false;
  return true;
}

// The three families exclude one another: RT-DETR needs NCHW with three outputs, YOLOX NCHW with
// one, and the AMD YOLOv8 form NHWC. The order of the tests therefore does not change the result.
// On failure `kind` stays omakUnknown.
bool DetectOnnxModelAdapter(const TOnnxModelDescriptor& descriptor, TOnnxModelAdapterKind& kind,
                            std::string& errorText) {
  kind = omakUnknown;
  errorText.clear();

  int32_t sizeIndex, labelsIndex, boxesIndex, scoresIndex;
  if (IsRtDetrSignature(descriptor, sizeIndex, labelsIndex, boxesIndex, scoresIndex)) {
    kind = omakRtDetr;
    return true;
  }

  const auto& outputs = descriptor.Outputs;
  if (descriptor.ImageLayout == otlNCHW && outputs.size() == 1) {
    const auto& out = outputs[0];
    // The rank test also ensures that back() has an element to read. The last dimension must be a
    // fixed 85, as in [1, 8400, 85]; a dynamic one does not match.
    if ((out.Rank() == 2 || out.Rank() == 3) && out.Shape.back() == 85) {
      kind = omakYoloX;
      return true;
    }
  }

  if (!outputs.empty() && descriptor.ImageLayout == otlNHWC) {
    // allFit tolerates a dynamic last dimension, allExact does not. A single [1, 80, 80, 144]
    // output is accepted, but a single [1, 80, 80, -1] is not, because a dynamic dimension is
    // weaker evidence and needs exactly three outputs to back it up.
    bool allFit = true;
    bool allExact = true;
    for (const auto& out : outputs) {
      if (out.Rank() != 4 || (out.Shape.back() != 144 && out.Shape.back() > 0)) {
        allFit = false;
        break;
      }
      if (out.Shape.back() != 144) allExact = false;
    }
    if (allFit && (allExact || outputs.size() == 3)) {
      kind = omakAmdYoloV8;
      return true;
    }
  }

  errorText = crn::Format(
      "Unsupported ONNX detector format. %s Add a model-specific adapter for other formats. %s",
      DescribeModelSignature(descriptor),
      "Expected official RT-DETR/RT-DETRv2 signature: inputs images float32 [N,3,H,W] and orig_target_sizes int64 "
      "[N,2] with values [original_width, original_height]; outputs labels int64 [N,Q], boxes float32 [N,Q,4], "
      "scores float32 [N,Q].");
  return false;
}
