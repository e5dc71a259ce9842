/*
 * Checks how raw YOLOv8 head tensors become detections, using tensors built by hand so that each
 * expected number can be worked out on paper. Head fills a tensor with flat distances and one
 * shared class logit, tests overwrite chosen cells, and PutDistance writes bins that decode to a
 * given distance. DecodeAmdYoloV8Outputs then returns detections, statistics and an error text,
 * and the tests compare all three. The statistics matter as much as the boxes, because they show
 * which class won even when the threshold drops every candidate.
 */
#include "ai/AmdYoloV8Postprocessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Scale 1 with no padding makes input pixels equal source pixels, so tests that don't look at
// geometry can ignore the mapping.
TLetterboxInfo Square640() {
  TLetterboxInfo lb;
  lb.OriginalWidth = lb.OriginalHeight = 640;
  lb.InputWidth = lb.InputHeight = 640;
  lb.Scale = lb.ScaleX = lb.ScaleY = 1.0f;
  lb.ResizedWidth = lb.ResizedHeight = 640;
  return lb;
}

// A head [1, H, W, 4 * regMax + 80] with every class logit at `logit` and flat
// distance distributions.
TOnnxTensorData Head(const std::string& name, int64_t h, int64_t w, int64_t channels, float logit = -10.0f,
                     int64_t dropValues = 0) {
  // dropValues shortens only the buffer; the shape given below still promises h * w * channels
  // values, which is how a size mismatch is made.
  std::vector<float> values(static_cast<size_t>(h * w * channels - dropValues), 0.0f);
  // Integer division: 144 channels give 16 bins per side, 88 give 2, while 82 give 0 with two
  // channels left over, a layout the decoder must refuse.
  const int64_t regMax = (channels - 80) / 4;
  for (int64_t cell = 0; cell < h * w; ++cell) {
    for (int64_t l = 0; l < 80 && 4 * regMax + l < channels; ++l) {
      const int64_t at = cell * channels + 4 * regMax + l;
      // With dropValues set, the last logits fall past the end of the buffer and must be skipped.
      if (at < static_cast<int64_t>(values.size())) values[static_cast<size_t>(at)] = logit;
    }
  }
  return TOnnxTensorData::FromFloat32(name, {1, h, w, channels}, TSingleArray(std::move(values)));
}

// Reference choice: every score through the sigmoid, first of the largest.
void BruteForceBestClass(const float* logits, int& cls, float& score) {
  cls = -1;
  score = 0.0f;
  for (int l = 0; l < 80; ++l) {
    const float s = StableSigmoid(logits[l]);
    // The strict comparison keeps the lowest index among equal scores. A NaN logit scores 0 and so
    // can't win; if nothing scores above 0 the class stays -1.
    if (s > score) {
      score = s;
      cls = l;
    }
  }
}

// Puts exact distance `cells` into the regMax bins at values[start..].
void PutDistance(float* values, int regMax, double cells) {
  for (int j = 0; j < regMax; ++j) {
    // The two bins around the distance share the weight linearly: 2.25 gives bin 2 a weight of
    // 0.75 and bin 3 a weight of 0.25, and 2 * 0.75 + 3 * 0.25 = 2.25. Storing logarithms lets a
    // softmax return these weights, and 1e-12 keeps the logarithm of an empty bin finite. The
    // distance must lie between 0 and regMax - 1.
    const double p = std::max(0.0, 1.0 - std::fabs(j - cells));
    values[j] = static_cast<float>(std::log(p + 1e-12));
  }
}

}  // namespace

