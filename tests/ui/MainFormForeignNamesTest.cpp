// A project file from someone else names its artefacts: whatever those
// names say, the window's actions that write (Edit Mask, Analyse All, Ai
// Scan, Save) and the reads behind them stay inside the project.
// ctest-file-labels: threaded
#include <QPlainTextEdit>
#include <QTest>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dialogs/CRNAnalysisWizard.h"
#include "dialogs/CRNExportEventsDialog.h"
#include "dialogs/CRNDialogLayer.h"
#include "dialogs/VideoMaskEditorForm.h"
#include "platform/Json.h"
#include "platform/Sha256.h"
#include "platform/TextFiles.h"
#include "project/CRNProjectIds.h"
#include "project/CRNVideoFingerprint.h"
#include "project/CRNWorkspaceNames.h"
#include "tests/ui/MainFormTestSupport.h"
#include "review/CRNVideoFileListView.h"
#include "review/CRNVideoListWorkers.h"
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

  // A bare index.json in FRoot with one entry: walk.mp4 under its true id,
  // with the keys and values of AFields.
  fs::path WriteIndexOf(const std::vector<std::pair<std::string, std::string>>& AFields) {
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
    for (const auto& [key, value] : AFields) w.Member(key, value);
    w.EndObject();
    w.EndArray();
    w.EndObject();
    const fs::path index = FRoot / "index.json";
    WriteFileAtomic(index, w.Take());
    return index;
  }

  // The entry names every artefact by APrefix + the planted file's name.
  fs::path WriteIndex(const std::string& APrefix) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [field, planted] : kPlanted) fields.emplace_back(field, APrefix + planted);
    fields.emplace_back("status", "md_done");
    return WriteIndexOf(fields);
  }

  // The entry has its fingerprint, as a project in use has it (the window
  // takes the entry as it is), and names its artefacts as AFields say; the
  // others get their default names.
  fs::path WriteIndexNaming(std::vector<std::pair<std::string, std::string>> AFields) {
    if (FFingerprint.empty()) {
      TCRNVideoFingerprint fingerprint;
      std::string message;
      EXPECT_TRUE(BuildVideoFingerprint(FSource.string(), fingerprint, message)) << message;
      FFingerprint = VideoFingerprintToJson(fingerprint);
    }
    AFields.emplace_back("fingerprintJson", FFingerprint);
    AFields.emplace_back("cameraCheckStatus", "compatible");
    return WriteIndexOf(AFields);
  }

  void Open(const fs::path& AIndex) {
    ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(QString::fromStdString(AIndex.string())));
    ASSERT_NE(Walk(), nullptr);
  }

  // Puts a link to a folder outside (holding a file of its own) where the
  // project's AFolder was; the outside is taken as it is now.
  void LinkOutside(const std::string& AFolder) {
    std::error_code ec;
    fs::remove_all(FRoot / AFolder, ec);
    fs::create_directories(FOutside / AFolder);
    WriteFileAtomic(FOutside / AFolder / "kept.txt", "kept " + AFolder);
    fs::create_directory_symlink("../../outside/" + AFolder, FRoot / AFolder);
    FPlanted = Contents(FOutside);
  }

  QString FolderRefusal(const std::string& AFolder) const {
    return QString::fromStdString("Cannot write into folder '" + (FRoot / AFolder).string() +
                                  "': it leads outside the project");
  }

  // Edit Mask on the selected video, answered with a mask that ignores the
  // first cell.
  void EditMaskOk(TCRNScriptedDialogs& ADialogs) {
    ADialogs.Answer<TVideoMaskEditorForm>([](const TVideoMaskEditorValue& AValue) {
      TVideoMaskEditorValue edited = AValue;
      edited.MaskData = "[2";
      for (int i = 1; i < AValue.GridCols * AValue.GridRows; ++i) edited.MaskData += ",0";
      edited.MaskData += "]";
      return std::optional<TVideoMaskEditorValue>(edited);
    });
    FForm->UpdateActionStates();
    Trigger("actEditMask");
  }

  // Edit Mask saved the mask file under the entry's default name, without a
  // message box.
  void ExpectMaskUnderTheDefaultName() {
    const std::string id = Walk()->FileId;
    EXPECT_TRUE(FPrompts.Messages().isEmpty()) << FPrompts.Messages().join("\n").toStdString();
    EXPECT_TRUE(fs::is_regular_file(FRoot / "Masks" / (id + ".mask.json")));
    EXPECT_EQ(Walk()->MaskFileName, "Masks/" + id + ".mask.json");
  }

  // Closes the project and waits until it has let go of its file: the next
  // open of the same index takes the file's lock.
  void Close() {
    FForm->ProjectCommands().CloseProject(false);
    FForm->ProjectCommands().WaitForReleasedWorkspaces();
  }

  bool WaitIdle() { return QTest::qWaitFor([&] { return !FForm->IsBusy(); }, kJobTimeoutMs); }
  // Motion Scan of the video, to its end.
  void ScanMotion() {
    Select();
    Trigger("actAnalyzeSelected");
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(Walk()->Status, pfsMdDone) << Walk()->LastError;
    ASSERT_TRUE(WaitForResult());
  }
  TCRNProjectFile* Walk() const { return Project()->FindFileBySourceFileName(FSource.string()); }
  void Select() {
    FForm->ProjectCommands().RebindFileList(QString::fromStdString(FSource.string()));
    EXPECT_TRUE(WaitForResult());
  }

  // Nothing outside the project changed, and nothing was added there.
  void ExpectOutsideUntouched(const char* AStep) const {
    EXPECT_EQ(Contents(FOutside), FPlanted) << "after " << AStep;
  }

  fs::path FSource, FModel, FRoot, FOutside;
  std::string FFingerprint;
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
    // The absolute names are as long as the temporary folder makes them: a
    // line shows a name of more than 100 bytes cut.
    for (const auto& [field, planted] : kPlanted)
      EXPECT_TRUE(Log().contains(QString::fromStdString("Ignored " + std::string(field) + " \"" +
                                                        ShownName(form.prefix + planted) +
                                                        "\" of walk.mp4: it leads outside the project.")))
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

    EditMaskOk(dialogs);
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

    Close();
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
  Close();

  ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(archive));
  EXPECT_FALSE(Log().contains("Ignored ")) << Log().toStdString();
  EXPECT_EQ(Walk()->MotionResultJsonFileName, name);
  ShowFile(Walk(), false);
  ASSERT_NE(FForm->Displayed().Result(), nullptr) << Log().toStdString();
  EXPECT_FALSE(FForm->Displayed().Result()->Events().empty());
}

