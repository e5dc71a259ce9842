#include "ui/CRNPreviewPlayback.h"

#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QVBoxLayout>

#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "ui/CRNPreviewRules.h"
#include "ui/CRNPreviewSurface.h"
#include "ui/CRNReviewRules.h"

namespace crn {
namespace {

QString Text(const std::string& AText) { return QString::fromStdString(AText); }

QVBoxLayout* FillLayout(QWidget* AHost) {
  if (auto* layout = qobject_cast<QVBoxLayout*>(AHost->layout())) return layout;
  auto* layout = new QVBoxLayout(AHost);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return layout;
}

}  // namespace

TCRNPreviewPlayback::TCRNPreviewPlayback(TCRNWindowServices& AServices, TCRNPreviewPlaybackHost& AHost,
                                         const TCRNPreviewPlaybackControls& AControls, Dispatcher& ADispatcher,
                                         const TCRNAppSettings* ASettings)
    : FServices(AServices), FHost(AHost), C(AControls), FDispatcher(ADispatcher), FSettings(ASettings) {}

TCRNPreviewPlayback::~TCRNPreviewPlayback() { Shutdown(); }

bool TCRNPreviewPlayback::Playing() const {
  return FEventPreviewPlayer && PlayerStateRunning(FEventPreviewPlayer->State());
}

// --- Creating the controls ----------------------------------------------------------

TCRNLocalTimeline* TCRNPreviewPlayback::EnsureLocalTimeline() {
  if (FLocalTimeline || !C.PanelLocalTimeline) return FLocalTimeline;
  FLocalTimeline = new TCRNLocalTimeline(C.PanelLocalTimeline);
  FLocalTimeline->setObjectName("LocalTimeline");
  FillLayout(C.PanelLocalTimeline)->addWidget(FLocalTimeline);
  FLocalTimeline->OnDisplayChanged = [this](TCRNLocalTimeline*) { LocalTimelineDisplayChanged(); };
  FLocalTimeline->OnSeekRequested = [this](TCRNLocalTimeline*, int64_t APositionMs, TCRNLocalTimelineSeekKind AKind) {
    LocalTimelineSeekRequested(APositionMs, AKind);
  };
  UpdateLocalTimelineLabels();
  return FLocalTimeline;
}

TCRNPreviewSurface* TCRNPreviewPlayback::EnsurePreviewSurface() {
  if (FHost.ShuttingDown() || !C.PanelSDL) return FPreviewSurface;
  if (!FPreviewSurface) {
    FPreviewSurface = new TCRNPreviewSurface(C.PanelSDL);
    FPreviewSurface->setObjectName("PreviewSurface");
    FillLayout(C.PanelSDL)->addWidget(FPreviewSurface);
    FPreviewSurface->setCursor(Qt::PointingHandCursor);
    FPreviewSurface->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(FPreviewSurface, &QWidget::customContextMenuRequested, C.PreviewPopup,
                     [surface = FPreviewSurface, menu = C.PreviewPopup](const QPoint& APoint) {
                       menu->popup(surface->mapToGlobal(APoint));
                     });
    if (FOverlayIconColor.isValid()) FPreviewSurface->SetOverlayIconColor(FOverlayIconColor);
    FPreviewSurface->OnOverlayCommand = [this](TCRNPreviewSurface* ASender, TCRNPreviewOverlayCommand ACommand) {
      FHost.PreviewOverlayCommand(ASender, ACommand);
    };
    FPreviewSurface->show();
  } else if (!FPreviewSurface->parentWidget()) {
    FPreviewSurface->setParent(C.PanelSDL);
    FillLayout(C.PanelSDL)->addWidget(FPreviewSurface);
    FPreviewSurface->show();
  }
  return FPreviewSurface;
}

TCRNEventPreviewPlayer* TCRNPreviewPlayback::EnsurePreviewPlayer() {
  if (FEventPreviewPlayer) return FEventPreviewPlayer.get();
  FEventPreviewPlayer = std::make_unique<TCRNEventPreviewPlayer>(FDispatcher);
  FEventPreviewPlayer->OnFrame = [this](TCRNEventPreviewPlayer*, const TCRNEventPreviewFrame& AFrame,
                                        int64_t AClipStartMs, int64_t AClipEndMs) {
    PreviewFrame(AFrame, AClipStartMs, AClipEndMs);
  };
  FEventPreviewPlayer->OnStateChanged = [this](TCRNEventPreviewPlayer*, TCRNEventPreviewState AState,
                                               const std::string& AMessage) { PreviewStateChanged(AState, AMessage); };
  FHost.PreviewPlayerCreated(FEventPreviewPlayer.get());
  return FEventPreviewPlayer.get();
}

void TCRNPreviewPlayback::ClearPreviewSurface(const QString& AText) {
  if (TCRNPreviewSurface* surface = EnsurePreviewSurface()) {
    surface->SetRenderingSuspended(false);
    surface->Clear(AText);
  }
}

void TCRNPreviewPlayback::SetOverlayIconColor(const QColor& AColor) {
  FOverlayIconColor = AColor;
  if (FPreviewSurface) FPreviewSurface->SetOverlayIconColor(AColor);
}

void TCRNPreviewPlayback::SetOverlayState(bool APlayPauseEnabled, bool APreviousEnabled, bool ANextEnabled) {
  if (FPreviewSurface) FPreviewSurface->SetOverlayState(APlayPauseEnabled, Playing(), APreviousEnabled, ANextEnabled);
}

// --- Local timeline --------------------------------------------------------------------

void TCRNPreviewPlayback::SyncLocalTimelinePosition() {
  if (FLocalTimeline && FLocalTimeline->HasSegment() && FEventPreviewPlayer)
    FLocalTimeline->SetPlayerPositionMs(FEventPreviewPlayer->CurrentMs());
}

void TCRNPreviewPlayback::EndLocalTimelineDrag() {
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
  const std::string range = FHost.PreviewSourceMode() && FLocalTimeline->HasSegment()
                                ? "Source video | " + FormatDurationMs(FLocalTimeline->DurationMs())
                                : "Event preview | " + FLocalTimeline->SegmentRangeText();
  C.LabelLocalTimelineRange->setText(Text(range));
  C.LabelLocalTimelinePosition->setText(Text(FLocalTimeline->PositionText()));
}

void TCRNPreviewPlayback::LocalTimelineDisplayChanged() {
  if (FPreviewSurface && FLocalTimeline) FPreviewSurface->SetOverlayControlsSuppressed(FLocalTimeline->IsDragging());
  UpdateLocalTimelineLabels();
}

bool TCRNPreviewPlayback::HasPreviewTarget() const {
  return FHost.PreviewSourceMode() || FHost.SelectedEvent() != nullptr;
}

void TCRNPreviewPlayback::LocalTimelineSeekRequested(int64_t AAbsolutePositionMs, TCRNLocalTimelineSeekKind AKind) {
  if (!FLocalTimeline || !FLocalTimeline->HasSegment() || !HasPreviewTarget()) return;
  TCRNEventPreviewPlayer* player = EnsurePreviewPlayer();
  // The player may hold another clip by now (a step, a reload): the bar's
  // clip is opened again before it is sought.
  if (player->SourceFileName().empty() || player->ClipStartMs() != FLocalTimeline->SegmentStartMs() ||
      player->ClipEndMs() != FLocalTimeline->SegmentEndMs())
    FHost.ReopenPreviewClip();
  if (player->SourceFileName().empty() || !FLocalTimeline->HasSegment()) return;
  FLocalTimeline->SetPlayerPositionMs(AAbsolutePositionMs);
  bool resume = false;
  if (AKind == lskPreview) {
    if (!FLocalTimelineSeekSessionActive) {
      FLocalTimelineSeekSessionActive = true;
      FLocalTimelineResumePlayback = PlayerStateRunning(player->State());
    }
  } else {
    resume = FLocalTimelineSeekSessionActive ? FLocalTimelineResumePlayback : PlayerStateRunning(player->State());
    EndLocalTimelineDrag();
    if (FPreviewSurface) FPreviewSurface->HideOverlay(true);
  }
  player->Seek(AAbsolutePositionMs, resume);
}

void TCRNPreviewPlayback::PlaybackClockTick() {
  if (FEventPreviewPlayer && FEventPreviewPlayer->State() == epsPlaying && FLocalTimeline &&
      FLocalTimeline->HasSegment() && !FLocalTimeline->IsDragging())
    FLocalTimeline->SetPlayerPositionMs(FEventPreviewPlayer->CurrentMs());
}

// --- Play and pause ---------------------------------------------------------------------

void TCRNPreviewPlayback::actPlayerPlayPauseExecute() {
  if (!FHost.ActionEnabled(TCRNAction::PlayerPlayPause) || !HasPreviewTarget()) return;
  TCRNEventPreviewPlayer* player = EnsurePreviewPlayer();
  if (PlayerStateRunning(player->State())) {
    player->Pause();
  } else if (!PlayerStateRestartable(player->State()) || FHost.ReopenPreviewClip()) {
    // A clip that could not be opened again is not played in its place.
    player->Play();
  }
  FServices.UpdateActionStates();
}

// --- Frames and states -------------------------------------------------------------------

void TCRNPreviewPlayback::PreviewFrame(const TCRNEventPreviewFrame& AFrame, int64_t AClipStartMs,
                                       int64_t AClipEndMs) {
  const bool sourceMode = FHost.PreviewSourceMode();
  const TQZMotionEvent* event = sourceMode ? nullptr : FHost.SelectedEvent();
  if (TCRNPreviewSurface* surface = EnsurePreviewSurface()) {
    surface->SetRenderingSuspended(false);
    surface->SetFrame(&AFrame, event);
    surface->SetOverlayControlsSuppressed(FLocalTimeline && FLocalTimeline->IsDragging());
  }
  const std::optional<int64_t> frameMs = FrameTimeMs(AFrame.PtsSec);
  if (FLocalTimeline && frameMs && FEventPreviewPlayer)
    FLocalTimeline->SetPlayerPositionMs(FEventPreviewPlayer->CurrentMs());
  // A frame without a usable time is named by the player's position.
  const int64_t shownMs = frameMs ? *frameMs : (FEventPreviewPlayer ? FEventPreviewPlayer->CurrentMs() : 0);

  if (sourceMode) {
    // An unknown end (the reader found no duration) is never stored or shown
    // as one: such a source gets no seek bar segment.
    const bool knownEnd = AClipEndMs > 0 && AClipEndMs < TCRNEventPreviewPlayer::kNoLimitMs;
    TCRNProjectFile* file = FServices.SelectedProjectFile();
    if (file && file->SourceFileName == AFrame.SourceFileName) {
      const bool durationDiffers = knownEnd && AClipEndMs != file->DurationMs;
      if (durationDiffers || AFrame.Width != file->Width || AFrame.Height != file->Height ||
          AFrame.FrameRate != file->FrameRate) {
        if (knownEnd) file->DurationMs = AClipEndMs;
        file->Width = AFrame.Width;
        file->Height = AFrame.Height;
        file->FrameRate = AFrame.FrameRate;
        FHost.InvalidateFileRow(file->FileId);
      }
    }
    if (FLocalTimeline && knownEnd && AClipEndMs != FLocalTimeline->SegmentEndMs() &&
        FLocalTimeline->SetSegment(AClipStartMs, AClipEndMs) && FEventPreviewPlayer)
      FLocalTimeline->SetPlayerPositionMs(FEventPreviewPlayer->CurrentMs());
    const std::string& source = FEventPreviewPlayer ? FEventPreviewPlayer->SourceFileName() : AFrame.SourceFileName;
    FHost.SetPlayerStatusText(Text(SourceFrameStatusText(shownMs, source)));
    return;
  }
  const TQZMotionAnalysisResult* result = FHost.DisplayedResult();
  if (event && result)
    FHost.SetPlayerStatusText(Text(EventFrameStatusText(FHost.DisplayedFacts().SelectedEventIndex,
                                                        static_cast<int32_t>(result->Events().size()), shownMs,
                                                        AClipStartMs, AClipEndMs, EventLabelText(event))));
}

void TCRNPreviewPlayback::PreviewStateChanged(TCRNEventPreviewState AState, const std::string& AMessage) {
  if (!FEventPreviewPlayer) return;
  TCRNPreviewStateFacts facts;
  facts.State = AState;
  facts.Message = AMessage;
  facts.PlayerState = FEventPreviewPlayer->State();
  facts.SourceMode = FHost.PreviewSourceMode();
  facts.ClipStartMs = FEventPreviewPlayer->ClipStartMs();
  facts.ClipEndMs = FEventPreviewPlayer->ClipEndMs();
  facts.SurfaceShowsPlayerSource = FPreviewSurface && FPreviewSurface->FrameWidth() > 0 &&
                                   FPreviewSurface->FrameSourceFileName() == FEventPreviewPlayer->SourceFileName();
  const TCRNPreviewStateReaction r = ReactToPreviewState(facts);
  if (r.Ignore) return;
  if (r.SyncPosition) SyncLocalTimelinePosition();
  if (r.Failed) {
    if (FPreviewSurface) FPreviewSurface->SetOverlayControlsSuppressed(false);
    FHost.SetPlayerStatusText(Text(*r.StatusText));
    ClearPreviewSurface(Text(*r.StatusText));
    FServices.AppendLog(Text(*r.StatusText));
  } else {
    if (r.ClearSurfaceLoading) ClearPreviewSurface(TCRNEventPreviewPlayer::kLoadingText);
    if (r.StatusText) FHost.SetPlayerStatusText(Text(*r.StatusText));
  }
  FServices.UpdateActionStates();
}

// --- Clearing and shutdown ------------------------------------------------------------------

void TCRNPreviewPlayback::ClearReview() {
  EndLocalTimelineDrag();
  if (FEventPreviewPlayer) FEventPreviewPlayer->Stop();
  if (FLocalTimeline) {
    FLocalTimeline->setEnabled(false);
    FLocalTimeline->ClearSegment();
  }
  if (FPreviewSurface) {
    FPreviewSurface->SetRenderingSuspended(true);
    FPreviewSurface->Clear(QString());
  }
}

void TCRNPreviewPlayback::StopPreview() {
  if (FEventPreviewPlayer) FEventPreviewPlayer->Stop();
  ClearPreviewSurface(QString());
}

void TCRNPreviewPlayback::Shutdown() {
  if (FEventPreviewPlayer) {
    FEventPreviewPlayer->OnFrame = nullptr;
    FEventPreviewPlayer->OnStateChanged = nullptr;
    FEventPreviewPlayer->OnAudioChanged = nullptr;
    FEventPreviewPlayer.reset();  // stops and joins its worker, closes the audio device
  }
  if (FPreviewSurface) {
    FPreviewSurface->OnOverlayCommand = nullptr;
    TCRNPreviewSurface* surface = FPreviewSurface;
    FPreviewSurface = nullptr;
    delete surface;
  }
  if (FLocalTimeline) {
    FLocalTimeline->OnDisplayChanged = nullptr;
    FLocalTimeline->OnSeekRequested = nullptr;
  }
}

}  // namespace crn
