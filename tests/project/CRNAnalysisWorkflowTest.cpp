/*
 * Holds the analysis workflow to exact texts and rules: how settings and a source file become a
 * signature, when a saved result still counts as valid, how older results are taken over, and
 * which of two saved results is loaded. Expected digests come from the sha256sum command, so a
 * mistake in the program's own hashing shows up too. The Workflow fixture adds a real 3 s clip to
 * a project; its tests change the settings, the clip or a result, then compare signatures or load
 * the result back.
 */
#include "project/CRNAnalysisWorkflow.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <regex>

#include "platform/ConvertError.h"
#include "motion/QZMotionResultFile.h"
#include "platform/Sha256.h"
#include "platform/TextFiles.h"
#include "project/CRNAppSettings.h"
#include "project/CRNModelIdentity.h"
#include "project/CRNProjectIds.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;
using namespace crn;

namespace {

// SHA-256 of the text through the sha256sum command: an outside check of the
// digest and of the exact text it is taken of.
std::string Sha256Sum(const std::string& text) {
  test::ScratchDir dir;
  // A temporary stream, closed at the end of this statement, so the text is written out before the
  // command reads it; binary mode keeps the bytes exact.
  std::ofstream(dir / "in", std::ios::binary) << text;
  EXPECT_EQ(test::RunCommand("sha256sum '" + (dir / "in").string() + "' | cut -c1-64 > '" + (dir / "out").string() +
                             "'"),
            0);
  std::string digest = ReadFileBytes(dir / "out");
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == ' ')) digest.pop_back();
  return digest;
}

TQZMotionEvent* AddEvent(TQZMotionAnalysisResult& r, int64_t start, int64_t end, TQZMotionEventStatus status) {
  // The vector holds unique_ptrs, so the returned pointer stays good when later events make the
  // vector grow; the result keeps ownership.
  r.Events().push_back(std::make_unique<TQZMotionEvent>());
  TQZMotionEvent* e = r.Events().back().get();
  e->StartTimeMs = start;
  e->EndTimeMs = end;
  e->Status = status;
  return e;
}

// A finished motion result of a 3 s clip, as a scan before signatures wrote it.
std::unique_ptr<TQZMotionAnalysisResult> OldResult(int64_t lastSampleMs = 2800) {
  auto r = std::make_unique<TQZMotionAnalysisResult>();
  r->DurationMs = 3000;
  r->AnalyzedFrameCount = 15;
  // Steps of 200 up to 2800 ms give 15 samples, the frame count set above; t / 40 is the picture
  // at 25 fps. The flag is set from 1000 to 2000 ms, like the event below. MotionComplete and the
  // signature stay unset, which marks the result as old.
  for (int64_t t = 0; t <= lastSampleMs; t += 200) r->AddSample({t, t / 40, t >= 1000 && t <= 2000, 50, 5});
  AddEvent(*r, 1000, 2000, mesUnknown);
  return r;
}

class Workflow : public ::testing::Test {
 protected:
  void SetUp() override {
    FClip = FSources / "cam.mp4";
    // Tests change this file's time or delete it, so they work on a copy and leave the fixture
    // clip alone.
    fs::copy_file(test::TestsrcClip("160x120", 3), FClip);
    std::string message;
    FFile = FProject.AddVideoFile(FClip.string(), message, true);
    ASSERT_NE(FFile, nullptr);
    FProject.SetProjectId(NewProjectId());
    FProject.EnsureDirectories();
  }
  TCRNPerFileScanContext Context() { return FProject.BuildScanContextForFile(FFile); }
  void Save(const TQZMotionAnalysisResult& r, const std::string& relative) {
    SaveMotionAnalysisResultFile(&r, FProject.ResolveProjectFileName(relative));
  }

  // Members are built in this order: FFolders before FProject, so the scratch folders are in force
  // for the project's whole life, and FSourcesDir before FSources, which takes its path.
  test::UserFoldersInScratch FFolders;
  test::ScratchDir FSourcesDir;
  fs::path FSources = FSourcesDir.Path();
  fs::path FClip;
  TCRNProject FProject;
  TCRNProjectFile* FFile = nullptr;
};

}  // namespace

