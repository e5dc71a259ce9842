#pragma once
// The object detector the recognition pass talks to: it owns a model runner
// and the preprocessing workspaces, picks the model family (YOLOX, AMD YOLOv8
// DFL or RT-DETR) and its input specification at load, and turns a decoded
// frame or a bitmap into detections of the supported classes in source-frame
// pixels. RT-DETR models on DirectML run in a safe mode and move to the CPU
// once when the GPU device fails.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ai/FFmpegImagePreprocessor.h"
#include "ai/ImagePreprocessor.h"
#include "ai/ObjectDetectionTypes.h"
#include "ai/OnnxModelRunner.h"
#include "ai/OnnxModelTypes.h"
#include "ai/YoloXPostprocessor.h"
#include "media/FFmpegHandles.h"

class TYoloXOnnxDetector {
 public:
  TYoloXOnnxDetector();
  // A detector whose runner uses the given runtime binding (which must outlive it).
  explicit TYoloXOnnxDetector(TOnnxRuntimeApi& runtime);
  virtual ~TYoloXOnnxDetector();
  TYoloXOnnxDetector(const TYoloXOnnxDetector&) = delete;
  TYoloXOnnxDetector& operator=(const TYoloXOnnxDetector&) = delete;

  // Opens the model, checks its image input and selects the family.
  bool Load(const std::filesystem::path& AModelPath, bool AUseDirectML);
  // The frame and the bitmap are only read. False leaves ADetections empty
  // and the reason in LastError.
  bool DetectFrame(const AVFrame* AFrame, std::vector<TObjectDetection>& ADetections);
  bool DetectBitmap(const TCRNBitmap& ABitmap, std::vector<TObjectDetection>& ADetections);
  // DetectFrame for a frame whose direct FFmpeg preprocessing
  // (PreprocessFFmpegFrame with this detector's current PreprocessSpec)
  // succeeded elsewhere, into AConverted with ALetterbox and AProfile, and
  // gave more than padding: the same detections, without converting the
  // frame again. The frame is only described in the telemetry line.
  bool DetectConverted(const AVFrame* AFrame, const TFFmpegImagePreprocessWorkspace& AConverted,
                       const TLetterboxInfo& ALetterbox, const TPreprocessProfile& AProfile,
                       std::vector<TObjectDetection>& ADetections);

  int32_t InputSize() const { return FInputSize; }
  void SetInputSize(int32_t value);
  int32_t InputWidth() const { return FInputWidth; }
  int32_t InputHeight() const { return FInputHeight; }
  TOnnxLayoutOverride LayoutOverride() const { return FLayoutOverride; }
  void SetLayoutOverride(TOnnxLayoutOverride value) { FLayoutOverride = value; }
  TOnnxModelAdapterKind AdapterKind() const { return FAdapterKind; }
  TImageChannelOrder ChannelOrder() const { return FChannelOrder; }
  void SetChannelOrder(TImageChannelOrder value) { FChannelOrder = value; }
  TNormalizeMode NormalizeMode() const { return FNormalizeMode; }
  void SetNormalizeMode(TNormalizeMode value) { FNormalizeMode = value; }
  const TImagePreprocessSpec& PreprocessSpec() const { return FPreprocessSpec; }
  TImagePreprocessBackend PreprocessBackend() const { return FPreprocessBackend; }
  void SetPreprocessBackend(TImagePreprocessBackend value) { FPreprocessBackend = value; }
  bool AllowLegacyFrameFallback() const { return FAllowLegacyFrameFallback; }
  void SetAllowLegacyFrameFallback(bool value) { FAllowLegacyFrameFallback = value; }
  TYoloXDecodeMode DecodeMode() const { return FDecodeMode; }
  void SetDecodeMode(TYoloXDecodeMode value) { FDecodeMode = value; }
  float ConfidenceThreshold() const { return FConfidenceThreshold; }
  void SetConfidenceThreshold(float value) { FConfidenceThreshold = value; }
  float NmsThreshold() const { return FNmsThreshold; }
  void SetNmsThreshold(float value) { FNmsThreshold = value; }
  const TLetterboxInfo& LastLetterbox() const { return FLastLetterbox; }
  const TPreprocessProfile& LastPreprocessProfile() const { return FLastPreprocessProfile; }
  const TYoloXPostprocessStats& LastPostprocessStats() const { return FLastPostprocessStats; }
  const std::string& LastError() const { return FLastError; }
  TOnnxModelRunner& Runner() { return *FRunner; }
  const TOnnxModelRunner& Runner() const { return *FRunner; }
  bool ReuseBuffers() const { return FReuseBuffers; }
  void SetReuseBuffers(bool value);
  bool DirectMLCpuFallbackActive() const { return FDirectMLCpuFallbackActive; }
  bool RtDetrDirectMLSafeModeActive() const { return FRtDetrDirectMLSafeModeActive; }
  int64_t RtDetrDirectMLSessionRecycleInferences() const { return FRtDetrDirectMLSessionRecycleInferences; }
  void SetRtDetrDirectMLSessionRecycleInferences(int64_t value);
  int32_t RtDetrDirectMLSessionRecycleCount() const { return FRtDetrDirectMLSessionRecycleCount; }

