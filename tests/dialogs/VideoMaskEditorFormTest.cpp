// The motion mask editor: the form offscreen driven with the mouse and its
// buttons, the mask picture, the grey frame read from clips of several pixel
// formats, and the editor's entry with scripted answers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dialogs/CRNDialogLayer.h"
#include "dialogs/VideoMaskEditing.h"
#include "dialogs/VideoMaskEditorForm.h"
#include "qtlayer/CRNControlUtils.h"
#include "qtlayer/CRNScreenFit.h"
#include "qtlayer/CRNStyleUtils.h"
#include "qtlayer/CRNTestPrompts.h"
#include "tests/common/Fixtures.h"

namespace crn {
namespace {

std::string ZerosText(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

QImage GreyFrame(int w, int h) {
  QImage image(w, h, QImage::Format_Grayscale8);
  image.fill(128);
  return image;
}

TVideoMaskEditorValue Value(int cols, int rows, const std::string& mask, int w = 320, int h = 180) {
  TVideoMaskEditorValue v;
  v.Frame = GreyFrame(w, h);
  v.GridCols = cols;
  v.GridRows = rows;
  v.MaskData = mask;
  return v;
}

// Logical point at the centre of a cell (the geometry works in device pixels).
QPoint CellCentre(TVideoMaskEditorForm& form, int col, int row) {
  const TCRNPixelRect r = form.Grid().CellRect(col, row);
  const double ratio = form.PaintBox()->devicePixelRatioF();
  return QPoint(static_cast<int>(((r.Left + r.Right) / 2) / ratio), static_cast<int>(((r.Top + r.Bottom) / 2) / ratio));
}

void MoveWithButton(QWidget* w, const QPoint& p, Qt::MouseButton button, Qt::KeyboardModifiers mods = {}) {
  QMouseEvent move(QEvent::MouseMove, QPointF(p), w->mapToGlobal(QPointF(p)), Qt::NoButton, button, mods);
  QApplication::sendEvent(w, &move);
}

class MaskEditorForm : public testing::Test {
 protected:
  void Open(const TVideoMaskEditorValue& value) {
    FForm = std::make_unique<TVideoMaskEditorForm>(nullptr, value);
    FForm->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(FForm.get()));
    FForm->PaintBox()->SyncBoxSize();
  }
  QString Status() const { return FForm->StatusLabel()->text(); }

  std::unique_ptr<TVideoMaskEditorForm> FForm;
};

TEST_F(MaskEditorForm, BuildsTheWindowAsLaidOut) {
  Open(Value(16, 9, ""));
  EXPECT_EQ(FForm->windowTitle(), "Motion Mask");
  // 1100 x 760 where the screen has room for it with its frame, else as much
  // as it has (the offscreen screen is 800 x 600).
  const QRect area = FForm->screen()->availableGeometry();
  const QSize designed(1100, 760);
  const QSize size = FForm->size();
  if (FitClientToArea(designed, EstimatedFrameMargins(), area) == designed) { EXPECT_EQ(size, designed); }
  EXPECT_LE(size.width(), designed.width());
  EXPECT_LE(size.height(), designed.height());
  EXPECT_EQ(FForm->minimumSize(), QSize(780, 480).boundedTo(size));
  EXPECT_EQ(FForm->InfoLabel()->text(),
            "Left-drag: ignore cells. Ctrl+left-drag: half sensitivity. Right-drag: clear cells.");
  // The labels keep their margins and stretch with the window (520 wide at 1100).
  if (size.width() >= 780) {
    EXPECT_EQ(FForm->InfoLabel()->geometry(), QRect(12, 12, size.width() - 580, 18));
    EXPECT_EQ(FForm->StatusLabel()->geometry(), QRect(12, 40, size.width() - 580, 18));
  }
  EXPECT_EQ(Status(), "Grid 16x9 | disabled: 0 | half sensitivity: 0");
  // Left to right: Clear, Mask All, Half All, Cancel, OK.
  const std::vector<QPushButton*> order = {FForm->ClearButton(), FForm->MaskAllButton(), FForm->HalfAllButton(),
                                           FForm->CancelButton(), FForm->OkButton()};
  const std::vector<QString> captions = {"Clear", "Mask All", "Half All", "Cancel", "OK"};
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(order[i]->text(), captions[i]);
    EXPECT_EQ(order[i]->size(), QSize(76, 26));
    if (i > 0) {
      EXPECT_LT(order[i - 1]->mapTo(FForm.get(), QPoint()).x(), order[i]->mapTo(FForm.get(), QPoint()).x());
    }
  }
  EXPECT_TRUE(FForm->OkButton()->isDefault());
  EXPECT_EQ(FForm->SaveMaskData(), ZerosText(144));
  // The paint box fills the window above the 76-pixel bottom strip.
  EXPECT_EQ(FForm->PaintBox()->geometry(), QRect(0, 0, size.width(), size.height() - 76));
}

// On a screen smaller than the designed window (a 1366 x 768 laptop, or
// 1600 x 1000 at a scale of 1.5: 1067 x 667), the frame fits the available
// area and every button lies on the screen, clear of the bottom edge.
TEST_F(MaskEditorForm, FitsTheScreenWithEveryButtonOnIt) {
  Open(Value(16, 9, "", 1920, 1080));
  const QRect area = FForm->screen()->availableGeometry();
  const QMargins frame = FrameMarginsOf(*FForm);
  const QRect outer(FForm->geometry().topLeft() - QPoint(frame.left(), frame.top()), FForm->size().grownBy(frame));
  EXPECT_TRUE(area.contains(outer)) << "frame " << outer.x() << "," << outer.y() << " " << outer.width() << "x"
                                    << outer.height() << " in " << area.width() << "x" << area.height();
  for (QPushButton* b : {FForm->ClearButton(), FForm->MaskAllButton(), FForm->HalfAllButton(), FForm->CancelButton(),
                         FForm->OkButton()}) {
    const QRect onScreen(b->mapToGlobal(QPoint(0, 0)), b->size());
    EXPECT_TRUE(area.contains(onScreen)) << b->text().toStdString() << " at " << onScreen.x() << "," << onScreen.y();
    EXPECT_TRUE(b->isVisibleTo(FForm.get()));
  }
  // The picture scales into what is left above the buttons.
  const TCRNPixelRect image = FForm->Grid().ImageRect();
  EXPECT_GT(image.Width(), 0);
  EXPECT_LE(image.Bottom, DeviceSize(FForm->PaintBox()).height());
}

TEST_F(MaskEditorForm, MouseDragsPaintCellsAndTheCountsFollow) {
  Open(Value(16, 9, ""));
  QWidget* box = FForm->PaintBox();
  // A left drag from (0, 0) to (5, 2) in one move.
  QTest::mousePress(box, Qt::LeftButton, {}, CellCentre(*FForm, 0, 0));
  MoveWithButton(box, CellCentre(*FForm, 5, 2), Qt::LeftButton);
  QTest::mouseRelease(box, Qt::LeftButton, {}, CellCentre(*FForm, 5, 2));
  EXPECT_EQ(Status(), "Grid 16x9 | disabled: 6 | half sensitivity: 0");
  for (const auto& [c, r] : std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}})
    EXPECT_EQ(FForm->Grid().Cell(c, r), vmcIgnored) << c << "," << r;

  // Ctrl+left: half sensitivity, the release point included.
  QTest::mousePress(box, Qt::LeftButton, Qt::ControlModifier, CellCentre(*FForm, 0, 8));
  QTest::mouseRelease(box, Qt::LeftButton, Qt::ControlModifier, CellCentre(*FForm, 3, 8));
  EXPECT_EQ(Status(), "Grid 16x9 | disabled: 6 | half sensitivity: 4");

  // Right: clears.
  QTest::mousePress(box, Qt::RightButton, {}, CellCentre(*FForm, 1, 0));
  MoveWithButton(box, CellCentre(*FForm, 2, 1), Qt::RightButton);
  QTest::mouseRelease(box, Qt::RightButton, {}, CellCentre(*FForm, 2, 1));
  EXPECT_EQ(Status(), "Grid 16x9 | disabled: 4 | half sensitivity: 4");
  EXPECT_EQ(FForm->Grid().Cell(1, 0), vmcNormal);
}

