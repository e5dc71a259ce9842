// The player's requests carried out by its worker, on real clips with the
// dummy audio driver (or a device the test drives). Labelled threaded: these
// run once more under ThreadSanitizer.
// ctest-file-labels: threaded
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "tests/common/Fixtures.h"
#include "tests/playback/FakeAudioDevice.h"
#include "tests/playback/PlaybackFixtures.h"
#include "tests/playback/PlayerTestSupport.h"

namespace {
using namespace crn::test;
using std::chrono::milliseconds;

int64_t Ms(double ASec) { return static_cast<int64_t>(std::nearbyint(ASec * 1000)); }

TEST_F(PlayerTest, SingleStepsShowTheFrameOnScreen) {
  Make();
  const std::string file = VideoOnly2s().string();
  Player->OpenEvent(file, 0, 2000, 2000, 0, 0, -1);
  struct Step {
    const char* what;
    std::function<void()> command;
    int64_t shown;
    int64_t current;
  } steps[] = {
      {"plain step between pictures", [&] { Player->Seek(1020, false); }, 1000, 1020},
      {"plain step on a picture", [&] { Player->Seek(1000, false); }, 1000, 1000},
      {"forward", [&] { Player->StepForward(); }, 1040, 1040},
      {"forward again", [&] { Player->StepForward(); }, 1080, 1080},
      {"backward", [&] { Player->StepBack(); }, 1040, 1040},
      {"last picture", [&] { Player->Seek(1990, false); }, 1960, 1990},
      {"forward past the last picture", [&] { Player->StepForward(); }, 1960, 1960},
      {"first picture", [&] { Player->Seek(0, false); }, 0, 0},
      {"backward at the clip start", [&] { Player->StepBack(); }, 0, 0},
  };
  for (const auto& step : steps) {
    Record.States.clear();
    Record.Frames.clear();
    step.command();
    ASSERT_TRUE(RunUntilSettled()) << step.what;
    ASSERT_EQ(Record.Last(), epsPaused) << step.what;
    EXPECT_EQ(Record.States.back().Message, "step");
    ASSERT_EQ(Record.Frames.size(), 1u) << step.what;
    EXPECT_EQ(Ms(Record.Frames[0].Pts), step.shown) << step.what;
    EXPECT_EQ(Player->CurrentMs(), step.current) << step.what;
    EXPECT_EQ(Record.Frames[0].Generation, Player->Generation());
  }
  EXPECT_EQ(Player->AudioState(), vasNoTrack);
}

TEST_F(PlayerTest, ABackwardStepAtAnEventsStartKeepsThePictureBeforeIt) {
  Make();
  Player->OpenEvent(VideoOnly2s().string(), 1100, 1500, 2000, 0, 0, -1);
  Player->Seek(1100, false);
  ASSERT_TRUE(RunUntilSettled());
  ASSERT_EQ(Record.Frames.size(), 1u);
  EXPECT_EQ(Ms(Record.Frames[0].Pts), 1080);  // on screen at the clip start
  Record.States.clear();
  Player->StepBack();
  ASSERT_TRUE(RunUntilSettled());
  ASSERT_EQ(Record.Frames.size(), 2u);
  EXPECT_EQ(Ms(Record.Frames[1].Pts), 1080);  // the last picture at most 120 ms before the start
  EXPECT_EQ(Player->CurrentMs(), 1100);       // clamped to the clip
}

TEST_F(PlayerTest, OpenSourceShowsTheFirstPictureAndLearnsTheEnd) {
  Make();
  Player->OpenSource(VideoOnly2s().string(), 0);
  EXPECT_EQ(Player->ClipEndMs(), TCRNEventPreviewPlayer::kNoLimitMs);
  ASSERT_TRUE(RunUntilSettled());
  ASSERT_EQ(Record.Frames.size(), 1u);
  EXPECT_EQ(Ms(Record.Frames[0].Pts), 0);
  EXPECT_EQ(Player->ClipEndMs(), 2000);
  EXPECT_EQ(Record.Frames[0].ClipEnd, 2000);
}

// A video whose clock starts 1.5 s in: the whole source spans its own 10 s,
// from its first picture; opened again, the span is known at once.
TEST_F(PlayerTest, OpenSourceSpansAVideoWhoseClockStartsLate) {
  Make();
  const std::string file = OffsetMp4().string();
  Player->OpenSource(file, 10000);
  ASSERT_TRUE(RunUntilSettled());
  ASSERT_EQ(Record.Frames.size(), 1u);
  EXPECT_EQ(Ms(Record.Frames[0].Pts), 1500);
  EXPECT_EQ(Record.Frames[0].ClipStart, 1500);
  EXPECT_EQ(Record.Frames[0].ClipEnd, 11500);
  EXPECT_EQ(Player->ClipStartMs(), 1500);
  EXPECT_EQ(Player->CurrentMs(), 1500);

  Record.States.clear();
  Player->OpenSource(file, 10000);
  EXPECT_EQ(Player->ClipStartMs(), 1500);
  EXPECT_EQ(Player->ClipEndMs(), 11500);
  ASSERT_TRUE(RunUntilSettled());
  Record.States.clear();
  Record.Frames.clear();
  Player->Seek(6500, false);
  ASSERT_TRUE(RunUntilSettled());
  ASSERT_EQ(Record.Frames.size(), 1u);
  EXPECT_EQ(Ms(Record.Frames[0].Pts), 6500);
}

// The picture the window is handed is the one at the position asked for,
// read from its pixels: at the source's start, at the middle, either side
// of a key frame, near the end and at an event's start, on MPEG-TS with and
// without a recorder's clock, on a cut that starts mid-capture, and on the
// MP4 of the same pictures. Playing an event starts on its first picture,
// not on the key frame after it.
TEST_F(PlayerTest, ThePictureShownIsTheOneAtThePosition) {
  Make();
  for (const auto& file : {CountedTsLateClock(), CountedTs(), CountedCutTs(), CountedMp4()}) {
    ASSERT_FALSE(file.empty());
    SCOPED_TRACE(file.filename().string());
    const std::vector<Picture> pictures = PicturesFromTheStart(file);
    ASSERT_FALSE(pictures.empty());
    const int64_t start = pictures.front().ms;
    auto expectShown = [&](const TPlayerRecord::Frame& AFrame, int64_t AAt, const std::string& AWhat) {
      const Picture expected = OnScreenAt(pictures, AAt);
      EXPECT_EQ(PictureNumber(AFrame.Data.data(), AFrame.Pitch, AFrame.Height), expected.number) << AWhat;
      EXPECT_EQ(Ms(AFrame.Pts), expected.ms) << AWhat;
    };

    Record.States.clear();
    Record.Frames.clear();
    Player->OpenSource(file.string(), 0);
    ASSERT_TRUE(RunUntilSettled());
    ASSERT_EQ(Record.Frames.size(), 1u);
    expectShown(Record.Frames[0], start, "at 00:00");
    EXPECT_EQ(Player->ClipStartMs(), start);

    // Each request reads with a reader of its own: near the end its seek
    // lands in the last group and meets the end before any key frame.
    const int64_t middle = start + (Player->ClipEndMs() - start) / 2;
    for (int64_t at : {middle, start + 1520, start + 5080, start + 5160, Player->ClipEndMs() - 30}) {
      Record.States.clear();
      Record.Frames.clear();
      Player->Seek(at, false);
      ASSERT_TRUE(RunUntilSettled()) << at;
      ASSERT_EQ(Record.Frames.size(), 1u) << at;
      expectShown(Record.Frames[0], at, "at " + std::to_string(at));
      EXPECT_EQ(Player->CurrentMs(), at);
    }

    // An event from 1.52 s to 5.92 s, played: its first picture comes at
    // once, at most 120 ms before the event's start.
    const int64_t eventStart = start + 1520;
    Record.States.clear();
    Record.Frames.clear();
    Player->OpenEvent(file.string(), eventStart, start + 5920, 0, 0, 0, -1);
    Player->Play();
    ASSERT_TRUE(RunUntil([&] { return !Record.Frames.empty() || Record.Has(epsFailed); }));
    ASSERT_FALSE(Record.Frames.empty());
    const TPlayerRecord::Frame& first = Record.Frames[0];
    EXPECT_LE(Ms(first.Pts), eventStart);
    EXPECT_GE(Ms(first.Pts), eventStart - 120);
    expectShown(first, Ms(first.Pts), "the event's first picture");
    Player->Stop();
  }
}

// The window's bound reaches the pictures of the next request: a source
// larger than the bound comes scaled down, its own size told beside it.
TEST_F(PlayerTest, PicturesOfALargeSourceComeScaledIntoTheBound) {
  Make();
  Player->SetPictureBound({80, 80});
  Player->OpenSource(VideoOnly2s().string(), 0);
  ASSERT_TRUE(RunUntilSettled());
  ASSERT_EQ(Record.Frames.size(), 1u);
  EXPECT_EQ(Record.Frames[0].Width, 80);  // 160 x 120 fitted into 80 x 80
}

// A FIFO put where the source was: the worker neither blocks in open(2)
// nor stays stuck; the request fails, later requests run, and the player
// goes away at once.
TEST_F(PlayerTest, AFifoInPlaceOfTheSourceFailsAndTheWorkerGoesOn) {
  ScratchDir dir;
  const std::string fifo = (dir / "clip.mp4").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Make();
  Player->OpenSource(fifo, 2000);
  ASSERT_TRUE(RunUntilSettled());
  EXPECT_EQ(Record.Last(), epsFailed);
  EXPECT_EQ(Record.States.back().Message, TCRNPlaybackReader::kVideoFailedText);

  Record.States.clear();
  Player->OpenSource(VideoOnly2s().string(), 0);
  ASSERT_TRUE(RunUntilSettled());
  EXPECT_EQ(Record.Last(), epsPaused);
  ASSERT_FALSE(Record.Frames.empty());
  Player.reset();
}

// A source without a known duration keeps an unknown end for its whole
// preview, and still shows its pictures.
TEST_F(PlayerTest, ASourceWithoutADurationKeepsAnUnknownEnd) {
  const auto clip = VideoFixture("raw-h264-1s.h264",
                                 "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -c:v libx264 -preset ultrafast "
                                 "-pix_fmt yuv420p -f h264");
  ASSERT_FALSE(clip.empty());
  Make();
  Player->OpenSource(clip.string(), 0);
  ASSERT_TRUE(RunUntilSettled());
  ASSERT_EQ(Record.Last(), epsPaused) << Record.States.back().Message;
  ASSERT_EQ(Record.Frames.size(), 1u);
  EXPECT_EQ(Player->ClipEndMs(), TCRNEventPreviewPlayer::kNoLimitMs);
  EXPECT_EQ(Record.Frames[0].ClipEnd, TCRNEventPreviewPlayer::kNoLimitMs);
}

// Plays the whole clip; returns whether it ended, and checks that the
// position the window polls only moves forward and never faster than time.
void PlayToEnd(PlayerTest& ATest, TCRNEventPreviewPlayer& APlayer, crn::RunLoopDispatcher& ADispatcher,
               TPlayerRecord& ARecord) {
  // The position polled by the window never goes back, and never runs
  // ahead of the time since Play (a jump when the clock changes hands would).
  const auto played = std::chrono::steady_clock::now();
  const int64_t start = APlayer.CurrentMs();
  APlayer.Play();
  int64_t lastPosition = start;
  const bool ended = ADispatcher.RunUntil(
      [&] {
        const int64_t position = APlayer.CurrentMs();
        const double wall =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - played).count();
        EXPECT_GE(position, lastPosition);
        EXPECT_LE(position - start, wall + 100) << "the clock jumped at " << lastPosition;
        lastPosition = position;
        return ARecord.Last() == epsEnded || ARecord.Last() == epsFailed;
      },
      std::chrono::seconds(60));
  (void)ATest;
  ASSERT_TRUE(ended);
  ASSERT_EQ(ARecord.Last(), epsEnded);
  // Loading, playing, ended; a state already replaced when the main thread
  // gets to it is dropped, so a busy main thread may miss the first two.
  std::string order;
  for (const auto& state : ARecord.States) {
    order += PreviewStateText(state.Value) + " ";
    if (state.Value == epsLoading) {
      EXPECT_EQ(state.Message, "Loading video frame...");
    }
  }
  EXPECT_TRUE(order == "loading playing ended " || order == "playing ended " || order == "loading ended " ||
              order == "ended ")
      << order;
  ASSERT_FALSE(ARecord.Frames.empty());
  for (size_t i = 1; i < ARecord.Frames.size(); ++i) EXPECT_GT(ARecord.Frames[i].Pts, ARecord.Frames[i - 1].Pts);
  EXPECT_EQ(Ms(ARecord.Frames.back().Pts), 1960);
}