 private:
  void Log(const std::string& line) const;
  void SetAndLogError(const std::string& text);
  bool ConfigureImageInput();
  bool SelectAdapter();
  bool PreprocessFrameTensor(const AVFrame* frame, TSingleArray& tensor);
  bool PreprocessBitmapTensor(const TCRNBitmap& bitmap, TSingleArray& tensor);
  // The preprocessing line, once per Load.
  void LogFrameTelemetry(const AVFrame* frame);
  bool InferTensor(const TSingleArray& tensor, std::vector<TObjectDetection>& detections);
  bool RunModel(const TSingleArray& tensor, std::vector<TOnnxTensorData>& outputs);
  bool RecycleRtDetrSessionIfDue();
  bool RecoverRtDetrOnCpu(const std::string& reason);
  std::string UnsupportedFormatText() const;

  std::unique_ptr<TOnnxModelRunner> FRunner;
  int32_t FInputSize = 640;
  int32_t FInputWidth = 640;
  int32_t FInputHeight = 640;
  TOnnxLayoutOverride FLayoutOverride = oloAuto;
  TOnnxModelAdapterKind FAdapterKind = omakUnknown;
  TImageChannelOrder FChannelOrder = icoBGR;
  TNormalizeMode FNormalizeMode = nmZeroTo255;
  TImagePreprocessSpec FPreprocessSpec;
  TImagePreprocessBackend FPreprocessBackend = ipbFFmpegRaw;
  bool FAllowLegacyFrameFallback = false;
  TYoloXDecodeMode FDecodeMode = ydmAuto;
  float FConfidenceThreshold = 0.3f;
  float FNmsThreshold = 0.45f;
  TLetterboxInfo FLastLetterbox;
  TPreprocessProfile FLastPreprocessProfile;
  TYoloXPostprocessStats FLastPostprocessStats;
  std::string FLastError;
  bool FReuseBuffers = false;
  std::unique_ptr<TImagePreprocessWorkspace> FPreprocessWorkspace;
  std::unique_ptr<TFFmpegImagePreprocessWorkspace> FFramePreprocessWorkspace;
  std::unique_ptr<TCRNBitmap> FLegacyFrameBitmap;
  crn::av::SwsContextPtr FLegacyFrameContext;
  bool FFrameTelemetryLogged = false;
  bool FPostprocessTelemetryLogged = false;
  std::filesystem::path FModelPath;
  bool FRequestedDirectML = false;
  bool FDirectMLCpuFallbackAttempted = false;
  bool FDirectMLCpuFallbackActive = false;
  bool FRtDetrDirectMLSafeModeActive = false;
  int64_t FRtDetrDirectMLSessionRecycleInferences = 64;
  int32_t FRtDetrDirectMLSessionRecycleCount = 0;
  TSingleArray FInputTensorBuffer;
};
