#include "playback/CRNPlaybackReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <optional>

#include "media/MediaTime.h"
#include "tests/common/CapturedFFmpegErrors.h"
#include "tests/common/Fixtures.h"
#include "tests/playback/PlaybackFixtures.h"

namespace {
using namespace crn::test;

struct ReadLog {
  std::vector<double> video;
  std::vector<double> audio;
  std::vector<double> audioEnd;
  std::string order;  // 'v' and 'a' in delivery order
};

ReadLog ReadAll(TCRNPlaybackReader& AReader) {
  ReadLog log;
  AVFrame* frame = nullptr;
  bool isAudio = false;
  double pts = 0;
  while (AReader.ReadFrame(frame, isAudio, pts)) {
    log.order += isAudio ? 'a' : 'v';
    if (isAudio) {
      log.audio.push_back(pts);
      log.audioEnd.push_back(pts + static_cast<double>(frame->nb_samples) / frame->sample_rate);
    } else {
      log.video.push_back(pts);
    }
  }
  return log;
}

TEST(PlaybackReaderOpen, RefusesFilesWithoutUsableVideo) {
  for (const auto& file : {AudioOnlyM4a(), std::filesystem::path("/nonexistent/clip.mp4"),
                           std::filesystem::path(CORVANEL_SOURCE_DIR) / "README.md"}) {
    TCRNPlaybackReader reader;
    EXPECT_FALSE(reader.OpenFile(file)) << file;
  }
}

TEST(PlaybackReaderOpen, TheVideosSpanOnItsClock) {
  for (const auto& file : {OffsetMp4(), OffsetMkv()}) {
    TCRNPlaybackReader reader;
    ASSERT_TRUE(reader.OpenFile(file)) << file;
    EXPECT_EQ(reader.StartTimeMs(), 1500) << file;
    EXPECT_EQ(reader.EndTimeMs(), 11500) << file;
    EXPECT_DOUBLE_EQ(reader.FrameRate(), 25.0);
    EXPECT_TRUE(reader.Tracks().empty());
  }
}

// The video header of an AVI claims scale 0xFFFFFFFF, rate 1 and length
// 0xFFFFFFFF: the duration is unknown, and seeking stays defined.
// ctest-labels: asan
TEST(PlaybackReaderOpen, AnAbsurdDurationInTheHeaderIsUnknown) {
  const auto clip = PythonFixture("damaged-overflow-duration.avi", "tests/media/make_damaged_clips.py", "overflow");
  ASSERT_FALSE(clip.empty());
  TCRNPlaybackReader reader;
  ASSERT_TRUE(reader.OpenFile(clip));
  EXPECT_EQ(reader.EndTimeMs(), 0);
  reader.Seek(4294967294000LL);
  reader.Seek(0);
  AVFrame* frame = nullptr;
  bool isAudio = false;
  double pts = 0;
  EXPECT_TRUE(reader.ReadFrame(frame, isAudio, pts));
}

TEST(PlaybackReaderTracks, DescribesEachAudioStream) {
  TCRNPlaybackReader reader;
  ASSERT_TRUE(reader.OpenFile(TwoTracksMkv()));
  ASSERT_EQ(reader.Tracks().size(), 2u);
  const TCRNAudioTrack& first = reader.Tracks()[0];
  EXPECT_EQ(first.StreamIndex, 1);
  EXPECT_EQ(first.Language, "eng");
  EXPECT_EQ(first.Title, "Director");
  EXPECT_EQ(first.Codec, "aac");
  EXPECT_EQ(first.Description, "Track 1 - eng - Director - AAC, stereo, 48.0 kHz");
  EXPECT_FALSE(first.IsDefault);
  EXPECT_TRUE(first.Decodable);
  EXPECT_TRUE(first.RelatedToVideo);  // no programs: every stream belongs
  const TCRNAudioTrack& second = reader.Tracks()[1];
  EXPECT_EQ(second.Description, "Track 2 - ger - FLAC, 6 channels, 44.1 kHz");
  EXPECT_TRUE(second.IsDefault);
  EXPECT_EQ(second.Channels, 6);
  EXPECT_EQ(second.SampleRate, 44100);

  TCRNPlaybackReader undecodable;
  ASSERT_TRUE(undecodable.OpenFile(UndecodableAudioMov()));
  ASSERT_EQ(undecodable.Tracks().size(), 1u);
  EXPECT_FALSE(undecodable.Tracks()[0].Decodable);
  EXPECT_EQ(undecodable.Tracks()[0].Description, "Track 1 - SMV, mono, 44.1 kHz (Audio unavailable)");
}

TEST(PlaybackReaderTracks, AudioIsRelatedByProgram) {
  TCRNPlaybackReader reader;
  ASSERT_TRUE(reader.OpenFile(TwoProgramsTs()));
  ASSERT_EQ(reader.Tracks().size(), 2u);
  EXPECT_TRUE(reader.Tracks()[0].RelatedToVideo);
  EXPECT_FALSE(reader.Tracks()[1].RelatedToVideo);
  // Automatic choice takes only the related stream, even with the other's language asked for.
  EXPECT_EQ(reader.SelectAudio(-1, ""), reader.Tracks()[0].StreamIndex);
}

TEST(PlaybackReaderTracks, ChoosesTheAudioStream) {
  TCRNPlaybackReader reader;
  ASSERT_TRUE(reader.OpenFile(TwoTracksMkv()));
  struct Case {
    int32_t explicitStream;
    const char* language;
    int32_t selected;
  } cases[] = {
      {-1, "English", 1},  // by language
      {-1, " EN ", 1},
      {-1, "de", 2},
      {-1, "fra", 2},  // no match: the default-flagged track
      {-1, "", 2},
      {1, "de", 1},  // an explicit choice wins
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reader.SelectAudio(c.explicitStream, c.language), c.selected) << c.language;
    EXPECT_EQ(reader.AudioIndex(), c.selected);
    EXPECT_EQ(reader.AudioError(), "");
    EXPECT_NEAR(reader.AudioKnownEndMs(), 1000, 30);
  }
  EXPECT_EQ(reader.SelectAudio(7, ""), -1);  // not in the list
  EXPECT_EQ(reader.AudioError(), "The selected audio track cannot be decoded. Choose another track or Automatic.");

