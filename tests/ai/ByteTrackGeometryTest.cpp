/*
 * Checks the rectangle helpers, the 4 x 4 matrix inverse and the Kalman filter behind the tracker
 * against numbers worked out by hand. The filter keeps eight values, namely centre x, centre y,
 * aspect (width / height) and height, followed by the rate of each. Its covariance is a flat
 * row-major 8 x 8 array, so entry (r, c) is at 8 * r + c and the variance of value i at 9 * i.
 * Tests build a filter from a box, call Predict and then Update as a tracker would per frame, and
 * read the state back through Mean, Covariance, GatingDistance or ToRect.
 */
#include "ai/ByteTrackGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Takes a size instead of the right and bottom edges; inverted or empty rectangles are therefore
// written as TRectF directly.
TRectF Box(float left, float top, float width, float height) { return TRectF{left, top, left + width, top + height}; }

TEST(ByteTrackGeometry, EnumerationTexts) {
  EXPECT_EQ(ByteTrackerKindToText(TByteTrackerKind::btkByteTrackKalman), "bytetrack-kalman");
  // Text that names no known kind, the empty one included, falls back to the Kalman kind instead
  // of failing.
  for (const char* text : {"", "bytetrack-kalman", "sort", "BYTETRACK"}) {
    EXPECT_EQ(TextToByteTrackerKind(text), TByteTrackerKind::btkByteTrackKalman) << text;
  }
  EXPECT_EQ(ByteTrackStateToText(TByteTrackState::btsTentative), "tentative");
  EXPECT_EQ(ByteTrackStateToText(TByteTrackState::btsConfirmed), "confirmed");
  EXPECT_EQ(ByteTrackStateToText(TByteTrackState::btsLost), "lost");
  EXPECT_EQ(ByteTrackStateToText(TByteTrackState::btsRemoved), "removed");
  // A number outside the four states tested above must still give a text, and the one for a
  // finished track is used.
  EXPECT_EQ(ByteTrackStateToText(static_cast<TByteTrackState>(7)), "removed");
}

TEST(ByteTrackGeometry, RectangleValidity) {
  struct Case {
    const char* name;
    TRectF rect;
    bool valid;
  } cases[] = {
      {"ordinary", Box(10, 20, 30, 40), true},
      {"zero width", TRectF{10, 0, 10, 5}, false},
      {"zero height", TRectF{0, 7, 5, 7}, false},
      {"right left of left", TRectF{10, 0, 5, 5}, false},
      {"width exactly 1000000", TRectF{0, 0, 1000000, 5}, false},
      {"height exactly 1000000", TRectF{0, 0, 5, 1000000}, false},
      {"width 999999", TRectF{0, 0, 999999, 5}, true},
      {"NaN coordinate", TRectF{0, 0, kNaN, 5}, false},
      {"infinite coordinate", TRectF{-kInf, 0, 5, 5}, false},
  };
  // Both sides must be above 0 and below 1000000, with the limit itself refused: 999999 passes and
  // 1000000 does not.
  for (const Case& c : cases) EXPECT_EQ(IsValidRectF(c.rect), c.valid) << c.name;
}

TEST(ByteTrackGeometry, SizesCentreAndDiagonal) {
  // Sides of 30 and 40 give a diagonal of exactly 50, and the centre is 10 + 15 = 25 by 20 + 20 =
  // 40.
  const TRectF box = Box(10, 20, 30, 40);
  EXPECT_DOUBLE_EQ(RectWidthF(box), 30);
  EXPECT_DOUBLE_EQ(RectHeightF(box), 40);
  EXPECT_DOUBLE_EQ(RectDiagonalF(box), 50);
  EXPECT_FLOAT_EQ(RectCenterF(box).X, 25);
  EXPECT_FLOAT_EQ(RectCenterF(box).Y, 40);

  // An inverted rectangle has no extent: its centre is its left/top corner.
  const TRectF inverted{10, 20, 4, 8};
  EXPECT_EQ(RectWidthF(inverted), 0);
  EXPECT_EQ(RectHeightF(inverted), 0);
  EXPECT_EQ(RectCenterF(inverted).X, 10);
  EXPECT_EQ(RectCenterF(inverted).Y, 20);
  EXPECT_EQ(RectDiagonalF(inverted), 0);
}