TEST_F(MaskEditorForm, PaintsHatchedCellsOverTheFrameAndTheGrid) {
  Open(Value(4, 2, "[2,1,0,0,0,0,0,0]", 400, 200));
  const QImage shot = FForm->PaintBox()->grab().toImage();
  const double ratio = FForm->PaintBox()->devicePixelRatioF();
  // At device resolution (a half pixel may round either way).
  ASSERT_NEAR(shot.width(), DeviceSize(FForm->PaintBox()).width(), 1);
  const TCRNPixelRect ignored = FForm->Grid().CellRect(0, 0);
  const TCRNPixelRect half = FForm->Grid().CellRect(1, 0);
  const TCRNPixelRect normal = FForm->Grid().CellRect(2, 1);
  const int midY = (ignored.Top + ignored.Bottom) / 2;
  // Outlines just inside the cells' left edges, past the grid line.
  const int line = ScaleForPpi(1, PixelsPerInchForRatio(ratio));
  EXPECT_EQ(shot.pixelColor(ignored.Left + line, midY), QColor(255, 0, 0));
  EXPECT_EQ(shot.pixelColor(half.Left + line, midY), QColor(210, 150, 0));
  EXPECT_EQ(shot.pixelColor(normal.Left, (normal.Top + normal.Bottom) / 2), BorderColor());
  // Inside: hatch lines and the frame between them.
  auto colours = [&](const TCRNPixelRect& r) {
    std::set<QRgb> seen;
    for (int y = r.Top + 6; y < r.Bottom - 6; ++y)
      for (int x = r.Left + 6; x < r.Right - 6; ++x) seen.insert(shot.pixel(x, y) & 0xFFFFFF);
    return seen;
  };
  const std::set<QRgb> inIgnored = colours(ignored), inHalf = colours(half), inNormal = colours(normal);
  EXPECT_TRUE(inIgnored.count(qRgb(40, 40, 40) & 0xFFFFFF));
  EXPECT_TRUE(inIgnored.count(qRgb(128, 128, 128) & 0xFFFFFF));
  EXPECT_TRUE(inHalf.count(qRgb(255, 255, 0) & 0xFFFFFF));
  EXPECT_TRUE(inHalf.count(qRgb(128, 128, 128) & 0xFFFFFF));
  EXPECT_EQ(inNormal, std::set<QRgb>{qRgb(128, 128, 128) & 0xFFFFFF});
}

