/*
 * Feeds hand-built model output to the YOLOX postprocessor and checks what comes out: grid layout,
 * choice of decode mode, input checks, box mapping, scoring and non-maximum suppression. Most
 * tests fill a Rows buffer, pass its flat values and shape to Decode with a letterbox description,
 * then read back the detections and the statistics. The numbers are small enough to work out by
 * hand, so a changed expectation means changed decoding arithmetic or a changed filter order.
 * Tests share no mutable state; each builds its own buffers.
 */
#include "ai/YoloXPostprocessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Model input W x H holding a source of the same size, no padding.
TLetterboxInfo Identity(int w = 640, int h = 640) {
  // Scale 1 and a source as large as the input make picture coordinates equal model coordinates,
  // so tests using this see decoding alone.
  TLetterboxInfo lb;
  lb.OriginalWidth = w;
  lb.OriginalHeight = h;
  lb.InputWidth = w;
  lb.InputHeight = h;
  lb.Scale = lb.ScaleX = lb.ScaleY = 1.0f;
  lb.ResizedWidth = w;
  lb.ResizedHeight = h;
  return lb;
}

// 1920 x 1080 into 640 x 640, centered: scale 1/3, 140 rows of padding on top.
TLetterboxInfo FullHdCentered() {
  TLetterboxInfo lb;
  lb.OriginalWidth = 1920;
  lb.OriginalHeight = 1080;
  lb.InputWidth = 640;
  lb.InputHeight = 640;
  // PadX is not set here, and the rectangle expected from this letterbox relies on it being 0:
  // (320 - 32) * 3 = 864.
  lb.Scale = lb.ScaleX = lb.ScaleY = static_cast<float>(1.0 / 3.0);
  lb.PadY = 140;
  lb.ResizedWidth = 640;
  lb.ResizedHeight = 360;
  return lb;
}

// A zero-filled, row-major tensor of model output. Each row holds centre x, centre y, width,
// height, objectness, then class scores from index 5, so 85 values leave room for 80 classes. Rows
// a test does not set score 0.
struct Rows {
  explicit Rows(int64_t n, int64_t attrs = 85) : Count(n), Attrs(attrs), Values(static_cast<size_t>(n * attrs), 0.0f) {}
  float* Row(int64_t i) { return Values.data() + i * Attrs; }
  void Set(int64_t i, float cx, float cy, float w, float h, float objectness, int cls, float score) {
    float* v = Row(i);
    v[0] = cx;
    v[1] = cy;
    v[2] = w;
    v[3] = h;
    v[4] = objectness;
    // A negative class leaves every class score as it was. The index is not checked, so 5 + cls
    // must stay below Attrs.
    if (cls >= 0) v[5 + cls] = score;
  }
  // The leading 1 is the batch dimension.
  std::vector<int64_t> Shape() const { return {1, Count, Attrs}; }
  int64_t Count;
  int64_t Attrs;
  std::vector<float> Values;
};

TObjectDetection Det(int cls, float score, TRect rect) { return {cls, CocoClassName(cls), score, rect}; }

}  // namespace

TEST(YoloXPostprocessor, GridCoversThreeStrides) {
  // 640 / 8 = 80, 640 / 16 = 40 and 640 / 32 = 20, so the cells number 6400 + 1600 + 400 = 8400.
  EXPECT_EQ(YoloXGridSize(640, 640), 8400);
  EXPECT_EQ(YoloXGridSize(0, 640), 0);
  const auto grid = BuildYoloXGrid(64, 32);
  ASSERT_EQ(static_cast<int64_t>(grid.size()), YoloXGridSize(64, 32));  // 32 + 8 + 2
  EXPECT_EQ(grid[0].Stride, 8);
  // Cells run row by row within a stride: index 9 = 1 * 8 + 1.
  EXPECT_EQ(grid[9].X, 1);  // row 1, column 1 of the 8 x 4 stride-8 cells
  EXPECT_EQ(grid[9].Y, 1);
  EXPECT_EQ(grid[32].Stride, 16);
  // The stride-32 cells start at 32 + 8 = 40, so 41 is the second of the two.
  EXPECT_EQ(grid[41].Stride, 32);
  EXPECT_EQ(grid[41].X, 1);
  // The exponent is clamped to the range -20 to 20, which keeps a wild size output from
  // overflowing to infinity.
  EXPECT_FLOAT_EQ(SafeExp(100.0f), std::exp(20.0f));
  EXPECT_FLOAT_EQ(SafeExp(-100.0f), std::exp(-20.0f));
}

