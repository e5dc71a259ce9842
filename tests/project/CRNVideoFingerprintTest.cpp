/*
 * Checks the video fingerprint from its smallest parts up to whole clips. Sample times, hex texts,
 * the 16 x 9 brightness grid and its hash are tried on hand-made values first, then the comparison
 * of two fingerprints and the lenient JSON reader, and last the building of fingerprints from
 * generated clips. A clip passes through the same chain: sample times pick the targets, a frame
 * near each target is decoded and scaled into a grid, the grid is hashed, and the record goes to
 * JSON and back. Expected values are exact, so a changed rounding, threshold, key order or message
 * text shows up here.
 */
#include "project/CRNVideoFingerprint.h"

#include <gtest/gtest.h>

#include <fstream>

#include "motion/VideoReader.h"
#include "platform/Json.h"
#include "project/CRNProjectIds.h"
#include "ai/ImagePreprocessor.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;
using namespace crn;

namespace {

// The colour arguments come in the order blue, green, red, while FillRect is given red, green,
// blue. A call such as SolidBitmap(32, 18, 10, 20, 30) therefore means red 30, and swapping the
// order would change the expected luma.
std::unique_ptr<TCRNBitmap> SolidBitmap(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  auto bmp = std::make_unique<TCRNBitmap>(w, h, pf24bit);
  bmp->FillRect(0, 0, w, h, r, g, b);
  return bmp;
}

// Sets only the name, size and frame rate; duration, codec and frames stay at their defaults, so a
// case using it alone has no frames to compare.
TCRNVideoFingerprint Metadata(const char* name, int w, int h, double rate) {
  TCRNVideoFingerprint f;
  f.SourceFileName = name;
  f.Width = w;
  f.Height = h;
  f.FrameRate = rate;
  return f;
}

// Leaves Cells empty, so the camera check cases that match show that the comparison works from the
// hash text alone.
TCRNVideoFingerprintFrame FrameWithHash(const std::string& hash) {
  TCRNVideoFingerprintFrame f;
  f.HashHex = hash;
  return f;
}

// A 144-bit hash whose first `ones` bits are set.
std::string HashWithOnes(int ones) {
  // 18 bytes hold one bit for each of the 16 x 9 = 144 cells. A count above 144 would index past
  // the end of the vector.
  std::vector<uint8_t> bytes(18, 0);
  // Bits fill each byte from the top, as LumaGridHash packs them: i = 0 sets 0x80 in byte 0, i = 9
  // sets 0x40 in byte 1. 61 ones give seven bytes FF, then F8, then zeros.
  for (int i = 0; i < ones; ++i) bytes[i / 8] |= static_cast<uint8_t>(1u << (7 - i % 8));
  return BytesToHexText(bytes);
}

}  // namespace

TEST(VideoFingerprint, SampleTimes) {
  struct Case {
    int64_t duration;
    std::vector<int64_t> times;
  };
  // Below 5 s the targets lie at 25, 50 and 75 percent, from 5 s at 10, 50 and 90, and from 12 s
  // at 5, 25, 50, 75 and 95. The two shorter groups drop fractions: 4999 / 4 = 1249.75 gives 1249.
  // A target too close to the last one kept is left out, so 800 loses 400 but keeps 600, while
  // 1000 keeps all three because a gap of exactly 250 ms is enough.
  const Case cases[] = {
      {0, {0}},
      {-40, {0}},
      {1, {0}},
      {300, {75}},  // 150 and 225 are within 250 ms of 75
      {800, {200, 600}},
      {1000, {250, 500, 750}},
      {4999, {1249, 2499, 3749}},
      {5000, {500, 2500, 4500}},
      {11999, {1199, 5999, 10799}},
      {12000, {600, 3000, 6000, 9000, 11400}},
      {12010, {600, 3002, 6005, 9008, 11410}},  // 600.5 rounds to even, 9007.5 too
      {20000, {1000, 5000, 10000, 15000, 19000}},
  };
  for (const Case& c : cases) EXPECT_EQ(FingerprintSampleTimes(c.duration), c.times) << c.duration;
}

