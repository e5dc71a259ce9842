#include "playback/CRNEventPreviewPlayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/common/Fixtures.h"
#include "tests/playback/PlaybackFixtures.h"
#include "tests/playback/PlayerTestSupport.h"

namespace {
using namespace crn::test;

// ctest-labels: threaded
TEST_F(PlayerTest, OpenEventComputesTheClip) {
  Make();
  struct Case {
    int64_t start, end, duration, preRoll, postRoll, initial;
    int64_t clipStart, clipEnd, current;
  } cases[] = {
      {51948, 71929, 250000, 10000, 10000, -1, 41948, 81929, 41948},
      {20000, 21000, 100000, 0, 0, 20000, 20000, 21000, 20000},
      {3000, 4000, 0, 5000, 0, -1, 0, 4000, 0},             // pre-roll before the start of the file
      {3000, 4000, 0, -50, -50, -1, 3000, 4000, 3000},      // negative rolls count as 0
      {3000, 2000, 0, 0, 0, -1, 3000, 3001, 3000},          // an end before the start is the start
      {3000, 9000, 5000, 0, 1000, -1, 3000, 5000, 3000},    // cut at the duration
      {3000, 9000, 1000, 0, 0, -1, 3000, 3001, 3000},       // a duration before the start: 1 ms
      {3000, 9000, 0, 0, 0, 99999, 3000, 9000, 9000},       // positions clamped into the clip
      {3000, 9000, 0, 0, 0, 10, 3000, 9000, 3000},
  };
  for (const auto& c : cases) {
    Player->OpenEvent("/clips/a.mp4", c.start, c.end, c.duration, c.preRoll, c.postRoll, c.initial);
    EXPECT_EQ(Player->ClipStartMs(), c.clipStart) << c.start << " " << c.end;
    EXPECT_EQ(Player->ClipEndMs(), c.clipEnd) << c.start << " " << c.end;
    EXPECT_EQ(Player->CurrentMs(), c.current) << c.start << " " << c.end;
    EXPECT_EQ(Player->State(), epsStopped);
  }
  EXPECT_TRUE(Record.States.empty());
}

// ctest-labels: threaded
TEST_F(PlayerTest, StopRewindsWithoutAnEvent) {
  Make();
  Player->OpenEvent("/clips/missing.mp4", 1000, 2000, 0, 0, 0, 1200);
  Player->Seek(1500, false);
  // State reads what the worker published at once: it may already have
  // found the file missing.
  const TCRNEventPreviewState requested = Player->State();
  EXPECT_TRUE(requested == epsLoading || requested == epsFailed) << PreviewStateText(requested);
  EXPECT_EQ(Player->CurrentMs(), 1500);
  const int64_t generation = Player->Generation();
  Player->Stop();
  EXPECT_EQ(Player->Generation(), generation + 1);
  EXPECT_EQ(Player->State(), epsStopped);
  EXPECT_EQ(Player->CurrentMs(), 1200);
  // Nothing of the stopped request arrives. A later request proves it: the
  // worker takes one request at a time and the main thread runs what it is
  // handed in order, so the later one's failure comes after anything the
  // stopped one queued. Heard are only that failure and, unless the failure
  // replaced it first, its loading notice.
  Player->Seek(1500, false);
  ASSERT_TRUE(RunUntil([&] { return Record.Has(epsFailed); }));
  const auto heard = [&](TCRNEventPreviewState AState) {
    return std::count_if(Record.States.begin(), Record.States.end(),
                         [&](const TPlayerRecord::State& AHeard) { return AHeard.Value == AState; });
  };
  EXPECT_EQ(heard(epsFailed), 1);
  EXPECT_LE(heard(epsLoading), 1);
  EXPECT_EQ(heard(epsFailed) + heard(epsLoading), static_cast<std::ptrdiff_t>(Record.States.size()));
  EXPECT_EQ(Record.States.back().Message, TCRNEventPreviewPlayer::kMissingText);
  EXPECT_TRUE(Record.Frames.empty());
}

TEST(PreviewText, StateTexts) {
  EXPECT_EQ(PreviewStateText(epsStopped), "stopped");
  EXPECT_EQ(PreviewStateText(epsLoading), "loading");
  EXPECT_EQ(PreviewStateText(epsPlaying), "playing");
  EXPECT_EQ(PreviewStateText(epsPaused), "paused");
  EXPECT_EQ(PreviewStateText(epsEnded), "ended");
  EXPECT_EQ(PreviewStateText(epsFailed), "failed");
  EXPECT_EQ(PreviewStateText(static_cast<TCRNEventPreviewState>(42)), "stopped");
}

TEST(PreviewConversion, FourBytesAPixelBlueFirstInTheWindowsTextureLayout) {
  struct Case {
    int width, height, pitch;
  } cases[] = {{1, 1, 4}, {641, 2, 2564}, {641, 2, 2564}, {4, 3, 16}};
  // One scaling context for all pictures, remade only when the size changes.
  TCRNPreviewScaler scaler;
  int64_t made = 0;
  int previousWidth = 0;
  for (const auto& c : cases) {
    crn::av::FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = c.width;
    frame->height = c.height;
    ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        uint8_t* p = frame->data[0] + y * frame->linesize[0] + x * 3;
        p[0] = 200, p[1] = 100, p[2] = 50;  // red, green, blue
      }
    }
    std::unique_ptr<TCRNEventPreviewFrame> result;
    ASSERT_TRUE(ConvertFrameToPreview(frame.get(), 1.25, result, scaler)) << c.width;
    ASSERT_NE(scaler.Context, nullptr);
    if (c.width != previousWidth) ++made;
    EXPECT_EQ(scaler.ContextsMade, made) << c.width << ": the context was made again";
    previousWidth = c.width;
    EXPECT_EQ(result->Width, c.width);
    EXPECT_EQ(result->Height, c.height);
    EXPECT_EQ(result->Pitch, c.pitch);
    EXPECT_EQ(result->PtsSec, 1.25);
    ASSERT_EQ(result->Data.size(), static_cast<size_t>(c.pitch * c.height));
    const uint8_t* last = result->Data.data() + (c.height - 1) * c.pitch + (c.width - 1) * 4;
    EXPECT_EQ(last[0], 50);  // blue first
    EXPECT_EQ(last[1], 100);
    EXPECT_EQ(last[2], 200);
  }
  std::unique_ptr<TCRNEventPreviewFrame> result;
  EXPECT_FALSE(ConvertFrameToPreview(nullptr, 0, result));
  crn::av::FramePtr empty(av_frame_alloc());
  EXPECT_FALSE(ConvertFrameToPreview(empty.get(), 0, result));
  EXPECT_EQ(result, nullptr);
}