// Sound was played, without a notice: on a machine so loaded that the audio
// thread misses its callbacks for a while, the sound comes back once it runs.
void ExpectSoundReady(TCRNEventPreviewPlayer& APlayer) {
  EXPECT_EQ(APlayer.AudioState(), vasReady);
  EXPECT_EQ(APlayer.AudioNotice(), "");
}

TEST_F(PlayerTest, PlaysAClipWithSoundToItsEnd) {
  Make();
  Player->OpenEvent(AvClip2s().string(), 0, 2000, 2000, 0, 0, -1);
  PlayToEnd(*this, *Player, Dispatcher, Record);
  ExpectSoundReady(*Player);
  EXPECT_EQ(Player->SelectedAudioStream(), 1);
  ASSERT_EQ(Player->AudioTracks().size(), 1u);
}

TEST_F(PlayerTest, PlaysWithoutSoundOnTheWallClock) {
  Make();
  Player->OpenEvent(VideoOnly2s().string(), 0, 2000, 2000, 0, 0, -1);
  PlayToEnd(*this, *Player, Dispatcher, Record);
  EXPECT_EQ(Player->AudioState(), vasNoTrack);
  EXPECT_FALSE(Player->AudioClockActive());
}

TEST_F(PlayerTest, SoundShorterThanThePictureHandsOverToTheWallClock) {
  Make();
  Player->OpenEvent(ShortAudio2s().string(), 0, 2000, 2000, 0, 0, -1);
  PlayToEnd(*this, *Player, Dispatcher, Record);
  ExpectSoundReady(*Player);  // no notice for sound that simply ends
}