  TCRNPlaybackReader undecodable;
  ASSERT_TRUE(undecodable.OpenFile(UndecodableAudioMov()));
  for (int32_t choice : {-1, 1}) {
    EXPECT_EQ(undecodable.SelectAudio(choice, ""), -1);
    EXPECT_EQ(undecodable.AudioError(),
              "The selected audio track cannot be decoded. Choose another track or Automatic.");
  }

  TCRNPlaybackReader silent;
  ASSERT_TRUE(silent.OpenFile(VideoOnly2s()));
  EXPECT_EQ(silent.SelectAudio(-1, "eng"), -1);
  EXPECT_EQ(silent.AudioError(), "");
}

TEST(PlaybackReaderRead, DeliversEveryFrameInOrderThenEnds) {
  TCRNPlaybackReader reader;
  ASSERT_TRUE(reader.OpenFile(AvClip2s()));
  EXPECT_EQ(reader.EndTimeMs(), 2000);
  ASSERT_EQ(reader.SelectAudio(-1, ""), 1);
  EXPECT_NEAR(reader.AudioKnownEndMs(), 2000, 30);
  ASSERT_TRUE(reader.Seek(0));
  ReadLog log = ReadAll(reader);
  ASSERT_EQ(log.video.size(), 50u);
  for (size_t i = 0; i < log.video.size(); ++i) EXPECT_NEAR(log.video[i], i * 0.04, 1e-9) << i;
  EXPECT_NEAR(reader.VideoFrameEndSec(), 2.0, 1e-9);
  ASSERT_GT(log.audio.size(), 80u);
  for (size_t i = 1; i < log.audio.size(); ++i) EXPECT_EQ(log.audio[i], log.audioEnd[i - 1]) << i;  // back to back
  AVFrame* frame = nullptr;
  bool isAudio = false;
  double pts = 0;
  EXPECT_FALSE(reader.ReadFrame(frame, isAudio, pts));  // ends for good

  // Sought back, the same frames come again from the key frame before 1.5 s.
  ASSERT_TRUE(reader.Seek(1500));
  log = ReadAll(reader);
  ASSERT_FALSE(log.video.empty());
  EXPECT_NEAR(log.video.front(), 1.0, 1e-9);
  EXPECT_EQ(log.video.size(), 25u);
}

