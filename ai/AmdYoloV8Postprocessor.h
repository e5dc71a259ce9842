#pragma once
// Decoding of the AMD YOLOv8 export with distribution-focal-loss boxes: one
// NHWC head [1, H, W, 4*reg_max + 80] per detection scale, no objectness.
#include <cstdint>
#include <string>
#include <vector>

#include "ai/ObjectDetectionTypes.h"
#include "ai/OnnxModelTypes.h"

// The logistic function without overflow; 0 for NaN, the input clamped to -80 .. 80.
float StableSigmoid(float value);

// Expected bin (in grid cells, 0 .. binCount - 1) of the softmax over
// values[start .. start + binCount - 1]; 0 when the weights vanish.
float DflExpectation(const float* values, int64_t start, int32_t binCount);

// Every head in the order the model declares them; detections of all heads
// go through one class-aware suppression. False with an error text on the
// first head that does not fit, and then no detections.
bool DecodeAmdYoloV8Outputs(const std::vector<TOnnxTensorData>& outputs, const TLetterboxInfo& letterbox,
                            float confidenceThreshold, float nmsThreshold, std::vector<TObjectDetection>& detections,
                            TYoloXPostprocessStats& stats, std::string& errorText);
