#pragma once
// The few SDL audio calls the audio output makes, behind an interface so
// tests can drive the pull callback and the clock themselves (a device that
// never calls back, a device that only takes one channel).
#include <SDL2/SDL.h>

#include <cstdint>
#include <string>

class TCRNAudioDevice {
 public:
  virtual ~TCRNAudioDevice() = default;

  // SDL_InitSubSystem / SDL_QuitSubSystem for the audio subsystem.
  virtual bool InitSubsystem() = 0;
  virtual void QuitSubsystem() = 0;
  // SDL_OpenAudioDevice for output; 0 on failure.
  virtual SDL_AudioDeviceID OpenDevice(const char* AName, const SDL_AudioSpec& ADesired, SDL_AudioSpec& AObtained,
                                       int AAllowedChanges) = 0;
  virtual void CloseDevice(SDL_AudioDeviceID ADevice) = 0;
  virtual void PauseDevice(SDL_AudioDeviceID ADevice, bool APaused) = 0;
  virtual SDL_AudioStatus DeviceStatus(SDL_AudioDeviceID ADevice) = 0;
  // Output devices only; a negative count means none.
  virtual int OutputDeviceCount() = 0;
  virtual std::string OutputDeviceName(int AIndex) = 0;

  // A monotonic counter and its ticks per second (the audio clock's base).
  virtual int64_t Counter() = 0;
  virtual int64_t CounterFrequency() = 0;
};

// The real SDL2 audio system; one instance for the process.
TCRNAudioDevice& SystemAudioDevice();