TEST(PlaybackReaderRead, SoundThatFailsToDecodeIsDroppedAndThePictureGoesOn) {
  TCRNPlaybackReader reader;
  ASSERT_TRUE(reader.OpenFile(CorruptAudioTs()));
  ASSERT_GE(reader.SelectAudio(-1, ""), 0);
  ASSERT_TRUE(reader.Seek(0));
  ReadLog log = ReadAll(reader);
  EXPECT_EQ(reader.AudioIndex(), -1);
  EXPECT_EQ(reader.AudioError(), "The audio track could not be decoded. Video playback remains available.");
  EXPECT_EQ(log.video.size(), 50u);
}

TEST(PlaybackReaderRead, SeekingToZeroStartsAtTheFirstFrame) {
  TCRNPlaybackReader reader;
  ASSERT_TRUE(reader.OpenFile(OffsetMp4()));
  EXPECT_TRUE(reader.Seek(0));
  AVFrame* frame = nullptr;
  bool isAudio = false;
  double pts = 0;
  ASSERT_TRUE(reader.ReadFrame(frame, isAudio, pts));
  EXPECT_NEAR(pts, 1.5, 1e-9);
}

// A seek on MPEG-TS lands between key frames, and the decoder reports the
// references the pictures up to the next key frame lack: no error of the
// intact file.
TEST(PlaybackReaderRead, SeeksBetweenKeyFramesLogNoErrors) {
  CapturedFFmpegErrors errors;
  {
    TCRNPlaybackReader reader;
    ASSERT_TRUE(reader.OpenFile(TransportStreamClip()));
    for (int64_t target : {2000, 2600, 4200, 4600}) {
      ASSERT_TRUE(reader.Seek(target)) << target;
      AVFrame* frame = nullptr;
      bool isAudio = false;
      double pts = 0;
      for (int pictures = 0; pictures < 12;) {
        ASSERT_TRUE(reader.ReadFrame(frame, isAudio, pts)) << target;
        if (!isAudio) ++pictures;
      }
    }
  }
  EXPECT_EQ(errors.Take(), std::vector<std::string>{});
}

TEST(PlaybackReaderRead, DisabledAudioIsNotDecoded) {
  TCRNPlaybackReader reader;
  ASSERT_TRUE(reader.OpenFile(AvClip2s()));
  reader.SelectAudio(-1, "");
  reader.DisableAudio("");
  EXPECT_EQ(reader.AudioIndex(), -1);
  ASSERT_TRUE(reader.Seek(0));
  EXPECT_EQ(ReadAll(reader).order, std::string(50, 'v'));
}

TEST(PlaybackReaderRead, TheCancellationPredicateStopsReadingAndOpening) {
  std::atomic<bool> cancelled{false};
  TCRNPlaybackReader reader([&] { return cancelled.load(); });
  ASSERT_TRUE(reader.OpenFile(AvClip2s()));
  ASSERT_TRUE(reader.Seek(0));
  AVFrame* frame = nullptr;
  bool isAudio = false;
  double pts = 0;
  EXPECT_TRUE(reader.ReadFrame(frame, isAudio, pts));
  cancelled = true;
  EXPECT_FALSE(reader.ReadFrame(frame, isAudio, pts));
  TCRNPlaybackReader interrupted([] { return true; });
  EXPECT_FALSE(interrupted.OpenFile(AvClip2s()));  // the blocking open is interrupted too
}

