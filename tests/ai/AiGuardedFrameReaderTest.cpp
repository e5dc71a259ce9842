#include "ai/AiGuardedFrameReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/ai/FrameReadTestSupport.h"
#include "tests/common/Fixtures.h"

namespace fs = std::filesystem;
using crn::test::ScratchDir;
using crn::test::EveryPicture;
using crn::test::Luma;
using crn::test::ReaderLines;
using crn::test::VideoFixture;

namespace {

// 12 s at 25 fps (a frame every 40 ms), a key frame every 2 s.
fs::path Clip25() {
  return VideoFixture("guarded-25fps-12s.mp4",
                      "-f lavfi -i testsrc=size=160x120:rate=25:duration=12 -c:v libx264 -preset ultrafast "
                      "-g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p");
}

// 30 s with a single key frame: a read late in the clip decodes from the
// start and runs out of its frame allowance.
fs::path OneKeyFrameClip() {
  return VideoFixture("guarded-onekey-30s.mp4",
                      "-f lavfi -i testsrc=size=160x120:rate=25:duration=30 -c:v libx264 -preset ultrafast "
                      "-g 1000 -keyint_min 1000 -sc_threshold 0 -pix_fmt yuv420p");
}

TEST(AiGuardedFrameReader, ReadFrameAtTakesTheFirstFrameNoMoreThan80msEarly) {
  TVideoReader reader;
  ASSERT_TRUE(reader.OpenFile(Clip25()));
  struct Case {
    int64_t target;
    double expectedSeconds;
  } cases[] = {
      {0, 0.0},       {50, 0.0},      // up to 80 ms any frame will do
      {100, 0.04},    {10000, 9.92},  // exactly 80 ms early is accepted
      {10001, 9.96},                  // 81 ms early is not
      {4000, 3.92},   {3000, 2.92},   // backwards too
  };
  for (const Case& c : cases) {
    AVFrame* frame = nullptr;
    double seconds = -1;
    ASSERT_TRUE(ReadFrameAt(&reader, c.target, frame, seconds)) << c.target;
    EXPECT_NE(frame, nullptr);
    EXPECT_NEAR(seconds, c.expectedSeconds, 1e-6) << c.target;
    EXPECT_EQ(frame->width, 160);
  }
  AVFrame* frame = reinterpret_cast<AVFrame*>(1);
  double seconds = -1;
  EXPECT_FALSE(ReadFrameAt(&reader, 20000, frame, seconds));  // beyond the end
  EXPECT_EQ(frame, nullptr);
  EXPECT_EQ(seconds, 0);
  EXPECT_FALSE(ReadFrameAt(nullptr, 1000, frame, seconds));
}

// On MPEG-TS a seek by time stamp may land after its target; the frame read
// for a planned time is still the first one no more than 80 ms early.
TEST(AiGuardedFrameReader, ReadFrameAtFindsTheSameFrameOnMpegTs) {
  fs::path clip = VideoFixture("guarded-25fps-12s.ts",
                               "-f lavfi -i testsrc=size=160x120:rate=25:duration=12 -c:v libx264 -preset ultrafast "
                               "-g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p");
  ASSERT_FALSE(clip.empty());
  TVideoReader reader;
  ASSERT_TRUE(reader.OpenFile(clip));
  AVFrame* frame = nullptr;
  double seconds = 0;
  ASSERT_TRUE(reader.ReadFrame(frame, seconds));
  const int64_t firstMs = static_cast<int64_t>(std::llround(seconds * 1000));
  for (int64_t offset : {4000, 10000, 3000, 8100, 2060, 6500}) {
    const int64_t target = firstMs + offset;
    ASSERT_TRUE(ReadFrameAt(&reader, target, frame, seconds)) << target;
    const int64_t got = static_cast<int64_t>(std::llround(seconds * 1000));
    EXPECT_GE(got, target - 80) << target;
    EXPECT_LT(got, target - 80 + 40) << target;
  }
}

TEST(AiGuardedFrameReader, AFailedReadIsRetriedOnceOnAFreshReader) {
  ReaderLines lines;
  TAiGuardedFrameReader guarded(OneKeyFrameClip(), 3, false, lines.Sink());
  guarded.SetPassPosition(0, 1, 0.5);
  AVFrame* frame = nullptr;
  double seconds = 0;
  // 25 s lies 625 frames after the only key frame: more than one read may decode.
  EXPECT_FALSE(guarded.ReadAiFrame(25000, frame, seconds));
  EXPECT_EQ(guarded.Generation(), 2);
  EXPECT_EQ(guarded.PassFrameCount(), 0);
  const std::vector<std::string> opens = lines.Starting("AI video reader recycled: ");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].rfind("AI video reader recycled: initial open | generation 1 | private ", 0), 0u) << opens[0];
  EXPECT_EQ(opens[1].rfind("AI video reader recycled: retry after read failure | generation 2 | private ", 0), 0u)
      << opens[1];
  EXPECT_NE(opens[1].find(" MB | working set "), std::string::npos);
  EXPECT_EQ(lines.all[1].first, 0.5);

  // Early in the clip the same reader serves; reads that succeed never reopen.
  ASSERT_TRUE(guarded.ReadAiFrame(12000, frame, seconds));
  EXPECT_NEAR(seconds, 11.92, 1e-6);
  ASSERT_TRUE(guarded.ReadAiFrame(400, frame, seconds));
  EXPECT_EQ(guarded.Generation(), 2);
  EXPECT_EQ(guarded.PassFrameCount(), 2);
}

