// The Options dialog as the window opens it: through the dialog layer, shown
// modally offscreen and driven with QTest, with real settings files and a
// real project archive.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "dialogs/CRNDialogLayer.h"
#include "dialogs/OptionsUnit.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "project/CRNSettingRanges.h"
#include "qtlayer/CRNTestPrompts.h"
#include "tests/common/Fixtures.h"
#include "tests/dialogs/DialogTestSupport.h"

namespace crn {
namespace {

namespace fs = std::filesystem;

// Clicks a button as a user does: its card is scrolled to it first, and a
// tick box is hit on its box (it may be wider than its caption).
void Click(QAbstractButton* AButton) {
  // Climbs from the button to the nearest scroll area and stops there. A button outside any scroll
  // area is clicked where it stands.
  for (QWidget* w = AButton->parentWidget(); w; w = w->parentWidget())
    if (auto* scroll = qobject_cast<QScrollArea*>(w)) {
      scroll->ensureWidgetVisible(AButton);
      break;
    }
  // Lets the scrolling and any pending layout take effect first, so the click meets the button at
  // its final place.
  QApplication::processEvents();
  // Aims 6 pixels from the left edge at half height, so a box 20 pixels high is hit at (6, 10).
  // The default target is the middle of the widget, which on a wide tick box can lie beyond the
  // caption, where a click does nothing.
  QTest::mouseClick(AButton, Qt::LeftButton, {}, QPoint(6, AButton->height() / 2));
}

// Runs AScript on the Options form once it is shown modally, then presses
// OK (or Cancel); a form that stays open after OK is cancelled so the test
// ends, and AStayedOpen tells.
void WhenShown(std::function<void(TOptionsForm&)> AScript, bool AOk = true, bool* AStayedOpen = nullptr) {
  // The timer fires once the modal loop of the dialog is running, so this must be called before
  // the dialog is opened. By then WhenShown has returned, hence the captures by value; the
  // variable behind AStayedOpen has to outlive the dialog call.
  QTimer::singleShot(0, [AScript, AOk, AStayedOpen] {
    TOptionsForm* form = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* f = qobject_cast<TOptionsForm*>(w); f && f->isVisible()) form = f;
    // Leaves the lambda alone, not the test, and keeps the null form from being used below.
    ASSERT_NE(form, nullptr);
    AScript(*form);
    QTest::mouseClick(Child<QPushButton>(*form, AOk ? "BtnOK" : "BtnCancel"), Qt::LeftButton);
    // Read ahead of the reject, which would hide the form and lose the answer.
    if (AStayedOpen) *AStayedOpen = form->isVisible();
    if (form->isVisible()) form->reject();
  });
}

// Gives each test a settings object and a named project with neither file on disk. Whether a file
// exists after the dialog has closed then tells whether the dialog wrote it.
class OptionsDialogTest : public testing::Test {
 protected:
  OptionsDialogTest() : FScope(FPrompts) {}

  void SetUp() override {
    // The settings file lies outside the scratch folder and may remain from an earlier test. Left
    // there, SettingsWritten would be true before the dialog had done anything. A file that is not
    // there is no error for fs::remove.
    fs::remove(FSettings.FileName());
    // OK refuses a projects folder that does not exist, so the tests need a real one to get past
    // that check.
    FSettings.ProjectsFolder = FScratch.Path().string();
    FProject = TCRNProject::CreateNew("Options");
    // Sets the name only; nothing is saved here, which ProjectSaved relies on.
    FProject->SetProjectFileName(FScratch / "options.crnproj");
  }

  bool Show() {
    // Hands over a function rather than the pointer, so the project can be looked up again after
    // the form has closed. ScriptedAnswersReplaceTheForm uses this to let the project vanish in
    // between.
    return ShowOptionsDialog(nullptr, &FSettings, [this] { return FProject.get(); });
  }
  bool ProjectSaved() const { return fs::exists(FScratch / "options.crnproj"); }
  bool SettingsWritten() const { return fs::exists(FSettings.FileName()); }

