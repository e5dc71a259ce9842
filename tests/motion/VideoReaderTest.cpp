#include "motion/VideoReader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <random>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media/FFmpegLog.h"
#include "platform/Numbers.h"
#include "tests/common/CapturedFFmpegErrors.h"
#include "tests/common/Fixtures.h"

namespace fs = std::filesystem;
using crn::test::VideoFixture;

namespace {

// 10 s at 25 fps, a key frame every second, B-frames (so a frame-threaded
// decoder holds several frames back at the end).
fs::path GopClip() {
  return VideoFixture("reader-h264-10s-gop25.mp4",
                      "-f lavfi -i testsrc=size=320x240:rate=25:duration=10 -c:v libx264 -preset ultrafast "
                      "-g 25 -keyint_min 25 -sc_threshold 0 -bf 2 -pix_fmt yuv420p");
}

struct ReadAll {
  int frames = 0;
  std::vector<double> times;
};

ReadAll ReadToEnd(TVideoReader& reader) {
  ReadAll all;
  AVFrame* frame = nullptr;
  double t = 0;
  while (reader.ReadFrame(frame, t)) {
    EXPECT_NE(frame, nullptr);
    all.frames++;
    all.times.push_back(t);
  }
  EXPECT_EQ(frame, nullptr);
  return all;
}

void CopyFile(const fs::path& from, const fs::path& to) { fs::copy_file(from, to, fs::copy_options::overwrite_existing); }

}  // namespace

TEST(VideoReader, OpensAndDescribesTheStream) {
  TVideoReader reader;
  EXPECT_EQ(reader.StreamIndex(), -1);
  EXPECT_EQ(reader.DecoderThreadCount(), 2);
  ASSERT_TRUE(reader.OpenFile(GopClip()));
  EXPECT_EQ(reader.StreamIndex(), 0);
  EXPECT_EQ(reader.Width(), 320);
  EXPECT_EQ(reader.Height(), 240);
  EXPECT_EQ(reader.DurationMs(), 10000);
  EXPECT_DOUBLE_EQ(reader.FrameRate(), 25.0);
  EXPECT_EQ(reader.CodecName(), "codec_id_" + std::to_string(static_cast<int>(AV_CODEC_ID_H264)));
}

