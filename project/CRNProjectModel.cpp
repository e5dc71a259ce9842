#include "project/CRNProjectModel.h"

#include <cmath>
#include <stdexcept>
#include <system_error>

#include "platform/Numbers.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectIds.h"

namespace fs = std::filesystem;
using namespace crn;

namespace {

struct StatusWord {
  TCRNProjectFileStatus status;
  const char* word;
};
constexpr StatusWord kStatusWords[] = {
    {TCRNProjectFileStatus::pfsAdded, "added"},
    {TCRNProjectFileStatus::pfsMetadataReady, "metadata_ready"},
    {TCRNProjectFileStatus::pfsCameraWarning, "camera_warning"},
    {TCRNProjectFileStatus::pfsQueued, "queued"},
    {TCRNProjectFileStatus::pfsMdRunning, "md_running"},
    {TCRNProjectFileStatus::pfsMdDone, "md_done"},
    {TCRNProjectFileStatus::pfsAiRunning, "ai_running"},
    {TCRNProjectFileStatus::pfsAiDone, "ai_done"},
    {TCRNProjectFileStatus::pfsMdDoneAiSkipped, "md_done_ai_skipped"},
    {TCRNProjectFileStatus::pfsMdDoneAiFailed, "md_done_ai_failed"},
    {TCRNProjectFileStatus::pfsStale, "stale"},
    {TCRNProjectFileStatus::pfsCanceled, "canceled"},
    {TCRNProjectFileStatus::pfsError, "failed"},
};

constexpr const char* kFingerprintFailed = "Video metadata/fingerprint failed: %s";
constexpr const char* kDuplicateSkipped = "Duplicate file skipped: %s";
constexpr const char* kReferenceCreated = "Camera reference created from this file.";
constexpr const char* kFingerprintsIncomplete = "Camera check has metadata, but visual fingerprints are incomplete.";

// Adds a sentence to a camera message, one space after what is there.
void AppendSentence(std::string& message, const std::string& sentence) {
  if (sentence.empty()) return;
  if (!message.empty()) message += ' ';
  message += sentence;
}

void CopyFingerprintToFile(TCRNProjectFile& file, const TCRNVideoFingerprint& fingerprint) {
  file.DurationMs = fingerprint.DurationMs;
  file.Width = fingerprint.Width;
  file.Height = fingerprint.Height;
  file.FrameRate = fingerprint.FrameRate;
  file.CodecName = fingerprint.CodecName;
  file.FingerprintJson = VideoFingerprintToJson(fingerprint);
}

std::string ArtefactName(const char* folder, const std::string& fileId, const char* suffix) {
  return JoinPath(folder, fileId + suffix).string();
}

}  // namespace

std::string ProjectFileStatusToText(TCRNProjectFileStatus AStatus) {
  for (const StatusWord& w : kStatusWords)
    if (w.status == AStatus) return w.word;
  return "failed";
}

TCRNProjectFileStatus TextToProjectFileStatus(std::string_view AText) {
  for (const StatusWord& w : kStatusWords)
    if (crn::SameText(AText, w.word)) return w.status;
  if (crn::SameText(AText, "cancelled")) return TCRNProjectFileStatus::pfsCanceled;
  if (crn::SameText(AText, "error")) return TCRNProjectFileStatus::pfsError;
  return TCRNProjectFileStatus::pfsQueued;
}

std::string CameraCheckStatusToText(TCRNFileCameraCheckStatus AStatus) {
  switch (AStatus) {
    case TCRNFileCameraCheckStatus::ccsCompatible: return "compatible";
    case TCRNFileCameraCheckStatus::ccsWarning: return "warning";
    case TCRNFileCameraCheckStatus::ccsFailed: return "failed";
    case TCRNFileCameraCheckStatus::ccsNotChecked: break;
  }
  return "not_checked";
}

TCRNFileCameraCheckStatus TextToCameraCheckStatus(std::string_view AText) {
  if (crn::SameText(AText, "compatible")) return TCRNFileCameraCheckStatus::ccsCompatible;
  if (crn::SameText(AText, "warning")) return TCRNFileCameraCheckStatus::ccsWarning;
  if (crn::SameText(AText, "failed")) return TCRNFileCameraCheckStatus::ccsFailed;
  return TCRNFileCameraCheckStatus::ccsNotChecked;
}

