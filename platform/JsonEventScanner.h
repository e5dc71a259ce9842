#pragma once
// A JSON event reader for large documents read in place: it hands a handler
// the same events, in the same order and with the same acceptance as
// RapidJSON's reader with kParseInsituFlag | kParseNumbersAsStringsFlag |
// kParseStopWhenDoneFlag (strings decoded over their own text, numbers as
// their text), but scans strings sixteen bytes at a time and numbers once.
// RapidJSON reads a character at a time through the stream's interface,
// which held a reader of result files to about 300 MB/s.
//
// The input is a window of memory over the text that the scan asks to move
// on; the token it is in the middle of may be moved with it (a file read a
// block at a time through one buffer moves it to the buffer's front):
//   char* Begin();            where the scan starts
//   char* End();              one past the bytes loaded so far; *End() == '\0'
//   char* More(char* AKeepFrom);  loads more text after End(). The bytes from
//                             AKeepFrom to End() are kept, maybe elsewhere:
//                             More returns where they begin now, and End()
//                             lies after them and what was loaded (which may
//                             be nothing). nullptr at the end of the input,
//                             and then nothing moved. Bytes before AKeepFrom
//                             are no longer needed.
// and at least kJsonScanPadding readable bytes follow End() at all times.
// A token handed to the handler is valid only until the handler returns.
// Handler: Null, Bool, RawNumber(s, n, copy), String(s, n, copy),
// Key(s, n, copy), StartObject, EndObject(count), StartArray, EndArray(count),
// each returning false to stop.
//
// What the scan holds stays bounded whatever the text. A handler may say
// how long a string it takes: where a key or string value must be read on
// past the bytes in hand (or meets an escape), the scan asks the handler's
// StringLimit(isKey) for the most decoded bytes it takes, and a string
// already longer is checked to its end without being held: the handler
// gets LongString(isKey) for it instead of Key or String. A string read
// whole may be handed on however long, so a handler takes any string past
// its limit as it takes LongString. A handler without these takes strings
// up to what a SizeType counts; a longer one stops the scan. A number whose
// text is longer than kMaxJsonNumberText stops the scan, after LongNumber()
// when the handler has it (RapidJSON would hold it whole).
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <rapidjson/reader.h>

#include "platform/Json.h"

