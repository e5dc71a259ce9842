#include "ui/CRNAudioControls.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QSlider>
#include <QToolBar>
#include <QToolButton>
#include <QWidget>
#include <exception>
#include <optional>

#include "dialogs/OptionsUnit.h"
#include "platform/Numbers.h"
#include "playback/CRNEventPreviewPlayer.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "qtlayer/CRNPrompts.h"
#include "ui/CRNAudioRules.h"
#include "ui/MainFormControls.h"

namespace crn {
namespace {

// Icons of the mute action in the window's list.
constexpr int kAudioVolumeIcon = 19;
constexpr int kAudioMutedIcon = 20;

QString Q(const std::string& AText) { return QString::fromStdString(AText); }

template <class T>
T* Find(QObject* AParent, const char* AName) {
  return AParent ? AParent->findChild<T*>(QString::fromLatin1(AName)) : nullptr;
}

// A preview-menu item shows what its action shows and runs it.
void Mirror(QAction* AItem, const QAction* AAction) {
  if (!AItem || !AAction) return;
  AItem->setText(AAction->text());
  AItem->setToolTip(AAction->toolTip());
  AItem->setStatusTip(AAction->toolTip());
  AItem->setEnabled(AAction->isEnabled());
  AItem->setCheckable(AAction->isCheckable());
  AItem->setChecked(AAction->isChecked());
  AItem->setIcon(AAction->icon());
}

}  // namespace

TCRNAudioControls::TCRNAudioControls(TCRNAudioControlsHost& AHost, const TMainFormControls& AControls,
                                     QWidget& AWindow, TCRNAppSettings* ASettings)
    : FHost(AHost), C(AControls), FWindow(AWindow), FSettings(ASettings) {}

void TCRNAudioControls::Connect() {
  QObject::connect(C.TrackPlaybackVolume, &QSlider::valueChanged, &FWindow, [this] { AudioVolumeChange(); });
  QObject::connect(C.Action("actAudioMute"), &QAction::triggered, &FWindow, [this] { actAudioMuteExecute(); });
  QObject::connect(C.Action("actAudioAutomatic"), &QAction::triggered, &FWindow,
                   [this] { actAudioAutomaticExecute(); });
  QObject::connect(C.Action("actAudioTrack"), &QAction::triggered, &FWindow, [this] { AudioMenuOpening(); });
  QObject::connect(C.Action("actAudioSettings"), &QAction::triggered, &FWindow,
                   [this] { actAudioSettingsExecute(); });
  QObject::connect(C.Action("actOptions"), &QAction::triggered, &FWindow, [this] { actOptionsExecute(); });
  if (auto* menu = Find<QMenu>(&FWindow, "miAudio"))
    QObject::connect(menu, &QMenu::aboutToShow, &FWindow, [this] { AudioMenuOpening(); });
  if (C.PreviewPopup) {
    QObject::connect(C.PreviewPopup, &QMenu::aboutToShow, &FWindow, [this] { AudioMenuOpening(); });
    // The preview menu's audio items run the window's audio actions.
    const std::pair<const char*, const char*> kBound[] = {{"miPreviewAudioMute", "actAudioMute"},
                                                          {"miPreviewAudioAutomatic", "actAudioAutomatic"},
                                                          {"miPreviewAudioSettings", "actAudioSettings"}};
    for (const auto& [item, action] : kBound)
      if (QAction* menuItem = Find<QAction>(C.PreviewPopup, item))
        QObject::connect(menuItem, &QAction::triggered, C.Action(action), [a = C.Action(action)] { a->trigger(); });
  }
  if (QToolBar* bar = Find<QToolBar>(C.PanelAudioControl, "AudioToolBar")) bar->setAccessibleName("Audio");
}

void TCRNAudioControls::AttachPlayer(TCRNEventPreviewPlayer* APlayer) {
  if (!APlayer) return;
  APlayer->OnAudioChanged = [this](TCRNEventPreviewPlayer*) { PreviewAudioChanged(); };
}

void TCRNAudioControls::ApplyAudioSettings() {
  if (FSettings)
    if (TCRNEventPreviewPlayer* player = FHost.PreviewPlayer())
      player->ConfigureAudio(FSettings->PlaybackAudioEnabled, FSettings->PlaybackVolumePercent(),
                             FSettings->PlaybackMuted, FSettings->PlaybackAudioDeviceName,
                             FSettings->PlaybackPreferredAudioLanguage);
  UpdateAudioControls();
}

void TCRNAudioControls::UpdateAudioControls() {
  if (FUpdatingAudio || !FSettings || !C.TrackPlaybackVolume) return;
  FUpdatingAudio = true;
  try {
    UpdateAudioControlsNow();
  } catch (...) {
    FUpdatingAudio = false;
    throw;
  }
  FUpdatingAudio = false;
}

void TCRNAudioControls::UpdateAudioControlsNow() {
  TCRNAudioFacts f;
  f.SettingsExist = true;
  f.VolumePercent = FSettings->PlaybackVolumePercent();
  f.Muted = FSettings->PlaybackMuted;
  f.AudioEnabled = FSettings->PlaybackAudioEnabled;
  f.SelectedFile = FHost.SelectedProjectFile() != nullptr;
  if (TCRNEventPreviewPlayer* player = FHost.PreviewPlayer()) {
    f.Player = true;
    f.PlayerHasSource = !player->SourceFileName().empty();
    f.State = player->AudioState();
    f.Notice = player->AudioNotice();
    f.Tracks = player->AudioTracks();
    f.SelectedStream = player->SelectedAudioStream();
    f.ExplicitStream = player->ExplicitAudioStream();
  }
  const TCRNAudioControlStates s = ComputeAudioControls(f);

  C.TrackPlaybackVolume->setValue(s.VolumePosition);
  QAction* mute = C.Action("actAudioMute");
  mute->setChecked(s.MuteChecked);
  mute->setText(Q(s.MuteCaption));
  SetMuteIcon(s.ShowMutedIcon);
  QAction* track = C.Action("actAudioTrack");
  QAction* settings = C.Action("actAudioSettings");
  QAction* automatic = C.Action("actAudioAutomatic");
  track->setText("Audio track");
  settings->setText("Audio settings...");
  settings->setToolTip("Audio settings...");
  automatic->setText("Automatic");
  if (auto* menu = Find<QMenu>(&FWindow, "miAudio")) menu->setTitle("Audio");

  track->setToolTip(Q(s.TrackHint));
  track->setEnabled(s.TrackEnabled);
  automatic->setEnabled(s.AutomaticEnabled);
  automatic->setChecked(s.AutomaticChecked);
  mute->setEnabled(s.MuteEnabled);
  mute->setToolTip(Q(s.MuteHint));
  C.TrackPlaybackVolume->setEnabled(s.VolumeEnabled);
  C.TrackPlaybackVolume->setToolTip(Q(s.VolumeHint));
  QToolBar* bar = Find<QToolBar>(C.PanelAudioControl, "AudioToolBar");
  if (bar) {
    bar->setToolTip(Q(s.ToolBarHint));
    bar->setAccessibleName("Audio");
  }
  auto button = C.Buttons.find("BtnAudioMute");
  if (button != C.Buttons.end() && button->second) button->second->setAccessibleName(Q(s.MuteCaption));
  C.TrackPlaybackVolume->setAccessibleName(Q(s.VolumeAccessibleName));
  settings->setEnabled(true);
  MirrorPreviewItems();
}

void TCRNAudioControls::SetMuteIcon(bool AMuted) {
  QAction* mute = C.Action("actAudioMute");
  const int index = AMuted ? kAudioMutedIcon : kAudioVolumeIcon;
  if (mute->property("iconIndex").toInt() == index && FMuteIconIndex == index) return;
  FMuteIconIndex = index;
  mute->setProperty("iconIndex", index);
  FHost.ApplyIconColors();
}

void TCRNAudioControls::MirrorPreviewItems() {
  if (!C.PreviewPopup) return;
  Mirror(Find<QAction>(C.PreviewPopup, "miPreviewAudioMute"), C.Action("actAudioMute"));
  Mirror(Find<QAction>(C.PreviewPopup, "miPreviewAudioAutomatic"), C.Action("actAudioAutomatic"));
  Mirror(Find<QAction>(C.PreviewPopup, "miPreviewAudioSettings"), C.Action("actAudioSettings"));
  // The track submenus follow the track action.
  const QAction* track = C.Action("actAudioTrack");
  for (QMenu* menu : {Find<QMenu>(&FWindow, "miAudioTrack"), Find<QMenu>(C.PreviewPopup, "miPreviewAudioTrack")}) {
    if (!menu) continue;
    menu->setTitle(track->text());
    menu->menuAction()->setToolTip(track->toolTip());
    menu->menuAction()->setStatusTip(track->toolTip());
    menu->menuAction()->setEnabled(track->isEnabled());
  }
}

void TCRNAudioControls::PreviewAudioChanged() {
  UpdateAudioControls();
  TCRNEventPreviewPlayer* player = FHost.PreviewPlayer();
  if (!player) return;
  const std::string& notice = player->AudioNotice();
  if (AudioNoticeIsNew(notice, FLastAudioNotice)) {
    FLastAudioNotice = notice;
    FHost.AppendLog(Q(notice));
  }
}

// --- User commands -----------------------------------------------------------------

void TCRNAudioControls::AudioVolumeChange() {
  if (FUpdatingAudio || !FSettings) return;
  FSettings->SetPlaybackVolumePercent(C.TrackPlaybackVolume->value());
  ApplyAudioSettings();
}

void TCRNAudioControls::actAudioMuteExecute() {
  if (!FSettings) return;
  FSettings->PlaybackMuted = !FSettings->PlaybackMuted;
  ApplyAudioSettings();
}

void TCRNAudioControls::actAudioAutomaticExecute() {
  if (TCRNEventPreviewPlayer* player = FHost.PreviewPlayer()) player->SelectAudioTrack(-1);
  UpdateAudioControls();
}

void TCRNAudioControls::AudioTrackClick(QAction* ASender) {
  TCRNEventPreviewPlayer* player = FHost.PreviewPlayer();
  if (!ASender || !AudioTrackClickApplies(player != nullptr, player ? player->Generation() : -1,
                                          FAudioMenuGeneration))
    return;
  player->SelectAudioTrack(ASender->data().toInt());
}

void TCRNAudioControls::AudioMenuOpening() {
  UpdateAudioControls();
  FAudioMenuGeneration = -1;
  if (TCRNEventPreviewPlayer* player = FHost.PreviewPlayer()) FAudioMenuGeneration = player->Generation();
  RebuildTrackMenu(Find<QMenu>(&FWindow, "miAudioTrack"), FMainTrackGroup, C.Action("actAudioAutomatic"));
  RebuildTrackMenu(C.PreviewPopup ? Find<QMenu>(C.PreviewPopup, "miPreviewAudioTrack") : nullptr,
                   FPreviewTrackGroup, Find<QAction>(C.PreviewPopup, "miPreviewAudioAutomatic"));
}

void TCRNAudioControls::RebuildTrackMenu(QMenu* AMenu, QActionGroup*& AGroup, QAction* AAutomatic) {
  if (!AMenu) return;
  // Every item but the first ("Automatic") goes; the tracks come anew.
  const QList<QAction*> items = AMenu->actions();
  for (int i = 1; i < items.size(); ++i) {
    AMenu->removeAction(items[i]);
    if (items[i]->parent() == AMenu) delete items[i];
  }
  if (!AGroup) {
    AGroup = new QActionGroup(AMenu);
    AGroup->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    if (AAutomatic) AGroup->addAction(AAutomatic);
  }
  TCRNEventPreviewPlayer* player = FHost.PreviewPlayer();
  if (!player || FAudioMenuGeneration < 0) return;
  for (const TCRNAudioTrackItem& track : BuildAudioTrackItems(player->AudioTracks(), player->ExplicitAudioStream())) {
    auto* item = new QAction(Q(track.Caption), AMenu);
    item->setToolTip(Q(track.Hint));
    item->setStatusTip(Q(track.Hint));
    item->setData(track.StreamIndex);
    item->setCheckable(true);
    AGroup->addAction(item);
    item->setChecked(track.Checked);
    QObject::connect(item, &QAction::triggered, &FWindow, [this, item] { AudioTrackClick(item); });
    AMenu->addAction(item);
  }
}

// --- The two Options commands ------------------------------------------------------------

void TCRNAudioControls::actAudioSettingsExecute() {
  bool ok = false;
  try {
    ok = ShowAudioOptionsDialog(&FWindow, FSettings);
  } catch (const std::exception& error) {
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Error, QString::fromUtf8(error.what()));
    ok = true;  // the values were taken; only their file failed
  }
  if (ok) ApplyAudioSettings();
}

