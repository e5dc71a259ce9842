#pragma once
// Reading the result a project file shows, split so that the reading runs
// off the main thread: PrepareFileResultRead copies on the main thread what
// the read needs of the project and the file; ReadFileResult then touches
// nothing of the project and may run on any thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "motion/QZMotionEvents.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNProjectModel.h"

struct TCRNFileResultRequest {
  std::string FileId;
  std::string SourceFileName;
  bool SourceChanged = false;
  int64_t FileDurationMs = 0;
  std::filesystem::path MotionPath;  // the motion scan's result
  std::filesystem::path ResultPath;  // the recognized result
  // The file's effective settings and names, for the legacy upgrade and the
  // low-motion filter.
  TCRNPerFileScanContext Context;

  // Whether either result file is there to read (a cheap look at the disk).
  bool HasResultFile() const;
};

struct TCRNFileResultRead {
  std::unique_ptr<TQZMotionAnalysisResult> Result;  // null: no result file
  // The threshold the motion scan stored, when its file was read.
  std::optional<int32_t> MotionThreshold;
  // The result belongs to the source file as it is now.
  bool SourceMatches = false;
  // What its recognition signatures are compared with, worked out here (off
  // the main thread: the model may have to be read).
  TCRNRecognitionCheck Recognition;
};

// A result file of the project's workspace, read once wherever its bytes
// lie (crn::ReadWorkspaceFile); nullptr once AStop is seen set. Errors as
// LoadMotionAnalysisResultFile's: a missing or damaged file throws.
std::unique_ptr<TQZMotionAnalysisResult> LoadWorkspaceResult(const std::filesystem::path& AFile,
                                                             const std::atomic<bool>* AStop = nullptr);

TCRNFileResultRequest PrepareFileResultRead(TCRNProject& AProject, TCRNProjectFile& AFile);

// The result the file shows (the recognized result when it belongs to the
// saved motion result, else the motion result), upgraded, named after the
// source and filtered with the file's low-motion settings. Load errors of a
// damaged file pass on; with AStop set meanwhile the read ends early with
// no result.
//
// AOnStripFile, when given, sees the result parsed from ResultPath (the
// file the video list draws the strip from) as it was read, before anything
// changes it; it must leave the result as it found it.
using TCRNParsedResultHook = std::function<void(const std::filesystem::path& AFile, TQZMotionAnalysisResult& AParsed)>;
TCRNFileResultRead ReadFileResult(const TCRNFileResultRequest& ARequest, const std::atomic<bool>* AStop = nullptr,
                                  const TCRNParsedResultHook& AOnStripFile = {});
