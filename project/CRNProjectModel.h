#pragma once
// The in-memory project: its analysis settings, one record per video file
// with per-file overrides, and the operations the window and analysis code
// call on them (adding videos with the camera check, lookups, workspace
// names, effective settings and scan contexts, stale marking). A project and
// everything it owns is used on the main thread only; other threads get
// copies (TCRNPerFileScanContext, TCRNVideoFingerprint).
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/AiRecognitionDefaults.h"
#include "ai/ByteTrackGeometry.h"
#include "motion/CRNMotionEventFilter.h"
#include "platform/FileLock.h"
#include "project/CRNFileIdentity.h"
#include "project/CRNProjectIds.h"
#include "project/CRNProjectLocks.h"
#include "project/CRNSettingRanges.h"
#include "project/CRNStoredFingerprint.h"
#include "project/CRNVideoFingerprint.h"
#include "project/storage/SavedIndexDocument.h"

enum TCRNProjectFileStatus : int32_t {
  pfsAdded,
  pfsMetadataReady,
  pfsCameraWarning,
  pfsQueued,
  pfsMdRunning,
  pfsMdDone,
  pfsAiRunning,
  pfsAiDone,
  pfsMdDoneAiSkipped,
  pfsMdDoneAiFailed,
  pfsStale,
  pfsCanceled,
  pfsError,
  // It changed while it was looked at or analysed (a recorder still writing
  // it): no failure, and not analysed from a part; a later analysis takes it.
  pfsBeingWritten,
};
std::string ProjectFileStatusToText(TCRNProjectFileStatus AStatus);
// Ignores letter case; also reads "cancelled" and "error"; any other text
// gives pfsQueued.
TCRNProjectFileStatus TextToProjectFileStatus(std::string_view AText);

struct TCRNSourceCheck;

enum TCRNFileCameraCheckStatus : int32_t { ccsNotChecked, ccsCompatible, ccsWarning, ccsFailed };
std::string CameraCheckStatusToText(TCRNFileCameraCheckStatus AStatus);
TCRNFileCameraCheckStatus TextToCameraCheckStatus(std::string_view AText);

namespace crn::json {
class Value;
class Writer;
}  // namespace crn::json
namespace crn {
class ContainedNames;
struct ProjectArchiveRecord;
struct JoinedEntry;
class TaskProgress;
}  // namespace crn

// Messages the project model writes into files and hands to the window.
inline constexpr const char* kSourceChangedError = "Source video changed; re-analysis is required.";
inline constexpr const char* kSettingsChangedError = "Settings changed; re-analysis is required.";

// The project-wide analysis, recognition, preview and export settings.
struct TCRNProjectSettings : TAiTrackerSettings {
  int32_t MotionSensitivity = kSettingRanges.MotionSensitivity.Default;
  int32_t GridCols = kSettingRanges.GridCols.Default;
  int32_t GridRows = kSettingRanges.GridRows.Default;
  int32_t LearnFrames = kSettingRanges.LearnFrames.Default;
  double AnalysisFPS = kSettingRanges.AnalysisFPS.Default;
  int32_t MinEventDurationMs = kSettingRanges.MinEventDurationMs.Default;
  int32_t EventMergeGapMs = kSettingRanges.EventMergeGapMs.Default;
  TCRNMotionFilterPreset MotionFilterPreset = TCRNMotionFilterPreset::mfpBalanced;
  int32_t MotionIntensityThresholdPercent = kSettingRanges.MotionIntensityThresholdPercent.Default;
  bool UseMask = true;
  int32_t MaskGridCols = kSettingRanges.GridCols.Default;
  int32_t MaskGridRows = kSettingRanges.GridRows.Default;
  std::string MaskData;  // the motion mask text; empty means no mask
  bool UseLogScale = true;
  bool AutoSensitivity = true;
  bool AIEnabled = true;
  int32_t AIMaxFramesPerEvent = kSettingRanges.AIMaxFramesPerEvent.Default;
  int32_t AIMaxFrames = AIMaxFramesPerEvent;  // kept equal to AIMaxFramesPerEvent by the readers
  // (the track and tracker fields come from TAiTrackerSettings)
  std::string AIModelPath;  // blank: the default model next to the program
  int32_t PreviewPreRollMs = kSettingRanges.RollMs.Default;
  int32_t PreviewPostRollMs = kSettingRanges.RollMs.Default;
  int32_t ExportPreRollMs = kSettingRanges.RollMs.Default;
  int32_t ExportPostRollMs = kSettingRanges.RollMs.Default;

  void AssignDefaults() { *this = TCRNProjectSettings(); }
  // Copies every field; null applies the defaults.
  void Assign(const TCRNProjectSettings* ASource);
  // Every field equal (AnalysisFPS within 0.001); false for null.
  bool SameRuntimeSettings(const TCRNProjectSettings* ASettings) const;

  // The "settings" object of index.json.
  void ToJson(crn::json::Writer& AWriter) const;
  // Defaults first, then the object's keys with their ranges; null leaves
  // the defaults.
  void LoadFromJson(const crn::json::Value* AObject);
  bool operator==(const TCRNProjectSettings&) const = default;
};