TEST_F(PlayerTest, ADisabledSoundTrackPlaysSilently) {
  Make();
  Player->ConfigureAudio(false, 100, false, "", "");
  Player->OpenEvent(AvClip2s().string(), 0, 2000, 2000, 0, 0, -1);
  PlayToEnd(*this, *Player, Dispatcher, Record);
  EXPECT_EQ(Player->AudioState(), vasDisabled);
}

TEST_F(PlayerTest, AnEventPastTheRealEndShowsTheLastPictures) {
  Make();
  // The event lies beyond the file's 2 s; the position is clamped with the end.
  Player->OpenEvent(VideoOnly2s().string(), 1800, 2600, 0, 0, 400, 2500);
  Player->Play();
  ASSERT_TRUE(RunUntil([&] { return Record.Last() == epsEnded || Record.Last() == epsFailed; }));
  EXPECT_EQ(Record.Last(), epsEnded);
  ASSERT_FALSE(Record.Frames.empty());
  EXPECT_GE(Ms(Record.Frames.back().Pts), 1880);
  EXPECT_EQ(Player->ClipEndMs(), 2000);
}

TEST_F(PlayerTest, AMissingFileFails) {
  Make();
  Player->OpenEvent("/nonexistent/clip.mp4", 0, 2000, 0, 0, 0, -1);
  Player->Play();
  ASSERT_TRUE(RunUntilSettled());
  EXPECT_EQ(Record.Last(), epsFailed);
  EXPECT_EQ(Record.States.back().Message, "Source video file is missing.");
  ASSERT_TRUE(RunUntil([&] { return Record.AudioChanges > 0; }));
  EXPECT_EQ(Player->AudioState(), vasUnavailable);
  EXPECT_EQ(Player->AudioNotice(), "Source video file is missing.");
}

