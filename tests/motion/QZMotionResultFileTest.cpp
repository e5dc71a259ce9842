// ctest-file-labels: asan
#include "motion/QZMotionResultFile.h"

#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <stdexcept>
#include <system_error>

#include "platform/ConvertError.h"
#include "platform/Numbers.h"
#include "platform/TextFiles.h"
#include "tests/common/Fixtures.h"

namespace fs = std::filesystem;

namespace {

// Builds one detection for both the small fixture and the round-trip test. The moving flag sets
// the track frames, the travel and the moving mark together, so a still object carries 0, 0 and
// false while a moving one carries 3, 5 and true.
TQZDetectedObject Person(int32_t trackId, bool moving) {
  TQZDetectedObject o;
  o.ClassId = 0;
  o.ClassName = "person";
  // 0.1 has no exact 32-bit form. Widened to a double and cut to 15 significant digits it is
  // written as 0.100000001490116, the number kSmallResultJson expects.
  o.Confidence = 0.1f;
  o.Rect = {1.5f, 2, 3.25f, 4};
  o.FrameTimeMs = 1200;
  o.TrackId = trackId;
  o.TrackFrames = moving ? 3 : 0;
  o.TrackTravelPixels = moving ? 5 : 0;
  o.IsMovingTrack = moving;
  return o;
}

// A small result with every record kind and the awkward values of the format.
std::unique_ptr<TQZMotionAnalysisResult> SmallResult() {
  auto r = std::make_unique<TQZMotionAnalysisResult>();
  r->FileName = "C:\\Videos\\Kamera/\xC3\xA4.mp4";
  r->DurationMs = 12345;
  r->StreamStartMs = 500;
  r->FrameRate = 25;
  r->Width = 640;
  r->Height = 480;
  r->DecodedFrameCount = 300;
  r->AnalyzedFrameCount = 150;
  r->ProcessingFps = 612.5;
  // This value needs 17 significant digits. The writer keeps 15, so the file says 0.3, and a load
  // gives back 0.3 instead of this exact double.
  r->RealtimeSpeed = 0.30000000000000004;
  r->ProcessingTimeMs = 490;
  r->AIProcessingTimeMs = 1200;
  r->MaskGridCols = 4;
  r->MaskGridRows = 2;
  // The tab is a control character, which JSON forbids raw inside a string, so the expected text
  // holds the escape \t.
  r->MaskData = "1111\t0011";
  r->MdEventsTotal = 1;
  r->PreAiAcceptedCount = 1;
  r->AiProcessedCount = 1;
  r->MotionIntensityThresholdPercent = 40;
  r->MotionComplete = true;
  r->MotionSettingsSignature = "m-sig";
  r->SourceFileId = "0A1B2C3D";
  r->RecognitionSettingsSignature = "\"r\"";
  r->RecognitionComplete = true;

  auto e = std::make_unique<TQZMotionEvent>();
  e->StartTimeMs = 1000;
  e->EndTimeMs = 2000;
  e->StartFrameIndex = 25;
  e->EndFrameIndex = 50;
  e->MotionScore = 42.5;
  // A small magnitude selects exponent form, written 5E-5 with a capital E. The 1e20 in the first
  // sample covers the large side and is written 1E20, without a plus sign.
  e->AreaPercent = 5e-5;
  e->Status = mesKept;
  e->PeakIntensityPercent = 55.5;
  e->AverageActiveIntensityPercent = 20.25;
  e->ActiveFrameCount = 3;
  e->ActiveRatio = 0.75;
  e->RecognitionComplete = true;
  e->RecognitionSettingsSignature = "r";
  // AddObject updates counters and flags of the event as a side effect, so it has to run before
  // the explicit counter assignments below. Called after them it would overwrite
  // AIMovingObjectCount, for example.
  e->AddObject(Person(-1, false));
  e->AIDetectionCount = 2;
  e->AIMovingObjectCount = 1;
  e->AIMovingObservationCount = 2;
  e->AIObservationCount = 3;
  e->AIUniqueTrackCount = 2;
  e->AIStationaryTrackCount = 1;
  e->AIMovingTrackCount = 1;
  // The frame stays with the event. The returned pointer is only used to append to it, here with a
  // moving object whose track id 4 matches the track added below.
  e->AddAIFrame(1200, 640, 480)->Detections().push_back(Person(4, true));
  auto t = std::make_unique<TQZAITrackInfo>();
  t->TrackId = 4;
  t->ClassId = 0;
  t->ClassName = "person";
  t->FirstFrameTimeMs = 1000;
  t->LastFrameTimeMs = 1800;
  t->ObservationCount = 3;
  t->FirstRect = {0, 0, 10, 20};
  t->LastRect = {5, 0, 15, 20};
  t->PathTravelPixels = 5;
  t->NetDisplacementPixels = 5;
  t->PathTravelFrameRatio = 0.25f;
  t->NetDisplacementObjectRatio = 0.5f;
  t->AreaChangePercent = -12.5f;
  t->IsMoving = true;
  t->State = "confirmed";
  t->RepresentativeConfidence = 0.875f;
  // The track is moved into the event, and the event into the result further down, so t and e are
  // empty afterwards and must not be used again.
  e->AITracks().push_back(std::move(t));
  r->Events().push_back(std::move(e));
  r->AddSample({1000, 25, true, 42.5, 1e20});
  r->AddSample({1040, 26, false, 0, 0});
  return r;
}

// The exact bytes MotionResultToJson has to produce for SmallResult: no white space, a fixed
// member order, doubles with a fraction or an exponent even when whole (25.0), integers without
// one, and the status as a word. The raw literals are joined into one string by the compiler, so a
// backslash seen here is a backslash in the JSON. Adding, renaming or moving a member in the
// writer means changing this text too.
const char* const kSmallResultJson =
    R"({"formatVersion":3,"fileName":"C:\\Videos\\Kamera/\u00E4.mp4","durationMs":12345,"streamStartMs":500,)"
    R"("frameRate":25.0,)"
    R"("width":640,"height":480,"decodedFrameCount":300,"analyzedFrameCount":150,"processingFps":612.5,)"
    R"("realtimeSpeed":0.3,"processingTimeMs":490,"aiProcessingTimeMs":1200,"maskGridCols":4,"maskGridRows":2,)"
    R"("mask":"1111\t0011","errorMessage":"","mdEventsTotal":1,"preAiAccepted":1,"preAiRejected":0,"aiProcessed":1,)"
    R"("motionIntensityThresholdPercent":40,"motionComplete":true,"motionSettingsSignature":"m-sig",)"
    R"("sourceFileId":"0A1B2C3D","recognitionSettingsSignature":"\"r\"","recognitionComplete":true,)"
    R"("events":[{"startTimeMs":1000,"endTimeMs":2000,"startFrameIndex":25,"endFrameIndex":50,)"
    R"("motionScore":42.5,"areaPercent":5E-5,"status":"kept","peakIntensityPercent":55.5,)"
    R"("averageActiveIntensityPercent":20.25,"activeFrameCount":3,"activeRatio":0.75,"filterReason":"",)"
    R"("recognitionComplete":true,"recognitionSettingsSignature":"r","hasAIObjects":true,"hasAIDetections":true,)"
    R"("aiDetectionCount":2,"aiMovingObjectCount":1,"aiMovingObservationCount":2,"aiObservationCount":3,)"
    R"("aiUniqueTrackCount":2,"aiStationaryTrackCount":1,"aiMovingTrackCount":1,)"
    R"("objects":[{"classId":0,"className":"person","confidence":0.100000001490116,)"
    R"("rect":{"left":1.5,"top":2.0,"right":3.25,"bottom":4.0},"frameTimeMs":1200,"trackId":-1,"trackFrames":0,)"
    R"("trackTravelPixels":0.0,"movingTrack":false}],)"
    R"("aiFrames":[{"frameTimeMs":1200,"sourceWidth":640,"sourceHeight":480,"detections":[{"classId":0,)"
    R"("className":"person","confidence":0.100000001490116,"rect":{"left":1.5,"top":2.0,"right":3.25,"bottom":4.0},)"
    R"("frameTimeMs":1200,"trackId":4,"trackFrames":3,"trackTravelPixels":5.0,"movingTrack":true}]}],)"
    R"("aiTracks":[{"trackId":4,"classId":0,"className":"person","firstFrameTimeMs":1000,"lastFrameTimeMs":1800,)"
    R"("observationCount":3,"firstRect":{"left":0.0,"top":0.0,"right":10.0,"bottom":20.0},)"
    R"("lastRect":{"left":5.0,"top":0.0,"right":15.0,"bottom":20.0},"pathTravelPixels":5.0,)"
    R"("netDisplacementPixels":5.0,"pathTravelFrameRatio":0.25,"netDisplacementObjectRatio":0.5,)"
    R"("heightChangePercent":0.0,"areaChangePercent":-12.5,"depthMoving":false,"moving":true,"state":"confirmed",)"
    R"("representativeConfidence":0.875}]}],)"
    R"("samples":[{"timeMs":1000,"frameIndex":25,"hasMotion":true,"motionScore":42.5,"areaPercent":1E20},)"
    R"({"timeMs":1040,"frameIndex":26,"hasMotion":false,"motionScore":0.0,"areaPercent":0.0}]})";

