/*
 * Runs an ONNX object detector on one frame or bitmap at a time. Load opens the model, checks its
 * image input and selects an adapter, which fixes the preprocessing spec and the decoder; it has
 * to succeed before detection. The Detect methods obtain a tensor and pass it to InferTensor,
 * which runs the model and decodes the outputs with the letterbox stored during preprocessing.
 * RT-DETR on DirectML gets extra care: its session is rebuilt periodically, and a device failure
 * can move the detector to the CPU. Failures come back as false with the text in FLastError.
 */
#include "ai/YoloXOnnxDetector.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <thread>
#include <typeinfo>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "ai/AmdYoloV8Postprocessor.h"
#include "ai/RtDetrPostprocessor.h"
#include "platform/Numbers.h"

namespace {

// The pause after each successful inference of the RT-DETR DirectML safe mode.
constexpr int kSafeModeYieldMs = 20;

// Appended to the unsupported-format error so that the user sees which tensors an RT-DETR export
// has to provide.
const char* const kExpectedRtDetrSignature =
    "Expected official RT-DETR/RT-DETRv2 signature: inputs images float32 [N,3,H,W] and orig_target_sizes int64 "
    "[N,2] with values [original_width, original_height]; outputs labels int64 [N,Q], boxes float32 [N,Q,4], "
    "scores float32 [N,Q].";

// The name of the exception's type as the C++ run time spells it.
std::string ExceptionClassName(const std::exception& e) {
  // Through a reference to a polymorphic type, typeid yields the dynamic type, so a derived
  // exception is reported under its own name.
  const char* mangled = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  // __cxa_demangle allocates its result with malloc, so it is released with free, after the text
  // has been copied into name. A null pointer is allowed here.
  std::free(demangled);
  return name;
}

}  // namespace

TYoloXOnnxDetector::TYoloXOnnxDetector() : TYoloXOnnxDetector(TOnnxRuntimeApi::Instance()) {}

TYoloXOnnxDetector::TYoloXOnnxDetector(TOnnxRuntimeApi& runtime)
    : FRunner(std::make_unique<TOnnxModelRunner>(runtime)),
      FPreprocessSpec(TImagePreprocessSpec::Default()),
      FPreprocessWorkspace(std::make_unique<TImagePreprocessWorkspace>()),
      FFramePreprocessWorkspace(std::make_unique<TFFmpegImagePreprocessWorkspace>()) {
  // Calls into FRunner, so it has to stay in the body, after the member initializers have created
  // the runner.
  SetReuseBuffers(false);
  SetInputSize(640);
}

// Frees the conversion state, buffers and workspaces first and the runner with its session last.
TYoloXOnnxDetector::~TYoloXOnnxDetector() {
  FLegacyFrameContext.reset();
  FLegacyFrameBitmap.reset();
  FInputTensorBuffer = TSingleArray();
  FPreprocessWorkspace.reset();
  FFramePreprocessWorkspace.reset();
  FRunner.reset();
}

// Sets a square input. Preprocessing sees the value only once SelectAdapter copies it into
// FPreprocessSpec, and a model that states its own width or height replaces it in
// ConfigureImageInput.
void TYoloXOnnxDetector::SetInputSize(int32_t value) {
  FInputSize = value;
  FInputWidth = value;
  FInputHeight = value;
}

void TYoloXOnnxDetector::SetReuseBuffers(bool value) {
  FReuseBuffers = value;
  // While RT-DETR runs in DirectML safe mode, output buffers are not reused whatever the caller
  // asks for. The wish stays in FReuseBuffers, which still governs the bitmap buffers and is
  // applied to the runner again when SelectAdapter finds safe mode off.
  FRunner->SetReuseOutputBuffers(FRtDetrDirectMLSafeModeActive ? false : value);
}

void TYoloXOnnxDetector::SetRtDetrDirectMLSessionRecycleInferences(int64_t value) {
  // The floor of 1 turns zero and negative values into a recycle as soon as the runner has counted
  // one inference.
  FRtDetrDirectMLSessionRecycleInferences = std::max<int64_t>(1, value);
}

// Borrows the runner's log callback, so the detector and its runner write to the same place.
// Without a callback the line is dropped.
void TYoloXOnnxDetector::Log(const std::string& line) const {
  if (FRunner->OnLog()) FRunner->OnLog()(line);
}