// Per-file override groups (motion, recognition, mask, selection threshold),
// each behind its own switch. Group values default to a fresh project's.
struct TCRNProjectFileOverrides : TAiTrackerSettings {
  bool HasMotionOverride = false;
  bool HasAIOverride = false;
  bool HasMaskOverride = false;
  bool HasSelectionOverride = false;
  int32_t SelectionThresholdPercent = kSettingRanges.SelectionThresholdPercent.Default;
  // motion
  int32_t MotionSensitivity = TCRNProjectSettings().MotionSensitivity;
  int32_t LearnFrames = TCRNProjectSettings().LearnFrames;
  bool UseLogScale = TCRNProjectSettings().UseLogScale;
  bool AutoSensitivity = TCRNProjectSettings().AutoSensitivity;
  double AnalysisFPS = TCRNProjectSettings().AnalysisFPS;
  int32_t MinEventDurationMs = TCRNProjectSettings().MinEventDurationMs;
  int32_t EventMergeGapMs = TCRNProjectSettings().EventMergeGapMs;
  TCRNMotionFilterPreset MotionFilterPreset = TCRNProjectSettings().MotionFilterPreset;
  int32_t MotionIntensityThresholdPercent = TCRNProjectSettings().MotionIntensityThresholdPercent;
  // recognition
  bool AIEnabled = TCRNProjectSettings().AIEnabled;
  int32_t AIMaxFramesPerEvent = TCRNProjectSettings().AIMaxFramesPerEvent;
  // (and the track and tracker fields of TAiTrackerSettings)
  // mask
  std::string MaskData;
  int32_t MaskGridCols = TCRNProjectSettings().MaskGridCols;
  int32_t MaskGridRows = TCRNProjectSettings().MaskGridRows;

  void AssignDefaults() { *this = TCRNProjectFileOverrides(); }
  // Lays the switched-on groups over the settings (the selection threshold
  // last, so it wins over the motion group). Null does nothing.
  void ApplyToSettings(TCRNProjectSettings* ASettings) const;

  // The five leading keys always, each group's keys only when it is on.
  void ToJson(crn::json::Writer& AWriter) const;
  // Defaults first; a group's keys are read only when its switch is on.
  void LoadFromJson(const crn::json::Value* AObject);
  bool operator==(const TCRNProjectFileOverrides&) const = default;
};

// Whether an entry's source was found on disk, as a bool. Every change of
// it, and of any project's list of files, moves one process-wide revision:
// a project keeps what it found over all its files (some available, some
// missing) until the revision moves, so that asking costs nothing at an
// archive's size.
class TCRNSourceAvailable {
 public:
  TCRNSourceAvailable() = default;
  TCRNSourceAvailable(bool AValue) : FValue(AValue) {}  // NOLINT: reads and writes as a bool
  TCRNSourceAvailable(const TCRNSourceAvailable&) = default;
  TCRNSourceAvailable& operator=(bool AValue) {
    FValue = AValue;
    NoteChange();
    return *this;
  }
  TCRNSourceAvailable& operator=(const TCRNSourceAvailable& AOther) { return *this = AOther.FValue; }
  operator bool() const { return FValue; }  // NOLINT
  bool operator==(const TCRNSourceAvailable&) const = default;
  bool operator==(bool AValue) const { return FValue == AValue; }

  static uint64_t Revision();
  static void NoteChange();

 private:
  bool FValue = false;
};

// One video file of a project. Name fields ending in FileName other than
// SourceFileName are relative to the project's workspace.
struct TCRNProjectFile {
  std::string FileId;  // 8 upper-case hexadecimal digits (ComputeProjectFileId)
  std::string SourceFileName;
  std::string DisplayName;
  int64_t FileSize = 0;
  std::string FileTimeUtc;
  // The source's bytes as they were at FileSize and FileTimeUtc; unknown in
  // entries written before identities were kept.
  TCRNFileIdentity Identity;
  // The source's path relative to the project file as the index held it: a
  // hint, read when the project opens, where the source is looked for when
  // it is missing. The index is written with the path as it is then.
  std::string RelativeSourceHint;
  int64_t DurationMs = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  double FrameRate = 0;
  std::string CodecName;
  std::string ResultJsonFileName;
  std::string MotionResultJsonFileName;
  bool RecognitionNeedsUpdate = false;
  bool HasSavedRecognition = false;
  bool SourceChanged = false;
  std::string MaskFileName;
  std::string ThumbnailFileName;
  TCRNSourceAvailable SourceAvailable;
  TCRNProjectFileStatus Status = TCRNProjectFileStatus::pfsAdded;
  TCRNFileCameraCheckStatus CameraCheckStatus = TCRNFileCameraCheckStatus::ccsNotChecked;
  std::string CameraCheckMessage;  // sentences separated by one space
  TCRNStoredFingerprint FingerprintJson;  // the camera check's, as the index stores it
  std::string AddedAtUtc;
  std::string LastError;
  int32_t MotionEventCount = 0;
  int32_t PreAiAcceptedCount = 0;
  int32_t PreAiRejectedCount = 0;
  int32_t AiProcessedCount = 0;
  int32_t AIGreenCount = 0;
  int32_t AIOrangeCount = 0;
  int32_t ScanProgress = 0;  // 0..100
  TCRNProjectFileOverrides Overrides;

