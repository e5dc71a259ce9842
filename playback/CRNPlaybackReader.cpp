/*
 * Demuxes and decodes one media file into pictures and resampled float sound for a worker that
 * pulls one frame at a time. OpenFile opens the source and picks the video stream, then
 * SelectAudio and SetOutputFormat settle the sound before Seek places the read position. Seek
 * probes by running the same ReadFrame loop that playback uses, with packets set aside in queues
 * so that nothing found on the way has to be read twice. ReadFrame hands out decoded frames,
 * ConvertAudio turns sound frames into interleaved samples, and DrainAudio fetches the resampler's
 * remainder. Cancellation is polled through one callback, both in the loop and inside FFmpeg's
 * blocking calls.
 */
#include "playback/CRNPlaybackReader.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/parseutils.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <stdexcept>

#include "media/MediaTime.h"
#include "media/StreamSeek.h"
#include "platform/Numbers.h"

namespace {

// Sound packets kept while a seek looks for its first picture: far more
// than the few seconds a landing can lie before it (about 85 s of AAC at
// 48 kHz), and a bound on what a file whose pictures never decode can cost.
constexpr size_t kMaxHeldAudioPackets = 4096;
// Pictures held while a seek waits for a key frame: minutes of a camera's
// stream between two key frames.
constexpr int64_t kMaxHeldVideoBytes = 64LL * 1024 * 1024;

// Decodes one UTF-8 code point at APos (advancing it); malformed bytes give
// U+FFFD one byte at a time.
char32_t NextCodePoint(const std::string& AText, size_t& APos) {
  // The cast keeps bytes from 0x80 up positive; where char is signed they would otherwise compare
  // as negative numbers.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(AText[i]); };
  const unsigned char lead = byte(APos);
  int extra = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++APos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    // The lead byte gives its low bits and each following byte adds six more. For C3 A9 the lead
    // leaves 3, and 3 shifted by six with 0x29 added gives 0xE9.
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    cp = lead & 0x07;
  } else {
    ++APos;
    return 0xFFFD;
  }
  // APos + extra is the index of the last byte the sequence needs, so a text cut off in
  // mid-sequence is caught here before anything past its end is read.
  if (APos + extra >= AText.size()) {
    ++APos;
    return 0xFFFD;
  }
  for (int i = 1; i <= extra; ++i) {
    if ((byte(APos + i) & 0xC0) != 0x80) {
      ++APos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(APos + i) & 0x3F);
  }
  // Smallest value allowed for each number of following bytes, which rejects overlong forms: C0 80
  // decodes to 0, below 0x80. The test below also refuses surrogate halves and values past
  // 0x10FFFF.
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++APos;
    return 0xFFFD;
  }
  APos += static_cast<size_t>(extra) + 1;
  return cp;
}

// The counterpart of NextCodePoint. It does not check its input, so it relies on getting a valid
// code point; U+FFFD from a malformed byte comes out as EF BF BD.
void AppendUtf8(std::string& AOut, char32_t ACp) {
  if (ACp < 0x80) {
    AOut += static_cast<char>(ACp);
  } else if (ACp < 0x800) {
    AOut += static_cast<char>(0xC0 | (ACp >> 6));
    AOut += static_cast<char>(0x80 | (ACp & 0x3F));
  } else if (ACp < 0x10000) {
    AOut += static_cast<char>(0xE0 | (ACp >> 12));
    AOut += static_cast<char>(0x80 | ((ACp >> 6) & 0x3F));
    AOut += static_cast<char>(0x80 | (ACp & 0x3F));
  } else {
    AOut += static_cast<char>(0xF0 | (ACp >> 18));
    AOut += static_cast<char>(0x80 | ((ACp >> 12) & 0x3F));
    AOut += static_cast<char>(0x80 | ((ACp >> 6) & 0x3F));
    AOut += static_cast<char>(0x80 | (ACp & 0x3F));
  }
}

