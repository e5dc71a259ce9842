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

// A result still in the project's archive counts: its read takes it.
bool IsRegularFile(const fs::path& APath) { return crn::WorkspaceFileExists(APath); }

struct ReadStopped {};

std::unique_ptr<TQZMotionAnalysisResult> Load(const fs::path& APath, const std::atomic<bool>* AStop) {
  // A result still in the archive is parsed where it lies, as it is
  // inflated: one pass over its bytes, and no copy on the disk, which only
  // what needs a file makes.
  std::unique_ptr<TQZMotionAnalysisResult> streamed;
  try {
    if (crn::ReadWorkspaceEntry(
            APath,
            [&](crn::EntryStream& AEntry) {
              streamed = ReadMotionResultSource(AEntry, AStop);
              // Stopped: the rest is not inflated for nobody.
              if (!streamed) throw ReadStopped();
            },
            AStop))
      return streamed;
  } catch (const ReadStopped&) {
    return nullptr;
  } catch (const crn::EStopped&) {
    return nullptr;
  }
  return AStop ? LoadMotionAnalysisResultFile(APath, *AStop) : LoadMotionAnalysisResultFile(APath);
}

bool Stopped(const std::atomic<bool>* AStop) { return AStop && AStop->load(); }

// What the motion result states before its lists, read where it lies like
// a whole result; nullopt for a head that is no JSON object (the whole read
// then says so) and once AStop is seen set.
std::optional<TQZResultHead> LoadHead(const fs::path& APath, const std::atomic<bool>* AStop) {
  std::optional<TQZResultHead> head;
  try {
    if (crn::ReadWorkspaceEntry(
            APath,
            [&](crn::EntryStream& AEntry) {
              head = ReadMotionResultHeadSource(AEntry, AStop);
              if (!head) throw ReadStopped();
            },
            AStop))
      return head;
    return ReadMotionResultHeadFile(APath, kMaxResultFileBytes, AStop);
  } catch (const ReadStopped&) {
    return std::nullopt;
  } catch (const crn::EStopped&) {
    return std::nullopt;
  } catch (const EConvertError&) {
    return std::nullopt;
  }
}

}  // namespace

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
  read.Result = std::move(chosen);
  return read;
}
