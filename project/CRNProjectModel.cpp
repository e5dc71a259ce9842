#include "project/CRNProjectModel.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "platform/ConvertError.h"
#include "platform/FileDescriptor.h"
#include "platform/Json.h"
#include "platform/Numbers.h"
#include "platform/ProcessorCores.h"
#include "platform/TextFiles.h"
#include "platform/Threading.h"
#include "project/CRNAppSettings.h"
#include "project/CRNDamagedParts.h"
#include "project/CRNProjectIds.h"
#include "project/CRNMovedFootage.h"
#include "project/CRNProjectLocks.h"
#include "project/CRNSavedState.h"
#include "project/CRNSourceChecks.h"
#include "project/CRNVideoFacts.h"
#include "project/CRNWorkspaceNames.h"
#include "project/storage/ArchiveContents.h"
#include "project/storage/IndexDocument.h"
#include "project/storage/ProjectStorage.h"

namespace fs = std::filesystem;
using namespace crn;

namespace {

// The threads that look at ACount source files, a stat or so each: the
// caller's alone for a few hundred.
int32_t ThreadsForLooks(size_t ACount) {
  if (ACount < 512) return 1;
  return std::min(UsableProcessorCores().Logical, static_cast<int32_t>(ACount / 256));
}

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
    {TCRNProjectFileStatus::pfsBeingWritten, kStillBeingWrittenStatus},
};

constexpr const char* kFingerprintFailed = "Video metadata/fingerprint failed: %s";
constexpr const char* kDuplicateSkipped = "Duplicate file skipped: %s";
constexpr const char* kRemovedFileBack = "Video added again with its saved results.";
constexpr const char* kReferenceCreated = "Camera reference created from this file.";
constexpr const char* kFingerprintsIncomplete = "Camera check has metadata, but visual fingerprints are incomplete.";
constexpr const char* kSourceRefreshed =
    "Source file changed since it was added; metadata and fingerprint were refreshed.";

// Adds a sentence to a camera message, one space after what is there.
void AppendSentence(std::string& message, const std::string& sentence) {
  if (sentence.empty()) return;
  if (!message.empty()) message += ' ';
  message += sentence;
}

void CopyFingerprintToFile(TCRNProjectFile& file, const TCRNVideoFingerprint& fingerprint) {
  CopyVideoFacts(file, fingerprint);
  file.FingerprintJson = VideoFingerprintToJson(fingerprint);
  // Read with the metadata (off the window's thread there), kept when it was
  // read at the stamp the entry has.
  if (fingerprint.Identity.Known() && fingerprint.FileSize == file.FileSize &&
      fingerprint.ModifiedUtc == file.FileTimeUtc)
    file.Identity = fingerprint.Identity;
}

constexpr const char* kInvalidProjectJson = "Invalid project JSON.";

// 10000 ms was an older preview/export roll default that stands for today's.
int32_t ReadRoll(const json::Value& o, const char* key) {
  const TCRNSettingRange& range = kSettingRanges.RollMs;
  int32_t value = ReadClampedRule(o, key, range.Default, range);
  return value == 10000 ? range.Default : value;
}

// The event keys the project settings and a file's motion override both
// store, in their order; reading takes each field's value as its default.
template <class S>
void WriteEventFields(json::Writer& w, const S& s) {
  w.Member("analysisFPS", s.AnalysisFPS);
  w.Member("minEventDurationMs", s.MinEventDurationMs);
  w.Member("eventMergeGapMs", s.EventMergeGapMs);
  WriteMotionFilterFields(w, s);
}

template <class S>
void ReadEventFields(const json::Value& o, S& s) {
  const TCRNSettingRanges& r = kSettingRanges;
  s.AnalysisFPS = r.AnalysisFPS.Clamp(ReadFloatRule(o, "analysisFPS", s.AnalysisFPS));
  s.MinEventDurationMs = ReadClampedRule(o, "minEventDurationMs", s.MinEventDurationMs, r.MinEventDurationMs);
  s.EventMergeGapMs = ReadClampedRule(o, "eventMergeGapMs", s.EventMergeGapMs, r.EventMergeGapMs);
  ReadMotionFilterFields(o, s);
}

// The mask keys of the project settings and a file's mask override; a
// missing grid size reads as ACols x ARows, a missing "maskData" as the
// older "mask".
template <class S>
void WriteMaskFields(json::Writer& w, const S& s) {
  w.Member("maskGridCols", s.MaskGridCols);
  w.Member("maskGridRows", s.MaskGridRows);
  w.Member("maskData", s.MaskData);
}

template <class S>
void ReadMaskFields(const json::Value& o, S& s, int32_t ACols, int32_t ARows) {
  s.MaskGridCols = ReadClampedRule(o, "maskGridCols", ACols, kSettingRanges.GridCols);
  s.MaskGridRows = ReadClampedRule(o, "maskGridRows", ARows, kSettingRanges.GridRows);
  s.MaskData = ReadTextRule(o, "maskData", ReadTextRule(o, "mask", ""));
}