// The digest is taken of a text joined with |, so a change to its order, number format or wording
// would make saved results look out of date. Columns, rows and data of the mask are appended when
// a mask is in use.
TEST_F(Workflow, MotionSignatureTexts) {
  const std::string id = ComputeProjectFileId(FClip);
  TCRNPerFileScanContext c = Context();
  EXPECT_EQ(ComputeMotionSettingsSignature(&c), Sha256Sum("MD-v1|" + id + "|40|16|9|10|5|500|1000|True|True"));

  c.EffectiveSettings.AnalysisFPS = 2.5;
  c.EffectiveSettings.MotionSensitivity = 7;
  c.EffectiveSettings.UseLogScale = false;
  // UseMask is already on with the default settings, so filling in the mask data is enough to
  // bring the mask into the text.
  c.EffectiveSettings.MaskData = "[1,0]";
  c.EffectiveSettings.MaskGridCols = 2;
  c.EffectiveSettings.MaskGridRows = 1;
  EXPECT_EQ(ComputeMotionSettingsSignature(&c),
            Sha256Sum("MD-v1|" + id + "|7|16|9|10|2.5|500|1000|False|True|2|1|[1,0]"));
  // The legacy form covers just the file id and the mask, so it cannot tell that sensitivity or
  // frame rate changed; its prefix keeps it apart from a current digest.
  EXPECT_EQ(ComputeLegacyMotionSignature(&c), "legacy-md-v1:" + Sha256Sum(id + "|2|1|[1,0]"));
  c.EffectiveSettings.UseMask = false;
  EXPECT_EQ(ComputeMotionSettingsSignature(&c),
            Sha256Sum("MD-v1|" + id + "|7|16|9|10|2.5|500|1000|False|True"));
  EXPECT_EQ(ComputeLegacyMotionSignature(&c), "legacy-md-v1:" + Sha256Sum(id + "|"));
  // A mask switched on but empty signs like no mask.
  const std::string withoutMask = ComputeMotionSettingsSignature(&c);
  c.EffectiveSettings.UseMask = true;
  c.EffectiveSettings.MaskData.clear();
  EXPECT_EQ(ComputeMotionSettingsSignature(&c), withoutMask);
  // Settings that do not decide the motion outcome are not part of it.
  c.EffectiveSettings.AITrackFrames = 30;
  c.EffectiveSettings.MotionIntensityThresholdPercent = 5;
  EXPECT_EQ(ComputeMotionSettingsSignature(&c), withoutMask);

  EXPECT_EQ(ComputeMotionSettingsSignature(nullptr), "");
  EXPECT_EQ(ComputeLegacyMotionSignature(nullptr), "");
}

TEST_F(Workflow, RecognitionSignatureTexts) {
  TCRNProjectSettings s;
  const std::string model = (FSources / "model.onnx").string();
  s.AIModelPath = "  " + model + "\t";
  // The settings part shared by both forms. Further down the seventh value goes from 10 to -1 and
  // the ninth from 2000 to 2500, which pins where the two tracker settings stand.
  const std::string values = "|60|5|15|50|0|40|10|15|2000|3";
  const std::string missing = ComputeLegacyRecognitionSignature(s);
  EXPECT_EQ(missing, Sha256Sum("AI-v1|" + model + values)) << "no model id while the file is missing";
  EXPECT_EQ(CurrentRecognitionCheck(s).Current, "") << "no identity for a missing model";
  std::ofstream(model) << "weights";
  EXPECT_EQ(ComputeLegacyRecognitionSignature(s),
            Sha256Sum("AI-v1|" + model + "|" + ComputeProjectFileId(model) + values));
  EXPECT_NE(ComputeLegacyRecognitionSignature(s), missing);
  // The new form names the model by its bytes: size and sampled hash.
  const std::string identity = "7:" + Sha256Sum("weights");
  EXPECT_EQ(CurrentModelIdentity(model), identity);
  EXPECT_EQ(ComputeRecognitionSignature(identity, s), Sha256Sum("AI-v2|" + identity + values));
  EXPECT_EQ(CurrentRecognitionCheck(s).Current, ComputeRecognitionSignature(identity, s));

  s.AIModelPath = "   ";
  // A blank path falls back to the default model. That path may itself be empty on the test
  // machine, and the expected text then has no id part.
  const std::string defaultModel = DefaultAIModelPath().string();
  EXPECT_EQ(ComputeLegacyRecognitionSignature(s),
            Sha256Sum("AI-v1|" + defaultModel + (defaultModel.empty() ? "" : "|" + ComputeProjectFileId(defaultModel)) +
                      values));
  s.AITrackerMaxLostMilliseconds = 2500;
  s.AITrackerLowConfidencePercent = -1;
  EXPECT_EQ(ComputeLegacyRecognitionSignature(s),
            Sha256Sum("AI-v1|" + defaultModel + (defaultModel.empty() ? "" : "|" + ComputeProjectFileId(defaultModel)) +
                      "|60|5|15|50|0|40|-1|15|2500|3"));
  // The v2 text takes the model from the identity passed in, so the blank path in the settings
  // makes no difference.
  EXPECT_EQ(ComputeRecognitionSignature(identity, s), Sha256Sum("AI-v2|" + identity + "|60|5|15|50|0|40|-1|15|2500|3"));
}

