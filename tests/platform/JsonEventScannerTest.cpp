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
    FMostKept = std::max(FMostKept, static_cast<size_t>(FEnd - AKeepFrom));
    Replace(AKeepFrom, static_cast<size_t>(FEnd - AKeepFrom));
    Load();
    return FBuffer.get();
  }
  // The most bytes the scan kept across a load.
  size_t MostKept() const { return FMostKept; }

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
  size_t FMostKept = 0;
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

// A handler that takes keys of up to two bytes and the strings of the
// member "k" up to four; every other string is passed over. One handed on
// whole past its limit counts as one passed over.
struct TBoundedLog : TEventLog {
  bool InK = false;
  size_t StringLimit(bool AKey) const { return AKey ? 2 : InK ? 4 : 0; }
  bool LongString(bool AKey) {
    InK = false;
    return Add(AKey ? "long key" : "long string");
  }
  bool LongNumber() { return Add("long number"); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) {
    if (n > StringLimit(true)) return LongString(true);
    InK = std::string_view(s, n) == "k";
    return TEventLog::Key(s, n, copy);
  }
  bool String(const char* s, rapidjson::SizeType n, bool copy) {
    if (n > StringLimit(false)) return LongString(false);
    InK = false;
    return TEventLog::String(s, n, copy);
  }
};

// Strings a handler does not take are checked to their end, never held:
// however long, the scan keeps no more across a load than the escape in
// hand. What a handler takes does not change what is accepted.
TEST(JsonEventScanner, StringsPastTheHandlersLimitAreCheckedButNeverHeld) {
  std::string text;
  while (text.size() < 300000) text += R"(plain text, \"quoted\" \\ \n \u00e9\ud83d\ude00 )";
  const std::string escaped = std::string(R"(\n)") + std::string(100000, 'x');
  const std::string longFraction = "0." + std::string(crn::json::kMaxJsonNumberText, '0') + "1";
  struct Case {
    std::string Text;
    bool Accepted;
    std::string Log;  // when accepted, or refused for a number's length
  } cases[] = {
      {R"({"k":"abcd","k":"abcde","x":"ab"})", true,
       "{() key(k) string(abcd) key(k) long string() key(x) long string() }(3) "},
      {R"({"note":")" + text + R"(","k":"ok"})", true, "{() long key() long string() key(k) string(ok) }(2) "},
      {"{\"" + text + R"(":[")" + text + R"(",1]})", true, "{() long key() [() long string() number(1) ](2) }(1) "},
      {R"({"x":")" + escaped + escaped + R"("})", true, "{() key(x) long string() }(1) "},
      // Still checked past the limit: a control character, a bad escape,
      // a lone surrogate, a string that never ends.
      {R"({"x":")" + text + "\x01\"}", false, ""},
      {R"({"x":")" + text + R"(\q"})", false, ""},
      {R"({"x":")" + text + R"(\ud83d"})", false, ""},
      {R"({"x":")" + text, false, ""},
      // Numbers past the longest a reader takes stop the scan, wherever.
      {R"({"x":)" + longFraction + "}", false, "{() key(x) long number() "},
      {R"({"x":1e-)" + std::string(crn::json::kMaxJsonNumberText, '0') + "}", false, "{() key(x) long number() "},
      {R"({"x":[-)" + longFraction + "]}", false, "{() key(x) [() long number() "},
      {R"({"x":)" + longFraction.substr(0, crn::json::kMaxJsonNumberText) + "}", true,
       "{() key(x) number(" + longFraction.substr(0, crn::json::kMaxJsonNumberText) + ") }(1) "},
  };
  for (const Case& c : cases) {
    const bool number = c.Log.find("number") != std::string::npos;
    for (const size_t step : {size_t{1}, size_t{7}, size_t{4096}, c.Text.size() + 1}) {
      SCOPED_TRACE(c.Text.substr(0, 60) + " in blocks of " + std::to_string(step));
      TTrickleInput input(c.Text, step);
      TBoundedLog log;
      EXPECT_EQ(crn::json::ScanJsonEvents(input, log), c.Accepted);
      if (c.Accepted || number) { EXPECT_EQ(log.Log, c.Log); }
      // A number is kept whole up to the longest taken; a string no more
      // than the escape in hand beside the four bytes taken.
      EXPECT_LE(input.MostKept(), number ? crn::json::kMaxJsonNumberText + 8 : 16);
      // RapidJSON, handed every string whole, accepts the same documents,
      // but for the numbers that it would hold whole.
      if (!number || c.Accepted) { EXPECT_EQ(RapidJson(c.Text).Accepted, c.Accepted); }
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
