/*
 * Keeps the application's settings in memory and carries them to and from a JSON file. Loading
 * starts from the defaults and replaces them with what the file holds in usable form, so a missing
 * or unreadable file still leaves a complete set. Saving turns the whole object into text first
 * and passes that to the writer, at once or in the background. InitializeAppSettings must run
 * before code that dereferences the global AppSettings pointer, and ReleaseAppSettings ends its
 * use. The small reading, trimming and path rules at the top are shared by these steps, and the
 * folder functions try to create the folder they return.
 */
#include "project/CRNAppSettings.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>

#include "ai/QZAiMotionAnalyzer.h"
#include "platform/Folders.h"
#include "platform/Json.h"
#include "platform/TextFiles.h"

namespace fs = std::filesystem;

namespace crn {

// Drops spaces and control characters at both ends; a text of nothing else becomes empty. The
// casts matter: where char is signed, the bytes of a non-ASCII UTF-8 letter would be negative and
// be trimmed as blanks.
std::string TrimText(std::string_view text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return std::string(text.substr(first, last - first));
}

// Counts characters, not bytes, so valid UTF-8 is not cut inside a letter. For "é1" and a count of
// 1, the first byte is taken, the second is seen as its continuation, and 2 bytes are returned.
std::string Utf8Prefix(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < text.size(); ++n) {
    ++i;
    // Continuation bytes belong to the character just started.
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

bool IsRootedPath(std::string_view name) { return !name.empty() && name.front() == '/'; }

// A rooted second path replaces the first. An empty second part returns the first unchanged, where
// the standard "/" operator would add a trailing slash.
fs::path JoinPath(const fs::path& first, const fs::path& second) {
  const std::string& a = first.native();
  const std::string& b = second.native();
  if (a.empty()) return second;
  if (b.empty()) return first;
  if (IsRootedPath(b)) return second;
  if (a.back() == '/') return fs::path(a + b);
  return fs::path(a + "/" + b);
}

std::string ReadTextRule(const json::Value& object, std::string_view key, std::string_view def) {
  const json::Value* v = object.Find(key);
  // The default is for a missing member only: an empty text in the file is kept as empty. The
  // member's kind is not tested.
  return v ? v->text : std::string(def);
}

int64_t ReadInt64Rule(const json::Value& object, std::string_view key, int64_t def) {
  const json::Value* v = object.Find(key);
  if (!v) return def;
  auto n = json::ParseIntegerText(v->text);
  return n ? *n : def;
}

int32_t ReadIntRule(const json::Value& object, std::string_view key, int32_t def) {
  const json::Value* v = object.Find(key);
  if (!v) return def;
  auto n = json::ParseIntegerText(v->text);
  // A number beyond 32 bits gives the default instead of being cut by the cast, which would turn
  // 4294967297 into 1.
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return def;
  return static_cast<int32_t>(*n);
}

bool ReadBoolRule(const json::Value& object, std::string_view key, bool def) {
  const json::Value* v = object.Find(key);
  // Tried in this order: empty gives the default, then the words for true and false, then a whole
  // number, where 0 is false and 2 is true. Other text, such as "maybe", gives the default.
  if (!v || v->text.empty()) return def;
  if (json::IsTrueText(v->text)) return true;
  if (crn::SameText(v->text, "false")) return false;
  auto n = json::ParseIntegerText(v->text);
  return n ? *n != 0 : def;
}

double ReadFloatRule(const json::Value& object, std::string_view key, double def) {
  const json::Value* v = object.Find(key);
  if (!v) return def;
  auto n = json::ParseNumberText(v->text);
  return n ? *n : def;
}

int32_t ReadClampedRule(const json::Value& object, std::string_view key, int32_t def, const TCRNSettingRange& range) {
  // The clamp comes after the default is chosen, so a default outside the range is pulled in as
  // well.
  return range.Clamp(ReadIntRule(object, key, def));
}

// Expects low to be no greater than high; if they are swapped, the result is high. With 0 and 2,
// -1 gives 0 and 7 gives 2.
int32_t ClampInt(int32_t value, int32_t low, int32_t high) { return std::min(std::max(value, low), high); }

int32_t NormalizeAIMaxFrames(int32_t value) {
  const TCRNSettingRange& range = kSettingRanges.AIMaxFramesPerEvent;
  value = range.Clamp(value);
  // 24 and 120 are replaced by the default, not kept. As this follows the clamp, a value the clamp
  // moved onto one of them is replaced too.
  return (value == 24 || value == 120) ? range.Default : value;
}

int32_t ReadHighConfidenceRule(const json::Value& object, std::string_view key, int32_t def) {
  const int32_t high = ReadIntRule(object, key, def);
  const TCRNSettingRange& range = kSettingRanges.AITrackerHighConfidencePercent;
  // 100 or more falls back to the default, where a plain clamp would pin it to the top of the
  // range. Values that are too low are still clamped.
  return high >= 100 ? range.Default : range.Clamp(high);
}

}  // namespace crn

using namespace crn;

namespace {

fs::path EnsureFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);  // silent by design: callers get the path either way
  return folder;
}

}  // namespace