// ---- TCRNProjectSettings ----

void TCRNProjectSettings::Assign(const TCRNProjectSettings* ASource) {
  if (!ASource) {
    AssignDefaults();
    return;
  }
  if (ASource != this) *this = *ASource;
}

bool TCRNProjectSettings::SameRuntimeSettings(const TCRNProjectSettings* ASettings) const {
  if (!ASettings) return false;
  const TCRNProjectSettings& o = *ASettings;
  return MotionSensitivity == o.MotionSensitivity && GridCols == o.GridCols && GridRows == o.GridRows &&
         LearnFrames == o.LearnFrames && std::fabs(AnalysisFPS - o.AnalysisFPS) < 0.001 &&
         MinEventDurationMs == o.MinEventDurationMs && EventMergeGapMs == o.EventMergeGapMs &&
         MotionFilterPreset == o.MotionFilterPreset &&
         MotionIntensityThresholdPercent == o.MotionIntensityThresholdPercent && UseMask == o.UseMask &&
         MaskGridCols == o.MaskGridCols && MaskGridRows == o.MaskGridRows && MaskData == o.MaskData &&
         UseLogScale == o.UseLogScale && AutoSensitivity == o.AutoSensitivity && AIEnabled == o.AIEnabled &&
         AIMaxFramesPerEvent == o.AIMaxFramesPerEvent && AIMaxFrames == o.AIMaxFrames &&
         AITrackFrames == o.AITrackFrames && AITrackTravelPercent == o.AITrackTravelPercent &&
         AITrackObjectTravelPercent == o.AITrackObjectTravelPercent && AITrackerKind == o.AITrackerKind &&
         AITrackerHighConfidencePercent == o.AITrackerHighConfidencePercent &&
         AITrackerLowConfidencePercent == o.AITrackerLowConfidencePercent &&
         AITrackerIoUPercent == o.AITrackerIoUPercent &&
         AITrackerMaxLostMilliseconds == o.AITrackerMaxLostMilliseconds && AITrackerMinHits == o.AITrackerMinHits &&
         AIModelPath == o.AIModelPath && PreviewPreRollMs == o.PreviewPreRollMs &&
         PreviewPostRollMs == o.PreviewPostRollMs && ExportPreRollMs == o.ExportPreRollMs &&
         ExportPostRollMs == o.ExportPostRollMs;
}

// ---- TCRNProjectFileOverrides ----

void TCRNProjectFileOverrides::ApplyToSettings(TCRNProjectSettings* ASettings) const {
  if (!ASettings) return;
  TCRNProjectSettings& s = *ASettings;
  if (HasMotionOverride) {
    s.MotionSensitivity = MotionSensitivity;
    s.LearnFrames = LearnFrames;
    s.UseLogScale = UseLogScale;
    s.AutoSensitivity = AutoSensitivity;
    s.AnalysisFPS = AnalysisFPS;
    s.MinEventDurationMs = MinEventDurationMs;
    s.EventMergeGapMs = EventMergeGapMs;
    s.MotionFilterPreset = MotionFilterPreset;
    s.MotionIntensityThresholdPercent = MotionIntensityThresholdPercent;
  }
  if (HasAIOverride) {
    s.AIEnabled = AIEnabled;
    s.AIMaxFramesPerEvent = AIMaxFramesPerEvent;
    s.AIMaxFrames = AIMaxFramesPerEvent;
    s.AITrackFrames = AITrackFrames;
    s.AITrackTravelPercent = AITrackTravelPercent;
    s.AITrackObjectTravelPercent = AITrackObjectTravelPercent;
    s.AITrackerKind = AITrackerKind;
    s.AITrackerHighConfidencePercent = AITrackerHighConfidencePercent;
    s.AITrackerLowConfidencePercent = AITrackerLowConfidencePercent;
    s.AITrackerIoUPercent = AITrackerIoUPercent;
    s.AITrackerMaxLostMilliseconds = AITrackerMaxLostMilliseconds;
    s.AITrackerMinHits = AITrackerMinHits;
  }
  if (HasMaskOverride) {
    s.UseMask = true;
    s.MaskData = MaskData;
    s.MaskGridCols = MaskGridCols;
    s.MaskGridRows = MaskGridRows;
  }
  if (HasSelectionOverride) s.MotionIntensityThresholdPercent = SelectionThresholdPercent;
}