TEST(PreviewConversion, PictureFitsTheBoundWithItsAspectAndIsNeverEnlarged) {
  struct Case {
    int32_t width, height;
    TCRNPreviewPictureBound bound;
    TCRNPreviewPictureSize size;
  } cases[] = {
      {8000, 8000, {1600, 1000}, {1000, 1000}},  // the screen's height limits a square
      {7680, 4320, {1920, 1080}, {1920, 1080}},
      {1000, 3000, {1920, 1080}, {360, 1080}},   // portrait
      {641, 2, {1920, 1080}, {641, 2}},          // smaller: kept
      {4000, 1, {1000, 1000}, {1000, 1}},        // never below one pixel
      {8000, 8000, {}, {8000, 8000}},            // no bound
      {8000, 6000, {0, 600}, {800, 600}},        // one side only
      {0, 10, {100, 100}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(PreviewPictureSize(c.width, c.height, c.bound), c.size);
  }
}

TEST(PreviewConversion, AHugePictureIsScaledDownOnTheWayAndKeepsItsOwnSize) {
  crn::av::FramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 1280;
  frame->height = 720;
  ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? 720 : 360;
    std::fill_n(frame->data[plane], static_cast<size_t>(frame->linesize[plane]) * rows, plane == 0 ? 200 : 128);
  }
  TCRNPreviewScaler scaler;
  std::unique_ptr<TCRNEventPreviewFrame> result;
  ASSERT_TRUE(ConvertFrameToPreview(frame.get(), 2.0, result, scaler, {320, 320}));
  EXPECT_EQ(result->Width, 320);
  EXPECT_EQ(result->Height, 180);
  EXPECT_EQ(result->SourceWidth, 1280);
  EXPECT_EQ(result->SourceHeight, 720);
  EXPECT_EQ(result->Pitch, 1280);
  ASSERT_EQ(result->Data.size(), 1280u * 180u);
  // A grey picture stays grey when scaled.
  const uint8_t* middle = result->Data.data() + 1280 * 90 + 4 * 160;
  for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(middle[channel], 214, 6) << channel;
}

TEST(PreviewSourceIdentity, FollowsTheFileNotItsName) {
  ScratchDir dir;
  const std::string name = (dir / "Clip.mp4").string();
  std::ofstream(name) << "one";
  const std::string identity = SourceIdentity(name);
  EXPECT_EQ(identity.rfind(name + "|", 0), 0u) << identity;
  EXPECT_EQ(SourceIdentity((dir.Path() / "." / "Clip.mp4").string()), identity);
  std::filesystem::create_directories(dir / "sub");
  EXPECT_EQ(SourceIdentity((dir.Path() / "sub" / ".." / "Clip.mp4").string()), identity);
  EXPECT_NE(SourceIdentity((dir / "clip.mp4").string()), identity);  // letter case names another file
  std::ofstream(name) << "longer";
  EXPECT_NE(SourceIdentity(name), identity);  // replaced in place
  EXPECT_EQ(SourceIdentity((dir / "gone.mp4").string()), (dir / "gone.mp4").string());
}

}  // namespace