  // Declared ahead of FScope, which is built from it and so has to be destroyed first.
  TCRNTestPrompts FPrompts;
  TCRNPromptsScope FScope;
  test::ScratchDir FScratch;
  TCRNAppSettings FSettings;
  std::unique_ptr<TCRNProject> FProject;
};

// OK writes the settings file even when nothing was changed, but saves the project only for a
// change that concerns it. The stored language must come through the form unaltered.
TEST_F(OptionsDialogTest, OkWithoutChangesWritesTheSettingsAndLeavesTheProject) {
  FSettings.PlaybackPreferredAudioLanguage = "rus";
  WhenShown([](TOptionsForm& form) { EXPECT_EQ(form.CurrentPage(), 0); });
  EXPECT_TRUE(Show());
  EXPECT_TRUE(SettingsWritten());
  EXPECT_FALSE(ProjectSaved());
  EXPECT_EQ(FSettings.PlaybackPreferredAudioLanguage, "rus");
}

// The tick box shows or hides a group of controls and alters no tracking number, yet it counts as
// a change, so OK saves the project as well.
TEST_F(OptionsDialogTest, OnlyTheAdvancedTickSavesEveryValueAndTheProject) {
  WhenShown([](TOptionsForm& form) {
    auto* group = Child<QGroupBox>(form, "GroupAdvancedTracking");
    // The page has to be opened before the group is checked. On a page that is not shown every
    // child reports itself invisible, and the first check would prove nothing.
    form.SelectPage(3);
    EXPECT_FALSE(group->isVisible());
    Click(Child<QCheckBox>(form, "CheckAdvancedTracking"));
    EXPECT_TRUE(group->isVisible());
  });
  EXPECT_TRUE(Show());
  EXPECT_TRUE(SettingsWritten());
  EXPECT_TRUE(ProjectSaved());
  EXPECT_EQ(FSettings.ProjectsFolder, FScratch.Path().string());
}

// A settings file that cannot be written fails the apply, but the project
// has taken the values first: the user's choices are not lost with it.
TEST(OptionsApply, AFailedSettingsWriteStillLeavesTheValuesInTheProject) {
  test::ScratchDir scratch;
  const QByteArray before = qgetenv("XDG_CONFIG_HOME");
  // Points the settings at the scratch folder, so the obstacle made below does not land among the
  // real settings.
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(scratch.Path().string()));
  TCRNAppSettings settings;
  // isNull tells a variable that was not set from one set to an empty value, so each goes back to
  // its own state. It is done here and not at the end because a failing step below would leave the
  // change behind for later tests.
  if (before.isNull()) qunsetenv("XDG_CONFIG_HOME"); else qputenv("XDG_CONFIG_HOME", before);
  // The inner folder also keeps the obstacle from being empty, so a plain remove cannot clear it
  // out of the way.
  fs::create_directories(settings.FileName() / "in-the-way");  // a folder where the file goes
  settings.ProjectsFolder = scratch.Path().string();
  auto project = TCRNProject::CreateNew("Options");
  project->SetProjectFileName(scratch / "options.crnproj");

  TCRNOptionsRequest request = MakeOptionsRequest(&settings, project.get(), false);
  request.Values.GridCols = 24;
  // Set by hand because no form is involved. The form would set it after finding a changed value.
  request.SaveAll = true;
  EXPECT_ANY_THROW(ApplyOptionsResult(request, &settings, project.get()));
  // Both objects hold 24 although the call threw, so the values are assigned before the write is
  // tried. Writing first would lose them here.
  EXPECT_EQ(settings.GridCols, 24);
  EXPECT_EQ(project->Settings().GridCols, 24);
}

// A changed value followed by Cancel must reach neither the objects in memory nor the disk. 16 is
// the column count both start with.
TEST_F(OptionsDialogTest, CancelAppliesNothing) {
  WhenShown([](TOptionsForm& form) { Child<QSpinBox>(form, "SpinGridCols")->setValue(40); }, false);
  EXPECT_FALSE(Show());
  EXPECT_FALSE(SettingsWritten());
  EXPECT_FALSE(ProjectSaved());
  EXPECT_EQ(FSettings.GridCols, 16);
  EXPECT_EQ(FProject->Settings().GridCols, 16);
}

// One OK serves two receivers: the grid value goes to the application settings and the project,
// and the project is saved with it.
TEST_F(OptionsDialogTest, ChangedValuesReachSettingsAndProject) {
  WhenShown([](TOptionsForm& form) {
    Child<QSpinBox>(form, "SpinGridCols")->setValue(24);
    Child<QSpinBox>(form, "SpinExportPreRoll")->setValue(500);
  });
  EXPECT_TRUE(Show());
  EXPECT_EQ(FSettings.GridCols, 24);
  EXPECT_EQ(FProject->Settings().GridCols, 24);
  EXPECT_EQ(FProject->Settings().MaskGridCols, 24);  // no mask yet
  EXPECT_EQ(FProject->Settings().ExportPreRollMs, 500);
  EXPECT_TRUE(ProjectSaved());
}

