/*
 * Checks number and string formatting, the writer and the parser, partly against literal texts and
 * partly against independent references. Written numbers are compared with printf's rounding, and
 * number texts read back with std::from_chars, over hundreds of thousands of values from
 * generators with fixed seeds, so a failure repeats. Two tests hold a comma-decimal locale while
 * they run, one for writing and one for reading. The rest cover what the parser refuses, its depth
 * limit, the freeing of very deep trees, the repair of broken UTF-8, and a trip from writer to
 * parser and back.
 */
#include "platform/Json.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <string>
#include <vector>
#include <clocale>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>

using namespace crn::json;

namespace {

// Runs a block under a locale whose decimal separator is ",", when the
// machine has one, to prove that nothing follows the process locale.
class CommaLocale {
 public:
  // Tries the names in turn and stops at the first whose separator really is a comma. If none has
  // one, the last locale that could be set stays in force and Active() is false.
  CommaLocale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"}) {
      if (std::setlocale(LC_ALL, name)) {
        FActive = std::strcmp(std::localeconv()->decimal_point, ",") == 0;
        if (FActive) return;
      }
    }
  }
  // The locale belongs to the whole process, so it must go back before other tests run:
  // PrintfJsonNumber skips only a '.' and would go wrong under a comma.
  ~CommaLocale() { std::setlocale(LC_ALL, "C"); }
  bool Active() const { return FActive; }

 private:
  bool FActive = false;
};

std::string Str(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

}  // namespace

TEST(JsonWriter, Numbers) {
  CommaLocale locale;
  // Without such a locale the cases still check the format, but no longer show that it ignores the
  // locale.
  if (!locale.Active()) std::fprintf(stderr, "note: no comma-decimal locale installed; running under C\n");
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {5e-5, "5E-5"},
      {1e20, "1E20"},
      {static_cast<double>(0.1f), "0.100000001490116"},
      {25.0, "25.0"},
      {-25.0, "-25.0"},
      {0.30000000000000004, "0.3"},
      {123456789012345.0, "123456789012345.0"},
      {1234567890123456.0, "1.23456789012346E15"},
      {-1.5e-7, "-1.5E-7"},
      {3.14159, "3.14159"},
      {100.25, "100.25"},
  };
  // Fifteen significant digits are kept and trailing zeros cut: 0.1f widens to 0.10000000149011612
  // and is written 0.100000001490116, while the sixteen digits of 1234567890123456 round and move
  // to the E form.
  for (const auto& c : cases) EXPECT_EQ(FormatJsonNumber(c.value), c.text) << c.value;
}

