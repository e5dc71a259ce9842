/*
 * Turns decoded pictures into window-sized BGRA, works out clip bounds, and runs the preview's
 * commands and the way back for its results. A command changes the request fields under FLock,
 * raises the generation and wakes the worker thread. Results come back through PublishState,
 * PublishAudio and QueueFrame, which hand work to the main thread, where the generation is
 * compared again before a handler runs. FLock is not recursive, so methods that take it are called
 * before or after a locked section, and handlers run outside it.
 */
#include "playback/CRNEventPreviewPlayer.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "media/CachedScaler.h"
#include "media/FFmpegHandles.h"
#include "platform/Numbers.h"

using crn::EnsureRange;

// Sets up and frees a scaling context for this one picture; for a run of pictures the overload
// with a scaler avoids that cost.
bool ConvertFrameToPreview(const AVFrame* AFrame, double APtsSec, std::unique_ptr<TCRNEventPreviewFrame>& AResult) {
  TCRNPreviewScaler scaler;
  return ConvertFrameToPreview(AFrame, APtsSec, AResult, scaler);
}

// The tighter side decides the scale: 3840 x 2160 in a bound of 1920 x 1200 gives min(0.5, 0.556),
// so 1920 x 1080. An invalid video size gives 0 x 0.
TCRNPreviewPictureSize PreviewPictureSize(int32_t AWidth, int32_t AHeight, const TCRNPreviewPictureBound& ABound) {
  if (AWidth <= 0 || AHeight <= 0) return {};
  double scale = 1.0;
  if (ABound.MaxWidth > 0) scale = std::min(scale, static_cast<double>(ABound.MaxWidth) / AWidth);
  if (ABound.MaxHeight > 0) scale = std::min(scale, static_cast<double>(ABound.MaxHeight) / AHeight);
  if (scale >= 1.0) return {AWidth, AHeight};
  // Rounded down, so the picture never passes the bound.
  const auto side = [scale](int32_t AValue) {
    // The small addend keeps a product that lands a hair under a whole number from losing a pixel.
    // The floor of 1 keeps thin pictures alive: 10000 x 1 bounded to 100 wide has scale 0.01 and
    // becomes 100 x 1, not 100 x 0.
    return static_cast<int32_t>(std::max(1.0, std::floor(AValue * scale + 1e-9)));
  };
  return {side(AWidth), side(AHeight)};
}

bool ConvertFrameToPreview(const AVFrame* AFrame, double APtsSec, std::unique_ptr<TCRNEventPreviewFrame>& AResult,
                           TCRNPreviewScaler& AScaler, const TCRNPreviewPictureBound& ABound) {
  // Emptied first and filled only at the very end, so a false return never leaves an old or
  // half-made picture with the caller.
  AResult.reset();
  if (AFrame == nullptr || AFrame->width <= 0 || AFrame->height <= 0) return false;
  const TCRNPreviewPictureSize size = PreviewPictureSize(AFrame->width, AFrame->height, ABound);
  const int64_t width = size.Width;
  const int64_t height = size.Height;
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // swscale takes strides as int and Pitch is 32-bit, so the row is checked before the whole.
  // 23170 x 23170 needs 2,147,395,600 bytes and passes; 23171 x 23171 needs 2,147,580,964 and is
  // refused. The 64-bit operands keep the products themselves from overflowing.
  if (4 * width > kMax) return false;
  const int64_t pitch = 4 * width;
  if (pitch * height > kMax) return false;

  auto result = std::make_unique<TCRNEventPreviewFrame>();
  result->Width = size.Width;
  result->Height = size.Height;
  result->SourceWidth = AFrame->width;
  result->SourceHeight = AFrame->height;
  result->Pitch = static_cast<int32_t>(pitch);
  result->PtsSec = APtsSec;
  result->Data.resize(static_cast<size_t>(pitch * height));
  bool made = false;
  if (!crn::GetCachedBilinearContext(AScaler.Context, AFrame->width, AFrame->height, AFrame->format, size.Width,
                                     size.Height, AV_PIX_FMT_BGRA, &made))
    return false;
  if (made) ++AScaler.ContextsMade;
  uint8_t* planes[4] = {result->Data.data(), nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(pitch), 0, 0, 0};
  const int rows =
      sws_scale(AScaler.Context.get(), AFrame->data, AFrame->linesize, 0, AFrame->height, planes, strides);
  if (rows <= 0) return false;
  AResult = std::move(result);
  return true;
}

