#pragma once
// The one commander of the preview player. The preview playback owns it and
// the selection glue reaches it through the playback routes; nothing else
// drives the player. The real port wraps TCRNEventPreviewPlayer; a fake one
// stands in for it in tests of the glue's decisions, so they need no clip
// played in real time.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "playback/CRNEventPreviewPlayer.h"
#include "ui/CRNPreviewRules.h"

namespace crn {

class Dispatcher;

class TCRNPreviewPlayerPort {
 public:
  virtual ~TCRNPreviewPlayerPort() = default;

  // Opens an event's clip (with its rolls, standing at its initial
  // position); nothing plays until Play or Step.
  virtual void OpenClip(const std::string& ASourceFileName, const TCRNEventClipRequest& AClip,
                        int64_t AVideoEndMs) = 0;
  // Opens the whole source and shows its first picture; ADurationMs <= 0
  // when it is not known.
  virtual void OpenSource(const std::string& ASourceFileName, int64_t ADurationMs) = 0;
  virtual void Play() = 0;
  virtual void Pause() = 0;
  // One picture forward from the last one shown (the first of a clip just opened).
  virtual void Step() = 0;
  virtual void Seek(int64_t AAbsolutePositionMs, bool AResumePlayback) = 0;
  // Raises no state.
  virtual void Stop() = 0;

  virtual TCRNEventPreviewState State() const = 0;
  virtual int64_t CurrentMs() const = 0;
  virtual const std::string& SourceFileName() const = 0;
  virtual int64_t ClipStartMs() const = 0;
  virtual int64_t ClipEndMs() const = 0;
  // The player behind the port, for the sound controls; none behind a fake.
  virtual TCRNEventPreviewPlayer* EventPlayer() { return nullptr; }

  // Pictures and states, on the main thread. The frame is valid during the
  // call; the handler may take its pixels.
  std::function<void(TCRNEventPreviewFrame& AFrame, int64_t AClipStartMs, int64_t AClipEndMs)> OnFrame;
  std::function<void(TCRNEventPreviewState AState, const std::string& AMessage)> OnStateChanged;
};

using TCRNPreviewPlayerFactory = std::function<std::unique_ptr<TCRNPreviewPlayerPort>()>;

class TCRNEventPreviewPlayerPort final : public TCRNPreviewPlayerPort {
 public:
  explicit TCRNEventPreviewPlayerPort(Dispatcher& ADispatcher);
  ~TCRNEventPreviewPlayerPort() override;

  void OpenClip(const std::string& ASourceFileName, const TCRNEventClipRequest& AClip,
                int64_t AVideoEndMs) override;
  void OpenSource(const std::string& ASourceFileName, int64_t ADurationMs) override;
  void Play() override { FPlayer.Play(); }
  void Pause() override { FPlayer.Pause(); }
  void Step() override { FPlayer.StepForward(); }
  void Seek(int64_t AAbsolutePositionMs, bool AResumePlayback) override {
    FPlayer.Seek(AAbsolutePositionMs, AResumePlayback);
  }
  void Stop() override { FPlayer.Stop(); }
  TCRNEventPreviewState State() const override { return FPlayer.State(); }
  int64_t CurrentMs() const override { return FPlayer.CurrentMs(); }
  const std::string& SourceFileName() const override { return FPlayer.SourceFileName(); }
  int64_t ClipStartMs() const override { return FPlayer.ClipStartMs(); }
  int64_t ClipEndMs() const override { return FPlayer.ClipEndMs(); }
  TCRNEventPreviewPlayer* EventPlayer() override { return &FPlayer; }

 private:
  TCRNEventPreviewPlayer FPlayer;
};

}  // namespace crn