TEST_F(OptionsDialogTest, StoredContinueAboveNewTrackLoadsAtTheNewTrackValueAndFollowsIt) {
  // The stored pair contradicts itself: continuing a track would ask for 50 while starting one
  // asks for 40. Loading cuts the 50 down to 40.
  FProject->Settings().AITrackerHighConfidencePercent = 40;
  FProject->Settings().AITrackerLowConfidencePercent = 50;
  WhenShown([](TOptionsForm& form) {
    auto* high = Child<QSpinBox>(form, "SpinTrackerHighConfidence");
    auto* low = Child<QSpinBox>(form, "SpinTrackerLowConfidence");
    EXPECT_EQ(low->value(), 40);
    low->setValue(35);
    // Lowering the upper value to 30 also lowers the maximum of the other spin box, and a QSpinBox
    // pulls its value inside a new range. The 35 set just before becomes 30, and 30 is what gets
    // stored.
    high->setValue(30);
    EXPECT_EQ(low->value(), 30);
    EXPECT_EQ(low->maximum(), 30);
  });
  EXPECT_TRUE(Show());
  EXPECT_EQ(FProject->Settings().AITrackerLowConfidencePercent, 30);
}

TEST_F(OptionsDialogTest, TypedLanguageIsStoredTrimmedAndAutomaticAsEmpty) {
  // Starts from a language neither round types, so an edit that was ignored would show.
  FSettings.PlaybackPreferredAudioLanguage = "deu";
  // The first text has to be recognized in spite of its capitals and spaces; the second is an
  // ordinary code that just loses its spaces. Each round goes through a complete dialog, and the
  // second begins with what the first stored.
  for (const auto& [typed, stored] : {std::pair<QString, std::string>{"  AUTOMATIC ", ""}, {" eng  ", "eng"}}) {
    // The copy has its own name because C++17 does not let a lambda capture a structured binding
    // directly.
    WhenShown([typed = typed](TOptionsForm& form) {
      auto* language = Child<QComboBox>(form, "ComboAudioLanguage");
      // Selecting the old text lets the first key replace it; otherwise the typed text would be
      // joined to the stored one.
      language->lineEdit()->selectAll();
      QTest::keyClicks(language->lineEdit(), typed);
    });
    EXPECT_TRUE(Show());
    EXPECT_EQ(FSettings.PlaybackPreferredAudioLanguage, stored) << typed.toStdString();
  }
  // Audio values alone never save the project.
  EXPECT_FALSE(ProjectSaved());
}

TEST_F(OptionsDialogTest, RaisingTheVolumeUnticksMute) {
  // Zero volume and mute together are a valid stored state. Filling the controls must not be taken
  // for the user turning the volume up.
  FSettings.SetPlaybackVolumePercent(0);
  FSettings.PlaybackMuted = true;
  WhenShown([](TOptionsForm& form) {
    auto* muted = Child<QCheckBox>(form, "CheckPlaybackMuted");
    EXPECT_TRUE(muted->isChecked());  // loading never unticks it
    // Going from 0 to 30 is a rise, which clears Mute in the form at once, and both values are
    // then stored.
    Child<QSpinBox>(form, "SpinPlaybackVolume")->setValue(30);
    EXPECT_FALSE(muted->isChecked());
  });
  EXPECT_TRUE(Show());
  EXPECT_EQ(FSettings.PlaybackVolumePercent(), 30);
  EXPECT_FALSE(FSettings.PlaybackMuted);
}