std::string PreviewStateText(TCRNEventPreviewState AState) {
  switch (AState) {
    case epsLoading: return "loading";
    case epsPlaying: return "playing";
    case epsPaused: return "paused";
    case epsEnded: return "ended";
    case epsFailed: return "failed";
    default: return "stopped";
  }
}

std::string SourceIdentity(const std::string& AFileName) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path full = fs::absolute(fs::path(AFileName), ec);
  // The path is tidied by its text alone, without resolving symbolic links; stat below follows
  // them, so the numbers describe the target. If stat fails, the identity is just the path.
  std::string identity = (ec ? fs::path(AFileName) : full.lexically_normal()).string();
  struct stat info {};
  if (::stat(AFileName.c_str(), &info) == 0) {
    identity += fmt::format("|{:x}:{:x}:{:x}:{:x}:{:x}", static_cast<uint64_t>(info.st_dev),
                            static_cast<uint64_t>(info.st_ino), static_cast<uint64_t>(info.st_size),
                            static_cast<uint64_t>(info.st_mtim.tv_sec), static_cast<uint64_t>(info.st_mtim.tv_nsec));
  }
  return identity;
}

TCRNEventPreviewPlayer::TCRNEventPreviewPlayer(crn::Dispatcher& ADispatcher, TCRNAudioDevice& AAudioDevice)
    : FDispatcher(ADispatcher), FAudio(AAudioDevice) {
  FWorker = std::thread([this] { WorkerLoop(); });
}

// The order matters: the shutdown flag and new generation make the worker's results stale, the
// wake ends a wait on the event, and only after the join are the alive flag, the waiting picture
// and the audio output taken down.
TCRNEventPreviewPlayer::~TCRNEventPreviewPlayer() {
  OnFrame = nullptr;
  OnStateChanged = nullptr;
  OnAudioChanged = nullptr;
  {
    std::lock_guard<std::mutex> g(FLock);
    FShutdown = true;
    ++FGeneration;
    FAudio.AllowGeneration(FGeneration);
  }
  FWake.Set();
  if (FWorker.joinable()) FWorker.join();
  FAlive->store(false);  // what the worker queued and has not run yet stays undone
  FPendingFrame.reset();
  FAudio.Close();
}

// The procedure holds its own reference to the flag, so it can test it after the player is gone,
// before anything touches `this`. Test and call are not one step, so the player must be destroyed
// on the thread that runs the queue.
void TCRNEventPreviewPlayer::QueueToMain(std::function<void()> AFn) {
  FDispatcher.Queue([alive = FAlive, fn = std::move(AFn)] {
    if (alive->load()) fn();
  });
}

namespace {

TCRNPreviewClipBounds ClipBounds(int64_t AStartMs, int64_t AEndMs, int64_t AVideoEndMs, int64_t AInitialPositionMs) {
  int64_t end = std::max(AStartMs + 1, AEndMs);
  if (AVideoEndMs > 0) end = std::min(AVideoEndMs, end);
  // Needed a second time because the video's end may lie before the start: 5000..9000 with a video
  // end of 4000 is first cut to 4000, then lifted to 5001.
  end = std::max(AStartMs + 1, end);
  return {AStartMs, end, EnsureRange(AInitialPositionMs < 0 ? AStartMs : AInitialPositionMs, AStartMs, end)};
}

}  // namespace

