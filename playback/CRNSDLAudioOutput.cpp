/*
 * Plays interleaved float audio through an SDL device, using a ring buffer that a writer fills and
 * the device callback empties. WritePCM places each block by its time stamp on a frame timeline
 * starting at the position given to Open, Fill copies frames out with a gain ramp, and
 * CurrentClockUs turns the frames handed over into a playback time. Read and write positions count
 * frames from that start and wrap only when indexing the ring. Sound needs an opened generation
 * equal to the allowed one, a started device, and SetPaused(false) after AllowGeneration, which
 * pauses.
 */
#include "playback/CRNSDLAudioOutput.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/Numbers.h"

namespace {

// Serialises every start and stop of SDL's audio subsystem in the process.
// SDL counts the starts itself, so an output stopping its own start never
// pulls the subsystem from under another user.
std::mutex& AudioSubsystemLock() {
  static std::mutex lock;
  return lock;
}

bool StartAudioSubsystem(TCRNAudioDevice& AAudio) {
  std::lock_guard<std::mutex> g(AudioSubsystemLock());
  return AAudio.InitSubsystem();
}

void StopAudioSubsystem(TCRNAudioDevice& AAudio) {
  std::lock_guard<std::mutex> g(AudioSubsystemLock());
  AAudio.QuitSubsystem();
}

}  // namespace

TCRNSDLAudioOutput::TCRNSDLAudioOutput(TCRNAudioDevice& ADevice)
    : FAudio(ADevice), FFrequency(ADevice.CounterFrequency()) {}

TCRNSDLAudioOutput::~TCRNSDLAudioOutput() { Close(); }

// Splits whole seconds from the remainder so the product stays small: 1500 ms at 44100 Hz gives
// 44100 + 22050 = 66150 frames. Huge durations saturate at a very large count instead of
// overflowing; negative ones give 0.
int64_t TCRNSDLAudioOutput::FramesForMs(int64_t AMs, int64_t ARate) {
  if (ARate <= 0) return 0;
  if (AMs > (std::numeric_limits<int64_t>::max() / ARate) * 1000) return 4'611'686'018'427'387'903LL;
  if (AMs < 0) return 0;
  return ARate * (AMs / 1000) + (AMs % 1000) * ARate / 1000;
}

// Changing the number silences a device opened for another generation at once, without closing it,
// because Fill and Available compare both numbers.
void TCRNSDLAudioOutput::AllowGeneration(int64_t AGeneration) {
  FAllowedGeneration.exchange(AGeneration);
  FPaused.exchange(1);
}

// Sets only the target; Fill moves the audible gain towards it.
void TCRNSDLAudioOutput::SetGain(int32_t AVolumePercent, bool AMuted) {
  FGainPercent.exchange(AMuted ? 0 : std::clamp(AVolumePercent, 0, 100));
}

void TCRNSDLAudioOutput::SetPaused(bool AValue) {
  if (AValue) {
    // The position is stored before the flag goes up, so a clock reader that sees the pause also
    // finds the frozen time.
    FPausedUs.exchange(CurrentClockUs());
    FPaused.exchange(1);
  } else {
    FPaused.exchange(0);
  }
}