// Switches the process to a locale with a decimal comma for one scope.
class CommaLocale {
 public:
  // Both the C locale and the C++ global locale are switched, because printf-style formatting
  // follows the first and newly created streams follow the second.
  CommaLocale() {
    // setlocale returns a pointer to storage that the next call may overwrite, so the name is
    // copied into a string before the locale is changed.
    FOld = std::setlocale(LC_ALL, nullptr);
    FActive = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    try {
      // Constructing a named locale throws when the system does not have it. The exception is
      // swallowed, the global locale stays as it was and the test still runs.
      FOldGlobal = std::locale::global(std::locale("de_DE.UTF-8"));
    } catch (const std::runtime_error&) {
    }
  }
  ~CommaLocale() {
    std::setlocale(LC_ALL, FOld.c_str());
    std::locale::global(FOldGlobal);
  }

 private:
  std::string FOld;
  // Default construction copies the current global locale. The destructor therefore has the right
  // one to restore even when the switch in the constructor threw before assigning this member.
  std::locale FOldGlobal;
  bool FActive = false;
};

// Floats are compared for exact equality although they pass through decimal text: nine significant
// digits are enough to restore a 32-bit float, and the writer emits up to 15.
void ExpectSameObject(const TQZDetectedObject& a, const TQZDetectedObject& b) {
  EXPECT_EQ(a.ClassId, b.ClassId);
  EXPECT_EQ(a.ClassName, b.ClassName);
  EXPECT_EQ(a.Confidence, b.Confidence);
  EXPECT_EQ(a.Rect, b.Rect);
  EXPECT_EQ(a.FrameTimeMs, b.FrameTimeMs);
  EXPECT_EQ(a.TrackId, b.TrackId);
  EXPECT_EQ(a.TrackFrames, b.TrackFrames);
  EXPECT_EQ(a.TrackTravelPixels, b.TrackTravelPixels);
  EXPECT_EQ(a.IsMovingTrack, b.IsMovingTrack);
}

// Doubles compare after the writer's 15 significant digits; everything else exactly.
void ExpectNear15(double a, double b) { EXPECT_NEAR(a, b, std::abs(b) * 1e-14) << a << " vs " << b; }

