#pragma once
// A preview player port that plays nothing: it records the commands it gets
// and moves its state as the real player does at once on the main thread
// (an open stops, play and step start loading, pause pauses and says so,
// stop says nothing). What the real player's worker would report later, a
// test reports itself with Report and Frame.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ui/CRNPreviewPlayerPort.h"

namespace crn::test {

class FakePreviewPlayer final : public TCRNPreviewPlayerPort {
 public:
  void OpenClip(const std::string& ASourceFileName, const TCRNEventClipRequest& AClip,
                int64_t AVideoEndMs) override {
    Open(ASourceFileName, EventClipBounds(AClip.EventStartMs, AClip.EventEndMs, AVideoEndMs, AClip.PreRollMs,
                                          AClip.PostRollMs, AClip.InitialPositionMs));
    Commands.push_back("open clip");
  }
  void OpenSource(const std::string& ASourceFileName, int64_t ADurationMs) override {
    Open(ASourceFileName, SourceClipBounds(ADurationMs));
    FState = epsLoading;
    Commands.push_back("open source");
  }
  void Play() override {
    if (FState == epsEnded || FCurrentMs >= FClip.EndMs) FCurrentMs = FClip.PositionMs;
    FState = epsLoading;
    Commands.push_back("play");
  }
  void Pause() override {
    Commands.push_back("pause");
    Report(epsPaused);
  }
  void Step() override {
    FState = epsLoading;
    Commands.push_back("step");
  }
  void Seek(int64_t AAbsolutePositionMs, bool AResumePlayback) override {
    FCurrentMs = std::clamp(AAbsolutePositionMs, FClip.StartMs, FClip.EndMs);
    FState = epsLoading;
    Commands.push_back(AResumePlayback ? "seek and play" : "seek");
  }
  void Stop() override {
    FState = epsStopped;
    FCurrentMs = FClip.PositionMs;
    Commands.push_back("stop");
  }

  TCRNEventPreviewState State() const override { return FState; }
  int64_t CurrentMs() const override { return FCurrentMs; }
  const std::string& SourceFileName() const override { return FSourceFileName; }
  int64_t ClipStartMs() const override { return FClip.StartMs; }
  int64_t ClipEndMs() const override { return FClip.EndMs; }

  // What the worker would report: the state and its notice on the main thread.
  void Report(TCRNEventPreviewState AState, const std::string& AMessage = {}) {
    FState = AState;
    if (OnStateChanged) OnStateChanged(AState, AMessage);
  }
  // A picture of AWidth x AHeight at APositionMs, standing the player there.
  void Frame(int64_t APositionMs, int32_t AWidth = 16, int32_t AHeight = 9) {
    FCurrentMs = APositionMs;
    TCRNEventPreviewFrame frame;
    frame.Width = frame.SourceWidth = AWidth;
    frame.Height = frame.SourceHeight = AHeight;
    frame.Pitch = 4 * AWidth;
    frame.PtsSec = static_cast<double>(APositionMs) / 1000.0;
    frame.FrameRate = 10;
    frame.SourceFileName = FSourceFileName;
    frame.Data.assign(static_cast<size_t>(frame.Pitch) * AHeight, 0x40);
    if (OnFrame) OnFrame(frame, FClip.StartMs, FClip.EndMs);
  }
  void SetCurrentMs(int64_t AValue) { FCurrentMs = AValue; }
  // The commands since the last call.
  std::vector<std::string> TakeCommands() { return std::exchange(Commands, {}); }

  std::vector<std::string> Commands;

 private:
  // An open stops what played before, as the real player does.
  void Open(const std::string& ASourceFileName, const TCRNPreviewClipBounds& AClip) {
    FState = epsStopped;
    FSourceFileName = ASourceFileName;
    FClip = AClip;
    FCurrentMs = AClip.PositionMs;
  }

  TCRNEventPreviewState FState = epsStopped;
  std::string FSourceFileName;
  TCRNPreviewClipBounds FClip;
  int64_t FCurrentMs = 0;
};

}  // namespace crn::test