void TYoloXOnnxDetector::SetAndLogError(const std::string& text) {
  FLastError = text;
  Log(text);
}

std::string TYoloXOnnxDetector::UnsupportedFormatText() const {
  return crn::Format("Unsupported ONNX detector format. %s Add a model-specific adapter for other formats. %s",
                     DescribeModelSignature(FRunner->ModelDescriptor()), kExpectedRtDetrSignature);
}

// Starts from a clean state: the telemetry flags, the fallback flags and the recycle count are
// reset here. The recycle and CPU recovery paths call FRunner->LoadModel directly instead, which
// keeps those values across a session rebuild; routing them through this method would allow a new
// CPU recovery each time.
bool TYoloXOnnxDetector::Load(const std::filesystem::path& AModelPath, bool AUseDirectML) {
  FLastError.clear();
  FFrameTelemetryLogged = false;
  FPostprocessTelemetryLogged = false;
  // The path is remembered because later session rebuilds load the same model again.
  FModelPath = AModelPath;
  FRequestedDirectML = AUseDirectML;
  FDirectMLCpuFallbackAttempted = false;
  FDirectMLCpuFallbackActive = false;
  FRtDetrDirectMLSafeModeActive = false;
  FRtDetrDirectMLSessionRecycleCount = 0;
  FRunner->SetLayoutOverride(FLayoutOverride);
  try {
    if (!FRunner->LoadModel(AModelPath, AUseDirectML)) {
      FLastError = FRunner->LastError();
      return false;
    }
    return ConfigureImageInput();
  } catch (const std::exception& e) {
    SetAndLogError(crn::Format("ONNX model loading failed with %s: %s", ExceptionClassName(e), e.what()));
    return false;
  }
}

// Has to follow every successful FRunner->LoadModel, since it reads the new descriptor and,
// through SelectAdapter, rebuilds the state that depends on the model. Load, the recycle and the
// CPU recovery all do this.
bool TYoloXOnnxDetector::ConfigureImageInput() {
  const TOnnxModelDescriptor& d = FRunner->ModelDescriptor();
  if (!d.HasImageInput()) {
    FLastError = "Model has no float32 rank-4 image tensor input.";
    return false;
  }
  // A channel count of zero or less is let through as not stated; a stated count has to be 3.
  if (d.Channels > 0 && d.Channels != 3) {
    FLastError = crn::Format("Unsupported image input shape %s. Expected 3 channels.", ShapeToText(FRunner->InputShape()));
    return false;
  }
  if (!d.DynamicBatch && d.BatchSize != 1) {
    FLastError = crn::Format("Unsupported image model batch %d. This analyzer runs one frame per inference.", d.BatchSize);
    return false;
  }
  constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();
  // Checked before the casts below, which would otherwise cut off larger 64-bit dimensions.
  if (d.ImageWidth > kMaxInt32 || d.ImageHeight > kMaxInt32) {
    FLastError = crn::Format("Unsupported image input dimensions %dx%d.", d.ImageWidth, d.ImageHeight);
    return false;
  }
  // A positive dimension in the model wins over the configured one, and each axis is decided
  // separately. With 640 configured, a model with dynamic width and height 384 ends up as 640x384.
  if (d.ImageWidth > 0) FInputWidth = static_cast<int32_t>(d.ImageWidth);
  if (d.ImageHeight > 0) FInputHeight = static_cast<int32_t>(d.ImageHeight);
  if (FInputWidth <= 0 || FInputHeight <= 0) {
    FLastError = crn::Format("Unsupported image input dimensions %dx%d.", FInputWidth, FInputHeight);
    return false;
  }
  // For a non-square input the single size is the longer side, so 640x384 gives 640.
  FInputSize = FInputWidth == FInputHeight ? FInputWidth : std::max(FInputWidth, FInputHeight);
  return SelectAdapter();
}