TEST(VideoFingerprint, HexTexts) {
  EXPECT_EQ(BytesToHexText({0x00, 0xAB, 0x7F}), "00AB7F");
  EXPECT_EQ(HexTextToBytes("00ab7F"), (std::vector<uint8_t>{0x00, 0xAB, 0x7F}));
  // Bad text and empty text both give an empty vector, so a caller cannot tell them apart by the
  // result. "0x12" has an even length but fails on the x: no prefix is accepted.
  for (const char* bad : {"", "ABC", "0G", "  ", "0x12"}) EXPECT_TRUE(HexTextToBytes(bad).empty()) << bad;
}

TEST(VideoFingerprint, GridOfAUniformFrame) {
  // 64 x 36 pixels put a block of 4 x 4 into each cell.
  auto grey = SolidBitmap(64, 36, 128, 128, 128);
  TCRNVideoFingerprintFrame f = FingerprintFrameFromBitmap(grey.get(), 500, 480);
  EXPECT_EQ(f.TargetTimeMs, 500);
  EXPECT_EQ(f.ActualTimeMs, 480);
  ASSERT_EQ(f.Cells.size(), 144u);
  for (uint8_t c : f.Cells) EXPECT_EQ(c, 128);
  EXPECT_NEAR(f.MeanLuma, 128.0, 1e-9);
  EXPECT_EQ(f.EdgeScore, 0.0);
  // Each cell equals the mean here, and a cell that reaches the mean sets its bit, so a flat
  // picture gives 144 ones, which is 36 digits F.
  EXPECT_EQ(f.HashHex, std::string(36, 'F'));

  // Luma weights of the red, green and blue bytes: 0.299*30 + 0.587*20 + 0.114*10 = 21.85.
  auto tinted = SolidBitmap(32, 18, 10, 20, 30);
  // The cell is rounded to 22 while the mean stays at 21.85, so the mean must be taken before the
  // cells are rounded to bytes.
  f = FingerprintFrameFromBitmap(tinted.get(), 0, 0);
  EXPECT_EQ(f.Cells[0], 22);
  EXPECT_NEAR(f.MeanLuma, 21.85, 1e-9);

  // A missing or empty bitmap is no error: the frame comes back without cells or hash, but still
  // carries the times it was given.
  EXPECT_TRUE(FingerprintFrameFromBitmap(nullptr, 1, 2).Cells.empty());
  TCRNBitmap empty;
  TCRNVideoFingerprintFrame none = FingerprintFrameFromBitmap(&empty, 1, 2);
  EXPECT_TRUE(none.Cells.empty() && none.HashHex.empty());
  EXPECT_EQ(none.TargetTimeMs, 1);
}

TEST(VideoFingerprint, GridCellsPixelsEdgesAndHash) {
  // 16 x 9 pixels: one pixel per cell; a bright right half.
  auto bmp = SolidBitmap(16, 9, 0, 0, 0);
  bmp->FillRect(8, 0, 16, 9, 200, 200, 200);
  TCRNVideoFingerprintFrame f = FingerprintFrameFromBitmap(bmp.get(), 0, 0);
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < 16; ++c) ASSERT_EQ(f.Cells[r * 16 + c], c < 8 ? 0 : 200);
  // The 263 pairs are 9 x 15 = 135 side by side plus 16 x 8 = 128 one above the other. Only the
  // pair between columns 7 and 8 differs, by 200 in each of 9 rows, so the score is 1800 / 263,
  // about 6.84.
  EXPECT_NEAR(f.EdgeScore, 9 * 200.0 / 263.0, 1e-9);  // one step per row out of 263 neighbour pairs
  // The mean is 100, so the left half gives zeros and the right half ones. Cells go row by row,
  // two bytes a row, hence 00FF nine times.
  EXPECT_EQ(f.HashHex, "00FF00FF00FF00FF00FF00FF00FF00FF00FF");

  // 8 pixels wide: odd grid columns get no pixel and stay 0.
  auto narrow = SolidBitmap(8, 9, 100, 100, 100);
  // Pixel x falls into column x * 16 / 8, which is 0, 2, 4 and so on up to 14.
  f = FingerprintFrameFromBitmap(narrow.get(), 0, 0);
  for (int c = 0; c < 16; ++c) EXPECT_EQ(f.Cells[c], c % 2 == 0 ? 100 : 0) << c;
}

