// The preview's audio controls in the real window: a real clip with two
// audio tracks played by the real player through SDL's silent driver, the
// track menus, volume and mute reaching the output, player notices in the
// log, and the two commands that open the Options dialog (answered through
// the dialog layer).
// ctest-file-labels: threaded
#include <QAction>
#include <QMenu>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <cmath>
#include <functional>

#include "dialogs/CRNDialogLayer.h"
#include "dialogs/OptionsUnit.h"
#include "playback/CRNEventPreviewPlayer.h"
#include "tests/ui/MainFormTestSupport.h"

namespace crn::test {
namespace {

class MainFormAudio : public MainFormProjectFixture {
 protected:
  void SetUp() override {
    MainFormProjectFixture::SetUp();
    // Twenty seconds of a small picture with two audio tracks, the second with
    // an ampersand in its title.
    const std::filesystem::path clip = VideoFixture(
        "mainform-two-tracks-20s.mkv",
        "-f lavfi -i testsrc=size=160x90:rate=10 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-f lavfi -i sine=frequency=880:sample_rate=48000 -map 0:v -map 1:a -map 2:a -t 20 -pix_fmt yuv420p "
        "-c:v mpeg4 -c:a aac -metadata:s:a:0 title=Main -metadata:s:a:0 language=eng "
        "-metadata:s:a:1 'title=Music & Effects' -metadata:s:a:1 language=deu");
    ASSERT_FALSE(clip.empty());
    FVideo = FScratch / "tracks.mkv";
    std::filesystem::copy_file(clip, FVideo);
    ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("Audio", false));
    FFile = FForm->ProjectCommands().AddVideoFileToProject(QString::fromStdString(FVideo.string()));
    ASSERT_NE(FFile, nullptr);
    FForm->ProjectCommands().RebindFileList(QString::fromStdString(FVideo.string()));
    ASSERT_EQ(FForm->SelectedProjectFile(), FFile);
  }

  TCRNEventPreviewPlayer* Player() const { return FForm->Playback().Player(); }
  QAction* Action(const char* AName) const { return FForm->findChild<QAction*>(AName); }
  QSlider* Volume() const { return FForm->findChild<QSlider*>("TrackPlaybackVolume"); }
  bool Until(const std::function<bool()>& ADone) { return FDispatcher.Pump(ADone, std::chrono::seconds(60)); }
  // Runs everything handed to the main thread so far.
  bool UntilDelivered() {
    bool delivered = false;
    FDispatcher.Queue([&] { delivered = true; });
    return Until([&] { return delivered; });
  }

  // Previews the source and waits for its two tracks and its first frame
  // (Play while the source still loads is a pause).
  void OpenSource() {
    FForm->TimelinePreview().PreviewSourceVideo();
    ASSERT_NE(Player(), nullptr);
    ASSERT_TRUE(Until([&] {
      return Player()->AudioState() == vasReady && Player()->AudioTracks().size() == 2 &&
             Player()->State() == epsPaused;
    }));
  }

  // The track items of a menu (its first item is Automatic).
  QList<QAction*> TrackItems(const char* AMenu) const {
    QMenu* menu = FForm->findChild<QMenu*>(AMenu);
    QList<QAction*> items = menu ? menu->actions() : QList<QAction*>();
    if (!items.isEmpty()) items.removeFirst();
    return items;
  }