// Where a clock that does not start at 0 puts the first picture, and the
// length from there, whichever container states it: a transport stream's
// duration comes from its time stamps, a Matroska file's from its header,
// which counts from time 0, an MP4's from the stream.
TEST(VideoReader, StartAndLengthOnTheStreamsClock) {
  const std::string source = "-f lavfi -i testsrc=size=64x48:rate=25:duration=4 ";
  const std::string h264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p ";
  const struct {
    const char* name;
    fs::path clip;
    int64_t start;
  } cases[] = {
      {"from 0", VideoFixture("reader-clock-0.mp4", source + h264), 0},
      {"MP4 at +1.5 s", VideoFixture("reader-clock-1500.mp4", source + h264 + "-output_ts_offset 1.5"), 1500},
      {"Matroska at +1.5 s", VideoFixture("reader-clock-1500.mkv", source + "-c:v mpeg4 -output_ts_offset 1.5"), 1500},
      {"transport stream at +3600 s",
       VideoFixture("reader-clock-3600.ts", source + h264 + "-f mpegts -output_ts_offset 3600"), 3601400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TVideoReader reader;
    ASSERT_TRUE(reader.OpenFile(c.clip));
    EXPECT_EQ(reader.StartTimeMs(), c.start);
    EXPECT_NEAR(static_cast<double>(reader.DurationMs()), 4000, 50);
    AVFrame* frame = nullptr;
    double pts = 0;
    ASSERT_TRUE(reader.ReadFrame(frame, pts));
    EXPECT_EQ(crn::RoundHalfEven(pts * 1000), c.start);
  }
}

// A decoder that is never drained loses the frames it holds back at the end
// of the file; with frame threads that is several frames.
TEST(VideoReader, DeliversEveryFrameWhateverTheThreadCount) {
  for (int threads : {0, 1, 4}) {
    SCOPED_TRACE(threads);
    TVideoReader reader;
    reader.SetDecoderThreadCount(threads);
    ASSERT_TRUE(reader.OpenFile(GopClip()));
    ReadAll all = ReadToEnd(reader);
    ASSERT_EQ(all.frames, 250);
    EXPECT_DOUBLE_EQ(all.times.front(), 0.0);
    EXPECT_NEAR(all.times.back(), 9.96, 1e-9);
    for (size_t i = 1; i < all.times.size(); ++i) ASSERT_GT(all.times[i], all.times[i - 1]);
    AVFrame* frame = reinterpret_cast<AVFrame*>(1);
    double t = 5;
    EXPECT_FALSE(reader.ReadFrame(frame, t)) << "stays at the end";
    EXPECT_EQ(frame, nullptr);
    EXPECT_EQ(t, 0.0);
  }
}

TEST(VideoReader, NegativeThreadCountMeansAutomatic) {
  TVideoReader reader;
  reader.SetDecoderThreadCount(-3);
  ASSERT_TRUE(reader.OpenFile(GopClip()));
  EXPECT_EQ(reader.DecoderThreadCount(), 0);
}

TEST(VideoReader, SeeksBackwardToTheKeyFrame) {
  TVideoReader reader;
  reader.SetDecoderThreadCount(4);
  ASSERT_TRUE(reader.OpenFile(GopClip()));
  AVFrame* frame = nullptr;
  double t = 0;
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(reader.ReadFrame(frame, t));

  ASSERT_TRUE(reader.SeekToTimeMs(5500));
  ASSERT_TRUE(reader.ReadFrame(frame, t));
  EXPECT_NEAR(t, 5.0, 1e-9);
  EXPECT_EQ(ReadToEnd(reader).frames, 124);

  // After the decoder was drained at the end, a seek brings everything back.
  ASSERT_TRUE(reader.SeekToTimeMs(-500));
  ReadAll all = ReadToEnd(reader);
  EXPECT_EQ(all.frames, 250);
  EXPECT_DOUBLE_EQ(all.times.front(), 0.0);

  reader.SeekToStart();
  ASSERT_TRUE(reader.ReadFrame(frame, t));
  EXPECT_DOUBLE_EQ(t, 0.0);
}

// libavformat seeks MPEG-TS by searching time stamps and may land a key
// frame interval after the target; Matroska seeks through its index. On both
// the first frame after a seek lies at or before the target.
TEST(VideoReader, SeeksLandAtOrBeforeTheTargetOnEveryContainer) {
  const std::string source =
      "-f lavfi -i testsrc=size=160x120:rate=25:duration=12 -c:v libx264 -preset ultrafast "
      "-g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p";
  for (const char* name : {"reader-gop2s-12s.ts", "reader-gop2s-12s.mkv"}) {
    SCOPED_TRACE(name);
    fs::path clip = VideoFixture(name, source);
    ASSERT_FALSE(clip.empty());
    TVideoReader reader;
    ASSERT_TRUE(reader.OpenFile(clip));
    AVFrame* frame = nullptr;
    double t = 0;
    ASSERT_TRUE(reader.ReadFrame(frame, t));
    const int64_t firstMs = crn::RoundHalfEven(t * 1000);
    // Targets just before, at and just after key frames, back and forth.
    for (int64_t offset : {3900, 4000, 4100, 7990, 1000, 9500, 11000, 2040, 0}) {
      const int64_t target = firstMs + offset;
      SCOPED_TRACE(target);
      ASSERT_TRUE(reader.SeekToTimeMs(target));
      ASSERT_TRUE(reader.ReadFrame(frame, t));
      const int64_t landed = crn::RoundHalfEven(t * 1000);
      EXPECT_LE(landed, target);
      EXPECT_GE(landed, target - 6000) << "lands near the target, not at the start";
      // Decoding goes on from the landing frame in order.
      double next = 0;
      ASSERT_TRUE(reader.ReadFrame(frame, next));
      EXPECT_NEAR(next - t, 0.04, 1e-6);
    }
  }
}

TEST(VideoReader, TimesAreNotShiftedToZero) {
  fs::path clip = VideoFixture("reader-offset10s.ts",
                               "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -c:v libx264 -preset ultrafast "
                               "-pix_fmt yuv420p -output_ts_offset 10");
  TVideoReader reader;
  ASSERT_TRUE(reader.OpenFile(clip));
  ReadAll all = ReadToEnd(reader);
  EXPECT_EQ(all.frames, 50);
  EXPECT_GE(all.times.front(), 10.0);
  EXPECT_GT(all.times.back(), all.times.front() + 1.9);
}

// One damaged packet in the middle must cost that frame at most, not the
// rest of the file.
TEST(VideoReader, KeepsDecodingAfterADamagedPacket) {
  fs::path clip = VideoFixture("reader-mjpeg-4s.avi",
                               "-f lavfi -i testsrc=size=160x120:rate=25:duration=4 -c:v mjpeg -q:v 5");
  ASSERT_FALSE(clip.empty());
  crn::test::ScratchDir dir;
  fs::path damaged = dir / "damaged.avi";
  CopyFile(clip, damaged);

  // Find packet 50 through the demuxer and overwrite its payload.
  int64_t pos = -1, size = 0;
  {
    AVFormatContext* raw = nullptr;
    ASSERT_EQ(avformat_open_input(&raw, clip.c_str(), nullptr, nullptr), 0);
    crn::av::FormatContextPtr fmt(raw);
    crn::av::PacketPtr pkt = crn::av::MakePacket();
    for (int i = 0; i <= 50; ++i) {
      ASSERT_GE(av_read_frame(fmt.get(), pkt.get()), 0);
      pos = pkt->pos;
      size = pkt->size;
      av_packet_unref(pkt.get());
    }
  }
  ASSERT_GT(pos, 0);
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(pos);
    std::string junk(static_cast<size_t>(size), '\0');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }

  TVideoReader reader;
  ASSERT_TRUE(reader.OpenFile(damaged));
  ReadAll all = ReadToEnd(reader);
  EXPECT_GE(all.frames, 99);
  EXPECT_LE(all.frames, 100);
  EXPECT_NEAR(all.times.back(), 3.96, 1e-9);
}

