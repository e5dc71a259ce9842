// The preview player's worker: one request at a time, read ahead within
// fixed limits, sound fed into the output's ring, pictures presented on the
// audio clock (or the wall clock without sound), late pictures dropped, and
// at the clip end the sound sealed and drained.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <stdexcept>

#include "media/MediaTime.h"
#include "platform/Numbers.h"
#include "playback/CRNEventPreviewPlayer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxQueuedPictures = 64;
constexpr int64_t kMaxPictureBytes = 96LL * 1024 * 1024;
constexpr size_t kMaxQueuedBlocks = 256;
constexpr int64_t kMaxPcmBytes = 2LL * 1024 * 1024;
constexpr double kStartBufferedMs = 80;
constexpr double kStartAfterMs = 200;
constexpr double kReadAheadMs = 160;
constexpr double kEarlyMs = 5;
constexpr double kPlaySlackMs = 120;
constexpr double kPastEndMs = 250;

double MsSince(Clock::time_point AFrom, Clock::time_point ATo) {
  return std::chrono::duration<double, std::milli>(ATo - AFrom).count();
}

using crn::EnsureRange;
using crn::RoundHalfEven;

struct TPlaybackVideoFrame {
  crn::av::FramePtr Frame;
  double Pts = 0;
  int64_t Bytes = 0;
};

struct TPlaybackPCMBlock {
  std::vector<float> Data;
  double StartSec = 0;
  int32_t Offset = 0;
};

crn::av::FramePtr CloneFrame(const AVFrame* AFrame) {
  crn::av::FramePtr copy(av_frame_clone(AFrame));
  if (!copy) throw std::runtime_error(TCRNEventPreviewPlayer::kOutOfMemoryText);
  return copy;
}

}  // namespace

struct TCRNEventPreviewPlayer::TRequest {
  int64_t Generation = 0;
  bool SingleStep = false;
  bool Backward = false;
  bool Forward = false;
  std::string SourceFileName;
  int64_t ClipStartMs = 0;
  int64_t ClipEndMs = 0;
  int64_t PositionMs = 0;
};

// Everything one request owns; freed when the request ends, however it ends.
struct TCRNEventPreviewPlayer::TRequestState {
  std::unique_ptr<TCRNPlaybackReader> Reader;
  std::deque<TPlaybackVideoFrame> Video;
  std::deque<TPlaybackPCMBlock> Pcm;
  int64_t VideoBytes = 0;
  int64_t PcmBytes = 0;
  crn::av::FramePtr Held;  // the last picture before a step's target
  TCRNPreviewScaler Scaler;  // one for every picture of the request
  double HeldPts = 0;
  bool Started = false;
  bool Presented = false;
  bool InputEnded = false;
  bool EndHandled = false;
  bool AudioOpen = false;
  // The device stopped calling back: the pictures run on the wall clock
  // until it calls back again.
  bool AudioStalled = false;
  bool DecodeFailureReported = false;
  bool TailDrained = false;
  bool Sealed = false;
  Clock::time_point SealTime{};
  double LastVideoEnd = 0;
  double LastAudioEnd = 0;
  double ClockMs = 0;
  double WallBase = 0;
  Clock::time_point BaseTick{};
  Clock::time_point RequestTick{};
  int32_t Selected = -1;
};

void TCRNEventPreviewPlayer::WorkerLoop() {
  for (;;) {
    TRequest request;
    bool pending;
    {
      std::lock_guard<std::mutex> g(FLock);
      if (FShutdown) return;
      pending = FRequestPending;
      FRequestPending = false;
      request.Generation = FGeneration;
      request.SourceFileName = FSourceFileName;
      request.ClipStartMs = FClipStartMs;
      request.ClipEndMs = FClipEndMs.load();
      request.PositionMs = FCurrentMs;
      request.SingleStep = FSingleStep;
      request.Backward = FBackwardStep;
      request.Forward = FForwardStep;
    }
    // An idle worker sleeps until a command wakes it: every request, Stop
    // and the destructor set the event, and a signal given between the look
    // above and this wait is kept, so none is missed.
    if (pending) ExecuteRequest(request);
    else FWake.Wait();
  }
}

