/*
 * Turns the three named RT-DETR output tensors into a list of detections in original-frame pixels.
 * The decoder first rejects bad arguments, then checks presence, element type, shape and buffer
 * length in that order, so the query loop can index raw pointers without further bounds checks.
 * Each query then passes through score, class and box filters, and the counters in the stats
 * record how many got through the score and class stages. An error that stops the decode clears
 * the detections, while a bad single query is just passed over.
 */
#include "ai/RtDetrPostprocessor.h"

#include <algorithm>
#include <cmath>

#include "platform/Numbers.h"
#include "platform/Threading.h"

namespace {

// Keeps 4 * Q within int32: the largest accepted Q is 2^29 - 1, which gives 2147483644 box values,
// just under 2147483647. Q itself therefore also fits the int32 RawCandidates.
constexpr int64_t kMaxQueries = int64_t{1} << 29;

}  // namespace

int32_t FindTensorDataByName(const std::vector<TOnnxTensorData>& tensors, const std::string& name) {
  for (size_t i = 0; i < tensors.size(); ++i) {
    if (tensors[i].Name == name) return static_cast<int32_t>(i);
  }
  return -1;
}

bool IsFiniteSingle(float value) { return std::isfinite(value); }

// The value must be finite, because std::clamp hands a NaN through and converting that to an
// integer is undefined. The limit must not be negative. With limit 640, 2.5 gives 2, 3.5 gives 4,
// -7 gives 0 and 641.7 gives 640.
int32_t ClampRoundCoordinate(float value, int32_t limit) {
  const double clamped = std::clamp(static_cast<double>(value), 0.0, static_cast<double>(limit));
  return static_cast<int32_t>(crn::RoundHalfEven(clamped));
}