TEST(VideoReader, OpensANonAsciiFileName) {
  crn::test::ScratchDir dir;
  fs::path name = dir / "Überwachung 摄像头 ✓ 'x'.mp4";
  CopyFile(GopClip(), name);
  TVideoReader reader;
  ASSERT_TRUE(reader.OpenFile(name));
  AVFrame* frame = nullptr;
  double t = 0;
  EXPECT_TRUE(reader.ReadFrame(frame, t));
}

// ctest-labels: asan
TEST(VideoReader, FailsCleanlyOnFilesItCannotDecode) {
  crn::test::ScratchDir dir;
  fs::path audioOnly = VideoFixture("reader-audio-only.m4a", "-f lavfi -i sine=duration=1 -c:a aac");
  fs::path garbage = dir / "garbage.mp4";
  {
    std::mt19937 rng(7);
    std::ofstream out(garbage, std::ios::binary);
    for (int i = 0; i < 64 * 1024; ++i) out.put(static_cast<char>(rng() & 0xFF));
  }
  fs::path empty = dir / "empty.mp4";
  std::ofstream(empty).close();
  // A FIFO where a clip should be: refused without waiting for a writer.
  fs::path fifo = dir / "fifo.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  for (const fs::path& p : {dir / "missing.mp4", audioOnly, garbage, empty, fifo, dir.Path(), fs::path()}) {
    SCOPED_TRACE(p.string());
    TVideoReader reader;
    EXPECT_FALSE(reader.OpenFile(p));
    EXPECT_EQ(reader.Width(), 0);
    AVFrame* frame = nullptr;
    double t = 1;
    EXPECT_FALSE(reader.ReadFrame(frame, t));
    EXPECT_EQ(frame, nullptr);
    EXPECT_EQ(t, 0.0);
    EXPECT_FALSE(reader.SeekToTimeMs(0));
  }
}

