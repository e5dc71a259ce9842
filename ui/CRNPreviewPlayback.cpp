/*
 * Joins the preview player, the picture surface and the local timeline bar, each created on first
 * need. Frames from the player go to the surface, move the bar and set the status text; state
 * changes are turned into a reaction by ReactToPreviewState and carried out here. In the other
 * direction, seeks on the bar and the play/pause action drive the player, reopening the clip first
 * when it no longer matches. The window's playback clock is set from the player's state after each
 * such step. Shutdown cuts the callbacks, because they capture this object.
 */
#include "ui/CRNPreviewPlayback.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "ui/CRNPreviewRules.h"
#include "ui/CRNPreviewSurface.h"
#include "ui/CRNReviewRules.h"

namespace crn {
namespace {

QString Text(const std::string& AText) { return QString::fromStdString(AText); }

QVBoxLayout* FillLayout(QWidget* AHost) {
  // A widget holds one layout, so the one made on an earlier call is used again when a surface is
  // put back into its panel.
  if (auto* layout = qobject_cast<QVBoxLayout*>(AHost->layout())) return layout;
  auto* layout = new QVBoxLayout(AHost);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return layout;
}

// The largest screen in device pixels: no preview picture needs more.
TCRNPreviewPictureBound ScreenPictureBound() {
  TCRNPreviewPictureBound bound;
  for (const QScreen* screen : QGuiApplication::screens()) {
    // Qt gives screen geometry in logical pixels. A screen of 1536x864 at a ratio of 1.25 is
    // 1920x1080 device pixels.
    const QSize size = screen->geometry().size() * screen->devicePixelRatio();
    // Width and height are raised separately, so a landscape 1920x1080 and a portrait 1080x1920
    // screen together give 1920x1920.
    bound.MaxWidth = std::max(bound.MaxWidth, size.width());
    bound.MaxHeight = std::max(bound.MaxHeight, size.height());
  }
  return bound;
}

}  // namespace

TCRNPreviewPlayback::TCRNPreviewPlayback(TCRNWindowServices& AServices, TCRNPreviewPlaybackHost& AHost,
                                         const TCRNPreviewPlaybackControls& AControls, Dispatcher& ADispatcher,
                                         const TCRNAppSettings* ASettings)
    : FServices(AServices), FHost(AHost), C(AControls), FDispatcher(ADispatcher), FSettings(ASettings) {
  // The player is made on first use, and the screens are measured then. The lambda captures the
  // dispatcher and not this object.
  FPlayerFactory = [&dispatcher = FDispatcher]() -> std::unique_ptr<TCRNPreviewPlayerPort> {
    auto port = std::make_unique<TCRNEventPreviewPlayerPort>(dispatcher);
    port->EventPlayer()->SetPictureBound(ScreenPictureBound());
    return port;
  };
}

TCRNPreviewPlayback::~TCRNPreviewPlayback() { Shutdown(); }

bool TCRNPreviewPlayback::Playing() const {
  return FPlayer && PlayerStateRunning(FPlayer->State());
}

void TCRNPreviewPlayback::FollowPlayerState() {
  // The clock is derived from the state each time instead of being switched on and off by hand;
  // without a player it stops.
  FHost.SetPlaybackClockRunning(FPlayer && PlaybackClockRuns(FPlayer->State()));
}

void TCRNPreviewPlayback::StopPlayer() {
  if (!FPlayer) return;
  FPlayer->Stop();
  // Stopping raises no state change, so the clock has to be updated here.
  FollowPlayerState();
}

// --- Creating the controls ----------------------------------------------------------

TCRNLocalTimeline* TCRNPreviewPlayback::EnsureLocalTimeline() {
  if (FLocalTimeline || !C.PanelLocalTimeline) return FLocalTimeline;
  // The panel is the Qt parent and owns the bar; this class keeps a plain pointer to it.
  FLocalTimeline = new TCRNLocalTimeline(C.PanelLocalTimeline);
  FLocalTimeline->setObjectName("LocalTimeline");
  FillLayout(C.PanelLocalTimeline)->addWidget(FLocalTimeline);
  FLocalTimeline->OnDisplayChanged = [this](TCRNLocalTimeline*) { LocalTimelineDisplayChanged(); };
  FLocalTimeline->OnSeekRequested = [this](TCRNLocalTimeline*, int64_t APositionMs, TCRNLocalTimelineSeekKind AKind) {
    LocalTimelineSeekRequested(APositionMs, AKind);
  };
  // The bar now exists, so the text for a missing segment gives way to the bar's own.
  UpdateLocalTimelineLabels();
  return FLocalTimeline;
}

TCRNPreviewSurface* TCRNPreviewPlayback::EnsurePreviewSurface() {
  // During shutdown no surface is created; the caller gets the existing one or null and has to
  // test for it.
  if (FHost.ShuttingDown() || !C.PanelSDL) return FPreviewSurface;
  if (!FPreviewSurface) {
    FPreviewSurface = new TCRNPreviewSurface(C.PanelSDL);
    FPreviewSurface->setObjectName("PreviewSurface");
    FillLayout(C.PanelSDL)->addWidget(FPreviewSurface);
    FPreviewSurface->setCursor(Qt::PointingHandCursor);
    FPreviewSurface->setContextMenuPolicy(Qt::CustomContextMenu);
    // The menu is the context object of this connection, so Qt drops the connection when the menu
    // is destroyed.
    QObject::connect(FPreviewSurface, &QWidget::customContextMenuRequested, C.PreviewPopup,
                     [surface = FPreviewSurface, menu = C.PreviewPopup](const QPoint& APoint) {
                       menu->popup(surface->mapToGlobal(APoint));
                     });
    // The colour may have been set before there was a surface; SetOverlayIconColor keeps it for
    // this moment.
    if (FOverlayIconColor.isValid()) FPreviewSurface->SetOverlayIconColor(FOverlayIconColor);
    FPreviewSurface->OnOverlayCommand = [this](TCRNPreviewSurface* ASender, TCRNPreviewOverlayCommand ACommand) {
      // Only the live surface's buttons: one being torn down may still report.
      if (ASender == FPreviewSurface) FServices.PreviewRoutes().PreviewOverlayCommand(ACommand);
    };
    FPreviewSurface->show();
  } else if (!FPreviewSurface->parentWidget()) {
    // A surface that has lost its parent is put back into the panel and shown again, with its
    // callbacks still in place.
    FPreviewSurface->setParent(C.PanelSDL);
    FillLayout(C.PanelSDL)->addWidget(FPreviewSurface);
    FPreviewSurface->show();
  }
  return FPreviewSurface;
}

TCRNPreviewPlayerPort* TCRNPreviewPlayback::EnsurePlayerPort() {
  if (FPlayer) return FPlayer.get();
  FPlayer = FPlayerFactory();
  // The callbacks are set before the host hears of the player, so the host receives one that is
  // already connected.
  FPlayer->OnFrame = [this](TCRNEventPreviewFrame& AFrame, int64_t AClipStartMs, int64_t AClipEndMs) {
    PreviewFrame(AFrame, AClipStartMs, AClipEndMs);
  };
  FPlayer->OnStateChanged = [this](TCRNEventPreviewState AState, const std::string& AMessage) {
    PreviewStateChanged(AState, AMessage);
  };
  // A port may have no event player behind it, and then the host is not told.
  if (TCRNEventPreviewPlayer* player = FPlayer->EventPlayer()) FHost.PreviewPlayerCreated(player);
  return FPlayer.get();
}

void TCRNPreviewPlayback::ClearPreviewSurface(const QString& AText) {
  if (TCRNPreviewSurface* surface = EnsurePreviewSurface()) {
    // Suspension is lifted first so that the cleared picture and its text can be drawn.
    surface->SetRenderingSuspended(false);
    surface->Clear(AText);
  }
}

void TCRNPreviewPlayback::SetOverlayIconColor(const QColor& AColor) {
  FOverlayIconColor = AColor;
  if (FPreviewSurface) FPreviewSurface->SetOverlayIconColor(AColor);
}

void TCRNPreviewPlayback::SetOverlayState(bool APlayPauseEnabled, bool APreviousEnabled, bool ANextEnabled) {
  // A missing surface is not created just to receive button states.
  if (FPreviewSurface) FPreviewSurface->SetOverlayState(APlayPauseEnabled, Playing(), APreviousEnabled, ANextEnabled);
}

// --- Local timeline --------------------------------------------------------------------

void TCRNPreviewPlayback::SyncLocalTimelinePosition() {
  // Without a segment the bar has no range in which to place a position.
  if (FLocalTimeline && FLocalTimeline->HasSegment() && FPlayer)
    FLocalTimeline->SetPlayerPositionMs(FPlayer->CurrentMs());
}

void TCRNPreviewPlayback::EndLocalTimelineDrag() {
  // Both flags describe one drag. Left set, they would make the next seek resume or pause
  // according to an old one.
  FLocalTimelineSeekSessionActive = false;
  FLocalTimelineResumePlayback = false;
  if (FPreviewSurface) FPreviewSurface->SetOverlayControlsSuppressed(false);
}

void TCRNPreviewPlayback::UpdateLocalTimelineLabels() {
  if (!C.LabelLocalTimelineRange || !C.LabelLocalTimelinePosition) return;
  if (!FLocalTimeline) {
    C.LabelLocalTimelineRange->setText("No active preview segment");
    C.LabelLocalTimelinePosition->setText(QString());
    return;
  }
  // A source video is labelled with its length, an event clip with its range.
  const std::string range = FServices.PreviewRoutes().PreviewSourceMode() && FLocalTimeline->HasSegment()
                                ? "Source video | " + FormatDurationMs(FLocalTimeline->DurationMs())
                                : "Event preview | " + FLocalTimeline->SegmentRangeText();
  C.LabelLocalTimelineRange->setText(Text(range));
  C.LabelLocalTimelinePosition->setText(Text(FLocalTimeline->PositionText()));
}

void TCRNPreviewPlayback::LocalTimelineDisplayChanged() {
  // The overlay buttons stay away while the bar is dragged and may return when the drag ends.
  if (FPreviewSurface && FLocalTimeline) FPreviewSurface->SetOverlayControlsSuppressed(FLocalTimeline->IsDragging());
  UpdateLocalTimelineLabels();
}

bool TCRNPreviewPlayback::HasPreviewTarget() const {
  // In source mode the video itself is the target; otherwise an event has to be selected.
  return FServices.PreviewRoutes().PreviewSourceMode() || FServices.Displayed().SelectedEvent() != nullptr;
}

void TCRNPreviewPlayback::LocalTimelineSeekRequested(int64_t AAbsolutePositionMs, TCRNLocalTimelineSeekKind AKind) {
  if (!FLocalTimeline || !FLocalTimeline->HasSegment() || !HasPreviewTarget()) return;
  TCRNPreviewPlayerPort* player = EnsurePlayerPort();
  // The player may hold another clip by now (a step, a reload): the bar's
  // clip is opened again before it is sought.
  if (player->SourceFileName().empty() || player->ClipStartMs() != FLocalTimeline->SegmentStartMs() ||
      player->ClipEndMs() != FLocalTimeline->SegmentEndMs())
    FServices.PreviewRoutes().ReopenClip();
  // Tested again because reopening can fail or change the bar, and a seek then would have no clip
  // to go to.
  if (player->SourceFileName().empty() || !FLocalTimeline->HasSegment()) return;
  FLocalTimeline->SetPlayerPositionMs(AAbsolutePositionMs);
  bool resume = false;
  if (AKind == lskPreview) {
    // The playing state is recorded once, at the first seek of a drag. The drag's own seeks ask
    // for no playback, so a later reading could report a pause the user never made.
    if (!FLocalTimelineSeekSessionActive) {
      FLocalTimelineSeekSessionActive = true;
      FLocalTimelineResumePlayback = PlayerStateRunning(player->State());
    }
  } else {
    // A drag begun while playing therefore ends with playback resumed. A single click on the bar
    // has no session and follows the player's present state.
    resume = FLocalTimelineSeekSessionActive ? FLocalTimelineResumePlayback : PlayerStateRunning(player->State());
    EndLocalTimelineDrag();
    if (FPreviewSurface) FPreviewSurface->HideOverlay(true);
  }
  // During a drag resume is still false here, so the picture follows the thumb without playing.
  player->Seek(AAbsolutePositionMs, resume);
  FollowPlayerState();
}

void TCRNPreviewPlayback::PlaybackClockTick() {
  if (!FPlayer || !PlaybackClockRuns(FPlayer->State())) {
    // A state the window was not told of (a stop raises none) ends the clock here.
    FollowPlayerState();
    return;
  }
  // While the user drags, the position belongs to the pointer, and the clock must not pull it
  // back.
  if (FLocalTimeline && FLocalTimeline->HasSegment() && !FLocalTimeline->IsDragging())
    FLocalTimeline->SetPlayerPositionMs(FPlayer->CurrentMs());
}

// --- Play and pause ---------------------------------------------------------------------

void TCRNPreviewPlayback::actPlayerPlayPauseExecute() {
  // The action's enabled state is checked here too, so a call from any route obeys it.
  if (!FServices.ActionEnabled(TCRNAction::PlayerPlayPause) || !HasPreviewTarget()) return;
  TCRNPreviewPlayerPort* player = EnsurePlayerPort();
  // A running player is paused. One in a restartable state gets its clip reopened first, and any
  // other state is simply played on.
  if (PlayerStateRunning(player->State())) {
    player->Pause();
  } else if (!PlayerStateRestartable(player->State()) || FServices.PreviewRoutes().ReopenClip()) {
    // A clip that could not be opened again is not played in its place.
    player->Play();
  }
  FollowPlayerState();
  FServices.UpdateActionStates();
}

// --- Frames and states -------------------------------------------------------------------

void TCRNPreviewPlayback::PreviewFrame(TCRNEventPreviewFrame& AFrame, int64_t AClipStartMs,
                                       int64_t AClipEndMs) {
  const bool sourceMode = FServices.PreviewRoutes().PreviewSourceMode();
  // Source mode passes no event to the surface, so no recognition boxes are drawn over the plain
  // video.
  const TQZMotionEvent* event = sourceMode ? nullptr : FServices.Displayed().SelectedEvent();
  if (TCRNPreviewSurface* surface = EnsurePreviewSurface()) {
    surface->SetRenderingSuspended(false);
    surface->SetFrame(&AFrame, event);
    surface->SetOverlayControlsSuppressed(FLocalTimeline && FLocalTimeline->IsDragging());
  }
  const std::optional<int64_t> frameMs = FrameTimeMs(AFrame.PtsSec);
  // The frame's time decides whether the bar moves, but the position itself is taken from the
  // player.
  if (FLocalTimeline && frameMs && FPlayer) FLocalTimeline->SetPlayerPositionMs(FPlayer->CurrentMs());
  // A frame without a usable time is named by the player's position.
  const int64_t shownMs = frameMs ? *frameMs : (FPlayer ? FPlayer->CurrentMs() : 0);

  if (sourceMode) {
    // An unknown end (the reader found no duration) is never stored or shown
    // as one: such a source gets no seek bar segment.
    const bool knownEnd = AClipEndMs > 0 && AClipEndMs < TCRNEventPreviewPlayer::kNoLimitMs;
    TCRNProjectFile* file = FServices.SelectedProjectFile();
    // The video's own size, not the picture's (a huge video comes scaled down).
    const int32_t width = AFrame.SourceWidth > 0 ? AFrame.SourceWidth : AFrame.Width;
    const int32_t height = AFrame.SourceHeight > 0 ? AFrame.SourceHeight : AFrame.Height;
    // The selection may have moved on since this frame's clip was opened; its facts must not be
    // written to another file.
    if (file && file->SourceFileName == AFrame.SourceFileName) {
      // The clip spans the video on its stream's clock: its length is the file's.
      const int64_t length = AClipEndMs - AClipStartMs;
      // A clip from 500 to 60500 ms gives a length of 60000 ms. With an unknown end the stored
      // duration is left alone.
      const bool durationDiffers = knownEnd && length != file->DurationMs;
      // Frames arrive many times a second, so the file and its row are touched only when a value
      // differs.
      if (durationDiffers || width != file->Width || height != file->Height || AFrame.FrameRate != file->FrameRate) {
        if (knownEnd) file->DurationMs = length;
        file->Width = width;
        file->Height = height;
        file->FrameRate = AFrame.FrameRate;
        FServices.InvalidateFileRow(file->FileId);
      }
    }
    // The segment is set only when its bounds change, and the position is applied after it has
    // been accepted.
    if (FLocalTimeline && knownEnd &&
        (AClipStartMs != FLocalTimeline->SegmentStartMs() || AClipEndMs != FLocalTimeline->SegmentEndMs()) &&
        FLocalTimeline->SetSegment(AClipStartMs, AClipEndMs) && FPlayer)
      FLocalTimeline->SetPlayerPositionMs(FPlayer->CurrentMs());
    const std::string& source = FPlayer ? FPlayer->SourceFileName() : AFrame.SourceFileName;
    FServices.SetPlayerStatusText(Text(SourceFrameStatusText(shownMs, source)));
    return;
  }
  const TQZMotionAnalysisResult* result = FServices.Displayed().Result();
  // The status line needs both the event and the result that counts its siblings; with either
  // missing the old text stays.
  if (event && result)
    FServices.SetPlayerStatusText(Text(EventFrameStatusText(FServices.Displayed().Facts().SelectedEventIndex,
                                                        static_cast<int32_t>(result->Events().size()), shownMs,
                                                        AClipStartMs, AClipEndMs,
                                                        FServices.Displayed().EventLabel(
                                                            FServices.Displayed().Facts().SelectedEventIndex))));
}

void TCRNPreviewPlayback::PreviewStateChanged(TCRNEventPreviewState AState, const std::string& AMessage) {
  // Without a player there is no clip or state to build the facts from.
  if (!FPlayer) return;
  FollowPlayerState();
  TCRNPreviewStateFacts facts;
  facts.State = AState;
  facts.Message = AMessage;
  facts.PlayerState = FPlayer->State();
  facts.SourceMode = FServices.PreviewRoutes().PreviewSourceMode();
  facts.ClipStartMs = FPlayer->ClipStartMs();
  facts.ClipEndMs = FPlayer->ClipEndMs();
  // The width test tells a shown picture from a surface that has none yet, so the file name is
  // compared only when a frame is there.
  facts.SurfaceShowsPlayerSource = FPreviewSurface && FPreviewSurface->FrameWidth() > 0 &&
                                   FPreviewSurface->FrameSourceFileName() == FPlayer->SourceFileName();
  const TCRNPreviewStateReaction r = ReactToPreviewState(facts);
  if (r.Ignore) return;
  // The bar is moved before any status text or clearing, and for failures too when the reaction
  // asks for it.
  if (r.SyncPosition) SyncLocalTimelinePosition();
  // A failed reaction has to carry a status text, since it is read here without a test. The same
  // text goes to the status line, the surface and the log.
  if (r.Failed) {
    if (FPreviewSurface) FPreviewSurface->SetOverlayControlsSuppressed(false);
    FServices.SetPlayerStatusText(Text(*r.StatusText));
    ClearPreviewSurface(Text(*r.StatusText));
    FServices.AppendLog(Text(*r.StatusText));
  } else {
    if (r.ClearSurfaceLoading) ClearPreviewSurface(TCRNEventPreviewPlayer::kLoadingText);
    if (r.StatusText) FServices.SetPlayerStatusText(Text(*r.StatusText));
  }
  FServices.UpdateActionStates();
}

// --- Clearing and shutdown ------------------------------------------------------------------

void TCRNPreviewPlayback::ClearReview() {
  // The drag is ended first, so its memory of playing does not reach the next clip.
  EndLocalTimelineDrag();
  StopPlayer();
  if (FLocalTimeline) {
    // The bar is kept and only disabled and emptied, ready for the next segment.
    FLocalTimeline->setEnabled(false);
    FLocalTimeline->ClearSegment();
  }
  // Cleared, not suspended: suspending releases the SDL window, renderer and
  // textures, which the next picture (or the next clear) makes again, some
  // tens of milliseconds of the main thread each time a project is switched
  // or another video chosen. A cleared surface shows black all the same.
  if (FPreviewSurface) FPreviewSurface->Clear(QString());
}

void TCRNPreviewPlayback::StopPreview() {
  StopPlayer();
  // This creates the surface if there is none, whereas ClearReview clears only an existing one.
  ClearPreviewSurface(QString());
}

void TCRNPreviewPlayback::Shutdown() {
  // Each part is tested and the player and surface are reset to null, so a second call, such as
  // the destructor's after an explicit one, does no harm.
  if (FPlayer) {
    // The callbacks go before the player does, so nothing it reports while stopping reaches this
    // object.
    FPlayer->OnFrame = nullptr;
    FPlayer->OnStateChanged = nullptr;
    FPlayer.reset();  // stops and joins its worker, closes the audio device
  }
  if (FPreviewSurface) {
    FPreviewSurface->OnOverlayCommand = nullptr;
    TCRNPreviewSurface* surface = FPreviewSurface;
    // The member is cleared before the delete, so code that runs during the teardown finds no
    // surface instead of a half-destroyed one.
    FPreviewSurface = nullptr;
    delete surface;
  }
  if (FLocalTimeline) {
    // The bar belongs to its panel and may outlive this object, so it is not deleted, but its
    // callbacks must no longer lead here.
    FLocalTimeline->OnDisplayChanged = nullptr;
    FLocalTimeline->OnSeekRequested = nullptr;
  }
}

}  // namespace crn