TEST_F(PlayerTest, AFileWithoutVideoFails) {
  Make();
  Player->OpenEvent(AudioOnlyM4a().string(), 0, 1000, 0, 0, 0, -1);
  Player->Play();
  ASSERT_TRUE(RunUntilSettled());
  EXPECT_EQ(Record.Last(), epsFailed);
  EXPECT_EQ(Record.States.back().Message, "Could not open source video.");
}

TEST_F(PlayerTest, AnUndecodableTrackPlaysThePictureWithANotice) {
  Make();
  Player->OpenEvent(UndecodableAudioMov().string(), 0, 1000, 1000, 0, 0, -1);
  Player->Play();
  ASSERT_TRUE(RunUntil([&] { return Record.Last() == epsEnded || Record.Last() == epsFailed; }));
  EXPECT_EQ(Record.Last(), epsEnded);
  EXPECT_EQ(Player->AudioState(), vasUnavailable);
  EXPECT_EQ(Player->AudioNotice(), "The selected audio track cannot be decoded. Choose another track or Automatic.");
}

TEST_F(PlayerTest, SoundThatFailsToDecodePartwayLeavesThePictureWithANotice) {
  Make();
  Player->OpenEvent(CorruptAudioTs().string(), 0, 3000, 0, 0, 0, -1);
  Player->Play();
  ASSERT_TRUE(RunUntil([&] { return Record.Last() == epsEnded || Record.Last() == epsFailed; }));
  EXPECT_EQ(Record.Last(), epsEnded);
  EXPECT_EQ(Player->AudioState(), vasUnavailable);
  EXPECT_EQ(Player->AudioNotice(), "The audio track could not be decoded. Video playback remains available.");
  EXPECT_FALSE(Player->AudioClockActive());
}