TEST(AiGuardedFrameReader, PeriodicReopeningByFramesAndMemoryLines) {
  ReaderLines lines;
  TAiGuardedFrameReader guarded(Clip25(), 7, true, lines.Sink());
  guarded.SetPassPosition(4, 2, 0.25);
  AVFrame* frame = nullptr;
  double seconds = 0;
  for (int i = 0; i < 301; ++i) {
    ASSERT_TRUE(guarded.ReadAiFrame(40 * (i % 250), frame, seconds)) << i;
    guarded.LogAiMemory();
  }
  EXPECT_EQ(guarded.PassFrameCount(), 301);
  EXPECT_EQ(guarded.Generation(), 2);
  const std::vector<std::string> opens = lines.Starting("AI video reader recycled: ");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[1].rfind("AI video reader recycled: 300 AI frames since previous reader open | generation 2 |", 0),
            0u)
      << opens[1];

  const std::vector<std::string> memory = lines.Starting("AI memory: ");
  ASSERT_EQ(memory.size(), 3u);
  for (size_t i = 0; i < memory.size(); ++i) {
    const std::string prefix = "AI memory: event 3/7 | frames " + std::to_string(100 * (i + 1)) + " | private ";
    EXPECT_EQ(memory[i].rfind(prefix, 0), 0u) << memory[i];
    EXPECT_NE(memory[i].find(" MB | GDI 0 | USER 0 | handles "), std::string::npos) << memory[i];
    EXPECT_EQ(memory[i].back(), '.');
  }
  EXPECT_GT(guarded.LastMemory().WorkingSetMb, 0u);
}

TEST(AiGuardedFrameReader, PeriodicReopeningByEvents) {
  ReaderLines lines;
  TAiGuardedFrameReader guarded(Clip25(), 60, true, lines.Sink());
  AVFrame* frame = nullptr;
  double seconds = 0;
  std::vector<int32_t> generations;
  for (int32_t index : {0, 1, 24, 25, 26, 49, 50}) {
    guarded.SetPassPosition(index, index, 0);
    ASSERT_TRUE(guarded.ReadAiFrame(1000, frame, seconds));
    generations.push_back(guarded.Generation());
  }
  // The 26th and the 51st examined event start a new reader.
  EXPECT_EQ(generations, (std::vector<int32_t>{1, 1, 1, 2, 2, 2, 3}));
  const std::vector<std::string> opens = lines.Starting("AI video reader recycled: ");
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[1].rfind("AI video reader recycled: 25 accepted events since previous reader open | generation 2 |",
                           0),
            0u)
      << opens[1];

  // Off (the default), nothing but a failed read reopens.
  ReaderLines quiet;
  TAiGuardedFrameReader steady(Clip25(), 60, false, quiet.Sink());
  for (int32_t index = 0; index < 60; index += 5) {
    steady.SetPassPosition(index, index, 0);
    ASSERT_TRUE(steady.ReadAiFrame(40 * index, frame, seconds));
  }
  EXPECT_EQ(steady.Generation(), 1);
  EXPECT_FALSE(steady.RecycleEnabled());
}

