// The Edit Mask command in the main window: the starting mask, the stored
// override with its file, and a mask drawn with the mouse that keeps the next
// motion scan from seeing motion in the ignored cells.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <atomic>
#include <filesystem>
#include <thread>

#include "dialogs/CRNDialogLayer.h"
#include "dialogs/VideoMaskEditorForm.h"
#include "motion/QZMotionEvents.h"
#include "platform/Numbers.h"
#include "platform/TextFiles.h"
#include "project/CRNProjectAnalyzer.h"
#include "tests/ui/MainFormTestSupport.h"

namespace crn::test {
namespace {

// Builds the mask text for a grid of n cells that all hold one state, with no spaces: Repeat(3, 0)
// gives "[0,0,0]", and n = 0 gives "[]". With one-digit states, cell i sits at character 2 * i +
// 1, which lets a test change a single cell by index.
std::string Repeat(int n, int state) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(state);
  return s + "]";
}

// Adds two ways of working to the project fixture: Scan runs a real analysis outside the window's
// own job, and FDialogs stands in for the mask editor so that a test can answer it and inspect
// what it was shown.
class MainFormMask : public MainFormProjectFixture {
 protected:
  // Runs a motion scan of one project file through the analyzer, as the
  // window's job would, and returns the number of events it found.
  int Scan(TCRNProjectFile* AFile) {
    TCRNProjectAnalyzer analyzer(FDispatcher);
    // Stays -1 if no result ever arrives, so a scan that reported nothing fails both the "at least
    // 1" and the "exactly 0" expectation of the caller.
    int events = -1;
    std::string error;
    // The handler writes to locals of Scan by reference. That holds because the job is joined
    // before Scan returns.
    analyzer.SetOnResult([&](TCRNProjectAnalyzer*, const std::string& fileId, const std::string&,
                             const std::filesystem::path& json, const TQZMotionAnalysisResult& result,
                             TCRNProjectFileStatus status, const std::string& err) {
      events = static_cast<int>(result.Events().size());
      error = err;
      // Only a finished scan is recorded on the project file; any other status leaves the file's
      // result name and status as they were. The done status recorded here is what a later mask
      // edit turns into pfsStale.
      if (status == pfsMdDone)
        if (TCRNProjectFile* file = Project()->FindFileById(fileId)) {
          file->MotionResultJsonFileName = StoredResultName(json);
          file->Status = status;
        }
    });
    analyzer.AddProjectFile(Project(), AFile);
    std::atomic<bool> done{false};
    std::thread job([&] {
      analyzer.Run();
      done = true;
    });
    // qWaitFor keeps this thread's event loop turning while the job runs, which a bare join would
    // not do. The limit is 180000 ms, three minutes.
    const bool finished = QTest::qWaitFor([&] { return done.load(); }, 180000);
    // Joined before anything is checked, also after a timeout, because destroying a thread that is
    // still joinable ends the whole process.
    job.join();
    // EXPECT and not ASSERT: the fatal gtest macros return without a value, so they don't compile
    // in a function that returns int.
    EXPECT_TRUE(finished);
    EXPECT_EQ(error, "");
    return events;
  }

