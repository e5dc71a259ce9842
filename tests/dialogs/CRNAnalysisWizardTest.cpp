// The analysis wizard before Analyse All: its working copy and the videos it
// offers, the real form driven with QTest through the dialog layer (the
// analysis settings dialog inside it answered by the layer), and what
// "Start analysis" writes into a real saved project.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <typeindex>

#include "dialogs/CRNAnalysisWizard.h"
#include "dialogs/CRNDialogLayer.h"
#include "dialogs/CRNScanSettingsDialog.h"
#include "dialogs/VideoMaskEditorForm.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "qtlayer/CRNTestPrompts.h"
#include "tests/common/Fixtures.h"
#include "tests/dialogs/DialogTestSupport.h"

namespace crn {
namespace {

namespace fs = std::filesystem;

// QTest delivers the click synchronously, so the button's handlers have run when this returns and
// the next statement can read the changed labels.
void Click(QWidget& AForm, const char* AButton) {
  QTest::mouseClick(Child<QPushButton>(AForm, AButton), Qt::LeftButton);
}

// The check is non-fatal because a fatal one needs a function returning void; callers go on with
// the empty path after a recorded failure.
fs::path Model() {
  const fs::path model = test::PythonFixture("add_one.onnx", "tests/ai/make_models.py", "add_one");
  EXPECT_FALSE(model.empty());
  return model;
}

// Shows the real wizard and answers only the dialogs opened from it: the
// analysis settings dialog as scripted (unscripted: Cancel) and the mask
// editor with the mask set in MaskAnswer (empty: Cancel).
class TNestedSettingsDialogs final : public TCRNDialogs {
 public:
  using TScript = std::function<std::optional<TCRNScanSettingsRequest>(const TCRNScanSettingsRequest&)>;
  // Queues one answer. Each settings dialog that opens uses up the oldest script, and once the
  // queue is empty further dialogs are cancelled.
  void Answer(TScript AScript) { FScripts.push_back(std::move(AScript)); }
  const std::vector<TCRNScanSettingsRequest>& Shown() const { return FShown; }
  // Unlike the scripts this is not used up: it answers each mask editor opened until a test
  // changes it.
  std::string MaskAnswer;
  std::vector<TVideoMaskEditorValue> MasksShown;

 protected:
  // Returning true means the dialog was answered here, with AAnswer holding an optional of the
  // dialog's value type. An empty optional stands for Cancel.
  bool Answer(std::type_index ADialog, std::any AValue, std::any& AAnswer) override {
    if (ADialog == std::type_index(typeid(TVideoMaskEditorForm))) {
      TVideoMaskEditorValue value = std::any_cast<const TVideoMaskEditorValue&>(AValue);
      MasksShown.push_back(value);
      std::optional<TVideoMaskEditorValue> answer;
      if (!MaskAnswer.empty()) {
        // Changes just the mask in the copy, so the grid and frame the wizard passed in come back
        // as they were sent. The value recorded above is still the one received.
        value.MaskData = MaskAnswer;
        answer = value;
      }
      AAnswer = std::any(answer);
      return true;
    }
    // Declining other types is what lets the wizard itself open as a real form while the dialogs
    // inside it are scripted.
    if (ADialog != std::type_index(typeid(TScanSettingsDialog))) return false;
    // Recorded before any script is consulted, so Shown also counts the dialogs that end up
    // cancelled.
    FShown.push_back(std::any_cast<const TCRNScanSettingsRequest&>(AValue));
    std::optional<TCRNScanSettingsRequest> answer;
    if (!FScripts.empty()) {
      // The script runs while it is still in the queue and is removed afterwards, so a script must
      // not queue further answers itself.
      answer = FScripts.front()(FShown.back());
      FScripts.erase(FScripts.begin());
    }
    AAnswer = std::any(answer);
    return true;
  }

