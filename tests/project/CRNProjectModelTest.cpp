/*
 * Drives a TCRNProject through its public calls and pins what it keeps about its videos: identity,
 * camera check, staleness, paths and effective settings. Most cases copy a clip into a scratch
 * folder, add it to the fixture's project, change the disk or the record, and read the record's
 * fields back. AddVideoFile and AddVideo either gather metadata at once or leave them to a later
 * ApplyVideoMetadata, and both ways must end with the same camera reference and messages. Records
 * are reached through raw pointers handed out by the project, which must stay good while further
 * files are added. The order of adding matters in the camera cases, because the first usable other
 * file in the list is the one compared against.
 */
#include "project/CRNProjectModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <fstream>

#include "project/CRNAppSettings.h"
#include "project/CRNProjectIds.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;
using namespace crn;

namespace {

// A project working in a scratch workspace, with clips copied into a scratch
// source folder (so tests may touch, rename and delete them).
class ProjectModel : public ::testing::Test {
 protected:
  // The caller picks the name because DisplayName and the camera messages quote it. An existing
  // file of that name is replaced, so the copy does not depend on what the folder held before.
  fs::path CopyClip(const fs::path& clip, const std::string& name) {
    fs::path target = FSources / name;
    fs::copy_file(clip, target, fs::copy_options::overwrite_existing);
    return target;
  }
  // The two clips differ in resolution and in shape: 320/180 is 1.7778 and 160/120 is 1.3333.
  // Checked against each other they give a camera warning, while two copies of the same clip are
  // compatible.
  static fs::path Wide() { return test::TestsrcClip("320x180", 3); }
  static fs::path Small() { return test::TestsrcClip("160x120", 3); }

  // Declaration order counts here. FSources is initialised from FSourcesDir, so it has to come
  // after it, and FFolders stands before FProject so that the user folders already point into
  // scratch space when the project is built, and still do when it is destroyed.
  test::UserFoldersInScratch FFolders;
  test::ScratchDir FSourcesDir;
  fs::path FSources = FSourcesDir.Path();
  TCRNProject FProject;
};

// Changes only the modification time; the bytes stay the same. The step is whole seconds so that
// it still shows on file systems that store coarse timestamps.
void Touch(const fs::path& file) { fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5)); }

}  // namespace

TEST(ProjectModelTexts, StatusWords) {
  struct Case {
    const char* text;
    TCRNProjectFileStatus status;
  };
  // Reading ignores letter case and takes several words for one status: both spellings of
  // canceled, and "failed" as well as "error". Text that is not known, such as "done" or the empty
  // string, falls back to pfsQueued instead of being refused.
  for (const Case& c : {Case{"added", pfsAdded}, Case{"METADATA_READY", pfsMetadataReady},
                        Case{"camera_warning", pfsCameraWarning}, Case{"md_running", pfsMdRunning},
                        Case{"md_done", pfsMdDone}, Case{"ai_running", pfsAiRunning}, Case{"ai_done", pfsAiDone},
                        Case{"md_done_ai_skipped", pfsMdDoneAiSkipped}, Case{"md_done_ai_failed", pfsMdDoneAiFailed},
                        Case{"stale", pfsStale}, Case{"canceled", pfsCanceled}, Case{"Cancelled", pfsCanceled},
                        Case{"failed", pfsError}, Case{"error", pfsError}, Case{"queued", pfsQueued},
                        Case{"still_being_written", pfsBeingWritten},
                        Case{"", pfsQueued}, Case{"done", pfsQueued}})
    EXPECT_EQ(TextToProjectFileStatus(c.text), c.status) << c.text;
  EXPECT_EQ(ProjectFileStatusToText(pfsError), "failed");
  EXPECT_EQ(ProjectFileStatusToText(pfsMdDoneAiSkipped), "md_done_ai_skipped");
  // Walks the enum by number, so it relies on the values being contiguous from pfsAdded to
  // pfsBeingWritten. A status added after the last one is covered only when this bound moves. A
  // status whose word is not read back would show up here as pfsQueued.
  for (int s = pfsAdded; s <= pfsBeingWritten; ++s)
    EXPECT_EQ(TextToProjectFileStatus(ProjectFileStatusToText(static_cast<TCRNProjectFileStatus>(s))), s);

  EXPECT_EQ(CameraCheckStatusToText(ccsNotChecked), "not_checked");
  EXPECT_EQ(TextToCameraCheckStatus("WARNING"), ccsWarning);
  EXPECT_EQ(TextToCameraCheckStatus("Compatible"), ccsCompatible);
  EXPECT_EQ(TextToCameraCheckStatus("failed"), ccsFailed);
  EXPECT_EQ(TextToCameraCheckStatus("not_checked"), ccsNotChecked);
  // An unknown word falls back to ccsNotChecked, so unreadable text claims no check result.
  EXPECT_EQ(TextToCameraCheckStatus("other"), ccsNotChecked);
}

TEST(ProjectModelSettings, SameRuntimeSettingsAndAssign) {
  TCRNProjectSettings a, b;
  EXPECT_TRUE(a.SameRuntimeSettings(&b));
  EXPECT_FALSE(a.SameRuntimeSettings(nullptr));
  // The frame rate compares with a tolerance: 0.0005 away from the default of 5 still counts as
  // the same, 0.002 away does not. Each field is put back before the next one is changed, so every
  // expectation rests on one difference.
  b.AnalysisFPS = 5.0005;
  EXPECT_TRUE(a.SameRuntimeSettings(&b));
  b.AnalysisFPS = 5.002;
  EXPECT_FALSE(a.SameRuntimeSettings(&b));
  b.AnalysisFPS = 5.0;
  b.PreviewPostRollMs = 2500;
  EXPECT_FALSE(a.SameRuntimeSettings(&b));
  b.PreviewPostRollMs = 2000;
  b.AIModelPath = "/m/A.onnx";
  a.AIModelPath = "/m/a.onnx";
  EXPECT_FALSE(a.SameRuntimeSettings(&b)) << "model paths compare with letter case";
  a.Assign(&b);
  EXPECT_TRUE(a.SameRuntimeSettings(&b));
  // Assigning null is a reset, not a no-op: the settings just taken from b, model path included,
  // go back to the defaults.
  a.Assign(nullptr);
  const TCRNProjectSettings defaults;
  EXPECT_TRUE(a.SameRuntimeSettings(&defaults));
}

