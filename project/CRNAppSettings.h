#pragma once
// Per-user settings of the program and the per-user folders it keeps.
//
// settings.json lives in the per-user configuration folder; the data folders
// (Projects, Results, Masks) in the per-user data folder. The analysis fields
// are application-wide defaults that a new project copies into its own
// settings.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/AiRecognitionDefaults.h"
#include "ai/ByteTrackGeometry.h"
#include "motion/CRNMotionEventFilter.h"
#include "platform/Json.h"
#include "platform/TextCase.h"
#include "project/CRNSettingRanges.h"
#include "project/CRNSettingsWriter.h"

namespace crn {

// Trims characters up to and including the blank (control characters too)
// from both ends, as every text rule of the settings and project files does.
std::string TrimText(std::string_view text);
// The first `count` characters (code points) of UTF-8 text; never splits a
// character.
std::string Utf8Prefix(std::string_view text, size_t count);

// The one rule every path of the settings and project files is joined by:
// an empty first part gives the second, an empty second part the first, a
// rooted second part replaces the first; otherwise the second is appended
// with one "/" unless the first already ends in "/".
std::filesystem::path JoinPath(const std::filesystem::path& first, const std::filesystem::path& second);
// A rooted name in the sense of JoinPath.
bool IsRootedPath(std::string_view name);

// Reading rules shared by settings.json and the project index. Every key is
// optional; a value is taken through its text; `def` is the field's value
// before the key is read.
std::string ReadTextRule(const json::Value& object, std::string_view key, std::string_view def);
// A decimal integer of 32 bits; anything else (fraction, exponent, words,
// objects) gives the default. No range: callers clamp.
int32_t ReadIntRule(const json::Value& object, std::string_view key, int32_t def);
int64_t ReadInt64Rule(const json::Value& object, std::string_view key, int64_t def);
// "true"/"false" in any case; other non-empty text: a non-zero integer is
// true, zero false, anything else the default; missing or empty: the default.
bool ReadBoolRule(const json::Value& object, std::string_view key, bool def);
// A decimal number with "." (exponent allowed); otherwise the default.
double ReadFloatRule(const json::Value& object, std::string_view key, double def);

int32_t ClampInt(int32_t value, int32_t low, int32_t high);
// Recognition frames per event into their range; the old defaults 24 and
// 120 stand for today's default.
int32_t NormalizeAIMaxFrames(int32_t value);
// The tracker's high threshold: 100 or more is an old scale and gives the
// default, anything else is clamped into its range.
int32_t ReadHighConfidenceRule(const json::Value& object, std::string_view key, int32_t def);

// An integer setting clamped into its range, with `def` for a missing or
// unreadable key.
int32_t ReadClampedRule(const json::Value& object, std::string_view key, int32_t def, const TCRNSettingRange& range);

// Groups of keys that more than one store keeps, each written in the order
// they all store it and read with each field's current value as the default
// (stores with the group: settings.json, the project settings, a file's
// override groups).

// The analysis grid and its background-learning frames: settings.json and
// the project settings.
template <class S>
void WriteGridFields(json::Writer& w, const S& s) {
  w.Member("gridCols", s.GridCols);
  w.Member("gridRows", s.GridRows);
  w.Member("learnFrames", s.LearnFrames);
}

template <class S>
void ReadGridFields(const json::Value& o, S& s) {
  const TCRNSettingRanges& r = kSettingRanges;
  s.GridCols = ReadClampedRule(o, "gridCols", s.GridCols, r.GridCols);
  s.GridRows = ReadClampedRule(o, "gridRows", s.GridRows, r.GridRows);
  s.LearnFrames = ReadClampedRule(o, "learnFrames", s.LearnFrames, r.LearnFrames);
}

// The scene preset and the intensity threshold: settings.json, the project
// settings and a file's motion override.
template <class S>
void WriteMotionFilterFields(json::Writer& w, const S& s) {
  w.Member("motionFilterPreset", MotionFilterPresetToString(s.MotionFilterPreset));
  w.Member("motionIntensityThresholdPercent", s.MotionIntensityThresholdPercent);
}

template <class S>
void ReadMotionFilterFields(const json::Value& o, S& s) {
  s.MotionFilterPreset =
      MotionFilterPresetFromString(ReadTextRule(o, "motionFilterPreset", MotionFilterPresetToString(s.MotionFilterPreset)));
  s.MotionIntensityThresholdPercent = ReadClampedRule(o, "motionIntensityThresholdPercent",
                                                      s.MotionIntensityThresholdPercent,
                                                      kSettingRanges.MotionIntensityThresholdPercent);
}

// The track and tracker keys: settings.json, the project settings and a
// file's recognition override.
inline void WriteTrackerFields(json::Writer& w, const TAiTrackerSettings& s) {
  w.Member("aiTrackFrames", s.AITrackFrames);
  w.Member("aiTrackTravelPercent", s.AITrackTravelPercent);
  w.Member("aiTrackObjectTravelPercent", s.AITrackObjectTravelPercent);
  w.Member("aiTrackerKind", ByteTrackerKindToText(s.AITrackerKind));
  w.Member("aiTrackerHighConfidencePercent", s.AITrackerHighConfidencePercent);
  w.Member("aiTrackerLowConfidencePercent", s.AITrackerLowConfidencePercent);
  w.Member("aiTrackerIoUPercent", s.AITrackerIoUPercent);
  w.Member("aiTrackerMaxLostMilliseconds", s.AITrackerMaxLostMilliseconds);
  w.Member("aiTrackerMinHits", s.AITrackerMinHits);
}

inline void ReadTrackerFields(const json::Value& o, TAiTrackerSettings& s) {
  const TCRNSettingRanges& r = kSettingRanges;
  s.AITrackFrames = ReadClampedRule(o, "aiTrackFrames", s.AITrackFrames, r.AITrackFrames);
  s.AITrackTravelPercent = ReadClampedRule(o, "aiTrackTravelPercent", s.AITrackTravelPercent, r.AITrackTravelPercent);
  s.AITrackObjectTravelPercent =
      ReadClampedRule(o, "aiTrackObjectTravelPercent", s.AITrackObjectTravelPercent, r.AITrackObjectTravelPercent);
  s.AITrackerKind = TextToByteTrackerKind(ReadTextRule(o, "aiTrackerKind", ByteTrackerKindToText(s.AITrackerKind)));
  s.AITrackerHighConfidencePercent =
      ReadHighConfidenceRule(o, "aiTrackerHighConfidencePercent", s.AITrackerHighConfidencePercent);
  s.AITrackerLowConfidencePercent = r.AITrackerLowConfidencePercent.ClampBelow(
      ReadIntRule(o, "aiTrackerLowConfidencePercent", s.AITrackerLowConfidencePercent),
      s.AITrackerHighConfidencePercent);
  s.AITrackerIoUPercent = ReadClampedRule(o, "aiTrackerIoUPercent", s.AITrackerIoUPercent, r.AITrackerIoUPercent);
  s.AITrackerMaxLostMilliseconds = ReadClampedRule(o, "aiTrackerMaxLostMilliseconds", s.AITrackerMaxLostMilliseconds,
                                                   r.AITrackerMaxLostMilliseconds);
  s.AITrackerMinHits = ReadClampedRule(o, "aiTrackerMinHits", s.AITrackerMinHits, r.AITrackerMinHits);
}

}  // namespace crn