// Negative rolls count as 0, and an event ending before it starts is taken as ending at its start.
// Event 1000..3000 with rolls of 2000 and 500 and a video end of 3200 gives start 0 (not -1000)
// and end 3200 (not 3500).
TCRNPreviewClipBounds EventClipBounds(int64_t AEventStartMs, int64_t AEventEndMs, int64_t AVideoEndMs,
                                      int64_t APreRollMs, int64_t APostRollMs, int64_t AInitialPositionMs) {
  const int64_t start = std::max<int64_t>(0, AEventStartMs - std::max<int64_t>(0, APreRollMs));
  const int64_t end = std::max(AEventEndMs, AEventStartMs) + std::max<int64_t>(0, APostRollMs);
  return ClipBounds(start, end, AVideoEndMs, AInitialPositionMs);
}

TCRNPreviewClipBounds SourceClipBounds(int64_t ADurationMs) {
  const int64_t duration = ADurationMs > 0 ? ADurationMs : TCRNEventPreviewPlayer::kNoLimitMs;
  return ClipBounds(0, duration, duration, 0);
}

void TCRNEventPreviewPlayer::OpenEvent(const std::string& ASourceFileName, int64_t AEventStartMs, int64_t AEventEndMs,
                                       int64_t AVideoEndMs, int64_t APreRollMs, int64_t APostRollMs,
                                       int64_t AInitialPositionMs) {
  OpenClip(ASourceFileName,
           EventClipBounds(AEventStartMs, AEventEndMs, AVideoEndMs, APreRollMs, APostRollMs, AInitialPositionMs),
           false);
}

void TCRNEventPreviewPlayer::OpenSource(const std::string& ASourceFileName, int64_t ADurationMs) {
  TCRNPreviewClipBounds clip = SourceClipBounds(ADurationMs);
  {
    std::lock_guard<std::mutex> g(FLock);
    // Reopening the same file uses the span already found, which need not begin at 0, and stands
    // at its start. An empty span means none is known yet.
    if (ASourceFileName == FSourceFileName && FSourceSpanEndMs > FSourceSpanStartMs)
      clip = {FSourceSpanStartMs, FSourceSpanEndMs, FSourceSpanStartMs};
  }
  OpenClip(ASourceFileName, clip, true);
  // A single step, so opening a source asks for one picture and does not start playback.
  Request(true);
}

void TCRNEventPreviewPlayer::OpenClip(const std::string& ASourceFileName, const TCRNPreviewClipBounds& AClip,
                                      bool ASourceMode) {
  // Comes before the lock, which Stop takes itself. It also outdates the previous clip's request
  // before the name and bounds change, so its late results are not taken for the new clip's.
  Stop();
  std::lock_guard<std::mutex> g(FLock);
  // File names on Linux are compared exactly: two names differing in case
  // are two files.
  if (ASourceFileName != FSourceFileName) {
    // What was learned about the previous file is dropped here; opening another clip of the same
    // file keeps its tracks and selection. FTrackSelections is left alone, as it is keyed by
    // identity.
    FSourceSpanStartMs = FSourceSpanEndMs = 0;
    FSourceIdentity.clear();
    FExplicitSelectionPending = false;
    FExplicitAudioStream = -1;
    FAudioTracks.clear();
    FSelectedAudioStream = -1;
    FAudioState = vasLoading;
    FAudioNotice.clear();
  }
  FSourceFileName = ASourceFileName;
  FSourceMode = ASourceMode;
  FLastVideoMs = -1;
  FClipStartMs = AClip.StartMs;
  FClipEndMs = AClip.EndMs;
  FPlayStartMs = AClip.PositionMs;
  FCurrentMs = AClip.PositionMs;
}