// Derives everything that depends on the adapter: channel order, value range, resize policy and
// safe mode. As it also runs after a session rebuild, each of these is set for both outcomes and
// nothing is left over from the previous session.
bool TYoloXOnnxDetector::SelectAdapter() {
  const TOnnxModelDescriptor& d = FRunner->ModelDescriptor();
  std::string errorText;
  if (!DetectOnnxModelAdapter(d, FAdapterKind, errorText)) {
    FLastError = errorText;
    return false;
  }
  // The YOLOX adapter is fed BGR values in 0..255; the other adapters get RGB scaled to 0..1.
  if (FAdapterKind == omakYoloX) {
    FChannelOrder = icoBGR;
    FNormalizeMode = nmZeroTo255;
  } else {
    FChannelOrder = icoRGB;
    FNormalizeMode = nmZeroToOne;
  }
  FPreprocessSpec = TImagePreprocessSpec::Default();
  FPreprocessSpec.InputWidth = FInputWidth;
  FPreprocessSpec.InputHeight = FInputHeight;
  FPreprocessSpec.Layout = d.ImageLayout;
  FPreprocessSpec.ChannelOrder = FChannelOrder;
  // RT-DETR boxes come back in original-frame pixels, so the frame can be stretched without
  // undoing any padding. The other decoders receive FLastLetterbox to map their boxes back.
  FPreprocessSpec.ResizePolicy = FAdapterKind == omakRtDetr ? irpStretch : irpLetterboxTopLeft;
  // Maps 255 to 1.0 and 51 to 0.2. For YOLOX the default scale stays in place.
  if (FNormalizeMode == nmZeroToOne) FPreprocessSpec.ChannelScale.fill(1.0f / 255.0f);

  Log(crn::Format("Selected ONNX detector adapter: %s.", OnnxModelAdapterKindToText(FAdapterKind)));
  if (FAdapterKind == omakRtDetr) {
    int32_t sizeIndex = -1, labels = -1, boxes = -1, scores = -1;
    if (IsRtDetrSignature(d, sizeIndex, labels, boxes, scores)) {
      Log(crn::Format("RT-DETR inputs: image \"%s\" float32 %s; original size \"%s\" int64 [1, 2] with values "
                      "[original_width, original_height].",
                      d.Inputs[static_cast<size_t>(d.ImageInputIndex)].Name, ShapeToText(FPreprocessSpec.TensorShape()),
                      d.Inputs[static_cast<size_t>(sizeIndex)].Name));
    }
  }
  // Looks at the provider actually in use and not at the request, because a load that asked for
  // DirectML can end on the CPU, as RecycleRtDetrSessionIfDue also allows for.
  FRtDetrDirectMLSafeModeActive = FAdapterKind == omakRtDetr && FRunner->ExecutionProvider() == oepDirectML;
  if (FRtDetrDirectMLSafeModeActive) {
    FRunner->SetReuseOutputBuffers(false);
    Log(crn::Format("RT-DETR DirectML safe mode enabled: reusable ONNX output buffers are disabled; GPU yield is %d "
                    "ms; the DirectML session is recycled every %d inferences.",
                    kSafeModeYieldMs, FRtDetrDirectMLSessionRecycleInferences));
  } else {
    FRunner->SetReuseOutputBuffers(FReuseBuffers);
  }
  return true;
}

// Preprocesses and infers in one call. An exception from either step is turned into false with an
// empty list, so callers have one way to notice failure.
bool TYoloXOnnxDetector::DetectFrame(const AVFrame* AFrame, std::vector<TObjectDetection>& ADetections) {
  FLastError.clear();
  ADetections.clear();
  try {
    TSingleArray tensor;
    if (!PreprocessFrameTensor(AFrame, tensor)) return false;
    return InferTensor(tensor, ADetections);
  } catch (const std::exception& e) {
    ADetections.clear();
    SetAndLogError(crn::Format("ONNX inference failed with %s: %s", ExceptionClassName(e), e.what()));
    return false;
  }
}

// For callers that have already converted the frame. The letterbox must belong to this very frame,
// because the decoders and the RT-DETR size input read it, and the workspace tensor must match
// FPreprocessSpec, whose shape is used for the run. AFrame serves only the telemetry line.
bool TYoloXOnnxDetector::DetectConverted(const AVFrame* AFrame, const TFFmpegImagePreprocessWorkspace& AConverted,
                                         const TLetterboxInfo& ALetterbox, const TPreprocessProfile& AProfile,
                                         std::vector<TObjectDetection>& ADetections) {
  FLastError.clear();
  ADetections.clear();
  try {
    FLastLetterbox = ALetterbox;
    FLastPreprocessProfile = AProfile;
    const TSingleArray tensor = AConverted.Tensor();
    LogFrameTelemetry(AFrame);
    return InferTensor(tensor, ADetections);
  } catch (const std::exception& e) {
    ADetections.clear();
    SetAndLogError(crn::Format("ONNX inference failed with %s: %s", ExceptionClassName(e), e.what()));
    return false;
  }
}

