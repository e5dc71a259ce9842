/*
 * Exercises saving, loading, renaming and extracting projects against real files in scratch
 * folders, and compares the results byte by byte or name by name. A project lives in one of two
 * forms: a ZIP archive unpacked into a workspace that the project owns and deletes on closing, or
 * a bare JSON index whose own folder serves as the workspace and outlives it. Most tests write an
 * input by hand or through CreateNew, pass it through Save, SaveAs, RenameProject or LoadFromFile,
 * then open the archive with libzip directly, so the program's own reader isn't the sole witness.
 * Failure tests also count what is left in the private temporary folder, which works because they
 * hold no other project open at that point. The scratch folders are declared ahead of the projects
 * in a test, so projects close before the folders they use go away.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <zip.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "platform/ConvertError.h"
#include "platform/Folders.h"
#include "platform/Json.h"
#include "platform/Numbers.h"
#include "platform/TextFiles.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectIds.h"
#include "project/CRNProjectModel.h"
#include "project/storage/ArchivedEntries.h"
#include "project/storage/CRNProjectArchive.h"
#include "tests/project/ProjectTestSupport.h"
#include "tests/project/storage/ArchiveTestSupport.h"

namespace fs = std::filesystem;
using namespace crn;

namespace {

using test::ExpectInvalidArchive;
using test::FakeDisk;
using test::MakeSparseZip64;
using test::MakeZip;
using test::ZipEntry;

// One archive member as libzip reports it; method is compared with ZIP_CM_DEFLATE to check that
// saving compresses.
struct ArchivedEntry {
  std::string name;
  uint16_t method;
};

// Returns the members in the archive's own order, which lets callers check that index.json comes
// first. A file that won't open records a test failure and gives an empty list, so a caller that
// indexes the result must check for emptiness first.
std::vector<ArchivedEntry> ListZip(const fs::path& file) {
  std::vector<ArchivedEntry> out;
  int code = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &code);
  EXPECT_NE(z, nullptr) << file;
  // EXPECT_NE records the failure but lets the function run on, so the null handle has to be
  // stopped here before libzip gets it.
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    // st.name points into memory that belongs to the open archive; copying it into a std::string
    // keeps the name valid after zip_discard.
    out.push_back({st.name, st.comp_method});
  }
  zip_discard(z);
  return out;
}

// Keeps the order and any duplicates, so comparing the result with a vector checks the order of
// the entries as well as their names.
std::vector<std::string> Names(const std::vector<ArchivedEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

using test::CountEntries;

// Loads an index document written by hand.
std::unique_ptr<TCRNProject> LoadIndexText(const fs::path& file, const std::string& text) {
  // Replaces the file if it exists, which lets a test load many documents in turn under one name.
  // The name and folder still matter to the caller: a document without a project name takes it
  // from the file, and the folder becomes the project root.
  WriteTextFileWithBomAtomic(file, text);
  return TCRNProject::LoadFromFile(file);
}

}  // namespace

// Follows one project from creation through its first save to a second load, then closes both
// copies. The values set are ones that differ from the defaults, so a field dropped on the way
// shows up as a mismatch.
TEST(ProjectArchive, CreateSaveLoadRoundTrip) {
  test::UserFoldersInScratch folders;
  auto project = TCRNProject::CreateNew("  Garden  ");
  EXPECT_EQ(project->ProjectName(), "Garden");
  EXPECT_EQ(project->ProjectFileName(), folders.DataFolder() / "Projects" / "Garden.crnproj");
  EXPECT_FALSE(fs::exists(project->ProjectFileName())) << "nothing is written before the first save";
  // Kept as a copy because the folder is looked for again after the project has been closed.
  const fs::path workspace = project->ProjectRoot();
  EXPECT_TRUE(project->OwnsWorkspace());
  EXPECT_EQ(workspace.parent_path(), PrivateTempFolder());
  for (const char* sub : {"Results", "Masks", "Thumbnails", "Cache", "Reports"})
    EXPECT_TRUE(fs::is_directory(workspace / sub)) << sub;

  // Content: settings, a file with overrides, a result and a non-ASCII name.
  project->Settings().GridCols = 20;
  project->Settings().AnalysisFPS = 7.5;
  // The last two bytes are one non-ASCII character in UTF-8; the raw bytes have to survive both
  // the JSON text and the archive.
  project->Settings().MaskData = "mask \xC3\xA9";
  const fs::path clip = test::TestsrcClip("160x120", 3);
  std::string message;
  TCRNProjectFile* file = project->AddVideoFile(clip.string(), message, true);
  ASSERT_NE(file, nullptr);
  file->Overrides.HasAIOverride = true;
  // The default is 5, so reading back 11 below proves that the override was stored and not merely
  // filled in again.
  file->Overrides.AITrackFrames = 11;
  file->Status = pfsAiDone;
  // The stream is a temporary object that closes at the end of the statement, so the bytes are in
  // the file before Save reads the workspace.
  std::ofstream(workspace / file->ResultJsonFileName) << "{\"result\":1}";
  std::ofstream(workspace / "Reports" / "r\xC3\xA9sum\xC3\xA9.txt") << "report";

  project->Save();
  const fs::path archive = project->ProjectFileName();
  ASSERT_TRUE(fs::is_regular_file(archive));
  EXPECT_FALSE(fs::exists(archive.native() + ".tmp"));
  const auto entries = ListZip(archive);
  // Stops the test here if the list is empty, since entries[0] is read next.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].name, "index.json");
  for (const auto& e : entries) EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
  const auto names = Names(entries);
  EXPECT_NE(std::find(names.begin(), names.end(), file->ResultJsonFileName), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Reports/r\xC3\xA9sum\xC3\xA9.txt"), names.end());
  // For a project that owns its workspace, Save also leaves index.json there: the three bytes of
  // the UTF-8 byte order mark, then exactly the text of ToJsonText.
  const std::string savedIndex = ReadFileBytes(workspace / "index.json");
  EXPECT_EQ(savedIndex.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(savedIndex.substr(3), project->ToJsonText());

  auto loaded = TCRNProject::LoadFromFile(archive);
  EXPECT_EQ(loaded->ToJsonText(), project->ToJsonText());
  EXPECT_TRUE(loaded->OwnsWorkspace());
  EXPECT_NE(loaded->ProjectRoot(), workspace) << "a fresh workspace, not the stored id's";
  EXPECT_EQ(crn::test::WorkspaceBytes(loaded->ProjectRoot() / file->ResultJsonFileName), "{\"result\":1}");
  EXPECT_EQ(loaded->Files()[0]->Overrides.AITrackFrames, 11);
  EXPECT_EQ(loaded->Settings().AnalysisFPS, 7.5);
  EXPECT_TRUE(loaded->Files()[0]->SourceAvailable);

  // Closing a project deletes the workspace it owns.
  const fs::path loadedRoot = loaded->ProjectRoot();
  loaded.reset();
  EXPECT_FALSE(fs::exists(loadedRoot));
  project.reset();
  EXPECT_FALSE(fs::exists(workspace));
  EXPECT_TRUE(fs::exists(archive));
}

// Compares the whole index text, which pins the key order, the absence of spaces and the number
// format: a whole floating-point value keeps its decimal, as in 5.0 and 0.0. A new or moved key
// must be changed here too. The ids, name and times are set by hand so that the expected text is
// fixed.
TEST(ProjectArchive, IndexJsonTextIsCompactAndOrdered) {
  test::UserFoldersInScratch folders;
  TCRNProject project;
  project.SetProjectId("ID");
  project.SetProjectName("N");
  project.SetCreatedUtc("C");
  project.SetUpdatedUtc("U");
  TCRNProjectFile* file = project.AddOrUpdateFile("/v/none.mp4");
  file->AddedAtUtc = "A";
  const std::string text = project.ToJsonText();
  const std::string settings =
      R"({"motionSensitivity":40,"gridCols":16,"gridRows":9,"learnFrames":10,"analysisFPS":5.0,)"
      R"("minEventDurationMs":500,"eventMergeGapMs":1000,"motionFilterPreset":"balanced",)"
      R"("motionIntensityThresholdPercent":60,"useMask":true,"maskGridCols":16,"maskGridRows":9,"maskData":"",)"
      R"("useLogScale":true,"autoSensitivity":true,"aiEnabled":true,"aiMaxFramesPerEvent":60,"aiMaxFrames":60,)"
      R"("aiTrackFrames":5,"aiTrackTravelPercent":15,"aiTrackObjectTravelPercent":50,)"
      R"("aiTrackerKind":"bytetrack-kalman","aiTrackerHighConfidencePercent":40,)"
      R"("aiTrackerLowConfidencePercent":10,"aiTrackerIoUPercent":15,"aiTrackerMaxLostMilliseconds":2000,)"
      R"("aiTrackerMinHits":3,"aiModelPath":"","previewPreRollMs":2000,"previewPostRollMs":2000,)"
      R"("exportPreRollMs":2000,"exportPostRollMs":2000})";
  // The generated FileId is spliced in at three places: the id itself, the result name and the
  // mask name. With every override group off, the overrides hold just the four flags and
  // selectionThresholdPercent, which is written even though its own flag is false.
  const std::string fileText =
      R"({"fileId":")" + file->FileId +
      R"(","sourceFileName":"/v/none.mp4","displayName":"none.mp4","fileSize":0,"fileTimeUtc":"","durationMs":0,)"
      R"("width":0,"height":0,"frameRate":0.0,"codecName":"","resultJsonFileName":"Results/)" + file->FileId +
      R"(.motion.json","motionResultJsonFileName":"","recognitionNeedsUpdate":false,"hasSavedRecognition":false,)"
      R"("sourceChanged":false,"maskFileName":"Masks/)" + file->FileId + R"(.mask.json","thumbnailFileName":"",)"
      R"("status":"added","cameraCheckStatus":"not_checked","cameraCheckMessage":"","fingerprintJson":"",)"
      R"("addedAtUtc":"A","lastError":"","motionEventCount":0,"preAiAcceptedCount":0,"preAiRejectedCount":0,)"
      R"("aiProcessedCount":0,"aiGreenCount":0,"aiOrangeCount":0,"scanProgress":0,"overrides":{"hasMotionOverride":false,)"
      R"("hasAIOverride":false,"hasMaskOverride":false,"hasSelectionOverride":false,"selectionThresholdPercent":60}})";
  EXPECT_EQ(text, R"({"formatVersion":2,"projectId":"ID","projectName":"N","createdUtc":"C","updatedUtc":"U","settings":)" +
                      settings + R"(,"files":[)" + fileText + "]}");

  // Turning on one group adds that group's keys and no others: here the mask grid and its data
  // follow the threshold.
  file->Overrides.HasMaskOverride = true;
  file->Overrides.MaskData = "m";
  json::Writer w;
  file->Overrides.ToJson(w);
  EXPECT_EQ(w.Text(), R"({"hasMotionOverride":false,"hasAIOverride":false,"hasMaskOverride":true,)"
                      R"("hasSelectionOverride":false,"selectionThresholdPercent":60,"maskGridCols":16,"maskGridRows":9,)"
                      R"("maskData":"m"})");

  // Every group on: each writes its keys in their stored order, and reads back as written.
  TCRNProjectFileOverrides& o = file->Overrides;
  // The mask flag is still on from above, so this completes the four groups. The outdoor preset
  // replaces the default "balanced", which makes the preset's trip through text visible.
  o.HasMotionOverride = o.HasAIOverride = o.HasSelectionOverride = true;
  o.MotionFilterPreset = mfpOutdoor;
  json::Writer all;
  o.ToJson(all);
  EXPECT_EQ(all.Text(),
            R"({"hasMotionOverride":true,"hasAIOverride":true,"hasMaskOverride":true,"hasSelectionOverride":true,)"
            R"("selectionThresholdPercent":60,"motionSensitivity":40,"learnFrames":10,"useLogScale":true,)"
            R"("autoSensitivity":true,"analysisFPS":5.0,"minEventDurationMs":500,"eventMergeGapMs":1000,)"
            R"("motionFilterPreset":"outdoor","motionIntensityThresholdPercent":60,"aiEnabled":true,)"
            R"("aiMaxFramesPerEvent":60,"aiTrackFrames":5,"aiTrackTravelPercent":15,"aiTrackObjectTravelPercent":50,)"
            R"("aiTrackerKind":"bytetrack-kalman","aiTrackerHighConfidencePercent":40,)"
            R"("aiTrackerLowConfidencePercent":10,"aiTrackerIoUPercent":15,"aiTrackerMaxLostMilliseconds":2000,)"
            R"("aiTrackerMinHits":3,"maskGridCols":16,"maskGridRows":9,"maskData":"m"})");
  const std::optional<json::Value> doc = json::Parse(all.Text());
  // The optional is dereferenced just below, so a failed parse has to end the test here.
  ASSERT_TRUE(doc);
  TCRNProjectFileOverrides back;
  back.LoadFromJson(&*doc);
  json::Writer again;
  back.ToJson(again);
  // Writing the overrides again after reading them back must give the same text, so a key that the
  // reader missed would show if its value differs from the default.
  EXPECT_EQ(again.Text(), all.Text());
}

// Feeds small settings objects through a full load and checks what each turns into: clamping,
// fallback to defaults, values of another JSON type, and older keys standing in for newer ones.
TEST(ProjectArchive, IndexReadRulesAndLegacyKeys) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  struct Case {
    const char* settings;
    // The rows below pass generic lambdas; their auto& binds to the const settings, so a check can
    // read the loaded values but not change them.
    std::function<bool(const TCRNProjectSettings&)> check;
  };
  // Examples of the rules: previewPreRollMs 10000 reads as 2000, while exportPreRollMs 10001 is
  // kept and exportPostRollMs 70000 is cut to 60000. analysisFPS 0.01 becomes 0.1 and 1e3 becomes
  // 60; the string "12.5" is accepted and "fast" gives the default 5.0. The older "mask" counts
  // when "maskData" is missing. aiMaxFrames 30 alone also sets the per-event limit, but beside a
  // per-event 24 that limit becomes 60. gridCols 20 supplies maskGridCols unless the latter is
  // given. A stored useMask of false still loads as true.
  const Case cases[] = {
      {R"({"previewPreRollMs":10000})", [](auto& s) { return s.PreviewPreRollMs == 2000; }},
      {R"({"previewPostRollMs":9999})", [](auto& s) { return s.PreviewPostRollMs == 9999; }},
      {R"({"exportPreRollMs":10001})", [](auto& s) { return s.ExportPreRollMs == 10001; }},
      {R"({"exportPostRollMs":70000})", [](auto& s) { return s.ExportPostRollMs == 60000; }},
      {R"({"mask":"old"})", [](auto& s) { return s.MaskData == "old"; }},
      {R"({"mask":"old","maskData":"new"})", [](auto& s) { return s.MaskData == "new"; }},
      {R"({"aiMaxFrames":30})", [](auto& s) { return s.AIMaxFramesPerEvent == 30 && s.AIMaxFrames == 30; }},
      {R"({"aiMaxFrames":30,"aiMaxFramesPerEvent":24})", [](auto& s) { return s.AIMaxFramesPerEvent == 60; }},
      {R"({"aiMaxFrames":500})", [](auto& s) { return s.AIMaxFramesPerEvent == 60 && s.AIMaxFrames == 60; }},
      {R"({"gridCols":20,"gridRows":12})", [](auto& s) { return s.MaskGridCols == 20 && s.MaskGridRows == 12; }},
      {R"({"gridCols":20,"maskGridCols":4})", [](auto& s) { return s.MaskGridCols == 4; }},
      {R"({"analysisFPS":0.01})", [](auto& s) { return s.AnalysisFPS == 0.1; }},
      {R"({"analysisFPS":"12.5"})", [](auto& s) { return s.AnalysisFPS == 12.5; }},
      {R"({"analysisFPS":1e3})", [](auto& s) { return s.AnalysisFPS == 60; }},
      {R"({"analysisFPS":"fast"})", [](auto& s) { return s.AnalysisFPS == 5.0; }},
      {R"({"useMask":false})", [](auto& s) { return s.UseMask; }},
      {R"({"motionFilterPreset":"Outdoor"})", [](auto& s) { return s.MotionFilterPreset == mfpOutdoor; }},
      {R"({"aiTrackerHighConfidencePercent":100,"aiTrackerLowConfidencePercent":50})",
       [](auto& s) { return s.AITrackerHighConfidencePercent == 40 && s.AITrackerLowConfidencePercent == 40; }},
      {R"({"minEventDurationMs":-5,"eventMergeGapMs":99999})",
       [](auto& s) { return s.MinEventDurationMs == 0 && s.EventMergeGapMs == 60000; }},
      {R"({"aiEnabled":"0","useLogScale":"FALSE","autoSensitivity":"maybe"})",
       [](auto& s) { return !s.AIEnabled && !s.UseLogScale && s.AutoSensitivity; }},
  };
  for (const Case& c : cases) {
    // The same file is rewritten for each row; the project from the previous row is already
    // closed, as p ends with the loop body.
    auto p = LoadIndexText(dir / "p.json", std::string(R"({"settings":)") + c.settings + "}");
    EXPECT_TRUE(c.check(p->Settings())) << c.settings;
  }
  // Settings that are not an object keep the defaults.
  auto p = LoadIndexText(dir / "p.json", R"({"settings":[1]})");
  const TCRNProjectSettings defaults;
  EXPECT_TRUE(p->Settings().SameRuntimeSettings(&defaults));
}

// The first part loads one-file documents that differ in status alone; the second loads a mixed
// list to check the single fields and what is inferred when a key is missing.
TEST(ProjectArchive, FileStatusesAndFieldsOnLoad) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  struct Case {
    const char* status;  // nullptr: key missing
    TCRNProjectFileStatus loaded;
  };
  // Statuses of work that was waiting or running, a missing key and an unknown word load as
  // pfsCanceled, so no file comes back claiming to be in progress. Finished states keep their
  // meaning, and "MD_DONE" shows that letter case is ignored.
  for (const Case& c : {Case{"md_running", pfsCanceled}, Case{"ai_running", pfsCanceled}, Case{"queued", pfsCanceled},
                        Case{nullptr, pfsCanceled}, Case{"whatever", pfsCanceled}, Case{"cancelled", pfsCanceled},
                        Case{"error", pfsError}, Case{"MD_DONE", pfsMdDone}, Case{"stale", pfsStale},
                        Case{"ai_done", pfsAiDone}}) {
    std::string fileObject = c.status ? std::string(R"({"status":")") + c.status + "\"}" : "{}";
    auto p = LoadIndexText(dir / "p.json", R"({"files":[)" + fileObject + "]}");
    ASSERT_EQ(p->Files().size(), 1u);
    EXPECT_EQ(p->Files()[0]->Status, c.loaded) << (c.status ? c.status : "(missing)");
    // The document has no hasSavedRecognition key, so the value is worked out on loading, and
    // among these statuses just ai_done gives true.
    EXPECT_EQ(p->Files()[0]->HasSavedRecognition, c.loaded == pfsAiDone);
  }
  // The two files differ in what they state outright. The first has no sourceChanged or
  // hasSavedRecognition, so they follow from lastError and from aiProcessedCount 2, and both
  // become true. The second has the same lastError and a count of 5 but stores false and "0", and
  // the stored values win.
  auto p = LoadIndexText(
      dir / "p.json",
      R"({"files":[3,{"sourceFileName":"/v/cam/a.mp4","fileSize":"123456789012","width":"640","frameRate":29.97,)"
      R"("lastError":"Source video changed; re-analysis is required.","aiProcessedCount":2,"scanProgress":150,)"
      R"("cameraCheckStatus":"Warning","overrides":{"hasAIOverride":false,"aiTrackFrames":9,"hasMotionOverride":1,)"
      R"("motionSensitivity":0}},{"displayName":"given","sourceChanged":false,)"
      R"("lastError":"Source video changed; re-analysis is required.","hasSavedRecognition":"0","aiProcessedCount":5}]})");
  ASSERT_EQ(p->Files().size(), 2u) << "elements that are not objects are skipped";
  const TCRNProjectFile& a = *p->Files()[0];
  EXPECT_EQ(a.DisplayName, "a.mp4");
  // Stored as a string and larger than 32 bits hold, so both the conversion and the width of the
  // field are checked.
  EXPECT_EQ(a.FileSize, 123456789012);
  EXPECT_EQ(a.Width, 640);
  EXPECT_EQ(a.FrameRate, 29.97);
  EXPECT_TRUE(a.SourceChanged);
  EXPECT_TRUE(a.HasSavedRecognition);
  // Stored as 150 and cut to the top of the percentage range.
  EXPECT_EQ(a.ScanProgress, 100);
  EXPECT_EQ(a.CameraCheckStatus, ccsWarning);
  // The document gives no addedAtUtc, so loading has to fill one in.
  EXPECT_FALSE(a.AddedAtUtc.empty());
  EXPECT_FALSE(a.SourceAvailable);
  EXPECT_EQ(a.Overrides.AITrackFrames, 5) << "a switched-off group keeps its defaults";
  // The flag is stored as the number 1, which counts as true. With the group on, its stored
  // sensitivity of 0 is read and raised to 1, in contrast to aiTrackFrames 9 above, which is
  // ignored because that group is off.
  EXPECT_TRUE(a.Overrides.HasMotionOverride);
  EXPECT_EQ(a.Overrides.MotionSensitivity, 1);
  const TCRNProjectFile& b = *p->Files()[1];
  EXPECT_EQ(b.DisplayName, "given");
  EXPECT_FALSE(b.SourceChanged);
  EXPECT_FALSE(b.HasSavedRecognition);
}

namespace {

// The document with every object's members in the reverse order.
void WriteReversed(json::Writer& w, const json::Value& v) {
  switch (v.kind) {
    case json::Kind::Object:
      w.StartObject();
      // The members are walked from the back at every depth, because the recursion treats nested
      // objects the same way.
      for (auto m = v.members.rbegin(); m != v.members.rend(); ++m) {
        w.Key(m->first);
        WriteReversed(w, m->second);
      }
      w.EndObject();
      break;
    case json::Kind::Array:
      w.StartArray();
      // Elements keep their order, since the order of a list such as "files" is content, unlike
      // the order of an object's keys.
      for (const json::Value& e : v.elements) WriteReversed(w, e);
      w.EndArray();
      break;
    case json::Kind::String:
      w.String(v.text);
      break;
    default:
      // The remaining kinds are passed on as their text, with no conversion to a number and back
      // that could alter a digit.
      w.Raw(v.text);
  }
}

}  // namespace

// The index is read entry by entry as it comes: a project reads the same
// whatever order its parts are in (the file lists before the settings, the
// removed files first), and says what it ignored in the same order.
TEST(ProjectArchive, TheOrderOfAnIndexsPartsChangesNothing) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  // A body shared by three files. Its three %s take, in order, the source name, the result name
  // and the mask name; fileId is put in front of it for each file because it differs.
  const std::string entry =
      R"("sourceFileName":"/v/cam/%s.mp4","fileSize":12,"fileTimeUtc":"2024-05-01T10:00:00.000Z",)"
      R"("addedAtUtc":"2024-05-01T11:00:00.000Z","status":"md_done","resultJsonFileName":"%s","maskFileName":"%s",)"
      R"("identitySize":12,"identitySampleHash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("overrides":{"hasMotionOverride":true,"motionSensitivity":70})";
  // Three values give the loader something to warn about: a mask name that climbs out with "..", a
  // file id with a separator in it, and an absolute result path in the removed file. The settings
  // hold a mask with useMask false, which affects the status of a file with results, so a reader
  // that meets the files first must not judge them before it knows the settings.
  const std::string text =
      R"({"formatVersion":2,"projectId":"P1","projectName":"Parts","createdUtc":"2024-05-01T09:00:00.000Z",)"
      R"("updatedUtc":"2024-05-01T12:00:00.000Z","settings":{"gridCols":20,"useMask":false,"maskData":"x"},)"
      R"("shard":{"index":1,"count":4,"inputs":["/v"],"ended":true},"files":[)" +
      Format((R"({"fileId":"0000000A",)" + entry + "}").c_str(), "a", "Results/0000000A-md-4DF11ECBC8564104.motion.json",
             "../../a.mask.json") +
      "," + Format((R"({"fileId":"../0B",)" + entry + "}").c_str(), "b", "", "") + R"(],"removedFiles":[)" +
      Format((R"({"fileId":"0000000C",)" + entry + "}").c_str(), "c", "/etc/c.motion.json", "") + "]}";
  const std::optional<json::Value> doc = json::Parse(text);
  ASSERT_TRUE(doc);
  json::Writer reversed;
  WriteReversed(reversed, *doc);
  // Confirms that the reversal really put the removed files ahead of the files; without that the
  // comparison below would prove nothing.
  ASSERT_LT(reversed.Text().find("removedFiles"), reversed.Text().find("\"files\""));
  // Both documents are loaded under the same path, so nothing taken from the file's name or folder
  // can make the two projects differ.
  auto inOrder = LoadIndexText(dir / "p.json", text);
  auto otherOrder = LoadIndexText(dir / "p.json", reversed.Text());
  ASSERT_EQ(inOrder->Files().size(), 2u);
  ASSERT_EQ(inOrder->RemovedFiles().size(), 1u);
  EXPECT_EQ(otherOrder->ToJsonText(), inOrder->ToJsonText());
  // Also protects the call to back() below, which needs at least one warning.
  ASSERT_GE(inOrder->LoadWarnings().size(), 3u);
  EXPECT_EQ(otherOrder->LoadWarnings(), inOrder->LoadWarnings());
  EXPECT_NE(inOrder->LoadWarnings().back().find("/etc/c.motion.json"), std::string::npos) << "the removed file's last";
  EXPECT_EQ(inOrder->Files()[0]->Status, pfsStale) << "read without the mask while one was defined";
  EXPECT_EQ(inOrder->Files()[0]->Overrides.MotionSensitivity, 70);
  EXPECT_TRUE(inOrder->Files()[0]->Identity.Known());
  EXPECT_EQ(inOrder->Shard().ShardCount, 4);
}

// Three files meet the same settings: one with a result and no mask of its own, one whose override
// brings its own mask, and one without a result. Just the first has results that the defined mask
// should have shaped, so it alone turns stale, and UseMask itself loads as true.
TEST(ProjectArchive, StoredUseMaskFalseWithAMaskMarksResultsStale) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  const std::string files =
      R"("files":[{"resultJsonFileName":"Results/a.motion.json","status":"md_done"},)"
      R"({"resultJsonFileName":"Results/b.motion.json","status":"md_done","overrides":{"hasMaskOverride":true}},)"
      R"({"status":"md_done"}])";
  auto p = LoadIndexText(dir / "p.json", R"({"settings":{"useMask":false,"maskData":"x"},)" + files + "}");
  EXPECT_EQ(p->Files()[0]->Status, pfsStale);
  EXPECT_EQ(p->Files()[0]->LastError, "Settings changed; re-analysis is required.");
  EXPECT_EQ(p->Files()[1]->Status, pfsMdDone) << "the file's own mask applies";
  EXPECT_EQ(p->Files()[2]->Status, pfsMdDone) << "no result";
  EXPECT_TRUE(p->Settings().UseMask);
  p = LoadIndexText(dir / "p.json", R"({"settings":{"useMask":false,"maskData":""},)" + files + "}");
  EXPECT_EQ(p->Files()[0]->Status, pfsMdDone);
}

// The name comes from the file name without its extension. Letter case doesn't matter, as
// "Yard.JSON" shows, and "Garden.crnproj.json" loses both endings. The id comes from the document,
// and the project works in the index's own folder without owning it.
TEST(ProjectArchive, NamesFromTheFileWhenTheIndexHasNone) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  for (const auto& [file, name] : std::vector<std::pair<std::string, std::string>>{
           {"Garden.json", "Garden"}, {"index.json", "index"}, {"Garden.crnproj.json", "Garden"}, {"Yard.JSON", "Yard"}}) {
    auto p = LoadIndexText(dir / file, R"({"projectId":"X"})");
    EXPECT_EQ(p->ProjectName(), name) << file;
    EXPECT_EQ(p->ProjectId(), "X");
    EXPECT_FALSE(p->OwnsWorkspace());
    EXPECT_EQ(p->ProjectRoot(), dir.Path());
  }
}

// Separates the kinds of failure: a file that isn't a project gives EConvertError with a fixed
// text, a missing file gives std::system_error, and a damaged ZIP gives a runtime error.
TEST(ProjectArchive, BadProjectFiles) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  const fs::path privateTemp = PrivateTempFolder();
  // Catches EConvertError alone, so another exception type escapes and fails the test. The count
  // afterwards checks that a load that failed halfway has removed the workspace it may have begun.
  auto expectConvertError = [&](const fs::path& file, const char* text) {
    try {
      TCRNProject::LoadFromFile(file);
      ADD_FAILURE() << file << " opened";
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), text) << file;
    }
    EXPECT_EQ(CountEntries(privateTemp), 0u) << "a workspace was left behind for " << file;
  };
  // A sound ZIP with plausible entries but no index.json: it is refused as an archive, before
  // there is any JSON to judge.
  MakeZip(dir / "other.crnproj", {{"notes.txt", "hello"}, {"Results/x.json", "{}"}});
  expectConvertError(dir / "other.crnproj", "Invalid Corvanel project archive.");
  std::ofstream(dir / "hello.json") << "hello";
  expectConvertError(dir / "hello.json", "Invalid project JSON.");
  // This is valid JSON, but a project's top level has to be an object.
  std::ofstream(dir / "array.json") << "[]";
  expectConvertError(dir / "array.json", "Invalid project JSON.");
  MakeZip(dir / "badindex.crnproj", {{"index.json", "{oops"}});
  expectConvertError(dir / "badindex.crnproj", "Invalid project JSON.");
  // The 300,000 brackets are balanced, so the text is well formed and its nesting depth is what
  // gets refused. A reader that recursed without a limit could run out of stack here instead of
  // throwing.
  std::ofstream(dir / "deep.json") << "{\"files\":" << std::string(300000, '[') << std::string(300000, ']') << "}";
  expectConvertError(dir / "deep.json", "Invalid project JSON.");

  EXPECT_THROW(TCRNProject::LoadFromFile(dir / "missing.crnproj"), std::system_error);
  // Bytes that end like an archive but are none: the ZIP reader's error.
  std::ofstream(dir / "damaged.crnproj", std::ios::binary) << std::string(100, 'x') << std::string("PK\x05\x06", 4)
                                                           << std::string(18, '\x01');
  EXPECT_THROW(TCRNProject::LoadFromFile(dir / "damaged.crnproj"), std::runtime_error);
  EXPECT_EQ(CountEntries(privateTemp), 0u);
}

// Each archive here must be refused as a whole with the same message, and neither a file outside
// the workspace nor the workspace itself may remain.
TEST(ProjectArchive, MaliciousArchivesWriteNothingOutside) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  const fs::path privateTemp = PrivateTempFolder();
  const std::string index = R"({"projectName":"evil"})";
  // The index is valid in each archive, so the other entries are the reason for the refusal. In
  // the fifth archive the index comes last, after an entry whose name runs through Results/link,
  // so the outcome doesn't depend on the index being met first.
  const std::vector<std::vector<ZipEntry>> archives = {
      {{"index.json", index}, {"../evil.txt", "x"}},
      {{"index.json", index}, {"Results/../../evil.txt", "x"}},
      {{"index.json", index}, {(dir / "evil.txt").string(), "x"}},
      {{"index.json", index}, {"Results/link", "/etc/passwd", true}},
      {{"Results/link", "..", true}, {"Results/link/evil.txt", "x"}, {"index.json", index}},
      // Names the file system cannot hold: a file that other entries need as
      // a folder, and a name longer than a folder entry may be.
      {{"index.json", index}, {"Results", "x"}, {"Results/r.json", "x"}},
      {{"index.json", index}, {"Results/" + std::string(300, 'n') + ".json", "x"}},
  };
  for (size_t i = 0; i < archives.size(); ++i) {
    const fs::path archive = dir / ("evil" + std::to_string(i) + ".crnproj");
    MakeZip(archive, archives[i]);
    try {
      TCRNProject::LoadFromFile(archive);
      ADD_FAILURE() << "archive " << i << " opened";
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), "Invalid Corvanel project archive.");
    }
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));
    // For a workspace directly below privateTemp, "../evil.txt" would land in privateTemp itself,
    // which the count on the next line covers. This check looks one folder higher.
    EXPECT_FALSE(fs::exists(privateTemp.parent_path() / "evil.txt"));
    EXPECT_EQ(CountEntries(privateTemp), 0u) << i;
  }
}

// Here the project's folder is the user's own, with a video in it that isn't part of the project.
// Saving and renaming may add files there but must neither pack the video nor remove it, and
// closing the project must leave the folder in place.
TEST(ProjectArchive, BareIndexProjectArchivesOnlyItsOwnFiles) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  const fs::path folder = dir / "Yard";
  fs::create_directories(folder);
  std::ofstream(folder / "holiday.mp4") << "the user's own video";
  auto created = TCRNProject::CreateNew("Yard");
  created->SaveAs(folder / "Yard.json");  // a bare index elsewhere: only index.json is copied
  created.reset();

  auto p = TCRNProject::LoadFromFile(folder / "Yard.json");
  EXPECT_EQ(p->ProjectRoot(), folder);
  EXPECT_FALSE(p->OwnsWorkspace());
  // Once the index is loaded, the artefact folder exists beside it, so a result can be written
  // there straight away.
  EXPECT_TRUE(fs::is_directory(folder / "Results"));
  std::ofstream(folder / "Results" / "r.motion.json") << "{}";
  // Makes the project name the result just written, by its path below the project folder, so that
  // the archive made by the rename includes it.
  test::NameResult(*p, "Results/r.motion.json");
  p->Save();  // writes Yard.json, and no index.json that could be another project's
  EXPECT_EQ(ReadFileBytes(folder / "Yard.json"), std::string(kUtf8Bom) + p->ToJsonText());
  EXPECT_FALSE(fs::exists(folder / "index.json"));

  // A bare index becomes an archive when renamed: the new file takes the .crnproj extension and
  // stays in the same folder.
  p->RenameProject("Yard Renamed");
  EXPECT_EQ(p->ProjectFileName(), folder / "Yard Renamed.crnproj");
  // Comparing the complete list also proves that neither holiday.mp4 nor Yard.json was packed.
  EXPECT_EQ(Names(ListZip(folder / "Yard Renamed.crnproj")),
            (std::vector<std::string>{"index.json", "Results/r.motion.json"}));
  EXPECT_TRUE(fs::exists(folder / "Yard.json")) << "a bare index is never deleted";
  EXPECT_TRUE(fs::exists(folder / "holiday.mp4"));
  const fs::path root = p->ProjectRoot();
  p.reset();
  EXPECT_TRUE(fs::exists(root / "holiday.mp4")) << "a workspace the project does not own stays";
}

// Saves into the workspace's own Reports folder, whose files are otherwise packed, so the archive,
// its temporary and its lock are all in the way of being archived.
TEST(ProjectArchive, ArchiveNeverHoldsItselfAndLeavesNoTemporary) {
  test::UserFoldersInScratch folders;
  auto p = TCRNProject::CreateNew("Self");
  const fs::path inside = p->ReportsPath() / "copy.crnproj";
  // Placed at the exact name the save uses for its temporary, so the save has to cope with a
  // leftover there and still clear it away.
  std::ofstream(inside.native() + ".tmp") << "stale temporary";
  p->SaveAs(inside);
  EXPECT_FALSE(fs::exists(inside.native() + ".tmp"));
  EXPECT_TRUE(fs::exists(p->ReportsPath() / ".copy.crnproj.lock"));
  EXPECT_EQ(Names(ListZip(inside)), (std::vector<std::string>{"index.json"})) << "nor its lock";
  // Without the exclusion, the second archive would contain the first and the file would grow with
  // each save.
  p->SaveAs(inside);  // again, with the previous archive in the workspace
  EXPECT_EQ(Names(ListZip(inside)), (std::vector<std::string>{"index.json"}));
}

// The limit allows 256 KiB, while the workspace holds 1 MiB that doesn't compress, so writing the
// new archive must fail partway. The old file has to stay the same to the last byte.
TEST(ProjectArchive, FailedSaveKeepsTheOldArchive) {
  test::UserFoldersInScratch folders;
  auto p = TCRNProject::CreateNew("Keep");
  p->Save();
  const fs::path archive = p->ProjectFileName();
  const std::string before = ReadFileBytes(archive);
  // Too little room for the archive: it cannot be written whole.
  std::ofstream(p->ReportsPath() / "clip.bin", std::ios::binary) << test::IncompressibleBytes(1 << 20);
  // Makes the document differ from the saved one, so a new archive in place of the old would show
  // in the byte comparison.
  p->Settings().GridCols = 3;
  {
    // The inner scope lifts the limit before the checks; the megabyte of test data was written
    // before it began.
    test::FileSizeLimit limit(256 << 10);
    EXPECT_ANY_THROW(p->SaveAs(archive));
  }
  EXPECT_EQ(ReadFileBytes(archive), before);
  EXPECT_EQ(CountEntries(archive.parent_path()), 2u) << "the archive and its lock, no temporary";
}

// Goes through the outcomes of a rename in turn: the same name in other letter case, a blank name,
// a name whose file is taken, and a save that fails.
TEST(ProjectArchive, Rename) {
  test::UserFoldersInScratch folders;
  auto p = TCRNProject::CreateNew("Garden");
  p->Save();
  const fs::path old = p->ProjectFileName();
  p->RenameProject("GARDEN");
  EXPECT_EQ(p->ProjectName(), "Garden") << "the same name in other letter case changes nothing";
  EXPECT_EQ(p->ProjectFileName(), old);
  for (const char* blank : {"", "   "}) {
    try {
      p->RenameProject(blank);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Enter a project name.");
    }
  }
  // The file isn't a project, yet its name counts as taken. The archive gets the next free name,
  // Lawn-2.crnproj, while the project itself is still called "Lawn", so the file name and the
  // project name may differ.
  std::ofstream(old.parent_path() / "Lawn.crnproj") << "someone else's";
  p->RenameProject(" Lawn ");
  EXPECT_EQ(p->ProjectName(), "Lawn");
  EXPECT_EQ(p->ProjectFileName(), old.parent_path() / "Lawn-2.crnproj");
  // A renamed archive leaves no copy under its old name, unlike a bare index, which stays.
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(ReadFileBytes(old.parent_path() / "Lawn.crnproj"), "someone else's");
  EXPECT_EQ(TCRNProject::LoadFromFile(p->ProjectFileName())->ProjectName(), "Lawn");

  // A save that fails puts both names back.
  std::ofstream(p->ReportsPath() / "clip.bin", std::ios::binary) << test::IncompressibleBytes(1 << 20);
  {
    test::FileSizeLimit limit(256 << 10);
    EXPECT_ANY_THROW(p->RenameProject("Patio"));
  }
  EXPECT_EQ(p->ProjectName(), "Lawn");
  EXPECT_EQ(p->ProjectFileName(), old.parent_path() / "Lawn-2.crnproj");
}

// Twenty projects of the same name are open at once. The set drops duplicates, so a size of 20
// means that no two share a folder. They are held in the vector because a closed project's folder
// is deleted.
TEST(ProjectArchive, NewWorkspacesAreNeverShared) {
  test::UserFoldersInScratch folders;
  std::vector<std::unique_ptr<TCRNProject>> projects;
  std::set<fs::path> roots;
  for (int i = 0; i < 20; ++i) {
    projects.push_back(TCRNProject::CreateNew("P"));
    roots.insert(projects.back()->ProjectRoot());
  }
  EXPECT_EQ(roots.size(), 20u);
  projects.clear();
  EXPECT_EQ(CountEntries(PrivateTempFolder()), 0u);
}

namespace {

// Returns one entry's whole contents, read with libzip. A missing archive or entry records a
// failure and gives an empty string, so the caller's comparison then fails as well.
std::string ReadZipEntry(const fs::path& file, const std::string& name) {
  int code = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &code);
  EXPECT_NE(z, nullptr) << file;
  if (!z) return {};
  std::string data;
  zip_stat_t st;
  // The entry is opened only if zip_stat succeeded, so a non-null f also means that st.size has
  // been filled in.
  zip_file_t* f = zip_stat(z, name.c_str(), 0, &st) == 0 ? zip_fopen(z, name.c_str(), 0) : nullptr;
  EXPECT_NE(f, nullptr) << name;
  if (f) {
    data.resize(st.size);
    EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
    // One more read past the declared size must return 0. A positive count would mean more data
    // than declared, and -1 an error such as a checksum that doesn't match.
    char more;
    EXPECT_EQ(zip_fread(f, &more, 1), 0) << name << ": " << zip_file_strerror(f);  // the checksum is checked at the end
    zip_fclose(f);
  }
  zip_discard(z);
  return data;
}

// Rewrites the uncompressed size that every local header and central
// directory record of the archive declares, leaving the data as it is.
void DeclareEntrySizes(const fs::path& file, uint32_t size) {
  std::string bytes = ReadFileBytes(file);
  auto put = [&](size_t at) {
    // ZIP stores numbers with the low byte first: 0xF0000000 becomes the bytes 00 00 00 F0.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  // In a local header the uncompressed size starts 22 bytes after the signature; in a central
  // directory record, searched for next, it starts after 24. Both copies must change, or the
  // archive would contradict itself. The length argument 4 limits the search to the signature's
  // bytes.
  for (size_t at = bytes.find("PK\x03\x04", 0, 4); at != std::string::npos; at = bytes.find("PK\x03\x04", at + 4, 4))
    put(at + 22);
  for (size_t at = bytes.find("PK\x01\x02", 0, 4); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4, 4))
    put(at + 24);
  WriteFileAtomic(file, bytes);
}

}  // namespace

// Two bare-index projects in one folder share its artefact folders but never
// their index files: saving, renaming or re-saving either leaves the other's
// document as it was.
TEST(ProjectArchive, ProjectsSharingAFolderKeepTheirOwnIndex) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  auto first = TCRNProject::CreateNew("First");
  // This project's index has the very name that the index has inside an archive, so a save of the
  // other project that wrote index.json into the shared folder would destroy it.
  first->SaveAs(dir / "index.json");
  auto second = TCRNProject::CreateNew("Second");
  second->SaveAs(dir / "B.json");
  first.reset();
  second.reset();
  const std::string firstDocument = ReadFileBytes(dir / "index.json");

  auto b = TCRNProject::LoadFromFile(dir / "B.json");
  b->Settings().GridCols = 33;
  b->Save();
  EXPECT_EQ(ReadFileBytes(dir / "index.json"), firstDocument);
  // The second project made here is a temporary that closes at the end of the statement. As it
  // doesn't own its workspace, the folder and b's files stay.
  EXPECT_EQ(TCRNProject::LoadFromFile(dir / "B.json")->Settings().GridCols, 33);
  // Packing happens in the shared folder, where index.json is First's document. The archive's
  // index.json must come from b instead, which the comparison with b's own text confirms.
  b->RenameProject("Second renamed");
  EXPECT_EQ(ReadFileBytes(dir / "index.json"), firstDocument);
  const std::string archivedIndex = ReadZipEntry(b->ProjectFileName(), "index.json");
  EXPECT_EQ(archivedIndex, std::string(kUtf8Bom) + b->ToJsonText()) << "the archive holds this project's document";
  EXPECT_EQ(TCRNProject::LoadFromFile(b->ProjectFileName())->ProjectName(), "Second renamed");

  // B.json is still there after the rename, since a bare index is kept; saving the first project
  // must not touch it either.
  const std::string secondDocument = ReadFileBytes(dir / "B.json");
  auto a = TCRNProject::LoadFromFile(dir / "index.json");
  EXPECT_EQ(a->ProjectName(), "First");
  a->Settings().GridCols = 12;
  a->Save();
  EXPECT_EQ(ReadFileBytes(dir / "B.json"), secondDocument);
  EXPECT_EQ(TCRNProject::LoadFromFile(dir / "index.json")->Settings().GridCols, 12);
}

// Names stored with "\" (projects saved on Windows) find their files.
TEST(ProjectArchive, BackslashNamesResolveInsideTheProject) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  fs::create_directories(dir / "Results");
  std::ofstream(dir / "Results" / "1A2B3C4D-md-0123456789ABCDEF.motion.json") << "{}";
  // In JSON "\\" stands for one backslash, so the stored name has a single separator of the
  // Windows kind between folder and file.
  auto p = LoadIndexText(dir / "Windows.json",
                         R"({"files":[{"fileId":"1A2B3C4D","sourceFileName":"C:\\Video\\a.mp4",)"
                         R"("motionResultJsonFileName":"Results\\1A2B3C4D-md-0123456789ABCDEF.motion.json",)"
                         R"("maskFileName":"Masks\\1A2B3C4D.mask.json"}]})");
  ASSERT_EQ(p->Files().size(), 1u);
  const TCRNProjectFile& file = *p->Files()[0];
  EXPECT_EQ(file.MotionResultJsonFileName, "Results\\1A2B3C4D-md-0123456789ABCDEF.motion.json") << "kept as stored";
  // The stored name keeps its backslash, and the conversion happens when the path is resolved.
  // Code that opens such a file has to go through ResolveProjectFileName.
  const fs::path resolved = p->ResolveProjectFileName(file.MotionResultJsonFileName);
  EXPECT_EQ(resolved, dir / "Results" / "1A2B3C4D-md-0123456789ABCDEF.motion.json");
  EXPECT_TRUE(fs::is_regular_file(resolved));
  // No mask was written here, so the path follows from the name alone and the file need not exist.
  EXPECT_EQ(p->ResolveProjectFileName(file.MaskFileName), dir / "Masks" / "1A2B3C4D.mask.json");
}

// Archives that claim more than the disk can hold, or more than their bytes
// can expand to, are refused before a byte is written, and an entry that
// yields more than it claims is stopped.
TEST(ProjectArchive, ExtractionIsBounded) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  const std::string index = R"({"projectName":"big"})";

  // Enough entries of 3.75 GiB each to claim more than the disk has free.
  struct statvfs disk{};
  ASSERT_EQ(::statvfs(PrivateTempFolder().c_str(), &disk), 0);
  // Widened to 64 bits before multiplying, so a large disk's block count times block size can't
  // overflow a narrower type.
  const uint64_t freeBytes = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
  // 4,026,531,840 bytes, still below 0xFFFFFFFF, which ZIP reserves to say that the real size is
  // in a ZIP64 field.
  const uint32_t entrySize = 0xF0000000u;
  std::vector<ZipEntry> manyEntries = {{"index.json", index}};
  // The <= adds one entry beyond the whole quotient. With 10 GiB free the quotient is 2, so i runs
  // from 0 to 2 and three entries declare 11.25 GiB. The files themselves hold two bytes each.
  for (uint64_t i = 0; i <= freeBytes / entrySize; ++i)
    manyEntries.push_back({"Results/r" + std::to_string(i) + ".json", "{}"});
  MakeZip(dir / "gigabytes.crnproj", manyEntries);
  DeclareEntrySizes(dir / "gigabytes.crnproj", entrySize);
  // The index's headers were rewritten too and it is the first entry, so it is the one that the
  // message names.
  ExpectInvalidArchive(dir / "gigabytes.crnproj", "Invalid Corvanel project archive: \"index.json\" declares ", true);

  MakeZip(dir / "understated.crnproj", {{"index.json", index}, {"Results/zeros.json", std::string(1 << 20, '0')}});
  // 64 is far below the 1,048,576 bytes of zeros.json but above the 21 bytes of the index. The
  // index therefore comes out short of its declared size, and the message is about that entry.
  DeclareEntrySizes(dir / "understated.crnproj", 64);
  ExpectInvalidArchive(dir / "understated.crnproj",
                       "Invalid Corvanel project archive: \"index.json\" holds less data than its header declares.");
}

// The running total of declared sizes cannot wrap round to a small number.
TEST(ProjectArchive, DeclaredSizesNeverOverflow) {
  struct Case {
    uint64_t total, size;
    bool ok;
    uint64_t after;
  };
  // UINT64_MAX - 1 plus 1 just fits and is accepted; plus 2 would wrap to 0, so it is refused. A
  // refused addition leaves the total as it was. The sum of two 3 << 32 shows that totals beyond
  // 32 bits are kept whole.
  for (const Case& c : {Case{0, 5, true, 5}, Case{uint64_t{3} << 32, uint64_t{3} << 32, true, uint64_t{6} << 32},
                        Case{UINT64_MAX - 1, 1, true, UINT64_MAX}, Case{UINT64_MAX - 1, 2, false, UINT64_MAX - 1},
                        Case{1, UINT64_MAX, false, 1}}) {
    // AddDeclaredSize changes its first argument, so it works on a copy and the row's own value
    // stays available for the message.
    uint64_t total = c.total;
    EXPECT_EQ(AddDeclaredSize(total, c.size), c.ok) << c.total << " + " << c.size;
    EXPECT_EQ(total, c.after);
  }
}

// What an interrupted save leaves behind is not packed into later archives,
// and the save removes its own stale temporaries.
TEST(ProjectArchive, LeftoverTemporariesAreNotArchived) {
  test::UserFoldersInScratch folders;
  auto p = TCRNProject::CreateNew("Leftovers");
  const fs::path target = p->ProjectFileName();
  // Nothing has been saved yet, so the target's folder may not exist, and the streams that write
  // the leftovers beside the target would fail without a word.
  fs::create_directories(target.parent_path());
  std::ofstream(p->ResultsPath() / "1A2B3C4D-md-0123456789ABCDEF.motion.json") << "{}";
  // The leftovers cover several name shapes: a result name followed by a braced id and ".tmp", the
  // braced id alone, and ".tmp." with six characters after it. A filter that looked just for a
  // ".tmp" ending would miss the last.
  std::ofstream(p->ResultsPath() / "1A2B3C4D-md-0123456789ABCDEF.motion.json{0A6CE566-F1C7-4F66-8189-9BE030C4A18F}.tmp")
      << "half";
  std::ofstream(p->ResultsPath() / "{0A6CE566-F1C7-4F66-8189-9BE030C4A18F}.tmp") << "half";
  std::ofstream(p->ReportsPath() / "old.crnproj.tmp.a1B2c3") << "libzip's";
  std::ofstream(target.native() + ".tmp.Xy12Z9") << "libzip's, beside the target";
  std::ofstream(target.native() + ".tmp") << "an earlier save's";
  test::NameResult(*p, "Results/1A2B3C4D-md-0123456789ABCDEF.motion.json");
  p->Save();
  // The exact list shows that the finished result is kept although two leftovers lie in the same
  // folder, one of which begins with its name.
  EXPECT_EQ(Names(ListZip(target)),
            (std::vector<std::string>{"index.json", "Results/1A2B3C4D-md-0123456789ABCDEF.motion.json"}));
  EXPECT_FALSE(fs::exists(target.native() + ".tmp.Xy12Z9"));
  EXPECT_FALSE(fs::exists(target.native() + ".tmp"));
}

// A save after changes carries unchanged entries over from the previous
// archive; whatever changed in between (a rewritten file of the same size, a
// new and a deleted file, the previous archive replaced by another program)
// ends up in the new archive exactly as the workspace holds it. (Files of
// "Cache", which the archive keeps whether or not the index names them.)
TEST(ProjectArchive, SavesAfterChangesArchiveTheWorkspaceExactly) {
  test::UserFoldersInScratch folders;
  auto p = TCRNProject::CreateNew("Incremental");
  const fs::path cache = p->CachePath();
  // Each file is one repeated letter, 5000 bytes long: 'a' for r0 up to 'd' for r3. The equal
  // sizes mean that a change can't be recognised by size.
  for (int i = 0; i < 4; ++i)
    std::ofstream(cache / ("r" + std::to_string(i) + ".json")) << std::string(5000, static_cast<char>('a' + i));
  p->Save();
  const fs::path archive = p->ProjectFileName();

  // Compares the archive with what the workspace holds at the time of the call, so it must run
  // after Save and before the next change to the files.
  auto expectArchiveEqualsWorkspace = [&](const std::string& when) {
    SCOPED_TRACE(when);
    std::vector<std::string> expected = {"index.json"};
    for (const auto& e : fs::directory_iterator(cache))
      expected.push_back("Cache/" + e.path().filename().string());
    // Directory iteration has no fixed order, so the expected names are sorted; starting at
    // begin() + 1 keeps index.json in front, where the archive has it.
    std::sort(expected.begin() + 1, expected.end());
    EXPECT_EQ(Names(ListZip(archive)), expected);
    for (size_t i = 1; i < expected.size(); ++i)
      EXPECT_EQ(ReadZipEntry(archive, expected[i]), ReadFileBytes(p->ProjectRoot() / expected[i])) << expected[i];
    EXPECT_EQ(ReadZipEntry(archive, "index.json"), std::string(kUtf8Bom) + p->ToJsonText());
  };

  {
    // Opening for both reading and writing keeps the contents. The 16 characters overwrite bytes
    // 100 to 115, and the file stays 5000 bytes long.
    std::fstream same(cache / "r1.json", std::ios::in | std::ios::out | std::ios::binary);
    same.seekp(100);
    same << "CHANGED IN PLACE";
  }
  std::ofstream(cache / "r4.json") << "new";
  fs::remove(cache / "r2.json");
  p->Settings().GridCols = 21;
  p->Save();
  expectArchiveEqualsWorkspace("after in-place, new and deleted files");

  // Another program (a file manager, say) puts a different archive in the
  // file's place: nothing may be carried over from it.
  auto other = TCRNProject::CreateNew("Other");
  // The other project's files repeat the names r0 to r4, and most of the sizes too, but hold the
  // letter 'z'. Matching entries by name and size would take its data for this project's.
  for (int i = 0; i < 5; ++i)
    std::ofstream(other->CachePath() / ("r" + std::to_string(i) + ".json")) << std::string(5000, 'z');
  other->SaveAs(archive.parent_path() / "Other.crnproj");
  other.reset();
  // Puts the other archive under this project's file name while p is still open, so what p
  // remembers of its last save no longer describes the file on disk.
  fs::rename(archive.parent_path() / "Other.crnproj", archive);
  p->Save();
  expectArchiveEqualsWorkspace("after the archive was replaced");

  // Closed and reopened, the project saves the same contents again.
  p.reset();
  auto reopened = TCRNProject::LoadFromFile(archive);
  // Written after the reopening, so the workspace's version must win over the archive's entry of
  // the same name. r3 isn't touched and has to arrive in the new archive with its 5000 letters 'd'
  // intact.
  std::ofstream(reopened->CachePath() / "r0.json") << "rewritten after opening";
  reopened->Save();
  EXPECT_EQ(ReadZipEntry(archive, "Cache/r0.json"), "rewritten after opening");
  EXPECT_EQ(ReadZipEntry(archive, "Cache/r3.json"), std::string(5000, 'd'));
}

// Large changed files are compressed beside the copying of the unchanged
// ones and written last; the archive must still hold every file exactly,
// with its checksum, and open again as the same project.
// ctest-labels: threaded
TEST(ProjectArchive, LargeChangedFilesArchiveExactly) {
  test::UserFoldersInScratch folders;
  auto p = TCRNProject::CreateNew("Large results");
  const fs::path cache = p->CachePath();
  // Makes the same text for the same seed on each run, by unsigned arithmetic that wraps in a
  // defined way. Whole samples are appended until the size is reached, so the text may run
  // slightly past it. The changing numbers keep it from collapsing to almost nothing when
  // compressed.
  auto text = [](int seed, size_t size) {
    std::string s;
    uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
    while (s.size() < size) {
      x = x * 1664525u + 1013904223u;
      s += "{\"t\":" + std::to_string(x % 100000) + ",\"v\":" + std::to_string((x >> 8) % 1000) + "},";
    }
    return s;
  };
  const std::vector<std::pair<std::string, size_t>> sizes = {
      {"big-a.json", 300000}, {"big-b.json", 70000}, {"small.json", 2000}, {"big-c.json", 1 << 20}};
  for (size_t i = 0; i < sizes.size(); ++i)
    WriteFileAtomic(cache / sizes[i].first, text(static_cast<int>(i), sizes[i].second));
  p->Save();
  const fs::path archive = p->ProjectFileName();

  // Unlike the check in the previous test, this one leaves the order of the entries free, because
  // large changed files are written last.
  auto expectExact = [&](const std::string& when) {
    SCOPED_TRACE(when);
    std::set<std::string> expected = {"index.json"};
    for (const auto& e : fs::directory_iterator(cache)) expected.insert("Cache/" + e.path().filename().string());
    const std::vector<ArchivedEntry> listed = ListZip(archive);
    const std::vector<std::string> names = Names(listed);
    // A set would hide an entry stored twice, so the number of names is compared before the names
    // themselves.
    EXPECT_EQ(names.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    for (const ArchivedEntry& e : listed) {
      if (e.name == "index.json") continue;
      EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
      EXPECT_EQ(ReadZipEntry(archive, e.name), ReadFileBytes(p->ProjectRoot() / e.name)) << e.name;
    }
  };
  expectExact("first save");

  // Seeds 10 and 11 weren't used for the first files, so the new contents differ from the start
  // and not merely in length. Together with the removal, the save has to mix entries that are
  // carried over, replaced, added and dropped.
  WriteFileAtomic(cache / "big-a.json", text(10, 400000));
  WriteFileAtomic(cache / "big-d.json", text(11, 90000));
  fs::remove(cache / "big-b.json");
  p->Save();
  expectExact("one changed, one new, one removed");

  auto reopened = TCRNProject::LoadFromFile(archive);
  for (const char* name : {"big-a.json", "big-c.json", "big-d.json", "small.json"}) {
    // Cache files stay in the archive when a project opens; taking one brings it into the
    // workspace, where it can be read. p is still open, and its own cache supplies the expected
    // bytes.
    EXPECT_TRUE(TakeWorkspaceFile(reopened->CachePath() / name)) << name << " was left in the archive";
    EXPECT_EQ(ReadFileBytes(reopened->CachePath() / name), ReadFileBytes(cache / name)) << name;
  }
}

// A project holding more than 4 GiB (a long clip exported into "Reports")
// opens again, the clip left in the archive until it is taken; the check
// needs the room to take it, and is skipped without.
TEST(ProjectArchive, ProjectsOver4GiBOpen) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  // 4,294,979,641 bytes, past what a 32-bit size field can state, so the archive needs ZIP64
  // records.
  const uint64_t bigSize = (uint64_t{4} << 30) + 12345;
  const DiskSpace disk = QueryDiskSpace(PrivateTempFolder());
  // Takes the larger of two needs: three times the clip, about 12 GiB, or the clip with the disk
  // reserve and 1 GiB on top, about 6 GiB when the reserve is 1 GiB.
  const uint64_t needed = std::max(3 * bigSize, bigSize + ExtractionReserve(disk.Capacity) + (uint64_t{1} << 30));
  if (disk.Available < needed) GTEST_SKIP() << "needs " << needed << " bytes free to extract the project";
  const fs::path archive = dir / "Big.crnproj";
  MakeSparseZip64(archive, R"({"projectName":"Big"})", "Reports/export.mp4", bigSize);
  // Guards the premise: the archive really holds the clip at full length and not in a compressed
  // or cut form.
  ASSERT_GT(fs::file_size(archive), bigSize);
  auto p = TCRNProject::LoadFromFile(archive);
  EXPECT_EQ(p->ProjectName(), "Big");
  EXPECT_FALSE(fs::exists(p->ReportsPath() / "export.mp4"));
  EXPECT_TRUE(TakeWorkspaceFile(p->ReportsPath() / "export.mp4"));
  EXPECT_EQ(fs::file_size(p->ReportsPath() / "export.mp4"), bigSize);
}

namespace {

// The 64-bit type carries over into the products below; 4 * kGiB would overflow a 32-bit int.
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Motion-result text the way the results store their per-frame samples.
std::string SampleLikeJson(size_t AMinBytes) {
  std::string text = R"({"formatVersion":1,"samples":[)";
  // Stops once the text has reached AMinBytes, so the result is at least that long and ends up a
  // little longer through the last sample and the closing brackets.
  for (int64_t i = 0; text.size() < AMinBytes; ++i) {
    if (i > 0) text += ',';
    // Sample i lies at i * 200 ms and frame i * 5, so the numbers change from one sample to the
    // next while the keys repeat, which sets how well the text compresses.
    text += R"({"timeMs":)" + std::to_string(i * 200) + R"(,"frameIndex":)" + std::to_string(i * 5) +
            R"(,"hasMotion":false,"motionScore":0,"areaPercent":0})";
  }
  return text + "]}";
}

}  // namespace

// What project files compress to decides what passes: real contents at
// their real ratios, and no repetitive file below the floor, are ever taken
// for a bomb.
TEST(ProjectArchive, ExpansionAndReserveRules) {
  // The rows mark both limits. 64 MiB from 64 KiB is 1024 to 1 and still passes, but one byte more
  // is refused, so the ratio counts only above 64 MiB. There, 200 MiB from 1 MiB passes and 200
  // bytes more doesn't. An entry with no compressed bytes must be handled without dividing by
  // zero.
  struct Expansion {
    const char* what;
    uint64_t size, compressed;
    bool implausible;
  } expansions[] = {
      {"4 GiB exported MP4, stored", 4 * kGiB, 4 * kGiB, false},
      {"500 MiB of results at 18x", 500 * kMiB, 500 * kMiB / 18, false},
      {"16 KiB mask of one character", 16384, 20, false},
      {"64 MiB of zeros, at the floor", 64 * kMiB, 64 * 1024, false},
      {"64 MiB + 1 of zeros", 64 * kMiB + 1, 64 * 1024, true},
      {"10 GiB of zeros in 10 MiB", 10 * kGiB, 10 * kMiB, true},
      {"10 GiB claimed by an empty entry", 10 * kGiB, 0, true},
      {"just under 200x", 200 * kMiB, kMiB, false},
      {"just over 200x", 200 * kMiB + 200, kMiB, true},
  };
  for (const Expansion& e : expansions) EXPECT_EQ(ExpandsImplausibly(e.size, e.compressed), e.implausible) << e.what;

  // The reserve is a tenth of the disk up to 1 GiB: 8 GiB gives about 0.8 GiB, 10 GiB is where the
  // two rules meet, and 2000 GiB still gives 1 GiB. A capacity of 0 gives no reserve.
  struct Reserve {
    uint64_t capacity, reserve;
  } reserves[] = {{0, 0},
                  {kGiB, kGiB / 10},
                  {8 * kGiB, 8 * kGiB / 10},
                  {10 * kGiB, kGiB},
                  {20 * kGiB, kGiB},
                  {100 * kGiB, kGiB},
                  {252 * kGiB, kGiB},
                  {2000 * kGiB, kGiB}};
  for (const Reserve& r : reserves) EXPECT_EQ(ExtractionReserve(r.capacity), r.reserve) << r.capacity;
}

// An archive whose entries claim far more than their bytes can hold is
// refused before anything is written, with the cause in the message; one
// entry of zeros, and the same spread over entries each under the floor.
// A large result at a real result's ratio opens.
TEST(ProjectArchive, ImplausiblyExpandingArchivesAreRefusedBeforeWriting) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  const std::string index = R"({"projectName":"bomb"})";
  struct Case {
    const char* file;
    std::vector<ZipEntry> entries;
    const char* cause;
  };
  // Each of these entries stays under the 64 MiB floor, but three make 96 MiB, so the archive has
  // to be judged by its total as well. The single 80 MiB entry in the other case is over the floor
  // by itself.
  const std::string zeros32(32 * kMiB, '\0');
  const Case cases[] = {
      {"one.crnproj", {{"index.json", index}, {"Reports/zeros.bin", std::string(80 * kMiB, '\0')}},
       "Invalid Corvanel project archive: \"Reports/zeros.bin\" would expand from "},
      {"spread.crnproj",
       {{"index.json", index}, {"Cache/a.bin", zeros32}, {"Cache/b.bin", zeros32}, {"Cache/c.bin", zeros32}},
       "Invalid Corvanel project archive: its entries would expand from "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path archive = dir / c.file;
    MakeZip(archive, c.entries);
    // Shows that the zeros did compress, and keeps the archive's size in the KiB range that the
    // message is checked for.
    ASSERT_LT(fs::file_size(archive), kMiB);
    const fs::path target = dir / "target";
    // Succeeds when the folder is already there, as it is for the second case, which reuses it
    // empty.
    fs::create_directories(target);
    ProjectArchiveRecord record;
    try {
      // Calls the extraction directly with a folder of its own, so the emptiness of that folder
      // can be checked. The same archive then goes through the shared check below.
      ExtractProjectArchive(archive, target, record);
      ADD_FAILURE() << "extracted";
    } catch (const EConvertError& e) {
      const std::string message = e.what();
      // Searching backwards from position 0 can match at the start alone, so 0 means that the
      // message begins with the cause.
      EXPECT_EQ(message.rfind(c.cause, 0), 0u) << message;
      EXPECT_NE(message.find(" KiB to "), std::string::npos) << message;
      EXPECT_NE(message.find(" MiB, far more than project files compress."), std::string::npos) << message;
    }
    EXPECT_EQ(CountEntries(target), 0u) << "nothing is written";
    ExpectInvalidArchive(archive, c.cause, true);
  }

  // 72 MiB is above the 64 MiB floor, so the file's size doesn't exempt it and its ratio is what
  // has to let it through.
  const std::string results = SampleLikeJson(72 * kMiB);
  // Deflated at the level the program saves with.
  MakeZip(dir / "results.crnproj", {{"index.json", index}, {"Results/long.motion.json", results, false, 1}});
  auto p = TCRNProject::LoadFromFile(dir / "results.crnproj");
  EXPECT_EQ(crn::test::WorkspaceBytes(p->ResultsPath() / "long.motion.json"), results);
}

// A real project that the temporary disk cannot take with its reserve to
// spare is refused for what it is, with the sizes and the place, the
// reserve and the free space told apart however close they are; with room
// it opens, on a small temporary disk too. An export left in the archive
// needs no room to open, and is held to the same rule when it is taken.
TEST(ProjectArchive, ExtractionKeepsTheDiskReserveFree) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  const fs::path archive = dir / "Clip.crnproj";
  // The two archives differ in where their megabyte goes: a thumbnail is unpacked on opening,
  // while a file in Reports stays in the archive until TakeWorkspaceFile. Random-like bytes keep
  // the compressed size close to 1 MiB as well.
  MakeZip(archive, {{"index.json", R"({"projectName":"Clip"})"}, {"Thumbnails/clip.jpg", test::IncompressibleBytes(kMiB)}});
  const fs::path exported = dir / "Export.crnproj";
  MakeZip(exported, {{"index.json", R"({"projectName":"Export"})"}, {"Reports/clip.mp4", test::IncompressibleBytes(kMiB)}});
  // A case passes if the reserve is still free after 1 MiB has been written. 1 GiB + 0.5 MiB on a
  // 10 GiB disk falls half a MiB short; 1 GiB + 2 MiB leaves one to spare. In the first case both
  // figures would round to 1.0 GiB, so the message gives them in bytes: 1073741824 and 1074266112.
  // On a 1 GiB disk the reserve is a tenth, 102.4 MiB, so 100 MiB free is too little.
  struct Case {
    uint64_t available, capacity;
    const char* reserveText;  // empty when the project opens
    const char* availableText;
  } cases[] = {
      {kGiB + kMiB / 2, 10 * kGiB, "1073741824 bytes", "1074266112 bytes"},
      {kGiB + 2 * kMiB, 10 * kGiB, "", ""},
      {kGiB + kMiB / 2, 100 * kGiB, "1073741824 bytes", "1074266112 bytes"},
      {kGiB + 2 * kMiB, 252 * kGiB, "", ""},
      {7 * kGiB, 252 * kGiB, "", ""},  // a large disk, nearly full, with gigabytes free
      {kGiB, kGiB, "", ""},  // a 1 GiB temporary disk keeps a tenth
      {100 * kMiB, kGiB, "102.4 MiB", "100.0 MiB"},
      {15 * kMiB, 200 * kMiB, "20.0 MiB", "15.0 MiB"},  // a small disk, already below the reserve
      {kGiB / 2, 20 * kGiB, "1.0 GiB", "512.0 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.available << " of " << c.capacity);
    // Opened before the fake disk takes effect, so the figures of the case apply to taking the
    // clip and not to this load.
    auto withExport = TCRNProject::LoadFromFile(exported);
    // Lasts until the end of the loop body, so each case has its own figures and the next project
    // is opened without them.
    FakeDisk disk({c.available, c.capacity});
    const fs::path clip = withExport->ReportsPath() / "clip.mp4";
    EXPECT_FALSE(fs::exists(clip));
    if (*c.reserveText == '\0') {
      EXPECT_EQ(TCRNProject::LoadFromFile(archive)->ProjectName(), "Clip");
      EXPECT_TRUE(TakeWorkspaceFile(clip));
      EXPECT_EQ(ReadFileBytes(clip), test::IncompressibleBytes(kMiB));
      continue;
    }
    try {
      TakeWorkspaceFile(clip);
      ADD_FAILURE() << "taken";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOSPC);
      // The text ends with strerror's wording because std::system_error adds the error code's
      // description to what() after a colon.
      EXPECT_EQ(std::string(e.what()), "Not enough free space to take a file from the project: it needs 1.0 MiB in '" +
                                           withExport->ReportsPath().string() + "' and " + c.reserveText +
                                           " must stay free there, but " + c.availableText +
                                           " is available: " + std::strerror(ENOSPC));
    }
    EXPECT_EQ(CountEntries(withExport->ReportsPath()), 0u) << "a temporary was left behind";
    // After a failed attempt the clip still counts as held in the archive, so it isn't lost and
    // can be taken later.
    EXPECT_TRUE(IsLeftInArchive(clip));
    // Closes this project and removes its workspace; otherwise the count of the private temporary
    // folder below would find it and not just what the failed opening left.
    withExport.reset();
    try {
      TCRNProject::LoadFromFile(archive);
      ADD_FAILURE() << "opened";
    } catch (const EConvertError& e) {
      // Running out of space must not be reported as a bad archive, so this type is caught
      // separately and fails with a message that says so.
      ADD_FAILURE() << "taken for a bad archive: " << e.what();
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOSPC);
      EXPECT_EQ(std::string(e.what()), "Not enough free space to open the project: it needs 1.0 MiB in '" +
                                           PrivateTempFolder().string() + "' and " + c.reserveText +
                                           " must stay free there, but " + c.availableText +
                                           " is available: " + std::strerror(ENOSPC));
    }
    EXPECT_EQ(CountEntries(PrivateTempFolder()), 0u) << "a workspace was left behind";
  }
}