fs::path GetUserDataFolder() { return EnsureFolder(UserFolder(UserFolderKind::Data)); }

fs::path GetSettingsFolder() { return EnsureFolder(UserFolder(UserFolderKind::Config)); }

fs::path GetProjectsFolder(const TCRNAppSettings* ASettings) {
  // A folder name made only of blanks counts as not set and leads to the default below.
  if (ASettings && !TrimText(ASettings->ProjectsFolder).empty()) return EnsureFolder(ASettings->ProjectsFolder);
  return EnsureFolder(JoinPath(GetUserDataFolder(), "Projects"));
}

// Works before InitializeAppSettings and after ReleaseAppSettings too: the pointer is null then
// and the default folder is used.
fs::path GetProjectsFolder() { return GetProjectsFolder(AppSettings); }

fs::path GetResultsFolder() { return EnsureFolder(JoinPath(GetUserDataFolder(), "Results")); }

fs::path GetMasksFolder() { return EnsureFolder(JoinPath(GetUserDataFolder(), "Masks")); }

// The recognition pass looks for the same models in the same order.
const std::vector<std::string>& DefaultAIModelCandidates() { return TQZAiMotionAnalyzer::DefaultModelNames(); }

fs::path DefaultAIModelPath() { return TQZAiMotionAnalyzer::FindDefaultModelPath(); }

std::string ModelPathOrDefault(const std::string& AModelPath) {
  // Only a blank path is replaced; a path to a model that does not exist is returned as it is.
  return TrimText(AModelPath).empty() ? DefaultAIModelPath().string() : AModelPath;
}

// ---- TCRNAppSettings ----

TCRNAppSettings* AppSettings = nullptr;

// The file name is set after ResetDefaults, which puts back whatever name the object had before,
// here still an empty one.
TCRNAppSettings::TCRNAppSettings() {
  ResetDefaults();
  FFileName = JoinPath(UserFolder(UserFolderKind::Config), "settings.json");
}

void TCRNAppSettings::SetPlaybackVolumePercent(int32_t value) {
  FPlaybackVolumePercent = kSettingRanges.PlaybackVolumePercent.Clamp(value);
  // A volume above 0 also ends muting, while 0 leaves the mute flag as it was. The clamped value
  // is tested, not the one passed in.
  if (FPlaybackVolumePercent > 0) PlaybackMuted = false;
}

void TCRNAppSettings::ResetDefaults() {
  // The file name and the writer belong to this object and not to the settings, so they are set
  // aside while the whole object is overwritten. The temporary is built with DefaultsOnly because
  // the plain constructor calls this method and would recurse without end.
  fs::path keepFileName = std::move(FFileName);
  std::shared_ptr<crn::TCRNSettingsWriter> keepWriter = std::move(FWriter);
  *this = TCRNAppSettings(DefaultsOnly{});
  FFileName = std::move(keepFileName);
  FWriter = std::move(keepWriter);
  // Looked up again at each reset, since the default model depends on what is found at that time.
  AIModelPath = DefaultAIModelPath().string();
}

void TCRNAppSettings::AddRecentProjectFile(const std::string& AFileName, int32_t AMaxCount) {
  if (AFileName.empty()) return;
  // Paths are case-sensitive here: only the very same name is an older entry.
  auto old = std::find(FRecentProjectFiles.begin(), FRecentProjectFiles.end(), AFileName);
  if (old != FRecentProjectFiles.end()) FRecentProjectFiles.erase(old);
  // The newest name goes first: adding C to A, B, C gives C, A, B. Removing the old entry
  // beforehand keeps the name from appearing twice.
  FRecentProjectFiles.insert(FRecentProjectFiles.begin(), AFileName);
  // A limit below 1 counts as 1, so the name just added stays. It also keeps a negative count from
  // becoming a huge size_t.
  size_t limit = static_cast<size_t>(std::max(AMaxCount, 1));
  while (FRecentProjectFiles.size() > limit) FRecentProjectFiles.pop_back();
}

void TCRNAppSettings::RemoveRecentProjectFile(const std::string& AFileName) {
  auto old = std::find(FRecentProjectFiles.begin(), FRecentProjectFiles.end(), AFileName);
  if (old != FRecentProjectFiles.end()) FRecentProjectFiles.erase(old);
}