// Same flow as DetectFrame but without the frame telemetry, which needs an AVFrame.
bool TYoloXOnnxDetector::DetectBitmap(const TCRNBitmap& ABitmap, std::vector<TObjectDetection>& ADetections) {
  FLastError.clear();
  ADetections.clear();
  try {
    TSingleArray tensor;
    if (!PreprocessBitmapTensor(ABitmap, tensor)) return false;
    return InferTensor(tensor, ADetections);
  } catch (const std::exception& e) {
    ADetections.clear();
    SetAndLogError(crn::Format("ONNX inference failed with %s: %s", ExceptionClassName(e), e.what()));
    return false;
  }
}

// Tries the raw FFmpeg path when that backend is selected. If it fails, the bitmap path is taken
// only when FAllowLegacyFrameFallback permits it; otherwise the call fails at once. With any other
// backend the bitmap path is the normal one.
bool TYoloXOnnxDetector::PreprocessFrameTensor(const AVFrame* frame, TSingleArray& tensor) {
  tensor = TSingleArray();
  bool directFailed = false;
  std::string directError;
  bool ok = false;
  if (FPreprocessBackend == ipbFFmpegRaw) {
    const bool done = PreprocessFFmpegFrame(frame, FPreprocessSpec, FFramePreprocessWorkspace.get(), FLastLetterbox,
                                            FLastPreprocessProfile, directError);
    // A conversion that reports success but yields nothing except padding counts as a failure, as
    // the model would see no picture.
    directFailed = !done || FLastPreprocessProfile.TensorLooksLikePadding;
    if (directFailed && !FAllowLegacyFrameFallback) {
      FLastError = done ? std::string("FFmpeg raw preprocessing produced a padding-only tensor.") : directError;
      return false;
    }
    if (!directFailed) {
      tensor = FFramePreprocessWorkspace->Tensor();
      ok = true;
    } else if (done) {
      directError.clear();  // failed by padding only
    }
  }
  if (!ok) {
    if (directFailed) Log("Explicit diagnostic legacy retry after FFmpeg raw preprocessing failure: " + directError);
    // Created on first need and then kept, together with FLegacyFrameContext, for later frames.
    if (!FLegacyFrameBitmap) FLegacyFrameBitmap = std::make_unique<TCRNBitmap>();
    if (!AVFrameToBitmap(frame, FLegacyFrameBitmap.get(), FLegacyFrameContext, true)) {
      FLastError = "Legacy FFmpeg-to-bitmap conversion failed.";
      return false;
    }
    // The bitmap step has already set FLastError when it returns false.
    if (!PreprocessBitmapTensor(*FLegacyFrameBitmap, tensor)) return false;
  }
  LogFrameTelemetry(frame);
  return true;
}

void TYoloXOnnxDetector::LogFrameTelemetry(const AVFrame* frame) {
  if (FFrameTelemetryLogged) return;
  // Marked before the callback is checked, so the first frame after Load uses up the line even
  // when nobody is listening.
  FFrameTelemetryLogged = true;
  if (FRunner->OnLog()) {
    const TPreprocessProfile& p = FLastPreprocessProfile;
    // With neither flag set, no scaling context was reported in the profile, which is how the
    // bitmap path shows up here.
    const char* context = p.SwsContextReused ? "reused" : (p.SwsContextCreated ? "created" : "legacy bitmap path");
    Log(crn::Format(
        "AI preprocessing: backend=%s | source=%dx%d format=%d linesize=%d/%d/%d/%d | packed=%s %dx%d stride=%d | "
        "spec={%s} | SwsContext=%s | tensor=%s range %.5g..%.5g mean %.5g content-luma %.2f | sws=%d ms tensor=%d "
        "ms total=%d ms",
        ImagePreprocessBackendToText(FPreprocessBackend), frame->width, frame->height, frame->format,
        frame->linesize[0], frame->linesize[1], frame->linesize[2], frame->linesize[3],
        ImageChannelOrderToText(FPreprocessSpec.ChannelOrder), FLastLetterbox.ResizedWidth,
        FLastLetterbox.ResizedHeight, p.PackedStride, FPreprocessSpec.Description(), context,
        ShapeToText(FPreprocessSpec.TensorShape()), static_cast<double>(p.TensorMin),
        static_cast<double>(p.TensorMax), static_cast<double>(p.TensorMean), p.ContentLuma, p.SwsScaleMs,
        p.TensorFillMs, p.TotalMs));
  }
}