// Per-user folders. Each call creates the folder (and missing parents) when
// missing; a failure to create is silent and the path is returned all the same.
std::filesystem::path GetUserDataFolder();
// ProjectsFolder of AppSettings when set (not blank), else the data folder's
// "Projects".
std::filesystem::path GetProjectsFolder();
// The same for the given settings (null: none set).
class TCRNAppSettings;
std::filesystem::path GetProjectsFolder(const TCRNAppSettings* ASettings);
std::filesystem::path GetResultsFolder();
std::filesystem::path GetMasksFolder();
// The folder that holds settings.json (created like the others).
std::filesystem::path GetSettingsFolder();

// The detector model files looked for next to the program, in order of
// preference, relative to the program folder.
const std::vector<std::string>& DefaultAIModelCandidates();
// The first candidate that exists as a file, joined to the program folder;
// empty when none exists. Reads no settings, so any thread may call it.
std::filesystem::path DefaultAIModelPath();
// The one rule for a model path: a blank one stands for the default model;
// any other is kept as written.
std::string ModelPathOrDefault(const std::string& AModelPath);

// The largest settings.json read. The program writes its 38 keys with at
// most fifteen file and folder names (ten recent projects, the model, the
// folders, the last video), each at most PATH_MAX bytes that escape to no
// more than six bytes each: about 360 KiB at the very most, a few KiB in
// practice. A larger file is not one the program wrote.
inline constexpr uint64_t kMaxSettingsFileBytes = uint64_t{1} << 20;

class TCRNAppSettings : public TAiTrackerSettings {
 public:
  // Defaults, with FileName set; the file is not read.
  TCRNAppSettings();

  const std::filesystem::path& FileName() const { return FFileName; }
  const std::vector<std::string>& RecentProjectFiles() const { return FRecentProjectFiles; }
  int32_t PlaybackVolumePercent() const { return FPlaybackVolumePercent; }
  // Clamps into 0..100; an audible volume also unmutes.
  void SetPlaybackVolumePercent(int32_t value);

