#pragma once
// Decoding of the official RT-DETR / RT-DETRv2 outputs "labels", "boxes" and
// "scores": one already-decoded box in original-frame pixels per query, no
// suppression (queries do not repeat objects).
#include <cstdint>
#include <string>
#include <vector>

#include "ai/ObjectDetectionTypes.h"
#include "ai/OnnxModelTypes.h"

// Index of the first tensor named exactly `name`, -1 when none.
int32_t FindTensorDataByName(const std::vector<TOnnxTensorData>& tensors, const std::string& name);

// False for NaN and both infinities.
bool IsFiniteSingle(float value);

// The value clamped to 0 .. limit, then rounded with halves to even.
int32_t ClampRoundCoordinate(float value, int32_t limit);

// The outputs may come in any order (they are found by name). False with an
// error text on a bad frame size, threshold, missing output, type, shape or
// buffer; queries with a bad score or box are skipped silently.
bool DecodeRtDetrOutputs(const std::vector<TOnnxTensorData>& outputs, int32_t originalWidth, int32_t originalHeight,
                         float confidenceThreshold, std::vector<TObjectDetection>& detections,
                         TYoloXPostprocessStats& stats, std::string& errorText);
