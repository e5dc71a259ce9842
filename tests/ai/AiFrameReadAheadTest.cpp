#include "ai/AiFrameReadAhead.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/ai/FrameReadTestSupport.h"
#include "tests/common/Fixtures.h"

namespace fs = std::filesystem;
using crn::test::EveryPicture;
using crn::test::Luma;
using crn::test::ReaderLines;
using crn::test::VideoFixture;

namespace {

// 8 s at 25 fps, B-pictures in a pyramid (some referenced, some not), a key
// frame every 2 s.
fs::path PyramidClip() {
  return VideoFixture("guarded-bpyramid-b3-8s.mp4",
                      "-f lavfi -i testsrc2=size=160x120:rate=25:duration=8 -c:v libx264 -preset fast "
                      "-x264-params bframes=3:b-adapt=0:b-pyramid=normal:keyint=50:scenecut=0 -pix_fmt yuv420p");
}

// The first picture no more than 80 ms before the target (any for targets
// up to 80 ms).
int64_t ExpectedTime(const std::map<int64_t, std::vector<uint8_t>>& every, int64_t target) {
  if (target <= 80) return every.begin()->first;
  auto it = every.lower_bound(target - 80);
  return it == every.end() ? -1 : it->first;
}

// Counts how far the reading runs ahead of what the test has taken.
class CountingPreparer : public TAiFramePreparer {
 public:
  std::atomic<int> Prepared{0};
  std::atomic<int> Taken{0};
  std::atomic<int> MostAhead{0};
  int ThrowAt = -1;

  void Prepare(const AVFrame* frame, std::unique_ptr<TAiPreparedFrame>& prepared) override {
    const int count = ++Prepared;
    if (count == ThrowAt) throw std::runtime_error("preparer exploded");
    int ahead = count - Taken.load();
    int most = MostAhead.load();
    while (ahead > most && !MostAhead.compare_exchange_weak(most, ahead)) {
    }
    TAiFramePreparer::Prepare(frame, prepared);
  }
};

}  // namespace

// ctest-labels: threaded
TEST(AiFrameReadAhead, OutcomesComeInPlanOrderWithThePicturesOfAFullDecode) {
  const fs::path clip = PyramidClip();
  const auto every = EveryPicture(clip);
  ASSERT_EQ(every.size(), 200u);

  ReaderLines lines;
  TAiGuardedFrameReader reader(clip, 3, false, lines.Sink());
  CountingPreparer preparer;
  TAiFrameReadAhead ahead(reader, preparer, [] { return false; });
  // Two events: reading on 200 ms apart, seeking back and far ahead, and
  // targets that land on the same picture (read once, prepared once).
  const std::vector<int64_t> first = {100, 300, 500, 700, 2500, 300, 6700, 6710, 40};
  const std::vector<int64_t> second = {7900, 1000, 1040, 1041};
  ahead.Plan(TAiReadPosition{0, 0, 0.5}, first);
  ahead.Plan(TAiReadPosition{1, 2, 1.0}, second);

  std::vector<int64_t> planned = first;
  planned.insert(planned.end(), second.begin(), second.end());
  std::map<std::pair<int, int64_t>, int> seen;
  for (size_t i = 0; i < planned.size(); ++i) {
    SCOPED_TRACE(planned[i]);
    TAiFrameRead read;
    ASSERT_TRUE(ahead.Next(read));
    preparer.Taken += read.Prepared ? 1 : 0;
    ASSERT_TRUE(read.Ok);
    const int64_t want = ExpectedTime(every, planned[i]);
    EXPECT_EQ(read.TimeMs, want);
    EXPECT_EQ(read.Width, 160);
    const int event = i < first.size() ? 0 : 1;
    const bool repeat = seen[{event, want}]++ > 0;
    EXPECT_EQ(read.Repeat, repeat);
    ASSERT_EQ(read.Prepared != nullptr, !repeat);
    if (read.Prepared) {
      ASSERT_NE(read.Prepared->Frame(), nullptr);
      EXPECT_TRUE(Luma(read.Prepared->Frame()) == every.at(want));
    }
    // The reader's first open travels with the first outcome, at the pass
    // position it was planned with.
    if (i == 0) {
      ASSERT_EQ(read.Lines.size(), 1u);
      EXPECT_EQ(read.Lines[0].first, 0.5);
      EXPECT_EQ(read.Lines[0].second.rfind("AI video reader recycled: initial open | generation 1", 0), 0u);
    } else {
      EXPECT_TRUE(read.Lines.empty());
    }
    ahead.Recycle(std::move(read.Prepared));
  }
  TAiFrameRead none;
  EXPECT_FALSE(ahead.Next(none));
  EXPECT_LE(preparer.MostAhead.load(), int(TAiFrameReadAhead::kDepth) + 1);
  // Nothing reached the pass's own sink while the read-ahead had the reader.
  EXPECT_TRUE(lines.all.empty());
  EXPECT_EQ(reader.PassFrameCount(), int64_t(planned.size()));
}