// OK checks the projects folder before writing anything. On failure it warns and leaves the form
// open, so the user can correct the path without losing other edits.
TEST_F(OptionsDialogTest, AnUnavailableProjectsFolderKeepsTheDialogOpenWithAWarning) {
  bool stayedOpen = false;
  WhenShown(
      [this](TOptionsForm& form) {
        form.SelectPage(2);
        // The name lies inside the scratch folder but is never created, so the path is well formed
        // and just does not exist.
        Child<QLineEdit>(form, "EditProjectRoot")->setText((FScratch / "missing").string().c_str());
      },
      true, &stayedOpen);
  // False because the script cancels the form after noting that it had stayed open, not because OK
  // closed it.
  EXPECT_FALSE(Show());
  EXPECT_TRUE(stayedOpen);
  ASSERT_TRUE(FPrompts.LastMessage().has_value());
  EXPECT_EQ(FPrompts.LastMessage()->Text, "The selected projects folder is unavailable. Choose an existing folder.");
  EXPECT_EQ(FPrompts.LastMessage()->Kind, TCRNMessageKind::Warning);
  EXPECT_FALSE(SettingsWritten());
}

// On the audio path the other pages are neither checked nor stored. The script changes both kinds
// of value to show that just the audio one arrives.
TEST_F(OptionsDialogTest, AudioSettingsOpenOnTheAudioPageAndSaveOnlyAudio) {
  WhenShown([this](TOptionsForm& form) {
    EXPECT_EQ(form.CurrentPage(), 1);
    // Changes a value from another page, which must be dropped: the settings still hold 16
    // afterwards.
    Child<QSpinBox>(form, "SpinGridCols")->setValue(50);
    // Never validated on this path.
    Child<QLineEdit>(form, "EditProjectRoot")->setText((FScratch / "missing").string().c_str());
    Child<QSpinBox>(form, "SpinPlaybackVolume")->setValue(25);
  });
  EXPECT_TRUE(ShowAudioOptionsDialog(nullptr, &FSettings));
  EXPECT_TRUE(FPrompts.Messages().isEmpty());
  EXPECT_EQ(FSettings.GridCols, 16);
  EXPECT_EQ(FSettings.ProjectsFolder, FScratch.Path().string());
  EXPECT_EQ(FSettings.PlaybackVolumePercent(), 25);
  EXPECT_TRUE(SettingsWritten());
}

TEST_F(OptionsDialogTest, ScriptedAnswersReplaceTheForm) {
  TCRNScriptedDialogs scripted;
  TCRNDialogsScope scope(scripted);
  // Stands in for a user who changes one value and presses OK. The answer starts as a copy of the
  // request, so the remaining values return as they were loaded.
  scripted.Answer<TOptionsDialog>([](const TCRNOptionsRequest& ARequest) {
    TCRNOptionsRequest answer = ARequest;
    answer.Values.MotionSensitivity = 77;
    // Here the answer has to say that the project is concerned, since no form compares its values
    // before and after.
    answer.SaveAll = true;
    return std::optional<TCRNOptionsRequest>(answer);
  });
  EXPECT_TRUE(Show());
  EXPECT_EQ(FSettings.MotionSensitivity, 77);
  EXPECT_EQ(FProject->Settings().MotionSensitivity, 77);
  ASSERT_EQ(scripted.Shown<TOptionsDialog>().size(), 1u);
  EXPECT_FALSE(scripted.Shown<TOptionsDialog>()[0].AudioOnly);
  // A project closed while the dialog was open receives nothing.
  scripted.Answer<TOptionsDialog>([](const TCRNOptionsRequest& ARequest) {
    TCRNOptionsRequest answer = ARequest;
    answer.Values.MotionSensitivity = 12;
    answer.SaveAll = true;
    return std::optional<TCRNOptionsRequest>(answer);
  });
  TCRNProject* shown = FProject.get();
  // Gives the project on the first call and null on later ones, as if it had been closed while the
  // dialog was up. The counter lives in the lambda, which is why that is mutable.
  EXPECT_TRUE(ShowOptionsDialog(nullptr, &FSettings, [&, calls = 0]() mutable {
    return ++calls == 1 ? shown : static_cast<TCRNProject*>(nullptr);
  }));
  // The application settings still take the 12. The project object, alive but no longer offered,
  // keeps the 77 from the first round.
  EXPECT_EQ(FSettings.MotionSensitivity, 12);
  EXPECT_EQ(FProject->Settings().MotionSensitivity, 77);
}

// --- The form on its own -------------------------------------------------------------

TCRNOptionsRequest Request() {
  TCRNAppSettings settings;
  TCRNOptionsRequest request;
  // The null means no project, so the form tests work from the settings alone.
  request.Values = LoadOptionsValues(settings, nullptr, fs::temp_directory_path().string(), "");
  return request;
}