  // AddedAtUtc is the time of creation.
  TCRNProjectFile();
  // Takes the file's name, id, size and time, and names its per-file
  // artefacts after the id.
  void AssignSourceFile(const std::string& AFileName);
  // Points the entry at its source moved to AFileName: the id and the saved
  // results stay, the entry is stale until motion is found again.
  void RelocateSource(const std::string& AFileName);
  // Its source changed while it was looked at or analysed: still being
  // written. The stamp stays the one its results were made from, so a later
  // look sees the change and analyses it again.
  void MarkBeingWritten();
  // The counters the video list shows, taken from a result of this file.
  void TakeResultCounts(const TQZMotionAnalysisResult& AResult);

  // With AProjectFolder, the source's path relative to it as well.
  void ToJson(crn::json::Writer& AWriter, const std::filesystem::path& AProjectFolder = {}) const;
  // Reads every stored field (SourceAvailable is not stored); an analysis
  // that was running or queued when the project was saved reads as canceled.
  // Null leaves the file unchanged.
  void LoadFromJson(const crn::json::Value* AObject);
  // Every field, SourceAvailable too.
  bool operator==(const TCRNProjectFile&) const = default;
};

// What a project made by one shard of a split analysis records of it: the
// inputs of the whole analysis (absolute paths, sorted) and which shard it
// is, so a merge can tell shards of one analysis from shards of another
// folder of footage. Empty (no inputs) for any other project.
// An analysis of a fixed list of files records, in place of the inputs, the
// list's digest (FileListDigest): the merge checks the split against it.
// Ended is set by the save that ends the task's run, every file of the
// shard ended (a failed file too); a shard without it was stopped, killed or
// timed out, or its last save failed. NotAdded: the shard's files that could
// not even be added to the project, each with the reason.
struct TCRNShardRecord {
  std::vector<std::string> Inputs;
  int32_t ShardIndex = 0;
  int32_t ShardCount = 0;
  std::string FilesDigest;
  bool Ended = false;
  std::vector<std::pair<std::string, std::string>> NotAdded;
  bool Empty() const { return Inputs.empty() && ShardCount == 0; }
  bool operator==(const TCRNShardRecord&) const = default;
};

// A snapshot for one queued file; later changes to the project do not reach it.
struct TCRNPerFileScanContext {
  std::string SourceFileName;
  int64_t DurationMs = 0;
  std::filesystem::path ResultJsonFileName;
  std::filesystem::path MotionResultJsonFileName;  // empty when none
  std::filesystem::path MaskFileName;
  TCRNProjectSettings EffectiveSettings;
};

// The fields of a project that its index is written from, as the project
// file holds them (see TCRNProject::HasUnsavedChanges).
struct TCRNProjectSavedState;

// One archive save, split so that the durable write can run on another
// thread: TCRNProject::BeginArchiveSave copies in everything the write needs
// on the main thread, Run writes the archive beside the target and moves it
// into place touching nothing of the project, and
// TCRNProject::FinishArchiveSave takes the result back on the main thread.
struct TCRNProjectArchiveSave {
  TCRNProjectArchiveSave();
  ~TCRNProjectArchiveSave();
  TCRNProjectArchiveSave(const TCRNProjectArchiveSave&) = delete;
  TCRNProjectArchiveSave& operator=(const TCRNProjectArchiveSave&) = delete;

  // Never throws: a failure is kept in Failure.
  void Run() noexcept;
  // Waits until Run has returned (on whichever thread it runs).
  void WaitUntilRun();

  std::filesystem::path FileName;  // the archive being saved
  std::filesystem::path Workspace;
  crn::SavedIndexDocument Document;  // index.json as archived
  std::shared_ptr<const TCRNProjectSavedState> State;  // the project as Document holds it
  // The results Document names, as the project knows them; none: the save
  // reads them from Document.
  std::optional<std::set<std::string>> NamedResults;
  // When set (before Run), the write reports through it and stops, failing
  // with ETaskCancelled, when it asks to; it must outlive Run.
  crn::TaskProgress* Progress = nullptr;
  // The saver holds the project's lock, so temporaries that interrupted
  // saves left beside the archive are its to delete.
  bool OwnTemporaries = false;
  std::unique_ptr<crn::ProjectArchiveRecord> Previous;
  std::unique_ptr<crn::ProjectArchiveRecord> Written;  // set by a successful Run
  crn::ExclusiveFileLock NewLock;  // the lock of a new file name, kept on success
  std::exception_ptr Failure;

 private:
  friend class TCRNProject;
  std::mutex FLock;
  std::condition_variable FRan;
  bool FHasRun = false;
  bool FTaken = false;  // the project has taken the result
};

