#pragma once
// Clips for the playback tests, made with the ffmpeg command on first use.
// Video runs at 25 fps, so picture n starts at n x 40 ms.
#include <filesystem>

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

}  // namespace crn::test
