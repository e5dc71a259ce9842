// Times and durations stated by files, including the ones only a damaged
// header states.
// ctest-file-labels: asan
#include "media/MediaTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

extern "C" {
#include <libavutil/avutil.h>
}

namespace {
using namespace crn::av;

TEST(MediaTime, FileDurationIsUnknownWhenMissingOrAbsurd) {
  struct Case {
    // Ticks times base gives seconds: 250 x 1/25 is 10 s, so 10000 ms. A refused duration also
    // reads 0, the same as a true zero.
    int64_t ticks;
    AVRational base;
    int64_t ms;
  } cases[] = {
      {250, {1, 25}, 10000},
      {1, {1, 3}, 333},
      {1, {1, 2000}, 0},  // half a millisecond: even
      {3, {1, 2000}, 2},
      {AV_NOPTS_VALUE, {1, 25}, 0},
      {0, {1, 25}, 0},
      {-5, {1, 25}, 0},
      {100, {0, 1}, 0},
      {100, {1, 0}, 0},
      // An AVI header with scale 0xFFFFFFFF, rate 1, length 0xFFFFFFFF.
      {4294967295LL, {2147483647, 1}, 0},
      {std::numeric_limits<int64_t>::max(), {1, 1}, 0},
      {kMaxMediaDurationMs, {1, 1000}, kMaxMediaDurationMs},
      {kMaxMediaDurationMs + 1, {1, 1000}, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FileDurationMs(c.ticks, c.base), c.ms) << c.ticks << " x " << c.base.num << "/" << c.base.den;
}

TEST(MediaTime, SecondsAndTicksStayWithinTheIntegerRange) {
  // 1234.5 ms and, below, 2.5 ms are ties that go to the even neighbour, where rounding half up
  // would give 1235 and 3.
  EXPECT_EQ(SecondsToMs(1.2345), 1234);
  EXPECT_EQ(SecondsToMs(0.0025), 2);
  EXPECT_EQ(SecondsToMs(-3.0), -3000);
  EXPECT_EQ(SecondsToMs(std::nan("")), 0);
  // Casting a double beyond the int64_t range is undefined, so huge values and infinity must end
  // at plus or minus 2^62.
  EXPECT_EQ(SecondsToMs(1e300), int64_t{1} << 62);
  EXPECT_EQ(SecondsToMs(-1e300), -(int64_t{1} << 62));
  EXPECT_EQ(SecondsToMs(std::numeric_limits<double>::infinity()), int64_t{1} << 62);

  EXPECT_EQ(MsToTicks(1000, {1, 90000}), 90000);
  EXPECT_EQ(MsToTicks(40, {1, 25}), 1);
  EXPECT_EQ(MsToTicks(1000, {0, 1}), 0);
  EXPECT_EQ(MsToTicks(std::numeric_limits<int64_t>::max(), {1, 90000}), std::numeric_limits<int64_t>::max());
  // AV_NOPTS_VALUE is the smallest int64_t, so a saturated negative result must stay off it or it
  // would read as no timestamp.
  EXPECT_NE(MsToTicks(std::numeric_limits<int64_t>::min(), {1, 90000}), AV_NOPTS_VALUE);
  // One tick lasts 2147483647 s here, so 5 s rounds to none.
  EXPECT_EQ(MsToTicks(5000, {2147483647, 1}), 0);
}

}  // namespace