bool DecodeRtDetrOutputs(const std::vector<TOnnxTensorData>& outputs, int32_t originalWidth, int32_t originalHeight,
                         float confidenceThreshold, std::vector<TObjectDetection>& detections,
                         TYoloXPostprocessStats& stats, std::string& errorText) {
  errorText.clear();
  detections.clear();
  stats = TYoloXPostprocessStats{};
  stats.DecodeModeUsed = ydmAlreadyDecoded;
  stats.MaxFinalClassId = -1;
  const crn::Stopwatch total = crn::Stopwatch::StartNew();
  // Shared exit for the checks below. It leaves the stats as filled so far, so RawCandidates
  // survives a buffer mismatch.
  auto fail = [&](std::string text) {
    errorText = std::move(text);
    detections.clear();
    return false;
  };

  if (originalWidth < 1 || originalHeight < 1) {
    return fail(crn::Format("RT-DETR post-processing received invalid original frame size %dx%d.", originalWidth,
                            originalHeight));
  }
  // The finite test is needed because NaN would pass both range comparisons.
  if (!IsFiniteSingle(confidenceThreshold) || confidenceThreshold < 0 || confidenceThreshold > 1) {
    return fail(crn::Format("RT-DETR confidence threshold %.8g is outside the valid 0..1 range.",
                            static_cast<double>(confidenceThreshold)));
  }
  const char* const names[] = {"labels", "boxes", "scores"};
  int32_t index[3];
  for (int n = 0; n < 3; ++n) {
    index[n] = FindTensorDataByName(outputs, names[n]);
    if (index[n] < 0) return fail(crn::Format("RT-DETR output \"%s\" is missing.", names[n]));
  }
  const TOnnxTensorData& labels = outputs[static_cast<size_t>(index[0])];
  const TOnnxTensorData& boxes = outputs[static_cast<size_t>(index[1])];
  const TOnnxTensorData& scores = outputs[static_cast<size_t>(index[2])];
  // Runs parallel to names and tensors, so all three must keep the order labels, boxes, scores.
  const int32_t expectedTypes[] = {kOnnxElementInt64, kOnnxElementFloat32, kOnnxElementFloat32};
  const TOnnxTensorData* tensors[] = {&labels, &boxes, &scores};
  for (int n = 0; n < 3; ++n) {
    if (tensors[n]->ElementType != expectedTypes[n]) {
      return fail(crn::Format("RT-DETR output \"%s\" has type %s; expected %s.", names[n],
                              OnnxElementTypeToText(tensors[n]->ElementType),
                              OnnxElementTypeToText(expectedTypes[n])));
    }
  }
  const std::vector<int64_t>& ls = labels.Shape;
  const std::vector<int64_t>& bs = boxes.Shape;
  const std::vector<int64_t>& ss = scores.Shape;
  // Each size() test comes before the indexing it protects and relies on short-circuit evaluation.
  // Q is taken from labels, and the other two tensors must agree with it.
  const bool shapesFit = ls.size() == 2 && ls[0] == 1 && ls[1] > 0 && ls[1] < kMaxQueries && bs.size() == 3 &&
                         bs[0] == 1 && bs[1] == ls[1] && bs[2] == 4 && ss.size() == 2 && ss[0] == 1 &&
                         ss[1] == ls[1];
  if (!shapesFit) {
    return fail(crn::Format(
        "RT-DETR outputs have incompatible shapes: labels %s, boxes %s, scores %s; expected [1,Q], [1,Q,4], [1,Q].",
        ShapeToText(ls), ShapeToText(bs), ShapeToText(ss)));
  }
  const int64_t queries = ls[1];
  stats.RawCandidates = static_cast<int32_t>(queries);
  const int64_t labelCount = static_cast<int64_t>(labels.Int64Data.size());
  const int64_t boxCount = static_cast<int64_t>(boxes.Data.size());
  const int64_t scoreCount = static_cast<int64_t>(scores.Data.size());
  // The shape is only a claim about the data, so the buffer lengths are compared with it before
  // the raw pointers are used.
  if (labelCount != queries || boxCount != 4 * queries || scoreCount != queries) {
    return fail(crn::Format("RT-DETR output buffers do not match Q=%d: labels=%d, boxes=%d, scores=%d.", queries,
                            labelCount, boxCount, scoreCount));
  }

  const int64_t* labelData = labels.Int64Data.data();
  const float* boxData = boxes.Data.data();
  const float* scoreData = scores.Data.data();
  for (int64_t i = 0; i < queries; ++i) {
    const float score = scoreData[i];
    const int64_t label = labelData[i];
    // Runs before any statistic is touched, so an invalid score cannot become a maximum.
    if (!IsFiniteSingle(score) || score < 0 || score > 1) continue;
    if (score > stats.MaxFinalScore) {
      stats.MaxFinalScore = score;
      if (label >= 0 && label < 80) stats.MaxFinalClassId = static_cast<int32_t>(label);
    }
    // These outputs carry no objectness, so one valid score is enough to report it as 1.
    stats.MaxObjectness = 1.0f;
    stats.MaxClassScore = std::max(stats.MaxClassScore, score);
    // A score equal to the threshold is kept.
    if (score < confidenceThreshold) continue;
    ++stats.CandidatesAfterConfidence;
    // The range test comes first so that the int64 label is narrowed only when it lies in 0..79.
    if (label < 0 || label >= 80 || !IsSupportedObjectClass(static_cast<int32_t>(label))) continue;
    ++stats.CandidatesAfterClassFilter;
    // Query i owns four consecutive floats; query 3 reads elements 12 to 15, with x limits at
    // indices 0 and 2 and y limits at 1 and 3.
    const float* b = boxData + 4 * i;
    if (!IsFiniteSingle(b[0]) || !IsFiniteSingle(b[1]) || !IsFiniteSingle(b[2]) || !IsFiniteSingle(b[3])) continue;
    TRect rect{ClampRoundCoordinate(b[0], originalWidth), ClampRoundCoordinate(b[1], originalHeight),
               ClampRoundCoordinate(b[2], originalWidth), ClampRoundCoordinate(b[3], originalHeight)};
    // Drops boxes that are inverted or have no area after rounding: x from 10.2 to 10.4 becomes 10
    // to 10.
    if (rect.Left < rect.Right && rect.Top < rect.Bottom) {
      const int32_t classId = static_cast<int32_t>(label);
      detections.push_back({classId, CocoClassName(classId), score, rect});
    }
  }
  // No suppression ran, so this is simply the number of boxes kept.
  stats.DetectionsAfterNms = static_cast<int32_t>(detections.size());
  stats.CandidateScanMs = total.ElapsedMilliseconds();
  stats.TotalMs = stats.CandidateScanMs;
  return true;
}