namespace {

// The 15-digit form built from printf's "%.14e", as the writer once did it.
std::string PrintfJsonNumber(double value) {
  // Zero of either sign, NaN and the infinities all become "0.0", so negative zero loses its sign.
  if (value == 0 || !std::isfinite(value)) return "0.0";
  char sci[64];
  // One digit before the point and fourteen after make fifteen significant digits: 100.25 gives
  // 1.00250000000000e+02, which leaves the digits 10025 and exponent 2.
  std::snprintf(sci, sizeof sci, "%.14e", value);
  const std::string text = sci;
  const bool negative = text[0] == '-';
  const size_t ePos = text.find('e');
  std::string digits;
  for (size_t i = negative ? 1 : 0; i < ePos; ++i)
    if (text[i] != '.') digits.push_back(text[i]);
  const int exponent = std::atoi(text.c_str() + ePos + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  // Plain notation covers 0.0001 up to just under 1e15, where the whole part still fits in fifteen
  // digits; the exponent is taken after rounding.
  if (exponent >= -4 && exponent < 15) {
    if (exponent < 0) {
      // For 0.0001 the exponent is -4 and the digits are "1", so three zeros go between the point
      // and the digit.
      out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else {
      // With exponent 2 there are three whole digits: 10025 splits into 100.25, and a lone 1 is
      // padded to 100.
      const size_t intDigits = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= intDigits)
        out += digits + std::string(intDigits - digits.size(), '0');
      else
        out += digits.substr(0, intDigits) + "." + digits.substr(intDigits);
    }
  } else {
    out += digits.substr(0, 1) + (digits.size() > 1 ? "." + digits.substr(1) : "") + "E" + std::to_string(exponent);
  }
  // A whole number in plain notation gets ".0"; the E form stays as it is, so 1e20 is 1E20.
  if (out.find('.') == std::string::npos && out.find('E') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

// The fast formatter writes what printf's rounding gives, for every kind of
// value: arbitrary bit patterns, whole numbers near the 15-digit edge, short
// decimals, halves that round, and the float values the model widens.
TEST(JsonWriter, NumbersMatchPrintfRounding) {
  std::mt19937_64 gen(7);
  std::uniform_int_distribution<int> exponent(-330, 310);
  for (int i = 0; i < 400000; ++i) {
    double v = 0;
    switch (i % 6) {
      case 0: {
        // Random bits also give subnormals, NaN and infinities; the last two are skipped below.
        const uint64_t bits = gen();
        std::memcpy(&v, &bits, sizeof v);
        break;
      }
      // The shift leaves 53 bits, which a double holds exactly; the scaling then puts the value
      // below 2 to the power of exponent / 4.
      case 1: v = std::ldexp(static_cast<double>(gen() >> 11), exponent(gen) / 4 - 53); break;
      // Reaches two thousand million million either way, so about half of the values have sixteen
      // digits and must round.
      case 2: v = static_cast<double>(static_cast<int64_t>(gen() % 4000000000000000) - 2000000000000000); break;
      case 3: v = static_cast<double>(gen() % 1000000) / 1000.0 + 0.0005; break;
      case 4: v = static_cast<double>(static_cast<float>(static_cast<double>(gen() % 100000) / 7.0)); break;
      default: v = std::pow(10.0, exponent(gen) / 2) * (1 + static_cast<double>(gen() % 9)); break;
    }
    if (!std::isfinite(v)) continue;
    ASSERT_EQ(FormatJsonNumber(v), PrintfJsonNumber(v)) << std::hexfloat << v;
    // Odd rounds are the cases that yield no negative value themselves, so their sign is tested
    // here.
    if (i % 2) { ASSERT_EQ(FormatJsonNumber(-v), PrintfJsonNumber(-v)) << std::hexfloat << -v; }
  }
  // 999999999999999.5 is an exact tie that rounds up to 1E15 and so changes notation, while 1e14 +
  // 0.5 rounds down to an even digit and stays plain.
  for (const double v : {999999999999999.0, 1e15, 999999999999999.5, 0.00009999999999999995, 1e-5, 5e-324,
                         1.7976931348623157e308, 0.1, 2.5, 1e14 + 0.5})
    EXPECT_EQ(FormatJsonNumber(v), PrintfJsonNumber(v)) << std::hexfloat << v;
}

// Short decimals take a path of their own: the value from_chars gives, for
// every text the writer makes and for texts near the edges of that path.
TEST(JsonReader, NumberTextsReadAsFromCharsReadsThem) {
  auto reference = [](std::string_view t) -> std::optional<double> {
    double v = 0;
    // from_chars takes no leading plus, but the reader does, so the reference steps over it.
    const char* first = t.data() + (!t.empty() && t[0] == '+' ? 1 : 0);
    const auto r = std::from_chars(first, t.data() + t.size(), v, std::chars_format::general);
    // The whole text must be used, which refuses "12a"; from_chars does read "inf" and "nan", so
    // the finite check turns those away.
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  };
  std::mt19937_64 gen(11);
  std::vector<std::string> texts = {"0",   "-0",  "0.0", "-0.0", "5.",   ".5",   "-",    "1e5",  "1E-5", "+2.5",
                                    "1.5e", "--1", "1..2", "12a", "999999999999999", "9999999999999999",
                                    "0.000000000000001", "123456789012345.6", "-123.456001281738", " 1", "inf", "nan",
                                    "0.510999977588654", "9007199254740992", "9007199254740993.5", "12345678.12345678",
                                    "0.0000000000000000000001", "1.00000000000000000000001", "18446744073709551616.5",
                                    "99999999999999999999", "-0.00000000"};
  for (int i = 0; i < 200000; ++i) {
    double v = 0;
    const uint64_t bits = gen();
    std::memcpy(&v, &bits, sizeof v);
    // Even rounds keep the raw bit pattern, mostly long E forms; odd ones are quotients of small
    // whole numbers, mostly plain decimals.
    if (i % 2) v = static_cast<double>(gen() % 100000000) / static_cast<double>(1 + gen() % 100000);
    if (std::isfinite(v)) texts.push_back(FormatJsonNumber(v));
  }
  for (const std::string& t : texts) {
    const auto expected = reference(t);
    const auto got = ParseNumberText(t);
    ASSERT_EQ(got.has_value(), expected.has_value()) << t;
    if (expected) {
      // Compares the bytes because == holds 0.0 and -0.0 equal, and the sign of "-0" must survive.
      ASSERT_EQ(std::memcmp(&*got, &*expected, sizeof(double)), 0) << t;
    }
  }
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001F\""},
      {"C:\\Videos/cam.mp4", "\"C:\\\\Videos/cam.mp4\""},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA4", "\"\\u00E4\""},                          // U+00E4
      {"\xE2\x82\xAC", "\"\\u20AC\""},                      // U+20AC
      {"\xF0\x9F\x98\x80", "\"\\uD83D\\uDE00\""},           // U+1F600: surrogate pair
      {"\xFF", "\"\\uFFFD\""},                              // invalid byte stays valid JSON
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.out) << c.in;
}

TEST(JsonWriter, CompactDocument) {
  Writer w;
  w.StartObject();
  w.Member("formatVersion", 3);
  w.Member("rate", 25.0);
  w.Member("f", 0.1f);
  w.Key("list");
  w.StartArray();
  w.Int(1);
  w.StartObject();
  w.Member("ok", true);
  w.EndObject();
  w.Null();
  w.EndArray();
  w.Member("name", "x");
  w.EndObject();
  // The calls above never ask for a comma; the writer places them itself, also after a nested
  // object closes inside an array.
  EXPECT_EQ(w.Text(),
            "{\"formatVersion\":3,\"rate\":25.0,\"f\":0.100000001490116,\"list\":[1,{\"ok\":true},null],\"name\":\"x\"}");
}

TEST(JsonReader, ValuesThroughTheirText) {
  CommaLocale locale;
  // A leading byte order mark is skipped. Scalars keep their text and each getter converts it on
  // request, which is why a quoted 12 can be read as an integer.
  auto doc = Parse(
      "\xEF\xBB\xBF{\"a\":1,\"a\":2,\"num\":12.50,\"big\":1E3,\"s\":\"12\",\"frac\":12.0,\"t\":\"TRUE\","
      "\"f\":false,\"n\":null,\"one\":1,\"zero\":0,\"obj\":{\"x\":1},\"arr\":[1,\"two\",{}],\"A\":9,"
      "\"esc\":\"\\u00e4\\n\",\"neg\":-7,\"huge\":99999999999}");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->IsObject());
  EXPECT_EQ(doc->GetInt("a"), 1) << "first of duplicate keys counts";
  EXPECT_EQ(doc->GetInt("A", -1), 9) << "keys match exactly";
  EXPECT_EQ(doc->Find("num")->text, "12.50") << "literal number text kept";
  EXPECT_DOUBLE_EQ(doc->GetDouble("num"), 12.5);
  EXPECT_DOUBLE_EQ(doc->GetDouble("big"), 1000.0);
  EXPECT_EQ(doc->GetInt("s", -1), 12) << "integer from a string's text";
  EXPECT_EQ(doc->GetInt("frac", -1), -1) << "a fraction gives the default";
  EXPECT_EQ(doc->GetInt("big", -1), -1) << "an exponent gives the default";
  EXPECT_EQ(doc->GetInt("huge", -1), -1) << "out of 32-bit range gives the default";
  EXPECT_EQ(doc->GetInt64("huge", -1), 99999999999);
  EXPECT_EQ(doc->GetInt("neg"), -7);
  EXPECT_TRUE(doc->GetBool("t"));
  EXPECT_FALSE(doc->GetBool("f", true));
  EXPECT_TRUE(doc->GetBool("missing", true));
  EXPECT_FALSE(doc->GetBool("one"));
  // A number counts as a boolean only when the third argument allows it; otherwise the default is
  // given.
  EXPECT_TRUE(doc->GetBool("one", false, true));
  EXPECT_FALSE(doc->GetBool("zero", false, true));
  // Null is present and has the text "null", so the default is not used; an object has no text and
  // gives an empty string, not "def".
  EXPECT_EQ(doc->GetString("n"), "null");
  EXPECT_EQ(doc->GetString("obj", "def"), "");
  EXPECT_EQ(doc->GetInt("n", 5), 5);
  EXPECT_EQ(doc->GetString("esc"), "\xC3\xA4\n");
  const Value* arr = doc->Find("arr");
  ASSERT_TRUE(arr && arr->IsArray());
  ASSERT_EQ(arr->elements.size(), 3u);
  EXPECT_TRUE(arr->elements[2].IsObject());
  EXPECT_EQ(doc->members.front().first, "a") << "member order kept";
}