 private:
  std::vector<TScript> FScripts;
  std::vector<TCRNScanSettingsRequest> FShown;
};

using TScript = std::function<void(TCRNAnalysisWizardForm&)>;

// Runs AScript on the shown wizard, then presses "Start analysis" (unless
// AStart is false) and runs AAfter; a wizard still open is cancelled so the
// test ends, and AStayedOpen tells.
void WhenShown(TScript AScript, bool* AStayedOpen = nullptr, TScript AAfter = nullptr, bool AStart = true) {
  // The timer fires once an event loop runs, which is the wizard's own loop, so WhenShown has to
  // be called before Show. The scripts are captured by value because this function has returned by
  // then. Locals that a script captures by reference, and AStayedOpen, must live until Show
  // returns.
  QTimer::singleShot(0, [AScript, AStayedOpen, AAfter, AStart] {
    TCRNAnalysisWizardForm* form = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* f = qobject_cast<TCRNAnalysisWizardForm*>(w); f && f->isVisible()) form = f;
    // A fatal check in a lambda leaves just the lambda; the test itself goes on after Show
    // returns.
    ASSERT_NE(form, nullptr);
    AScript(*form);
    if (AStart) Click(*form, "BtnStart");
    if (AAfter) AAfter(*form);
    // Read before the reject below, so true means that the wizard was open after Start and AAfter,
    // not that it was cancelled here.
    if (AStayedOpen) *AStayedOpen = form->isVisible();
    // Without this a wizard that refused to start would keep its loop running and the test would
    // hang.
    if (form->isVisible()) form->reject();
  });
}

// Gives each test a saved project of three real clips, all marked as analysed, with prompts and
// nested dialogs answered by scripts. Tests change the project in memory, schedule a script with
// WhenShown, call Show and then compare the project in memory or on disk.
class AnalysisWizardTest : public testing::Test {
 protected:
  // The scopes take the objects they install, so FPrompts and FDialogs must be declared before
  // their scopes. Members are destroyed in reverse, which ends each scope before its object goes.
  AnalysisWizardTest() : FPromptsScope(FPrompts), FDialogsScope(FDialogs) {}

  void SetUp() override {
    // One generated second of video is enough: the clips have to open and yield a frame for the
    // mask editor.
    const fs::path clip =
        test::VideoFixture("wizard-clip-1s.mp4", "-f lavfi -i testsrc=size=160x90:rate=10 -t 1 -pix_fmt yuv420p");
    ASSERT_FALSE(clip.empty());
    FProject = TCRNProject::CreateNew("Wizard");
    FProject->SetProjectFileName(FScratch / "wizard.crnproj");
    // Copies under three names give three separate sources, and removing one leaves the others in
    // place.
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
      fs::copy_file(clip, FScratch / name);
      TCRNProjectFile* f = FProject->AddVideo((FScratch / name).string(), false).File;
      ASSERT_NE(f, nullptr);
      // Starting from a finished status makes it visible when the wizard marks a file stale.
      f->Status = TCRNProjectFileStatus::pfsAiDone;
    }
    FProject->Settings().AIModelPath = Model().string();
    // The known starting value behind the slider steps and the summary texts in the tests below.
    FProject->Settings().MotionSensitivity = 40;
    // Puts a first version on disk, which the tests need for reading the file's time and for
    // loading it back.
    FProject->Save();
  }

  // Indexes follow the order of adding: 0 is a.mp4, 1 is b.mp4 and 2 is c.mp4.
  TCRNProjectFile& File(int AIndex) { return *FProject->Files()[AIndex]; }
  QString Source(int AIndex) const { return QString::fromStdString(FProject->Files()[AIndex]->SourceFileName); }
  // Blocks until the wizard closes and returns true when it was started, false when it was
  // cancelled. The project is passed as a function so that it can be asked for again after the
  // dialog.
  bool Show(const QString& APreview = QString()) {
    return ShowAnalysisWizard(nullptr, [this] { return FProject.get(); }, APreview);
  }
  // The project as it was saved.
  std::unique_ptr<TCRNProject> Saved() const { return TCRNProject::LoadFromFile(FProject->ProjectFileName()); }

  // Declared first and so destroyed last, after the project whose files lie in it.
  test::ScratchDir FScratch;
  TCRNTestPrompts FPrompts;
  TCRNPromptsScope FPromptsScope;
  TNestedSettingsDialogs FDialogs;
  TCRNDialogsScope FDialogsScope;
  std::unique_ptr<TCRNProject> FProject;
};

