#pragma once
// Plays an event's clip or a whole source in the main window's preview, with
// sound, on a worker thread of its own. The main thread drives it with a few
// commands; pictures, states and audio information come back to the main
// thread through the dispatcher.
//
// Every request, Stop and destruction raises the request generation; the
// worker tags all it produces with the generation of its request, and a
// picture, state or audio notice of a superseded request is dropped before
// it is queued and again when it arrives. Only the newest picture waits for
// the main thread, so a main thread that falls behind sees no backlog.
extern "C" {
#include <libavutil/frame.h>
}

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/FFmpegHandles.h"
#include "platform/Dispatcher.h"
#include "platform/Threading.h"
#include "playback/CRNPlaybackReader.h"
#include "playback/CRNSDLAudioOutput.h"

enum TCRNEventPreviewState { epsStopped, epsLoading, epsPlaying, epsPaused, epsEnded, epsFailed };

enum TCRNPlaybackAudioState { vasLoading, vasNoTrack, vasReady, vasDisabled, vasUnavailable };

// One picture for the main window: rows top to bottom of 4 bytes a pixel in
// the order blue, green, red, opaque alpha (FFmpeg's BGRA, which SDL's
// XRGB8888 reads as it is on this little-endian machine), so the window
// uploads them as they are. BGRA, not BGR0: swscale sets a BGR0 context up
// as BGRA and would then never reuse it for the next picture. The
// picture may be smaller than the video's own size (a huge video is scaled
// down to what a screen can show).
struct TCRNEventPreviewFrame {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t SourceWidth = 0;  // the decoded video's size
  int32_t SourceHeight = 0;
  int32_t Pitch = 0;
  double PtsSec = 0;
  double FrameRate = 0;
  std::string SourceFileName;
  int64_t Generation = 0;
  std::vector<uint8_t> Data;
};

class TCRNEventPreviewPlayer;

// The frame belongs to the player and is freed when the handler returns;
// the handler may take its pixels (swap Data) rather than copy them.
using TCRNEventPreviewFrameEvent = std::function<void(TCRNEventPreviewPlayer* ASender,
                                                      TCRNEventPreviewFrame& AFrame, int64_t AClipStartMs,
                                                      int64_t AClipEndMs)>;
using TCRNEventPreviewStateEvent =
    std::function<void(TCRNEventPreviewPlayer* ASender, TCRNEventPreviewState AState, const std::string& AMessage)>;
using TCRNNotifyEvent = std::function<void(TCRNEventPreviewPlayer* ASender)>;

// The scaling context of the pictures of one preview, kept from picture to
// picture and made again only when their size or pixel format changes.
struct TCRNPreviewScaler {
  crn::av::SwsContextPtr Context;
  int64_t ContextsMade = 0;  // how often it was set up
};

// The largest picture a preview hands to the window; 0 on a side: no limit.
struct TCRNPreviewPictureBound {
  int32_t MaxWidth = 0;
  int32_t MaxHeight = 0;
};
struct TCRNPreviewPictureSize {
  int32_t Width = 0;
  int32_t Height = 0;
  bool operator==(const TCRNPreviewPictureSize&) const = default;
};
// A video of AWidth x AHeight fitted inside the bound with its aspect kept,
// never enlarged, at least 1 x 1.
TCRNPreviewPictureSize PreviewPictureSize(int32_t AWidth, int32_t AHeight, const TCRNPreviewPictureBound& ABound);

// Converts a decoded picture to the preview's layout, scaled down into the
// bound; false when it cannot.
bool ConvertFrameToPreview(const AVFrame* AFrame, double APtsSec, std::unique_ptr<TCRNEventPreviewFrame>& AResult,
                           TCRNPreviewScaler& AScaler, const TCRNPreviewPictureBound& ABound = {});