TEST_F(Workflow, SignatureMatching) {
  TCRNPerFileScanContext c = Context();
  const std::string current = ComputeMotionSettingsSignature(&c);
  const std::string legacy = ComputeLegacyMotionSignature(&c);
  std::string upper = current;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string stored;
    bool matches;
  };
  // The prefix legacy-md-v1: is 13 characters long, hence substr(13). A legacy digest without its
  // prefix and a current digest with it both fail, so one form cannot pass for the other.
  for (const Case& k : {Case{current, true}, Case{upper, true}, Case{legacy, true}, Case{"", false},
                        Case{"LEGACY-MD-V1:" + legacy.substr(13), false}, Case{legacy.substr(13), false},
                        Case{"legacy-md-v1:" + current, false}})
    EXPECT_EQ(MotionSignatureMatches(k.stored, &c), k.matches) << k.stored;

  // Validity needs three things together: MotionComplete, an empty ErrorMessage and a matching
  // signature. The checks below break them in turn.
  auto r = OldResult();
  r->MotionComplete = true;
  r->MotionSettingsSignature = current;
  EXPECT_TRUE(HasValidSavedMotionResult(r.get(), &c));
  r->ErrorMessage = "Canceled.";
  EXPECT_FALSE(HasValidSavedMotionResult(r.get(), &c));
  r->ErrorMessage.clear();
  r->MotionComplete = false;
  EXPECT_FALSE(HasValidSavedMotionResult(r.get(), &c));
  EXPECT_FALSE(HasValidSavedMotionResult(nullptr, &c));

  // Touching the source changes both signatures; deleting it matches nothing.
  r->MotionComplete = true;
  // The file id depends on the modification time, so moving it by five seconds alters both
  // signatures although the content is the same.
  fs::last_write_time(FClip, fs::last_write_time(FClip) + std::chrono::seconds(5));
  EXPECT_NE(ComputeMotionSettingsSignature(&c), current);
  EXPECT_NE(ComputeLegacyMotionSignature(&c), legacy);
  EXPECT_FALSE(HasValidSavedMotionResult(r.get(), &c));
  fs::remove(FClip);
  EXPECT_EQ(ComputeMotionSettingsSignature(&c), "");
  EXPECT_EQ(ComputeLegacyMotionSignature(&c), "");
  EXPECT_FALSE(MotionSignatureMatches(current, &c));
  EXPECT_FALSE(MotionSignatureMatches(legacy, &c));
}

TEST_F(Workflow, ResultMatchesSourceFile) {
  const std::string id = ComputeProjectFileId(FClip);
  auto r = OldResult();
  EXPECT_TRUE(ResultMatchesSourceFile(r.get(), FClip.string(), id, false));
  std::string lower = id;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(ResultMatchesSourceFile(r.get(), FClip.string(), lower, false));
  EXPECT_FALSE(ResultMatchesSourceFile(r.get(), FClip.string(), id, true)) << "the project marked the source changed";
  EXPECT_FALSE(ResultMatchesSourceFile(r.get(), FClip.string(), "", false));
  // Once the result carries an id, that one is compared with the file on disk, and the empty
  // project id and the changed flag no longer count.
  r->SourceFileId = id;
  EXPECT_TRUE(ResultMatchesSourceFile(r.get(), FClip.string(), "", true)) << "the result's own id decides";
  r->SourceFileId = "00000000";
  EXPECT_FALSE(ResultMatchesSourceFile(r.get(), FClip.string(), id, false));
  EXPECT_FALSE(ResultMatchesSourceFile(nullptr, FClip.string(), id, false));
  EXPECT_FALSE(ResultMatchesSourceFile(r.get(), (FSources / "none.mp4").string(), id, false));
}