bool TCRNSDLAudioOutput::Open(const std::string& ADeviceName, int64_t AGeneration, int64_t AStartMs, int64_t AEndMs,
                              std::string& ANotice) {
  Close();
  ANotice.clear();
  if (!StartAudioSubsystem(FAudio)) {
    ANotice = kUnavailableText;
    return false;
  }
  FOwnSubsystem = true;

  SDL_AudioSpec desired{};
  desired.freq = kDesiredFrequency;
  desired.format = AUDIO_F32LSB;
  desired.channels = kDesiredChannels;
  desired.samples = kDesiredSamples;
  desired.callback = &TCRNSDLAudioOutput::FillCallback;
  desired.userdata = this;
  // The sample format may not change, since the ring and Fill work in floats; rate and channel
  // count may, and are taken from what the device reports.
  const int allowed = SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE;
  SDL_AudioSpec obtained{};
  FDevice = FAudio.OpenDevice(ADeviceName.empty() ? nullptr : ADeviceName.c_str(), desired, obtained, allowed);
  // Falling back to the default device still counts as success, so Open can return true with a
  // notice set.
  if (FDevice == 0 && !ADeviceName.empty()) {
    ANotice = kPreferredUnavailableText;
    obtained = SDL_AudioSpec{};
    FDevice = FAudio.OpenDevice(nullptr, desired, obtained, allowed);
  }
  if (FDevice == 0 || obtained.freq <= 0 || obtained.channels == 0 || obtained.format != AUDIO_F32LSB) {
    ANotice = kUnavailableText;
    Close();
    return false;
  }

  const int32_t rate = obtained.freq;
  const int32_t channels = obtained.channels;
  FRate.exchange(rate);
  FChannels.exchange(channels);
  FSamples.exchange(obtained.samples);
  // A third of a second of sound: 16000 frames at 48000 Hz.
  const int64_t capacity = rate / 3;
  FCapacity.exchange(capacity);
  FRing.assign(static_cast<size_t>(capacity * channels), 0.0f);
  FRead.exchange(0);
  FWrite.exchange(0);
  FSubmitted.exchange(0);
  FCallbackTick.exchange(0);
  FBaseUs.exchange(AStartMs * 1000);
  FLastClockUs.exchange(AStartMs * 1000);
  FLastBlockFrames.exchange(0);
  FEndFrame.exchange(FramesForMs(AEndMs - AStartMs, rate));
  FClipEndSec = static_cast<double>(AEndMs) / 1000.0;
  FPausedUs.exchange(AStartMs * 1000);
  FUnderflows.exchange(0);
  // Starts at the target gain, so a new device does not fade in from the previous level.
  FGain.store(static_cast<float>(FGainPercent.load()) / 100.0f);
  FStartTick.exchange(0);
  FCallbackSeenTick.exchange(0);
  // Last of all: from here on the callback, the writer and the clock serve
  // this generation.
  FDeviceGeneration.exchange(AGeneration);
  return true;
}

void TCRNSDLAudioOutput::Close() {
  // Cleared first so the callback and the writer turn away; the device is then closed before the
  // ring is released, because the callback reads from it.
  FDeviceGeneration.exchange(0);
  if (FDevice != 0) {
    FAudio.CloseDevice(FDevice);
    FDevice = 0;
  }
  if (FOwnSubsystem) {
    FOwnSubsystem = false;
    StopAudioSubsystem(FAudio);
  }
  std::vector<float>().swap(FRing);
  FStartTick.exchange(0);
}

void TCRNSDLAudioOutput::Start() {
  if (FDevice == 0) return;
  // Stamped before the device runs, so Stalled can also time a first callback that never comes.
  FStartTick.exchange(FAudio.Counter());
  FAudio.PauseDevice(FDevice, false);
}

// Lowers the end to what has been written, so the callback stops there instead of counting
// underflows. The loop retries with the fresh value and never raises an end that is already lower.
void TCRNSDLAudioOutput::Seal() {
  const int64_t written = std::max(FRead.load(), FWrite.load());
  int64_t end = FEndFrame.load();
  while (written < end && !FEndFrame.compare_exchange_weak(end, written)) {
  }
}