// Why AFileName cannot be opened as a project file: it does not exist, or
// it is a folder, a named pipe or another special file. Empty for a regular
// file (or a link to one). Looks at the name only; never opens it, so a
// named pipe cannot hold the caller.
std::string ProjectFileProblem(const std::filesystem::path& AFileName);

// What adding a video did.
enum class TCRNAddVideoOutcome {
  avMissing,    // no such file; nothing changed
  avDuplicate,  // the project holds it already; File is that entry, unchanged
  avAdded,      // a new entry
  avRefreshed,  // an entry for the same name taken again
  avBroughtBack,  // the entry removed with its results, back as it was
};

struct TCRNAddVideoResult {
  TCRNProjectFile* File = nullptr;  // null only for avMissing
  TCRNAddVideoOutcome Outcome = TCRNAddVideoOutcome::avMissing;
  std::string Message;
  bool Duplicate() const { return Outcome == TCRNAddVideoOutcome::avDuplicate; }
};

// A private workspace folder with its lock, deleted with everything in it
// when its last holder lets go: the project holds it while open, and a job
// writing into it holds a lease, so a job still running when the project
// closes writes into a folder that exists and is deleted with it at its end.
class TCRNProjectWorkspace {
 public:
  TCRNProjectWorkspace(std::filesystem::path ARoot, crn::ExclusiveFileLock ALock);
  ~TCRNProjectWorkspace();
  TCRNProjectWorkspace(const TCRNProjectWorkspace&) = delete;
  TCRNProjectWorkspace& operator=(const TCRNProjectWorkspace&) = delete;

  const std::filesystem::path& Root() const { return FRoot; }

 private:
  std::filesystem::path FRoot;
  // Released after the folder is deleted, so a folder whose lock nobody
  // holds is never a running session's.
  crn::ExclusiveFileLock FLock;
};

class TCRNProject {
 public:
  // A new project working in a fresh private temporary workspace that it
  // owns, with a free .crnproj name proposed in the projects folder (nothing
  // is written there until the first Save).
  static std::unique_ptr<TCRNProject> CreateNew(const std::string& AProjectName);
  // Opens a .crnproj archive (extracted into a fresh private workspace) or a
  // bare index file (worked in place in its folder). Throws EConvertError
  // ("Invalid Corvanel project archive.", "Invalid project JSON.") or the
  // file system's or ZIP reader's error; a workspace made for the attempt is
  // deleted. May run on any thread; the project is the caller's from then
  // on. AProgress, when given, follows the extraction, and a stop it asks
  // for ends the open with ETaskCancelled, leaving nothing behind.
  static std::unique_ptr<TCRNProject> LoadFromFile(const std::filesystem::path& AFileName,
                                                   crn::TaskProgress* AProgress = nullptr);

  TCRNProject();
  // Lets go of an owned workspace: deleted with everything in it now, or
  // when the last lease on it ends.
  ~TCRNProject();
  TCRNProject(const TCRNProject&) = delete;
  TCRNProject& operator=(const TCRNProject&) = delete;