// Compares two results member by member, so a new member of the format needs a line here or its
// loss in a round trip goes unnoticed. The ASSERT checks leave only this function, and the calling
// test carries on after them.
void ExpectSameResult(const TQZMotionAnalysisResult& a, const TQZMotionAnalysisResult& b) {
  EXPECT_EQ(a.FileName, b.FileName);
  EXPECT_EQ(a.DurationMs, b.DurationMs);
  EXPECT_EQ(a.StreamStartMs, b.StreamStartMs);
  // Rounding to 15 significant digits shifts a value by at most 5e-15 of its size, which fits the
  // relative tolerance of 1e-14. When the expected value is 0 the tolerance is 0 as well, so a
  // zero has to come back as an exact zero.
  ExpectNear15(a.FrameRate, b.FrameRate);
  EXPECT_EQ(a.Width, b.Width);
  EXPECT_EQ(a.Height, b.Height);
  EXPECT_EQ(a.DecodedFrameCount, b.DecodedFrameCount);
  EXPECT_EQ(a.AnalyzedFrameCount, b.AnalyzedFrameCount);
  ExpectNear15(a.ProcessingFps, b.ProcessingFps);
  ExpectNear15(a.RealtimeSpeed, b.RealtimeSpeed);
  EXPECT_EQ(a.ProcessingTimeMs, b.ProcessingTimeMs);
  EXPECT_EQ(a.AIProcessingTimeMs, b.AIProcessingTimeMs);
  EXPECT_EQ(a.MaskGridCols, b.MaskGridCols);
  EXPECT_EQ(a.MaskGridRows, b.MaskGridRows);
  EXPECT_EQ(a.MaskData, b.MaskData);
  EXPECT_EQ(a.ErrorMessage, b.ErrorMessage);
  EXPECT_EQ(a.MdEventsTotal, b.MdEventsTotal);
  EXPECT_EQ(a.PreAiAcceptedCount, b.PreAiAcceptedCount);
  EXPECT_EQ(a.PreAiRejectedCount, b.PreAiRejectedCount);
  EXPECT_EQ(a.AiProcessedCount, b.AiProcessedCount);
  EXPECT_EQ(a.MotionIntensityThresholdPercent, b.MotionIntensityThresholdPercent);
  EXPECT_EQ(a.MotionComplete, b.MotionComplete);
  EXPECT_EQ(a.MotionSettingsSignature, b.MotionSettingsSignature);
  EXPECT_EQ(a.SourceFileId, b.SourceFileId);
  EXPECT_EQ(a.RecognitionSettingsSignature, b.RecognitionSettingsSignature);
  EXPECT_EQ(a.RecognitionComplete, b.RecognitionComplete);

  // The sizes must match before the loop, since it indexes both lists with the bounds of the
  // first. The same holds for the nested lists below.
  ASSERT_EQ(a.Samples().size(), b.Samples().size());
  for (size_t i = 0; i < a.Samples().size(); ++i) {
    const TQZMotionSample &x = a.Samples()[i], &y = b.Samples()[i];
    EXPECT_EQ(x.TimeMs, y.TimeMs);
    EXPECT_EQ(x.FrameIndex, y.FrameIndex);
    EXPECT_EQ(x.HasMotion, y.HasMotion);
    ExpectNear15(x.MotionScore, y.MotionScore);
    ExpectNear15(x.AreaPercent, y.AreaPercent);
  }

  ASSERT_EQ(a.Events().size(), b.Events().size());
  for (size_t i = 0; i < a.Events().size(); ++i) {
    const TQZMotionEvent &x = *a.Events()[i], &y = *b.Events()[i];
    EXPECT_EQ(x.StartTimeMs, y.StartTimeMs);
    EXPECT_EQ(x.EndTimeMs, y.EndTimeMs);
    EXPECT_EQ(x.StartFrameIndex, y.StartFrameIndex);
    EXPECT_EQ(x.EndFrameIndex, y.EndFrameIndex);
    ExpectNear15(x.MotionScore, y.MotionScore);
    ExpectNear15(x.AreaPercent, y.AreaPercent);
    EXPECT_EQ(x.Status, y.Status);
    ExpectNear15(x.PeakIntensityPercent, y.PeakIntensityPercent);
    ExpectNear15(x.AverageActiveIntensityPercent, y.AverageActiveIntensityPercent);
    EXPECT_EQ(x.ActiveFrameCount, y.ActiveFrameCount);
    ExpectNear15(x.ActiveRatio, y.ActiveRatio);
    EXPECT_EQ(x.FilterReason, y.FilterReason);
    EXPECT_EQ(x.RecognitionComplete, y.RecognitionComplete);
    EXPECT_EQ(x.RecognitionSettingsSignature, y.RecognitionSettingsSignature);
    EXPECT_EQ(x.HasAIObjects, y.HasAIObjects);
    EXPECT_EQ(x.HasAIDetections, y.HasAIDetections);
    EXPECT_EQ(x.AIDetectionCount, y.AIDetectionCount);
    EXPECT_EQ(x.AIMovingObjectCount, y.AIMovingObjectCount);
    EXPECT_EQ(x.AIMovingObservationCount, y.AIMovingObservationCount);
    EXPECT_EQ(x.AIObservationCount, y.AIObservationCount);
    EXPECT_EQ(x.AIUniqueTrackCount, y.AIUniqueTrackCount);
    EXPECT_EQ(x.AIStationaryTrackCount, y.AIStationaryTrackCount);
    EXPECT_EQ(x.AIMovingTrackCount, y.AIMovingTrackCount);
    ASSERT_EQ(x.Objects().size(), y.Objects().size());
    for (size_t k = 0; k < x.Objects().size(); ++k) ExpectSameObject(x.Objects()[k], y.Objects()[k]);
    ASSERT_EQ(x.AIFrames().size(), y.AIFrames().size());
    for (size_t k = 0; k < x.AIFrames().size(); ++k) {
      const TQZAIFrameDetections &f = *x.AIFrames()[k], &g = *y.AIFrames()[k];
      EXPECT_EQ(f.FrameTimeMs, g.FrameTimeMs);
      EXPECT_EQ(f.SourceWidth, g.SourceWidth);
      EXPECT_EQ(f.SourceHeight, g.SourceHeight);
      ASSERT_EQ(f.Detections().size(), g.Detections().size());
      for (size_t d = 0; d < f.Detections().size(); ++d) ExpectSameObject(f.Detections()[d], g.Detections()[d]);
    }
    ASSERT_EQ(x.AITracks().size(), y.AITracks().size());
    // Tracks are compared by their own equality operator, so a mismatch reports the index of the
    // track and not the member that differs.
    for (size_t k = 0; k < x.AITracks().size(); ++k) EXPECT_TRUE(*x.AITracks()[k] == *y.AITracks()[k]) << "track " << k;
  }
}