TEST_F(PlayerTest, NothingOfASupersededRequestArrives) {
  Make();
  Player->OpenEvent(AvClip2s().string(), 0, 2000, 2000, 0, 0, -1);
  Player->Play();
  Player->Seek(1500, false);
  // The worker ended the played request before it began the seek, and the
  // main thread runs what it is handed in order: whatever the played
  // request queued came before the seek's paused state.
  ASSERT_TRUE(RunUntilSettled());
  ASSERT_EQ(Record.Frames.size(), 1u);
  EXPECT_EQ(Ms(Record.Frames[0].Pts), 1480);
  EXPECT_EQ(Record.Frames[0].Generation, Player->Generation());
  for (const auto& state : Record.States) EXPECT_NE(state.Value, epsPlaying);
}

TEST_F(PlayerTest, PauseRaisesPausedAtOnceAndPlayingNeverFollows) {
  Make(CountedDevice);
  // A paused request opens its sound, closes it and holds: once it has
  // closed, everything it will ever say has been queued.
  auto untilHeld = [&](int AOpens) {
    return RunUntil([&] { return CountedDevice.Opens >= AOpens && CountedDevice.OpenDevices == 0; });
  };
  Player->OpenEvent(AvClip2s().string(), 0, 2000, 2000, 0, 0, -1);
  Player->Play();
  // Paused before the worker has even started the sound.
  Player->Pause();
  ASSERT_FALSE(Record.States.empty());
  EXPECT_EQ(Record.States.back().Value, epsPaused);
  EXPECT_EQ(Record.States.back().Message, "");
  const int64_t position = Player->CurrentMs();
  ASSERT_TRUE(untilHeld(1));
  Dispatcher.ProcessPending();
  EXPECT_FALSE(Record.Has(epsPlaying));
  EXPECT_EQ(Player->State(), epsPaused);
  EXPECT_EQ(Player->CurrentMs(), position);

  // Paused while playing: the position stays where it was heard.
  Record.States.clear();
  Player->Play();
  ASSERT_TRUE(RunUntil([&] { return Record.Has(epsPlaying) && Player->CurrentMs() > 300; }));
  const int opened = CountedDevice.Opens;
  Player->Pause();
  const int64_t paused = Player->CurrentMs();
  ASSERT_TRUE(untilHeld(opened));
  Dispatcher.ProcessPending();
  EXPECT_EQ(Player->CurrentMs(), paused);
  EXPECT_EQ(Record.Last(), epsPaused);

  // Play continues from there.
  Record.Frames.clear();
  Player->Play();
  ASSERT_TRUE(RunUntil([&] { return !Record.Frames.empty(); }));
  EXPECT_GE(Ms(Record.Frames[0].Pts), paused - 120);
}