// Project, default and override values are chosen to differ, so each expected number shows which
// layer it came from. For MotionSensitivity, 70 is the project's value, 40 the default and 90 the
// override. A 40 in the result would mean that an override group had been filled from defaults.
TEST(ProjectModelSettings, OverridesLayTheirGroupsOverTheSettings) {
  TCRNProjectSettings project;
  project.MotionSensitivity = 70;
  project.AITrackFrames = 9;
  project.UseMask = false;
  project.MaskData = "project-mask";
  project.MotionIntensityThresholdPercent = 33;
  // The two frame limits are kept in step. The AI group below sets only AIMaxFramesPerEvent to 30,
  // yet both fields of the result must read 30.
  project.AIMaxFrames = project.AIMaxFramesPerEvent = 40;

  TCRNProjectFileOverrides o;
  EXPECT_EQ(o.SelectionThresholdPercent, 60);
  EXPECT_EQ(o.MotionSensitivity, 40) << "group values start at a fresh project's defaults";
  o.MotionSensitivity = 90;
  o.MotionIntensityThresholdPercent = 80;
  o.AITrackFrames = 12;
  o.AIMaxFramesPerEvent = 30;
  o.MaskData = "file-mask";
  o.MaskGridCols = 8;
  // The selection threshold has no field of its own in the settings: it lands in
  // MotionIntensityThresholdPercent, which the motion group writes too. With both groups on, 80
  // from motion is replaced by 25 from selection, so the selection group has to be laid last.
  o.SelectionThresholdPercent = 25;

  struct Case {
    bool motion, ai, mask, selection;
    int sensitivity, threshold, trackFrames, maxFrames;
    bool useMask;
    const char* maskData;
  };
  // Each of the first five rows turns on at most one group, which shows that a group leaves the
  // fields of the others alone; the last two turn on several. UseMask becomes true with the mask
  // group although the overrides never set it here, while the project has it off.
  const Case cases[] = {
      {false, false, false, false, 70, 33, 9, 40, false, "project-mask"},
      {true, false, false, false, 90, 80, 9, 40, false, "project-mask"},
      {false, true, false, false, 70, 33, 12, 30, false, "project-mask"},
      {false, false, true, false, 70, 33, 9, 40, true, "file-mask"},
      {false, false, false, true, 70, 25, 9, 40, false, "project-mask"},
      {true, false, false, true, 90, 25, 9, 40, false, "project-mask"},  // the selection wins
      {true, true, true, true, 90, 25, 12, 30, true, "file-mask"},
  };
  for (const Case& c : cases) {
    o.HasMotionOverride = c.motion;
    o.HasAIOverride = c.ai;
    o.HasMaskOverride = c.mask;
    o.HasSelectionOverride = c.selection;
    // ApplyToSettings writes into the settings it is given, so each row starts from a new copy.
    // Otherwise values laid by an earlier row would still be there in the next.
    TCRNProjectSettings s = project;
    o.ApplyToSettings(&s);
    SCOPED_TRACE(testing::Message() << c.motion << c.ai << c.mask << c.selection);
    EXPECT_EQ(s.MotionSensitivity, c.sensitivity);
    EXPECT_EQ(s.MotionIntensityThresholdPercent, c.threshold);
    EXPECT_EQ(s.AITrackFrames, c.trackFrames);
    EXPECT_EQ(s.AIMaxFramesPerEvent, c.maxFrames);
    EXPECT_EQ(s.AIMaxFrames, c.maxFrames);
    EXPECT_EQ(s.UseMask, c.useMask);
    EXPECT_EQ(s.MaskData, c.maskData);
    // The project leaves MaskGridCols at its default of 16, so 8 can only come from the mask
    // group.
    EXPECT_EQ(s.MaskGridCols, c.mask ? 8 : 16);
  }
  // A null target is accepted and ignored. AssignDefaults then has to clear the group flags as
  // well as the values, or a reset override would go on laying defaults over the project's
  // settings.
  o.ApplyToSettings(nullptr);
  o.AssignDefaults();
  EXPECT_FALSE(o.HasMotionOverride || o.HasAIOverride || o.HasMaskOverride || o.HasSelectionOverride);
  EXPECT_EQ(o.MotionSensitivity, 40);
  EXPECT_TRUE(o.MaskData.empty());
}

TEST_F(ProjectModel, NamesUnderTheProjectRoot) {
  // Without workspace or id the root is still one folder for the project's life.
  const fs::path root = FProject.ProjectRoot();
  // Asking twice must give one answer: a root made up anew on each call would scatter the
  // project's files over several folders.
  EXPECT_EQ(FProject.ProjectRoot(), root);
  EXPECT_EQ(root.parent_path(), FFolders.DataFolder() / "Projects");
  // Setting the id moves the root to the folder of that name. This is why the root is read again
  // below before the other paths are compared with it.
  FProject.SetProjectId("20260301080509042-00ABCD");
  EXPECT_EQ(FProject.ProjectRoot(), FFolders.DataFolder() / "Projects" / "20260301080509042-00ABCD");
  const fs::path r = FProject.ProjectRoot();
  EXPECT_EQ(FProject.ResultsPath(), r / "Results");
  EXPECT_EQ(FProject.MasksPath(), r / "Masks");
  EXPECT_EQ(FProject.ThumbnailsPath(), r / "Thumbnails");
  EXPECT_EQ(FProject.CachePath(), r / "Cache");
  EXPECT_EQ(FProject.ReportsPath(), r / "Reports");
  EXPECT_EQ(FProject.ProjectIndexFileName(), r / "index.json");
  EXPECT_EQ(FProject.ProjectJsonFileName(), r / "index.json");
  EXPECT_EQ(FProject.ProjectMaskFileName(), r / "Masks" / "project.mask.json");
  // Until a project file name is set, ProjectJsonFileName falls back to the index in the root.
  // Once set, the given name is used as it is, wherever it lies.
  FProject.SetProjectFileName("/p/Garden.crnproj");
  EXPECT_EQ(FProject.ProjectJsonFileName(), "/p/Garden.crnproj");

  // Record fields hold names relative to the root, and this call turns them into full paths. A
  // name that is empty or leads outside the root gives an empty path, which the caller has to
  // expect.
  EXPECT_EQ(FProject.ResolveProjectFileName("Results/0A1B2C3D.motion.json"), r / "Results" / "0A1B2C3D.motion.json");
  EXPECT_EQ(FProject.ResolveProjectFileName("/elsewhere/x.json"), "") << "a rooted name leads outside";
  EXPECT_EQ(FProject.ResolveProjectFileName(""), "");
  // The length of 3 is needed: built from the literal alone, the string would end at the null
  // character and be a plain "a". A name with a null inside is refused with an exception instead
  // of an empty path.
  EXPECT_THROW(FProject.ResolveProjectFileName(std::string("a\0b", 3)), std::invalid_argument);
}