// Goes through the parsed tree and not through a file. EXPECT is used because ASSERT needs a
// function returning void, so unparsable text yields a null pointer that callers have to check
// before use.
std::unique_ptr<TQZMotionAnalysisResult> FromText(const std::string& text) {
  auto doc = crn::json::Parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? MotionResultFromJson(*doc) : nullptr;
}

TEST(MotionResultFile, WritesTheDocumentByteForByteUnderAnyLocale) {
  auto r = SmallResult();
  std::string text;
  {
    // Only the writer runs under the comma locale. A number formatted by the locale would show up
    // as 25,0 for the frame rate, or as 12.345 for the duration if digits were grouped.
    CommaLocale comma;
    text = MotionResultToJson(*r);
  }
  EXPECT_EQ(text, kSmallResultJson);
}

TEST(MotionResultFile, SaveLoadSaveKeepsEveryFieldAndTheBytes) {
  crn::test::ScratchDir dir;
  auto original = SmallResult();
  // A second event with many frames, tracks and counters that AddObject
  // would not reproduce by itself.
  auto e = std::make_unique<TQZMotionEvent>();
  e->StartTimeMs = 5000;
  e->EndTimeMs = 9000;
  e->Status = mesLowMotionRejected;
  e->FilterReason = "low_motion";
  e->AddObject(Person(7, true));
  e->AddObject(Person(8, true));
  // Two objects were added, but 9 is stored. The reader has to let the stored detection count win
  // over the number of objects.
  e->AIDetectionCount = 9;
  // The frames below hold only two moving detections, for i = 0 and i = 2. A stored count that is
  // not zero must survive and not be replaced by that tally.
  e->AIMovingObservationCount = 4;
  for (int i = 0; i < 3; ++i) {
    auto* frame = e->AddAIFrame(5000 + 40 * i, 1920, 1080);
    frame->Detections().push_back(Person(7, i % 2 == 0));
  }
  // The remaining members of this track keep their defaults, so the round trip covers an almost
  // empty track as well as the filled one in the first event.
  e->AITracks().push_back(std::make_unique<TQZAITrackInfo>());
  e->AITracks().back()->State = "lost";
  e->AITracks().back()->TrackId = -1;
  e->AITracks().back()->DepthMoving = true;
  // A float that uses its full precision. Losing digits in the text would make the exact track
  // comparison fail.
  e->AITracks().back()->HeightChangePercent = 3.14159274f;
  original->Events().push_back(std::move(e));
  original->ErrorMessage = "Canceled.\r\n\x01";
  // The scores and areas include values longer than 15 digits: 3 * 0.1 is 0.30000000000000004 and
  // 100.0 / 3 repeats without end.
  for (int i = 0; i < 50; ++i) original->AddSample({i * 40, i, i % 3 == 0, i * 0.1, 100.0 / (i + 1)});

  // Neither sub nor folder exists yet, so the save has to create both levels before it can write.
  const fs::path file = dir / "sub/folder/result.motion.json";
  original->SaveToJson(file);
  const std::string first = crn::ReadFileBytes(file);
  EXPECT_EQ(first.substr(0, 3), R"({"f)");  // no byte-order mark

  auto loaded = TQZMotionAnalysisResult::LoadFromJson(file);
  ASSERT_TRUE(loaded);
  ExpectSameResult(*loaded, *original);
  EXPECT_EQ(loaded->RealtimeSpeed, 0.3);  // 15 significant digits

  // The second save starts from values already cut to 15 digits, so rounding must not move them
  // again and the bytes must be identical. It also checks that the free functions and the member
  // functions produce the same file, and that an existing file can be replaced.
  SaveMotionAnalysisResultFile(loaded.get(), file);
  EXPECT_EQ(crn::ReadFileBytes(file), first);
  auto again = LoadMotionAnalysisResultFile(file);
  SaveMotionAnalysisResultFile(again.get(), file);
  EXPECT_EQ(crn::ReadFileBytes(file), first);

  // A byte-order mark in front changes nothing.
  const fs::path withBom = dir / "bom.motion.json";
  crn::WriteFileAtomic(withBom, std::string(crn::kUtf8Bom) + first);
  // The temporary result lives until the end of the full expression, so the reference passed to
  // the comparison stays valid throughout the call.
  ExpectSameResult(*LoadMotionAnalysisResultFile(withBom), *loaded);

  // The in-memory pair makes an independent deep copy.
  auto copy = FromText(MotionResultToJson(*original));
  // The source is destroyed before the copy is read. A copy that still pointed into it would read
  // freed memory here, which the address sanitizer reports.
  original.reset();
  ASSERT_TRUE(copy);
  // The original is gone by now, so the result loaded from the file serves as the reference.
  ExpectSameResult(*copy, *loaded);
}

// One byte that is not UTF-8 (a name written by another program) must not
// cost the whole result.
TEST(MotionResultFile, AStrayNonUtf8ByteReadsAsReplacementCharacter) {
  crn::test::ScratchDir dir;
  const fs::path file = dir / "stray.motion.json";
  // E9 opens a three-byte UTF-8 sequence, but a full stop follows where a continuation byte is
  // required, so the sequence is invalid.
  crn::WriteFileAtomic(file, "{\"formatVersion\":3,\"fileName\":\"caf\xE9.mp4\",\"events\":[{\"startTimeMs\":5,"
                             "\"endTimeMs\":900}]}");
  std::unique_ptr<TQZMotionAnalysisResult> r = LoadMotionAnalysisResultFile(file);
  ASSERT_TRUE(r);
  // Only the bad byte turns into U+FFFD, stored as EF BF BD. The full stop after it is not
  // swallowed.
  EXPECT_EQ(r->FileName, "caf\xEF\xBF\xBD.mp4");
  // The events come after the damaged name in the text, so finding them shows that reading went on
  // past it.
  ASSERT_EQ(r->Events().size(), 1u);
  EXPECT_EQ(r->Events()[0]->EndTimeMs, 900);
}

