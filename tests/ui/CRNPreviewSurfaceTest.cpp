#include "ui/CRNPreviewSurface.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

#include "motion/QZMotionEvents.h"
#include "playback/CRNEventPreviewPlayer.h"
#include "tests/review/ManualControlClock.h"

namespace {

using crn::test::SendMouse;
using B = TCRNPreviewOverlayButton;
using C = TCRNPreviewOverlayCommand;

// A picture of one colour in the player's layout (blue, green, red, unused).
std::unique_ptr<TCRNEventPreviewFrame> SolidFrame(int32_t AWidth, int32_t AHeight, double APtsSec, uint8_t ABlue,
                                                  uint8_t AGreen, uint8_t ARed) {
  auto frame = std::make_unique<TCRNEventPreviewFrame>();
  frame->Width = AWidth;
  frame->Height = AHeight;
  frame->Pitch = AWidth * 4 + 8;  // rows padded, as decoders may hand them over
  frame->PtsSec = APtsSec;
  frame->SourceFileName = "/videos/yard.mp4";
  frame->Data.resize(static_cast<size_t>(frame->Pitch) * static_cast<size_t>(AHeight));
  for (int32_t y = 0; y < AHeight; ++y)
    for (int32_t x = 0; x < AWidth; ++x) {
      uint8_t* p = frame->Data.data() + static_cast<size_t>(y) * static_cast<size_t>(frame->Pitch) + size_t(x) * 4;
      p[0] = ABlue;
      p[1] = AGreen;
      p[2] = ARed;
    }
  return frame;
}

// One recognition frame at ATimeMs in a 1920 x 1080 source with a still box
// and a moving one.
std::unique_ptr<TQZMotionEvent> EventWithBoxes(int64_t ATimeMs) {
  auto event = std::make_unique<TQZMotionEvent>();
  TQZAIFrameDetections* f = event->AddAIFrame(ATimeMs, 1920, 1080);
  TQZDetectedObject still;
  still.Rect = TRectF{192, 216, 576, 648};
  TQZDetectedObject moving = still;
  moving.Rect = TRectF{1152, 216, 1536, 648};
  moving.IsMovingTrack = true;
  f->Detections() = {still, moving};
  return event;
}

// Positions below are logical pixels, as the mouse reports them; the surface
// lays out in device pixels, so they hold on screens of any pixel ratio
// (ctest runs them once more at a ratio of 2).
struct SurfaceFixture : testing::Test {
  crn::test::TManualClock clock;
  QWidget panel;
  TCRNPreviewSurface* surface = new TCRNPreviewSurface(&panel, clock.Clock());
  std::vector<C> commands;

