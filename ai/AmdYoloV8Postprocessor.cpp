/*
 * Turns the NHWC heads of the network into boxes on the source picture. Each cell of a head gives
 * a best class and score, must pass the confidence threshold and the class filter, and then has
 * its four side distances read as softmax expectations, scaled by the head's stride and mapped
 * back through the letterbox. What is left of all heads is pooled and suppressed once at the end.
 * The statistics are filled along the way, so after a failure they still describe the cells
 * scanned before it, while the detections are emptied.
 */
#include "ai/AmdYoloV8Postprocessor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ai/YoloXPostprocessor.h"
#include "platform/Numbers.h"
#include "platform/Threading.h"

namespace {

constexpr int kClassCount = 80;
// Holding each dimension to 32 bits keeps H * W below 2^62, so that product cannot overflow before
// the checked multiplication by C.
constexpr int64_t kMaxDimension = std::numeric_limits<int32_t>::max();

// The class with the largest sigmoid score, the first one on ties; class -1
// and score 0 when every logit is NaN. The sigmoid is monotone, so the best
// score is that of the largest logit; only logits that may round to the same
// 32-bit score are run through the sigmoid to find the first tie: those close
// to the maximum, those in the band where the score saturates at 1, and,
// when the maximum lies in the clamped tail, every logit.
void BestClass(const float* logits, int32_t& bestClass, float& bestScore) {
  bool any = false;
  const float maxLogit = crn::MaxIgnoringNaN(logits, kClassCount, any);
  bestClass = -1;
  bestScore = 0.0f;
  if (!any) return;
  bestScore = StableSigmoid(maxLogit);
  // With a maximum of 20 the bound is 15, so an earlier class at 18 is still tried: its sigmoid
  // also rounds to 1.0f, and it wins the tie. With a maximum of 3 only logits from 1 upward are
  // tried.
  const float bound = maxLogit <= -78.0f ? -std::numeric_limits<float>::infinity()
                                          : std::min(maxLogit - 2.0f, 15.0f);
  for (int l = 0; l < kClassCount; ++l) {
    const float x = logits[l];
    if (std::isnan(x) || x < bound) continue;
    if (x == maxLogit || StableSigmoid(x) == bestScore) {
      bestClass = l;
      return;
    }
  }
}

}  // namespace

// Each branch raises e to a power of at most 0, so the exponential stays within 1 and the quotient
// cannot become infinity over infinity.
float StableSigmoid(float value) {
  if (std::isnan(value)) return 0.0f;
  const double x = value;
  if (x >= 0) return static_cast<float>(1.0 / (std::exp(-std::min(80.0, x)) + 1.0));
  const double e = std::exp(std::max(-80.0, x));
  return static_cast<float>(e / (e + 1.0));
}

// Needs at least one bin, as v[0] is read unconditionally. Subtracting the largest logit gives the
// top bin the weight 1, so large logits cannot overflow the exponential. Two equal bins weigh 1
// each, which gives (0 * 1 + 1 * 1) / 2 = 0.5.
float DflExpectation(const float* values, int64_t start, int32_t binCount) {
  const float* v = values + start;
  float m = v[0];
  for (int32_t j = 1; j < binCount; ++j) m = std::max(m, v[j]);
  double weighted = 0.0;
  double sum = 0.0;
  for (int32_t j = 0; j < binCount; ++j) {
    const double p = std::exp(std::clamp(static_cast<double>(v[j]) - m, -80.0, 80.0));
    weighted += j * p;
    sum += p;
  }
  // Also refuses a NaN sum (a NaN bin), which would otherwise become a NaN box.
  if (!(sum > 0)) return 0.0f;
  return static_cast<float>(weighted / sum);
}