// Returns true when the block is finished with, whether queued or dropped, and false when the ring
// is full. The caller then passes the same block again with the updated AOffsetFrames.
bool TCRNSDLAudioOutput::WritePCM(const std::vector<float>& AData, double AStartSec, int32_t& AOffsetFrames,
                                  int64_t AGeneration) {
  if (!Available(AGeneration)) return true;
  const int64_t ch = FChannels.load();
  const int64_t rate = FRate.load();
  if (ch == 0 || rate <= 0) return true;
  if (!std::isfinite(AStartSec) || AStartSec >= FClipEndSec) return true;
  int64_t frames = static_cast<int64_t>(AData.size()) / ch;
  const double base = static_cast<double>(FBaseUs.load()) / 1'000'000.0;
  const double r = static_cast<double>(rate);
  if (base >= AStartSec + static_cast<double>(frames) / r) return true;
  // Drops blocks so far from the base that the frame arithmetic below could leave the 64-bit
  // range.
  if (std::fabs(AStartSec - base) > 9.223372036854775807e18 / (r * 2.0)) return true;

  // Frames before the base are skipped. With base 1.0 s, 48000 Hz and a block at 0.99 s, skipHead
  // is 480 and startFrame is -480. The small tolerance keeps floating-point noise from rounding up
  // to 481.
  const int64_t skipHead = std::max<int64_t>(0, static_cast<int64_t>(std::ceil((base - AStartSec) * r - 0.00001)));
  if (AStartSec + static_cast<double>(frames) / r > FClipEndSec) {
    frames = std::min<int64_t>(frames, static_cast<int64_t>(std::floor((FClipEndSec - AStartSec) * r + 0.00001)));
  }
  const int64_t startFrame = static_cast<int64_t>(std::ceil((AStartSec - base) * r - 0.00001));
  const int64_t rd = FRead.load();
  const int64_t w = std::max(FWrite.load(), rd);  // after an underflow the writer resumes at the reader
  // Frames already queued are not written twice: a block starting at frame 1000 with the writer at
  // 1200 continues from its frame 200.
  int64_t offset = std::min(frames, std::max({static_cast<int64_t>(AOffsetFrames), w - startFrame, skipHead}));
  AOffsetFrames = static_cast<int32_t>(offset);
  const int64_t endFrame = FEndFrame.load();
  if (startFrame + offset >= endFrame) return true;

  const int64_t capacity = FCapacity.load();
  const int64_t endAbs = std::min(endFrame, startFrame + frames);
  // Silence filling a gap uses ring space too. A gap larger than the free room is therefore filled
  // over several calls.
  const int64_t n = std::min(endAbs - w, capacity - (w - rd));
  const int64_t firstData = startFrame + offset;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t p = w + i;
    float* slot = FRing.data() + (p % capacity) * ch;
    if (p < firstData) {
      std::fill(slot, slot + ch, 0.0f);  // a gap before the block plays as silence
    } else {
      std::memcpy(slot, AData.data() + (p - startFrame) * ch, static_cast<size_t>(ch) * sizeof(float));
    }
  }
  // Published after the samples are in place, so the callback never reads a slot still being
  // filled. A negative n must not move the writer back.
  FWrite.exchange(w + std::max<int64_t>(n, 0));
  offset = std::min(frames, std::max(offset, w + n - startFrame));
  AOffsetFrames = static_cast<int32_t>(offset);
  return !(offset < frames && w + n < endFrame);
}

double TCRNSDLAudioOutput::BufferedMs() const {
  const int32_t rate = FRate.load();
  if (rate <= 0) return 0;
  return static_cast<double>(std::max<int64_t>(FWrite.load() - FRead.load(), 0)) * 1000.0 / rate;
}

double TCRNSDLAudioOutput::QueuedEndMs() const {
  const int32_t rate = FRate.load();
  if (rate <= 0) return 0;
  return static_cast<double>(FBaseUs.load()) / 1000.0 + static_cast<double>(FWrite.load()) * 1000.0 / rate;
}

// Three device buffers plus 20 ms, kept within 20 to 300 ms: 1024 samples at 48000 Hz give 64 + 20
// = 84.
int32_t TCRNSDLAudioOutput::DrainDelayMs() const {
  const int32_t rate = FRate.load();
  if (rate <= 0) return 0;
  const double ms = std::ceil(FSamples.load() * (3000.0 / rate)) + 20;
  return static_cast<int32_t>(std::clamp(ms, 20.0, 300.0));
}

bool TCRNSDLAudioOutput::Available(int64_t AGeneration) const {
  return AGeneration != 0 && AGeneration == FDeviceGeneration.load() && AGeneration == FAllowedGeneration.load();
}

// Returns -1 when the generation is not being served, and the frozen position while paused.
double TCRNSDLAudioOutput::ClockMs(int64_t AGeneration) {
  if (!Available(AGeneration)) return -1;
  if (FPaused.load() != 0) return static_cast<double>(FPausedUs.load()) / 1000.0;
  return static_cast<double>(CurrentClockUs()) / 1000.0;
}

int64_t TCRNSDLAudioOutput::CurrentClockUs() {
  const int64_t rate = FRate.load();
  if (rate <= 0) return FBaseUs.load();
  int64_t sub = FSubmitted.load();
  const int64_t tick = FCallbackTick.load();
  const int64_t last = FLastBlockFrames.load();
  if (tick != 0) {
    // The block handed over in the last callback started playing at its tick.
    const double elapsed = static_cast<double>(FAudio.Counter() - tick) * static_cast<double>(rate) /
                           static_cast<double>(FFrequency);
    // Adds the time since the last callback to the frames before its block. With 4800 submitted, a
    // last block of 1024 and 10 ms elapsed at 48000 Hz, that is 3776 + 480 = 4256 frames. The cap
    // below holds the clock at the delivered audio when a callback is late.
    const int64_t estimate = std::max<int64_t>(sub - last, 0) + crn::RoundHalfEven(elapsed);
    sub = std::min(sub, estimate);
  }
  const int64_t us = FBaseUs.load() + crn::RoundHalfEven(static_cast<double>(sub) * 1'000'000.0 / static_cast<double>(rate));
  int64_t stored = FLastClockUs.load();
  for (;;) {
    if (us <= stored) return stored;  // never backwards
    if (FLastClockUs.compare_exchange_weak(stored, us)) return us;
  }
}