  void SetUp() override {
    panel.resize(800, 600);
    surface->setGeometry(0, 0, 800, 600);
    surface->OnOverlayCommand = [this](TCRNPreviewSurface* ASender, C ACommand) {
      EXPECT_EQ(ASender, surface);
      commands.push_back(ACommand);
    };
    panel.show();
    surface->SetOverlayState(true, false, true, true);
  }
  void Click(QPoint APress, QPoint ARelease, Qt::MouseButton AButton = Qt::LeftButton) {
    SendMouse(surface, QEvent::MouseButtonPress, AButton, APress);
    SendMouse(surface, QEvent::MouseButtonRelease, AButton, ARelease);
  }
};

TEST_F(SurfaceFixture, SetFrameTakesThePixelsAndCopiesTheBoxesItNeeds) {
  auto frame = SolidFrame(64, 36, 1.2345, 0, 0, 255);
  const uint8_t* pixels = frame->Data.data();
  auto event = EventWithBoxes(1300);
  surface->SetFrame(frame.get(), event.get());
  // Taken, not copied: the frame is left with the surface's old (empty) buffer.
  EXPECT_TRUE(frame->Data.empty());
  EXPECT_NE(pixels, nullptr);
  frame.reset();
  event.reset();  // the surface keeps nothing of either
  EXPECT_EQ(surface->FrameWidth(), 64);
  EXPECT_EQ(surface->FrameHeight(), 36);
  EXPECT_EQ(surface->FramePtsMs(), 1234);  // 1234.5 rounds to even
  EXPECT_EQ(surface->FrameSourceFileName(), "/videos/yard.mp4");
  ASSERT_EQ(surface->FrameDetections().Objects.size(), 2u);
  EXPECT_TRUE(surface->FrameDetections().Objects[1].IsMovingTrack);
  // In device pixels: the same place on a screen of any pixel ratio.
  const int r = static_cast<int>(surface->devicePixelRatioF());
  EXPECT_EQ(surface->PictureRect(), (TCRNPixelRect{0, 75 * r, 800 * r, 525 * r}));
  surface->resize(400, 600);
  EXPECT_EQ(surface->PictureRect(), (r == 1 ? TCRNPixelRect{0, 187, 400, 412} : TCRNPixelRect{0, 375, 800, 825}));

  // Too far from the recognition frame: the picture shows without boxes.
  auto later = SolidFrame(64, 36, 1.621, 0, 0, 255);
  auto again = EventWithBoxes(1300);
  surface->SetFrame(later.get(), again.get());
  EXPECT_TRUE(surface->FrameDetections().Empty());
}

TEST_F(SurfaceFixture, NullFrameAndClearForgetThePicture) {
  auto frame = SolidFrame(64, 36, 2.0, 0, 0, 255);
  auto event = EventWithBoxes(2000);
  for (int variant = 0; variant < 2; ++variant) {
    frame = SolidFrame(64, 36, 2.0, 0, 0, 255);
    surface->SetFrame(frame.get(), event.get());
    surface->Overlay().Show();
    clock.Advance(200);
    const int64_t renders = surface->RenderCount();
    if (variant == 0)
      surface->SetFrame(nullptr, event.get());
    else
      surface->Clear("Source video file is missing.");
    EXPECT_EQ(surface->FramePtsMs(), -1);
    EXPECT_EQ(surface->FrameWidth(), 0);
    EXPECT_TRUE(surface->FrameSourceFileName().empty());
    EXPECT_TRUE(surface->FrameDetections().Empty());
    EXPECT_EQ(surface->Overlay().Opacity(), 0);
    EXPECT_GT(surface->RenderCount(), renders);  // it shows black at once
  }
}

TEST_F(SurfaceFixture, UnchangedOverlayStateDoesNotRender) {
  const int64_t renders = surface->RenderCount();
  surface->SetOverlayState(true, false, true, true);
  EXPECT_EQ(surface->RenderCount(), renders);
  surface->SetOverlayState(true, true, true, true);
  EXPECT_EQ(surface->RenderCount(), renders + 1);
}

// A widget beside the surface that notes how often the surface had drawn
// when it was painted.
class PaintWitness : public QWidget {
 public:
  PaintWitness(QWidget* AParent, TCRNPreviewSurface* ASurface) : QWidget(AParent), FSurface(ASurface) {}
  std::vector<int64_t> DrawsAtPaint;

 protected:
  void paintEvent(QPaintEvent*) override { DrawsAtPaint.push_back(FSurface->DrawCount()); }

 private:
  TCRNPreviewSurface* FSurface;
};

// A selection that changes the picture, the overlay and its state several
// times in one turn is drawn once, as it stands at the end of the turn, and
// after the widgets whose paints were asked for first (the list moves,
// then the picture follows).
TEST_F(SurfaceFixture, WhatOneTurnChangesIsDrawnOnceAfterThePaintsBeforeIt) {
  auto* witness = new PaintWitness(&panel, surface);
  witness->setGeometry(0, 0, 50, 50);
  witness->show();
  witness->raise();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !witness->DrawsAtPaint.empty() && !surface->DrawPending(); }, 20000));
  const int64_t draws = surface->DrawCount();
  witness->DrawsAtPaint.clear();

  witness->update();
  auto event = EventWithBoxes(4000);
  const double times[] = {3.0, 3.5, 4.0};
  for (const double t : times) {
    auto frame = SolidFrame(64, 36, t, 0, 0, 255);
    surface->SetFrame(frame.get(), event.get());
    surface->SetOverlayState(true, t > 3.2, true, t < 3.8);
  }
  surface->HideOverlay(true);
  EXPECT_EQ(surface->DrawCount(), draws);  // nothing drawn during the turn
  EXPECT_TRUE(surface->DrawPending());

  ASSERT_TRUE(QTest::qWaitFor([&] { return !surface->DrawPending(); }, 20000));
  EXPECT_EQ(surface->DrawCount(), draws + 1);
  EXPECT_EQ(surface->FramePtsMs(), 4000);  // the last picture, with its boxes
  EXPECT_EQ(surface->FrameDetections().Objects.size(), 2u);
  ASSERT_FALSE(witness->DrawsAtPaint.empty());
  EXPECT_EQ(witness->DrawsAtPaint.front(), draws);  // painted before the surface drew
}

