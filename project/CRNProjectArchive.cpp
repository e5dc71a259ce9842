// The persistent side of a project: its workspace, the .crnproj archive or
// bare index.json that holds it, and the index document (format version 2).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/ConvertError.h"
#include "platform/Json.h"
#include "platform/Numbers.h"
#include "platform/TextFiles.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectIds.h"
#include "project/CRNProjectModel.h"

namespace fs = std::filesystem;
using namespace crn;

namespace {

constexpr const char* kInvalidArchive = "Invalid Corvanel project archive.";
constexpr const char* kInvalidProjectJson = "Invalid project JSON.";
// The folders of a workspace that belong to the project (besides index.json).
constexpr const char* kArtefactFolders[] = {"Results", "Masks", "Thumbnails", "Cache", "Reports"};

int32_t ReadClamped(const json::Value& o, const char* key, int32_t def, int32_t low, int32_t high) {
  return ClampInt(ReadIntRule(o, key, def), low, high);
}

// 10000 ms was an older preview/export roll default that stands for 2000.
int32_t ReadRoll(const json::Value& o, const char* key, int32_t def) {
  int32_t value = ReadClamped(o, key, def, 0, 60000);
  return value == 10000 ? 2000 : value;
}

double ReadAnalysisFps(const json::Value& o, double def) {
  return std::min(std::max(ReadFloatRule(o, "analysisFPS", def), 0.1), 60.0);
}

bool EndsWithJsonExtension(const fs::path& file) { return crn::SameText(file.extension().string(), ".json"); }

std::string LocalTimeText(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

// ---- ZIP ----

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

[[noreturn]] void ThrowZipError(zip_error_t* error, const fs::path& file) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  throw std::runtime_error("ZIP archive '" + file.string() + "': " + text);
}

[[noreturn]] void ThrowZipError(zip_t* archive, const fs::path& file) {
  throw std::runtime_error("ZIP archive '" + file.string() + "': " + zip_strerror(archive));
}

// A ZIP archive has its end-of-central-directory record (22 bytes and a
// comment of up to 65535) at its end.
bool LooksLikeZipArchive(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 22) return false;
  const std::streamoff tail = std::min<std::streamoff>(size, 65557);
  std::string bytes(static_cast<size_t>(tail), '\0');
  in.seekg(size - tail);
  if (!in.read(bytes.data(), tail)) return false;
  for (size_t i = bytes.size() - 22 + 1; i-- > 0;)
    if (bytes.compare(i, 4, "PK\x05\x06") == 0) return true;
  return false;
}

// An entry name that stays inside the folder it is extracted into: relative,
// no "." or ".." parts, no empty parts but a trailing "/" of a folder entry.
bool IsSafeEntryName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view part(name.data() + start, end - start);
    if (part == ".." || part == "." || (part.empty() && end != name.size() - 1 && end != name.size())) return false;
    start = end + 1;
  }
  return true;
}

// Extracts every entry of the archive into the (empty) folder. Entries that
// would land outside it, links and other special files are refused before
// anything is written.
void ExtractArchive(const fs::path& archiveFile, const fs::path& folder) {
  int code = 0;
  ZipPtr archive(zip_open(archiveFile.c_str(), ZIP_RDONLY, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    ThrowZipError(&error, archiveFile);
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
    if (!raw) ThrowZipError(archive.get(), archiveFile);
    std::string name = raw;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), static_cast<zip_uint64_t>(i), 0, &system, &attributes) != 0)
      ThrowZipError(archive.get(), archiveFile);
    const unsigned type = (attributes >> 16) & S_IFMT;
    const bool special = system == ZIP_OPSYS_UNIX && type != 0 && type != S_IFREG && type != S_IFDIR;
    if (!IsSafeEntryName(name) || special) throw EConvertError(kInvalidArchive);
    names.push_back(std::move(name));
  }
  for (zip_int64_t i = 0; i < count; ++i) {
    const std::string& name = names[static_cast<size_t>(i)];
    const fs::path target = folder / name;
    if (name.back() == '/') {
      fs::create_directories(target);
      continue;
    }
    fs::create_directories(target.parent_path());
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
    if (!entry) ThrowZipError(archive.get(), archiveFile);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw std::system_error(errno, std::generic_category(), "Cannot create file '" + target.string() + "'");
    char buffer[65536];
    for (;;) {
      zip_int64_t n = zip_fread(entry.get(), buffer, sizeof buffer);
      if (n < 0) throw std::runtime_error("ZIP archive '" + archiveFile.string() + "': " + zip_file_strerror(entry.get()));
      if (n == 0) break;
      out.write(buffer, static_cast<std::streamsize>(n));
    }
    out.close();
    if (!out) throw std::system_error(errno, std::generic_category(), "Cannot write file '" + target.string() + "'");
  }
}