TEST(JsonReader, RejectsWhatIsNotJson) {
  // One byte order mark is allowed, at the very first byte only; alone it is still an empty
  // document.
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "{} x", "{'a':1}", "\xEF\xBB\xBF", "nul",
                          "\xEF\xBB\xBF\xEF\xBB\xBF{}", "\xEF\xBB\xBF \xEF\xBB\xBF{}", " \xEF\xBB\xBF{}", "{}x", "[1]]"})
    EXPECT_FALSE(Parse(bad)) << bad;
  EXPECT_TRUE(Parse("[]"));
  EXPECT_TRUE(Parse("\xEF\xBB\xBF{}"));
  EXPECT_TRUE(Parse(" 5 \n"));
  // Deep nesting must not overflow the stack.
  std::string deep(100000, '[');
  EXPECT_FALSE(Parse(deep));
}

TEST(JsonReader, RefusesNestingDeeperThanTheLimit) {
  auto arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto objects = [](size_t depth) {
    std::string text;
    // Only containers count towards the depth: the innermost 1 adds nothing, so exactly kMaxDepth
    // objects must pass.
    for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string(depth, '}');
  };
  EXPECT_TRUE(Parse(arrays(kMaxDepth)));
  EXPECT_TRUE(Parse(objects(kMaxDepth)));
  EXPECT_FALSE(Parse(arrays(kMaxDepth + 1)));
  EXPECT_FALSE(Parse(objects(kMaxDepth + 1)));
  // 600 KB that used to end the process while the tree was freed.
  EXPECT_FALSE(Parse(arrays(300000)));
}