TEST_F(PlayerTest, ABlockedMainThreadGetsOnlyTheNewestPicture) {
  Make();
  Player->OpenEvent(VideoOnly2s().string(), 0, 2000, 2000, 0, 0, -1);
  Player->Play();
  // The main thread does not run its loop while the worker presents pictures.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Player->CurrentMs() < 800 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_GE(Player->CurrentMs(), 800);
  // Everything queued while the main thread was blocked runs before this
  // marker; a picture the worker hands over once the main thread runs again
  // queues behind it.
  size_t whileBlocked = 0;
  Dispatcher.Queue([&] { whileBlocked = Record.Frames.size(); });
  Dispatcher.ProcessPending();
  ASSERT_EQ(whileBlocked, 1u);
  EXPECT_GE(Ms(Record.Frames[0].Pts), 600);
}

TEST_F(PlayerTest, DestructionWhileDecodingDeliversNothingMore) {
  Make();
  Player->OpenEvent(AvClip2s().string(), 0, 2000, 2000, 0, 0, -1);
  Player->Play();
  ASSERT_TRUE(RunUntil([&] { return !Record.Frames.empty(); }));
  const size_t frames = Record.Frames.size();
  const size_t states = Record.States.size();
  // The worker queues more while the main thread does not look.
  const int64_t queued = Queued.Queued();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Queued.Queued() == queued && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(1));
  ASSERT_GT(Queued.Queued(), queued);
  Player.reset();
  Dispatcher.ProcessPending();
  EXPECT_EQ(Record.Frames.size(), frames);
  EXPECT_EQ(Record.States.size(), states);
}