namespace crn::json {

inline constexpr size_t kJsonScanPadding = 64;

namespace scan_detail {

inline bool IsDigit(char c) { return static_cast<unsigned>(c - '0') <= 9; }
inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A number with an exponent or a very long integer part can be one that
// RapidJSON refuses as too big; its own reader decides, on the number alone.
inline bool RapidJsonTakesNumber(const char* s, size_t n) {
  std::string text(s, n);
  rapidjson::BaseReaderHandler<> accept;
  rapidjson::StringStream stream(text.c_str());
  return !rapidjson::Reader().Parse<rapidjson::kParseNumbersAsStringsFlag>(stream, accept).IsError();
}

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline char* PutUtf8(char* d, unsigned cp) {
  if (cp < 0x80) {
    *d++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *d++ = static_cast<char>(0xC0 | (cp >> 6));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *d++ = static_cast<char>(0xE0 | (cp >> 12));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *d++ = static_cast<char>(0xF0 | (cp >> 18));
    *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return d;
}

template <typename THandler>
size_t StringLimitOf(THandler& AHandler, bool AKey) {
  if constexpr (requires { AHandler.StringLimit(AKey); })
    return AHandler.StringLimit(AKey);
  else
    return std::numeric_limits<rapidjson::SizeType>::max();
}

template <typename THandler>
bool LongStringOf(THandler& AHandler, bool AKey) {
  if constexpr (requires { AHandler.LongString(AKey); })
    return AHandler.LongString(AKey);
  else
    return false;
}

template <typename THandler>
void LongNumberOf(THandler& AHandler) {
  if constexpr (requires { AHandler.LongNumber(); }) AHandler.LongNumber();
}

template <typename TInput>
class TScanner {
 public:
  explicit TScanner(TInput& AInput) : FIn(AInput), FP(AInput.Begin()), FEnd(AInput.End()), FKeep(FP) {}

  // The document, and after it only white space to the end of the input.
  template <typename THandler>
  bool Document(THandler& AHandler) {
    if (!Value(AHandler)) return false;
    for (;;) {
      while (IsSpace(*FP)) ++FP;
      if (FP != FEnd) return false;
      FKeep = FP;
      if (!Load()) return true;
    }
  }

 private:
  // Loads more, keeping the token from FKeep on. FP, FKeep and *AOut (a
  // place in that token) follow the bytes where the input moves them.
  bool Load(char** AOut = nullptr) {
    const size_t at = static_cast<size_t>(FP - FKeep);
    const size_t out = AOut && *AOut ? static_cast<size_t>(*AOut - FKeep) : 0;
    char* const kept = FIn.More(FKeep);
    if (!kept) return false;
    FKeep = kept;
    FP = kept + at;
    if (AOut && *AOut) *AOut = kept + out;
    FEnd = FIn.End();
    return true;
  }

  // Makes at least ACount bytes from FP readable.
  bool Ensure(size_t ACount, char** AOut = nullptr) {
    while (static_cast<size_t>(FEnd - FP) < ACount)
      if (!Load(AOut)) return false;
    return true;
  }

  // The next character after white space, loading as needed; '\0' at the end.
  char Next() {
    for (;;) {
      while (IsSpace(*FP)) ++FP;
      if (*FP != '\0' || FP != FEnd) return *FP;
      FKeep = FP;
      if (!Load()) return *FP;
    }
  }

  bool Literal(const char* AWord, size_t ALength) {
    FKeep = FP;
    if (!Ensure(ALength) || std::memcmp(FP, AWord, ALength) != 0) return false;
    FP += ALength;
    return true;
  }

  // Digits from FP on, loading as needed. A number's text that grows past
  // any a reader takes is loaded no further (and refused below).
  void Digits() {
    for (;;) {
      while (IsDigit(*FP)) ++FP;
      if (FP != FEnd) return;
      if (static_cast<size_t>(FP - FKeep) > kMaxJsonNumberText) return;
      if (!Load()) return;
    }
  }

  // Whether the character at FP is AChar, loading as needed. Called for
  // every number, five times: kept inline.
  [[gnu::always_inline]] bool At(char AChar) {
    if (FP == FEnd && !Ensure(1)) return false;
    return *FP == AChar;
  }

  // Numbers are most of a result: what is rare stays out of line.
  [[gnu::always_inline]] bool Number(const char*& AText, size_t& ALength) {
    FKeep = FP;
    if (At('-')) ++FP;
    if (!Ensure(1)) return false;
    const size_t intStart = static_cast<size_t>(FP - FKeep);
    if (*FP == '0') {
      ++FP;
    } else if (*FP >= '1' && *FP <= '9') {
      Digits();
    } else {
      return false;
    }
    bool unusual = static_cast<size_t>(FP - FKeep) - intStart >= 300;
    if (At('.')) {
      ++FP;
      if (!Ensure(1) || !IsDigit(*FP)) return false;
      Digits();
    }
    if (At('e') || At('E')) {
      ++FP;
      if (At('+') || At('-')) ++FP;
      if (!Ensure(1) || !IsDigit(*FP)) return false;
      Digits();
      unusual = true;
    }
    AText = FKeep;
    ALength = static_cast<size_t>(FP - FKeep);
    return (!unusual && ALength <= kMaxJsonNumberText) || UnusualNumber(AText, ALength);
  }

  // A number too long, or one that RapidJSON may refuse as too big.
  bool UnusualNumber(const char* AText, size_t ALength) {
    if (ALength > kMaxJsonNumberText) return !(FLongNumber = true);
    return RapidJsonTakesNumber(AText, ALength);
  }

  // A string from its opening quote, decoded over its own text. One that
  // must be read on (or decoded) past AHandler's limit is only checked
  // (ALong): from there on what was read is let go at each escape and each
  // load, so it is never held. The limit is asked for only there, once: a
  // short key or value costs nothing more.
  template <typename THandler>
  bool String(THandler& AHandler, bool AKey, const char*& AText, size_t& ALength, bool& ALong) {
    FKeep = ++FP;
    char* d = nullptr;  // where decoded text goes once an escape was met
    ALong = false;
    size_t limit = SIZE_MAX;  // not asked yet
    for (;;) {
      // Up to the next quote, backslash or control character.
      for (;;) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(FP));
        const __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
            _mm_andnot_si128(_mm_cmplt_epi8(x, _mm_setzero_si128()), _mm_cmplt_epi8(x, _mm_set1_epi8(0x20))));
        const int mask = _mm_movemask_epi8(special);
        if (mask == 0) {
          if (d) {
            std::memmove(d, FP, 16);
            d += 16;
          }
          FP += 16;
          continue;
        }
        const int skip = __builtin_ctz(static_cast<unsigned>(mask));
        if (d) {
          std::memmove(d, FP, static_cast<size_t>(skip));
          d += skip;
        }
        FP += skip;
        break;
      }
      const char c = *FP;
      if (c == '"') {
        AText = FKeep;
        ALength = ALong ? 0 : static_cast<size_t>((d ? d : FP) - FKeep);
        ++FP;
        return true;
      }
      // Past the limit, what was read is let go before a load or an escape.
      // (Spelled out twice: d, taken by reference into a helper, would not
      // stay in a register in the loop above.)
      if (c == '\0' && FP == FEnd) {
        if (!ALong) {
          if (limit == SIZE_MAX) limit = StringLimitOf(AHandler, AKey);
          ALong = static_cast<size_t>((d ? d : FP) - FKeep) > limit;
        }
        if (ALong) {
          FKeep = FP;
          d = nullptr;
        }
        if (!Load(&d)) return false;
        continue;
      }
      if (c != '\\') return false;  // a control character, or NUL, unescaped
      if (!ALong) {
        if (limit == SIZE_MAX) limit = StringLimitOf(AHandler, AKey);
        ALong = static_cast<size_t>((d ? d : FP) - FKeep) > limit;
      }
      if (ALong) {
        FKeep = FP;
        d = nullptr;
      }
      if (!d) d = FP;
      if (!Ensure(2, &d)) return false;
      const char e = FP[1];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return false;
      }
      if (plain) {
        *d++ = plain;
        FP += 2;
        continue;
      }
      FP += 2;
      unsigned cp = 0;
      if (!Hex4(cp, &d)) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (!Ensure(2, &d) || FP[0] != '\\' || FP[1] != 'u') return false;
        FP += 2;
        unsigned low = 0;
        if (!Hex4(low, &d) || low < 0xDC00 || low > 0xDFFF) return false;
        cp = (((cp - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
      }
      // The escape took at least six bytes, its UTF-8 at most four.
      d = PutUtf8(d, cp);
    }
  }