// Strips control characters as well as blanks at both ends. The unsigned comparison leaves bytes
// of multi-byte UTF-8 characters alone.
std::string TrimSpaces(const std::string& AText) {
  size_t begin = 0;
  size_t end = AText.size();
  while (begin < end && static_cast<unsigned char>(AText[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(AText[end - 1]) <= ' ') --end;
  return AText.substr(begin, end - begin);
}

// Touches A to Z alone, whatever the locale, so UTF-8 sequences pass through unchanged.
std::string LowerAscii(std::string AText) {
  for (char& c : AText) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return AText;
}

std::string UpperAscii(std::string AText) {
  for (char& c : AText) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return AText;
}

// "%.1f" with the decimal separator of the user's locale (the program sets
// the process locale from the environment; tests run in the C locale).
std::string OneDecimal(double AValue) {
  // fmt writes a point here regardless of locale, so the separator is swapped afterwards: 44.1
  // becomes 44,1 where the locale uses a comma.
  std::string text = fmt::format("{:.1f}", AValue);
  const struct lconv* conv = std::localeconv();
  if (conv && conv->decimal_point && *conv->decimal_point && std::string(conv->decimal_point) != ".") {
    const size_t dot = text.find('.');
    if (dot != std::string::npos) text.replace(dot, 1, conv->decimal_point);
  }
  return text;
}

#if LIBAVUTIL_VERSION_MAJOR >= 58
int64_t FrameDurationField(const AVFrame* AFrame) { return AFrame->duration; }
#else
int64_t FrameDurationField(const AVFrame* AFrame) { return AFrame->pkt_duration; }
#endif

// swr_convert's pointer types gained const after FFmpeg 5.
#if LIBSWRESAMPLE_VERSION_MAJOR >= 5
using SwrIn = const uint8_t* const*;
using SwrOut = uint8_t* const*;
#else
using SwrIn = const uint8_t**;
using SwrOut = uint8_t**;
#endif

}  // namespace

// Makes text from a file fit for display: control characters below 0x20 and the bidirectional
// embedding, override and isolate marks are dropped, so a title cannot reorder the text around it.
// AMaxLength counts UTF-16 units, not bytes or code points. Trimming comes last, so blanks at the
// start still use up part of the limit.
std::string SanitizeMetadataText(const std::string& AText, int32_t AMaxLength) {
  std::string result;
  int32_t units = 0;
  size_t pos = 0;
  while (pos < AText.size() && units < AMaxLength) {
    const char32_t cp = NextCodePoint(AText, pos);
    if (cp < 0x20 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) continue;
    const int32_t width = cp > 0xFFFF ? 2 : 1;
    // A character that needs a surrogate pair and finds room for one half
    // only is left out whole.
    if (units + width > AMaxLength) break;
    AppendUtf8(result, cp);
    units += width;
  }
  return TrimSpaces(result);
}

// Maps common names and two-letter or alternative codes to one three-letter code, so that "de",
// "ger" and "German" all compare equal as "deu". Unlisted text comes back trimmed and in lower
// case, which still lets two equal unknown codes match.
std::string NormalizeLanguageCode(const std::string& AText) {
  const std::string text = LowerAscii(TrimSpaces(AText));
  static const struct {
    const char* from;
    const char* to;
  } kMap[] = {
      {"en", "eng"},      {"english", "eng"}, {"ru", "rus"},     {"russian", "rus"},  {"de", "deu"},
      {"german", "deu"},  {"ger", "deu"},     {"fr", "fra"},     {"french", "fra"},   {"fre", "fra"},
      {"es", "spa"},      {"spanish", "spa"}, {"it", "ita"},     {"italian", "ita"},  {"ja", "jpn"},
      {"japanese", "jpn"}, {"zh", "zho"},     {"chinese", "zho"}, {"chi", "zho"},
  };
  for (const auto& m : kMap) {
    if (text == m.from) return m.to;
  }
  return text;
}

// Throws std::bad_alloc if the shared frame or packet cannot be made, so the other methods use
// both without checking.
TCRNPlaybackReader::TCRNPlaybackReader(TCancelled ACancelled)
    : FFrame(crn::av::MakeFrame()), FPacket(crn::av::MakePacket()), FCancelled(std::move(ACancelled)) {
  if (!FFrame || !FPacket) throw std::bad_alloc();
  crn::av::InstallFFmpegLog();
}

// The decoders go before the format context because their opaque pointer refers to it. FReceiving
// merely points at one of the decoders and owns nothing.
TCRNPlaybackReader::~TCRNPlaybackReader() {
  ResetResampler();
  FReceiving = nullptr;
  FAudio.reset();
  FVideo.reset();
  FFormat.reset();
}

// FFmpeg polls this during blocking input; a non-zero result makes the call give up with an error.
int TCRNPlaybackReader::InterruptCallback(void* AOpaque) {
  const auto* self = static_cast<const TCRNPlaybackReader*>(AOpaque);
  return self->FCancelled && self->FCancelled() ? 1 : 0;
}

// Gives null for a negative index too, so -1 for "no stream" can be passed in directly.
AVStream* TCRNPlaybackReader::GetStream(int32_t AIndex) const {
  if (!FFormat || AIndex < 0 || static_cast<unsigned>(AIndex) >= FFormat->nb_streams) return nullptr;
  return FFormat->streams[AIndex];
}

// Gives null on any failure and leaves the choice to the caller: OpenFile fails, while SelectAudio
// may try another track.
TCRNPlaybackReader::CodecPtr TCRNPlaybackReader::OpenDecoder(int32_t AIndex) const {
  AVStream* stream = GetStream(AIndex);
  if (!stream) return nullptr;
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return nullptr;
  CodecPtr context(avcodec_alloc_context3(codec));
  if (!context) return nullptr;
  if (avcodec_parameters_to_context(context.get(), stream->codecpar) < 0) return nullptr;
  // Without the time base the decoder cannot interpret packet times, which it needs for its
  // best-effort time stamps.
  context->pkt_timebase = stream->time_base;
  context->opaque = FFormat.get();  // the decoder's messages name the file too
  context->thread_count = 2;
  // Slice threading works within one picture, so it does not hold back output by extra pictures as
  // frame threading does.
  if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) context->thread_type = FF_THREAD_SLICE;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
  return context;
}

