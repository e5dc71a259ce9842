#include "playback/CRNSDLAudioOutput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "tests/playback/FakeAudioDevice.h"

namespace {

constexpr int64_t kGeneration = 5;

// Interleaved stereo whose left sample names its frame and right sample is its negative.
std::vector<float> Ramp(int AFrames, float AFirst = 1.0f) {
  std::vector<float> data(static_cast<size_t>(AFrames) * 2);
  for (int i = 0; i < AFrames; ++i) {
    data[static_cast<size_t>(i) * 2] = (AFirst + static_cast<float>(i)) / 100000.0f;
    data[static_cast<size_t>(i) * 2 + 1] = -(AFirst + static_cast<float>(i)) / 100000.0f;
  }
  return data;
}

float Named(int AFrame) { return (1.0f + static_cast<float>(AFrame)) / 100000.0f; }

class AudioOutputTest : public ::testing::Test {
 protected:
  // A running output for the clip 1000..3000 ms.
  void OpenRunning(int64_t AStartMs = 1000, int64_t AEndMs = 3000) {
    Output.AllowGeneration(kGeneration);
    std::string notice;
    ASSERT_TRUE(Output.Open("", kGeneration, AStartMs, AEndMs, notice));
    EXPECT_EQ(notice, "");
    Output.SetPaused(false);
    Output.Start();
  }
  TFakeAudioDevice Device;
  TCRNSDLAudioOutput Output{Device};
};

TEST(AudioOutputFrames, FramesForMilliseconds) {
  struct Case {
    int64_t ms, rate, frames;
  } cases[] = {
      {-5, 48000, 0},
      {1500, 48000, 72000},
      {0, 48000, 0},
      {999, 44100, 44055},
      {INT64_MAX / 10, 48000, 4'611'686'018'427'387'903LL},
  };
  for (const auto& c : cases) EXPECT_EQ(TCRNSDLAudioOutput::FramesForMs(c.ms, c.rate), c.frames) << c.ms;
}

TEST_F(AudioOutputTest, OpenChoosesTheDeviceAndExplainsFallbacks) {
  std::string notice;
  Device.Names = {"Speakers"};
  Output.AllowGeneration(1);
  EXPECT_TRUE(Output.Open("Speakers", 1, 0, 1000, notice));
  EXPECT_EQ(notice, "");
  EXPECT_EQ(Device.OpenedName, "Speakers");

  EXPECT_TRUE(Output.Open("Headphones", 1, 0, 1000, notice));
  EXPECT_EQ(notice, "The preferred audio device is unavailable. Using System default.");
  EXPECT_EQ(Device.OpenedName, "");
  EXPECT_TRUE(Output.Available(1));

  Device.DefaultWorks = false;
  EXPECT_FALSE(Output.Open("Headphones", 1, 0, 1000, notice));
  EXPECT_EQ(notice, "Audio output is unavailable. Video playback remains available.");
  EXPECT_FALSE(Output.Available(1));
  EXPECT_EQ(Device.OpenDevices.load(), 0);
  EXPECT_EQ(Device.Inits.load(), Device.Quits.load());  // every start paired with a stop

  Device.DefaultWorks = true;
  Device.Format = AUDIO_S16LSB;  // a format change is never accepted
  EXPECT_FALSE(Output.Open("", 1, 0, 1000, notice));
  EXPECT_EQ(notice, "Audio output is unavailable. Video playback remains available.");

  Device.Format = 0;
  Device.InitWorks = false;
  EXPECT_FALSE(Output.Open("", 1, 0, 1000, notice));
  EXPECT_EQ(notice, "Audio output is unavailable. Video playback remains available.");
  EXPECT_EQ(Device.Inits.load(), Device.Quits.load());
}

TEST_F(AudioOutputTest, AOneChannelDeviceAtAnotherRateIsFollowed) {
  Device.ChannelCount = 1;
  Device.Frequency = 32000;
  OpenRunning();
  EXPECT_EQ(Output.Channels(), 1);
  EXPECT_EQ(Output.SampleRate(), 32000);
  EXPECT_EQ(Output.DrainDelayMs(), 68);
  std::vector<float> mono(3200, 0.25f);  // 100 ms
  int32_t offset = 0;
  EXPECT_TRUE(Output.WritePCM(mono, 1.0, offset, kGeneration));
  EXPECT_DOUBLE_EQ(Output.BufferedMs(), 100.0);
  auto out = Device.Pull(512, 1);
  EXPECT_FLOAT_EQ(out[0], 0.25f);
  EXPECT_FLOAT_EQ(out[511], 0.25f);
}

TEST_F(AudioOutputTest, DrainDelayFollowsTheRate) {
  for (auto [rate, delay] : {std::pair{48000, 52}, {32000, 68}, {8000, 212}, {1000, 300}, {384000, 24}}) {
    Device.Frequency = rate;
    OpenRunning();
    EXPECT_EQ(Output.DrainDelayMs(), delay) << rate;
  }
}

TEST_F(AudioOutputTest, ClockAnswersOnlyTheOpenGenerationAndFreezesWhilePaused) {
  Output.AllowGeneration(kGeneration);
  std::string notice;
  EXPECT_EQ(Output.ClockMs(kGeneration), -1);
  ASSERT_TRUE(Output.Open("", kGeneration, 1000, 3000, notice));
  EXPECT_EQ(Output.ClockMs(kGeneration), 1000);
  EXPECT_EQ(Output.ClockMs(kGeneration + 1), -1);
  EXPECT_EQ(Output.ClockMs(0), -1);

  Output.SetPaused(false);
  Output.Start();
  int32_t offset = 0;
  ASSERT_TRUE(Output.WritePCM(Ramp(4800), 1.0, offset, kGeneration));
  Device.Pull(480, 2);  // 10 ms handed over
  Device.AdvanceMs(5);
  EXPECT_DOUBLE_EQ(Output.ClockMs(kGeneration), 1005);
  Output.SetPaused(true);
  Device.AdvanceMs(50);
  Device.Pull(480, 2);  // silence while paused: nothing moves
  EXPECT_DOUBLE_EQ(Output.ClockMs(kGeneration), 1005);
  EXPECT_DOUBLE_EQ(Output.BufferedMs(), 90);
  Output.SetPaused(false);
  Device.AdvanceMs(50);
  EXPECT_DOUBLE_EQ(Output.ClockMs(kGeneration), 1010);  // never ahead of what the device took

  Output.AllowGeneration(kGeneration + 1);
  EXPECT_EQ(Output.ClockMs(kGeneration), -1);
  auto out = Device.Pull(480, 2);
  EXPECT_EQ(out, std::vector<float>(960, 0.0f));
  EXPECT_DOUBLE_EQ(Output.BufferedMs(), 90);  // a stale callback does not read
}

TEST_F(AudioOutputTest, ClockNeverGoesBackwards) {
  OpenRunning();
  std::vector<float> block(96000, 0.1f);
  int32_t offset = 0;
  double last = 0;
  // Callbacks of uneven sizes at uneven times, with the clock read in between.
  const int pulls[] = {512, 64, 512, 1024, 0, 256, 512, 128, 512, 512};
  const int advances[] = {3, 15, 1, 9, 30, 2, 11, 0, 25, 4};
  for (int i = 0; i < 10; ++i) {
    Output.WritePCM(block, 1.0, offset, kGeneration);
    Device.Pull(pulls[i], 2);
    for (int k = 0; k < 3; ++k) {
      Device.AdvanceMs(advances[i]);
      double clock = Output.ClockMs(kGeneration);
      EXPECT_GE(clock, last) << i;
      last = clock;
    }
  }
}

TEST_F(AudioOutputTest, BlocksArePlacedOnTheTimeline) {
  OpenRunning();
  int32_t offset = 0;
  // 200 ms starting 100 ms before the base: the first 100 ms are skipped.
  EXPECT_TRUE(Output.WritePCM(Ramp(9600), 0.9, offset, kGeneration));
  EXPECT_EQ(offset, 9600);
  EXPECT_DOUBLE_EQ(Output.QueuedEndMs(), 1100);
  // Overlapping what was written: only the part past the written end lands.
  offset = 0;
  EXPECT_TRUE(Output.WritePCM(Ramp(4800, 5000.0f), 1.05, offset, kGeneration));
  EXPECT_DOUBLE_EQ(Output.QueuedEndMs(), 1150);
  // 50 ms after the written end: 50 ms of silence first.
  offset = 0;
  EXPECT_TRUE(Output.WritePCM(Ramp(480, 9000.0f), 1.2, offset, kGeneration));
  EXPECT_DOUBLE_EQ(Output.QueuedEndMs(), 1210);

  auto out = Device.Pull(10080, 2);
  EXPECT_FLOAT_EQ(out[0], Named(4800));
  EXPECT_FLOAT_EQ(out[1], -Named(4800));
  EXPECT_FLOAT_EQ(out[4799 * 2], Named(9599));
  EXPECT_FLOAT_EQ(out[4800 * 2], Named(5000 + 2400 - 1));  // block two from its frame 2400 on
  EXPECT_FLOAT_EQ(out[7199 * 2], Named(5000 + 4799 - 1));
  EXPECT_FLOAT_EQ(out[7200 * 2], 0.0f);  // the gap
  EXPECT_FLOAT_EQ(out[9599 * 2], 0.0f);
  EXPECT_FLOAT_EQ(out[9600 * 2], Named(9000 - 1));
  EXPECT_EQ(Output.Underflows(), 0);

  // Blocks that are not wanted finish at once and write nothing.
  for (double start : {0.5, 3.0, 4.0, std::nan(""), static_cast<double>(INFINITY)}) {
    offset = 0;
    EXPECT_TRUE(Output.WritePCM(Ramp(480), start, offset, kGeneration)) << start;
  }
  offset = 0;
  EXPECT_TRUE(Output.WritePCM(Ramp(480), 1.3, offset, kGeneration + 1));
  EXPECT_DOUBLE_EQ(Output.QueuedEndMs(), 1210);
}

TEST_F(AudioOutputTest, AFullRingTakesTheRestLater) {
  OpenRunning();
  auto block = Ramp(20000);  // more than the 16000-frame ring
  int32_t offset = 0;
  EXPECT_FALSE(Output.WritePCM(block, 1.0, offset, kGeneration));
  EXPECT_EQ(offset, 16000);
  EXPECT_FALSE(Output.WritePCM(block, 1.0, offset, kGeneration));
  EXPECT_EQ(offset, 16000);
  Device.Pull(16000, 2);
  EXPECT_TRUE(Output.WritePCM(block, 1.0, offset, kGeneration));
  EXPECT_EQ(offset, 20000);
  auto out = Device.Pull(4000, 2);
  EXPECT_FLOAT_EQ(out[0], Named(16000));
  EXPECT_FLOAT_EQ(out[3999 * 2], Named(19999));
}

TEST_F(AudioOutputTest, ABlockIsCutAtTheClipEnd) {
  OpenRunning(1000, 1010);  // 480 frames
  int32_t offset = 0;
  EXPECT_TRUE(Output.WritePCM(Ramp(960), 1.0, offset, kGeneration));
  EXPECT_EQ(offset, 480);
  EXPECT_DOUBLE_EQ(Output.BufferedMs(), 10);
}

TEST_F(AudioOutputTest, UnderflowPlaysSilenceAndWritingResumesAtTheReader) {
  OpenRunning();
  int32_t offset = 0;
  EXPECT_TRUE(Output.WritePCM(Ramp(100), 1.0, offset, kGeneration));
  auto out = Device.Pull(512, 2);
  EXPECT_FLOAT_EQ(out[99 * 2], Named(99));
  EXPECT_FLOAT_EQ(out[100 * 2], 0.0f);
  EXPECT_EQ(Output.Underflows(), 1);
  Device.Pull(512, 2);
  EXPECT_EQ(Output.Underflows(), 2);  // once per callback
  // The next block, continuing at frame 100, is written from the reader on.
  offset = 0;
  EXPECT_TRUE(Output.WritePCM(Ramp(2000, 101.0f), 1.0 + 100.0 / 48000, offset, kGeneration));
  EXPECT_EQ(offset, 2000);
  out = Device.Pull(16, 2);
  EXPECT_FLOAT_EQ(out[0], Named(1024));
}

TEST_F(AudioOutputTest, SealPlaysWhatWasWrittenThenSilence) {
  OpenRunning();
  int32_t offset = 0;
  EXPECT_TRUE(Output.WritePCM(Ramp(1000), 1.0, offset, kGeneration));
  Output.Seal();
  auto out = Device.Pull(2048, 2);
  EXPECT_FLOAT_EQ(out[999 * 2], Named(999));
  EXPECT_FLOAT_EQ(out[1000 * 2], 0.0f);
  Device.Pull(2048, 2);
  EXPECT_EQ(Output.Underflows(), 0);
  Device.AdvanceMs(100);
  EXPECT_NEAR(Output.ClockMs(kGeneration), 1000 + 1000.0 / 48, 0.001);  // stops at the sealed end
  offset = 0;
  EXPECT_TRUE(Output.WritePCM(Ramp(1000), 1.1, offset, kGeneration));  // nothing beyond is played
  EXPECT_DOUBLE_EQ(Output.BufferedMs(), 0);
}

TEST_F(AudioOutputTest, GainRampsLinearlyOverFiveMilliseconds) {
  OpenRunning();
  std::vector<float> half(2000 * 2, 0.5f);
  int32_t offset = 0;
  ASSERT_TRUE(Output.WritePCM(half, 1.0, offset, kGeneration));
  Output.SetGain(80, true);  // muted: the target is 0 whatever the volume
  auto out = Device.Pull(512, 2);
  for (int i : {0, 119, 238}) EXPECT_NEAR(out[i * 2], 0.5f * (1.0f - (i + 1) / 240.0f), 1e-4) << i;
  EXPECT_NEAR(out[239 * 2], 0.0f, 1e-4);
  EXPECT_EQ(out[300 * 2], 0.0f);
  Output.SetGain(150, false);  // clamped to 100
  out = Device.Pull(512, 2);
  EXPECT_NEAR(out[239 * 2 + 1], 0.5f, 1e-4);
  EXPECT_NEAR(out[511 * 2 + 1], 0.5f, 1e-6);
}

TEST_F(AudioOutputTest, BadSamplesAreSilencedAndClamped) {
  OpenRunning();
  std::vector<float> bad = {NAN, INFINITY, 3.0f, -3.0f};
  int32_t offset = 0;
  ASSERT_TRUE(Output.WritePCM(bad, 1.0, offset, kGeneration));
  auto out = Device.Pull(2, 2);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f, 1.0f, -1.0f}));
}