TEST_F(Workflow, LegacyUpgrade) {
  struct Case {
    const char* what;
    std::function<void(TQZMotionAnalysisResult&, TCRNProjectFile&, TCRNProjectSettings&)> change;
    bool upgraded;
  };
  // The result lasts 3000 ms and its last sample lies at 2800. A last sample at 500 is 2500 ms
  // short of the end and is refused. File durations of 5000 and 5500 are 2000 and 2500 off; the
  // first is accepted and the second refused.
  const Case cases[] = {
      {"as is", [](auto&, auto&, auto&) {}, true},
      {"signed already", [](auto& r, auto&, auto&) { r.MotionSettingsSignature = "x"; }, false},
      {"failed", [](auto& r, auto&, auto&) { r.ErrorMessage = "Canceled."; }, false},
      {"no frames", [](auto& r, auto&, auto&) { r.AnalyzedFrameCount = 0; }, false},
      {"no samples", [](auto& r, auto&, auto&) { r.Samples().clear(); }, false},
      {"last sample 2500 ms early", [](auto& r, auto&, auto&) { r.Samples().back().TimeMs = 500; }, false},
      {"durations 2500 ms apart", [](auto&, auto& f, auto&) { f.DurationMs = 5500; }, false},
      {"durations 2000 ms apart", [](auto&, auto& f, auto&) { f.DurationMs = 5000; }, true},
      {"source changed", [](auto&, auto& f, auto&) { f.SourceChanged = true; }, false},
      {"result has a mask, project none", [](auto& r, auto&, auto&) { r.MaskData = "[1]"; }, false},
      {"same mask",
       [](auto& r, auto&, auto& s) {
         s.MaskData = r.MaskData = "[1,0,1]";
         s.MaskGridCols = r.MaskGridCols = 3;
         s.MaskGridRows = r.MaskGridRows = 1;
       },
       true},
      {"mask one cell apart",
       [](auto& r, auto&, auto& s) {
         s.MaskData = "[1,0,1]";
         r.MaskData = "[1,1,1]";
         s.MaskGridCols = r.MaskGridCols = 3;
         s.MaskGridRows = r.MaskGridRows = 1;
       },
       false},
  };
  for (const Case& c : cases) {
    auto r = OldResult();
    // With its one event recognised, the upgrade is expected to mark the whole result as
    // recognised too.
    r->Events()[0]->RecognitionComplete = true;
    // Rows change the shared file and project settings, so both are saved here and put back at the
    // end of the round; the result is made afresh.
    TCRNProjectFile file = *FFile;
    TCRNProjectSettings saved = FProject.Settings();
    c.change(*r, *FFile, FProject.Settings());
    UpgradeLegacyMotionResult(&FProject, FFile, r.get());
    TCRNPerFileScanContext context = Context();
    if (c.upgraded) {
      EXPECT_TRUE(r->MotionComplete) << c.what;
      EXPECT_EQ(r->MotionSettingsSignature, ComputeLegacyMotionSignature(&context)) << c.what;
      EXPECT_EQ(r->SourceFileId, FFile->FileId) << c.what;
      EXPECT_TRUE(r->RecognitionComplete) << c.what;
      EXPECT_TRUE(HasValidSavedMotionResult(r.get(), &context)) << c.what;
    } else {
      EXPECT_FALSE(r->MotionComplete) << c.what;
      EXPECT_TRUE(r->SourceFileId.empty()) << c.what;
    }
    *FFile = file;
    FProject.Settings() = saved;
  }
}

