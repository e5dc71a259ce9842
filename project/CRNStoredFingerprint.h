#pragma once
// The camera check's fingerprint as an entry keeps it: the JSON text the
// index stores under "fingerprintJson", held packed. Each of ten thousand
// entries keeps one, and as text it is most of what an entry takes: its
// keys repeat in every entry and its grid cells are hexadecimal. Packed, the
// keys are one byte each and every two hexadecimal digits one byte; Text()
// gives back exactly the text that was assigned, whatever it holds (an old
// version's fingerprint, a damaged one).
#include <cstdint>
#include <string>
#include <string_view>

class TCRNStoredFingerprint {
 public:
  TCRNStoredFingerprint() = default;
  TCRNStoredFingerprint(std::string_view AText) { Assign(AText); }  // NOLINT: stands for its text
  TCRNStoredFingerprint& operator=(std::string_view AText) {
    Assign(AText);
    return *this;
  }
  TCRNStoredFingerprint& operator=(const std::string& AText) { return *this = std::string_view(AText); }
  TCRNStoredFingerprint& operator=(const char* AText) { return *this = std::string_view(AText); }

  void Assign(std::string_view AText);
  // The text as assigned, byte for byte.
  std::string Text() const;
  bool empty() const { return FPacked.empty(); }  // NOLINT: as the text's
  void clear() { FPacked.clear(); }               // NOLINT
  // Bytes held; equal texts hold equal bytes and different texts different
  // ones, so a digest of these is one of the text.
  std::string_view Packed() const { return FPacked; }

  bool operator==(const TCRNStoredFingerprint&) const = default;
  bool operator==(std::string_view AText) const { return Text() == AText; }

 private:
  std::string FPacked;  // empty for an empty text; else a form byte, then the form
};
