// ctest-file-labels: asan
// The streaming result reader and writer against the stored document of a
// rich result (written by the earlier tree-based writer) and against the
// tree reader that the lenient-reader table pins.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <system_error>
#include <vector>

#include "motion/QZMotionResultFile.h"
#include "motion/QZMotionResultReader.h"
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
    const auto doc = crn::json::Parse(text);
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

// The file reader reads a block at a time through one buffer and carries
// the token a block's end cuts over to the next block. Each record below is
// placed so that a block's end falls at every one of its offsets in turn:
// inside keys, escapes (\uXXXX, surrogate pairs), numbers, literals, and
// between tokens; a text longer than several blocks grows the buffer. The
// file, read through the real loader in blocks of a few sizes (the one it
// uses among them), must give what the same bytes give read in one piece.
std::string RecordCrossingBlockEnds(int64_t AIndex) {
  return R"({"startTimeMs":)" + std::to_string(AIndex) +
         R"(,"endTimeMs":123456789012,"motionScore":-0.000123e+2,"areaPercent":12.5,"status":"kept",)"
         R"("filterReason":"q\"b\\s\/n\n\t\u00e9\ud83d\ude00\u0001end","recognitionComplete":false,)"
         R"("n\u00f6te":[1,{"a":"b"},null],"hasAIObjects":true,"recognitionSettingsSignature":"yolox|\u20AC|x",)"
         R"("objects":[{"classId":2,"className":"ca\u0072","confidence":0.875,)"
         R"("rect":{"left":-1.25,"top":2E-2,"right":300,"bottom":4.5e+1}}]})";
}

// A document whose i-th record is placed so that a block's end falls
// AOffsets[i] bytes into it, then a text of three blocks; white space fills
// the gaps.
std::string DocumentAcrossBlockEnds(size_t ABlockBytes, const std::vector<size_t>& AOffsets) {
  std::string text = std::string(crn::kUtf8Bom) + R"({"formatVersion":3,"events":[)";
  for (size_t i = 0; i < AOffsets.size(); ++i) {
    const std::string record = (i ? "," : "") + RecordCrossingBlockEnds(static_cast<int64_t>(i));
    size_t end = (text.size() / ABlockBytes + 1) * ABlockBytes;
    while (end - text.size() < AOffsets[i] % record.size()) end += ABlockBytes;
    text.append(end - AOffsets[i] % record.size() - text.size(), ' ');
    text += record;
  }
  std::string longText;
  while (longText.size() < 3 * ABlockBytes) longText += R"(line \"quoted\"\u00e9\n)";
  return text + R"(],"errorMessage":")" + longText + "\"}  \n";
}

