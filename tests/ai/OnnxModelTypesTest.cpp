/*
 * Checks the descriptor code for ONNX detectors without loading a model: enum texts, preprocessing
 * settings, shape helpers, the shared tensor record, and the two decisions built on them, finding
 * the image input and naming the model family. Small builders create tensors, and Model sends the
 * inputs through ResolveImageInput before it attaches outputs. The descriptors handed to
 * DetectOnnxModelAdapter and IsRtDetrSignature therefore carry an image index and layout that were
 * really resolved. Most error texts are compared in full, so a change of wording in the code needs
 * the same change here.
 */
#include "ai/OnnxModelTypes.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// The shape is taken by value and moved, so a braced list at the call site reaches the descriptor
// without another copy. Symbolic dimensions keep their default.
TOnnxTensorDescriptor Tensor(const std::string& name, int32_t type, std::vector<int64_t> shape) {
  TOnnxTensorDescriptor t;
  t.Name = name;
  t.ElementType = type;
  t.Shape = std::move(shape);
  return t;
}

TOnnxTensorDescriptor Float(const std::string& name, std::vector<int64_t> shape) {
  return Tensor(name, kOnnxElementFloat32, std::move(shape));
}

TOnnxTensorDescriptor Int64(const std::string& name, std::vector<int64_t> shape) {
  return Tensor(name, kOnnxElementInt64, std::move(shape));
}

// Outputs are attached after the resolution because ResolveImageInput clears those already in the
// descriptor. EXPECT_TRUE is used since ASSERT macros need a function returning void; inputs that
// cannot be resolved thus fail the test but still yield a descriptor.
TOnnxModelDescriptor Model(std::vector<TOnnxTensorDescriptor> inputs, std::vector<TOnnxTensorDescriptor> outputs) {
  TOnnxModelDescriptor d;
  std::string error;
  EXPECT_TRUE(ResolveImageInput(inputs, oloAuto, d, error)) << error;
  d.Outputs = std::move(outputs);
  return d;
}

// Positions matter here, since the failing IsRtDetrSignature cases edit this model by index: input
// 0 is the image and 1 the size pair, outputs 0, 1 and 2 are labels, boxes and scores. The three
// outputs share the batch of 1 and the query count of 300.
TOnnxModelDescriptor RtDetr() {
  return Model({Float("images", {1, 3, 640, 640}), Int64("orig_target_sizes", {1, 2})},
               {Int64("labels", {1, 300}), Float("boxes", {1, 300, 4}), Float("scores", {1, 300})});
}

}  // namespace

