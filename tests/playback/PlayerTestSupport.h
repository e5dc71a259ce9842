#pragma once
// Records what a preview player hands to the main thread, with a run-loop
// dispatcher standing in for the window's event loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Dispatcher.h"
#include "playback/CRNEventPreviewPlayer.h"
#include "tests/playback/FakeAudioDevice.h"

struct TPlayerRecord {
  struct Frame {
    double Pts;
    int64_t Generation;
    int64_t ClipStart;
    int64_t ClipEnd;
    int32_t Width;
    // The picture itself: rows of Pitch bytes, 4 a pixel.
    std::vector<uint8_t> Data;
    int32_t Pitch;
    int32_t Height;
  };
  struct State {
    TCRNEventPreviewState Value;
    std::string Message;
  };
  std::vector<Frame> Frames;
  std::vector<State> States;
  int AudioChanges = 0;

  void Attach(TCRNEventPreviewPlayer& APlayer) {
    APlayer.OnFrame = [this](TCRNEventPreviewPlayer*, TCRNEventPreviewFrame& AFrame, int64_t AStart,
                             int64_t AEnd) {
      Frames.push_back({AFrame.PtsSec, AFrame.Generation, AStart, AEnd, AFrame.Width, {}, AFrame.Pitch,
                        AFrame.Height});
      Frames.back().Data.swap(AFrame.Data);
    };
    APlayer.OnStateChanged = [this](TCRNEventPreviewPlayer*, TCRNEventPreviewState AState,
                                    const std::string& AMessage) { States.push_back({AState, AMessage}); };
    APlayer.OnAudioChanged = [this](TCRNEventPreviewPlayer*) { ++AudioChanges; };
  }
  bool Has(TCRNEventPreviewState AState) const {
    for (const auto& s : States) {
      if (s.Value == AState) return true;
    }
    return false;
  }
  // The last state raised, epsStopped when none.
  TCRNEventPreviewState Last() const { return States.empty() ? epsStopped : States.back().Value; }
};

// The dispatcher the player hands its work to, counting what the worker
// queues, so a test whose main thread does not look can wait until the
// worker has queued something.
class TCountingDispatcher final : public crn::Dispatcher {
 public:
  explicit TCountingDispatcher(crn::Dispatcher& AInner) : FInner(AInner) {}
  void Queue(std::function<void()> AFn) override {
    ++FQueued;
    FInner.Queue(std::move(AFn));
  }
  bool Synchronize(std::function<void()> AFn) override { return FInner.Synchronize(std::move(AFn)); }
  bool IsMainThread() const override { return FInner.IsMainThread(); }
  int64_t Queued() const { return FQueued.load(); }

 private:
  crn::Dispatcher& FInner;
  std::atomic<int64_t> FQueued{0};
};

// The system's sound device, counting the player's opens and closes: a
// paused request closes its sound and then waits, publishing nothing, until
// a new request or Stop wakes it, so a closed device after a pause tells a
// test that the worker holds.
class TCountingAudioDevice final : public TCRNAudioDevice {
 public:
  bool InitSubsystem() override { return FInner.InitSubsystem(); }
  void QuitSubsystem() override { FInner.QuitSubsystem(); }
  SDL_AudioDeviceID OpenDevice(const char* AName, const SDL_AudioSpec& ADesired, SDL_AudioSpec& AObtained,
                               int AAllowedChanges) override {
    const SDL_AudioDeviceID device = FInner.OpenDevice(AName, ADesired, AObtained, AAllowedChanges);
    if (device != 0) {
      ++Opens;
      ++OpenDevices;
    }
    return device;
  }
  void CloseDevice(SDL_AudioDeviceID ADevice) override {
    FInner.CloseDevice(ADevice);
    --OpenDevices;
  }
  void PauseDevice(SDL_AudioDeviceID ADevice, bool APaused) override { FInner.PauseDevice(ADevice, APaused); }
  SDL_AudioStatus DeviceStatus(SDL_AudioDeviceID ADevice) override { return FInner.DeviceStatus(ADevice); }
  int OutputDeviceCount() override { return FInner.OutputDeviceCount(); }
  std::string OutputDeviceName(int AIndex) override { return FInner.OutputDeviceName(AIndex); }
  int64_t Counter() override { return FInner.Counter(); }
  int64_t CounterFrequency() override { return FInner.CounterFrequency(); }

  std::atomic<int> Opens{0};
  std::atomic<int> OpenDevices{0};

 private:
  TCRNAudioDevice& FInner = SystemAudioDevice();
};

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("SDL_AUDIODRIVER", "dummy", 0); }

  void Make(TCRNAudioDevice& ADevice = SystemAudioDevice()) {
    Player = std::make_unique<TCRNEventPreviewPlayer>(Queued, ADevice);
    Record.Attach(*Player);
  }
  // Runs the main loop until a final state (paused, ended, failed) arrives.
  bool RunUntilSettled(std::chrono::seconds ATimeout = std::chrono::seconds(60)) {
    return Dispatcher.RunUntil(
        [&] {
          auto last = Record.Last();
          return last == epsPaused || last == epsEnded || last == epsFailed;
        },
        ATimeout);
  }
  bool RunUntil(const std::function<bool()>& ADone, std::chrono::seconds ATimeout = std::chrono::seconds(60)) {
    return Dispatcher.RunUntil(ADone, ATimeout);
  }

  crn::RunLoopDispatcher Dispatcher;
  TCountingDispatcher Queued{Dispatcher};
  TPlayerRecord Record;
  TFakeAudioDevice FakeDevice;  // these two outlive the player that may use them
  TCountingAudioDevice CountedDevice;
  std::unique_ptr<TCRNEventPreviewPlayer> Player;
};
