/*
 * Relays the player's pictures and states to the handlers set on the port, leaving out the player
 * pointer that comes with them, and unpacks a clip request into the player's open call.
 */
#include "ui/CRNPreviewPlayerPort.h"

namespace crn {

TCRNEventPreviewPlayerPort::TCRNEventPreviewPlayerPort(Dispatcher& ADispatcher) : FPlayer(ADispatcher) {
  // The port's handler is looked up at each call, so it may be set after construction; without one
  // the picture is dropped.
  FPlayer.OnFrame = [this](TCRNEventPreviewPlayer*, TCRNEventPreviewFrame& AFrame, int64_t AClipStartMs,
                           int64_t AClipEndMs) {
    if (OnFrame) OnFrame(AFrame, AClipStartMs, AClipEndMs);
  };
  FPlayer.OnStateChanged = [this](TCRNEventPreviewPlayer*, TCRNEventPreviewState AState,
                                  const std::string& AMessage) {
    if (OnStateChanged) OnStateChanged(AState, AMessage);
  };
}

TCRNEventPreviewPlayerPort::~TCRNEventPreviewPlayerPort() {
  // Nothing may reach this port while the player joins its worker.
  FPlayer.OnFrame = nullptr;
  FPlayer.OnStateChanged = nullptr;
  FPlayer.OnAudioChanged = nullptr;
}

void TCRNEventPreviewPlayerPort::OpenClip(const std::string& ASourceFileName, const TCRNEventClipRequest& AClip,
                                          int64_t AVideoEndMs) {
  // All six times are int64_t, so a swapped pair would still compile: the video's end goes between
  // the event's bounds and the rolls.
  FPlayer.OpenEvent(ASourceFileName, AClip.EventStartMs, AClip.EventEndMs, AVideoEndMs, AClip.PreRollMs,
                    AClip.PostRollMs, AClip.InitialPositionMs);
}

void TCRNEventPreviewPlayerPort::OpenSource(const std::string& ASourceFileName, int64_t ADurationMs) {
  FPlayer.OpenSource(ASourceFileName, ADurationMs);
}

}  // namespace crn
