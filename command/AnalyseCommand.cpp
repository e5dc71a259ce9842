#include "command/AnalyseCommand.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "ai/QZAiMotionAnalyzer.h"
#include "command/AnalyseExport.h"
#include "command/AnalyseInputs.h"
#include "command/AnalyseOptions.h"
#include "command/AnalyseProgress.h"
#include "command/AnalyseReport.h"
#include "command/AnalyseSaveCadence.h"
#include "command/AnalyseShard.h"
#include "command/AnalyseThumbnails.h"
#include "command/DamagedResults.h"
#include "command/MergeCommand.h"
#include "command/VideoStreamFacts.h"
#include "media/FFmpegLog.h"
#include "motion/QZMotionEvents.h"
#include "platform/Dispatcher.h"
#include "platform/Numbers.h"
#include "platform/ProcessorCores.h"
#include "project/CRNAnalysisRecords.h"
#include "project/CRNAppSettings.h"
#include "project/CRNDamagedParts.h"
#include "project/CRNMovedFootage.h"
#include "project/CRNProjectAnalyzer.h"
#include "project/CRNProjectDefaults.h"
#include "project/CRNProjectIds.h"
#include "project/CRNProjectLocks.h"
#include "project/CRNProjectMerge.h"
#include "project/CRNProjectModel.h"
#include "project/CRNSourceChecks.h"
#include "project/storage/ProjectStorage.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

constexpr const char* kProgramName = "Corvanel";

// Set by SIGINT, SIGTERM and SIGHUP; the run loop stops the analysis when it
// sees it, and nothing is started after it (thumbnails, the export).
std::atomic<bool> gStopRequested{false};

extern "C" void OnStopSignal(int) { gStopRequested.store(true); }

// SIGINT, SIGTERM and SIGHUP (a closed terminal, a scheduler's hang-up) stop
// the run between blocks, for as long as it lives: the report is written
// and the exit code is 130.
class TStopSignals {
 public:
  TStopSignals() {
    gStopRequested.store(false);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &FOld[i]);
  }
  ~TStopSignals() {
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &FOld[i], nullptr);
  }
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction FOld[std::size(kSignals)] {};
};

// What holds a project the command cannot write, as a clause: the lock
// tells only that another process of the program has it, not which kind.
std::string ProjectHeldText(const fs::path& AProjectFile, TProjectReadOnly AReason, const std::string& ADetail) {
  switch (AReason) {
    case TProjectReadOnly::OpenElsewhere:
      return "it is open in a Corvanel window or another command (which holds " +
             ProjectLockFileName(AProjectFile).filename().string() +
             "); close it there or wait for that command, or name another project";
    case TProjectReadOnly::FileMarkedReadOnly:
      return "the file is marked read-only, and the command saves into it as files finish; make it writable "
             "(chmod u+w) or name another project";
    case TProjectReadOnly::NoLock:
    case TProjectReadOnly::No:
      break;
  }
  return ProjectReadOnlyWhy(AProjectFile, AReason, ADetail);
}

bool IsEndStatus(TCRNProjectFileStatus AStatus, bool AMotionOnly) {
  switch (AStatus) {
    case pfsMdDone:
      return AMotionOnly;
    case pfsAiDone:
    case pfsMdDoneAiSkipped:
    case pfsMdDoneAiFailed:
    case pfsCanceled:
    case pfsError:
      return true;
    default:
      return false;
  }
}