void TCRNEventPreviewPlayer::Request(bool ASingleStep, bool ABackward, bool AForward) {
  {
    std::lock_guard<std::mutex> g(FLock);
    // The generation, the audio output's permitted generation and the request's flags change in
    // one locked section, so no reader sees a new number with old flags. A further command simply
    // overwrites them.
    ++FGeneration;
    FPauseRequested = false;
    FUsesAudioClock = false;
    FAudio.AllowGeneration(FGeneration);
    FSingleStep = ASingleStep;
    FBackwardStep = ABackward;
    FForwardStep = AForward;
    FRequestPending = true;
    FState = epsLoading;
    // FFrameQueued stays as it is: a delivery already queued finds either nothing or a newer
    // picture, and both are handled.
    FPendingFrame.reset();
  }
  FWake.Set();
}

void TCRNEventPreviewPlayer::Play() {
  // Replay goes back to the position the clip was opened at, not to its start: a clip of
  // 2000..5000 opened at 3000 plays again from 3000.
  if (State() == epsEnded || CurrentMs() >= FClipEndMs.load()) SetCurrentMs(FPlayStartMs);
  Request(false);
}

void TCRNEventPreviewPlayer::Pause() {
  {
    // One locked section: the worker's start reads the pause request under
    // this lock, so it can no longer un-pause the output in between.
    std::lock_guard<std::mutex> g(FLock);
    // Read while the state is still epsPlaying, since the audio clock counts only then; once
    // paused, CurrentMsLocked answers with the value stored here. The generation is not raised, so
    // the request stays current.
    FCurrentMs = EnsureRange(CurrentMsLocked(), FClipStartMs.load(), FClipEndMs.load());
    FPauseRequested = true;
    FAudio.SetPaused(true);
  }
  SetStateNow(epsPaused, "");
}

// Sets the state directly, so OnStateChanged is not called; a caller that shows the state has to
// update it itself.
void TCRNEventPreviewPlayer::Stop() {
  {
    std::lock_guard<std::mutex> g(FLock);
    ++FGeneration;
    FAudio.AllowGeneration(FGeneration);
    FRequestPending = false;
    FUsesAudioClock = false;
    FPauseRequested = false;
    FCurrentMs = FPlayStartMs;
    FState = epsStopped;
    FPendingFrame.reset();
  }
  FWake.Set();
}

void TCRNEventPreviewPlayer::Seek(int64_t AAbsolutePositionMs, bool AResumePlayback) {
  SetCurrentMs(AAbsolutePositionMs);
  Request(!AResumePlayback);
}

void TCRNEventPreviewPlayer::StepForward() {
  bool forward;
  {
    std::lock_guard<std::mutex> g(FLock);
    // With a last picture at 4000 the position becomes 4001, or the clip's end if that is earlier.
    // After a stop, or with no picture yet, this is a plain single step at the current position.
    forward = FState != epsStopped && FLastVideoMs >= 0;
    if (forward) FCurrentMs = std::min(FClipEndMs.load(), FLastVideoMs + 1);
  }
  Request(true, false, forward);
}

void TCRNEventPreviewPlayer::StepBack() {
  {
    std::lock_guard<std::mutex> g(FLock);
    // Stands on the last picture itself, not 1 ms before it; the backward flag carries the
    // direction to the worker.
    if (FLastVideoMs >= 0) FCurrentMs = std::max(FClipStartMs.load(), FLastVideoMs);
  }
  Request(true, true, false);
}

// Whether a restart should go on playing. A single step that is still loading does not count, so
// changing audio settings during a step does not start playback. The caller holds FLock.
bool TCRNEventPreviewPlayer::RequestResumesLocked() const {
  return FState == epsPlaying || (FState == epsLoading && !FSingleStep);
}

void TCRNEventPreviewPlayer::SetPictureBound(const TCRNPreviewPictureBound& ABound) {
  std::lock_guard<std::mutex> g(FLock);
  FPictureBound = ABound;
}