TEST_F(AnalysisWizardTest, ConfigureTakesAWorkingCopyOfferingAvailableVideos) {
  fs::remove(FScratch / "b.mp4");
  // The file was deleted behind the project's back, so the availability is refreshed before
  // Configure lists the videos.
  FProject->RefreshSourceAvailability();
  FProject->Settings().AIEnabled = false;
  // Beyond the top of the range on purpose: the working copy must hold 100.
  FProject->Settings().MotionSensitivity = 250;
  File(2).Overrides.HasSelectionOverride = true;
  File(1).Overrides.HasMaskOverride = true;  // counted though its source is gone
  File(0).Overrides.HasAIOverride = true;    // recognition is not counted

  const TCRNAnalysisWizardValues v =
      TCRNAnalysisWizardValues::Configure(*FProject, Source(2).toStdString(), std::string());
  EXPECT_TRUE(v.Settings.AIEnabled);
  EXPECT_FALSE(FProject->Settings().AIEnabled) << "the project is not touched";
  EXPECT_EQ(v.Settings.MotionSensitivity, 100);
  ASSERT_EQ(v.Videos.size(), 2u);
  EXPECT_EQ(v.Videos[0].SourceFileName, Source(0).toStdString());
  // With b.mp4 gone the list is a, c, so c.mp4 is entry 1 here although it is file 2 of the
  // project. SelectedVideo counts in this shorter list.
  EXPECT_EQ(v.Videos[1].SourceFileName, Source(2).toStdString());
  EXPECT_EQ(v.Videos[1].DisplayName, File(2).DisplayName);
  EXPECT_EQ(v.SelectedVideo, 1);
  // The selection override of c.mp4 and the mask override of b.mp4 make two; the recognition
  // override of a.mp4 adds nothing.
  EXPECT_EQ(v.OverrideCount, 2);
  EXPECT_TRUE(v.ReplaceBoxVisible());
  EXPECT_FALSE(v.ReplaceOverrides);

  // The previewed video is found by name ignoring case; no or an unknown
  // name selects the first.
  QString upper = Source(2);
  // Changes the case of the file name alone and leaves the folder part as it was.
  upper.replace("c.mp4", "C.MP4");
  EXPECT_EQ(TCRNAnalysisWizardValues::Configure(*FProject, upper.toStdString(), "").SelectedVideo, 1);
  EXPECT_EQ(TCRNAnalysisWizardValues::Configure(*FProject, "", "").SelectedVideo, 0);
  EXPECT_EQ(TCRNAnalysisWizardValues::Configure(*FProject, "/nowhere.mp4", "").SelectedVideo, 0);
}

TEST_F(AnalysisWizardTest, MissingModelIsReplacedByAnExistingDefault) {
  const std::string model = Model().string();
  struct Case {
    std::string Stored;
    std::string Default;
    std::string Expected;
  };
  // In order: a missing and an empty model give way to the default, a missing default leaves the
  // stored path alone, and an existing model is kept even when another default is named.
  const Case kCases[] = {
      {"/missing.onnx", model, model},
      {"", model, model},
      {"/missing.onnx", "/also-missing.onnx", "/missing.onnx"},
      {model, "/other.onnx", model},
  };
  for (const Case& c : kCases) {
    FProject->Settings().AIModelPath = c.Stored;
    EXPECT_EQ(TCRNAnalysisWizardValues::Configure(*FProject, "", c.Default).Settings.AIModelPath, c.Expected)
        << c.Stored << " / " << c.Default;
  }
}

TEST_F(AnalysisWizardTest, SensitivityFrom40To55MarksSavedResultsStaleAndSaves) {
  // This file is stale before the wizard opens and has a message of its own, so overwriting it
  // would show.
  File(2).Status = TCRNProjectFileStatus::pfsStale;
  File(2).LastError = "kept";
  bool stayedOpen = true;
  WhenShown(
      [](TCRNAnalysisWizardForm& form) {
        auto* track = Child<QSlider>(form, "TrackSensitivity");
        EXPECT_EQ(track->value(), 40);
        // The arrow keys act on the focused slider; fifteen steps of one take it from 40 to 55.
        track->setFocus();
        for (int i = 0; i < 15; ++i) QTest::keyClick(track, Qt::Key_Right);
        EXPECT_EQ(Child<QLabel>(form, "LabelSensitivityValue")->text(), "55");
      },
      &stayedOpen);
  ASSERT_TRUE(Show());
  EXPECT_FALSE(stayedOpen);
  // Loaded from disk, so the checks below prove that the changes were saved and not just made in
  // memory.
  const auto saved = Saved();
  EXPECT_EQ(saved->Settings().MotionSensitivity, 55);
  for (int i : {0, 1}) {
    EXPECT_EQ(saved->Files()[i]->Status, TCRNProjectFileStatus::pfsStale) << i;
    // Files that were finished get both the stale status and the message that settings changed.
    EXPECT_EQ(saved->Files()[i]->LastError, kSettingsChangedError) << i;
  }
  EXPECT_EQ(saved->Files()[2]->LastError, "kept") << "an already stale file is left as it was";
}

