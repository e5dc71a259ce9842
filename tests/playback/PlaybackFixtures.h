#pragma once
// Clips for the playback tests, made with the ffmpeg command on first use.
// Video runs at 25 fps, so picture n starts at n x 40 ms.
#include <cstdint>
#include <filesystem>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace crn::test {

// 2 s of 160x120 testsrc (a key frame every second) with a 48 kHz stereo sine.
std::filesystem::path AvClip2s();
// 30 s of 64x48 video with the same sine: long enough that no test reaches its end.
std::filesystem::path AvClip30s();
// The same picture without any audio stream.
std::filesystem::path VideoOnly2s();
// 2 s of video with only 1 s of sound.
std::filesystem::path ShortAudio2s();
// 10 s of video whose time stamps start at 1.5 s, in MP4 (stream duration)
// and Matroska (container duration only).
std::filesystem::path OffsetMp4();
std::filesystem::path OffsetMkv();
// Two audio tracks: eng "Director" AAC stereo 48 kHz, and ger FLAC 6
// channels 44.1 kHz carrying the default flag.
std::filesystem::path TwoTracksMkv();
// MPEG-TS with program 1 = video + first sine, program 2 = second sine.
std::filesystem::path TwoProgramsTs();
// Video with an audio stream FFmpeg has no decoder for (SMV).
std::filesystem::path UndecodableAudioMov();
// 2 s MPEG-TS whose MP2 sound is garbage after the start of each PES
// packet, so decoding the sound fails partway while the picture is intact.
std::filesystem::path CorruptAudioTs();
// Sound only.
std::filesystem::path AudioOnlyM4a();
// 60 s of 1080p H.264 with stereo AAC, for the benchmark.
std::filesystem::path Long1080p60s();

// Pictures that show their own number, as a recorder writes them: 160x16
// H.264 at 25 fps with two B-pictures between references and a key frame
// every 5.12 s, and a 48 kHz stereo sine, in MPEG-TS with each sound frame
// in a PES packet of its own (so the sound lies in the file beside the
// pictures of its time). Ten 16-pixel columns, white where their bit of the
// picture's number is set (the first column the lowest bit). 12 s on a
// clock that starts at 3601.4 s (a recorder's), and on FFmpeg's own.
std::filesystem::path CountedTsLateClock();
std::filesystem::path CountedTs();
// The same 12 s remuxed to MP4, whose index finds the key frames.
std::filesystem::path CountedMp4();
// Cut from 8 s into 20 s of the same kind without re-encoding, as a user
// cuts a capture: it starts on the key frame of picture 256.
std::filesystem::path CountedCutTs();
// The number a picture shows: from the luma plane of a decoded frame, or
// from rows of 4 bytes a pixel (blue first) as the preview hands them over.
int PictureNumber(const AVFrame* AFrame);
int PictureNumber(const uint8_t* ABgra, int32_t APitch, int32_t AHeight);

// Every picture of a file read from its start without a seek: its time and
// the number it shows, in presentation order.
struct Picture {
  int64_t ms;
  int number;
};
std::vector<Picture> PicturesFromTheStart(const std::filesystem::path& AFile);
// The picture on screen at a time: the last one starting at or before it,
// the first one before the first picture.
Picture OnScreenAt(const std::vector<Picture>& APictures, int64_t AMs);

}  // namespace crn::test
