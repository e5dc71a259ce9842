/*
 * Tests the ONNX detection path from tensor descriptors to finished detections. The early groups
 * need no model file: they resolve input layouts, choose adapters, preprocess a one-pixel bitmap
 * and decode hand-made tensors. GroupF then loads real models from the Models folder and runs them
 * on the CPU and, where possible, on DirectML. The groups run in a fixed order, since the
 * descriptor returned by GroupB is the input of GroupC, and the first failing check ends the run
 * with its message as the report.
 */
#include "diagnostics/OnnxModelTests.h"

#include <cmath>
#include <limits>

#include "ai/AmdYoloV8Postprocessor.h"
#include "ai/ImagePreprocessor.h"
#include "ai/OnnxModelRunner.h"
#include "ai/RtDetrPostprocessor.h"
#include "ai/YoloXOnnxDetector.h"
#include "ai/YoloXPostprocessor.h"
#include "diagnostics/DiagnosticFrame.h"
#include "diagnostics/FFmpegPreprocessTests.h"
#include "platform/Folders.h"
#include "platform/Numbers.h"

namespace {

namespace fs = std::filesystem;

// Element type codes as the ONNX standard numbers them.
constexpr int32_t kFloat = 1;
constexpr int32_t kInt64 = 7;
// Absolute difference allowed for each float value in CompareOutputs.
constexpr double kOutputTolerance = 0.00001;

bool Near(double AValue, double AExpected, double ATolerance) { return std::fabs(AValue - AExpected) <= ATolerance; }

bool Contains(const std::string& AText, const std::string& APart) { return AText.find(APart) != std::string::npos; }

// --- Group A: classification and defaults -------------------------------------

void GroupA() {
  // The preprocessing self-test writes its failure into selfTest, which then serves as the message
  // of this check.
  std::string selfTest;
  Check(RunFFmpegPreprocessSelfTests(selfTest), selfTest);
  // The classifier sees nothing but text, so both the symbolic error name and the bare hexadecimal
  // HRESULT have to be recognised, while a model error such as a shape mismatch must not be taken
  // for a lost device.
  Check(IsDirectMLDeviceFailureText("DmlCommandRecorder failed with DXGI_ERROR_DEVICE_HUNG"),
        "DirectML DEVICE_HUNG was not classified as a device failure.");
  Check(IsDirectMLDeviceFailureText("HRESULT 0x887A0005"), "DirectML DEVICE_REMOVED HRESULT was not classified.");
  Check(!IsDirectMLDeviceFailureText("ordinary ONNX tensor shape mismatch"),
        "An ordinary ONNX error was misclassified as a device failure.");
  TYoloXOnnxDetector detector;
  Check(detector.RtDetrDirectMLSessionRecycleInferences() == 64,
        "RT-DETR DirectML default session recycle interval must be 64.");
  // Zero is raised to 1, the smallest interval; it neither means "off" nor leaves the default of
  // 64 in place.
  detector.SetRtDetrDirectMLSessionRecycleInferences(0);
  Check(detector.RtDetrDirectMLSessionRecycleInferences() == 1,
        "RT-DETR DirectML session recycle interval must reject zero.");
}

// --- Group B: image input resolution ----------------------------------------

TOnnxModelDescriptor Resolve(const std::vector<TOnnxTensorDescriptor>& AInputs, TOnnxLayoutOverride AOverride,
                             bool& AOk, std::string& AError) {
  // Descriptor and error start fresh on each call, so nothing leaks from one case to the next. The
  // outcome goes through AOk because the successful cases also need the descriptor; the cases
  // expected to fail ignore the returned one.
  TOnnxModelDescriptor descriptor;
  AError.clear();
  AOk = ResolveImageInput(AInputs, AOverride, descriptor, AError);
  return descriptor;
}

// Returns the descriptor of the last case, an image input beside orig_target_sizes, for GroupC to
// complete with outputs.
TOnnxModelDescriptor GroupB() {
  bool ok = false;
  std::string error;
  TOnnxModelDescriptor d = Resolve({MakeFloatTensorInfo("images", {1, 3, 640, 640})}, oloAuto, ok, error);
  Check(ok, "Static NCHW input was rejected: " + error);
  Check(d.ImageLayout == otlNCHW, "NCHW layout was not detected.");
  Check(d.BatchSize == 1 && d.Channels == 3 && d.ImageWidth == 640 && d.ImageHeight == 640,
        "NCHW dimensions were mapped incorrectly.");

  // A dimension of -1 is unknown until run time. Here the batch is unknown and the 3 channels
  // stand on the last axis, which makes the layout NHWC.
  d = Resolve({MakeFloatTensorInfo("DetectionModel::input_0", {-1, 640, 640, 3})}, oloAuto, ok, error);
  Check(ok, "Dynamic NHWC input was rejected: " + error);
  Check(d.ImageLayout == otlNHWC, "NHWC layout was not detected.");
  Check(d.DynamicBatch && d.BatchSize == 1, "Dynamic batch must resolve to inference batch 1.");
  Check(d.ImageWidth == 640 && d.ImageHeight == 640, "NHWC dimensions were mapped incorrectly.");

  // With four unknown axes nothing shows where the channels are. The same tensor is resolved
  // twice: automatic mode has to refuse it and name the layouts in its error, and the explicit
  // override has to accept it.
  const std::vector<TOnnxTensorDescriptor> ambiguous = {MakeFloatTensorInfo("ambiguous", {-1, -1, -1, -1})};
  Resolve(ambiguous, oloAuto, ok, error);
  Check(!ok, "Ambiguous layout must not be guessed.");
  Check(Contains(error, "NCHW"), "Ambiguous-layout diagnostic is incomplete.");
  Resolve(ambiguous, oloNHWC, ok, error);
  Check(ok, "Explicit NHWC override must resolve an ambiguous tensor.");

  // Both inputs look equally like images, so picking the first one would be a guess.
  Resolve({MakeFloatTensorInfo("first", {1, 3, 32, 32}), MakeFloatTensorInfo("second", {1, 3, 32, 32})}, oloAuto, ok,
          error);
  Check(!ok, "Multiple image inputs must require explicit input selection.");

  // Two inputs are no conflict here: the second is an int64 tensor of rank 2 and cannot be the
  // picture.
  d = Resolve({MakeFloatTensorInfo("images", {1, 3, 640, 640}), MakeTensorInfo("orig_target_sizes", kInt64, {1, 2})},
              oloAuto, ok, error);
  Check(ok, "Official RT-DETR image input was rejected: " + error);
  return d;
}

// --- Group C: adapter choice ------------------------------------------------

bool Detect(const TOnnxModelDescriptor& ADescriptor, TOnnxModelAdapterKind& AKind, std::string& AError) {
  // The kind is reset before each call, so a later comparison cannot pass on the value left by an
  // earlier case.
  AError.clear();
  AKind = omakUnknown;
  return DetectOnnxModelAdapter(ADescriptor, AKind, AError);
}

// Builds an RT-DETR signature with open batch and query axes. The labels stay fixed while the
// caller varies the boxes shape and the type and shape of the scores, to spoil one part at a time.
// AOk tells only whether the image input was resolved, not whether an adapter fits.
TOnnxModelDescriptor DynamicRtDetr(const std::vector<int64_t>& ABoxes, int32_t AScoresType,
                                   const std::vector<int64_t>& AScores, bool& AOk, std::string& AError) {
  TOnnxModelDescriptor d =
      Resolve({MakeFloatTensorInfo("images", {-1, 3, 640, 640}), MakeTensorInfo("orig_target_sizes", kInt64, {-1, 2})},
              oloAuto, AOk, AError);
  d.Outputs = {MakeTensorInfo("labels", kInt64, {-1, -1}), MakeFloatTensorInfo("boxes", ABoxes),
               MakeTensorInfo("scores", AScoresType, AScores)};
  return d;
}

// Taken by value, because the outputs are filled in here.
void GroupC(TOnnxModelDescriptor AOfficial) {
  TOnnxModelAdapterKind kind = omakUnknown;
  std::string error;
  AOfficial.Outputs = {MakeTensorInfo("labels", kInt64, {1, 300}), MakeFloatTensorInfo("boxes", {1, 300, 4}),
                       MakeFloatTensorInfo("scores", {1, 300})};
  Check(Detect(AOfficial, kind, error), "Official RT-DETR signature was rejected: " + error);
  Check(kind == omakRtDetr, "Official RT-DETR signature selected the wrong adapter.");

  bool ok = false;
  TOnnxModelDescriptor d = DynamicRtDetr({-1, -1, -1}, kFloat, {-1, -1}, ok, error);
  Check(ok, "Dynamic official RT-DETR image input was rejected: " + error);
  Check(Detect(d, kind, error), "Official exporter symbolic RT-DETR outputs were rejected: " + error);
  Check(kind == omakRtDetr, "Symbolic official RT-DETR signature selected the wrong adapter.");

  // An unknown coordinate axis (-1) was accepted above, but a known 5 contradicts the four box
  // coordinates and must be refused.
  d = DynamicRtDetr({-1, -1, 5}, kFloat, {-1, -1}, ok, error);
  Check(!Detect(d, kind, error), "RT-DETR boxes with a known non-4 coordinate axis must be rejected.");

  // The names and shapes fit, yet the scores are int64 instead of float. The error has to show
  // both the found and the expected signature, so that a user can see which part is off.
  d = DynamicRtDetr({-1, -1, -1}, kInt64, {1, 300}, ok, error);
  Check(!Detect(d, kind, error), "A partially similar RT-DETR signature must not be guessed.");
  Check(Contains(error, "orig_target_sizes") && Contains(error, "Expected official RT-DETR"),
        "Partial RT-DETR diagnostic must include actual and expected I/O.");

  d = TOnnxModelDescriptor::Empty();
  d.ImageLayout = otlNCHW;
  d.Outputs = {MakeFloatTensorInfo("output", {1, 8400, 85})};
  Check(Detect(d, kind, error) && kind == omakYoloX, "YOLOX signature regression: adapter was not selected.");

  // Three NHWC heads of 144 channels: 64 box values (4 sides of 16 bins) followed by 80 class
  // scores. The grids are 640 / 8 = 80, 640 / 16 = 40 and 640 / 32 = 20 cells wide.
  d = TOnnxModelDescriptor::Empty();
  d.ImageLayout = otlNHWC;
  d.Outputs = {MakeFloatTensorInfo("stride8", {1, 80, 80, 144}), MakeFloatTensorInfo("stride16", {1, 40, 40, 144}),
               MakeFloatTensorInfo("stride32", {1, 20, 20, 144})};
  Check(Detect(d, kind, error) && kind == omakAmdYoloV8,
        "AMD YOLOv8 signature regression: adapter was not selected.");

  // One channel short of 144, so this head must not be taken for the layout above.
  d = TOnnxModelDescriptor::Empty();
  d.ImageLayout = otlNHWC;
  d.Outputs = {MakeFloatTensorInfo("unsupported_output", {1, 20, 20, 143})};
  Check(!Detect(d, kind, error), "Unsupported detector output must not select an adapter.");
  Check(Contains(error, "unsupported_output") && Contains(error, "143") &&
            Contains(error, "Add a model-specific adapter"),
        "Unsupported-output diagnostic must include name, shape and action.");

  // The order is width first, then height, the reverse of the height and width axes in an image
  // tensor. Swapping them would stretch the boxes of each picture that is not square.
  TOnnxTensorData sizes;
  Check(MakeOrigTargetSizesTensor(1920, 1080, "orig_target_sizes", sizes), "orig_target_sizes construction failed.");
  Check(sizes.Name == "orig_target_sizes" && sizes.ElementType == kInt64 &&
            sizes.Shape == std::vector<int64_t>{1, 2} && sizes.Int64Data.size() == 2 && sizes.Int64Data[0] == 1920 &&
            sizes.Int64Data[1] == 1080,
        "Official RT-DETR orig_target_sizes must contain [original_width, original_height].");
}

// --- Group D: preprocessing of test bitmap A ---------------------------------

bool SameLetterbox(const TLetterboxInfo& A, const TLetterboxInfo& B) {
  // Floating fields are compared exactly on purpose: both source paths should do the same
  // arithmetic, so even a tiny difference means that they have parted.
  return A.OriginalWidth == B.OriginalWidth && A.OriginalHeight == B.OriginalHeight && A.InputWidth == B.InputWidth &&
         A.InputHeight == B.InputHeight && A.Scale == B.Scale && A.ScaleX == B.ScaleX && A.ScaleY == B.ScaleY &&
         A.PadX == B.PadX && A.PadY == B.PadY && A.ResizedWidth == B.ResizedWidth &&
         A.ResizedHeight == B.ResizedHeight;
}

bool ThreeValuesNear(const TSingleArray& ATensor, double A0, double A1, double A2, double ATolerance) {
  // The size test comes first and guards the three index reads.
  return ATensor.size() == 3 && Near(ATensor[0], A0, ATolerance) && Near(ATensor[1], A1, ATolerance) &&
         Near(ATensor[2], A2, ATolerance);
}

void GroupD() {
  TCRNBitmap bitmapA(1, 1, pf24bit);
  // The fill is red 30, green 20, blue 10. Three different values make a swapped channel visible,
  // and a single pixel at size 1 x 1 keeps resizing and padding out of the result.
  bitmapA.FillRect(0, 0, 1, 1, 30, 20, 10);
  TSingleArray tensor;
  TLetterboxInfo letterbox;
  TPreprocessProfile profile;

  Check(PreprocessBitmap(&bitmapA, 1, 1, otlNCHW, icoBGR, nmZeroTo255, tensor, letterbox, profile),
        "NCHW/BGR preprocessing failed.");
  Check(ThreeValuesNear(tensor, 10, 20, 30, 0.01), "NCHW/BGR channel order is incorrect.");

  Check(PreprocessBitmap(&bitmapA, 1, 1, otlNHWC, icoRGB, nmZeroToOne, tensor, letterbox, profile),
        "NHWC/RGB preprocessing failed.");
  Check(ThreeValuesNear(tensor, 30.0 / 255, 20.0 / 255, 10.0 / 255, 0.001),
        "NHWC/RGB channel order or normalization is incorrect.");

  // This workspace serves the 2 x 3 stretch now and the 1 x 1 run further down, so it also has to
  // cope with a change of input size and layout.
  TImagePreprocessWorkspace direct;
  TImagePreprocessSpec spec = TImagePreprocessSpec::Default();
  spec.InputWidth = 2;
  spec.InputHeight = 3;
  spec.Layout = otlNCHW;
  spec.ChannelOrder = icoRGB;
  spec.ResizePolicy = irpStretch;
  spec.ChannelScale = {1.0f / 255.0f, 1.0f / 255.0f, 1.0f / 255.0f};
  Check(PreprocessBitmapWithSpec(&bitmapA, spec, &direct, tensor, letterbox, profile),
        "RT-DETR stretch/RGB/NCHW preprocessing failed.");
  // 2 x 3 pixels with 3 channels give 18 values. NCHW stores one plane of 6 values per channel, so
  // red starts at index 0, green at 6 and blue at 12.
  Check(tensor.size() == 18 && Near(tensor[0], 30.0 / 255, 0.001) && Near(tensor[6], 20.0 / 255, 0.001) &&
            Near(tensor[12], 10.0 / 255, 0.001) && letterbox.ResizedWidth == 2 && letterbox.ResizedHeight == 3 &&
            Near(letterbox.PadX, 0, 0.001) && Near(letterbox.PadY, 0, 0.001),
        "RT-DETR preprocessing must bilinearly stretch without padding.");

  // Sends the same bitmap through the reserve path that copies the source first. It needs a
  // workspace of its own, or the second run would overwrite the first tensor before the
  // comparison.
  TImagePreprocessWorkspace legacyCopy;
  legacyCopy.UseLegacySourceCopy = true;
  TSingleArray directTensor;
  TSingleArray legacyTensor;
  TLetterboxInfo directBox;
  TLetterboxInfo legacyBox;
  Check(PreprocessBitmapWithWorkspace(&bitmapA, 1, 1, otlNHWC, icoRGB, nmZeroToOne, &direct, directTensor, directBox,
                                      profile),
        "Direct-bitmap preprocessing failed.");
  // The tensors live in their workspaces, so the first stays valid while
  // the second workspace fills its own.
  Check(PreprocessBitmapWithWorkspace(&bitmapA, 1, 1, otlNHWC, icoRGB, nmZeroToOne, &legacyCopy, legacyTensor,
                                      legacyBox, profile),
        "Reserve legacy-copy preprocessing failed.");
  Check(directTensor.size() == legacyTensor.size() &&
            std::equal(directTensor.begin(), directTensor.end(), legacyTensor.begin()),
        "Direct-bitmap and reserve legacy-copy tensors differ.");
  Check(SameLetterbox(directBox, legacyBox), "Direct-bitmap and reserve legacy-copy letterbox values differ.");
}

// --- Group E: decoders on synthetic tensors --------------------------------------

TLetterboxInfo SyntheticLetterbox(bool AWithAxisScales) {
  // The picture and the model input are both 640 x 640 at scale 1 and no padding is set, so
  // decoded boxes need no mapping back. Without AWithAxisScales the fields ScaleX and ScaleY keep
  // their defaults.
  TLetterboxInfo letterbox;
  letterbox.OriginalWidth = 640;
  letterbox.OriginalHeight = 640;
  letterbox.InputWidth = 640;
  letterbox.InputHeight = 640;
  letterbox.Scale = 1;
  if (AWithAxisScales) {
    letterbox.ScaleX = 1;
    letterbox.ScaleY = 1;
  }
  return letterbox;
}

void GroupE() {
  // One YOLOX row: centre x and y, width, height, objectness, then 80 class scores. The final
  // score is objectness times class score, 0.9 * 0.8 = 0.72, which passes the 0.5 threshold. The
  // box is already in pixels, hence ydmAlreadyDecoded.
  std::vector<float> row(85, 0.0f);
  row[0] = 320;
  row[1] = 320;
  row[2] = 100;
  row[3] = 120;
  row[4] = 0.9f;
  row[5] = 0.8f;
  std::vector<TObjectDetection> detections;
  TYoloXPostprocessStats stats;
  Check(TYoloXPostprocessor::Decode(row, {1, 1, 85}, SyntheticLetterbox(true), 0.5f, 0.45f, ydmAlreadyDecoded,
                                    detections, stats),
        "Synthetic YOLOX decode failed.");
  Check(detections.size() == 1 && detections[0].ClassId == 0 && Near(detections[0].Score, 0.72, 0.001),
        "YOLOX decode regression produced an unexpected detection.");

  // A 2 x 2 grid of 144 channels makes 576 values. At -20 the three other cells score practically
  // zero.
  std::vector<float> dfl(576, -20.0f);
  // Only the first cell gets box data: in each of its four groups of 16 bins, bin 1 has 10 and the
  // rest -10. A softmax then puts nearly the whole weight on bin 1, a distance of about 1 on each
  // side, so the box has a positive width and height.
  for (int i = 0; i < 64; ++i) dfl[static_cast<std::size_t>(i)] = (i % 16 == 1) ? 10.0f : -10.0f;
  // Index 64 is the first class score after the 64 box values. As a sigmoid logit, 10 is about
  // 0.99995, well over the 0.9 checked below.
  dfl[64] = 10.0f;
  std::vector<TOnnxTensorData> heads = {TOnnxTensorData::FromFloat32("synthetic_dfl", {1, 2, 2, 144}, dfl)};
  std::string error;
  Check(DecodeAmdYoloV8Outputs(heads, SyntheticLetterbox(false), 0.5f, 0.45f, detections, stats, error),
        "Synthetic AMD DFL decode failed: " + error);
  Check(detections.size() == 1 && detections[0].ClassId == 0 && detections[0].Score > 0.9f &&
            detections[0].Rect.Right - detections[0].Rect.Left > 0 &&
            detections[0].Rect.Bottom - detections[0].Rect.Top > 0,
        "Synthetic AMD DFL detection is incorrect.");
  // Reuses the tensor with a false channel count; the decoder has to refuse the shape and say
  // which output is wrong.
  heads[0].Shape = {1, 2, 2, 143};
  error.clear();
  Check(!DecodeAmdYoloV8Outputs(heads, SyntheticLetterbox(false), 0.5f, 0.45f, detections, stats, error),
        "Unsupported AMD output shape must fail.");
  Check(Contains(error, "output[0]"), "Unsupported AMD output diagnostic must identify the tensor.");

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Eight candidates, most with one defect. Counting from 0, row 2 scores 0.4, below the
  // threshold; row 3 has its right edge 20 left of its left edge 40; row 4 has label 99, outside
  // the 80 COCO classes; row 5 holds a NaN; row 6 scores 1.2, above 1. Row 7 has a sound box and
  // score, so its label 16 alone can exclude it. Rows 0 and 1 remain.
  const std::vector<TOnnxTensorData> rtdetr = {
      TOnnxTensorData::FromFloat32("boxes", {1, 8, 4},
                                   std::vector<float>{-10, -5, 50, 40, 0, 0, 50, 40, 100, 100, 140, 150, 40, 40,
                                                      20, 60, 10, 10, 20, 20, nan, 0, 10, 10, 10, 10, 30, 30, 20,
                                                      20, 40, 40}),
      TOnnxTensorData::FromFloat32("scores", {1, 8}, std::vector<float>{0.9f, 0.8f, 0.4f, 0.95f, 0.99f, 0.95f, 1.2f, 0.9f}),
      TOnnxTensorData::FromInt64("labels", {1, 8}, std::vector<int64_t>{0, 0, 2, 5, 99, 7, 0, 16})};
  error.clear();
  Check(DecodeRtDetrOutputs(rtdetr, 100, 80, 0.5f, detections, stats, error),
        "Synthetic RT-DETR decode failed: " + error);
  // The counters shrink stage by stage, 8 to 6 to 4, and the two detections left are fewer again.
  // A candidate dropped at another stage would change a counter even if the final list stayed the
  // same.
  Check(stats.RawCandidates == 8 && stats.CandidatesAfterConfidence == 6 && stats.CandidatesAfterClassFilter == 4 &&
            detections.size() == 2,
        "RT-DETR filtering/validation counters are incorrect.");
  // Row 0 runs from (-10, -5) to (50, 40) and is cut at the picture edge. It then equals row 1 in
  // box and class, so a suppression step would remove one of them; the final size check proves
  // that none ran.
  Check(detections[0].Rect == (TRect{0, 0, 50, 40}), "RT-DETR bbox clipping is incorrect.");
  Check(detections[0].ClassId == 0 && detections[1].ClassId == 0, "RT-DETR COCO class mapping is incorrect.");
  Check(detections.size() == 2, "RT-DETR must preserve overlapping end-to-end detections without NMS.");
}

// --- Group F: real models ---------------------------------------------------

bool ScaleIs(const TImagePreprocessSpec& ASpec, double AScale) { return Near(ASpec.ChannelScale[0], AScale, 0.000001); }

// Runs one input through one session four times: copied outputs, the run that sets up reusable
// buffers, a run that uses them, and copied outputs again. Since the input never changes, a
// difference in the results points to the buffer handling. The order matters, as each run starts
// from the state left by the one before.
void OutputBufferRuns(const fs::path& AYoloV8, const TCRNBitmap& ABitmapB) {
  TOnnxModelRunner runner;
  Check(runner.LoadModel(AYoloV8, true), "Could not load AMD YOLOv8 for output-buffer tests: " + runner.LastError());
  TSingleArray input;
  TLetterboxInfo letterbox;
  TPreprocessProfile profile;
  Check(PreprocessBitmap(&ABitmapB, 640, 640, otlNHWC, icoRGB, nmZeroToOne, input, letterbox, profile),
        "Could not prepare AMD YOLOv8 output-buffer test input.");
  const std::vector<int64_t> shape = {1, 640, 640, 3};

  std::vector<TOnnxTensorData> legacy, prepared, reused, reserve;
  runner.SetReuseOutputBuffers(false);
  Check(runner.RunFloatTensorAllOutputs(input, shape, legacy), "Legacy output run failed: " + runner.LastError());
  // The reused buffers are overwritten by the next run: keep private copies.
  for (TOnnxTensorData& output : legacy) output.Data = TSingleArray(std::vector<float>(output.Data.begin(), output.Data.end()));

  runner.SetReuseOutputBuffers(true);
  Check(runner.RunFloatTensorAllOutputs(input, shape, prepared),
        "Output-buffer preparation run failed: " + runner.LastError());
  Check(runner.OutputBufferReuseActive(),
        "Reusable output buffers were not activated: " + runner.OutputBufferFallbackReason());
  // This set gets no private copy, so it has to be compared before the next run can write over its
  // buffers.
  CompareOutputs(legacy, prepared, "Legacy versus preparation run");

  Check(runner.RunFloatTensorAllOutputs(input, shape, reused), "Reusable output run failed: " + runner.LastError());
  Check(runner.OutputBufferReuseActive(),
        "Reusable output buffers were disabled unexpectedly: " + runner.OutputBufferFallbackReason());
  // Equal values alone would not prove reuse, because a silent return to copying gives the same
  // numbers. A copy time of zero shows which path ran.
  Check(runner.LastInferenceProfile().CopyOutputMs == 0, "Reusable output run unexpectedly copied output tensors.");
  CompareOutputs(legacy, reused, "Legacy versus reusable run");

  runner.SetReuseOutputBuffers(false);
  // Switching reuse off has to take effect at once, before another run.
  Check(!runner.OutputBufferReuseActive(), "Legacy switch did not release reusable output buffers.");
  Check(runner.RunFloatTensorAllOutputs(input, shape, reserve), "Reserve legacy output run failed: " + runner.LastError());
  CompareOutputs(legacy, reserve, "Legacy reserve path");
}

// Uses the first of four known file names that exists. RT-DETR is optional: with none of them
// present the test is skipped without a failure or a note in the report.
void RtDetrSmoke(const TCRNBitmap& ABitmapB) {
  fs::path model;
  for (const char* name : {"rtdetrv2_s.onnx", "rtdetr_r18.onnx", "rtdetr_r34.onnx", "rtdetr_r50.onnx"}) {
    if (fs::exists(OnnxTestModelsFolder() / name)) {
      model = OnnxTestModelsFolder() / name;
      break;
    }
  }
  if (model.empty()) return;
  std::vector<TObjectDetection> detections;
  {
    // The inner scope destroys the CPU detector before the DirectML probe loads the same model.
    TYoloXOnnxDetector detector;
    // The high threshold keeps decoding work small. What is found in a plain coloured picture does
    // not matter; the checks look at whether inference succeeds.
    detector.SetConfidenceThreshold(0.99f);
    detector.SetReuseBuffers(true);
    Check(detector.Load(model, false), "Could not load RT-DETR CPU smoke model: " + detector.LastError());
    Check(detector.AdapterKind() == omakRtDetr, "RT-DETR smoke model selected the wrong adapter.");
    Check(detector.Runner().ReuseOutputBuffers(), "RT-DETR CPU inference must retain requested output reuse.");
    const TImagePreprocessSpec& spec = detector.PreprocessSpec();
    Check(spec.Layout == otlNCHW && spec.ChannelOrder == icoRGB && spec.ResizePolicy == irpStretch &&
              ScaleIs(spec, 1.0 / 255),
          "RT-DETR preprocessing specification is incorrect.");
    Check(detector.DetectBitmap(ABitmapB, detections), "RT-DETR CPU inference failed: " + detector.LastError());
    // The second pass runs on the buffers kept from the first, which a single call would never
    // exercise.
    Check(detector.DetectBitmap(ABitmapB, detections),
          "RT-DETR reusable-buffer CPU inference failed: " + detector.LastError());
  }
  TYoloXOnnxDetector probe;
  probe.SetReuseBuffers(true);
  Check(probe.Load(model, true), "Could not load RT-DETR DirectML safe-mode probe: " + probe.LastError());
  // DirectML was only requested; the session may have fallen back to the CPU. With DirectML, safe
  // mode must override the reuse requested above, and after the fallback it must stay off.
  if (probe.Runner().ExecutionProvider() == oepDirectML) {
    Check(probe.RtDetrDirectMLSafeModeActive(), "RT-DETR DirectML safe mode was not activated.");
    Check(!probe.Runner().ReuseOutputBuffers(), "RT-DETR DirectML safe mode must disable output reuse.");
    Check(probe.DetectBitmap(ABitmapB, detections), "RT-DETR DirectML safe-mode inference failed: " + probe.LastError());
    Check(!probe.Runner().OutputBufferReuseActive(), "RT-DETR DirectML inference activated output reuse.");
  } else {
    Check(!probe.RtDetrDirectMLSafeModeActive(), "RT-DETR CPU fallback must not report GPU safe mode.");
  }
}

void GroupF() {
  // Unlike the RT-DETR model, this file and yolov8m.onnx must be present; a missing one fails the
  // whole run.
  const fs::path yolox = RequireOnnxTestModel("yolox_s.onnx");
  {
    TOnnxModelRunner runner;
    // False asks for a session without DirectML, so the metadata checks do not depend on the
    // graphics hardware.
    Check(runner.LoadModel(yolox, false), "Could not load YOLOX metadata: " + runner.LastError());
    Check(runner.ModelDescriptor().ImageLayout == otlNCHW, "Real YOLOX model must resolve as NCHW.");
    Check(runner.ModelDescriptor().Outputs.size() == 1 && runner.ModelDescriptor().Outputs[0].Shape.size() == 3,
          "Real YOLOX output descriptor is incorrect.");
  }
  const fs::path yolov8 = RequireOnnxTestModel("yolov8m.onnx");
  {
    TOnnxModelRunner runner;
    Check(runner.LoadModel(yolov8, false), "Could not load AMD YOLOv8 metadata: " + runner.LastError());
    Check(runner.ModelDescriptor().ImageLayout == otlNHWC, "Real AMD YOLOv8 model must resolve as NHWC.");
    Check(runner.ModelDescriptor().Outputs.size() == 3, "Real AMD YOLOv8 model must expose all three output tensors.");
  }

  const std::unique_ptr<TCRNBitmap> bitmapB = MakeOnnxTestBitmapB();
  std::vector<TObjectDetection> detections;
  {
    TYoloXOnnxDetector detector;
    detector.SetConfidenceThreshold(0.99f);
    // Reuse is off by default, and the detector has to pass the switch on to its runner in both
    // directions, even before a model is loaded.
    Check(!detector.Runner().ReuseOutputBuffers(), "Detector must keep frame-local buffers until reuse is enabled.");
    detector.SetReuseBuffers(true);
    Check(detector.Runner().ReuseOutputBuffers(), "Detector reuse switch did not enable output reuse.");
    detector.SetReuseBuffers(false);
    Check(!detector.Runner().ReuseOutputBuffers(), "Detector reserve switch did not restore legacy output buffers.");

    Check(detector.Load(yolox, false), "Could not load YOLOX detector: " + detector.LastError());
    Check(detector.AdapterKind() == omakYoloX, "YOLOX adapter was not selected.");
    const TImagePreprocessSpec& spec = detector.PreprocessSpec();
    Check(spec.Layout == otlNCHW && spec.ChannelOrder == icoBGR && ScaleIs(spec, 1),
          "YOLOX preprocessing specification is incorrect.");
    // No picture at all: an empty bitmap stands for the missing one.
    const TCRNBitmap none;
    Check(!detector.DetectBitmap(none, detections), "Nil image must return an application-level inference error.");
    // Detections can be empty after a good run too, so the error text has to tell a failure from a
    // picture without objects.
    Check(!detector.LastError().empty(), "Failed inference must never be masked as an empty result.");
    Check(detector.DetectBitmap(*bitmapB, detections), "YOLOX CPU inference failed: " + detector.LastError());
  }

  RtDetrSmoke(*bitmapB);

  {
    TYoloXOnnxDetector detector;
    detector.SetConfidenceThreshold(0.99f);
    Check(detector.Load(yolov8, false), "Could not load AMD YOLOv8 detector: " + detector.LastError());
    Check(detector.AdapterKind() == omakAmdYoloV8, "AMD YOLOv8 adapter was not selected.");
    const TImagePreprocessSpec& spec = detector.PreprocessSpec();
    Check(spec.Layout == otlNHWC && spec.ChannelOrder == icoRGB && ScaleIs(spec, 1.0 / 255),
          "AMD YOLOv8 preprocessing specification is incorrect.");
    Check(detector.DetectBitmap(*bitmapB, detections), "AMD YOLOv8 CPU inference failed: " + detector.LastError());
    // The three heads have 80 * 80 + 40 * 40 + 20 * 20 = 8400 cells of 144 values, which makes
    // 1209600. A smaller count would mean that a head was left out.
    Check(detector.Runner().LastInferenceProfile().OutputElementCount == 1209600,
          "AMD YOLOv8 multi-output element count is incorrect.");
  }
  {
    TYoloXOnnxDetector detector;
    detector.SetConfidenceThreshold(0.99f);
    Check(detector.Load(yolox, true), "DirectML attempt and CPU fallback could not load YOLOX: " + detector.LastError());
    const TOnnxModelRunner& runner = detector.Runner();
    Check(runner.ExecutionProvider() != oepNone, "DirectML attempt did not record an execution provider.");
    // Either provider is accepted, so the test also passes on a machine without a usable graphics
    // device, but each outcome has to explain itself: the fallback by a reason, DirectML by the
    // adapter name.
    if (runner.ExecutionProvider() == oepCPU) {
      Check(!runner.FallbackReason().empty(), "CPU fallback must preserve the DirectML failure reason.");
    } else {
      Check(!runner.DirectMLAdapterName().empty(), "A successful DirectML session must identify its DXGI adapter.");
    }
    Check(detector.DetectBitmap(*bitmapB, detections),
          "DirectML attempt/fallback inference failed: " + detector.LastError());
  }
  OutputBufferRuns(yolov8, *bitmapB);
}

void RunGroups() {
  GroupA();
  GroupC(GroupB());
  GroupD();
  GroupE();
  GroupF();
}

}  // namespace