bool IsSuccessStatus(TCRNProjectFileStatus AStatus) {
  return AStatus == pfsMdDone || AStatus == pfsAiDone || AStatus == pfsMdDoneAiSkipped;
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One file of the run, as the command follows it.
struct TFileRun {
  std::string FileId;
  fs::path Path;
  double DurationSeconds = 0;
  bool Queued = false;   // the analyzer took it
  bool Worked = false;   // scanned or recognised in this run (not a reuse)
  bool Ended = false;
  TCRNProjectAnalyzerStage Stage = pasMotionDetection;
  int32_t Percent = 0;
  bool HasResult = false;
  bool TimeBaseApplied = false;  // the report's event times are in stream ticks
  TAnalyseReportFile Report;  // counts and events of the last result delivered
  std::string FailureReason;  // set when the file never reached the analyzer
  bool Writing = false;       // still being written: left for a later run
};

class TAnalyseRun {
 public:
  explicit TAnalyseRun(const TAnalyseOptions& AOptions)
      : FOptions(AOptions),
        FPrinter(stderr, ::isatty(STDERR_FILENO) == 1, AOptions.Quiet),
        FRecords([this] { return FProject.get(); }, [this] { FDirty = true; }) {}

  int Run();

 private:
  int Refuse(const std::string& AMessage) {
    std::fprintf(stderr, "%s: %s\n", kProgramName, AMessage.c_str());
    return kAnalyseRefused;
  }
  void Error(const std::string& AMessage) { FPrinter.Message(std::string(kProgramName) + ": " + AMessage, true); }
  void Note(const std::string& AMessage) { FPrinter.Message(AMessage, false); }

  bool OpenProject(std::string& AError);
  bool ChooseDetector(std::string& AError);
  void AddInputs();
  int ListInputs();
  void MarkShardEnded();
  void SaveProject();
  void WriteProject(const std::vector<std::string>& ALeaveBehind);
  void NameDamagedPart(const std::string& ANotice);
  // Saves what changed once the cadence says a save is due: files that end
  // between two saves are written together.
  void SaveIfDue() {
    if (FDirty && FCadence.Due()) SaveProject();
  }
  // The files of the run that ended well (analysed, or a result reused).
  int32_t FinishedCount() const;
  int32_t WritingCount() const;
  // Finished files whose saved result was taken as it was, nothing analysed.
  int32_t ReusedCount() const;
  bool SourceMovedOnDuringWork(TFileRun& ARun);
  // What the project file holds after the run, for the last line.
  std::string ProjectStateText() const;
  // FFmpeg's messages, asked for with --ffmpeg-log: gathered on FFmpeg's
  // threads, printed on this one between progress lines.
  void TakeFFmpegLine(const std::string& ALine) {
    const std::lock_guard<std::mutex> guard(FFFmpegLock);
    FFFmpegLines.push_back(ALine);
  }
  void DrainFFmpegLines() {
    std::vector<std::string> lines;
    {
      const std::lock_guard<std::mutex> guard(FFFmpegLock);
      lines.swap(FFFmpegLines);
    }
    for (const std::string& line : lines) FPrinter.Message(line, true);
  }

  void OnStatus(const std::string& AFileId, const std::string& ASource, TCRNProjectFileStatus AStatus,
                int32_t AProgress, const std::string& AError);
  void OnProgress(const std::string& AFileId, TCRNProjectAnalyzerStage AStage, int32_t AFileProgress,
                  int32_t ATotalProgress);
  void OnResult(const std::string& AFileId, const std::string& ASource, const fs::path& AJsonFileName,
                const TQZMotionAnalysisResult& AResult, TCRNProjectFileStatus AStatus, const std::string& AError);
  void FileEnded(TFileRun& ARun, TCRNProjectFileStatus AStatus, const std::string& AError);
  TFileRun* RunOf(const std::string& AFileId);
  void ShowProgress(bool AForce);
  std::vector<TAnalyseReportFile> BuildReport();
  bool WriteReport();

  TAnalyseOptions FOptions;
  TAnalyseProgressPrinter FPrinter;
  std::unique_ptr<TCRNProject> FProject;
  fs::path FProjectFile;
  bool FNewProject = false;
  TCRNAnalysisRecords FRecords;
  bool FDirty = false;
  TSaveCadence FCadence{SaveIntervalMsOf(std::getenv(kSaveIntervalVariable))};
  std::string FSaveError;  // the last save's failure; empty after a save that landed
  // Parts of the project file found damaged and left out, as said; the run
  // then ends with kAnalyseSomeFailed.
  std::vector<std::string> FDamagedParts;
  TProjectReadOnly FSaveRefusal = TProjectReadOnly::No;
  bool FSavedOnce = false;      // a save of this run landed
  bool FWroteOnce = false;      // and wrote the file: not every save needs to
  int32_t FFinishedInFile = 0;  // files of the run finished in the last save that landed
  bool FMotionOnly = false;
  TAnalyseInputs FInputs;
  std::vector<TFileRun> FFiles;
  std::map<std::string, size_t> FFileIndex;  // file id -> FFiles
  int32_t FFilesEnded = 0;
  int32_t FTotalPercent = 0;
  std::string FCurrentName;
  double FMediaSecondsAll = 0;
  double FMediaSecondsDone = 0;  // of files ended after work in this run
  int64_t FStartMs = 0;
  std::mutex FFFmpegLock;
  std::vector<std::string> FFFmpegLines;
};

// FFmpeg's messages for the life of a run: without --ffmpeg-log none at all
// (the command says in its own words what failed); with it, FFmpeg's
// errors and warnings, each through ASink.
class TFFmpegMessages {
 public:
  TFFmpegMessages(bool AShow, std::function<void(const std::string&)> ASink) {
    av::InstallFFmpegLog();
    FLevel = av::FFmpegVerboseLevel();
    if (AShow) {
      if (FLevel < AV_LOG_WARNING) av::SetFFmpegVerboseLevel(AV_LOG_WARNING);
      av::SetFFmpegErrorSink(std::move(ASink));
    } else {
      av::SetFFmpegErrorSink([](const std::string&) {});
    }
  }
  ~TFFmpegMessages() {
    av::SetFFmpegErrorSink({});
    av::SetFFmpegVerboseLevel(FLevel);
  }
  TFFmpegMessages(const TFFmpegMessages&) = delete;
  TFFmpegMessages& operator=(const TFFmpegMessages&) = delete;

 private:
  int FLevel = AV_LOG_ERROR;
};

bool TAnalyseRun::OpenProject(std::string& AError) {
  if (FOptions.ProjectFile.empty()) {
    FProject = TCRNProject::CreateNew("Analysis " + FInputs.Files.front().stem().string());
    FProjectFile = FProject->ProjectFileName();
    FNewProject = true;
  } else {
    FProjectFile = fs::absolute(FOptions.ProjectFile).lexically_normal();
    std::error_code error;
    const fs::file_status status = fs::status(FProjectFile, error);
    FNewProject = !fs::exists(status);
    if (FNewProject) {
      if (!fs::is_directory(FProjectFile.parent_path(), error)) {
        AError = "cannot create the project " + FProjectFile.string() + ": its folder does not exist";
        return false;
      }
      if (::access(FProjectFile.parent_path().c_str(), W_OK) != 0) {
        AError = "cannot create the project " + FProjectFile.string() + ": its folder is not writable";
        return false;
      }
      std::string name = FProjectFile.stem().string();
      FProject = TCRNProject::CreateNew(name);
    } else {
      const std::string problem = ProjectFileProblem(FProjectFile);
      if (!problem.empty()) {
        AError = "cannot open the project " + FProjectFile.string() + ": " + problem;
        return false;
      }
      // Also for root, whom access() lets write anything: a save never
      // replaces a file marked read-only.
      if (FileMarkedReadOnly(FProjectFile)) {
        AError = "cannot open the project " + FProjectFile.string() + ": " +
                 ProjectHeldText(FProjectFile, TProjectReadOnly::FileMarkedReadOnly, std::string());
        return false;
      }
      if (::access(FProjectFile.c_str(), R_OK | W_OK) != 0 || ::access(FProjectFile.parent_path().c_str(), W_OK) != 0) {
        AError = "cannot open the project " + FProjectFile.string() +
                 ": it is read-only here (the command saves into it as files finish)";
        return false;
      }
      try {
        FProject = TCRNProject::LoadFromFile(FProjectFile);
      } catch (const std::exception& e) {
        AError = "cannot open the project " + FProjectFile.string() + ": " + e.what();
        return false;
      }
      if (FProject->ReadOnly() || !FProject->HoldsProjectFileLock()) {
        const TProjectReadOnly reason =
            FProject->ReadOnly() ? FProject->ReadOnlyReason() : TProjectReadOnly::OpenElsewhere;
        const std::string why = reason == TProjectReadOnly::NoLock ? FProject->ReadOnlyWhy() : std::string();
        FProject.reset();
        AError = "cannot open the project " + FProjectFile.string() + ": " +
                 (why.empty() ? ProjectHeldText(FProjectFile, reason, std::string()) : why);
        return false;
      }
      for (const TCRNDamagedPart& part : DamagedPartsOf(*FProject)) NameDamagedPart(part.Notice);
      for (const std::string& notice : SetAsideDamagedResults(*FProject)) NameDamagedPart(notice);
    }
  }
  // What a project opened or made in the window keeps: the application's
  // defaults for a new one, the window's tracking values and model rule.
  TCRNProjectSettings& settings = FProject->Settings();
  if (FNewProject && AppSettings) CopyApplicationDefaults(*AppSettings, settings);
  TCRNProjectWindowValues values;
  values.AITrackTravelPercent = settings.AITrackTravelPercent;
  values.AITrackObjectTravelPercent = settings.AITrackObjectTravelPercent;
  if (AppSettings) values.ApplicationModelPath = AppSettings->AIModelPath;
  if (::ApplyProjectDefaults(settings, values)) FProject->MarkResultsStaleForSettingsChange(nullptr);
  return true;
}

bool TAnalyseRun::ChooseDetector(std::string& AError) {
  TCRNProjectSettings& settings = FProject->Settings();
  if (FOptions.MotionOnly) {
    FMotionOnly = true;
    return true;
  }
  fs::path model;
  if (!FOptions.ModelFile.empty()) {
    model = fs::absolute(FOptions.ModelFile).lexically_normal();
    std::error_code error;
    if (!fs::is_regular_file(model, error)) {
      AError = "detector model not found: " + model.string();
      return false;
    }
  } else {
    model = EffectiveModelPath(settings);
    std::error_code error;
    if (model.empty() || !fs::is_regular_file(model, error)) {
      Note("No detector model was found" + (model.empty() ? std::string() : " (" + model.string() + ")") +
           "; finding motion only. Name one with --model=FILE.");
      FMotionOnly = true;
      return true;
    }
  }
  if (settings.AIEnabled) {
    std::unique_ptr<TAiObjectDetector> detector = CreateOnnxObjectDetector();
    TAiDetectorSettings detectorSettings;
    detectorSettings.InferenceThreads = 1;
    detector->Configure(detectorSettings);
    if (!detector->Load(model, false)) {
      AError = "the detector model does not load: " + model.string() + ": " +
               (detector->LastError().empty() ? std::string("unknown error") : detector->LastError());
      return false;
    }
  }
  if (!FOptions.ModelFile.empty() && settings.AIModelPath != model.string()) {
    // As choosing the model in Options does: the project keeps it, and
    // results recognised with another model are stale.
    settings.AIModelPath = model.string();
  }
  return true;
}

void TAnalyseRun::NameDamagedPart(const std::string& ANotice) {
  Error(ANotice);
  FDamagedParts.push_back(ANotice);
}

void TAnalyseRun::WriteProject(const std::vector<std::string>& ALeaveBehind) {
  if (ALeaveBehind.empty() && FProject->ProjectFileName() == FProjectFile) return FProject->Save();
  if (ALeaveBehind.empty() || FProject->SavesToIndexFile()) return FProject->SaveAs(FProjectFile);
  std::shared_ptr<TCRNProjectArchiveSave> save = FProject->BeginArchiveSave(FProjectFile, ALeaveBehind);
  save->Run();
  FProject->FinishArchiveSave(*save);
}

void TAnalyseRun::SaveProject() {
  FDirty = false;
  // A file that already holds everything is left alone: a run over footage
  // that is all analysed writes nothing, and its project keeps its bytes.
  // (It counts as a save for the cadence: the interval starts again.) A
  // file holding a damaged part is written, without the part, all the same.
  if (FSaveError.empty() && FDamagedParts.empty() && !FProject->HasUnsavedChanges()) {
    FSavedOnce = true;
    FFinishedInFile = FinishedCount();
    FCadence.Saved(CommandClockMs());
    return;
  }
  const int64_t started = CommandClockMs();
  struct TNoteSave {
    TSaveCadence& Cadence;
    int64_t Started;
    ~TNoteSave() { Cadence.Saved(Started); }
  } noteSave{FCadence, started};
  try {
    std::vector<std::string> leaveBehind;
    for (;;) {
      try {
        WriteProject(leaveBehind);
        break;
      } catch (const EEntriesNotCarried& e) {
        // Parts the project file holds damaged are never written back as
        // sound: named, and the project saved without them. A video whose
        // result it was reads as not analysed (or as its motion result),
        // so the analysis that follows takes it again.
        const size_t before = leaveBehind.size();
        for (const auto& [name, cause] : e.Entries()) {
          if (std::find(leaveBehind.begin(), leaveBehind.end(), name) != leaveBehind.end()) continue;
          leaveBehind.push_back(name);
          NameDamagedPart(DamagedResultNotice(*FProject, name, e.HeldIn(), cause));
        }
        if (leaveBehind.size() == before) throw;
        FProject->ForgetEntriesLeftOut(leaveBehind);
      }
    }
    FSaveError.clear();
    FSaveRefusal = TProjectReadOnly::No;
    FSavedOnce = true;
    FWroteOnce = true;
    FFinishedInFile = FinishedCount();
  } catch (const EProjectReadOnly& e) {
    FSaveRefusal = e.Reason();
    const std::string text =
        "the project " + FProjectFile.string() + " could not be saved: " +
        (e.Reason() == TProjectReadOnly::NoLock ? e.Why() : ProjectHeldText(FProjectFile, e.Reason(), std::string()));
    if (FSaveError != text) Error(text);
    FSaveError = text;
    FDirty = true;
  } catch (const std::exception& e) {
    // The file keeps its last saved version; the next save tries again.
    const std::string text = "the project " + FProjectFile.string() + " could not be saved: " + e.what();
    if (FSaveError != text) Error(text);
    FSaveError = text;
    FDirty = true;
  }
}

int TAnalyseRun::ListInputs() {
  for (const fs::path& file : FInputs.Files) {
    // One path a line: a name holding a line break cannot be listed.
    if (file.string().find('\n') != std::string::npos)
      return Refuse("cannot list a path holding a line break: " + file.string());
  }
  for (const fs::path& file : FInputs.Files) std::printf("%s\n", file.c_str());
  return FInputs.Problems.empty() ? kAnalyseOk : kAnalyseSomeFailed;
}

void TAnalyseRun::MarkShardEnded() {
  if (!FProject || FProject->Shard().Empty()) return;
  TCRNShardRecord record = FProject->Shard();
  record.Ended = true;
  FProject->SetShard(record);
  FDirty = true;
}

void TAnalyseRun::AddInputs() {
  TCRNProject& project = *FProject;
  std::vector<TCRNProjectFile*> needMetadata;
  std::vector<TCRNProjectFile*> entries;  // FFiles' entries; an entry outlives a change of its id
  // The project's entries by source name, gathered once: a walk of the
  // list for each input would cost each file more the larger the project.
  std::unordered_map<std::string, TCRNProjectFile*> byName;
  for (const auto& entry : project.Files()) byName.emplace(NormalizePath(entry->SourceFileName), entry.get());
  std::vector<FileStamp> listed;  // each input as the run first saw it
  listed.reserve(FInputs.Files.size());
  for (const fs::path& path : FInputs.Files) {
    listed.push_back(ReadFileStamp(path));
    const auto known = byName.find(NormalizePath(path.string()));
    entries.push_back(known == byName.end() ? nullptr : known->second);
  }
  // Footage that moved: a new path holding the bytes of an entry whose
  // source is gone takes that entry, with its id and results.
  std::vector<size_t> unknown;
  std::vector<std::string> unknownNames;
  std::vector<FileStamp> unknownStamps;
  for (size_t i = 0; i < entries.size(); ++i)
    if (!entries[i]) {
      unknown.push_back(i);
      unknownNames.push_back(FInputs.Files[i].string());
      unknownStamps.push_back(listed[i]);
    }
  if (!unknown.empty()) {
    const std::vector<TCRNMovedMatch> moved = MatchMovedSources(
        project, unknownNames, unknownStamps, UsableProcessorCores().Logical, &gStopRequested);
    for (size_t k = 0; k < unknown.size(); ++k) {
      TCRNProjectFile* file = moved[k].File;
      if (!file) continue;
      const std::string was = NormalizePath(file->SourceFileName);
      // An entry from before identities were kept takes the one read here.
      if (!TakeFoundSource(project, *file, unknownNames[k], moved[k].Stamp, moved[k].Identity)) continue;
      byName.erase(was);
      byName.emplace(NormalizePath(unknownNames[k]), file);
      entries[unknown[k]] = file;
    }
  }
  for (size_t i = 0; i < FInputs.Files.size(); ++i) {
    const fs::path& path = FInputs.Files[i];
    TFileRun run;
    run.Path = path;
    const std::string name = NormalizePath(path.string());
    TCRNProjectFile* file = entries[i];
    if (!file) {
      const auto known = byName.find(name);  // the same file given twice
      file = known == byName.end() ? nullptr : known->second;
    }
    if (!file) {
      const TCRNAddVideoResult added = project.AddVideo(path.string(), false);
      file = added.File;
      if (file) byName.emplace(name, file);
      if (file && added.Outcome == TCRNAddVideoOutcome::avAdded) needMetadata.push_back(file);
      if (!file) run.FailureReason = added.Message.empty() ? "the file could not be added" : added.Message;
    }
    entries[i] = file;
    FFiles.push_back(std::move(run));
  }
  // The metadata (duration, size, fingerprint and camera check) of the new
  // files, read side by side and applied in the list's order.
  std::vector<std::string> sources;
  for (const TCRNProjectFile* file : needMetadata) sources.push_back(file->SourceFileName);
  BuildVideoFingerprints(sources, UsableProcessorCores().Logical, &gStopRequested,
                         [&](size_t AFirst, const std::vector<TCRNFingerprintRead>& AReads) {
                           for (size_t i = 0; i < AReads.size(); ++i)
                             if (AReads[i].Read)
                               project.ApplyVideoMetadata(needMetadata[AFirst + i], AReads[i].Fingerprint,
                                                          AReads[i].Message, AReads[i].Ok);
                         });
  project.RefreshSourceAvailability();
  // A file changed since the project saw it takes a new id here: the run
  // follows each file by the id it has from now on. One whose bytes are the
  // same keeps its id and results; one that moved on since it was listed is
  // still being written.
  TCRNSourceCheck check;
  check.Threads = UsableProcessorCores().Logical;
  check.Stop = &gStopRequested;
  for (size_t i = 0; i < FFiles.size(); ++i)
    if (entries[i] && listed[i].exists) check.Listed.emplace_back(entries[i], listed[i]);
  project.MarkChangedSourceFilesStale(&check);
  for (size_t i = 0; i < FFiles.size(); ++i) {
    if (entries[i] && std::find(check.Writing.begin(), check.Writing.end(), entries[i]) != check.Writing.end())
      FFiles[i].Writing = true;
    if (entries[i]) FFiles[i].FileId = entries[i]->FileId;
    if (FFiles[i].FileId.empty()) continue;
    FFileIndex[FFiles[i].FileId] = i;
    if (const TCRNProjectFile* file = project.FindFileById(FFiles[i].FileId))
      FFiles[i].DurationSeconds = static_cast<double>(file->DurationMs) / 1000.0;
  }
}

int32_t TAnalyseRun::FinishedCount() const {
  int32_t finished = 0;
  if (!FProject) return 0;
  for (const TFileRun& run : FFiles) {
    const TCRNProjectFile* file = run.FileId.empty() ? nullptr : FProject->FindFileById(run.FileId);
    if (file && run.Queued && IsSuccessStatus(file->Status)) ++finished;
  }
  return finished;
}

int32_t TAnalyseRun::WritingCount() const {
  int32_t writing = 0;
  for (const TFileRun& run : FFiles)
    if (run.Writing) ++writing;
  return writing;
}

int32_t TAnalyseRun::ReusedCount() const {
  int32_t reused = 0;
  if (!FProject) return 0;
  for (const TFileRun& run : FFiles) {
    const TCRNProjectFile* file = run.FileId.empty() ? nullptr : FProject->FindFileById(run.FileId);
    if (file && run.Queued && run.HasResult && !run.Worked && IsSuccessStatus(file->Status)) ++reused;
  }
  return reused;
}

std::string TAnalyseRun::ProjectStateText() const {
  const int32_t all = static_cast<int32_t>(FFiles.size());
  if (FSaveError.empty())
    return (FWroteOnce ? "project saved: " : "project already up to date: ") + FProjectFile.string();
  // The file keeps its last saved version.
  if (!FSavedOnce) return "the project was not saved; " + FProjectFile.string() + " is as it was before this run";
  return Format("the last save failed; %s holds its last saved version, with %d of %d files finished",
                FProjectFile.string(), FFinishedInFile, all);
}

TFileRun* TAnalyseRun::RunOf(const std::string& AFileId) {
  const auto found = FFileIndex.find(AFileId);
  return found == FFileIndex.end() ? nullptr : &FFiles[found->second];
}

void TAnalyseRun::ShowProgress(bool AForce) {
  TAnalyseProgressFigures figures;
  figures.FilesDone = FFilesEnded;
  figures.FilesAll = static_cast<int32_t>(FFiles.size());
  figures.CurrentFile = FCurrentName;
  figures.Percent = FTotalPercent;
  double running = 0;
  for (const TFileRun& run : FFiles) {
    if (run.Ended || !run.Worked) continue;
    const double share = FMotionOnly ? run.Percent / 100.0
                                     : (run.Stage == pasMotionDetection ? run.Percent / 200.0 : 0.5 + run.Percent / 200.0);
    running += run.DurationSeconds * share;
  }
  figures.MediaSecondsDone = FMediaSecondsDone + running;
  figures.MediaSecondsAll = FMediaSecondsAll;
  figures.WallSeconds = static_cast<double>(SteadyMs() - FStartMs) / 1000.0;
  FPrinter.Update(figures, AForce);
}

void TAnalyseRun::OnStatus(const std::string& AFileId, const std::string& ASource, TCRNProjectFileStatus AStatus,
                           int32_t AProgress, const std::string& AError) {
  FRecords.RecordStatus(AFileId, ASource, AStatus, AProgress, AError);
  TFileRun* run = RunOf(AFileId);
  if (!run) return;
  if (IsRunningStatus(AStatus)) {
    run->Worked = true;
    run->Percent = 0;
    run->Stage = AStatus == pfsAiRunning ? pasAiDetection : pasMotionDetection;
    FCurrentName = run->Path.filename().string();
  }
  if (IsEndStatus(AStatus, FMotionOnly)) FileEnded(*run, AStatus, AError);
}

void TAnalyseRun::OnProgress(const std::string& AFileId, TCRNProjectAnalyzerStage AStage, int32_t AFileProgress,
                             int32_t ATotalProgress) {
  FRecords.RecordProgress(AFileId, std::string(), AFileProgress);
  FTotalPercent = std::clamp(ATotalProgress, 0, 100);
  if (TFileRun* run = RunOf(AFileId)) {
    run->Stage = AStage;
    run->Percent = std::clamp(AFileProgress, 0, 100);
    FCurrentName = run->Path.filename().string();
  }
  ShowProgress(false);
}

void TAnalyseRun::OnResult(const std::string& AFileId, const std::string& ASource, const fs::path& AJsonFileName,
                           const TQZMotionAnalysisResult& AResult, TCRNProjectFileStatus AStatus,
                           const std::string& AError) {
  TCRNProjectFile* file = FRecords.FindFile(AFileId, ASource);
  if (file) FRecords.RecordResult(*file, AJsonFileName, AResult, AStatus, AError);
  TFileRun* run = RunOf(AFileId);
  if (!run) {
    SaveIfDue();
    return;
  }
  // The events' stream times are given in milliseconds here; the report
  // reads each stream's time base when it is written, off this thread.
  TakeReportResult(run->Report, AResult, TStreamTimeBase());
  // Without a report a file keeps its counts only, not its events.
  if (FOptions.ReportFile.empty()) run->Report.Events = {};
  run->HasResult = true;
  if (IsEndStatus(AStatus, FMotionOnly))
    FileEnded(*run, AStatus, AError);
  else
    SaveIfDue();  // the motion result is kept while recognition runs
}

void TAnalyseRun::FileEnded(TFileRun& ARun, TCRNProjectFileStatus AStatus, const std::string& AError) {
  SaveIfDue();
  if (ARun.Ended) return;
  ARun.Ended = true;
  ++FFilesEnded;
  if (ARun.Worked) {
    FMediaSecondsDone += ARun.DurationSeconds;
  } else {
    // A reuse takes no time: it counts neither towards the speed nor the time left.
    FMediaSecondsAll = std::max(0.0, FMediaSecondsAll - ARun.DurationSeconds);
  }
  const std::string place = Format("[%d/%d]", FFilesEnded, static_cast<int32_t>(FFiles.size()));
  const std::string word = ProjectFileStatusToText(AStatus);
  if (ARun.Worked && SourceMovedOnDuringWork(ARun)) {
    FPrinter.FileEnded(Format("%s %s: %s", place, ARun.Path.string(), kStillBeingWrittenText), false);
  } else if (IsSuccessStatus(AStatus)) {
    std::string line = Format("%s %s %s: %d motion events, %d kept", place, word, ARun.Path.string(),
                              ARun.Report.MotionEvents, ARun.Report.KeptEvents);
    if (!ARun.Worked) line += " (saved result reused)";
    FPrinter.FileEnded(line, false);
  } else if (!(AStatus == pfsCanceled && gStopRequested.load())) {
    FPrinter.FileEnded(Format("%s: failed: %s: %s", kProgramName, ARun.Path.string(),
                              AError.empty() ? word : AError),
                       true);
  }
  ShowProgress(true);
}

bool TAnalyseRun::SourceMovedOnDuringWork(TFileRun& ARun) {
  TCRNProjectFile* file = FProject ? FProject->FindFileById(ARun.FileId) : nullptr;
  // The entry's stamp is the one the analysis started from; a file that
  // moved on since was read in part. Its result is not kept as done, and the
  // next run looks at the file again. The window decides the same way.
  if (!file || !FRecords.RecordSourceMovedOn(*file)) return false;
  ARun.Writing = true;
  return true;
}

std::vector<TAnalyseReportFile> TAnalyseRun::BuildReport() {
  // The stream time bases of the files with events, read side by side.
  std::vector<TFileRun*> timed;
  for (TFileRun& run : FFiles)
    if (!run.Report.Events.empty() && !run.TimeBaseApplied) timed.push_back(&run);
  std::atomic<size_t> next{0};
  std::vector<std::thread> readers;
  const size_t threads = std::min<size_t>(timed.size(), static_cast<size_t>(std::max(1, UsableProcessorCores().Logical)));
  for (size_t t = 0; t < threads; ++t)
    readers.emplace_back([&] {
      for (size_t i = next.fetch_add(1); i < timed.size(); i = next.fetch_add(1)) {
        ApplyReportTimeBase(timed[i]->Report, ReadVideoStreamFacts(timed[i]->Path).TimeBase);
        timed[i]->TimeBaseApplied = true;
      }
    });
  for (std::thread& reader : readers) reader.join();
  std::vector<TAnalyseReportFile> files;
  for (TFileRun& run : FFiles) {
    TAnalyseReportFile entry = run.Report;
    entry.Path = run.Path.string();
    entry.Reused = false;
    const TCRNProjectFile* file = FProject && !run.FileId.empty() ? FProject->FindFileById(run.FileId) : nullptr;
    if (run.Writing) {
      entry.Status = kStillBeingWrittenStatus;
      entry.Error = kStillBeingWrittenText;
      entry.Events.clear();
    } else if (!file) {
      entry.Status = ProjectFileStatusToText(pfsError);
      entry.Error = run.FailureReason;
    } else {
      entry.Status = ProjectFileStatusToText(file->Status);
      entry.Error = IsSuccessStatus(file->Status) ? std::string() : file->LastError;
      entry.Reused = run.HasResult && !run.Worked && IsSuccessStatus(file->Status);
      entry.DurationSeconds = static_cast<double>(file->DurationMs) / 1000.0;
      if (!IsSuccessStatus(file->Status) && !run.HasResult) entry.Events.clear();
    }
    files.push_back(std::move(entry));
  }
  return files;
}

bool TAnalyseRun::WriteReport() {
  if (FOptions.ReportFile.empty()) return true;
  try {
    WriteAnalyseReport(fs::absolute(FOptions.ReportFile), BuildReport());
    return true;
  } catch (const std::exception& e) {
    Error("the report could not be written: " + std::string(e.what()));
    return false;
  }
}

int TAnalyseRun::Run() {
  const TFFmpegMessages ffmpegMessages(FOptions.FFmpegLog, [this](const std::string& ALine) { TakeFFmpegLine(ALine); });
  std::string error;
  if (!(FOptions.FilesFrom.empty() ? CollectAnalyseInputs(FOptions.Inputs, FInputs, error)
                                    : ReadAnalyseFileList(FOptions.FilesFrom, FInputs, error)))
    return Refuse(error);
  for (const std::string& problem : FInputs.Problems) Error("cannot read the folder " + problem);
  for (const std::string& link : FInputs.BrokenLinks) Error("skipped a broken link: " + link);
  if (FOptions.ListFiles) return ListInputs();
  if (FInputs.Files.empty()) {
    Note("No video files were found.");
    WriteReport();
    return FInputs.Problems.empty() ? kAnalyseOk : kAnalyseSomeFailed;
  }
  // A shard of a split analysis: its share of the sorted files, into a
  // project of its own that records the whole analysis's inputs, so the
  // merge can tell shards of other footage.
  TAnalyseShard shard = FOptions.Shard;
  if (!shard.Given() && !ShardFromSlurmEnvironment(std::getenv("SLURM_ARRAY_TASK_ID"),
                                                   std::getenv("SLURM_ARRAY_TASK_COUNT"), shard, error))
    return Refuse(error);
  TCRNShardRecord shardRecord;
  if (shard.Given()) {
    if (FOptions.ProjectFile.empty())
      return Refuse("a shard needs --project=FILE.crnproj: its project is FILE.shard-K-of-N.crnproj beside it");
    // A fixed list is known by its files; folders by their paths.
    if (!FOptions.FilesFrom.empty()) shardRecord.FilesDigest = FileListDigest(FInputs.Files);
    for (const fs::path& input : FOptions.Inputs) {
      std::error_code ec;
      const fs::path canonical = fs::weakly_canonical(fs::absolute(input), ec);
      shardRecord.Inputs.push_back((ec ? fs::absolute(input).lexically_normal() : canonical).string());
    }
    std::sort(shardRecord.Inputs.begin(), shardRecord.Inputs.end());
    shardRecord.Inputs.erase(std::unique(shardRecord.Inputs.begin(), shardRecord.Inputs.end()), shardRecord.Inputs.end());
    shardRecord.ShardIndex = shard.Index;
    shardRecord.ShardCount = shard.Count;
    const size_t all = FInputs.Files.size();
    FInputs.Files = FilesOfShard(FInputs.Files, shard);
    FOptions.ProjectFile = ShardProjectFileName(FOptions.ProjectFile, shard.Index, shard.Count);
    Note(Format("Shard %d of %d: %d of the %d files, into %s", shard.Index, shard.Count,
                static_cast<int32_t>(FInputs.Files.size()), static_cast<int32_t>(all), FOptions.ProjectFile.string()));
  }
  if (!OpenProject(error)) return Refuse(error);
  if (shard.Given()) FProject->SetShard(shardRecord);
  if (FInputs.Files.empty()) {
    // A shard that holds none of the files still writes its project, so the
    // merge finds every shard of the analysis.
    MarkShardEnded();
    SaveProject();
    if (!FSaveError.empty()) return kAnalyseRefused;
    WriteReport();
    return kAnalyseOk;
  }
  if (!ChooseDetector(error)) return Refuse(error);

  const TStopSignals signals;
  AddInputs();
  if (shard.Given()) {
    // The shard's files that are not even in its project, so the merge can
    // tell them from files no shard took.
    for (const TFileRun& run : FFiles)
      if (run.FileId.empty()) shardRecord.NotAdded.emplace_back(run.Path.string(), run.FailureReason);
    FProject->SetShard(shardRecord);
  }
  // The first save makes a new project's file, and claims it: another
  // command or window holding it refuses it here, before any work. An
  // opened project is held already; a failed save there leaves the file as
  // it was, and the work goes on.
  SaveProject();
  if (FNewProject) {
    if (!FSaveError.empty()) {
      FProject.reset();
      return kAnalyseRefused;
    }
    Note("Project created: " + FProjectFile.string());
  }

  RunLoopDispatcher dispatcher;
  TCRNProjectAnalyzer analyzer(dispatcher);
  if (AppSettings) {
    analyzer.SetUseDirectML(AppSettings->UseDirectML);
    analyzer.SetDirectMLAdapterKey(AppSettings->AIGpuAdapterKey);
    analyzer.SetAIWorkerCount(AppSettings->AIGpuWorkers);
  }
  std::vector<std::string> queued;
  for (TFileRun& run : FFiles) {
    TCRNProjectFile* file = run.FileId.empty() ? nullptr : FProject->FindFileById(run.FileId);
    if (run.Writing) continue;
    if (!file || !file->SourceAvailable) {
      if (run.FailureReason.empty()) run.FailureReason = "the file is not available";
      continue;
    }
    const int32_t before = analyzer.Count();
    analyzer.AddProjectFile(FProject.get(), file);
    if (analyzer.Count() > before) {
      run.Queued = true;
      queued.push_back(run.FileId);
      FMediaSecondsAll += run.DurationSeconds;
    }
  }
  for (TFileRun& run : FFiles) {
    if (run.Queued) continue;
    run.Ended = true;
    ++FFilesEnded;
    if (run.Writing) {
      FPrinter.FileEnded(Format("[%d/%d] %s: %s", FFilesEnded, static_cast<int32_t>(FFiles.size()), run.Path.string(),
                                kStillBeingWrittenText),
                         false);
      continue;
    }
    FPrinter.FileEnded(Format("%s: failed: %s: %s", kProgramName, run.Path.string(), run.FailureReason), true);
  }
  analyzer.SetReviewMotionBeforeAI(FMotionOnly);
  analyzer.SetReuseRecognition(true);
  const int32_t cores = AnalysisProcessors();
  analyzer.ShareProcessors(FOptions.Jobs > 0 ? FOptions.Jobs : cores, cores);

  analyzer.SetOnStatus([this](TCRNProjectAnalyzer*, const std::string& AFileId, const std::string& ASource,
                              TCRNProjectFileStatus AStatus, int32_t AProgress, const std::string& AError) {
    OnStatus(AFileId, ASource, AStatus, AProgress, AError);
  });
  analyzer.SetOnProgress([this](TCRNProjectAnalyzer*, const std::string& AFileId, const std::string&,
                                TCRNProjectAnalyzerStage AStage, int32_t AFileProgress, int32_t ATotalProgress,
                                const std::string&) { OnProgress(AFileId, AStage, AFileProgress, ATotalProgress); });
  analyzer.SetOnResult([this](TCRNProjectAnalyzer*, const std::string& AFileId, const std::string& ASource,
                              const fs::path& AJsonFileName, const TQZMotionAnalysisResult& AResult,
                              TCRNProjectFileStatus AStatus, const std::string& AError) {
    OnResult(AFileId, ASource, AJsonFileName, AResult, AStatus, AError);
  });

  FRecords.MarkQueued(queued);
  SaveIfDue();
  FStartMs = SteadyMs();
  std::atomic<bool> finished{false};
  std::string runError;
  // The workspace stays while the queue writes into it, whatever happens here.
  const std::shared_ptr<const TCRNProjectWorkspace> lease = FProject->WorkspaceLease();
  std::thread worker([&] {
    try {
      analyzer.Run();
    } catch (const std::exception& e) {
      runError = e.what();
    } catch (...) {
      runError = "unknown error";
    }
    finished.store(true);
    dispatcher.Queue([] {});  // wakes the loop at once
  });
  bool canceled = false;
  try {
    while (!finished.load()) {
      dispatcher.RunUntil([&] { return finished.load() || (gStopRequested.load() && !canceled); },
                          std::chrono::milliseconds(200));
      if (gStopRequested.load() && !canceled) {
        canceled = true;
        analyzer.Cancel();
      }
      SaveIfDue();
      DrainFFmpegLines();
      ShowProgress(false);
    }
  } catch (...) {
    // A fault here ends the run: what ended before it is saved first.
    analyzer.Cancel();
    dispatcher.Shutdown();
    worker.join();
    FRecords.FinishQueue(queued, "the analysis stopped");
    SaveProject();
    throw;
  }
  worker.join();
  dispatcher.ProcessPending();
  DrainFFmpegLines();

  FRecords.FinishQueue(queued, runError);
  // The pictures the window's list shows, so the project opens with them;
  // a stop asked for before or while they are made ends them too.
  if (!gStopRequested.load()) MakeMissingThumbnails(*FProject, queued, cores, &gStopRequested);
  // Every file ended, well or not: the shard says so with this last save.
  if (!gStopRequested.load() && runError.empty()) MarkShardEnded();
  SaveProject();
  FPrinter.Finish();
  if (!runError.empty()) Error("the analysis stopped: " + runError);

  // The export only after a run that was not stopped; a stop during it
  // cancels it.
  bool exportOk = true;
  if (!FOptions.ExportFile.empty() && !gStopRequested.load()) {
    std::vector<TAnalyseExportFile> exportFiles;
    for (const TFileRun& run : FFiles) {
      if (!run.Queued) continue;
      const TCRNProjectFile* file = FProject->FindFileById(run.FileId);
      exportFiles.push_back({run.FileId, run.Path.string(), file && IsSuccessStatus(file->Status),
                             run.Report.KeptEvents});
    }
    const TAnalyseExportSummary summary =
        ExportAnalysedEvents(*FProject, exportFiles, fs::absolute(FOptions.ExportFile), gStopRequested);
    for (const std::string& note : summary.Notes) Note(note);
    switch (summary.Outcome) {
      case TAnalyseExportOutcome::Written:
      case TAnalyseExportOutcome::NothingToWrite:
        Note(summary.Message);
        break;
      case TAnalyseExportOutcome::Stopped:
        break;  // the stop's own line says it
      case TAnalyseExportOutcome::Refused:
      case TAnalyseExportOutcome::Failed:
        Error(summary.Message);
        exportOk = false;
        break;
    }
  }
  DrainFFmpegLines();

  const bool reportOk = WriteReport();
  const int32_t all = static_cast<int32_t>(FFiles.size());
  const int32_t finishedFiles = FinishedCount();
  if (gStopRequested.load()) {
    Error(Format("stopped; %d of %d files finished; %s", finishedFiles, all, ProjectStateText()) +
          (FOptions.ExportFile.empty() ? std::string() : "; nothing exported"));
    return kAnalyseStopped;
  }
  // A file still being written is no failure: a later run takes it.
  const int32_t writing = WritingCount();
  const int32_t failed = all - finishedFiles - writing;
  const std::string left = writing > 0 ? Format(", %d still being written", writing) : std::string();
  // Files whose saved result was reused were not analysed again: said so.
  const int32_t reused = ReusedCount();
  const std::string done =
      reused == 0 ? Format("%d %s analysed", all - writing, all - writing == 1 ? "file" : "files")
                  : Format("%d %s finished (%d analysed, %d saved results reused)", all - writing,
                           all - writing == 1 ? "file" : "files", all - writing - reused, reused);
  if (failed > 0)
    Error(Format("%d of %d files failed%s; %s", failed, all, left, ProjectStateText()));
  else if (!FSaveError.empty())
    Error(Format("%s%s; %s", done, left, ProjectStateText()));
  else
    Note(Format("%s%s; %s", done, left, ProjectStateText()));
  if (failed > 0 || !FInputs.Problems.empty() || !FSaveError.empty() || !reportOk || !exportOk ||
      !FDamagedParts.empty())
    return kAnalyseSomeFailed;
  return kAnalyseOk;
}

// "--analyse" (or "--analyze") before any "--".
bool HasAnalyseSwitch(const std::vector<std::string>& AArguments) {
  for (const std::string& argument : AArguments) {
    if (argument == "--") return false;
    if (argument == "--analyse" || argument == "--analyze") return true;
  }
  return false;
}

}  // namespace