TEST_F(MaskEditorForm, ButtonsSetEveryCell) {
  Open(Value(16, 9, ""));
  QTest::mouseClick(FForm->MaskAllButton(), Qt::LeftButton);
  EXPECT_EQ(Status(), "Grid 16x9 | disabled: 144 | half sensitivity: 0");
  QTest::mouseClick(FForm->HalfAllButton(), Qt::LeftButton);
  EXPECT_EQ(Status(), "Grid 16x9 | disabled: 0 | half sensitivity: 144");
  QTest::mouseClick(FForm->ClearButton(), Qt::LeftButton);
  EXPECT_EQ(Status(), "Grid 16x9 | disabled: 0 | half sensitivity: 0");
  EXPECT_EQ(FForm->SaveMaskData(), ZerosText(144));
}

TEST(MaskEditorRun, OkGivesTheEditedTextCancelAndEscapeGiveNothing) {
  struct Case {
    const char* Name;
    std::function<void(TVideoMaskEditorForm*)> Close;
    bool Accepted;
  };
  const std::vector<Case> cases = {
      {"OK", [](TVideoMaskEditorForm* f) { QTest::mouseClick(f->OkButton(), Qt::LeftButton); }, true},
      {"Enter", [](TVideoMaskEditorForm* f) { QTest::keyClick(f, Qt::Key_Return); }, true},
      {"Cancel", [](TVideoMaskEditorForm* f) { QTest::mouseClick(f->CancelButton(), Qt::LeftButton); }, false},
      {"Escape", [](TVideoMaskEditorForm* f) { QTest::keyClick(f, Qt::Key_Escape); }, false},
  };
  for (const Case& c : cases) {
    QTimer::singleShot(0, [&c] {
      auto* form = qobject_cast<TVideoMaskEditorForm*>(QApplication::activeModalWidget());
      ASSERT_NE(form, nullptr);
      QTest::mouseClick(form->MaskAllButton(), Qt::LeftButton);
      c.Close(form);
    });
    const std::optional<TVideoMaskEditorValue> result = TVideoMaskEditorForm::Run(nullptr, Value(2, 2, "[0,1,0,1]"));
    EXPECT_EQ(result.has_value(), c.Accepted) << c.Name;
    if (result) {
      EXPECT_EQ(result->MaskData, "[2,2,2,2]") << c.Name;
      EXPECT_EQ(result->GridCols, 2);
    }
  }
}