// ctest-labels: threaded
TEST(AiFrameReadAhead, PlansReadInTimeOrderSayWhichTimeEachOutcomeAnswers) {
  const fs::path clip = PyramidClip();
  const auto every = EveryPicture(clip);
  ReaderLines lines;
  TAiGuardedFrameReader reader(clip, 2, false, lines.Sink());
  CountingPreparer preparer;
  TAiFrameReadAhead ahead(reader, preparer, [] { return false; });
  // Probes, then the times between them, as a pass plans one event; 2045 and
  // 2070 land on the same picture. The next event's times come in their own
  // order, numbered on from 3.
  const std::vector<int64_t> event = {0, 2000, 4000, 6000, 1000, 3000, 2045, 2070, 5000, 7000};
  const std::vector<int64_t> next = {7900, 7500, 7100};
  ahead.Plan(TAiReadPosition{0, 0, 0.5}, event, 0, true);
  ahead.Plan(TAiReadPosition{1, 1, 1.0}, next, 3);

  std::vector<int32_t> indices;
  std::vector<int64_t> times;
  int prepared = 0;
  for (size_t i = 0; i < event.size() + next.size(); ++i) {
    TAiFrameRead read;
    ASSERT_TRUE(ahead.Next(read));
    ASSERT_TRUE(read.Ok);
    const int64_t planned = read.PlanIndex >= 3 && i >= event.size() ? next.at(size_t(read.PlanIndex - 3))
                                                                      : event.at(size_t(read.PlanIndex));
    const int64_t want = ExpectedTime(every, planned);
    EXPECT_EQ(read.TimeMs, want) << planned;
    if (read.Prepared) {
      ++prepared;
      EXPECT_TRUE(Luma(read.Prepared->Frame()) == every.at(want)) << planned;
    }
    indices.push_back(read.PlanIndex);
    times.push_back(planned);
    ahead.Recycle(std::move(read.Prepared));
  }
  // The event in one forward sweep, the next in the order it was planned.
  EXPECT_EQ(indices, (std::vector<int32_t>{0, 4, 1, 6, 7, 5, 2, 8, 3, 9, 3, 4, 5}));
  EXPECT_TRUE(std::is_sorted(times.begin(), times.begin() + std::ptrdiff_t(event.size())));
  // Each picture of an event is prepared once.
  EXPECT_EQ(prepared, int(event.size()) - 1 + int(next.size()));
  TAiFrameRead none;
  EXPECT_FALSE(ahead.Next(none));
  EXPECT_EQ(reader.PassFrameCount(), int64_t(event.size() + next.size()));
}