// The snapshot is one text of control names and values, and comparing it with the one taken at
// loading decides SaveAll. The audio controls are left out because they do not concern the
// project: changing them must not cause it to be saved.
TEST(OptionsForm, SnapshotCountsEveryBoundControlButTheAudioOnes) {
  TOptionsForm form(nullptr, Request());
  const QString before = form.BuildSnapshot();
  EXPECT_TRUE(before.contains("CheckAdvancedTracking=False"));
  // A list contributes both its text and its index.
  EXPECT_TRUE(before.contains("ComboMotionFilterPreset=Balanced;index=1"));
  EXPECT_TRUE(before.contains("EditAIModelPath="));
  for (const char* audio : {"CheckPlaybackAudio", "CheckPlaybackMuted", "SpinPlaybackVolume", "ComboAudioDevice",
                            "ComboAudioLanguage"})
    EXPECT_FALSE(before.contains(audio)) << audio;
  Child<QSpinBox>(form, "SpinPlaybackVolume")->setValue(10);
  Child<QCheckBox>(form, "CheckPlaybackAudio")->setChecked(false);
  EXPECT_EQ(form.BuildSnapshot(), before);
  EXPECT_FALSE(form.Result().SaveAll);
  // The same form, with its audio changes still in place, now reports SaveAll because one counted
  // control differs.
  Child<QSpinBox>(form, "SpinPreviewPostRoll")->setValue(100);
  EXPECT_NE(form.BuildSnapshot(), before);
  EXPECT_TRUE(form.Result().SaveAll);
}

// A value the dialog lets the user pick is one the settings and project
// readers keep.
TEST(OptionsForm, SpinsSpanTheSettingRanges) {
  TOptionsForm form(nullptr, Request());
  const TCRNSettingRanges& r = kSettingRanges;
  // Pairs each spin box with its range in the shared table. SpinTrackerLowConfidence is missing on
  // purpose: its maximum moves with another control and is checked separately below.
  const std::pair<const char*, TCRNSettingRange> cases[] = {
      {"SpinMotionSensitivity", r.MotionSensitivity},
      {"SpinGridCols", r.GridCols},
      {"SpinGridRows", r.GridRows},
      {"SpinLearnFrames", r.LearnFrames},
      {"SpinMotionIntensityThreshold", r.MotionIntensityThresholdPercent},
      {"SpinAIMaxFrames", r.AIMaxFramesPerEvent},
      {"SpinAIGpuWorkers", r.AIGpuWorkers},
      {"SpinAnalysisFilesAtOnce", r.AnalysisFilesAtOnce},
      {"SpinTrackFrames", r.AITrackFrames},
      {"SpinTrackTravel", r.AITrackTravelPercent},
      {"SpinTrackObjectTravel", r.AITrackObjectTravelPercent},
      {"SpinTrackerHighConfidence", r.AITrackerHighConfidencePercent},
      {"SpinTrackerIoU", r.AITrackerIoUPercent},
      {"SpinTrackerMaxLost", r.AITrackerMaxLostMilliseconds},
      {"SpinTrackerMinHits", r.AITrackerMinHits},
      {"SpinPreviewPreRoll", r.RollMs},
      {"SpinPreviewPostRoll", r.RollMs},
      {"SpinExportPreRoll", r.RollMs},
      {"SpinExportPostRoll", r.RollMs},
      {"SpinPlaybackVolume", r.PlaybackVolumePercent},
  };
  for (const auto& [name, range] : cases) {
    const QSpinBox* spin = Child<QSpinBox>(form, name);
    // Child records a missing control but still returns null, so the loop has to stop before using
    // it.
    ASSERT_NE(spin, nullptr) << name;
    EXPECT_EQ(spin->minimum(), range.Minimum) << name;
    EXPECT_EQ(spin->maximum(), range.Maximum) << name;
  }
  // The continue confidence reaches up to the new-track one.
  EXPECT_EQ(Child<QSpinBox>(form, "SpinTrackerLowConfidence")->minimum(), r.AITrackerLowConfidencePercent.Minimum);
  EXPECT_EQ(Child<QSpinBox>(form, "SpinTrackerLowConfidence")->maximum(),
            Child<QSpinBox>(form, "SpinTrackerHighConfidence")->value());
}

