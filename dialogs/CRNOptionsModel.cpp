#include "dialogs/CRNOptionsModel.h"

#include <algorithm>

#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectDefaults.h"
#include "project/CRNProjectModel.h"

namespace crn {
namespace {

int32_t Clamp(int32_t AValue, int32_t ALow, int32_t AHigh) { return std::clamp(AValue, ALow, std::max(ALow, AHigh)); }

// The tracker block as the spins hold it: each value in its range, the
// continue confidence never above the new-track one.
void TakeTracker(TCRNOptionsValues& v, const TAiTrackerSettings& s) {
  v.AITrackFrames = Clamp(s.AITrackFrames, 2, 60);
  v.AITrackTravelPercent = Clamp(s.AITrackTravelPercent, 1, 100);
  v.AITrackObjectTravelPercent = Clamp(s.AITrackObjectTravelPercent, 0, 300);
  v.AITrackerHighConfidencePercent = Clamp(s.AITrackerHighConfidencePercent, 1, 99);
  v.AITrackerLowConfidencePercent = Clamp(s.AITrackerLowConfidencePercent, 0, v.AITrackerHighConfidencePercent);
  v.AITrackerIoUPercent = Clamp(s.AITrackerIoUPercent, 0, 100);
  v.AITrackerMaxLostMilliseconds = Clamp(s.AITrackerMaxLostMilliseconds, 2000, 60000);
  v.AITrackerMinHits = Clamp(s.AITrackerMinHits, 1, 100);
}

void GiveTracker(const TCRNOptionsValues& v, TAiTrackerSettings& s) {
  s.AITrackFrames = Clamp(v.AITrackFrames, 2, 60);
  s.AITrackTravelPercent = Clamp(v.AITrackTravelPercent, 1, 100);
  s.AITrackObjectTravelPercent = Clamp(v.AITrackObjectTravelPercent, 0, 300);
  s.AITrackerKind = TByteTrackerKind::btkByteTrackKalman;
  s.AITrackerHighConfidencePercent = Clamp(v.AITrackerHighConfidencePercent, 1, 99);
  s.AITrackerLowConfidencePercent = Clamp(v.AITrackerLowConfidencePercent, 0, s.AITrackerHighConfidencePercent);
  s.AITrackerIoUPercent = Clamp(v.AITrackerIoUPercent, 0, 100);
  s.AITrackerMaxLostMilliseconds = Clamp(v.AITrackerMaxLostMilliseconds, 2000, 60000);
  s.AITrackerMinHits = Clamp(v.AITrackerMinHits, 1, 100);
}

int32_t PresetIndex(TCRNMotionFilterPreset APreset) { return Clamp(static_cast<int32_t>(APreset), 0, 3); }
TCRNMotionFilterPreset PresetOf(int32_t AIndex) { return static_cast<TCRNMotionFilterPreset>(Clamp(AIndex, 0, 3)); }

// The motion values that the settings, a project and a fresh project's
// defaults hold under the same names, as the controls hold them.
template <class TSource>
void TakeMotion(TCRNOptionsValues& v, const TSource& s) {
  v.UseLogScale = s.UseLogScale;
  v.GridCols = Clamp(s.GridCols, 1, 128);
  v.GridRows = Clamp(s.GridRows, 1, 128);
  v.LearnFrames = Clamp(s.LearnFrames, 0, 300);
  v.MotionSensitivity = Clamp(s.MotionSensitivity, 1, 100);
  v.MotionFilterPreset = PresetIndex(s.MotionFilterPreset);
  v.MotionIntensityThresholdPercent = Clamp(s.MotionIntensityThresholdPercent, 0, 100);
}

}  // namespace

TCRNOptionsValues LoadOptionsValues(const TCRNAppSettings& ASettings, const TCRNProjectSettings* AProject,
                                    const std::string& AProjectsFolder, const std::string& ADefaultModelPath) {
  TCRNOptionsValues v;
  // The dialog's own defaults are a fresh project's.
  const TCRNProjectSettings defaults;
  TakeMotion(v, defaults);
  v.AutoSensitivity = defaults.AutoSensitivity;
  v.AIMaxFrames = defaults.AIMaxFramesPerEvent;
  TakeTracker(v, defaults);
  v.PreviewPreRollMs = defaults.PreviewPreRollMs;
  v.PreviewPostRollMs = defaults.PreviewPostRollMs;
  v.ExportPreRollMs = defaults.ExportPreRollMs;
  v.ExportPostRollMs = defaults.ExportPostRollMs;
  v.ProjectRoot = AProjectsFolder;
  v.AIModelPath = ADefaultModelPath;
  v.UseDirectML = true;
  v.AIGpuWorkers = 2;

  const TCRNAppSettings& s = ASettings;
  TakeMotion(v, s);
  v.AutoSensitivity = s.AutoTuneSensitivity;
  v.AIMaxFrames = Clamp(s.AIMaxFrames, 2, 120);
  if (!TrimText(s.AIModelPath).empty()) v.AIModelPath = s.AIModelPath;
  v.UseDirectML = s.UseDirectML;
  v.AIGpuWorkers = Clamp(s.AIGpuWorkers, 1, 4);
  v.AIGpuAdapterKey = s.AIGpuAdapterKey;
  v.AIGpuAdapterName = s.AIGpuAdapterName;
  TakeTracker(v, s);

  if (AProject) {
    const TCRNProjectSettings& p = *AProject;
    TakeMotion(v, p);
    v.AutoSensitivity = p.AutoSensitivity;
    v.AIMaxFrames = Clamp(p.AIMaxFramesPerEvent, 2, 120);
    if (!TrimText(p.AIModelPath).empty()) v.AIModelPath = p.AIModelPath;
    TakeTracker(v, p);
    v.PreviewPreRollMs = Clamp(p.PreviewPreRollMs, 0, 60000);
    v.PreviewPostRollMs = Clamp(p.PreviewPostRollMs, 0, 60000);
    v.ExportPreRollMs = Clamp(p.ExportPreRollMs, 0, 60000);
    v.ExportPostRollMs = Clamp(p.ExportPostRollMs, 0, 60000);
  }

  v.PlaybackAudioEnabled = s.PlaybackAudioEnabled;
  v.PlaybackVolumePercent = Clamp(s.PlaybackVolumePercent(), 0, 100);
  v.PlaybackMuted = s.PlaybackMuted;
  v.PlaybackAudioDeviceName = s.PlaybackAudioDeviceName;
  v.PlaybackPreferredAudioLanguage = s.PlaybackPreferredAudioLanguage;
  return v;
}

std::string ModelPathToSave(const std::string& AText, const std::string& ADefaultModelPath) {
  const std::string trimmed = TrimText(AText);
  return trimmed.empty() ? ADefaultModelPath : trimmed;
}

void SaveAllOptionsValues(const TCRNOptionsValues& v, int32_t AGpuChoice, const std::vector<TCRNGpuAdapter>& AAdapters,
                          const std::string& ADefaultModelPath, TCRNAppSettings& s) {
  s.ProjectsFolder = TrimText(v.ProjectRoot);
  s.UseMask = true;
  s.UseLogScale = v.UseLogScale;
  s.AutoTuneSensitivity = v.AutoSensitivity;
  s.GridCols = Clamp(v.GridCols, 1, 128);
  s.GridRows = Clamp(v.GridRows, 1, 128);
  s.LearnFrames = Clamp(v.LearnFrames, 0, 300);
  s.MotionSensitivity = Clamp(v.MotionSensitivity, 1, 100);
  s.MotionFilterPreset = PresetOf(v.MotionFilterPreset);
  s.MotionIntensityThresholdPercent = Clamp(v.MotionIntensityThresholdPercent, 0, 100);
  s.AIMaxFrames = Clamp(v.AIMaxFrames, 2, 120);
  GiveTracker(v, s);
  s.AIModelPath = ModelPathToSave(v.AIModelPath, ADefaultModelPath);
  s.UseDirectML = v.UseDirectML;
  const TCRNGpuChoices choices = BuildGpuChoices(AAdapters, v.AIGpuAdapterKey, v.AIGpuAdapterName);
  std::string key = v.AIGpuAdapterKey;
  std::string name = v.AIGpuAdapterName;
  SaveGpuAdapter(choices, AGpuChoice, AAdapters, key, name);
  s.AIGpuAdapterKey = key;
  s.AIGpuAdapterName = name;
  s.AIGpuWorkers = Clamp(v.AIGpuWorkers, 1, 4);
  SaveAudioOptionsValues(v, s);
}

void SaveProjectOptionsValues(const TCRNOptionsValues& v, const TCRNAppSettings& AApplied,
                              const std::string& ADefaultModelPath, TCRNProjectSettings& p) {
  CopyApplicationDefaults(AApplied, p);
  p.UseMask = true;
  if (p.MaskData.empty()) {
    p.MaskGridCols = p.GridCols;
    p.MaskGridRows = p.GridRows;
  }
  p.AIEnabled = true;
  p.AITrackTravelPercent = Clamp(v.AITrackTravelPercent, 1, 100);
  p.AITrackObjectTravelPercent = Clamp(v.AITrackObjectTravelPercent, 0, 300);
  p.AIModelPath = ModelPathToSave(v.AIModelPath, ADefaultModelPath);
  p.PreviewPreRollMs = Clamp(v.PreviewPreRollMs, 0, 60000);
  p.PreviewPostRollMs = Clamp(v.PreviewPostRollMs, 0, 60000);
  p.ExportPreRollMs = Clamp(v.ExportPreRollMs, 0, 60000);
  p.ExportPostRollMs = Clamp(v.ExportPostRollMs, 0, 60000);
}

std::string NormalizeAudioLanguage(const std::string& AText) {
  const std::string trimmed = TrimText(AText);
  if (SameText(trimmed, "Automatic")) return std::string();
  return Utf8Prefix(trimmed, 64);
}

void SaveAudioOptionsValues(const TCRNOptionsValues& v, TCRNAppSettings& s) {
  s.PlaybackAudioEnabled = v.PlaybackAudioEnabled;
  s.SetPlaybackVolumePercent(v.PlaybackVolumePercent);
  s.PlaybackMuted = v.PlaybackMuted;
  s.PlaybackAudioDeviceName = v.PlaybackAudioDeviceName;
  s.PlaybackPreferredAudioLanguage = NormalizeAudioLanguage(v.PlaybackPreferredAudioLanguage);
}

TCRNGpuChoices BuildGpuChoices(const std::vector<TCRNGpuAdapter>& AAdapters, const std::string& AStoredKey,
                               const std::string& AStoredName) {
  TCRNGpuChoices c;
  c.Items.push_back(AAdapters.empty() ? "No compatible GPU - using CPU" : "Automatic (default GPU)");
  c.AdapterOfItem.push_back(-1);
  for (size_t i = 0; i < AAdapters.size(); ++i) {
    c.Items.push_back(AAdapters[i].Name);
    c.AdapterOfItem.push_back(static_cast<int32_t>(i));
  }
  c.Selected = 0;
  if (AStoredKey.empty()) return c;
  bool matched = false;
  for (size_t i = 0; i < AAdapters.size(); ++i)
    if (SameText(AAdapters[i].Key, AStoredKey)) {
      c.Selected = static_cast<int32_t>(i) + 1;  // the last match wins
      matched = true;
    }
  if (!matched) {
    const std::string name = TrimText(AStoredName).empty() ? "Previously selected GPU" : AStoredName;
    c.Items.push_back(Format("Unavailable: %s", name.c_str()));
    c.AdapterOfItem.push_back(-2);
    c.Selected = static_cast<int32_t>(c.Items.size()) - 1;
  }
  return c;
}

void SaveGpuAdapter(const TCRNGpuChoices& AChoices, int32_t AChoice, const std::vector<TCRNGpuAdapter>& AAdapters,
                    std::string& AKey, std::string& AName) {
  if (AChoice < 0 || AChoice >= static_cast<int32_t>(AChoices.AdapterOfItem.size())) return;
  const int32_t adapter = AChoices.AdapterOfItem[static_cast<size_t>(AChoice)];
  if (adapter == -1) {
    AKey.clear();
    AName.clear();
  } else if (adapter >= 0 && adapter < static_cast<int32_t>(AAdapters.size())) {
    AKey = AAdapters[static_cast<size_t>(adapter)].Key;
    AName = AAdapters[static_cast<size_t>(adapter)].Name;
  }
  // The "Unavailable" entry keeps the stored GPU while it is absent.
}

TCRNAudioDeviceChoices BuildAudioDeviceChoices(const std::vector<std::string>& ADevices,
                                               const std::string& AStoredName) {
  TCRNAudioDeviceChoices c;
  c.Items.push_back("System default");
  for (const std::string& name : ADevices) {
    if (std::find(c.Devices.begin(), c.Devices.end(), name) != c.Devices.end()) {
      c.DuplicatesMerged = true;
      continue;
    }
    c.Devices.push_back(name);
    c.Items.push_back(name);
  }
  if (!AStoredName.empty()) {
    auto it = std::find(c.Devices.begin(), c.Devices.end(), AStoredName);
    if (it == c.Devices.end()) {
      c.Devices.push_back(AStoredName);
      c.Items.push_back(AStoredName);
      c.Selected = static_cast<int32_t>(c.Items.size()) - 1;
    } else {
      c.Selected = static_cast<int32_t>(it - c.Devices.begin()) + 1;
    }
  }
  return c;
}

std::string AudioDeviceOfChoice(const TCRNAudioDeviceChoices& AChoices, int32_t AChoice) {
  if (AChoice <= 0 || AChoice > static_cast<int32_t>(AChoices.Devices.size())) return std::string();
  return AChoices.Devices[static_cast<size_t>(AChoice) - 1];
}

const std::vector<std::string>& AudioLanguageItems() {
  static const std::vector<std::string> kItems = {"Automatic", "eng", "rus", "deu", "fra",
                                                  "spa",       "ita", "jpn", "zho"};
  return kItems;
}

const std::vector<std::string>& MotionFilterPresetItems() {
  static const std::vector<std::string> kItems = {"Maximum sensitivity", "Balanced", "Outdoor / wind",
                                                  "Large objects only"};
  return kItems;
}

std::string MotionFilterPresetDescription(int32_t AIndex) {
  switch (AIndex) {
    case 0:
      return "Keeps small and short movements.";
    case 2:
      return "Suppresses wind, rain and unstable backgrounds.";
    case 3:
      return "Keeps mainly large, sustained movement.";
    default:
      return "Recommended general-purpose filtering.";
  }
}

}  // namespace crn