TEST(MotionResultStream, TokensAcrossBlockEndsReadAsInOnePiece) {
  crn::test::ScratchDir dir;
  const fs::path file = dir / "blocks.motion.json";
  const std::string record = "," + RecordCrossingBlockEnds(0);
  // In blocks as long as the reader's, a block's end at each offset in and
  // around an escape, a number, a literal and an escaped key.
  std::vector<size_t> marked;
  for (const char* mark : {R"(\"b\\)", R"(\u00e9\ud83d\ude00\u0001)", "-0.000123e+2", "2E-2", "true,", "null]",
                           R"("n\u00f6te":)"}) {
    const size_t at = record.find(mark);
    ASSERT_NE(at, std::string::npos) << mark;
    for (size_t n = 0; n <= std::strlen(mark); ++n) marked.push_back(at + n);
  }
  for (const size_t block : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{601},
                             crn::json::kJsonFileBlockBytes}) {
    SCOPED_TRACE("blocks of " + std::to_string(block));
    // Shorter blocks: records at every offset to a block's end, each
    // crossing many; longer ones: a block's end at every offset of a record.
    std::vector<size_t> offsets(std::min(block, record.size()));
    std::iota(offsets.begin(), offsets.end(), size_t{0});
    if (block == crn::json::kJsonFileBlockBytes) offsets = marked;
    const std::string text = DocumentAcrossBlockEnds(block, offsets);
    crn::WriteFileAtomic(file, text);
    const auto whole = MotionResultFromFileBytes(text);
    ASSERT_EQ(whole->Events().size(), offsets.size());
    const TQZMotionEvent& last = *whole->Events().back();
    EXPECT_EQ(last.FilterReason, "q\"b\\s/n\n\t\xC3\xA9\xF0\x9F\x98\x80\x01" "end");
    EXPECT_EQ(last.RecognitionSettingsSignature, "yolox|\xE2\x82\xAC|x");
    EXPECT_DOUBLE_EQ(last.MotionScore, -0.0123);
    ASSERT_EQ(last.Objects().size(), 1u);
    EXPECT_EQ(last.Objects()[0].ClassName, "car");
    EXPECT_FLOAT_EQ(last.Objects()[0].Rect.Top, 0.02f);
    EXPECT_GT(whole->ErrorMessage.size(), 2 * block);
    const std::string expected = MotionResultToJson(*whole);
    EXPECT_EQ(MotionResultToJson(*ReadMotionResultFile(file, kMaxResultFileBytes, nullptr, block)), expected);
    if (block == crn::json::kJsonFileBlockBytes) {
      EXPECT_EQ(MotionResultToJson(*LoadMotionAnalysisResultFile(file)), expected);
    }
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

// The samples are reserved from the analysed frame count written before
// them: a count that is wrong either way, or that no text could hold, reads
// as the samples there are, and reserves no more than the text could hold.
TEST(MotionResultStream, SamplesReadWhateverTheCountOfAnalysedFrames) {
  crn::test::ScratchDir dir;
  const fs::path file = dir / "count.motion.json";
  std::string samples;
  for (int i = 0; i < 3000; ++i)
    samples += (i ? ",{" : "{") + std::string("\"timeMs\":") + std::to_string(i * 40) + ",\"hasMotion\":true}";
  for (const char* count : {"0", "1", "2999", "3000", "3001", "-5", "9223372036854775807", "\"3000\""}) {
    SCOPED_TRACE(count);
    const std::string text = "{\"analyzedFrameCount\":" + std::string(count) + ",\"samples\":[" + samples + "]}";
    crn::WriteFileAtomic(file, text);
    const auto r = LoadMotionAnalysisResultFile(file);
    ASSERT_EQ(r->Samples().size(), 3000u);
    EXPECT_EQ(r->Samples().back().TimeMs, 2999 * 40);
  }
  // A megabyte of text with one sample and a count past any memory.
  const std::string text =
      "{\"analyzedFrameCount\":9223372036854775807,\"samples\":[{\"timeMs\":7}]}" + std::string(1 << 20, ' ');
  crn::WriteFileAtomic(file, text);
  const auto r = LoadMotionAnalysisResultFile(file);
  ASSERT_EQ(r->Samples().size(), 1u);
  EXPECT_LE(r->Samples().capacity() * sizeof(TQZMotionSample), text.size());
}

// A text that no member keeps, however long, is passed over as it streams
// (the scanner's test shows that it is never held); a kept text has a bound,
// and a longer one refuses the document, naming the member and the bound.
// Every reader agrees: from bytes, from a file in blocks, and the outline.
TEST(MotionResultStream, LongTextsArePassedOverOrRefusedByName) {
  std::string big;
  while (big.size() < (size_t{3} << 20)) big += R"(note \"quoted\" \u00e9\ud83d\ude00\n)";
  const std::string atBound(kMaxResultTextBytes, 'p');
  const std::string escapedPastBound = std::string(kMaxResultTextBytes / 6, 'q') + std::string(R"(\u00e9)") +
                                       std::string(kMaxResultTextBytes - kMaxResultTextBytes / 6 - 1, 'q');
  const std::string zeros(crn::json::kMaxJsonNumberText, '0');
  const auto event = [](const std::string& AMembers) {
    return R"({"fileName":"a.mp4","events":[{"startTimeMs":5,)" + AMembers + R"(,"endTimeMs":9}]})";
  };
  const std::string plain = event(R"("status":"kept")");
  const std::string firstEvent = plain.substr(plain.find(R"({"start)"));
  struct Case {
    const char* Name;
    std::string Text;
    std::string SameAs;   // a document it reads as; empty: read as the tree reader reads it
    std::string Refusal;  // the message when it is refused
  } cases[] = {
      {"a member of no record", R"({"notes":")" + big + R"(",)" + plain.substr(1), plain, ""},
      {"a key of no record", "{\"" + big + R"(":1,)" + plain.substr(1), plain, ""},
      {"in a member of no record", event(R"("status":"kept","later":[")" + big + R"(",{"a":")" + big + R"("}])"),
       plain, ""},
      {"an element of a list", R"({"fileName":"a.mp4","events":[")" + big + R"(",)" + firstEvent, plain, ""},
      {"a number's text", event(R"("status":"kept","activeFrameCount":"0)" + zeros + R"(7")"), plain, ""},
      {"a word's text", event(R"("status":")" + big + R"(")"), event(R"("status":"unknown")"), ""},
      {"kept text at its bound", R"({"fileName":")" + atBound + R"("})", "", ""},
      {"kept text past its bound", R"({"fileName":")" + atBound + R"(p"})", "",
       R"(Invalid motion analysis JSON: the text of "fileName" is longer than 1.0 MiB.)"},
      {"escaped text past its bound", R"({"maskGridCols":2,"mask":")" + escapedPastBound + R"("})", "",
       R"(Invalid motion analysis JSON: the text of "mask" is longer than 1.0 MiB.)"},
      {"a detection's class name",
       event(R"("aiFrames":[{"detections":[{"classId":0,"className":")" + atBound + R"(!"}]}])"), "",
       R"(Invalid motion analysis JSON: the text of "className" is longer than 1.0 MiB.)"},
      {"a track's state", event(R"("aiTracks":[{"trackId":1,"state":")" + big + R"("}])"), "",
       R"(Invalid motion analysis JSON: the text of "state" is longer than 1.0 MiB.)"},
      {"a long number anywhere", R"({"notes":[1.)" + zeros + R"(],)" + plain.substr(1), "",
       "Invalid motion analysis JSON: a number is written with more than 4096 characters."},
  };
  crn::test::ScratchDir dir;
  const fs::path file = dir / "long.motion.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    crn::WriteFileAtomic(file, c.Text);
    const auto reads = {
        std::function<std::string()>([&] { return MotionResultToJson(*MotionResultFromFileBytes(c.Text)); }),
        std::function<std::string()>([&] { return MotionResultToJson(*LoadMotionAnalysisResultFile(file)); }),
        std::function<std::string()>([&] {
          return MotionResultToJson(*ReadMotionResultFile(file, kMaxResultFileBytes, nullptr, 7));
        }),
        std::function<std::string()>([&] {
          return MotionResultToJson(*ReadMotionResultOutlineFile(file, kMaxResultFileBytes, 0).Result);
        }),
    };
    std::string expected;
    if (c.Refusal.empty()) {
      const auto tree = crn::json::Parse(c.SameAs.empty() ? c.Text : c.SameAs);
      ASSERT_TRUE(tree);
      expected = MotionResultToJson(*MotionResultFromJson(*tree));
    }
    int reader = 0;
    for (const auto& read : reads) {
      SCOPED_TRACE("reader " + std::to_string(reader++));
      try {
        EXPECT_EQ(read(), expected);
        EXPECT_EQ(c.Refusal, "");
      } catch (const EConvertError& e) {
        EXPECT_EQ(e.what(), c.Refusal);
      }
    }
  }
}

}  // namespace
