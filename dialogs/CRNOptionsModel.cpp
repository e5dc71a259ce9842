/*
 * Moves option values between the application settings, a project's settings and the plain values
 * a dialog edits, and builds the GPU, audio device, language and preset lists. Loading lays three
 * sources over each other, a fresh project's defaults, the application settings and the open
 * project, and the last one to hold a value wins. Saving goes the other way: SaveAllOptionsValues
 * fills the application settings, and SaveProjectOptionsValues starts a project from settings
 * already applied. Both directions share the clamping helpers, so an out-of-range number is
 * corrected whichever way it travels.
 */
#include "dialogs/CRNOptionsModel.h"

#include <algorithm>

#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectDefaults.h"
#include "project/CRNProjectModel.h"

namespace crn {
namespace {

const TCRNSettingRanges& R = kSettingRanges;

// The tracker block in its ranges, the continue confidence never above the
// new-track one; the same rule loads the spins and saves them.
void ClampTracker(const TAiTrackerSettings& s, TAiTrackerSettings& d) {
  d.AITrackFrames = R.AITrackFrames.Clamp(s.AITrackFrames);
  d.AITrackTravelPercent = R.AITrackTravelPercent.Clamp(s.AITrackTravelPercent);
  d.AITrackObjectTravelPercent = R.AITrackObjectTravelPercent.Clamp(s.AITrackObjectTravelPercent);
  // Must come before the low confidence, whose upper limit is this clamped result and not the raw
  // stored number.
  d.AITrackerHighConfidencePercent = R.AITrackerHighConfidencePercent.Clamp(s.AITrackerHighConfidencePercent);
  d.AITrackerLowConfidencePercent =
      R.AITrackerLowConfidencePercent.ClampBelow(s.AITrackerLowConfidencePercent, d.AITrackerHighConfidencePercent);
  d.AITrackerIoUPercent = R.AITrackerIoUPercent.Clamp(s.AITrackerIoUPercent);
  d.AITrackerMaxLostMilliseconds = R.AITrackerMaxLostMilliseconds.Clamp(s.AITrackerMaxLostMilliseconds);
  d.AITrackerMinHits = R.AITrackerMinHits.Clamp(s.AITrackerMinHits);
}

// Saving also fixes the tracker kind, whatever s held before; loading goes through ClampTracker,
// which leaves the kind alone.
void GiveTracker(const TCRNOptionsValues& v, TAiTrackerSettings& s) {
  ClampTracker(v, s);
  s.AITrackerKind = TByteTrackerKind::btkByteTrackKalman;
}

int32_t PresetIndex(TCRNMotionFilterPreset APreset) { return ClampPresetIndex(static_cast<int32_t>(APreset)); }
TCRNMotionFilterPreset PresetOf(int32_t AIndex) {
  return static_cast<TCRNMotionFilterPreset>(ClampPresetIndex(AIndex));
}

// The motion values that the settings, a project, a fresh project's
// defaults and the dialog's values hold under the same names, each in its
// range; loading and saving use the same rule.
template <class TSource, class TTarget>
void ClampMotion(const TSource& s, TTarget& d) {
  d.UseLogScale = s.UseLogScale;
  d.GridCols = R.GridCols.Clamp(s.GridCols);
  d.GridRows = R.GridRows.Clamp(s.GridRows);
  d.LearnFrames = R.LearnFrames.Clamp(s.LearnFrames);
  d.MotionSensitivity = R.MotionSensitivity.Clamp(s.MotionSensitivity);
  d.MotionIntensityThresholdPercent = R.MotionIntensityThresholdPercent.Clamp(s.MotionIntensityThresholdPercent);
}

// The preset is handled apart from ClampMotion because the sources keep it as an enum and the
// dialog's values as a list index. AutoSensitivity and the frame limit are left to the caller,
// since the application settings and a project hold them under different names.
template <class TSource>
void TakeMotion(TCRNOptionsValues& v, const TSource& s) {
  ClampMotion(s, v);
  v.MotionFilterPreset = PresetIndex(s.MotionFilterPreset);
}

// The four rolls a project keeps, each in its range.
template <class TSource, class TTarget>
void ClampRolls(const TSource& s, TTarget& d) {
  d.PreviewPreRollMs = R.RollMs.Clamp(s.PreviewPreRollMs);
  d.PreviewPostRollMs = R.RollMs.Clamp(s.PreviewPostRollMs);
  d.ExportPreRollMs = R.RollMs.Clamp(s.ExportPreRollMs);
  d.ExportPostRollMs = R.RollMs.Clamp(s.ExportPostRollMs);
}

}  // namespace

// Keeps an index within the four presets: -1 becomes 0 and 7 becomes 3. PresetIndex and PresetOf
// both pass through here, so a stray number never reaches the enum or the list.
int32_t ClampPresetIndex(int32_t AIndex) { return std::clamp(AIndex, 0, 3); }

// Each layer overwrites the one before, so the order of the blocks is the order of precedence.
// Without a project the application settings decide, and the rolls, which are not read from those
// settings, stay at a fresh project's defaults.
TCRNOptionsValues LoadOptionsValues(const TCRNAppSettings& ASettings, const TCRNProjectSettings* AProject,
                                    const std::string& AProjectsFolder, const std::string& ADefaultModelPath) {
  TCRNOptionsValues v;
  // The dialog's own defaults are a fresh project's.
  const TCRNProjectSettings defaults;
  TakeMotion(v, defaults);
  v.AutoSensitivity = defaults.AutoSensitivity;
  v.AIMaxFrames = defaults.AIMaxFramesPerEvent;
  ClampTracker(defaults, v);
  ClampRolls(defaults, v);
  v.ProjectRoot = AProjectsFolder;
  v.AIModelPath = ADefaultModelPath;
  v.UseDirectML = true;
  v.AIGpuWorkers = R.AIGpuWorkers.Default;

  const TCRNAppSettings& s = ASettings;
  TakeMotion(v, s);
  v.AutoSensitivity = s.AutoTuneSensitivity;
  v.AIMaxFrames = R.AIMaxFramesPerEvent.Clamp(s.AIMaxFrames);
  // A blank path counts as unset and leaves the earlier one standing: the project's model wins,
  // then the application's, then ADefaultModelPath.
  if (!TrimText(s.AIModelPath).empty()) v.AIModelPath = s.AIModelPath;
  v.UseDirectML = s.UseDirectML;
  v.AIGpuWorkers = R.AIGpuWorkers.Clamp(s.AIGpuWorkers);
  v.AnalysisFilesAtOnce = R.AnalysisFilesAtOnce.Clamp(s.AnalysisFilesAtOnce);
  v.AIGpuAdapterKey = s.AIGpuAdapterKey;
  v.AIGpuAdapterName = s.AIGpuAdapterName;
  ClampTracker(s, v);

  // A project overrides only what it keeps itself. DirectML, the adapter, the worker count and the
  // files at once stay as the application settings gave them.
  if (AProject) {
    const TCRNProjectSettings& p = *AProject;
    TakeMotion(v, p);
    v.AutoSensitivity = p.AutoSensitivity;
    v.AIMaxFrames = R.AIMaxFramesPerEvent.Clamp(p.AIMaxFramesPerEvent);
    if (!TrimText(p.AIModelPath).empty()) v.AIModelPath = p.AIModelPath;
    ClampTracker(p, v);
    ClampRolls(p, v);
  }

  v.PlaybackAudioEnabled = s.PlaybackAudioEnabled;
  v.PlaybackVolumePercent = R.PlaybackVolumePercent.Clamp(s.PlaybackVolumePercent());
  v.PlaybackMuted = s.PlaybackMuted;
  v.PlaybackAudioDeviceName = s.PlaybackAudioDeviceName;
  v.PlaybackPreferredAudioLanguage = s.PlaybackPreferredAudioLanguage;
  return v;
}

// Emptying the box therefore means going back to the default model, not running without one.
std::string ModelPathToSave(const std::string& AText, const std::string& ADefaultModelPath) {
  const std::string trimmed = TrimText(AText);
  return trimmed.empty() ? ADefaultModelPath : trimmed;
}

void SaveAllOptionsValues(const TCRNOptionsValues& v, int32_t AGpuChoice, const std::vector<TCRNGpuAdapter>& AAdapters,
                          const std::string& ADefaultModelPath, TCRNAppSettings& s) {
  s.ProjectsFolder = TrimText(v.ProjectRoot);
  s.UseMask = true;
  ClampMotion(v, s);
  s.AutoTuneSensitivity = v.AutoSensitivity;
  s.MotionFilterPreset = PresetOf(v.MotionFilterPreset);
  s.AIMaxFrames = R.AIMaxFramesPerEvent.Clamp(v.AIMaxFrames);
  GiveTracker(v, s);
  s.AIModelPath = ModelPathToSave(v.AIModelPath, ADefaultModelPath);
  s.UseDirectML = v.UseDirectML;
  // The choices are rebuilt from the stored key and name so that AGpuChoice can be traced to an
  // adapter. It is a position in the list, so AAdapters must be the same adapters in the same
  // order as when that list was shown.
  const TCRNGpuChoices choices = BuildGpuChoices(AAdapters, v.AIGpuAdapterKey, v.AIGpuAdapterName);
  // Starting from the stored pair matters: SaveGpuAdapter leaves both strings alone for an
  // unavailable GPU or an invalid choice, and the old selection is then written back.
  std::string key = v.AIGpuAdapterKey;
  std::string name = v.AIGpuAdapterName;
  SaveGpuAdapter(choices, AGpuChoice, AAdapters, key, name);
  s.AIGpuAdapterKey = key;
  s.AIGpuAdapterName = name;
  s.AIGpuWorkers = R.AIGpuWorkers.Clamp(v.AIGpuWorkers);
  s.AnalysisFilesAtOnce = R.AnalysisFilesAtOnce.Clamp(v.AnalysisFilesAtOnce);
  SaveAudioOptionsValues(v, s);
}

// The copy from AApplied comes first, because the lines after it replace parts of what it may have
// set. The motion values in v are not written here directly; they can reach p only by way of
// AApplied, so that has to be filled from v beforehand.
void SaveProjectOptionsValues(const TCRNOptionsValues& v, const TCRNAppSettings& AApplied,
                              const std::string& ADefaultModelPath, TCRNProjectSettings& p) {
  CopyApplicationDefaults(AApplied, p);
  p.UseMask = true;
  p.AIModelPath = ModelPathToSave(v.AIModelPath, ADefaultModelPath);
  ClampRolls(v, p);
  // The rules of an open project, with the dialog's tracking values.
  ApplyProjectDefaults(p, {v.AITrackTravelPercent, v.AITrackObjectTravelPercent, ADefaultModelPath});
}

// Automatic is stored as an empty string, and so is a blank entry. Trimming comes first so that
// surrounding spaces neither hide the word nor use up the limit of 64.
std::string NormalizeAudioLanguage(const std::string& AText) {
  const std::string trimmed = TrimText(AText);
  if (SameText(trimmed, "Automatic")) return std::string();
  return Utf8Prefix(trimmed, 64);
}

// Writes the playback fields and nothing else, so audio options can be saved on their own as well
// as from SaveAllOptionsValues.
void SaveAudioOptionsValues(const TCRNOptionsValues& v, TCRNAppSettings& s) {
  s.PlaybackAudioEnabled = v.PlaybackAudioEnabled;
  s.SetPlaybackVolumePercent(v.PlaybackVolumePercent);
  s.PlaybackMuted = v.PlaybackMuted;
  s.PlaybackAudioDeviceName = v.PlaybackAudioDeviceName;
  s.PlaybackPreferredAudioLanguage = NormalizeAudioLanguage(v.PlaybackPreferredAudioLanguage);
}

// Items and AdapterOfItem grow in step: -1 stands for automatic, -2 for a stored GPU that is
// absent, and other numbers index AAdapters. Two adapters give -1, 0, 1; a stored key equal to the
// second one's selects item 2, while an unknown key adds a fourth item with -2 and selects item 3.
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

// A choice outside the list, such as -1 for no selection, changes nothing. Automatic clears both
// strings, and an empty key is what BuildGpuChoices reads as automatic.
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

// Items is Devices with the system default in front, so item n is device n - 1. Devices are stored
// by name only, which is why equal names become one entry: Speakers, Speakers, HDMI give two
// devices, and a stored HDMI selects item 2. A stored name not among them is added at the end and
// selected, so saving again does not lose it.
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

// Reverses the offset of one: choice 2 is Devices[1]. The upper bound includes size() because item
// 0 has no device; that item and any choice out of range return an empty name.
std::string AudioDeviceOfChoice(const TCRNAudioDeviceChoices& AChoices, int32_t AChoice) {
  if (AChoice <= 0 || AChoice > static_cast<int32_t>(AChoices.Devices.size())) return std::string();
  return AChoices.Devices[static_cast<size_t>(AChoice) - 1];
}

// The first item has to stay the word NormalizeAudioLanguage turns into an empty string, or it
// would be saved as a language.
const std::vector<std::string>& AudioLanguageItems() {
  static const std::vector<std::string> kItems = {"Automatic", "eng", "rus", "deu", "fra",
                                                  "spa",       "ita", "jpn", "zho"};
  return kItems;
}

// The position is the preset's number, so the order must agree with the enum, with the cases below
// and with the limit in ClampPresetIndex.
const std::vector<std::string>& MotionFilterPresetItems() {
  static const std::vector<std::string> kItems = {"Maximum sensitivity", "Balanced", "Outdoor / wind",
                                                  "Large objects only"};
  return kItems;
}

// Index 1 has no case of its own: it shares the default text with any index outside the list.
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