  const std::string& ProjectId() const { return FProjectId; }
  void SetProjectId(const std::string& AValue) { FProjectId = AValue; }
  const std::string& ProjectName() const { return FProjectName; }
  void SetProjectName(const std::string& AValue) { FProjectName = AValue; }
  const std::string& CreatedUtc() const { return FCreatedUtc; }
  void SetCreatedUtc(const std::string& AValue) { FCreatedUtc = AValue; }
  const std::string& UpdatedUtc() const { return FUpdatedUtc; }
  void SetUpdatedUtc(const std::string& AValue) { FUpdatedUtc = AValue; }
  // The .crnproj archive or the .json index of the project.
  const std::filesystem::path& ProjectFileName() const { return FProjectFileName; }
  void SetProjectFileName(const std::filesystem::path& AValue) { FProjectFileName = AValue; }
  const std::filesystem::path& WorkspaceRoot() const { return FWorkspaceRoot; }
  bool OwnsWorkspace() const { return FWorkspace != nullptr; }
  // A share of the owned workspace for work that writes into it and may
  // outlive the project (a background job); null when the project works in
  // a folder it does not own, which is never deleted.
  std::shared_ptr<const TCRNProjectWorkspace> WorkspaceLease() const { return FWorkspace; }
  // Whether this instance holds the lock of ProjectFileName (it has saved
  // there, or opened it while no other instance had it open).
  bool HoldsProjectFileLock() const;
  // Whether this project holds changes of its own that the project file
  // lacks: true until the project was first saved or opened, when a field
  // its document is written from differs from the one it read or wrote
  // (compared as fields, an entry's by their digest: no document is written
  // to ask, and no copy of the entries is kept), when a workspace file
  // was added, changed or removed since the archive was extracted or
  // written, and when the file is gone. A file that another program (a
  // second window on the same project) saved since is no change of this
  // one's: see ProjectFileChangedElsewhere. Reads the workspace's listing;
  // writes nothing.
  bool HasUnsavedChanges() const;
  // Whether the archive is no longer the version this project last read or
  // wrote, though it still exists: someone else saved it since, and a save
  // from here would replace their work. False for a bare index and a
  // project never saved.
  bool ProjectFileChangedElsewhere() const;
  // The parts of the project kept only in its archive (results, exports
  // and cache media left there on opening, results held back) that the
  // file no longer holds as they were read, because another program
  // rewrote it in place: no save can carry them any more. Empty while the
  // archive lends them all. Sorted by name; lists the workspace.
  std::vector<std::string> EntriesLostToChangedFile() const;
  // A save leaves out the archive entries AEntries: the results among them
  // are no longer named by any video, whose result fields and counts are
  // cleared (it reads as not analysed), so the index saved names none of
  // them. Gives how many videos lost their result.
  int32_t ForgetResultsLeftOut(const std::vector<std::string>& AEntries);
  // Whether this project was opened to be looked at only, and why: another
  // instance had the file open, its folder takes no lock file (a read-only
  // share or medium, a folder one may not write into, a colleague's), or
  // the file is marked read-only. Such a project holds no lock, and a save
  // to ProjectFileName throws crn::EProjectReadOnly while the reason holds;
  // Save As elsewhere is the way out. Cleared once a save lands.
  bool ReadOnly() const { return FReadOnly != crn::TProjectReadOnly::No; }
  crn::TProjectReadOnly ReadOnlyReason() const { return FReadOnly; }
  // Why, as a clause for a notice (crn::ProjectReadOnlyWhy); empty when
  // the project is not read-only.
  std::string ReadOnlyWhy() const;
  // Whether another instance held the project file's lock when this one
  // opened it: this one may look, and saves only once the other let go.
  bool OpenedWhileOpenElsewhere() const { return FReadOnly == crn::TProjectReadOnly::OpenElsewhere; }
  // Whether a save to ProjectFileName would be refused now, and why:
  // another instance holds its lock, the file is marked read-only, or (for
  // a project opened read-only so) its folder still takes no lock. Probes
  // the lock and lets go of it at once. detail, when given, takes the
  // system's reason for NoLock.
  crn::TProjectReadOnly ProjectFileReadOnlyNow(std::string* detail = nullptr) const;
  // Whether another instance holds the lock of ProjectFileName now: a save
  // there throws crn::EProjectOpenElsewhere until it lets go.
  bool ProjectFileOpenElsewhere() const;
  // Asks for the project to be saved after a change: through the requester
  // its owner installed (the window coalesces such requests and writes the
  // archive off the main thread), or, without one, by Save at once.
  void RequestSave();
  void SetSaveRequester(std::function<void()> ARequester) { FSaveRequester = std::move(ARequester); }
  // Whether ProjectFileName is a bare index worked in place, which a save
  // rewrites as JSON in a moment (else it is an archive, or not yet named).
  bool SavesToIndexFile() const;

  // The workspace when set; else the projects folder joined with the id;
  // else a folder named by an id made once for this project.
  std::filesystem::path ProjectRoot() const;
  // The files in the order they were added. The records belong to the project.
  const std::vector<std::unique_ptr<TCRNProjectFile>>& Files() const { return FFiles; }
  // The "shard" object of index.json, written only when not empty.
  const TCRNShardRecord& Shard() const { return FShard; }
  void SetShard(const TCRNShardRecord& AValue) { FShard = AValue; }
  TCRNProjectSettings& Settings() { return FSettings; }
  const TCRNProjectSettings& Settings() const { return FSettings; }

