/*
 * Keeps the preview's sound controls in step with the settings and the player, and turns user
 * input into changes of either. A mute or volume change is written to the settings, pushed to the
 * player by ApplyAudioSettings and then shown by UpdateAudioControls, which gathers facts, lets
 * ComputeAudioControls decide and writes the answer to the widgets. FUpdatingAudio stops signals
 * raised by that write from coming back as user input. Track choices go straight to the player;
 * the menus offering them are rebuilt on opening and stamped with the player's generation, which a
 * later click must match.
 */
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
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "qtlayer/CRNPrompts.h"
#include "ui/CRNAudioRules.h"
#include "ui/CRNDisplayedResult.h"

namespace crn {
namespace {

// Icons of the mute action in the window's list.
constexpr int kAudioVolumeIcon = 19;
constexpr int kAudioMutedIcon = 20;

QString Q(const std::string& AText) { return QString::fromStdString(AText); }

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

TCRNAudioControls::TCRNAudioControls(TCRNWindowServices& AServices, TCRNAudioControlsHost& AHost,
                                     const TCRNAudioControlsControls& AControls, QWidget& AWindow,
                                     TCRNAppSettings* ASettings)
    : FServices(AServices), FHost(AHost), C(AControls), FWindow(AWindow), FSettings(ASettings) {}

void TCRNAudioControls::Connect() {
  QObject::connect(C.TrackPlaybackVolume, &QSlider::valueChanged, &FWindow, [this] { AudioVolumeChange(); });
  QObject::connect(C.AudioMute, &QAction::triggered, &FWindow, [this] { actAudioMuteExecute(); });
  QObject::connect(C.AudioAutomatic, &QAction::triggered, &FWindow, [this] { actAudioAutomaticExecute(); });
  QObject::connect(C.AudioTrack, &QAction::triggered, &FWindow, [this] { AudioMenuOpening(); });
  QObject::connect(C.AudioSettings, &QAction::triggered, &FWindow, [this] { actAudioSettingsExecute(); });
  QObject::connect(C.Options, &QAction::triggered, &FWindow, [this] { actOptionsExecute(); });
  QObject::connect(C.miAudio, &QMenu::aboutToShow, &FWindow, [this] { AudioMenuOpening(); });
  QObject::connect(C.PreviewPopup, &QMenu::aboutToShow, &FWindow, [this] { AudioMenuOpening(); });
  // The preview menu's audio items run the window's audio actions.
  const std::pair<QAction*, QAction*> kBound[] = {{C.miPreviewAudioMute, C.AudioMute},
                                                  {C.miPreviewAudioAutomatic, C.AudioAutomatic},
                                                  {C.miPreviewAudioSettings, C.AudioSettings}};
  // The target action is also the connection's context, so the link ends when that action is
  // destroyed. Running the action instead of its handler keeps one path for both menus, and a
  // disabled action ignores the trigger.
  for (const auto& [item, action] : kBound)
    QObject::connect(item, &QAction::triggered, action, [a = action] { a->trigger(); });
  C.AudioToolBar->setAccessibleName("Audio");
}

void TCRNAudioControls::AttachPlayer(TCRNEventPreviewPlayer* APlayer) {
  if (!APlayer) return;
  // The handler holds a bare this, so the player must not report a change after this object is
  // gone.
  APlayer->OnAudioChanged = [this](TCRNEventPreviewPlayer*) { PreviewAudioChanged(); };
}

// Hands the player the full set of audio values each time, whichever one changed, so callers store
// their change in the settings first. Without a player the controls are still refreshed from the
// settings.
void TCRNAudioControls::ApplyAudioSettings() {
  if (FSettings)
    if (TCRNEventPreviewPlayer* player = FServices.PlaybackRoutes().Player())
      player->ConfigureAudio(FSettings->PlaybackAudioEnabled, FSettings->PlaybackVolumePercent(),
                             FSettings->PlaybackMuted, FSettings->PlaybackAudioDeviceName,
                             FSettings->PlaybackPreferredAudioLanguage);
  UpdateAudioControls();
}

void TCRNAudioControls::UpdateAudioControls() {
  // A nested call returns here: setting the slider below can emit valueChanged while the first
  // update is still running.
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
  f.SelectedFile = FServices.SelectedProjectFile() != nullptr;
  // Without a player the facts keep their defaults (no tracks, loading, both streams -1), and the
  // rules then answer with the hint to open a video.
  if (TCRNEventPreviewPlayer* player = FServices.PlaybackRoutes().Player()) {
    f.Player = true;
    f.PlayerHasSource = !player->SourceFileName().empty();
    f.State = player->AudioState();
    f.Notice = player->AudioNotice();
    f.Tracks = player->AudioTracks();
    f.SelectedStream = player->SelectedAudioStream();
    f.ExplicitStream = player->ExplicitAudioStream();
  }
  const TCRNAudioControlStates s = ComputeAudioControls(f);

  // May emit valueChanged when the position differs; AudioVolumeChange ignores it because
  // FUpdatingAudio is set. The mute and Automatic check marks need no such guard, since Connect
  // listens to triggered, which setChecked does not emit.
  C.TrackPlaybackVolume->setValue(s.VolumePosition);
  C.AudioMute->setChecked(s.MuteChecked);
  C.AudioMute->setText(Q(s.MuteCaption));
  SetMuteIcon(s.ShowMutedIcon);
  C.AudioTrack->setText("Audio track");
  C.AudioSettings->setText("Audio settings...");
  C.AudioSettings->setToolTip("Audio settings...");
  C.AudioAutomatic->setText("Automatic");
  C.miAudio->setTitle("Audio");

  C.AudioTrack->setToolTip(Q(s.TrackHint));
  C.AudioTrack->setEnabled(s.TrackEnabled);
  C.AudioAutomatic->setEnabled(s.AutomaticEnabled);
  C.AudioAutomatic->setChecked(s.AutomaticChecked);
  C.AudioMute->setEnabled(s.MuteEnabled);
  C.AudioMute->setToolTip(Q(s.MuteHint));
  C.TrackPlaybackVolume->setEnabled(s.VolumeEnabled);
  C.TrackPlaybackVolume->setToolTip(Q(s.VolumeHint));
  C.AudioToolBar->setToolTip(Q(s.ToolBarHint));
  // Screen readers: the bar, its mute button and the volume bar.
  C.AudioToolBar->setAccessibleName("Audio");
  C.BtnAudioMute->setAccessibleName(Q(s.MuteCaption));
  C.TrackPlaybackVolume->setAccessibleName(Q(s.VolumeAccessibleName));
  C.AudioSettings->setEnabled(true);
  // Comes last because it copies the finished state of the main actions, including the icon
  // SetMuteIcon may just have had redrawn.
  MirrorPreviewItems();
}

void TCRNAudioControls::SetMuteIcon(bool AMuted) {
  QAction* mute = C.AudioMute;
  const int index = AMuted ? kAudioMutedIcon : kAudioVolumeIcon;
  // Redrawing covers every action's icon, so it is skipped when nothing changed. Both the property
  // and the remembered index must agree: the index starts at -1, so the first call always draws,
  // and a property changed elsewhere leads to a new draw.
  if (mute->property("iconIndex").toInt() == index && FMuteIconIndex == index) return;
  FMuteIconIndex = index;
  mute->setProperty("iconIndex", index);
  FHost.ApplyIconColors();
}

void TCRNAudioControls::MirrorPreviewItems() {
  Mirror(C.miPreviewAudioMute, C.AudioMute);
  Mirror(C.miPreviewAudioAutomatic, C.AudioAutomatic);
  Mirror(C.miPreviewAudioSettings, C.AudioSettings);
  // The track submenus follow the track action.
  for (QMenu* menu : {C.miAudioTrack, C.miPreviewAudioTrack}) {
    menu->setTitle(C.AudioTrack->text());
    menu->menuAction()->setToolTip(C.AudioTrack->toolTip());
    menu->menuAction()->setStatusTip(C.AudioTrack->toolTip());
    menu->menuAction()->setEnabled(C.AudioTrack->isEnabled());
  }
}

// Refreshes the controls first, then logs the player's notice if it differs from the last one
// logged. An empty notice leaves the memory alone: A, empty, A is logged once, while A, B, A gives
// three lines.
void TCRNAudioControls::PreviewAudioChanged() {
  UpdateAudioControls();
  TCRNEventPreviewPlayer* player = FServices.PlaybackRoutes().Player();
  if (!player) return;
  const std::string& notice = player->AudioNotice();
  if (AudioNoticeIsNew(notice, FLastAudioNotice)) {
    FLastAudioNotice = notice;
    FServices.AppendLog(Q(notice));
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
  // A negative explicit stream means no choice by the user, which is what ComputeAudioControls
  // shows as Automatic checked.
  if (TCRNEventPreviewPlayer* player = FServices.PlaybackRoutes().Player()) player->SelectAudioTrack(-1);
  UpdateAudioControls();
}

void TCRNAudioControls::AudioTrackClick(QAction* ASender) {
  // Stream indexes belong to the request the menu was built for. If the menu was stamped with
  // generation 7 and the player is now at 8, the click is dropped, as the same index could name
  // another track.
  TCRNEventPreviewPlayer* player = FServices.PlaybackRoutes().Player();
  if (!ASender || !AudioTrackClickApplies(player != nullptr, player ? player->Generation() : -1,
                                          FAudioMenuGeneration))
    return;
  player->SelectAudioTrack(ASender->data().toInt());
}

void TCRNAudioControls::AudioMenuOpening() {
  UpdateAudioControls();
  // The stamp is set before the rebuilds because RebuildTrackMenu reads it: at -1, with no player,
  // both menus keep just their Automatic item.
  FAudioMenuGeneration = -1;
  if (TCRNEventPreviewPlayer* player = FServices.PlaybackRoutes().Player()) FAudioMenuGeneration = player->Generation();
  RebuildTrackMenu(C.miAudioTrack, FMainTrackGroup, C.AudioAutomatic);
  RebuildTrackMenu(C.miPreviewAudioTrack, FPreviewTrackGroup, C.miPreviewAudioAutomatic);
}

void TCRNAudioControls::RebuildTrackMenu(QMenu* AMenu, QActionGroup*& AGroup, QAction* AAutomatic) {
  // Every item but the first ("Automatic") goes; the tracks come anew.
  const QList<QAction*> items = AMenu->actions();
  // The list is a copy, so removing actions does not shift the indexes. QMenu does not delete what
  // it removes; the items made below are children of the menu and are deleted here, while an
  // action owned elsewhere is merely taken out.
  for (int i = 1; i < items.size(); ++i) {
    AMenu->removeAction(items[i]);
    if (items[i]->parent() == AMenu) delete items[i];
  }
  // Made once per menu and reused; deleted track items leave the group by themselves. The optional
  // policy permits a state with nothing checked, which a strictly exclusive group would not let
  // the user return to.
  if (!AGroup) {
    AGroup = new QActionGroup(AMenu);
    AGroup->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    if (AAutomatic) AGroup->addAction(AAutomatic);
  }
  TCRNEventPreviewPlayer* player = FServices.PlaybackRoutes().Player();
  if (!player || FAudioMenuGeneration < 0) return;
  for (const TCRNAudioTrackItem& track : BuildAudioTrackItems(player->AudioTracks(), player->ExplicitAudioStream())) {
    auto* item = new QAction(Q(track.Caption), AMenu);
    item->setToolTip(Q(track.Hint));
    item->setStatusTip(Q(track.Hint));
    item->setData(track.StreamIndex);
    item->setCheckable(true);
    // Joining the group before the check mark is set lets the group uncheck the previously checked
    // item.
    AGroup->addAction(item);
    item->setChecked(track.Checked);
    // The captured item lives until the next rebuild of this menu deletes it, and its connection
    // goes with it.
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
  TCRNProject* project = FServices.CurrentProject();
  // A copy, not a reference, because the dialog may alter the live project's settings and the
  // comparison below needs the values from before.
  std::optional<TCRNProjectSettings> before;
  if (project) before = project->Settings();
  bool ok = false;
  try {
    ok = ShowOptionsDialog(&FWindow, FSettings, [this] { return FServices.CurrentProject(); });
  } catch (const std::exception& error) {
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Error, QString::fromUtf8(error.what()));
    ok = true;  // the values were taken; what failed was writing them
  }
  if (!ok) return;
  // A project closed or replaced while the dialog was open is not compared
  // with the one the dialog showed.
  TCRNProject* now = FServices.CurrentProject();
  const bool changed = now && now == project && before && !SameResultSettings(*before, now->Settings());
  // Results are marked stale before the selected file's result is loaded again, so the display
  // follows the new state, and the save comes after both. With unchanged result settings the
  // window settings and tracking values are still reloaded, but nothing is marked or saved here.
  if (changed) FServices.ProjectRoutes().MarkResultsStale();
  FHost.LoadWindowSettings();
  FServices.ProjectRoutes().LoadTrackingSpinsFromProject();
  if (changed) {
    FServices.Displayed().LoadFileResult(FServices.SelectedProjectFile(), false);
    FServices.ProjectRoutes().SaveCurrentProject();
  }
  FServices.UpdateActionStates();
}

}  // namespace crn