// A project worked as a folder keeps the links it was unpacked with: each
// artefact folder that is a link leading outside is named when the project
// opens, and every action that would write into it reports that instead of
// writing there. The folder it leads to is compared by name, size and
// digest after each step.
TEST_F(MainFormForeignNames, ArtefactFoldersLeadingOutsideAreNeverWrittenInto) {
  FForm->show();  // the list makes thumbnails for the cards it paints
  const fs::path index = WriteIndexNaming({});
  auto opened = [&](const std::string& AFolder) {
    return Log().contains(QString::fromStdString("Folder '" + (FRoot / AFolder).string() +
                                                 "' leads outside the project; nothing is written there."));
  };
  auto reset = [&] {
    Close();
    for (const char* folder : {"Results", "Masks", "Thumbnails", "Cache", "Reports"}) fs::remove_all(FRoot / folder);
    fs::remove_all(FOutside);
    fs::create_directories(FOutside);
    FPrompts.Clear();
  };

  {
    SCOPED_TRACE("Results: Analyse All and Motion Scan");
    reset();
    LinkOutside("Results");
    Open(index);
    EXPECT_TRUE(opened("Results")) << Log().toStdString();
    TCRNScriptedDialogs dialogs;
    TCRNDialogsScope scope(dialogs);
    dialogs.AnswerOk<TAnalysisWizardDialog>();
    Trigger("actAnalyzeProject");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Walk()->Status, pfsError);
    EXPECT_TRUE(QString::fromStdString(Walk()->LastError).contains(FolderRefusal("Results"))) << Walk()->LastError;
    ExpectOutsideUntouched("Analyse All");
    Select();
    Trigger("actAnalyzeSelected");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Walk()->Status, pfsError);
    EXPECT_TRUE(QString::fromStdString(Walk()->LastError).contains(FolderRefusal("Results"))) << Walk()->LastError;
    ExpectOutsideUntouched("Motion Scan");
  }
  {
    SCOPED_TRACE("Results: Ai Scan, the folder made a link while the pass runs");
    reset();
    Open(index);
    ASSERT_NO_FATAL_FAILURE(ScanMotion());
    Select();
    Trigger("actAiRescan");
    ASSERT_TRUE(FForm->IsBusy());
    // The pass waits for the window at its first progress report, which the
    // window takes only once this test gives it its turn.
    fs::rename(FRoot / "Results", FRoot / "Results.real");
    LinkOutside("Results");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Walk()->Status, pfsMdDoneAiFailed);
    EXPECT_TRUE(QString::fromStdString(Walk()->LastError).contains(FolderRefusal("Results"))) << Walk()->LastError;
    EXPECT_TRUE(Log().contains("AI pass save/error: " + FolderRefusal("Results"))) << Log().toStdString();
    ExpectOutsideUntouched("Ai Scan");
    fs::remove_all(FRoot / "Results.real");
  }
  {
    SCOPED_TRACE("Masks: Edit Mask");
    reset();
    LinkOutside("Masks");
    Open(index);
    EXPECT_TRUE(opened("Masks")) << Log().toStdString();
    Select();
    TCRNScriptedDialogs dialogs;
    TCRNDialogsScope scope(dialogs);
    EditMaskOk(dialogs);
    ASSERT_EQ(dialogs.Calls<TVideoMaskEditorForm>(), 1);
    EXPECT_TRUE(Log().contains("The mask file of walk.mp4 was not written: " + FolderRefusal("Masks")))
        << Log().toStdString();
    EXPECT_TRUE(Walk()->Overrides.HasMaskOverride) << "the mask itself is kept in the project";
    EXPECT_TRUE(FPrompts.Messages().isEmpty()) << FPrompts.Messages().join("\n").toStdString();
    ExpectOutsideUntouched("Edit Mask");
  }
  {
    SCOPED_TRACE("Thumbnails: the video list");
    reset();
    LinkOutside("Thumbnails");
    Open(index);
    EXPECT_TRUE(opened("Thumbnails")) << Log().toStdString();
    Select();
    // A paint asks for the thumbnail; whatever job it started has ended.
    FForm->FileListView()->repaint();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !FForm->FileListView()->Workers().ThumbnailWorkerBusy(); },
                                kJobTimeoutMs));
    ExpectOutsideUntouched("the list at open");

    // The folder made a link while the list's worker makes the thumbnail.
    reset();
    Open(index);
    TCRNVideoListJobs jobs = TCRNVideoListJobs::Standard();
    const auto make = jobs.CreateThumbnail;
    jobs.CreateThumbnail = [&, make](auto&&... AArgs) {
      LinkOutside("Thumbnails");
      return make(AArgs...);
    };
    FForm->FileListView()->Workers().SetJobs(jobs);
    Select();
    EXPECT_TRUE(QTest::qWaitFor([&] { return Log().contains("The thumbnail of walk.mp4 was not written: "); },
                                kJobTimeoutMs))
        << Log().toStdString();
    EXPECT_TRUE(Log().contains("The thumbnail of walk.mp4 was not written: " + FolderRefusal("Thumbnails")))
        << Log().toStdString();
    ExpectOutsideUntouched("the list's thumbnail");
    FForm->FileListView()->Workers().SetJobs(TCRNVideoListJobs::Standard());
  }
  for (const char* folder : {"Cache", "Reports"}) {
    SCOPED_TRACE(std::string(folder) + ": Export Events");
    reset();
    Open(index);
    ASSERT_NO_FATAL_FAILURE(ScanMotion());
    LinkOutside(folder);
    Select();
    TCRNScriptedDialogs dialogs;
    TCRNDialogsScope scope(dialogs);
    dialogs.AnswerOk<TCRNExportEventsDialog>();
    const fs::path out = FScratch / "exports" / "events.mp4";
    fs::create_directories(out.parent_path());
    FPrompts.AnswerFiles({QString::fromStdString(out.string())});
    Trigger("actExportReport");
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(Log().contains("Event report export failed: " + FolderRefusal(folder))) << Log().toStdString();
    EXPECT_FALSE(fs::exists(out));
    ExpectOutsideUntouched("Export Events");
    // The save dialog starts in the project's Reports folder only while
    // that is inside the project.
    for (const auto& call : FPrompts.Calls()) {
      if (call.Type != TCRNTestPrompts::Call::Type::Save) continue;
      EXPECT_EQ(call.Request.InitialFolder.toStdString(),
                std::string(folder) == "Reports" ? std::string() : (FRoot / "Reports").string());
    }
  }
}

