// The "Analysis settings" dialog: its input checks in the user's locale,
// driven through the dialog layer with QTest on the real form, what Apply
// writes, and the copy of recognition values into a video's overrides.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "dialogs/CRNDialogLayer.h"
#include "dialogs/CRNScanSettingsDialog.h"
#include "qtlayer/CRNTestPrompts.h"
#include "tests/common/Fixtures.h"
#include "tests/dialogs/DialogTestSupport.h"

namespace crn {
namespace {

namespace fs = std::filesystem;

// Tests here run the analysis settings form for real. A script is queued on a zero-delay timer,
// ShowScanSettingsDialog then blocks in its modal loop, and the timer fires inside that loop to
// edit controls by object name and press a button. When the call returns, the test compares the
// settings object it passed in with what the script entered. The script must therefore be queued
// before the dialog is opened. Some tests leave the form out and call the reading, copying and
// model-check functions directly, or let scripted answers stand in for the user.
fs::path Model() {
  const fs::path model = test::PythonFixture("add_one.onnx", "tests/ai/make_models.py", "add_one");
  EXPECT_FALSE(model.empty());
  return model;
}

// Sends key events instead of calling setText, so the text passes through the edit's own input
// handling. The old text is deleted as a separate step because an empty AText sends no keys:
// without the Delete, the case for an empty rate would keep the loaded value.
void TypeInto(QLineEdit* AEdit, const QString& AText) {
  AEdit->selectAll();
  QTest::keyClick(AEdit, Qt::Key_Delete);
  QTest::keyClicks(AEdit, AText);
}

using TScript = std::function<void(TCRNScanSettingsForm&)>;

// Runs AScript on the shown form, then presses Apply and runs AAfter; a
// form still open after Apply is cancelled so the test ends, and
// AStayedOpen tells.
void WhenShown(TScript AScript, bool* AStayedOpen = nullptr, TScript AAfter = nullptr) {
  // The lambda runs after WhenShown has returned, so the scripts are captured by value.
  // AStayedOpen is a bare pointer, and the caller's variable has to live until the dialog call
  // returns.
  QTimer::singleShot(0, [AScript, AStayedOpen, AAfter] {
    TCRNScanSettingsForm* form = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* f = qobject_cast<TCRNScanSettingsForm*>(w); f && f->isVisible()) form = f;
    // A failed ASSERT leaves only this lambda. It keeps the null pointer from being used below,
    // while the test body goes on with the failure recorded.
    ASSERT_NE(form, nullptr);
    AScript(*form);
    QTest::mouseClick(Child<QPushButton>(*form, "BtnApply"), Qt::LeftButton);
    // Runs while the form is still as Apply left it, so the page and focus chosen by a failed
    // check can be read.
    if (AAfter) AAfter(*form);
    // Has to be read before the reject below, which hides the form and would make the answer false
    // in every case.
    if (AStayedOpen) *AStayedOpen = form->isVisible();
    if (form->isVisible()) form->reject();
  });
}

// Starts each test from settings that pass both input checks, an existing model file and a rate of
// 5, so a refusal can be put down to the one value the test changes.
class ScanSettingsDialogTest : public testing::Test {
 protected:
  ScanSettingsDialogTest() : FScope(FPrompts) {}
  void SetUp() override {
    FSettings.AIModelPath = Model().string();
    FSettings.AnalysisFPS = 5;
  }
  // Also runs after a failed ASSERT, so a locale set by one test does not reach the next one in
  // the same process.
  void TearDown() override { QLocale::setDefault(FLocale); }

