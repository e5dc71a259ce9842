/*
 * Decides whether a saved motion or recognition result still fits its video, mask, settings and
 * model by comparing SHA-256 digests of fixed-order texts. The digest is rebuilt from the source's
 * current id and the effective settings, then compared with the one stored in the result. An
 * unsigned result can first be given a weaker legacy signature, once its length, source and mask
 * have been checked. Nothing is cached here, so a file replaced between two calls can change the
 * answer. The remaining functions pick unused result names, mark recognition as done and work out
 * figures and captions for display.
 */
#include "project/CRNAnalysisWorkflow.h"

#include "project/CRNFileResultRead.h"

#include <stdexcept>
#include <system_error>

#include "motion/CRNMotionEventFilter.h"
#include "motion/QZMotionResultFile.h"
#include "platform/Guid.h"
#include "platform/Json.h"
#include "platform/Numbers.h"
#include "platform/Sha256.h"
#include "project/CRNAppSettings.h"
#include "project/CRNModelIdentity.h"
#include "project/CRNProjectAnalyzer.h"
#include "project/CRNProjectIds.h"

namespace fs = std::filesystem;
using namespace crn;

namespace {

// Stays in front of the digest, so MotionSignatureMatches can tell the legacy form from the stored
// text alone. Changing it would orphan the legacy signatures already stored.
constexpr std::string_view kLegacyPrefix = "legacy-md-v1:";

// The spelling is part of the hashed text: another case or word would invalidate the motion
// signatures already stored.
std::string BoolText(bool value) { return value ? "True" : "False"; }

// The general form with at most 15 significant digits and "." always, and
// no ".0" added to whole numbers (5 stays 5).
std::string FloatText(double value) {
  std::string text = json::FormatJsonNumber(value);
  // 5.0 may arrive as "5.0" and leaves as "5", while 12.5 is untouched. The size test keeps a bare
  // ".0" from becoming empty.
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

// A mask that is switched on but has no data counts as no mask, so switching it on alone does not
// invalidate a result.
bool MaskApplies(const TCRNProjectSettings& s) { return s.UseMask && !s.MaskData.empty(); }

// "|" and each recognition value that decides a result, in a fixed order.
std::string RecognitionValuesText(const TCRNProjectSettings& s) {
  // The order and the separators are part of the digest: values 1 and 23 give "|1|23", not the
  // "|12|3" of 12 and 3. The tracker kind goes in as its number, so renumbering that enum would
  // change the signatures.
  std::string text;
  for (int32_t value : {s.AIMaxFramesPerEvent, s.AITrackFrames, s.AITrackTravelPercent, s.AITrackObjectTravelPercent,
                        static_cast<int32_t>(s.AITrackerKind), s.AITrackerHighConfidencePercent,
                        s.AITrackerLowConfidencePercent, s.AITrackerIoUPercent, s.AITrackerMaxLostMilliseconds,
                        s.AITrackerMinHits})
    text += "|" + std::to_string(value);
  return text;
}

// The source's current id, or empty when the source does not exist.
std::string ExistingSourceId(const TCRNPerFileScanContext* context) {
  // An empty id also stands for a null context, so the callers test the id first and may then use
  // the context without a test of their own.
  if (!context || !ReadFileStamp(context->SourceFileName).exists) return {};
  return ComputeProjectFileId(context->SourceFileName);
}

}  // namespace

std::string ComputeMotionSettingsSignature(const TCRNPerFileScanContext* AContext) {
  const std::string fileId = ExistingSourceId(AContext);
  if (fileId.empty()) return {};
  const TCRNProjectSettings& s = AContext->EffectiveSettings;
  std::string text = "MD-v1|" + fileId;
  for (const std::string& part :
       {std::to_string(s.MotionSensitivity), std::to_string(s.GridCols), std::to_string(s.GridRows),
        std::to_string(s.LearnFrames), FloatText(s.AnalysisFPS), std::to_string(s.MinEventDurationMs),
        std::to_string(s.EventMergeGapMs), BoolText(s.UseLogScale), BoolText(s.AutoSensitivity)})
    text += "|" + part;
  // Added only when the mask applies, so editing a mask that is switched off leaves the signature
  // as it was.
  if (MaskApplies(s))
    text += "|" + std::to_string(s.MaskGridCols) + "|" + std::to_string(s.MaskGridRows) + "|" + s.MaskData;
  return Sha256Hex(text);
}

std::string ComputeLegacyMotionSignature(const TCRNPerFileScanContext* AContext) {
  const std::string fileId = ExistingSourceId(AContext);
  if (fileId.empty()) return {};
  const TCRNProjectSettings& s = AContext->EffectiveSettings;
  std::string text = fileId + "|";
  // Only the source id and the mask are covered. A legacy signature therefore still matches after
  // a change of sensitivity or grid, where the "MD-v1" digest would not.
  if (MaskApplies(s)) text += std::to_string(s.MaskGridCols) + "|" + std::to_string(s.MaskGridRows) + "|" + s.MaskData;
  return std::string(kLegacyPrefix) + Sha256Hex(text);
}

std::string ComputeRecognitionSignature(const std::string& AModelIdentity, const TCRNProjectSettings& ASettings) {
  // No separator is needed before the values, as each brings its own "|". An empty identity still
  // gives a digest, so a caller for whom an unknown model matters must test for it first, as
  // CurrentRecognitionCheck does.
  return Sha256Hex("AI-v2|" + AModelIdentity + RecognitionValuesText(ASettings));
}

std::string ComputeLegacyRecognitionSignature(const TCRNProjectSettings& ASettings) {
  const std::string model = EffectiveModelPath(ASettings).string();
  std::string text = "AI-v1|" + model;
  // A missing model leaves only its path in the text, so the digest differs from the one made
  // while the file was there.
  if (!model.empty() && ReadFileStamp(model).exists) text += "|" + ComputeProjectFileId(model);
  return Sha256Hex(text + RecognitionValuesText(ASettings));
}

bool TCRNRecognitionCheck::IsCurrent(std::string_view AStoredSignature) const {
  if (AStoredSignature.empty()) return false;
  // Either form is enough, so a result signed in the older form is accepted without being signed
  // again.
  return (!Current.empty() && crn::SameText(AStoredSignature, Current)) || crn::SameText(AStoredSignature, Legacy);
}

TCRNRecognitionCheck CurrentRecognitionCheck(const TCRNProjectSettings& ASettings) {
  TCRNRecognitionCheck check;
  const std::string identity = CurrentModelIdentity(EffectiveModelPath(ASettings));
  // With no readable model Current stays empty, and only the legacy form can still match.
  if (!identity.empty()) check.Current = ComputeRecognitionSignature(identity, ASettings);
  check.Legacy = ComputeLegacyRecognitionSignature(ASettings);
  return check;
}

bool RecognitionSignatureIsCurrent(std::string_view AStoredSignature, const TCRNProjectSettings& ASettings) {
  return CurrentRecognitionCheck(ASettings).IsCurrent(AStoredSignature);
}

bool SameResultSettings(const TCRNProjectSettings& ABefore, const TCRNProjectSettings& AAfter) {
  if (ABefore.SameRuntimeSettings(&AAfter)) return true;
  // Giving the copy the old model path shows whether anything besides the model differs. If
  // something does, no model file has to be looked at.
  TCRNProjectSettings sameModel = AAfter;
  sameModel.AIModelPath = ABefore.AIModelPath;
  if (!ABefore.SameRuntimeSettings(&sameModel)) return false;  // more than the model changed
  const fs::path before = EffectiveModelPath(ABefore);
  const fs::path after = EffectiveModelPath(AAfter);
  if (before == after) return true;
  const std::string identity = CurrentModelIdentity(after);
  // Two unreadable models both have an empty identity and would compare as equal without the first
  // test.
  return !identity.empty() && identity == CurrentModelIdentity(before);
}

bool MotionSignatureMatches(std::string_view AStoredSignature, const TCRNPerFileScanContext* AContext) {
  if (AStoredSignature.empty()) return false;
  const std::string current = ComputeMotionSettingsSignature(AContext);
  if (!current.empty() && crn::SameText(AStoredSignature, current)) return true;
  // The legacy digest is worked out only for a stored text with that prefix. A text shorter than
  // the prefix is simply unequal, since substr from 0 does not throw.
  if (AStoredSignature.substr(0, kLegacyPrefix.size()) == kLegacyPrefix) {
    const std::string legacy = ComputeLegacyMotionSignature(AContext);
    return !legacy.empty() && crn::SameText(AStoredSignature, legacy);
  }
  return false;
}

bool HasValidSavedMotionResult(const TQZMotionAnalysisResult* AResult, const TCRNPerFileScanContext* AContext) {
  // The cheap tests on the result come first; the signature goes last because it has to look at
  // the source file on disk.
  return AResult && AResult->MotionComplete && AResult->ErrorMessage.empty() &&
         !AResult->MotionSettingsSignature.empty() && MotionSignatureMatches(AResult->MotionSettingsSignature, AContext);
}

bool ResultMatchesSourceFile(const TQZMotionAnalysisResult* AResult, const std::string& ASourceFileName,
                             const std::string& AStoredFileId, bool ASourceChanged) {
  return AResult && SourceFileIdMatches(AResult->SourceFileId, ASourceFileName, AStoredFileId, ASourceChanged);
}

bool SourceFileIdMatches(const std::string& AResultSourceFileId, const std::string& ASourceFileName,
                         const std::string& AStoredFileId, bool ASourceChanged) {
  if (!ReadFileStamp(ASourceFileName).exists) return false;
  const std::string currentId = ComputeProjectFileId(ASourceFileName);
  // A result that stores its own source id is judged by that alone. The project's stored id and
  // ASourceChanged matter only for a result without one.
  if (!AResultSourceFileId.empty()) return crn::SameText(AResultSourceFileId, currentId);
  return !ASourceChanged && !AStoredFileId.empty() && FileIdNamesState(AStoredFileId, currentId);
}

void UpgradeLegacyMotionResult(TCRNProject* AProject, TCRNProjectFile* AFile, TQZMotionAnalysisResult* AResult) {
  if (!AProject || !AFile || !AResult) return;
  // Only the file's scan context, id and change flag are handed on; the overload below makes the
  // checks and writes the result.
  UpgradeLegacyMotionResult(AProject->BuildScanContextForFile(AFile), AFile->FileId, AFile->SourceChanged, AResult);
}

void UpgradeLegacyMotionResult(const TCRNPerFileScanContext& AContext, const std::string& AFileId, bool ASourceChanged,
                               TQZMotionAnalysisResult* AResult) {
  if (!AResult) return;
  TQZMotionAnalysisResult& r = *AResult;
  // Signed, failed or empty results are left alone. The last sample must also lie within 2000 ms
  // of the stream's end: with an end at 60000, a sample at 58000 passes and one at 57999 does not.
  // The empty() test must stay before back().
  if (!r.MotionSettingsSignature.empty() || !r.ErrorMessage.empty() || r.DurationMs < 1 || r.AnalyzedFrameCount < 1 ||
      r.Samples().empty() || r.Samples().back().TimeMs < r.StreamEndMs() - 2000)
    return;
  // A duration of 0 in the context means there is nothing to compare with. Otherwise 60000 against
  // 62000 passes and 62001 does not.
  if (AContext.DurationMs > 0 && std::llabs(AContext.DurationMs - r.DurationMs) > 2000) return;
  if (!ResultMatchesSourceFile(AResult, AContext.SourceFileName, AFileId, ASourceChanged)) return;
  const TCRNProjectSettings& s = AContext.EffectiveSettings;
  if (MaskApplies(s)) {
    // The result must carry exactly the mask now in force, or none when no mask applies, because
    // the signature set below vouches for it.
    if (r.MaskGridCols != s.MaskGridCols || r.MaskGridRows != s.MaskGridRows || r.MaskData != s.MaskData) return;
  } else if (!r.MaskData.empty()) {
    return;
  }
  r.MotionComplete = true;
  r.MotionSettingsSignature = ComputeLegacyMotionSignature(&AContext);
  // Once a result has an id, SourceFileIdMatches goes by it instead of the project's stored one.
  r.SourceFileId = AFileId;
  for (const auto& e : r.Events())
    if (e->RecognitionComplete) {
      // One recognised event is enough to mark the whole result. No recognition signature is set
      // here.
      r.RecognitionComplete = true;
      break;
    }
}

// Draws random names until one is unused. The file is not created, so the name is free only at the
// moment of the test and the caller should use it soon.
fs::path MakeUniqueResultFileName(const fs::path& AFolder, const std::string& AFileId, const std::string& AKind) {
  // The id may come from a stored project: it must never lead out of the folder.
  for (const std::string* part : {&AFileId, &AKind})
    if (part->find('/') != std::string::npos || part->find('\0') != std::string::npos || *part == "..")
      throw std::invalid_argument("Illegal characters in path '" + *part + "'.");
  // The system's file calls end a path at the first NUL, so such a folder would name another place
  // than its text says.
  if (AFolder.native().find('\0') != std::string::npos)
    throw std::invalid_argument("Illegal characters in path '" + AFolder.string() + "'.");
  for (;;) {
    std::string digits;
    for (char c : NewGuidText())
      if (c != '-' && c != '{') digits += c;
    // The first 16 digits are kept, which also drops a closing brace that the loop above lets
    // through.
    const fs::path candidate = JoinPath(AFolder, AFileId + "-" + AKind + "-" + digits.substr(0, 16) + ".motion.json");
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as a taken
    // name.
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

void MarkRecognitionComplete(TQZMotionAnalysisResult* AResult, const TCRNProjectSettings& ASettings,
                             const std::string& ALoadedModelIdentity) {
  if (!AResult) return;
  // Worked out once, before the result is touched, so the result and its events carry the same
  // signature.
  const std::string signature = ComputeRecognitionSignature(
      ALoadedModelIdentity.empty() ? CurrentModelIdentity(EffectiveModelPath(ASettings)) : ALoadedModelIdentity,
      ASettings);
  AResult->RecognitionComplete = true;
  AResult->RecognitionSettingsSignature = signature;
  for (const auto& e : AResult->Events())
    if (e->Status != mesLowMotionRejected) {
      // Low-motion rejected events keep their earlier state. CountUnrecognizedEvents skips them
      // too, so it gives 0 after this call.
      e->RecognitionComplete = true;
      e->RecognitionSettingsSignature = signature;
    }
}

std::unique_ptr<TQZMotionAnalysisResult> LoadProjectFileResult(TCRNProject* AProject, TCRNProjectFile* AFile) {
  if (!AProject || !AFile) return nullptr;
  return ReadFileResult(PrepareFileResultRead(*AProject, *AFile)).Result;
}

void SumActiveEventDurations(const TQZMotionAnalysisResult* AResult, int32_t& ACount, int64_t& ATotalMs) {
  // Both outputs are cleared before the null test, so a missing result reads as no events and no
  // time.
  ACount = 0;
  ATotalMs = 0;
  if (!AResult) return;
  for (const auto& e : AResult->Events())
    if (e->Status != mesRejected && e->Status != mesLowMotionRejected) {
      ++ACount;
      ATotalMs += e->DurationMs();
    }
}

int32_t CountUnrecognizedEvents(const TQZMotionAnalysisResult* AResult) {
  if (!AResult) return 0;
  int32_t count = 0;
  for (const auto& e : AResult->Events())
    if (e->Status != mesLowMotionRejected && !e->RecognitionComplete) ++count;
  return count;
}

std::string ProjectFileStatusCaption(TCRNProjectFileStatus AStatus) {
  switch (AStatus) {
    case pfsAdded:
    case pfsMetadataReady:
    case pfsCameraWarning: return "Ready to analyze";
    case pfsQueued: return "Queued";
    case pfsMdRunning: return "Finding motion";
    case pfsMdDone:
    case pfsMdDoneAiSkipped: return "Motion ready";
    case pfsAiRunning: return "Recognizing objects";
    case pfsAiDone: return "AI complete";
    case pfsMdDoneAiFailed: return "Recognition failed - motion saved";
    case pfsStale: return "Saved results available";
    case pfsCanceled: return "Stopped - saved results available";
    case pfsError: return "Error";
    case pfsBeingWritten: return "Still being written - a later Analyse takes it";
  }
  // Reached only by a value outside the cases above, such as a number cast to the enum. With no
  // default label, a compiler can warn about a status that was left out.
  return "Error";
}

std::string StillBeingWrittenNote(const std::string& ADisplayName) {
  return crn::Format("%s is still being written; a later Analyse takes it once it stops changing.", ADisplayName);
}

std::string ProjectFileStatusCaption(TCRNProjectFileStatus AStatus, bool AHasResult) {
  // Only the stopped caption depends on AHasResult here; other states go to the overload above.
  if (AStatus == pfsCanceled && !AHasResult) return "Stopped - no saved results";
  return ProjectFileStatusCaption(AStatus);
}