  // Creates ProjectRoot and its artefact folders where missing (silently
  // passing over a folder that cannot be created).
  void EnsureDirectories() const;
  // SaveAs to ProjectFileName, which gets a free name first when empty.
  void Save();
  // Writes index.json (atomically) and then either copies it to a ".json"
  // name or writes the archive of the workspace to a temporary of this save's
  // own beside AFileName and moves it over AFileName. Only the instance
  // holding AFileName's lock saves there: while another one has the project
  // open the save throws crn::EProjectOpenElsewhere, and a save to a file
  // marked read-only, or to the file of a project opened read-only whose
  // folder takes no lock, throws crn::EProjectReadOnly. Throws on failure,
  // naming AFileName; ProjectFileName changes only on success.
  void SaveAs(const std::filesystem::path& AFileName);
  // Saves the project whole as the archive AFileName with AJoined, entries
  // copied as other project archives hold them (a merge of shards), by the
  // rules of every save: the name claimed (AClaimed: its lock, when the
  // caller holds it already), a file marked read-only refused, a file
  // ending in an unfinished save kept first, the file's permissions kept,
  // damaged entries refused, and a failure leaving the file as it was. The
  // workspace does not hold the joined entries: the project is closed
  // afterwards, not saved again.
  void SaveJoined(const std::filesystem::path& AFileName, const std::vector<crn::JoinedEntry>& AJoined,
                  crn::ExclusiveFileLock AClaimed);
  // SaveAs to an archive name in three steps (see TCRNProjectArchiveSave).
  // Begin throws what SaveAs throws before writing (the project open
  // elsewhere, for one); Finish waits for the write, rethrows its failure,
  // and on success records the archive and makes it ProjectFileName. Both
  // run on the main thread. Every save (and the destructor) first waits for
  // the write of one still in flight and takes its result, so saves land in
  // the order they began and the newest document always ends up in the file.
  //
  // ALeaveBehind names entries of the project file that the user chose to
  // save without: those it no longer holds (EntriesLostToChangedFile), and
  // those whose data there is damaged (EEntriesNotCarried); the index saved
  // names none of them (ForgetResultsLeftOut). A save without entries the
  // file no longer holds is refused (std::runtime_error) when AFileName is
  // the changed file itself, which it must not replace.
  std::shared_ptr<TCRNProjectArchiveSave> BeginArchiveSave(const std::filesystem::path& AFileName,
                                                           const std::vector<std::string>& ALeaveBehind = {});
  void FinishArchiveSave(TCRNProjectArchiveSave& ASave);
  // Runs an archive write begun by BeginArchiveSave; it may run it on
  // another thread, and returns once it has run.
  using TArchiveWriteRunner = std::function<void(TCRNProjectArchiveSave& ASave)>;
  // Saves under a new free .crnproj name for the new name and deletes the
  // old archive; an archive of this project's own that nobody changed since
  // moves to the new name instead and is updated there in place. Throws
  // std::invalid_argument("Enter a project name.") for a blank name; a
  // failed save restores the old names. ARunWrite, when
  // given, runs the archive write (behind a progress box, say); a write it
  // stops fails the rename.
  void RenameProject(const std::string& AProjectName, const TArchiveWriteRunner& ARunWrite = {});
  // Sources' relative paths from the folder of AProjectFile, or of
  // ProjectFileName when it is empty.
  void ToJson(crn::json::Writer& AWriter, const std::filesystem::path& AProjectFile = {}) const;
  // APrefix (a byte order mark) goes before the document, in the same text.
  std::string ToJsonText(std::string_view APrefix = {}, const std::filesystem::path& AProjectFile = {}) const;
  // The same document written to the open descriptor AFd as it is made,
  // through a buffer of about ABufferBytes, so that no whole copy of it is
  // held; errors name AReported. Returns the bytes written.
  static constexpr size_t kIndexWriteBufferBytes = size_t{1} << 20;
  uint64_t WriteJsonTo(int AFd, const std::filesystem::path& AReported, std::string_view APrefix = {},
                       const std::filesystem::path& AProjectFile = {},
                       size_t ABufferBytes = kIndexWriteBufferBytes) const;
  // How many documents ToJsonText and WriteJsonTo have written in this
  // process: a whole index each, which tests hold to what saving needs.
  static uint64_t IndexDocumentsWritten();
  // How many missing sources the open found beside the project, at the
  // same place relative to it as before (see CRNMovedFootage.h).
  int32_t SourcesFoundBesideProject() const { return FSourcesFoundBesideProject; }
  // Reads the project from an index document (what index.json holds), as
  // LoadFromFile does after its checks; false, changing nothing, when the
  // text is no JSON object. Stored names that would lead outside the
  // project, or that are not of the form the program gives the field, are
  // dropped (the artefact then gets its default name again); LoadWarnings
  // says which, and names the artefact folders that lead outside.
  bool LoadFromIndexText(std::string_view AText);
  // One line per name the last read of an index ignored, for the log; after
  // LoadFromFile also what opening the archive noted (results held back, a
  // save that never finished and where the file is kept).
  const std::vector<std::string>& LoadWarnings() const { return FLoadWarnings; }
  // After LoadFromFile, the line of LoadWarnings that says the file ended
  // in a save that never finished and where it is kept: the user is told,
  // as the only copy of what that save wrote is there. Empty when none.
  const std::string& UnfinishedSaveNotice() const { return FUnfinishedSaveNotice; }

  // The artefact folders, joined to ProjectRoot: names to show and read by.
  // Whatever writes into one opens it through crn::ProjectFolder (or
  // crn::WriteFileInProject), which refuses a folder that leads outside.
  std::filesystem::path ResultsPath() const;
  std::filesystem::path MasksPath() const;
  std::filesystem::path ThumbnailsPath() const;
  std::filesystem::path CachePath() const;
  std::filesystem::path ReportsPath() const;
  std::filesystem::path ProjectIndexFileName() const;
  std::filesystem::path ProjectJsonFileName() const;
  std::filesystem::path ProjectMaskFileName() const;

  TCRNProjectFile* AddOrUpdateFile(const std::string& AFileName);
  // Adds or refreshes a video; reports through the result and the file's
  // fields, never by throwing.
  TCRNAddVideoResult AddVideo(const std::string& AFileName, bool AReadMetadata);
  // AddVideo's file and message.
  TCRNProjectFile* AddVideoFile(const std::string& AFileName, std::string& AMessage, bool AReadMetadata);
  // Applies a fingerprint that a worker read for a file added without
  // metadata. Whatever order the metadata arrive in, the camera checks end
  // as AddVideoFiles makes them: a file is compared with the first usable
  // file before it in the list. When AFile becomes that first usable file,
  // the later files already checked are checked again against it; they are
  // returned.
  std::vector<TCRNProjectFile*> ApplyVideoMetadata(TCRNProjectFile* AFile, const TCRNVideoFingerprint& AFingerprint,
                                                   const std::string& AError, bool AOk);
  // AddVideoFile with metadata for each name; the number of files returned.
  int32_t AddVideoFiles(const std::vector<std::string>& AFileNames);