TEST_F(AnalysisWizardTest, StartingUnchangedMarksNothingButStillSaves) {
  const fs::file_time_type before = fs::last_write_time(FProject->ProjectFileName());
  // An empty script leaves every control alone, so the wizard is started as it opened.
  WhenShown([](TCRNAnalysisWizardForm&) {});
  ASSERT_TRUE(Show());
  for (const auto& f : FProject->Files()) EXPECT_EQ(f->Status, TCRNProjectFileStatus::pfsAiDone);
  // Not a strict comparison, because two saves close together can carry the same file time.
  EXPECT_GE(fs::last_write_time(FProject->ProjectFileName()), before);
  EXPECT_EQ(Saved()->Files()[0]->Status, TCRNProjectFileStatus::pfsAiDone);

  // Recognition switched off counts as a change: the wizard turns it on.
  FProject->Settings().AIEnabled = false;
  // The project has recognition off while the wizard's copy has it on, so pressing Start without
  // touching anything is enough to make the finished files stale.
  WhenShown([](TCRNAnalysisWizardForm&) {});
  ASSERT_TRUE(Show());
  EXPECT_TRUE(FProject->Settings().AIEnabled);
  for (const auto& f : FProject->Files()) EXPECT_EQ(f->Status, TCRNProjectFileStatus::pfsStale);
}

TEST_F(AnalysisWizardTest, ReplaceTickedDropsTheVideosOwnMotionSettings) {
  File(0).Overrides.HasMotionOverride = true;
  // Set beside the motion override to show that the replacement is selective.
  File(0).Overrides.HasAIOverride = true;
  File(1).Overrides.HasMaskOverride = true;
  File(1).Overrides.MaskData = "[0,2]";
  File(1).ResultJsonFileName.clear();  // no saved result, still made stale
  File(1).Status = TCRNProjectFileStatus::pfsAdded;
  // An unchanged wizard: only the replaced files change.
  WhenShown([](TCRNAnalysisWizardForm& form) {
    auto* box = Child<QCheckBox>(form, "CheckReplaceOverrides");
    EXPECT_TRUE(box->isVisible());
    EXPECT_FALSE(box->isChecked());
    box->click();
  });
  // The shared settings stay as they were, so any status that changes here comes from dropping
  // overrides alone.
  ASSERT_TRUE(Show());
  const auto saved = Saved();
  const TCRNProjectFileOverrides& o0 = saved->Files()[0]->Overrides;
  EXPECT_FALSE(o0.HasMotionOverride);
  EXPECT_TRUE(o0.HasAIOverride) << "recognition stays the video's own";
  EXPECT_FALSE(saved->Files()[1]->Overrides.HasMaskOverride);
  for (int i : {0, 1}) {
    EXPECT_EQ(saved->Files()[i]->Status, TCRNProjectFileStatus::pfsStale) << i;
    EXPECT_TRUE(saved->Files()[i]->RecognitionNeedsUpdate) << i;
  }
  // The third video had no settings of its own to replace, so its result stays valid.
  EXPECT_EQ(saved->Files()[2]->Status, TCRNProjectFileStatus::pfsAiDone);
}

TEST_F(AnalysisWizardTest, ReplaceBoxAndKeptLineOnlyWithVideoSpecificSettings) {
  QString summary;
  bool visible = true;
  WhenShown([&](TCRNAnalysisWizardForm& form) {
    // isVisibleTo asks whether the box would show if the form is shown, so it reports the box's
    // own hidden state.
    visible = Child<QCheckBox>(form, "CheckReplaceOverrides")->isVisibleTo(&form);
    Click(form, "BtnNext");
    summary = Child<QLabel>(form, "LabelSummary")->text();
  });
  ASSERT_TRUE(Show());
  EXPECT_FALSE(visible);
  EXPECT_EQ(summary, "3 available video(s)\nAnalysis area: full frame\nMotion sensitivity: 40\n"
                     "Motion intensity threshold: 60%");

  // One video with its own selection is enough to bring in the box and the extra summary line.
  File(2).Overrides.HasSelectionOverride = true;
  QString before, afterTick, afterStep;
  WhenShown(
      [&](TCRNAnalysisWizardForm& form) {
        before = Child<QLabel>(form, "LabelSummary")->text();
        Child<QCheckBox>(form, "CheckReplaceOverrides")->click();
        // Read straight after the tick: the summary is rebuilt on a step change, so the text is
        // still the old one here.
        afterTick = Child<QLabel>(form, "LabelSummary")->text();
        Click(form, "BtnNext");
        afterStep = Child<QLabel>(form, "LabelSummary")->text();
      },
      nullptr, nullptr, false);
  EXPECT_FALSE(Show()) << "cancelled";
  EXPECT_TRUE(before.endsWith("\nVideo-specific settings and masks will be kept.")) << before.toStdString();
  EXPECT_EQ(afterTick, before) << "the tick shows at the next refresh";
  EXPECT_FALSE(afterStep.contains("kept"));
  // The box was ticked before the cancel, so a kept override shows that the tick had acted on the
  // working copy alone.
  EXPECT_TRUE(File(2).Overrides.HasSelectionOverride) << "nothing applied on Cancel";
}