  // Takes effect only in tests that open a TCRNDialogsScope on it. The mouse test opens none, so
  // there the real editor appears.
  TCRNScriptedDialogs FDialogs;
};

TEST_F(MainFormMask, WithoutAProjectOneIsCreatedAndTheMaskStored) {
  TCRNDialogsScope scope(FDialogs);
  FDialogs.Answer<TVideoMaskEditorForm>([](const TVideoMaskEditorValue& v) {
    TVideoMaskEditorValue edited = v;
    // 144 is 16 x 9 cells, and the text is 289 characters long. Cell 143 is therefore at index
    // 287, just before the closing bracket.
    std::string mask = Repeat(144, 0);
    mask[1] = '2';                // cell 0 ignored
    mask[2 * 143 + 1] = '1';      // the last cell at half sensitivity
    edited.MaskData = mask;
    return std::optional<TVideoMaskEditorValue>(edited);
  });
  // Nothing is open yet, so the project and the file entry checked below can only come from the
  // command itself.
  ASSERT_EQ(Project(), nullptr);
  ASSERT_TRUE(FForm->MaskCommand().EditMaskForVideo(Clip("a.mp4")));
  ASSERT_NE(Project(), nullptr);
  TCRNProjectFile* file = Project()->FindFileBySourceFileName(Clip("a.mp4").toStdString());
  ASSERT_NE(file, nullptr);
  // The editor started from an empty mask on the project's 16 x 9 grid.
  ASSERT_EQ(FDialogs.Calls<TVideoMaskEditorForm>(), 1);
  const TVideoMaskEditorValue shown = FDialogs.Shown<TVideoMaskEditorForm>()[0];
  EXPECT_EQ(shown.GridCols, 16);
  EXPECT_EQ(shown.GridRows, 9);
  EXPECT_EQ(shown.MaskData, "");
  EXPECT_EQ(shown.Frame.size(), QSize(160, 90));

  // The same text has to turn up in three places: the command, the file's override, and the mask
  // file named after the file id.
  const std::string stored = FForm->MaskCommand().MaskData();
  EXPECT_TRUE(file->Overrides.HasMaskOverride);
  EXPECT_EQ(file->Overrides.MaskData, stored);
  EXPECT_EQ(file->Overrides.MaskGridCols, 16);
  EXPECT_EQ(file->Overrides.MaskGridRows, 9);
  const std::filesystem::path maskFile = Project()->MasksPath() / (file->FileId + ".mask.json");
  ASSERT_TRUE(std::filesystem::exists(maskFile));
  EXPECT_EQ(ReadTextFile(maskFile), stored);
  EXPECT_EQ(FForm->MaskCommand().MaskBitmap().size(), QSize(160, 90));
  // The counts of one disabled and one half cell come from the two cells edited in the scripted
  // answer.
  EXPECT_TRUE(Log().contains(QString::fromStdString(
      Format("Mask prepared: a.mp4 | frame 160x90 | grid 16x9 | disabled 1 | half 1 | json %d chars",
             static_cast<int>(stored.size())))))
      << Log().toStdString();
  EXPECT_TRUE(Log().contains(QString::fromStdString(
      Format("File mask override saved: a.mp4 | grid 16x9 | json %d chars", static_cast<int>(stored.size())))));
  // A video never scanned has no result to mark stale.
  EXPECT_NE(file->Status, pfsStale);
  EXPECT_FALSE(Log().contains("marked stale"));
}

TEST_F(MainFormMask, TheToolButtonAndToolsMenuEditTheSelectedVideo) {
  TCRNDialogsScope scope(FDialogs);
  QAction* action = FForm->findChild<QAction*>("actEditMask");
  ASSERT_NE(action, nullptr);
  // Button and menu share one QAction, so its enabled state and a single trigger cover both.
  EXPECT_EQ(FForm->findChild<QToolButton*>("BtnEditMask")->defaultAction(), action);
  EXPECT_TRUE(FForm->findChild<QMenu*>("miTools")->actions().contains(action));
  ASSERT_NE(FForm->ProjectCommands().AddVideoFileToProject(Clip("a.mp4")), nullptr);
  ASSERT_NE(FForm->ProjectCommands().AddVideoFileToProject(Clip("b.mp4")), nullptr);
  // The video added last is the current one, which makes b.mp4 the target of the command and a.mp4
  // the control that must stay untouched.
  ASSERT_EQ(FForm->CurrentVideoFileName(), Clip("b.mp4"));
  FForm->UpdateActionStates();
  ASSERT_TRUE(action->isEnabled());
  FDialogs.AnswerOk<TVideoMaskEditorForm>();
  Trigger("actEditMask");
  ASSERT_EQ(FDialogs.Calls<TVideoMaskEditorForm>(), 1);
  TCRNProjectFile* b = Project()->FindFileBySourceFileName(Clip("b.mp4").toStdString());
  TCRNProjectFile* a = Project()->FindFileBySourceFileName(Clip("a.mp4").toStdString());
  EXPECT_TRUE(b->Overrides.HasMaskOverride);
  EXPECT_EQ(b->Overrides.MaskData, Repeat(144, 0));  // accepted unchanged: still stored
  EXPECT_FALSE(a->Overrides.HasMaskOverride);
  EXPECT_TRUE(action->isEnabled());
}

TEST_F(MainFormMask, AnOverrideForAnotherGridIsLoggedAndTheProjectMaskOffered) {
  TCRNDialogsScope scope(FDialogs);
  TCRNProjectFile* file = FForm->ProjectCommands().AddVideoFileToProject(Clip("a.mp4"));
  ASSERT_NE(file, nullptr);
  Project()->Settings().MaskGridCols = 16;
  Project()->Settings().MaskGridRows = 9;
  // The two masks differ in length and in state, 144 cells of 1 against 48 cells of 2, so the mask
  // shown by the editor tells which one it came from.
  Project()->Settings().MaskData = Repeat(144, 1);
  file->Overrides.HasMaskOverride = true;
  file->Overrides.MaskGridCols = 8;
  file->Overrides.MaskGridRows = 6;
  file->Overrides.MaskData = Repeat(48, 2);
  FDialogs.AnswerCancel<TVideoMaskEditorForm>();
  EXPECT_FALSE(FForm->MaskCommand().EditMaskForVideo(Clip("a.mp4")));
  EXPECT_TRUE(Log().contains("File mask override for a.mp4 does not match the current 16x9 detector grid. The "
                             "editor starts from the project mask."))
      << Log().toStdString();
  ASSERT_EQ(FDialogs.Calls<TVideoMaskEditorForm>(), 1);
  EXPECT_EQ(FDialogs.Shown<TVideoMaskEditorForm>()[0].MaskData, Repeat(144, 1));
  // Cancel stores nothing.
  file = Project()->FindFileBySourceFileName(Clip("a.mp4").toStdString());
  EXPECT_EQ(file->Overrides.MaskData, Repeat(48, 2));
  EXPECT_FALSE(Log().contains("Mask prepared"));
}

TEST_F(MainFormMask, UnreadableVideoShowsTheFrameErrorAndStoresNothing) {
  TCRNDialogsScope scope(FDialogs);
  const QString junk = QString::fromStdString((FScratch / "junk.mp4").string());
  QFile f(junk);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("not a video");
  f.close();
  EXPECT_FALSE(FForm->MaskCommand().EditMaskForVideo(junk));
  EXPECT_TRUE(FPrompts.Messages().contains("Could not extract a video frame for mask editing."));
  // Zero calls show that the command gives up on the frame before it opens the editor.
  EXPECT_EQ(FDialogs.Calls<TVideoMaskEditorForm>(), 0);
  EXPECT_FALSE(Log().contains("File mask override saved"));
}

// A black street with one small square moving only in the top-right corner
// (cells 12..15 of row 1 on the 16 x 9 grid of 20-pixel cells).
std::filesystem::path CornerMotionClip() {
  // The square stands at x = 250 for three seconds, in column 12 since 250 / 20 = 12.5, then moves
  // right at 20 pixels a second and leaves the 320-pixel frame at t = 6.5. With y = 20 and a
  // height of 20 it stays within row 1.
  return VideoFixture("mask-corner-motion-7s.mp4",
                      "-f lavfi -i color=c=black:s=320x180:r=25:d=7 -f lavfi -i color=c=white:s=20x20:r=25:d=7 "
                      "-filter_complex \"[0][1]overlay=x='if(lt(t,3),250,250+(t-3)*20)':y=20:shortest=1\" "
                      "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p");
}

// Mouse events take logical widget coordinates, while the grid's rectangles are in device pixels,
// hence the division. A cell from 40 to 60 at ratio 2 gives 25.
QPoint CellCentre(TVideoMaskEditorForm& form, int col, int row) {
  const TCRNPixelRect r = form.Grid().CellRect(col, row);
  const double ratio = form.PaintBox()->devicePixelRatioF();
  return QPoint(static_cast<int>(((r.Left + r.Right) / 2) / ratio), static_cast<int>(((r.Top + r.Bottom) / 2) / ratio));
}

// The scans run the analyzer on a job thread.
// ctest-labels: threaded
TEST_F(MainFormMask, AMaskDrawnWithTheMouseRemovesTheEventOnlyTheIgnoredCellsSaw) {
  const std::filesystem::path source = CornerMotionClip();
  ASSERT_FALSE(source.empty());
  std::filesystem::copy_file(source, FScratch / "street.mp4");
  const QString clip = Clip("street.mp4");
  TCRNProjectFile* file = FForm->ProjectCommands().AddVideoFileToProject(clip);
  ASSERT_NE(file, nullptr);
  // Without this baseline the final count of zero would prove nothing about the mask.
  ASSERT_GE(Scan(file), 1) << "the unmasked scan sees the square";

  // The real editor: the top-right block of cells painted with left drags,
  // then OK.
  // The frame is read on a worker first: the drawing waits for the editor.
  bool drew = false;
  // EditMaskForVideo does not return until the modal editor closes, so the drawing has to run from
  // a timer inside the editor's event loop.
  QTimer waitForEditor;
  QObject::connect(&waitForEditor, &QTimer::timeout, [&] {
    auto* form = qobject_cast<TVideoMaskEditorForm*>(QApplication::activeModalWidget());
    if (!form || !form->isVisible()) return;
    // Stopped before the steps below, since waiting for exposure processes events and another tick
    // would start a second drawing.
    waitForEditor.stop();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
    QWidget* box = form->PaintBox();
    // Rows 0 to 3 by columns 11 to 15 make the 20 ignored cells counted later, and leave a margin
    // around the square's path.
    for (int row = 0; row <= 3; ++row) {
      QTest::mousePress(box, Qt::LeftButton, {}, CellCentre(*form, 11, row));
      const QPoint end = CellCentre(*form, 15, row);
      // Built by hand so that the left button counts as held during the move, which makes it a
      // drag. One move spans the whole row, so the editor has to fill the cells between press and
      // end.
      QMouseEvent move(QEvent::MouseMove, QPointF(end), box->mapToGlobal(QPointF(end)), Qt::NoButton,
                       Qt::LeftButton, {});
      QApplication::sendEvent(box, &move);
      QTest::mouseRelease(box, Qt::LeftButton, {}, end);
    }
    drew = true;
    QTest::mouseClick(form->OkButton(), Qt::LeftButton);
  });
  waitForEditor.start(10);
  ASSERT_TRUE(FForm->MaskCommand().EditMaskForVideo(clip));
  ASSERT_TRUE(drew);

  file = Project()->FindFileBySourceFileName(clip.toStdString());
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->Overrides.HasMaskOverride);
  int32_t half = 0, ignored = 0;
  CountMaskCells(file->Overrides.MaskData, half, ignored);
  EXPECT_EQ(ignored, 20);
  EXPECT_EQ(half, 0);
  EXPECT_EQ(file->Status, pfsStale);
  EXPECT_TRUE(Log().contains("File override changed; street.mp4 marked stale. Existing JSON file was kept."))
      << Log().toStdString();

  // Clip and project are the same as in the first scan; the stored override is what changed.
  EXPECT_EQ(Scan(file), 0) << "the masked scan sees nothing";
}

}  // namespace
}  // namespace crn::test