// After a seek, the first picture lies at or before the target (or is the
// file's first), and decoding on reaches the picture on screen there. On
// MPEG-TS the demuxer lands between key frames and the first picture used to
// be the next key frame, up to 5.12 s late; the MP4 with the same pictures
// is the control.
TEST(PlaybackReaderSeek, ThePictureOnScreenAtTheTargetIsReached) {
  for (const auto& file : {CountedTsLateClock(), CountedTs(), CountedCutTs(), CountedMp4()}) {
    ASSERT_FALSE(file.empty());
    const std::vector<Picture> all = PicturesFromTheStart(file);
    ASSERT_GT(all.size(), 200u) << file;
    for (size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i].number, all[i - 1].number + 1) << file << " " << i;
    TCRNPlaybackReader reader;
    ASSERT_TRUE(reader.OpenFile(file));
    ASSERT_GE(reader.SelectAudio(-1, ""), 0);
    const int64_t start = reader.StartTimeMs();
    EXPECT_EQ(start, all.front().ms) << file;
    // From the start: the first picture, an event's start, the middle,
    // either side of the second key frame (5.12 s), near the end.
    for (int64_t offset : {0, 1520, 2300, 5080, 5120, 5160, 6000, 10200, 11960}) {
      const int64_t target = start + offset;
      SCOPED_TRACE(file.filename().string() + " at +" + std::to_string(offset) + " ms");
      ASSERT_TRUE(reader.Seek(target));
      AVFrame* frame = nullptr;
      bool isAudio = false;
      double pts = 0;
      bool first = true;
      std::optional<Picture> shown;
      while (reader.ReadFrame(frame, isAudio, pts)) {
        if (isAudio) continue;
        const Picture p{crn::av::SecondsToMs(pts), PictureNumber(frame)};
        if (first) { EXPECT_TRUE(p.ms <= target || p.ms == all.front().ms) << "first picture at " << p.ms; }
        first = false;
        if (p.ms > target) break;
        shown = p;
      }
      const Picture expected = OnScreenAt(all, target);
      if (!shown) {
        EXPECT_GT(expected.ms, target) << "picture " << expected.number << " at " << expected.ms << " never came";
        continue;
      }
      EXPECT_EQ(shown->ms, expected.ms);
      EXPECT_EQ(shown->number, expected.number);
    }
  }
}

// What the demuxer read while the seek looked for its picture is not lost:
// the sound runs without a gap from before the target.
TEST(PlaybackReaderSeek, SoundReadWhileLookingForThePictureIsKept) {
  TCRNPlaybackReader reader;
  ASSERT_TRUE(reader.OpenFile(CountedTsLateClock()));
  ASSERT_GE(reader.SelectAudio(-1, ""), 0);
  for (int64_t offset : {0, 20, 40, 1520, 5120, 5140, 5160, 7000}) {
    const int64_t target = reader.StartTimeMs() + offset;
    ASSERT_TRUE(reader.Seek(target)) << offset;
    ReadLog log;
    AVFrame* frame = nullptr;
    bool isAudio = false;
    double pts = 0;
    while (log.audio.size() < 200 && reader.ReadFrame(frame, isAudio, pts)) {
      if (!isAudio) continue;
      log.audio.push_back(pts);
      log.audioEnd.push_back(pts + static_cast<double>(frame->nb_samples) / frame->sample_rate);
    }
    ASSERT_FALSE(log.audio.empty()) << offset;
    EXPECT_LE(log.audio.front() * 1000, static_cast<double>(target)) << offset;
    for (size_t i = 1; i < log.audio.size(); ++i) EXPECT_EQ(log.audio[i], log.audioEnd[i - 1]) << offset << " " << i;
  }
}

// A cancelled request ends its seek at once, wherever the seek is.
TEST(PlaybackReaderSeek, ACancelledSeekEndsAtOnce) {
  int calls = 0;
  int cancelAfter = -1;
  TCRNPlaybackReader reader([&] { return cancelAfter >= 0 && ++calls > cancelAfter; });
  ASSERT_TRUE(reader.OpenFile(CountedTsLateClock()));
  reader.SelectAudio(-1, "");
  for (int after : {0, 1, 5, 20}) {
    calls = 0;
    cancelAfter = after;
    EXPECT_FALSE(reader.Seek(reader.StartTimeMs() + 7000)) << after;
    EXPECT_LT(calls, after + 200) << after;
    AVFrame* frame = nullptr;
    bool isAudio = false;
    double pts = 0;
    EXPECT_FALSE(reader.ReadFrame(frame, isAudio, pts));
  }
  cancelAfter = -1;
  EXPECT_TRUE(reader.Seek(reader.StartTimeMs() + 7000));
}

// A stream none of whose pictures decode: the seek gives up after reading
// the file about once, and reading ends without a picture.
// ctest-labels: asan
TEST(PlaybackReaderSeek, AStreamThatNeverDecodesEndsWithoutAPicture) {
  const auto clip = PythonFixture("damaged-undecodable-8s.avi", "tests/media/make_damaged_clips.py", "undecodable 8");
  ASSERT_FALSE(clip.empty());
  for (int64_t target : {0, 4000, 7600}) {
    TCRNPlaybackReader reader;
    ASSERT_TRUE(reader.OpenFile(clip));
    reader.Seek(target);
    AVFrame* frame = nullptr;
    bool isAudio = false;
    double pts = 0;
    int pictures = 0;
    while (reader.ReadFrame(frame, isAudio, pts))
      if (!isAudio) ++pictures;
    EXPECT_EQ(pictures, 0) << target;
  }
}

