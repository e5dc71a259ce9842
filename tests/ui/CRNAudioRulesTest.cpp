// The audio controls' states and track items as values, without a window.
#include <gtest/gtest.h>

#include "ui/CRNAudioRules.h"

namespace crn {
namespace {

// Sets only the stream number and description; the other fields keep their defaults.
TCRNAudioTrack Track(int32_t AStream, const std::string& ADescription) {
  TCRNAudioTrack t;
  t.StreamIndex = AStream;
  t.Description = ADescription;
  return t;
}

// The common starting point: a ready player with two tracks, of which stream 2 is selected, so the
// track text is "Commentary". Tests change single facts from here and rely on the defaults of the
// fields not set, such as ExplicitStream.
TCRNAudioFacts PlayingFacts() {
  TCRNAudioFacts f;
  f.SettingsExist = true;
  f.Player = true;
  f.SelectedFile = true;
  f.PlayerHasSource = true;
  f.State = vasReady;
  f.Tracks = {Track(1, "English (AAC, stereo)"), Track(2, "Commentary")};
  f.SelectedStream = 2;
  return f;
}

// The icon depends on the volume or the mute state, the caption on the mute state alone. At volume
// 0 the icon is the muted one while the button still offers "Mute"; at 35 the icon follows Muted.
TEST(AudioRules, VolumeZeroShowsTheMutedIconWithoutTheMutedState) {
  TCRNAudioFacts f = PlayingFacts();
  f.VolumePercent = 0;
  TCRNAudioControlStates s = ComputeAudioControls(f);
  EXPECT_TRUE(s.ShowMutedIcon);
  EXPECT_FALSE(s.MuteChecked);
  EXPECT_EQ(s.MuteCaption, "Mute");
  EXPECT_EQ(s.VolumeAccessibleName, "Volume: 0%");
  f.VolumePercent = 35;
  f.Muted = true;
  s = ComputeAudioControls(f);
  EXPECT_TRUE(s.ShowMutedIcon);
  EXPECT_TRUE(s.MuteChecked);
  EXPECT_EQ(s.MuteCaption, "Unmute");
  EXPECT_EQ(s.MuteHint, "Unmute");
  EXPECT_EQ(s.VolumeHint, "Volume: 35%");
  f.Muted = false;
  EXPECT_FALSE(ComputeAudioControls(f).ShowMutedIcon);
}

// Each row overrides the starting facts and lists the expected result. Where there is a reason to
// give, the track hint is the track text, " | " and the reason, and the mute hint is the reason
// alone. Choosing a track and muting are enabled separately: without a source only muting works,
// while with no track, disabled or unavailable audio only the track list does. A missing player
// and a missing file give the same result.
TEST(AudioRules, TrackTextsAndHintsByPlayerState) {
  const struct {
    const char* name;
    bool player, file, source;
    TCRNPlaybackAudioState state;
    std::string notice;
    bool audioEnabled;
    std::string trackText, trackHint;
    bool tracksEnabled, muteEnabled;
    std::string muteHint;
  } kCases[] = {
      {"ready", true, true, true, vasReady, "", true, "Commentary", "Commentary", true, true, "Mute"},
      {"loading", true, true, true, vasLoading, "", true, "Loading audio tracks...", "Loading audio tracks...",
       false, false, "Loading audio tracks..."},
      {"no track", true, true, true, vasNoTrack, "", true, "No audio track", "No audio track", true, false,
       "No audio track"},
      {"disabled", true, true, true, vasDisabled, "", false, "Commentary",
       "Commentary | Playback audio is disabled in Audio settings.", true, false,
       "Playback audio is disabled in Audio settings."},
      {"unavailable", true, true, true, vasUnavailable, "Audio output is unavailable.", true, "Audio unavailable",
       "Audio unavailable | Audio output is unavailable.", true, false, "Audio output is unavailable."},
      {"ready, audio off in settings", true, true, true, vasReady, "", false, "Commentary", "Commentary", true, false,
       "Commentary"},
      {"no source", true, true, false, vasReady, "", true, "Commentary", "Commentary", false, true, "Mute"},
      {"no player", false, true, true, vasReady, "", true, "Audio track",
       "Audio track | Open a video to use audio controls.", false, false, "Open a video to use audio controls."},
      {"no file", true, false, true, vasReady, "", true, "Audio track",
       "Audio track | Open a video to use audio controls.", false, false, "Open a video to use audio controls."},
  };
  for (const auto& c : kCases) {
    // Starts afresh for each row, so nothing set by one row carries into the next.
    TCRNAudioFacts f = PlayingFacts();
    f.Player = c.player;
    f.SelectedFile = c.file;
    f.PlayerHasSource = c.source;
    f.State = c.state;
    f.Notice = c.notice;
    f.AudioEnabled = c.audioEnabled;
    const TCRNAudioControlStates s = ComputeAudioControls(f);
    EXPECT_EQ(s.TrackText, c.trackText) << c.name;
    EXPECT_EQ(s.TrackHint, c.trackHint) << c.name;
    EXPECT_EQ(s.TrackEnabled, c.tracksEnabled) << c.name;
    // The automatic entry is enabled together with the track list, as the volume is with the mute
    // button below.
    EXPECT_EQ(s.AutomaticEnabled, c.tracksEnabled) << c.name;
    EXPECT_EQ(s.MuteEnabled, c.muteEnabled) << c.name;
    EXPECT_EQ(s.VolumeEnabled, c.muteEnabled) << c.name;
    EXPECT_EQ(s.MuteHint, c.muteHint) << c.name;
    EXPECT_EQ(s.ToolBarHint, c.muteHint) << c.name;
  }
}

// An explicit stream of -1 stands for the automatic choice, and the starting facts leave it at its
// default, which must count as automatic too.
TEST(AudioRules, AutomaticIsCheckedOnlyWithAPlayerAndNoExplicitChoice) {
  TCRNAudioFacts f = PlayingFacts();
  EXPECT_TRUE(ComputeAudioControls(f).AutomaticChecked);
  f.ExplicitStream = 1;
  EXPECT_FALSE(ComputeAudioControls(f).AutomaticChecked);
  // Put back to automatic, so that only the missing player can explain the unchecked entry.
  f.ExplicitStream = -1;
  f.Player = false;
  EXPECT_FALSE(ComputeAudioControls(f).AutomaticChecked);
}

TEST(AudioRules, TrackItemsDoubleAmpersandsAndCutLongDescriptionsInTheCaptionOnly) {
  const std::string longText(120, 'x');
  // The last argument is a stream number, not a position: 3 checks the second item, whose stream
  // is 3.
  const auto items = BuildAudioTrackItems({Track(1, "Music & Effects"), Track(3, longText)}, 3);
  ASSERT_EQ(items.size(), 2u);
  // In a menu caption a single ampersand marks the shortcut letter, so it is doubled to be shown
  // as itself. The hint keeps the text as it is.
  EXPECT_EQ(items[0].Caption, "Music && Effects");
  EXPECT_EQ(items[0].Hint, "Music & Effects");
  EXPECT_EQ(items[0].StreamIndex, 1);
  EXPECT_FALSE(items[0].Checked);
  // 120 characters are cut to 90 with no ellipsis, and the hint still gives the full description.
  EXPECT_EQ(items[1].Caption, std::string(90, 'x'));
  EXPECT_EQ(items[1].Hint, longText);
  EXPECT_TRUE(items[1].Checked);
}

TEST(AudioRules, UnderAutomaticNoTrackItemIsChecked) {
  // Stream 2 is playing, but the choice is automatic.
  for (const TCRNAudioTrackItem& item : BuildAudioTrackItems(PlayingFacts().Tracks, -1))
    EXPECT_FALSE(item.Checked) << item.Caption;
}

// The flag must be true and the two numbers equal. A menu built for 7 is ignored once the current
// number is 8, and -1 does not match 7.
TEST(AudioRules, ClicksApplyOnlyToTheGenerationTheMenuWasBuiltFor) {
  EXPECT_TRUE(AudioTrackClickApplies(true, 7, 7));
  EXPECT_FALSE(AudioTrackClickApplies(true, 8, 7));
  EXPECT_FALSE(AudioTrackClickApplies(false, 7, 7));
  EXPECT_FALSE(AudioTrackClickApplies(true, 7, -1));
}

// An empty notice is not new even after a different one, so clearing a notice announces nothing.
TEST(AudioRules, ANoticeIsNewOnlyWhenItDiffersFromTheLastOne) {
  EXPECT_TRUE(AudioNoticeIsNew("Device lost", ""));
  EXPECT_FALSE(AudioNoticeIsNew("Device lost", "Device lost"));
  EXPECT_TRUE(AudioNoticeIsNew("Other", "Device lost"));
  EXPECT_FALSE(AudioNoticeIsNew("", "Device lost"));
}

}  // namespace
}  // namespace crn