TEST(ByteTrackGeometry, IntersectionOverUnion) {
  struct Case {
    const char* name;
    TRectF a, b;
    double expected;
  } cases[] = {
      {"identical", Box(0, 0, 10, 10), Box(0, 0, 10, 10), 1.0},
      {"disjoint", Box(0, 0, 10, 10), Box(50, 50, 10, 10), 0.0},
      {"touching edge", Box(0, 0, 10, 10), Box(10, 0, 10, 10), 0.0},
      {"invalid and valid", TRectF{0, 0, 0, 10}, Box(0, 0, 10, 10), 0.0},
      {"NaN and valid", TRectF{kNaN, 0, 10, 10}, Box(0, 0, 10, 10), 0.0},
      {"half shifted", Box(0, 0, 10, 10), Box(5, 0, 10, 10), 50.0 / 150.0},
      {"contained", Box(0, 0, 10, 10), Box(0, 0, 5, 10), 0.5},
  };
  for (const Case& c : cases) {
    // Half shifted: the boxes share 5 x 10 = 50, and the union is 100 + 100 - 50 = 150. An invalid
    // rectangle gives 0 and not NaN, so a caller can compare the result without checking first.
    EXPECT_DOUBLE_EQ(RectIoUF(c.a, c.b), c.expected) << c.name;
    EXPECT_DOUBLE_EQ(RectIoUF(c.b, c.a), c.expected) << c.name << " (swapped)";
  }
}

TEST(ByteTrackGeometry, InvertMatrix4) {
  const TMatrix4 identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  TMatrix4 out{};
  ASSERT_TRUE(InvertMatrix4(identity, out));
  EXPECT_EQ(out, identity);

  // A zero column cannot be inverted; the output is left as it was.
  const TMatrix4 zeroColumn{1, 0, 3, 0, 2, 0, 1, 0, 0, 0, 1, 1, 4, 0, 2, 5};
  TMatrix4 untouched;
  // A marker value in each cell shows whether a failed inversion wrote a partial result.
  untouched.fill(42);
  EXPECT_FALSE(InvertMatrix4(zeroColumn, untouched));
  for (double v : untouched) EXPECT_EQ(v, 42);

  TMatrix4 nonFinite = identity;
  // NaN fails every ordinary comparison, so a pivot test has to be written to refuse it; otherwise
  // NaN would spread through the whole result.
  nonFinite[0] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(InvertMatrix4(nonFinite, untouched));

  // The first column's 1 sits in the third row: the pivot is found below the
  // diagonal. The inverse of a permutation is its transpose.
  const TMatrix4 permutation{0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0};
  ASSERT_TRUE(InvertMatrix4(permutation, out));
  // Row r of the inverse is compared with column r of the input. The match can be exact because
  // only zeros and ones are involved.
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(out[4 * r + c], permutation[4 * c + r]) << r << "," << c;
  }

  // A general covariance-like matrix: A * A^-1 is the identity.
  const TMatrix4 a{80, 3, 0.5, 7, 3, 90, 0.2, -4, 0.5, 0.2, 0.02, 0.1, 7, -4, 0.1, 75};
  ASSERT_TRUE(InvertMatrix4(a, out));
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[4 * r + k] * out[4 * k + c];
      EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-12) << r << "," << c;
    }
  }
}

TEST(ByteTrackKalmanFilter, CreateFromRectangle) {
  const TByteKalmanFilter filter(Box(100, 200, 40, 80));
  // Centre 100 + 20 and 200 + 40, aspect 40 / 80 = 0.5, height 80; a new filter assumes no motion,
  // so the rates are 0.
  const TVector8 expectedMean{120, 240, 0.5, 80, 0, 0, 0, 0};
  EXPECT_EQ(filter.Mean(), expectedMean);
  // Variances scale with the height: (80 / 10)^2 = 64 for the positions and 80^2 = 6400 for their
  // rates. The aspect entries do not scale; they are 0.1 * 0.1 as doubles round it, hence the long
  // literal for an exact comparison.
  const double diagonal[8] = {64, 64, 0.010000000000000002, 64, 6400, 6400, 0.010000000000000002, 6400};
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) EXPECT_EQ(filter.Covariance()[8 * r + c], r == c ? diagonal[r] : 0.0) << r << "," << c;
  }
  // A tiny box still gets the variances of a 1-pixel high one.
  const TByteKalmanFilter tiny(TRectF{0, 0, 0.5f, 0.5f});
  // The height of 0.5 counts as 1, giving (1 / 10)^2 = 0.01 here and 1^2 = 1 for the x rate.
  EXPECT_DOUBLE_EQ(tiny.Covariance()[0], 0.01);
  EXPECT_DOUBLE_EQ(tiny.Covariance()[4 * 9], 1);
}