// ---- TCRNProjectFile ----

TCRNProjectFile::TCRNProjectFile() : AddedAtUtc(UtcNowIso8601()) {}

void TCRNProjectFile::AssignSourceFile(const std::string& AFileName) {
  FileStamp stamp = ReadFileStamp(AFileName);
  SourceFileName = AFileName;
  SourceAvailable = stamp.exists;
  DisplayName = FileNamePart(AFileName);
  FileId = ComputeProjectFileId(AFileName);
  if (AddedAtUtc.empty()) AddedAtUtc = UtcNowIso8601();
  FileSize = stamp.exists ? stamp.size : 0;
  FileTimeUtc = stamp.exists ? stamp.modifiedUtc : std::string();
  if (!FileId.empty()) {
    ResultJsonFileName = ArtefactName("Results", FileId, ".motion.json");
    MaskFileName = ArtefactName("Masks", FileId, ".mask.json");
    ThumbnailFileName = ArtefactName("Thumbnails", FileId, ".jpg");
  }
}

// ---- TCRNProject ----

TCRNProject::TCRNProject() : FCreatedUtc(UtcNowIso8601()), FUpdatedUtc(FCreatedUtc) {}

TCRNProject::~TCRNProject() {
  if (FOwnsWorkspace && !FWorkspaceRoot.empty()) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(FWorkspaceRoot, ec))) fs::remove_all(FWorkspaceRoot, ec);
  }
}

fs::path TCRNProject::ProjectRoot() const {
  if (!FWorkspaceRoot.empty()) return FWorkspaceRoot;
  if (!FProjectId.empty()) return JoinPath(GetProjectsFolder(), FProjectId);
  if (FFallbackRoot.empty()) FFallbackRoot = JoinPath(GetProjectsFolder(), NewProjectId());
  return FFallbackRoot;
}

fs::path TCRNProject::ResultsPath() const { return JoinPath(ProjectRoot(), "Results"); }
fs::path TCRNProject::MasksPath() const { return JoinPath(ProjectRoot(), "Masks"); }
fs::path TCRNProject::ThumbnailsPath() const { return JoinPath(ProjectRoot(), "Thumbnails"); }
fs::path TCRNProject::CachePath() const { return JoinPath(ProjectRoot(), "Cache"); }
fs::path TCRNProject::ReportsPath() const { return JoinPath(ProjectRoot(), "Reports"); }
fs::path TCRNProject::ProjectIndexFileName() const { return JoinPath(ProjectRoot(), "index.json"); }

fs::path TCRNProject::ProjectJsonFileName() const {
  return FProjectFileName.empty() ? ProjectIndexFileName() : FProjectFileName;
}

fs::path TCRNProject::ProjectMaskFileName() const {
  return ResolveProjectFileName(JoinPath("Masks", "project.mask.json").string());
}

TCRNProjectFile* TCRNProject::AppendFile() {
  FFiles.push_back(std::make_unique<TCRNProjectFile>());
  return FFiles.back().get();
}

TCRNProjectFile* TCRNProject::AddOrUpdateFile(const std::string& AFileName) {
  TCRNProjectFile* file = FindFileBySourceFileName(AFileName);
  if (!file) file = AppendFile();
  file->AssignSourceFile(AFileName);
  return file;
}

TCRNProjectFile* TCRNProject::FindFileById(std::string_view AFileId) const {
  for (const auto& f : FFiles)
    if (crn::SameText(f->FileId, AFileId)) return f.get();
  return nullptr;
}