  std::filesystem::path FVideo;
  TCRNProjectFile* FFile = nullptr;
};

// The window without a selected video.
using MainFormAudioIdle = MainFormProjectFixture;

TEST_F(MainFormAudioIdle, WithoutAVideoEveryAudioControlButSettingsIsOff) {
  auto action = [&](const char* AName) { return FForm->findChild<QAction*>(AName); };
  auto* volume = FForm->findChild<QSlider*>("TrackPlaybackVolume");
  for (const char* name : {"actAudioMute", "actAudioTrack", "actAudioAutomatic"})
    EXPECT_FALSE(action(name)->isEnabled()) << name;
  EXPECT_TRUE(action("actAudioSettings")->isEnabled());
  EXPECT_FALSE(volume->isEnabled());
  EXPECT_EQ(action("actAudioMute")->toolTip(), "Open a video to use audio controls.");
  EXPECT_EQ(volume->toolTip(), "Open a video to use audio controls.");
  EXPECT_EQ(action("actAudioTrack")->toolTip(), "Audio track | Open a video to use audio controls.");
  EXPECT_EQ(FForm->findChild<QToolBar*>("AudioToolBar")->accessibleName(), "Audio");
  EXPECT_EQ(FForm->findChild<QToolBar*>("AudioToolBar")->toolTip(), "Open a video to use audio controls.");
  EXPECT_EQ(volume->accessibleName(), "Volume: 100%");
  EXPECT_EQ(FForm->findChild<QMenu*>("miAudio")->title(), "Audio");
}

TEST_F(MainFormAudio, SwitchingTheTrackFromTheMenuChangesTheStreamThePlayerReads) {
  OpenSource();
  const std::vector<TCRNAudioTrack> tracks = Player()->AudioTracks();
  EXPECT_TRUE(Action("actAudioTrack")->isEnabled());
  EXPECT_TRUE(Action("actAudioAutomatic")->isChecked());
  const int32_t first = Player()->SelectedAudioStream();
  const TCRNAudioTrack& other = tracks[0].StreamIndex == first ? tracks[1] : tracks[0];

  Action("actAudioTrack")->trigger();  // opens the menus' contents
  for (const char* menu : {"miAudioTrack", "miPreviewAudioTrack"}) {
    const QList<QAction*> items = TrackItems(menu);
    ASSERT_EQ(items.size(), 2) << menu;
    for (QAction* item : items) EXPECT_FALSE(item->isChecked()) << "Automatic is in force";
  }
  // The ampersand is doubled in the caption and single in the hint.
  const QList<QAction*> items = TrackItems("miAudioTrack");
  QAction* music = items[0]->toolTip().contains('&') ? items[0] : items[1];
  EXPECT_TRUE(music->text().contains("&&"));
  EXPECT_FALSE(music->toolTip().contains("&&"));

  QAction* target = items[0]->data().toInt() == other.StreamIndex ? items[0] : items[1];
  target->trigger();
  ASSERT_TRUE(Until([&] { return Player()->SelectedAudioStream() == other.StreamIndex; }));
  EXPECT_EQ(Player()->ExplicitAudioStream(), other.StreamIndex);
  ASSERT_TRUE(Until([&] { return Player()->AudioState() == vasReady; }));
  EXPECT_FALSE(Action("actAudioAutomatic")->isChecked());
  EXPECT_EQ(Action("actAudioTrack")->toolTip().toStdString(), other.Description);

  // The menu was built before the switch: its items no longer apply.
  QAction* stale = target == items[0] ? items[1] : items[0];
  stale->trigger();
  ASSERT_TRUE(UntilDelivered());
  EXPECT_EQ(Player()->ExplicitAudioStream(), other.StreamIndex);

  // Automatic from the preview menu goes back to the player's own choice.
  Action("actAudioTrack")->trigger();
  EXPECT_TRUE(TrackItems("miPreviewAudioTrack")[target == items[0] ? 0 : 1]->isChecked());
  FForm->findChild<QAction*>("miPreviewAudioAutomatic")->trigger();
  EXPECT_EQ(Player()->ExplicitAudioStream(), -1);
  ASSERT_TRUE(Until([&] { return Player()->SelectedAudioStream() == first; }));
}

TEST_F(MainFormAudio, VolumeAndMuteReachTheOutput) {
  OpenSource();
  Action("actPlayerPlayPause")->trigger();
  ASSERT_TRUE(Until([&] { return Player()->State() == epsPlaying; }));
  ASSERT_TRUE(Volume()->isEnabled());

  Volume()->setValue(30);  // as a drag of the bar does
  EXPECT_EQ(FSettings.PlaybackVolumePercent(), 30);
  EXPECT_EQ(Volume()->accessibleName(), "Volume: 30%");
  ASSERT_TRUE(Until([&] { return std::fabs(Player()->AudioGain() - 0.30f) < 0.001f; }));

  // The bar at 0 shows the muted icon without muting; raising it plays.
  Volume()->setValue(0);
  EXPECT_FALSE(FSettings.PlaybackMuted);
  EXPECT_EQ(Action("actAudioMute")->property("iconIndex").toInt(), 20);
  EXPECT_EQ(Action("actAudioMute")->text(), "Mute");
  Volume()->setValue(60);
  EXPECT_EQ(Action("actAudioMute")->property("iconIndex").toInt(), 19);

  // Mute from the preview menu runs the same command.
  FForm->findChild<QAction*>("miPreviewAudioMute")->trigger();
  EXPECT_TRUE(FSettings.PlaybackMuted);
  EXPECT_EQ(Action("actAudioMute")->text(), "Unmute");
  EXPECT_EQ(FForm->findChild<QAction*>("miPreviewAudioMute")->text(), "Unmute");
  EXPECT_EQ(FForm->findChild<QToolButton*>("BtnAudioMute")->accessibleName(), "Unmute");
  ASSERT_TRUE(Until([&] { return Player()->AudioGain() == 0.0f; }));

  // Raising the bar while muted unmutes.
  Volume()->setValue(70);
  EXPECT_FALSE(FSettings.PlaybackMuted);
  ASSERT_TRUE(Until([&] { return std::fabs(Player()->AudioGain() - 0.70f) < 0.001f; }));
}

TEST_F(MainFormAudio, ARefreshWritesNothingBack) {
  FSettings.SetPlaybackVolumePercent(20);
  FSettings.PlaybackMuted = true;
  FForm->Audio().UpdateAudioControls();
  EXPECT_EQ(Volume()->value(), 20);
  EXPECT_TRUE(FSettings.PlaybackMuted);
  EXPECT_EQ(FSettings.PlaybackVolumePercent(), 20);
  EXPECT_TRUE(Action("actAudioMute")->isChecked());
}

// An audio driver that does not exist: the output is unavailable, the
// picture still plays, and the player says so with every request.
class MainFormAudioUnavailable : public MainFormAudio {
 protected:
  void SetUp() override {
    FDriver = qgetenv("SDL_AUDIODRIVER");
    qputenv("SDL_AUDIODRIVER", "corvanel-no-such-driver");
    MainFormAudio::SetUp();
  }
  void TearDown() override {
    FForm.reset();  // the player and its audio output go first
    qputenv("SDL_AUDIODRIVER", FDriver);
  }
  QByteArray FDriver;
};

TEST_F(MainFormAudioUnavailable, APlayerNoticeIsLoggedOnce) {
  const QString notice = TCRNSDLAudioOutput::kUnavailableText;
  // Sound is opened for playing, not for a still first frame: each run
  // plays the source from a fresh request.
  for (int run = 0; run < 2; ++run) {
    FForm->TimelinePreview().PreviewSourceVideo();
    ASSERT_NE(Player(), nullptr);
    ASSERT_TRUE(Until([&] { return Player()->State() != epsLoading; }));
    Action("actPlayerPlayPause")->trigger();
    ASSERT_TRUE(Until([&] { return Player()->State() == epsPlaying && Player()->AudioState() == vasUnavailable; }));
    ASSERT_TRUE(Until([&] { return Log().contains(notice); }));
    ASSERT_TRUE(UntilDelivered());  // the player's reports of this run included
  }
  EXPECT_EQ(Log().count(notice), 1);
  EXPECT_TRUE(Action("actAudioTrack")->toolTip().startsWith("Audio unavailable | "));
  EXPECT_FALSE(Action("actAudioMute")->isEnabled());
}

TEST_F(MainFormAudio, OptionsOkWithoutAnalysisChangesMarksNothingStale) {
  TCRNScriptedDialogs dialogs;
  TCRNDialogsScope scope(dialogs);
  FFile->ResultJsonFileName = (FScratch / "r.json").string();
  FFile->Status = pfsMdDone;
  dialogs.AnswerOk<TOptionsDialog>();
  Action("actOptions")->trigger();
  EXPECT_EQ(dialogs.Calls<TOptionsDialog>(), 1);
  EXPECT_EQ(FFile->Status, pfsMdDone);
  EXPECT_FALSE(Log().contains("marked stale"));
}

TEST_F(MainFormAudio, OptionsWithAnalysisChangesMarksResultsStaleAndSavesTheProject) {
  TCRNScriptedDialogs dialogs;
  TCRNDialogsScope scope(dialogs);
  FFile->ResultJsonFileName = (FScratch / "r.json").string();
  FFile->Status = pfsMdDone;
  dialogs.Answer<TOptionsDialog>([](const TCRNOptionsRequest& ARequest) {
    TCRNOptionsRequest answer = ARequest;
    answer.Values.MotionSensitivity = 55;
    answer.Values.AITrackTravelPercent = 33;
    answer.SaveAll = true;
    return std::optional<TCRNOptionsRequest>(answer);
  });
  Action("actOptions")->trigger();
  EXPECT_EQ(Project()->Settings().MotionSensitivity, 55);
  EXPECT_EQ(FFile->Status, pfsStale);
  EXPECT_TRUE(Log().contains("Project defaults changed; 1 result(s) marked stale. Existing JSON files were kept."));
  // The window's tracking spin shows the new value, and the project was saved.
  EXPECT_EQ(FForm->Controls().SpinAITrackTravel->value(), 33);
  EXPECT_TRUE(std::filesystem::exists(Project()->ProjectFileName()));
}

TEST_F(MainFormAudio, AudioSettingsOpenTheAudioPageAloneAndApplyToThePlayer) {
  TCRNScriptedDialogs dialogs;
  TCRNDialogsScope scope(dialogs);
  dialogs.Answer<TOptionsDialog>([](const TCRNOptionsRequest& ARequest) {
    TCRNOptionsRequest answer = ARequest;
    answer.Values.PlaybackVolumePercent = 45;
    answer.Values.GridCols = 99;  // never saved from this page
    return std::optional<TCRNOptionsRequest>(answer);
  });
  Action("actAudioSettings")->trigger();
  ASSERT_EQ(dialogs.Shown<TOptionsDialog>().size(), 1u);
  EXPECT_TRUE(dialogs.Shown<TOptionsDialog>()[0].AudioOnly);
  EXPECT_EQ(FSettings.PlaybackVolumePercent(), 45);
  EXPECT_EQ(FSettings.GridCols, 16);
  EXPECT_EQ(Volume()->value(), 45);
  // Cancel changes nothing.
  Action("actAudioSettings")->trigger();
  EXPECT_EQ(FSettings.PlaybackVolumePercent(), 45);
}

}  // namespace
}  // namespace crn::test