TEST(AiGuardedFrameReader, AFailedReopeningKeepsTheCurrentReader) {
  ScratchDir dir;
  const fs::path copy = dir / "clip.mp4";
  fs::copy_file(Clip25(), copy);
  ReaderLines lines;
  TAiGuardedFrameReader guarded(copy, 30, true, lines.Sink());
  AVFrame* frame = nullptr;
  double seconds = 0;
  guarded.SetPassPosition(0, 0, 0.1);
  ASSERT_TRUE(guarded.ReadAiFrame(2000, frame, seconds));
  fs::remove(copy);  // the open reader keeps reading what it opened

  guarded.SetPassPosition(25, 27, 0.8);
  ASSERT_TRUE(guarded.ReadAiFrame(3000, frame, seconds));
  EXPECT_NEAR(seconds, 2.92, 1e-6);
  EXPECT_FALSE(guarded.RecycleEnabled());
  EXPECT_EQ(guarded.Generation(), 1);
  ASSERT_EQ(lines.all.size(), 2u);
  EXPECT_EQ(lines.all[1].second,
            "AI video reader recycle failed (25 accepted events since previous reader open); continuing with current "
            "reader and disabling periodic recycle.");
  EXPECT_EQ(lines.all[1].first, 0.8);

  // Periodic reopening stays off; a failed read whose retry cannot open fails.
  guarded.SetPassPosition(50, 52, 0.9);
  ASSERT_TRUE(guarded.ReadAiFrame(5000, frame, seconds));
  EXPECT_FALSE(guarded.ReadAiFrame(60000, frame, seconds));
  EXPECT_EQ(frame, nullptr);
  EXPECT_EQ(guarded.Generation(), 1);
  EXPECT_EQ(lines.all.size(), 2u);
  EXPECT_EQ(guarded.PassFrameCount(), 3);

  // The failed read moved the reader on: the picture read before it is no
  // longer at hand, and the same target is read again, not handed back.
  ASSERT_TRUE(guarded.ReadAiFrame(5000, frame, seconds));
  EXPECT_NEAR(seconds, 4.92, 1e-6);
  EXPECT_TRUE(Luma(frame) == EveryPicture(Clip25()).at(4920));
}

TEST(AiGuardedFrameReader, TargetsShortlyAheadFindWhatASeekWouldFind) {
  // Ascending runs 40 ms apart (read on without seeking), steps back and
  // jumps (seek), and targets behind the frame read last.
  const int64_t targets[] = {100,  140,  180,  181,  260,  1000, 1040, 1041, 3000, 3100,
                             2000, 2040, 2080, 5000, 7100, 7120, 7125, 9960, 10000, 10040};
  TVideoReader plain;
  ASSERT_TRUE(plain.OpenFile(Clip25()));
  ReaderLines lines;
  TAiGuardedFrameReader guarded(Clip25(), 1, false, lines.Sink());
  for (int64_t t : targets) {
    AVFrame* expected = nullptr;
    double expectedSeconds = 0;
    ASSERT_TRUE(ReadFrameAt(&plain, t, expected, expectedSeconds)) << t;
    AVFrame* frame = nullptr;
    double seconds = 0;
    ASSERT_TRUE(guarded.ReadAiFrame(t, frame, seconds)) << t;
    EXPECT_DOUBLE_EQ(seconds, expectedSeconds) << t;
  }
  EXPECT_EQ(guarded.Generation(), 1);

  // Reading on also reaches what seeking to the one key frame cannot: 25 s
  // lies more frames after it than one read may decode.
  TAiGuardedFrameReader sparse(OneKeyFrameClip(), 1, false, lines.Sink());
  AVFrame* frame = nullptr;
  double seconds = 0;
  for (int64_t t = 0; t <= 25000; t += 1000) ASSERT_TRUE(sparse.ReadAiFrame(t, frame, seconds)) << t;
  EXPECT_NEAR(seconds, 24.92, 1e-6);
  EXPECT_EQ(sparse.Generation(), 1);
}

