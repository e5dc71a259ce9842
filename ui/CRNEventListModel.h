#pragma once
// The rows of the event list: which events of the shown result pass the
// filters, in the result's order. A cell is formatted only when the view
// asks for it (the rows in sight), so listing a day's thousands of events
// costs one pass over the filters, not one item per event.
//
// The texts are read from the shown result as it is when drawn. Rows belong
// to the result they were chosen from: while another result (or none) is
// shown, they are empty until the rows are chosen again.
#include <QAbstractTableModel>
#include <QColor>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "motion/CRNResultFacts.h"
#include "motion/QZMotionEvents.h"
#include "project/CRNAnalysisWorkflow.h"

namespace crn {

// What a cell is formatted from; Result null when nothing is shown.
struct TCRNEventListSource {
  const TQZMotionAnalysisResult* Result = nullptr;
  const TCRNResultFacts* ResultFacts = nullptr;
  const TCRNRecognitionCheck* CurrentRecognition = nullptr;
  bool ShowingSavedRecognition = false;
};

class TCRNEventListModel final : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum TColumn { colStart, colDuration, colStatus, colObjects, colCount };
  // The event's index in the result, on every cell of its row.
  static constexpr int kEventIndexRole = Qt::UserRole;
  // The row's recognition colour, on every cell of a coloured row.
  static constexpr int kRowColourRole = Qt::UserRole + 1;

  explicit TCRNEventListModel(QObject* AParent = nullptr);

  // Where the shown result is read from when a cell is drawn.
  void SetSource(std::function<TCRNEventListSource()> ASource) { FSource = std::move(ASource); }
  // The events listed from AResult, ascending.
  void SetRows(const TQZMotionAnalysisResult* AResult, std::vector<int32_t> AEvents);
  void Clear() { SetRows(nullptr, {}); }

  // The result the rows were chosen from (compared by address only).
  const TQZMotionAnalysisResult* RowsResult() const { return FResult; }
  int32_t EventAt(int ARow) const;
  // The row listing event AEvent, -1 when it is not listed.
  int RowOf(int32_t AEvent) const;
  // The longest text the rows have in column AColumn (times: the one with
  // the most digits); empty for the other columns.
  QString LongestText(int AColumn) const;

  int rowCount(const QModelIndex& AParent = QModelIndex()) const override;
  int columnCount(const QModelIndex& AParent = QModelIndex()) const override;
  QVariant data(const QModelIndex& AIndex, int ARole = Qt::DisplayRole) const override;
  QVariant headerData(int ASection, Qt::Orientation AOrientation, int ARole = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& AIndex) const override;

 private:
  // The event listed at ARow, when the rows still belong to the shown result.
  const TQZMotionEvent* ShownEvent(int ARow, TCRNEventListSource& ASource) const;
  QString CellText(const TQZMotionEvent& AEvent, int32_t AIndex, int AColumn,
                   const TCRNEventListSource& ASource) const;

  std::function<TCRNEventListSource()> FSource;
  const TQZMotionAnalysisResult* FResult = nullptr;
  std::vector<int32_t> FEvents;
};

}  // namespace crn