TEST_F(Workflow, UniqueResultFileNames) {
  // The part that differs between calls is 16 upper-case hex digits; fifty calls with the same id
  // and kind must give fifty names.
  const std::regex form("1A2B3C4D-md-[0-9A-F]{16}\\.motion\\.json");
  std::set<fs::path> names;
  for (int i = 0; i < 50; ++i) {
    fs::path name = MakeUniqueResultFileName(FProject.ResultsPath(), "1A2B3C4D", "md");
    EXPECT_EQ(name.parent_path(), FProject.ResultsPath());
    EXPECT_TRUE(std::regex_match(name.filename().string(), form)) << name;
    EXPECT_FALSE(fs::exists(name));
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 50u);
  EXPECT_TRUE(std::regex_match(MakeUniqueResultFileName("", "ID", "ai").string(),
                               std::regex("ID-ai-[0-9A-F]{16}\\.motion\\.json")));
  for (const char* bad : {"../x", "a/b", ".."})
    EXPECT_THROW(MakeUniqueResultFileName(FProject.ResultsPath(), bad, "md"), std::invalid_argument) << bad;
  // The length 3 is needed: built from the literal alone, the string would end at the zero byte
  // and be a plain m.
  EXPECT_THROW(MakeUniqueResultFileName(FProject.ResultsPath(), "ID", std::string("m\0d", 3)), std::invalid_argument);
}

TEST(WorkflowResults, RecognitionStampsCountersAndCaptions) {
  test::UserFoldersInScratch folders;
  TQZMotionAnalysisResult r;
  // Kept and unknown events count as active: 1000 + 500 = 1500 ms in 2 events. The low-motion and
  // the rejected one, 2000 and 300 ms, are left out.
  AddEvent(r, 0, 1000, mesKept);
  AddEvent(r, 2000, 4000, mesLowMotionRejected);
  AddEvent(r, 5000, 5500, mesUnknown);
  AddEvent(r, 6000, 6300, mesRejected);
  // Starting at -1 shows that the call writes both outputs; with a null result it sets them to
  // zero.
  int32_t count = -1;
  int64_t total = -1;
  SumActiveEventDurations(&r, count, total);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(total, 1500);
  SumActiveEventDurations(nullptr, count, total);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(total, 0);
  // Low-motion events do not count as waiting for recognition, while the rejected one does: 4
  // events less 1 give 3.
  EXPECT_EQ(CountUnrecognizedEvents(&r), 3);
  EXPECT_EQ(CountUnrecognizedEvents(nullptr), 0);

  TCRNProjectSettings s;
  MarkRecognitionComplete(&r, s, "12:abc");
  const std::string signature = ComputeRecognitionSignature("12:abc", s);
  EXPECT_TRUE(r.RecognitionComplete);
  EXPECT_EQ(r.RecognitionSettingsSignature, signature);
  for (size_t i = 0; i < r.Events().size(); ++i) {
    const bool lowMotion = r.Events()[i]->Status == mesLowMotionRejected;
    EXPECT_EQ(r.Events()[i]->RecognitionComplete, !lowMotion) << i;
    EXPECT_EQ(r.Events()[i]->RecognitionSettingsSignature, lowMotion ? "" : signature) << i;
  }
  EXPECT_EQ(CountUnrecognizedEvents(&r), 0);
  MarkRecognitionComplete(nullptr, s, "12:abc");

  struct Case {
    TCRNProjectFileStatus status;
    const char* caption;
  };
  for (const Case& c : {Case{pfsAdded, "Ready to analyze"}, Case{pfsMetadataReady, "Ready to analyze"},
                        Case{pfsCameraWarning, "Ready to analyze"}, Case{pfsQueued, "Queued"},
                        Case{pfsMdRunning, "Finding motion"}, Case{pfsMdDone, "Motion ready"},
                        Case{pfsMdDoneAiSkipped, "Motion ready"}, Case{pfsAiRunning, "Recognizing objects"},
                        Case{pfsAiDone, "AI complete"}, Case{pfsMdDoneAiFailed, "Recognition failed - motion saved"},
                        Case{pfsStale, "Saved results available"},
                        Case{pfsCanceled, "Stopped - saved results available"}, Case{pfsError, "Error"},
                        Case{pfsBeingWritten, "Still being written - a later Analyse takes it"}}) {
    EXPECT_EQ(ProjectFileStatusCaption(c.status), c.caption);
    EXPECT_EQ(ProjectFileStatusCaption(c.status, true), c.caption);
    // Only a stopped file changes its words when it has no results.
    EXPECT_EQ(ProjectFileStatusCaption(c.status, false),
              c.status == pfsCanceled ? "Stopped - no saved results" : c.caption);
  }
}

