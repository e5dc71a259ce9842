#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/Json.h"
#include "project/CRNProjectModel.h"
#include "project/CRNSavedState.h"
#include "project/CRNStoredFingerprint.h"
#include "project/CRNVideoFingerprint.h"

namespace {

// A fingerprint as the camera check writes it: three frames of 144 cells.
std::string WrittenFingerprint(const std::string& ASource) {
  TCRNVideoFingerprint fingerprint;
  fingerprint.SourceFileName = ASource;
  fingerprint.FileSize = 69109;
  fingerprint.ModifiedUtc = "2026-12-15T13:51:26.184Z";
  fingerprint.DurationMs = 2000;
  fingerprint.Width = 320;
  fingerprint.Height = 240;
  fingerprint.FrameRate = 25;
  fingerprint.CodecName = "h264";
  for (int f = 0; f < 3; ++f) {
    TCRNVideoFingerprintFrame frame;
    frame.TargetTimeMs = 500 * (f + 1);
    frame.ActualTimeMs = 480 * (f + 1);
    frame.MeanLuma = 123.651042578126 + f;
    frame.EdgeScore = 23.1444866920152 - f;
    for (int c = 0; c < kFingerprintGridWidth * kFingerprintGridHeight; ++c)
      frame.Cells.push_back(static_cast<uint8_t>((c * 37 + f * 11) % 256));
    frame.HashHex = LumaGridHash(frame.Cells);
    fingerprint.Frames.push_back(frame);
  }
  return VideoFingerprintToJson(fingerprint);
}

// An entry's "fingerprintJson" as written after reading AText from an index.
std::string WrittenBack(const std::string& AText) {
  crn::json::Writer in;
  in.StartObject();
  in.Member("fileId", "0000ABCD");
  in.Member("sourceFileName", "/videos/a.mp4");
  in.Member("fingerprintJson", AText);
  in.EndObject();
  const std::optional<crn::json::Value> document = crn::json::Parse(in.Text());
  EXPECT_TRUE(document.has_value());
  TCRNProjectFile file;
  file.LoadFromJson(&*document);
  crn::json::Writer out;
  file.ToJson(out);
  const std::optional<crn::json::Value> written = crn::json::Parse(out.Text());
  EXPECT_TRUE(written.has_value());
  const crn::json::Value* member = written ? written->Find("fingerprintJson") : nullptr;
  EXPECT_NE(member, nullptr);
  return member ? member->text : std::string();
}

}  // namespace

// Whatever text an index holds under the key, an entry gives back the same
// bytes: a current fingerprint, one an older version wrote in another form,
// and text that is no fingerprint at all.
TEST(StoredFingerprint, EveryTextComesBackAsItWas) {
  const std::string written = WrittenFingerprint("/videos/cam-00001.mp4");
  std::string lowerHex = written;
  for (size_t at = lowerHex.find("cellsHex"); at < lowerHex.size(); ++at)
    if (lowerHex[at] >= 'A' && lowerHex[at] <= 'F') lowerHex[at] = static_cast<char>(lowerHex[at] - 'A' + 'a');
  const struct {
    const char* Name;
    std::string Text;
  } cases[] = {
      {"empty", ""},
      {"as written now", written},
      {"hexadecimal in lower case", lowerHex},
      {"keys in another order", R"({"frames":[],"version":1,"gridHeight":9,"gridWidth":16})"},
      {"spaces and line breaks", "{\n  \"version\": 1,\n\t\"frames\": [ ]\n}"},
      {"broken", "{broken"},
      {"the pieces alone", "\"},\"}]}{\"targetTimeMs\":,\"hash\":\""},
      {"hexadecimal runs of every length", "A AB ABC ABCD ABCDEFA ABCDEF01 ABCDEF012 " + std::string(1001, 'F')},
      {"a number that is all digits", R"({"fileSize":12345678901234567})"},
      {"bytes of other scripts", "{\"sourceFileName\":\"/k\xC3\xA4mera/\xE5\xBD\xB1.mp4\"}"},
      {"a byte below a space", std::string("{\"a\":\"\x01\x1F\"}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TCRNStoredFingerprint stored(c.Text);
    EXPECT_EQ(stored.Text(), c.Text);
    EXPECT_EQ(stored.empty(), c.Text.empty());
    EXPECT_EQ(WrittenBack(c.Text), c.Text);
  }
}

// The saved state tells entries apart by a digest of what they hold: two
// fingerprints that differ in one byte are two, the same text one.
TEST(StoredFingerprint, DifferentTextsStayDifferent) {
  const std::string written = WrittenFingerprint("/videos/cam-00001.mp4");
  std::string oneCell = written;
  const size_t cell = oneCell.find("cellsHex\":\"") + 20;
  oneCell[cell] = oneCell[cell] == '0' ? '1' : '0';
  const std::vector<std::string> texts = {
      written, oneCell, WrittenFingerprint("/videos/cam-00002.mp4"), written + " ", "AB", "ab", "ABAB", "\x1F\x01",
  };
  for (size_t i = 0; i < texts.size(); ++i)
    for (size_t j = 0; j < texts.size(); ++j) {
      const TCRNStoredFingerprint a(texts[i]);
      const TCRNStoredFingerprint b(texts[j]);
      EXPECT_EQ(a == b, i == j) << i << " " << j;
      TCRNProjectFile first;
      TCRNProjectFile second = first;
      first.FingerprintJson = texts[i];
      second.FingerprintJson = texts[j];
      EXPECT_EQ(crn::StoredFieldsDigest(first) == crn::StoredFieldsDigest(second), i == j) << i << " " << j;
    }
}