TEST_F(ProjectModel, AddingMissingAndDuplicateFiles) {
  std::string message;
  // A path with nothing behind it gives no record at all, only a message, and the list stays
  // empty. This differs from a file that exists but cannot be opened as video, which does get a
  // record.
  EXPECT_EQ(FProject.AddVideoFile((FSources / "none.mp4").string(), message, true), nullptr);
  EXPECT_EQ(message, "Video metadata/fingerprint failed: file does not exist");
  EXPECT_EQ(FProject.AddVideoFile("", message, true), nullptr);
  EXPECT_TRUE(FProject.Files().empty());

  const fs::path a = CopyClip(Wide(), "yard cam.mp4");
  TCRNProjectFile* first = FProject.AddVideoFile(a.string(), message, true);
  ASSERT_NE(first, nullptr);
  // With no other file to compare against, the first one becomes the reference and counts as
  // compatible with itself.
  EXPECT_EQ(message, "Camera reference created from this file.");
  EXPECT_EQ(first->Status, pfsMetadataReady);
  EXPECT_EQ(first->CameraCheckStatus, ccsCompatible);
  EXPECT_EQ(first->DisplayName, "yard cam.mp4");
  EXPECT_EQ(first->FileId, ComputeProjectFileId(a));
  EXPECT_EQ(first->FileSize, static_cast<int64_t>(fs::file_size(a)));
  EXPECT_EQ(first->FileTimeUtc, FileTimeUtcText(a));
  EXPECT_EQ(first->Width, 320);
  EXPECT_EQ(first->Height, 180);
  EXPECT_EQ(first->DurationMs, 3000);
  EXPECT_EQ(first->FrameRate, 25.0);
  EXPECT_EQ(first->CodecName, "codec_id_27");
  // The names are built from the id and stored relative to the project root, with a forward slash,
  // so they hold when the root lies elsewhere.
  EXPECT_EQ(first->ResultJsonFileName, "Results/" + first->FileId + ".motion.json");
  EXPECT_EQ(first->MaskFileName, "Masks/" + first->FileId + ".mask.json");
  // No thumbnail is written yet, so the index names none.
  EXPECT_EQ(first->ThumbnailFileName, "");
  EXPECT_TRUE(first->SourceAvailable);
  TCRNVideoFingerprint stored;
  std::string readMessage;
  ASSERT_TRUE(VideoFingerprintFromJson(first->FingerprintJson.Text(), stored, readMessage));
  // These three stored frames are what later checks compare against; they are the second number in
  // "visual matches 3/3".
  EXPECT_EQ(stored.Frames.size(), 3u);

  const std::string fingerprint = first->FingerprintJson.Text();
  // A duplicate hands back the record already in the list, so the caller still has something to
  // work with. Its fingerprint is left as it was.
  EXPECT_EQ(FProject.AddVideoFile(a.string(), message, true), first);
  EXPECT_EQ(message, "Duplicate file skipped: yard cam.mp4");
  EXPECT_EQ(FProject.Files().size(), 1u);
  EXPECT_EQ(first->FingerprintJson, fingerprint);

  // Other spellings of the same path find the same record.
  EXPECT_EQ(FProject.FindFileBySourceFileName(" " + (FSources / "." / "yard cam.mp4").string()), first);
  EXPECT_EQ(FProject.FindFileById(first->FileId), first);
  std::string lower = first->FileId;
  // The cast to unsigned char is required, because std::tolower is undefined for a negative char
  // value. Ids are found in any letter case.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(FProject.FindFileById(lower), first);
  EXPECT_TRUE(FProject.ContainsSourceFile(a.string()));
  // Two names go in, one already listed and one gone from disk, and the answer is 1. So the result
  // is neither the number of names passed nor the number of new records.
  EXPECT_EQ(FProject.AddVideoFiles({a.string(), (FSources / "gone.mp4").string()}), 1);
}

// What an add did is a value: added, taken again, a duplicate, or missing.
TEST_F(ProjectModel, AddingTellsWhatItDid) {
  const fs::path a = CopyClip(Wide(), "a.mp4");
  const fs::path copy = CopyClip(Wide(), "copy of a.mp4");  // same content, other name
  struct Case {
    fs::path Name;
    TCRNAddVideoOutcome Outcome;
    bool HasFile;
  };
  // The rows depend on their order: the second mention of a is a duplicate only because the row
  // before it added a. The copy has the same bytes but counts as added, because a duplicate is
  // decided by path and not by content.
  for (const Case& c : {Case{FSources / "none.mp4", TCRNAddVideoOutcome::avMissing, false},
                        Case{a, TCRNAddVideoOutcome::avAdded, true},
                        Case{a, TCRNAddVideoOutcome::avDuplicate, true},
                        Case{copy, TCRNAddVideoOutcome::avAdded, true}}) {
    const TCRNAddVideoResult result = FProject.AddVideo(c.Name.string(), true);
    EXPECT_EQ(result.Outcome, c.Outcome) << c.Name;
    // A null File goes with avMissing alone; a duplicate carries the record that was already
    // there.
    EXPECT_EQ(result.File != nullptr, c.HasFile) << c.Name;
    EXPECT_EQ(result.Duplicate(), c.Outcome == TCRNAddVideoOutcome::avDuplicate) << c.Name;
  }
  EXPECT_EQ(FProject.Files().size(), 2u);

  // Added without metadata, the same name is taken again rather than skipped.
  const fs::path b = CopyClip(Small(), "b.mp4");
  ASSERT_EQ(FProject.AddVideo(b.string(), false).Outcome, TCRNAddVideoOutcome::avAdded);
  // The first add left the record without a fingerprint, so there is still something to gather and
  // the same path is not a duplicate yet. The count of 3 below shows that the record is reused.
  const TCRNAddVideoResult again = FProject.AddVideo(b.string(), false);
  EXPECT_EQ(again.Outcome, TCRNAddVideoOutcome::avRefreshed);
  EXPECT_EQ(FProject.Files().size(), 3u);
}

TEST_F(ProjectModel, RelocatingASourceKeepsTheEntryAndMarksItStale) {
  const fs::path a = CopyClip(Wide(), "a.mp4");
  TCRNProjectFile* file = FProject.AddVideo(a.string(), true).File;
  ASSERT_NE(file, nullptr);
  const std::string id = file->FileId;
  const std::string result = file->ResultJsonFileName;
  fs::create_directories(FSources / "moved");
  const fs::path moved = FSources / "moved" / "yard.mp4";
  fs::rename(a, moved);

  // Only the source name and what depends on it change. The id and result name stay, so the saved
  // result remains attached to the entry, and the stale status with RecognitionNeedsUpdate says
  // that this result has not been confirmed for the file at the new place.
  file->RelocateSource(moved.string());
  EXPECT_EQ(file->SourceFileName, moved.string());
  EXPECT_EQ(file->DisplayName, "yard.mp4");
  EXPECT_TRUE(file->SourceAvailable);
  EXPECT_TRUE(file->SourceChanged);
  EXPECT_TRUE(file->RecognitionNeedsUpdate);
  EXPECT_EQ(file->Status, pfsStale);
  EXPECT_EQ(file->LastError, "Source relocated. Find motion again to validate this video.");
  EXPECT_EQ(file->FileId, id);
  EXPECT_EQ(file->ResultJsonFileName, result);

  // A name that is not there is recorded as unavailable.
  file->RelocateSource((FSources / "gone.mp4").string());
  EXPECT_FALSE(file->SourceAvailable);
}