TEST(ObjectDetectionTypes, ClassesAndTexts) {
  // The sweep starts below zero and runs past the last COCO id, 79, so ids outside the table are
  // tried too. Ids 4 and 6 lie between kept ones and must still give "unknown".
  for (int id = -2; id < 90; ++id) {
    const bool kept = id == 0 || id == 1 || id == 2 || id == 3 || id == 5 || id == 7;
    EXPECT_EQ(IsSupportedObjectClass(id), kept) << id;
    if (!kept) {
      EXPECT_EQ(CocoClassName(id), "unknown") << id;
    }
  }
  EXPECT_EQ(CocoClassName(0), "person");
  EXPECT_EQ(CocoClassName(3), "motorcycle");
  EXPECT_EQ(CocoClassName(5), "bus");
  EXPECT_EQ(CocoClassName(7), "truck");

  EXPECT_EQ(ImageChannelOrderToText(icoRGB), "RGB");
  // A number the text function does not know, produced here by a cast, gets a fixed fallback that
  // differs by type: BGR, letterbox top-left, FFmpeg raw, auto or Unknown.
  EXPECT_EQ(ImageChannelOrderToText(static_cast<TImageChannelOrder>(9)), "BGR");
  EXPECT_EQ(ImageResizePolicyToText(irpLetterboxCentered), "letterbox centered");
  EXPECT_EQ(ImageResizePolicyToText(irpStretch), "stretch");
  EXPECT_EQ(ImageResizePolicyToText(static_cast<TImageResizePolicy>(-1)), "letterbox top-left");
  EXPECT_EQ(ImagePreprocessBackendToText(ipbLegacyVclBitmap), "Legacy VCL/GDI");
  EXPECT_EQ(ImagePreprocessBackendToText(static_cast<TImagePreprocessBackend>(7)), "FFmpeg raw");
  EXPECT_EQ(YoloXDecodeModeToText(ydmAlreadyDecoded), "already decoded");
  EXPECT_EQ(YoloXDecodeModeToText(ydmRawGrid), "raw grid");
  EXPECT_EQ(YoloXDecodeModeToText(static_cast<TYoloXDecodeMode>(5)), "auto");
  EXPECT_EQ(OnnxTensorLayoutToText(otlNHWC), "NHWC");
  EXPECT_EQ(OnnxTensorLayoutToText(static_cast<TOnnxTensorLayout>(3)), "Unknown");
  EXPECT_EQ(OnnxModelAdapterKindToText(omakAmdYoloV8), "AMD YOLOv8 DFL");
  EXPECT_EQ(OnnxModelAdapterKindToText(omakRtDetr), "RT-DETR");
  EXPECT_EQ(OnnxModelAdapterKindToText(static_cast<TOnnxModelAdapterKind>(4)), "Unknown");

  EXPECT_EQ(OnnxElementTypeToText(0), "undefined");
  EXPECT_EQ(OnnxElementTypeToText(1), "float32");
  EXPECT_EQ(OnnxElementTypeToText(7), "int64");
  EXPECT_EQ(OnnxElementTypeToText(16), "bfloat16");
  // Element types are plain integers, so one without a name is appended to "type-". For -3 the
  // minus sign follows the dash, which gives two in a row.
  EXPECT_EQ(OnnxElementTypeToText(17), "type-17");
  EXPECT_EQ(OnnxElementTypeToText(-3), "type--3");
}

TEST(ImagePreprocessSpec, DefaultDescriptionShape) {
  const auto spec = TImagePreprocessSpec::Default();
  // The text puts width before height while TensorShape puts height first. The square default
  // cannot show the difference; the 320x256 variant below does.
  EXPECT_EQ(spec.Description(),
            "640x640 NCHW/BGR, letterbox top-left, padding RGB 114/114/114, scale 1/1/1, bias 0/0/0");
  EXPECT_EQ(spec.TensorShape(), (std::vector<int64_t>{1, 3, 640, 640}));
  // The old text must be gone afterwards: a successful Validate clears the error instead of
  // leaving it alone.
  std::string error = "stale";
  EXPECT_TRUE(spec.Validate(error));
  EXPECT_EQ(error, "");

  auto nhwc = spec;
  nhwc.Layout = otlNHWC;
  nhwc.InputWidth = 320;
  nhwc.InputHeight = 256;
  nhwc.ChannelOrder = icoRGB;
  nhwc.ResizePolicy = irpStretch;
  nhwc.PaddingR = 1;
  nhwc.PaddingG = 2;
  nhwc.PaddingB = 3;
  // As a float, 1/255 is printed with eight significant digits, 0.0039215689, while whole numbers
  // such as 2 and 100 appear without a decimal point.
  nhwc.ChannelScale = {1.0f / 255.0f, 0.5f, 2.0f};
  nhwc.ChannelBias = {-0.25f, 0.0f, 100.0f};
  EXPECT_EQ(nhwc.TensorShape(), (std::vector<int64_t>{1, 256, 320, 3}));
  EXPECT_EQ(nhwc.Description(),
            "320x256 NHWC/RGB, stretch, padding RGB 1/2/3, scale 0.0039215689/0.5/2, bias -0.25/0/100");
  // Without a known layout there is no axis order to report, so the shape comes back empty rather
  // than in a default order.
  nhwc.Layout = otlUnknown;
  EXPECT_TRUE(nhwc.TensorShape().empty());
}