TEST_F(AnalysisWizardTest, StepsShowTheirButtonsAndTexts) {
  WhenShown(
      [](TCRNAnalysisWizardForm& form) {
        EXPECT_EQ(form.windowTitle(), "Analyse All - automatic scan");
        EXPECT_EQ(form.Step(), 0);
        EXPECT_EQ(Child<QLabel>(form, "LabelStep")->text(), "1. Analysis area and motion");
        // The first step has nothing to go back to, and on the second step Next is hidden instead
        // of disabled.
        EXPECT_FALSE(Child<QPushButton>(form, "BtnBack")->isEnabled());
        EXPECT_TRUE(Child<QPushButton>(form, "BtnNext")->isVisible());
        EXPECT_TRUE(Child<QWidget>(form, "PanelArea")->isVisible());
        Click(form, "BtnNext");
        EXPECT_EQ(form.Step(), 1);
        EXPECT_EQ(Child<QLabel>(form, "LabelStep")->text(), "2. Ready to analyse all videos");
        EXPECT_EQ(Child<QLabel>(form, "LabelIntro")->text(),
                  "Start the automatic scan, or adjust object recognition settings if needed.");
        EXPECT_TRUE(Child<QPushButton>(form, "BtnBack")->isEnabled());
        EXPECT_FALSE(Child<QPushButton>(form, "BtnNext")->isVisible());
        EXPECT_TRUE(Child<QWidget>(form, "PanelReady")->isVisible());
        // The label shows the file name without its folder.
        EXPECT_EQ(Child<QLabel>(form, "LabelModel")->text(), "Object recognition model: add_one.onnx");
        Click(form, "BtnBack");
        EXPECT_EQ(form.Step(), 0);
      },
      nullptr, nullptr, false);
  // WhenShown does not press Start here and rejects the form, so the answer is false.
  EXPECT_FALSE(Show());
}

TEST_F(AnalysisWizardTest, WithoutAModelStartShowsStepTwoUntilOneIsChosen) {
  FProject->Settings().AIModelPath = (FScratch / "missing.onnx").string();
  const std::string model = Model().string();
  // Without a default model next to the program (the tests have a model
  // folder of their own) the wizard keeps the missing one.
  ASSERT_TRUE(DefaultAIModelPath().empty());
  // Answers the settings dialog with the request it received plus an existing model, as a user
  // choosing one and applying would.
  FDialogs.Answer([model](const TCRNScanSettingsRequest& ARequest) {
    TCRNScanSettingsRequest answer = ARequest;
    answer.Settings.AIModelPath = model;
    return std::optional<TCRNScanSettingsRequest>(answer);
  });
  bool stayedOpen = false;
  WhenShown(
      [&](TCRNAnalysisWizardForm& form) {
        // This first Start is refused and moves the wizard to the second step. The Start that
        // WhenShown presses after the script finds the chosen model and closes the form.
        Click(form, "BtnStart");
        EXPECT_TRUE(form.isVisible()) << "Start never closes without a model";
        EXPECT_EQ(form.Step(), 1);
        EXPECT_EQ(Child<QLabel>(form, "LabelModel")->text(),
                  "Object recognition model is missing. Choose a model in AI settings.");
        Click(form, "BtnObjectSettings");
        EXPECT_EQ(Child<QLabel>(form, "LabelModel")->text(), "Object recognition model: add_one.onnx");
        // The label shortens the model to its file name; the tooltip keeps the full path.
        EXPECT_EQ(Child<QLabel>(form, "LabelModel")->toolTip().toStdString(), model);
      },
      &stayedOpen);
  ASSERT_TRUE(Show());
  EXPECT_FALSE(stayedOpen);
  ASSERT_EQ(FDialogs.Shown().size(), 1u);
  // The button for object settings opens the dialog for the objects page, where the general
  // settings button asks for both pages.
  EXPECT_TRUE(FDialogs.Shown()[0].ObjectsPage);
  EXPECT_TRUE(FDialogs.Shown()[0].Settings.AIEnabled) << "the dialog edits the working copy";
  EXPECT_EQ(FProject->Settings().AIModelPath, model);
  EXPECT_EQ(Saved()->Settings().AIModelPath, model);
}

