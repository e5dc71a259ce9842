#pragma once
// Carries out what the selection chose to preview: owns the preview player
// (behind its one port, which the selection glue reaches through the
// playback routes), runs the playback clock only while the player plays, creates the
// preview surface and the local seek bar, passes play, pause and
// seek to the player, hands its frames to the surface, keeps the seek bar and
// its labels in step and turns the player's states into status texts. The
// player's frames and states arrive on the main thread through the
// dispatcher; everything here runs there.
#include <QColor>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>

#include "playback/CRNEventPreviewPlayer.h"
#include "review/CRNLocalTimeline.h"
#include "ui/CRNDisplayedResult.h"
#include "ui/CRNMainActions.h"
#include "ui/CRNPreviewPlayerPort.h"
#include "ui/CRNWindowServices.h"

class QLabel;
class QMenu;
class QWidget;
class TCRNAppSettings;
class TCRNPreviewSurface;
struct TCRNProjectFile;
class TQZMotionEvent;
enum class TCRNPreviewOverlayCommand;

namespace crn {

class Dispatcher;

// What the playback needs of the window itself.
class TCRNPreviewPlaybackHost {
 public:
  virtual ~TCRNPreviewPlaybackHost() = default;
  virtual bool ShuttingDown() const = 0;
  // A player was just made: the window connects its audio event and hands
  // it the audio settings.
  virtual void PreviewPlayerCreated(TCRNEventPreviewPlayer* APlayer) = 0;
  // Starts or stops the playback clock, whose ticks come to PlaybackClockTick.
  virtual void SetPlaybackClockRunning(bool ARunning) = 0;
};

// The controls the playback owns.
struct TCRNPreviewPlaybackControls {
  QWidget* PanelSDL = nullptr;  // where the preview surface goes
  QWidget* PanelLocalTimeline = nullptr;  // where the local seek bar goes
  QLabel* LabelLocalTimelineRange = nullptr;
  QLabel* LabelLocalTimelinePosition = nullptr;
  QMenu* PreviewPopup = nullptr;
};

class TCRNPreviewPlayback final : public TCRNPlaybackRoutes {
 public:
  TCRNPreviewPlayback(TCRNWindowServices& AServices, TCRNPreviewPlaybackHost& AHost,
                      const TCRNPreviewPlaybackControls& AControls, Dispatcher& ADispatcher,
                      const TCRNAppSettings* ASettings);
  ~TCRNPreviewPlayback();

  TCRNLocalTimeline* LocalTimeline() const { return FLocalTimeline; }
  TCRNPreviewSurface* PreviewSurface() const { return FPreviewSurface; }
  TCRNEventPreviewPlayer* Player() const override { return FPlayer ? FPlayer->EventPlayer() : nullptr; }
  TCRNPreviewPlayerPort* PlayerPort() const override { return FPlayer.get(); }
  bool SeekSessionActive() const { return FLocalTimelineSeekSessionActive; }
  // Loading or playing.
  bool Playing() const;
  // What makes the player on the first preview (the real one unless
  // replaced, which only tests do before any preview).
  void SetPlayerFactory(TCRNPreviewPlayerFactory AFactory) { FPlayerFactory = std::move(AFactory); }

  TCRNLocalTimeline* EnsureLocalTimeline() override;
  TCRNPreviewSurface* EnsurePreviewSurface();
  TCRNPreviewPlayerPort* EnsurePlayerPort() override;
  // The clock runs while the player plays and only then: called after
  // every command and state the window sees.
  void FollowPlayerState();
  void StopPlayer() override;
  void ClearPreviewSurface(const QString& AText) override;
  void SyncLocalTimelinePosition() override;
  void EndLocalTimelineDrag() override;
  void UpdateLocalTimelineLabels();
  void SetOverlayIconColor(const QColor& AColor);
  // Hands the surface the overlay's enabled and playing states.
  void SetOverlayState(bool APlayPauseEnabled, bool APreviousEnabled, bool ANextEnabled);
  // The review is emptied: no drag, the player stopped, the bar off and the
  // surface blank (its renderer kept).
  void ClearReview() override;
  void StopPreview() override;
  // The window's destruction: the player goes first (its worker is joined),
  // then the surface; the seek bar's handlers are detached.
  void Shutdown();

  void actPlayerPlayPauseExecute() override;
  void LocalTimelineDisplayChanged();
  void LocalTimelineSeekRequested(int64_t AAbsolutePositionMs, TCRNLocalTimelineSeekKind AKind);
  void PlaybackClockTick();
  void PreviewFrame(TCRNEventPreviewFrame& AFrame, int64_t AClipStartMs, int64_t AClipEndMs);
  void PreviewStateChanged(TCRNEventPreviewState AState, const std::string& AMessage);

 private:
  bool HasPreviewTarget() const;

  TCRNWindowServices& FServices;
  TCRNPreviewPlaybackHost& FHost;
  const TCRNPreviewPlaybackControls C;
  Dispatcher& FDispatcher;
  const TCRNAppSettings* FSettings;
  TCRNLocalTimeline* FLocalTimeline = nullptr;     // child control
  TCRNPreviewSurface* FPreviewSurface = nullptr;   // child control, freed first at shutdown
  TCRNPreviewPlayerFactory FPlayerFactory;
  std::unique_ptr<TCRNPreviewPlayerPort> FPlayer;
  QColor FOverlayIconColor;
  bool FLocalTimelineSeekSessionActive = false;
  bool FLocalTimelineResumePlayback = false;
};

}  // namespace crn
