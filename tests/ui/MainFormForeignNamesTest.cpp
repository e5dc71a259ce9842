// A project file from someone else names its artefacts: whatever those
// names say, the window's actions that write (Edit Mask, Analyse All, Ai
// Scan, Save) and the reads behind them stay inside the project.
// ctest-file-labels: threaded
#include <QPlainTextEdit>
#include <QTest>
#include <filesystem>
#include <map>

#include "dialogs/CRNAnalysisWizard.h"
#include "dialogs/CRNDialogLayer.h"
#include "dialogs/VideoMaskEditorForm.h"
#include "platform/Json.h"
#include "platform/Sha256.h"
#include "platform/TextFiles.h"
#include "project/CRNProjectIds.h"
#include "tests/ui/MainFormTestSupport.h"
#include "ui/CRNMaskCommand.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

constexpr int kJobTimeoutMs = 120000;

// The four stored names, each with the planted file it points at.
const std::pair<const char*, const char*> kPlanted[] = {
    {"resultJsonFileName", "planted-result.motion.json"},
    {"motionResultJsonFileName", "planted-motion.motion.json"},
    {"maskFileName", "planted-mask.json"},
    {"thumbnailFileName", "planted-thumb.jpg"},
};

// Every name in the folder with the size and digest of its bytes.
std::map<std::string, std::string> Contents(const fs::path& AFolder) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::recursive_directory_iterator(AFolder)) {
    std::string& what = contents[fs::relative(entry.path(), AFolder).string()];
    if (!entry.is_regular_file()) {
      what = "folder";
      continue;
    }
    const std::string bytes = ReadFileBytes(entry.path());
    what = std::to_string(bytes.size()) + " bytes " + Sha256Hex(bytes).substr(0, 16);
  }
  return contents;
}

class MainFormForeignNames : public MainFormProjectFixture {
 protected:
  void SetUp() override {
    MainFormProjectFixture::SetUp();
    const fs::path clip = GlidingSquareClip();
    ASSERT_FALSE(clip.empty());
    FSource = FScratch / "walk.mp4";
    fs::copy_file(clip, FSource);
    FModel = SquareDetectorModel();
    ASSERT_FALSE(FModel.empty());
    FRoot = FScratch / "a" / "project";
    FOutside = FScratch / "outside";
    fs::create_directories(FRoot);
    fs::create_directories(FOutside);
    for (const auto& [field, planted] : kPlanted) WriteFileAtomic(FOutside / planted, std::string("planted ") + field);
    FPlanted = Contents(FOutside);
  }

  // A bare index.json in FRoot whose one entry (walk.mp4, its true id) names
  // every artefact by APrefix + the planted file's name.
  fs::path WriteIndex(const std::string& APrefix) {
    json::Writer w;
    w.StartObject();
    w.Member("projectName", "Foreign");
    w.Key("settings");
    w.StartObject();
    w.Member("aiModelPath", FModel.string());
    w.EndObject();
    w.Key("files");
    w.StartArray();
    w.StartObject();
    w.Member("fileId", ComputeProjectFileId(FSource));
    w.Member("sourceFileName", FSource.string());
    for (const auto& [field, planted] : kPlanted) w.Member(field, APrefix + planted);
    w.Member("status", "md_done");
    w.EndObject();
    w.EndArray();
    w.EndObject();
    const fs::path index = FRoot / "index.json";
    WriteFileAtomic(index, w.Take());
    return index;
  }

  bool WaitIdle() { return QTest::qWaitFor([&] { return !FForm->IsBusy(); }, kJobTimeoutMs); }
  TCRNProjectFile* Walk() const { return Project()->FindFileBySourceFileName(FSource.string()); }
  void Select() { FForm->ProjectCommands().RebindFileList(QString::fromStdString(FSource.string())); }

  // Nothing outside the project changed, and nothing was added there.
  void ExpectOutsideUntouched(const char* AStep) const {
    EXPECT_EQ(Contents(FOutside), FPlanted) << "after " << AStep;
  }

  fs::path FSource, FModel, FRoot, FOutside;
  std::map<std::string, std::string> FPlanted;
};