namespace {

// The video header of an AVI claims scale 0xFFFFFFFF, rate 1 and length
// 0xFFFFFFFF: FFmpeg reports a duration near 2^63 seconds, which no
// recording has. The duration is unknown then, and the frames still play.
// ctest-labels: asan
TEST(VideoReader, AnAbsurdDurationInTheHeaderIsUnknown) {
  const fs::path clip = crn::test::PythonFixture("damaged-overflow-duration.avi", "tests/media/make_damaged_clips.py",
                                                 "overflow");
  ASSERT_FALSE(clip.empty());
  TVideoReader reader;
  ASSERT_TRUE(reader.OpenFile(clip));
  EXPECT_EQ(reader.DurationMs(), 0);
  AVFrame* frame = nullptr;
  double t = 0;
  EXPECT_TRUE(reader.ReadFrame(frame, t));
  EXPECT_TRUE(reader.SeekToTimeMs(2000));
}

}  // namespace

namespace {

// An H.264 stream labelled MJPG: the container is sound, but no packet
// decodes.
fs::path UndecodableClip() {
  return crn::test::PythonFixture("damaged-undecodable-8s.avi", "tests/media/make_damaged_clips.py",
                                  "undecodable 8");
}

// A seek that finds no decodable picture reads on to the end of the file and
// then goes further back; it gives up once it has read the file about once,
// and later seeks fail at once.
// ctest-labels: asan
TEST(VideoReader, ASeekThatFindsNoPictureReadsTheFileOnce) {
  const fs::path clip = UndecodableClip();
  ASSERT_FALSE(clip.empty());
  const auto size = static_cast<int64_t>(fs::file_size(clip));
  TVideoReader reader;
  ASSERT_TRUE(reader.OpenFile(clip));
  const int64_t opened = reader.BytesRead();
  for (int64_t target : {400, 4000, 7600}) {
    TVideoReader one;
    ASSERT_TRUE(one.OpenFile(clip));
    const int64_t before = one.BytesRead();
    one.SeekToTimeMs(target);
    EXPECT_LE(one.BytesRead() - before, size + 256 * 1024) << target;
    EXPECT_TRUE(one.FoundNoPicture()) << target;
  }
  EXPECT_TRUE(reader.SeekToTimeMs(400));
  EXPECT_TRUE(reader.FoundNoPicture());
  AVFrame* frame = nullptr;
  double t = 0;
  EXPECT_FALSE(reader.ReadFrame(frame, t));
  const int64_t afterFirst = reader.BytesRead();
  EXPECT_GT(afterFirst, opened);
  EXPECT_FALSE(reader.SeekToTimeMs(4000));
  EXPECT_FALSE(reader.SeekToTimeMs(0));
  EXPECT_EQ(reader.BytesRead(), afterFirst);

  // A sound clip never counts as one without pictures.
  TVideoReader good;
  ASSERT_TRUE(good.OpenFile(GopClip()));
  EXPECT_TRUE(good.SeekToTimeMs(9900));
  EXPECT_FALSE(good.FoundNoPicture());
  EXPECT_TRUE(good.ReadFrame(frame, t));
}

// ctest-labels: threaded
TEST(VideoReader, TheStopFlagEndsReadingAndSeeking) {
  std::atomic<bool> stop{false};
  TVideoReader reader;
  reader.SetStopFlag(&stop);
  ASSERT_TRUE(reader.OpenFile(GopClip()));
  AVFrame* frame = nullptr;
  double t = 0;
  ASSERT_TRUE(reader.ReadFrame(frame, t));
  stop = true;
  EXPECT_FALSE(reader.ReadFrame(frame, t));
  EXPECT_FALSE(reader.SeekToTimeMs(5000));
  EXPECT_FALSE(reader.FoundNoPicture());

  // Set from another thread while a seek on a clip that never decodes runs.
  std::atomic<bool> late{false};
  TVideoReader slow;
  slow.SetStopFlag(&late);
  ASSERT_TRUE(slow.OpenFile(UndecodableClip()));
  std::thread setter([&late] { late = true; });
  slow.SeekToTimeMs(400);
  setter.join();
  EXPECT_FALSE(slow.SeekToTimeMs(4000));
  EXPECT_FALSE(slow.ReadFrame(frame, t));

  // A stopped open fails.
  TVideoReader stopped;
  stopped.SetStopFlag(&stop);
  EXPECT_FALSE(stopped.OpenFile(GopClip()));
}

// FFmpeg's errors about a file reach the error sink with the file's name,
// a bounded number of them; its warnings do not.
TEST(VideoReader, FFmpegErrorsNameTheFileAndAreBounded) {
  crn::test::CapturedFFmpegErrors errors;
  const fs::path clip = UndecodableClip();
  {
    TVideoReader reader;
    ASSERT_TRUE(reader.OpenFile(clip));
    AVFrame* frame = nullptr;
    double t = 0;
    while (reader.ReadFrame(frame, t)) {
    }
  }
  const std::vector<std::string> lines = errors.Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), static_cast<size_t>(crn::av::kMaxErrorsPerFile + 1));
  EXPECT_EQ(lines[0].rfind("FFmpeg error in '" + clip.string() + "': ", 0), 0u) << lines[0];
  if (lines.size() == static_cast<size_t>(crn::av::kMaxErrorsPerFile + 1)) {
    EXPECT_EQ(lines.back(), "FFmpeg: further errors in '" + clip.string() + "' are not shown.");
  }
}