// Every value shows in its own control, and what the user sets there comes
// back in that value.
TEST(OptionsForm, EveryControlShowsAndReturnsItsOwnValue) {
  struct Number {
    const char* spin;
    // A pointer to member names the field, so one loop can fill and read every row through
    // request.Values.*n.value.
    int32_t TCRNOptionsValues::*value;
    int32_t loaded, changed;
  };
  // The loaded numbers differ from row to row, apart from two threes, so a spin box bound to its
  // neighbour's field shows the wrong one. The high confidence of 90 and 91 stays well above the
  // low one of 21 and 22, which keeps the cap between them from interfering. A new row needs
  // values inside its control's range.
  const Number numbers[] = {
      {"SpinMotionSensitivity", &TCRNOptionsValues::MotionSensitivity, 3, 4},
      {"SpinGridCols", &TCRNOptionsValues::GridCols, 5, 6},
      {"SpinGridRows", &TCRNOptionsValues::GridRows, 7, 8},
      {"SpinLearnFrames", &TCRNOptionsValues::LearnFrames, 9, 10},
      {"SpinMotionIntensityThreshold", &TCRNOptionsValues::MotionIntensityThresholdPercent, 11, 12},
      {"SpinAIMaxFrames", &TCRNOptionsValues::AIMaxFrames, 13, 14},
      {"SpinAIGpuWorkers", &TCRNOptionsValues::AIGpuWorkers, 3, 4},
      {"SpinAnalysisFilesAtOnce", &TCRNOptionsValues::AnalysisFilesAtOnce, 0, 3},
      {"SpinTrackFrames", &TCRNOptionsValues::AITrackFrames, 15, 16},
      {"SpinTrackTravel", &TCRNOptionsValues::AITrackTravelPercent, 17, 18},
      {"SpinTrackObjectTravel", &TCRNOptionsValues::AITrackObjectTravelPercent, 19, 20},
      {"SpinTrackerHighConfidence", &TCRNOptionsValues::AITrackerHighConfidencePercent, 90, 91},
      {"SpinTrackerLowConfidence", &TCRNOptionsValues::AITrackerLowConfidencePercent, 21, 22},
      {"SpinTrackerIoU", &TCRNOptionsValues::AITrackerIoUPercent, 23, 24},
      {"SpinTrackerMaxLost", &TCRNOptionsValues::AITrackerMaxLostMilliseconds, 4500, 4550},
      {"SpinTrackerMinHits", &TCRNOptionsValues::AITrackerMinHits, 25, 26},
      {"SpinPreviewPreRoll", &TCRNOptionsValues::PreviewPreRollMs, 27, 28},
      {"SpinPreviewPostRoll", &TCRNOptionsValues::PreviewPostRollMs, 29, 30},
      {"SpinExportPreRoll", &TCRNOptionsValues::ExportPreRollMs, 31, 32},
      {"SpinExportPostRoll", &TCRNOptionsValues::ExportPostRollMs, 33, 34},
      {"SpinPlaybackVolume", &TCRNOptionsValues::PlaybackVolumePercent, 35, 36},
  };
  const std::pair<const char*, bool TCRNOptionsValues::*> flags[] = {
      {"CheckUseLogScale", &TCRNOptionsValues::UseLogScale},
      {"CheckAutoSensitivity", &TCRNOptionsValues::AutoSensitivity},
      {"CheckUseDirectML", &TCRNOptionsValues::UseDirectML},
      {"CheckPlaybackAudio", &TCRNOptionsValues::PlaybackAudioEnabled},
      {"CheckPlaybackMuted", &TCRNOptionsValues::PlaybackMuted},
  };
  // Each flag on alone, so a box bound to another flag's value shows.
  for (const auto& [onBox, onFlag] : flags) {
    SCOPED_TRACE(onBox);
    // Each round takes a new request and a new form, so no state is carried over from the flag
    // before.
    TCRNOptionsRequest request = Request();
    for (const Number& n : numbers) request.Values.*n.value = n.loaded;
    // Compares pointers to members, not values: the result is true for the one flag under test and
    // false for the other four.
    for (const auto& [box, flag] : flags) request.Values.*flag = flag == onFlag;
    TOptionsForm form(nullptr, request);
    for (const Number& n : numbers) EXPECT_EQ(Child<QSpinBox>(form, n.spin)->value(), n.loaded) << n.spin;
    for (const auto& [box, flag] : flags) EXPECT_EQ(Child<QCheckBox>(form, box)->isChecked(), flag == onFlag) << box;
    // The boxes after the spins: a louder volume unticks Mute.
    for (const Number& n : numbers) Child<QSpinBox>(form, n.spin)->setValue(n.changed);
    // Turns every flag around: the one that was on goes off and the other four go on. The spin
    // loop has just raised the volume from 35 to 36, which clears Mute, so ticking the boxes
    // earlier would lose that tick.
    for (const auto& [box, flag] : flags) Child<QCheckBox>(form, box)->setChecked(flag != onFlag);
    const TCRNOptionsValues result = form.Result().Values;
    for (const Number& n : numbers) EXPECT_EQ(result.*n.value, n.changed) << n.spin;
    for (const auto& [box, flag] : flags) EXPECT_EQ(result.*flag, flag != onFlag) << box;
  }
}

