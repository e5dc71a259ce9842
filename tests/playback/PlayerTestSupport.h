#pragma once
// Records what a preview player hands to the main thread, with a run-loop
// dispatcher standing in for the window's event loop.
#include <gtest/gtest.h>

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

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("SDL_AUDIODRIVER", "dummy", 0); }

  void Make(TCRNAudioDevice& ADevice = SystemAudioDevice()) {
    Player = std::make_unique<TCRNEventPreviewPlayer>(Dispatcher, ADevice);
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
  TPlayerRecord Record;
  TFakeAudioDevice FakeDevice;  // outlives the player that may use it
  std::unique_ptr<TCRNEventPreviewPlayer> Player;
};