// Its copy with the payload of 40 transport packets in the middle replaced
// by noise (the packet headers stay, so the demuxer keeps its place).
void DamageTransportStream(const fs::path& AFrom, const fs::path& ATo) {
  std::string data;
  {
    std::ifstream in(AFrom, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t packets = data.size() / 188;
  std::mt19937 noise(7);
  for (size_t i = packets / 2; i < packets / 2 + 40; ++i)
    for (size_t j = 8; j < 188; ++j) data[i * 188 + j] = static_cast<char>(noise());
  std::ofstream(ATo, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// What the decoder says about the pictures a seek landed among (it lacks
// their references and shows none of them) is no error of the file: the
// intact stream logs nothing after seeks anywhere. A damaged copy still
// logs its errors, read from the start and read after a seek.
TEST(VideoReader, DecoderNotesAfterASeekAreNoErrorsOfTheFile) {
  const fs::path clip = crn::test::TransportStreamClip();
  ASSERT_FALSE(clip.empty());
  crn::test::ScratchDir dir;
  const fs::path damaged = dir / "damaged.ts";
  DamageTransportStream(clip, damaged);
  crn::test::CapturedFFmpegErrors errors;
  AVFrame* frame = nullptr;
  double t = 0;
  {
    TVideoReader reader;
    ASSERT_TRUE(reader.OpenFile(clip));
    // Times on the stream's clock, which starts at 1.4 s.
    for (int64_t target : {2000, 2600, 3000, 4200, 4600, 6500, 1500}) {
      ASSERT_TRUE(reader.SeekToTimeMs(target)) << target;
      for (int i = 0; i < 12; ++i) ASSERT_TRUE(reader.ReadFrame(frame, t)) << target;
    }
  }
  EXPECT_EQ(errors.Take(), std::vector<std::string>{});

  for (int64_t from : {-1, 2000}) {
    {
      TVideoReader reader;
      ASSERT_TRUE(reader.OpenFile(damaged));
      if (from >= 0) { ASSERT_TRUE(reader.SeekToTimeMs(from)); }  // before the damage
      ReadToEnd(reader);
    }
    const std::vector<std::string> lines = errors.Take();
    ASSERT_FALSE(lines.empty()) << from;
    EXPECT_EQ(lines[0].rfind("FFmpeg error in '" + damaged.string() + "': ", 0), 0u) << lines[0];
  }
}

}  // namespace

namespace {

// Raw H.264 has no time stamps to seek by: the demuxer refuses the seek
// (after reading on to the end), and the reader starts over from the first
// byte instead of delivering nothing.
TEST(VideoReader, ARawStreamSeeksBackToItsFirstByte) {
  const fs::path clip = VideoFixture("raw-h264-1s.h264",
                                     "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -c:v libx264 -preset "
                                     "ultrafast -pix_fmt yuv420p -f h264");
  ASSERT_FALSE(clip.empty());
  TVideoReader reader;
  ASSERT_TRUE(reader.OpenFile(clip));
  EXPECT_EQ(reader.DurationMs(), 0);
  for (int64_t target : {0, 500}) {
    EXPECT_TRUE(reader.SeekToTimeMs(target)) << target;
    EXPECT_EQ(ReadToEnd(reader).frames, 25) << target;
  }
}

}  // namespace