// The list opens with the system default, names each device once and explains a merged name in its
// tooltip. A stored device that is not connected must not be swapped for another.
TEST(OptionsForm, DeviceListMergesDuplicateNamesAndSaysSo) {
  TCRNOptionsRequest request = Request();
  request.AudioDevices = {"Speakers", "Speakers", "Headset"};
  request.Values.PlaybackAudioDeviceName = "Headset";
  TOptionsForm form(nullptr, request);
  auto* devices = Child<QComboBox>(form, "ComboAudioDevice");
  // Three entries from three device names: the default, Speakers once for its two devices, and
  // Headset.
  ASSERT_EQ(devices->count(), 3);
  EXPECT_EQ(devices->itemText(0), "System default");
  EXPECT_EQ(devices->currentText(), "Headset");
  EXPECT_FALSE(devices->toolTip().isEmpty());
  devices->setCurrentIndex(1);
  EXPECT_EQ(form.Result().Values.PlaybackAudioDeviceName, "Speakers");
  devices->setCurrentIndex(0);
  EXPECT_EQ(form.Result().Values.PlaybackAudioDeviceName, "");

  // The stored name is still Headset while Speakers is the one device present and has no
  // duplicate, so there is nothing for the tooltip to explain.
  request.AudioDevices = {"Speakers"};
  TOptionsForm single(nullptr, request);
  EXPECT_TRUE(Child<QComboBox>(single, "ComboAudioDevice")->toolTip().isEmpty());
  // The stored device is absent and stays selectable under its own name.
  EXPECT_EQ(Child<QComboBox>(single, "ComboAudioDevice")->currentText(), "Headset");
  EXPECT_EQ(single.Result().Values.PlaybackAudioDeviceName, "Headset");
}

TEST(OptionsForm, WithoutGpusTheListSaysCpuAndTheDirectMLTickOnlyEnablesIt) {
  TCRNOptionsRequest request = Request();
  // Starts unticked, so the click below turns it on.
  request.Values.UseDirectML = false;
  TOptionsForm form(nullptr, request);
  // The tick box has to be on an open page of a shown form before Click can scroll to it and hit
  // it.
  form.SelectPage(3);
  form.show();
  auto* gpus = Child<QComboBox>(form, "ComboAIGpuAdapter");
  ASSERT_EQ(gpus->count(), 1);
  EXPECT_EQ(gpus->itemText(0), "No compatible GPU - using CPU");
  // Disabled because the tick is off and not because no GPU was found: the same list becomes
  // enabled after the click, still with its single CPU entry.
  EXPECT_FALSE(gpus->isEnabled());
  EXPECT_FALSE(Child<QSpinBox>(form, "SpinAIGpuWorkers")->isEnabled());
  EXPECT_TRUE(Child<QLabel>(form, "LabelDirectMLNote")->text().contains("not available"));
  Click(Child<QCheckBox>(form, "CheckUseDirectML"));
  EXPECT_TRUE(gpus->isEnabled());
  EXPECT_TRUE(form.Result().Values.UseDirectML);
}

// Changing the preset by keyboard has to update the text beside it. Down on a closed list moves to
// the next entry, here from index 1 to 2.
TEST(OptionsForm, PresetListShowsItsDescription) {
  TOptionsForm form(nullptr, Request());
  auto* preset = Child<QComboBox>(form, "ComboMotionFilterPreset");
  auto* description = Child<QLabel>(form, "LabelMotionFilterPresetDescription");
  EXPECT_EQ(description->text(), "Recommended general-purpose filtering.");
  form.SelectPage(2);
  form.show();
  QTest::keyClick(preset, Qt::Key_Down);
  EXPECT_EQ(preset->currentIndex(), 2);
  EXPECT_EQ(description->text(), "Suppresses wind, rain and unstable backgrounds.");
}

