// The Export Events dialog: its count line, its explanations, the scope and
// mode it hands back, and a preview that never touches the caller's job.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dialogs/CRNDialogLayer.h"
#include "dialogs/CRNExportEventsDialog.h"
#include "platform/TextFiles.h"
#include "project/CRNProjectIds.h"
#include "tests/common/Fixtures.h"

namespace fs = std::filesystem;

namespace crn {
namespace {

// Checks the Export Events dialog at two levels. The plain functions for the count line, the
// explanation and the mode list are tested without a window. The fixture then builds a job over
// two files on disk and drives the real form: Prepare fills it from a choice, a combo change
// followed by SelectionChanged recomputes the preview, and Choice reads back the result. The last
// test runs the whole modal dialog and presses its buttons.
TEST(ExportEventsText, CountLineTable) {
  struct Case {
    int32_t count;
    int64_t totalMs;
    const char* text;
  };
  // Milliseconds are cut to whole seconds, not rounded: 20000 + 30000 + 15500 is 65500 ms, shown
  // as 0:01:05, and 999 ms shows as 0:00:00. Hours have no leading zero and may take two digits,
  // and only a count of one gives the singular "clip".
  const Case cases[] = {
      {3, 20000 + 30000 + 15500, "3 clips | 0:01:05 total"},
      {1, 999, "1 clip | 0:00:00 total"},
      {2, 3725000, "2 clips | 1:02:05 total"},
      {0, 0, "0 clips | 0:00:00 total"},
      {12, 36000000 + 59000, "12 clips | 10:00:59 total"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExportCountText(c.count, c.totalMs).toStdString(), c.text) << c.count;
}

TEST(ExportEventsText, ExplanationFollowsTheResult) {
  // Success is left at its default, which must block the export. The error message comes first in
  // the explanation and the warnings follow it.
  TCRNExportResult none;
  none.ErrorMessage = "No clips match.";
  none.Warnings = {"Source video missing; skipped: a.mp4"};
  TCRNExportPreviewText text = DescribeExportPreview(none);
  EXPECT_FALSE(text.CanExport);
  EXPECT_EQ(text.Explanation, QStringList({"No clips match.", "Source video missing; skipped: a.mp4"}));

  TCRNExportResult some;
  some.Success = true;
  some.IntervalCount = 1;
  some.TotalDurationMs = 4000;
  text = DescribeExportPreview(some);
  EXPECT_TRUE(text.CanExport);
  EXPECT_EQ(text.Count, "1 clip | 0:00:04 total");
  ASSERT_EQ(text.Explanation.size(), 1);
  EXPECT_TRUE(text.Explanation[0].startsWith("Includes export padding;"));
}

TEST(ExportEventsText, ModeListMapsOntoTheJob) {
  EXPECT_EQ(ExportModeForIndex(0), emAllMotion);
  EXPECT_EQ(ExportModeForIndex(1), emMovingObjects);
  EXPECT_EQ(ExportModeForIndex(2), emAIKept);
  EXPECT_EQ(IndexForExportMode(emAIKept), 2);
  // This mode has no row in the list, so it falls back to the first one. Mapping it to an index
  // and back therefore gives emAllMotion.
  EXPECT_EQ(IndexForExportMode(emOrangeOnly), 0);
}

// A job over two saved sources: the first without events, the second with
// three clips of 20 s, 30 s and 15.5 s.
class ExportEventsForm : public testing::Test {
 protected:
  void SetUp() override {
    FJob.Mode = emMovingObjects;
    FJob.PreRollMs = 0;
    FJob.PostRollMs = 0;
    FJob.MergeIntervals = true;
    AddSource("quiet.mp4", {});
    AddSource("busy.mp4", {{0, 20000}, {100000, 130000}, {200000, 215500}});
    // The selected video is the one without events, so the current-video scope starts at zero
    // clips and only the whole queue can enable the export.
    FJob.SelectedFileId = FJob.Files[0]->FileId;
    FJob.CurrentVideoOnly = true;
  }

  // Writes a small real file so that the source path exists on disk, then builds the source entry
  // and its snapshot from the given start and end times in milliseconds.
  void AddSource(const std::string& name, const std::vector<std::pair<int64_t, int64_t>>& events) {
    const fs::path file = FDir / name;
    WriteFileAtomic(file, "video bytes of " + name);
    auto source = std::make_unique<TCRNExportSourceFile>();
    source->FileId = ComputeProjectFileId(file.string());
    source->SourceFileName = file.string();
    source->DisplayName = name;
    source->DurationMs = 300000;
    TQZMotionAnalysisResult result;
    result.SourceFileId = source->FileId;
    result.DurationMs = 300000;
    for (const auto& [start, end] : events) {
      auto event = std::make_unique<TQZMotionEvent>();
      event->StartTimeMs = start;
      event->EndTimeMs = end;
      event->Status = mesKept;
      event->PeakIntensityPercent = 80;
      result.Events().push_back(std::move(event));
    }
    // The snapshot is taken after the last event is added. The result is a local that dies on
    // return, so the snapshot has to hold the events by itself.
    source->Snapshot = TCRNExportSnapshot::Take(result);
    FJob.Files.push_back(std::move(source));
  }

  test::ScratchDir FDir;
  TCRNExportJob FJob;
};

TEST_F(ExportEventsForm, ScopeChangeRecomputesThePreviewAndEnablesExport) {
  TCRNExportEventsForm form;
  TCRNExportEventsChoice choice;
  choice.Job = &FJob;
  choice.FilterDescription = "Motion threshold: each video uses its own selection. Filters: All | All objects";
  form.Prepare(choice);
  EXPECT_EQ(form.LabelFilters->text(), choice.FilterDescription);
  EXPECT_EQ(form.LabelFilters->toolTip(), choice.FilterDescription);
  EXPECT_EQ(form.LabelCount->text(), "0 clips | 0:00:00 total");
  EXPECT_FALSE(form.ButtonExport->isEnabled());
  EXPECT_FALSE(form.MemoExplanation->toPlainText().isEmpty());

  form.ComboScope->setCurrentIndex(1);
  // The handler is called directly after the index is set in code, so the test does not wait for a
  // signal from the combo box.
  form.SelectionChanged();
  EXPECT_EQ(form.LabelCount->text(), "3 clips | 0:01:05 total");
  EXPECT_TRUE(form.ButtonExport->isEnabled());
  EXPECT_TRUE(form.MemoExplanation->toPlainText().contains("Includes export padding;"));
  const TCRNExportEventsChoice chosen = form.Choice();
  EXPECT_FALSE(chosen.CurrentVideoOnly);
  // The job was set up with emMovingObjects, yet the form starts at the first row of the mode list
  // and hands back emAllMotion.
  EXPECT_EQ(chosen.Mode, emAllMotion);

  // The caller's job keeps what it had; its snapshots are still its own.
  EXPECT_TRUE(FJob.CurrentVideoOnly);
  EXPECT_EQ(FJob.Mode, emMovingObjects);
  // The preview must not move the snapshots out of the caller's job. A null here would mean that
  // it had taken one over.
  ASSERT_NE(FJob.Files[1]->Snapshot, nullptr);
  EXPECT_EQ(FJob.Files[1]->Snapshot->Events.size(), 3u);
}

// The whole queue's results are read only once it is chosen, over the
// dialog; a read the user stopped leaves the dialog at the current video.
TEST_F(ExportEventsForm, TheQueueIsReadWhenChosenAndAStoppedReadGoesBack) {
  // Moving the pointer out leaves the second source without a snapshot, as if its results had not
  // been read yet. The callback below puts it back when a read of the whole queue succeeds.
  const std::shared_ptr<const TCRNExportSnapshot> busy = std::move(FJob.Files[1]->Snapshot);
  TCRNExportEventsForm form;
  std::vector<bool> asked;  // the scope of each read, current video or not
  bool stop = true;
  TCRNExportEventsChoice choice;
  choice.Job = &FJob;
  // Returning false means the user stopped the read. On success the callback changes FJob itself,
  // so the form has to pick up the new snapshot from the caller's job after the call.
  choice.ReadResults = [&](QWidget* AParent, bool ACurrentVideoOnly) {
    EXPECT_EQ(AParent, &form);
    asked.push_back(ACurrentVideoOnly);
    if (ACurrentVideoOnly) return true;
    if (stop) return false;
    FJob.Files[1]->Snapshot = busy;
    return true;
  };
  form.Prepare(choice);
  // Prepare already reads once, for the current video, before the user has touched anything.
  EXPECT_EQ(asked, std::vector<bool>{true});

  form.ComboScope->setCurrentIndex(1);
  form.SelectionChanged();
  // Exactly one more read took place. Going back to the current video after the stop must not ask
  // for its results again.
  EXPECT_EQ(asked, (std::vector<bool>{true, false}));
  EXPECT_EQ(form.ComboScope->currentIndex(), 0);
  EXPECT_TRUE(form.Choice().CurrentVideoOnly);
  EXPECT_EQ(form.LabelCount->text(), "0 clips | 0:00:00 total");

  // The same choice now succeeds, which shows that a stopped read is not remembered and the queue
  // can be chosen again.
  stop = false;
  form.ComboScope->setCurrentIndex(1);
  form.SelectionChanged();
  EXPECT_EQ(form.ComboScope->currentIndex(), 1);
  EXPECT_FALSE(form.Choice().CurrentVideoOnly);
  EXPECT_EQ(form.LabelCount->text(), "3 clips | 0:01:05 total");
  EXPECT_TRUE(form.ButtonExport->isEnabled());
}

TEST_F(ExportEventsForm, ModeWithoutRecognizedObjectsDisablesExport) {
  TCRNExportEventsForm form;
  TCRNExportEventsChoice choice;
  choice.Job = &FJob;
  form.Prepare(choice);
  form.ComboScope->setCurrentIndex(1);
  form.SelectionChanged();
  ASSERT_TRUE(form.ButtonExport->isEnabled());
  // The fixture's events carry no recognized objects, so this mode matches none of the three clips
  // that were counted a moment ago.
  form.ComboMode->setCurrentIndex(1);
  form.SelectionChanged();
  EXPECT_FALSE(form.ButtonExport->isEnabled());
  EXPECT_EQ(form.Choice().Mode, emMovingObjects);
  EXPECT_TRUE(form.LabelCount->text().startsWith("0 clips"));
}

TEST_F(ExportEventsForm, OkHandsBackTheChoiceAndCancelNothing) {
  TCRNExportEventsChoice choice;
  choice.Job = &FJob;
  // OK after switching to the whole queue.
  QTimer::singleShot(0, [] {
    // Run blocks in the dialog's own event loop, so the zero timer set beforehand fires once the
    // form is up. The form is then found as the active modal widget, and the click on Export ends
    // Run.
    auto* form = qobject_cast<TCRNExportEventsForm*>(QApplication::activeModalWidget());
    ASSERT_NE(form, nullptr);
    form->ComboScope->setCurrentIndex(1);
    form->SelectionChanged();
    QTest::mouseClick(form->ButtonExport, Qt::LeftButton);
  });
  std::optional<TCRNExportEventsChoice> answer = TCRNExportEventsDialog::Run(nullptr, choice);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->CurrentVideoOnly);
  EXPECT_EQ(answer->Mode, emAllMotion);

  // Queued before Run for the same reason as above, this time to press Cancel, which must give no
  // value at all instead of the unchanged choice.
  QTimer::singleShot(0, [] {
    auto* form = qobject_cast<TCRNExportEventsForm*>(QApplication::activeModalWidget());
    ASSERT_NE(form, nullptr);
    QTest::mouseClick(form->ButtonCancel, Qt::LeftButton);
  });
  EXPECT_FALSE(TCRNExportEventsDialog::Run(nullptr, choice).has_value());
}

}  // namespace
}  // namespace crn