  // A default-constructed QLocale takes the default in force at that moment. The fixture is built
  // before the test body runs, so this is the locale to go back to.
  const QLocale FLocale;
  // Declared before FScope, which is constructed from it. Members are destroyed in reverse order,
  // so the scope ends while the prompts still exist.
  TCRNTestPrompts FPrompts;
  TCRNPromptsScope FScope;
  TCRNProjectSettings FSettings;
};

// Checks both ends of the rate's range and unreadable text under a locale with a decimal point and
// one with a decimal comma. A refusal must leave the stored rate alone, show one fixed message and
// lead the user back to the field.
TEST_F(ScanSettingsDialogTest, RateIsCheckedInTheUsersLocale) {
  struct Case {
    const char* Locale;
    const char* Text;
    bool Accepted;
    double Stored;
  };
  // The limits themselves pass: 0.1 and 60 are accepted, 0.05 and 61 are not. Spaces around a
  // number are ignored, as " 12.5 " shows. Stored has no meaning in the refused rows, which are
  // compared with the fixture's rate of 5 instead.
  const Case kCases[] = {
      {"C", "0.05", false, 0},   {"C", "61", false, 0},      {"C", "abc", false, 0},   {"C", "", false, 0},
      {"C", "0.1", true, 0.1},   {"C", "60", true, 60},      {"C", " 12.5 ", true, 12.5},
      {"de_DE", "0,05", false, 0}, {"de_DE", "61", false, 0}, {"de_DE", "abc", false, 0},
      {"de_DE", "0,1", true, 0.1}, {"de_DE", "60", true, 60}, {"de_DE", "2,5", true, 2.5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.Locale) + " \"" + c.Text + "\"");
    QLocale::setDefault(QLocale(QString::fromLatin1(c.Locale)));
    // Without this, a message from an earlier row would satisfy the refused rows and fail the
    // accepted ones.
    FPrompts.Clear();
    // A fresh copy for each row, or the rate accepted in one row would be the starting value of
    // the next.
    TCRNProjectSettings settings = FSettings;
    bool stayedOpen = false;
    // No tab has index -1, so the page check of a refused row fails if the closing script never
    // ran.
    int pageAfter = -1;
    bool rateFocused = false;
    WhenShown(
        [&](TCRNScanSettingsForm& form) {
          auto* pages = Child<QTabWidget>(form, "Pages");
          pages->setCurrentIndex(1);  // the check brings the Motion page back
          TypeInto(Child<QLineEdit>(form, "EditFPS"), QString::fromLatin1(c.Text));
        },
        &stayedOpen,
        [&](TCRNScanSettingsForm& form) {
          pageAfter = Child<QTabWidget>(form, "Pages")->currentIndex();
          // QWidget::focusWidget gives the child that last took the focus within this window, so
          // the check does not depend on the window being the active one.
          rateFocused = form.focusWidget() == form.findChild<QLineEdit*>("EditFPS");
        });
    // Blocks until the form has closed, which is why the scripts above may capture this round's
    // locals by reference.
    const bool ok = ShowScanSettingsDialog(nullptr, settings, false);
    EXPECT_EQ(ok, c.Accepted);
    EXPECT_EQ(stayedOpen, !c.Accepted);
    if (c.Accepted) {
      EXPECT_DOUBLE_EQ(settings.AnalysisFPS, c.Stored);
      EXPECT_TRUE(FPrompts.Messages().isEmpty());
    } else {
      EXPECT_DOUBLE_EQ(settings.AnalysisFPS, 5) << "a refused rate changes nothing";
      ASSERT_TRUE(FPrompts.LastMessage());
      EXPECT_EQ(FPrompts.LastMessage()->Text, "Enter an analysis rate between 0.1 and 60 frames per second.");
      EXPECT_EQ(FPrompts.LastMessage()->Kind, TCRNMessageKind::Information);
      EXPECT_EQ(pageAfter, 0) << "the Motion page is shown";
      EXPECT_TRUE(rateFocused);
    }
  }
}

// Calls the reader without a form, with values just outside the limits: 0,099 lies under 0,1 and
// 60,01 over 60. A refused text gives a result that tests false.
TEST_F(ScanSettingsDialogTest, RateReaderTakesTheLocalesSeparator) {
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(ReadAnalysisRate("0,1"), 0.1);
  EXPECT_EQ(ReadAnalysisRate("60"), 60.0);
  EXPECT_FALSE(ReadAnalysisRate("0,099"));
  EXPECT_FALSE(ReadAnalysisRate("60,01"));
  // NaN compares false with both limits, so a plain "below 0.1 or above 60" test would let it
  // through. It has to be refused in its own right.
  EXPECT_FALSE(ReadAnalysisRate("nan"));
  EXPECT_FALSE(ReadAnalysisRate("inf"));
  // What the dialog shows is what it reads back.
  TCRNProjectSettings s;
  // 2.5 is shown as "2,5" and read back as 2.5. If writing and reading used different locales,
  // opening the dialog and pressing Apply would change or refuse an untouched rate.
  s.AnalysisFPS = 2.5;
  EXPECT_EQ(ScanSettingsEntryOf(s).FrameRate, "2,5");
  EXPECT_EQ(ReadAnalysisRate(ScanSettingsEntryOf(s).FrameRate), 2.5);
}

