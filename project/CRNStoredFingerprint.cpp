#include "project/CRNStoredFingerprint.h"

#include <algorithm>
#include <array>

namespace {

// The form byte: the text as it is (it holds a byte that packing uses), or
// packed.
constexpr char kPlain = 'T';
constexpr char kPacked = 'P';

// The keys as the fingerprint's writer puts them, in the order of their
// bytes (1 to 30). A packed text holds no byte below a space otherwise, so
// each stands for its piece alone.
constexpr std::array<std::string_view, 17> kPieces = {
    "{\"version\":1,\"sourceFileName\":\"",
    "\",\"fileSize\":",
    ",\"modifiedUtc\":\"",
    "\",\"durationMs\":",
    ",\"width\":",
    ",\"height\":",
    ",\"frameRate\":",
    ",\"codecName\":\"",
    "\",\"gridWidth\":16,\"gridHeight\":9,\"frames\":[",
    "{\"targetTimeMs\":",
    ",\"actualTimeMs\":",
    ",\"meanLuma\":",
    ",\"edgeScore\":",
    ",\"hash\":\"",
    "\",\"cellsHex\":\"",
    "\"},",
    "\"}]}",
};
// Then a count of bytes (1 to 255), and that many bytes, each two upper-case
// hexadecimal digits of the text.
constexpr char kHexRun = 31;
constexpr size_t kShortestHexRun = 8;  // digits; shorter runs stay as they are

bool IsUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
int DigitValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }
constexpr char kDigits[] = "0123456789ABCDEF";

}  // namespace

void TCRNStoredFingerprint::Assign(std::string_view AText) {
  FPacked.clear();
  if (AText.empty()) return;
  for (const char c : AText)
    if (static_cast<unsigned char>(c) < ' ') {
      FPacked.reserve(AText.size() + 1);
      FPacked += kPlain;
      FPacked += AText;
      return;
    }
  std::string packed;
  packed.reserve(AText.size() / 2 + 16);
  packed += kPacked;
  size_t i = 0;
  while (i < AText.size()) {
    const char c = AText[i];
    if (c == '{' || c == '"' || c == ',') {
      bool matched = false;
      for (size_t k = 0; k < kPieces.size(); ++k)
        if (AText.substr(i, kPieces[k].size()) == kPieces[k]) {
          packed += static_cast<char>(k + 1);
          i += kPieces[k].size();
          matched = true;
          break;
        }
      if (matched) continue;
    }
    size_t run = 0;
    while (i + run < AText.size() && IsUpperHexDigit(AText[i + run])) ++run;
    run -= run % 2;
    if (run >= kShortestHexRun) {
      while (run > 0) {
        const size_t bytes = std::min<size_t>(run / 2, 255);
        packed += kHexRun;
        packed += static_cast<char>(bytes);
        for (size_t b = 0; b < bytes; ++b, i += 2)
          packed += static_cast<char>(DigitValue(AText[i]) << 4 | DigitValue(AText[i + 1]));
        run -= bytes * 2;
      }
      continue;
    }
    // A run too short to pack is copied whole, so no part of it starts one.
    const size_t copy = std::max<size_t>(run, 1);
    packed.append(AText.substr(i, copy));
    i += copy;
  }
  packed.shrink_to_fit();
  FPacked = std::move(packed);
}

std::string TCRNStoredFingerprint::Text() const {
  if (FPacked.empty()) return {};
  if (FPacked.front() == kPlain) return FPacked.substr(1);
  std::string text;
  text.reserve(FPacked.size() * 2);
  for (size_t i = 1; i < FPacked.size(); ++i) {
    const auto c = static_cast<unsigned char>(FPacked[i]);
    if (c == static_cast<unsigned char>(kHexRun) && i + 1 < FPacked.size()) {
      const size_t bytes = static_cast<unsigned char>(FPacked[i + 1]);
      i += 2;
      for (size_t b = 0; b < bytes && i < FPacked.size(); ++b, ++i) {
        const auto v = static_cast<unsigned char>(FPacked[i]);
        text += kDigits[v >> 4];
        text += kDigits[v & 15];
      }
      --i;
    } else if (c >= 1 && c <= kPieces.size()) {
      text += kPieces[c - 1];
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}
