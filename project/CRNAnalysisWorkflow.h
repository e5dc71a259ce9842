#pragma once
// The rules that tie a saved motion result to the video it came from and to
// the settings that produced it: the motion and recognition settings
// signatures, the legacy signature and the upgrade of results written before
// signatures existed, unique result file names, the choice and loading of the
// result a project file shows, and small statistics and captions for views.
// No state: each call reads what it needs from disk at that moment.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "motion/QZMotionEvents.h"
#include "project/CRNProjectModel.h"

// The digest (64 lower-case hexadecimal digits) of the "MD-v1|..." text of
// the context's effective settings; empty when the context is absent or its
// source file does not exist.
std::string ComputeMotionSettingsSignature(const TCRNPerFileScanContext* AContext);
// "legacy-md-v1:" and the digest of the file id and mask; empty as above.
std::string ComputeLegacyMotionSignature(const TCRNPerFileScanContext* AContext);
// The digest of the "AI-v2|..." text: the identity of the model's bytes
// (CurrentModelIdentity) and the recognition values. Results are signed with
// the identity of the model as the pass loaded it.
std::string ComputeRecognitionSignature(const std::string& AModelIdentity, const TCRNProjectSettings& ASettings);
// The digest of the older "AI-v1|..." text: the model's path and stamp id
// and the same values. Results signed so stay valid while the model is still
// the file the path names.
std::string ComputeLegacyRecognitionSignature(const TCRNProjectSettings& ASettings);

// What a stored recognition signature is compared with for one set of
// settings, worked out once (a stat of the model, its identity read only
// when the file changed) and then asked for every event.
struct TCRNRecognitionCheck {
  std::string Current;  // the "AI-v2" signature; empty when the model cannot be read
  std::string Legacy;   // the "AI-v1" signature

  // True when the stored signature was made by these settings and this model.
  bool IsCurrent(std::string_view AStoredSignature) const;
};
TCRNRecognitionCheck CurrentRecognitionCheck(const TCRNProjectSettings& ASettings);
// The same in one call.
bool RecognitionSignatureIsCurrent(std::string_view AStoredSignature, const TCRNProjectSettings& ASettings);
// Results made with ABefore are those AAfter would make: the same runtime
// settings, the model compared by its bytes (the same model chosen at
// another path changes nothing).
bool SameResultSettings(const TCRNProjectSettings& ABefore, const TCRNProjectSettings& AAfter);

bool MotionSignatureMatches(std::string_view AStoredSignature, const TCRNPerFileScanContext* AContext);
bool HasValidSavedMotionResult(const TQZMotionAnalysisResult* AResult, const TCRNPerFileScanContext* AContext);
// Stamps a result written before signatures existed with the legacy
// signature when it provably belongs to the file and its mask.
void UpgradeLegacyMotionResult(TCRNProject* AProject, TCRNProjectFile* AFile, TQZMotionAnalysisResult* AResult);
// The same from a copy of the file's scan context (any thread).
void UpgradeLegacyMotionResult(const TCRNPerFileScanContext& AContext, const std::string& AFileId, bool ASourceChanged,
                               TQZMotionAnalysisResult* AResult);
bool ResultMatchesSourceFile(const TQZMotionAnalysisResult* AResult, const std::string& ASourceFileName,
                             const std::string& AStoredFileId, bool ASourceChanged);
// The same for a result known by the source file id it stores.
bool SourceFileIdMatches(const std::string& AResultSourceFileId, const std::string& ASourceFileName,
                         const std::string& AStoredFileId, bool ASourceChanged);

// "<folder>/<file id>-<kind>-<16 hexadecimal digits>.motion.json" naming no
// existing file. Throws std::invalid_argument for an id or kind that is not a
// plain name part.
std::filesystem::path MakeUniqueResultFileName(const std::filesystem::path& AFolder, const std::string& AFileId,
                                               const std::string& AKind);

// Marks the result and its events recognised, signed with the identity of
// the model the pass loaded (TQZAiMotionAnalyzer::LoadedModelIdentity); a
// pass that loaded none (nothing to examine) signs with the model as it is.
void MarkRecognitionComplete(TQZMotionAnalysisResult* AResult, const TCRNProjectSettings& ASettings,
                             const std::string& ALoadedModelIdentity);

// The result the file shows (the recognized result when it belongs to the
// saved motion result, else the motion result), upgraded, named after the
// source and filtered with the file's current low-motion settings; null when
// neither file exists. Load errors of a damaged file pass on.
std::unique_ptr<TQZMotionAnalysisResult> LoadProjectFileResult(TCRNProject* AProject, TCRNProjectFile* AFile);

// Events neither rejected nor low-motion rejected: their count and total time.
void SumActiveEventDurations(const TQZMotionAnalysisResult* AResult, int32_t& ACount, int64_t& ATotalMs);
// Events not low-motion rejected whose recognition is not complete.
int32_t CountUnrecognizedEvents(const TQZMotionAnalysisResult* AResult);

std::string ProjectFileStatusCaption(TCRNProjectFileStatus AStatus);
// The same for a file whose results are known to be there or not: a
// stopped file without any is not said to have saved results.
std::string ProjectFileStatusCaption(TCRNProjectFileStatus AStatus, bool AHasResult);
// What the window says of a file left because it is still being written.
std::string StillBeingWrittenNote(const std::string& ADisplayName);