// The locale the user's session sets (LC_ALL, LANG), as the program gets
// it; ctest runs this once more under de_DE.UTF-8 and names the separator
// it expects there.
TEST_F(ScanSettingsDialogTest, SystemLocaleSeparatorIsRead) {
  QLocale::setDefault(QLocale::system());
  const QString separator = QLocale::system().decimalPoint();
  const QString expected = qEnvironmentVariable("CORVANEL_EXPECT_DECIMAL_POINT");
  // Stops when the session did not deliver the separator that was asked for. The rest would still
  // pass with another separator, but would say nothing about the one named. With the variable
  // unset, whatever separator the session has is used.
  if (!expected.isEmpty()) { ASSERT_EQ(separator, expected) << "the session's locale is not installed"; }
  TCRNProjectSettings settings = FSettings;
  settings.AnalysisFPS = 2.5;
  QString shown;
  WhenShown([&](TCRNScanSettingsForm& form) {
    // Taken before TypeInto replaces the text, so it holds what the form displayed for 2.5.
    shown = Child<QLineEdit>(form, "EditFPS")->text();
    TypeInto(Child<QLineEdit>(form, "EditFPS"), "0" + separator + "1");
  });
  ASSERT_TRUE(ShowScanSettingsDialog(nullptr, settings, false));
  EXPECT_EQ(shown, "2" + separator + "5");
  EXPECT_DOUBLE_EQ(settings.AnalysisFPS, 0.1);
  // Shows that the separator is read as a decimal sign and not skipped: "0,05" without its comma
  // would be 5, a rate inside the range.
  EXPECT_FALSE(ReadAnalysisRate("0" + separator + "05"));
}