  // Appends a copy of a record of another project (a merge joins them as
  // they are); the copy is the project's.
  TCRNProjectFile* AddFileCopy(const TCRNProjectFile& AFile);

  // Takes the file out of the list (its result files stay in the project);
  // false when the project does not hold it. A file with a saved result is
  // kept aside with it: adding the same video again (the same file id)
  // brings the entry back as it was, results, thumbnail and all.
  bool RemoveFile(const TCRNProjectFile* AFile);
  // The entries removed with their results, as the index keeps them
  // ("removedFiles").
  const std::vector<std::unique_ptr<TCRNProjectFile>>& RemovedFiles() const { return FRemovedFiles; }

  // Whatever a save leaves out of the project file (workspace names, as
  // EntriesLostToChangedFile gives them), the files no longer name: a file
  // whose recognized result is left out shows its motion result again, one
  // whose results are all left out is unanalysed, and a thumbnail or mask
  // left out is made anew under its default name.
  void ForgetEntriesLeftOut(const std::vector<std::string>& AEntries);

  TCRNProjectFile* FindFileById(std::string_view AFileId) const;
  TCRNProjectFile* FindFileBySourceFileName(std::string_view AFileName) const;
  bool ContainsSourceFile(std::string_view AFileName) const;

  // A stored name taken relative to ProjectRoot, with "\" read as a folder
  // separator. Empty for an empty name and for a name that leads outside the
  // project (see ResolveContainedName): a rooted name, a drive form, a ".."
  // part, a link leading out. Throws std::invalid_argument for a name that
  // holds a NUL character.
  std::filesystem::path ResolveProjectFileName(const std::string& AFileName) const;
  // The file's thumbnail: its ThumbnailFileName resolved, or, without one,
  // "Thumbnails/<FileId>.jpg"; the file is not changed.
  std::filesystem::path FileThumbnailFileName(const TCRNProjectFile& AProjectFile) const;

  // The project settings with the file's overrides laid over them.
  TCRNProjectSettings GetEffectiveSettingsForFile(const TCRNProjectFile* AProjectFile) const;
  // May fill in the file's missing result and mask names.
  TCRNPerFileScanContext BuildScanContextForFile(TCRNProjectFile* AProjectFile) const;
  std::filesystem::path FileMaskFileName(TCRNProjectFile* AProjectFile) const;

  // Marks files with results stale (one file, or all for null); the count.
  int32_t MarkResultsStaleForSettingsChange(TCRNProjectFile* AProjectFile = nullptr);
  // Refreshes files whose source changed on disk and marks them stale. A
  // source whose stamp moved but whose bytes are the ones the entry knows
  // keeps its results; one still being written keeps its id and stamp and
  // is marked so (MarkBeingWritten). With ACheck, its options and what it
  // found.
  int32_t MarkChangedSourceFilesStale(TCRNSourceCheck* ACheck = nullptr);
  // AFile's source is now AFileName, at AStamp, holding the bytes the entry
  // knows (the caller compared the identities): the entry takes the path and
  // the stamp and keeps its id, results and status.
  void KeepSameSource(TCRNProjectFile& AFile, const std::string& AFileName, const crn::FileStamp& AStamp);
  // Re-checks every source on disk; the number of files without one.
  int32_t RefreshSourceAvailability();
  // From the flags of the last check; does not look at the disk.
  bool HasAvailableSourceFiles() const;
  // Whether some file's source was missing at the last check.
  bool HasMissingSourceFiles() const;

  // The first other file with a readable fingerprint whose camera check did
  // not fail.
  bool CheckCameraAgainstReferences(const TCRNProjectFile* AFile, TCRNProjectFile*& AReference,
                                    TCRNVideoFingerprint& AReferenceFingerprint) const;

