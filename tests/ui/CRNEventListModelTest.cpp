// The event list's rows: the events chosen, formatted from the shown result
// when a cell is asked for, and nothing from a result no longer shown.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QColor>
#include <memory>

#include "motion/CRNResultFacts.h"
#include "ui/CRNEventListModel.h"

namespace crn::test {
namespace {

// Builds an owned result with one kept event per start and end pair, in milliseconds. The order of
// the pairs matters: the tests name events by their index in Events().
std::unique_ptr<TQZMotionAnalysisResult> ResultOf(const std::vector<std::pair<int64_t, int64_t>>& ATimes) {
  auto r = std::make_unique<TQZMotionAnalysisResult>();
  for (const auto& [start, end] : ATimes) {
    auto e = std::make_unique<TQZMotionEvent>();
    e->StartTimeMs = start;
    e->EndTimeMs = end;
    e->Status = mesKept;
    r->Events().push_back(std::move(e));
  }
  return r;
}

struct EventListModel : testing::Test {
  // The events last 1500, 4250 and 122000 ms. The later two start past a minute and at an hour, so
  // the time format has to widen from minutes to hours.
  std::unique_ptr<TQZMotionAnalysisResult> Result = ResultOf({{1000, 2500}, {61000, 65250}, {3600000, 3722000}});
  TCRNResultFacts Facts;
  TCRNRecognitionCheck Signature{"sig", "legacy"};
  // Kept apart from Result so that a test can change what the source reports while the model still
  // holds rows chosen from Result.
  const TQZMotionAnalysisResult* Shown = nullptr;
  // Declared last, so it is destroyed before the members its source callback reads.
  TCRNEventListModel Model;

