#pragma once
// An audio device the test drives by hand: it accepts or refuses names,
// hands out a chosen spec, and calls the output's callback only when the
// test pulls; its counter moves only when the test advances it.
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "playback/CRNAudioDevice.h"

class TFakeAudioDevice : public TCRNAudioDevice {
 public:
  bool InitSubsystem() override {
    if (!InitWorks) return false;
    ++Inits;
    return true;
  }
  void QuitSubsystem() override { ++Quits; }
  SDL_AudioDeviceID OpenDevice(const char* AName, const SDL_AudioSpec& ADesired, SDL_AudioSpec& AObtained,
                               int) override {
    if (!DefaultWorks && AName == nullptr) return 0;
    if (AName != nullptr && Names.count(AName) == 0) return 0;
    OpenedName = AName ? AName : "";
    AObtained = ADesired;
    if (Frequency > 0) AObtained.freq = Frequency;
    if (ChannelCount > 0) AObtained.channels = static_cast<Uint8>(ChannelCount);
    if (Format != 0) AObtained.format = Format;
    std::lock_guard<std::mutex> g(FLock);
    FCallback = ADesired.callback;
    FUserData = ADesired.userdata;
    ++OpenDevices;
    ++Opens;
    return 7;
  }
  void CloseDevice(SDL_AudioDeviceID) override {
    std::lock_guard<std::mutex> g(FLock);
    FCallback = nullptr;
    --OpenDevices;
  }
  void PauseDevice(SDL_AudioDeviceID, bool APaused) override { Running = !APaused; }
  SDL_AudioStatus DeviceStatus(SDL_AudioDeviceID) override { return Status; }
  int OutputDeviceCount() override { return static_cast<int>(DeviceNames.size()); }
  std::string OutputDeviceName(int AIndex) override { return DeviceNames.at(static_cast<size_t>(AIndex)); }
  int64_t Counter() override { return Now.load(); }
  int64_t CounterFrequency() override { return 1'000'000; }  // microseconds

  // Calls the output's callback for AFrames frames of the obtained channel
  // count and returns what it wrote.
  std::vector<float> Pull(int AFrames, int AChannels) {
    std::lock_guard<std::mutex> g(FLock);
    std::vector<float> out(static_cast<size_t>(AFrames * AChannels), 99.0f);
    if (FCallback) FCallback(FUserData, reinterpret_cast<Uint8*>(out.data()), static_cast<int>(out.size() * 4));
    return out;
  }
  void AdvanceMs(int64_t AMs) { Now += AMs * 1000; }

  bool InitWorks = true;
  std::atomic<bool> DefaultWorks{true};
  std::set<std::string> Names;
  std::string OpenedName;
  int Frequency = 0;
  int ChannelCount = 0;
  SDL_AudioFormat Format = 0;
  std::atomic<SDL_AudioStatus> Status{SDL_AUDIO_PLAYING};
  std::vector<std::string> DeviceNames;
  std::atomic<int> Inits{0};
  std::atomic<int> Quits{0};
  std::atomic<int> OpenDevices{0};
  std::atomic<int> Opens{0};
  std::atomic<bool> Running{false};
  std::atomic<int64_t> Now{1'000'000'000};

 private:
  std::mutex FLock;
  SDL_AudioCallback FCallback = nullptr;
  void* FUserData = nullptr;
};