bool DecodeAmdYoloV8Outputs(const std::vector<TOnnxTensorData>& outputs, const TLetterboxInfo& letterbox,
                            float confidenceThreshold, float nmsThreshold, std::vector<TObjectDetection>& detections,
                            TYoloXPostprocessStats& stats, std::string& errorText) {
  errorText.clear();
  detections.clear();
  stats = TYoloXPostprocessStats{};
  stats.DecodeModeUsed = ydmAuto;
  stats.MaxFinalClassId = -1;
  const crn::Stopwatch total = crn::Stopwatch::StartNew();
  auto fail = [&](std::string text) {
    errorText = std::move(text);
    detections.clear();
    stats.TotalMs = total.ElapsedMilliseconds();
    return false;
  };

  if (outputs.empty()) return fail("AMD YOLOv8 adapter received no output tensors.");
  // The negated comparison also refuses a NaN scale.
  if (!(letterbox.Scale > 0) || letterbox.OriginalWidth < 1 || letterbox.OriginalHeight < 1 ||
      letterbox.InputWidth < 1 || letterbox.InputHeight < 1) {
    return fail("AMD YOLOv8 adapter received invalid letterbox metadata.");
  }
  float sx = 0, sy = 0;
  crn::LetterboxAxisScales(letterbox, sx, sy);

  std::vector<TObjectDetection> candidates;
  const crn::Stopwatch scan = crn::Stopwatch::StartNew();
  for (size_t i = 0; i < outputs.size(); ++i) {
    const TOnnxTensorData& output = outputs[i];
    const std::vector<int64_t>& shape = output.Shape;
    const int index = static_cast<int>(i);
    if (shape.size() != 4 || shape[0] != 1 || shape[1] < 1 || shape[2] < 1 || shape[3] < kClassCount + 1 ||
        shape[1] > kMaxDimension || shape[2] > kMaxDimension || shape[3] > kMaxDimension) {
      stats.CandidateScanMs = scan.ElapsedMilliseconds();
      return fail(crn::Format("Unsupported AMD YOLOv8 output[%d] \"%s\" shape %s. Expected [1,H,W,4*reg_max+80].",
                              index, output.Name, ShapeToText(shape)));
    }
    const int64_t H = shape[1], W = shape[2], C = shape[3];
    if ((C - kClassCount) % 4 != 0) {
      stats.CandidateScanMs = scan.ElapsedMilliseconds();
      return fail(crn::Format("Unsupported AMD YOLOv8 output[%d] attributes %d. Expected 4*reg_max+80.", index, C));
    }
    // 144 attributes give (144 - 80) / 4 = 16 bins per side. A single bin is refused below: its
    // expectation could only be 0, a box without size.
    const int32_t regMax = static_cast<int32_t>((C - kClassCount) / 4);
    if (regMax < 2) {
      stats.CandidateScanMs = scan.ElapsedMilliseconds();
      return fail(crn::Format("Invalid AMD YOLOv8 DFL reg_max %d in output[%d].", regMax, index));
    }
    int64_t required = 0;
    // An overflowing product becomes the largest int64, which no real tensor size equals, so it
    // ends in the mismatch error. The exact match is what keeps the unchecked indexing below
    // within the data.
    if (__builtin_mul_overflow(H * W, C, &required)) required = std::numeric_limits<int64_t>::max();
    const int64_t actual = static_cast<int64_t>(output.Data.size());
    if (required != actual) {
      stats.CandidateScanMs = scan.ElapsedMilliseconds();
      return fail(crn::Format("AMD YOLOv8 output[%d] shape %s requires %d values, got %d.", index,
                              ShapeToText(shape), required, actual));
    }
    // Input pixels per cell: an input 640 wide over 80 columns gives a stride of 8.
    const float strideX = static_cast<float>(letterbox.InputWidth) / static_cast<float>(W);
    const float strideY = static_cast<float>(letterbox.InputHeight) / static_cast<float>(H);
    if (!(strideX > 0) || !(strideY > 0)) {
      stats.CandidateScanMs = scan.ElapsedMilliseconds();
      return fail(crn::Format("Invalid AMD YOLOv8 stride for output[%d].", index));
    }
    stats.RawCandidates += static_cast<int32_t>(H * W);

    const float* data = output.Data.data();
    for (int64_t j = 0; j < H; ++j) {
      for (int64_t k = 0; k < W; ++k) {
        // A cell's values lie together: the bins of left, top, right and bottom, then the class
        // logits. With 16 bins per side the logits start at t + 64.
        const int64_t t = (j * W + k) * C;
        int32_t bestClass = -1;
        float bestScore = 0.0f;
        BestClass(data + t + 4 * regMax, bestClass, bestScore);
        // Taken before the threshold, so the statistics show the best score even when no cell
        // passes.
        if (bestScore > stats.MaxClassScore) stats.MaxClassScore = bestScore;
        if (bestScore > stats.MaxFinalScore) {
          stats.MaxFinalScore = bestScore;
          stats.MaxFinalClassId = bestClass;
        }
        stats.MaxObjectness = 1.0f;
        if (bestScore < confidenceThreshold) continue;
        ++stats.CandidatesAfterConfidence;
        if (!IsSupportedObjectClass(bestClass)) continue;
        ++stats.CandidatesAfterClassFilter;

        const float left = DflExpectation(data, t, regMax) * strideX;
        const float top = DflExpectation(data, t + regMax, regMax) * strideY;
        const float right = DflExpectation(data, t + 2 * regMax, regMax) * strideX;
        const float bottom = DflExpectation(data, t + 3 * regMax, regMax) * strideY;
        // Distances run from the middle of the cell: column 10 at stride 8 has its centre at 84,
        // and a left expectation of 2.5 cells puts the left edge at 84 - 20 = 64.
        const float cx = static_cast<float>((k + 0.5) * strideX);
        const float cy = static_cast<float>((j + 0.5) * strideY);
        TRect rect;
        // A box that cannot be mapped is left out without failing the call, though it has already
        // been counted in CandidatesAfterClassFilter.
        if (!crn::MapInputBoxToSource(cx - left, cy - top, cx + right, cy + bottom, letterbox, sx, sy, rect)) {
          continue;
        }
        candidates.push_back({bestClass, CocoClassName(bestClass), bestScore, rect});
      }
    }
  }
  stats.CandidateScanMs = scan.ElapsedMilliseconds();

  const crn::Stopwatch nms = crn::Stopwatch::StartNew();
  detections = TYoloXPostprocessor::NonMaxSuppression(candidates, nmsThreshold);
  stats.NmsMs = nms.ElapsedMilliseconds();
  stats.DetectionsAfterNms = static_cast<int32_t>(detections.size());
  stats.TotalMs = total.ElapsedMilliseconds();
  return true;
}
