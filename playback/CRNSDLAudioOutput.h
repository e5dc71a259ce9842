#pragma once
// The preview player's sound sink: one SDL output device for interleaved
// 32-bit float samples, a lock-free ring that the player's worker fills and
// SDL's audio thread drains, and the clock the player paces pictures on.
//
// Threads: the worker opens, closes, writes, seals and reads the clock; the
// main thread allows generations, pauses, sets the gain and reads the clock;
// SDL's audio thread runs the callback. No lock is taken on the audio path:
// everything shared is atomic, and the callback allocates nothing. Output of
// a generation that is not both allowed and opened is never heard and its
// clock is never read.
#include <SDL2/SDL.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "playback/CRNAudioDevice.h"

class TCRNSDLAudioOutput {
 public:
  static constexpr int kDesiredFrequency = 48000;
  static constexpr int kDesiredChannels = 2;
  static constexpr int kDesiredSamples = 512;
  // A running device that has not called back for this long is taken as
  // stalled: an audio server can hang, or a busy machine hold the audio
  // thread back, while the device still reports alive. A stall is not a
  // loss: the device may call back again.
  static constexpr int64_t kStallMs = 500;

  static constexpr const char* kUnavailableText = "Audio output is unavailable. Video playback remains available.";
  static constexpr const char* kPreferredUnavailableText =
      "The preferred audio device is unavailable. Using System default.";

  explicit TCRNSDLAudioOutput(TCRNAudioDevice& ADevice = SystemAudioDevice());
  ~TCRNSDLAudioOutput();
  TCRNSDLAudioOutput(const TCRNSDLAudioOutput&) = delete;
  TCRNSDLAudioOutput& operator=(const TCRNSDLAudioOutput&) = delete;

  void AllowGeneration(int64_t AGeneration);
  void SetGain(int32_t AVolumePercent, bool AMuted);
  void SetPaused(bool AValue);
  // Opens the device for one request; ANotice carries a text for the user,
  // also on success (the preferred device was missing).
  bool Open(const std::string& ADeviceName, int64_t AGeneration, int64_t AStartMs, int64_t AEndMs,
            std::string& ANotice);
  void Close();
  void Start();
  void Seal();
  // True when the block is finished (written or not wanted); false when the
  // ring is full: call again later with the same AOffsetFrames.
  bool WritePCM(const std::vector<float>& AData, double AStartSec, int32_t& AOffsetFrames, int64_t AGeneration);
  double BufferedMs() const;
  double ClockMs(int64_t AGeneration);
  bool Available(int64_t AGeneration) const;
  // A device is open and SDL does not report it stopped.
  bool DeviceAlive();
  // Started, playing, and no callback for kStallMs.
  bool Stalled();

  int32_t SampleRate() const { return FRate.load(); }
  uint8_t Channels() const { return static_cast<uint8_t>(FChannels.load()); }
  int32_t Underflows() const { return FUnderflows.load(); }
  // The gain the callback last applied to the samples (it ramps towards
  // the volume set, 0 when muted).
  float AppliedGain() const { return FGain.load(std::memory_order_relaxed); }
  double QueuedEndMs() const;
  int32_t DrainDelayMs() const;

  // Names of the output devices; empty when the audio system cannot start.
  static std::vector<std::string> Devices(TCRNAudioDevice& ADevice = SystemAudioDevice());
  static int64_t FramesForMs(int64_t AMs, int64_t ARate);

 private:
  static void SDLCALL FillCallback(void* AUserData, Uint8* AStream, int ALength);
  void Fill(float* AOut, int ALengthBytes);
  int64_t CurrentClockUs();

  TCRNAudioDevice& FAudio;
  SDL_AudioDeviceID FDevice = 0;
  bool FOwnSubsystem = false;
  // The obtained spec, as atomics: the main thread reads the rate through
  // the clock while the worker may be reopening the device.
  std::atomic<int32_t> FRate{0};
  std::atomic<int32_t> FChannels{0};
  std::atomic<int32_t> FSamples{0};
  std::vector<float> FRing;
  std::atomic<int64_t> FCapacity{0};
  std::atomic<int64_t> FRead{0};
  std::atomic<int64_t> FWrite{0};
  std::atomic<int64_t> FSubmitted{0};
  std::atomic<int64_t> FCallbackTick{0};
  std::atomic<int64_t> FLastClockUs{0};
  std::atomic<int32_t> FLastBlockFrames{0};
  std::atomic<int64_t> FAllowedGeneration{0};
  std::atomic<int64_t> FDeviceGeneration{0};
  std::atomic<int64_t> FBaseUs{0};
  std::atomic<int64_t> FEndFrame{0};
  std::atomic<int64_t> FPausedUs{0};
  double FClipEndSec = 0;
  std::atomic<int32_t> FPaused{1};
  std::atomic<int32_t> FGainPercent{100};
  std::atomic<int32_t> FUnderflows{0};
  std::atomic<float> FGain{0};
  int64_t FFrequency = 0;
  // Stall watchdog: when the device was started and when it last called
  // back at all (silent callbacks included).
  std::atomic<int64_t> FStartTick{0};
  std::atomic<int64_t> FCallbackSeenTick{0};
};