TEST(ByteTrackKalmanFilter, PredictOnKnownNumbers) {
  TByteKalmanFilter filter(Box(100, 200, 40, 80));
  filter.Predict(1.0);
  const TMatrix8& p = filter.Covariance();
  // Position variance: 64 + dt^2 * 6400 + (80 / 20 * 1)^2.
  EXPECT_DOUBLE_EQ(p[0], 64 + 6400 + 16);
  EXPECT_DOUBLE_EQ(p[1 * 9], 64 + 6400 + 16);
  EXPECT_DOUBLE_EQ(p[3 * 9], 64 + 6400 + 16);
  // Position/velocity covariance dt * 6400; velocity variance 6400 + (80 / 8)^2.
  EXPECT_DOUBLE_EQ(p[0 * 8 + 4], 6400);
  EXPECT_DOUBLE_EQ(p[4 * 8 + 0], 6400);
  EXPECT_DOUBLE_EQ(p[4 * 9], 6500);
  // Aspect: 0.01 + dt^2 * 0.01 from its rate, plus a small fixed noise that does not depend on the
  // height.
  EXPECT_DOUBLE_EQ(p[2 * 9], 0.02 + 0.0001);
  EXPECT_DOUBLE_EQ(p[6 * 9], 0.01 + 0.000001);
  // Prediction couples a value with its own rate only, so x and y stay independent.
  EXPECT_DOUBLE_EQ(p[0 * 8 + 1], 0);

  // A moving state advances by rate * dt.
  TByteKalmanFilter moving(Box(0, 0, 40, 80));
  moving.Update(Box(0, 0, 40, 80));
  // This step creates the covariance between position and rate. A fresh filter has none, so an
  // update straight after creation could not change the rate.
  moving.Predict(0.5);
  moving.Update(Box(10, 0, 40, 80));  // gives the filter a positive x rate
  const double xBefore = moving.Mean()[0], rate = moving.Mean()[4];
  // With a rate of 0 the check below would hold even if Predict ignored the rate.
  ASSERT_GT(rate, 0);
  moving.Predict(0.25);
  EXPECT_DOUBLE_EQ(moving.Mean()[0], xBefore + 0.25 * rate);
}

TEST(ByteTrackKalmanFilter, PredictStepIsClampedAndNeverZeroNoise) {
  const TRectF box = Box(100, 200, 40, 80);
  TByteKalmanFilter zero(box);
  zero.Predict(0);
  EXPECT_EQ(zero.Mean(), TByteKalmanFilter(box).Mean());
  // For a step of 0 the noise is still that of 1/30 s. The state itself moves by 0, otherwise the
  // rate variance would add another 6400 / 900, about 7.1, to the expected value.
  const double sp = 80.0 / 20 / 30;
  EXPECT_DOUBLE_EQ(zero.Covariance()[0], 64 + sp * sp);

  // A step that is not a number or is negative behaves like 0, so a bad clock value cannot spoil
  // the state.
  for (double odd : {std::numeric_limits<double>::quiet_NaN(), -3.0, -std::numeric_limits<double>::infinity()}) {
    TByteKalmanFilter f(box);
    f.Predict(odd);
    EXPECT_EQ(f.Covariance(), zero.Covariance()) << odd;
  }
  TByteKalmanFilter one(box), longStep(box);
  one.Predict(1.0);
  // Steps are cut to 1 second; longer gaps have to be split by the caller.
  longStep.Predict(2.5);
  EXPECT_EQ(longStep.Covariance(), one.Covariance());
  EXPECT_EQ(longStep.Mean(), one.Mean());
}