TEST(MaskPicture, IgnoredCellsBlackHalfGreyNormalWhite) {
  TVideoMaskEditorGrid grid(2, 2);
  grid.LoadMaskData("[0,2,0,2]");
  const QImage picture = RenderMaskBitmap(grid, 1920, 1080);
  ASSERT_EQ(picture.size(), QSize(1920, 1080));
  EXPECT_EQ(picture.format(), QImage::Format_RGB888);
  for (int y : {0, 539, 540, 1079}) {
    EXPECT_EQ(picture.pixelColor(0, y), QColor(Qt::white));
    EXPECT_EQ(picture.pixelColor(959, y), QColor(Qt::white));
    EXPECT_EQ(picture.pixelColor(960, y), QColor(Qt::black));
    EXPECT_EQ(picture.pixelColor(1919, y), QColor(Qt::black));
  }
  grid.LoadMaskData("[1,0,0,0]");
  const QImage half = RenderMaskBitmap(grid, 7, 5);
  EXPECT_EQ(half.pixelColor(0, 0), QColor(0xA0, 0xA0, 0xA0));
  EXPECT_EQ(half.pixelColor(2, 1), QColor(0xA0, 0xA0, 0xA0));
  EXPECT_EQ(half.pixelColor(3, 1), QColor(Qt::white));
  EXPECT_EQ(half.pixelColor(2, 2), QColor(Qt::white));
}

// A frame black on its left half and white on its right, in several pixel
// formats (a width of whole bytes for the one-bit format): each reads as a
// grey picture of the frame's size with the halves where they belong, never
// the garbled bytes of a non-luma plane 0.
TEST(MaskEditorFrame, ReadsEveryPixelFormatAsGrey) {
  struct Case {
    const char* Name;
    const char* Codec;
  };
  const std::vector<Case> cases = {
      {"mask-halves96-yuv420p.mkv", "-c:v ffv1 -pix_fmt yuv420p"},
      {"mask-halves96-yuv420p10.mkv", "-c:v ffv1 -pix_fmt yuv420p10le"},
      {"mask-halves96-rgb24.mkv", "-c:v png -pix_fmt rgb24"},
      {"mask-halves96-pal8.mkv", "-c:v png -pix_fmt pal8"},
      {"mask-halves96-monob.nut", "-c:v rawvideo -pix_fmt monob"},
  };
  for (const Case& c : cases) {
    const std::filesystem::path clip = test::VideoFixture(
        c.Name,
        std::string("-f lavfi -i color=c=black:s=96x48:r=5:d=1,drawbox=x=48:y=0:w=48:h=48:color=white:t=fill ") +
            c.Codec);
    ASSERT_FALSE(clip.empty()) << c.Name;
    const QImage frame = ExtractGrayFrameBitmap(QString::fromStdString(clip.string()), 0);
    ASSERT_FALSE(frame.isNull()) << c.Name;
    EXPECT_EQ(frame.size(), QSize(96, 48)) << c.Name;
    EXPECT_EQ(frame.format(), QImage::Format_Grayscale8) << c.Name;
    for (int y : {0, 25, 47}) {
      for (int x : {0, 20, 45}) EXPECT_LT(qGray(frame.pixel(x, y)), 40) << c.Name << " " << x << "," << y;
      for (int x : {50, 80, 95}) EXPECT_GT(qGray(frame.pixel(x, y)), 200) << c.Name << " " << x << "," << y;
    }
  }
}

