/*
 * Decides which detector class ids are kept and supplies display texts for classes and
 * preprocessing settings.
 */
#include "ai/ObjectDetectionTypes.h"

namespace {
// Bit i set: class id i (0..7) is kept: person, bicycle, car, motorcycle, bus, truck.
constexpr uint32_t kSupportedClassMask = 0xAF;
}  // namespace

// 0xAF is 1010 1111 in binary, so ids 4 and 6 are refused. The range test comes first because
// shifting by a negative or too large count is undefined.
bool IsSupportedObjectClass(int32_t classId) {
  return classId >= 0 && classId <= 7 && ((kSupportedClassMask >> classId) & 1u) != 0;
}

// The named ids are the ones set in the mask above; keep both in step.
std::string CocoClassName(int32_t classId) {
  switch (classId) {
    case 0: return "person";
    case 1: return "bicycle";
    case 2: return "car";
    case 3: return "motorcycle";
    case 5: return "bus";
    case 7: return "truck";
    default: return "unknown";
  }
}

std::string ImageChannelOrderToText(TImageChannelOrder value) { return value == icoRGB ? "RGB" : "BGR"; }

std::string ImageResizePolicyToText(TImageResizePolicy value) {
  switch (value) {
    case irpLetterboxCentered: return "letterbox centered";
    case irpStretch: return "stretch";
    default: return "letterbox top-left";
  }
}

std::string ImagePreprocessBackendToText(TImagePreprocessBackend value) {
  return value == ipbLegacyVclBitmap ? "Legacy VCL/GDI" : "FFmpeg raw";
}

std::string YoloXDecodeModeToText(TYoloXDecodeMode value) {
  switch (value) {
    case ydmAlreadyDecoded: return "already decoded";
    case ydmRawGrid: return "raw grid";
    default: return "auto";
  }
}