// Without a model Start says why objects cannot be recognized and offers to
// find motion only; Escape and closing the question leave everything as it
// was, the wizard open on the step where a model is chosen.
TEST_F(AnalysisWizardTest, WithoutAModelStartOffersMotionOnlyAndItsEscapeChangesNothing) {
  const fs::path missing = FScratch / "missing.onnx";
  FProject->Settings().AIModelPath = missing.string();
  ASSERT_TRUE(DefaultAIModelPath().empty());
  // One way of leaving the question, and whether the wizard is expected to start after it.
  struct Case {
    const char* name;
    std::function<void(TCRNTestPrompts&)> answer;
    bool started;
  };
  // Question answers are button indexes: 0 is "Find Motion Only" and 1 is "Cancel", the order
  // checked below. The last two cases leave the box by the Escape key and the close button, and
  // both must act like Cancel.
  const Case cases[] = {
      {"Find Motion Only", [](TCRNTestPrompts& p) { p.AnswerQuestion(0); }, true},
      {"Cancel", [](TCRNTestPrompts& p) { p.AnswerQuestion(1); }, false},
      {"Escape key", [](TCRNTestPrompts& p) { p.AnswerQuestionInBox(TCRNTestPrompts::TBoxExit::EscapeKey); }, false},
      {"close button", [](TCRNTestPrompts& p) { p.AnswerQuestionInBox(TCRNTestPrompts::TBoxExit::CloseButton); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one prompts object; clearing it drops the earlier questions, so exactly one
    // is expected each time.
    FPrompts.Clear();
    c.answer(FPrompts);
    const fs::file_time_type saved = fs::last_write_time(FProject->ProjectFileName());
    bool stayedOpen = false;
    int step = -1;
    // The step is read in the function run after Start, because Start is what moves the wizard to
    // the step where a model is chosen.
    WhenShown([](TCRNAnalysisWizardForm&) {}, &stayedOpen, [&step](TCRNAnalysisWizardForm& form) { step = form.Step(); });
    bool motionOnly = false;
    // The last argument reports the choice separately from the result, so the caller can tell a
    // motion-only start from a full one.
    EXPECT_EQ(ShowAnalysisWizard(nullptr, [this] { return FProject.get(); }, QString(), &motionOnly), c.started);
    const auto questions = FPrompts.Questions();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].Text.toStdString(),
              "Objects cannot be recognized: the recognition model \"missing.onnx\" was not found (" +
                  missing.string() +
                  ").\n\nFind motion only? The videos are searched for motion now; objects can be recognized "
                  "later with Ai Scan once a model is chosen in AI settings.");
    EXPECT_EQ(questions[0].Buttons, QStringList({"Find Motion Only", "Cancel"}));
    EXPECT_EQ(motionOnly, c.started);
    EXPECT_EQ(stayedOpen, !c.started);
    if (!c.started) {
      EXPECT_EQ(step, 1);
      EXPECT_EQ(fs::last_write_time(FProject->ProjectFileName()), saved) << "nothing applied, nothing saved";
    }
    // Motion only is the run's choice: the settings keep the model named.
    EXPECT_EQ(FProject->Settings().AIModelPath, missing.string());
  }
}

// With a model the same run is chosen on purpose: the tick on step two.
TEST_F(AnalysisWizardTest, MotionOnlyTickStartsAMotionOnlyRunWithAModel) {
  // Both values are tried, so the untouched tick is shown to give a full run and not merely the
  // ticked one a motion-only run.
  for (const bool tick : {false, true}) {
    FPrompts.Clear();
    WhenShown([tick](TCRNAnalysisWizardForm& form) {
      Click(form, "BtnNext");
      if (tick) Child<QCheckBox>(form, "CheckMotionOnly")->click();
    });
    // Starts as the opposite of the expected value, so the check fails if the wizard leaves the
    // variable unwritten in either case.
    bool motionOnly = !tick;
    ASSERT_TRUE(ShowAnalysisWizard(nullptr, [this] { return FProject.get(); }, QString(), &motionOnly));
    EXPECT_EQ(motionOnly, tick);
    EXPECT_TRUE(FPrompts.Questions().empty()) << "a model is there: nothing to ask";
  }
}