// Whether some source is there and whether some is missing are kept
// between asks: each way a file's availability or the list changes is seen
// at the next ask, asked after every step.
TEST_F(ProjectModel, SomeAvailableAndSomeMissingFollowEveryChange) {
  const fs::path a = CopyClip(Wide(), "a.mp4");
  const fs::path b = CopyClip(Small(), "b.mp4");
  // Both start as null and are captured by reference, because the records exist only after the add
  // steps have run. Later steps use these pointers, so steps cannot be reordered or dropped
  // freely.
  TCRNProjectFile* fileA = nullptr;
  TCRNProjectFile* fileB = nullptr;
  struct Step {
    const char* what;
    std::function<void()> change;
    bool anyAvailable, anyMissing;
  };
  // Every step builds on the state left by the one before. Renaming a on disk changes neither
  // answer, since availability is a flag on the record that follows the disk only when refreshed;
  // the next step refreshes it and a counts as missing.
  const Step steps[] = {
      {"empty", [] {}, false, false},
      {"a added", [&] { fileA = FProject.AddVideo(a.string(), true).File; }, true, false},
      {"b added", [&] { fileB = FProject.AddVideo(b.string(), true).File; }, true, false},
      {"a gone from disk, not yet looked at", [&] { fs::rename(a, FSources / "a-away.mp4"); }, true, false},
      {"looked at", [&] { FProject.RefreshSourceAvailability(); }, true, true},
      {"b relocated to a name that is not there", [&] { fileB->RelocateSource((FSources / "none.mp4").string()); },
       false, true},
      {"a back and looked at", [&] {
         // Only a returns here. b still names a file that is not there, so after the refresh one
         // source is available and one is missing.
         fs::rename(FSources / "a-away.mp4", a);
         FProject.RefreshSourceAvailability();
       }, true, true},
      {"b taken at its place by identity", [&] { FProject.KeepSameSource(*fileB, b.string(), ReadFileStamp(b)); },
       true, false},
      {"a set missing in place", [&] { fileA->SourceAvailable = false; }, true, true},
      {"a removed", [&] { ASSERT_TRUE(FProject.RemoveFile(fileA)); }, true, false},
      {"a copy of b, set missing", [&] {
         // The copy needs an id of its own because it joins the list beside b, from which it takes
         // everything else. AddFileCopy stores a record of its own, so the local one may go out of
         // scope.
         TCRNProjectFile copy = *fileB;
         copy.FileId = "0000000A";
         copy.SourceAvailable = false;
         FProject.AddFileCopy(copy);
       }, true, true},
      {"b removed", [&] { ASSERT_TRUE(FProject.RemoveFile(fileB)); }, false, true},
  };
  for (const Step& step : steps) {
    // An ASSERT inside a step leaves only that step's lambda; the checks below still run and name
    // the step that went wrong.
    step.change();
    // One step writes SourceAvailable directly through the record, without any call on the
    // project. An answer kept between asks must notice that as well, so it cannot be renewed in
    // the project's own methods alone.
    EXPECT_EQ(FProject.HasAvailableSourceFiles(), step.anyAvailable) << step.what;
    EXPECT_EQ(FProject.HasMissingSourceFiles(), step.anyMissing) << step.what;
    EXPECT_EQ(FProject.HasAvailableSourceFiles(), step.anyAvailable) << step.what << ", asked again";
  }
}

// Needs a file system that tells letter case apart; elsewhere the second copy would overwrite the
// first. The files are added without metadata because only their identity matters here.
TEST_F(ProjectModel, NamesDifferingOnlyInCaseAreTwoFiles) {
  const fs::path upper = CopyClip(Wide(), "A.mp4");
  const fs::path lower = CopyClip(Small(), "a.mp4");
  std::string message;
  TCRNProjectFile* one = FProject.AddVideoFile(upper.string(), message, false);
  TCRNProjectFile* two = FProject.AddVideoFile(lower.string(), message, false);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_NE(one, two);
  EXPECT_EQ(FProject.Files().size(), 2u);
  EXPECT_NE(one->FileId, two->FileId);
  EXPECT_EQ(FProject.FindFileBySourceFileName(lower.string()), two);
}

TEST_F(ProjectModel, CameraCheckAgainstTheFirstFile) {
  std::string message;
  // Added first, so it is the reference for the two files that follow.
  TCRNProjectFile* reference = FProject.AddVideoFile(CopyClip(Wide(), "ref.mp4").string(), message, true);
  ASSERT_NE(reference, nullptr);

  TCRNProjectFile* same = FProject.AddVideoFile(CopyClip(Wide(), "same.mp4").string(), message, true);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(message, "Compatible with ref.mp4: metadata OK, visual matches 3/3");
  EXPECT_EQ(same->Status, pfsMetadataReady);
  EXPECT_EQ(same->CameraCheckStatus, ccsCompatible);

  TCRNProjectFile* other = FProject.AddVideoFile(CopyClip(Small(), "other.mp4").string(), message, true);
  ASSERT_NE(other, nullptr);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. What follows in the message is left open.
  EXPECT_EQ(message.rfind("Check against ref.mp4: resolution differs: reference 320x180, candidate 160x120; "
                          "aspect ratio differs: reference 1.7778, candidate 1.3333",
                          0),
            0u)
      << message;
  // A camera that does not match is no reason to refuse the file: it is added with all its
  // metadata and only flagged.
  EXPECT_EQ(other->Status, pfsCameraWarning);
  EXPECT_EQ(other->CameraCheckStatus, ccsWarning);
  EXPECT_EQ(other->CameraCheckMessage, message);

  // A failed reference is passed over.
  reference->CameraCheckStatus = ccsFailed;
  TCRNProjectFile* ref = nullptr;
  TCRNVideoFingerprint fingerprint;
  // The search goes through the list in order and takes the first other file that is usable. With
  // ref.mp4 marked failed that is same.mp4, and the width of 320 shows that the fingerprint handed
  // back is the reference's, not the 160 of the file being checked.
  ASSERT_TRUE(FProject.CheckCameraAgainstReferences(other, ref, fingerprint));
  EXPECT_EQ(ref, same);
  EXPECT_EQ(fingerprint.Width, 320);
  // A fingerprint that does not read back is passed over too; nothing is left.
  same->FingerprintJson = "{broken";
  // Only the file being checked has a readable fingerprint left, and it is not its own reference.
  // The out pointer still held same.mp4 from the call before, so it has to be cleared when nothing
  // is found.
  EXPECT_FALSE(FProject.CheckCameraAgainstReferences(other, ref, fingerprint));
  EXPECT_EQ(ref, nullptr);
}

TEST_F(ProjectModel, NoReferenceWhenEveryOtherFileFailedOrHasNoFingerprint) {
  std::string message;
  TCRNProjectFile* a = FProject.AddVideoFile(CopyClip(Wide(), "a.mp4").string(), message, false);
  TCRNProjectFile* b = FProject.AddVideoFile(CopyClip(Small(), "b.mp4").string(), message, true);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(message, "Camera reference created from this file.") << "a has no fingerprint yet";
  TCRNProjectFile* ref = nullptr;
  TCRNVideoFingerprint fingerprint;
  // b is the only file with a fingerprint and is passed over as the one being checked, while a has
  // none yet. Being first in the list does not make a file the reference; it also needs a usable
  // fingerprint.
  EXPECT_FALSE(FProject.CheckCameraAgainstReferences(b, ref, fingerprint));
  EXPECT_EQ(ref, nullptr);
}

