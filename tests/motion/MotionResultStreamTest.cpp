// ctest-file-labels: asan
// The streaming result reader and writer against the stored document of a
// rich result (written by the earlier tree-based writer) and against the
// tree reader that the lenient-reader table pins.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <system_error>

#include "motion/QZMotionResultFile.h"
#include "platform/ConvertError.h"
#include "platform/Json.h"
#include "platform/TextFiles.h"
#include "tests/common/Fixtures.h"
#include "tests/motion/RichMotionResult.h"

namespace fs = std::filesystem;

namespace {

const fs::path kStoredRich = fs::path(CORVANEL_SOURCE_DIR) / "tests/motion/data/rich.motion.json";

TEST(MotionResultStream, WritesTheStoredDocumentOfARichResult) {
  const auto rich = crn::test::RichMotionResult();
  if (std::getenv("CORVANEL_STORE_RICH_RESULT")) crn::WriteFileAtomic(kStoredRich, MotionResultToJson(*rich));
  const std::string stored = crn::ReadFileBytes(kStoredRich);
  EXPECT_EQ(MotionResultToJson(*rich), stored);

  crn::test::ScratchDir dir;
  const fs::path file = dir / "rich.motion.json";
  SaveMotionAnalysisResultFile(rich.get(), file);
  EXPECT_EQ(crn::ReadFileBytes(file), stored);

  // Read back, the counters follow the reading rules (objects are added
  // through AddObject): both readers agree, and what they give is stable.
  const std::string again = MotionResultToJson(*LoadMotionAnalysisResultFile(file));
  EXPECT_EQ(again, MotionResultToJson(*MotionResultFromJson(*crn::json::Parse(stored))));
  EXPECT_EQ(MotionResultToJson(*MotionResultFromFileBytes(again)), again);
  for (const auto& entry : fs::directory_iterator(dir.Path())) EXPECT_NE(entry.path().extension(), ".tmp");
}

// Documents that reach each lenient rule: both readers give the same result.
TEST(MotionResultStream, BytesAndTreeReadersAgree) {
  const char* const documents[] = {
      "{}",
      R"({"formatVersion":3,"fileName":"a","fileName":"b","durationMs":"12","width":1.5,"height":[1],"frameRate":"2.5e1"})",
      R"({"events":5,"events":[{"startTimeMs":1}],"samples":{"timeMs":1}})",
      R"({"events":[1,"x",null,[{"startTimeMs":9}],{"startTimeMs":1000},{"startTimeMs":{"a":1},"endTimeMs":[]}]})",
      R"({"events":[{"status":"KEPT"},{"status":"low_motion_rejected"},{"status":["kept"]},{"status":"kept","recognitionComplete":"no"}]})",
      R"({"events":[{"aiMovingObjectCount":5,"aiMovingTrackCount":2,"aiUniqueTrackCount":3}]})",
      R"({"events":[{"aiMovingObjectCount":7,"hasAIObjects":false,"objects":[{"classId":"12"},{"classId":12.0,"rect":5},3]}]})",
      R"({"events":[{"aiMovingObservationCount":0,"aiFrames":[{"detections":[{"movingTrack":true},{"movingTrack":"TRUE"},{"movingTrack":1}]},[]]}]})",
      R"({"events":[{"aiMovingObservationCount":{},"aiTracks":[{"state":{},"firstRect":{"left":1,"left":2,"top":"3"},"lastRect":[1]},{}]}]})",
      R"({"events":[{"hasAIObjects":"true","hasAIDetections":null,"aiDetectionCount":99999999999,"objects":"no"}]})",
      R"({"motionMaskGridCols":4,"maskGridCols":"x","motionMask":"11","motionMaskGridRows":2})",
      R"({"mask":{},"motionMask":"11","streamStartMs":{}})",
      R"({"durationMs":10000,"frameRate":25,"decodedFrameCount":100,"samples":[{"timeMs":8000},{"timeMs":9000}]})",
      R"({"durationMs":1000,"samples":[{"timeMs":5000},{"timeMs":6000}],"streamStartMs":-5})",
      R"({"samples":[{"timeMs":1,"timeMs":2,"hasMotion":"True","motionScore":"1e400","areaPercent":-0.0}]})",
      R"({"x":{"events":[{"startTimeMs":1}]},"y":[[[{"a":[1,2,{"b":null}]}]]],"events":[{"objects":[{"rect":{"left":1e39}}]}]})",
      "{\"fileName\":\"caf\xE9 \xC3\xA4\",\"caf\xE9\":1,\"errorMessage\":\"\\u00e9\\uD83D\\uDE00\"}",
      "\xEF\xBB\xBF{\"width\":3}  \n",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    const auto doc = crn::json::Parse(crn::StripUtf8Bom(text));
    ASSERT_TRUE(doc && doc->IsObject());
    EXPECT_EQ(MotionResultToJson(*MotionResultFromFileBytes(text)), MotionResultToJson(*MotionResultFromJson(*doc)));
  }
}

// A file longer than the reader's block, with a byte-order mark, reads as
// its bytes do; a stop asked for before the read gives no result.
TEST(MotionResultStream, FileReadInBlocksMatchesTheBytes) {
  auto rich = crn::test::RichMotionResult();
  for (int i = 0; i < 20000; ++i) rich->AddSample({i * 40, i, i % 2 == 0, i * 0.25, 1.0 / (i + 1)});
  const std::string text = std::string(crn::kUtf8Bom) + MotionResultToJson(*rich) + "\r\n";
  ASSERT_GT(text.size(), size_t{1} << 20);
  crn::test::ScratchDir dir;
  const fs::path file = dir / "long.motion.json";
  crn::WriteFileAtomic(file, text);
  const std::string expected = MotionResultToJson(*MotionResultFromFileBytes(text));
  EXPECT_EQ(MotionResultToJson(*LoadMotionAnalysisResultFile(file)), expected);
  std::atomic<bool> stop{false};
  EXPECT_EQ(MotionResultToJson(*LoadMotionAnalysisResultFile(file, stop)), expected);
  stop = true;
  EXPECT_EQ(LoadMotionAnalysisResultFile(file, stop), nullptr);

  // Cut anywhere, the document is refused as it is read.
  for (const size_t keep : {size_t{1}, size_t{200}, text.size() / 2, text.size() - 3}) {
    crn::WriteFileAtomic(file, text.substr(0, keep));
    EXPECT_THROW(LoadMotionAnalysisResultFile(file), EConvertError) << keep;
  }
}

// Records that a document makes out of almost no text (here two million
// empty samples, 6 MB) are no result the program wrote: refused before the
// model outgrows what such a text could hold.
TEST(MotionResultStream, RefusesRecordsThatOutgrowTheirText) {
  std::string text = "{\"samples\":[{}";
  for (int i = 1; i < 2000000; ++i) text += ",{}";
  text += "]}";
  EXPECT_THROW(MotionResultFromFileBytes(text), EConvertError);
  // A real result of that many samples is read.
  std::string real = "{\"samples\":[";
  for (int i = 0; i < 100000; ++i)
    real += (i ? ",{" : "{") + std::string("\"timeMs\":") + std::to_string(i * 40) +
            ",\"frameIndex\":1,\"hasMotion\":false,\"motionScore\":0.5,\"areaPercent\":0.0}";
  real += "]}";
  EXPECT_EQ(MotionResultFromFileBytes(real)->Samples().size(), 100000u);
}

}  // namespace
