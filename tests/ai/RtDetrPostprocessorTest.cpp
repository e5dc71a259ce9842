/*
 * Checks the RT-DETR decoder against hand-made model outputs instead of a real inference. A small
 * table of queries is packed into the labels, boxes and scores tensors, decoded for a 1920 x 1080
 * frame, and the detections and statistics are compared with worked-out values. The rejection test
 * starts from good tensors, spoils one property per case and expects an exact error text. The
 * shared query table feeds both the helper checks and the decoding test, so a changed row shifts
 * the expected counts there.
 */
#include "ai/RtDetrPostprocessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Query {
  int64_t label;
  float score;
  float x1, y1, x2, y2;
};

// Packs the queries into three tensors for a batch of one, with Q queries giving shapes [1,Q],
// [1,Q,4] and [1,Q]. The order labels, boxes, scores matters to the tests, which address the
// tensors by index 0, 1 and 2.
std::vector<TOnnxTensorData> Outputs(const std::vector<Query>& queries) {
  std::vector<int64_t> labels;
  std::vector<float> boxes;
  std::vector<float> scores;
  for (const Query& q : queries) {
    labels.push_back(q.label);
    scores.push_back(q.score);
    boxes.insert(boxes.end(), {q.x1, q.y1, q.x2, q.y2});
  }
  const int64_t n = static_cast<int64_t>(queries.size());
  return {TOnnxTensorData::FromInt64("labels", {1, n}, TInt64Array(labels)),
          TOnnxTensorData::FromFloat32("boxes", {1, n, 4}, TSingleArray(boxes)),
          TOnnxTensorData::FromFloat32("scores", {1, n}, TSingleArray(scores))};
}

const std::vector<Query> kQueries = {
    {2, 0.7f, -10.0f, 5.5f, 2000.4f, 300.0f},  // car, clamped to the frame
    {0, 0.2f, 10, 10, 50, 50},                 // below the threshold
    {80, 0.9f, 10, 10, 50, 50},                // not a COCO class
    {-1, 0.95f, 10, 10, 50, 50},               // not a COCO class
    {4, 0.6f, 10, 10, 50, 50},                 // airplane: not kept
    {0, kNaN, 10, 10, 50, 50},                 // bad score: counts in nothing
    {0, 1.5f, 10, 10, 50, 50},                 // bad score: counts in nothing
    {0, 0.5f, kNaN, 10, 50, 50},               // bad box: skipped
    {7, 0.5f, 100, 100, 100, 200},             // empty box: skipped
    {0, 0.4f, 100, 100, 140, 200},             // person
    {0, 0.4f, 100, 100, 140, 200},             // the same person again: kept (no suppression)
};

}  // namespace

TEST(RtDetrPostprocessor, SupportFunctions) {
  EXPECT_FALSE(IsFiniteSingle(kNaN));
  EXPECT_FALSE(IsFiniteSingle(kInf));
  EXPECT_FALSE(IsFiniteSingle(-kInf));
  EXPECT_TRUE(IsFiniteSingle(-1e30f));
  // Halves round to the even neighbour, so 5.5 and 6.5 both give 6. The upper limit itself is a
  // legal result: 100.4 becomes 100, not 99.
  EXPECT_EQ(ClampRoundCoordinate(5.5f, 100), 6);
  EXPECT_EQ(ClampRoundCoordinate(6.5f, 100), 6);
  EXPECT_EQ(ClampRoundCoordinate(-3.0f, 100), 0);
  EXPECT_EQ(ClampRoundCoordinate(100.4f, 100), 100);
  const auto outputs = Outputs(kQueries);
  EXPECT_EQ(FindTensorDataByName(outputs, "scores"), 2);
  EXPECT_EQ(FindTensorDataByName(outputs, "Scores"), -1);
}

TEST(RtDetrPostprocessor, DecodesQueriesInOrderWithoutSuppression) {
  std::vector<TObjectDetection> dets;
  TYoloXPostprocessStats stats;
  std::string error;
  auto outputs = Outputs(kQueries);
  ASSERT_TRUE(DecodeRtDetrOutputs(outputs, 1920, 1080, 0.3f, dets, stats, error)) << error;
  ASSERT_EQ(dets.size(), 3u);
  EXPECT_EQ(dets[0].ClassName, "car");
  // The car box (-10, 5.5, 2000.4, 300) becomes (0, 6, 1920, 300): the outer edges are clamped to
  // the frame, and the right edge may equal the width.
  EXPECT_EQ(dets[0].Rect, (TRect{0, 6, 1920, 300}));
  EXPECT_FLOAT_EQ(dets[0].Score, 0.7f);
  EXPECT_EQ(dets[1].Rect, (TRect{100, 100, 140, 200}));
  EXPECT_EQ(dets[2].Rect, dets[1].Rect);
  // The 11 queries shrink step by step. Score 0.2, NaN and 1.5 drop out at the confidence step,
  // leaving 8; labels 80, -1 and 4 go at the class filter, leaving 5; the NaN box and the
  // zero-width box go last, leaving 3.
  EXPECT_EQ(stats.RawCandidates, 11);
  EXPECT_EQ(stats.CandidatesAfterConfidence, 8);
  EXPECT_EQ(stats.CandidatesAfterClassFilter, 5);
  EXPECT_EQ(stats.DetectionsAfterNms, 3);
  // The maximum score comes from the query with label -1, so it is taken before the class filter,
  // while the class id beside it belongs to the car at 0.7.
  EXPECT_FLOAT_EQ(stats.MaxFinalScore, 0.95f);
  EXPECT_EQ(stats.MaxFinalClassId, 2);  // labels 80 and -1 never set it
  EXPECT_FLOAT_EQ(stats.MaxClassScore, 0.95f);
  EXPECT_EQ(stats.MaxObjectness, 1.0f);
  EXPECT_EQ(stats.DecodeModeUsed, ydmAlreadyDecoded);
  EXPECT_EQ(stats.NmsMs, 0);

  // Found by name, whatever the order.
  std::vector<TObjectDetection> reordered;
  ASSERT_TRUE(DecodeRtDetrOutputs({outputs[2], outputs[1], outputs[0]}, 1920, 1080, 0.3f, reordered, stats, error));
  ASSERT_EQ(reordered.size(), dets.size());
  for (size_t i = 0; i < dets.size(); ++i) EXPECT_EQ(reordered[i].Rect, dets[i].Rect);
}