TEST_F(ProjectModel, AddingWithoutMetadataThenApplyingIt) {
  const fs::path clip = CopyClip(Wide(), "late.mp4");
  std::string message;
  TCRNProjectFile* file = FProject.AddVideoFile(clip.string(), message, false);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(message, "Video added. Loading source preview and camera information...");
  EXPECT_EQ(file->Status, pfsAdded);
  EXPECT_TRUE(file->FingerprintJson.empty());

  // A file added without metadata is refreshed, not skipped, by a second add.
  EXPECT_EQ(FProject.AddVideoFile(clip.string(), message, true), file);
  // Reading its metadata on the second add makes the record the reference, just as a single add
  // with metadata would have done.
  EXPECT_EQ(message, "Camera reference created from this file.");
  EXPECT_EQ(file->Status, pfsMetadataReady);
  EXPECT_EQ(FProject.Files().size(), 1u);

  TCRNVideoFingerprint fingerprint;
  ASSERT_TRUE(BuildVideoFingerprint(Small().string(), fingerprint, message));
  TCRNProjectFile* second = FProject.AddVideoFile(CopyClip(Small(), "second.mp4").string(), message, false);
  // The last two arguments are the error text and whether the read succeeded. No error and true
  // means a full read, so the record gets its dimensions and is checked against late.mp4.
  FProject.ApplyVideoMetadata(second, fingerprint, "", true);
  EXPECT_EQ(second->Status, pfsCameraWarning);
  EXPECT_EQ(second->CameraCheckStatus, ccsWarning);
  EXPECT_EQ(second->Width, 160);
  EXPECT_EQ(second->CameraCheckMessage.rfind("Check against late.mp4: resolution differs", 0), 0u);

  // A file in the middle of its analysis keeps its status and error.
  second->Status = pfsMdDone;
  second->LastError = "kept";
  TCRNVideoFingerprint wide;
  ASSERT_TRUE(BuildVideoFingerprint(Wide().string(), wide, message));
  // pfsMdDone marks progress that late metadata must not undo. Width goes from 160 to 320 and the
  // check becomes compatible, but the status and the error text of the analysis stay.
  FProject.ApplyVideoMetadata(second, wide, "", true);
  EXPECT_EQ(second->Status, pfsMdDone);
  EXPECT_EQ(second->CameraCheckStatus, ccsCompatible);
  EXPECT_EQ(second->Width, 320);
  // Even a failed read touches only the camera fields at this stage; the finished analysis keeps
  // its status and its own LastError.
  FProject.ApplyVideoMetadata(second, wide, "Could not open video file.", false);
  EXPECT_EQ(second->Status, pfsMdDone);
  EXPECT_EQ(second->LastError, "kept");
  EXPECT_EQ(second->CameraCheckStatus, ccsFailed);
  EXPECT_EQ(second->CameraCheckMessage, "Video metadata/fingerprint failed: Could not open video file.");

  // An early file takes the failure as its status.
  second->Status = pfsAdded;
  // The same failure as above, but from pfsAdded there is no analysis to protect, so it becomes
  // both the status and LastError.
  FProject.ApplyVideoMetadata(second, wide, "Could not open video file.", false);
  EXPECT_EQ(second->Status, pfsError);
  EXPECT_EQ(second->LastError, "Video metadata/fingerprint failed: Could not open video file.");
  // Incomplete fingerprints warn.
  second->Status = pfsAdded;
  // Success together with an error text means a partial read: metadata but no decoded frames. That
  // gives a warning and not a failure, even though the dimensions match the reference.
  FProject.ApplyVideoMetadata(second, wide, "Metadata was read, but no fingerprint frames were decoded.", true);
  EXPECT_EQ(second->Status, pfsCameraWarning);
  EXPECT_EQ(second->CameraCheckMessage.rfind("Camera check has metadata, but visual fingerprints are incomplete. ", 0),
            0u);
  // A null record is accepted and ignored.
  FProject.ApplyVideoMetadata(nullptr, wide, "", true);
}

