#pragma once
// Demultiplexes and decodes one source file for the preview player: the
// best video stream and at most one audio stream in file order through the
// send/receive interface, audio resampled to interleaved float at the output
// device's rate and channel count. Lists the file's audio streams, picks the
// one to play, seeks back to a key frame and drains decoders and resampler
// at the end of input.
//
// A seek always lands at or before its target: on a container without an
// index (MPEG-TS) it is repeated further back until the first picture it
// decodes lies at or before the target. That picture is the first ReadFrame
// hands out; the sound read while looking for it follows.
//
// One reader per preview request, used by the player's worker only. Every
// blocking FFmpeg call is interrupted once the cancellation predicate says
// the request is stale.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/FFmpegHandles.h"
#include "media/FFmpegLog.h"
#include "media/SourceFile.h"

struct TCRNAudioTrack {
  int32_t StreamIndex = -1;
  std::string Language;
  std::string Title;
  std::string Codec;
  std::string Description;
  int32_t Channels = 0;
  int32_t SampleRate = 0;
  bool IsDefault = false;
  bool Decodable = false;
  bool RelatedToVideo = false;
  bool operator==(const TCRNAudioTrack&) const = default;
};

// Metadata text made safe to show: control characters and bidirectional
// overrides dropped, at most AMaxLength characters (UTF-16 units, so a
// character outside the basic plane is never cut in half), trimmed.
std::string SanitizeMetadataText(const std::string& AText, int32_t AMaxLength);
// Common spellings of a language mapped to its three-letter code.
std::string NormalizeLanguageCode(const std::string& AText);

class TCRNPlaybackReader {
 public:
  using TCancelled = std::function<bool()>;
  static constexpr const char* kAudioDecodeFailedText =
      "The audio track could not be decoded. Video playback remains available.";
  static constexpr const char* kAudioTrackUnusableText =
      "The selected audio track cannot be decoded. Choose another track or Automatic.";
  static constexpr const char* kVideoFailedText = "Could not open source video.";

  explicit TCRNPlaybackReader(TCancelled ACancelled = {});
  ~TCRNPlaybackReader();
  TCRNPlaybackReader(const TCRNPlaybackReader&) = delete;
  TCRNPlaybackReader& operator=(const TCRNPlaybackReader&) = delete;

  // False on any failure, without a message: the caller supplies it.
  bool OpenFile(const std::filesystem::path& AFileName);
  // The stream index opened for audio, or -1 with AudioError telling why
  // (empty when the file has no audio stream).
  int32_t SelectAudio(int32_t AExplicitStream, const std::string& ALanguage);
  void SetOutputFormat(int32_t ARate, int32_t AChannels);
  void DisableAudio(const std::string& AReason);
  // False when the demuxer refuses the seek (except to 0), or when the
  // request was cancelled meanwhile.
  bool Seek(int64_t AMs);
  // The next decoded frame of either stream. AFrame is the reader's own and
  // valid until the next call, Seek or destruction. Throws with "Could not
  // open source video." when the video decoder fails.
  bool ReadFrame(AVFrame*& AFrame, bool& AIsAudio, double& APtsSec);
  bool ConvertAudio(const AVFrame* AFrame, double APtsSec, std::vector<float>& AData, double& AStartSec);
  bool DrainAudio(std::vector<float>& AData, double& AStartSec);

  const std::vector<TCRNAudioTrack>& Tracks() const { return FTracks; }
  int32_t AudioIndex() const { return FAudioIndex; }
  const std::string& AudioError() const { return FAudioError; }
  double AudioKnownEndMs() const { return FAudioKnownEndMs; }
  // The video's span on the stream's clock, which a recorder may start far
  // from 0: its first picture's time, and its end time (0 when unknown),
  // not its length.
  int64_t StartTimeMs() const { return FStartTimeMs; }
  int64_t EndTimeMs() const { return FEndTimeMs; }
  double FrameRate() const { return FFrameRate; }
  double VideoFrameEndSec() const { return FNextVideoSec; }

 private:
  using FormatPtr = crn::av::FormatContextPtr;
  using CodecPtr = crn::av::CodecContextPtr;

  static int InterruptCallback(void* AOpaque);
  AVStream* GetStream(int32_t AIndex) const;
  CodecPtr OpenDecoder(int32_t AIndex) const;
  bool IsStreamRelatedToVideo(int32_t AIndex) const;
  std::string MetadataText(const AVStream* AStream, const char* AKey) const;
  void BuildTrackList();
  void ResetResampler();
  // The predicted times start over at the seek target.
  void ResetTimes();
  // Empties the decoders and everything read ahead: a new stream position.
  void ResetDecoding();
  // Reads on from a seek's landing to the first picture and keeps it for
  // the next ReadFrame: its time stamp, nullopt when none came. A first key
  // frame after ATargetTs answers for the picture without decoding.
  std::optional<int64_t> ProbeFirstPicture(int64_t ATargetTs);
  enum class TProbeStep { Send, Held, Late };
  TProbeStep ProbePacket(AVPacket* APacket);
  static crn::av::PacketPtr TakePacket(AVPacket* APacket);
  static double FrameTimeSec(const AVFrame* AFrame, AVRational ATimeBase, double& ANext, double ADefaultDuration);

  std::unique_ptr<crn::av::TFFmpegLogFile> FLogName;  // names the file in FFmpeg's errors
  std::unique_ptr<crn::av::TSourceFile> FSource;  // outlives the demuxer reading it
  FormatPtr FFormat;
  CodecPtr FVideo;
  CodecPtr FAudio;
  AVCodecContext* FReceiving = nullptr;
  int32_t FVideoIndex = -1;
  int32_t FAudioIndex = -1;
  crn::av::FramePtr FFrame;
  crn::av::PacketPtr FPacket;
  bool FPacketPending = false;
  bool FEOF = false;
  bool FVideoDrain = false;
  bool FAudioDrain = false;
  bool FHaveAudioTime = false;
  crn::av::SwrContextPtr FSwr;
  AVChannelLayout FInLayout{};
  int32_t FInRate = 0;
  int32_t FInFormat = -1;
  int32_t FOutRate = 48000;
  int32_t FOutChannels = 2;
  double FNextAudioSec = 0;
  double FNextVideoSec = 0;
  double FSeekSec = 0;
  double FResampleEndSec = 0;
  double FInputEndSec = -1e30;
  std::vector<TCRNAudioTrack> FTracks;
  int64_t FEndTimeMs = 0;
  int64_t FStartTimeMs = 0;
  double FFrameRate = 0;
  std::string FAudioError;
  double FAudioKnownEndMs = -1;
  TCancelled FCancelled;
  // While a seek looks for its first picture, sound packets wait here and
  // are decoded after it (bounded: the oldest go first). So do the pictures
  // before the first key frame (the rest of the group the seek landed in),
  // dropped when a key frame comes and decoded when none does.
  bool FProbing = false;
  int64_t FProbeTargetTs = 0;
  bool FProbeKeyFound = false;
  // No key frame to wait for (none marked, or too far off to hold what lies
  // before it): the probe decodes from wherever the seek landed.
  bool FProbeDecodesAll = false;
  std::optional<int64_t> FProbeLateTs;
  bool FSawKeyFrame = false;  // the stream marks key frames
  std::deque<crn::av::PacketPtr> FHeldAudio;
  std::deque<crn::av::PacketPtr> FHeldVideo;
  int64_t FHeldVideoBytes = 0;
  // The picture a seek decoded to see where it landed, not handed out yet.
  bool FHeldPicture = false;
  double FHeldPtsSec = 0;
};