// A model is accepted only as the path of an existing file. The rows try no text, blanks, a
// missing file, a folder and a real path padded with spaces.
TEST_F(ScanSettingsDialogTest, ModelMustNameAnExistingFile) {
  const fs::path model = Model();
  struct Case {
    std::string Text;
    bool Accepted;
  };
  const Case kCases[] = {
      {"", false},
      {"   ", false},
      {(model.parent_path() / "missing.onnx").string(), false},
      {model.parent_path().string(), false},  // a folder is no model
      {"  " + model.string() + "  ", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("\"" + c.Text + "\"");
    FPrompts.Clear();
    TCRNProjectSettings settings = FSettings;
    // A marker no row types. It must survive a refusal and be replaced by the trimmed path on
    // success.
    settings.AIModelPath = "before";
    bool stayedOpen = false;
    int pageAfter = -1;
    WhenShown(
        [&](TCRNScanSettingsForm& form) {
          // Only the Motion page was meant to change.
          TypeInto(Child<QLineEdit>(form, "EditFPS"), "7");
          Child<QLineEdit>(form, "EditModel")->setText(QString::fromStdString(c.Text));
        },
        &stayedOpen,
        [&](TCRNScanSettingsForm& form) { pageAfter = Child<QTabWidget>(form, "Pages")->currentIndex(); });
    EXPECT_EQ(ShowScanSettingsDialog(nullptr, settings, false), c.Accepted);
    if (c.Accepted) {
      EXPECT_EQ(settings.AIModelPath, model.string()) << "stored trimmed";
      EXPECT_DOUBLE_EQ(settings.AnalysisFPS, 7);
    } else {
      EXPECT_TRUE(stayedOpen);
      EXPECT_EQ(settings.AIModelPath, "before");
      // The 7 typed above is a valid rate, yet the old 5 stays: one failed check keeps the whole
      // form from being written, not just the field at fault.
      EXPECT_DOUBLE_EQ(settings.AnalysisFPS, 5);
      ASSERT_TRUE(FPrompts.LastMessage());
      EXPECT_EQ(FPrompts.LastMessage()->Text, "Choose an available ONNX model to recognize objects.");
      EXPECT_EQ(FPrompts.LastMessage()->Kind, TCRNMessageKind::Information);
      EXPECT_EQ(pageAfter, 1) << "the AI objects page is shown";
    }
  }
}

// First sends values through the form, then out-of-range values through the entry functions alone,
// which have to limit numbers themselves because no spin box stands before them.
TEST_F(ScanSettingsDialogTest, ApplyWritesEveryValueClampedAndBothFrameFields) {
  TCRNProjectSettings settings = FSettings;
  WhenShown([](TCRNScanSettingsForm& form) {
    TypeInto(Child<QLineEdit>(form, "EditFPS"), "10");
    Child<QSpinBox>(form, "SpinDuration")->setValue(1500);
    // 60000 is the upper limit that the second half of the test clamps to, so the limit itself
    // must pass unchanged.
    Child<QSpinBox>(form, "SpinMerge")->setValue(60000);
    Child<QSpinBox>(form, "SpinThreshold")->setValue(0);
    // One control feeds two settings, AIMaxFramesPerEvent and AIMaxFrames. Both have to receive
    // the 1000, or code reading one field would disagree with code reading the other.
    Child<QSpinBox>(form, "SpinFrames")->setValue(1000);
  });
  ASSERT_TRUE(ShowScanSettingsDialog(nullptr, settings, false));
  EXPECT_DOUBLE_EQ(settings.AnalysisFPS, 10);
  EXPECT_EQ(settings.MinEventDurationMs, 1500);
  EXPECT_EQ(settings.EventMergeGapMs, 60000);
  EXPECT_EQ(settings.MotionIntensityThresholdPercent, 0);
  EXPECT_EQ(settings.AIMaxFramesPerEvent, 1000);
  EXPECT_EQ(settings.AIMaxFrames, 1000);

  // Values out of range are clamped on the way in and out.
  TCRNScanSettingsEntry entry = ScanSettingsEntryOf(FSettings);
  // The entry comes from the fixture's valid settings, so just these four are out of range. They
  // end as -5 to 0, 70000 to 60000, 101 to 100, and 0 to 1.
  entry.MinEventDurationMs = -5;
  entry.EventMergeGapMs = 70000;
  entry.IntensityThresholdPercent = 101;
  entry.FramesPerEvent = 0;
  TCRNProjectSettings clamped = FSettings;
  // Returns true: numbers out of range are limited without complaint, whereas a rate out of range
  // is refused.
  ASSERT_TRUE(ApplyScanSettingsEntry(entry, clamped));
  EXPECT_EQ(clamped.MinEventDurationMs, 0);
  EXPECT_EQ(clamped.EventMergeGapMs, 60000);
  EXPECT_EQ(clamped.MotionIntensityThresholdPercent, 100);
  EXPECT_EQ(clamped.AIMaxFramesPerEvent, 1);
  EXPECT_EQ(clamped.AIMaxFrames, 1);
}

// With the Motion page hidden, its controls are still loaded and still written on Apply. If
// loading skipped them, changing an AI value would reset the motion values to whatever the empty
// controls hold.
TEST_F(ScanSettingsDialogTest, ObjectsPageAloneStillWritesTheMotionValuesBack) {
  TCRNProjectSettings settings = FSettings;
  settings.AnalysisFPS = 12.5;
  settings.MinEventDurationMs = 700;
  settings.EventMergeGapMs = 900;
  settings.MotionIntensityThresholdPercent = 45;
  // Both start values are wrong on purpose, so the checks below fail if the script never ran.
  bool motionTabVisible = true;
  int current = -1;
  WhenShown([&](TCRNScanSettingsForm& form) {
    auto* pages = Child<QTabWidget>(form, "Pages");
    motionTabVisible = pages->isTabVisible(0);
    current = pages->currentIndex();
    Child<QSpinBox>(form, "SpinFrames")->setValue(30);
  });
  ASSERT_TRUE(ShowScanSettingsDialog(nullptr, settings, true));
  EXPECT_FALSE(motionTabVisible);
  EXPECT_EQ(current, 1);
  EXPECT_DOUBLE_EQ(settings.AnalysisFPS, 12.5);
  EXPECT_EQ(settings.MinEventDurationMs, 700);
  EXPECT_EQ(settings.EventMergeGapMs, 900);
  EXPECT_EQ(settings.MotionIntensityThresholdPercent, 45);
  EXPECT_EQ(settings.AIMaxFramesPerEvent, 30);
}

TEST_F(ScanSettingsDialogTest, CancelLeavesTheSettingsAlone) {
  TCRNProjectSettings settings = FSettings;
  // Has its own timer because WhenShown ends with a click on Apply.
  QTimer::singleShot(0, [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* f = qobject_cast<TCRNScanSettingsForm*>(w); f && f->isVisible()) {
        // Gives Cancel a change to throw away; without it, the comparison below would hold even if
        // Cancel wrote the form back.
        Child<QSpinBox>(*f, "SpinFrames")->setValue(99);
        QTest::mouseClick(Child<QPushButton>(*f, "BtnCancel"), Qt::LeftButton);
      }
  });
  EXPECT_FALSE(ShowScanSettingsDialog(nullptr, settings, false));
  EXPECT_TRUE(settings.SameRuntimeSettings(&FSettings));

  // Through scripted answers, a Cancel writes nothing either.
  TCRNScriptedDialogs dialogs;
  // From here to the end of the test the dialog layer answers from the script and shows no form.
  // No answer has been queued, and that counts as a Cancel.
  TCRNDialogsScope scope(dialogs);
  EXPECT_FALSE(ShowScanSettingsDialog(nullptr, settings, true));
  ASSERT_EQ(dialogs.Calls<TScanSettingsDialog>(), 1);
  EXPECT_TRUE(dialogs.Shown<TScanSettingsDialog>()[0].ObjectsPage);
  EXPECT_TRUE(settings.SameRuntimeSettings(&FSettings));
}