TEST_F(PlayerTest, TrackChoiceIsRememberedPerSource) {
  Make();
  const std::string tracks = TwoTracksMkv().string();
  const std::string other = AvClip2s().string();
  Player->OpenEvent(tracks, 0, 1000, 1000, 0, 0, -1);
  Player->SelectAudioTrack(1);  // before the worker knows the file: filed when it opens it
  ASSERT_TRUE(RunUntilSettled());
  ASSERT_TRUE(RunUntil([&] { return Player->SelectedAudioStream() == 1; }));
  EXPECT_EQ(Player->ExplicitAudioStream(), 1);

  Record.States.clear();
  Player->OpenEvent(other, 0, 2000, 2000, 0, 0, -1);
  EXPECT_EQ(Player->ExplicitAudioStream(), -1);
  Player->Seek(0, false);
  ASSERT_TRUE(RunUntilSettled());

  Record.States.clear();
  Player->OpenEvent(tracks, 0, 1000, 1000, 0, 0, -1);
  EXPECT_EQ(Player->ExplicitAudioStream(), -1);
  Player->Seek(0, false);
  ASSERT_TRUE(RunUntilSettled());
  ASSERT_TRUE(RunUntil([&] { return Player->SelectedAudioStream() == 1; }));
  EXPECT_EQ(Player->ExplicitAudioStream(), 1);
  EXPECT_EQ(Player->AudioState(), vasReady);

  Record.States.clear();
  Player->SelectAudioTrack(-5);  // automatic: the default-flagged second track
  EXPECT_EQ(Player->ExplicitAudioStream(), -1);
  ASSERT_TRUE(RunUntilSettled());
  ASSERT_TRUE(RunUntil([&] { return Player->SelectedAudioStream() == 2; }));
}

TEST_F(PlayerTest, AudioSettingsRestartOnlyWhenTheyMustAndKeepTheMode) {
  Make();
  Player->OpenEvent(AvClip2s().string(), 0, 2000, 2000, 0, 0, -1);
  Player->Seek(500, false);
  ASSERT_TRUE(RunUntilSettled());
  const int64_t generation = Player->Generation();
  Player->ConfigureAudio(true, 40, true, "", "");  // volume and mute alone
  EXPECT_EQ(Player->Generation(), generation);

  Record.States.clear();
  Player->ConfigureAudio(true, 40, true, "Some Device", "");  // paused: a single step again
  EXPECT_EQ(Player->Generation(), generation + 1);
  ASSERT_TRUE(RunUntilSettled());
  EXPECT_EQ(Record.Last(), epsPaused);
  EXPECT_EQ(Record.States.back().Message, "step");
  EXPECT_EQ(Player->CurrentMs(), 500);

  Record.States.clear();
  Player->Play();
  ASSERT_TRUE(RunUntil([&] { return Record.Has(epsPlaying); }));
  Record.States.clear();
  Player->ConfigureAudio(true, 40, true, "", "");  // playing: it plays on
  ASSERT_TRUE(RunUntil([&] { return Record.Has(epsPlaying) || Record.Has(epsEnded); }));
  EXPECT_FALSE(Record.Has(epsPaused));
}

TEST_F(PlayerTest, AMissingPreferredDeviceFallsBackWithANotice) {
  Make(FakeDevice);  // calls back only when pulled: never, here
  Player->ConfigureAudio(true, 100, false, "Headphones", "");
  Player->OpenEvent(AvClip2s().string(), 0, 2000, 2000, 0, 0, -1);
  Player->Play();
  ASSERT_TRUE(RunUntil([&] { return Player->AudioState() == vasReady; }));
  EXPECT_EQ(Player->AudioNotice(), "The preferred audio device is unavailable. Using System default.");
  Player->Stop();
}

// A device that stops calling back has stalled, not gone: the pictures go
// on by the wall clock and no notice is raised.
TEST_F(PlayerTest, ASoundDeviceThatNeverCallsBackLetsThePicturesRunToTheEnd) {
  Make(FakeDevice);  // calls back only when pulled: never, here
  Player->OpenEvent(AvClip2s().string(), 0, 2000, 2000, 0, 0, -1);
  Player->Play();
  ASSERT_TRUE(RunUntil([&] { return Record.Has(epsPlaying); }));
  FakeDevice.AdvanceMs(TCRNSDLAudioOutput::kStallMs + 1);
  ASSERT_TRUE(RunUntil([&] { return Record.Last() == epsEnded || Record.Last() == epsFailed; }));
  EXPECT_EQ(Record.Last(), epsEnded);
  EXPECT_EQ(Player->AudioState(), vasReady);
  EXPECT_EQ(Player->AudioNotice(), "");
  EXPECT_EQ(Ms(Record.Frames.back().Pts), 1960);
}