TEST(VideoFingerprint, LumaGridHashPacksMostSignificantBitFirst) {
  EXPECT_EQ(LumaGridHash({}), "");
  // Only cells 0 and 9 reach the mean, giving the bits 10000000 01. The second byte is filled up
  // with zeros on the right, which makes 80 40.
  EXPECT_EQ(LumaGridHash({9, 0, 0, 0, 0, 0, 0, 0, 0, 9}), "8040");  // mean 1.8
  // Three equal cells set three bits, 111, and the five unused low bits stay 0: 0xE0.
  EXPECT_EQ(LumaGridHash({5, 5, 5}), "E0");
}

TEST(VideoFingerprint, HammingRatioAndSizeTolerance) {
  EXPECT_EQ(HashHammingRatio("FF00", "FF00"), 0.0);
  EXPECT_EQ(HashHammingRatio("FF00", "00FF"), 1.0);
  // A hash that is missing counts as wholly different, so a frame without one can never pass for a
  // match.
  EXPECT_EQ(HashHammingRatio("", "FF"), 1.0);
  EXPECT_EQ(HashHammingRatio("F", "F"), 1.0);  // odd length reads as no hash
  EXPECT_EQ(HashHammingRatio("FF", "FF00"), 0.5);  // the extra byte counts as 8 differing bits

  struct Case {
    int a, b;
    bool within;
  };
  // The cases fit an allowance of 1 percent, but at least 2 pixels. For 1920 that is 19.2, so a
  // difference of 19 passes and 20 does not; for 100 the floor of 2 applies, so 102 passes and 103
  // does not; for 250 it is 2.5, so 3 is too much.
  for (const Case& c : {Case{1920, 1901, true}, Case{1920, 1900, false}, Case{100, 103, false},
                        Case{100, 102, true}, Case{1080, 1070, true}, Case{0, 2, true}, Case{250, 247, false}})
    EXPECT_EQ(SizeWithinTolerance(c.a, c.b), c.within) << c.a << " " << c.b;
}