// Reports that no callback has come for longer than kStallMs. A device not started or paused is
// never stalled.
bool TCRNSDLAudioOutput::Stalled() {
  const int64_t start = FStartTick.load();
  if (start == 0 || FPaused.load() != 0) return false;
  const int64_t seen = std::max(start, FCallbackSeenTick.load());
  return FAudio.Counter() - seen > kStallMs * FFrequency / 1000;
}

bool TCRNSDLAudioOutput::DeviceAlive() {
  if (FDevice == 0) return false;
  return FAudio.DeviceStatus(FDevice) != SDL_AUDIO_STOPPED;
}

void SDLCALL TCRNSDLAudioOutput::FillCallback(void* AUserData, Uint8* AStream, int ALength) {
  static_cast<TCRNSDLAudioOutput*>(AUserData)->Fill(reinterpret_cast<float*>(AStream), ALength);
}

void TCRNSDLAudioOutput::Fill(float* AOut, int ALengthBytes) {
  // Silence goes in first, so each early return and any frames past the end leave valid output.
  std::memset(AOut, 0, static_cast<size_t>(std::max(ALengthBytes, 0)));
  // Recorded before the checks below, so callbacks that deliver only silence still count as signs
  // of life.
  FCallbackSeenTick.exchange(FAudio.Counter());
  const int64_t generation = FDeviceGeneration.load();
  if (generation == 0 || generation != FAllowedGeneration.load() || FPaused.load() != 0) return;

  const int64_t ch = FChannels.load();
  const int32_t rate = FRate.load();
  const int64_t capacity = FCapacity.load();
  if (ch <= 0 || capacity <= 0) return;
  const int64_t rd = FRead.load();
  const int64_t wr = FWrite.load();
  const int64_t n = std::max<int64_t>(0, std::min<int64_t>(ALengthBytes / (ch * 4), FEndFrame.load() - rd));
  const float target = static_cast<float>(FGainPercent.load()) / 100.0f;
  // A full swing takes rate / 200 frames, about 5 ms (240 frames at 48000 Hz), which avoids clicks
  // on volume changes.
  const float step = 1.0f / static_cast<float>(std::max(rate / 200, 1));
  float gain = FGain.load(std::memory_order_relaxed);
  bool underflow = false;
  const float* ring = FRing.data();
  for (int64_t i = 0; i < n; ++i) {
    if (gain < target) gain = std::min(target, gain + step);
    else if (gain > target) gain = std::max(target, gain - step);
    const int64_t p = rd + i;
    const bool have = p < wr;
    // Missing frames play as silence but still advance the reader, so the clock keeps moving and
    // WritePCM resumes at the reader.
    if (!have) underflow = true;
    const float* slot = ring + (p % capacity) * ch;
    float* out = AOut + i * ch;
    for (int64_t c = 0; c < ch; ++c) {
      float s = have ? slot[c] : 0.0f;
      if (!std::isfinite(s)) s = 0.0f;
      out[c] = std::clamp(s * gain, -1.0f, 1.0f);
    }
  }
  FGain.store(gain, std::memory_order_relaxed);
  if (underflow) FUnderflows.fetch_add(1);
  const int64_t tick = FAudio.Counter();
  FLastBlockFrames.exchange(static_cast<int32_t>(n));
  FCallbackTick.exchange(tick);
  FSubmitted.exchange(rd + n);
  // Moved last, once the samples are copied out, because this frees their slots for the writer.
  FRead.exchange(rd + n);
}

std::vector<std::string> TCRNSDLAudioOutput::Devices(TCRNAudioDevice& ADevice) {
  std::vector<std::string> result;
  if (!StartAudioSubsystem(ADevice)) return result;
  // Balances the start above on every way out, including an exception while the names are
  // collected.
  struct Stop {
    TCRNAudioDevice& device;
    ~Stop() { StopAudioSubsystem(device); }
  } stop{ADevice};
  const int n = std::max(ADevice.OutputDeviceCount(), 0);
  result.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) result[static_cast<size_t>(i)] = ADevice.OutputDeviceName(i);
  return result;
}