// Validate stops at the first problem. The row with a negative height and a bad layout reports the
// dimensions, so these are checked before the layout.
TEST(ImagePreprocessSpec, ValidateFirstFailureWins) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer, which lets each row carry
    // its own edit.
    void (*change)(TImagePreprocessSpec&);
    const char* message;
  };
  const Case cases[] = {
      {"zero width", [](TImagePreprocessSpec& s) { s.InputWidth = 0; }, "Invalid model input dimensions 0x640."},
      {"negative height, bad layout", [](TImagePreprocessSpec& s) { s.InputHeight = -2; s.Layout = otlUnknown; },
       "Invalid model input dimensions 640x-2."},
      {"unknown layout with finite scales", [](TImagePreprocessSpec& s) { s.Layout = otlUnknown; },
       "Image tensor layout must be NCHW or NHWC."},
      {"layout out of range", [](TImagePreprocessSpec& s) { s.Layout = static_cast<TOnnxTensorLayout>(5); },
       "Image tensor layout must be NCHW or NHWC."},
  };
  for (const auto& c : cases) {
    // Each row edits a fresh default, so one change cannot carry over into the next.
    auto spec = TImagePreprocessSpec::Default();
    c.change(spec);
    std::string error;
    EXPECT_FALSE(spec.Validate(error)) << c.what;
    EXPECT_EQ(error, c.message) << c.what;
  }
  auto spec = TImagePreprocessSpec::Default();
  spec.ChannelBias[2] = inf;
  std::string error;
  EXPECT_FALSE(spec.Validate(error));
  EXPECT_EQ(error, "Channel 2 scale/bias is not finite.");
  // The bias of channel 2 is still infinite at this point. Naming channel 1 therefore shows that
  // channels are checked in index order, and that NaN is refused as infinity is.
  spec.ChannelScale[1] = nan;
  EXPECT_FALSE(spec.Validate(error));
  EXPECT_EQ(error, "Channel 1 scale/bias is not finite.");
}

TEST(OnnxTensorDescriptor, ShapeTexts) {
  auto t = Float("images", {-1, 3, 640, 640});
  t.SymbolicDimensions = {"batch", "", ""};  // shorter than the shape
  EXPECT_EQ(t.Rank(), 4);
  EXPECT_TRUE(t.HasDynamicDimensions());
  EXPECT_EQ(t.ShapeText(), "[-1, 3, 640, 640]");
  // Axis 0 shows its name. Axes 1 and 2 have empty names and axis 3 has no entry at all, so these
  // fall back to their numbers.
  EXPECT_EQ(t.SymbolicShapeText(), "[batch, 3, 640, 640]");
  EXPECT_EQ(ShapeToText({}), "[]");
  // Zero counts as an open dimension just as -1 does, whereas an empty shape has no dimension to
  // show.
  EXPECT_EQ(Float("x", {0}).HasDynamicDimensions(), true);
  EXPECT_EQ(Float("x", {1, 2}).HasDynamicDimensions(), false);
  EXPECT_EQ(Float("x", {}).SymbolicShapeText(), "[]");

  std::vector<TOnnxTensorDescriptor> list = {Float("a", {1}), Float("B", {1}), Float("b", {1}), Float("b", {2})};
  // The search respects case and returns the first match: it passes "B" at index 1, stops at 2 and
  // never gets to the second "b" at 3. A name that is not found gives -1.
  EXPECT_EQ(FindTensorByName(list, "b"), 2);
  EXPECT_EQ(FindTensorByName(list, "A"), -1);
  EXPECT_TRUE(IsLikelyChannelCount(1));
  EXPECT_TRUE(IsLikelyChannelCount(4));
  EXPECT_FALSE(IsLikelyChannelCount(2));
  // A dimension of zero or below is open and fits whatever it is compared with, on either side.
  // Two fixed sizes must be equal.
  EXPECT_TRUE(DimensionsCompatible(-1, 7));
  EXPECT_TRUE(DimensionsCompatible(7, 0));
  EXPECT_FALSE(DimensionsCompatible(7, 8));
}