TEST(RtDetrPostprocessor, RejectsBadOutputs) {
  // Two identical valid queries, so Q is 2 and a correct boxes buffer holds 8 floats. The variants
  // below are copies with one thing changed.
  const auto good = Outputs({{0, 0.9f, 1, 1, 5, 5}, {0, 0.9f, 1, 1, 5, 5}});
  auto renamed = good;
  renamed[0].Name = "Labels";
  auto floatLabels = good;
  floatLabels[0] = TOnnxTensorData::FromFloat32("labels", {1, 2}, TSingleArray({0.0f, 0.0f}));
  auto batch2 = Outputs({{0, 0.9f, 1, 1, 5, 5}, {0, 0.9f, 1, 1, 5, 5}});
  // Shape [2, 1] still describes two elements, so the buffer length fits and the shape check has
  // to reject it.
  batch2[0].Shape = {2, 1};
  auto shortScores = good;
  shortScores[2].Shape = {1, 1};
  auto shortBuffer = good;
  // Seven floats instead of eight leave the shapes consistent, which lets the case get as far as
  // the buffer size check.
  shortBuffer[1].Data = TSingleArray(std::vector<float>(7, 0.0f));
  struct Case {
    const char* name;
    std::vector<TOnnxTensorData> outputs;
    int width, height;
    float threshold;
    std::string error;
  };
  // The threshold cases pass no tensors yet expect the threshold message, which fixes that check
  // before the lookup of outputs by name.
  const Case cases[] = {
      {"no width", good, 0, 1080, 0.3f, "RT-DETR post-processing received invalid original frame size 0x1080."},
      {"threshold 1.5", {}, 1920, 1080, 1.5f, "RT-DETR confidence threshold 1.5 is outside the valid 0..1 range."},
      {"threshold NaN", {}, 1920, 1080, kNaN, "RT-DETR confidence threshold nan is outside the valid 0..1 range."},
      {"missing", {good[1], good[2]}, 1920, 1080, 0.3f, "RT-DETR output \"labels\" is missing."},
      {"letter case", renamed, 1920, 1080, 0.3f, "RT-DETR output \"labels\" is missing."},
      {"float labels", floatLabels, 1920, 1080, 0.3f,
       "RT-DETR output \"labels\" has type float32; expected int64."},
      {"batch of two", batch2, 1920, 1080, 0.3f,
       "RT-DETR outputs have incompatible shapes: labels [2, 1], boxes [1, 2, 4], scores [1, 2]; expected [1,Q], "
       "[1,Q,4], [1,Q]."},
      {"query counts differ", shortScores, 1920, 1080, 0.3f,
       "RT-DETR outputs have incompatible shapes: labels [1, 2], boxes [1, 2, 4], scores [1, 1]; expected [1,Q], "
       "[1,Q,4], [1,Q]."},
      {"short buffer", shortBuffer, 1920, 1080, 0.3f,
       "RT-DETR output buffers do not match Q=2: labels=2, boxes=7, scores=2."},
  };
  for (const Case& c : cases) {
    // The list starts with one entry, so finding it empty afterwards proves that a failed decode
    // clears old results.
    std::vector<TObjectDetection> dets{TObjectDetection{}};
    TYoloXPostprocessStats stats;
    std::string error;
    EXPECT_FALSE(DecodeRtDetrOutputs(c.outputs, c.width, c.height, c.threshold, dets, stats, error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_TRUE(dets.empty()) << c.name;
  }
  // 300 queries pass; one short on the scores does not.
  std::vector<Query> many(300, Query{0, 0.1f, 0, 0, 1, 1});
  std::vector<TObjectDetection> dets;
  TYoloXPostprocessStats stats;
  std::string error;
  auto outputs = Outputs(many);
  // A score of 0.1 is under the 0.3 threshold, so nothing is detected, and that still counts as
  // success.
  EXPECT_TRUE(DecodeRtDetrOutputs(outputs, 1920, 1080, 0.3f, dets, stats, error)) << error;
  outputs[2].Shape = {1, 299};
  EXPECT_FALSE(DecodeRtDetrOutputs(outputs, 1920, 1080, 0.3f, dets, stats, error));
}