// Names that stay inside the project but are not of the form the program
// gives the field: ignored when the project opens, as names leading outside
// are, so the mask is saved and the analysis runs under the default names.
TEST_F(MainFormForeignNames, NamesNotOfTheProgramsOwnFormAreIgnored) {
  FForm->show();
  const std::string longMask = "Masks/" + std::string(5000, 'm') + ".mask.json";
  const std::string longResult = "Results/" + std::string(5000, 'r') + ".motion.json";
  const struct {
    const char* field;
    std::string name;
    const char* form;
  } cases[] = {
      {"maskFileName", ".", "Masks/<name>.mask.json"},
      {"maskFileName", "Masks", "Masks/<name>.mask.json"},
      {"maskFileName", longMask, "Masks/<name>.mask.json"},
      {"maskFileName", "Results/.. /.. /x", "Masks/<name>.mask.json"},
      {"resultJsonFileName", longResult, "Results/<name>.json"},
      {"resultJsonFileName", "~/x", "Results/<name>.json"},
      {"motionResultJsonFileName", "$HOME/x", "Results/<name>.json"},
      {"thumbnailFileName", "Thumbnails/x.png", "Thumbnails/<name>.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.name.substr(0, 40));
    FPrompts.Clear();
    const fs::path index = WriteIndexNaming({{c.field, c.name}});
    Open(index);
    const std::string shown = c.name.size() > 100 ? c.name.substr(0, 100) + "... (" + std::to_string(c.name.size()) +
                                                        " bytes)"
                                                  : c.name;
    EXPECT_TRUE(Log().contains(QString::fromStdString("Ignored " + std::string(c.field) + " \"" + shown +
                                                      "\" of walk.mp4: it is not a name of the form " + c.form +
                                                      ". The default name is used.")))
        << Log().toStdString();
    const std::string id = Walk()->FileId;
    Select();
    TCRNScriptedDialogs dialogs;
    TCRNDialogsScope scope(dialogs);
    EditMaskOk(dialogs);
    ExpectMaskUnderTheDefaultName();
    dialogs.AnswerOk<TAnalysisWizardDialog>();
    Trigger("actAnalyzeProject");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Walk()->Status, pfsAiDone) << Walk()->LastError;
    for (const char* made : {"Results/.. ", "~", "$HOME", "x"}) EXPECT_FALSE(fs::exists(FRoot / made)) << made;
    Close();
    for (const char* folder : {"Results", "Masks", "Thumbnails"}) fs::remove_all(FRoot / folder);
  }
}