TEST(JsonValue, FreesATreeOfAnyDepthWithoutRecursion) {
  auto root = std::make_unique<Value>();
  // Points at the deepest value so far. It stays valid because each value gets a single child and
  // its vector never grows again.
  Value* at = root.get();
  for (int i = 0; i < 1000000; ++i) {
    // Objects and arrays alternate, so freeing has to work through both members and elements.
    at->kind = i % 2 ? Kind::Array : Kind::Object;
    if (i % 2) {
      at->elements.emplace_back();
      at = &at->elements.back();
    } else {
      at->members.emplace_back("k", Value{});
      at = &at->members.back().second;
    }
  }
  // A destructor that called itself for each child would need a million nested calls here and run
  // out of stack; getting past this line is the whole check.
  root.reset();
  SUCCEED();
}

// One stray byte in a string (a file touched by an editor in another
// encoding) reads as U+FFFD instead of costing the whole document.
TEST(JsonReader, MalformedUtf8ReadsAsReplacementCharacter) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"{\"s\":\"caf\xE9\"}", "caf\xEF\xBF\xBD"},               // Latin-1 byte
      {"{\"s\":\"a\xC3\"}", "a\xEF\xBF\xBD"},                   // cut sequence
      {"{\"s\":\"\xED\xA0\x80x\"}", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // encoded surrogate
      {"{\"s\":\"ok \xEF\xBF\xBD \xE2\x9C\x93\"}", "ok \xEF\xBF\xBD \xE2\x9C\x93"},  // valid stays
  };
  for (const Case& c : cases) {
    std::optional<Value> doc = Parse(c.text);
    ASSERT_TRUE(doc) << c.text;
    // Each byte that cannot be decoded is replaced by itself, so the three-byte surrogate gives
    // three marks, and a cut sequence does not swallow the closing quote.
    EXPECT_EQ(doc->GetString("s"), c.expected);
  }
  EXPECT_FALSE(Parse("{\"s\":\"\xFF\"")) << "still refused when not JSON";
}

TEST(JsonReader, RoundTripsWrittenText) {
  Writer w;
  w.StartObject();
  w.Member("name", "C:\\caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\"\t");
  w.Member("v", 0.1f);
  w.EndObject();
  auto doc = Parse(w.Text());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->GetString("name"), "C:\\caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\"\t");
  // Fifteen digits are more than the nine a float needs, so the exact value comes back.
  EXPECT_EQ(doc->GetFloat("v"), 0.1f);

  auto huge = Parse("{\"a\":1e300,\"b\":-1e300}");
  ASSERT_TRUE(huge);
  // A finite number too large for a float is held at the float limit with its sign, not turned
  // into infinity or the default.
  EXPECT_EQ(huge->GetFloat("a"), FLT_MAX);
  EXPECT_EQ(huge->GetFloat("b"), -FLT_MAX);
}