// A surface that goes with a drawing still asked for draws nothing later.
TEST(PreviewSurface, GoesWithADrawingPendingAndNothingIsDrawnAfterwards) {
  QWidget panel;
  auto* surface = new TCRNPreviewSurface(&panel);
  panel.resize(320, 200);
  panel.show();
  auto frame = SolidFrame(32, 18, 0.5, 255, 0, 0);
  surface->SetFrame(frame.get(), nullptr);
  ASSERT_TRUE(surface->DrawPending());
  delete surface;
  QCoreApplication::processEvents();  // the drawing asked for went with it
  EXPECT_TRUE(panel.isVisible());
}

TEST_F(SurfaceFixture, SuspendedRenderingKeepsThePictureAndDrawsItLater) {
  surface->SetRenderingSuspended(true);
  EXPECT_TRUE(surface->RenderingSuspended());
  auto frame = SolidFrame(64, 36, 3.0, 0, 0, 255);
  surface->SetFrame(frame.get(), nullptr);
  EXPECT_EQ(surface->FrameWidth(), 64);
  EXPECT_FALSE(surface->HasRenderer());
  const int64_t renders = surface->RenderCount();
  surface->SetRenderingSuspended(false);
  EXPECT_EQ(surface->RenderCount(), renders + 1);
  EXPECT_EQ(surface->FramePtsMs(), 3000);
}

TEST_F(SurfaceFixture, ClicksBecomeCommands) {
  // Hidden overlay: a click on the next button's place plays or pauses.
  Click(QPoint(640, 300), QPoint(640, 300));
  ASSERT_EQ(commands, std::vector<C>{C::pocPlayPause});
  clock.Advance(200);  // the press brought the overlay in
  ASSERT_TRUE(surface->Overlay().Visible());
  Click(QPoint(640, 300), QPoint(642, 301));
  Click(QPoint(160, 300), QPoint(160, 300));
  Click(QPoint(640, 300), QPoint(400, 300));  // dragged off: nothing
  EXPECT_EQ(commands, (std::vector<C>{C::pocPlayPause, C::pocNext, C::pocPrevious}));

  // The right button is the owner's (popup menu).
  Click(QPoint(20, 20), QPoint(20, 20), Qt::RightButton);
  EXPECT_EQ(commands.size(), 3u);

  // Nothing while play/pause is off or the overlay is suppressed.
  surface->SetOverlayState(false, false, true, true);
  Click(QPoint(20, 20), QPoint(20, 20));
  surface->SetOverlayState(true, false, true, true);
  surface->SetOverlayControlsSuppressed(true);
  Click(QPoint(20, 20), QPoint(20, 20));
  EXPECT_EQ(commands.size(), 3u);
}

TEST_F(SurfaceFixture, SuppressingDuringAPressRaisesNothingOnRelease) {
  SendMouse(surface, QEvent::MouseButtonPress, Qt::LeftButton, QPoint(20, 20));
  surface->SetOverlayControlsSuppressed(true);
  EXPECT_TRUE(surface->OverlayControlsSuppressed());
  surface->SetOverlayControlsSuppressed(false);
  SendMouse(surface, QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(20, 20));
  EXPECT_TRUE(commands.empty());
}

TEST_F(SurfaceFixture, PointerBringsTheOverlayAndLeavingFadesIt) {
  SendMouse(surface, QEvent::MouseMove, Qt::NoButton, QPoint(400, 300));
  clock.Advance(200);
  EXPECT_EQ(surface->Overlay().Opacity(), 255);
  EXPECT_EQ(surface->Overlay().Hovered(), B::pobPlayPause);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(surface, &leave);
  EXPECT_FALSE(surface->Overlay().Visible());
  clock.Advance(200);
  EXPECT_EQ(surface->Overlay().Opacity(), 0);
  EXPECT_FALSE(surface->Overlay().FadeRunning());
}

