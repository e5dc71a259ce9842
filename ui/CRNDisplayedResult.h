#pragma once
// The displayed result of the review screen: which saved result of the
// selected file is shown, the facts derived from it when it loads, and its
// one owner. The motion timeline and the event list only refer to it; every
// replacement first detaches them (and drops the caches that compare by
// identity) before the old result is freed, off the main thread.
//
// A file's saved result is read on a worker: the card shows at once, the
// timeline and the event list when the result is ready; a newer selection
// supersedes a read under way. A file without result files is shown at once.
#include <QString>
#include <memory>
#include <string>

#include "motion/CRNResultFacts.h"
#include "motion/QZMotionEvents.h"
#include "ui/CRNResultReader.h"
#include "ui/CRNReviewRules.h"
#include "ui/CRNWindowServices.h"

class TCRNProject;
struct TCRNProjectFile;
class TQZMotionTimeline;

class QWidget;

namespace crn {

class Dispatcher;

// Facts derived when a result is loaded.
struct TCRNDisplayedFacts {
  bool ShowingSavedRecognition = false;
  bool DisplayedSourceMatches = false;
  bool SelectedMotionHasCandidates = false;
  bool SelectedMotionComplete = false;
  std::string SelectedMotionSignature;
  TCRNRecognitionCheck CurrentRecognition;
  std::string SelectionOriginalFileId;
  int32_t SelectionOriginalThreshold = 0;
  int32_t SelectedEventIndex = -1;
};

// What the displayed result needs of the window.
class TCRNDisplayedResultHost {
 public:
  virtual ~TCRNDisplayedResultHost() = default;
  virtual void EnsureMotionTimeline() = 0;
  virtual bool LogShown() const = 0;
  // The window a progress box belongs to.
  virtual QWidget* BoxParent() = 0;
  // The video list's strip of the file with the key AFileKey is made of the
  // read under way: the list waits for it rather than read the file too.
  virtual void AwaitStripResult(const std::string& AFileKey) = 0;
  // That read ended: AEntry is the strip's entry made of it, or null, and
  // the list reads the file itself.
  virtual void StripResultRead(const std::string& AFileKey, std::unique_ptr<TCRNVideoFileResultCache> AEntry) = 0;
};

class TCRNDisplayedResult {
 public:
  TCRNDisplayedResult(Dispatcher& ADispatcher, TCRNWindowServices& AServices, TCRNDisplayedResultHost& AHost);

  TQZMotionAnalysisResult* Result() const { return FLastAnalysisResult.get(); }
  // A share of the shown result for a worker that reads it while the window
  // goes on: it lives while shared, though another result replaces it. The
  // window changes it only on the user's input (the threshold a drag sets),
  // so the worker reads it while input waits (behind a progress box).
  std::shared_ptr<const TQZMotionAnalysisResult> SharedResult() const { return FLastAnalysisResult; }
  const TCRNDisplayedFacts& Facts() const { return F; }
  // What the lists and the timeline show of the displayed result (its
  // labels, classes, moving intervals, scale), worked out with it off this
  // thread; empty without a result.
  const TCRNResultFacts& ResultFacts() const;
  // The object label of the event at AIndex of the displayed result.
  std::string EventLabel(int32_t AIndex) const;

  // The selected event of the shown result, held here whoever chose it
  // (timeline, event list, steps); a new result starts without one.
  int32_t SelectedEventIndex() const { return F.SelectedEventIndex; }
  TQZMotionEvent* SelectedEvent() const;
  // Selects the event at AIndex clamped into the result's events; returns
  // the index selected, -1 (nothing selected) without events.
  int32_t SelectEvent(int32_t AIndex);
  void DropSelection() { F.SelectedEventIndex = -1; }
  // Checks again whether the shown result fits AFile's source; the answer.
  bool RecheckSource(const TCRNProjectFile& AFile);

  // Shows the file's saved result: at once when it has none, else once a
  // worker has read it (ResultPending until then).
  void LoadFileResult(TCRNProjectFile* AFile, bool AKeepPreview);
  // A result is being read for the selected file.
  bool ResultPending() const { return FReader.Pending(); }
  // Stops a read under way and the reading thread (window shutdown).
  void Shutdown() { FReader.Shutdown(); }
  // Takes ownership of AResult (may be null) and shows it; a read under way
  // is dropped. Its facts are those given when they describe it, else they
  // are worked out here: a large result comes with facts worked out where
  // it was read.
  void ShowAnalysisResult(std::unique_ptr<TQZMotionAnalysisResult> AResult, bool AKeepPreview,
                          std::shared_ptr<const TCRNResultFacts> facts = nullptr);
  // Hands the displayed result to the timeline again.
  void ReshowCurrent();
  void ClearReview();
  void ShowResultSummary(const TQZMotionAnalysisResult* AResult);
  void SavedRecognitionClick();

 private:
  void ResetFacts();
  // Hands the video list the end of the strip's wait, if it waits.
  void EndStripWait(std::unique_ptr<TCRNVideoFileResultCache> AEntry);
  void ReadDone(TCRNResultReadDone& ADone);
  void FinishFileResult(TCRNProject& AProject, TCRNProjectFile& AFile, bool AKeep, TCRNFileResultRead AReadResult,
                        std::shared_ptr<const TCRNResultFacts> facts, const std::string& AError);
  void ShowResult(std::unique_ptr<TQZMotionAnalysisResult> AResult, std::shared_ptr<const TCRNResultFacts> facts,
                  bool AKeepPreview);
  void DeriveFacts(TCRNProjectFile& AFile, const TCRNFileResultRead& ARead);
  // The displayed result's facts, worked out here only when those handed
  // over with it do not describe it; null without a result.
  std::shared_ptr<const TCRNResultFacts> CurrentFacts() const;

  TCRNWindowServices& FServices;
  TCRNDisplayedResultHost& FHost;
  std::shared_ptr<TQZMotionAnalysisResult> FLastAnalysisResult;
  // The displayed result's facts: replaced with it, never apart from it.
  // Mutable: worked out again should the result's events have changed.
  mutable std::shared_ptr<const TCRNResultFacts> FResultFacts;
  TCRNDisplayedFacts F;
  // The read under way: for which project and file, and whether it keeps
  // the preview.
  TCRNProject* FReadProject = nullptr;
  TCRNProjectFile* FReadFile = nullptr;
  bool FReadKeep = false;
  // The key of the file whose strip waits for the read under way; empty
  // when none does.
  std::string FStripKey;
  // The file whose saved result is shown (compared, never followed).
  const TCRNProjectFile* FShownFile = nullptr;
  TCRNResultReader FReader;  // last: its thread stops before the rest goes
};

}  // namespace crn
