/*
 * Serves the event list as a table whose rows are indexes into a result's events. SetRows stores
 * the indexes and the result's address, and data() turns a row into an event through ShownEvent
 * and formats it through CellText. The result is not owned here and may be gone while its rows
 * remain, so its address is compared with the one FSource reports before anything is read through
 * it. The indexes must be ascending, since RowOf searches them by halves.
 */
#include "ui/CRNEventListModel.h"

#include <QTextDocument>
#include <algorithm>

#include "review/CRNEventColors.h"
#include "ui/CRNReviewRules.h"

namespace crn {

TCRNEventListModel::TCRNEventListModel(QObject* AParent) : QAbstractTableModel(AParent) {}

void TCRNEventListModel::SetRows(const TQZMotionAnalysisResult* AResult, std::vector<int32_t> AEvents) {
  beginResetModel();
  // Result and rows change together inside the reset, so a view does not see rows of one result
  // paired with another. Without a result the given events are dropped.
  FResult = AResult;
  FEvents = AResult ? std::move(AEvents) : std::vector<int32_t>();
  endResetModel();
}

int32_t TCRNEventListModel::EventAt(int ARow) const {
  return ARow >= 0 && ARow < static_cast<int>(FEvents.size()) ? FEvents[static_cast<size_t>(ARow)] : -1;
}

int TCRNEventListModel::RowOf(int32_t AEvent) const {
  // With events 2, 5 and 9 listed, 5 gives row 1; 6 stops at the 9, which is not equal, and gives
  // -1.
  const auto found = std::lower_bound(FEvents.begin(), FEvents.end(), AEvent);
  return found != FEvents.end() && *found == AEvent ? static_cast<int>(found - FEvents.begin()) : -1;
}

QString TCRNEventListModel::LongestText(int AColumn) const {
  if (AColumn != colStart && AColumn != colDuration) return {};
  TCRNEventListSource source = FSource ? FSource() : TCRNEventListSource{};
  // Comparing addresses comes before FResult->Events(), as the pointer may be stale.
  if (!FResult || source.Result != FResult) return {};
  // A time's text grows with its value (more digits, then the hours).
  int64_t longest = -1;
  const auto& events = FResult->Events();
  for (const int32_t index : FEvents) {
    if (index < 0 || static_cast<size_t>(index) >= events.size()) continue;
    const TQZMotionEvent& event = *events[static_cast<size_t>(index)];
    // The greatest value is sought as a number and formatted once at the end, which spares a text
    // per row. -1 stands for no usable row and gives an empty text.
    longest = std::max(longest, AColumn == colStart ? event.StartTimeMs : event.DurationMs());
  }
  return longest < 0 ? QString() : QString::fromStdString(FormatDurationMs(longest));
}

int TCRNEventListModel::rowCount(const QModelIndex& AParent) const {
  // A valid parent is a cell, and cells of a table have no rows beneath them.
  return AParent.isValid() ? 0 : static_cast<int>(FEvents.size());
}

int TCRNEventListModel::columnCount(const QModelIndex& AParent) const { return AParent.isValid() ? 0 : colCount; }

Qt::ItemFlags TCRNEventListModel::flags(const QModelIndex& AIndex) const {
  if (!AIndex.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

QVariant TCRNEventListModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const {
  // The captions follow the order of TColumn, which indexes them.
  static const char* const kCaptions[colCount] = {"Start", "Duration", "Status", "AI objects"};
  if (AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole || ASection < 0 || ASection >= colCount)
    return QAbstractTableModel::headerData(ASection, AOrientation, ARole);
  return QString::fromLatin1(kCaptions[ASection]);
}

const TQZMotionEvent* TCRNEventListModel::ShownEvent(int ARow, TCRNEventListSource& ASource) const {
  const int32_t index = EventAt(ARow);
  if (index < 0 || !FResult || !FSource) return nullptr;
  // The source is handed back to the caller, so the cell is formatted from the same state that was
  // checked here.
  ASource = FSource();
  // Rows of a result no longer shown draw nothing until they are chosen
  // again; the shown result's events may have gone since too.
  if (ASource.Result != FResult || static_cast<size_t>(index) >= FResult->Events().size()) return nullptr;
  return FResult->Events()[static_cast<size_t>(index)].get();
}

QString TCRNEventListModel::CellText(const TQZMotionEvent& AEvent, int32_t AIndex, int AColumn,
                                     const TCRNEventListSource& ASource) const {
  switch (AColumn) {
    case colStart:
      return QString::fromStdString(FormatDurationMs(AEvent.StartTimeMs));
    case colDuration:
      return QString::fromStdString(FormatDurationMs(AEvent.DurationMs()));
    case colStatus: {
      static const TCRNRecognitionCheck kNone;
      return QString::fromStdString(EventStatusText(
          AEvent, ASource.CurrentRecognition ? *ASource.CurrentRecognition : kNone, ASource.ShowingSavedRecognition));
    }
    case colObjects:
      // AIndex is the event's place in the result, not its row, because the facts are looked up by
      // event. Missing or shorter facts leave the cell empty.
      if (!ASource.ResultFacts || static_cast<size_t>(AIndex) >= ASource.ResultFacts->Events.size()) return {};
      return QString::fromStdString(EventObjectsText(ASource.ResultFacts->Events[static_cast<size_t>(AIndex)].ObjectLabel));
    default:
      return {};
  }
}

QVariant TCRNEventListModel::data(const QModelIndex& AIndex, int ARole) const {
  if (!AIndex.isValid() || AIndex.column() < 0 || AIndex.column() >= colCount) return {};
  switch (ARole) {
    // Answered from the rows alone, without asking the source, so the index is still given when
    // another result is shown.
    case kEventIndexRole: {
      const int32_t index = EventAt(AIndex.row());
      return index < 0 ? QVariant() : QVariant(static_cast<int>(index));
    }
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
    case kRowColourRole:
      break;
    default:
      return {};
  }
  TCRNEventListSource source;
  const TQZMotionEvent* event = ShownEvent(AIndex.row(), source);
  if (!event) return {};
  if (ARole == kRowColourRole) {
    const std::optional<QColor> colour = EventRecognitionColor(*event);
    return colour ? QVariant::fromValue(*colour) : QVariant();
  }
  // The objects column is the one a narrow list cuts: its whole text shows
  // on hover.
  if (ARole == Qt::ToolTipRole && AIndex.column() != colObjects) return {};
  const QString text = CellText(*event, EventAt(AIndex.row()), AIndex.column(), source);
  if (ARole != Qt::ToolTipRole) return text;
  if (text.isEmpty()) return {};
  // A name from the result is shown as it is written, never as markup.
  return Qt::mightBeRichText(text) ? "<p style='white-space:pre'>" + text.toHtmlEscaped() + "</p>" : text;
}

}  // namespace crn