TEST(OptionsForm, F4AndAltDownBrowseAndSwallowTheKey) {
  TCRNTestPrompts prompts;
  TCRNPromptsScope scope(prompts);
  const QString folder = QString::fromStdString(fs::temp_directory_path().string());
  // The one answer in store. The first browse uses it up, so the second finds none and counts as
  // cancelled.
  prompts.AnswerFolder(folder + "/chosen");
  TOptionsForm form(nullptr, Request());
  auto* root = Child<QLineEdit>(form, "EditProjectRoot");
  // F4 in the edit opens the folder prompt, and the chosen folder replaces the text.
  QTest::keyClick(root, Qt::Key_F4);
  EXPECT_EQ(root->text(), folder + "/chosen");
  ASSERT_EQ(prompts.Calls().size(), 1u);
  EXPECT_EQ(prompts.Calls()[0].Text, "Choose a folder for new projects");

  auto* model = Child<QLineEdit>(form, "EditAIModelPath");
  // Blanks make a sharper test than a path would: a cancelled prompt must not even trim what was
  // there.
  model->setText("   ");
  QTest::keyClick(model, Qt::Key_Down, Qt::AltModifier);
  ASSERT_EQ(prompts.Calls().size(), 2u);
  EXPECT_EQ(prompts.Calls()[1].Type, TCRNTestPrompts::Call::Type::Open);
  EXPECT_EQ(prompts.Calls()[1].Request.Filter, "ONNX model (*.onnx)|*.onnx|All files (*.*)|*.*");
  EXPECT_EQ(prompts.Calls()[1].Request.DefaultExtension, "onnx");
  EXPECT_EQ(model->text(), "   ");  // cancelled: unchanged
}

TEST(OptionsForm, PlacementCentresOnTheTargetInsideTheWorkAreaWithItsMargin) {
  // Each row gives a work area, the rectangle to centre on, the form's outer size and the screen
  // density, with the position and size that must result.
  const struct {
    // Centring takes half the difference in size. In the first row x is 100 + (1100 - 900) / 2 =
    // 200 and y is 50 + (700 - 650) / 2 = 75. In the second the same sum gives -550 and -175, both
    // outside the work area, so both are raised to 8.
    QRect work, target;
    // Limited to the work area less a margin on each side: in the third row 853 - 16 = 837 and 533
    // - 16 = 517.
    QSize outer;
    // The margin is 8 pixels at 96 per inch and grows in proportion, so 144 gives 8 * 144 / 96 =
    // 12.
    int ppi;
    QRect expected;
  } kCases[] = {
      // Centred on the owner.
      {{0, 0, 1280, 800}, {100, 50, 1100, 700}, {900, 650}, 96, {200, 75, 900, 650}},
      // An owner at the edge: pushed back inside by the 8-pixel margin.
      {{0, 0, 1280, 800}, {-400, 0, 600, 300}, {900, 650}, 96, {8, 8, 900, 650}},
      // A work area smaller than the form: the form shrinks to fit.
      {{0, 0, 853, 533}, {0, 0, 853, 533}, {900, 650}, 96, {8, 8, 837, 517}},
      // The margin grows with the pixels per inch.
      {{0, 0, 1280, 800}, {0, 0, 10, 10}, {900, 650}, 144, {12, 12, 900, 650}},
  };
  for (const auto& c : kCases) EXPECT_EQ(TOptionsForm::CenterInRect(c.work, c.target, c.outer, c.ppi), c.expected);
}

TEST(OptionsForm, ShownFormFitsItsScreen) {
  TOptionsForm form(nullptr, Request());
  form.show();
  // The window has to be on the screen first, because the size of its frame may not be known until
  // then.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  // The available geometry leaves out space the desktop keeps for itself, such as panels, so the
  // form may not lie under them.
  const QRect work = form.screen()->availableGeometry();
  // Tests the outer frame, not just the content, so a title bar outside the work area also fails.
  EXPECT_TRUE(work.contains(form.frameGeometry())) << work.width() << "x" << work.height();
  form.close();
}

}  // namespace
}  // namespace crn
