#pragma once
// "Export Events…": which videos (the current one or the whole queue) and
// which clips of them an export job covers. Every change of either list
// previews the job with that choice and shows the clip count, the total
// length and the exporter's explanations; Export is possible only when at
// least one clip qualifies.
//
// The dialog never changes the caller's job itself: it previews a copy that
// shares the job's snapshots of the saved results, and hands back the chosen
// scope and mode. The saved results a scope needs are read when the scope is
// chosen, by the caller (ReadResults).
#include <QDialog>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "project/CRNEventReportExporter.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace crn {

struct TCRNExportEventsChoice {
  // The job to preview; the caller's, alive for the whole modal call.
  const TCRNExportJob* Job = nullptr;
  QString FilterDescription;
  bool CurrentVideoOnly = true;
  TCRNExportMode Mode = emAllMotion;
  // Reads into the job the saved results the scope needs, off the main
  // thread behind a progress box over AParent; false when the user stopped
  // it. Empty: the job holds them all already.
  std::function<bool(QWidget* AParent, bool ACurrentVideoOnly)> ReadResults;
};

// The scope and mode lists, in their order, and what each item means.
extern const char* const kExportScopeItems[2];
extern const char* const kExportModeItems[3];
TCRNExportMode ExportModeForIndex(int AIndex);
int IndexForExportMode(TCRNExportMode AMode);  // 0 for a mode the list does not offer

// What the dialog shows for one preview.
struct TCRNExportPreviewText {
  QString Count;  // "3 clips | 0:01:05 total"
  bool CanExport = false;
  QStringList Explanation;
};

// "1 clip" or "%d clips", then " | h:mm:ss total" (seconds dropped below one).
QString ExportCountText(int32_t AIntervalCount, int64_t ATotalDurationMs);
TCRNExportPreviewText DescribeExportPreview(const TCRNExportResult& AResult);
// The exporter's preview of AJob with the scope and mode set, on a copy of
// the job; errors come back in the result.
std::unique_ptr<TCRNExportResult> PreviewExportJob(const TCRNExportJob& AJob, bool ACurrentVideoOnly,
                                                   TCRNExportMode AMode);

class TCRNExportEventsForm : public QDialog {
  Q_OBJECT
 public:
  explicit TCRNExportEventsForm(QWidget* AParent = nullptr);

  void Prepare(const TCRNExportEventsChoice& AChoice);
  TCRNExportEventsChoice Choice() const;
  // The change handler of both lists.
  void SelectionChanged();

  QComboBox* ComboScope = nullptr;
  QComboBox* ComboMode = nullptr;
  QLabel* LabelFilters = nullptr;
  QLabel* LabelCount = nullptr;
  QPlainTextEdit* MemoExplanation = nullptr;
  QPushButton* ButtonExport = nullptr;
  QPushButton* ButtonCancel = nullptr;

 protected:
  void showEvent(QShowEvent* AEvent) override;

 private:
  void UpdatePreview();

  TCRNExportEventsChoice FChoice;
};

// The dialog as the dialog layer shows it.
struct TCRNExportEventsDialog {
  using Value = TCRNExportEventsChoice;
  static std::optional<Value> Run(QWidget* AParent, const Value& AValue);
};

}  // namespace crn