TEST_F(SurfaceFixture, HideOverlayAtOnceOrFading) {
  surface->Overlay().Show();
  clock.Advance(200);
  surface->HideOverlay(false);
  EXPECT_TRUE(surface->Overlay().FadeRunning());
  surface->HideOverlay(true);
  EXPECT_EQ(surface->Overlay().Opacity(), 0);
  EXPECT_FALSE(surface->Overlay().FadeRunning());
}

TEST(PreviewSurface, IsNeverPaintedByQtAndDrawsNothingWithoutAnX11Display) {
  QWidget panel;
  auto* surface = new TCRNPreviewSurface(&panel);
  EXPECT_EQ(surface->paintEngine(), nullptr);
  EXPECT_TRUE(surface->testAttribute(Qt::WA_PaintOnScreen));
  EXPECT_TRUE(surface->testAttribute(Qt::WA_OpaquePaintEvent));
  panel.resize(320, 200);
  panel.show();
  auto frame = SolidFrame(32, 18, 0.5, 255, 0, 0);
  surface->SetFrame(frame.get(), nullptr);
  if (QGuiApplication::platformName() != QLatin1String("xcb")) {
    EXPECT_FALSE(surface->HasRenderer());
  }
  EXPECT_TRUE(surface->internalWinId() != 0);
}

TEST(PreviewSurface, WithoutAParentMakesNoWindowAndDoesNotCrash) {
  TCRNPreviewSurface surface;
  surface.SetOverlayState(true, false, true, true);
  auto frame = SolidFrame(16, 16, 0.0, 1, 2, 3);
  surface.SetFrame(frame.get(), nullptr);
  surface.SetOverlayIconColor(QColor(Qt::red));
  surface.SetOverlayIconColor(QColor());
  EXPECT_FALSE(surface.HasRenderer());
  EXPECT_EQ(surface.internalWinId(), 0u);  // the native window is never forced
}

// ctest-labels: asan
TEST(PreviewSurface, ShortPictureDataIsNotDrawnFrom) {
  QWidget panel;
  auto* surface = new TCRNPreviewSurface(&panel);
  panel.resize(320, 200);
  panel.show();
  auto frame = SolidFrame(32, 18, 0.5, 255, 0, 0);
  frame->Data.resize(frame->Data.size() / 2);
  surface->SetFrame(frame.get(), nullptr);
  frame = SolidFrame(32, 18, 0.5, 255, 0, 0);
  frame->Pitch = 32;  // shorter than a row of pixels
  surface->SetFrame(frame.get(), nullptr);
  EXPECT_EQ(surface->FrameWidth(), 32);
}

}  // namespace

// On a real X display (the ctest run on a virtual one): what SDL put into the
// window, read back from the X server, at places the geometry predicts.
class PreviewSurfaceOnDisplay : public testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X11 display";
  }

  static QRgb Pixel(TCRNPreviewSurface* ASurface, int x, int y) {
    const QImage image = ASurface->screen()->grabWindow(ASurface->winId()).toImage();
    return image.valid(x, y) ? image.pixel(x, y) : qRgb(1, 2, 3);
  }
  // Waits (generously) until the X server shows the colour at (x, y).
  static bool Shows(TCRNPreviewSurface* ASurface, int x, int y, QColor AColor, int ATolerance = 3) {
    QRgb last = 0;
    const bool seen = QTest::qWaitFor(
        [&] {
          last = Pixel(ASurface, x, y);
          return std::abs(qRed(last) - AColor.red()) <= ATolerance &&
                 std::abs(qGreen(last) - AColor.green()) <= ATolerance &&
                 std::abs(qBlue(last) - AColor.blue()) <= ATolerance;
        },
        60000);
    if (!seen)
      ADD_FAILURE() << "at (" << x << ", " << y << ") " << qRed(last) << "," << qGreen(last) << ","
                    << qBlue(last) << " instead of " << AColor.red() << "," << AColor.green() << "," << AColor.blue();
    return seen;
  }
};