TEST_F(ScanSettingsDialogTest, BrowseStartsAtTheTypedModelAndTakesTheChosenFile) {
  const fs::path model = Model();
  // Queued before the form opens, since the click on Browse asks for a file at once and takes this
  // answer.
  FPrompts.AnswerFiles({QString::fromStdString(model.string())});
  TCRNProjectSettings settings = FSettings;
  settings.AIModelPath = model.string();
  WhenShown([&](TCRNScanSettingsForm& form) {
    Child<QLineEdit>(form, "EditModel")->setText(QString::fromStdString(model.string()));
    QTest::mouseClick(Child<QPushButton>(form, "BtnBrowse"), Qt::LeftButton);
  });
  ASSERT_TRUE(ShowScanSettingsDialog(nullptr, settings, true));
  ASSERT_EQ(FPrompts.Calls().size(), 1u);
  const TCRNFileDialogRequest& r = FPrompts.Calls()[0].Request;
  EXPECT_EQ(r.Filter, "ONNX models (*.onnx)|*.onnx");
  EXPECT_EQ(r.DefaultExtension, "onnx");
  EXPECT_TRUE(r.FileMustExist);
  // The request carries the path from the edit, so browsing begins at the current model.
  EXPECT_EQ(r.FileName.toStdString(), model.string());
  EXPECT_EQ(settings.AIModelPath, model.string());
}

// Checks which values go into a video's override and which stay behind, then lays the override
// over other project settings to see its effect.
TEST(ApplyAiSettingsToFileOverride, CopiesTheRecognitionValuesButNotTheModel) {
  TCRNProjectSettings s;
  s.AIMaxFramesPerEvent = 33;
  s.AITrackFrames = 7;
  s.AITrackTravelPercent = 21;
  s.AITrackObjectTravelPercent = 80;
  s.AITrackerHighConfidencePercent = 55;
  s.AITrackerLowConfidencePercent = 20;
  s.AITrackerIoUPercent = 30;
  s.AITrackerMaxLostMilliseconds = 4000;
  s.AITrackerMinHits = 4;
  // The model path and the motion sensitivity are set so that copying them by mistake would show
  // up at the end of the test.
  s.AIModelPath = "/models/other.onnx";
  s.MotionSensitivity = 90;
  TCRNProjectFile file;
  // Starts switched off, so the true expected later can only come from the copy.
  file.Overrides.AIEnabled = false;
  ApplyAiSettingsToFileOverride(file, s);
  const TCRNProjectFileOverrides& o = file.Overrides;
  EXPECT_TRUE(o.HasAIOverride);
  EXPECT_TRUE(o.AIEnabled);
  EXPECT_EQ(o.AIMaxFramesPerEvent, 33);
  // Compares the tracking values as one TAiTrackerSettings, the part that the settings and the
  // override have in common.
  EXPECT_EQ(static_cast<const TAiTrackerSettings&>(o), static_cast<const TAiTrackerSettings&>(s));
  EXPECT_TRUE(file.RecognitionNeedsUpdate);
  EXPECT_FALSE(o.HasMotionOverride) << "the other groups stay as they were";
  // Laid over other project settings, the file recognizes with these values
  // and the project's own model.
  TCRNProjectSettings project;
  project.AIModelPath = "/models/project.onnx";
  o.ApplyToSettings(&project);
  EXPECT_EQ(project.AIMaxFramesPerEvent, 33);
  EXPECT_EQ(project.AITrackerMinHits, 4);
  EXPECT_EQ(project.AIModelPath, "/models/project.onnx");
  EXPECT_EQ(project.MotionSensitivity, TCRNProjectSettings().MotionSensitivity);
}