// The device calls back in step with its counter; after a stall it calls
// back again, and it is opened afresh where the pictures have got to.
TEST_F(PlayerTest, ASoundDeviceThatCallsBackAgainAfterAStallIsHeardAgain) {
  Make(FakeDevice);
  Player->OpenEvent(AvClip30s().string(), 0, 30000, 30000, 0, 0, -1);
  Player->Play();
  ASSERT_TRUE(RunUntil([&] { return Record.Has(epsPlaying); }));
  const auto play = [&](int AMs) {
    for (int i = 0; i < AMs / 10; ++i) {
      FakeDevice.Pull(480, 2);
      FakeDevice.AdvanceMs(10);
    }
  };
  play(100);
  EXPECT_TRUE(Player->AudioClockActive());
  const int opens = FakeDevice.Opens;

  FakeDevice.AdvanceMs(TCRNSDLAudioOutput::kStallMs + 1);
  ASSERT_TRUE(RunUntil([&] { return !Player->AudioClockActive(); }));
  const int64_t stalledAt = Player->CurrentMs();
  ASSERT_TRUE(RunUntil([&] { return Player->CurrentMs() >= stalledAt + 100; })) << "the pictures go on";

  FakeDevice.Pull(480, 2);
  ASSERT_TRUE(RunUntil([&] { return Player->AudioClockActive(); }));
  EXPECT_EQ(FakeDevice.Opens.load(), opens + 1);
  EXPECT_EQ(FakeDevice.OpenDevices.load(), 1);
  EXPECT_EQ(Player->AudioState(), vasReady);
  EXPECT_EQ(Player->AudioNotice(), "");
  // The clock starts again where the pictures were and follows the device.
  const int64_t resumedAt = Player->CurrentMs();
  EXPECT_GE(resumedAt, stalledAt + 100);
  play(200);
  EXPECT_EQ(Player->CurrentMs(), resumedAt + 200);
  EXPECT_EQ(Player->State(), epsPlaying);
  Player->Stop();
}

// Only a device that is gone ends the sound; the pictures go on.
TEST_F(PlayerTest, ASoundDeviceThatIsGoneEndsTheSoundWithANotice) {
  struct Case {
    const char* what;
    std::function<void(TFakeAudioDevice&)> lose;
  } cases[] = {
      {"reported stopped", [](TFakeAudioDevice& ADevice) { ADevice.Status = SDL_AUDIO_STOPPED; }},
      {"not there when it calls back after a stall",
       [&](TFakeAudioDevice& ADevice) {
         ADevice.AdvanceMs(TCRNSDLAudioOutput::kStallMs + 1);
         ASSERT_TRUE(RunUntil([&] { return !Player->AudioClockActive(); }));
         ADevice.DefaultWorks = false;
         ADevice.Pull(480, 2);
       }},
  };
  for (const auto& c : cases) {
    TFakeAudioDevice device;
    Record = TPlayerRecord();
    Make(device);
    Player->OpenEvent(AvClip2s().string(), 0, 2000, 2000, 0, 0, -1);
    Player->Play();
    ASSERT_TRUE(RunUntil([&] { return Record.Has(epsPlaying); })) << c.what;
    c.lose(device);
    ASSERT_TRUE(RunUntil([&] { return Record.Last() == epsEnded || Record.Last() == epsFailed; })) << c.what;
    EXPECT_EQ(Record.Last(), epsEnded) << c.what;
    EXPECT_EQ(Player->AudioState(), vasUnavailable) << c.what;
    EXPECT_EQ(Player->AudioNotice(), "Audio output is unavailable. Video playback remains available.") << c.what;
    EXPECT_EQ(Ms(Record.Frames.back().Pts), 1960) << c.what;
    Player.reset();  // before its device
  }
}

}  // namespace