TEST(MaskEditorFrame, UnreadableFileGivesNoFrame) {
  test::ScratchDir dir;
  const std::filesystem::path junk = dir / "junk.mp4";
  FILE* f = std::fopen(junk.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("not a video", f);
  std::fclose(f);
  EXPECT_TRUE(ExtractGrayFrameBitmap(QString::fromStdString(junk.string()), 0).isNull());
  EXPECT_TRUE(ExtractGrayFrameBitmap(QString::fromStdString((dir / "missing.mp4").string()), 0).isNull());
}

class EditVideoMotionMaskTest : public testing::Test {
 protected:
  EditVideoMotionMaskTest() : FPromptsScope(FPrompts), FDialogsScope(FDialogs) {}
  void SetUp() override {
    FClip = QString::fromStdString(
        test::VideoFixture("mask-editor-clip.mp4", "-f lavfi -i testsrc=size=192x108:rate=10 -t 1 -pix_fmt yuv420p")
            .string());
    ASSERT_FALSE(FClip.isEmpty());
  }

  TCRNTestPrompts FPrompts;
  TCRNPromptsScope FPromptsScope;
  TCRNScriptedDialogs FDialogs;
  TCRNDialogsScope FDialogsScope;
  QString FClip;
};

TEST_F(EditVideoMotionMaskTest, OkHandsBackTheTextAndItsPicture) {
  FDialogs.Answer<TVideoMaskEditorForm>([](const TVideoMaskEditorValue& v) {
    TVideoMaskEditorValue edited = v;
    edited.MaskData = "0,2,1,0";  // read as the form reads it
    return std::optional<TVideoMaskEditorValue>(edited);
  });
  QImage picture;
  std::string mask = "[2,2,2,2]";
  ASSERT_TRUE(EditVideoMotionMask(nullptr, FClip, &picture, 2, 2, mask, 0));
  EXPECT_EQ(mask, "[0,2,1,0]");
  ASSERT_EQ(picture.size(), QSize(192, 108));
  EXPECT_EQ(picture.pixelColor(10, 10), QColor(Qt::white));
  EXPECT_EQ(picture.pixelColor(150, 10), QColor(Qt::black));
  EXPECT_EQ(picture.pixelColor(10, 100), QColor(0xA0, 0xA0, 0xA0));
  // The editor was shown the frame, the grid and the caller's text.
  ASSERT_EQ(FDialogs.Calls<TVideoMaskEditorForm>(), 1);
  const TVideoMaskEditorValue shown = FDialogs.Shown<TVideoMaskEditorForm>()[0];
  EXPECT_EQ(shown.Frame.size(), QSize(192, 108));
  EXPECT_EQ(shown.MaskData, "[2,2,2,2]");
  EXPECT_TRUE(FPrompts.Messages().isEmpty());
}

TEST_F(EditVideoMotionMaskTest, CancelLeavesTheInputsUnchanged) {
  FDialogs.AnswerCancel<TVideoMaskEditorForm>();
  QImage picture(3, 3, QImage::Format_RGB888);
  picture.fill(Qt::red);
  std::string mask = "[0,1,2,0]";
  EXPECT_FALSE(EditVideoMotionMask(nullptr, FClip, &picture, 2, 2, mask, 0));
  EXPECT_EQ(mask, "[0,1,2,0]");
  EXPECT_EQ(picture.size(), QSize(3, 3));
  EXPECT_EQ(picture.pixelColor(1, 1), QColor(Qt::red));
}

TEST_F(EditVideoMotionMaskTest, FailuresShowNothingOrTheFrameError) {
  std::string mask = "[0]";
  // No picture to draw into: false, nothing shown.
  EXPECT_FALSE(EditVideoMotionMask(nullptr, FClip, nullptr, 1, 1, mask, 0));
  EXPECT_TRUE(FPrompts.Calls().empty());
  // No frame: the error box, and the editor never opens.
  QImage picture;
  EXPECT_FALSE(EditVideoMotionMask(nullptr, FClip + ".missing", &picture, 1, 1, mask, 0));
  ASSERT_TRUE(FPrompts.LastMessage().has_value());
  EXPECT_EQ(FPrompts.LastMessage()->Text, "Could not extract a video frame for mask editing.");
  EXPECT_EQ(FPrompts.LastMessage()->Kind, TCRNMessageKind::Error);
  EXPECT_EQ(FDialogs.Calls<TVideoMaskEditorForm>(), 0);
  EXPECT_EQ(mask, "[0]");
  EXPECT_TRUE(picture.isNull());
}

TEST(MaskEditorFrame, PictureSizeFitsTheLimitWithTheAspectKept) {
  struct Case {
    QSize frame, limit, expected;
  } cases[] = {
      {{8000, 8000}, {1366, 768}, {768, 768}},
      {{8000, 8000}, {1600, 1000}, {1000, 1000}},
      {{7680, 4320}, {1366, 768}, {1365, 768}},
      {{1920, 1080}, {1920, 1080}, {1920, 1080}},  // fits: as it is
      {{320, 180}, {1366, 768}, {320, 180}},       // never enlarged
      {{20000, 10}, {1000, 1000}, {1000, 1}},      // a side never below 1
      {{1920, 1080}, {}, {1920, 1080}},            // no limit
  };
  for (const Case& c : cases)
    EXPECT_EQ(FitPictureSize(c.frame, c.limit), c.expected) << c.frame.width() << "x" << c.frame.height();
}

// A frame larger than the limit arrives scaled down, its halves in place, and
// still tells the frame's own size; a stop flag that is set ends the read.
TEST(MaskEditorFrame, LargeFrameIsScaledToTheLimit) {
  const std::filesystem::path clip = test::VideoFixture(
      "mask-halves-1280x960.mp4",
      "-f lavfi -i color=c=black:s=1280x960:r=5:d=1,drawbox=x=640:y=0:w=640:h=960:color=white:t=fill "
      "-frames:v 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
  ASSERT_FALSE(clip.empty());
  const QString file = QString::fromStdString(clip.string());
  const TVideoMaskFrame frame = ExtractGrayFrame(file, 0, QSize(400, 400), nullptr);
  ASSERT_FALSE(frame.Picture.isNull());
  EXPECT_EQ(frame.Picture.size(), QSize(400, 300));
  EXPECT_EQ(frame.Picture.format(), QImage::Format_Grayscale8);
  EXPECT_EQ(frame.FrameSize, QSize(1280, 960));
  for (int y : {0, 150, 299}) {
    for (int x : {0, 100, 190}) EXPECT_LT(qGray(frame.Picture.pixel(x, y)), 40) << x << "," << y;
    for (int x : {210, 300, 399}) EXPECT_GT(qGray(frame.Picture.pixel(x, y)), 200) << x << "," << y;
  }
  const std::atomic<bool> stop{true};
  EXPECT_TRUE(ExtractGrayFrame(file, 0, QSize(400, 400), &stop).Picture.isNull());
}

// The read runs on a worker: a quick one hands its frame over without a box;
// a slow one shows the "Reading a video frame..." box, whose Cancel stops the
// worker and gives nothing.
// ctest-labels: threaded
TEST(MaskEditorFrame, SlowReadShowsABoxThatCancels) {
  QImage small(8, 8, QImage::Format_Grayscale8);
  small.fill(7);
  const std::optional<TVideoMaskFrame> quick = LoadMaskFrame(nullptr, [&](const std::atomic<bool>&) {
    return TVideoMaskFrame{small, QSize(64, 64)};
  });
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->Picture.size(), QSize(8, 8));
  EXPECT_EQ(quick->FrameSize, QSize(64, 64));

  std::atomic<bool> sawStop{false};
  bool boxSeen = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    boxSeen = true;
    EXPECT_EQ(box->labelText(), "Reading a video frame...");
    watch.stop();
    QTest::keyClick(box, Qt::Key_Escape);
  });
  watch.start(10);
  const std::optional<TVideoMaskFrame> cancelled = LoadMaskFrame(nullptr, [&](const std::atomic<bool>& AStop) {
    // Waits for the state it needs; the bound only catches a hang.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!AStop.load() && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    sawStop = AStop.load();
    return TVideoMaskFrame{small, QSize(64, 64)};
  });
  EXPECT_TRUE(boxSeen);
  EXPECT_TRUE(sawStop);
  EXPECT_FALSE(cancelled.has_value());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// The editor gets a picture no larger than the screen can show; the mask