TCRNProjectFile* TCRNProject::FindFileBySourceFileName(std::string_view AFileName) const {
  // File names are case-sensitive here: only the same normalised path matches.
  const std::string wanted = NormalizePath(AFileName);
  for (const auto& f : FFiles)
    if (NormalizePath(f->SourceFileName) == wanted) return f.get();
  return nullptr;
}

bool TCRNProject::ContainsSourceFile(std::string_view AFileName) const {
  return FindFileBySourceFileName(AFileName) != nullptr;
}

fs::path TCRNProject::ResolveProjectFileName(const std::string& AFileName) const {
  if (AFileName.empty()) return {};
  if (AFileName.find('\0') != std::string::npos)
    throw std::invalid_argument("Illegal characters in path '" + AFileName + "'.");
  if (IsRootedPath(AFileName)) return fs::path(AFileName);
  return JoinPath(ProjectRoot(), AFileName);
}

bool TCRNProject::CheckCameraAgainstReferences(const TCRNProjectFile* AFile, TCRNProjectFile*& AReference,
                                               TCRNVideoFingerprint& AReferenceFingerprint) const {
  AReference = nullptr;
  AReferenceFingerprint = TCRNVideoFingerprint();
  for (const auto& f : FFiles) {
    if (f.get() == AFile || f->FingerprintJson.empty() ||
        f->CameraCheckStatus == TCRNFileCameraCheckStatus::ccsFailed)
      continue;
    TCRNVideoFingerprint fingerprint;
    std::string message;
    if (!VideoFingerprintFromJson(f->FingerprintJson, fingerprint, message)) continue;
    AReference = f.get();
    AReferenceFingerprint = std::move(fingerprint);
    return true;
  }
  return false;
}

namespace {

// The reference check shared by adding a file and applying its metadata
// later: compares with the first usable other file, or names this file the
// reference. Returns whether the check warned.
bool CheckAgainstReference(const TCRNProject& project, TCRNProjectFile& file, const TCRNVideoFingerprint& fingerprint) {
  TCRNProjectFile* reference = nullptr;
  TCRNVideoFingerprint referenceFingerprint;
  if (project.CheckCameraAgainstReferences(&file, reference, referenceFingerprint)) {
    bool warning = false;
    std::string message;
    CheckVideoFingerprintCompatibility(referenceFingerprint, fingerprint, warning, message);
    AppendSentence(file.CameraCheckMessage, message);
    return warning;
  }
  if (file.CameraCheckMessage.empty()) file.CameraCheckMessage = kReferenceCreated;
  return false;
}

}  // namespace