// Regular files below `folder`, relative to `root` with "/" between parts,
// in a stable order; links are not followed.
void CollectFiles(const fs::path& root, const fs::path& folder, std::vector<std::string>& out) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(folder)) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& p : entries) {
    fs::file_status st = fs::symlink_status(p, ec);
    if (fs::is_directory(st)) CollectFiles(root, p, out);
    else if (fs::is_regular_file(st)) out.push_back(p.lexically_relative(root).generic_string());
  }
}

// Writes the project's files of the workspace (index.json first, then the
// artefact folders) into a new archive, leaving out the given files.
void WriteArchive(const fs::path& workspace, const fs::path& archiveFile, const std::vector<fs::path>& leaveOut) {
  std::vector<std::string> names;
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(workspace / "index.json", ec))) names.push_back("index.json");
  for (const char* sub : kArtefactFolders) CollectFiles(workspace, workspace / sub, names);
  auto same = [](const fs::path& a, const fs::path& b) {
    return fs::absolute(a).lexically_normal() == fs::absolute(b).lexically_normal();
  };

  int code = 0;
  ZipPtr archive(zip_open(archiveFile.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    ThrowZipError(&error, archiveFile);
  }
  for (const std::string& name : names) {
    const fs::path file = workspace / name;
    if (std::any_of(leaveOut.begin(), leaveOut.end(), [&](const fs::path& p) { return same(p, file); })) continue;
    zip_source_t* source = zip_source_file(archive.get(), file.c_str(), 0, -1);
    if (!source) ThrowZipError(archive.get(), archiveFile);
    zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      ThrowZipError(archive.get(), archiveFile);
    }
    if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0)
      ThrowZipError(archive.get(), archiveFile);
  }
  if (zip_close(archive.get()) != 0) ThrowZipError(archive.get(), archiveFile);
  archive.release();  // closed: nothing left to discard
}

}  // namespace

// ---- settings, overrides and file records as JSON ----

void TCRNProjectSettings::ToJson(json::Writer& w) const {
  w.StartObject();
  w.Member("motionSensitivity", MotionSensitivity);
  w.Member("gridCols", GridCols);
  w.Member("gridRows", GridRows);
  w.Member("learnFrames", LearnFrames);
  w.Member("analysisFPS", AnalysisFPS);
  w.Member("minEventDurationMs", MinEventDurationMs);
  w.Member("eventMergeGapMs", EventMergeGapMs);
  w.Member("motionFilterPreset", MotionFilterPresetToString(MotionFilterPreset));
  w.Member("motionIntensityThresholdPercent", MotionIntensityThresholdPercent);
  w.Member("useMask", UseMask);
  w.Member("maskGridCols", MaskGridCols);
  w.Member("maskGridRows", MaskGridRows);
  w.Member("maskData", MaskData);
  w.Member("useLogScale", UseLogScale);
  w.Member("autoSensitivity", AutoSensitivity);
  w.Member("aiEnabled", AIEnabled);
  w.Member("aiMaxFramesPerEvent", AIMaxFramesPerEvent);
  w.Member("aiMaxFrames", AIMaxFrames);
  WriteTrackerFields(w, *this);
  w.Member("aiModelPath", AIModelPath);
  w.Member("previewPreRollMs", PreviewPreRollMs);
  w.Member("previewPostRollMs", PreviewPostRollMs);
  w.Member("exportPreRollMs", ExportPreRollMs);
  w.Member("exportPostRollMs", ExportPostRollMs);
  w.EndObject();
}