// picture handed back has that size, and the frame's own size comes too.
TEST_F(EditVideoMotionMaskTest, LargeFrameReachesTheEditorBounded) {
  const std::filesystem::path clip = test::VideoFixture(
      "mask-editor-large-2400x1800.mp4",
      "-f lavfi -i testsrc=size=2400x1800:rate=5 -frames:v 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
  ASSERT_FALSE(clip.empty());
  FDialogs.AnswerOk<TVideoMaskEditorForm>();
  QImage picture;
  std::string mask;
  QSize frameSize;
  ASSERT_TRUE(
      EditVideoMotionMask(nullptr, QString::fromStdString(clip.string()), &picture, 4, 3, mask, 0, &frameSize));
  const QSize limit = MaskEditorPictureLimit(nullptr);
  ASSERT_FALSE(limit.isEmpty());
  ASSERT_EQ(FDialogs.Calls<TVideoMaskEditorForm>(), 1);
  const QSize shown = FDialogs.Shown<TVideoMaskEditorForm>()[0].Frame.size();
  EXPECT_EQ(shown, FitPictureSize(QSize(2400, 1800), limit));
  EXPECT_LE(shown.width(), limit.width());
  EXPECT_LE(shown.height(), limit.height());
  EXPECT_EQ(picture.size(), shown);
  EXPECT_EQ(frameSize, QSize(2400, 1800));
}

}  // namespace
}  // namespace crn