TEST(VideoFingerprint, CameraCheckMessages) {
  const std::string hash = HashWithOnes(72);
  // The fingerprint is taken by value and returned, so calls can be nested to append frames with
  // different hashes, as the case with 60 and 61 ones does.
  auto withFrames = [&](TCRNVideoFingerprint f, int n, const std::string& h) {
    for (int i = 0; i < n; ++i) f.Frames.push_back(FrameWithHash(h));
    return f;
  };
  struct Case {
    TCRNVideoFingerprint reference, candidate;
    bool warning;
    std::string message;
  };
  // The count in the message is of candidate frames: two reference frames against three candidates
  // read 3/3. One matching frame is enough. A zero width makes the metadata incomplete, whereas a
  // zero frame rate only skips the fps comparison. Problems are joined by "; " and replace the
  // match count, and the reference is named without its folder.
  const Case cases[] = {
      {withFrames(Metadata("/v/ref.mp4", 1920, 1080, 25), 2, hash),
       withFrames(Metadata("/w/new.mp4", 1920, 1080, 25), 3, hash), false,
       "Compatible with ref.mp4: metadata OK, visual matches 3/3"},
      {withFrames(Metadata("/v/ref.mp4", 1920, 1080, 25), 1, hash),
       withFrames(Metadata("/w/new.mp4", 1440, 1080, 25), 1, hash), true,
       "Check against ref.mp4: resolution differs: reference 1920x1080, candidate 1440x1080; aspect ratio "
       "differs: reference 1.7778, candidate 1.3333"},
      {withFrames(Metadata("/v/ref.mp4", 640, 360, 25), 1, hash),
       withFrames(Metadata("new.mp4", 640, 360, 30), 1, hash), false,
       "Compatible with ref.mp4: metadata OK, visual matches 1/1"},
      {withFrames(Metadata("/v/ref.mp4", 640, 360, 25), 1, hash),
       withFrames(Metadata("new.mp4", 640, 360, 50), 1, hash), true,
       "Check against ref.mp4: fps differs: reference 25.00, candidate 50.00"},
      {withFrames(Metadata("/v/ref.mp4", 640, 360, 0), 1, hash),
       withFrames(Metadata("new.mp4", 640, 360, 50), 1, hash), false,
       "Compatible with ref.mp4: metadata OK, visual matches 1/1"},
      {Metadata("/v/ref.mp4", 640, 360, 25), withFrames(Metadata("new.mp4", 640, 360, 25), 2, hash), true,
       "Check against ref.mp4: visual fingerprints are incomplete"},
      {withFrames(Metadata("/v/ref.mp4", 0, 360, 25), 1, hash),
       withFrames(Metadata("new.mp4", 640, 360, 25), 1, hash), true,
       "Check against ref.mp4: metadata is incomplete"},
      // 60 of 144 bits apart still matches, 61 does not.
      {withFrames(Metadata("/v/ref.mp4", 640, 360, 25), 1, HashWithOnes(0)),
       withFrames(withFrames(Metadata("new.mp4", 640, 360, 25), 1, HashWithOnes(60)), 1, HashWithOnes(61)), false,
       "Compatible with ref.mp4: metadata OK, visual matches 1/2"},
      {withFrames(Metadata("/v/ref.mp4", 640, 360, 25), 1, HashWithOnes(0)),
       withFrames(Metadata("new.mp4", 640, 360, 25), 1, HashWithOnes(61)), true,
       "Check against ref.mp4: visual fingerprints did not find a close frame"},
      {Metadata("/v/ref.mp4", 0, 0, 0), Metadata("new.mp4", 0, 0, 0), true,
       "Check against ref.mp4: metadata is incomplete; visual fingerprints are incomplete"},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so a check that forgot to set it would fail.
    bool warning = !c.warning;
    std::string message;
    // The return value is true for mismatches too; the verdict is in the warning flag and the
    // message.
    EXPECT_TRUE(CheckVideoFingerprintCompatibility(c.reference, c.candidate, warning, message));
    EXPECT_EQ(warning, c.warning) << c.message;
    EXPECT_EQ(message, c.message);
  }
}

