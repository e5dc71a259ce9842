#pragma once
// What the Options dialog edits, as plain values: loaded from the
// application settings and the open project's settings, and written back to
// them. The form only shows and edits these values; every rule that does not
// need a widget (load order and clamps, the GPU and audio-device lists, what
// a save writes) lives here, so tests drive it without a window.
#include <cstdint>
#include <string>
#include <vector>

#include "ai/AiRecognitionDefaults.h"
#include "ai/CRNGpuDevices.h"
#include "project/CRNSettingRanges.h"

class TCRNAppSettings;
struct TCRNProjectSettings;

namespace crn {

// The values of the five pages. The tracker block keeps its own fields
// (observations, movement, consistency, confidences, overlap, remember,
// confirm).
struct TCRNOptionsValues : TAiTrackerSettings {
  // General Settings
  std::string ProjectRoot;
  // Motion Analysis
  bool UseLogScale = true;
  bool AutoSensitivity = true;
  int32_t GridCols = kSettingRanges.GridCols.Default;
  int32_t GridRows = kSettingRanges.GridRows.Default;
  int32_t LearnFrames = kSettingRanges.LearnFrames.Default;
  int32_t MotionSensitivity = kSettingRanges.MotionSensitivity.Default;
  int32_t MotionFilterPreset = 1;  // item index of the preset list
  int32_t MotionIntensityThresholdPercent = kSettingRanges.MotionIntensityThresholdPercent.Default;
  // AI Analysis
  int32_t AIMaxFrames = kSettingRanges.AIMaxFramesPerEvent.Default;
  std::string AIModelPath;
  bool UseDirectML = true;
  std::string AIGpuAdapterKey;   // the stored choice; the list is built from it
  std::string AIGpuAdapterName;
  int32_t AIGpuWorkers = kSettingRanges.AIGpuWorkers.Default;
  int32_t AnalysisFilesAtOnce = kSettingRanges.AnalysisFilesAtOnce.Default;  // 0: automatic
  // Preview/Export
  int32_t PreviewPreRollMs = kSettingRanges.RollMs.Default;
  int32_t PreviewPostRollMs = kSettingRanges.RollMs.Default;
  int32_t ExportPreRollMs = kSettingRanges.RollMs.Default;
  int32_t ExportPostRollMs = kSettingRanges.RollMs.Default;
  // Audio
  bool PlaybackAudioEnabled = true;
  int32_t PlaybackVolumePercent = kSettingRanges.PlaybackVolumePercent.Default;
  bool PlaybackMuted = false;
  std::string PlaybackAudioDeviceName;         // empty: System default
  std::string PlaybackPreferredAudioLanguage;  // as typed; empty: Automatic

  bool operator==(const TCRNOptionsValues&) const = default;
};

// The values the dialog opens with: its own defaults (a fresh project's,
// the given projects folder and default model, DirectML on, two workers),
// then the application settings, then the project's settings, which win.
// Every value is clamped into its control's range.
TCRNOptionsValues LoadOptionsValues(const TCRNAppSettings& ASettings, const TCRNProjectSettings* AProject,
                                    const std::string& AProjectsFolder, const std::string& ADefaultModelPath);

// Writes every value into the application settings (projects folder, the
// analysis defaults, the GPU choice and the audio values). AGpuChoice is
// the selected entry of the GPU list built by BuildGpuChoices.
void SaveAllOptionsValues(const TCRNOptionsValues& AValues, int32_t AGpuChoice,
                          const std::vector<TCRNGpuAdapter>& AAdapters, const std::string& ADefaultModelPath,
                          TCRNAppSettings& ASettings);
// Writes the analysis values into a project's settings: the application's
// defaults as SaveAllOptionsValues just stored them in AApplied, then the
// values only a project keeps (the mask grid follows the analysis grid only
// while the project has no mask).
void SaveProjectOptionsValues(const TCRNOptionsValues& AValues, const TCRNAppSettings& AApplied,
                              const std::string& ADefaultModelPath, TCRNProjectSettings& AProject);
// Writes only the five audio values: the volume through the settings'
// setter (which unmutes an audible volume), then Mute as ticked, so the
// tick wins; the language trimmed, "Automatic" in any case as empty, at
// most 64 characters.
void SaveAudioOptionsValues(const TCRNOptionsValues& AValues, TCRNAppSettings& ASettings);
std::string NormalizeAudioLanguage(const std::string& AText);
// The model path a save stores: the trimmed text, or the default model when blank.
std::string ModelPathToSave(const std::string& AText, const std::string& ADefaultModelPath);

// The GPU list: its captions, the selected entry, and what each entry
// stands for (-1 the first entry, -2 the "Unavailable" entry, otherwise the
// index into the adapters).
struct TCRNGpuChoices {
  std::vector<std::string> Items;
  std::vector<int32_t> AdapterOfItem;
  int32_t Selected = 0;
};
TCRNGpuChoices BuildGpuChoices(const std::vector<TCRNGpuAdapter>& AAdapters, const std::string& AStoredKey,
                               const std::string& AStoredName);
// The stored key and name after saving entry AChoice: the first entry clears
// them, an adapter stores its key and name, "Unavailable" keeps them.
void SaveGpuAdapter(const TCRNGpuChoices& AChoices, int32_t AChoice, const std::vector<TCRNGpuAdapter>& AAdapters,
                    std::string& AKey, std::string& AName);

// The output-device list: "System default", then each device name once (a
// name seen before is skipped), then a stored name that is absent, which
// stays selectable under its own name.
struct TCRNAudioDeviceChoices {
  std::vector<std::string> Items;    // captions, "System default" first
  std::vector<std::string> Devices;  // the names behind Items[1..]
  bool DuplicatesMerged = false;
  int32_t Selected = 0;
};
TCRNAudioDeviceChoices BuildAudioDeviceChoices(const std::vector<std::string>& ADevices,
                                               const std::string& AStoredName);
// The device name behind an entry; empty for System default.
std::string AudioDeviceOfChoice(const TCRNAudioDeviceChoices& AChoices, int32_t AChoice);

// The language list, "Automatic" first.
const std::vector<std::string>& AudioLanguageItems();
// The preset list in item order, and the line under it for an item index.
const std::vector<std::string>& MotionFilterPresetItems();
// An item index of the preset list, brought into the list.
int32_t ClampPresetIndex(int32_t AIndex);
std::string MotionFilterPresetDescription(int32_t AIndex);

}  // namespace crn