// A private workspace's copy of the index is scratch (what a save reads the
// document from), so it is written without the cost of flushing it.
uint64_t WriteScratchIndex(const TCRNProject& AProject, const fs::path& AFile, const fs::path& AProjectFile) {
  FileDescriptor fd(::open(AFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.Get() < 0) throw std::system_error(errno, std::generic_category(), "Cannot write file '" + AFile.string() + "'");
  const uint64_t bytes = AProject.WriteJsonTo(fd.Get(), AFile, kUtf8Bom, AProjectFile);
  if (fd.Close() != 0) throw std::system_error(errno, std::generic_category(), "Cannot write file '" + AFile.string() + "'");
  return bytes;
}

// Writes what an extraction left in the page cache to the disk. Otherwise
// the first small durable write after opening (the settings, as a file is
// selected) waits on the main thread for gigabytes of it: a journal commit
// takes the data of every file allocated in it along. Done in pieces, so a
// stop is heeded and progress shown.
void WriteBackExtractedFiles(const fs::path& AWorkspace, const ProjectArchiveRecord& ARecord, TaskProgress* AProgress) {
  constexpr uint64_t kPiece = uint64_t{64} << 20;
  uint64_t total = 0, done = 0;
  for (const auto& entry : ARecord.Entries) total += static_cast<uint64_t>(std::max<int64_t>(entry.second.Size, 0));
  for (const auto& entry : ARecord.Entries) {
    const auto size = static_cast<uint64_t>(std::max<int64_t>(entry.second.Size, 0));
    if (size == 0) continue;
    const FileDescriptor fd(::open((AWorkspace / entry.first).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    for (uint64_t at = 0; fd.Get() >= 0 && at < size; at += kPiece) {
      if (AProgress) AProgress->ThrowIfStopped();
      const uint64_t piece = std::min(kPiece, size - at);
      ::sync_file_range(fd.Get(), static_cast<off64_t>(at), static_cast<off64_t>(piece),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      if (AProgress) AProgress->Report(done + at + piece, total);
    }
    done += size;
  }
  // Also when nothing was written out (every entry left in the archive).
  if (AProgress) AProgress->Report(1, 1);
}

// Gives the file another id; the artefact names made from the old one follow.
void RenameDefaultArtefacts(TCRNProjectFile& AFile, const std::string& AId) {
  const std::string old = AFile.FileId;
  AFile.FileId = AId;
  for (auto [name, kind] : {std::pair{&AFile.ResultJsonFileName, ArtefactKind::Result},
                            std::pair{&AFile.MaskFileName, ArtefactKind::Mask},
                            std::pair{&AFile.ThumbnailFileName, ArtefactKind::Thumbnail}})
    if (*name == DefaultArtefactName(kind, old)) *name = DefaultArtefactName(kind, AId);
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
         static_cast<const TAiTrackerSettings&>(*this) == o &&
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
    static_cast<TAiTrackerSettings&>(s) = static_cast<const TAiTrackerSettings&>(*this);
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

void TCRNProjectFile::TakeResultCounts(const TQZMotionAnalysisResult& AResult) {
  MotionEventCount = static_cast<int32_t>(AResult.Events().size());
  PreAiAcceptedCount = AResult.PreAiAcceptedCount;
  PreAiRejectedCount = AResult.PreAiRejectedCount;
  AiProcessedCount = AResult.AiProcessedCount;
  AIGreenCount = 0;
  AIOrangeCount = 0;
  for (const auto& event : AResult.Events()) {
    AIGreenCount += event->AIDetectionCount;
    AIOrangeCount += event->AIMovingObjectCount;
  }
}

void TCRNProjectFile::RelocateSource(const std::string& AFileName) {
  SourceFileName = AFileName;
  DisplayName = FileNamePart(AFileName);
  SourceAvailable = ReadFileStamp(AFileName).exists;
  SourceChanged = true;
  Status = TCRNProjectFileStatus::pfsStale;
  RecognitionNeedsUpdate = true;
  LastError = "Source relocated. Find motion again to validate this video.";
}

void TCRNProjectFile::MarkBeingWritten() {
  Status = TCRNProjectFileStatus::pfsBeingWritten;
  SourceChanged = true;
  RecognitionNeedsUpdate = true;
  ScanProgress = 0;
  LastError = kStillBeingWrittenText;
}

void TCRNProjectFile::AssignSourceFile(const std::string& AFileName) {
  FileStamp stamp = ReadFileStamp(AFileName);
  const std::string previousId = FileId;
  SourceFileName = AFileName;
  SourceAvailable = stamp.exists;
  DisplayName = FileNamePart(AFileName);
  FileId = ComputeProjectFileId(AFileName);
  if (AddedAtUtc.empty()) AddedAtUtc = UtcNowIso8601();
  // An identity stands for the stamp it was read at only.
  if (!stamp.exists || stamp.size != FileSize || stamp.modifiedUtc != FileTimeUtc) Identity = {};
  FileSize = stamp.exists ? stamp.size : 0;
  FileTimeUtc = stamp.exists ? stamp.modifiedUtc : std::string();
  if (!FileId.empty()) {
    ResultJsonFileName = DefaultArtefactName(ArtefactKind::Result, FileId);
    MaskFileName = DefaultArtefactName(ArtefactKind::Mask, FileId);
  }
  // The index names a thumbnail only once it is written (whoever makes it
  // records its name); the same file keeps the one it has.
  if (FileId != previousId) ThumbnailFileName.clear();
}

// ---- TCRNProject ----

TCRNProject::TCRNProject()
    : FCreatedUtc(UtcNowIso8601()),
      FUpdatedUtc(FCreatedUtc),
      FArchiveRecord(std::make_unique<crn::ProjectArchiveRecord>()) {}

TCRNProjectWorkspace::TCRNProjectWorkspace(fs::path ARoot, ExclusiveFileLock ALock)
    : FRoot(std::move(ARoot)), FLock(std::move(ALock)) {}

TCRNProjectWorkspace::~TCRNProjectWorkspace() {
  std::error_code ec;
  if (!FRoot.empty() && fs::is_directory(fs::symlink_status(FRoot, ec))) fs::remove_all(FRoot, ec);
}

TCRNProject::~TCRNProject() {
  ForgetVouchedStates(this);
  SettleSaveInFlight();  // its write reads the workspace
  if (FArchiveRecord->Archived) RegisterArchivedEntries(FWorkspaceRoot, nullptr);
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
  TCRNSourceAvailable::NoteChange();
  FFiles.push_back(std::make_unique<TCRNProjectFile>());
  return FFiles.back().get();
}

TCRNProjectFile* TCRNProject::AddOrUpdateFile(const std::string& AFileName) {
  TCRNProjectFile* file = FindFileBySourceFileName(AFileName);
  if (!file) file = AppendFile();
  file->AssignSourceFile(AFileName);
  return file;
}

namespace {

std::string FileIdKey(std::string_view AFileId) {
  std::string key(AFileId);
  for (char& c : key) c = crn::AsciiLower(c);
  return key;
}

}  // namespace

void TCRNProject::ForgetFileIdIndex() {
  FFileIdIndex.clear();
  FFileIdIndexed = 0;
}

TCRNProjectFile* TCRNProject::FindFileById(std::string_view AFileId) const {
  if (AFileId.empty()) return nullptr;
  const std::string key = FileIdKey(AFileId);
  const auto held = [&]() -> TCRNProjectFile* {
    const auto it = FFileIdIndex.find(key);
    // An entry whose id changed since it was taken in is looked for again.
    return it != FFileIdIndex.end() && crn::SameText(it->second->FileId, AFileId) ? it->second : nullptr;
  };
  if (TCRNProjectFile* file = held()) return file;
  if (FFileIdIndexed < FFiles.size()) {
    for (; FFileIdIndexed < FFiles.size(); ++FFileIdIndexed) {
      TCRNProjectFile* file = FFiles[FFileIdIndexed].get();
      if (!file->FileId.empty()) FFileIdIndex.emplace(FileIdKey(file->FileId), file);
    }
    if (TCRNProjectFile* file = held()) return file;
  }
  for (const auto& f : FFiles)
    if (crn::SameText(f->FileId, AFileId)) {
      FFileIdIndex[key] = f.get();
      return f.get();
    }
  return nullptr;
}

TCRNProjectFile* TCRNProject::FindFileBySourceFileName(std::string_view AFileName) const {
  // File names are case-sensitive here: only the same normalised path matches.
  const std::string wanted = NormalizePath(AFileName);
  for (const auto& f : FFiles) {
    const std::string& name = f->SourceFileName;
    if (name == wanted) return f.get();
    if (!InNormalForm(name) && NormalizePath(name) == wanted) return f.get();
  }
  return nullptr;
}

bool TCRNProject::ContainsSourceFile(std::string_view AFileName) const {
  return FindFileBySourceFileName(AFileName) != nullptr;
}

fs::path TCRNProject::ResolveProjectFileName(const std::string& AFileName) const {
  if (AFileName.empty()) return {};
  if (AFileName.find('\0') != std::string::npos)
    throw std::invalid_argument("Illegal characters in path '" + AFileName + "'.");
  return ResolveContainedName(ProjectRoot(), AFileName).value_or(fs::path());
}

fs::path TCRNProject::FileThumbnailFileName(const TCRNProjectFile& AProjectFile) const {
  if (!AProjectFile.ThumbnailFileName.empty()) return ResolveProjectFileName(AProjectFile.ThumbnailFileName);
  if (AProjectFile.FileId.empty()) return {};
  return ResolveProjectFileName(DefaultArtefactName(ArtefactKind::Thumbnail, AProjectFile.FileId));
}

namespace {

// A file that can serve as the camera reference, with its fingerprint.
bool UsableReference(const TCRNProjectFile& file, TCRNVideoFingerprint& fingerprint) {
  if (file.FingerprintJson.empty() || file.CameraCheckStatus == TCRNFileCameraCheckStatus::ccsFailed) return false;
  std::string message;
  return VideoFingerprintFromJson(file.FingerprintJson.Text(), fingerprint, message);
}

}  // namespace

bool TCRNProject::CheckCameraAgainstReferences(const TCRNProjectFile* AFile, TCRNProjectFile*& AReference,
                                               TCRNVideoFingerprint& AReferenceFingerprint) const {
  AReference = nullptr;
  AReferenceFingerprint = TCRNVideoFingerprint();
  for (const auto& f : FFiles) {
    TCRNVideoFingerprint fingerprint;
    if (f.get() == AFile || !UsableReference(*f, fingerprint)) continue;
    AReference = f.get();
    AReferenceFingerprint = std::move(fingerprint);
    return true;
  }
  return false;
}

namespace {

// Compares with AReference when there is one, else names this file the
// reference. Returns whether the check warned.
bool CheckWithReference(TCRNProjectFile& file, const TCRNVideoFingerprint& fingerprint,
                        const TCRNVideoFingerprint* reference) {
  if (reference) {
    bool warning = false;
    std::string message;
    CheckVideoFingerprintCompatibility(*reference, fingerprint, warning, message);
    AppendSentence(file.CameraCheckMessage, message);
    return warning;
  }
  if (file.CameraCheckMessage.empty()) file.CameraCheckMessage = kReferenceCreated;
  return false;
}

// The reference check of adding a file: compares with the first usable
// other file, or names this file the reference.
bool CheckAgainstReference(const TCRNProject& project, TCRNProjectFile& file, const TCRNVideoFingerprint& fingerprint) {
  TCRNProjectFile* reference = nullptr;
  TCRNVideoFingerprint referenceFingerprint;
  const bool found = project.CheckCameraAgainstReferences(&file, reference, referenceFingerprint);
  return CheckWithReference(file, fingerprint, found ? &referenceFingerprint : nullptr);
}

bool StartsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// The message is what a camera check wrote (after the note on incomplete
// fingerprints, when there is one), nothing a later step added.
bool MessageIsCheckOnly(std::string message) {
  if (StartsWith(message, kFingerprintsIncomplete)) {
    message.erase(0, std::string_view(kFingerprintsIncomplete).size());
    if (!message.empty() && message.front() == ' ') message.erase(0, 1);
  }
  if (message.find(kSourceRefreshed) != std::string::npos) return false;
  return message == kReferenceCreated || StartsWith(message, "Check against ") ||
         StartsWith(message, "Compatible with ");
}

void SetEarlyStatusFromCheck(TCRNProjectFile& file, bool early) {
  if (early)
    file.Status = file.CameraCheckStatus == TCRNFileCameraCheckStatus::ccsWarning
                      ? TCRNProjectFileStatus::pfsCameraWarning
                      : TCRNProjectFileStatus::pfsMetadataReady;
}

bool IsEarlyStatus(TCRNProjectFileStatus status) {
  return status == TCRNProjectFileStatus::pfsAdded || status == TCRNProjectFileStatus::pfsMetadataReady ||
         status == TCRNProjectFileStatus::pfsCameraWarning;
}

}  // namespace

TCRNProjectFile* TCRNProject::AddVideoFile(const std::string& AFileName, std::string& AMessage, bool AReadMetadata) {
  TCRNAddVideoResult result = AddVideo(AFileName, AReadMetadata);
  AMessage = std::move(result.Message);
  return result.File;
}

TCRNAddVideoResult TCRNProject::AddVideo(const std::string& AFileName, bool AReadMetadata) {
  TCRNAddVideoResult result;
  std::string& AMessage = result.Message;
  if (AFileName.empty() || !ReadFileStamp(AFileName).exists) {
    AMessage = Format(kFingerprintFailed, "file does not exist");
    return result;
  }
  const std::string newId = ComputeProjectFileId(AFileName);
  // The same file is the same normalised path; an equal id alone is no proof
  // (ids are 32-bit hashes, and two files may share one).
  TCRNProjectFile* existing = FindFileBySourceFileName(AFileName);
  if (existing && FileIdNamesState(existing->FileId, newId) && !existing->FingerprintJson.empty()) {
    AMessage = Format(kDuplicateSkipped, existing->DisplayName);
    result.File = existing;
    result.Outcome = TCRNAddVideoOutcome::avDuplicate;
    return result;
  }
  if (!existing)
    if (TCRNProjectFile* back = BringBackRemovedFile(newId, AFileName)) {
      // The same video, removed with its results: it is back as it was.
      back->SourceAvailable = true;
      AMessage = kRemovedFileBack;
      result.File = back;
      result.Outcome = TCRNAddVideoOutcome::avBroughtBack;
      return result;
    }
  const bool sourceChanged = existing && !FileIdNamesState(existing->FileId, newId);
  TCRNProjectFile* file = existing ? existing : AppendFile();
  result.File = file;
  result.Outcome = existing ? TCRNAddVideoOutcome::avRefreshed : TCRNAddVideoOutcome::avAdded;

  const std::string previousResult = file->ResultJsonFileName;
  const std::string previousId = file->FileId;
  file->AssignSourceFile(AFileName);
  // Taken again unchanged: the entry keeps the id it was given.
  if (existing && !sourceChanged) RenameDefaultArtefacts(*file, previousId);
  SettleUniqueFileId(*file);
  if (!previousResult.empty()) {
    if (WorkspaceFileExists(ResolveProjectFileName(previousResult))) file->ResultJsonFileName = previousResult;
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
    return result;
  }

  TCRNVideoFingerprint fingerprint;
  std::string text;
  if (!BuildVideoFingerprint(AFileName, fingerprint, text)) {
    file->Status = TCRNProjectFileStatus::pfsError;
    file->CameraCheckStatus = TCRNFileCameraCheckStatus::ccsFailed;
    file->CameraCheckMessage = Format(kFingerprintFailed, text);
    file->LastError = file->CameraCheckMessage;
    AMessage = file->CameraCheckMessage;
    return result;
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
    AppendSentence(file->CameraCheckMessage, kSourceRefreshed);
  }
  if (file->CameraCheckStatus == TCRNFileCameraCheckStatus::ccsCompatible && file->CameraCheckMessage.empty() &&
      existing)
    file->CameraCheckMessage = kReferenceCreated;
  AMessage = file->CameraCheckMessage;
  return result;
}

std::vector<TCRNProjectFile*> TCRNProject::ApplyVideoMetadata(TCRNProjectFile* AFile,
                                                              const TCRNVideoFingerprint& AFingerprint,
                                                              const std::string& AError, bool AOk) {
  std::vector<TCRNProjectFile*> rechecked;
  if (!AFile) return rechecked;
  TCRNProjectFile& file = *AFile;
  const bool early = IsEarlyStatus(file.Status);
  if (!AOk) {
    file.CameraCheckStatus = TCRNFileCameraCheckStatus::ccsFailed;
    file.CameraCheckMessage = Format(kFingerprintFailed, AError);
    if (early) {
      file.Status = TCRNProjectFileStatus::pfsError;
      file.LastError = file.CameraCheckMessage;
    }
    return rechecked;
  }
  CopyFingerprintToFile(file, AFingerprint);
  file.CameraCheckStatus = TCRNFileCameraCheckStatus::ccsCompatible;
  file.CameraCheckMessage.clear();
  if (!AError.empty()) {
    file.CameraCheckStatus = TCRNFileCameraCheckStatus::ccsWarning;
    file.CameraCheckMessage = kFingerprintsIncomplete;
  }
  // Metadata arrive in whatever order the workers finish, but the checks come
  // out as adding the files one by one makes them: each file is compared with
  // the first usable file before it in the list, and the first usable file is
  // the reference.
  const auto self = std::find_if(FFiles.begin(), FFiles.end(), [&](const auto& f) { return f.get() == AFile; });
  TCRNVideoFingerprint earlier;
  bool hasEarlier = false;
  for (auto it = FFiles.begin(); it != self && !hasEarlier; ++it) hasEarlier = UsableReference(**it, earlier);
  if (self == FFiles.end()) {
    if (CheckAgainstReference(*this, file, AFingerprint)) file.CameraCheckStatus = TCRNFileCameraCheckStatus::ccsWarning;
  } else if (CheckWithReference(file, AFingerprint, hasEarlier ? &earlier : nullptr)) {
    file.CameraCheckStatus = TCRNFileCameraCheckStatus::ccsWarning;
  }
  SetEarlyStatusFromCheck(file, early);
  if (hasEarlier || self == FFiles.end()) return rechecked;

  // This file just became the reference: the files after it that were
  // checked against another one (or named themselves) are checked again,
  // against its fingerprint as it was stored.
  TCRNVideoFingerprint reference;
  if (!UsableReference(file, reference)) return rechecked;
  for (auto it = std::next(self); it != FFiles.end(); ++it) {
    TCRNProjectFile& later = **it;
    TCRNVideoFingerprint fingerprint;
    if (!UsableReference(later, fingerprint) || !MessageIsCheckOnly(later.CameraCheckMessage)) continue;
    const bool incomplete = StartsWith(later.CameraCheckMessage, kFingerprintsIncomplete);
    later.CameraCheckStatus =
        incomplete ? TCRNFileCameraCheckStatus::ccsWarning : TCRNFileCameraCheckStatus::ccsCompatible;
    later.CameraCheckMessage = incomplete ? kFingerprintsIncomplete : "";
    if (CheckWithReference(later, fingerprint, &reference))
      later.CameraCheckStatus = TCRNFileCameraCheckStatus::ccsWarning;
    SetEarlyStatusFromCheck(later, IsEarlyStatus(later.Status));
    rechecked.push_back(&later);
  }
  return rechecked;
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
    AProjectFile->MaskFileName = DefaultArtefactName(ArtefactKind::Mask, AProjectFile->FileId);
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
    file.ResultJsonFileName = DefaultArtefactName(ArtefactKind::Result, file.FileId);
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

void TCRNProject::VouchKnownState(const TCRNProjectFile& AFile) {
  // An entry that kept its results through a touch or a move: its stored
  // stamp keeps standing for the id its results carry.
  if (!AFile.Identity.Known() || AFile.FileId.empty() || AFile.FileTimeUtc.empty() || AFile.SourceFileName.empty())
    return;
  VouchFileState(NormalizePath(AFile.SourceFileName), AFile.FileSize, AFile.FileTimeUtc, BaseFileId(AFile.FileId), this);
}

void TCRNProject::KeepSameSource(TCRNProjectFile& AFile, const std::string& AFileName, const FileStamp& AStamp) {
  if (AFile.SourceFileName != AFileName) {
    AFile.SourceFileName = AFileName;
    AFile.DisplayName = FileNamePart(AFileName);
  }
  AFile.SourceAvailable = AStamp.exists;
  AFile.FileSize = AStamp.size;
  AFile.FileTimeUtc = AStamp.modifiedUtc;
  VouchKnownState(AFile);
}

int32_t TCRNProject::MarkChangedSourceFilesStale(TCRNSourceCheck* ACheck) {
  TCRNSourceCheck defaults;
  TCRNSourceCheck& check = ACheck ? *ACheck : defaults;
  // The entries to look at: a stamp that no longer gives the entry's id, or
  // a file the run listed. An unchanged file with an identity costs a stat
  // and no read.
  std::unordered_map<const TCRNProjectFile*, FileStamp> listed(check.Listed.begin(), check.Listed.end());
  std::vector<TCRNProjectFile*> entries;
  std::vector<TCRNSourceFacts> facts;
  // Whether each source is there and its stamp gives its id: one stat each,
  // thousands in an archive, side by side.
  enum : uint8_t { kMissing, kSameId, kOtherId };
  std::vector<uint8_t> found(FFiles.size(), kMissing);
  ForEachIndex(
      FFiles.size(), ThreadsForLooks(FFiles.size()),
      [&](size_t i) {
        const TCRNProjectFile& file = *FFiles[i];
        if (file.ResultJsonFileName.empty() || file.SourceFileName.empty()) return;
        const FileStamp stamp = ReadFileStamp(file.SourceFileName);
        if (!stamp.exists) return;
        found[i] = FileIdNamesState(file.FileId, ComputeProjectFileId(file.SourceFileName, stamp)) ? kSameId : kOtherId;
      },
      check.Stop);
  if (check.Stop && check.Stop->load()) return 0;
  for (size_t i = 0; i < FFiles.size(); ++i) {
    TCRNProjectFile& file = *FFiles[i];
    if (found[i] == kMissing) continue;
    const auto seen = listed.find(&file);
    const bool sameId = found[i] == kSameId;
    if (sameId && seen == listed.end()) continue;
    TCRNSourceFacts fact;
    fact.FileName = file.SourceFileName;
    fact.Size = file.FileSize;
    fact.ModifiedUtc = file.FileTimeUtc;
    fact.Identity = file.Identity;
    if (seen != listed.end()) {
      fact.Listed = seen->second;
      fact.TakeIdentity = true;  // seen again: one without an identity gets one
    }
    entries.push_back(&file);
    facts.push_back(std::move(fact));
  }
  const std::vector<TCRNSourceLook> looks = LookAtSources(facts, check.Threads, check.Stop);
  int32_t count = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    TCRNProjectFile& file = *entries[i];
    const TCRNSourceLook& look = looks[i];
    const bool sameId = FileIdNamesState(file.FileId, ComputeProjectFileId(file.SourceFileName));
    switch (look.State) {
      case TCRNSourceState::Missing:
        continue;
      case TCRNSourceState::Writing:
        file.MarkBeingWritten();
        check.Writing.push_back(&file);
        continue;
      case TCRNSourceState::SameBytes:
        KeepSameSource(file, file.SourceFileName, look.Stamp);
        ++check.SameBytes;
        continue;
      case TCRNSourceState::Unchanged:
        if (sameId) {
          if (!file.Identity.Known()) file.Identity = look.Identity;
          continue;
        }
        break;  // the stamp as stored, but not the id: changed, as it always was
      case TCRNSourceState::Changed:
        if (sameId) continue;  // another stamp giving the same id: nothing to tell it by
        break;
    }
    const std::string previousResult = file.ResultJsonFileName;
    file.AssignSourceFile(file.SourceFileName);
    SettleUniqueFileId(file);
    file.ResultJsonFileName = previousResult;
    file.SourceChanged = true;
    file.RecognitionNeedsUpdate = true;
    file.Status = TCRNProjectFileStatus::pfsStale;
    file.ScanProgress = 0;
    file.LastError = kSourceChangedError;
    // The new bytes' identity, when it was read at the stamp the entry took.
    file.Identity = {};
    if (look.Stamp.size == file.FileSize && look.Stamp.modifiedUtc == file.FileTimeUtc) file.Identity = look.Identity;
    ++count;
  }
  return count;
}

void TCRNProject::SettleUniqueFileId(TCRNProjectFile& AFile) {
  const auto taken = [&](const std::string& AId) {
    for (const auto* list : {&FFiles, &FRemovedFiles})
      for (const auto& f : *list)
        if (f.get() != &AFile && crn::SameText(f->FileId, AId)) return true;
    return false;
  };
  if (AFile.FileId.empty() || !taken(AFile.FileId)) return;
  // A hash another file already has: this one takes the first free suffix,
  // so the two never share an entry, results or pictures.
  const std::string base = AFile.FileId;
  std::string id;
  for (int32_t n = 2; taken(id = base + "-" + std::to_string(n)); ++n) {
  }
  RenameDefaultArtefacts(AFile, id);
}

int32_t TCRNProject::RefreshSourceAvailability() {
  // What ReadFileStamp says of each, without the time text: a stat each, of
  // thousands in an archive, side by side.
  ForEachIndex(FFiles.size(), ThreadsForLooks(FFiles.size()), [this](size_t i) {
    TCRNProjectFile& f = *FFiles[i];
    struct stat st {};
    f.SourceAvailable = !f.SourceFileName.empty() && ::stat(f.SourceFileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  });
  return static_cast<int32_t>(
      std::count_if(FFiles.begin(), FFiles.end(), [](const auto& f) { return !f->SourceAvailable; }));
}

TCRNProjectFile* TCRNProject::AddFileCopy(const TCRNProjectFile& AFile) {
  TCRNProjectFile* file = AppendFile();
  *file = AFile;
  ContainedNames names(ProjectRoot());
  DropForeignNames(*file, FLoadWarnings, names);
  return file;
}

namespace {

std::atomic<uint64_t> GSourceAvailabilityRevision{1};

}  // namespace

uint64_t TCRNSourceAvailable::Revision() { return GSourceAvailabilityRevision.load(std::memory_order_acquire); }

void TCRNSourceAvailable::NoteChange() { GSourceAvailabilityRevision.fetch_add(1, std::memory_order_acq_rel); }

const TCRNProject::TSourcePresence& TCRNProject::SourcePresence() const {
  // Read before the walk: a change made meanwhile is seen at the next ask.
  const uint64_t revision = TCRNSourceAvailable::Revision();
  if (FSourcePresence.Known && FSourcePresence.Revision == revision) return FSourcePresence;
  TSourcePresence found{revision, true, false, false};
  for (const auto& f : FFiles) {
    if (f->SourceAvailable)
      found.AnyAvailable = true;
    else if (!f->SourceFileName.empty())
      found.AnyMissing = true;
    if (found.AnyAvailable && found.AnyMissing) break;
  }
  FSourcePresence = found;
  return FSourcePresence;
}

bool TCRNProject::HasMissingSourceFiles() const { return SourcePresence().AnyMissing; }

bool TCRNProject::HasAvailableSourceFiles() const { return SourcePresence().AnyAvailable; }

// ---- settings, overrides and file records as JSON ----

void TCRNProjectSettings::ToJson(json::Writer& w) const {
  w.StartObject();
  w.Member("motionSensitivity", MotionSensitivity);
  WriteGridFields(w, *this);
  WriteEventFields(w, *this);
  w.Member("useMask", UseMask);
  WriteMaskFields(w, *this);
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
  // Every field holds its default here, which is what a missing key gives.
  MotionSensitivity = ReadClampedRule(o, "motionSensitivity", MotionSensitivity, kSettingRanges.MotionSensitivity);
  ReadGridFields(o, *this);
  ReadEventFields(o, *this);
  UseMask = true;  // the project reader decides what a stored false means
  // A mask without its own size has the grid's.
  ReadMaskFields(o, *this, GridCols, GridRows);
  UseLogScale = ReadBoolRule(o, "useLogScale", true);
  AutoSensitivity = ReadBoolRule(o, "autoSensitivity", true);
  AIEnabled = ReadBoolRule(o, "aiEnabled", true);
  AIMaxFramesPerEvent =
      NormalizeAIMaxFrames(ReadIntRule(o, "aiMaxFramesPerEvent", ReadIntRule(o, "aiMaxFrames", AIMaxFramesPerEvent)));
  AIMaxFrames = AIMaxFramesPerEvent;
  ReadTrackerFields(o, *this);
  AIModelPath = ReadTextRule(o, "aiModelPath", "");
  PreviewPreRollMs = ReadRoll(o, "previewPreRollMs");
  PreviewPostRollMs = ReadRoll(o, "previewPostRollMs");
  ExportPreRollMs = ReadRoll(o, "exportPreRollMs");
  ExportPostRollMs = ReadRoll(o, "exportPostRollMs");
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
    WriteEventFields(w, *this);
  }
  if (HasAIOverride) {
    w.Member("aiEnabled", AIEnabled);
    w.Member("aiMaxFramesPerEvent", AIMaxFramesPerEvent);
    WriteTrackerFields(w, *this);
  }
  if (HasMaskOverride) WriteMaskFields(w, *this);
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
  const TCRNSettingRanges& r = kSettingRanges;
  SelectionThresholdPercent =
      ReadClampedRule(o, "selectionThresholdPercent", SelectionThresholdPercent, r.SelectionThresholdPercent);
  if (HasMotionOverride) {
    MotionSensitivity = ReadClampedRule(o, "motionSensitivity", MotionSensitivity, r.MotionSensitivity);
    LearnFrames = ReadClampedRule(o, "learnFrames", LearnFrames, r.LearnFrames);
    UseLogScale = ReadBoolRule(o, "useLogScale", UseLogScale);
    AutoSensitivity = ReadBoolRule(o, "autoSensitivity", AutoSensitivity);
    ReadEventFields(o, *this);
  }
  if (HasAIOverride) {
    AIEnabled = ReadBoolRule(o, "aiEnabled", AIEnabled);
    AIMaxFramesPerEvent = NormalizeAIMaxFrames(ReadIntRule(o, "aiMaxFramesPerEvent", AIMaxFramesPerEvent));
    ReadTrackerFields(o, *this);
  }
  if (HasMaskOverride) ReadMaskFields(o, *this, MaskGridCols, MaskGridRows);
}

void TCRNProjectFile::ToJson(json::Writer& w, const fs::path& AProjectFolder) const {
  w.StartObject();
  w.Member("fileId", FileId);
  w.Member("sourceFileName", SourceFileName);
  if (const std::string relative = RelativeSourceName(AProjectFolder, SourceFileName); !relative.empty())
    w.Member("relativeSourceFileName", relative);
  w.Member("displayName", DisplayName);
  w.Member("fileSize", FileSize);
  w.Member("fileTimeUtc", FileTimeUtc);
  if (Identity.Known()) {
    w.Member("identitySize", Identity.size);
    w.Member("identitySampleHash", Identity.sampleHash);
  }
  WriteVideoFacts(w, *this);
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
  w.Member("fingerprintJson", FingerprintJson.Text());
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
  RelativeSourceHint = ReadTextRule(o, "relativeSourceFileName", "");
  DisplayName = ReadTextRule(o, "displayName", FileNamePart(SourceFileName));
  FileSize = ReadInt64Rule(o, "fileSize", 0);
  FileTimeUtc = ReadTextRule(o, "fileTimeUtc", "");
  Identity = {};
  // Kept only in its own form: anything else reads as not known, and the
  // identity is taken again.
  const std::string sampleHash = ReadTextRule(o, "identitySampleHash", "");
  if (sampleHash.size() == 64 && sampleHash.find_first_not_of("0123456789abcdef") == std::string::npos) {
    Identity.size = ReadInt64Rule(o, "identitySize", -1);
    if (Identity.size >= 0) Identity.sampleHash = sampleHash;
  }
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
  ScanProgress = ClampInt(ReadIntRule(o, "scanProgress", 0), 0, 100);
  const json::Value* overrides = o.Find("overrides");
  if (overrides && overrides->IsObject()) Overrides.LoadFromJson(overrides);
  else Overrides.AssignDefaults();
}

// ---- the project as JSON, and its files ----

void TCRNProject::ToJson(json::Writer& w, const fs::path& AProjectFile) const {
  const fs::path& projectFile = AProjectFile.empty() ? FProjectFileName : AProjectFile;
  const fs::path projectFolder =
      projectFile.empty() ? fs::path() : fs::absolute(projectFile).lexically_normal().parent_path();
  w.StartObject();
  w.Member("formatVersion", 2);
  w.Member("projectId", FProjectId);
  w.Member("projectName", FProjectName);
  w.Member("createdUtc", FCreatedUtc);
  w.Member("updatedUtc", FUpdatedUtc);
  w.Key("settings");
  FSettings.ToJson(w);
  if (!FShard.Empty()) {
    w.Key("shard");
    w.StartObject();
    w.Member("index", FShard.ShardIndex);
    w.Member("count", FShard.ShardCount);
    w.Key("inputs");
    w.StartArray();
    for (const std::string& input : FShard.Inputs) w.String(input);
    w.EndArray();
    if (!FShard.FilesDigest.empty()) w.Member("filesDigest", FShard.FilesDigest);
    if (FShard.Ended) w.Member("ended", true);
    if (!FShard.NotAdded.empty()) {
      w.Key("notAdded");
      w.StartArray();
      for (const auto& [path, reason] : FShard.NotAdded) {
        w.StartObject();
        w.Member("path", path);
        w.Member("error", reason);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.Key("files");
  w.StartArray();
  for (const auto& f : FFiles) f->ToJson(w, projectFolder);
  w.EndArray();
  if (!FRemovedFiles.empty()) {
    w.Key("removedFiles");
    w.StartArray();
    for (const auto& f : FRemovedFiles) f->ToJson(w, projectFolder);
    w.EndArray();
  }
  w.EndObject();
}

namespace {
std::atomic<uint64_t> gIndexDocumentsWritten{0};
}  // namespace

uint64_t TCRNProject::IndexDocumentsWritten() { return gIndexDocumentsWritten.load(std::memory_order_relaxed); }

std::string TCRNProject::ToJsonText(std::string_view APrefix, const fs::path& AProjectFile) const {
  gIndexDocumentsWritten.fetch_add(1, std::memory_order_relaxed);
  json::Writer w;
  // About the size of the last document: an index of thousands of videos
  // is tens of megabytes, copied at each doubling otherwise.
  w.Reserve(APrefix.size() + FSavedDocumentBytes + FSavedDocumentBytes / 8 + 4096);
  w.Raw(APrefix);
  ToJson(w, AProjectFile);
  return w.Take();
}

uint64_t TCRNProject::WriteJsonTo(int AFd, const fs::path& AReported, std::string_view APrefix,
                                  const fs::path& AProjectFile, size_t ABufferBytes) const {
  gIndexDocumentsWritten.fetch_add(1, std::memory_order_relaxed);
  uint64_t written = 0;
  json::Writer w;
  w.SpillTo(
      [&](std::string_view AText) {
        WriteAllToDescriptor(AFd, AText, AReported);
        written += AText.size();
      },
      ABufferBytes);
  w.Raw(APrefix);
  ToJson(w, AProjectFile);
  w.Flush();
  return written;
}

// Each entry is read as it comes, into a record of its own; the project
// takes them once the whole document was read.
class TCRNProject::TIndexEntries final : public IndexEntrySink {
 public:
  explicit TIndexEntries(TCRNProject& AProject) : FProject(AProject) {}

  void Entry(IndexList AList, const json::Value& AEntry) override {
    auto file = std::make_unique<TCRNProjectFile>();
    file->LoadFromJson(&AEntry);
    // The project's root is settled by the time its index is read.
    if (!FNames) FNames.emplace(FProject.ProjectRoot());
    if (AList == IndexList::Files) {
      FProject.DropForeignNames(*file, FFileWarnings, *FNames);
      FProject.VouchKnownState(*file);
      FFiles.push_back(std::move(file));
    } else {
      FProject.DropForeignNames(*file, FRemovedWarnings, *FNames);
      if (!file->FileId.empty()) FRemoved.push_back(std::move(file));
    }
  }

 private:
  friend class TCRNProject;
  TCRNProject& FProject;
  std::optional<ContainedNames> FNames;  // the names of every entry lie in the same few folders
  std::vector<std::unique_ptr<TCRNProjectFile>> FFiles;
  std::vector<std::unique_ptr<TCRNProjectFile>> FRemoved;
  std::vector<std::string> FFileWarnings;
  std::vector<std::string> FRemovedWarnings;
};

bool TCRNProject::LoadFromIndexText(std::string_view AText) {
  TIndexEntries entries(*this);
  const std::optional<json::Value> root = ReadIndexDocument(AText, entries);
  if (!root || !root->IsObject()) return false;
  LoadFromIndex(*root, entries);
  return true;
}

void TCRNProject::LoadFromIndex(const json::Value& o, TIndexEntries& AEntries) {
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
  FShard = TCRNShardRecord();
  if (const json::Value* shard = o.Find("shard"); shard && shard->IsObject()) {
    FShard.ShardIndex = ReadIntRule(*shard, "index", 0);
    FShard.ShardCount = ReadIntRule(*shard, "count", 0);
    if (const json::Value* inputs = shard->Find("inputs"); inputs && inputs->IsArray())
      for (const json::Value& input : inputs->elements)
        if (input.IsString()) FShard.Inputs.push_back(input.text);
    FShard.FilesDigest = ReadTextRule(*shard, "filesDigest", "");
    FShard.Ended = ReadBoolRule(*shard, "ended", false);
    if (const json::Value* notAdded = shard->Find("notAdded"); notAdded && notAdded->IsArray())
      for (const json::Value& entry : notAdded->elements)
        if (entry.IsObject()) FShard.NotAdded.emplace_back(ReadTextRule(entry, "path", ""), ReadTextRule(entry, "error", ""));
  }
  // The files' own notes first, then the removed ones', whichever list the
  // document holds first.
  FFiles = std::move(AEntries.FFiles);
  TCRNSourceAvailable::NoteChange();
  ForgetFileIdIndex();
  FRemovedFiles = std::move(AEntries.FRemoved);
  FLoadWarnings = std::move(AEntries.FFileWarnings);
  FLoadWarnings.insert(FLoadWarnings.end(), std::make_move_iterator(AEntries.FRemovedWarnings.begin()),
                       std::make_move_iterator(AEntries.FRemovedWarnings.end()));
  NoteFoldersLeadingOutside();
  // Results made without the mask while one was defined no longer fit now
  // that the mask always applies.
  if (storedUseMaskFalse && !FSettings.MaskData.empty())
    for (const auto& f : FFiles)
      if (!f->Overrides.HasMaskOverride) MarkResultsStaleForSettingsChange(f.get());
}

void TCRNProject::DropForeignNames(TCRNProjectFile& AFile, std::vector<std::string>& AWarnings,
                                   ContainedNames& ANames) {
  // A project file may come from someone else: its names must not lead the
  // program to read or write anywhere but inside the project, nor to names
  // the disk refuses or the program never makes.
  const auto ignore = [&](const char* key, const std::string& name, const std::string& why, const char* remedy) {
    AWarnings.push_back(
        Format("Ignored %s \"%s\" of %s: %s. %s", key, ShownName(name), AFile.DisplayName, why, remedy));
  };
  if (!AFile.FileId.empty() && !IsPlainName(AFile.FileId)) {
    ignore("fileId", AFile.FileId, "it leads outside the project", "The id is taken from the video again.");
    AFile.FileId = ComputeProjectFileId(AFile.SourceFileName);
  }
  const struct {
    const char* key;
    std::string* name;
    ArtefactKind kind;
  } names[] = {
      {"resultJsonFileName", &AFile.ResultJsonFileName, ArtefactKind::Result},
      {"motionResultJsonFileName", &AFile.MotionResultJsonFileName, ArtefactKind::Result},
      {"maskFileName", &AFile.MaskFileName, ArtefactKind::Mask},
      {"thumbnailFileName", &AFile.ThumbnailFileName, ArtefactKind::Thumbnail},
  };
  for (const auto& [key, name, kind] : names) {
    if (name->empty()) continue;
    const bool inside = ANames.Resolve(*name).has_value();
    if (inside && IsArtefactName(*name, kind)) continue;
    ignore(key, *name,
           inside ? "it is not a name of the form " + std::string(FormOf(kind).Shown) : "it leads outside the project",
           "The default name is used.");
    name->clear();
  }
}

void TCRNProject::NoteFoldersLeadingOutside() {
  const fs::path root = ProjectRoot();
  for (const char* folder : kProjectArtefactFolders)
    if (!ResolveContainedName(root, folder))
      FLoadWarnings.push_back(
          Format("Folder '%s' leads outside the project; nothing is written there.", JoinPath(root, folder).string()));
}

void TCRNProject::CreateOwnedWorkspace() {
  // The folder must be new: an existing one may belong to another open
  // project, which would delete it with everything in it when closed. Its
  // lock comes first, so a folder whose lock nobody holds is never a running
  // session's (RemoveAbandonedWorkspaces relies on that).
  for (;;) {
    const fs::path folder = TempWorkspaceFolder(NewProjectId());
    std::error_code ec;
    ExclusiveFileLock lock;
    const auto outcome = lock.TryLock(WorkspaceLockFileName(folder), ec);
    if (outcome == ExclusiveFileLock::TOutcome::Busy) continue;
    if (outcome == ExclusiveFileLock::TOutcome::Failed)
      throw std::system_error(ec, "Cannot create file '" + WorkspaceLockFileName(folder).string() + "'");
    if (::mkdir(folder.c_str(), 0700) == 0) {
      FWorkspaceRoot = folder;
      FWorkspace = std::make_shared<TCRNProjectWorkspace>(folder, std::move(lock));
      return;
    }
    const int error = errno;
    lock.Release();
    if (error != EEXIST)
      throw std::system_error(error, std::generic_category(), "Cannot create folder '" + folder.string() + "'");
  }
}

ExclusiveFileLock::TOutcome TCRNProject::ClaimProjectFile(const fs::path& AFile, ExclusiveFileLock& ALock,
                                                          std::error_code& AError) const {
  const fs::path lockFile = ProjectLockFileName(fs::absolute(AFile).lexically_normal());
  if (ALock.Held() && ALock.File() == lockFile) return ExclusiveFileLock::TOutcome::Locked;
  return ALock.TryLock(lockFile, AError);
}

void TCRNProject::ClaimProjectFileForSave(const fs::path& AFile, ExclusiveFileLock& ALock) const {
  std::error_code ec;
  switch (ClaimProjectFile(AFile, ALock, ec)) {
    case ExclusiveFileLock::TOutcome::Locked:
      return;
    case ExclusiveFileLock::TOutcome::Busy:
      throw EProjectOpenElsewhere(AFile);
    case ExclusiveFileLock::TOutcome::Failed:
      break;
  }
  // Without a lock nothing tells whether another instance has the file:
  // never taken for a claim.
  throw std::system_error(ec, ProjectLockFailedMessage(AFile, "save project"));
}

bool TCRNProject::HoldsProjectFileLock() const {
  return !FProjectFileName.empty() && HoldsLockOf(FProjectFileName);
}

std::string TCRNProject::ReadOnlyWhy() const { return ProjectReadOnlyWhy(FProjectFileName, FReadOnly, FReadOnlyDetail); }

TProjectReadOnly TCRNProject::ProjectFileReadOnlyNow(std::string* detail) const {
  if (FProjectFileName.empty()) return TProjectReadOnly::No;
  if (!HoldsLockOf(FProjectFileName)) {
    ExclusiveFileLock probe;  // let go of at once: only a save takes the lock
    std::error_code ec;
    switch (ClaimProjectFile(FProjectFileName, probe, ec)) {
      case ExclusiveFileLock::TOutcome::Locked:
        break;
      case ExclusiveFileLock::TOutcome::Busy:
        return TProjectReadOnly::OpenElsewhere;
      case ExclusiveFileLock::TOutcome::Failed:
        // Only a project opened so is read-only for it: for any other the
        // save says what went wrong (a folder to be made first, say).
        if (FReadOnly != TProjectReadOnly::NoLock) return TProjectReadOnly::No;
        if (detail) *detail = ec.message();
        return TProjectReadOnly::NoLock;
    }
  }
  return FileMarkedReadOnly(FProjectFileName) ? TProjectReadOnly::FileMarkedReadOnly : TProjectReadOnly::No;
}

bool TCRNProject::ProjectFileOpenElsewhere() const {
  return ProjectFileReadOnlyNow() == TProjectReadOnly::OpenElsewhere;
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
  for (const char* sub : kProjectArtefactFolders) {
    // Through the rule: a link leading outside gets no folder made at its end.
    try {
      ProjectFolder::Open(root, sub);
    } catch (const std::system_error&) {
    }
  }
}

std::string ProjectFileProblem(const fs::path& AFileName) {
  struct stat st{};
  if (::stat(AFileName.c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return "The file does not exist.";
    return std::generic_category().message(error) + ".";
  }
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return "It is a folder, not a project file.";
  if (S_ISFIFO(st.st_mode)) return "It is a named pipe, not a project file.";
  return "It is not a regular file.";
}

std::unique_ptr<TCRNProject> TCRNProject::LoadFromFile(const fs::path& AFileName, TaskProgress* AProgress) {
  try {
    auto project = std::make_unique<TCRNProject>();
    project->FProjectFileName = AFileName;
    // On any failure below the project is freed, which deletes a workspace
    // made for the attempt.
    fs::path indexFile;
    // The entries are read into the project's records as the index is
    // read; they are taken once the whole of it was.
    TIndexEntries entries(*project);
    IndexReading index{&entries, std::nullopt};
    bool indexRead = false;
    std::vector<std::string> archiveWarnings;
    if (LooksLikeZipArchive(AFileName)) {
      project->CreateOwnedWorkspace();
      if (AProgress) AProgress->SetStep(0, 500);
      // Exports, cache media and results stay in the archive until something
      // reads them: opening needs none of their gigabytes, and a result's
      // reader parses it as it is inflated.
      // The index as the extraction read it for its checks: read once.
      ExtractProjectArchive(AFileName, project->FWorkspaceRoot, *project->FArchiveRecord, AProgress, &archiveWarnings,
                            true, &index);
      indexRead = true;
      RegisterArchivedEntries(project->FWorkspaceRoot, project->FArchiveRecord->Archived);
      if (AProgress) AProgress->SetStep(500, 1000);
      WriteBackExtractedFiles(project->FWorkspaceRoot, *project->FArchiveRecord, AProgress);
      project->FSavedDocumentBytes = static_cast<size_t>(index.Bytes);
    } else {
      project->FWorkspaceRoot = fs::absolute(AFileName).lexically_normal().parent_path();
      indexFile = AFileName;
    }
    if (AProgress) AProgress->ThrowIfStopped();
    if (!indexRead) {
      const std::string text = ReadFileBytesAtMost(indexFile, kMaxProjectIndexBytes);
      project->FSavedDocumentBytes = text.size();
      index.Root = ReadIndexDocument(text, entries);
    }
    if (!index.Root || !index.Root->IsObject()) throw EConvertError(kInvalidProjectJson);
    project->LoadFromIndex(*index.Root, entries);
    project->FLoadWarnings.insert(project->FLoadWarnings.end(), archiveWarnings.begin(), archiveWarnings.end());
    if (!project->FArchiveRecord->Damaged.empty()) {
      const std::vector<std::string> notices = SetAsideDamagedParts(*project, project->FArchiveRecord->Damaged);
      project->FLoadWarnings.insert(project->FLoadWarnings.end(), notices.begin(), notices.end());
    }
    project->EnsureDirectories();
    project->RefreshSourceAvailability();
    project->FSaved = project->TakeSavedState();
    // After the saved state is taken: sources found at their new place
    // are a change the next save writes.
    project->FSourcesFoundBesideProject =
        TakeSourcesBesideProject(*project, fs::absolute(AFileName).lexically_normal().parent_path(),
                                 UsableProcessorCores().Logical, AProgress ? &AProgress->StopFlag() : nullptr);
    for (const auto& f : project->FFiles) std::string().swap(f->RelativeSourceHint);
    // Open in another instance, in a folder that takes no lock file, or
    // marked read-only: this one may look, holding no lock, and saves there
    // only once the reason is gone. Holding the lock, it may delete what
    // saves that were killed left beside the file.
    std::error_code lockError;
    switch (project->ClaimProjectFile(AFileName, project->FProjectLock, lockError)) {
      case ExclusiveFileLock::TOutcome::Locked:
        if (FileMarkedReadOnly(AFileName)) project->FReadOnly = TProjectReadOnly::FileMarkedReadOnly;
        break;
      case ExclusiveFileLock::TOutcome::Busy:
        project->FReadOnly = TProjectReadOnly::OpenElsewhere;
        break;
      case ExclusiveFileLock::TOutcome::Failed:
        project->FReadOnly = TProjectReadOnly::NoLock;
        project->FReadOnlyDetail = lockError.message();
        break;
    }
    if (project->ReadOnly()) {
      project->FProjectLock.Release();
    } else if (project->FWorkspace) {
      RemoveStaleSaveTemporaries(AFileName, true);
      project->FUnfinishedSaveNotice = KeepUnfinishedSaveOnOpening(AFileName, *project->FArchiveRecord);
      if (!project->FUnfinishedSaveNotice.empty()) project->FLoadWarnings.push_back(project->FUnfinishedSaveNotice);
    }
    if (AProgress) AProgress->ThrowIfStopped();
    return project;
  } catch (...) {
    // A stop makes any failure it caused (a read cut short) a cancellation.
    if (AProgress && AProgress->StopRequested()) throw ETaskCancelled();
    throw;
  }
}

bool TCRNProject::SavesToIndexFile() const { return EndsWithJsonExtension(FProjectFileName); }

std::shared_ptr<const TCRNProjectSavedState> TCRNProject::TakeSavedState(const fs::path& AProjectFile) const {
  auto state = std::make_shared<TCRNProjectSavedState>();
  state->ProjectFile = AProjectFile.empty() ? FProjectFileName : AProjectFile;
  state->ProjectId = FProjectId;
  state->ProjectName = FProjectName;
  state->CreatedUtc = FCreatedUtc;
  state->UpdatedUtc = FUpdatedUtc;
  state->Settings = FSettings;
  state->Shard = FShard;
  state->Files = StoredFieldsDigests(FFiles);
  state->RemovedFiles = StoredFieldsDigests(FRemovedFiles);
  return state;
}

bool TCRNProject::HasUnsavedChanges() const {
  if (FProjectFileName.empty() || !FSaved) return true;
  const TCRNProjectSavedState& saved = *FSaved;
  if (saved.ProjectFile != FProjectFileName || saved.ProjectId != FProjectId || saved.ProjectName != FProjectName || saved.CreatedUtc != FCreatedUtc ||
      saved.UpdatedUtc != FUpdatedUtc || !(saved.Settings == FSettings) || !(saved.Shard == FShard) ||
      !SameStoredFiles(FFiles, saved.Files) || !SameStoredFiles(FRemovedFiles, saved.RemovedFiles))
    return true;
  if (ReadFileState(FProjectFileName).Size < 0) return true;
  if (EndsWithJsonExtension(FProjectFileName)) return false;
  return FArchiveRecord->ArchiveFile != FProjectFileName ||
         !WorkspaceMatchesRecord(ProjectRoot(), *FArchiveRecord, FProjectFileName);
}

bool TCRNProject::ProjectFileChangedElsewhere() const {
  if (FProjectFileName.empty() || EndsWithJsonExtension(FProjectFileName) ||
      FArchiveRecord->ArchiveFile != FProjectFileName)
    return false;
  return ReadFileState(FProjectFileName).Size >= 0 && !ArchiveFileUnchanged(*FArchiveRecord);
}

void TCRNProject::RequestSave() {
  if (FSaveRequester) FSaveRequester();
  else Save();
}

void TCRNProject::Save() {
  if (FProjectFileName.empty()) FProjectFileName = UniqueProjectFileName(FProjectName, "");
  SaveAs(FProjectFileName);
}

void TCRNProject::SaveAs(const fs::path& AFileName) {
  if (!EndsWithJsonExtension(AFileName)) {
    std::shared_ptr<TCRNProjectArchiveSave> save = BeginArchiveSave(AFileName);
    save->Run();
    FinishArchiveSave(*save);
    return;
  }
  ExclusiveFileLock otherLock;
  PrepareSave(AFileName, otherLock);
  const auto normal = [](const fs::path& p) { return fs::absolute(p).lexically_normal(); };
  const fs::path index = ProjectIndexFileName();
  // A folder worked in place may hold other projects' index files: there
  // only the project's own file is written, atomically, so a crash keeps the
  // previous document whole.
  uint64_t bytes = 0;
  WriteFileAtomicFrom(AFileName, [&](int AFd, const fs::path& AReported) {
    bytes = WriteJsonTo(AFd, AReported, kUtf8Bom, AFileName);
  });
  if (FWorkspace && normal(AFileName) != normal(index))
    fs::copy_file(AFileName, index, fs::copy_options::overwrite_existing);
  FProjectFileName = AFileName;
  FSaved = TakeSavedState();
  FSavedDocumentBytes = bytes;
  FReadOnly = TProjectReadOnly::No;
  // Saved under another name: the new name's lock replaces the old one's.
  if (!HoldsLockOf(AFileName)) FProjectLock = std::move(otherLock);
}

void TCRNProject::SaveJoined(const fs::path& AFileName, const std::vector<JoinedEntry>& AJoined,
                             ExclusiveFileLock AClaimed) {
  if (AClaimed.Held() && !FProjectLock.Held()) FProjectLock = std::move(AClaimed);
  ExclusiveFileLock newLock;
  PrepareSave(AFileName, newLock);
  RemoveStaleSaveTemporaries(AFileName, true);
  const SavedIndexDocument document(ToJsonText(kUtf8Bom, AFileName));
  WriteJoinedProjectArchive(AFileName, document, AJoined, *FArchiveRecord);
  FProjectFileName = AFileName;
  FSaved = TakeSavedState();
  FSavedDocumentBytes = document.Size();
  if (!HoldsLockOf(AFileName)) FProjectLock = std::move(newLock);
}

bool TCRNProject::HoldsLockOf(const fs::path& AFileName) const {
  return FProjectLock.Held() && FProjectLock.File() == ProjectLockFileName(fs::absolute(AFileName).lexically_normal());
}

void TCRNProject::SettleSaveInFlight() {
  if (std::shared_ptr<TCRNProjectArchiveSave> save = FSaveInFlight.lock()) {
    try {
      FinishArchiveSave(*save);
    } catch (...) {
    }
  }
  FSaveInFlight.reset();
}

void TCRNProject::PrepareSave(const fs::path& AFileName, ExclusiveFileLock& ANewLock) {
  SettleSaveInFlight();
  if (FProjectId.empty()) FProjectId = NewProjectId();
  std::error_code ec;
  if (AFileName.has_parent_path()) fs::create_directories(AFileName.parent_path(), ec);
  if (!HoldsLockOf(AFileName)) {
    try {
      ClaimProjectFileForSave(AFileName, ANewLock);
    } catch (const std::system_error& e) {
      // The file this project was opened read-only from: said as such, with
      // the way out. Any other file in such a folder gets the lock's error.
      if (FReadOnly == TProjectReadOnly::NoLock && fs::absolute(AFileName).lexically_normal() ==
                                                       fs::absolute(FProjectFileName).lexically_normal())
        throw EProjectReadOnly(AFileName, TProjectReadOnly::NoLock, e.code().message());
      throw;
    }
  }
  // A file marked read-only is not replaced without the user's word.
  if (FileMarkedReadOnly(AFileName)) throw EProjectReadOnly(AFileName, TProjectReadOnly::FileMarkedReadOnly);
  FUpdatedUtc = UtcNowIso8601();
  EnsureDirectories();
}

int32_t TCRNProject::ForgetResultsLeftOut(const std::vector<std::string>& AEntries) {
  const auto leftOut = [&AEntries](const std::string& AStored) {
    return !AStored.empty() && std::any_of(AEntries.begin(), AEntries.end(), [&AStored](const std::string& AEntry) {
             return StoredNameIs(AStored, AEntry);
           });
  };
  int32_t count = 0;
  for (const auto& f : FFiles) {
    TCRNProjectFile& file = *f;
    if (leftOut(file.MotionResultJsonFileName)) file.MotionResultJsonFileName.clear();
    if (!leftOut(file.ResultJsonFileName)) continue;
    // What the index said of the result goes with it: the video reads as
    // one never analysed, and the default name serves its next analysis.
    file.ResultJsonFileName.clear();
    file.MotionResultJsonFileName.clear();
    if (!IsEarlyStatus(file.Status)) file.Status = TCRNProjectFileStatus::pfsAdded;
    file.HasSavedRecognition = false;
    file.RecognitionNeedsUpdate = false;
    file.ScanProgress = 0;
    file.LastError.clear();
    file.MotionEventCount = 0;
    file.PreAiAcceptedCount = 0;
    file.PreAiRejectedCount = 0;
    file.AiProcessedCount = 0;
    file.AIGreenCount = 0;
    file.AIOrangeCount = 0;
    ++count;
  }
  return count;
}

namespace {

// The results the index names, from the entries it is written from.
std::optional<std::set<std::string>> NamedResultsOf(const TCRNProject& AProject) {
  std::vector<std::string_view> names;
  for (const auto* files : {&AProject.Files(), &AProject.RemovedFiles()})
    for (const auto& file : *files) {
      names.push_back(file->ResultJsonFileName);
      names.push_back(file->MotionResultJsonFileName);
    }
  return NamedResultEntries(names);
}

}  // namespace

std::vector<std::string> TCRNProject::EntriesLostToChangedFile() const {
  if (FProjectFileName.empty() || EndsWithJsonExtension(FProjectFileName) || !FWorkspace) return {};
  ProjectArchiveRecord record = *FArchiveRecord;
  FoldTakenEntries(record);
  // Only a name the document would hold mended needs the document itself.
  const std::optional<std::set<std::string>> named = NamedResultsOf(*this);
  std::vector<std::string> lost = named ? EntriesNoLongerHeld(ProjectRoot(), {}, record, &*named)
                                        : EntriesNoLongerHeld(ProjectRoot(), ToJsonText(), record);
  std::sort(lost.begin(), lost.end());
  return lost;
}

std::shared_ptr<TCRNProjectArchiveSave> TCRNProject::BeginArchiveSave(const fs::path& AFileName,
                                                                      const std::vector<std::string>& ALeaveBehind) {
  if (!ALeaveBehind.empty()) {
    // What the other program wrote stays: only another file takes the rest.
    // (A part whose data is damaged in the file may be left out of a save
    // over it: the user chose so.)
    const auto same = [&AFileName](const fs::path& AOther) {
      std::error_code ec;
      return !AOther.empty() && (fs::absolute(AFileName).lexically_normal() == fs::absolute(AOther).lexically_normal() ||
                                 fs::equivalent(AFileName, AOther, ec));
    };
    const auto lostToChangedFile = [&] {
      const std::vector<std::string> lost = EntriesLostToChangedFile();
      return std::any_of(ALeaveBehind.begin(), ALeaveBehind.end(), [&lost](const std::string& AName) {
        return std::binary_search(lost.begin(), lost.end(), AName);
      });
    };
    if ((same(FProjectFileName) || same(FArchiveRecord->ArchiveFile)) && lostToChangedFile())
      throw std::runtime_error("Cannot save project '" + AFileName.string() +
                               "' over the file that was changed by another program; choose another name");
    // The index names nothing the save leaves out.
    ForgetResultsLeftOut(ALeaveBehind);
  }
  // What this save leaves out, its index does not name.
  ForgetEntriesLeftOut(ALeaveBehind);
  auto save = std::make_shared<TCRNProjectArchiveSave>();
  // The lock of another name is kept only when the save there succeeds.
  PrepareSave(AFileName, save->NewLock);
  // A private workspace's index.json is the document the save archives,
  // read from there; without one, the save holds the text.
  if (FWorkspace) {
    const fs::path index = ProjectIndexFileName();
    save->Document = SavedIndexDocument::InFile(index, WriteScratchIndex(*this, index, AFileName));
  } else {
    save->Document = ToJsonText(kUtf8Bom, AFileName);
  }
  save->State = TakeSavedState(AFileName);
  save->NamedResults = NamedResultsOf(*this);
  save->FileName = AFileName;
  save->Workspace = ProjectRoot();
  save->OwnTemporaries = HoldsLockOf(AFileName) || save->NewLock.Held();
  save->Previous = std::make_unique<ProjectArchiveRecord>(*FArchiveRecord);
  save->Previous->LeaveBehind.insert(ALeaveBehind.begin(), ALeaveBehind.end());
  // Entries taken from the archive since are copied from it as they are.
  FoldTakenEntries(*save->Previous);
  FSaveInFlight = save;
  return save;
}

void TCRNProject::FinishArchiveSave(TCRNProjectArchiveSave& ASave) {
  ASave.WaitUntilRun();
  if (!ASave.FTaken) {
    ASave.FTaken = true;
    if (!ASave.Failure) {
      // What was taken from the old archive while the save ran, or is
      // still being taken, is the entry the new one carried over.
      CarryOverTakenEntries(*FArchiveRecord, *ASave.Written, FWorkspaceRoot);
      *FArchiveRecord = std::move(*ASave.Written);
      if (FWorkspace) RegisterArchivedEntries(FWorkspaceRoot, FArchiveRecord->Archived);
      FProjectFileName = ASave.FileName;
      FSaved = ASave.State;
      FSavedDocumentBytes = ASave.Document.Size();
      FReadOnly = TProjectReadOnly::No;
      // Saved under another name: the new name's lock replaces the old one's.
      if (!HoldsLockOf(ASave.FileName)) FProjectLock = std::move(ASave.NewLock);
    }
  }
  if (ASave.Failure) std::rethrow_exception(ASave.Failure);
}

TCRNProjectArchiveSave::TCRNProjectArchiveSave() = default;
TCRNProjectArchiveSave::~TCRNProjectArchiveSave() = default;

void TCRNProjectArchiveSave::Run() noexcept {
  try {
    RemoveStaleSaveTemporaries(FileName, OwnTemporaries);
    auto written = std::make_unique<ProjectArchiveRecord>();
    SaveProjectArchive(Workspace, Document, FileName, *Previous, *written, Progress,
                       NamedResults ? &*NamedResults : nullptr);
    Written = std::move(written);
  } catch (...) {
    Failure = std::current_exception();
  }
  std::lock_guard<std::mutex> guard(FLock);
  FHasRun = true;
  FRan.notify_all();
}

void TCRNProjectArchiveSave::WaitUntilRun() {
  std::unique_lock<std::mutex> guard(FLock);
  FRan.wait(guard, [this] { return FHasRun; });
}

void TCRNProject::RenameProject(const std::string& AProjectName, const TArchiveWriteRunner& ARunWrite) {
  const std::string name = TrimText(AProjectName);
  if (name.empty()) throw std::invalid_argument("Enter a project name.");
  if (crn::SameText(name, FProjectName)) return;
  const fs::path oldFile = FProjectFileName;
  const std::string oldName = FProjectName;
  // The old archive goes only when it is this project's to delete: not
  // while another instance holds it, nor once another saved it since.
  const bool deleteOld = !oldFile.empty() && HoldsLockOf(oldFile) && !ProjectFileChangedElsewhere();
  // The old file goes only once what a save that never finished left in it
  // is kept under a name of its own.
  const bool oldEndsUnfinished = FArchiveRecord->ArchiveFile == oldFile && UnfinishedSaveBytes(*FArchiveRecord) > 0;
  FProjectName = name;
  const fs::path newFile = UniqueProjectFileName(FProjectName, oldFile.empty() ? fs::path() : oldFile.parent_path());
  if (deleteOld && !EndsWithJsonExtension(oldFile) && newFile.parent_path() == oldFile.parent_path()) {
    try {
      if (MoveArchiveForRename(newFile, ARunWrite)) return;
    } catch (...) {
      FProjectName = oldName;
      throw;
    }
  }
  try {
    if (ARunWrite) {
      std::shared_ptr<TCRNProjectArchiveSave> save = BeginArchiveSave(newFile);
      ARunWrite(*save);
      FinishArchiveSave(*save);
    } else {
      SaveAs(newFile);
    }
  } catch (...) {
    FProjectName = oldName;
    FProjectFileName = oldFile;
    throw;
  }
  std::error_code ec;
  fs::path kept;
  if (deleteOld && oldFile != newFile && fs::exists(oldFile, ec) && !EndsWithJsonExtension(oldFile) &&
      (!oldEndsUnfinished || KeepUnfinishedSave(oldFile, kept)))
    fs::remove(oldFile);  // throws when the old archive cannot be deleted
}

bool TCRNProject::MoveArchiveForRename(const fs::path& ANewFile, const TArchiveWriteRunner& ARunWrite) {
  // Only the archive this project last read or wrote moves; anything else
  // is written whole under the new name.
  SettleSaveInFlight();
  const fs::path oldFile = FProjectFileName;
  if (FArchiveRecord->ArchiveFile != oldFile || !ArchiveFileUnchanged(*FArchiveRecord)) return false;
  ExclusiveFileLock newLock;
  ClaimProjectFileForSave(ANewFile, newLock);
  // Never over a file that appeared under the new name meanwhile.
  if (::renameat2(AT_FDCWD, oldFile.c_str(), AT_FDCWD, ANewFile.c_str(), RENAME_NOREPLACE) != 0) return false;
  if (const FileDescriptor folder(::open(ANewFile.parent_path().empty() ? "." : ANewFile.parent_path().c_str(),
                                          O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      folder.Get() >= 0)
    ::fsync(folder.Get());
  ExclusiveFileLock oldLock = std::move(FProjectLock);
  FProjectLock = std::move(newLock);
  RenameRecordedArchive(*FArchiveRecord, ANewFile);
  FProjectFileName = ANewFile;
  try {
    // The moved archive is updated in place with the renamed index.
    if (ARunWrite) {
      std::shared_ptr<TCRNProjectArchiveSave> save = BeginArchiveSave(ANewFile);
      ARunWrite(*save);
      FinishArchiveSave(*save);
    } else {
      SaveAs(ANewFile);
    }
  } catch (...) {
    // Back under its old name, as it was.
    if (::renameat2(AT_FDCWD, ANewFile.c_str(), AT_FDCWD, oldFile.c_str(), RENAME_NOREPLACE) == 0) {
      RenameRecordedArchive(*FArchiveRecord, oldFile);
      FProjectFileName = oldFile;
      FProjectLock = std::move(oldLock);
    }
    throw;
  }
  return true;
}