  // Every field but FileName to its default; the recent list emptied.
  void ResetDefaults();
  // Defaults, then settings.json read over them. A missing file leaves the
  // defaults silently; an unreadable, malformed or oversized one (past
  // kMaxSettingsFileBytes, refused before it is read) leaves them too and is
  // described by LoadProblem (the program must start all the same).
  void LoadSettings();
  // Writes every field to settings.json (byte-order mark, plain ASCII JSON),
  // replacing the file atomically. Throws std::system_error on failure.
  void SaveSettings() const;
  // The same write on the settings' writer thread: the fields are taken now,
  // the file is written later (a newer save replaces one still waiting). A
  // failure goes to the handler below. What waits is written before the
  // settings object goes; a SaveSettings takes its place.
  void SaveSettingsInBackground() const;
  // Returns once every background save is written.
  void FlushSettings() const;
  // Told, on the writer's thread, of the first of a run of failed background
  // saves; see TCRNSettingsWriter::SetFailureHandler.
  void SetBackgroundSaveFailureHandler(std::function<void(const std::string&)> AHandler) const;
  // Shared by copies of these settings (they write the same file).
  crn::TCRNSettingsWriter& Writer() const { return *FWriter; }
  // The settings.json document without the byte-order mark.
  std::string ToJsonText() const;

  // Puts a project file at the top of the recent list (dropping an older
  // entry of the same name) and trims the list to maxCount (at least 1).
  void AddRecentProjectFile(const std::string& AFileName, int32_t AMaxCount);
  // Drops the entry of exactly that name, when listed.
  void RemoveRecentProjectFile(const std::string& AFileName);

  // Why the last LoadSettings fell back to the defaults; empty when it did
  // not (a missing file is not a problem).
  const std::string& LoadProblem() const { return FLoadProblem; }

  bool PlaybackAudioEnabled = true;
  bool PlaybackMuted = false;
  std::string PlaybackAudioDeviceName;
  std::string PlaybackPreferredAudioLanguage;
  std::string LastVideoFileName;
  std::string ProjectsFolder;
  bool AutomaticAnalysis = true;
  bool UseMask = true;
  bool UseLogScale = true;
  bool AutoTuneSensitivity = true;
  int32_t GridCols = kSettingRanges.GridCols.Default;
  int32_t GridRows = kSettingRanges.GridRows.Default;
  int32_t LearnFrames = kSettingRanges.LearnFrames.Default;
  int32_t MotionSensitivity = kSettingRanges.MotionSensitivity.Default;
  TCRNMotionFilterPreset MotionFilterPreset = TCRNMotionFilterPreset::mfpBalanced;
  int32_t MotionIntensityThresholdPercent = kSettingRanges.MotionIntensityThresholdPercent.Default;
  int32_t AIMaxFrames = kSettingRanges.AIMaxFramesPerEvent.Default;
  // (the track and tracker fields come from TAiTrackerSettings)
  std::string AIModelPath;
  bool UseDirectML = true;
  std::string AIGpuAdapterKey;
  std::string AIGpuAdapterName;
  int32_t AIGpuWorkers = kSettingRanges.AIGpuWorkers.Default;
  int32_t MainFormLeft = -1;
  int32_t MainFormTop = -1;
  int32_t MainFormWidth = -1;
  int32_t MainFormHeight = -1;
  int32_t MainFormWindowState = 0;  // 0 normal, 1 minimised, 2 maximised

 private:
  struct DefaultsOnly {};
  // The field defaults of the member initialisers, nothing else.
  explicit TCRNAppSettings(DefaultsOnly) {}
  void ReadFrom(const crn::json::Value& object);

  std::filesystem::path FFileName;
  std::shared_ptr<crn::TCRNSettingsWriter> FWriter = std::make_shared<crn::TCRNSettingsWriter>();
  int32_t FPlaybackVolumePercent = kSettingRanges.PlaybackVolumePercent.Default;
  std::vector<std::string> FRecentProjectFiles;
  std::string FLoadProblem;
};

// The one settings object of the run; null before InitializeAppSettings and
// after FinalizeAppSettings. Fields are used on the main thread only.
extern TCRNAppSettings* AppSettings;

// Start-up: creates AppSettings and loads settings.json (never throws for a
// bad file; its problem goes to the log on standard error).
void InitializeAppSettings();
// Clean-up: saves a last time (a failure is logged and otherwise ignored) and
// frees AppSettings.
void FinalizeAppSettings();
// Clean-up of a run that changed no setting (the command): frees AppSettings
// without writing settings.json.
void ReleaseAppSettings();