TEST_F(Workflow, LoadProjectFileResultChoosesTheRecognizedResultThatBelongs) {
  EXPECT_EQ(LoadProjectFileResult(&FProject, FFile), nullptr) << "no result files yet";
  EXPECT_EQ(LoadProjectFileResult(nullptr, FFile), nullptr);
  EXPECT_EQ(LoadProjectFileResult(&FProject, nullptr), nullptr);

  TCRNPerFileScanContext c = Context();
  auto motion = OldResult();
  motion->MotionComplete = true;
  motion->MotionSettingsSignature = ComputeMotionSettingsSignature(&c);
  motion->ErrorMessage = "";
  // The widths 111 and 222 are there to tell which of the two files was loaded.
  motion->Width = 111;
  auto recognized = OldResult();
  recognized->MotionComplete = true;
  recognized->MotionSettingsSignature = motion->MotionSettingsSignature;
  recognized->Width = 222;
  FFile->MotionResultJsonFileName = "Results/m.motion.json";
  FFile->ResultJsonFileName = "Results/r.motion.json";
  Save(*recognized, FFile->ResultJsonFileName);

  auto only = LoadProjectFileResult(&FProject, FFile);
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(only->Width, 222) << "only the recognized result exists";
  EXPECT_EQ(only->FileName, FClip.string());
  EXPECT_EQ(only->MotionIntensityThresholdPercent, 60) << "the low-motion filter ran with the file's settings";

  Save(*motion, FFile->MotionResultJsonFileName);
  EXPECT_EQ(LoadProjectFileResult(&FProject, FFile)->Width, 222) << "same motion signature: the recognized result";
  // A recognised result with no signature, or below with one of the right length but other
  // content, does not belong to the present motion result, so the motion result is loaded.
  recognized->MotionSettingsSignature = "";
  Save(*recognized, FFile->ResultJsonFileName);
  EXPECT_EQ(LoadProjectFileResult(&FProject, FFile)->Width, 111);
  recognized->MotionSettingsSignature = std::string(64, 'a');
  Save(*recognized, FFile->ResultJsonFileName);
  EXPECT_EQ(LoadProjectFileResult(&FProject, FFile)->Width, 111);

  // One name for both: loaded once, as the motion result.
  FFile->ResultJsonFileName = FFile->MotionResultJsonFileName;
  EXPECT_EQ(LoadProjectFileResult(&FProject, FFile)->Width, 111);

  // Overrides of the file decide the filter.
  FFile->Overrides.HasSelectionOverride = true;
  FFile->Overrides.SelectionThresholdPercent = 35;
  EXPECT_EQ(LoadProjectFileResult(&FProject, FFile)->MotionIntensityThresholdPercent, 35);

  // A damaged file is an error for the caller.
  WriteFileAtomic(FProject.ResolveProjectFileName(FFile->MotionResultJsonFileName), "[]");
  // The content [] is well-formed JSON but not a result; the error reaches the caller, where a
  // missing file would give null.
  EXPECT_THROW(LoadProjectFileResult(&FProject, FFile), EConvertError);
}

TEST_F(Workflow, LoadProjectFileResultUpgradesAnOldResult) {
  auto old = OldResult();
  FFile->ResultJsonFileName = "Results/old.motion.json";
  Save(*old, FFile->ResultJsonFileName);
  auto loaded = LoadProjectFileResult(&FProject, FFile);
  ASSERT_NE(loaded, nullptr);
  TCRNPerFileScanContext c = Context();
  // Loading runs the upgrade by itself, so the unsigned result comes back with a legacy signature
  // and passes as valid.
  EXPECT_EQ(loaded->MotionSettingsSignature, ComputeLegacyMotionSignature(&c));
  EXPECT_TRUE(HasValidSavedMotionResult(loaded.get(), &c));
  EXPECT_EQ(loaded->SourceFileId, FFile->FileId);
}