TEST(AmdYoloV8Postprocessor, SupportFunctions) {
  EXPECT_EQ(StableSigmoid(kNaN), 0.0f);
  EXPECT_EQ(StableSigmoid(0.0f), 0.5f);
  // Inputs are clamped to 80 either way, so the lowest score is about 1.8e-35: tiny, but still
  // above the 0 that NaN gets.
  EXPECT_EQ(StableSigmoid(1000.0f), StableSigmoid(80.0f));
  EXPECT_EQ(StableSigmoid(-1000.0f), StableSigmoid(-80.0f));
  EXPECT_GT(StableSigmoid(-1000.0f), 0.0f);
  EXPECT_LT(StableSigmoid(-1000.0f), 1e-30f);
  EXPECT_NEAR(StableSigmoid(2.0f), 1.0 / (1.0 + std::exp(-2.0)), 1e-7);

  const float flat[16] = {};
  EXPECT_FLOAT_EQ(DflExpectation(flat, 0, 16), 7.5f);  // (r - 1) / 2
  float peaked[16];
  for (float& v : peaked) v = -30.0f;
  peaked[11] = 10.0f;
  EXPECT_NEAR(DflExpectation(peaked, 0, 16), 11.0f, 1e-4);
  float between[8];
  PutDistance(between, 8, 2.25);
  EXPECT_NEAR(DflExpectation(between, 0, 8), 2.25f, 1e-5);
  const float bad[4] = {1.0f, kNaN, 0.0f, 0.0f};
  // A single NaN bin makes the whole distance 0 instead of spreading NaN into the box.
  EXPECT_EQ(DflExpectation(bad, 0, 4), 0.0f);
}

TEST(AmdYoloV8Postprocessor, ThreeHeadsOf640) {
  std::vector<TOnnxTensorData> outputs{Head("p8", 80, 80, 144), Head("p16", 40, 40, 144), Head("p32", 20, 20, 144)};
  std::vector<TObjectDetection> dets;
  TYoloXPostprocessStats stats;
  std::string error;
  ASSERT_TRUE(DecodeAmdYoloV8Outputs(outputs, Square640(), 0.3f, 0.45f, dets, stats, error)) << error;
  EXPECT_TRUE(error.empty());
  EXPECT_TRUE(dets.empty());
  // One candidate per cell: 6400 + 1600 + 400. Each scores about 0.000045, far below the 0.3
  // threshold.
  EXPECT_EQ(stats.RawCandidates, 8400);
  EXPECT_EQ(stats.MaxObjectness, 1.0f);
  EXPECT_EQ(stats.MaxFinalClassId, 0);  // every logit equal: the first class
  EXPECT_EQ(stats.CandidatesAfterConfidence, 0);
  EXPECT_EQ(stats.DecodeModeUsed, ydmAuto);
}