TCRNPreviewPictureBound TCRNEventPreviewPlayer::PictureBound() const {
  std::lock_guard<std::mutex> g(FLock);
  return FPictureBound;
}

void TCRNEventPreviewPlayer::ConfigureAudio(bool AEnabled, int32_t AVolumePercent, bool AMuted,
                                            const std::string& ADevice, const std::string& APreferredLanguage) {
  // Position and resume are taken before Seek, which puts the state to loading and would hide
  // both.
  const int64_t position = CurrentMs();
  bool changed;
  bool resume;
  {
    std::lock_guard<std::mutex> g(FLock);
    changed = AEnabled != FAudioEnabled || ADevice != FAudioDevice || APreferredLanguage != FPreferredLanguage;
    resume = RequestResumesLocked();
    FAudioEnabled = AEnabled;
    FVolumePercent = std::clamp(AVolumePercent, 0, 100);
    FMuted = AMuted;
    FAudioDevice = ADevice;
    FPreferredLanguage = APreferredLanguage;
    FAudio.SetGain(FVolumePercent, FMuted);
  }
  // Gain has already been applied above, so a change of only volume or mute goes on without a
  // restart; a changed switch, device or language needs a new request.
  if (changed && !FSourceFileName.empty()) Seek(position, resume);
}

void TCRNEventPreviewPlayer::SelectAudioTrack(int32_t AStreamIndex) {
  const int64_t position = CurrentMs();
  bool resume;
  {
    std::lock_guard<std::mutex> g(FLock);
    resume = RequestResumesLocked();
    FExplicitAudioStream = AStreamIndex < -1 ? -1 : AStreamIndex;
    FExplicitSelectionPending = true;
    // Remembered per file identity when that is known; otherwise only the pending flag records
    // that the choice is still to be stored.
    if (!FSourceIdentity.empty()) FTrackSelections[FSourceIdentity] = FExplicitAudioStream;
  }
  if (!FSourceFileName.empty()) Seek(position, resume);
}

void TCRNEventPreviewPlayer::SetCurrentMs(int64_t AValue) {
  std::lock_guard<std::mutex> g(FLock);
  FCurrentMs = EnsureRange(AValue, FClipStartMs.load(), FClipEndMs.load());
}

void TCRNEventPreviewPlayer::SetStateNow(TCRNEventPreviewState AState, const std::string& AMessage) {
  {
    std::lock_guard<std::mutex> g(FLock);
    FState = AState;
  }
  // Called after the lock is released, so a handler may use State or CurrentMs without deadlock.
  if (OnStateChanged) OnStateChanged(this, AState, AMessage);
}

TCRNEventPreviewState TCRNEventPreviewPlayer::State() const {
  std::lock_guard<std::mutex> g(FLock);
  return FState;
}

int64_t TCRNEventPreviewPlayer::Generation() const {
  std::lock_guard<std::mutex> g(FLock);
  return FGeneration;
}

int64_t TCRNEventPreviewPlayer::CurrentMs() const {
  std::lock_guard<std::mutex> g(FLock);
  return CurrentMsLocked();
}

int64_t TCRNEventPreviewPlayer::CurrentMsLocked() const {
  if (FState == epsPlaying && FUsesAudioClock) {
    const double clock = FAudio.ClockMs(FGeneration);
    // A negative clock means no usable audio time, and the stored position stands in. Otherwise it
    // is rounded and kept in the clip: 5000.7 with an end of 5000 gives 5000.
    if (clock >= 0) {
      return EnsureRange(crn::RoundHalfEven(clock), FClipStartMs.load(), FClipEndMs.load());
    }
  }
  return FCurrentMs;
}

std::vector<TCRNAudioTrack> TCRNEventPreviewPlayer::AudioTracks() const {
  std::lock_guard<std::mutex> g(FLock);
  return FAudioTracks;
}

int32_t TCRNEventPreviewPlayer::ExplicitAudioStream() const {
  std::lock_guard<std::mutex> g(FLock);
  return FExplicitAudioStream;
}