  bool Hex4(unsigned& ACode, char** AOut) {
    if (!Ensure(4, AOut)) return false;
    for (int i = 0; i < 4; ++i) {
      const int h = HexDigit(FP[i]);
      if (h < 0) return false;
      ACode = ACode << 4 | static_cast<unsigned>(h);
    }
    FP += 4;
    return true;
  }

  // One value and everything in it, without recursion.
  template <typename THandler>
  bool Value(THandler& h) {
    // Per open container: whether it is an object, and its member count.
    std::vector<std::pair<bool, uint32_t>> open;
    for (;;) {
      // A value is expected here.
      const char c = Next();
      const char* text = nullptr;
      size_t length = 0;
      bool isLong = false;
      bool opened = false;
      switch (c) {
        case '{':
          ++FP;
          if (!h.StartObject()) return false;
          open.push_back({true, 0});
          opened = true;
          break;
        case '[':
          ++FP;
          if (!h.StartArray()) return false;
          open.push_back({false, 0});
          opened = true;
          break;
        case '"':
          if (!String(h, false, text, length, isLong)) return false;
          if (isLong ? !LongStringOf(h, false) : !h.String(text, static_cast<rapidjson::SizeType>(length), true))
            return false;
          break;
        case 't':
          if (!Literal("true", 4) || !h.Bool(true)) return false;
          break;
        case 'f':
          if (!Literal("false", 5) || !h.Bool(false)) return false;
          break;
        case 'n':
          if (!Literal("null", 4) || !h.Null()) return false;
          break;
        default:
          if (!Number(text, length)) {
            if (FLongNumber) LongNumberOf(h);
            return false;
          }
          if (!h.RawNumber(text, static_cast<rapidjson::SizeType>(length), true)) return false;
          break;
      }
      // What follows: the first member or element of what just opened, or
      // the next one of the container the value was in, or its end.
      bool first = opened;
      for (;;) {
        if (open.empty()) return true;
        auto& [isObject, count] = open.back();
        const char n = Next();
        if (first) {
          first = false;
          if (n == (isObject ? '}' : ']')) {
            ++FP;
            const bool object = isObject;
            open.pop_back();
            if (!(object ? h.EndObject(0) : h.EndArray(0))) return false;
            continue;
          }
        } else {
          ++count;
          if (n == ',') {
            ++FP;
          } else if (n == (isObject ? '}' : ']')) {
            ++FP;
            const uint32_t members = count;
            const bool object = isObject;
            open.pop_back();
            if (!(object ? h.EndObject(members) : h.EndArray(members))) return false;
            continue;
          } else {
            return false;
          }
        }
        if (isObject) {
          bool isLong = false;
          if (Next() != '"' || !String(h, true, text, length, isLong)) return false;
          if (isLong ? !LongStringOf(h, true) : !h.Key(text, static_cast<rapidjson::SizeType>(length), true))
            return false;
          if (Next() != ':') return false;
          ++FP;
        }
        break;  // to the member's or element's value
      }
    }
  }

  TInput& FIn;
  char* FP;
  char* FEnd;
  char* FKeep;  // where the token in hand begins: kept when more is loaded
  bool FLongNumber = false;  // a number was refused for its length
};

}  // namespace scan_detail

template <typename TInput, typename THandler>
bool ScanJsonEvents(TInput& AInput, THandler& AHandler) {
  scan_detail::TScanner<TInput> scanner(AInput);
  return scanner.Document(AHandler);
}

}  // namespace crn::json
