/*
 * Checks that the motion profiler adds up time, calls and bytes per stage, and counts frames and
 * pictures, then prints them all in a fixed text report. A stage is measured from its latest start
 * to the next stop, and a stop with no open start is ignored. Another profiler's picture counts
 * can be absorbed, and a reset clears the figures. A disabled profiler takes the same calls but
 * reports zeros.
 */
#include "motion/MotionProfiler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <thread>

namespace {

// The whole report is compared, which pins the stage order, the number formats and the CRLF line
// ends. A total of zero must still print 0.00%.
TEST(MotionProfiler, DisabledReportsZeros) {
  TMotionProfiler p(false);
  p.StartStage(mpsDecode);
  p.StopStage(mpsDecode, 1000);
  p.CountFrame();
  EXPECT_EQ(p.FrameCount(), 0);
  EXPECT_EQ(p.TotalMilliseconds(), 0.0);
  EXPECT_EQ(p.Report(),
            "Motion profiler: frames=0 measured_total=0.000 ms\r\n"
            "Function / Procedure | Time % | Calls | Avg ms | Memory traffic\r\n"
            "Decode | 0.00% | 0 | 0.0000 | 0.000 MiB\r\n"
            "Frame preprocessing/copy | 0.00% | 0 | 0.0000 | 0.000 MiB\r\n"
            "Motion compare (SSD) | 0.00% | 0 | 0.0000 | 0.000 MiB\r\n"
            "Threshold processing | 0.00% | 0 | 0.0000 | 0.000 MiB\r\n"
            "Mask/cell processing | 0.00% | 0 | 0.0000 | 0.000 MiB\r\n"
            "Object region detection | 0.00% | 0 | 0.0000 | 0.000 MiB\r\n"
            "Result generation | 0.00% | 0 | 0.0000 | 0.000 MiB\r\n"
            "Pictures: decoded=0 skipped=0\r\n");
}

TEST(MotionProfiler, MeasuresCallsBytesAndFrames) {
  TMotionProfiler p(true);
  p.StopStage(mpsMotionCompare, 77);  // stop without a start: nothing
  EXPECT_EQ(p.StageCalls(mpsMotionCompare), 0);

  // The stage time lies within the span around the second start and the
  // stop, however slowly the machine runs; counted from the first start it
  // would take in the sleep too.
  p.StartStage(mpsMotionCompare);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto beforeSecondStart = std::chrono::steady_clock::now();
  p.StartStage(mpsMotionCompare);  // replaces the first start
  p.StopStage(mpsMotionCompare, 2 * 1048576);
  const double span =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - beforeSecondStart).count();
  p.StopStage(mpsMotionCompare, 5);  // already closed
  EXPECT_EQ(p.StageCalls(mpsMotionCompare), 1);
  EXPECT_EQ(p.StageBytes(mpsMotionCompare), 2u * 1048576u);
  // Only an upper limit is checked, as a short stage has no dependable minimum time.
  EXPECT_LE(p.StageMilliseconds(mpsMotionCompare), span);

  p.StartStage(mpsDecode);
  p.StopStage(mpsDecode, 0);
  p.CountFrame();
  p.CountFrame();
  EXPECT_EQ(p.FrameCount(), 2);
  EXPECT_DOUBLE_EQ(p.TotalMilliseconds(), p.StageMilliseconds(mpsDecode) + p.StageMilliseconds(mpsMotionCompare));

  const std::string report = p.Report();
  EXPECT_EQ(report.rfind("Motion profiler: frames=2 measured_total=", 0), 0u);
  EXPECT_NE(report.find("\r\nMotion compare (SSD) | "), std::string::npos);
  EXPECT_NE(report.find(" | 1 | "), std::string::npos);
  EXPECT_NE(report.find("| 2.000 MiB\r\n"), std::string::npos);

  TMotionProfiler other(true);
  other.CountPictures(12, 48);
  p.CountPictures(3, 1);
  // The counts are added to those already there: 3 + 12 = 15 decoded and 1 + 48 = 49 skipped.
  p.Absorb(other);
  EXPECT_EQ(p.DecodedPictures(), 15);
  EXPECT_EQ(p.SkippedPictures(), 49);
  EXPECT_NE(p.Report().find("\r\nPictures: decoded=15 skipped=49\r\n"), std::string::npos);

  p.Reset();
  EXPECT_EQ(p.FrameCount(), 0);
  EXPECT_EQ(p.SkippedPictures(), 0);
  EXPECT_EQ(p.StageCalls(mpsMotionCompare), 0);
  EXPECT_EQ(p.TotalMilliseconds(), 0.0);
}

TEST(MotionProfiler, HugeByteCountsStayPositiveUnderAnyLocale) {
  // German number format writes a decimal comma, which the report must not pick up. The call
  // returns null where that locale is not installed, and the locale then stays as it was.
  const char* previous = std::setlocale(LC_ALL, "de_DE.UTF-8");
  TMotionProfiler p(true);
  p.StartStage(mpsFramePreprocessing);
  // This sum is above the largest signed 64-bit number, so a signed conversion would print it as
  // negative.
  p.StopStage(mpsFramePreprocessing, (uint64_t{1} << 63) + (uint64_t{1} << 62));
  const std::string report = p.Report();
  // The locale is set back before the checks, so a failing one cannot leave it changed for later
  // tests.
  if (previous) std::setlocale(LC_ALL, "C");
  // 2^63 + 2^62 bytes = 13194139533312 MiB
  EXPECT_NE(report.find("\r\nFrame preprocessing/copy | "), std::string::npos) << report;
  EXPECT_NE(report.find(" | 13194139533312.000 MiB\r\n"), std::string::npos) << report;
}

}  // namespace