// Fills tensor only when the result holds more than padding; on every failure it stays empty and
// FLastError says why.
bool TYoloXOnnxDetector::PreprocessBitmapTensor(const TCRNBitmap& bitmap, TSingleArray& tensor) {
  tensor = TSingleArray();
  auto attempt = [&](TSingleArray& out) {
    // Reset for each attempt so that the checks below judge this attempt and not an earlier one.
    FLastPreprocessProfile = TPreprocessProfile{};
    // With reuse on, the member workspace and buffer live on between calls. Otherwise both are
    // local and end with the attempt.
    if (FReuseBuffers) {
      const bool done = PreprocessBitmapWithSpec(&bitmap, FPreprocessSpec, FPreprocessWorkspace.get(),
                                                 FInputTensorBuffer, FLastLetterbox, FLastPreprocessProfile);
      out = FInputTensorBuffer;
      return done;
    }
    TImagePreprocessWorkspace workspace;
    TSingleArray fresh;
    const bool done =
        PreprocessBitmapWithSpec(&bitmap, FPreprocessSpec, &workspace, fresh, FLastLetterbox, FLastPreprocessProfile);
    out = fresh;
    return done;
  };
  TSingleArray result;
  bool done = attempt(result);
  // Retries once with the other source copy. The switch is a flag in the member workspace, which
  // only the reuse branch works with, hence the FReuseBuffers test. The flag stays set, so later
  // bitmaps go straight to the fallback and do not retry.
  if (done && FReuseBuffers && FLastPreprocessProfile.TensorLooksLikePadding &&
      !FPreprocessWorkspace->UseLegacySourceCopy) {
    FPreprocessWorkspace->UseLegacySourceCopy = true;
    Log("Direct bitmap preprocessing produced a padding-only tensor; switching this detector to the stable "
        "Source.Assign fallback.");
    done = attempt(result);
  }
  if (done && !FLastPreprocessProfile.TensorLooksLikePadding) {
    tensor = result;
    return true;
  }
  if (done) {
    FLastError = "Legacy bitmap preprocessing produced a padding-only tensor.";
  } else if (FLastPreprocessProfile.ImagePixelsWritten > 0) {
    FLastError = "Image preprocessing failed.";
  } else {
    FLastError = "Image preprocessing failed: source pixels were not written into the tensor.";
  }
  return false;
}