void TCRNProjectSettings::LoadFromJson(const json::Value* AObject) {
  AssignDefaults();
  if (!AObject) return;
  const json::Value& o = *AObject;
  MotionSensitivity = ReadClamped(o, "motionSensitivity", 40, 1, 100);
  GridCols = ReadClamped(o, "gridCols", 16, 1, 128);
  GridRows = ReadClamped(o, "gridRows", 9, 1, 128);
  LearnFrames = ReadClamped(o, "learnFrames", 10, 0, 300);
  AnalysisFPS = ReadAnalysisFps(o, 5.0);
  MinEventDurationMs = ReadClamped(o, "minEventDurationMs", 500, 0, 60000);
  EventMergeGapMs = ReadClamped(o, "eventMergeGapMs", 1000, 0, 60000);
  MotionFilterPreset = MotionFilterPresetFromString(ReadTextRule(o, "motionFilterPreset", "balanced"));
  MotionIntensityThresholdPercent = ReadClamped(o, "motionIntensityThresholdPercent", 60, 0, 100);
  UseMask = true;  // the project reader decides what a stored false means
  MaskGridCols = ReadClamped(o, "maskGridCols", GridCols, 1, 128);
  MaskGridRows = ReadClamped(o, "maskGridRows", GridRows, 1, 128);
  MaskData = ReadTextRule(o, "maskData", ReadTextRule(o, "mask", ""));
  UseLogScale = ReadBoolRule(o, "useLogScale", true);
  AutoSensitivity = ReadBoolRule(o, "autoSensitivity", true);
  AIEnabled = ReadBoolRule(o, "aiEnabled", true);
  AIMaxFramesPerEvent = NormalizeAIMaxFrames(ReadIntRule(o, "aiMaxFramesPerEvent", ReadIntRule(o, "aiMaxFrames", 60)));
  AIMaxFrames = AIMaxFramesPerEvent;
  ReadTrackerFields(o, *this);
  AIModelPath = ReadTextRule(o, "aiModelPath", "");
  PreviewPreRollMs = ReadRoll(o, "previewPreRollMs", 2000);
  PreviewPostRollMs = ReadRoll(o, "previewPostRollMs", 2000);
  ExportPreRollMs = ReadRoll(o, "exportPreRollMs", 2000);
  ExportPostRollMs = ReadRoll(o, "exportPostRollMs", 2000);
}

void TCRNProjectFileOverrides::ToJson(json::Writer& w) const {
  w.StartObject();
  w.Member("hasMotionOverride", HasMotionOverride);
  w.Member("hasAIOverride", HasAIOverride);
  w.Member("hasMaskOverride", HasMaskOverride);
  w.Member("hasSelectionOverride", HasSelectionOverride);
  w.Member("selectionThresholdPercent", SelectionThresholdPercent);
  if (HasMotionOverride) {
    w.Member("motionSensitivity", MotionSensitivity);
    w.Member("learnFrames", LearnFrames);
    w.Member("useLogScale", UseLogScale);
    w.Member("autoSensitivity", AutoSensitivity);
    w.Member("analysisFPS", AnalysisFPS);
    w.Member("minEventDurationMs", MinEventDurationMs);
    w.Member("eventMergeGapMs", EventMergeGapMs);
    w.Member("motionFilterPreset", MotionFilterPresetToString(MotionFilterPreset));
    w.Member("motionIntensityThresholdPercent", MotionIntensityThresholdPercent);
  }
  if (HasAIOverride) {
    w.Member("aiEnabled", AIEnabled);
    w.Member("aiMaxFramesPerEvent", AIMaxFramesPerEvent);
    WriteTrackerFields(w, *this);
  }
  if (HasMaskOverride) {
    w.Member("maskGridCols", MaskGridCols);
    w.Member("maskGridRows", MaskGridRows);
    w.Member("maskData", MaskData);
  }
  w.EndObject();
}