TEST_F(PreviewSurfaceOnDisplay, DrawsThePictureBoxesAndOverlayWhereTheGeometrySays) {
  crn::test::TManualClock clock;
  QWidget panel;
  panel.resize(400, 300);
  auto* surface = new TCRNPreviewSurface(&panel, clock.Clock());
  surface->setGeometry(0, 0, 400, 300);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  ASSERT_EQ(surface->devicePixelRatioF(), 1.0);
  surface->SetOverlayState(true, false, true, true);

  // 160 x 90 red into 400 x 300: (0, 37, 400, 262). The still box lands at
  // (40, 82) 80 x 90, the moving one at (240, 82).
  auto frame = SolidFrame(160, 90, 2.0, 0, 0, 255);
  auto event = EventWithBoxes(2000);
  surface->SetFrame(frame.get(), event.get());
  // Drawn at the end of the turn, the renderer made with the first drawing.
  ASSERT_TRUE(QTest::qWaitFor([&] { return surface->HasRenderer(); }, 60000));
  ASSERT_EQ(surface->PictureRect(), (TCRNPixelRect{0, 37, 400, 262}));
  EXPECT_TRUE(Shows(surface, 20, 150, Qt::red));
  EXPECT_TRUE(Shows(surface, 200, 10, Qt::black));   // above the picture
  EXPECT_TRUE(Shows(surface, 200, 290, Qt::black));  // below it
  EXPECT_TRUE(Shows(surface, 40, 120, QColor(0, 220, 110)));
  EXPECT_TRUE(Shows(surface, 41, 120, QColor(0, 220, 110)));
  EXPECT_TRUE(Shows(surface, 42, 120, Qt::red));
  EXPECT_TRUE(Shows(surface, 80, 82, QColor(0, 220, 110)));
  EXPECT_TRUE(Shows(surface, 240, 120, QColor(255, 128, 0)));
  EXPECT_TRUE(Shows(surface, 319, 120, QColor(255, 128, 0)));
  EXPECT_TRUE(Shows(surface, 320, 120, Qt::red));

  // The overlay at full opacity: the play disc (black at 112 of 255) darkens
  // the picture around the icon; the next disc lies at x = 320.
  surface->Overlay().Show();
  clock.Advance(200);
  EXPECT_TRUE(Shows(surface, 200 - 33, 150, QColor(143, 0, 0), 4));
  EXPECT_TRUE(Shows(surface, 320 - 25, 150, QColor(143, 0, 0), 4));
  EXPECT_TRUE(Shows(surface, 200 - 40, 150, Qt::red));

  // Clearing leaves black.
  surface->Clear(QString());
  EXPECT_TRUE(Shows(surface, 20, 150, Qt::black));

  // Suspended, the SDL objects go; resumed, they come back.
  surface->SetRenderingSuspended(true);
  EXPECT_FALSE(surface->HasRenderer());
  frame = SolidFrame(160, 90, 2.02, 0, 0, 255);
  surface->SetFrame(frame.get(), nullptr);
  surface->SetRenderingSuspended(false);
  EXPECT_TRUE(QTest::qWaitFor([&] { return surface->HasRenderer(); }, 60000));
  EXPECT_TRUE(Shows(surface, 20, 150, Qt::red));

  // A picture that arrives while hidden shows once the surface is shown.
  surface->hide();
  auto blue = SolidFrame(160, 90, 2.04, 255, 0, 0);
  surface->SetFrame(blue.get(), nullptr);
  surface->show();
  EXPECT_TRUE(Shows(surface, 20, 150, Qt::blue));

  // Rows keep their places past the frame's row padding: top half blue,
  // bottom half red, at the picture's (37..299) upper and lower quarters.
  auto halves = SolidFrame(160, 90, 2.08, 255, 0, 0);
  for (int32_t y = 45; y < 90; ++y)
    for (int32_t x = 0; x < 160; ++x) {
      uint8_t* p = halves->Data.data() + static_cast<size_t>(y) * static_cast<size_t>(halves->Pitch) + size_t(x) * 4;
      p[0] = 0;
      p[2] = 255;
    }
  surface->SetFrame(halves.get(), nullptr);
  EXPECT_TRUE(Shows(surface, 200, 100, Qt::blue));
  EXPECT_TRUE(Shows(surface, 200, 230, Qt::red));

  // A picture larger than the screen (the texture made with the renderer)
  // gets a texture of its own; a small one after it is drawn from that
  // texture's corner, nothing of the large one around it.
  const QSize screen = panel.screen()->geometry().size() * panel.screen()->devicePixelRatio();
  auto large = SolidFrame(screen.width() + 40, screen.height() + 10, 2.09, 0, 255, 0);
  surface->SetFrame(large.get(), nullptr);
  EXPECT_TRUE(Shows(surface, 200, 150, Qt::green));
  auto small = SolidFrame(16, 9, 2.10, 255, 0, 0);
  surface->SetFrame(small.get(), nullptr);
  EXPECT_TRUE(Shows(surface, 2, 40, Qt::blue));
  EXPECT_TRUE(Shows(surface, 397, 259, Qt::blue));

  // A frame too short for its rows is not drawn from: black, not the last picture.
  auto shortFrame = SolidFrame(160, 90, 2.12, 255, 0, 0);
  shortFrame->Data.resize(shortFrame->Data.size() - 1);
  surface->SetFrame(shortFrame.get(), nullptr);
  EXPECT_EQ(surface->FrameWidth(), 160);
  EXPECT_TRUE(Shows(surface, 200, 100, Qt::black));
}