TEST(YoloXPostprocessor, AutomaticModeFollowsTheRows) {
  struct Case {
    const char* name;
    int64_t rows;
    float x, y, w, h;
    TYoloXDecodeMode expected;
  };
  // Raw decoding is expected only if the row count fits the 640 x 640 grid and the values look
  // like offsets rather than boxes inside the input. When both readings fit, as in the third case,
  // already decoded wins.
  const Case cases[] = {
      {"raw offsets, grid-sized", 8400, 0.5f, 0.25f, -1.5f, 0.75f, ydmRawGrid},
      {"raw offsets, not grid-sized", 8000, 0.5f, 0.25f, -1.5f, 0.75f, ydmAlreadyDecoded},
      {"raw-like and inside at once", 8400, 31.0f, 12.0f, 15.0f, 2.5f, ydmAlreadyDecoded},
      {"decoded boxes", 8400, 320.0f, 200.0f, 40.0f, 80.0f, ydmAlreadyDecoded},
  };
  for (const Case& c : cases) {
    Rows rows(c.rows);
    // Only the first 200 rows get values and their objectness stays 0, so the mode has to be
    // chosen from the box numbers, not from the scores.
    for (int i = 0; i < 200; ++i) rows.Set(i, c.x, c.y, c.w, c.h, 0.0f, -1, 0.0f);
    std::vector<TObjectDetection> dets;
    TYoloXPostprocessStats stats;
    ASSERT_TRUE(TYoloXPostprocessor::Decode(rows.Values, rows.Shape(), Identity(), 0.3f, 0.45f, ydmAuto, dets, stats))
        << c.name;
    EXPECT_EQ(stats.DecodeModeUsed, c.expected) << c.name;
    EXPECT_EQ(stats.RawCandidates, c.rows) << c.name;
  }
}

TEST(YoloXPostprocessor, RejectsBadInput) {
  // Starts with a stale detection, so the first rejected call shows that a failing Decode still
  // empties its output.
  std::vector<TObjectDetection> dets{Det(0, 1, {0, 0, 1, 1})};
  TYoloXPostprocessStats stats;
  Rows rows(10);
  struct Case {
    const char* name;
    std::vector<int64_t> shape;
    size_t values;
    TLetterboxInfo letterbox;
    TYoloXDecodeMode mode;
  };
  TLetterboxInfo noScale = Identity();
  noScale.Scale = 0;
  TLetterboxInfo noWidth = Identity();
  noWidth.OriginalWidth = 0;
  // The value counts agree with the shapes wherever the count is not the point, such as 10 * 84 =
  // 840 and 2 * 5 * 85 = 850, so a rejection comes from the named defect. In the last case a 640 x
  // 640 input needs 8400 raw rows, not 10.
  const Case cases[] = {
      {"84 values per row", {1, 10, 84}, 840, Identity(), ydmAuto},
      {"four dimensions", {1, 1, 10, 85}, 850, Identity(), ydmAuto},
      {"batch of two", {2, 5, 85}, 850, Identity(), ydmAuto},
      {"no rows", {1, 0, 85}, 0, Identity(), ydmAuto},
      {"one value short", {1, 10, 85}, 849, Identity(), ydmAuto},
      {"scale 0", {1, 10, 85}, 850, noScale, ydmAuto},
      {"original width 0", {10, 85}, 850, noWidth, ydmAuto},
      {"raw grid of another size", {1, 10, 85}, 850, Identity(), ydmRawGrid},
  };
  for (const Case& c : cases) {
    std::span<const float> values(rows.Values.data(), c.values);
    EXPECT_FALSE(TYoloXPostprocessor::Decode(values, c.shape, c.letterbox, 0.3f, 0.45f, c.mode, dets, stats))
        << c.name;
    EXPECT_TRUE(dets.empty()) << c.name;
  }
  // [N, A] without a batch dimension is fine.
  std::span<const float> values(rows.Values.data(), 850);
  EXPECT_TRUE(TYoloXPostprocessor::Decode(values, {10, 85}, Identity(), 0.3f, 0.45f, ydmAuto, dets, stats));
}