TOnnxTensorDescriptor MakeTensorInfo(const std::string& AName, int32_t AElementType, const std::vector<int64_t>& ADims) {
  TOnnxTensorDescriptor info;
  info.Name = AName;
  info.ElementType = AElementType;
  info.Shape = ADims;
  // One empty name per axis keeps this list as long as Shape, with no axis named.
  info.SymbolicDimensions.assign(ADims.size(), std::string());
  return info;
}

TOnnxTensorDescriptor MakeFloatTensorInfo(const std::string& AName, const std::vector<int64_t>& ADims) {
  return MakeTensorInfo(AName, kFloat, ADims);
}

void CompareOutputs(const std::vector<TOnnxTensorData>& A, const std::vector<TOnnxTensorData>& B,
                    const std::string& ALabel) {
  using crn::Format;
  // Counts, ranks and lengths are each checked before the loop that indexes B by the size of A, so
  // a mismatch ends in a message and not in a read past the end.
  Check(A.size() == B.size(), Format("%s: output count differs (%d versus %d).", ALabel, A.size(), B.size()));
  for (std::size_t i = 0; i < A.size(); ++i) {
    const TOnnxTensorData& a = A[i];
    const TOnnxTensorData& b = B[i];
    Check(a.Name == b.Name, Format("%s: output[%d] name differs.", ALabel, i));
    Check(a.ElementType == b.ElementType, Format("%s: output[%d] element type differs.", ALabel, i));
    Check(a.Shape.size() == b.Shape.size(), Format("%s: output[%d] rank differs.", ALabel, i));
    for (std::size_t j = 0; j < a.Shape.size(); ++j) {
      Check(a.Shape[j] == b.Shape[j], Format("%s: output[%d] dimension %d differs.", ALabel, i, j));
    }
    Check(a.Data.size() == b.Data.size(), Format("%s: output[%d] data length differs.", ALabel, i));
    for (std::size_t j = 0; j < a.Data.size(); ++j) {
      // Matching values skip the message, since formatting text for over a million of them would
      // be slow. A NaN on either side fails this comparison and is therefore reported as a
      // difference, even when both sides hold one.
      if (std::fabs(static_cast<double>(a.Data[j]) - b.Data[j]) <= kOutputTolerance) continue;
      Check(false, Format("%s: output[%d] value %d differs (%g versus %g).", ALabel, i, j, a.Data[j], b.Data[j]));
    }
    Check(a.Int64Data.size() == b.Int64Data.size(), Format("%s: output[%d] int64 data length differs.", ALabel, i));
    for (std::size_t j = 0; j < a.Int64Data.size(); ++j) {
      Check(a.Int64Data[j] == b.Int64Data[j], Format("%s: output[%d] int64 value %d differs.", ALabel, i, j));
    }
  }
}