void TCRNProjectFileOverrides::LoadFromJson(const json::Value* AObject) {
  AssignDefaults();
  if (!AObject) return;
  const json::Value& o = *AObject;
  HasMotionOverride = ReadBoolRule(o, "hasMotionOverride", false);
  HasAIOverride = ReadBoolRule(o, "hasAIOverride", false);
  HasMaskOverride = ReadBoolRule(o, "hasMaskOverride", false);
  HasSelectionOverride = ReadBoolRule(o, "hasSelectionOverride", false);
  SelectionThresholdPercent = ReadClamped(o, "selectionThresholdPercent", 60, 0, 100);
  if (HasMotionOverride) {
    MotionSensitivity = ReadClamped(o, "motionSensitivity", MotionSensitivity, 1, 100);
    LearnFrames = ReadClamped(o, "learnFrames", LearnFrames, 0, 300);
    UseLogScale = ReadBoolRule(o, "useLogScale", UseLogScale);
    AutoSensitivity = ReadBoolRule(o, "autoSensitivity", AutoSensitivity);
    AnalysisFPS = ReadAnalysisFps(o, AnalysisFPS);
    MinEventDurationMs = ReadClamped(o, "minEventDurationMs", MinEventDurationMs, 0, 60000);
    EventMergeGapMs = ReadClamped(o, "eventMergeGapMs", EventMergeGapMs, 0, 60000);
    MotionFilterPreset = MotionFilterPresetFromString(
        ReadTextRule(o, "motionFilterPreset", MotionFilterPresetToString(MotionFilterPreset)));
    MotionIntensityThresholdPercent =
        ReadClamped(o, "motionIntensityThresholdPercent", MotionIntensityThresholdPercent, 0, 100);
  }
  if (HasAIOverride) {
    AIEnabled = ReadBoolRule(o, "aiEnabled", AIEnabled);
    AIMaxFramesPerEvent = NormalizeAIMaxFrames(ReadIntRule(o, "aiMaxFramesPerEvent", AIMaxFramesPerEvent));
    ReadTrackerFields(o, *this);
  }
  if (HasMaskOverride) {
    MaskGridCols = ReadClamped(o, "maskGridCols", MaskGridCols, 1, 128);
    MaskGridRows = ReadClamped(o, "maskGridRows", MaskGridRows, 1, 128);
    MaskData = ReadTextRule(o, "maskData", ReadTextRule(o, "mask", ""));
  }
}

void TCRNProjectFile::ToJson(json::Writer& w) const {
  w.StartObject();
  w.Member("fileId", FileId);
  w.Member("sourceFileName", SourceFileName);
  w.Member("displayName", DisplayName);
  w.Member("fileSize", FileSize);
  w.Member("fileTimeUtc", FileTimeUtc);
  w.Member("durationMs", DurationMs);
  w.Member("width", Width);
  w.Member("height", Height);
  w.Member("frameRate", FrameRate);
  w.Member("codecName", CodecName);
  w.Member("resultJsonFileName", ResultJsonFileName);
  w.Member("motionResultJsonFileName", MotionResultJsonFileName);
  w.Member("recognitionNeedsUpdate", RecognitionNeedsUpdate);
  w.Member("hasSavedRecognition", HasSavedRecognition);
  w.Member("sourceChanged", SourceChanged);
  w.Member("maskFileName", MaskFileName);
  w.Member("thumbnailFileName", ThumbnailFileName);
  w.Member("status", ProjectFileStatusToText(Status));
  w.Member("cameraCheckStatus", CameraCheckStatusToText(CameraCheckStatus));
  w.Member("cameraCheckMessage", CameraCheckMessage);
  w.Member("fingerprintJson", FingerprintJson);
  w.Member("addedAtUtc", AddedAtUtc);
  w.Member("lastError", LastError);
  w.Member("motionEventCount", MotionEventCount);
  w.Member("preAiAcceptedCount", PreAiAcceptedCount);
  w.Member("preAiRejectedCount", PreAiRejectedCount);
  w.Member("aiProcessedCount", AiProcessedCount);
  w.Member("aiGreenCount", AIGreenCount);
  w.Member("aiOrangeCount", AIOrangeCount);
  w.Member("scanProgress", ScanProgress);
  w.Key("overrides");
  Overrides.ToJson(w);
  w.EndObject();
}