TEST(ByteTrackKalmanFilter, UpdateOnKnownNumbers) {
  const TRectF box = Box(100, 200, 40, 80);
  TByteKalmanFilter same(box);
  same.Update(box);
  EXPECT_EQ(same.Mean(), TByteKalmanFilter(box).Mean());
  // S = 64 + (80/20)^2 = 80, gain 0.8: the position variance shrinks to 12.8.
  EXPECT_NEAR(same.Covariance()[0], 12.8, 1e-12);
  EXPECT_NEAR(same.Covariance()[3 * 9], 12.8, 1e-12);
  // Aspect: variance and measurement noise are both 0.01, so the gain is 0.5 and half the variance
  // remains.
  EXPECT_NEAR(same.Covariance()[2 * 9], 0.005, 1e-15);
  EXPECT_EQ(same.Covariance()[4 * 9], 6400);  // unobserved rates keep theirs

  TByteKalmanFilter shifted(box);
  shifted.Update(Box(110, 200, 40, 80));
  EXPECT_NEAR(shifted.Mean()[0], 120 + 0.8 * 10, 1e-9);
  EXPECT_DOUBLE_EQ(shifted.Mean()[1], 240);
  // Exact symmetry is demanded, so that rounding cannot build up over many updates.
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) EXPECT_EQ(shifted.Covariance()[8 * r + c], shifted.Covariance()[8 * c + r]);
  }

  TByteKalmanFilter invalid(box);
  // Predicting first gives the covariance entries off the diagonal, so a partial change by a
  // refused box would show.
  invalid.Predict(0.3);
  const TVector8 mean = invalid.Mean();
  const TMatrix8 covariance = invalid.Covariance();
  for (const TRectF& bad : {TRectF{0, 0, 0, 10}, TRectF{kNaN, 0, 10, 10}, TRectF{0, 0, 2000000, 10}}) {
    invalid.Update(bad);
    EXPECT_EQ(invalid.Mean(), mean);
    EXPECT_EQ(invalid.Covariance(), covariance);
  }
}

TEST(ByteTrackKalmanFilter, UpdateKeepsShapeFloors) {
  // A very flat box drives the aspect and height towards their floors.
  TByteKalmanFilter filter(Box(0, 0, 1, 100));
  for (int i = 0; i < 20; ++i) {
    filter.Predict(0.2);
    // The measured aspect is 0.001 / 0.2 = 0.005 and the height 0.2, both under the floors of 0.01
    // and 1 checked below.
    filter.Update(TRectF{0, 0, 0.001f, 0.2f});
  }
  EXPECT_GE(filter.Mean()[2], 0.01);
  EXPECT_GE(filter.Mean()[3], 1.0);
  for (int i = 0; i < 8; ++i) EXPECT_GE(filter.Covariance()[9 * i], 1e-9);
}

TEST(ByteTrackKalmanFilter, GatingDistance) {
  const TRectF box = Box(100, 200, 40, 80);
  const TByteKalmanFilter filter(box);
  EXPECT_EQ(filter.GatingDistance(box), 0.0);
  // Shifted by 10 in x: 10^2 / (64 + 16).
  EXPECT_DOUBLE_EQ(filter.GatingDistance(Box(110, 200, 40, 80)), 100.0 / 80.0);
  // An invalid box gets a large finite distance instead of NaN or infinity, so costs made from it
  // can still be added and compared.
  EXPECT_EQ(filter.GatingDistance(TRectF{0, 0, 0, 10}), 1000000.0);
  EXPECT_EQ(filter.GatingDistance(TRectF{0, kInf, 10, 10}), 1000000.0);
}

TEST(ByteTrackKalmanFilter, ToRect) {
  const TRectF box = Box(100, 200, 40, 80);
  const TRectF back = TByteKalmanFilter(box).ToRect();
  EXPECT_EQ(back.Left, 100);
  EXPECT_EQ(back.Top, 200);
  EXPECT_EQ(back.Right, 140);
  EXPECT_EQ(back.Bottom, 280);

  // A state height below 1 comes back 1 high (and at least 1 wide).
  const TRectF small = TByteKalmanFilter(TRectF{10, 10, 10.1f, 10.2f}).ToRect();
  EXPECT_FLOAT_EQ(small.Bottom - small.Top, 1);
  EXPECT_FLOAT_EQ(small.Right - small.Left, 1);

  // A state that no longer forms a rectangle gives the unit box.
  const TRectF huge = TByteKalmanFilter(TRectF{-3e38f, 0, 3e38f, 10}).ToRect();
  EXPECT_EQ(huge.Left, 0);
  EXPECT_EQ(huge.Top, 0);
  EXPECT_EQ(huge.Right, 1);
  EXPECT_EQ(huge.Bottom, 1);
}

}  // namespace