// Metadata gathered for files added without them arrive in whatever order
// the workers finish (and the user scrolls): every order ends with the
// references and messages that adding the files one by one gives.
TEST_F(ProjectModel, CameraChecksOfMetadataInAnyOrderEndAsTheProjectsOwnAdd) {
  // Plain text under a video name: the file exists, so it is added, but its fingerprint cannot be
  // read. This puts a failed entry among the usable ones.
  std::ofstream(FSources / "2-broken.mp4") << "no video here";
  // The first list opens with a usable small clip, so 4-small is compatible and both wide clips
  // warn. The second opens with the broken file, which cannot be the reference; 3-wide takes the
  // role, so 5-wide is compatible and both small clips warn.
  const struct {
    std::vector<std::string> names;
  } lists[] = {
      {{"1-small.mp4", "2-broken.mp4", "3-wide.mp4", "4-small.mp4", "5-wide.mp4"}},
      {{"2-broken.mp4", "3-wide.mp4", "4-small.mp4", "1-small.mp4", "5-wide.mp4"}},
  };
  for (const char* name : {"1-small.mp4", "4-small.mp4"}) CopyClip(Small(), name);
  for (const char* name : {"3-wide.mp4", "5-wide.mp4"}) CopyClip(Wide(), name);
  for (const auto& list : lists) {
    std::vector<std::string> paths;
    for (const std::string& name : list.names) paths.push_back((FSources / name).string());
    TCRNProject added;
    // The broken file counts too, since it gets a record. The next line makes sure that metadata
    // really were gathered, because comparing empty messages with empty messages would prove
    // nothing.
    ASSERT_EQ(added.AddVideoFiles(paths), 5);
    ASSERT_EQ(added.Files()[0]->CameraCheckMessage.empty(), false);

    // What each file's worker reads, once.
    std::vector<TCRNVideoFingerprint> fingerprints(paths.size());
    std::vector<std::string> errors(paths.size());
    std::vector<bool> ok(paths.size());
    // Decoding happens once per file and the results are reused for all orders. Reading inside the
    // loop below would decode each file 120 times per list.
    for (size_t i = 0; i < paths.size(); ++i) ok[i] = BuildVideoFingerprint(paths[i], fingerprints[i], errors[i]);

    // Must start in ascending order: std::next_permutation stops after the highest arrangement, so
    // any other start would skip some. Five files give 5! = 120 orders, which is checked after the
    // loop.
    std::vector<size_t> order = {0, 1, 2, 3, 4};
    int orders = 0;
    do {
      TCRNProject project;
      std::string message;
      // Files are added in list order every time, so only the arrival of metadata varies and
      // Files()[i] belongs to paths[i]. The project is new for each order because applying
      // metadata leaves its mark on the records.
      for (const std::string& path : paths) ASSERT_NE(project.AddVideoFile(path, message, false), nullptr);
      for (size_t i : order) project.ApplyVideoMetadata(project.Files()[i].get(), fingerprints[i], errors[i], ok[i]);
      for (size_t i = 0; i < paths.size(); ++i) {
        const TCRNProjectFile& expected = *added.Files()[i];
        const TCRNProjectFile& file = *project.Files()[i];
        SCOPED_TRACE(testing::Message() << "order " << order[0] << order[1] << order[2] << order[3] << order[4]
                                        << ", file " << list.names[i]);
        // ASSERT stops at the first difference. With 120 orders, five files and two lists, one
        // broken rule would otherwise be reported hundreds of times.
        ASSERT_EQ(file.CameraCheckMessage, expected.CameraCheckMessage);
        ASSERT_EQ(file.CameraCheckStatus, expected.CameraCheckStatus);
        ASSERT_EQ(file.Status, expected.Status);
      }
      ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(orders, 120);
  }
}

// The first usable file is the reference; a file whose metadata come after
// a later file was checked takes that role and the later file is checked
// again, and reported as such.
TEST_F(ProjectModel, EarlierMetadataArrivingLateChecksTheLaterFilesAgain) {
  const fs::path first = CopyClip(Wide(), "first.mp4");
  const fs::path second = CopyClip(Small(), "second.mp4");
  const fs::path third = CopyClip(Wide(), "third.mp4");
  std::string message;
  TCRNProjectFile* a = FProject.AddVideoFile(first.string(), message, false);
  TCRNProjectFile* b = FProject.AddVideoFile(second.string(), message, false);
  TCRNProjectFile* c = FProject.AddVideoFile(third.string(), message, false);
  TCRNVideoFingerprint fa, fb, fc;
  ASSERT_TRUE(BuildVideoFingerprint(first.string(), fa, message));
  ASSERT_TRUE(BuildVideoFingerprint(second.string(), fb, message));
  ASSERT_TRUE(BuildVideoFingerprint(third.string(), fc, message));

  // The call returns the other records whose check it had to redo. c is the only file with
  // metadata so far, so it becomes the reference and there is nothing to redo.
  EXPECT_TRUE(FProject.ApplyVideoMetadata(c, fc, "", true).empty());
  EXPECT_EQ(c->CameraCheckMessage, "Camera reference created from this file.");
  // b stands before c in the list, so it takes over as reference although its metadata came later.
  // c loses the role and is checked again: 320x180 against 160x120 is a warning.
  EXPECT_TRUE(FProject.ApplyVideoMetadata(b, fb, "", true) == std::vector<TCRNProjectFile*>{c});
  EXPECT_EQ(b->CameraCheckMessage, "Camera reference created from this file.");
  EXPECT_EQ(c->CameraCheckMessage.rfind("Check against second.mp4: resolution differs", 0), 0u);
  EXPECT_EQ(c->Status, pfsCameraWarning);
  // Now a takes over and both later files are redone, reported in list order. b drops from
  // reference to warning, while c, a wide clip like a, returns from pfsCameraWarning to
  // pfsMetadataReady: a recheck can lift a warning as well as set one.
  EXPECT_TRUE(FProject.ApplyVideoMetadata(a, fa, "", true) == (std::vector<TCRNProjectFile*>{b, c}));
  EXPECT_EQ(a->CameraCheckMessage, "Camera reference created from this file.");
  EXPECT_EQ(a->Status, pfsMetadataReady);
  EXPECT_EQ(b->CameraCheckMessage.rfind("Check against first.mp4: resolution differs", 0), 0u);
  EXPECT_EQ(c->CameraCheckMessage.rfind("Compatible with first.mp4", 0), 0u) << c->CameraCheckMessage;
  EXPECT_EQ(c->CameraCheckStatus, ccsCompatible);
  EXPECT_EQ(c->Status, pfsMetadataReady);

  // A later file whose message says more than its check (the analysis went
  // on) keeps it; a file in its analysis keeps its status when rechecked.
  TCRNProject project;
  // From here the three pointers name records of the local project, not of FProject. The
  // fingerprints read above are still good because the files have not changed.
  a = project.AddVideoFile(first.string(), message, false);
  b = project.AddVideoFile(second.string(), message, false);
  c = project.AddVideoFile(third.string(), message, false);
  project.ApplyVideoMetadata(b, fb, "", true);
  project.ApplyVideoMetadata(c, fc, "", true);
  b->Status = pfsMdDone;
  // The added sentence makes the message differ from what the check alone would write. That
  // difference is what protects it: rewriting the message would lose the note about the changed
  // source.
  c->CameraCheckMessage += " Source file changed since it was added; metadata and fingerprint were refreshed.";
  const std::string kept = c->CameraCheckMessage;
  // Only b is reported. c is left out of the recheck altogether, while b gets a new camera result
  // under its unchanged pfsMdDone.
  EXPECT_TRUE(project.ApplyVideoMetadata(a, fa, "", true) == std::vector<TCRNProjectFile*>{b});
  EXPECT_EQ(b->Status, pfsMdDone);
  EXPECT_EQ(b->CameraCheckStatus, ccsWarning);
  EXPECT_EQ(c->CameraCheckMessage, kept);
}

TEST_F(ProjectModel, AFileThatIsNoVideoFails) {
  std::ofstream(FSources / "notes.mp4") << "no video here";
  std::string message;
  // The failure is kept on the record as well as returned in the message, so it can still be shown
  // after this call.
  TCRNProjectFile* file = FProject.AddVideoFile((FSources / "notes.mp4").string(), message, true);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(message, "Video metadata/fingerprint failed: Could not open video file.");
  EXPECT_EQ(file->Status, pfsError);
  EXPECT_EQ(file->CameraCheckStatus, ccsFailed);
  EXPECT_EQ(file->LastError, message);
}

TEST_F(ProjectModel, ChangedSourceIsRefreshedAndMarkedStale) {
  FProject.SetProjectId(NewProjectId());
  const fs::path clip = CopyClip(Wide(), "drive.mp4");
  std::string message;
  TCRNProjectFile* file = FProject.AddVideoFile(clip.string(), message, true);
  ASSERT_NE(file, nullptr);
  // A second file is needed because a file is not checked against itself. When drive.mp4 is
  // refreshed below, later.mp4 serves as its reference although it stands after it in the list.
  TCRNProjectFile* later = FProject.AddVideoFile(CopyClip(Wide(), "later.mp4").string(), message, true);
  const std::string oldId = file->FileId;
  const std::string oldResult = file->ResultJsonFileName;
  // The saved result exists, so its name survives the refresh.
  fs::create_directories(FProject.ResultsPath());
  // It is the presence of this file that lets the old result name survive. The name then still
  // contains the old id while the record has a new one, so a result name must not be worked out
  // from FileId.
  std::ofstream(FProject.ResolveProjectFileName(oldResult)) << "{}";
  file->MotionEventCount = 4;
  file->PreAiAcceptedCount = 3;

  // Only the time changes, not the bytes, and that is enough to give the file a new id. The path
  // is already listed, but the different stamp makes the next add a refresh and not a duplicate.
  Touch(clip);
  EXPECT_EQ(FProject.AddVideoFile(clip.string(), message, true), file);
  EXPECT_EQ(FProject.Files().size(), 2u);
  EXPECT_EQ(FProject.Files()[0].get(), file) << "the file keeps its place";
  EXPECT_NE(file->FileId, oldId);
  EXPECT_EQ(file->ResultJsonFileName, oldResult);
  EXPECT_TRUE(file->SourceChanged);
  EXPECT_TRUE(file->RecognitionNeedsUpdate);
  EXPECT_EQ(file->Status, pfsStale);
  // The cameras match, as the message says, yet the status is a warning because the source changed
  // under the record. The message is the check's own text with the note about the change appended.
  EXPECT_EQ(file->CameraCheckStatus, ccsWarning);
  EXPECT_EQ(file->LastError, "Source video changed; re-analysis is required.");
  EXPECT_EQ(message, "Compatible with later.mp4: metadata OK, visual matches 3/3 Source file changed since it was "
                     "added; metadata and fingerprint were refreshed.");
  EXPECT_EQ(file->MotionEventCount, 0);
  EXPECT_EQ(file->PreAiAcceptedCount, 3) << "the other counters stay";

  // Without metadata, and without a saved result to keep.
  fs::remove(FProject.ResolveProjectFileName(later->ResultJsonFileName));
  const fs::path laterPath = later->SourceFileName;
  // A name that fits no id makes the outcome visible: nothing is saved under it, so the refresh
  // replaces it with one built from the new id. In the case above the saved file kept the old name
  // in place.
  later->ResultJsonFileName = "Results/old-name.motion.json";
  Touch(laterPath);
  // The message is the usual one for an add without metadata, but the status is pfsStale and not
  // pfsAdded, since an earlier record existed and its source changed.
  EXPECT_EQ(FProject.AddVideoFile(laterPath.string(), message, false), later);
  EXPECT_EQ(message, "Video added. Loading source preview and camera information...");
  EXPECT_EQ(later->Status, pfsStale);
  EXPECT_EQ(later->ResultJsonFileName, "Results/" + later->FileId + ".motion.json");
}

// An id is a 32-bit hash: an equal id at another path is another file, never
// a duplicate of the first.
TEST_F(ProjectModel, AnotherPathWithTheSameIdIsAnotherFile) {
  std::string message;
  const fs::path clip = CopyClip(Wide(), "cam.mp4");
  TCRNProjectFile* file = FProject.AddVideoFile(clip.string(), message, false);
  ASSERT_NE(file, nullptr);
  // A record whose stored name is another path but whose id is the same.
  file->SourceFileName = "/moved/cam.mp4";
  // The path is looked up first and finds nothing, because the stored name was altered. The
  // computed id then clashes with the first record's, so the new one gets the suffix "-2", which
  // keeps ids, and the file names built from them, apart.
  TCRNProjectFile* other = FProject.AddVideoFile(clip.string(), message, true);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, file);
  EXPECT_EQ(other->FileId, file->FileId + "-2");
  EXPECT_FALSE(other->FingerprintJson.empty());
  EXPECT_TRUE(file->FingerprintJson.empty()) << "the first is left unchanged";
  EXPECT_EQ(FProject.Files().size(), 2u);
}