TEST(AmdYoloV8Postprocessor, RejectsBadOutputs) {
  TLetterboxInfo noInput = Square640();
  noInput.InputWidth = 0;
  struct Case {
    const char* name;
    std::vector<TOnnxTensorData> outputs;
    TLetterboxInfo letterbox;
    std::string error;
    int raw;
  };
  // Heads are checked and decoded in turn, so when the second one is refused, the 2 x 2 cells of
  // the first are already counted and raw is 4.
  const Case cases[] = {
      {"none", {}, Square640(), "AMD YOLOv8 adapter received no output tensors.", 0},
      {"no input width", {Head("a", 2, 2, 144)}, noInput, "AMD YOLOv8 adapter received invalid letterbox metadata.", 0},
      {"reg_max 1", {Head("a", 2, 2, 84)}, Square640(), "Invalid AMD YOLOv8 DFL reg_max 1 in output[0].", 0},
      {"C = 82", {Head("a", 2, 2, 82)}, Square640(),
       "Unsupported AMD YOLOv8 output[0] attributes 82. Expected 4*reg_max+80.", 0},
      {"C = 80", {Head("a", 2, 2, 144), Head("b", 2, 2, 80)}, Square640(),
       "Unsupported AMD YOLOv8 output[1] \"b\" shape [1, 2, 2, 80]. Expected [1,H,W,4*reg_max+80].", 4},
      {"one value short", {Head("a", 80, 80, 144, -10.0f, 1)}, Square640(),
       "AMD YOLOv8 output[0] shape [1, 80, 80, 144] requires 921600 values, got 921599.", 0},
  };
  for (const Case& c : cases) {
    // Starts with one stale detection, so the empty check below proves that a failed call clears
    // the list.
    std::vector<TObjectDetection> dets{TObjectDetection{}};
    TYoloXPostprocessStats stats;
    std::string error;
    EXPECT_FALSE(DecodeAmdYoloV8Outputs(c.outputs, c.letterbox, 0.3f, 0.45f, dets, stats, error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_TRUE(dets.empty()) << c.name;
    EXPECT_EQ(stats.RawCandidates, c.raw) << c.name;
    EXPECT_EQ(stats.MaxObjectness, c.raw > 0 ? 1.0f : 0.0f) << c.name;
  }
  // Shapes that are not [1, H, W, C].
  for (const std::vector<int64_t>& shape : std::vector<std::vector<int64_t>>{{2, 2, 2, 144}, {1, 4, 144}, {1, 0, 2, 144}}) {
    std::vector<TObjectDetection> dets;
    TYoloXPostprocessStats stats;
    std::string error;
    // 1152 values are exactly what 2 x 2 x 2 x 144 needs, so that case can fail only on its batch
    // size of 2.
    TOnnxTensorData t = TOnnxTensorData::FromFloat32("x", shape, TSingleArray(std::vector<float>(1152)));
    EXPECT_FALSE(DecodeAmdYoloV8Outputs({t}, Square640(), 0.3f, 0.45f, dets, stats, error));
    EXPECT_EQ(error.rfind("Unsupported AMD YOLOv8 output[0] \"x\" shape ", 0), 0u) << error;
  }
}

TEST(AmdYoloV8Postprocessor, ClassChoiceAndTies) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, float>> logits;  // the rest stay very negative
    int cls;
  };
  // Ties are judged on scores, not logits: 17.5 and 40 both round to 1.0 as floats, so class 2
  // beats class 7 despite its smaller logit.
  const Case cases[] = {
      {"plain", {{2, 3.0f}}, 2},
      {"equal logits: first", {{7, 2.0f}, {2, 2.0f}}, 2},
      {"saturated scores tie: first", {{7, 40.0f}, {2, 17.5f}}, 2},
      {"above 80 scores like 80", {{3, 80.0f}, {5, 500.0f}}, 3},
      {"NaN is no score", {{0, kNaN}, {1, -3.0f}}, 1},
  };
  for (const Case& c : cases) {
    TOnnxTensorData head = Head("h", 1, 1, 88, -1000.0f);  // reg_max 2
    // With 2 bins for each of four sides, the class logits start at index 8.
    for (auto [cls, logit] : c.logits) head.Data[8 + cls] = logit;
    std::vector<TObjectDetection> dets;
    TYoloXPostprocessStats stats;
    std::string error;
    ASSERT_TRUE(DecodeAmdYoloV8Outputs({head}, Square640(), 0.0f, 0.45f, dets, stats, error)) << c.name;
    EXPECT_EQ(stats.MaxFinalClassId, c.cls) << c.name;
  }

  // All logits very negative: a vanishing score that any positive threshold drops.
  TOnnxTensorData negative = Head("h", 1, 1, 88, -1e30f);
  std::vector<TObjectDetection> dets;
  TYoloXPostprocessStats stats;
  std::string error;
  ASSERT_TRUE(DecodeAmdYoloV8Outputs({negative}, Square640(), 1e-9f, 0.45f, dets, stats, error));
  EXPECT_EQ(stats.CandidatesAfterConfidence, 0);
  EXPECT_LT(stats.MaxFinalScore, 1e-30f);
  // All NaN: no class at all.
  TOnnxTensorData nan = Head("h", 1, 1, 88, kNaN);
  ASSERT_TRUE(DecodeAmdYoloV8Outputs({nan}, Square640(), 0.0f, 0.45f, dets, stats, error));
  // stats still holds class 0 and a tiny score from the previous decode, so these checks also show
  // that each call resets it.
  EXPECT_EQ(stats.MaxFinalClassId, -1);
  EXPECT_EQ(stats.MaxFinalScore, 0.0f);
  EXPECT_EQ(stats.CandidatesAfterClassFilter, 0);
}