TEST(MotionResultFile, RejectsWhatIsNotAResultDocument) {
  crn::test::ScratchDir dir;
  // The texts fall into two groups: some are not valid JSON at all, while the array, the number
  // and the string are valid JSON with the wrong kind of root. The case name also becomes the file
  // name.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},           {"array", "[]"},         {"number", "5"},     {"string", "\"x\""},
      {"truncated", "{\"a\":"}, {"only bom", "\xEF\xBB\xBF"}, {"trailing text", "{} x"},
      // One mark is skipped; a second is no white space.
      {"two boms", "\xEF\xBB\xBF\xEF\xBB\xBF{}"}, {"bom after space", " \xEF\xBB\xBF{}"},
      // Nested 300,000 levels deep (600 KB): refused, not a stack overflow.
      {"too deep", "{\"events\":" + std::string(300000, '[') + std::string(300000, ']') + "}"},
  };
  for (const auto& [name, text] : cases) {
    const fs::path file = dir / (std::string(name) + ".json");
    crn::WriteFileAtomic(file, text);
    // A plain try block is used because the message matters as well as the type. An exception of
    // another type is not caught here and fails the test.
    try {
      LoadMotionAnalysisResultFile(file);
      ADD_FAILURE() << name << ": loaded";
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), "Invalid motion analysis JSON.") << name;
    }
    // The same rules from bytes read already, and for the tree reader.
    EXPECT_THROW(MotionResultFromFileBytes(text), EConvertError) << name;
    const auto doc = crn::json::Parse(text);
    // The tree parser may accept the array, the number and the string, so the condition allows a
    // parsed value as long as it is not an object.
    EXPECT_TRUE(!doc || !doc->IsObject()) << name;
  }
  // A file that cannot be opened is reported as a system error, distinct from the conversion error
  // for bad content.
  EXPECT_THROW(LoadMotionAnalysisResultFile(dir / "missing.json"), std::system_error);
  // The comma operator writes the file first and then yields its path. An empty object is a valid
  // document in which each member takes its default.
  EXPECT_NO_THROW(LoadMotionAnalysisResultFile((crn::WriteFileAtomic(dir / "e.json", "{}"), dir / "e.json")));
}