// The folder lies beside the program folder: a program in /app/bin reads /app/Models. The ".." is
// removed from the text alone, without following symbolic links.
fs::path OnnxTestModelsFolder() { return (crn::ProgramFolder() / ".." / "Models").lexically_normal(); }

fs::path RequireOnnxTestModel(const std::string& AFileName) {
  const fs::path path = OnnxTestModelsFolder() / AFileName;
  // A missing file is a failed check, so call this under RunCatchingFailure.
  Check(fs::exists(path), "Test model is missing: " + path.string());
  return path;
}

std::unique_ptr<TCRNBitmap> MakeOnnxTestBitmapB() {
  // At 64 x 48 the picture is 4:3, so fitting it into 640 x 640 scales it by 10 to 640 x 480 and
  // leaves 160 rows of padding. The real models are thus also run on a letterboxed input.
  auto bitmap = std::make_unique<TCRNBitmap>(64, 48, pf24bit);
  bitmap->FillRect(0, 0, 64, 48, 40, 80, 120);
  return bitmap;
}

bool RunOnnxModelTests(std::string& AReport) {
  AReport.clear();
  // On failure AReport already holds the message of the failed check, so it must not be
  // overwritten here.
  if (!RunCatchingFailure(RunGroups, AReport)) return false;
  AReport = "ONNX model descriptor/layout tests passed.";
  return true;
}