TEST_F(MainFormForeignNames, NamesLeadingOutOfTheProjectAreIgnoredByEveryActionThatWrites) {
  struct Form {
    const char* what;
    std::string prefix;
  };
  const Form forms[] = {
      {"absolute", (FScratch / "outside").string() + "/"},
      {"parent folders", "../../outside/"},
      {"parent folders, Windows separators", "..\\..\\outside\\"},
      {"drive", "C:\\outside\\"},
      {"link inside the project", "Linked/"},
  };
  fs::create_directory_symlink("../../outside", FRoot / "Linked");
  FForm->show();  // the list makes thumbnails for the cards it paints
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    const fs::path index = WriteIndex(form.prefix);
    TCRNScriptedDialogs dialogs;
    TCRNDialogsScope scope(dialogs);

    ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(QString::fromStdString(index.string())));
    ASSERT_NE(Walk(), nullptr);
    const std::string id = Walk()->FileId;
    for (const auto& [field, planted] : kPlanted)
      EXPECT_TRUE(Log().contains(QString::fromStdString("Ignored " + std::string(field) + " \"" + form.prefix +
                                                        planted + "\" of walk.mp4: it leads outside the project.")))
          << field << "\n"
          << Log().toStdString();
    // The list makes the thumbnail under its default name.
    Select();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return fs::exists(FRoot / "Thumbnails" / (id + ".jpg")) || Contents(FOutside) != FPlanted; },
        kJobTimeoutMs));
    ExpectOutsideUntouched("open");

    Trigger("actProjectSave");
    ExpectOutsideUntouched("Save");

    dialogs.Answer<TVideoMaskEditorForm>([](const TVideoMaskEditorValue& AValue) {
      TVideoMaskEditorValue edited = AValue;
      edited.MaskData = "[2";
      for (int i = 1; i < AValue.GridCols * AValue.GridRows; ++i) edited.MaskData += ",0";
      edited.MaskData += "]";
      return std::optional<TVideoMaskEditorValue>(edited);
    });
    FForm->UpdateActionStates();
    Trigger("actEditMask");
    ASSERT_EQ(dialogs.Calls<TVideoMaskEditorForm>(), 1);
    EXPECT_TRUE(fs::exists(FRoot / "Masks" / (id + ".mask.json")));
    ExpectOutsideUntouched("Edit Mask");

    dialogs.AnswerOk<TAnalysisWizardDialog>();
    Trigger("actAnalyzeProject");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Walk()->Status, pfsAiDone) << Walk()->LastError;
    ExpectOutsideUntouched("Analyse All");

    Select();
    Trigger("actAiRescan");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Walk()->Status, pfsAiDone) << Walk()->LastError;
    ExpectOutsideUntouched("Ai Scan");

    Trigger("actProjectSave");
    ExpectOutsideUntouched("the last Save");
    // Every result went to the project's own folder, and nothing was made
    // through a drive name.
    size_t results = 0;
    for (const auto& entry : fs::directory_iterator(FRoot / "Results"))
      results += entry.path().filename().string().rfind(id + "-", 0) == 0 ? 1 : 0;
    EXPECT_EQ(results, 3u) << "motion and recognition of Analyse All, recognition of Ai Scan";
    EXPECT_FALSE(fs::exists(FRoot / "C:")) << "nothing is made through a drive name";

    FForm->ProjectCommands().CloseProject(false);
    fs::remove_all(FRoot / "Results");
    fs::remove_all(FRoot / "Masks");
    fs::remove_all(FRoot / "Thumbnails");
  }
}

// Projects saved on Windows store "Results\<name>": such a result opens as
// it did, from the archive as from the index.
TEST_F(MainFormForeignNames, ResultNamesWithWindowsSeparatorsStillOpen) {
  ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("Old", false));
  ASSERT_NE(FForm->ProjectCommands().AddVideoFileToProject(QString::fromStdString(FSource.string())), nullptr);
  Select();
  Trigger("actAnalyzeSelected");
  ASSERT_TRUE(WaitIdle());
  ASSERT_EQ(Walk()->Status, pfsMdDone) << Walk()->LastError;
  std::string name = Walk()->MotionResultJsonFileName;
  ASSERT_EQ(name.rfind("Results/", 0), 0u) << name;
  name[std::string("Results").size()] = '\\';
  Walk()->MotionResultJsonFileName = name;
  Walk()->ResultJsonFileName = name;
  Trigger("actProjectSave");
  const QString archive = QString::fromStdString(Project()->ProjectFileName().string());
  FForm->ProjectCommands().CloseProject(false);

  ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(archive));
  EXPECT_FALSE(Log().contains("Ignored ")) << Log().toStdString();
  EXPECT_EQ(Walk()->MotionResultJsonFileName, name);
  FForm->Displayed().LoadFileResult(Walk(), false);
  ASSERT_NE(FForm->Displayed().Result(), nullptr) << Log().toStdString();
  EXPECT_FALSE(FForm->Displayed().Result()->Events().empty());
}

}  // namespace
}  // namespace crn::test