bool TryRunCommandLine(const std::vector<std::string>& AArguments, int32_t& AExitCode, bool AAnalyseImplied) {
  switch (CommandRequestOf(AArguments, AAnalyseImplied)) {
    case TCommandRequest::None:
      return false;
    case TCommandRequest::Help:
      // "--merge --help" asks about the merge alone.
      if (IsMergeRequest(AArguments) && !HasAnalyseSwitch(AArguments))
        std::fputs(MergeHelpText().c_str(), stdout);
      else {
        // Corvanel's own --help names the window first; help asked beside
        // --analyse, or of corvanel-analyse, is the command's alone.
        const bool window = !AAnalyseImplied && !HasAnalyseSwitch(AArguments);
        const std::string text =
            (window ? WindowProgramHelpText() : std::string()) + AnalyseHelpText() + "\n" + MergeHelpText();
        std::fputs(text.c_str(), stdout);
      }
      AExitCode = kAnalyseOk;
      return true;
    case TCommandRequest::Version:
      std::printf("%s\n", VersionText().c_str());
      AExitCode = kAnalyseOk;
      return true;
    case TCommandRequest::Merge:
      AExitCode = RunMergeCommand(AArguments);
      std::fflush(stdout);
      std::fflush(stderr);
      return true;
    case TCommandRequest::Analyse:
      break;
  }
  TAnalyseOptions options;
  std::string error;
  if (!ParseAnalyseOptions(AArguments, options, error)) {
    std::fprintf(stderr, "%s: %s\nTry 'Corvanel --help' for the options.\n", kProgramName, error.c_str());
    AExitCode = kAnalyseRefused;
    return true;
  }
  TAnalyseRun run(options);
  AExitCode = run.Run();
  std::fflush(stdout);
  std::fflush(stderr);
  return true;
}

}  // namespace crn