// A renderer just made draws each kind of drawing once, a whole picture with
// boxes among them, and leaves what the surface shows as it was: black when
// it has no picture, the picture that arrived meanwhile, and a picture it
// could not draw still counted as its size.
TEST_F(PreviewSurfaceOnDisplay, PrimingTheNewRendererLeavesWhatTheSurfaceShows) {
  QWidget panel;
  panel.resize(400, 300);
  auto* surface = new TCRNPreviewSurface(&panel);
  surface->setGeometry(0, 0, 400, 300);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  ASSERT_TRUE(QTest::qWaitFor([&] { return surface->HasRenderer() && !surface->Priming(); }, 60000));
  // Where the priming picture had its boxes, and its middle.
  for (const QPoint p : {QPoint(1, 1), QPoint(50, 10), QPoint(200, 10), QPoint(299, 40), QPoint(200, 150)})
    EXPECT_TRUE(Shows(surface, p.x(), p.y(), Qt::black)) << p.x() << "," << p.y();

  // Made again (suspended and resumed), with a picture arriving at once.
  surface->SetRenderingSuspended(true);
  auto frame = SolidFrame(160, 90, 2.0, 0, 0, 255);
  surface->SetFrame(frame.get(), nullptr);
  surface->SetRenderingSuspended(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return surface->HasRenderer() && !surface->Priming(); }, 60000));
  EXPECT_TRUE(Shows(surface, 20, 150, Qt::red));
  EXPECT_TRUE(Shows(surface, 200, 10, Qt::black));

  // A picture too short for its rows, then a new renderer.
  auto shortFrame = SolidFrame(160, 90, 2.1, 255, 0, 0);
  shortFrame->Data.resize(shortFrame->Data.size() - 1);
  surface->SetFrame(shortFrame.get(), nullptr);
  surface->SetRenderingSuspended(true);
  surface->SetRenderingSuspended(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return surface->HasRenderer() && !surface->Priming(); }, 60000));
  EXPECT_EQ(surface->FrameWidth(), 160);
  EXPECT_EQ(surface->FrameHeight(), 90);
  EXPECT_TRUE(Shows(surface, 200, 150, Qt::black));
}

TEST_F(PreviewSurfaceOnDisplay, OutlivesItsNativeWindowBeingRemadeAndLeavesQtsWindowAlone) {
  QWidget panel;
  panel.resize(200, 120);
  auto* surface = new TCRNPreviewSurface(&panel);
  surface->setGeometry(0, 0, 200, 120);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  auto frame = SolidFrame(32, 18, 1.0, 255, 0, 0);
  surface->SetFrame(frame.get(), nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return surface->HasRenderer(); }, 60000));
  const WId before = surface->winId();

  // Taken out of the panel and put back: Qt may make a new native window.
  surface->setParent(nullptr);
  surface->setParent(&panel);
  surface->setGeometry(0, 0, 200, 120);
  surface->show();
  frame = SolidFrame(32, 18, 1.0, 255, 0, 0);
  surface->SetFrame(frame.get(), nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return surface->HasRenderer(); }, 60000));
  EXPECT_TRUE(Shows(surface, 100, 60, Qt::blue));
  (void)before;

  // Destroying the surface leaves the panel's window working.
  delete surface;
  panel.resize(220, 130);
  QApplication::processEvents();
  EXPECT_TRUE(panel.isVisible());
}