// A name of the right form that the disk still refuses when the artefact
// is written: a folder stands where the mask file or thumbnail should go.
// The write is made once more under the default name, which the entry then
// keeps.
TEST_F(MainFormForeignNames, ANameTheDiskRefusesFallsBackToTheDefaultName) {
  FForm->show();
  fs::create_directories(FRoot / "Masks" / "taken.mask.json");
  fs::create_directories(FRoot / "Thumbnails" / "taken.jpg");
  const fs::path index =
      WriteIndexNaming({{"maskFileName", "Masks/taken.mask.json"}, {"thumbnailFileName", "Thumbnails\\taken.jpg"}});
  Open(index);
  EXPECT_FALSE(Log().contains("Ignored ")) << Log().toStdString();
  const std::string id = Walk()->FileId;
  Select();
  EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(FRoot / "Thumbnails" / (id + ".jpg")); }, kJobTimeoutMs));
  EXPECT_TRUE(QTest::qWaitFor([&] { return Walk()->ThumbnailFileName == "Thumbnails/" + id + ".jpg"; },
                              kJobTimeoutMs))
      << Walk()->ThumbnailFileName;
  EXPECT_TRUE(Log().contains(QString::fromStdString("The thumbnail name \"Thumbnails\\taken.jpg\" of walk.mp4 could "
                                                    "not be written")))
      << Log().toStdString();

  TCRNScriptedDialogs dialogs;
  TCRNDialogsScope scope(dialogs);
  EditMaskOk(dialogs);
  ExpectMaskUnderTheDefaultName();
  EXPECT_TRUE(Log().contains(QString::fromStdString(
      "The mask file name \"Masks/taken.mask.json\" of walk.mp4 could not be written (Cannot replace file '" +
      (FRoot / "Masks" / "taken.mask.json").string() + "': Is a directory); the default name Masks/" + id +
      ".mask.json is used.")))
      << Log().toStdString();
  EXPECT_TRUE(fs::is_directory(FRoot / "Masks" / "taken.mask.json"));
}

}  // namespace
}  // namespace crn::test