// One float-planar frame of AFrames samples at ARate, stereo.
struct TestFrame {
  TestFrame(int ARate, int AFrames) : frame(av_frame_alloc()) {
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = ARate;
    frame->nb_samples = AFrames;
    av_channel_layout_default(&frame->ch_layout, 2);
    av_frame_get_buffer(frame, 0);
    for (int c = 0; c < 2; ++c) {
      auto* data = reinterpret_cast<float*>(frame->extended_data[c]);
      for (int i = 0; i < AFrames; ++i) data[i] = std::sin(i * 0.05f) * 0.5f;
    }
  }
  ~TestFrame() { av_frame_free(&frame); }
  AVFrame* frame;
};

TEST(PlaybackReaderResample, AJumpOfTenMillisecondsResetsTheResampler) {
  TCRNPlaybackReader reader;
  TestFrame input(44100, 441);  // 10 ms
  std::vector<float> data;
  double start = 0;
  ASSERT_TRUE(reader.ConvertAudio(input.frame, 1.0, data, start));
  EXPECT_EQ(start, 1.0);  // a fresh resampler holds nothing yet
  ASSERT_TRUE(reader.ConvertAudio(input.frame, 1.01, data, start));
  const double held = 1.01 - start;
  EXPECT_GT(held, 0);  // the resampler keeps some input back
  // 4 ms off the continuous end: kept.
  ASSERT_TRUE(reader.ConvertAudio(input.frame, 1.024, data, start));
  EXPECT_LT(start, 1.024);
  // 10 ms off: the held samples are discarded.
  ASSERT_TRUE(reader.ConvertAudio(input.frame, 1.044, data, start));
  EXPECT_EQ(start, 1.044);

  // The tail comes out when drained, placed after the last output.
  std::vector<float> tail;
  double tailStart = 0;
  ASSERT_TRUE(reader.DrainAudio(tail, tailStart));
  EXPECT_NEAR(tailStart, start + data.size() / 2 / 48000.0, 1e-9);
  EXPECT_FALSE(tail.empty());
  EXPECT_EQ(tail.size() % 2, 0u);
}

TEST(PlaybackReaderResample, FollowsTheOutputFormat) {
  TCRNPlaybackReader reader;
  reader.SetOutputFormat(32000, 1);
  TestFrame input(48000, 4800);  // 100 ms
  std::vector<float> data;
  double start = 0;
  ASSERT_TRUE(reader.ConvertAudio(input.frame, 0, data, start));
  EXPECT_NEAR(static_cast<double>(data.size()), 3200, 40);
  TestFrame empty(48000, 0);
  EXPECT_FALSE(reader.ConvertAudio(empty.frame, 0, data, start));
  EXPECT_TRUE(data.empty());
}

TEST(PlaybackReaderText, SanitizeMetadataText) {
  const std::string rlo = "\xE2\x80\xAE";     // U+202E
  const std::string isolate = "\xE2\x81\xA6";  // U+2066
  const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E, a surrogate pair in UTF-16
  std::string longTitle = std::string(100, 'a') + rlo + std::string(100, 'b');
  struct Case {
    std::string in;
    int32_t max;
    std::string out;
  } cases[] = {
      {longTitle, 160, std::string(100, 'a') + std::string(60, 'b')},
      {"  Dir\x01" "ector\t " + isolate, 160, "Director"},
      {std::string(159, 'x') + clef, 160, std::string(159, 'x')},  // half a pair is never kept
      {std::string(158, 'x') + clef + "y", 160, std::string(158, 'x') + clef},
      {"caf\xC3\xA9", 3, "caf"},
      {"bad\xFF", 10, "bad\xEF\xBF\xBD"},
      {"", 160, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeMetadataText(c.in, c.max), c.out) << c.in;
}

TEST(PlaybackReaderText, NormalizeLanguageCode) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"en", "eng"},  {" English ", "eng"}, {"RU", "rus"},      {"ger", "deu"}, {"German", "deu"},
               {"fre", "fra"}, {"es", "spa"},        {"Italian", "ita"}, {"ja", "jpn"},  {"chi", "zho"},
               {"pol", "pol"}, {"", ""},             {"Und", "und"}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeLanguageCode(c.in), c.out) << c.in;
}

}  // namespace