TCRNProjectFile* TCRNProject::AddVideoFile(const std::string& AFileName, std::string& AMessage, bool AReadMetadata) {
  AMessage.clear();
  if (AFileName.empty() || !ReadFileStamp(AFileName).exists) {
    AMessage = Format(kFingerprintFailed, "file does not exist");
    return nullptr;
  }
  const std::string newId = ComputeProjectFileId(AFileName);
  TCRNProjectFile* existing = FindFileBySourceFileName(AFileName);
  TCRNProjectFile* sameId = FindFileById(newId);
  if (sameId && sameId != existing) {
    AMessage = Format(kDuplicateSkipped, sameId->DisplayName);
    return sameId;
  }
  if (existing && crn::SameText(existing->FileId, newId) && !existing->FingerprintJson.empty()) {
    AMessage = Format(kDuplicateSkipped, existing->DisplayName);
    return existing;
  }
  const bool sourceChanged = existing && !crn::SameText(existing->FileId, newId);
  TCRNProjectFile* file = existing ? existing : AppendFile();

  const std::string previousResult = file->ResultJsonFileName;
  file->AssignSourceFile(AFileName);
  if (!previousResult.empty()) {
    std::error_code ec;
    if (fs::is_regular_file(ResolveProjectFileName(previousResult), ec)) file->ResultJsonFileName = previousResult;
  }
  if (sourceChanged) {
    file->SourceChanged = true;
    file->RecognitionNeedsUpdate = true;
  }
  file->Status = TCRNProjectFileStatus::pfsAdded;
  file->CameraCheckStatus = TCRNFileCameraCheckStatus::ccsNotChecked;
  file->CameraCheckMessage.clear();
  file->FingerprintJson.clear();
  file->LastError.clear();
  file->MotionEventCount = 0;
  file->AIGreenCount = 0;
  file->AIOrangeCount = 0;
  file->ScanProgress = 0;

  if (!AReadMetadata) {
    if (sourceChanged) {
      file->Status = TCRNProjectFileStatus::pfsStale;
      file->LastError = kSourceChangedError;
    }
    AMessage = "Video added. Loading source preview and camera information...";
    return file;
  }

  TCRNVideoFingerprint fingerprint;
  std::string text;
  if (!BuildVideoFingerprint(AFileName, fingerprint, text)) {
    file->Status = TCRNProjectFileStatus::pfsError;
    file->CameraCheckStatus = TCRNFileCameraCheckStatus::ccsFailed;
    file->CameraCheckMessage = Format(kFingerprintFailed, text);
    file->LastError = file->CameraCheckMessage;
    AMessage = file->CameraCheckMessage;
    return file;
  }
  CopyFingerprintToFile(*file, fingerprint);
  file->Status = TCRNProjectFileStatus::pfsMetadataReady;
  file->CameraCheckStatus = TCRNFileCameraCheckStatus::ccsCompatible;
  file->CameraCheckMessage.clear();
  if (!text.empty()) {
    file->Status = TCRNProjectFileStatus::pfsCameraWarning;
    file->CameraCheckStatus = TCRNFileCameraCheckStatus::ccsWarning;
    AppendSentence(file->CameraCheckMessage, kFingerprintsIncomplete);
  }
  if (CheckAgainstReference(*this, *file, fingerprint)) {
    file->Status = TCRNProjectFileStatus::pfsCameraWarning;
    file->CameraCheckStatus = TCRNFileCameraCheckStatus::ccsWarning;
  }
  if (sourceChanged) {
    file->Status = TCRNProjectFileStatus::pfsStale;
    file->CameraCheckStatus = TCRNFileCameraCheckStatus::ccsWarning;
    file->LastError = kSourceChangedError;
    AppendSentence(file->CameraCheckMessage,
                   "Source file changed since it was added; metadata and fingerprint were refreshed.");
  }
  if (file->CameraCheckStatus == TCRNFileCameraCheckStatus::ccsCompatible && file->CameraCheckMessage.empty() &&
      existing)
    file->CameraCheckMessage = kReferenceCreated;
  AMessage = file->CameraCheckMessage;
  return file;
}

void TCRNProject::ApplyVideoMetadata(TCRNProjectFile* AFile, const TCRNVideoFingerprint& AFingerprint,
                                     const std::string& AError, bool AOk) {
  if (!AFile) return;
  TCRNProjectFile& file = *AFile;
  const bool early = file.Status == TCRNProjectFileStatus::pfsAdded ||
                     file.Status == TCRNProjectFileStatus::pfsMetadataReady ||
                     file.Status == TCRNProjectFileStatus::pfsCameraWarning;
  if (AOk) {
    CopyFingerprintToFile(file, AFingerprint);
    file.CameraCheckStatus = TCRNFileCameraCheckStatus::ccsCompatible;
    file.CameraCheckMessage.clear();
    if (!AError.empty()) {
      file.CameraCheckStatus = TCRNFileCameraCheckStatus::ccsWarning;
      file.CameraCheckMessage = kFingerprintsIncomplete;
    }
    if (CheckAgainstReference(*this, file, AFingerprint))
      file.CameraCheckStatus = TCRNFileCameraCheckStatus::ccsWarning;
    if (early)
      file.Status = file.CameraCheckStatus == TCRNFileCameraCheckStatus::ccsWarning
                        ? TCRNProjectFileStatus::pfsCameraWarning
                        : TCRNProjectFileStatus::pfsMetadataReady;
  } else {
    file.CameraCheckStatus = TCRNFileCameraCheckStatus::ccsFailed;
    file.CameraCheckMessage = Format(kFingerprintFailed, AError);
    if (early) {
      file.Status = TCRNProjectFileStatus::pfsError;
      file.LastError = file.CameraCheckMessage;
    }
  }
}