void TCRNEventPreviewPlayer::ExecuteRequest(const TRequest& ARequest) {
  TRequestState state;
  try {
    RunRequest(ARequest, state);
  } catch (const std::exception& e) {
    PublishState(ARequest.Generation, epsFailed, e.what());
  } catch (...) {
    PublishState(ARequest.Generation, epsFailed, kNoFrameText);
  }
  // The device goes first, while the ring it reads still exists.
  FAudio.Close();
}

void TCRNEventPreviewPlayer::RunRequest(const TRequest& ARequest, TRequestState& S) {
  const int64_t generation = ARequest.Generation;
  const bool single = ARequest.SingleStep;
  int64_t clipStart = ARequest.ClipStartMs;
  int64_t clipEnd = ARequest.ClipEndMs;
  int64_t position = ARequest.PositionMs;

  PublishState(generation, epsLoading, kLoadingText);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(ARequest.SourceFileName), ec)) {
    PublishAudio(generation, {}, -1, vasUnavailable, kMissingText);
    PublishState(generation, epsFailed, kMissingText);
    return;
  }
  S.Reader = std::make_unique<TCRNPlaybackReader>([this, generation] { return !IsCurrentGeneration(generation); });
  TCRNPlaybackReader& reader = *S.Reader;
  if (!reader.OpenFile(ARequest.SourceFileName)) {
    if (!IsCurrentGeneration(generation)) return;  // interrupted, not broken
    PublishAudio(generation, {}, -1, vasUnavailable, TCRNPlaybackReader::kVideoFailedText);
    PublishState(generation, epsFailed, TCRNPlaybackReader::kVideoFailedText);
    return;
  }
  if (!IsCurrentGeneration(generation)) return;

  const std::string identity = SourceIdentity(ARequest.SourceFileName);
  bool audioEnabled;
  std::string audioDevice;
  std::string language;
  int32_t explicitStream;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FShutdown || generation != FGeneration) return;
    if (identity != FSourceIdentity) {
      FSourceIdentity = identity;
      if (!FExplicitSelectionPending) {
        auto it = FTrackSelections.find(identity);
        FExplicitAudioStream = it != FTrackSelections.end() ? it->second : -1;
      } else {
        FTrackSelections[identity] = FExplicitAudioStream;
      }
    }
    FExplicitSelectionPending = false;
    // The whole source runs over the video's own span on its clock, which
    // a recorder may start far from 0.
    if (FSourceMode) {
      clipStart = reader.StartTimeMs();
      FClipStartMs = clipStart;
    }
    if (reader.EndTimeMs() >= 1) {
      clipEnd = FSourceMode ? reader.EndTimeMs() : std::min(clipEnd, reader.EndTimeMs());
      if (FSourceMode) {
        FSourceSpanStartMs = clipStart;
        FSourceSpanEndMs = clipEnd;
      }
    }
    FClipEndMs = clipEnd;
    // Once the real end is known, the position and the current time are
    // clamped to it for everything that follows (seek, audio base, wall
    // clock and the picture filter alike).
    position = EnsureRange(position, clipStart, clipEnd);
    FCurrentMs = EnsureRange(FCurrentMs, clipStart, clipEnd);
    audioEnabled = FAudioEnabled;
    audioDevice = FAudioDevice;
    language = FPreferredLanguage;
    explicitStream = FExplicitAudioStream;
  }

  S.Selected = reader.SelectAudio(explicitStream, language);
  std::string notice = reader.AudioError();
  TCRNPlaybackAudioState audioState = reader.Tracks().empty() ? vasNoTrack
                                      : S.Selected < 0        ? vasUnavailable
                                      : !audioEnabled         ? vasDisabled
                                                              : vasReady;
  if (audioEnabled && S.Selected >= 0 && !single) {
    notice.clear();
    S.AudioOpen = FAudio.Open(audioDevice, generation, position, clipEnd, notice);
    if (S.AudioOpen) reader.SetOutputFormat(FAudio.SampleRate(), FAudio.Channels());
    else audioState = vasUnavailable;
  }
  {
    std::lock_guard<std::mutex> g(FLock);
    if (!FShutdown && generation == FGeneration) FUsesAudioClock = S.AudioOpen;
  }
  PublishAudio(generation, reader.Tracks(), S.Selected, audioState, notice);
  if (!S.AudioOpen) reader.DisableAudio("");

  int64_t seekPosition = EnsureRange(position, clipStart, clipEnd);
  if (ARequest.Backward) seekPosition = std::max(clipStart, seekPosition - 1);
  if (!reader.Seek(seekPosition)) {
    PublishState(generation, epsFailed, kSeekFailedText);
    return;
  }
  S.BaseTick = S.RequestTick = Clock::now();
  S.WallBase = static_cast<double>(position);
  S.ClockMs = static_cast<double>(position);
  S.LastVideoEnd = static_cast<double>(position);
  S.LastAudioEnd = static_cast<double>(position);

  // The window reads the audio clock itself (CurrentMs) while it runs the
  // position. Reading it one last time and handing the position back to
  // FCurrentMs in one locked step means the position the window polls never
  // steps back to an older value when the audio clock stops answering.
  auto releaseAudioClock = [&]() -> double {
    std::lock_guard<std::mutex> g(FLock);
    const double c = FAudio.ClockMs(generation);
    if (!FShutdown && generation == FGeneration) {
      if (FUsesAudioClock && c >= 0 && !FPauseRequested) {
        FCurrentMs = std::max(FCurrentMs, EnsureRange(RoundHalfEven(c), clipStart, clipEnd));
      }
      FUsesAudioClock = false;
    }
    return c;
  };

  auto stopAudio = [&](const std::string& AReason) {
    const double c = releaseAudioClock();
    S.WallBase = c >= 0 && !S.AudioStalled ? c : S.ClockMs;
    S.BaseTick = Clock::now();
    if (AReason.empty()) FAudio.Seal();  // what it holds is still heard
    else FAudio.Close();
    S.AudioOpen = false;
    S.AudioStalled = false;
    reader.DisableAudio(AReason);
    S.Pcm.clear();
    S.PcmBytes = 0;
    if (!AReason.empty()) PublishAudio(generation, reader.Tracks(), S.Selected, vasUnavailable, AReason);
  };

  // A stalled device is not lost: an audio server that hangs for a moment,
  // or a busy machine that holds the audio thread back, calls back again.
  // Meanwhile the pictures go on by the wall clock from where the sound
  // stopped; once it calls back, what its ring still holds is behind the
  // pictures, so it is opened afresh at their position. Only a device that
  // cannot be opened again is gone.
  auto holdStalledAudio = [&] {
    const double c = releaseAudioClock();
    if (c >= 0) S.ClockMs = c;
    S.WallBase = S.ClockMs;
    S.BaseTick = Clock::now();
    S.AudioStalled = true;
  };
  auto resumeStalledAudio = [&] {
    const int32_t rate = FAudio.SampleRate();
    const uint8_t channels = FAudio.Channels();
    S.AudioStalled = false;
    std::string reopenNotice;
    const int64_t at = EnsureRange(RoundHalfEven(S.ClockMs), clipStart, clipEnd);
    if (!FAudio.Open(audioDevice, generation, at, clipEnd, reopenNotice)) {
      stopAudio(TCRNSDLAudioOutput::kUnavailableText);
      return;
    }
    if (FAudio.SampleRate() != rate || FAudio.Channels() != channels) {
      reader.SetOutputFormat(FAudio.SampleRate(), FAudio.Channels());
      S.Pcm.clear();
      S.PcmBytes = 0;
    }
    for (TPlaybackPCMBlock& block : S.Pcm) block.Offset = 0;
    {
      std::lock_guard<std::mutex> g(FLock);
      if (FShutdown || generation != FGeneration) return;
      FUsesAudioClock = true;
      FAudio.SetPaused(FPauseRequested);
    }
    FAudio.Start();
    if (!reopenNotice.empty()) PublishAudio(generation, reader.Tracks(), S.Selected, vasReady, reopenNotice);
  };

  auto presentFrame = [&](const TPlaybackVideoFrame& AFrame) {
    std::unique_ptr<TCRNEventPreviewFrame> picture;
    if (!ConvertFrameToPreview(AFrame.Frame.get(), AFrame.Pts, picture, S.Scaler, PictureBound()))
      throw std::runtime_error(kConvertFailedText);
    picture->FrameRate = reader.FrameRate();
    picture->SourceFileName = ARequest.SourceFileName;
    picture->Generation = generation;
    {
      std::lock_guard<std::mutex> g(FLock);
      if (!FShutdown && generation == FGeneration) FLastVideoMs = crn::av::SecondsToMs(AFrame.Pts);
    }
    QueueFrame(std::move(picture), clipStart, clipEnd, generation);
    S.Presented = true;
  };

  auto queueVideo = [&](crn::av::FramePtr AFrame, double APts) {
    const int64_t bytes = static_cast<int64_t>(AFrame->width) * AFrame->height * 4;
    S.VideoBytes += bytes;
    S.Video.push_back({std::move(AFrame), APts, bytes});
  };

  auto queuePcm = [&](std::vector<float> AData, double AStartSec, bool ACount) {
    if (ACount) {
      const double rate = FAudio.SampleRate();
      const double channels = FAudio.Channels();
      S.LastAudioEnd = std::max(S.LastAudioEnd, (AStartSec + AData.size() / (rate * channels)) * 1000.0);
      S.PcmBytes += static_cast<int64_t>(AData.size()) * 4;
    }
    S.Pcm.push_back({std::move(AData), AStartSec, 0});
  };

  auto waitFor = [&](int ms) { FWake.WaitFor(std::chrono::milliseconds(ms)); };

  while (IsCurrentGeneration(generation)) {
    const Clock::time_point now = Clock::now();

    // A pause holds the request until a new request or Stop ends it (both
    // raise the generation and set the event), so the paused worker sleeps
    // until woken. A paused request never plays on (Play starts a new one,
    // which opens the sound again), so its device is closed: an open
    // device's thread would keep waking for the whole pause.
    if (PauseRequested()) {
      if (S.AudioOpen) {
        FAudio.Close();
        S.AudioOpen = false;
      }
      FWake.Wait();
      continue;
    }

    if (S.Started) {
      S.ClockMs = S.AudioOpen && !S.AudioStalled ? FAudio.ClockMs(generation) : S.WallBase + MsSince(S.BaseTick, now);
      std::lock_guard<std::mutex> g(FLock);
      if (FShutdown || generation != FGeneration) return;
      if (!FPauseRequested) FCurrentMs = EnsureRange(RoundHalfEven(S.ClockMs), clipStart, clipEnd);
    }

    // A picture whose successor is already due is never shown.
    while (S.Video.size() > 1 && S.ClockMs >= S.Video[1].Pts * 1000.0) {
      S.VideoBytes -= S.Video.front().Bytes;
      S.Video.pop_front();
    }

    if (!S.Video.empty() && (single || S.ClockMs + kEarlyMs >= S.Video.front().Pts * 1000.0)) {
      if (single) {
        std::lock_guard<std::mutex> g(FLock);
        if (!FShutdown && generation == FGeneration) {
          FCurrentMs = (ARequest.Forward || ARequest.Backward)
                           ? EnsureRange(crn::av::SecondsToMs(S.Video.front().Pts), clipStart, clipEnd)
                           : EnsureRange(position, clipStart, clipEnd);
        }
      }
      presentFrame(S.Video.front());
      if (single) {
        PublishState(generation, epsPaused, kStepText);
        return;
      }
      S.VideoBytes -= S.Video.front().Bytes;
      S.Video.pop_front();
    }

    if (S.AudioStalled) {
      // Sound the pictures have passed is never heard.
      const double framesPerMs = FAudio.SampleRate() * static_cast<double>(FAudio.Channels()) / 1000.0;
      while (!S.Pcm.empty() &&
             S.Pcm.front().StartSec * 1000.0 + S.Pcm.front().Data.size() / framesPerMs <= S.ClockMs) {
        S.PcmBytes -= static_cast<int64_t>(S.Pcm.front().Data.size()) * 4;
        S.Pcm.pop_front();
      }
    } else if (S.AudioOpen && !S.Pcm.empty()) {
      TPlaybackPCMBlock& block = S.Pcm.front();
      if (FAudio.WritePCM(block.Data, block.StartSec, block.Offset, generation)) {
        S.PcmBytes -= static_cast<int64_t>(block.Data.size()) * 4;
        S.Pcm.pop_front();
      }
    }

    if (S.AudioOpen && reader.AudioIndex() < 0 && !S.DecodeFailureReported) {
      S.DecodeFailureReported = true;
      stopAudio(TCRNPlaybackReader::kAudioDecodeFailedText);
    }

    if (S.AudioOpen && S.Started) {
      if (!FAudio.DeviceAlive()) stopAudio(TCRNSDLAudioOutput::kUnavailableText);
      else if (FAudio.Stalled() != S.AudioStalled) S.AudioStalled ? resumeStalledAudio() : holdStalledAudio();
    }

    if (!S.Started) {
      const bool something = !S.Video.empty() || S.Presented || S.InputEnded ||
                             (S.AudioOpen && FAudio.BufferedMs() >= kStartBufferedMs);
      const bool enough = !S.AudioOpen || FAudio.BufferedMs() >= kStartBufferedMs || S.InputEnded ||
                          MsSince(S.RequestTick, now) >= kStartAfterMs;
      if (something && enough) {
        S.Started = true;
        S.BaseTick = now;
        if (S.AudioOpen) {
          {
            std::lock_guard<std::mutex> g(FLock);
            if (FShutdown || generation != FGeneration) return;
            FAudio.SetPaused(FPauseRequested);
          }
          FAudio.Start();
        }
        if (!single) PublishState(generation, epsPlaying, "");
      }
    }

    double end = static_cast<double>(clipEnd);
    if (S.InputEnded && S.EndHandled) end = std::min(end, std::max(S.LastVideoEnd, S.LastAudioEnd));
    // A worker held back past the end (a busy machine) first reads on to the
    // picture that shows at the end, so a clip never ends on an older one;
    // the late ones before it are dropped as usual.
    const bool decodedToEnd = S.InputEnded || S.LastVideoEnd >= end || S.Video.size() >= kMaxQueuedPictures ||
                              S.VideoBytes >= kMaxPictureBytes;
    if (S.Started && S.ClockMs >= end && S.Pcm.empty() && decodedToEnd) {
      if (FAudio.Available(generation)) {
        if (!S.Sealed) {
          S.Sealed = true;
          FAudio.Seal();
          S.SealTime = now;
        }
        if (MsSince(S.SealTime, now) < FAudio.DrainDelayMs()) {
          waitFor(2);
          continue;
        }
      }
      break;
    }

    // The sound ran out before the picture: the rest runs on the wall clock.
    if (S.AudioOpen && S.InputEnded && S.EndHandled && S.Pcm.empty() && S.ClockMs >= S.LastAudioEnd &&
        end > S.ClockMs) {
      stopAudio("");
    }
    if (S.AudioOpen && reader.AudioKnownEndMs() > 0 && S.Pcm.empty() &&
        S.ClockMs >= std::max(reader.AudioKnownEndMs(), S.LastAudioEnd)) {
      stopAudio("");
    }

    bool mayRead = !S.InputEnded && S.Video.size() < kMaxQueuedPictures && S.VideoBytes < kMaxPictureBytes &&
                   S.Pcm.size() < kMaxQueuedBlocks;
    if (mayRead && S.AudioOpen) {
      const int64_t fiveSeconds = static_cast<int64_t>(FAudio.SampleRate()) * FAudio.Channels() * 20;
      mayRead = S.PcmBytes < std::min(fiveSeconds, kMaxPcmBytes);
    }
    const bool wantsRead =
        mayRead && (S.Video.empty() || S.ClockMs + kReadAheadMs > S.Video.back().Pts * 1000.0 ||
                    (S.AudioOpen && FAudio.BufferedMs() < kReadAheadMs && S.Pcm.size() < 8));

    if (wantsRead) {
      AVFrame* frame = nullptr;
      bool isAudio = false;
      double pts = 0;
      if (!reader.ReadFrame(frame, isAudio, pts)) {
        S.InputEnded = true;
        continue;
      }
      if (!IsCurrentGeneration(generation)) return;
      if (isAudio) {
        std::vector<float> data;
        double startSec = 0;
        if (!reader.ConvertAudio(frame, pts, data, startSec)) {
          reader.DisableAudio(TCRNPlaybackReader::kAudioDecodeFailedText);  // reported on the next pass
          continue;
        }
        queuePcm(std::move(data), startSec, true);
        if (!S.TailDrained && reader.AudioKnownEndMs() > 0 && S.LastAudioEnd >= reader.AudioKnownEndMs() - 1) {
          S.TailDrained = true;
          if (reader.DrainAudio(data, startSec)) queuePcm(std::move(data), startSec, true);
        }
        continue;
      }
      const double ptsMs = pts * 1000.0;
      const int64_t t = crn::av::SecondsToMs(pts);
      S.LastVideoEnd = std::max({S.LastVideoEnd, ptsMs + 1, reader.VideoFrameEndSec() * 1000.0});
      const int64_t slack = single ? 0 : static_cast<int64_t>(kPlaySlackMs);
      const int64_t target = std::max(clipStart, position);
      if (single && t < target && t >= clipStart - static_cast<int64_t>(kPlaySlackMs) &&
          (ARequest.Backward || !ARequest.Forward || t >= position - static_cast<int64_t>(kPlaySlackMs))) {
        S.Held = CloneFrame(frame);
        S.HeldPts = pts;
      }
      if (t >= target - slack && t <= clipEnd) {
        const bool useHeld =
            S.Held && (ARequest.Backward || (!ARequest.Forward && !ARequest.Backward && t > position));
        if (useHeld) queueVideo(std::move(S.Held), S.HeldPts);
        else queueVideo(CloneFrame(frame), pts);
      }
      if (t > clipEnd + static_cast<int64_t>(kPastEndMs)) S.InputEnded = true;
      continue;
    }

    if (S.InputEnded && !S.EndHandled) {
      S.EndHandled = true;
      if (S.AudioOpen) {
        std::vector<float> data;
        double startSec = 0;
        // The resampler's tail counts toward neither the queued bytes nor
        // the audio end.
        if (reader.DrainAudio(data, startSec)) queuePcm(std::move(data), startSec, false);
      }
      if (single && S.Video.empty()) {
        if (!S.Held) break;
        queueVideo(std::move(S.Held), S.HeldPts);
      }
      continue;
    }
    waitFor(2);
  }

  releaseAudioClock();  // the end state reads FCurrentMs
  if (IsCurrentGeneration(generation)) {
    if (S.Presented) PublishState(generation, epsEnded, "");
    else PublishState(generation, epsFailed, kNoFrameText);
  }
}