// A device that stops calling back has stalled, which it may recover from;
// only one that SDL reports stopped is lost.
TEST_F(AudioOutputTest, AStallIsToldApartFromALostDevice) {
  OpenRunning();
  EXPECT_FALSE(Output.Stalled());
  Device.AdvanceMs(400);
  EXPECT_FALSE(Output.Stalled());
  Device.Pull(512, 2);
  Device.AdvanceMs(450);
  EXPECT_FALSE(Output.Stalled());  // the last callback is recent enough
  Device.AdvanceMs(100);
  EXPECT_TRUE(Output.Stalled());
  EXPECT_TRUE(Output.DeviceAlive());
  Output.SetPaused(true);  // a paused output owes no callbacks
  EXPECT_FALSE(Output.Stalled());
  Output.SetPaused(false);
  EXPECT_TRUE(Output.Stalled());
  Device.Pull(512, 2);  // it calls back again
  EXPECT_FALSE(Output.Stalled());
  EXPECT_TRUE(Output.DeviceAlive());
  Device.Status = SDL_AUDIO_STOPPED;
  EXPECT_FALSE(Output.DeviceAlive());
  Output.Close();
  EXPECT_FALSE(Output.DeviceAlive());
  EXPECT_FALSE(Output.Stalled());
}

TEST(AudioOutputDevices, ListsOutputDevicesAndPairsTheSubsystemStart) {
  TFakeAudioDevice device;
  device.DeviceNames = {"Speakers", ""};
  EXPECT_EQ(TCRNSDLAudioOutput::Devices(device), (std::vector<std::string>{"Speakers", ""}));
  EXPECT_EQ(device.Inits.load(), 1);
  EXPECT_EQ(device.Quits.load(), 1);
  device.InitWorks = false;
  EXPECT_TRUE(TCRNSDLAudioOutput::Devices(device).empty());
  EXPECT_EQ(device.Quits.load(), 1);
}