TEST(YoloXPostprocessor, DecodedBoxesMapThroughTheLetterbox) {
  Rows rows(4, 86);  // values past index 84 are ignored
  rows.Set(0, 320, 320, 64, 32, 0.9f, 2, 0.8f);  // car in the picture
  // Index 85 would be read as the score of class 80. If it were, it would win the row and push
  // MaxClassScore far above 0.9.
  rows.Row(0)[85] = 1000.0f;
  rows.Set(1, 320, 60, 64, 32, 0.9f, 0, 0.8f);   // person wholly in the top padding: clamped to row 0, empty
  rows.Set(2, 320, 320, 64, 32, 0.9f, 4, 0.9f);  // airplane: not a kept class
  rows.Set(3, 100, 300, 20, 20, 0.5f, 0, 0.5f);  // score 0.25, below the threshold
  std::vector<TObjectDetection> dets;
  TYoloXPostprocessStats stats;
  ASSERT_TRUE(TYoloXPostprocessor::Decode(rows.Values, rows.Shape(), FullHdCentered(), 0.3f, 0.45f,
                                          ydmAlreadyDecoded, dets, stats));
  ASSERT_EQ(dets.size(), 1u);
  EXPECT_EQ(dets[0].ClassId, 2);
  EXPECT_EQ(dets[0].ClassName, "car");
  EXPECT_FLOAT_EQ(dets[0].Score, 0.72f);
  // x: (320 - 32) * 3 = 864 and (320 + 32) * 3 = 1056. y: the 140 padding rows come off before
  // scaling, (304 - 140) * 3 = 492 and (336 - 140) * 3 = 588.
  EXPECT_EQ(dets[0].Rect, (TRect{864, 492, 1056, 588}));
  EXPECT_EQ(stats.RawCandidates, 4);
  EXPECT_EQ(stats.CandidatesAfterConfidence, 3);
  // The airplane goes here. The person still counts, because its empty box is dropped only after
  // the class filter.
  EXPECT_EQ(stats.CandidatesAfterClassFilter, 2);
  EXPECT_EQ(stats.DetectionsAfterNms, 1);
  EXPECT_FLOAT_EQ(stats.MaxObjectness, 0.9f);
  EXPECT_FLOAT_EQ(stats.MaxClassScore, 0.9f);
  EXPECT_FLOAT_EQ(stats.MaxFinalScore, 0.81f);
  // The maxima are taken before the class filter, so the airplane's 0.9 * 0.9 = 0.81 is reported
  // though it is never returned.
  EXPECT_EQ(stats.MaxFinalClassId, 4);
  EXPECT_EQ(stats.DecodeModeUsed, ydmAlreadyDecoded);
}

TEST(YoloXPostprocessor, RawGridCellsScaleByTheirStride) {
  Rows rows(YoloXGridSize(64, 64));  // 64 + 16 + 4 rows
  // Row 64 is the first stride-16 cell; row 69 is cell (1, 1) of stride 16.
  rows.Set(69, 0.5f, 0.25f, std::log(2.0f), 0.0f, 1.0f, 7, 0.6f);
  TLetterboxInfo lb = Identity(64, 64);
  std::vector<TObjectDetection> dets;
  TYoloXPostprocessStats stats;
  ASSERT_TRUE(TYoloXPostprocessor::Decode(rows.Values, rows.Shape(), lb, 0.3f, 0.45f, ydmRawGrid, dets, stats));
  ASSERT_EQ(dets.size(), 1u);
  // centre (24, 20), size 32 x 16
  EXPECT_EQ(dets[0].Rect, (TRect{8, 12, 40, 28}));
  EXPECT_EQ(dets[0].ClassName, "truck");
}

TEST(YoloXPostprocessor, RoundsHalvesToEvenAndUsesScaleForMissingAxisScale) {
  TLetterboxInfo lb = Identity(100, 100);
  lb.Scale = 2.0f;
  lb.ScaleX = 0.0f;  // falls back to Scale
  lb.ScaleY = 2.0f;
  Rows rows(1);
  rows.Set(0, 6, 8, 2, 4, 1.0f, 0, 1.0f);  // x 5..7 -> 2.5..3.5 -> 2..4; y 6..10 -> 3..5
  std::vector<TObjectDetection> dets;
  TYoloXPostprocessStats stats;
  ASSERT_TRUE(TYoloXPostprocessor::Decode(rows.Values, rows.Shape(), lb, 0.3f, 0.45f, ydmAlreadyDecoded, dets, stats));
  ASSERT_EQ(dets.size(), 1u);
  // The left edge tells the rounding modes apart: 2.5 becomes 2 here, while rounding halves away
  // from zero would give 3.
  EXPECT_EQ(dets[0].Rect, (TRect{2, 3, 4, 5}));
}