void TCRNProjectFile::LoadFromJson(const json::Value* AObject) {
  if (!AObject) return;
  const json::Value& o = *AObject;
  FileId = ReadTextRule(o, "fileId", "");
  SourceFileName = ReadTextRule(o, "sourceFileName", "");
  DisplayName = ReadTextRule(o, "displayName", FileNamePart(SourceFileName));
  FileSize = ReadInt64Rule(o, "fileSize", 0);
  FileTimeUtc = ReadTextRule(o, "fileTimeUtc", "");
  DurationMs = ReadInt64Rule(o, "durationMs", 0);
  Width = ReadIntRule(o, "width", 0);
  Height = ReadIntRule(o, "height", 0);
  FrameRate = ReadFloatRule(o, "frameRate", 0);
  CodecName = ReadTextRule(o, "codecName", "");
  ResultJsonFileName = ReadTextRule(o, "resultJsonFileName", "");
  MotionResultJsonFileName = ReadTextRule(o, "motionResultJsonFileName", "");
  RecognitionNeedsUpdate = ReadBoolRule(o, "recognitionNeedsUpdate", false);
  const std::string storedError = ReadTextRule(o, "lastError", "");
  SourceChanged = ReadBoolRule(o, "sourceChanged", storedError == kSourceChangedError);
  MaskFileName = ReadTextRule(o, "maskFileName", "");
  ThumbnailFileName = ReadTextRule(o, "thumbnailFileName", "");
  Status = TextToProjectFileStatus(ReadTextRule(o, "status", "queued"));
  // An analysis that was waiting or running when the project was saved did
  // not finish.
  if (Status == pfsQueued || Status == pfsMdRunning || Status == pfsAiRunning) Status = pfsCanceled;
  CameraCheckStatus = TextToCameraCheckStatus(ReadTextRule(o, "cameraCheckStatus", "not_checked"));
  CameraCheckMessage = ReadTextRule(o, "cameraCheckMessage", "");
  FingerprintJson = ReadTextRule(o, "fingerprintJson", "");
  AddedAtUtc = ReadTextRule(o, "addedAtUtc", UtcNowIso8601());
  LastError = storedError;
  MotionEventCount = ReadIntRule(o, "motionEventCount", 0);
  PreAiAcceptedCount = ReadIntRule(o, "preAiAcceptedCount", 0);
  PreAiRejectedCount = ReadIntRule(o, "preAiRejectedCount", 0);
  AiProcessedCount = ReadIntRule(o, "aiProcessedCount", 0);
  HasSavedRecognition = ReadBoolRule(o, "hasSavedRecognition", Status == pfsAiDone || AiProcessedCount > 0);
  AIGreenCount = ReadIntRule(o, "aiGreenCount", 0);
  AIOrangeCount = ReadIntRule(o, "aiOrangeCount", 0);
  ScanProgress = ReadClamped(o, "scanProgress", 0, 0, 100);
  const json::Value* overrides = o.Find("overrides");
  if (overrides && overrides->IsObject()) Overrides.LoadFromJson(overrides);
  else Overrides.AssignDefaults();
}

// ---- the project ----

void TCRNProject::ToJson(json::Writer& w) const {
  w.StartObject();
  w.Member("formatVersion", 2);
  w.Member("projectId", FProjectId);
  w.Member("projectName", FProjectName);
  w.Member("createdUtc", FCreatedUtc);
  w.Member("updatedUtc", FUpdatedUtc);
  w.Key("settings");
  FSettings.ToJson(w);
  w.Key("files");
  w.StartArray();
  for (const auto& f : FFiles) f->ToJson(w);
  w.EndArray();
  w.EndObject();
}

std::string TCRNProject::ToJsonText() const {
  json::Writer w;
  ToJson(w);
  return w.Take();
}

void TCRNProject::LoadFromJson(const json::Value* AObject) {
  if (!AObject) return;
  const json::Value& o = *AObject;
  FProjectId = ReadTextRule(o, "projectId", FProjectId);
  FProjectName = ReadTextRule(o, "projectName", "");
  FCreatedUtc = ReadTextRule(o, "createdUtc", FCreatedUtc);
  FUpdatedUtc = ReadTextRule(o, "updatedUtc", FUpdatedUtc);
  if (FProjectName.empty()) {
    fs::path name = FProjectFileName.filename().stem();
    if (EndsWithJsonExtension(FProjectFileName)) name = name.stem();
    FProjectName = name.string();
  }
  bool storedUseMaskFalse = false;
  if (const json::Value* settings = o.Find("settings"); settings && settings->IsObject()) {
    storedUseMaskFalse = !ReadBoolRule(*settings, "useMask", true);
    FSettings.LoadFromJson(settings);
  }
  FFiles.clear();
  if (const json::Value* files = o.Find("files"); files && files->IsArray())
    for (const json::Value& element : files->elements)
      if (element.IsObject()) AppendFile()->LoadFromJson(&element);
  // Results made without the mask while one was defined no longer fit now
  // that the mask always applies.
  if (storedUseMaskFalse && !FSettings.MaskData.empty())
    for (const auto& f : FFiles)
      if (!f->Overrides.HasMaskOverride) MarkResultsStaleForSettingsChange(f.get());
}

void TCRNProject::CreateOwnedWorkspace() {
  // The folder must be new: an existing one may belong to another open
  // project, which would delete it with everything in it when closed.
  for (;;) {
    const fs::path folder = TempWorkspaceFolder(NewProjectId());
    if (::mkdir(folder.c_str(), 0700) == 0) {
      FWorkspaceRoot = folder;
      FOwnsWorkspace = true;
      return;
    }
    if (errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "Cannot create folder '" + folder.string() + "'");
  }
}