// ctest-labels: threaded
TEST(AiFrameReadAhead, FailedReadsAndMemoryLinesTravelWithTheirOutcome) {
  const fs::path clip = PyramidClip();
  ReaderLines lines;
  TAiGuardedFrameReader reader(clip, 1, false, lines.Sink());
  ASSERT_TRUE(reader.OpenAiReader("initial open"));
  TAiFramePreparer preparer;
  {
    TAiFrameReadAhead ahead(reader, preparer, [] { return false; });
    std::vector<int64_t> times;
    for (int64_t t = 0; t < 100 * 40; t += 40) times.push_back(t);
    times.push_back(60000);  // after the end: fails, reopens, fails again
    ahead.Plan(TAiReadPosition{0, 0, 1.0}, times);
    for (size_t i = 0; i < times.size(); ++i) {
      TAiFrameRead read;
      ASSERT_TRUE(ahead.Next(read));
      ahead.Recycle(std::move(read.Prepared));
      std::vector<std::string> texts;
      for (const auto& line : read.Lines) texts.push_back(line.second);
      if (i == 99) {
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].rfind("AI memory: event 1/1 | frames 100 |", 0), 0u) << texts[0];
      } else if (i == 100) {
        EXPECT_FALSE(read.Ok);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].rfind("AI video reader recycled: retry after read failure | generation 2", 0), 0u);
      } else {
        EXPECT_TRUE(read.Ok);
        EXPECT_TRUE(texts.empty()) << i;
      }
    }
  }
  // The pass's sink is back once the read-ahead is gone.
  ASSERT_EQ(lines.all.size(), 1u);
  ASSERT_TRUE(reader.OpenAiReader("again"));
  EXPECT_EQ(lines.all.size(), 2u);
}

// ctest-labels: threaded
TEST(AiFrameReadAhead, CancelStopsTheReadingAndErrorsReachThePass) {
  const fs::path clip = PyramidClip();
  std::vector<int64_t> times;
  for (int64_t t = 0; t < 8000; t += 200) times.push_back(t);
  ReaderLines lines;

  // Canceled after the second outcome: what was read comes, then nothing.
  {
    TAiGuardedFrameReader reader(clip, 1, false, lines.Sink());
    TAiFramePreparer preparer;
    std::atomic<bool> canceled{false};
    TAiFrameReadAhead ahead(reader, preparer, [&] { return canceled.load(); });
    ahead.Plan(TAiReadPosition{0, 0, 1.0}, times);
    TAiFrameRead read;
    ASSERT_TRUE(ahead.Next(read));
    ASSERT_TRUE(ahead.Next(read));
    canceled = true;
    int more = 0;
    while (ahead.Next(read)) ++more;
    EXPECT_LE(more, int(TAiFrameReadAhead::kDepth) + 1);
    EXPECT_LT(reader.PassFrameCount(), int64_t(times.size()));
  }

  // Leaving with everything still planned joins the thread.
  {
    TAiGuardedFrameReader reader(clip, 1, false, lines.Sink());
    TAiFramePreparer preparer;
    TAiFrameReadAhead ahead(reader, preparer, [] { return false; });
    ahead.Plan(TAiReadPosition{0, 0, 1.0}, times);
  }

  // An exception of the preparer comes out of Next in its turn.
  {
    TAiGuardedFrameReader reader(clip, 1, false, lines.Sink());
    CountingPreparer preparer;
    preparer.ThrowAt = 3;
    TAiFrameReadAhead ahead(reader, preparer, [] { return false; });
    ahead.Plan(TAiReadPosition{0, 0, 1.0}, times);
    TAiFrameRead read;
    ASSERT_TRUE(ahead.Next(read));
    ASSERT_TRUE(ahead.Next(read));
    EXPECT_THROW(ahead.Next(read), std::runtime_error);
    EXPECT_FALSE(ahead.Next(read));
  }
}

// The decoder keeps all but two processors (at most 8 frame threads), the
// inference half the cores; workers that run at once split both.
TEST(AiFrameReadAhead, ReadingAndInferenceShareTheProcessors) {
  struct Case {
    int32_t logical, physical, workers, decoder, inference;
  } cases[] = {
      {8, 8, 1, 6, 4},  {16, 8, 1, 8, 4}, {4, 4, 1, 2, 2},  {4, 2, 1, 2, 1},   {2, 2, 1, 1, 1},
      {1, 1, 1, 1, 1},  {8, 8, 4, 1, 1},  {8, 8, 2, 3, 2},  {64, 32, 1, 8, 16}, {8, 8, 0, 6, 4},
  };
  for (const Case& c : cases) {
    const TAiThreadShares shares = RecognitionThreadShares({c.logical, c.physical}, c.workers);
    EXPECT_EQ(shares.DecoderThreads, c.decoder) << c.logical << "/" << c.physical << " x" << c.workers;
    EXPECT_EQ(shares.InferenceThreads, c.inference) << c.logical << "/" << c.physical << " x" << c.workers;
  }
}