 private:
  TCRNProjectFile* AppendFile();
  // The entry RemoveFile kept aside for AFileId and the same source name,
  // back in the list; null when there is none.
  TCRNProjectFile* BringBackRemovedFile(std::string_view AFileId, std::string_view AFileName);
  // Gives AFile an id no other entry (listed or removed) has: its own, or
  // that with "-2", "-3"... when another file's hash is the same. Artefact
  // names made from the old id follow.
  void SettleUniqueFileId(TCRNProjectFile& AFile);
  // Tells ComputeProjectFileId that AFile's stored stamp stands for its id,
  // when the entry knows its bytes.
  void VouchKnownState(const TCRNProjectFile& AFile);
  // Clears the file's stored names that lead outside the project or are not
  // of their field's form, and an id that is no plain name (names are made
  // from it), noting each in AWarnings.
  void DropForeignNames(TCRNProjectFile& AFile, std::vector<std::string>& AWarnings, crn::ContainedNames& ANames);
  // The entries of an index as its reader hands them over (an IndexEntrySink).
  class TIndexEntries;
  // The project from the root of an index document and its entries.
  void LoadFromIndex(const crn::json::Value& ARoot, TIndexEntries& AEntries);
  // Notes each artefact folder that is a link leading outside the project.
  void NoteFoldersLeadingOutside();
  // Makes a fresh private workspace (a folder that did not exist before) and
  // takes ownership of it, holding its lock while the project lives.
  void CreateOwnedWorkspace();
  bool HoldsLockOf(const std::filesystem::path& AFileName) const;
  // The rename of an archive that is this project's own and unchanged: the
  // file moves to ANewFile and the save updates it there in place, with no
  // copy of its gigabytes. False, having changed nothing, when the archive
  // is not such a one or cannot be moved; a failed save moves it back.
  bool MoveArchiveForRename(const std::filesystem::path& ANewFile, const TArchiveWriteRunner& ARunWrite);
  // Waits for the save in flight, if any, and takes its result; its failure
  // is its owner's to report.
  void SettleSaveInFlight();
  // Takes the lock of the project file AFile unless another instance holds
  // it (Busy); Failed, with the system's reason in AError, when the lock
  // cannot be made.
  crn::ExclusiveFileLock::TOutcome ClaimProjectFile(const std::filesystem::path& AFile, crn::ExclusiveFileLock& ALock,
                                                    std::error_code& AError) const;
  // The same for a save: throws crn::EProjectOpenElsewhere when another
  // instance holds it, and std::system_error saying so when the lock cannot
  // be made (never taken for a claim).
  void ClaimProjectFileForSave(const std::filesystem::path& AFile, crn::ExclusiveFileLock& ALock) const;
  // The common start of a save to AFileName: the save in flight settled,
  // the folders made, the name claimed (ANewLock takes the lock of a name
  // not held yet; throws when another instance holds it), the time stamped.
  // The index document is the caller's to write.
  void PrepareSave(const std::filesystem::path& AFileName, crn::ExclusiveFileLock& ANewLock);

  std::string FProjectId;
  std::string FProjectName;
  std::string FCreatedUtc;
  std::string FUpdatedUtc;
  std::filesystem::path FProjectFileName;
  int32_t FSourcesFoundBesideProject = 0;
  std::filesystem::path FWorkspaceRoot;
  std::shared_ptr<TCRNProjectWorkspace> FWorkspace;  // an owned one
  // The lock of the project file this instance saves to, once it has it.
  crn::ExclusiveFileLock FProjectLock;
  std::weak_ptr<TCRNProjectArchiveSave> FSaveInFlight;
  // The archive last opened or saved and what each of its entries holds, so
  // a save compresses only what changed since.
  std::unique_ptr<crn::ProjectArchiveRecord> FArchiveRecord;
  // What the project file holds of the model, as last opened or saved; null
  // before the first. Asking whether anything changed compares the fields
  // with it, which writes no document of tens of megabytes (see
  // CRNSavedState.h).
  std::shared_ptr<const TCRNProjectSavedState> FSaved;
  size_t FSavedDocumentBytes = 0;  // the size of the document last saved or opened
  // The fields as they are now, saved as AProjectFile (ProjectFileName when empty).
  std::shared_ptr<const TCRNProjectSavedState> TakeSavedState(const std::filesystem::path& AProjectFile = {}) const;
  std::vector<std::unique_ptr<TCRNProjectFile>> FFiles;
  // FindFileById at an archive's size: the files by their ids in lower
  // case, first of a kind kept. Files appended since are taken in at the
  // next lookup that misses; an id changed in place is found by a scan and
  // taken in then. Emptied whenever a file leaves FFiles, so that it never
  // points at a file the list no longer holds.
  mutable std::unordered_map<std::string, TCRNProjectFile*> FFileIdIndex;
  mutable size_t FFileIdIndexed = 0;  // how many of FFiles the index has taken in
  void ForgetFileIdIndex();
  // What HasAvailableSourceFiles and HasMissingSourceFiles found, at the
  // availability revision they found it.
  struct TSourcePresence {
    uint64_t Revision = 0;
    bool Known = false, AnyAvailable = false, AnyMissing = false;
  };
  mutable TSourcePresence FSourcePresence;
  const TSourcePresence& SourcePresence() const;
  std::vector<std::unique_ptr<TCRNProjectFile>> FRemovedFiles;
  std::vector<std::string> FLoadWarnings;
  std::string FUnfinishedSaveNotice;
  TCRNProjectSettings FSettings;
  TCRNShardRecord FShard;
  crn::TProjectReadOnly FReadOnly = crn::TProjectReadOnly::No;
  std::string FReadOnlyDetail;  // the system's reason for NoLock
  std::function<void()> FSaveRequester;
  // The folder of a project that has neither workspace nor id, fixed on
  // first use so that every name of the project points into one folder.
  mutable std::filesystem::path FFallbackRoot;
};
