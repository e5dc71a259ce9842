/*
 * Reduces each project entry to one 64-bit number and tells from those numbers whether a list of
 * entries still matches an earlier one. An entry's fields pass through one running state in a
 * fixed order, with the overrides and tracker settings fed in by helpers that share that state.
 * Texts go in by std::hash, whose values hold only within one run of the program, so digests are
 * for comparing in memory, not for keeping on disk.
 */
#include "project/CRNSavedState.h"

#include <bit>
#include <functional>
#include <string_view>

namespace crn {
namespace {

// Folds values one after another into 64 bits, each step through
// SplitMix64's finaliser, so that the order counts and every bit of a value
// reaches every bit of the state.
class TFieldDigest {
 public:
  void Number(int64_t AValue) { Fold(static_cast<uint64_t>(AValue)); }
  // The bits count, not the numeric value: 0.0 and -0.0 differ, while an unchanged NaN equals
  // itself.
  void Real(double AValue) { Fold(std::bit_cast<uint64_t>(AValue)); }
  void Text(std::string_view AText) {
    // An empty text is folded too, so a text that moves from one field to its neighbour changes
    // the order of the values and with it the digest.
    Fold(AText.size());
    Fold(std::hash<std::string_view>{}(AText));
  }
  uint64_t Value() const { return FState; }

 private:
  // From the same state, different values lead to different states, because the shifts and odd
  // multipliers can be undone; a change to one number alone is therefore not missed. The constant
  // added last keeps the state from staying at zero when zeros are folded.
  void Fold(uint64_t AValue) {
    uint64_t z = FState ^ AValue;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    FState = (z ^ (z >> 31)) + 0x9e3779b97f4a7c15ULL;
  }
  uint64_t FState = 0x6a09e667f3bcc908ULL;
};

// A field added to an entry must be added to the digest below, or a change
// of it would go unsaved: these sizes change with the fields.
static_assert(sizeof(TAiTrackerSettings) == 36, "a tracker field: add it to StoredFieldsDigest");
static_assert(sizeof(TCRNProjectFileOverrides) == 128, "an override field: add it to StoredFieldsDigest");
static_assert(sizeof(TCRNFileIdentity) == 40, "an identity field: add it to StoredFieldsDigest");
static_assert(sizeof(TCRNProjectFile) == 704, "an entry field: add it to StoredFieldsDigest");

void AddTracker(TFieldDigest& d, const TAiTrackerSettings& t) {
  d.Number(t.AITrackFrames);
  d.Number(t.AITrackTravelPercent);
  d.Number(t.AITrackObjectTravelPercent);
  d.Number(static_cast<int64_t>(t.AITrackerKind));
  d.Number(t.AITrackerHighConfidencePercent);
  d.Number(t.AITrackerLowConfidencePercent);
  d.Number(t.AITrackerIoUPercent);
  d.Number(t.AITrackerMaxLostMilliseconds);
  d.Number(t.AITrackerMinHits);
}

// The overrides are passed on as tracker settings themselves. The flags are folded apart from the
// values, so switching an override off changes the digest even if its values stay.
void AddOverrides(TFieldDigest& d, const TCRNProjectFileOverrides& o) {
  AddTracker(d, o);
  d.Number(o.HasMotionOverride);
  d.Number(o.HasAIOverride);
  d.Number(o.HasMaskOverride);
  d.Number(o.HasSelectionOverride);
  d.Number(o.SelectionThresholdPercent);
  d.Number(o.MotionSensitivity);
  d.Number(o.LearnFrames);
  d.Number(o.UseLogScale);
  d.Number(o.AutoSensitivity);
  d.Real(o.AnalysisFPS);
  d.Number(o.MinEventDurationMs);
  d.Number(o.EventMergeGapMs);
  d.Number(o.MotionFilterPreset);
  d.Number(o.MotionIntensityThresholdPercent);
  d.Number(o.AIEnabled);
  d.Number(o.AIMaxFramesPerEvent);
  d.Text(o.MaskData);
  d.Number(o.MaskGridCols);
  d.Number(o.MaskGridRows);
}

}  // namespace

uint64_t StoredFieldsDigest(const TCRNProjectFile& f) {
  TFieldDigest d;
  d.Text(f.FileId);
  d.Text(f.SourceFileName);
  d.Text(f.DisplayName);
  d.Number(f.FileSize);
  d.Text(f.FileTimeUtc);
  d.Number(f.Identity.size);
  d.Text(f.Identity.sampleHash);
  d.Number(f.DurationMs);
  d.Number(f.Width);
  d.Number(f.Height);
  d.Real(f.FrameRate);
  d.Text(f.CodecName);
  d.Text(f.ResultJsonFileName);
  d.Text(f.MotionResultJsonFileName);
  d.Number(f.RecognitionNeedsUpdate);
  d.Number(f.HasSavedRecognition);
  d.Number(f.SourceChanged);
  d.Text(f.MaskFileName);
  d.Text(f.ThumbnailFileName);
  d.Number(f.Status);
  d.Number(f.CameraCheckStatus);
  d.Text(f.CameraCheckMessage);
  d.Text(f.FingerprintJson.Packed());
  d.Text(f.AddedAtUtc);
  d.Text(f.LastError);
  d.Number(f.MotionEventCount);
  d.Number(f.PreAiAcceptedCount);
  d.Number(f.PreAiRejectedCount);
  d.Number(f.AiProcessedCount);
  d.Number(f.AIGreenCount);
  d.Number(f.AIOrangeCount);
  d.Number(f.ScanProgress);
  AddOverrides(d, f.Overrides);
  return d.Value();
}

// Digest i belongs to entry i. The pointers are followed unchecked, so the list must hold no null.
std::vector<uint64_t> StoredFieldsDigests(const std::vector<std::unique_ptr<TCRNProjectFile>>& AFiles) {
  std::vector<uint64_t> digests;
  digests.reserve(AFiles.size());
  for (const auto& file : AFiles) digests.push_back(StoredFieldsDigest(*file));
  return digests;
}

// Order matters: with A, B saved and B, A now, the first comparison already fails.
bool SameStoredFiles(const std::vector<std::unique_ptr<TCRNProjectFile>>& ANow, const std::vector<uint64_t>& ASaved) {
  // Also keeps ASaved[i] in range below.
  if (ANow.size() != ASaved.size()) return false;
  for (size_t i = 0; i < ANow.size(); ++i)
    if (StoredFieldsDigest(*ANow[i]) != ASaved[i]) return false;
  return true;
}

}  // namespace crn
