/*
 * Passes the audio output's device calls straight on to SDL2 and takes its clock from the standard
 * steady clock. Callers get the one shared object through SystemAudioDevice, and it holds no state
 * of its own.
 */
#include "playback/CRNAudioDevice.h"

#include <chrono>

namespace {

class TSDLAudioDevice final : public TCRNAudioDevice {
 public:
  bool InitSubsystem() override { return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0; }
  void QuitSubsystem() override { SDL_QuitSubSystem(SDL_INIT_AUDIO); }
  SDL_AudioDeviceID OpenDevice(const char* AName, const SDL_AudioSpec& ADesired, SDL_AudioSpec& AObtained,
                               int AAllowedChanges) override {
    return SDL_OpenAudioDevice(AName, 0, &ADesired, &AObtained, AAllowedChanges);
  }
  void CloseDevice(SDL_AudioDeviceID ADevice) override { SDL_CloseAudioDevice(ADevice); }
  void PauseDevice(SDL_AudioDeviceID ADevice, bool APaused) override { SDL_PauseAudioDevice(ADevice, APaused ? 1 : 0); }
  SDL_AudioStatus DeviceStatus(SDL_AudioDeviceID ADevice) override { return SDL_GetAudioDeviceStatus(ADevice); }
  int OutputDeviceCount() override { return SDL_GetNumAudioDevices(0); }
  std::string OutputDeviceName(int AIndex) override {
    // SDL returns null for an index it cannot name; building a string from null is undefined, so
    // the result is empty instead.
    const char* name = SDL_GetAudioDeviceName(AIndex, 0);
    return name ? std::string(name) : std::string();
  }
  // Nanoseconds, to match CounterFrequency: a difference of 1,500,000 ticks is 1.5 ms.
  int64_t Counter() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int64_t CounterFrequency() override { return 1'000'000'000; }
};

}  // namespace

TCRNAudioDevice& SystemAudioDevice() {
  static TSDLAudioDevice device;
  return device;
}
