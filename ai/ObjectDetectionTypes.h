#pragma once
// Records shared by every stage of object recognition: detections, the
// letterbox geometry of one frame, preprocessing and inference timings, the
// preprocessing enumerations and the object classes the system keeps.
#include <cstdint>
#include <functional>
#include <string>

enum TNormalizeMode : int32_t { nmZeroToOne, nmZeroTo255 };

enum TImageChannelOrder : int32_t { icoBGR, icoRGB };

enum TImageResizePolicy : int32_t { irpLetterboxTopLeft, irpLetterboxCentered, irpStretch };

enum TImagePreprocessBackend : int32_t { ipbFFmpegRaw, ipbLegacyVclBitmap };

enum TYoloXDecodeMode : int32_t { ydmAuto, ydmAlreadyDecoded, ydmRawGrid };

// A log sink of the model runner and the detector: one line per call.
using TDetectionLogProc = std::function<void(const std::string&)>;

// Integer rectangle in pixels (right and bottom exclusive by convention of
// the decoders that fill it).
struct TRect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;
  friend bool operator==(const TRect&, const TRect&) = default;
};

// One detected object in source-frame pixels.
struct TObjectDetection {
  int32_t ClassId = 0;  // COCO numbering, 0 person ... 79
  std::string ClassName;
  float Score = 0.0f;
  TRect Rect;
};

// How one frame fits into the model input.
struct TLetterboxInfo {
  int32_t OriginalWidth = 0;
  int32_t OriginalHeight = 0;
  int32_t InputWidth = 0;
  int32_t InputHeight = 0;
  float Scale = 0.0f;  // the smaller of the two axis scales
  float ScaleX = 0.0f;
  float ScaleY = 0.0f;
  float PadX = 0.0f;  // whole numbers
  float PadY = 0.0f;
  int32_t ResizedWidth = 0;
  int32_t ResizedHeight = 0;
};

// Timings (whole milliseconds) and content statistics of one preprocessing call.
struct TPreprocessProfile {
  int64_t SourceCopyMs = 0;
  int64_t ResizeLetterboxMs = 0;
  int64_t SwsScaleMs = 0;
  int64_t TensorAllocMs = 0;
  int64_t TensorFillMs = 0;
  int64_t TotalMs = 0;
  int32_t InputPixels = 0;
  int32_t TensorFloats = 0;
  float TensorMin = 0.0f;
  float TensorMax = 0.0f;
  float TensorMean = 0.0f;
  float TensorMeanB = 0.0f;
  float TensorMeanG = 0.0f;
  float TensorMeanR = 0.0f;
  int32_t ImagePixelsWritten = 0;
  int32_t ImagePixelsDifferentFromPadding = 0;
  bool TensorLooksLikePadding = false;
  int32_t PackedStride = 0;
  double ContentLuma = 0.0;  // -1 when no pixel was written
  bool SwsContextCreated = false;
  bool SwsContextReused = false;
};

// Timings of one model run.
struct TInferenceProfile {
  int64_t CreateInputTensorMs = 0;
  int64_t OrtRunMs = 0;
  int64_t ReadOutputMetadataMs = 0;
  int64_t CopyOutputMs = 0;
  int64_t TotalMs = 0;
  uint64_t InputElementCount = 0;
  uint64_t OutputElementCount = 0;
};

// Counters and timings (whole milliseconds) of one output decode.
struct TYoloXPostprocessStats {
  int32_t RawCandidates = 0;
  int32_t CandidatesAfterConfidence = 0;
  int32_t CandidatesAfterClassFilter = 0;
  int32_t DetectionsAfterNms = 0;
  float MaxObjectness = 0.0f;
  float MaxClassScore = 0.0f;
  float MaxFinalScore = 0.0f;
  int32_t MaxFinalClassId = -1;  // -1 when no final score was above 0
  int64_t AutoDetectMs = 0;
  int64_t BuildGridMs = 0;
  int64_t CandidateScanMs = 0;
  int64_t NmsMs = 0;
  int64_t TotalMs = 0;
  TYoloXDecodeMode DecodeModeUsed = ydmAuto;
};

// Only person, bicycle, car, motorcycle, bus and truck are kept.
bool IsSupportedObjectClass(int32_t classId);
// The class text of a kept class, "unknown" for every other id.
std::string CocoClassName(int32_t classId);

std::string ImageChannelOrderToText(TImageChannelOrder value);
std::string ImageResizePolicyToText(TImageResizePolicy value);
std::string ImagePreprocessBackendToText(TImagePreprocessBackend value);
std::string YoloXDecodeModeToText(TYoloXDecodeMode value);