bool ConvertFrameToPreview(const AVFrame* AFrame, double APtsSec, std::unique_ptr<TCRNEventPreviewFrame>& AResult);
// Where a clip opened with these values starts, ends and stands: an event
// with its rolls, never past the video's known end on its clock (not its
// length), at least 1 ms long; a negative initial position stands at the
// start.
struct TCRNPreviewClipBounds {
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  int64_t PositionMs = 0;
  bool operator==(const TCRNPreviewClipBounds&) const = default;
};
TCRNPreviewClipBounds EventClipBounds(int64_t AEventStartMs, int64_t AEventEndMs, int64_t AVideoEndMs,
                                      int64_t APreRollMs, int64_t APostRollMs, int64_t AInitialPositionMs);
// The whole source; an unknown duration (<= 0) leaves the end open.
TCRNPreviewClipBounds SourceClipBounds(int64_t ADurationMs);

// "loading", "playing", "paused", "ended", "failed", else "stopped".
std::string PreviewStateText(TCRNEventPreviewState AState);
// The full path (letter case kept) and, when the file can be examined, its
// device, inode, size and modification time: a file replaced in place gets
// a new identity.
std::string SourceIdentity(const std::string& AFileName);

class TCRNEventPreviewPlayer {
 public:
  static constexpr int64_t kNoLimitMs = 4'611'686'018'427'387'903LL;
  static constexpr const char* kLoadingText = "Loading video frame...";
  static constexpr const char* kStepText = "step";
  static constexpr const char* kMissingText = "Source video file is missing.";
  static constexpr const char* kSeekFailedText = "Could not seek source video.";
  static constexpr const char* kNoFrameText =
      "No video frame could be decoded. The file may be damaged or use an unavailable codec.";
  static constexpr const char* kConvertFailedText = "Could not convert decoded frame.";
  static constexpr const char* kOutOfMemoryText = "Not enough memory to display the video frame.";

  explicit TCRNEventPreviewPlayer(crn::Dispatcher& ADispatcher, TCRNAudioDevice& AAudioDevice = SystemAudioDevice());
  ~TCRNEventPreviewPlayer();
  TCRNEventPreviewPlayer(const TCRNEventPreviewPlayer&) = delete;
  TCRNEventPreviewPlayer& operator=(const TCRNEventPreviewPlayer&) = delete;

  // Commands, main thread only.
  void OpenEvent(const std::string& ASourceFileName, int64_t AEventStartMs, int64_t AEventEndMs,
                 int64_t AVideoEndMs, int64_t APreRollMs, int64_t APostRollMs, int64_t AInitialPositionMs);
  // The whole source over its own span on the stream's clock: the span the
  // worker last found for this file, else 0 to ADurationMs until the worker
  // has opened it (ClipStartMs and ClipEndMs follow).
  void OpenSource(const std::string& ASourceFileName, int64_t ADurationMs);
  void Play();
  void Pause();
  void Stop();
  void Seek(int64_t AAbsolutePositionMs, bool AResumePlayback);
  void StepForward();
  void StepBack();
  // Pictures of later requests fit inside ABound (the screen's size in
  // device pixels is the window's choice); converted on the worker, so a
  // huge video costs the main thread no more than a screenful.
  void SetPictureBound(const TCRNPreviewPictureBound& ABound);
  TCRNPreviewPictureBound PictureBound() const;
  void ConfigureAudio(bool AEnabled, int32_t AVolumePercent, bool AMuted, const std::string& ADevice,
                      const std::string& APreferredLanguage);
  void SelectAudioTrack(int32_t AStreamIndex);

  TCRNEventPreviewState State() const;
  int64_t Generation() const;
  int64_t CurrentMs() const;
  const std::string& SourceFileName() const { return FSourceFileName; }
  int64_t ClipStartMs() const { return FClipStartMs.load(); }
  int64_t ClipEndMs() const { return FClipEndMs.load(); }
  std::vector<TCRNAudioTrack> AudioTracks() const;
  TCRNPlaybackAudioState AudioState() const { return FAudioState; }
  const std::string& AudioNotice() const { return FAudioNotice; }
  int32_t SelectedAudioStream() const { return FSelectedAudioStream; }
  int32_t ExplicitAudioStream() const;
  int32_t AudioUnderflows() const { return FAudio.Underflows(); }
  float AudioGain() const { return FAudio.AppliedGain(); }
  double AudioBufferedMs() const { return FAudio.BufferedMs(); }
  double AudioQueuedEndMs() const { return FAudio.QueuedEndMs(); }
  bool AudioClockActive() const;