void TCRNAppSettings::LoadSettings() {
  // Comes first so that each early return below leaves plain defaults and not a mix with earlier
  // values.
  ResetDefaults();
  FLoadProblem.clear();
  std::error_code ec;
  // No file, as on a first start, is not a problem: FLoadProblem stays empty and nothing is
  // reported.
  if (!fs::exists(FFileName, ec)) return;
  std::string bytes;
  try {
    // The size limit keeps a huge file from being read into memory whole; a failure here ends as a
    // load problem, not as an exception to the caller.
    bytes = ReadFileBytesAtMost(FFileName, kMaxSettingsFileBytes);
  } catch (const std::exception& e) {
    FLoadProblem = e.what();
    return;
  }
  std::optional<json::Value> doc = json::Parse(bytes);
  if (!doc || !doc->IsObject()) {
    FLoadProblem = "'" + FFileName.string() + "' is not a JSON object";
    return;
  }
  ReadFrom(*doc);
}

// Most fields pass their present value as the default, so a missing or unreadable member changes
// nothing. The keys must stay the same as those in ToJsonText, or a saved value is lost at the
// next start.
void TCRNAppSettings::ReadFrom(const json::Value& o) {
  AutomaticAnalysis = ReadBoolRule(o, "automaticAnalysis", AutomaticAnalysis);
  // Takes a real JSON true or false only, unlike ReadBoolRule, which also accepts numbers and
  // text.
  if (const json::Value* v = o.Find("playbackAudioEnabled"); v && (v->kind == json::Kind::True || v->kind == json::Kind::False))
    PlaybackAudioEnabled = v->kind == json::Kind::True;
  if (const json::Value* v = o.Find("playbackVolumePercent"); v && v->IsNumber()) {
    auto n = json::ParseIntegerText(v->text);
    const TCRNSettingRange& range = kSettingRanges.PlaybackVolumePercent;
    // A number that does not fit a 32-bit integer gives the default volume, while one that fits is
    // clamped. The field is set directly because SetPlaybackVolumePercent would clear
    // PlaybackMuted.
    int32_t volume = (n && *n >= INT32_MIN && *n <= INT32_MAX) ? static_cast<int32_t>(*n) : range.Default;
    FPlaybackVolumePercent = range.Clamp(volume);  // loading never unmutes
  }
  if (const json::Value* v = o.Find("playbackMuted"); v && (v->kind == json::Kind::True || v->kind == json::Kind::False))
    PlaybackMuted = v->kind == json::Kind::True;
  if (const json::Value* v = o.Find("playbackAudioDeviceName"); v && v->IsString())
    PlaybackAudioDeviceName = Utf8Prefix(v->text, 512);
  if (const json::Value* v = o.Find("playbackPreferredAudioLanguage"); v && v->IsString())
    PlaybackPreferredAudioLanguage = Utf8Prefix(TrimText(v->text), 64);
  LastVideoFileName = ReadTextRule(o, "lastVideoFileName", LastVideoFileName);
  ProjectsFolder = TrimText(ReadTextRule(o, "projectsFolder", ProjectsFolder));
  UseMask = true;  // a stored "useMask" is deliberately not read
  UseLogScale = ReadBoolRule(o, "useLogScale", UseLogScale);
  AutoTuneSensitivity = ReadBoolRule(o, "autoTuneSensitivity", AutoTuneSensitivity);
  ReadGridFields(o, *this);
  MotionSensitivity = ReadClampedRule(o, "motionSensitivity", MotionSensitivity, kSettingRanges.MotionSensitivity);
  ReadMotionFilterFields(o, *this);
  AIMaxFrames = NormalizeAIMaxFrames(ReadIntRule(o, "aiMaxFrames", AIMaxFrames));
  ReadTrackerFields(o, *this);
  // A blank path in the file becomes the default model's path, which the next save then writes out
  // in full.
  AIModelPath = ModelPathOrDefault(ReadTextRule(o, "aiModelPath", AIModelPath));
  UseDirectML = ReadBoolRule(o, "useDirectML", UseDirectML);
  AIGpuAdapterKey = ReadTextRule(o, "aiGpuAdapterKey", AIGpuAdapterKey);
  AIGpuAdapterName = ReadTextRule(o, "aiGpuAdapterName", AIGpuAdapterName);
  AIGpuWorkers = ReadClampedRule(o, "aiGpuWorkers", AIGpuWorkers, kSettingRanges.AIGpuWorkers);
  MainFormLeft = ReadIntRule(o, "mainFormLeft", MainFormLeft);
  MainFormTop = ReadIntRule(o, "mainFormTop", MainFormTop);
  MainFormWidth = ReadIntRule(o, "mainFormWidth", MainFormWidth);
  MainFormHeight = ReadIntRule(o, "mainFormHeight", MainFormHeight);
  MainFormWindowState = ClampInt(ReadIntRule(o, "mainFormWindowState", MainFormWindowState), 0, 2);
  // Names are appended, so the list has to be empty at this point; LoadSettings sees to that by
  // resetting first. Empty entries are dropped.
  if (const json::Value* v = o.Find("recentProjectFiles"); v && v->IsArray())
    for (const json::Value& element : v->elements)
      if (!element.text.empty()) FRecentProjectFiles.push_back(element.text);
}