TEST(AiGuardedFrameReader, TargetsFarAheadWithNoKeyFrameBetweenAreReachedByReadingOn) {
  // One key frame: a seek for a time past 20 s decodes from the start and
  // runs out of its allowance of frames. Targets 4 s apart are read on from
  // the frame read last and give the pictures of a full decode; a step back
  // still seeks.
  {
    TVideoReader all;
    ASSERT_TRUE(all.OpenFile(OneKeyFrameClip()));
    EXPECT_EQ(all.IndexedKeyFrameMs(25000), 0);
  }
  const auto every = EveryPicture(OneKeyFrameClip());
  ReaderLines lines;
  TAiGuardedFrameReader guarded(OneKeyFrameClip(), 1, false, lines.Sink());
  for (int64_t t : {0, 4000, 8000, 12000, 16000, 20000, 24000, 28000, 6000, 10000}) {
    AVFrame* frame = nullptr;
    double seconds = 0;
    ASSERT_TRUE(guarded.ReadAiFrame(t, frame, seconds)) << t;
    const auto want = t <= 80 ? every.begin() : every.lower_bound(t - 80);
    ASSERT_NE(want, every.end());
    EXPECT_EQ(std::llround(seconds * 1000), want->first) << t;
    EXPECT_TRUE(Luma(frame) == want->second) << t;
  }
  EXPECT_EQ(guarded.Generation(), 1);
  EXPECT_EQ(guarded.PassFrameCount(), 10);

  // A later target whose window still holds the picture read last gets that
  // picture again. Seeking back for it would start at the one key frame and
  // run out of the allowance, 24 s on.
  TAiGuardedFrameReader again(OneKeyFrameClip(), 1, false, lines.Sink());
  AVFrame* frame = nullptr;
  double seconds = 0;
  for (int64_t t : {0, 8000, 16000, 23990}) ASSERT_TRUE(again.ReadAiFrame(t, frame, seconds)) << t;
  for (int64_t t : {24000, 24000}) {
    ASSERT_TRUE(again.ReadAiFrame(t, frame, seconds)) << t;
    EXPECT_EQ(std::llround(seconds * 1000), 23920) << t;
    EXPECT_TRUE(Luma(frame) == every.at(23920)) << t;
  }
  // 10 ms on, the window has passed it: read on to the next picture.
  ASSERT_TRUE(again.ReadAiFrame(24010, frame, seconds));
  EXPECT_EQ(std::llround(seconds * 1000), 23960);
  EXPECT_TRUE(Luma(frame) == every.at(23960));
  EXPECT_EQ(again.Generation(), 1);
  EXPECT_TRUE(lines.Starting("AI video reader recycled: retry").empty());
  EXPECT_EQ(again.PassFrameCount(), 7);
}