void TCRNAudioControls::actOptionsExecute() {
  TCRNProject* project = FHost.CurrentProject();
  std::optional<TCRNProjectSettings> before;
  if (project) before = project->Settings();
  bool ok = false;
  try {
    ok = ShowOptionsDialog(&FWindow, FSettings, [this] { return FHost.CurrentProject(); });
  } catch (const std::exception& error) {
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Error, QString::fromUtf8(error.what()));
    ok = true;  // the values were taken; what failed was writing them
  }
  if (!ok) return;
  // A project closed or replaced while the dialog was open is not compared
  // with the one the dialog showed.
  TCRNProject* now = FHost.CurrentProject();
  const bool changed = now && now == project && before && !now->Settings().SameRuntimeSettings(&*before);
  if (changed) {
    const int32_t marked = now->MarkResultsStaleForSettingsChange(nullptr);
    if (marked > 0)
      FHost.AppendLog(Q(Format(
          "Project defaults changed; %d result(s) marked stale. Existing JSON files were kept.", marked)));
  }
  FHost.LoadWindowSettings();
  FHost.LoadTrackingSpinsFromProject();
  if (changed) {
    FHost.LoadFileResult(FHost.SelectedProjectFile(), false);
    FHost.SaveCurrentProject();
  }
  FHost.UpdateActionStates();
}

}  // namespace crn
