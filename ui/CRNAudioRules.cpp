/*
 * Decides what the audio controls show and allows, from plain facts and without touching a widget.
 * ComputeAudioControls settles the volume and mute texts, then the track text and a reason, and
 * finally uses that reason as the hint of whatever is disabled. BuildAudioTrackItems separately
 * turns the player's tracks into menu items.
 */
#include "ui/CRNAudioRules.h"

#include <algorithm>

#include "platform/Numbers.h"
#include "playback/CRNPlaybackReader.h"
#include "project/CRNSettingRanges.h"

namespace crn {

TCRNAudioControlStates ComputeAudioControls(const TCRNAudioFacts& f) {
  TCRNAudioControlStates s;
  s.VolumePosition = kSettingRanges.PlaybackVolumePercent.Clamp(f.VolumePercent);
  s.VolumeAccessibleName = Format("Volume: %d%%", s.VolumePosition);
  s.VolumeHint = s.VolumeAccessibleName;
  s.MuteChecked = f.Muted;
  s.MuteCaption = f.Muted ? "Unmute" : "Mute";
  s.MuteHint = s.MuteCaption;
  // Volume 0 shows the muted icon although the caption stays "Mute", since the mute setting itself
  // is off.
  s.ShowMutedIcon = f.Muted || s.VolumePosition == 0;

  std::string trackText = "Loading audio tracks...";
  std::string reason;
  bool ready = false;
  bool tracksAvailable = false;
  if (f.Player) {
    tracksAvailable = !f.Tracks.empty();
    ready = f.State == vasReady;
    switch (f.State) {
      case vasNoTrack:
        trackText = "No audio track";
        break;
      case vasDisabled:
        reason = "Playback audio is disabled in Audio settings.";
        break;
      case vasUnavailable:
        trackText = "Audio unavailable";
        break;
      default:
        break;
    }
    // Disabled playback still names its selected track, and its tracks stay selectable; just mute
    // and volume are blocked.
    if (f.State == vasReady || f.State == vasDisabled) {
      auto it = std::find_if(f.Tracks.begin(), f.Tracks.end(),
                             [&](const TCRNAudioTrack& t) { return t.StreamIndex == f.SelectedStream; });
      if (it != f.Tracks.end()) trackText = it->Description;
    }
    if (f.State == vasLoading || !f.PlayerHasSource) tracksAvailable = false;
    // A notice replaces the disabled reason set above.
    if (!f.Notice.empty()) reason = f.Notice;
  }
  // Overrides everything found so far, so a player left without a selected file offers no tracks.
  if (!f.Player || !f.SelectedFile) {
    ready = false;
    tracksAvailable = false;
    trackText = "Audio track";
    reason = "Open a video to use audio controls.";
  }
  if (reason.empty()) reason = trackText;
  s.TrackText = trackText;
  // Track "English" with audio disabled gives "English | Playback audio is disabled in Audio
  // settings."; equal texts are not doubled.
  s.TrackHint = trackText == reason ? trackText : trackText + " | " + reason;
  s.TrackEnabled = tracksAvailable;
  s.AutomaticEnabled = tracksAvailable;
  s.AutomaticChecked = f.Player && f.ExplicitStream < 0;
  s.MuteEnabled = ready && f.AudioEnabled;
  s.VolumeEnabled = s.MuteEnabled;
  if (!s.MuteEnabled) {
    s.MuteHint = reason;
    s.VolumeHint = reason;
  }
  s.ToolBarHint = s.MuteHint;
  return s;
}

std::vector<TCRNAudioTrackItem> BuildAudioTrackItems(const std::vector<TCRNAudioTrack>& ATracks,
                                                     int32_t AExplicitStream) {
  std::vector<TCRNAudioTrackItem> items;
  items.reserve(ATracks.size());
  for (const TCRNAudioTrack& track : ATracks) {
    TCRNAudioTrackItem item;
    const std::string clean = SanitizeMetadataText(track.Description, 90);
    // A single "&" would mark the next letter as the menu's accelerator.
    for (char c : clean) {
      item.Caption += c;
      if (c == '&') item.Caption += '&';
    }
    item.Hint = track.Description;
    item.StreamIndex = track.StreamIndex;
    item.Checked = track.StreamIndex == AExplicitStream;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace crn