// Looking a file up by its id stays true to the list through what changes
// it: files added after a lookup, an id changed in place, a file removed,
// letter case.
TEST_F(ProjectModel, FindingByIdFollowsTheListThroughItsChanges) {
  const auto id = [](int AIndex) { return "id" + std::to_string(AIndex); };
  // One record serves for all the adds: each AddFileCopy stores its own copy, so changing FileId
  // afterwards does not reach earlier entries.
  TCRNProjectFile record;
  for (int i = 0; i < 50; ++i) {
    record.FileId = id(i);
    FProject.AddFileCopy(record);
  }
  // This first lookup comes before the changes on purpose. If an index is built for it, every
  // later step would leave that index out of date unless the project notices.
  EXPECT_EQ(FProject.FindFileById("ID7"), FProject.Files()[7].get());
  record.FileId = "late";
  TCRNProjectFile* late = FProject.AddFileCopy(record);
  EXPECT_EQ(FProject.FindFileById("late"), late);
  // The id is changed through the record, with no call on the project. The old id must find
  // nothing, not the entry that used to have it.
  FProject.Files()[3]->FileId = "renamed";
  EXPECT_EQ(FProject.FindFileById(id(3)), nullptr);
  EXPECT_EQ(FProject.FindFileById("renamed"), FProject.Files()[3].get());
  // Removed (with nothing to keep, so the entry is gone): found no more,
  // and the files after it still are.
  ASSERT_TRUE(FProject.RemoveFile(FProject.Files()[10].get()));
  // Removing entry 10 moves the later ones down by one: id11 is now at position 10 and id49 at 48.
  // A lookup that remembered positions would return a neighbour here.
  EXPECT_EQ(FProject.FindFileById(id(10)), nullptr);
  EXPECT_EQ(FProject.FindFileById(id(11)), FProject.Files()[10].get());
  EXPECT_EQ(FProject.FindFileById(id(49)), FProject.Files()[48].get());
  EXPECT_EQ(FProject.FindFileById(""), nullptr);
}

// A video is found by its path in any spelling of it, whether the entry
// holds its name in the normal form or as some older project wrote it.
TEST_F(ProjectModel, FindingBySourceNameTakesEverySpellingOfOnePath) {
  struct Case {
    const char* stored;
    const char* asked;
    bool found;
  };
  // The stored and the asked name are brought to one form before they are compared: surrounding
  // spaces go, and "." parts, doubled slashes and "day/.." are folded. Letter case still counts,
  // and a path that is only the beginning or an extension of the other is no match.
  const Case cases[] = {
      {"/footage/cam/a.mp4", "/footage/cam/a.mp4", true},
      {"/footage/cam/a.mp4", "/footage/./cam//a.mp4", true},
      {"/footage/cam/a.mp4", "/footage/day/../cam/a.mp4", true},
      {"/footage/cam/a.mp4", "  /footage/cam/a.mp4 ", true},
      {"/footage/./cam/a.mp4", "/footage/cam/a.mp4", true},
      {"/footage//cam/a.mp4", "/footage/cam/a.mp4", true},
      {"/footage/day/../cam/a.mp4", "/footage/cam/a.mp4", true},
      {" /footage/cam/a.mp4", "/footage/cam/a.mp4", true},
      {"/footage/cam/a.mp4 ", "/footage/cam/a.mp4", true},
      {"/footage/cam/a.mp4", "/footage/cam/A.mp4", false},
      {"/footage/cam/a.mp4", "/footage/cam/a.mp4/b", false},
      {"/footage/cam/a.mp4", "/footage/cam", false},
  };
  for (const Case& c : cases) {
    TCRNProject project;
    TCRNProjectFile record;
    // An unrelated entry stands first, so returning simply the first record would fail. Each row
    // has its own project, so a spelling stored by an earlier row cannot answer for this one.
    record.FileId = "other";
    record.SourceFileName = "/elsewhere/b.mp4";
    project.AddFileCopy(record);
    record.FileId = "wanted";
    record.SourceFileName = c.stored;
    TCRNProjectFile* entry = project.AddFileCopy(record);
    EXPECT_EQ(project.FindFileBySourceFileName(c.asked), c.found ? entry : nullptr)
        << "stored \"" << c.stored << "\", asked \"" << c.asked << "\"";
  }
}

TEST_F(ProjectModel, StaleMarkingAndSourceAvailability) {
  std::string message;
  std::vector<TCRNProjectFile*> files;
  for (const char* name : {"1.mp4", "2.mp4", "3.mp4", "4.mp4"})
    files.push_back(FProject.AddVideoFile(CopyClip(Small(), name).string(), message, false));
  // Sets up the reasons for not being counted: file 1 is stale already and file 3 has no result
  // that could go stale. That leaves files 0 and 2.
  files[1]->Status = pfsStale;
  files[3]->ResultJsonFileName.clear();
  files[0]->Status = pfsMdDone;
  files[0]->ScanProgress = 100;

  // Null means the whole project; a record limits the marking to that one. The result counts only
  // the files newly marked, here 2 of 4.
  EXPECT_EQ(FProject.MarkResultsStaleForSettingsChange(nullptr), 2);
  EXPECT_EQ(files[0]->Status, pfsStale);
  EXPECT_EQ(files[0]->ScanProgress, 0);
  EXPECT_TRUE(files[0]->RecognitionNeedsUpdate);
  EXPECT_EQ(files[0]->LastError, "Settings changed; re-analysis is required.");
  EXPECT_EQ(files[3]->Status, pfsAdded) << "a file without a result is never marked";
  EXPECT_EQ(FProject.MarkResultsStaleForSettingsChange(files[2]), 0) << "already stale";

  // Sources changed on disk.
  const std::string oldId = files[2]->FileId;
  const std::string result = files[2]->ResultJsonFileName;
  // Takes the file out of the stale state left by the settings change, so the mark for a changed
  // source can be told from the earlier one.
  files[2]->Status = pfsAiDone;
  Touch(files[2]->SourceFileName);
  Touch(files[3]->SourceFileName);  // no result: not looked at
  EXPECT_EQ(FProject.MarkChangedSourceFilesStale(), 1);
  EXPECT_NE(files[2]->FileId, oldId);
  EXPECT_EQ(files[2]->ResultJsonFileName, result);
  EXPECT_EQ(files[2]->Status, pfsStale);
  EXPECT_TRUE(files[2]->SourceChanged);
  EXPECT_EQ(files[2]->LastError, "Source video changed; re-analysis is required.");
  // The first call stored the new identity of the source, so a second look finds no difference.
  // Without that, each call would report the same change again.
  EXPECT_EQ(FProject.MarkChangedSourceFilesStale(), 0);

  // Availability follows the disk only when refreshed.
  EXPECT_TRUE(FProject.HasAvailableSourceFiles());
  for (TCRNProjectFile* f : files) fs::remove(f->SourceFileName);
  EXPECT_TRUE(FProject.HasAvailableSourceFiles());
  // A source that is gone cannot be compared, so it does not count as changed. Its absence is
  // reported by RefreshSourceAvailability, which returns how many are missing.
  EXPECT_EQ(FProject.MarkChangedSourceFilesStale(), 0) << "missing sources are not refreshed";
  EXPECT_EQ(FProject.RefreshSourceAvailability(), 4);
  EXPECT_FALSE(FProject.HasAvailableSourceFiles());
}