TEST(AmdYoloV8Postprocessor, ClassChoiceMatchesEverySigmoid) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> wide(-120.0f, 120.0f);
  std::uniform_int_distribution<int> pick(0, 79);
  for (int trial = 0; trial < 4000; ++trial) {
    TOnnxTensorData head = Head("h", 1, 1, 88);
    float* logits = head.Data.data() + 8;
    // Modes 1 to 3 crowd the logits where different values give equal scores: near 17 the sigmoid
    // reaches 1.0, below -80 it is clamped, and around 3 steps of 1e-6 are smaller than a float
    // score can resolve. Choosing by largest logit would fail there.
    const int mode = trial % 4;
    for (int l = 0; l < 80; ++l) {
      float x = wide(rng);
      if (mode == 1) x = 14.0f + std::fmod(std::fabs(x), 6.0f);     // around saturation
      if (mode == 2) x = -78.0f - std::fmod(std::fabs(x), 6.0f);    // around the clamped tail
      if (mode == 3) x = 3.0f + std::fmod(std::fabs(x), 1.0f) * 1e-6f;  // nearly equal
      logits[l] = x;
    }
    // 7 and 4 share no factor, so NaN turns up in every mode.
    if (trial % 7 == 0) logits[pick(rng)] = kNaN;
    int expectedClass;
    float expectedScore;
    BruteForceBestClass(logits, expectedClass, expectedScore);
    std::vector<TObjectDetection> dets;
    TYoloXPostprocessStats stats;
    std::string error;
    // No score reaches a threshold of 2, so only the statistics carry the result, and they must be
    // recorded before the threshold is applied.
    ASSERT_TRUE(DecodeAmdYoloV8Outputs({head}, Square640(), 2.0f, 0.45f, dets, stats, error));
    ASSERT_EQ(stats.MaxFinalClassId, expectedClass) << "trial " << trial;
    ASSERT_EQ(stats.MaxFinalScore, expectedScore) << "trial " << trial;
  }
}

TEST(AmdYoloV8Postprocessor, DistancesBecomeBoxesInSourcePixels) {
  // 640 x 640 input, head of 80 x 80 (stride 8), reg_max 16. A 1280 x 720
  // source letterboxed top-left at scale 0.5.
  TLetterboxInfo lb;
  lb.OriginalWidth = 1280;
  lb.OriginalHeight = 720;
  lb.InputWidth = lb.InputHeight = 640;
  lb.Scale = lb.ScaleX = lb.ScaleY = 0.5f;
  lb.ResizedWidth = 640;
  lb.ResizedHeight = 360;
  TOnnxTensorData head = Head("p8", 80, 80, 144, -20.0f);
  TOnnxTensorData second = Head("p16", 40, 40, 144, -20.0f);
  auto cell = [](TOnnxTensorData& t, int64_t j, int64_t k) { return t.Data.data() + (j * t.Shape[2] + k) * 144; };
  // Cell (row 10, column 20): centre (164, 84). Distances 2, 1.5, 3, 0.25 cells.
  float* v = cell(head, 10, 20);
  // Sides are stored left, top, right, bottom, 16 bins each. At stride 8 the box runs from 164 -
  // 16 = 148 and 84 - 12 = 72 to 164 + 24 = 188 and 84 + 2 = 86.
  PutDistance(v, 16, 2.0);
  PutDistance(v + 16, 16, 1.5);
  PutDistance(v + 32, 16, 3.0);
  PutDistance(v + 48, 16, 0.25);
  v[64 + 2] = 3.0f;  // car
  // The same car once more from the second head, a little weaker: suppressed.
  float* w = cell(second, 5, 10);  // centre (168, 88) at stride 16
  // Gives the box (156, 76) - (188, 88). It shares 32 x 10 = 320 pixels with the first, out of a
  // union of 560 + 384 - 320 = 624, an overlap of 0.51 that exceeds the 0.45 limit.
  PutDistance(w, 16, 0.75);
  PutDistance(w + 16, 16, 0.75);
  PutDistance(w + 32, 16, 1.25);
  PutDistance(w + 48, 16, 0.0);
  w[64 + 2] = 2.5f;
  std::vector<TObjectDetection> dets;
  TYoloXPostprocessStats stats;
  std::string error;
  ASSERT_TRUE(DecodeAmdYoloV8Outputs({head, second}, lb, 0.3f, 0.45f, dets, stats, error)) << error;
  EXPECT_EQ(stats.RawCandidates, 8000);
  // Both cars pass the threshold, so the single detection left below is the work of the overlap
  // suppression.
  EXPECT_EQ(stats.CandidatesAfterClassFilter, 2);
  ASSERT_EQ(dets.size(), 1u);
  // Input box (148, 72) - (188, 86) at scale 0.5.
  EXPECT_EQ(dets[0].Rect, (TRect{296, 144, 376, 172}));
  EXPECT_EQ(dets[0].ClassName, "car");
  EXPECT_FLOAT_EQ(dets[0].Score, StableSigmoid(3.0f));
}
