#include "project/CRNFileResultRead.h"

#include "motion/CRNMotionEventFilter.h"
#include "motion/QZMotionResultFile.h"
#include "motion/QZMotionResultReader.h"
#include "platform/ConvertError.h"
#include "platform/TextCase.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/storage/ProjectStorage.h"

namespace fs = std::filesystem;

namespace {

bool IsRegularFile(const fs::path& APath) { return crn::WorkspaceFileExists(APath); }

struct ReadStopped {};

// One pass over the file's bytes wherever they lie. The empty value once
// AStop is seen set: the rest is then not read for nobody.
template <typename TRead, typename TFromSource>
TRead ReadOnce(const fs::path& APath, const std::atomic<bool>* AStop, const TFromSource& AFromSource) {
  TRead read{};
  try {
    crn::ReadWorkspaceFile(
        APath, kMaxResultFileBytes,
        [&](crn::json::ByteSource& ABytes) {
          read = AFromSource(ABytes);
          if (!read) throw ReadStopped();
        },
        AStop);
    return read;
  } catch (const ReadStopped&) {
    return TRead{};
  } catch (const crn::EStopped&) {
    return TRead{};
  }
}

std::unique_ptr<TQZMotionAnalysisResult> Load(const fs::path& APath, const std::atomic<bool>* AStop) {
  return LoadWorkspaceResult(APath, AStop);
}

bool Stopped(const std::atomic<bool>* AStop) { return AStop && AStop->load(); }

// What the motion result states before its lists, read like a whole
// result; nullopt for a head that is no JSON object (the whole read then
// says so) and once AStop is seen set.
std::optional<TQZResultHead> LoadHead(const fs::path& APath, const std::atomic<bool>* AStop) {
  try {
    return ReadOnce<std::optional<TQZResultHead>>(
        APath, AStop, [&](crn::json::ByteSource& ABytes) { return ReadMotionResultHeadSource(ABytes, AStop); });
  } catch (const EConvertError&) {
    return std::nullopt;
  }
}

}  // namespace

std::unique_ptr<TQZMotionAnalysisResult> LoadWorkspaceResult(const fs::path& APath, const std::atomic<bool>* AStop) {
  return ReadOnce<std::unique_ptr<TQZMotionAnalysisResult>>(
      APath, AStop, [&](crn::json::ByteSource& ABytes) { return ReadMotionResultSource(ABytes, AStop); });
}

bool TCRNFileResultRequest::HasResultFile() const { return IsRegularFile(MotionPath) || IsRegularFile(ResultPath); }

TCRNFileResultRequest PrepareFileResultRead(TCRNProject& AProject, TCRNProjectFile& AFile) {
  TCRNFileResultRequest request;
  request.FileId = AFile.FileId;
  request.SourceFileName = AFile.SourceFileName;
  request.SourceChanged = AFile.SourceChanged;
  request.FileDurationMs = AFile.DurationMs;
  request.MotionPath = AProject.ResolveProjectFileName(AFile.MotionResultJsonFileName);
  request.ResultPath = AProject.ResolveProjectFileName(AFile.ResultJsonFileName);
  // Building the context names a missing result file after its default; a
  // read leaves the file as it was.
  const std::string resultName = AFile.ResultJsonFileName;
  request.Context = AProject.BuildScanContextForFile(&AFile);
  AFile.ResultJsonFileName = resultName;
  return request;
}

TCRNFileResultRead ReadFileResult(const TCRNFileResultRequest& ARequest, const std::atomic<bool>* AStop,
                                  const TCRNParsedResultHook& AOnStripFile) {
  TCRNFileResultRead read;
  std::unique_ptr<TQZMotionAnalysisResult> motion, recognized;
  // Paths are case-sensitive here: only the very same path is the same file.
  const bool oneFile = ARequest.ResultPath.lexically_normal() == ARequest.MotionPath.lexically_normal();
  const auto seeStripFile = [&](TQZMotionAnalysisResult& AParsed) {
    if (AOnStripFile && !ARequest.ResultPath.empty() && !Stopped(AStop)) AOnStripFile(ARequest.ResultPath, AParsed);
  };
  // The recognized result shows when it belongs to the motion result: the
  // bulk of the motion result (its samples) is read only when it does not.
  bool belongs = false;
  if (!oneFile && IsRegularFile(ARequest.MotionPath) && IsRegularFile(ARequest.ResultPath)) {
    const std::optional<TQZResultHead> head = LoadHead(ARequest.MotionPath, AStop);
    if (Stopped(AStop)) return read;
    if (head && head->MotionSettingsSignature && head->MotionIntensityThresholdPercent) {
      recognized = Load(ARequest.ResultPath, AStop);
      if (!recognized) return read;
      seeStripFile(*recognized);
      belongs = !recognized->MotionSettingsSignature.empty() &&
                crn::SameText(recognized->MotionSettingsSignature, *head->MotionSettingsSignature);
      if (belongs) read.MotionThreshold = *head->MotionIntensityThresholdPercent;
    }
  }
  if (!belongs && IsRegularFile(ARequest.MotionPath)) {
    motion = Load(ARequest.MotionPath, AStop);
    if (!motion) return read;
    read.MotionThreshold = motion->MotionIntensityThresholdPercent;
    if (oneFile) seeStripFile(*motion);
  }
  if (!recognized && IsRegularFile(ARequest.ResultPath) && !oneFile) {
    recognized = Load(ARequest.ResultPath, AStop);
    if (!recognized) return read;
    seeStripFile(*recognized);
  }

  std::unique_ptr<TQZMotionAnalysisResult> chosen;
  if (recognized && (!motion || (!recognized->MotionSettingsSignature.empty() &&
                                 crn::SameText(recognized->MotionSettingsSignature, motion->MotionSettingsSignature))))
    chosen = std::move(recognized);
  else
    chosen = std::move(motion);
  if (!chosen || Stopped(AStop)) return read;

  UpgradeLegacyMotionResult(ARequest.Context, ARequest.FileId, ARequest.SourceChanged, chosen.get());
  chosen->FileName = ARequest.SourceFileName;
  const TCRNProjectSettings& settings = ARequest.Context.EffectiveSettings;
  if (!chosen->Samples().empty())
    ApplyLowMotionFilter(chosen.get(), settings.MotionFilterPreset, settings.MotionIntensityThresholdPercent);
  read.SourceMatches =
      ResultMatchesSourceFile(chosen.get(), ARequest.SourceFileName, ARequest.FileId, ARequest.SourceChanged);
  read.Recognition = CurrentRecognitionCheck(settings);
  read.Result = std::move(chosen);
  return read;
}