bool TCRNEventPreviewPlayer::AudioClockActive() const {
  std::lock_guard<std::mutex> g(FLock);
  return FUsesAudioClock && FAudio.Available(FGeneration);
}

bool TCRNEventPreviewPlayer::IsCurrentGeneration(int64_t AGeneration) const {
  std::lock_guard<std::mutex> g(FLock);
  return !FShutdown && AGeneration == FGeneration;
}

bool TCRNEventPreviewPlayer::PauseRequested() const {
  std::lock_guard<std::mutex> g(FLock);
  return FPauseRequested;
}

void TCRNEventPreviewPlayer::PublishState(int64_t AGeneration, TCRNEventPreviewState AState,
                                          const std::string& AMessage) {
  {
    std::lock_guard<std::mutex> g(FLock);
    // A pause made before the worker began or started the request stays
    // in force: neither "loading" nor "playing" may replace it.
    if (FShutdown || AGeneration != FGeneration ||
        ((AState == epsPlaying || AState == epsLoading) && FPauseRequested)) {
      return;
    }
    FState = AState;
  }
  QueueToMain([this, AGeneration, AState, AMessage] {
    // The generation alone is not enough, because Pause keeps it: a "playing" queued just before a
    // pause would arrive late and be reported over "paused".
    if (!IsCurrentGeneration(AGeneration) || State() != AState) return;
    if (OnStateChanged) OnStateChanged(this, AState, AMessage);
  });
}

void TCRNEventPreviewPlayer::PublishAudio(int64_t AGeneration, const std::vector<TCRNAudioTrack>& ATracks,
                                          int32_t ASelected, TCRNPlaybackAudioState AState,
                                          const std::string& ANotice) {
  QueueToMain([this, AGeneration, ATracks, ASelected, AState, ANotice] {
    if (!IsCurrentGeneration(AGeneration)) return;
    {
      // Only the track list is locked, to match AudioTracks; the getters of the three fields below
      // read without the lock, so they are set on the main thread.
      std::lock_guard<std::mutex> g(FLock);
      FAudioTracks = ATracks;
    }
    FSelectedAudioStream = ASelected;
    FAudioState = AState;
    FAudioNotice = ANotice;
    if (OnAudioChanged) OnAudioChanged(this);
  });
}

void TCRNEventPreviewPlayer::QueueFrame(std::unique_ptr<TCRNEventPreviewFrame> AFrame, int64_t AClipStartMs,
                                        int64_t AClipEndMs, int64_t AGeneration) {
  bool wasQueued;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FShutdown || AGeneration != FGeneration) return;
    FPendingFrame = std::move(AFrame);  // an older picture still waiting is never shown
    FPendingFrameGeneration = AGeneration;
    FPendingClipStart = AClipStartMs;
    FPendingClipEnd = AClipEndMs;
    wasQueued = FFrameQueued;
    FFrameQueued = true;
  }
  // One delivery at a time: if three pictures come before the main thread gets to it, one call is
  // queued and it shows the third.
  if (!wasQueued) QueueToMain([this] { DeliverPendingFrame(); });
}

void TCRNEventPreviewPlayer::DeliverPendingFrame() {
  std::unique_ptr<TCRNEventPreviewFrame> frame;
  int64_t generation;
  int64_t clipStart;
  int64_t clipEnd;
  {
    std::lock_guard<std::mutex> g(FLock);
    frame = std::move(FPendingFrame);
    // Cleared together with taking the picture, so one that arrives while the handler runs queues
    // a delivery of its own and is not left waiting.
    FFrameQueued = false;
    generation = FPendingFrameGeneration;
    clipStart = FPendingClipStart;
    clipEnd = FPendingClipEnd;
  }
  if (frame && IsCurrentGeneration(generation) && OnFrame) OnFrame(this, *frame, clipStart, clipEnd);
}