// Must succeed before the other methods are used. A file without a decodable video stream is
// refused, even if it has sound.
bool TCRNPlaybackReader::OpenFile(const std::filesystem::path& AFileName) {
  // Only a regular file, opened without blocking: a FIFO put in a source's
  // place would otherwise hold the thread in open(2) for good.
  const AVIOInterruptCB interrupt{&TCRNPlaybackReader::InterruptCallback, this};
  AVFormatContext* raw = crn::av::OpenSourceInput(AFileName, interrupt, FSource, FLogName);
  if (!raw) return false;
  FFormat.reset(raw);
  // The decoders FFmpeg makes while it probes the streams name the file too.
  const crn::av::TFFmpegLogScope logScope(raw);
  if (avformat_find_stream_info(FFormat.get(), nullptr) < 0) return false;
  FVideoIndex = av_find_best_stream(FFormat.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (FVideoIndex < 0) return false;
  FVideo = OpenDecoder(FVideoIndex);
  if (!FVideo) return false;

  const AVStream* video = FFormat->streams[FVideoIndex];
  FStartTimeMs = crn::av::StreamStartMs(FFormat.get(), video);
  // The stream's end time, not only its length; a start or a duration the
  // header cannot mean (a damaged one) makes the end unknown.
  const bool damagedStart = video->start_time != AV_NOPTS_VALUE && video->start_time > 0 && FStartTimeMs <= 0;
  const int64_t length = crn::av::StreamLengthMs(FFormat.get(), video);
  // Zero stands for an unknown end; the worker then keeps the clip end it was given.
  FEndTimeMs = damagedStart || length <= 0 ? 0 : FStartTimeMs + length;
  AVRational rate = video->avg_frame_rate;
  // The average rate is preferred and the stream's base rate is the fallback. 30000/1001 gives
  // about 29.97; if both are unset, FFrameRate keeps its earlier value.
  if (rate.num == 0 || rate.den == 0) rate = video->r_frame_rate;
  if (rate.num != 0 && rate.den != 0) FFrameRate = static_cast<double>(rate.num) / rate.den;
  BuildTrackList();
  return true;
}

// In a container with programs, such as a transport stream with several channels, sound belongs to
// the video if one program lists both. If no program lists the video, there is nothing to tell by
// and every stream counts as related.
bool TCRNPlaybackReader::IsStreamRelatedToVideo(int32_t AIndex) const {
  bool anyListsVideo = false;
  for (unsigned p = 0; p < FFormat->nb_programs; ++p) {
    const AVProgram* program = FFormat->programs[p];
    bool hasVideo = false;
    bool hasStream = false;
    for (unsigned i = 0; i < program->nb_stream_indexes; ++i) {
      if (static_cast<int32_t>(program->stream_index[i]) == FVideoIndex) hasVideo = true;
      if (static_cast<int32_t>(program->stream_index[i]) == AIndex) hasStream = true;
    }
    if (hasVideo && hasStream) return true;
    anyListsVideo = anyListsVideo || hasVideo;
  }
  return !anyListsVideo;
}

std::string TCRNPlaybackReader::MetadataText(const AVStream* AStream, const char* AKey) const {
  const AVDictionaryEntry* entry = av_dict_get(AStream->metadata, AKey, nullptr, 0);
  return entry && entry->value ? SanitizeMetadataText(entry->value, 160) : std::string();
}

// Lists the audio streams in file order, including those without a decoder, so that they can be
// shown as unavailable. A typical description is "Track 1 - eng - AAC, stereo, 48.0 kHz".
void TCRNPlaybackReader::BuildTrackList() {
  FTracks.clear();
  for (unsigned s = 0; s < FFormat->nb_streams; ++s) {
    const AVStream* stream = FFormat->streams[s];
    const AVCodecParameters* par = stream->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    TCRNAudioTrack track;
    track.StreamIndex = static_cast<int32_t>(s);
    track.Language = MetadataText(stream, "language");
    track.Title = MetadataText(stream, "title");
    track.Codec = avcodec_get_name(par->codec_id);
    track.Channels = par->ch_layout.nb_channels;
    track.SampleRate = par->sample_rate;
    track.IsDefault = (stream->disposition & AV_DISPOSITION_DEFAULT) != 0;
    track.Decodable = avcodec_find_decoder(par->codec_id) != nullptr;
    track.RelatedToVideo = IsStreamRelatedToVideo(track.StreamIndex);

    // The number counts audio tracks, whereas StreamIndex counts all streams; selection goes by
    // StreamIndex.
    std::string text = fmt::format("Track {}", FTracks.size() + 1);
    if (!track.Language.empty() && track.Language != "und") text += " - " + track.Language;
    if (!track.Title.empty()) text += " - " + track.Title;
    text += " - " + UpperAscii(track.Codec);
    if (track.Channels == 1) text += ", mono";
    else if (track.Channels == 2) text += ", stereo";
    else if (track.Channels > 0) text += fmt::format(", {} channels", track.Channels);
    if (track.SampleRate > 0) text += ", " + OneDecimal(track.SampleRate / 1000.0) + " kHz";
    if (!track.Decodable) text += " (Audio unavailable)";
    track.Description = std::move(text);
    FTracks.push_back(std::move(track));
  }
}

// Picks and opens a sound track, returning its stream index or -1. The old decoder and resampler
// are released first, so a failure leaves no sound selected. A file without audio tracks returns
// -1 with an empty error text, which sets it apart from one whose tracks cannot be used.
int32_t TCRNPlaybackReader::SelectAudio(int32_t AExplicitStream, const std::string& ALanguage) {
  FAudioError.clear();
  FReceiving = nullptr;
  FAudio.reset();
  ResetResampler();
  FAudioIndex = -1;
  FAudioKnownEndMs = -1;
  if (FTracks.empty()) return -1;

  const std::string language = NormalizeLanguageCode(ALanguage);
  const int best = av_find_best_stream(FFormat.get(), AVMEDIA_TYPE_AUDIO, -1, FVideoIndex, nullptr, 0);
  const bool explicitChoice = AExplicitStream >= 0;
  // Automatic choice goes from strict to loose: preferred language, default flag, FFmpeg's best
  // match for the video, then any usable related track. An explicit choice matches in the first
  // pass alone, and ignores whether the track is related to the video.
  for (int pass = 0; pass < 4; ++pass) {
    for (const TCRNAudioTrack& track : FTracks) {
      bool candidate;
      if (explicitChoice) {
        candidate = pass == 0 && track.StreamIndex == AExplicitStream;
      } else if (!track.Decodable || !track.RelatedToVideo) {
        candidate = false;
      } else {
        switch (pass) {
          case 0: candidate = !language.empty() && NormalizeLanguageCode(track.Language) == language; break;
          case 1: candidate = track.IsDefault; break;
          case 2: candidate = track.StreamIndex == best; break;
          default: candidate = true; break;
        }
      }
      if (!candidate) continue;
      CodecPtr decoder = OpenDecoder(track.StreamIndex);
      if (!decoder) {
        if (explicitChoice) {
          // A track chosen by the user is not silently replaced by another one.
          FAudioError = kAudioTrackUnusableText;
          return -1;
        }
        continue;  // automatic: search on
      }
      FAudio = std::move(decoder);
      FAudioIndex = track.StreamIndex;
      const AVStream* stream = GetStream(FAudioIndex);
      if (const int64_t length = crn::av::FileDurationMs(stream->duration, stream->time_base); length > 0) {
        // The known end is a position on the stream's clock, not a length: a start of 90000 ticks
        // at 1/90000 with a length of 10000 ms gives 11000 ms.
        const double start = stream->start_time == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(stream->start_time);
        FAudioKnownEndMs = start * av_q2d(stream->time_base) * 1000.0 + static_cast<double>(length);
      } else if (const AVDictionaryEntry* entry = av_dict_get(stream->metadata, "DURATION", nullptr, 0)) {
        // Fallback for containers that keep the length in a tag. av_parse_time yields
        // microseconds, hence the division by 1000; text it cannot parse leaves the end unknown at
        // -1.
        int64_t us = 0;
        if (entry->value && av_parse_time(&us, entry->value, 1) >= 0) FAudioKnownEndMs = static_cast<double>(us) / 1000.0;
      }
      return FAudioIndex;
    }
  }
  FAudioError = kAudioTrackUnusableText;
  return -1;
}

// Dropping the resampler makes the next ConvertAudio build one for the new rate and channel count.
void TCRNPlaybackReader::SetOutputFormat(int32_t ARate, int32_t AChannels) {
  FOutRate = ARate;
  FOutChannels = AChannels;
  ResetResampler();
}

// Ends the sound while the pictures go on. The index of -1 makes ReadFrame discard further sound
// packets and is also what the worker checks to notice a failure. An empty reason means no error.
void TCRNPlaybackReader::DisableAudio(const std::string& AReason) {
  // ReadFrame may be in the middle of receiving from this decoder, and the pointer would dangle
  // once the decoder is freed.
  if (FReceiving != nullptr && FReceiving == FAudio.get()) FReceiving = nullptr;
  FAudio.reset();
  FAudioIndex = -1;
  FAudioError = AReason;
  ResetResampler();
}

// Discards samples still held in the resampler. Rate 0 and format -1 match no real frame.
void TCRNPlaybackReader::ResetResampler() {
  FSwr.reset();
  av_channel_layout_uninit(&FInLayout);
  FInRate = 0;
  FInFormat = -1;
}

// Frames without time stamps are timed from the seek position onwards. The huge negative input end
// means no sound has been converted yet, so the jump test in ConvertAudio stays quiet for the
// first block.
void TCRNPlaybackReader::ResetTimes() {
  FNextAudioSec = FSeekSec;
  FNextVideoSec = FSeekSec;
  FResampleEndSec = FSeekSec;
  FInputEndSec = -1e30;
  FHaveAudioTime = false;
}

// Returns everything behind the demuxer to a fresh state. Seek passes it to SeekAtOrBefore for use
// with each new landing, since packets, pictures or drain flags from an earlier one would mix two
// positions. FSawKeyFrame is kept on purpose of its meaning: it describes the stream, not the
// position.
void TCRNPlaybackReader::ResetDecoding() {
  ResetTimes();
  avcodec_flush_buffers(FVideo.get());
  if (FAudio) avcodec_flush_buffers(FAudio.get());
  if (FLogName) FLogName->SeekStarted();
  av_packet_unref(FPacket.get());
  av_frame_unref(FFrame.get());
  FPacketPending = false;
  FEOF = false;
  FVideoDrain = false;
  FAudioDrain = false;
  FReceiving = nullptr;
  FHeldAudio.clear();
  FHeldVideo.clear();
  FHeldVideoBytes = 0;
  FHeldPicture = false;
  ResetResampler();
}

// Moves the packet's data into a new packet without copying it and leaves APacket blank, ready for
// the next read.
crn::av::PacketPtr TCRNPlaybackReader::TakePacket(AVPacket* APacket) {
  crn::av::PacketPtr held = crn::av::MakePacket();
  if (!held) throw std::bad_alloc();
  av_packet_move_ref(held.get(), APacket);
  return held;
}

// Decides what a seek probe does with a packet. Sound is put aside for playback, pictures wait for
// a key frame, and Send passes a packet on to normal handling. Held means the packet was taken
// over, while Late leaves it with the caller.
TCRNPlaybackReader::TProbeStep TCRNPlaybackReader::ProbePacket(AVPacket* APacket) {
  if (FAudio && APacket->stream_index == FAudioIndex) {
    // When the queue is full the oldest sound goes, as it lies furthest from the picture being
    // looked for.
    if (FHeldAudio.size() >= kMaxHeldAudioPackets) FHeldAudio.pop_front();
    FHeldAudio.push_back(TakePacket(APacket));
    return TProbeStep::Held;
  }
  if (APacket->stream_index != FVideoIndex || FProbeKeyFound || FProbeDecodesAll) return TProbeStep::Send;
  if ((APacket->flags & AV_PKT_FLAG_KEY) == 0) {
    FHeldVideoBytes += APacket->size;
    FHeldVideo.push_back(TakePacket(APacket));
    // Past the limit the probe stops waiting for a key frame, and ReadFrame feeds the held
    // pictures to the decoder in order.
    if (FHeldVideoBytes > kMaxHeldVideoBytes) FProbeDecodesAll = true;
    return TProbeStep::Held;
  }
  // The pictures before the first key frame lack their references: the
  // decoder would work through them and show none.
  FProbeKeyFound = true;
  FSawKeyFrame = true;
  FHeldVideo.clear();
  FHeldVideoBytes = 0;
  // A key frame already past the target shows that this landing is too late, so its time is
  // reported without the cost of decoding it.
  if (APacket->pts != AV_NOPTS_VALUE && APacket->pts > FProbeTargetTs) {
    FProbeLateTs = APacket->pts;
    return TProbeStep::Late;
  }
  return TProbeStep::Send;
}

// Runs ReadFrame in probing mode and returns the time stamp of the first picture in stream ticks,
// the late key frame's time, or nothing if no picture turned up.
std::optional<int64_t> TCRNPlaybackReader::ProbeFirstPicture(int64_t ATargetTs) {
  AVFrame* frame = nullptr;
  bool isAudio = false;
  double pts = 0;
  FProbing = true;
  FProbeTargetTs = ATargetTs;
  FProbeKeyFound = false;
  FProbeDecodesAll = false;
  FProbeLateTs.reset();
  // Clears the probing flag on every way out, including an exception from the video decoder; left
  // set, it would make later reads hold back sound.
  struct Done {
    bool& probing;
    ~Done() { probing = false; }
  } done{FProbing};
  if (!ReadFrame(frame, isAudio, pts)) return FProbeLateTs;
  // The picture stays in FFrame and the next ReadFrame delivers it, so the probe costs playback no
  // picture.
  FHeldPicture = true;
  FHeldPtsSec = pts;
  return frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
}

// Moves to a position in milliseconds. The first picture read afterwards may lie before AMs, so
// the caller must skip up to its own target.
bool TCRNPlaybackReader::Seek(int64_t AMs) {
  FSeekSec = static_cast<double>(AMs) / 1000.0;
  ResetTimes();
  const AVStream* video = GetStream(FVideoIndex);
  if (!video) return false;
  // Ticks are in the video stream's time base: 1500 ms at 1/90000 is 135000.
  const int64_t target = crn::av::MsToTicks(AMs, video->time_base);
  // Without an index (MPEG-TS) the demuxer lands on any packet at or before
  // the target, mostly between key frames, and the decoder shows nothing
  // until the next key frame: up to a key-frame interval after the target.
  // The first picture tells; the seek is repeated further back until it
  // lies at or before the target, and the worker decodes on from there.
  const bool moved = crn::av::SeekAtOrBefore(
      FFormat.get(), FVideoIndex, target, [this] { ResetDecoding(); },
      [this, target] { return ProbeFirstPicture(target); });
  // Checked before the result, because an interrupted seek says nothing about the file.
  if (FCancelled && FCancelled()) return false;
  if (!moved) {
    if (AMs != 0) return false;  // a refused seek to the very start is accepted
    ResetDecoding();
  }
  return true;
}

// Gives a frame's time in seconds and moves ANext to where the following frame should start. A
// frame without a time stamp takes the earlier prediction.
double TCRNPlaybackReader::FrameTimeSec(const AVFrame* AFrame, AVRational ATimeBase, double& ANext,
                                        double ADefaultDuration) {
  int64_t ts = AFrame->best_effort_timestamp;
  if (ts == AV_NOPTS_VALUE) ts = AFrame->pts;
  const double time = ts == AV_NOPTS_VALUE ? ANext : static_cast<double>(ts) * av_q2d(ATimeBase);
  double duration = ADefaultDuration;
  if (AFrame->nb_samples > 0 && AFrame->sample_rate > 0) {
    // Sound length comes from the sample count, which is exact: 1024 samples at 48000 Hz last
    // about 21.33 ms. Pictures use their duration field, or the default if it is not positive.
    duration = static_cast<double>(AFrame->nb_samples) / AFrame->sample_rate;
  } else if (FrameDurationField(AFrame) > 0) {
    duration = static_cast<double>(FrameDurationField(AFrame)) * av_q2d(ATimeBase);
  }
  ANext = time + duration;
  return time;
}

// Delivers the next decoded frame, or false at the end or on cancellation. Each turn of the loop
// does one step, in a fixed order: the probe's picture, output waiting in a decoder, the pending
// packet, held pictures, held sound, draining, then a new read. The frame belongs to the reader
// and is overwritten by a later call, so a caller that keeps it must clone it.
bool TCRNPlaybackReader::ReadFrame(AVFrame*& AFrame, bool& AIsAudio, double& APtsSec) {
  AFrame = nullptr;
  AIsAudio = false;
  APtsSec = 0;
  AVPacket* packet = FPacket.get();
  AVFrame* frame = FFrame.get();
  for (;;) {
    if (FCancelled && FCancelled()) return false;
    if (FHeldPicture) {
      FHeldPicture = false;
      AFrame = frame;
      APtsSec = FHeldPtsSec;
      return true;
    }
    // A decoder is emptied before it gets more input, since one packet can yield several frames or
    // none.
    if (FReceiving != nullptr) {
      av_frame_unref(frame);
      AVCodecContext* decoder = FReceiving;
      const int result = avcodec_receive_frame(decoder, frame);
      if (result >= 0) {
        AIsAudio = decoder == FAudio.get();
        const AVStream* stream = GetStream(AIsAudio ? FAudioIndex : FVideoIndex);
        if (AIsAudio) {
          // Saved first, because FrameTimeSec overwrites the prediction.
          const double previous = FNextAudioSec;
          APtsSec = FrameTimeSec(frame, stream->time_base, FNextAudioSec, 0);
          // The continuous prediction wins over a time stamp that differs
          // only by rounding.
          if (FHaveAudioTime && frame->sample_rate > 0 &&
              std::fabs(APtsSec - previous) <= 1.05 * av_q2d(stream->time_base)) {
            // With a 1 ms time base, 1024 samples at 44100 Hz last 23.22 ms but the second stamp
            // says 23. The difference is under 1.05 ms, so 23.22 is used and the blocks join
            // without small gaps or overlaps.
            APtsSec = previous;
            FNextAudioSec = previous + static_cast<double>(frame->nb_samples) / frame->sample_rate;
          }
          FHaveAudioTime = true;
        } else {
          if (FLogName) FLogName->PictureDecoded();
          // Without a known frame rate a picture is taken to last 0.04 s, as at 25 pictures a
          // second.
          APtsSec = FrameTimeSec(frame, stream->time_base, FNextVideoSec, FFrameRate > 0 ? 1.0 / FFrameRate : 0.04);
        }
        AFrame = frame;
        return true;
      }
      FReceiving = nullptr;
      // EAGAIN means the decoder wants more input and EOF that it is fully drained; both are
      // normal. A real error costs just the sound if it is the audio decoder's, but ends the
      // request if it is the video's.
      if (result != AVERROR(EAGAIN) && result != AVERROR_EOF) {
        if (decoder == FAudio.get()) DisableAudio(kAudioDecodeFailedText);
        else throw std::runtime_error(kVideoFailedText);
      }
      continue;
    }
    if (FPacketPending) {
      if (FProbing) {
        const TProbeStep step = ProbePacket(packet);
        // The packet remains pending, so if reading goes on from this landing the key frame is the
        // first thing decoded.
        if (step == TProbeStep::Late) return false;  // the key frame stays pending
        if (step == TProbeStep::Held) {
          FPacketPending = false;
          continue;
        }
      }
      AVCodecContext* decoder = nullptr;
      if (packet->stream_index == FVideoIndex) decoder = FVideo.get();
      else if (FAudio && packet->stream_index == FAudioIndex) decoder = FAudio.get();
      // Packets of other streams, and those a decoder refuses, are dropped. A refused picture
      // packet does not end playback; a refused sound packet turns the sound off.
      bool keep = false;
      if (decoder != nullptr) {
        const int result = avcodec_send_packet(decoder, packet);
        if (result == AVERROR(EAGAIN)) {
          FReceiving = decoder;  // drain its output, then send this packet again
          keep = true;
        } else if (result >= 0) {
          FReceiving = decoder;
        } else if (decoder == FAudio.get()) {
          DisableAudio(kAudioDecodeFailedText);
        }
      }
      if (!keep) {
        av_packet_unref(packet);
        FPacketPending = false;
      }
      continue;
    }
    // The end came before a key frame. In a stream that marks key frames
    // the seek landed in the last group, whose pictures cannot be shown;
    // one that marks none may still decode them.
    if (FProbing && FEOF && !FHeldVideo.empty() && !FProbeDecodesAll) {
      if (FSawKeyFrame) {
        FHeldVideo.clear();
        FHeldVideoBytes = 0;
      } else {
        FProbeDecodesAll = true;
      }
    }
    if (!FHeldVideo.empty() && (!FProbing || FProbeDecodesAll)) {
      // The size is read before the move, which blanks the source packet.
      FHeldVideoBytes -= FHeldVideo.front()->size;
      av_packet_move_ref(packet, FHeldVideo.front().get());
      FHeldVideo.pop_front();
      FPacketPending = true;
      continue;
    }
    // Sound put aside by the probe is decoded before anything new is read, which keeps its packets
    // in file order.
    if (!FProbing && !FHeldAudio.empty()) {
      av_packet_move_ref(packet, FHeldAudio.front().get());
      FHeldAudio.pop_front();
      FPacketPending = true;
      continue;
    }
    if (FEOF) {
      // Video is drained before audio; a seek looking for its picture
      // leaves the sound for later.
      bool* drained = !FVideoDrain ? &FVideoDrain : !FAudioDrain && !FProbing ? &FAudioDrain : nullptr;
      // Both decoders are drained, or a probe has run out of pictures.
      if (drained == nullptr) return false;
      AVCodecContext* decoder = drained == &FVideoDrain ? FVideo.get() : FAudio.get();
      *drained = true;
      if (decoder == nullptr) continue;
      // A null packet tells the decoder to give out the frames it still holds. On EAGAIN the flag
      // is taken back, so the drain is requested again once the waiting output has been received.
      const int result = avcodec_send_packet(decoder, nullptr);
      if (result == AVERROR(EAGAIN)) {
        *drained = false;
        FReceiving = decoder;
      } else if (result >= 0) {
        FReceiving = decoder;
      }
      continue;
    }
    const int result = av_read_frame(FFormat.get(), packet);
    if (result == AVERROR(EAGAIN)) continue;
    if (result < 0) {
      // A read error is treated like the end of the file, so what was read before it is still
      // decoded and shown. After an interruption the check at the top of the loop ends the call.
      FEOF = true;
    } else {
      FPacketPending = true;
      if (packet->stream_index == FVideoIndex && (packet->flags & AV_PKT_FLAG_KEY) != 0) FSawKeyFrame = true;
    }
  }
}

// Resamples one sound frame to the output rate as interleaved floats. AStartSec is the time of the
// first sample produced, which can lie before APtsSec. False means the frame could not be
// converted, and the worker answers that by disabling the sound.
bool TCRNPlaybackReader::ConvertAudio(const AVFrame* AFrame, double APtsSec, std::vector<float>& AData,
                                      double& AStartSec) {
  AData.clear();
  AStartSec = APtsSec;
  if (AFrame == nullptr || AFrame->sample_rate <= 0 || AFrame->nb_samples <= 0) return false;
  const int inRate = AFrame->sample_rate;
  const int samples = AFrame->nb_samples;
  // A jump in the time stamps discards what the resampler still holds.
  if (FInputEndSec > -1e20 && std::fabs(APtsSec - FInputEndSec) > 0.005) ResetResampler();
  FInputEndSec = APtsSec + static_cast<double>(samples) / inRate;

  AVChannelLayout inLayout{};
  // A frame with an invalid layout gets the default one for its channel count, taken as at least
  // one channel.
  if (av_channel_layout_check(&AFrame->ch_layout)) {
    if (av_channel_layout_copy(&inLayout, &AFrame->ch_layout) < 0) return false;
  } else {
    av_channel_layout_default(&inLayout, std::max(AFrame->ch_layout.nb_channels, 1));
  }
  struct LayoutGuard {
    AVChannelLayout* layout;
    ~LayoutGuard() { av_channel_layout_uninit(layout); }
  } guard{&inLayout};

  // Rebuilt when the input rate, sample format or layout changes in mid-stream, and also after a
  // reset.
  if (!FSwr || inRate != FInRate || AFrame->format != FInFormat || av_channel_layout_compare(&inLayout, &FInLayout) != 0) {
    ResetResampler();
    if (av_channel_layout_copy(&FInLayout, &inLayout) < 0) return false;
    FInRate = inRate;
    FInFormat = AFrame->format;
    AVChannelLayout outLayout{};
    av_channel_layout_default(&outLayout, FOutChannels);
    SwrContext* swr = nullptr;
    const int made = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_FLT, FOutRate, &inLayout,
                                         static_cast<AVSampleFormat>(FInFormat), inRate, 0, nullptr);
    av_channel_layout_uninit(&outLayout);
    FSwr.reset(swr);
    if (made < 0 || !FSwr || swr_init(FSwr.get()) < 0) {
      ResetResampler();
      return false;
    }
  }
  // The resampler still holds input from earlier frames and gives it out first, so the output
  // starts that much earlier: 16 held samples at 44100 Hz shift it by about 0.36 ms.
  const int64_t delay = swr_get_delay(FSwr.get(), inRate);
  AStartSec = APtsSec - static_cast<double>(delay) / inRate;
  // Room for all output this call can give. With 16 samples held and 1024 new ones, 44100 to 48000
  // Hz gives 1131.97, rounded up to 1132 plus one spare. More than two seconds of output from one
  // frame is refused.
  const double wanted = std::ceil(static_cast<double>(delay + samples) * FOutRate / inRate) + 1;
  if (wanted <= 0 || wanted > 2.0 * FOutRate) return false;
  const int capacity = static_cast<int>(wanted);
  AData.resize(static_cast<size_t>(capacity) * FOutChannels);
  uint8_t* out = reinterpret_cast<uint8_t*>(AData.data());
  const int produced = swr_convert(FSwr.get(), static_cast<SwrOut>(&out), capacity,
                                   const_cast<SwrIn>(AFrame->extended_data), samples);
  if (produced < 0) {
    AData.clear();
    return false;
  }
  // Usually fewer samples arrive than there was room for; the rest would be heard as silence and
  // would falsify the block's length.
  AData.resize(static_cast<size_t>(produced) * FOutChannels);
  // DrainAudio starts its block here, so the tail follows on without a gap.
  FResampleEndSec = AStartSec + static_cast<double>(produced) / FOutRate;
  return true;
}

// Fetches the samples the resampler holds back while it waits for more input. False means there is
// no tail, either because nothing was converted since the last reset or because nothing was left.
bool TCRNPlaybackReader::DrainAudio(std::vector<float>& AData, double& AStartSec) {
  AData.clear();
  AStartSec = FResampleEndSec;
  if (!FSwr) return false;
  // The delay is asked for in output samples here, unlike in ConvertAudio, with 32 to spare.
  const int64_t n = swr_get_delay(FSwr.get(), FOutRate) + 32;
  AData.resize(static_cast<size_t>(n) * FOutChannels);
  uint8_t* out = reinterpret_cast<uint8_t*>(AData.data());
  // Null input with a count of zero makes swr_convert flush what it has buffered.
  const int produced = swr_convert(FSwr.get(), static_cast<SwrOut>(&out), static_cast<int>(n), nullptr, 0);
  if (produced <= 0) {
    AData.clear();
    return false;
  }
  AData.resize(static_cast<size_t>(produced) * FOutChannels);
  FResampleEndSec += static_cast<double>(produced) / FOutRate;
  return true;
}