TEST_F(AnalysisWizardTest, MoreSettingsEditTheWorkingCopyOnlyWhenApplied) {
  // The first dialog is cancelled with an empty answer and the second applied, so one wizard shows
  // both outcomes in turn.
  FDialogs.Answer([](const TCRNScanSettingsRequest&) { return std::optional<TCRNScanSettingsRequest>(); });
  FDialogs.Answer([](const TCRNScanSettingsRequest& ARequest) {
    TCRNScanSettingsRequest answer = ARequest;
    answer.Settings.MotionIntensityThresholdPercent = 25;
    answer.Settings.AnalysisFPS = 2.5;
    return std::optional<TCRNScanSettingsRequest>(answer);
  });
  QString afterCancel, afterApply;
  WhenShown([&](TCRNAnalysisWizardForm& form) {
    Click(form, "BtnNext");
    Click(form, "BtnSettings");
    // Compared with the text after the second dialog: the summary must stay at 60% after Cancel
    // and go to 25% after Apply.
    afterCancel = Child<QLabel>(form, "LabelSummary")->text();
    Click(form, "BtnSettings");
    afterApply = Child<QLabel>(form, "LabelSummary")->text();
  });
  ASSERT_TRUE(Show());
  ASSERT_EQ(FDialogs.Shown().size(), 2u);
  EXPECT_FALSE(FDialogs.Shown()[0].ObjectsPage) << "both pages";
  EXPECT_TRUE(afterCancel.endsWith("Motion intensity threshold: 60%"));
  EXPECT_TRUE(afterApply.endsWith("Motion intensity threshold: 25%"));
  EXPECT_EQ(FProject->Settings().MotionIntensityThresholdPercent, 25);
  EXPECT_DOUBLE_EQ(FProject->Settings().AnalysisFPS, 2.5);
  // Settings changed in the nested dialog count as an analysis change, just like the slider.
  EXPECT_EQ(File(0).Status, TCRNProjectFileStatus::pfsStale);
}

TEST_F(AnalysisWizardTest, FullFrameClearsTheSharedMask) {
  // The grid of 20 x 10 is set apart from the mask's own grid so that the checks below can tell
  // which one the cleared mask takes.
  FProject->Settings().MaskData = "[0,2,1]";
  FProject->Settings().GridCols = 20;
  FProject->Settings().GridRows = 10;
  QString before, after;
  WhenShown([&](TCRNAnalysisWizardForm& form) {
    before = Child<QLabel>(form, "LabelMask")->text();
    Click(form, "BtnFullFrame");
    after = Child<QLabel>(form, "LabelMask")->text();
  });
  ASSERT_TRUE(Show());
  EXPECT_EQ(before, "Analysis area: shared project mask");
  EXPECT_EQ(after, "Analysis area: full frame");
  // An empty mask together with UseMask still on is how the full frame is stored; the mask's grid
  // is brought in line with the analysis grid.
  EXPECT_TRUE(FProject->Settings().MaskData.empty());
  EXPECT_EQ(FProject->Settings().MaskGridCols, 20);
  EXPECT_EQ(FProject->Settings().MaskGridRows, 10);
  EXPECT_TRUE(FProject->Settings().UseMask);
}

TEST_F(AnalysisWizardTest, EditMaskDrawsTheSharedMaskOnTheChosenVideo) {
  // The analysis grid is 4 x 2 and the old mask grid 16 x 9. The editor must be given the former,
  // and the drawn mask must be saved with it.
  FProject->Settings().GridCols = 4;
  FProject->Settings().GridRows = 2;
  FProject->Settings().MaskGridCols = 16;
  FProject->Settings().MaskGridRows = 9;
  // Off beforehand, to show that applying a drawn mask turns it on.
  FProject->Settings().UseMask = false;
  QString cancelled, drawn;
  WhenShown([&](TCRNAnalysisWizardForm& form) {
    auto* combo = Child<QComboBox>(form, "ComboVideo");
    EXPECT_EQ(combo->currentIndex(), 1) << "the previewed video";
    Click(form, "BtnEditMask");  // the editor is cancelled
    cancelled = Child<QLabel>(form, "LabelMask")->text();
    // Set between the two clicks: the first editor found it empty and was cancelled, the second
    // returns these eight entries, as many as a 4 x 2 grid has cells.
    FDialogs.MaskAnswer = "[0,2,2,0,1,0,0,0]";
    combo->setFocus();
    // Moves the combo box from index 1 to index 2, so the second editor opens on another video
    // than the previewed one.
    QTest::keyClick(combo, Qt::Key_Down);  // the third video
    Click(form, "BtnEditMask");
    drawn = Child<QLabel>(form, "LabelMask")->text();
  });
  ASSERT_TRUE(Show(Source(1)));
  ASSERT_EQ(FDialogs.MasksShown.size(), 2u);
  // The second editor's input, recorded before the answer replaced the mask.
  const TVideoMaskEditorValue& shown = FDialogs.MasksShown[1];
  EXPECT_EQ(shown.GridCols, 4);
  EXPECT_EQ(shown.GridRows, 2);
  EXPECT_FALSE(shown.Frame.isNull()) << "a real frame of the video";
  EXPECT_EQ(cancelled, "Analysis area: full frame");
  EXPECT_EQ(drawn, "Analysis area: shared project mask");
  const TCRNProjectSettings& s = FProject->Settings();
  EXPECT_EQ(s.MaskData, "[0,2,2,0,1,0,0,0]");
  EXPECT_EQ(s.MaskGridCols, 4);
  EXPECT_EQ(s.MaskGridRows, 2);
  EXPECT_TRUE(s.UseMask);
  EXPECT_EQ(File(0).Status, TCRNProjectFileStatus::pfsStale) << "a new mask is an analysis change";
}