// ctest-labels: threaded
TEST(AiGuardedFrameReader, ReadsLeaveOutPicturesBeforeTheTargetAndFindTheSamePictures) {
  // B-pictures in a pyramid: some are references, the others may be left
  // out. Targets 200 ms apart are reached by reading on, those further
  // apart by seeking; every frame found must be the one decoding every
  // picture finds, to the byte.
  const fs::path clip =
      VideoFixture("guarded-bpyramid-b3-8s.mp4",
                   "-f lavfi -i testsrc2=size=160x120:rate=25:duration=8 -c:v libx264 -preset fast "
                   "-x264-params bframes=3:b-adapt=0:b-pyramid=normal:keyint=50:scenecut=0 -pix_fmt yuv420p");
  auto luma = [](const AVFrame* f) {
    std::vector<uint8_t> bytes;
    for (int y = 0; y < f->height; ++y)
      bytes.insert(bytes.end(), f->data[0] + y * f->linesize[0], f->data[0] + y * f->linesize[0] + f->width);
    return bytes;
  };
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> every;
  {
    TVideoReader all;
    ASSERT_TRUE(all.OpenFile(clip));
    AVFrame* f = nullptr;
    double s = 0;
    while (all.ReadFrame(f, s)) every.emplace_back(std::llround(s * 1000), luma(f));
  }
  ASSERT_EQ(every.size(), 200u);
  auto expectedFor = [&](int64_t target) {
    for (const auto& e : every)
      if (target <= 80 || e.first >= target - 80) return &e;
    return static_cast<const std::pair<int64_t, std::vector<uint8_t>>*>(nullptr);
  };
  std::vector<int64_t> targets;
  for (int64_t t = 100; t <= 3900; t += 200) targets.push_back(t);
  for (int64_t t : {6700, 2500, 7900, 40}) targets.push_back(t);
  for (int threads : {1, 2, 0}) {
    SCOPED_TRACE(threads);
    ReaderLines lines;
    TAiGuardedFrameReader guarded(clip, 1, false, lines.Sink());
    TVideoReader seeking;
    seeking.SetDecoderThreadCount(threads);
    ASSERT_TRUE(seeking.OpenFile(clip));
    ASSERT_TRUE(guarded.OpenAiReader("test"));
    guarded.Reader()->SetDecoderThreadCount(threads);
    ASSERT_TRUE(guarded.Reader()->OpenFile(clip));
    size_t skipped = 0;
    for (int64_t t : targets) {
      const auto* want = expectedFor(t);
      ASSERT_NE(want, nullptr) << t;
      AVFrame* frame = nullptr;
      double seconds = 0;
      ASSERT_TRUE(ReadFrameAt(&seeking, t, frame, seconds)) << t;
      skipped += seeking.SkippedTimesMs().size();
      EXPECT_EQ(std::llround(seconds * 1000), want->first) << t;
      EXPECT_TRUE(luma(frame) == want->second) << t;
      ASSERT_TRUE(guarded.ReadAiFrame(t, frame, seconds)) << t;
      skipped += guarded.Reader()->SkippedTimesMs().size();
      EXPECT_EQ(std::llround(seconds * 1000), want->first) << t;
      EXPECT_TRUE(luma(frame) == want->second) << t;
    }
    EXPECT_GT(skipped, 0u);
  }
}

TEST(AiGuardedFrameReader, NoReaderForAMissingFile) {
  ReaderLines lines;
  TAiGuardedFrameReader guarded("/nonexistent/clip.mp4", 1, true, lines.Sink());
  EXPECT_FALSE(guarded.OpenAiReader("initial open"));
  EXPECT_FALSE(guarded.EnsureAiReader());
  AVFrame* frame = nullptr;
  double seconds = 0;
  EXPECT_FALSE(guarded.ReadAiFrame(1000, frame, seconds));
  EXPECT_EQ(guarded.Reader(), nullptr);
  EXPECT_EQ(guarded.Generation(), 0);
  EXPECT_TRUE(lines.all.empty());
}

TEST(AiGuardedFrameReader, ProcessMemorySnapshot) {
  const TProcessMemorySnapshot snapshot = CaptureProcessMemory();
  EXPECT_GT(snapshot.WorkingSetMb, 0u);
  EXPECT_GT(snapshot.PrivateMb, 0u);
  EXPECT_LE(snapshot.PrivateMb, snapshot.WorkingSetMb + 1024);
  EXPECT_GE(snapshot.HandleCount, 3u);  // at least the standard streams
  EXPECT_EQ(snapshot.GdiObjects, 0u);
  EXPECT_EQ(snapshot.UserObjects, 0u);
}

}  // namespace
