// Analyse All asks the analysis wizard first, and Ai Scan asks for a
// recognition model when the video's is missing: the window's commands with
// the dialogs answered by the dialog layer, on real clips, a real project
// and a real detector model.
// ctest-file-labels: threaded
#include <QAction>
#include <QTest>

#include "dialogs/CRNAnalysisWizard.h"
#include "dialogs/CRNDialogLayer.h"
#include "dialogs/CRNScanSettingsDialog.h"
#include "tests/ui/MainFormTestSupport.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

// Upper limit on waiting for a job: qWaitFor returns as soon as its condition holds, so only a
// stuck job takes the whole two minutes.
constexpr int kJobTimeoutMs = 120000;

// Adds scripted dialogs to the shared window fixture. A test sets the answer before it triggers a
// command, because the dialog is already answered when Trigger returns.
class MainFormWizard : public MainFormProjectFixture {
 protected:
  MainFormWizard() : FDialogsScope(FDialogs) {}

  void SetUp() override {
    // The base goes first: it builds the window and copies the clips used below. Of its three
    // clips only a.mp4 and b.mp4 join the project, so a project-wide analysis covers two files.
    MainFormProjectFixture::SetUp();
    ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("Wizard", false));
    for (const char* name : {"a.mp4", "b.mp4"})
      ASSERT_NE(FForm->ProjectCommands().AddVideoFileToProject(Clip(name)), nullptr);
  }
  bool WaitIdle() { return QTest::qWaitFor([&] { return !FForm->IsBusy(); }, kJobTimeoutMs); }
  TCRNProjectFile* File(const char* AName) const {
    return FForm->ProjectCommands().FindProjectFileBySource(Clip(AName));
  }

  // Declared before the scope that is built from it: members are destroyed in reverse order, so
  // the scope ends while the dialogs still exist.
  TCRNScriptedDialogs FDialogs;
  TCRNDialogsScope FDialogsScope;
};

TEST_F(MainFormWizard, CancelledWizardStartsNothing) {
  // Selects the second video, so the wizard has to offer index 1. With a.mp4 selected, the
  // expected index 0 could not be told from a plain default.
  FForm->ProjectCommands().RebindFileList(Clip("b.mp4"));
  const int sensitivity = Project()->Settings().MotionSensitivity;
  FDialogs.AnswerCancel<TAnalysisWizardDialog>();
  Trigger("actAnalyzeProject");
  ASSERT_EQ(FDialogs.Calls<TAnalysisWizardDialog>(), 1);
  const TCRNAnalysisWizardValues shown = FDialogs.Shown<TAnalysisWizardDialog>()[0];
  ASSERT_EQ(shown.Videos.size(), 2u);
  EXPECT_EQ(shown.SelectedVideo, 1) << "the selected video is the one offered for the mask";
  EXPECT_FALSE(FForm->IsBusy());
  EXPECT_FALSE(Log().contains("Project analysis started"));
  EXPECT_EQ(Project()->Settings().MotionSensitivity, sensitivity);
  EXPECT_NE(File("a.mp4")->Status, pfsQueued);
}

TEST_F(MainFormWizard, StartedWizardAppliesItsSettingsThenQueuesTheVideos) {
  FDialogs.Answer<TAnalysisWizardDialog>([](const TCRNAnalysisWizardValues& AValues) {
    TCRNAnalysisWizardValues answer = AValues;
    answer.Settings.MotionSensitivity = 55;
    return std::optional<TCRNAnalysisWizardValues>(answer);
  });
  Trigger("actAnalyzeProject");
  EXPECT_EQ(Project()->Settings().MotionSensitivity, 55);
  ASSERT_TRUE(FForm->IsBusy());
  EXPECT_TRUE(Log().contains("Project analysis started: 2 file(s)."));
  ASSERT_TRUE(WaitIdle());
  // The project is written off the main thread, so reading the file back without this wait could
  // find the old settings.
  ASSERT_TRUE(SavesWritten());
  auto saved = TCRNProject::LoadFromFile(Project()->ProjectFileName());
  EXPECT_EQ(saved->Settings().MotionSensitivity, 55);
}

TEST_F(MainFormWizard, AiScanWithoutAModelAsksForOneFirst) {
  const fs::path model = SquareDetectorModel();
  ASSERT_FALSE(model.empty());
  // The motion analysis runs while the model path is good. The path is broken only afterwards, so
  // the question comes from the AI command alone.
  Project()->Settings().AIModelPath = model.string();
  const fs::path clip = GlidingSquareClip();
  ASSERT_FALSE(clip.empty());
  fs::copy_file(clip, FScratch / "walk.mp4");
  ASSERT_NE(FForm->ProjectCommands().AddVideoFileToProject(Clip("walk.mp4")), nullptr);
  FForm->ProjectCommands().RebindFileList(Clip("walk.mp4"));
  Trigger("actAnalyzeSelected");
  ASSERT_TRUE(WaitIdle());
  TCRNProjectFile* file = File("walk.mp4");
  ASSERT_EQ(file->Status, pfsMdDone) << file->LastError;
  ASSERT_TRUE(WaitForResult());
  // No step creates gone.onnx, so the path names a missing file. The command has to stay enabled
  // all the same, since triggering it is what brings up the question.
  Project()->Settings().AIModelPath = (FScratch / "gone.onnx").string();
  FForm->UpdateActionStates();
  ASSERT_TRUE(FForm->findChild<QAction*>("actAiRescan")->isEnabled());

  // Cancel: no pass.
  FDialogs.AnswerCancel<TScanSettingsDialog>();
  Trigger("actAiRescan");
  ASSERT_EQ(FDialogs.Calls<TScanSettingsDialog>(), 1);
  EXPECT_TRUE(FDialogs.Shown<TScanSettingsDialog>()[0].ObjectsPage);
  EXPECT_FALSE(FForm->IsBusy());
  EXPECT_EQ(file->Status, pfsMdDone);

  // A model chosen: the project takes it and the pass runs with it.
  FDialogs.Answer<TScanSettingsDialog>([&model](const TCRNScanSettingsRequest& ARequest) {
    TCRNScanSettingsRequest answer = ARequest;
    answer.Settings.AIModelPath = model.string();
    return std::optional<TCRNScanSettingsRequest>(answer);
  });
  Trigger("actAiRescan");
  EXPECT_EQ(Project()->Settings().AIModelPath, model.string());
  EXPECT_TRUE(file->Overrides.HasAIOverride);
  ASSERT_TRUE(FForm->IsBusy());
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(file->Status, pfsAiDone) << file->LastError;
}

}  // namespace
}  // namespace crn::test
