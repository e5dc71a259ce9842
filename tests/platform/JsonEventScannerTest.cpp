// ctest-file-labels: asan
#include "platform/JsonEventScanner.h"

#include <gtest/gtest.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Writes down every event as text, so two readers can be compared.
struct TEventLog {
  std::string Log;
  bool Add(std::string_view AWhat, std::string_view AText = {}) {
    Log.append(AWhat).append("(").append(AText).append(") ");
    return true;
  }
  bool Null() { return Add("null"); }
  bool Bool(bool b) { return Add(b ? "true" : "false"); }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return Add("number", {s, n}); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Add("string", {s, n}); }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return Add("key", {s, n}); }
  bool StartObject() { return Add("{"); }
  bool EndObject(rapidjson::SizeType n) { return Add("}", std::to_string(n)); }
  bool StartArray() { return Add("["); }
  bool EndArray(rapidjson::SizeType n) { return Add("]", std::to_string(n)); }
};

// Text that arrives AStep bytes at a time, as a file read in blocks, and
// moves at every load: what the scan keeps goes to the front of a new buffer
// of exactly its size and the block's, and the old one is scribbled over and
// freed, so a token still read where it was (or past the padding) shows, and
// under AddressSanitizer stops the test.
class TTrickleInput {
 public:
  TTrickleInput(std::string_view AText, size_t AStep) : FText(AText), FStep(AStep) {
    Replace(nullptr, 0);
    Load();
  }
  char* Begin() { return FBuffer.get(); }
  char* End() { return FEnd; }
  char* More(char* AKeepFrom) {
    if (FLoaded == FText.size()) return nullptr;
    Replace(AKeepFrom, static_cast<size_t>(FEnd - AKeepFrom));
    Load();
    return FBuffer.get();
  }

 private:
  void Replace(const char* AKeepFrom, size_t AKept) {
    const size_t size = AKept + std::min(FStep, FText.size() - FLoaded) + 1 + crn::json::kJsonScanPadding;
    auto buffer = std::make_unique<char[]>(size);
    std::fill_n(buffer.get(), size, '\x7f');
    if (AKept) std::memcpy(buffer.get(), AKeepFrom, AKept);
    if (FBuffer) std::fill_n(FBuffer.get(), FSize, '"');
    FBuffer = std::move(buffer);
    FSize = size;
    FEnd = FBuffer.get() + AKept;
  }
  // The next block after the kept bytes. What lies past them is not yet
  // the text: garbage, but for the end mark.
  void Load() {
    const size_t n = std::min(FStep, FText.size() - FLoaded);
    std::memcpy(FEnd, FText.data() + FLoaded, n);
    FLoaded += n;
    FEnd += n;
    *FEnd = '\0';
  }
  std::string_view FText;
  size_t FStep;
  std::unique_ptr<char[]> FBuffer;
  size_t FSize = 0;
  char* FEnd = nullptr;
  size_t FLoaded = 0;
};

struct TOutcome {
  bool Accepted;
  std::string Log;
};

// RapidJSON's reader with the flags the scanner stands in for, then only
// white space to the end.
TOutcome RapidJson(const std::string& AText) {
  std::string copy = AText;
  TEventLog log;
  rapidjson::InsituStringStream stream(copy.data());
  rapidjson::Reader reader;
  constexpr unsigned kFlags =
      rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag;
  bool ok = !reader.Parse<kFlags>(stream, log).IsError();
  if (ok)
    for (size_t i = stream.Tell(); i < AText.size(); ++i)
      if (std::string_view(" \t\r\n").find(AText[i]) == std::string_view::npos) ok = false;
  return {ok, ok ? log.Log : std::string()};
}

TOutcome Scanned(const std::string& AText, size_t AStep) {
  TTrickleInput input(AText, AStep);
  TEventLog log;
  const bool ok = crn::json::ScanJsonEvents(input, log);
  return {ok, ok ? log.Log : std::string()};
}

TEST(JsonEventScanner, ReadsAsRapidJsonReadsInPlaceWhateverTheBlocks) {
  const std::vector<std::string> texts = {
      R"({})", R"( {"a":1} )", R"({"a":[1,2,{"b":null}],"c":true,"d":false})", R"([])", R"([1,[2,[3]],{}])",
      R"("s")", R"(12)", R"({"a":-0.5e-7,"b":0,"c":-12.25E+3,"d":123456789012345678901234567890})",
      // strings: escapes, surrogates, long runs past sixteen bytes, bytes above 0x7f
      R"({"k":"a\"b\\c\/d\b\f\n\r\t e"})", R"({"k":"\u00e9\u20AC\ud83d\ude00\udc00x"})",
      R"({"a long key of more than sixteen bytes":"and a value of more than thirty-two bytes, with \n in it"})",
      "{\"k\":\"caf\xc3\xa9 \xff\"}", R"({"k":"\u0000"})",
      // refused
      "", " ", R"({)", R"({"a"})", R"({"a":})", R"({"a":1,})", R"([1,])", R"({a:1})", R"({"a":01})", R"({"a":1.})",
      R"({"a":.5})", R"({"a":1e})", R"({"a":-})", R"({"a":+1})", R"({"a":1e400})", R"({"a":1.5e308})",
      R"({"a":1e308})", R"({"a":0.1e309})", R"({"a":1e-400})", R"({"a":tru})", R"({"a":True})", R"({"a":nul})",
      "{\"k\":\"a\tb\"}", "{\"k\":\"a\0b\"}", R"({"k":"\x"})", R"({"k":"\u12G4"})", R"({"k":"\ud83d"})",
      R"({"k":"\ud83dx"})", R"({"k":"\ud83d\u0041"})", R"({"k":"open)", R"({"a":1} x)", R"({"a":1}{})",
      "{\"a\":1}\0", R"({"a":1}  )" "\n", R"({"a":[1 2]})", R"({"a":1 "b":2})", R"({"a"::1})", R"([}])"};
  std::string longNumber = R"({"a":)" + std::string(320, '7') + "}";
  std::vector<std::string> all = texts;
  all.push_back(longNumber);
  all.push_back(R"({"a":)" + std::string(305, '7') + ".5}");
  for (const std::string& text : all) {
    const TOutcome expected = RapidJson(text);
    for (const size_t step : {size_t{1}, size_t{3}, size_t{16}, text.size() + 1}) {
      const TOutcome got = Scanned(text, step);
      EXPECT_EQ(got.Accepted, expected.Accepted) << text << " in blocks of " << step;
      EXPECT_EQ(got.Log, expected.Log) << text << " in blocks of " << step;
    }
  }
}

TEST(JsonEventScanner, AHandlerThatSaysNoStopsTheScan) {
  struct TStopAtKey : TEventLog {
    bool Key(const char*, rapidjson::SizeType, bool) { return false; }
  } handler;
  const std::string text = R"({"a":1})";
  TTrickleInput input(text, text.size());
  EXPECT_FALSE(crn::json::ScanJsonEvents(input, handler));
  EXPECT_EQ(handler.Log, "{() ");
}

}  // namespace