TEST_F(AnalysisWizardTest, CancelDiscardsEverythingTheWizardHeld) {
  FProject->Settings().MaskData = "[0,2,1]";
  // A copy, not a reference, so that it cannot follow changes made to the project.
  const TCRNProjectSettings before = FProject->Settings();
  FDialogs.Answer([](const TCRNScanSettingsRequest& ARequest) {
    TCRNScanSettingsRequest answer = ARequest;
    answer.Settings.MinEventDurationMs = 5000;
    return std::optional<TCRNScanSettingsRequest>(answer);
  });
  const fs::file_time_type saved = fs::last_write_time(FProject->ProjectFileName());
  // Changes the area, the nested settings and the sensitivity before cancelling, so three separate
  // paths into the working copy are checked at once.
  WhenShown(
      [](TCRNAnalysisWizardForm& form) {
        Click(form, "BtnFullFrame");
        Click(form, "BtnSettings");
        Child<QSlider>(form, "TrackSensitivity")->setValue(90);
        Click(form, "BtnCancel");
      },
      nullptr, nullptr, false);
  // The script has already closed the form with Cancel, so the clean-up in WhenShown finds nothing
  // open.
  EXPECT_FALSE(Show());
  EXPECT_TRUE(FProject->Settings().SameRuntimeSettings(&before));
  // Equal file times show that Cancel did not even save the project unchanged.
  EXPECT_EQ(fs::last_write_time(FProject->ProjectFileName()), saved);
  for (const auto& f : FProject->Files()) EXPECT_EQ(f->Status, TCRNProjectFileStatus::pfsAiDone);
}

TEST_F(AnalysisWizardTest, AnswerForAProjectThatWentAwayIsDropped) {
  TCRNScriptedDialogs dialogs;
  // Installs another dialog layer for this test alone, in place of the fixture's. It answers the
  // wizard itself, so no form opens and WhenShown is not needed.
  TCRNDialogsScope scope(dialogs);
  auto other = TCRNProject::CreateNew("Other");
  TCRNProject* current = FProject.get();
  dialogs.Answer<TAnalysisWizardDialog>([&](const TCRNAnalysisWizardValues& AValues) {
    // The function passed to ShowAnalysisWizard reads this variable by reference, so it returns
    // the first project before the dialog and the other one after it.
    current = other.get();  // the project changed while the wizard was open
    TCRNAnalysisWizardValues answer = AValues;
    answer.Settings.MotionSensitivity = 77;
    return std::optional<TCRNAnalysisWizardValues>(answer);
  });
  // The answer was accepted, yet the result is false because the project is no longer the one the
  // wizard was opened for.
  EXPECT_FALSE(ShowAnalysisWizard(nullptr, [&] { return current; }, QString()));
  EXPECT_EQ(FProject->Settings().MotionSensitivity, 40);
  // Compared with a fresh settings object: the answer's 77 must not land in the project that took
  // the place either.
  EXPECT_EQ(other->Settings().MotionSensitivity, TCRNProjectSettings().MotionSensitivity);

  // Without a project there is nothing to ask.
  EXPECT_FALSE(ShowAnalysisWizard(nullptr, [] { return static_cast<TCRNProject*>(nullptr); }, QString()));
  // Still one after two calls, so the call without a project returned before opening a dialog.
  EXPECT_EQ(dialogs.Calls<TAnalysisWizardDialog>(), 1);
}

}  // namespace
}  // namespace crn
