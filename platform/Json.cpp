#include "platform/Json.h"

#include <emmintrin.h>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cerrno>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/TextFiles.h"

namespace crn::json {

std::string FormatJsonNumber(double value) {
  std::string out;
  AppendJsonNumber(out, value);
  return out;
}

void AppendJsonNumber(std::string& out, double value) {
  if (value == 0 || !std::isfinite(value)) {
    // Non-finite values never occur in stored data; keep the file readable.
    out += "0.0";
    return;
  }
  char buf[64];
  // Whole numbers of up to 15 digits (counts, rates, most scores) are their
  // own 15-digit form.
  if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
    char* end = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value)).ptr;
    out.append(buf, end);
    out += ".0";
    return;
  }
  // Round to 15 significant digits first: [-]d.dddddddddddddde[+-]xx.
  // to_chars never follows the locale.
  const char* const sciEnd = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14).ptr;
  const bool negative = buf[0] == '-';
  const char* const mant = buf + (negative ? 1 : 0);
  const char* const ePos = static_cast<const char*>(std::memchr(mant, 'e', static_cast<size_t>(sciEnd - mant)));
  char digits[24];
  size_t count = 0;
  for (const char* c = mant; c < ePos; ++c)
    if (*c != '.') digits[count++] = *c;
  int exponent = 0;
  std::from_chars(ePos + (ePos[1] == '+' ? 2 : 1), sciEnd, exponent);
  while (count > 1 && digits[count - 1] == '0') --count;

  if (negative) out += '-';
  bool hasPoint = false;
  if (exponent >= -4 && exponent < 15) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out.append(digits, count);
      hasPoint = true;
    } else {
      const size_t intDigits = static_cast<size_t>(exponent) + 1;
      if (count <= intDigits) {
        out.append(digits, count);
        out.append(intDigits - count, '0');
      } else {
        out.append(digits, intDigits);
        out += '.';
        out.append(digits + intDigits, count - intDigits);
        hasPoint = true;
      }
    }
  } else {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits + 1, count - 1);
    }
    out += 'E';
    char* end = std::to_chars(buf, buf + sizeof buf, exponent).ptr;
    out.append(buf, end);
    hasPoint = true;
  }
  if (!hasPoint) out += ".0";
}

namespace {

void AppendUnitEscape(std::string& out, unsigned unit) {
  static const char hex[] = "0123456789ABCDEF";
  out += "\\u";
  out += hex[(unit >> 12) & 15];
  out += hex[(unit >> 8) & 15];
  out += hex[(unit >> 4) & 15];
  out += hex[unit & 15];
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or U+FFFD for a malformed byte (advancing by one).
uint32_t DecodeUtf8(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  uint32_t cp = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else { ++i; return 0xFFFD; }
  if (i + len > s.size()) { ++i; return 0xFFFD; }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) { ++i; return 0xFFFD; }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return 0xFFFD; }
  i += len;
  return cp;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Plain characters go in as runs: an index of thousands of videos is
    // mostly names and numbers.
    size_t plain = i;
    while (plain < s.size()) {
      const auto c = static_cast<unsigned char>(s[plain]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    uint32_t cp = DecodeUtf8(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      default:
        if (cp < 32) {
          AppendUnitEscape(out, cp);
        } else if (cp < 128) {
          out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
          AppendUnitEscape(out, cp);
        } else {
          uint32_t v = cp - 0x10000;
          AppendUnitEscape(out, 0xD800 + (v >> 10));
          AppendUnitEscape(out, 0xDC00 + (v & 0x3FF));
        }
    }
  }
  out += '"';
}

void Writer::SpillTo(std::function<void(std::string_view)> AOut, size_t ABufferBytes) {
  FOut = std::move(AOut);
  FSpillAt = ABufferBytes;
  FText.reserve(ABufferBytes + ABufferBytes / 4);
}

void Writer::Flush() {
  if (!FOut || FText.empty()) return;
  FOut(FText);
  FText.clear();
}

void Writer::BeforeValue() {
  if (FOut && FText.size() >= FSpillAt) Flush();
  if (FAfterKey) {
    FAfterKey = false;
    return;
  }
  if (!FFirst.empty()) {
    if (!FFirst.back()) FText += ',';
    FFirst.back() = false;
  }
}

void Writer::StartObject() { BeforeValue(); FText += '{'; FFirst.push_back(true); }
void Writer::EndObject() { FText += '}'; FFirst.pop_back(); }
void Writer::StartArray() { BeforeValue(); FText += '['; FFirst.push_back(true); }
void Writer::EndArray() { FText += ']'; FFirst.pop_back(); }
void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(FText, key);
  FText += ':';
  FAfterKey = true;
}
void Writer::String(std::string_view s) { BeforeValue(); AppendJsonString(FText, s); }
void Writer::Int(int64_t v) { BeforeValue(); FText += std::to_string(v); }
void Writer::Number(double v) { BeforeValue(); AppendJsonNumber(FText, v); }
void Writer::Bool(bool v) { BeforeValue(); FText += v ? "true" : "false"; }
void Writer::Null() { BeforeValue(); FText += "null"; }
void Writer::Raw(std::string_view t) { BeforeValue(); FText += t; }