  TCRNEventPreviewFrameEvent OnFrame;
  TCRNEventPreviewStateEvent OnStateChanged;
  TCRNNotifyEvent OnAudioChanged;

 private:
  struct TRequest;
  struct TRequestState;

  void OpenClip(const std::string& ASourceFileName, const TCRNPreviewClipBounds& AClip, bool ASourceMode);
  void Request(bool ASingleStep, bool ABackward = false, bool AForward = false);
  void SetCurrentMs(int64_t AValue);
  void SetStateNow(TCRNEventPreviewState AState, const std::string& AMessage);
  int64_t CurrentMsLocked() const;
  bool RequestResumesLocked() const;
  // Runs fn on the main thread unless the player is gone by then.
  void QueueToMain(std::function<void()> AFn);

  // Worker side (CRNEventPreviewWorker.cpp).
  void WorkerLoop();
  void ExecuteRequest(const TRequest& ARequest);
  void RunRequest(const TRequest& ARequest, TRequestState& AState);
  bool IsCurrentGeneration(int64_t AGeneration) const;
  bool PauseRequested() const;
  void PublishState(int64_t AGeneration, TCRNEventPreviewState AState, const std::string& AMessage);
  void PublishAudio(int64_t AGeneration, const std::vector<TCRNAudioTrack>& ATracks, int32_t ASelected,
                    TCRNPlaybackAudioState AState, const std::string& ANotice);
  void QueueFrame(std::unique_ptr<TCRNEventPreviewFrame> AFrame, int64_t AClipStartMs, int64_t AClipEndMs,
                  int64_t AGeneration);
  void DeliverPendingFrame();

  crn::Dispatcher& FDispatcher;
  // Cleared by the destructor: procedures still queued to the main thread
  // then do nothing.
  std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);

  mutable std::mutex FLock;
  crn::AutoResetEvent FWake;
  bool FShutdown = false;
  int64_t FGeneration = 0;
  bool FRequestPending = false;
  bool FSingleStep = false;
  bool FBackwardStep = false;
  bool FForwardStep = false;
  bool FExplicitSelectionPending = false;
  bool FSourceMode = false;
  TCRNPreviewPictureBound FPictureBound;
  std::unique_ptr<TCRNEventPreviewFrame> FPendingFrame;
  int64_t FPendingFrameGeneration = 0;
  int64_t FPendingClipStart = 0;
  int64_t FPendingClipEnd = 0;
  bool FFrameQueued = false;
  TCRNEventPreviewState FState = epsStopped;
  std::string FSourceFileName;
  // The worker moves a source clip's bounds to the video's own span.
  std::atomic<int64_t> FClipStartMs{0};
  std::atomic<int64_t> FClipEndMs{0};
  // The span the worker found for FSourceFileName in source mode (end 0: none yet).
  int64_t FSourceSpanStartMs = 0;
  int64_t FSourceSpanEndMs = 0;
  int64_t FPlayStartMs = 0;
  int64_t FCurrentMs = 0;
  int64_t FLastVideoMs = -1;
  bool FPauseRequested = false;
  mutable TCRNSDLAudioOutput FAudio;
  bool FAudioEnabled = true;
  bool FMuted = false;
  bool FUsesAudioClock = false;
  int32_t FVolumePercent = 100;
  int32_t FExplicitAudioStream = -1;
  int32_t FSelectedAudioStream = -1;
  std::string FAudioDevice;
  std::string FPreferredLanguage;
  std::string FSourceIdentity;
  std::string FAudioNotice;
  std::vector<TCRNAudioTrack> FAudioTracks;
  TCRNPlaybackAudioState FAudioState = vasLoading;
  std::map<std::string, int32_t> FTrackSelections;
  std::thread FWorker;  // last: started once everything above exists
};