// Follows one video through a cancelled request, an answered one and one that needs no dialog. The
// chosen model belongs to the project, while the other recognition values belong to the video
// alone.
TEST(EnsureRecognitionModel, AsksForAMissingModelAndMakesTheVideoRecognizeWithIt) {
  test::ScratchDir scratch;
  const fs::path clip =
      test::VideoFixture("scan-settings-clip-1s.mp4", "-f lavfi -i testsrc=size=160x90:rate=10 -t 1 -pix_fmt yuv420p");
  ASSERT_FALSE(clip.empty());
  auto project = TCRNProject::CreateNew("Model");
  project->SetProjectFileName(scratch / "model.crnproj");
  for (const char* name : {"a.mp4", "b.mp4"}) {
    fs::copy_file(clip, scratch / name);
    TCRNProjectFile* f = project->AddVideo((scratch / name).string(), false).File;
    ASSERT_NE(f, nullptr);
    // Marked as done so that the change to stale, expected after the new model is chosen, can be
    // seen.
    f->Status = TCRNProjectFileStatus::pfsMdDone;
  }
  project->Settings().AIModelPath = (scratch / "gone.onnx").string();
  project->Settings().AITrackerMinHits = 6;
  // This video's values differ from the project's, 5 hits against 6 and its own 12 frames, so each
  // check below can tell which of the two was used.
  TCRNProjectFile& file = *project->Files()[1];
  file.Overrides.HasAIOverride = true;
  file.Overrides.AIMaxFramesPerEvent = 12;
  file.Overrides.AITrackerMinHits = 5;
  const std::string id = file.FileId;
  const auto current = [&project] { return project.get(); };

  TCRNScriptedDialogs dialogs;
  TCRNDialogsScope scope(dialogs);
  // Cancel: nothing changes and nothing is saved.
  EXPECT_FALSE(EnsureRecognitionModel(nullptr, current, id));
  EXPECT_FALSE(fs::exists(project->ProjectFileName()));
  EXPECT_EQ(project->Files()[0]->Status, TCRNProjectFileStatus::pfsMdDone);

  const std::string model = Model().string();
  dialogs.Answer<TScanSettingsDialog>([&model](const TCRNScanSettingsRequest& ARequest) {
    // Starts from the request that was shown, so the values not touched here go back just as the
    // user would have left them.
    TCRNScanSettingsRequest answer = ARequest;
    answer.Settings.AIModelPath = model;
    answer.Settings.AIMaxFramesPerEvent = 40;
    return std::optional<TCRNScanSettingsRequest>(answer);
  });
  ASSERT_TRUE(EnsureRecognitionModel(nullptr, current, id));
  const auto shown = dialogs.Shown<TScanSettingsDialog>();
  // The cancelled call is recorded too, so the answered one is at index 1.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(shown[1].ObjectsPage);
  EXPECT_EQ(shown[1].Settings.AIMaxFramesPerEvent, 12) << "the video's effective settings are shown";
  // Read back from disk, because the objects in memory would look right even if nothing had been
  // saved.
  const auto saved = TCRNProject::LoadFromFile(project->ProjectFileName());
  EXPECT_EQ(saved->Settings().AIModelPath, model);
  EXPECT_EQ(saved->Settings().AIMaxFramesPerEvent, TCRNProjectSettings().AIMaxFramesPerEvent)
      << "only the model goes into the project";
  // Both videos become stale, though just one was asked for: the model is shared, so results found
  // with the earlier one no longer count for either.
  for (const auto& f : saved->Files()) EXPECT_EQ(f->Status, TCRNProjectFileStatus::pfsStale);
  const TCRNProjectFileOverrides& o = saved->Files()[1]->Overrides;
  EXPECT_TRUE(o.HasAIOverride);
  EXPECT_EQ(o.AIMaxFramesPerEvent, 40);
  EXPECT_EQ(o.AITrackerMinHits, 5) << "the video's own tracking values are kept";
  EXPECT_EQ(saved->Settings().AITrackerMinHits, 6);

  // With the model present the dialog is not shown.
  EXPECT_TRUE(EnsureRecognitionModel(nullptr, current, id));
  // Still two, the cancelled and the answered request, so this call was settled without asking.
  EXPECT_EQ(dialogs.Calls<TScanSettingsDialog>(), 2);
  // A video the project does not hold is not recognized.
  EXPECT_FALSE(EnsureRecognitionModel(nullptr, current, "00000000"));
}

}  // namespace
}  // namespace crn