// Common end of all Detect methods: recycle the session if due, run the model, recover on the CPU
// if the device failed, then decode. The stats are cleared first and published only after a
// successful decode, so a failed call leaves none from the frame before.
bool TYoloXOnnxDetector::InferTensor(const TSingleArray& tensor, std::vector<TObjectDetection>& detections) {
  detections.clear();
  FLastPostprocessStats = TYoloXPostprocessStats{};
  // Comes before the shape is read, because a recycle rebuilds FPreprocessSpec.
  if (!RecycleRtDetrSessionIfDue()) return false;
  const std::vector<int64_t> shape = FPreprocessSpec.TensorShape();
  if (shape.size() != 4 || tensor.empty()) {
    FLastError = "Image preprocessing failed.";
    return false;
  }
  std::vector<TOnnxTensorData> outputs;
  if (RunModel(tensor, outputs)) {
    if (FRtDetrDirectMLSafeModeActive) std::this_thread::sleep_for(std::chrono::milliseconds(kSafeModeYieldMs));
  } else {
    // RunModel sets FLastError itself when it stops before reaching the runner; an empty text
    // means the runner holds the reason. This relies on the Detect methods clearing FLastError at
    // the start.
    const std::string reason = FLastError.empty() ? FRunner->LastError() : FLastError;
    // Only a device failure of an RT-DETR session still running on DirectML qualifies. After a
    // move to the CPU the provider test fails, so a CPU error is returned as it is.
    const bool recoverable = FAdapterKind == omakRtDetr && FRequestedDirectML && FRunner->DirectMLDeviceFailure() &&
                             FRunner->ExecutionProvider() == oepDirectML;
    if (!recoverable) {
      FLastError = reason;
      return false;
    }
    if (!RecoverRtDetrOnCpu(reason)) return false;
    // Repeats the same tensor on the new session, so the frame is not lost. The reason of the
    // first failure is kept in the message if this one fails too.
    if (!RunModel(tensor, outputs)) {
      SetAndLogError(crn::Format("RT-DETR DirectML failure: %s CPU retry of the current frame failed: %s", reason,
                                 FRunner->LastError()));
      return false;
    }
  }

  TYoloXPostprocessStats stats;
  std::string errorText;
  bool decoded = false;
  switch (FAdapterKind) {
    case omakYoloX:
      // The YOLOX decoder takes a single tensor, so any other output count fails before outputs[0]
      // is touched. This branch fills no errorText, which leads to the general message below.
      decoded = outputs.size() == 1 &&
                TYoloXPostprocessor::Decode(std::span<const float>(outputs[0].Data.data(), outputs[0].Data.size()),
                                            outputs[0].Shape, FLastLetterbox, FConfidenceThreshold, FNmsThreshold,
                                            FDecodeMode, detections, stats);
      break;
    case omakAmdYoloV8:
      decoded = DecodeAmdYoloV8Outputs(outputs, FLastLetterbox, FConfidenceThreshold, FNmsThreshold, detections, stats,
                                       errorText);
      break;
    case omakRtDetr:
      decoded = DecodeRtDetrOutputs(outputs, FLastLetterbox.OriginalWidth, FLastLetterbox.OriginalHeight,
                                    FConfidenceThreshold, detections, stats, errorText);
      break;
    default:
      errorText = UnsupportedFormatText();
      break;
  }
  if (!decoded) {
    detections.clear();
    FLastError = !errorText.empty() ? errorText
                 : FAdapterKind == omakRtDetr ? "RT-DETR post-processing failed."
                                              : "YOLOX post-processing failed.";
    return false;
  }
  FLastPostprocessStats = stats;
  // Here the callback is part of the condition, so the line waits for the first successful decode
  // that has a listener.
  if (FAdapterKind == omakRtDetr && !FPostprocessTelemetryLogged && FRunner->OnLog()) {
    FPostprocessTelemetryLogged = true;
    Log(crn::Format("RT-DETR detections: queries %d; after confidence %.3f: %d; supported COCO classes: %d; valid "
                    "boxes: %d; NMS is not applied.",
                    stats.RawCandidates, static_cast<double>(FConfidenceThreshold), stats.CandidatesAfterConfidence,
                    stats.CandidatesAfterClassFilter, stats.DetectionsAfterNms));
  }
  return true;
}

// Hands the tensor alone to the runner for the other adapters. RT-DETR needs a second input with
// the original frame size, which is built here for each call.
bool TYoloXOnnxDetector::RunModel(const TSingleArray& tensor, std::vector<TOnnxTensorData>& outputs) {
  outputs.clear();
  const std::vector<int64_t> shape = FPreprocessSpec.TensorShape();
  if (FAdapterKind != omakRtDetr) return FRunner->RunFloatTensorAllOutputs(tensor, shape, outputs);

  const TOnnxModelDescriptor& d = FRunner->ModelDescriptor();
  int32_t sizeIndex = -1, labels = -1, boxes = -1, scores = -1;
  // The indices are looked up on each run because a recycle or recovery may have replaced the
  // session and its descriptor.
  if (!IsRtDetrSignature(d, sizeIndex, labels, boxes, scores)) {
    FLastError = UnsupportedFormatText();
    return false;
  }
  TOnnxTensorData sizes;
  // The size is that of the source frame and not of the resized input, which is why the boxes come
  // back in frame pixels.
  if (!MakeOrigTargetSizesTensor(FLastLetterbox.OriginalWidth, FLastLetterbox.OriginalHeight,
                                 d.Inputs[static_cast<size_t>(sizeIndex)].Name, sizes)) {
    FLastError = crn::Format("Cannot build orig_target_sizes for invalid frame size %dx%d.",
                             FLastLetterbox.OriginalWidth, FLastLetterbox.OriginalHeight);
    return false;
  }
  // The runner gets its inputs in descriptor order, so each tensor goes into the slot of its
  // index, whichever of the two the model lists first.
  std::vector<TOnnxTensorData> inputs(d.Inputs.size());
  inputs[static_cast<size_t>(d.ImageInputIndex)] =
      TOnnxTensorData::FromFloat32(d.Inputs[static_cast<size_t>(d.ImageInputIndex)].Name, shape, tensor);
  inputs[static_cast<size_t>(sizeIndex)] = sizes;
  return FRunner->RunTensorsAllOutputs(inputs, outputs);
}