// ---- reading ----

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

Value::~Value() {
  if (members.empty() && elements.empty()) return;
  // Children are moved into a flat list and freed leaf by leaf, so a
  // document nested as deep as memory allows never exhausts the stack.
  std::vector<Value> pending;
  auto detach = [&pending](Value& v) {
    for (auto& m : v.members) pending.push_back(std::move(m.second));
    for (auto& e : v.elements) pending.push_back(std::move(e));
    v.members.clear();
    v.elements.clear();
  };
  detach(*this);
  while (!pending.empty()) {
    Value last = std::move(pending.back());
    pending.pop_back();
    detach(last);
  }
}

const Value* Value::Find(std::string_view key) const {
  for (const auto& m : members)
    if (m.first == key) return &m.second;
  return nullptr;
}

std::optional<int64_t> ParseIntegerText(std::string_view t) {
  // By hand: result files hold millions of these.
  size_t i = 0;
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < t.size(); ++i) {
    const unsigned digit = static_cast<unsigned char>(t[i]) - unsigned{'0'};
    if (digit > 9 || v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  constexpr uint64_t kMagnitudeOfMin = uint64_t{1} << 63;
  if (negative) {
    if (v > kMagnitudeOfMin) return std::nullopt;
    return v == kMagnitudeOfMin ? INT64_MIN : -static_cast<int64_t>(v);
  }
  if (v >= kMagnitudeOfMin) return std::nullopt;
  return static_cast<int64_t>(v);
}

namespace {

// A plain decimal ("-35.25") whose digits make an integer below 2^53 and
// that has at most 22 of them after the point: the integer and the power of
// ten are both exact doubles, so one division rounds correctly, as
// from_chars would.
// Whether the eight bytes at p are all decimal digits, and their value.
inline bool EightDigits(const char* p, uint32_t& AValue) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if (((v & 0xF0F0F0F0F0F0F0F0) | (((v + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) != 0x3333333333333333)
    return false;
  v -= 0x3030303030303030;
  v = v * 10 + (v >> 8);  // pairs of digits
  v = (((v & 0x000000FF000000FF) * 0x000F424000000064) + (((v >> 16) & 0x000000FF000000FF) * 0x0000271000000001)) >> 32;
  AValue = static_cast<uint32_t>(v);
  return true;
}

// Digits of t from i on into AMantissa, eight at a time while they last.
inline void ReadDigits(std::string_view t, size_t& i, uint64_t& AMantissa, int& ADigits) {
  uint32_t eight = 0;
  while (i + 8 <= t.size() && EightDigits(t.data() + i, eight)) {
    AMantissa = AMantissa * 100000000 + eight;  // wraps only past 19 digits, which are refused
    ADigits += 8;
    i += 8;
  }
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
    AMantissa = AMantissa * 10 + static_cast<unsigned>(t[i++] - '0');
    ++ADigits;
  }
}

std::optional<double> ShortDecimal(std::string_view t) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  size_t i = t[0] == '-' ? 1 : 0;
  const size_t intStart = i;
  uint64_t mantissa = 0;
  int digits = 0;
  ReadDigits(t, i, mantissa, digits);
  if (i == intStart) return std::nullopt;
  int fraction = 0;
  if (i < t.size() && t[i] == '.') {
    const size_t fracStart = ++i;
    ReadDigits(t, i, mantissa, digits);
    fraction = static_cast<int>(i - fracStart);
    if (fraction == 0) return std::nullopt;
  }
  if (i != t.size() || digits > 19 || mantissa > (uint64_t{1} << 53) || fraction > 22) return std::nullopt;
  const double value = static_cast<double>(mantissa) / kPowers[fraction];
  return t[0] == '-' ? -value : value;
}

}  // namespace

std::optional<double> ParseNumberText(std::string_view t) {
  // Decimal with "." and an optional exponent; from_chars never follows the locale.
  if (t.empty()) return std::nullopt;
  if (const auto fast = ShortDecimal(t)) return fast;
  const char* first = t.data() + (t[0] == '+' ? 1 : 0);
  double v = 0;
  auto r = std::from_chars(first, t.data() + t.size(), v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

bool IsTrueText(std::string_view t) {
  if (t.size() != 4) return false;
  const char* w = "true";
  for (size_t i = 0; i < 4; ++i)
    if ((t[i] | 0x20) != w[i]) return false;
  return true;
}

std::string Value::GetString(std::string_view key, std::string_view def) const {
  const Value* v = Find(key);
  return v ? v->text : std::string(def);
}

int32_t Value::GetInt(std::string_view key, int32_t def) const {
  const Value* v = Find(key);
  if (!v) return def;
  auto n = ParseIntegerText(v->text);
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return def;
  return static_cast<int32_t>(*n);
}

int64_t Value::GetInt64(std::string_view key, int64_t def) const {
  const Value* v = Find(key);
  if (!v) return def;
  auto n = ParseIntegerText(v->text);
  return n ? *n : def;
}

double Value::GetDouble(std::string_view key, double def) const {
  const Value* v = Find(key);
  if (!v) return def;
  auto n = ParseNumberText(v->text);
  return n ? *n : def;
}

float Value::GetFloat(std::string_view key, float def) const {
  const Value* v = Find(key);
  if (!v) return def;
  auto n = ParseNumberText(v->text);
  if (!n) return def;
  // Converting a double beyond the float range is undefined: clamp it.
  if (*n > FLT_MAX) return FLT_MAX;
  if (*n < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(*n);
}

bool Value::GetBool(std::string_view key, bool def, bool allowNonZeroInteger) const {
  const Value* v = Find(key);
  if (!v) return def;
  if (IsTrueText(v->text)) return true;
  if (allowNonZeroInteger) {
    auto n = ParseIntegerText(v->text);
    if (n && *n != 0) return true;
  }
  return false;
}

// A slot left from an earlier tree (see Reuse) keeps the room of its text
// and of its children; what it no longer holds goes as it is filled.
Value* TreeBuilder::Slot() {
  if (FStack.empty()) return &root;
  Value* parent = FStack.back();
  size_t& used = FUsed.back();
  if (parent->kind == Kind::Object) {
    if (used == parent->members.size()) {
      parent->members.emplace_back(FPendingKey, Value{});
    } else {
      parent->members[used].first.assign(FPendingKey);
    }
    return &parent->members[used++].second;
  }
  if (used == parent->elements.size()) parent->elements.emplace_back();
  return &parent->elements[used++];
}

bool TreeBuilder::Put(Kind k, std::string_view text) {
  Value* v = Slot();
  v->kind = k;
  v->text.assign(text);
  v->members.clear();
  v->elements.clear();
  return true;
}

bool TreeBuilder::Open(Kind k) {
  if (FStack.size() >= kMaxDepth) return false;
  Value* v = Slot();
  v->kind = k;
  v->text.clear();
  if (k == Kind::Object) v->elements.clear();
  else v->members.clear();
  FStack.push_back(v);  // pointers stay valid: a container is only appended to while it is on top
  FUsed.push_back(0);
  return true;
}

bool TreeBuilder::Close() {
  Value* v = FStack.back();
  const size_t used = FUsed.back();
  if (v->kind == Kind::Object) {
    if (used < v->members.size()) v->members.resize(used);
  } else if (used < v->elements.size()) {
    v->elements.resize(used);
  }
  FStack.pop_back();
  FUsed.pop_back();
  return true;
}

// The common case, well-formed text, costs one scan.
std::optional<std::string> RepairUtf8(std::string_view text) {
  // DecodeUtf8 steps over a malformed byte alone, over a real U+FFFD by 3.
  size_t i = 0;
  bool malformed = false;
  while (i < text.size() && !malformed) {
    // Plain ASCII (all the program writes) sixteen bytes at a time.
    while (i + 16 <= text.size() &&
           _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i))) == 0)
      i += 16;
    if (i == text.size()) break;
    const size_t at = i;
    malformed = DecodeUtf8(text, i) == 0xFFFD && i - at == 1;
  }
  if (!malformed) return std::nullopt;
  std::string out;
  out.reserve(text.size() + 16);
  i = 0;
  while (i < text.size()) {
    const size_t at = i;
    const uint32_t cp = DecodeUtf8(text, i);
    if (cp == 0xFFFD && i - at == 1)
      out += "\xEF\xBF\xBD";
    else
      out.append(text.substr(at, i - at));
  }
  return out;
}

std::optional<Value> Parse(std::string_view text) {
  // The one mark skipped; the bytes are read as they are from here on
  // (RapidJSON's encoded stream would skip another).
  text = StripUtf8Bom(text);
  // One stray byte (a file edited in another encoding) must not cost the
  // whole document: such bytes read as U+FFFD.
  const std::optional<std::string> repaired = RepairUtf8(text);
  if (repaired) text = *repaired;
  TreeBuilder builder;
  rapidjson::Reader reader;
  rapidjson::MemoryStream is(text.data(), text.size());
  constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag |
                             rapidjson::kParseStopWhenDoneFlag;
  rapidjson::ParseResult r = reader.Parse<flags>(is, builder);
  if (!r) return std::nullopt;
  // Only white space may follow the document.
  for (size_t i = is.Tell(); i < text.size(); ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return std::nullopt;
  }
  return std::move(builder.root);
}

}  // namespace crn::json