  void SetUp() override {
    Facts.Events.resize(3);
    Facts.Events[1].ObjectLabel = "car, truck, bus";
    Facts.Events[2].ObjectLabel = "Motion only";
    Shown = Result.get();
    // The callback reads the fixture's members at each call, so a later change to Shown, Facts or
    // Signature reaches the model without another SetRows.
    Model.SetSource([this] {
      TCRNEventListSource source;
      source.Result = Shown;
      source.ResultFacts = Shown ? &Facts : nullptr;
      source.CurrentRecognition = &Signature;
      return source;
    });
  }
  QVariant Data(int ARow, int AColumn, int ARole = Qt::DisplayRole) const {
    return Model.data(Model.index(ARow, AColumn), ARole);
  }
};

TEST_F(EventListModel, ListsTheChosenEventsAndFormatsTheirCells) {
  // Attached before the rows are set, so the signals of that change are checked too; a breach of
  // the model contract ends the run.
  QAbstractItemModelTester tester(&Model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  // Rows 0 and 1 stand for events 1 and 2, so a mix-up of row number and event index shows.
  Model.SetRows(Result.get(), {1, 2});
  ASSERT_EQ(Model.rowCount(), 2);
  ASSERT_EQ(Model.columnCount(), 4);
  EXPECT_EQ(Model.headerData(3, Qt::Horizontal).toString(), "AI objects");
  // The second column is the length, not the end: 65250 - 61000 = 4250 ms gives 0:04.250, and
  // 3722000 - 3600000 = 122000 ms gives 2:02.000. The label "Motion only" leaves the objects cell
  // empty.
  const struct {
    int Row, Column;
    const char* Text;
  } cases[] = {
      {0, 0, "1:01.000"}, {0, 1, "0:04.250"},         {0, 2, "Preliminary motion"}, {0, 3, "car, truck, bus"},
      {1, 0, "1:00:00.000"}, {1, 1, "2:02.000"}, {1, 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Data(c.Row, c.Column).toString(), c.Text) << c.Row << "," << c.Column;
  for (int column = 0; column < 4; ++column) {
    EXPECT_EQ(Data(0, column, TCRNEventListModel::kEventIndexRole).toInt(), 1);
    EXPECT_EQ(Data(1, column, TCRNEventListModel::kEventIndexRole).toInt(), 2);
  }
  EXPECT_EQ(Model.EventAt(1), 2);
  EXPECT_EQ(Model.EventAt(2), -1);
  // RowOf is the inverse of EventAt: event 2 sits in row 1, and event 0 was not chosen, so it has
  // no row.
  EXPECT_EQ(Model.RowOf(2), 1);
  EXPECT_EQ(Model.RowOf(0), -1);
  // The longest times listed, for the columns' widths.
  EXPECT_EQ(Model.LongestText(0), "1:00:00.000");
  EXPECT_EQ(Model.LongestText(1), "2:02.000");
  EXPECT_EQ(Model.LongestText(2), "");
}

TEST_F(EventListModel, OnlyTheObjectsCellHasATipAndItIsNeverMarkup) {
  Model.SetRows(Result.get(), {0, 1});
  EXPECT_FALSE(Data(0, 3, Qt::ToolTipRole).isValid());  // no objects
  EXPECT_EQ(Data(1, 3, Qt::ToolTipRole).toString(), "car, truck, bus");
  for (int column = 0; column < 3; ++column) EXPECT_FALSE(Data(1, column, Qt::ToolTipRole).isValid());
  // A class name that reads as markup is shown as written.
  Facts.Events[1].ObjectLabel = "<b>car</b>";
  // The label changed after SetRows, yet the tip follows it, since the text is read when asked
  // for.
  const QString tip = Data(1, 3, Qt::ToolTipRole).toString();
  EXPECT_TRUE(tip.contains("&lt;b&gt;car&lt;/b&gt;")) << tip.toStdString();
  EXPECT_FALSE(tip.contains("<b>"));
}

TEST_F(EventListModel, RecognisedRowsCarryTheirColour) {
  TQZMotionEvent& event = *Result->Events()[0];
  event.RecognitionComplete = true;
  event.HasAIDetections = true;
  event.AIDetectionCount = 2;
  // Equal to the fixture's current signature, so the row counts as recognized with today's
  // settings until Signature changes below.
  event.RecognitionSettingsSignature = "sig";
  Model.SetRows(Result.get(), {0, 1});
  EXPECT_EQ(Data(0, 2).toString(), "Recognized");
  EXPECT_TRUE(Data(0, 0, TCRNEventListModel::kRowColourRole).canConvert<QColor>());
  EXPECT_FALSE(Data(1, 0, TCRNEventListModel::kRowColourRole).isValid());
  // Another recognition signature now: the row says so when drawn next.
  Signature.Current = "other";
  EXPECT_EQ(Data(0, 2).toString(), "Recognized (previous settings)");
}

TEST_F(EventListModel, RowsOfAResultNoLongerShownDrawNothing) {
  Model.SetRows(Result.get(), {0, 1, 2});
  auto other = ResultOf({{5000, 6000}});
  // The casts give both entries one type, which the braced list needs for its element type to be
  // deduced.
  for (const TQZMotionAnalysisResult* shown : {static_cast<const TQZMotionAnalysisResult*>(other.get()),
                                               static_cast<const TQZMotionAnalysisResult*>(nullptr)}) {
    Shown = shown;
    for (int column = 0; column < 4; ++column) {
      EXPECT_FALSE(Data(2, column).isValid());
      EXPECT_FALSE(Data(2, column, TCRNEventListModel::kRowColourRole).isValid());
    }
    EXPECT_EQ(Model.LongestText(0), "");
  }
  // Events gone from the shown result are not read either.
  Shown = Result.get();
  // Row 2 still names event index 2, now past the end of the two events left; row 1 stays in range
  // and goes on drawing.
  Result->Events().pop_back();
  EXPECT_FALSE(Data(2, 0).isValid());
  EXPECT_EQ(Data(1, 0).toString(), "1:01.000");
  // Rows chosen with no result are none.
  Model.SetRows(nullptr, {0, 1});
  EXPECT_EQ(Model.rowCount(), 0);
}

}  // namespace
}  // namespace crn::test
