/*
 * Makes clips by handing ffmpeg argument strings to VideoFixture, and reads numbered pictures back
 * out of decoded video. Two clips with sound that cannot be decoded are made by patching the bytes
 * of a fixture and renaming the result into place. A clip built from another one gets an empty
 * path when that other path is empty. The counted clips draw the frame number as black and white
 * columns; both PictureNumber overloads undo that drawing, PicturesFromTheStart collects the
 * numbers with their times, and OnScreenAt looks one up in that list.
 */
#include "tests/playback/PlaybackFixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "media/MediaTime.h"
#include "playback/CRNPlaybackReader.h"
#include "tests/common/Fixtures.h"

namespace crn::test {
namespace fs = std::filesystem;

namespace {
const std::string kPicture2s = "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 ";
// ffmpeg applies output options to the file named after them, so this goes behind the inputs. At
// 25 fps, -g 25 gives a key frame at least once a second.
const std::string kVideoCodec = "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p ";
}  // namespace

fs::path AvClip2s() {
  return VideoFixture("pb-av-2s.mp4", kPicture2s + "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 " +
                                          kVideoCodec + "-c:a aac -ac 2");
}

fs::path AvClip30s() {
  return VideoFixture("pb-av-30s.mp4", "-f lavfi -i testsrc=size=64x48:rate=25:duration=30 "
                                       "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=30 " +
                                           kVideoCodec + "-c:a aac -ac 2");
}

fs::path VideoOnly2s() { return VideoFixture("pb-video-2s.mp4", kPicture2s + kVideoCodec); }

fs::path ShortAudio2s() {
  return VideoFixture("pb-short-audio-2s.mp4",
                      kPicture2s + "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 " + kVideoCodec +
                          "-c:a aac -ac 2");
}

fs::path OffsetMp4() {
  return VideoFixture("pb-offset.mp4", "-f lavfi -i testsrc=size=64x48:rate=25:duration=10 " + kVideoCodec +
                                           "-output_ts_offset 1.5");
}

fs::path OffsetMkv() {
  return VideoFixture("pb-offset.mkv",
                      "-f lavfi -i testsrc=size=64x48:rate=25:duration=10 -c:v mpeg4 -output_ts_offset 1.5");
}

fs::path TwoTracksMkv() {
  return VideoFixture("pb-two-tracks.mkv",
                      "-f lavfi -i testsrc=size=64x48:rate=25:duration=1 "
                      "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 "
                      "-f lavfi -i sine=frequency=660:sample_rate=44100:duration=1 "
                      "-map 0:v -map 1:a -map 2:a -c:v mpeg4 -c:a:0 aac -ac:a:0 2 -c:a:1 flac -ac:a:1 6 "
                      "-metadata:s:a:0 language=eng -metadata:s:a:0 title=Director -metadata:s:a:1 language=ger "
                      "-disposition:a:0 0 -disposition:a:1 default");
}

fs::path TwoProgramsTs() {
  return VideoFixture("pb-two-programs.ts",
                      "-f lavfi -i testsrc=size=64x48:rate=25:duration=1 "
                      "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 "
                      "-f lavfi -i sine=frequency=660:sample_rate=48000:duration=1 "
                      "-map 0:v -map 1:a -map 2:a -c:v mpeg2video -c:a mp2 "
                      "-program title=Main:st=0:st=1 -program title=Other:st=2");
}

fs::path UndecodableAudioMov() {
  fs::path target = FixtureDir() / "pb-undecodable-audio.mov";
  if (fs::exists(target)) return target;
  // PCM in MOV, its sample entry then renamed to SMV, a codec FFmpeg can
  // demultiplex but not decode.
  fs::path pcm = VideoFixture("pb-pcm-audio.mov",
                              "-f lavfi -i testsrc=size=64x48:rate=25:duration=1 -f lavfi -i sine=duration=1 "
                              "-map 0:v -map 1:a -c:v mpeg4 -c:a pcm_s16le");
  if (pcm.empty()) return {};
  std::ifstream in(pcm, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // sowt is the sample entry code of little-endian 16-bit PCM. The new code also has four bytes,
  // so box sizes and offsets in the file stay right.
  const size_t at = bytes.find("sowt");
  if (at == std::string::npos) return {};
  bytes.replace(at, 4, "ssmv");
  fs::path temp = target;
  // The pid keeps test processes running side by side off the same temporary file. The stream
  // below closes at the end of its statement, so the rename puts a finished clip in place.
  temp += ".part-" + std::to_string(::getpid());
  std::ofstream(temp, std::ios::binary) << bytes;
  fs::rename(temp, target);
  return target;
}

fs::path CorruptAudioTs() {
  fs::path target = FixtureDir() / "pb-corrupt-audio.ts";
  if (fs::exists(target)) return target;
  fs::path clean = VideoFixture("pb-clean-audio.ts", kPicture2s +
                                                         "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 "
                                                         "-c:v mpeg2video -c:a mp2");
  if (clean.empty()) return {};
  std::ifstream in(clean, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Transport packets of the sound (PID 0x101) that do not start a PES
  // packet get their payload overwritten.
  for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    // The PID is 13 bits: the low five of byte 1, then byte 2. Bytes 0x41 0x01 give 0x101 with the
    // unit start bit 0x40 set, so that packet is kept; 0x01 0x01 gives the same PID without it and
    // is overwritten.
    const int pid = ((byte(1) & 0x1F) << 8) | byte(2);
    const bool unitStart = (byte(1) & 0x40) != 0;
    if (pid != 0x101 || unitStart) continue;
    size_t payload = 4;
    // Control value 3 means an adaptation field stands before the payload. Its length byte does
    // not count itself: a length of 7 gives 4 + 1 + 7 = 12.
    if (((byte(3) >> 4) & 3) == 3) payload += 1 + byte(4);
    for (size_t i = payload; i < 188; ++i) bytes[at + i] = 0x5A;
  }
  fs::path temp = target;
  temp += ".part-" + std::to_string(::getpid());
  std::ofstream(temp, std::ios::binary) << bytes;
  fs::rename(temp, target);
  return target;
}

fs::path AudioOnlyM4a() { return VideoFixture("pb-audio-only.m4a", "-f lavfi -i sine=duration=1 -c:a aac"); }

fs::path Long1080p60s() {
  return VideoFixture("pb-1080p-60s.mp4",
                      "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=60 "
                      "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 "
                      "-c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p -c:a aac -ac 2");
}

namespace {
// A column shows its bit of frame number N as luma 235 or 16: frame 5 is binary 101, so columns 0
// and 2 are white and 1 is black. The fixed group of 128 with scene cuts off puts key frames on
// pictures 0, 128 and 256, 128 x 40 = 5120 ms apart.
std::string Counted(int ASeconds) {
  const std::string d = std::to_string(ASeconds);
  return "-f lavfi -i \"color=c=black:s=160x16:r=25:d=" + d +
         ",format=gray,geq=lum='if(mod(floor(N/pow(2,floor(X/16))),2),235,16)',format=yuv420p\" "
         "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + d +
         " -c:v libx264 -preset veryfast -bf 2 -b_strategy 0 -g 128 -keyint_min 128 -sc_threshold 0 -c:a aac -ac 2 "
         "-f mpegts -pes_payload_size 0 ";
}
constexpr int kCountedBits = 10;
// Ten columns fill the 160 pixels of width, and ten bits count to 1023, beyond the 500 pictures of
// the 20 s clip.
constexpr int kCountedColumn = 16;
}  // namespace

fs::path CountedTsLateClock() { return VideoFixture("pb-counted-3600.ts", Counted(12) + "-output_ts_offset 3600"); }

fs::path CountedTs() { return VideoFixture("pb-counted.ts", Counted(12)); }

fs::path CountedMp4() {
  const fs::path ts = CountedTsLateClock();
  if (ts.empty()) return {};
  return VideoFixture("pb-counted.mp4", "-i '" + ts.string() + "' -c copy -f mp4");
}

fs::path CountedCutTs() {
  const fs::path capture = VideoFixture("pb-counted-20s-3600.ts", Counted(20) + "-output_ts_offset 3600");
  if (capture.empty()) return {};
  // 8 s is picture 200, between the key frames 128 and 256; a stream copy has to begin on a key
  // frame.
  return VideoFixture("pb-counted-cut.ts", "-ss 8 -i '" + capture.string() + "' -c copy -f mpegts");
}

int PictureNumber(const AVFrame* AFrame) {
  if (AFrame == nullptr || AFrame->width < kCountedBits * kCountedColumn || AFrame->height < 1) return -1;
  const uint8_t* row = AFrame->data[0] + (AFrame->height / 2) * AFrame->linesize[0];
  int number = 0;
  // Samples the middle of the column, bit 3 at pixel 56, with a threshold about halfway between 16
  // and 235, so coding noise at the column borders does not flip a bit.
  for (int bit = 0; bit < kCountedBits; ++bit)
    if (row[bit * kCountedColumn + kCountedColumn / 2] > 128) number |= 1 << bit;
  return number;
}

int PictureNumber(const uint8_t* ABgra, int32_t APitch, int32_t AHeight) {
  if (ABgra == nullptr || APitch < kCountedBits * kCountedColumn * 4 || AHeight < 1) return -1;
  const uint8_t* row = ABgra + (AHeight / 2) * APitch;
  int number = 0;
  for (int bit = 0; bit < kCountedBits; ++bit)
    if (row[(bit * kCountedColumn + kCountedColumn / 2) * 4] > 128) number |= 1 << bit;
  return number;
}

std::vector<Picture> PicturesFromTheStart(const fs::path& AFile) {
  TCRNPlaybackReader reader;
  EXPECT_TRUE(reader.OpenFile(AFile)) << AFile;
  // With the sound off, ReadFrame is left with pictures, so isAudio is not looked at below.
  reader.DisableAudio("");
  std::vector<Picture> pictures;
  AVFrame* frame = nullptr;
  bool isAudio = false;
  double pts = 0;
  while (reader.ReadFrame(frame, isAudio, pts)) pictures.push_back({crn::av::SecondsToMs(pts), PictureNumber(frame)});
  return pictures;
}

Picture OnScreenAt(const std::vector<Picture>& APictures, int64_t AMs) {
  Picture shown = APictures.empty() ? Picture{0, -1} : APictures.front();
  for (const Picture& p : APictures) {
    // Relies on ascending times. With pictures at 0, 40 and 80 ms, 79 gives the one at 40 and 80
    // the one at 80; an empty list gives number -1.
    if (p.ms > AMs) break;
    shown = p;
  }
  return shown;
}

}  // namespace crn::test
