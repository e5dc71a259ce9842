#pragma once
// The ONNX model tests ("--onnx-model-tests"): device-failure texts, the
// detector's recycle setting, image-input resolution, adapter choice, the
// RT-DETR size input, bitmap preprocessing and the three decoders on
// synthetic tensors (groups A to E, no model or runtime needed), then real
// models from the test models folder (group F). The mode entry, report and
// exit code are the ONNX soaks' shared entry.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ai/CRNBitmap.h"
#include "ai/OnnxModelTypes.h"

// True with "ONNX model descriptor/layout tests passed."; false with the
// failure text of the first failing check.
bool RunOnnxModelTests(std::string& AReport);

TOnnxTensorDescriptor MakeTensorInfo(const std::string& AName, int32_t AElementType, const std::vector<int64_t>& ADims);
TOnnxTensorDescriptor MakeFloatTensorInfo(const std::string& AName, const std::vector<int64_t>& ADims);

// Raises at the first difference (count, name, type, rank, dimension,
// length, float value beyond 0.00001, int64 value), naming ALabel and the
// indices.
void CompareOutputs(const std::vector<TOnnxTensorData>& A, const std::vector<TOnnxTensorData>& B,
                    const std::string& ALabel);

// The models of the model tests and soaks: "Models" in the parent of the
// program's folder, which is not where the analysis looks for its model.
std::filesystem::path OnnxTestModelsFolder();
// The model's full path; raises "Test model is missing: <path>" when absent.
std::filesystem::path RequireOnnxTestModel(const std::string& AFileName);

// Test bitmap B: 64 x 48, 24-bit, red 40, green 80, blue 120.
std::unique_ptr<TCRNBitmap> MakeOnnxTestBitmapB();