std::unique_ptr<TCRNProject> TCRNProject::CreateNew(const std::string& AProjectName) {
  auto project = std::make_unique<TCRNProject>();
  project->FProjectId = NewProjectId();
  project->FProjectName = TrimText(AProjectName);
  if (project->FProjectName.empty()) project->FProjectName = "NewProject-" + LocalTimeText("%Y%m%d-%H%M%S");
  project->FCreatedUtc = project->FUpdatedUtc = UtcNowIso8601();
  project->CreateOwnedWorkspace();
  project->FProjectFileName = UniqueProjectFileName(project->FProjectName, "");
  project->EnsureDirectories();
  return project;
}

void TCRNProject::EnsureDirectories() const {
  const fs::path root = ProjectRoot();
  std::error_code ec;
  fs::create_directories(root, ec);
  for (const char* sub : kArtefactFolders) fs::create_directories(JoinPath(root, sub), ec);
}

std::unique_ptr<TCRNProject> TCRNProject::LoadFromFile(const fs::path& AFileName) {
  auto project = std::make_unique<TCRNProject>();
  project->FProjectFileName = AFileName;
  // On any failure below the project is freed, which deletes a workspace
  // made for the attempt.
  fs::path indexFile;
  if (LooksLikeZipArchive(AFileName)) {
    project->CreateOwnedWorkspace();
    ExtractArchive(AFileName, project->FWorkspaceRoot);
    indexFile = project->FWorkspaceRoot / "index.json";
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(indexFile, ec))) throw EConvertError(kInvalidArchive);
  } else {
    project->FWorkspaceRoot = fs::absolute(AFileName).lexically_normal().parent_path();
    indexFile = AFileName;
  }
  std::optional<json::Value> doc = json::Parse(ReadFileBytes(indexFile));
  if (!doc || !doc->IsObject()) throw EConvertError(kInvalidProjectJson);
  project->LoadFromJson(&*doc);
  project->EnsureDirectories();
  project->RefreshSourceAvailability();
  return project;
}

void TCRNProject::Save() {
  if (FProjectFileName.empty()) FProjectFileName = UniqueProjectFileName(FProjectName, "");
  SaveAs(FProjectFileName);
}

void TCRNProject::SaveAs(const fs::path& AFileName) {
  if (FProjectId.empty()) FProjectId = NewProjectId();
  FUpdatedUtc = UtcNowIso8601();
  EnsureDirectories();
  const fs::path index = ProjectIndexFileName();
  // Replaced atomically: a crash mid-write keeps the previous index whole.
  WriteTextFileWithBomAtomic(index, ToJsonText());

  if (EndsWithJsonExtension(AFileName)) {
    const auto normal = [](const fs::path& p) { return fs::absolute(p).lexically_normal(); };
    if (normal(AFileName) != normal(index)) WriteFileAtomic(AFileName, ReadFileBytes(index));
  } else {
    std::error_code ec;
    if (AFileName.has_parent_path()) fs::create_directories(AFileName.parent_path(), ec);
    const fs::path temporary = AFileName.native() + ".tmp";
    fs::remove(temporary, ec);
    try {
      WriteArchive(ProjectRoot(), temporary, {temporary, AFileName});
      ReplaceFileDurably(temporary, AFileName);
    } catch (...) {
      fs::remove(temporary, ec);
      throw;
    }
    fs::remove(temporary, ec);
  }
  FProjectFileName = AFileName;
}

void TCRNProject::RenameProject(const std::string& AProjectName) {
  const std::string name = TrimText(AProjectName);
  if (name.empty()) throw std::invalid_argument("Enter a project name.");
  if (crn::SameText(name, FProjectName)) return;
  const fs::path oldFile = FProjectFileName;
  const std::string oldName = FProjectName;
  FProjectName = name;
  const fs::path newFile = UniqueProjectFileName(FProjectName, oldFile.empty() ? fs::path() : oldFile.parent_path());
  try {
    SaveAs(newFile);
  } catch (...) {
    FProjectName = oldName;
    FProjectFileName = oldFile;
    throw;
  }
  std::error_code ec;
  if (!oldFile.empty() && oldFile != newFile && fs::exists(oldFile, ec) && !EndsWithJsonExtension(oldFile))
    fs::remove(oldFile);  // throws when the old archive cannot be deleted
}