int32_t TCRNProject::AddVideoFiles(const std::vector<std::string>& AFileNames) {
  int32_t count = 0;
  for (const std::string& name : AFileNames) {
    std::string message;
    if (AddVideoFile(name, message, true)) ++count;
  }
  return count;
}

TCRNProjectSettings TCRNProject::GetEffectiveSettingsForFile(const TCRNProjectFile* AProjectFile) const {
  TCRNProjectSettings settings = FSettings;
  if (AProjectFile) AProjectFile->Overrides.ApplyToSettings(&settings);
  return settings;
}

fs::path TCRNProject::FileMaskFileName(TCRNProjectFile* AProjectFile) const {
  if (!AProjectFile) return {};
  if (AProjectFile->MaskFileName.empty() && !AProjectFile->FileId.empty())
    AProjectFile->MaskFileName = ArtefactName("Masks", AProjectFile->FileId, ".mask.json");
  return ResolveProjectFileName(AProjectFile->MaskFileName);
}

TCRNPerFileScanContext TCRNProject::BuildScanContextForFile(TCRNProjectFile* AProjectFile) const {
  TCRNPerFileScanContext context;
  context.EffectiveSettings = FSettings;
  if (!AProjectFile) return context;
  TCRNProjectFile& file = *AProjectFile;
  context.SourceFileName = file.SourceFileName;
  context.DurationMs = file.DurationMs;
  if (file.ResultJsonFileName.empty() && !file.FileId.empty())
    file.ResultJsonFileName = ArtefactName("Results", file.FileId, ".motion.json");
  context.ResultJsonFileName = ResolveProjectFileName(file.ResultJsonFileName);
  context.MotionResultJsonFileName = ResolveProjectFileName(file.MotionResultJsonFileName);
  context.MaskFileName = FileMaskFileName(&file);
  file.Overrides.ApplyToSettings(&context.EffectiveSettings);
  return context;
}

int32_t TCRNProject::MarkResultsStaleForSettingsChange(TCRNProjectFile* AProjectFile) {
  int32_t count = 0;
  auto mark = [&count](TCRNProjectFile& file) {
    if (file.ResultJsonFileName.empty() || file.Status == TCRNProjectFileStatus::pfsStale) return;
    file.RecognitionNeedsUpdate = true;
    file.Status = TCRNProjectFileStatus::pfsStale;
    file.ScanProgress = 0;
    file.LastError = kSettingsChangedError;
    ++count;
  };
  if (AProjectFile) {
    mark(*AProjectFile);
  } else {
    for (const auto& f : FFiles) mark(*f);
  }
  return count;
}

int32_t TCRNProject::MarkChangedSourceFilesStale() {
  int32_t count = 0;
  for (const auto& f : FFiles) {
    TCRNProjectFile& file = *f;
    if (file.ResultJsonFileName.empty() || file.SourceFileName.empty() || !ReadFileStamp(file.SourceFileName).exists)
      continue;
    if (crn::SameText(ComputeProjectFileId(file.SourceFileName), file.FileId)) continue;
    const std::string previousResult = file.ResultJsonFileName;
    file.AssignSourceFile(file.SourceFileName);
    file.ResultJsonFileName = previousResult;
    file.SourceChanged = true;
    file.RecognitionNeedsUpdate = true;
    file.Status = TCRNProjectFileStatus::pfsStale;
    file.ScanProgress = 0;
    file.LastError = kSourceChangedError;
    ++count;
  }
  return count;
}

int32_t TCRNProject::RefreshSourceAvailability() {
  int32_t missing = 0;
  for (const auto& f : FFiles) {
    f->SourceAvailable = !f->SourceFileName.empty() && ReadFileStamp(f->SourceFileName).exists;
    if (!f->SourceAvailable) ++missing;
  }
  return missing;
}

bool TCRNProject::HasAvailableSourceFiles() const {
  for (const auto& f : FFiles)
    if (f->SourceAvailable) return true;
  return false;
}
