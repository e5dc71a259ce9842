// The preprocessing self-test under AddressSanitizer: an out-of-bounds read
// of its synthetic images or a leak of the scaling context fails the run.
#include <gtest/gtest.h>

#include "diagnostics/FFmpegPreprocessTests.h"

TEST(FFmpegPreprocessSanitized, SelfTestPassesWithoutMemoryErrors) {
  std::string report;
  EXPECT_TRUE(RunFFmpegPreprocessSelfTests(report)) << report;
}