// The real SDL audio system (the dummy driver in CI).
class SDLAudioOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("SDL_AUDIODRIVER", "dummy", 0); }
  static bool WaitFor(const std::function<bool()>& AReady) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!AReady()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

// ctest-labels: threaded
TEST_F(SDLAudioOutputTest, PlaysAndSharesTheSubsystemWithOtherUsers) {
  TCRNSDLAudioOutput output;
  std::string notice;
  output.AllowGeneration(2);
  ASSERT_TRUE(output.Open("", 2, 500, 60000, notice)) << notice;
  EXPECT_EQ(output.SampleRate(), 48000);
  EXPECT_EQ(output.Channels(), 2);
  EXPECT_EQ(output.DrainDelayMs(), 52);
  std::vector<float> block(4800 * 2, 0.1f);
  int32_t offset = 0;
  output.WritePCM(block, 0.5, offset, 2);
  output.SetPaused(false);
  output.Start();
  EXPECT_TRUE(WaitFor([&] { return output.ClockMs(2) > 520; }));

  // Other users start and stop the subsystem meanwhile: a device list, and a
  // second output that finds the device taken.
  TCRNSDLAudioOutput::Devices();
  {
    TCRNSDLAudioOutput other;
    other.AllowGeneration(9);
    other.Open("", 9, 0, 1000, notice);
  }
  const double before = output.ClockMs(2);
  EXPECT_TRUE(WaitFor([&] { return output.ClockMs(2) > before + 50; }));
  EXPECT_TRUE(output.DeviceAlive());
  // A loaded machine may hold the audio thread back past the stall limit for
  // a moment; a device that works calls back again.
  EXPECT_TRUE(WaitFor([&] { return !output.Stalled(); }));
}

}  // namespace