// At an archive's size the sources are looked at on several threads: each
// entry still gets its own answer, missing, there, or changed.
TEST_F(ProjectModel, ThousandsOfSourcesEachGetTheirOwnLook) {
  constexpr int kFiles = 1500;
  // The stream is a temporary and closes at the end of the statement, so the bytes are on disk
  // before the stamp is read.
  const auto write = [](const std::string& AFile, const std::string& AText) { std::ofstream(AFile) << AText; };
  std::vector<TCRNProjectFile*> files;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path source = FSources / ("clip-" + std::to_string(i) + ".mp4");
    write(source.string(), "bytes " + std::to_string(i));
    // Records are filled by hand since these files are no videos. Id, size and time must be just
    // what a fresh look would give, or files that were not touched would count as changed.
    const FileStamp stamp = ReadFileStamp(source);
    TCRNProjectFile record;
    record.SourceFileName = source.string();
    record.FileId = ComputeProjectFileId(source);
    record.FileSize = stamp.size;
    record.FileTimeUtc = stamp.modifiedUtc;
    // Without a result name the entry would be skipped when changed sources are looked for, and
    // the count below would stay at 0.
    record.ResultJsonFileName = "Results/" + record.FileId + ".json";
    files.push_back(FProject.AddFileCopy(record));
  }
  // The two patterns overlap where i % 21 is 16, for example at 16 itself; such a file is removed
  // and not rewritten. Of 1500 files 500 go missing, and of the 214 matching the second pattern 71
  // are among them, which leaves 143 changed.
  const auto missing = [](int i) { return i % 3 == 1; };
  const auto touched = [](int i) { return i % 7 == 2; };
  int missingCount = 0, changedCount = 0;
  for (int i = 0; i < kFiles; ++i) {
    if (missing(i)) {
      fs::remove(files[i]->SourceFileName);
      ++missingCount;
    } else if (touched(i)) {
      write(files[i]->SourceFileName, "other bytes " + std::to_string(i));
      Touch(files[i]->SourceFileName);
      ++changedCount;
    }
  }
  EXPECT_EQ(FProject.RefreshSourceAvailability(), missingCount);
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(files[i]->SourceAvailable, !missing(i)) << i;
  // The total alone could be right with answers given to the wrong entries, so each record is also
  // checked by its index afterwards.
  EXPECT_EQ(FProject.MarkChangedSourceFilesStale(), changedCount);
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(files[i]->SourceChanged, !missing(i) && touched(i)) << i;
}

TEST_F(ProjectModel, ScanContextIsASnapshotWithOverridesApplied) {
  FProject.SetProjectId(NewProjectId());
  std::string message;
  TCRNProjectFile* file = FProject.AddVideoFile(CopyClip(Wide(), "ctx.mp4").string(), message, true);
  ASSERT_NE(file, nullptr);
  // Both names are emptied to show that building a context is not a pure read: it fills the
  // missing names in on the record itself as well as in the context.
  file->ResultJsonFileName.clear();
  file->MaskFileName.clear();
  file->MotionResultJsonFileName = "Results/ctx.motion-stage.json";
  file->Overrides.HasSelectionOverride = true;
  file->Overrides.SelectionThresholdPercent = 12;
  FProject.Settings().GridCols = 20;

  // The context carries full paths under the project root, where the record holds relative ones,
  // and settings with the file's overrides already laid over them. Its user needs neither the
  // project nor the record to resolve them.
  TCRNPerFileScanContext context = FProject.BuildScanContextForFile(file);
  const fs::path root = FProject.ProjectRoot();
  EXPECT_EQ(file->ResultJsonFileName, "Results/" + file->FileId + ".motion.json") << "the missing name is filled in";
  EXPECT_EQ(file->MaskFileName, "Masks/" + file->FileId + ".mask.json");
  EXPECT_EQ(context.SourceFileName, file->SourceFileName);
  EXPECT_EQ(context.DurationMs, 3000);
  EXPECT_EQ(context.ResultJsonFileName, root / "Results" / (file->FileId + ".motion.json"));
  EXPECT_EQ(context.MotionResultJsonFileName, root / "Results" / "ctx.motion-stage.json");
  EXPECT_EQ(context.MaskFileName, root / "Masks" / (file->FileId + ".mask.json"));
  // The override of 12 arrives in the motion threshold field, while GridCols belongs to no active
  // group and comes from the project.
  EXPECT_EQ(context.EffectiveSettings.MotionIntensityThresholdPercent, 12);
  EXPECT_EQ(context.EffectiveSettings.GridCols, 20);
  EXPECT_EQ(FProject.GetEffectiveSettingsForFile(file).MotionIntensityThresholdPercent, 12);
  // Without a file there are no overrides to lay, so the project's own settings come back, here
  // with the default threshold of 60.
  EXPECT_EQ(FProject.GetEffectiveSettingsForFile(nullptr).MotionIntensityThresholdPercent, 60);

  FProject.Settings().GridCols = 30;
  EXPECT_EQ(context.EffectiveSettings.GridCols, 20) << "later changes do not reach the snapshot";
  // A null file gives a context without a source but with the project's settings as they are now,
  // so GridCols is 30 and not the 20 of the earlier snapshot.
  TCRNPerFileScanContext none = FProject.BuildScanContextForFile(nullptr);
  EXPECT_TRUE(none.SourceFileName.empty());
  EXPECT_EQ(none.EffectiveSettings.GridCols, 30);
  EXPECT_EQ(FProject.FileMaskFileName(nullptr), "");
}

// Fills in identity, stamp and the time of adding, and reads no video data, so the status stays at
// pfsAdded. A second call for the same path returns the same record.
TEST_F(ProjectModel, AddOrUpdateFileTakesTheSourceWithoutMetadata) {
  const fs::path clip = CopyClip(Small(), "plain.mp4");
  TCRNProjectFile* file = FProject.AddOrUpdateFile(clip.string());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(FProject.AddOrUpdateFile(clip.string()), file);
  EXPECT_EQ(file->FileId, ComputeProjectFileId(clip));
  EXPECT_EQ(file->Status, pfsAdded);
  EXPECT_FALSE(file->AddedAtUtc.empty());
  // Here a path with nothing behind it does get a record, where AddVideoFile returns null. It is
  // marked unavailable, with size 0 and an empty time, so the caller must look at SourceAvailable
  // and not at the pointer.
  TCRNProjectFile* missing = FProject.AddOrUpdateFile((FSources / "none.mp4").string());
  EXPECT_FALSE(missing->SourceAvailable);
  EXPECT_EQ(missing->FileSize, 0);
  EXPECT_EQ(missing->FileTimeUtc, "");
  EXPECT_EQ(FProject.Files().size(), 2u);
}