TEST(MotionResultFile, LenientReaderTable) {
  // Each row pairs a document with a check. The lambdas capture nothing, so they convert to plain
  // function pointers. An ASSERT inside one leaves only that check, and the loop goes on with the
  // next row.
  struct Case {
    const char* name;
    const char* json;
    void (*check)(const TQZMotionAnalysisResult&);
  };
  const Case cases[] = {
      {"event with only a start",
       R"({"events":[{"startTimeMs":1000,"startFrameIndex":25}]})",
       [](const TQZMotionAnalysisResult& r) {
         ASSERT_EQ(r.Events().size(), 1u);
         const TQZMotionEvent& e = *r.Events()[0];
         // A missing end takes the value of the start, for the time (1000) as for the frame index
         // (25), which leaves an event of zero length.
         EXPECT_EQ(e.EndTimeMs, 1000);
         EXPECT_EQ(e.EndFrameIndex, 25);
         EXPECT_EQ(e.Status, mesUnknown);
         EXPECT_FALSE(e.RecognitionComplete);
         EXPECT_EQ(e.AIDetectionCount + e.AIMovingObjectCount + e.AIMovingObservationCount + e.AIObservationCount +
                       e.AIUniqueTrackCount + e.AIStationaryTrackCount + e.AIMovingTrackCount,
                   0);
       }},
      {"recognition completeness from the status",
       R"({"events":[{"status":"kept"},{"status":"AI_REJECTED"},{"status":"low_motion_rejected"},)"
       R"({"status":"kept","recognitionComplete":false}]})",
       [](const TQZMotionAnalysisResult& r) {
         ASSERT_EQ(r.Events().size(), 4u);
         // Without a stored flag the status decides: kept and ai_rejected count as recognised,
         // low_motion_rejected does not. Status words are matched without regard to case, and an
         // explicit false wins over kept in the last event.
         EXPECT_TRUE(r.Events()[0]->RecognitionComplete);
         EXPECT_EQ(r.Events()[1]->Status, mesAIRejected);
         EXPECT_TRUE(r.Events()[1]->RecognitionComplete);
         EXPECT_FALSE(r.Events()[2]->RecognitionComplete);
         EXPECT_FALSE(r.Events()[3]->RecognitionComplete);
       }},
      {"older counters carried over",
       R"({"events":[{"aiMovingObjectCount":5,"aiMovingTrackCount":2,"aiUniqueTrackCount":3,"aiDetectionCount":6}]})",
       [](const TQZMotionAnalysisResult& r) {
         const TQZMotionEvent& e = *r.Events()[0];
         // A moving track count without a moving observation count marks the older meaning of
         // aiMovingObjectCount. Its 5 becomes the observation count, and the object count takes
         // the 2 moving tracks. The stationary count is 3 - 2 = 1, and the missing observation
         // count takes the detection count, 6.
         EXPECT_EQ(e.AIMovingObservationCount, 5);
         EXPECT_EQ(e.AIMovingObjectCount, 2);
         EXPECT_EQ(e.AIStationaryTrackCount, 1);
         EXPECT_EQ(e.AIObservationCount, 6);
       }},
      {"no counter swap when moving observations are stored",
       R"({"events":[{"aiMovingObjectCount":5,"aiMovingTrackCount":2,"aiMovingObservationCount":9,)"
       R"("aiUniqueTrackCount":3}]})",
       [](const TQZMotionAnalysisResult& r) {
         const TQZMotionEvent& e = *r.Events()[0];
         // The stored 9 shows that the newer meaning applies, so the 5 stays where it is.
         EXPECT_EQ(e.AIMovingObservationCount, 9);
         EXPECT_EQ(e.AIMovingObjectCount, 5);
         EXPECT_EQ(e.AIMovingTrackCount, 2);
       }},
      {"moving track count defaults to moving objects",
       R"({"events":[{"aiMovingObjectCount":4,"aiUniqueTrackCount":1,"hasAIObjects":"TRUE"}]})",
       [](const TQZMotionAnalysisResult& r) {
         const TQZMotionEvent& e = *r.Events()[0];
         EXPECT_EQ(e.AIMovingTrackCount, 4);
         EXPECT_EQ(e.AIMovingObjectCount, 4);
         // The subtraction would give 1 - 4 = -3, and the count is held at 0.
         EXPECT_EQ(e.AIStationaryTrackCount, 0);
         EXPECT_TRUE(e.HasAIObjects);
         // This flag is not in the document, yet it has to come out true here.
         EXPECT_TRUE(e.HasAIDetections);
       }},
      {"objects go through AddObject",
       R"({"events":[{"aiMovingObjectCount":7,"aiMovingObservationCount":1,"hasAIObjects":false,)"
       R"("hasAIDetections":false,"objects":[{"classId":2},5,{"className":"car"}]}]})",
       [](const TQZMotionAnalysisResult& r) {
         const TQZMotionEvent& e = *r.Events()[0];
         // The bare 5 in the list is skipped because it is not an object, which leaves two
         // entries.
         ASSERT_EQ(e.Objects().size(), 2u);
         // The stored 7 gives way to the number of objects added, and both stored false flags give
         // way to true. AddObject counts an object as moving even though neither entry has a
         // movingTrack member.
         EXPECT_EQ(e.AIMovingObjectCount, 2);
         EXPECT_EQ(e.AIDetectionCount, 2);
         EXPECT_TRUE(e.HasAIObjects);
         EXPECT_TRUE(e.HasAIDetections);
         EXPECT_EQ(e.Objects()[1].ClassId, -1);
         EXPECT_EQ(e.Objects()[1].TrackId, -1);
         EXPECT_EQ(e.Objects()[1].Rect, TRectF{});
       }},
      {"moving observations counted from the frames",
       R"({"events":[{"aiMovingObservationCount":0,"aiFrames":[{"detections":[{"movingTrack":true},)"
       R"({"movingTrack":false}]},{"detections":[{"movingTrack":"true"},{"movingTrack":true}]},[]]}]})",
       [](const TQZMotionAnalysisResult& r) {
         const TQZMotionEvent& e = *r.Events()[0];
         EXPECT_EQ(e.AIFrames().size(), 2u);
         // A stored 0 makes the reader count for itself: one moving detection in the first frame
         // and two in the second, where the text "true" counts like the literal. The empty array
         // is no frame object and is dropped.
         EXPECT_EQ(e.AIMovingObservationCount, 3);
       }},
      {"track defaults",
       R"({"events":[{"aiTracks":[{},{"firstRect":[1,2],"lastRect":{"left":"2.5","top":null},"state":""}]}]})",
       [](const TQZMotionAnalysisResult& r) {
         const auto& tracks = r.Events()[0]->AITracks();
         ASSERT_EQ(tracks.size(), 2u);
         EXPECT_EQ(tracks[0]->TrackId, -1);
         EXPECT_EQ(tracks[0]->ClassId, -1);
         // A missing state becomes finished, while the second track shows that an empty state
         // which is present stays empty.
         EXPECT_EQ(tracks[0]->State, "finished");
         // A rectangle has to be an object, so the array [1,2] reads as an empty one. In lastRect
         // the text 2.5 is converted and the null edge becomes 0.
         EXPECT_EQ(tracks[1]->FirstRect, TRectF{});
         EXPECT_EQ(tracks[1]->LastRect, (TRectF{2.5f, 0, 0, 0}));
         EXPECT_EQ(tracks[1]->State, "");
       }},
      {"stored start and length",
       R"({"durationMs":23000,"streamStartMs":3601400,"samples":[{"timeMs":3601800}]})",
       [](const TQZMotionAnalysisResult& r) {
         // The sample lies far beyond the duration, which would trigger the derivation of a start
         // time. A stored start switches that off, and both numbers are taken as they are.
         EXPECT_EQ(r.StreamStartMs, 3601400);
         EXPECT_EQ(r.DurationMs, 23000);
       }},
      {"scalars through their text",
       R"({"width":"12","height":12.0,"durationMs":null,"fileName":null,"frameRate":"2.5e1","errorMessage":{},)"
       R"("decodedFrameCount":9223372036854775807,"maskGridRows":4294967296,"motionComplete":1,)"
       R"("recognitionComplete":"True","samples":[{"hasMotion":"TRUE","motionScore":"x","frameIndex":-3},"s"]})",
       [](const TQZMotionAnalysisResult& r) {
         EXPECT_EQ(r.Width, 12);
         // An integer is read from its text, and 12.0 is not written as an integer, so the result
         // is 0, whereas the quoted "12" above is accepted.
         EXPECT_EQ(r.Height, 0);
         EXPECT_EQ(r.DurationMs, 0);
         // A null given for a string member comes through as the word null, while the object given
         // for errorMessage reads as empty.
         EXPECT_EQ(r.FileName, "null");
         EXPECT_EQ(r.FrameRate, 25);
         EXPECT_EQ(r.ErrorMessage, "");
         EXPECT_EQ(r.DecodedFrameCount, INT64_MAX);
         // 4294967296 is 2 to the 32nd and too large for a 32-bit integer, so it reads as 0. The
         // 64-bit frame count above keeps its largest value.
         EXPECT_EQ(r.MaskGridRows, 0);
         // The number 1 does not count as true. The word true does, as a literal or as text in any
         // of the letter cases shown.
         EXPECT_FALSE(r.MotionComplete);
         EXPECT_TRUE(r.RecognitionComplete);
         ASSERT_EQ(r.Samples().size(), 1u);
         EXPECT_TRUE(r.Samples()[0].HasMotion);
         EXPECT_EQ(r.Samples()[0].MotionScore, 0);
         EXPECT_EQ(r.Samples()[0].FrameIndex, -3);
       }},
      {"first of duplicate keys, exact letter case",
       R"({"Width":5,"width":7,"width":9,"events":{"startTimeMs":1},"events":[{}]})",
       [](const TQZMotionAnalysisResult& r) {
         // Width with a capital is a different name and is ignored, and of the two exact matches
         // the first wins.
         EXPECT_EQ(r.Width, 7);
         // The first events member wins here too. It is an object and not an array, so there are
         // no events, and the later array is not used instead.
         EXPECT_TRUE(r.Events().empty());
       }},
      {"older mask names as defaults",
       R"({"maskGridCols":6,"motionMaskGridCols":3,"motionMaskGridRows":2,"motionMask":"0110"})",
       [](const TQZMotionAnalysisResult& r) {
         // The current name takes precedence over the older one, 6 over 3. The older names only
         // fill in what is missing, here the rows and the mask.
         EXPECT_EQ(r.MaskGridCols, 6);
         EXPECT_EQ(r.MaskGridRows, 2);
         EXPECT_EQ(r.MaskData, "0110");
       }},
      {"32-bit floats keep to the float range",
       R"({"events":[{"objects":[{"confidence":1e300,"trackTravelPixels":-1e300,"rect":{"left":0.1}}]}]})",
       [](const TQZMotionAnalysisResult& r) {
         const TQZDetectedObject& o = r.Events()[0]->Objects()[0];
         // Converting a finite double beyond the float range is undefined in C++, so the value has
         // to be limited first. It ends at the largest finite float of its sign, not at infinity.
         EXPECT_EQ(o.Confidence, FLT_MAX);
         EXPECT_EQ(o.TrackTravelPixels, -FLT_MAX);
         EXPECT_EQ(o.Rect.Left, 0.1f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FromText(c.json);
    // A null result ends the whole test here, because the check below would dereference it.
    ASSERT_TRUE(r);
    c.check(*r);
  }
}

// Member names are compared a word at a time: a name that differs from one
// the reader takes in any single byte, whatever its length, is no member.
TEST(MotionResultFile, ANameOneByteAwayFromAMemberIsNoMember) {
  struct Case {
    const char* name;
    int64_t (*read)(const TQZMotionAnalysisResult&);
  };
  // The names are 3 to 31 bytes long and fall on both sides of 4, 8 and 16, so full words as well
  // as the leftover bytes at the end of a name are covered.
  const Case cases[] = {
      {"width", [](const TQZMotionAnalysisResult& r) -> int64_t { return r.Width; }},
      {"height", [](const TQZMotionAnalysisResult& r) -> int64_t { return r.Height; }},
      {"durationMs", [](const TQZMotionAnalysisResult& r) -> int64_t { return r.DurationMs; }},
      {"mdEventsTotal", [](const TQZMotionAnalysisResult& r) -> int64_t { return r.MdEventsTotal; }},
      {"decodedFrameCount", [](const TQZMotionAnalysisResult& r) -> int64_t { return r.DecodedFrameCount; }},
      {"motionIntensityThresholdPercent",
       [](const TQZMotionAnalysisResult& r) -> int64_t { return r.MotionIntensityThresholdPercent; }},
      {"rect.top", [](const TQZMotionAnalysisResult& r) -> int64_t {
         // A missing event or object reads as 0, the same as an unread member, so the accessor
         // cannot index into an empty list.
         return r.Events().empty() || r.Events()[0]->Objects().empty() ? 0 : r.Events()[0]->Objects()[0].Rect.Top;
       }},
      {"rect.left", [](const TQZMotionAnalysisResult& r) -> int64_t {
         return r.Events().empty() || r.Events()[0]->Objects().empty() ? 0 : r.Events()[0]->Objects()[0].Rect.Left;
       }},
  };
  // AName only selects the nesting: a rect name is wrapped in an event and an object, any other
  // sits at the top level. AKey is the spelling that goes into the text, correct or altered.
  const auto document = [](std::string_view AName, const std::string& AKey) {
    if (AName.starts_with("rect."))
      return R"({"events":[{"objects":[{"rect":{")" + AKey + R"(":7}}]}]})";
    return R"({")" + AKey + R"(":7})";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view full(c.name);
    // Drops the part up to the dot, so rect.top leaves top, the actual key. Names without a dot
    // are kept whole.
    const std::string name(full.substr(full.find('.') == std::string_view::npos ? 0 : full.find('.') + 1));
    auto spelled = FromText(document(full, name));
    ASSERT_TRUE(spelled);
    // Confirms that the correct spelling reaches the member. Without this the zeros expected below
    // would prove nothing.
    EXPECT_EQ(c.read(*spelled), 7);
    for (size_t i = 0; i < name.size(); ++i) {
      std::string other = name;
      // The replacement is x, or y where the byte is already x, so the altered name is certain to
      // differ in exactly one position. For width the first variant is xidth.
      other[i] = other[i] == 'x' ? 'y' : 'x';
      auto r = FromText(document(full, other));
      ASSERT_TRUE(r) << other;
      // The member keeps its default of 0. A 7 would mean that the comparison had overlooked the
      // byte at position i.
      EXPECT_EQ(c.read(*r), 0) << other;
    }
  }
}

TEST(MotionResultFile, SaveFailuresLeaveTheTargetAndNoTemporary) {
  crn::test::ScratchDir dir;
  auto r = SmallResult();
  EXPECT_THROW(SaveMotionAnalysisResultFile(nullptr, dir / "x.json"), std::runtime_error);
  // The call is repeated to read the message, which EXPECT_THROW does not give access to.
  try {
    SaveMotionAnalysisResultFile(nullptr, dir / "x.json");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "AResult is nil.");
  }
  // The null pointer has to be rejected before anything is created on disk.
  EXPECT_FALSE(fs::exists(dir / "x.json"));

  // The move fails: the target name is a folder that holds a file.
  const fs::path blocked = dir / "blocked.motion.json";
  // The inner entry makes the target a folder that is not empty, so it can neither be replaced by
  // a file nor removed with a plain delete.
  fs::create_directories(blocked / "inner");
  EXPECT_THROW(SaveMotionAnalysisResultFile(r.get(), blocked), std::system_error);
  EXPECT_TRUE(fs::is_directory(blocked / "inner"));

  // The folder cannot be created: a file stands where it should be.
  const fs::path target = dir / "kept.motion.json";
  // A good file is put in the same folder first and its bytes are kept, to be compared after the
  // failed saves.
  r->SaveToJson(target);
  const std::string before = crn::ReadFileBytes(target);
  crn::WriteFileAtomic(dir / "plain", "x");
  // The parent path is an ordinary file, so no folder can be made there and the save fails before
  // it has a place to write.
  EXPECT_THROW(SaveMotionAnalysisResultFile(r.get(), dir / "plain" / "r.json"), std::system_error);
  // No name at all.
  EXPECT_THROW(WriteTextFileAtomic("", "{}"), std::system_error);

  EXPECT_EQ(crn::ReadFileBytes(target), before);
  // The iterator does not descend into subfolders, so this looks for leftovers directly in the
  // scratch folder, next to the targets.
  for (const auto& entry : fs::directory_iterator(dir.Path()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();

  // An empty text is written as an empty file.
  WriteTextFileAtomic(dir / "empty.txt", "");
  EXPECT_EQ(fs::file_size(dir / "empty.txt"), 0u);
}

}  // namespace

namespace {

// The process's working folder for the lifetime of the object.
class WorkingFolder {
 public:
  // The old folder is stored by the initialiser, which runs before the body changes it. The
  // working folder belongs to the whole process, so code running in parallel with relative paths
  // would be affected too.
  explicit WorkingFolder(const fs::path& AFolder) : FOld(fs::current_path()) { fs::current_path(AFolder); }
  ~WorkingFolder() { fs::current_path(FOld); }

 private:
  fs::path FOld;
};

TEST(MotionResultFile, NameWithoutAFolderIsSavedInTheCurrentFolder) {
  crn::test::ScratchDir dir;
  TQZMotionAnalysisResult r;
  r.FileName = "clip.mp4";
  {
    // The inner scope ends before the checks, so the working folder is restored before they run
    // and before dir is destroyed.
    WorkingFolder here(dir.Path());
    // A bare name has an empty parent path. The save must cope with having no folder to create and
    // write relative to the working folder.
    r.SaveToJson("name.motion.json");
  }
  ASSERT_TRUE(fs::is_regular_file(dir / "name.motion.json"));
  EXPECT_EQ(TQZMotionAnalysisResult::LoadFromJson(dir / "name.motion.json")->FileName, "clip.mp4");
  for (const auto& entry : fs::directory_iterator(dir.Path()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

}  // namespace

namespace {

// Files written before "streamStartMs" kept the last frame's time as their
// duration: a clock that starts late shows in the samples, which then begin
// past half of it. The recording began where decoding began, else at its
// first sample; the length is what lies after. Samples past the duration
// mean a stated length: the recording ended with its last sample.
TEST(MotionResultFile, OlderFilesWithoutAStartTakeItFromTheirSamples) {
  // One older document and the range expected from it. The duration is the stored one; start, and
  // length where given, are what the reader should derive. Zero for decodedFrames or frameRate
  // means that no decoded span can be worked out.
  struct Case {
    const char* name;
    std::vector<int64_t> samples;
    int64_t duration;
    int64_t start;
    int64_t decodedFrames = 0;
    double frameRate = 0;
    int64_t length = -1;  // -1: the duration less the start
  };
  // With 575 frames at 25 per second the decoded span is 23000 ms, and 3624400 - 23000 gives the
  // start 3601400. With 2000 frames it is 80000 ms, more than the 60000 available, so the first
  // sample is used instead. For the parallel scan the last sample lies past the duration: the end
  // is 3624360 plus one frame of 40 ms, and taking off 23000 gives 3601400 again. Without a frame
  // rate nothing is added, so 80000 - 60000 = 20000.
  const Case cases[] = {
      {"no samples", {}, 60000, 0},
      {"first sample at 0", {0, 500, 1000}, 60000, 0},
      {"after the learning frames", {2000, 2200}, 6000, 0, 150, 25},
      {"first sample past half, nothing decoded", {40000, 40500}, 60000, 40000},
      {"decoding began before the first sample", {3603400, 3603600}, 3607360, 3601360, 150, 25},
      {"a recorder's hour: decoded 575 frames", {3601800, 3624360}, 3624400, 3601400, 575, 25},
      // Frames decoded twice (overlapping segments) would reach before 0.
      {"decoded span longer than the range", {40000, 40500}, 60000, 40000, 2000, 25},
      {"a parallel scan's length, clock an hour in", {3603400, 3624360}, 23000, 3601400, 575, 25, 23000},
      {"samples past a stated length, no frame rate", {70000, 80000}, 60000, 20000, 0, 0, 60000},
      {"negative sample time", {-40, 0, 40}, 60000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text leaves out streamStartMs on purpose, since its absence is what makes the reader
    // derive a start.
    std::string json = crn::Format(R"({"durationMs":%d,"frameRate":%.1f,"decodedFrameCount":%d,"samples":[)",
                                   c.duration, c.frameRate, c.decodedFrames);
    for (size_t i = 0; i < c.samples.size(); ++i)
      json += crn::Format(R"(%s{"timeMs":%d,"hasMotion":true})", i ? "," : "", c.samples[i]);
    json += "]}";
    const auto r = FromText(json);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->StreamStartMs, c.start);
    // When the stored duration was really an end time, the start is taken off it: 60000 - 40000
    // leaves 20000. A stated length is kept unchanged.
    EXPECT_EQ(r->DurationMs, c.length >= 0 ? c.length : c.duration - c.start);
  }
}

}  // namespace