// Gives the complete file content and changes nothing, so both kinds of save write the same text.
std::string TCRNAppSettings::ToJsonText() const {
  json::Writer w;
  w.StartObject();
  w.Member("automaticAnalysis", AutomaticAnalysis);
  w.Member("playbackAudioEnabled", PlaybackAudioEnabled);
  w.Member("playbackVolumePercent", FPlaybackVolumePercent);
  w.Member("playbackMuted", PlaybackMuted);
  w.Member("playbackAudioDeviceName", PlaybackAudioDeviceName);
  w.Member("playbackPreferredAudioLanguage", PlaybackPreferredAudioLanguage);
  w.Member("lastVideoFileName", LastVideoFileName);
  w.Member("projectsFolder", ProjectsFolder);
  // Written for completeness of the file only, as ReadFrom sets the field to true whatever is
  // stored.
  w.Member("useMask", UseMask);
  w.Member("useLogScale", UseLogScale);
  w.Member("autoTuneSensitivity", AutoTuneSensitivity);
  WriteGridFields(w, *this);
  w.Member("motionSensitivity", MotionSensitivity);
  WriteMotionFilterFields(w, *this);
  w.Member("aiMaxFrames", AIMaxFrames);
  WriteTrackerFields(w, *this);
  w.Member("aiModelPath", AIModelPath);
  w.Member("useDirectML", UseDirectML);
  w.Member("aiGpuAdapterKey", AIGpuAdapterKey);
  w.Member("aiGpuAdapterName", AIGpuAdapterName);
  w.Member("aiGpuWorkers", AIGpuWorkers);
  w.Member("mainFormLeft", MainFormLeft);
  w.Member("mainFormTop", MainFormTop);
  w.Member("mainFormWidth", MainFormWidth);
  w.Member("mainFormHeight", MainFormHeight);
  w.Member("mainFormWindowState", MainFormWindowState);
  w.Key("recentProjectFiles");
  w.StartArray();
  for (const std::string& name : FRecentProjectFiles) w.String(name);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

void TCRNAppSettings::SaveSettings() const {
  // Replaced atomically: a crash mid-write leaves the previous settings whole.
  FWriter->WriteNow(FFileName, ToJsonText());
}

// The text is made here, before the writer gets it, so later changes to the settings do not alter
// a save already posted.
void TCRNAppSettings::SaveSettingsInBackground() const { FWriter->Post(FFileName, ToJsonText()); }

void TCRNAppSettings::FlushSettings() const { FWriter->Flush(); }

void TCRNAppSettings::SetBackgroundSaveFailureHandler(std::function<void(const std::string&)> AHandler) const {
  FWriter->SetFailureHandler(std::move(AHandler));
}

// ---- start-up and clean-up ----

namespace {
// Owns the object that AppSettings points to; the two are set and cleared together.
std::unique_ptr<TCRNAppSettings> GAppSettingsOwner;
}

void InitializeAppSettings() {
  GAppSettingsOwner = std::make_unique<TCRNAppSettings>();
  // The pointer is set before loading, so it is valid even when the file turns out to be
  // unreadable.
  AppSettings = GAppSettingsOwner.get();
  AppSettings->LoadSettings();
  if (!AppSettings->LoadProblem().empty())
    std::fprintf(stderr, "Settings could not be read (%s); the defaults are used.\n",
                 AppSettings->LoadProblem().c_str());
}

// A failed save is printed and not passed on, so the settings are released either way. Without a
// prior InitializeAppSettings nothing is saved.
void FinalizeAppSettings() {
  if (AppSettings) {
    try {
      AppSettings->SaveSettings();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Settings could not be saved: %s\n", e.what());
    }
  }
  ReleaseAppSettings();
}

void ReleaseAppSettings() {
  // Cleared before the object is destroyed, so code that runs during the destruction finds null
  // and not a dangling pointer.
  AppSettings = nullptr;
  GAppSettingsOwner.reset();
}