TEST(VideoFingerprint, JsonReadingIsLenient) {
  TCRNVideoFingerprint f;
  std::string message = "old";
  EXPECT_FALSE(VideoFingerprintFromJson(" \n ", f, message));
  EXPECT_EQ(message, "Fingerprint JSON is empty.");
  // In turn: a root that is no object, an object left open, a bare string, and text after a
  // complete object.
  for (const char* bad : {"[1]", "{", "\"x\"", "{} x"}) {
    EXPECT_FALSE(VideoFingerprintFromJson(bad, f, message)) << bad;
    EXPECT_EQ(message, "Invalid fingerprint JSON.");
  }
  // Numbers in quotes are read as numbers and a number is taken as text for the codec, but a
  // fraction where a whole number belongs gives 0, not 360. The 3 among the frames still takes a
  // place as an empty frame, so the later frame keeps index 2.
  const std::string text =
      R"({"width":"640","height":360.5,"frameRate":29.97,"fileSize":"12","durationMs":-1,"codecName":5,)"
      R"("frames":[{"targetTimeMs":100,"hash":"AB","cellsHex":"ABC","meanLuma":"7.5"},3,{"cellsHex":"0a0B"}]})";
  ASSERT_TRUE(VideoFingerprintFromJson(text, f, message));
  EXPECT_EQ(message, "");
  EXPECT_EQ(f.Width, 640);
  EXPECT_EQ(f.Height, 0);
  EXPECT_EQ(f.FrameRate, 29.97);
  EXPECT_EQ(f.FileSize, 12);
  EXPECT_EQ(f.DurationMs, -1);
  EXPECT_EQ(f.CodecName, "5");
  ASSERT_EQ(f.Frames.size(), 3u);
  EXPECT_EQ(f.Frames[0].TargetTimeMs, 100);
  EXPECT_EQ(f.Frames[0].HashHex, "AB");
  EXPECT_TRUE(f.Frames[0].Cells.empty()) << "odd-length cells give no cells";
  EXPECT_EQ(f.Frames[0].MeanLuma, 7.5);
  EXPECT_TRUE(f.Frames[1].HashHex.empty() && f.Frames[1].Cells.empty());
  EXPECT_EQ(f.Frames[2].Cells, (std::vector<uint8_t>{0x0A, 0x0B}));
}

TEST(VideoFingerprint, BuildFromAGeneratedClipAndRoundTripThroughJson) {
  const fs::path clip = test::TestsrcClip("320x180", 6);
  ASSERT_FALSE(clip.empty());
  TCRNVideoFingerprint f;
  std::string message = "old";
  ASSERT_TRUE(BuildVideoFingerprint(clip.string(), f, message));
  EXPECT_EQ(message, "");
  EXPECT_EQ(f.SourceFileName, clip.string());
  EXPECT_EQ(f.FileSize, static_cast<int64_t>(fs::file_size(clip)));
  EXPECT_EQ(f.ModifiedUtc, FileTimeUtcText(clip));
  EXPECT_EQ(f.Width, 320);
  EXPECT_EQ(f.Height, 180);
  EXPECT_EQ(f.FrameRate, 25.0);
  EXPECT_EQ(f.DurationMs, 6000);
  EXPECT_EQ(f.CodecName, "codec_id_27");
  ASSERT_EQ(f.Frames.size(), 3u);
  // 6000 ms lies in the range from 5 s to below 12 s, so the targets are 10, 50 and 90 percent of
  // it.
  const int64_t targets[] = {600, 3000, 5400};
  for (size_t i = 0; i < 3; ++i) {
    const TCRNVideoFingerprintFrame& fr = f.Frames[i];
    EXPECT_EQ(fr.TargetTimeMs, targets[i]);
    EXPECT_GE(fr.ActualTimeMs, targets[i] - 120);
    EXPECT_LE(fr.ActualTimeMs, targets[i]);  // at 25 fps the first frame in reach is at most 40 ms early
    EXPECT_EQ(fr.Cells.size(), 144u);
    EXPECT_EQ(fr.HashHex.size(), 36u);
    EXPECT_GT(fr.EdgeScore, 1.0) << "the test picture has structure";
    // The hash can be made again from the stored cells, so it depends on the rounded bytes and not
    // on finer values lost in the JSON.
    EXPECT_EQ(fr.HashHex, LumaGridHash(fr.Cells));
  }

  const std::string text = VideoFingerprintToJson(f);
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc && doc->IsObject());
  std::vector<std::string> keys;
  for (const auto& m : doc->members) keys.push_back(m.first);
  // The writer's order is compared as a list, so moving, adding or renaming a key fails here even
  // if the reader would still accept the text.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "sourceFileName", "fileSize", "modifiedUtc", "durationMs",
                                            "width", "height", "frameRate", "codecName", "gridWidth", "gridHeight",
                                            "frames"}));
  EXPECT_EQ(text.find("\"version\":1,"), 1u);
  // A whole frame rate keeps its decimal part in the text.
  EXPECT_NE(text.find("\"frameRate\":25.0,"), std::string::npos);
  EXPECT_NE(text.find("\"gridWidth\":16,\"gridHeight\":9,"), std::string::npos);
  std::vector<std::string> frameKeys;
  for (const auto& m : doc->Find("frames")->elements[0].members) frameKeys.push_back(m.first);
  EXPECT_EQ(frameKeys, (std::vector<std::string>{"targetTimeMs", "actualTimeMs", "meanLuma", "edgeScore", "hash",
                                                 "cellsHex"}));
  EXPECT_EQ(doc->Find("frames")->elements[0].GetString("cellsHex").size(), 288u);

  TCRNVideoFingerprint back;
  ASSERT_TRUE(VideoFingerprintFromJson(text, back, message));
  // Writing again what was read must give the same bytes, although the mean itself is compared
  // below only to within a relative 1e-12.
  EXPECT_EQ(VideoFingerprintToJson(back), text);
  ASSERT_EQ(back.Frames.size(), f.Frames.size());
  for (size_t i = 0; i < f.Frames.size(); ++i) {
    EXPECT_EQ(back.Frames[i].Cells, f.Frames[i].Cells);
    EXPECT_NEAR(back.Frames[i].MeanLuma, f.Frames[i].MeanLuma, 1e-12 * f.Frames[i].MeanLuma);
  }
  // The same clip checks as compatible with itself.
  bool warning = true;
  CheckVideoFingerprintCompatibility(f, back, warning, message);
  EXPECT_FALSE(warning) << message;
}

