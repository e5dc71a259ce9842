#pragma once
// The window's side of the preview's sound: hands the audio settings to the
// player, keeps the mute button, the volume bar, the "Audio" menu and the
// preview menu's audio items in step with the settings and the player's
// audio state, builds the track menus when they open, passes the user's
// choices back, and holds the two commands that open the Options dialog.
#include <QString>
#include <cstdint>
#include <string>

#include "ui/CRNWindowServices.h"

class QAction;
class QActionGroup;
class QMenu;
class QSlider;
class QToolBar;
class QToolButton;
class QWidget;
class TCRNAppSettings;
class TCRNEventPreviewPlayer;
class TCRNProject;
struct TCRNProjectFile;

namespace crn {

// What the audio controls need of the window itself.
class TCRNAudioControlsHost {
 public:
  // After the Options dialog: the window's settings again.
  virtual void LoadWindowSettings() = 0;
  // Draws every action's icon by its "iconIndex" property again.
  virtual void ApplyIconColors() = 0;

 protected:
  ~TCRNAudioControlsHost() = default;
};

// The controls the audio controls own.
struct TCRNAudioControlsControls {
  QAction* AudioMute = nullptr;
  QAction* AudioTrack = nullptr;
  QAction* AudioAutomatic = nullptr;
  QAction* AudioSettings = nullptr;
  QAction* Options = nullptr;
  QSlider* TrackPlaybackVolume = nullptr;
  QToolBar* AudioToolBar = nullptr;
  QToolButton* BtnAudioMute = nullptr;
  QMenu* miAudio = nullptr;
  QMenu* miAudioTrack = nullptr;  // its first item is AudioAutomatic
  QMenu* PreviewPopup = nullptr;
  QAction* miPreviewAudioMute = nullptr;
  QMenu* miPreviewAudioTrack = nullptr;  // its first item is miPreviewAudioAutomatic
  QAction* miPreviewAudioAutomatic = nullptr;
  QAction* miPreviewAudioSettings = nullptr;
};

class TCRNAudioControls {
 public:
  // AWindow owns the dialogs opened here; ASettings may be null.
  TCRNAudioControls(TCRNWindowServices& AServices, TCRNAudioControlsHost& AHost,
                    const TCRNAudioControlsControls& AControls, QWidget& AWindow, TCRNAppSettings* ASettings);
  TCRNAudioControls(const TCRNAudioControls&) = delete;
  TCRNAudioControls& operator=(const TCRNAudioControls&) = delete;

  // Binds the controls' user signals and the preview menu's items to the
  // audio actions; once, after the controls exist.
  void Connect();
  // A new player gets its audio-change event here.
  void AttachPlayer(TCRNEventPreviewPlayer* APlayer);

  void ApplyAudioSettings();
  void UpdateAudioControls();
  void PreviewAudioChanged();
  void AudioVolumeChange();
  void actAudioMuteExecute();
  void actAudioAutomaticExecute();
  void AudioMenuOpening();
  void AudioTrackClick(QAction* ASender);
  void actAudioSettingsExecute();
  void actOptionsExecute();

  int64_t AudioMenuGeneration() const { return FAudioMenuGeneration; }
  const std::string& LastAudioNotice() const { return FLastAudioNotice; }

 private:
  void UpdateAudioControlsNow();
  void RebuildTrackMenu(QMenu* AMenu, QActionGroup*& AGroup, QAction* AAutomatic);
  void MirrorPreviewItems();
  void SetMuteIcon(bool AMuted);

  TCRNWindowServices& FServices;
  TCRNAudioControlsHost& FHost;
  const TCRNAudioControlsControls C;
  QWidget& FWindow;
  TCRNAppSettings* FSettings;
  bool FUpdatingAudio = false;
  std::string FLastAudioNotice;
  int64_t FAudioMenuGeneration = -1;
  int FMuteIconIndex = -1;
  QActionGroup* FMainTrackGroup = nullptr;
  QActionGroup* FPreviewTrackGroup = nullptr;
};

}  // namespace crn
