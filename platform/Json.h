#pragma once
// The one JSON module of the program.
//
// Writing: compact text, every string escaped to plain ASCII (quote and
// backslash, \b \t \n \f \r, other control characters and every UTF-16 unit
// above 127 as upper-case \uXXXX, surrogate pairs outside the basic plane),
// floating values through FormatJsonNumber.
//
// Reading: a small tree that keeps member order and each value's literal text
// (a number's digits exactly as written), so readers take every scalar through
// its text: keys match exactly, the first of duplicate keys counts.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace crn::json {

// General form, at most 15 significant digits, "." whatever the locale;
// scientific below 0.0001 or past 15 integer digits; ".0" appended when the
// text has neither "." nor "E" (25 -> "25.0", 1e20 -> "1E20", 5e-5 -> "5E-5").
std::string FormatJsonNumber(double value);
// The same appended to out, without building a text of its own.
void AppendJsonNumber(std::string& out, double value);

// Appends the JSON string literal (with quotes) for UTF-8 text. Invalid UTF-8
// bytes are written as U+FFFD so the document always stays valid.
void AppendJsonString(std::string& out, std::string_view utf8);

class Writer {
 public:
  void StartObject();
  void EndObject();
  void StartArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view utf8);
  void Int(int64_t value);
  void Number(double value);  // 32-bit floats are widened by the caller's type
  void Bool(bool value);
  void Null();
  void Raw(std::string_view jsonText);  // an already formed JSON value

  // Key + value in one call.
  void Member(std::string_view key, std::string_view utf8) { Key(key); String(utf8); }
  void Member(std::string_view key, const char* utf8) { Key(key); String(utf8); }
  void Member(std::string_view key, const std::string& utf8) { Key(key); String(utf8); }
  void Member(std::string_view key, bool value) { Key(key); Bool(value); }
  void Member(std::string_view key, int value) { Key(key); Int(value); }
  void Member(std::string_view key, int64_t value) { Key(key); Int(value); }
  void Member(std::string_view key, double value) { Key(key); Number(value); }
  void Member(std::string_view key, float value) { Key(key); Number(static_cast<double>(value)); }

  // Room for ABytes of text, so a large document is not copied as it grows.
  void Reserve(size_t ABytes) { FText.reserve(ABytes); }
  const std::string& Text() const { return FText; }
  std::string Take() { return std::move(FText); }

  // Hands the text to AOut whenever it holds ABufferBytes or more (checked
  // before each value), so a document of any size passes through a buffer
  // of about that size; Flush hands over the rest. Text and Take then hold
  // only what was not handed over yet.
  void SpillTo(std::function<void(std::string_view)> AOut, size_t ABufferBytes);
  void Flush();

 private:
  void BeforeValue();
  std::string FText;
  std::function<void(std::string_view)> FOut;
  size_t FSpillAt = 0;
  std::vector<bool> FFirst;  // one entry per open container: no member written yet
  bool FAfterKey = false;
};

enum class Kind { Null, False, True, Number, String, Object, Array };

class Value {
 public:
  // Defined out of line, where Value is complete: a member pair holding a
  // Value must not be instantiated inside its own class. The destructor
  // frees a tree of any depth without recursion.
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  Kind kind = Kind::Null;
  // The value's text: a string's contents, a number's literal digits,
  // "true"/"false"/"null"; empty for objects and arrays.
  std::string text;
  std::vector<std::pair<std::string, Value>> members;  // objects, in file order
  std::vector<Value> elements;                          // arrays

  bool IsObject() const { return kind == Kind::Object; }
  bool IsArray() const { return kind == Kind::Array; }
  bool IsString() const { return kind == Kind::String; }
  bool IsNumber() const { return kind == Kind::Number; }

  // First member with exactly this key, or nullptr.
  const Value* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }

  // Member readers: the default when absent or when the text is not valid
  // for the kind.
  std::string GetString(std::string_view key, std::string_view def = {}) const;
  int32_t GetInt(std::string_view key, int32_t def = 0) const;
  int64_t GetInt64(std::string_view key, int64_t def = 0) const;
  double GetDouble(std::string_view key, double def = 0) const;
  float GetFloat(std::string_view key, float def = 0) const;
  // "true" in any case; with allowNonZeroInteger an integer text other than 0
  // also counts as true. An absent member gives def, a present one false
  // unless it counts as true.
  bool GetBool(std::string_view key, bool def = false, bool allowNonZeroInteger = false) const;
};

// Deepest nesting of objects and arrays a document may have.
inline constexpr size_t kMaxDepth = 1000;

// The longest number any reader takes: a document with a number written
// longer is no document of the program's (a double needs 25 characters).
inline constexpr size_t kMaxJsonNumberText = 4096;

// Builds a tree from a reader's events (RapidJSON's handler interface,
// numbers as their text): what Parse builds, for a reader that takes only
// part of a document as a tree. Refuses a number past kMaxJsonNumberText
// and nesting past kMaxDepth.
class TreeBuilder {
 public:
  Value root;
  // The next tree goes into root in the room the last one took: a reader
  // that builds many small trees of one shape, one after another, takes
  // memory for the first alone.
  void Reuse() {
    FStack.clear();
    FUsed.clear();
  }
  bool Null() { return Put(Kind::Null, "null"); }
  bool Bool(bool b) { return Put(b ? Kind::True : Kind::False, b ? "true" : "false"); }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, unsigned n, bool) {
    return n <= kMaxJsonNumberText && Put(Kind::Number, std::string_view(s, n));
  }
  bool String(const char* s, unsigned n, bool) { return Put(Kind::String, std::string_view(s, n)); }
  bool StartObject() { return Open(Kind::Object); }
  bool Key(const char* s, unsigned n, bool) {
    FPendingKey.assign(s, n);
    return true;
  }
  bool EndObject(unsigned) { return Close(); }
  bool StartArray() { return Open(Kind::Array); }
  bool EndArray(unsigned) { return Close(); }

 private:
  Value* Slot();
  bool Put(Kind k, std::string_view text);
  bool Open(Kind k);
  bool Close();
  std::vector<Value*> FStack;
  std::vector<size_t> FUsed;  // per open container: the members or elements filled so far
  std::string FPendingKey;
};

// Parses one document; one leading UTF-8 byte-order mark is skipped (a
// second is no white space: the text is no JSON, as for every reader of
// the program's documents, so callers do not strip one themselves).
// nullopt when it is not well-formed JSON, nests deeper than kMaxDepth or
// holds a number longer than kMaxJsonNumberText.
std::optional<Value> Parse(std::string_view text);

// The text with every malformed UTF-8 sequence replaced by U+FFFD; nullopt
// when it is well-formed already.
std::optional<std::string> RepairUtf8(std::string_view text);

// Scalar conversions from a value's text, shared by every reader.
std::optional<int64_t> ParseIntegerText(std::string_view text);  // decimal only, no fraction/exponent
std::optional<double> ParseNumberText(std::string_view text);    // "." decimal, optional exponent
bool IsTrueText(std::string_view text);                          // "true" in any letter case

}  // namespace crn::json