TEST(VideoFingerprint, UniformGreyClipHashesAllOnes) {
  // The clip lasts 2 s, so the quarter points are used. Colour conversion and lossy coding may
  // shift the grey a little, hence the tolerance of 3 on the mean; the hash and edge score depend
  // only on the picture being flat and stay exact.
  const fs::path clip = test::VideoFixture(
      "project-grey-2s.mp4", "-f lavfi -i color=c=0x808080:s=160x90:r=25:d=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
  ASSERT_FALSE(clip.empty());
  TCRNVideoFingerprint f;
  std::string message;
  ASSERT_TRUE(BuildVideoFingerprint(clip.string(), f, message));
  ASSERT_EQ(f.Frames.size(), 3u);  // 500, 1000, 1500
  for (const auto& fr : f.Frames) {
    EXPECT_EQ(fr.HashHex, std::string(36, 'F'));
    EXPECT_EQ(fr.EdgeScore, 0.0);
    EXPECT_NEAR(fr.MeanLuma, 128.0, 3.0);
  }
}

TEST(VideoFingerprint, FailuresAndClipsWithoutFrames) {
  test::ScratchDir dir;
  TCRNVideoFingerprint f;
  std::string message;
  EXPECT_FALSE(BuildVideoFingerprint("", f, message));
  EXPECT_EQ(message, "Video file does not exist.");
  EXPECT_FALSE(BuildVideoFingerprint((dir / "none.mp4").string(), f, message));
  EXPECT_EQ(message, "Video file does not exist.");
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before it is opened as a video.
  std::ofstream(dir / "text.mp4") << "not a video at all";
  EXPECT_FALSE(BuildVideoFingerprint((dir / "text.mp4").string(), f, message));
  EXPECT_EQ(message, "Could not open video file.");
  EXPECT_TRUE(f.SourceFileName.empty()) << "the record is cleared first";

  // The index of the clip survives, its picture data does not: metadata only.
  const fs::path clip = test::VideoFixture(
      "project-faststart-2s.mp4",
      "-f lavfi -i testsrc=size=160x90:rate=25:duration=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
      "-movflags +faststart");
  ASSERT_FALSE(clip.empty());
  std::string bytes;
  {
    std::ifstream in(clip, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  size_t mdat = bytes.find("mdat");
  // Without this stop, npos + 4 would wrap round to 3 and the cut file would hold only three
  // bytes.
  ASSERT_NE(mdat, std::string::npos);
  // With +faststart the index stands before the picture data. Cutting right after the four letters
  // "mdat" keeps the index and the start of the data block but none of its contents.
  std::ofstream(dir / "cut.mp4", std::ios::binary) << bytes.substr(0, mdat + 4);
  // This counts as success although the message is not empty, so callers must go by the return
  // value and not by the text.
  ASSERT_TRUE(BuildVideoFingerprint((dir / "cut.mp4").string(), f, message));
  EXPECT_EQ(message, "Metadata was read, but no fingerprint frames were decoded.");
  EXPECT_EQ(f.Width, 160);
  EXPECT_EQ(f.DurationMs, 2000);
  EXPECT_TRUE(f.Frames.empty());
}

TEST(VideoFingerprint, ReadFrameNearTimeSkipsEarlyFrames) {
  // One key frame every 10 s: the seek always lands on frame 0.
  const fs::path clip = test::VideoFixture(
      "project-testsrc-gop250-6s.mp4",
      "-f lavfi -i testsrc=size=160x90:rate=25:duration=6 -c:v libx264 -preset ultrafast -g 250 -pix_fmt yuv420p");
  ASSERT_FALSE(clip.empty());
  TVideoReader reader;
  ASSERT_TRUE(reader.OpenFile(clip));
  AVFrame* frame = nullptr;
  double seconds = -1;
  // Frames lie 40 ms apart and the earliest one accepted is at 3000 - 120 = 2880 ms, which is
  // exactly frame 72.
  ASSERT_TRUE(ReadFrameNearTime(reader, 3000, frame, seconds));
  EXPECT_NE(frame, nullptr);
  EXPECT_NEAR(seconds, 2.88, 1e-9) << "the first frame no more than 120 ms early";
  // The limit here is 100 - 120, below zero, so frame 0 already qualifies. The target lies before
  // the last one, so the reader must also be able to go back.
  ASSERT_TRUE(ReadFrameNearTime(reader, 100, frame, seconds));
  EXPECT_EQ(seconds, 0.0) << "a target of 100 ms takes the first frame after the seek";
  EXPECT_FALSE(ReadFrameNearTime(reader, 60000, frame, seconds)) << "past the end";
  EXPECT_EQ(frame, nullptr);

  TCRNBitmap bmp(TBitmapRowOrder::TopDown);
  crn::av::SwsContextPtr scaler;
  ASSERT_TRUE(ReadFrameNearTime(reader, 1000, frame, seconds));
  // The scaler starts out empty and is passed by the caller, so that it can be kept between
  // frames.
  ASSERT_TRUE(AVFrameToBitmap(frame, &bmp, scaler, false));
  EXPECT_EQ(bmp.Width(), 160);
  EXPECT_EQ(bmp.Height(), 90);
  EXPECT_FALSE(AVFrameToBitmap(nullptr, &bmp, scaler, false));

  // 19 s into a clip with a single key frame lies more than 400 frames past it.
  const fs::path longGop = test::VideoFixture(
      "project-testsrc-gop1000-20s.mp4",
      "-f lavfi -i testsrc=size=64x36:rate=25:duration=20 -c:v libx264 -preset ultrafast -g 1000 -pix_fmt yuv420p");
  ASSERT_FALSE(longGop.empty());
  TVideoReader far;
  ASSERT_TRUE(far.OpenFile(longGop));
  // The first acceptable frame is at 18880 ms, number 472, and the search gives up before reaching
  // it. The target of 15000 needs only frame 14880 / 40 = 372, and that call also shows that the
  // reader still works after a failed search.
  EXPECT_FALSE(ReadFrameNearTime(far, 19000, frame, seconds));
  ASSERT_TRUE(ReadFrameNearTime(far, 15000, frame, seconds));  // 372 frames in
  EXPECT_NEAR(seconds, 14.88, 1e-9);
}
