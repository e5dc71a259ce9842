#pragma once
// The window's side of the preview's sound: hands the audio settings to the
// player, keeps the mute button, the volume bar, the "Audio" menu and the
// preview menu's audio items in step with the settings and the player's
// audio state, builds the track menus when they open, passes the user's
// choices back, and holds the two commands that open the Options dialog.
#include <QString>
#include <cstdint>
#include <string>

class QAction;
class QActionGroup;
class QMenu;
class QToolBar;
class QWidget;
class TCRNAppSettings;
class TCRNEventPreviewPlayer;
class TCRNProject;
struct TCRNProjectFile;

namespace crn {

struct TMainFormControls;

// What the audio controls need of the window.
class TCRNAudioControlsHost {
 public:
  virtual TCRNEventPreviewPlayer* PreviewPlayer() const = 0;
  virtual TCRNProjectFile* SelectedProjectFile() const = 0;
  virtual TCRNProject* CurrentProject() const = 0;
  virtual void AppendLog(const QString& ALine) = 0;
  // After the Options dialog: the window's settings again, the tracking
  // spins from the project, the selected file's result, the project saved.
  virtual void LoadWindowSettings() = 0;
  virtual void LoadTrackingSpinsFromProject() = 0;
  virtual void LoadFileResult(TCRNProjectFile* AFile, bool AKeepPreview) = 0;
  virtual void SaveCurrentProject() = 0;
  virtual void UpdateActionStates() = 0;
  // Draws every action's icon by its "iconIndex" property again.
  virtual void ApplyIconColors() = 0;

 protected:
  ~TCRNAudioControlsHost() = default;
};

class TCRNAudioControls {
 public:
  // AWindow owns the dialogs opened here; ASettings may be null.
  TCRNAudioControls(TCRNAudioControlsHost& AHost, const TMainFormControls& AControls, QWidget& AWindow,
                    TCRNAppSettings* ASettings);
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

  TCRNAudioControlsHost& FHost;
  const TMainFormControls& C;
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