TEST(OnnxTensorData, SharesItsBuffers) {
  // TSingleArray is a handle to a shared buffer, so the record made from it below refers to the
  // same elements instead of holding its own.
  TSingleArray values(std::vector<float>{1.0f, 2.0f, 3.0f});
  std::vector<int64_t> shape = {1, 3};
  auto t = TOnnxTensorData::FromFloat32("out", shape, values);
  shape[1] = 99;  // the shape is a private copy
  EXPECT_EQ(t.Shape, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(t.ElementType, 1);
  EXPECT_TRUE(t.Data.SharesWith(values));
  EXPECT_TRUE(t.Int64Data.empty());
  EXPECT_EQ(t.ElementCount(), 3);
  // Written through the outer handle, the value must show up in the record.
  values[0] = 42.0f;
  EXPECT_EQ(t.Data[0], 42.0f);

  // The record keeps the buffer alive after every other holder let go.
  values = TSingleArray();
  EXPECT_EQ(t.Data.size(), 3u);
  EXPECT_EQ(t.Data[2], 3.0f);

  auto sizes = TOnnxTensorData::FromInt64("orig_target_sizes", {1, 2}, TInt64Array{1920, 1080});
  EXPECT_EQ(sizes.ElementType, 7);
  EXPECT_EQ(sizes.ElementCount(), 2);
  EXPECT_TRUE(sizes.Data.empty());
  // The element type decides which buffer is counted. Both int64 values are still held, but type 3
  // belongs to neither buffer, so the count drops to 0.
  sizes.ElementType = 3;
  EXPECT_EQ(sizes.ElementCount(), 0);
}

TEST(ResolveImageInput, Layouts) {
  struct Case {
    std::vector<int64_t> shape;
    TOnnxLayoutOverride override;
    bool ok;
    TOnnxTensorLayout layout;
    // The expected numbers go by meaning and not by axis position: NHWC {1, 640, 480, 3} gives
    // channels 3, height 640 and width 480.
    int64_t batch, channels, height, width;
    bool dynBatch, dynHeight, dynWidth;
  };
  // {1, 3, 4, 3} could have its channels on axis 1 or 3, and {1, 8, 8, 8} has no plausible channel
  // axis, so the automatic choice refuses both. An override settles them and even accepts 8
  // channels. An open batch becomes 1, but an open height or width keeps its raw 0 or -1 beside
  // the dynamic flag. Zeros in failing rows are not compared.
  const Case cases[] = {
      {{1, 3, 640, 640}, oloAuto, true, otlNCHW, 1, 3, 640, 640, false, false, false},
      {{1, 640, 480, 3}, oloAuto, true, otlNHWC, 1, 3, 640, 480, false, false, false},
      {{-1, 3, -1, -1}, oloAuto, true, otlNCHW, 1, 3, -1, -1, true, true, true},
      {{4, 1, 32, 64}, oloAuto, true, otlNCHW, 4, 1, 32, 64, false, false, false},
      {{1, 3, 4, 3}, oloAuto, false, otlUnknown, 0, 0, 0, 0, false, false, false},
      {{1, 8, 8, 8}, oloAuto, false, otlUnknown, 0, 0, 0, 0, false, false, false},
      {{1, 3, 4, 3}, oloNHWC, true, otlNHWC, 1, 3, 3, 4, false, false, false},
      {{1, 8, 8, 8}, oloNCHW, true, otlNCHW, 1, 8, 8, 8, false, false, false},
      {{0, 3, 0, 320}, oloAuto, true, otlNCHW, 1, 3, 0, 320, true, true, false},
  };
  for (const auto& c : cases) {
    const auto label = ShapeToText(c.shape) + " override " + std::to_string(c.override);
    // The int64 input comes first so that the image is expected at index 1; code that simply took
    // the first input would fail here.
    std::vector<TOnnxTensorDescriptor> inputs = {Int64("sizes", {1, 2}), Float("images", c.shape)};
    TOnnxModelDescriptor d;
    // This leftover output must vanish whether the call succeeds or fails.
    d.Outputs = {Float("stale", {1})};
    std::string error;
    EXPECT_EQ(ResolveImageInput(inputs, c.override, d, error), c.ok) << label;
    EXPECT_EQ(d.Inputs.size(), 2u) << label;
    EXPECT_TRUE(d.Outputs.empty()) << label;
    EXPECT_EQ(d.ImageLayout, c.layout) << label;
    if (!c.ok) {
      EXPECT_EQ(error, "Cannot determine image tensor layout safely from shape " + ShapeToText(c.shape) +
                           ". Configure NCHW or NHWC explicitly.")
          << label;
      EXPECT_EQ(d.ImageInputIndex, -1) << label;
      EXPECT_FALSE(d.HasImageInput()) << label;
      continue;
    }
    EXPECT_EQ(error, "") << label;
    EXPECT_EQ(d.ImageInputIndex, 1) << label;
    EXPECT_TRUE(d.HasImageInput()) << label;
    EXPECT_EQ(d.BatchSize, c.batch) << label;
    EXPECT_EQ(d.Channels, c.channels) << label;
    EXPECT_EQ(d.ImageHeight, c.height) << label;
    EXPECT_EQ(d.ImageWidth, c.width) << label;
    EXPECT_EQ(d.DynamicBatch, c.dynBatch) << label;
    EXPECT_EQ(d.DynamicHeight, c.dynHeight) << label;
    EXPECT_EQ(d.DynamicWidth, c.dynWidth) << label;
  }
}

TEST(ResolveImageInput, CountErrors) {
  TOnnxModelDescriptor d;
  std::string error;
  // Rank-4 int64 and rank-3 float inputs are not image candidates.
  EXPECT_FALSE(ResolveImageInput({Int64("a", {1, 3, 8, 8}), Float("b", {3, 8, 8})}, oloAuto, d, error));
  EXPECT_EQ(error, "Model has no float32 rank-4 image tensor input.");
  // The inputs are stored although none of them fits, so the descriptor still tells what the model
  // offered.
  EXPECT_EQ(d.Inputs.size(), 2u);
  // An override settles the layout only; it does not make up for a missing image input.
  EXPECT_FALSE(ResolveImageInput({}, oloNCHW, d, error));
  EXPECT_EQ(error, "Model has no float32 rank-4 image tensor input.");
  // For the same reason two candidates are refused under all three settings: none of them says
  // which input is the image.
  for (auto override : {oloAuto, oloNCHW, oloNHWC}) {
    EXPECT_FALSE(ResolveImageInput({Float("a", {1, 3, 8, 8}), Float("b", {1, 3, 8, 8})}, override, d, error));
    EXPECT_EQ(error, "Model has 2 float32 rank-4 inputs; select the image input explicitly.");
    EXPECT_EQ(d.ImageInputIndex, -1);
  }
}

TEST(DetectOnnxModelAdapter, Families) {
  // The same outputs are tried on both layouts, because YOLOX is recognised on NCHW only and the
  // AMD form on NHWC only.
  const auto nchw = std::vector<TOnnxTensorDescriptor>{Float("images", {1, 3, 640, 640})};
  const auto nhwc = std::vector<TOnnxTensorDescriptor>{Float("images", {1, 640, 640, 3})};
  struct Case {
    const char* what;
    TOnnxModelDescriptor model;
    TOnnxModelAdapterKind kind;
  };
  // YOLOX takes a single output of rank 2 or 3 whose last dimension is exactly 85; an open one is
  // refused. The AMD form takes rank-4 outputs ending in 144. There an open last dimension passes
  // with three outputs but not with two, while one output stating 144 is enough.
  const Case cases[] = {
      {"yolox 3d", Model(nchw, {Float("output", {1, 8400, 85})}), omakYoloX},
      {"yolox 2d", Model(nchw, {Float("output", {8400, 85})}), omakYoloX},
      {"yolox 86", Model(nchw, {Float("output", {1, 8400, 86})}), omakUnknown},
      {"yolox dynamic last", Model(nchw, {Float("output", {1, 8400, -1})}), omakUnknown},
      {"yolox rank 4", Model(nchw, {Float("output", {1, 1, 8400, 85})}), omakUnknown},
      {"yolox two outputs", Model(nchw, {Float("o", {1, 8400, 85}), Float("p", {1, 8400, 85})}), omakUnknown},
      {"yolox on nhwc", Model(nhwc, {Float("output", {1, 8400, 85})}), omakUnknown},
      {"amd three",
       Model(nhwc, {Float("a", {1, 80, 80, 144}), Float("b", {1, 40, 40, 144}), Float("c", {1, 20, 20, 144})}),
       omakAmdYoloV8},
      {"amd three dynamic",
       Model(nhwc, {Float("a", {1, 80, 80, -1}), Float("b", {1, 40, 40, -1}), Float("c", {1, 20, 20, -1})}),
       omakAmdYoloV8},
      {"amd one exact", Model(nhwc, {Float("a", {1, 80, 80, 144})}), omakAmdYoloV8},
      {"amd two dynamic", Model(nhwc, {Float("a", {1, 80, 80, -1}), Float("b", {1, 40, 40, -1})}), omakUnknown},
      {"amd wrong last", Model(nhwc, {Float("a", {1, 80, 80, 145})}), omakUnknown},
      {"amd rank 3", Model(nhwc, {Float("a", {1, 6400, 144})}), omakUnknown},
      {"amd on nchw", Model(nchw, {Float("a", {1, 80, 80, 144})}), omakUnknown},
      {"no outputs", Model(nhwc, {}), omakUnknown},
      {"rt-detr", RtDetr(), omakRtDetr},
  };
  for (const auto& c : cases) {
    // Both variables start with leftovers, so in rows that expect another family a call that fails
    // to write its result is noticed.
    TOnnxModelAdapterKind kind = omakRtDetr;
    std::string error = "stale";
    EXPECT_EQ(DetectOnnxModelAdapter(c.model, kind, error), c.kind != omakUnknown) << c.what;
    EXPECT_EQ(kind, c.kind) << c.what;
    if (c.kind == omakUnknown) {
      // Searching backwards from position 0 can match only at the start, so this compares the
      // prefix. The UnsupportedMessage test covers the full text.
      EXPECT_EQ(error.rfind("Unsupported ONNX detector format. inputs: ", 0), 0u) << c.what << ": " << error;
    } else {
      EXPECT_EQ(error, "") << c.what;
    }
  }
}

TEST(DetectOnnxModelAdapter, UnsupportedMessage) {
  auto d = Model({Float("images", {1, 3, 640, 640})}, {Float("output", {1, 8400, 86})});
  TOnnxModelAdapterKind kind;
  std::string error;
  ASSERT_FALSE(DetectOnnxModelAdapter(d, kind, error));
  // The middle of the message is the signature in the form DescribeModelSignature gives; fixed
  // advice follows it.
  EXPECT_EQ(error,
            "Unsupported ONNX detector format. inputs: images float32 [1, 3, 640, 640] | outputs: output float32 "
            "[1, 8400, 86] Add a model-specific adapter for other formats. Expected official RT-DETR/RT-DETRv2 "
            "signature: inputs images float32 [N,3,H,W] and orig_target_sizes int64 [N,2] with values "
            "[original_width, original_height]; outputs labels int64 [N,Q], boxes float32 [N,Q,4], scores float32 "
            "[N,Q].");
  // Entries are joined with a semicolon. An empty output list adds nothing after its label, so the
  // expected text ends in a space.
  d.Inputs.push_back(Int64("sizes", {1, 2}));
  d.Outputs.clear();
  EXPECT_EQ(DescribeModelSignature(d),
            "inputs: images float32 [1, 3, 640, 640]; sizes int64 [1, 2] | outputs: ");
}

TEST(IsRtDetrSignature, Conditions) {
  int32_t size, labels, boxes, scores;
  {
    // Outputs in another order are found by name; the size input may come first.
    auto d = Model({Int64("orig_target_sizes", {-1, 2}), Float("images", {-1, 3, 640, 640})},
                   {Float("scores", {-1, 300}), Int64("labels", {-1, 300}), Float("boxes", {-1, 300, -1})});
    // Open batches fit each other, and the open last dimension of boxes passes where 4 is
    // required.
    EXPECT_TRUE(IsRtDetrSignature(d, size, labels, boxes, scores));
    EXPECT_EQ(size, 0);
    EXPECT_EQ(labels, 1);
    EXPECT_EQ(boxes, 2);
    EXPECT_EQ(scores, 0);
  }
  struct Case {
    const char* what;
    void (*change)(TOnnxModelDescriptor&);
  };
  // Each row breaks one condition of the valid RtDetr model, so a row that suddenly passes points
  // to the check that was lost.
  const Case failing[] = {
      {"image named image", [](TOnnxModelDescriptor& d) { d.Inputs[0].Name = "image"; }},
      {"no size input", [](TOnnxModelDescriptor& d) { d.Inputs[1].Name = "sizes"; }},
      {"missing labels", [](TOnnxModelDescriptor& d) { d.Outputs[0].Name = "classes"; }},
      {"extra output", [](TOnnxModelDescriptor& d) { d.Outputs.push_back(d.Outputs[0]); }},
      {"nhwc layout", [](TOnnxModelDescriptor& d) { d.ImageLayout = otlNHWC; }},
      {"no image input", [](TOnnxModelDescriptor& d) { d.ImageInputIndex = -1; }},
      {"dynamic channels", [](TOnnxModelDescriptor& d) { d.Inputs[0].Shape[1] = -1; }},
      {"size input int32", [](TOnnxModelDescriptor& d) { d.Inputs[1].ElementType = 6; }},
      {"size dim 3", [](TOnnxModelDescriptor& d) { d.Inputs[1].Shape[1] = 3; }},
      {"size batch 2", [](TOnnxModelDescriptor& d) { d.Inputs[1].Shape[0] = 2; }},
      {"labels float", [](TOnnxModelDescriptor& d) { d.Outputs[0].ElementType = 1; }},
      {"boxes last 5", [](TOnnxModelDescriptor& d) { d.Outputs[1].Shape[2] = 5; }},
      {"boxes rank 2", [](TOnnxModelDescriptor& d) { d.Outputs[1].Shape = {1, 300}; }},
      {"scores rank 3", [](TOnnxModelDescriptor& d) { d.Outputs[2].Shape = {1, 300, 1}; }},
      {"query mismatch", [](TOnnxModelDescriptor& d) { d.Outputs[2].Shape[1] = 299; }},
      {"label batch vs boxes", [](TOnnxModelDescriptor& d) { d.Outputs[1].Shape[0] = 2; }},
      {"image batch vs labels", [](TOnnxModelDescriptor& d) {
         // Opening the batch of the size input keeps it from clashing with the image's batch of 2.
         // What remains is the clash with the outputs, whose batch is 1.
         d.Inputs[0].Shape[0] = 2;
         d.Inputs[1].Shape[0] = -1;
         d.Outputs[0].Shape[0] = 1;
       }},
  };
  for (const auto& c : failing) {
    auto d = RtDetr();
    c.change(d);
    EXPECT_FALSE(IsRtDetrSignature(d, size, labels, boxes, scores)) << c.what;
  }
  // Indices are reported by name even when the signature fails.
  auto d = RtDetr();
  // Only the image name is wrong, so the size input is still reported at 1 and the scores at 2.
  d.Inputs[0].Name = "image";
  EXPECT_FALSE(IsRtDetrSignature(d, size, labels, boxes, scores));
  EXPECT_EQ(size, 1);
  EXPECT_EQ(scores, 2);
  // Named "image", NCHW with three outputs: none of the families fits.
  TOnnxModelAdapterKind kind;
  std::string error;
  EXPECT_FALSE(DetectOnnxModelAdapter(d, kind, error));
  EXPECT_EQ(kind, omakUnknown);
}