TEST(YoloXPostprocessor, ScoreEdgeCases) {
  Rows rows(4);
  rows.Set(0, 100, 100, 50, 50, 0.9f, -1, 0.0f);  // every class score 0: class -1, final 0
  rows.Set(1, 100, 100, 50, 50, kNaN, 0, 0.9f);   // NaN objectness never passes
  rows.Set(2, 300, 300, 50, 50, 1.0f, 5, 0.5f);   // bus and truck tie: the first index wins
  rows.Row(2)[5 + 7] = 0.5f;
  // Class 0 is the first score in the row. Were NaN taken as the best so far, no later score would
  // compare greater and the bus would be lost.
  rows.Row(2)[5 + 0] = kNaN;                      // a NaN class score is no score
  rows.Set(3, 500, 500, 50, 50, 1.0f, 1, -0.5f);  // negative class scores count as none
  std::vector<TObjectDetection> dets;
  TYoloXPostprocessStats stats;
  ASSERT_TRUE(TYoloXPostprocessor::Decode(rows.Values, rows.Shape(), Identity(), 0.0f, 0.45f, ydmAlreadyDecoded,
                                          dets, stats));
  // With a threshold of 0 a final score of exactly 0 passes, so rows without a class get this far
  // and fall to the class filter.
  EXPECT_EQ(stats.CandidatesAfterConfidence, 3);  // rows 0, 2 and 3; not the NaN row
  EXPECT_EQ(stats.CandidatesAfterClassFilter, 1);
  ASSERT_EQ(dets.size(), 1u);
  EXPECT_EQ(dets[0].ClassId, 5);
  EXPECT_EQ(stats.MaxFinalClassId, 5);
}

TEST(YoloXPostprocessor, NothingAboveZeroLeavesNoBestClass) {
  Rows rows(2);
  std::vector<TObjectDetection> dets;
  TYoloXPostprocessStats stats;
  ASSERT_TRUE(TYoloXPostprocessor::Decode(rows.Values, rows.Shape(), Identity(), 0.3f, 0.45f, ydmAlreadyDecoded,
                                          dets, stats));
  EXPECT_TRUE(dets.empty());
  // A score has to exceed 0 to become the best, so all-zero rows leave the class at -1.
  EXPECT_EQ(stats.MaxFinalClassId, -1);
  EXPECT_EQ(stats.MaxFinalScore, 0.0f);
}

TEST(YoloXPostprocessor, NonMaxSuppressionIsPerClass) {
  const TRect a{0, 0, 100, 10};
  const TRect b{25, 0, 125, 10};  // overlap with a: 750 / 1250 = 0.6
  const TRect c{0, 0, 30, 10};
  const TRect d{10, 0, 40, 10};  // overlap with c: exactly 0.5
  EXPECT_FLOAT_EQ(crn::RectOverlap(a, b), 0.6f);
  EXPECT_EQ(crn::RectOverlap(TRect{0, 0, 10, 10}, TRect{10, 0, 20, 10}), 0.0f);  // touching edges
  EXPECT_EQ(crn::RectOverlap(TRect{5, 5, 5, 5}, TRect{5, 5, 5, 5}), 0.0f);       // empty union

  // The weaker car comes before the stronger one, so keeping the right box depends on ordering by
  // score, not on input order.
  const std::vector<TObjectDetection> input{Det(2, 0.5f, b), Det(2, 0.9f, a), Det(7, 0.4f, a),
                                            Det(0, 0.7f, c), Det(0, 0.6f, d)};
  // At 0.45 the 0.9 car removes the other (0.6) and person c removes d (0.5). Survivors come back
  // by falling score: 0.9, 0.7, 0.4.
  const auto kept = TYoloXPostprocessor::NonMaxSuppression(input, 0.45f);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].Score, 0.9f);  // the higher car; the truck on the same rectangle survives
  EXPECT_EQ(kept[1].Score, 0.7f);
  EXPECT_EQ(kept[2].ClassId, 7);
  EXPECT_EQ(input[0].Score, 0.5f);  // the input is not reordered

  const auto atThreshold = TYoloXPostprocessor::NonMaxSuppression({Det(0, 0.7f, c), Det(0, 0.6f, d)}, 0.5f);
  // Only an overlap above the threshold suppresses; 0.5 against 0.5 keeps both.
  EXPECT_EQ(atThreshold.size(), 2u);
  EXPECT_TRUE(TYoloXPostprocessor::NonMaxSuppression({}, 0.5f).empty());
}

// NaN compared with a plain greater-than breaks the strict weak ordering that std::sort requires,
// so the ordering has to give NaN a fixed place.
TEST(YoloXPostprocessor, NonMaxSuppressionSurvivesNaNScores) {
  std::vector<TObjectDetection> input;
  for (int i = 0; i < 64; ++i) input.push_back(Det(0, (i % 3 == 0) ? kNaN : i / 64.0f, TRect{i * 20, 0, i * 20 + 10, 10}));
  const auto kept = TYoloXPostprocessor::NonMaxSuppression(input, 0.45f);
  ASSERT_EQ(kept.size(), input.size());  // disjoint boxes
  // Index 63 is a multiple of 3 and therefore NaN, which makes 62 / 64 the highest real score. NaN
  // scores sort last.
  EXPECT_FLOAT_EQ(kept.front().Score, 62 / 64.0f);
  EXPECT_TRUE(std::isnan(kept.back().Score));
}