// Rebuilds the session before the next run once the runner's count reaches the limit: with a limit
// of 500, a count of 499 still passes and 500 triggers the reload. Outside safe mode it does
// nothing and reports success.
bool TYoloXOnnxDetector::RecycleRtDetrSessionIfDue() {
  if (!FRtDetrDirectMLSafeModeActive || FRunner->InferenceCount() < FRtDetrDirectMLSessionRecycleInferences) {
    return true;
  }
  Log(crn::Format("RT-DETR DirectML safe mode: recycling the GPU session after %d inferences.",
                  FRunner->InferenceCount()));
  if (!FRunner->LoadModel(FModelPath, true)) {
    SetAndLogError(crn::Format("RT-DETR DirectML session recycle failed: %s", FRunner->LastError()));
    return false;
  }
  // FLastError is read for the message before SetAndLogError overwrites it with the longer text.
  if (!ConfigureImageInput()) {
    SetAndLogError(crn::Format("RT-DETR DirectML session recycle failed: %s", FLastError));
    return false;
  }
  if (FAdapterKind != omakRtDetr) {
    SetAndLogError(crn::Format("RT-DETR DirectML session recycle failed: %s",
                               "the recreated CPU session did not select the RT-DETR adapter."));
    return false;
  }
  // The reload asked for DirectML but may have ended on the CPU. In that case ConfigureImageInput
  // has already switched safe mode off, so no further recycles follow.
  FDirectMLCpuFallbackActive = FRunner->ExecutionProvider() == oepCPU;
  ++FRtDetrDirectMLSessionRecycleCount;
  Log(crn::Format("RT-DETR DirectML session recycle succeeded; execution provider: %s.",
                  ExecutionProviderToText(FRunner->ExecutionProvider())));
  return true;
}

// Replaces the failed GPU session with a CPU one and leaves the retry of the frame to InferTensor.
// It is tried at most once per Load.
bool TYoloXOnnxDetector::RecoverRtDetrOnCpu(const std::string& reason) {
  if (FDirectMLCpuFallbackAttempted) {
    FLastError = crn::Format("RT-DETR DirectML failure: %s CPU recovery was already attempted for this detector.",
                             reason);
    return false;
  }
  // Set before the attempt, so a recovery that fails is not started again for the next frame.
  FDirectMLCpuFallbackAttempted = true;
  Log(crn::Format("RT-DETR DirectML device failure detected: %s Releasing the GPU session, creating a CPU session, "
                  "and retrying the current frame.",
                  reason));
  if (!FRunner->LoadModel(FModelPath, false)) {
    SetAndLogError(crn::Format("RT-DETR DirectML failure: %s CPU recovery failed: %s", reason, FRunner->LastError()));
    return false;
  }
  // Also ends safe mode, as the provider is no longer DirectML, and gives the runner back the
  // caller's choice on buffer reuse.
  if (!ConfigureImageInput()) {
    SetAndLogError(crn::Format("RT-DETR DirectML failure: %s CPU recovery failed: %s", reason, FLastError));
    return false;
  }
  if (FAdapterKind != omakRtDetr) {
    SetAndLogError(crn::Format("RT-DETR DirectML failure: %s CPU recovery failed: %s", reason,
                               "the recreated CPU session did not select the RT-DETR adapter."));
    return false;
  }
  // Reported as active only after the load, the input setup and the adapter check have all
  // succeeded.
  FDirectMLCpuFallbackActive = true;
  Log("RT-DETR recovery succeeded: CPU session created; retrying the current frame.");
  return true;
}
