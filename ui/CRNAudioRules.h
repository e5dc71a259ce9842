#pragma once
// The preview's audio controls as values: the facts of the settings and the
// player go in, every caption, hint, check mark, icon choice and enabled
// state comes out, and the track menus' items are built from the player's
// track list. No widget is touched here; CRNAudioControls applies them.
#include <cstdint>
#include <string>
#include <vector>

#include "playback/CRNEventPreviewPlayer.h"

namespace crn {

struct TCRNAudioFacts {
  bool SettingsExist = false;
  int32_t VolumePercent = 100;
  bool Muted = false;
  bool AudioEnabled = true;
  bool Player = false;
  bool SelectedFile = false;
  bool PlayerHasSource = false;
  TCRNPlaybackAudioState State = vasLoading;
  std::string Notice;
  std::vector<TCRNAudioTrack> Tracks;
  int32_t SelectedStream = -1;
  int32_t ExplicitStream = -1;
};

struct TCRNAudioControlStates {
  int32_t VolumePosition = 100;
  std::string VolumeAccessibleName;  // "Volume: N%"
  std::string VolumeHint;
  bool VolumeEnabled = false;
  bool MuteChecked = false;
  std::string MuteCaption;  // "Mute" or "Unmute"; also the button's accessible name
  std::string MuteHint;
  bool MuteEnabled = false;
  bool ShowMutedIcon = false;  // muted, or the volume at 0
  std::string ToolBarHint;
  std::string TrackText;
  std::string TrackHint;
  bool TrackEnabled = false;
  bool AutomaticEnabled = false;
  bool AutomaticChecked = false;
};

TCRNAudioControlStates ComputeAudioControls(const TCRNAudioFacts& AFacts);

// One item of an audio-track menu.
struct TCRNAudioTrackItem {
  std::string Caption;  // the cleaned description, at most 90 characters, "&" doubled
  std::string Hint;     // the full description
  int32_t StreamIndex = -1;
  bool Checked = false;  // the user's explicit choice; never under Automatic
};
std::vector<TCRNAudioTrackItem> BuildAudioTrackItems(const std::vector<TCRNAudioTrack>& ATracks,
                                                     int32_t AExplicitStream);

// Whether a click on a track item still applies: the menu must have been
// built for the player's current request.
inline bool AudioTrackClickApplies(bool APlayer, int64_t APlayerGeneration, int64_t AMenuGeneration) {
  return APlayer && AMenuGeneration >= 0 && APlayerGeneration == AMenuGeneration;
}

// Whether a player notice is new to the log (and so written once).
inline bool AudioNoticeIsNew(const std::string& ANotice, const std::string& ALastNotice) {
  return !ANotice.empty() && ANotice != ALastNotice;
}

}  // namespace crn
