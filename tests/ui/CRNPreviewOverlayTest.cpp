/*
 * Checks the preview's geometry and pixel helpers as plain functions, then the overlay of playback
 * buttons as a state machine. Source sizes are fitted into a picture rectangle, and detection
 * boxes are scaled into that same rectangle. The overlay takes its layout from the client and
 * video rectangles, its offered buttons from SetState, and its opacity from a clock that the tests
 * move by hand. A mouse press and its release are judged together and yield a command or nothing.
 * The fixture sets rectangles and state before each test, so the coordinates in the tests refer to
 * an 800x450 picture starting at y = 75.
 */
#include "ui/CRNPreviewOverlay.h"

#include <gtest/gtest.h>

#include <optional>

#include "motion/QZMotionEvents.h"
#include "tests/review/ManualControlClock.h"

namespace {

using B = TCRNPreviewOverlayButton;
using C = TCRNPreviewOverlayCommand;

TCRNPixelRect Rect(int32_t l, int32_t t, int32_t r, int32_t b) { return TCRNPixelRect{l, t, r, b}; }

int32_t CentreX(const TCRNPixelRect& r) { return (r.Left + r.Right) / 2; }
int32_t CentreY(const TCRNPixelRect& r) { return (r.Top + r.Bottom) / 2; }

TEST(PreviewAspectFit, FitsCentredAndRefusesEmptySizes) {
  struct Case {
    int32_t w, h;
    TCRNPixelRect bounds, expected;
  };
  // The tighter side decides the scale and the rest is split evenly: 1920x1080 in 800x600 is 450
  // high, leaving 75 above and below. The upright picture is 337.5 wide, which becomes 338 and
  // starts at (800 - 338) / 2 = 231.
  const Case cases[] = {
      {1920, 1080, Rect(0, 0, 800, 600), Rect(0, 75, 800, 525)},
      {1080, 1920, Rect(0, 0, 800, 600), Rect(231, 0, 569, 600)},
      {640, 480, Rect(10, 20, 650, 500), Rect(10, 20, 650, 500)},
      // A sliver never shrinks below one pixel.
      {1, 1000, Rect(0, 0, 100, 10), Rect(49, 0, 50, 10)},
      {0, 1080, Rect(0, 0, 800, 600), Rect(0, 0, 0, 0)},
      {1920, -1, Rect(0, 0, 800, 600), Rect(0, 0, 0, 0)},
      {1920, 1080, Rect(0, 0, 0, 600), Rect(0, 0, 0, 0)},
      {1920, 1080, Rect(5, 5, 805, 5), Rect(0, 0, 0, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(AspectFitRect(c.w, c.h, c.bounds), c.expected) << c.w << "x" << c.h;
}

TEST(PreviewPts, RoundsHalvesToEvenAndRefusesNonsense) {
  EXPECT_EQ(PreviewPtsMs(1.2), 1200);
  EXPECT_EQ(PreviewPtsMs(0.0025), 2);  // 2.5 ms
  EXPECT_EQ(PreviewPtsMs(0.0035), 4);
  // -1 marks a time that cannot be given in milliseconds: NaN has no value and 1e300 s is far
  // beyond int64_t.
  EXPECT_EQ(PreviewPtsMs(std::nan("")), -1);
  EXPECT_EQ(PreviewPtsMs(1e300), -1);
}

// An event with recognition frames at the given times, each with one box.
std::unique_ptr<TQZMotionEvent> EventWithFrames(std::initializer_list<int64_t> ATimes) {
  auto event = std::make_unique<TQZMotionEvent>();
  for (int64_t t : ATimes) {
    TQZAIFrameDetections* f = event->AddAIFrame(t, 1920, 1080);
    TQZDetectedObject o;
    o.Rect = TRectF{100, 100, 200, 300};
    // The object carries the same time as its frame, so the two cannot disagree about the distance
    // to a playback position.
    o.FrameTimeMs = t;
    f->Detections().push_back(o);
  }
  return event;
}

TEST(PreviewDetections, NearestFrameWithinReachFirstOnTie) {
  auto event = EventWithFrames({1000, 1400});
  // A tie goes to the earlier index, and the reach of 320 ms is inclusive on both sides: 1400 +
  // 320 = 1720 and 1000 - 320 = 680 still find a frame.
  EXPECT_EQ(NearestRecognitionFrame(*event, 1200), 0);  // both 200 ms away
  EXPECT_EQ(NearestRecognitionFrame(*event, 1201), 1);
  EXPECT_EQ(NearestRecognitionFrame(*event, 1720), 1);  // exactly 320 ms draws
  EXPECT_EQ(NearestRecognitionFrame(*event, 1721), -1);
  EXPECT_EQ(NearestRecognitionFrame(*event, 680), 0);
  EXPECT_EQ(NearestRecognitionFrame(*event, 679), -1);
  // 1000 - INT64_MIN does not fit int64_t, so a plain signed subtraction would overflow here.
  EXPECT_EQ(NearestRecognitionFrame(*event, INT64_MIN), -1);
}

TEST(PreviewDetections, SkipsFramesWithoutSizeOrDetections) {
  auto event = EventWithFrames({1000, 1100, 1200, 1300});
  // Each of the three nearer frames lacks one thing: a width, a positive height or detections. The
  // frame at 1300 is 300 ms away, still within reach, so the search must pass over unusable frames
  // instead of stopping at the nearest.
  event->AIFrames()[0]->SourceWidth = 0;
  event->AIFrames()[1]->SourceHeight = -5;
  event->AIFrames()[2]->Detections().clear();
  EXPECT_EQ(NearestRecognitionFrame(*event, 1000), 3);

  const TCRNPreviewDetections d = PreviewDetectionsFor(event.get(), 1000);
  ASSERT_EQ(d.Objects.size(), 1u);
  EXPECT_EQ(d.SourceWidth, 1920);
  EXPECT_TRUE(PreviewDetectionsFor(nullptr, 1000).Empty());
  EXPECT_TRUE(PreviewDetectionsFor(event.get(), 5000).Empty());
}

TEST(PreviewDetections, BoxesScaleIntoThePictureAndClamp) {
  TCRNPreviewDetections d;
  d.SourceWidth = 1920;
  d.SourceHeight = 1080;
  d.Objects = {
      {TRectF{480, 216, 960, 432}, false},      // well inside
      {TRectF{2000, 100, 2100, 200}, true},     // left edge right of the picture
      {TRectF{-50, -50, 10, 10}, false},        // starts above and left
      {TRectF{100, 100, 100.5f, 100.5f}, false},  // thinner than a pixel
  };
  // The picture is 800x450, so both axes scale by 800 / 1920 = 0.41667. The first box goes from x
  // = 480 to 200 and from y = 216 to 75 + 90 = 165.
  const TCRNPixelRect picture = Rect(0, 75, 800, 525);
  const std::vector<TCRNPreviewBox> boxes = PreviewBoxes(d, picture);
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[0], (TCRNPreviewBox{200, 165, 200, 90, false}));
  // x = 2000 would land at 833; it is held at 799, the last column, which leaves room for a width
  // of 1.
  EXPECT_EQ(boxes[1], (TCRNPreviewBox{799, 117, 1, 42, true}));
  // The size comes from the whole box and not from its visible part: 60 source pixels give 25,
  // while the origin moves to the picture's corner.
  EXPECT_EQ(boxes[2], (TCRNPreviewBox{0, 75, 25, 25, false}));
  EXPECT_EQ(boxes[3].W, 1);
  EXPECT_EQ(boxes[3].H, 1);

  // Damaged values stay inside the picture.
  d.Objects = {{TRectF{std::nanf(""), 1e30f, -1e30f, std::numeric_limits<float>::infinity()}, false}};
  const std::vector<TCRNPreviewBox> odd = PreviewBoxes(d, picture);
  ASSERT_EQ(odd.size(), 1u);
  // Only the limits are checked, since NaN and infinity have no meaningful position; the box must
  // keep at least one pixel of width and stay within the picture.
  EXPECT_GE(odd[0].X, 0);
  EXPECT_LT(odd[0].Y, 525);
  EXPECT_GE(odd[0].W, 1);
  EXPECT_LE(odd[0].X + odd[0].W, 800);
  EXPECT_LE(odd[0].Y + odd[0].H, 525);
}

TEST(PreviewDetections, OutlineIsTwoPixelsInsideWhenThereIsRoom) {
  EXPECT_EQ(PreviewBoxOutline({10, 20, 30, 40}),
            (std::vector<TCRNPreviewBox>{{10, 20, 30, 40}, {11, 21, 28, 38}}));
  // The second rectangle is inset by one pixel on each side and so loses two in width and height.
  // A side of 2 would leave it nothing, while 3x3 still leaves a single pixel.
  EXPECT_EQ(PreviewBoxOutline({10, 20, 2, 40}), (std::vector<TCRNPreviewBox>{{10, 20, 2, 40}}));
  EXPECT_EQ(PreviewBoxOutline({10, 20, 3, 3}).size(), 2u);
  EXPECT_EQ(PreviewBoxOutline({10, 20, 5, 2}).size(), 1u);
}

TEST(PreviewOverlayArt, DiscIsOpaqueInsideWithASoftEdge) {
  const int n = 72;
  const std::vector<uint32_t> disc = PreviewDiscPixels(n);
  ASSERT_EQ(disc.size(), size_t{n * n});
  // Pixels are stored row by row with alpha in the top byte and colour in the lower three.
  auto alpha = [&](int col, int row) { return disc[size_t(row * n + col)] >> 24; };
  EXPECT_EQ(alpha(36, 36), 255u);
  EXPECT_EQ(alpha(0, 0), 0u);
  // The values fit coverage measured from pixel centres: this one lies about 35.5 from the centre
  // of a disc of radius 36, so about 0.5 x 255 = 127 remains.
  EXPECT_EQ(alpha(0, 36), 127u);  // half a pixel of coverage on the rim
  EXPECT_EQ(disc[36 * n + 36] & 0xFFFFFFu, 0u);  // black
  for (int i = 0; i < n; ++i) EXPECT_EQ(alpha(i, 5), alpha(n - 1 - i, 5));
  EXPECT_TRUE(PreviewDiscPixels(0).empty());
  // With one pixel the radius is 0.5 and the distance 0, so coverage is again one half, here
  // rounded up to 128.
  EXPECT_EQ(PreviewDiscPixels(1)[0] >> 24, 128u);
}

TEST(PreviewOverlayArt, IconWithoutAlphaTakesItsBrightnessAsCoverage) {
  std::vector<uint32_t> flat{0x00102030u, 0x00000000u, 0x00FF0000u};
  PreviewIconCoverageFromBrightness(flat);
  // Brightness is the largest channel, not the average: 0x102030 gives 0x30 and pure red gives
  // 0xFF. Colours stay as they were.
  EXPECT_EQ(flat, (std::vector<uint32_t>{0x30102030u, 0x00000000u, 0xFFFF0000u}));
  // A single pixel with non-zero alpha marks the image as having real alpha, so even the first
  // pixel, whose alpha is 0, stays untouched.
  std::vector<uint32_t> withAlpha{0x00102030u, 0x01000000u};
  PreviewIconCoverageFromBrightness(withAlpha);
  EXPECT_EQ(withAlpha, (std::vector<uint32_t>{0x00102030u, 0x01000000u}));
}

struct OverlayFixture : testing::Test {
  // The clock must be declared before the overlay, because members are built in declaration order
  // and the overlay's initializer uses it.
  crn::test::TManualClock clock;
  TCRNPreviewOverlay overlay{clock.Clock()};
  int renders = 0;

  void SetUp() override {
    // Setup itself may render, so tests compare the counter with a value taken just before the
    // step they check.
    overlay.OnRender = [this] { ++renders; };
    overlay.SetClientRect(Rect(0, 0, 800, 600));
    overlay.SetVideoRect(Rect(0, 75, 800, 525));
    // The arguments are, in order: play/pause enabled, playing, previous offered, next offered.
    overlay.SetState(true, false, true, true);
  }
  TCRNPixelRect R(B b) {
    // The layout is brought up to date first, so the rectangle reflects setters called just
    // before.
    overlay.UpdateLayout();
    return overlay.ButtonRect(b);
  }
  void ShowFully() {
    overlay.Show();
    // 200 ms exceeds the 180 ms fade. Advance alone must complete it, whereas tests that assign
    // clock.Now call Tick themselves. A failing ASSERT here leaves only this helper, and the
    // calling test goes on.
    clock.Advance(200);
    ASSERT_EQ(overlay.Opacity(), 255);
  }
  std::optional<C> Click(int x0, int y0, int x1, int y1) {
    overlay.MouseDown(x0, y0);
    return overlay.MouseUp(x1, y1);
  }
};

TEST_F(OverlayFixture, ButtonsFollowThePictureAndScale) {
  // Play/pause is 72 wide around the picture's centre (400, 300). The side buttons are 56 wide,
  // centred at 20% and 80% of the width: x = 160 and 640.
  EXPECT_EQ(R(B::pobPlayPause), Rect(364, 264, 436, 336));
  EXPECT_EQ(R(B::pobPrevious), Rect(132, 272, 188, 328));
  EXPECT_EQ(CentreX(R(B::pobNext)), 640);
  EXPECT_EQ(CentreY(R(B::pobNext)), 300);

  // Without a drawn picture the client area is the base.
  overlay.SetVideoRect({});
  overlay.SetClientRect(Rect(0, 0, 1000, 200));
  EXPECT_EQ(CentreX(R(B::pobPrevious)), 200);
  EXPECT_EQ(CentreY(R(B::pobPlayPause)), 100);

  overlay.SetPixelsPerInch(144);
  EXPECT_EQ(R(B::pobPlayPause).Width(), 108);
  EXPECT_EQ(R(B::pobNext).Width(), 84);
  EXPECT_EQ(overlay.Scaled(TCRNPreviewOverlay::kPlayIcon), 72);
  EXPECT_EQ(overlay.Scaled(TCRNPreviewOverlay::kSideIcon), 51);
  overlay.SetPixelsPerInch(72);
  // A density below 96 counts as 96, so the buttons never shrink under their designed size.
  EXPECT_EQ(R(B::pobPlayPause).Width(), 72);
  EXPECT_EQ(overlay.TexturePixelsPerInch(), 96);
}

TEST_F(OverlayFixture, NearnessReachesThirtyPixelsPastTheButton) {
  // Play/pause: radius 36 + 30 around (400, 300).
  EXPECT_TRUE(overlay.IsNearButton(400 + 66, 300));
  EXPECT_FALSE(overlay.IsNearButton(400 + 67, 300));
  // Next: radius 28 + 30 around (640, 300); only while offered.
  EXPECT_TRUE(overlay.IsNearButton(640 + 58, 300));
  overlay.SetState(true, false, true, false);
  EXPECT_FALSE(overlay.IsNearButton(640 + 58, 300));
  // With play/pause disabled no button counts as near, even at its centre and with the side
  // buttons still flagged as offered.
  overlay.SetState(false, false, true, true);
  EXPECT_FALSE(overlay.IsNearButton(400, 300));
}

TEST_F(OverlayFixture, HitTestSeesOnlyAVisibleOverlay) {
  EXPECT_EQ(overlay.ButtonAt(400, 300), B::pobNone);
  overlay.Show();
  // No time has passed since Show, so opacity is still 0; hits depend on Visible and not on how
  // far the fade has come.
  EXPECT_EQ(overlay.ButtonAt(400, 300), B::pobPlayPause);
  // This corner lies outside the round disc but inside the button's rectangle, and the rectangle
  // is what is tested.
  EXPECT_EQ(overlay.ButtonAt(364, 264), B::pobPlayPause);
  EXPECT_EQ(overlay.ButtonAt(436, 300), B::pobNone);  // right edge lies outside
  EXPECT_EQ(overlay.ButtonAt(160, 300), B::pobPrevious);
  EXPECT_EQ(overlay.ButtonAt(640, 300), B::pobNext);
  overlay.SetState(true, false, false, true);
  overlay.Show();
  EXPECT_EQ(overlay.ButtonAt(160, 300), B::pobNone);
}

TEST_F(OverlayFixture, FadeTakesOneHundredEightyMilliseconds) {
  const uint64_t t = clock.Now;
  overlay.Show();
  EXPECT_TRUE(overlay.Visible());
  EXPECT_TRUE(overlay.FadeRunning());
  EXPECT_EQ(overlay.Opacity(), 0);
  clock.Now = t + 90;
  overlay.Tick();
  // 90 / 180 x 255 = 127.5 becomes 128, and 179 / 180 x 255 = 253.6 becomes 254, so only the full
  // 180 ms reach 255 and stop the fade.
  EXPECT_EQ(overlay.Opacity(), 128);
  clock.Now = t + 179;
  overlay.Tick();
  EXPECT_EQ(overlay.Opacity(), 254);
  EXPECT_TRUE(overlay.FadeRunning());
  clock.Now = t + 180;
  overlay.Tick();
  EXPECT_EQ(overlay.Opacity(), 255);
  EXPECT_FALSE(overlay.FadeRunning());

  // Fading out from the middle of a fade-in turns around where it stands.
  overlay.Hide(false);
  // Visible turns false as soon as hiding begins, while opacity still runs down.
  EXPECT_FALSE(overlay.Visible());
  clock.Advance(90);
  const int32_t middle = overlay.Opacity();
  EXPECT_GT(middle, 100);
  EXPECT_LT(middle, 160);
  overlay.Show();
  clock.Advance(90);
  EXPECT_GT(overlay.Opacity(), middle);
  clock.Advance(200);
  EXPECT_EQ(overlay.Opacity(), 255);
  EXPECT_FALSE(overlay.FadeRunning());

  // Renders come from the ticks; a shown overlay shown again renders nothing.
  const int before = renders;
  overlay.Show();
  EXPECT_EQ(renders, before);
  overlay.Hide(true);
  EXPECT_EQ(overlay.Opacity(), 0);
  EXPECT_FALSE(overlay.FadeRunning());
  // Hiding at once skips the ticks, so it must render once itself to clear the picture.
  EXPECT_EQ(renders, before + 1);
}

TEST_F(OverlayFixture, SuppressionAndDisablingGoStraightToHidden) {
  ShowFully();
  overlay.SetSuppressed(true);
  EXPECT_EQ(overlay.Opacity(), 0);
  EXPECT_FALSE(overlay.Visible());
  // Show is refused while suppressed, so the overlay cannot come back until the suppression is
  // lifted.
  overlay.Show();
  EXPECT_FALSE(overlay.Visible());
  overlay.SetSuppressed(false);
  ShowFully();
  overlay.SetState(false, false, true, true);
  EXPECT_EQ(overlay.Opacity(), 0);
  EXPECT_FALSE(overlay.FadeRunning());
  EXPECT_TRUE(overlay.DrawList().empty());
}

TEST_F(OverlayFixture, UnchangedStateRendersNothing) {
  const int before = renders;
  EXPECT_FALSE(overlay.SetState(true, false, true, true));
  EXPECT_EQ(renders, before);
  EXPECT_TRUE(overlay.SetState(true, true, true, true));
  // SetState reports a change and renders for it even though the overlay is hidden here.
  EXPECT_EQ(renders, before + 1);
}

TEST_F(OverlayFixture, ClickRules) {
  struct Case {
    const char* name;
    bool visible;
    bool playing;
    int x0, y0, x1, y1;
    std::optional<C> expected;
  };
  // Whether the overlay was visible at the press decides the rule: hidden, a click is play/pause
  // wherever it lands; visible, press and release must find the same button or both find none. 434
  // to 437 moves only 3 pixels but crosses the right edge at 436, so it gives nothing. The
  // tolerance holds per axis, since 4 pixels off in both x and y still click.
  const Case cases[] = {
      {"hidden: a click anywhere plays or pauses", false, false, 640, 300, 640, 300, C::pocPlayPause},
      {"hidden while playing, on a button", false, true, 160, 300, 162, 300, C::pocPlayPause},
      {"hidden, too far to be a click", false, false, 10, 10, 15, 10, std::nullopt},
      {"visible: next pressed and released on it", true, false, 640, 300, 640, 300, C::pocNext},
      {"visible: previous", true, true, 160, 300, 163, 303, C::pocPrevious},
      {"visible: play/pause", true, false, 400, 300, 400, 300, C::pocPlayPause},
      {"visible: next pressed, released on play/pause", true, false, 640, 300, 400, 300, std::nullopt},
      {"visible: play/pause pressed, released beside it", true, false, 434, 300, 437, 300, std::nullopt},
      {"visible: picture away from the buttons", true, false, 10, 100, 14, 104, C::pocPlayPause},
      {"visible: picture, released on a button", true, false, 439, 300, 435, 300, std::nullopt},
      {"visible: four pixels off still clicks", true, false, 640, 300, 644, 296, C::pocNext},
      {"visible: five pixels off does not", true, false, 640, 300, 645, 300, std::nullopt},
  };
  for (const Case& c : cases) {
    // A press near a button fades the overlay in, so each case must first return to hidden or it
    // would inherit visibility from the one before.
    overlay.Hide(true);
    overlay.SetState(true, c.playing, true, true);
    if (c.visible) ShowFully();
    EXPECT_EQ(Click(c.x0, c.y0, c.x1, c.y1), c.expected) << c.name;
    EXPECT_FALSE(overlay.MouseIsDown()) << c.name;
    EXPECT_EQ(overlay.Pressed(), B::pobNone) << c.name;
  }
}

TEST_F(OverlayFixture, ClickToleranceScales) {
  overlay.SetPixelsPerInch(144);
  // The tolerance of 4 pixels becomes 6 at 144 PPI, so a move of 6 clicks and 7 does not.
  EXPECT_EQ(Click(10, 10, 16, 10), C::pocPlayPause);
  EXPECT_EQ(Click(10, 10, 17, 10), std::nullopt);
}

TEST_F(OverlayFixture, PressWhilePlayingWithHiddenOverlayHighlightsNothing) {
  overlay.SetState(true, true, true, true);
  ASSERT_TRUE(overlay.MouseDown(400, 300));
  EXPECT_TRUE(overlay.Visible());  // near a button: it fades in
  EXPECT_EQ(overlay.Pressed(), B::pobNone);
  // The release ends this press, so the paused half below starts with the mouse up.
  overlay.MouseUp(400, 300);

  // Paused, the same press lights the button.
  overlay.Hide(true);
  overlay.SetState(true, false, true, true);
  overlay.MouseDown(400, 300);
  EXPECT_EQ(overlay.Pressed(), B::pobPlayPause);
}

TEST_F(OverlayFixture, DisabledPlayPauseOffersNothing) {
  overlay.SetState(false, false, true, true);
  // False tells the caller that the press was not taken, and the release that follows therefore
  // gives no command.
  EXPECT_FALSE(overlay.MouseDown(400, 300));
  EXPECT_EQ(overlay.MouseUp(400, 300), std::nullopt);
  overlay.MouseMove(400, 300);
  EXPECT_FALSE(overlay.Visible());
  EXPECT_FALSE(overlay.FadeRunning());
}

TEST_F(OverlayFixture, SuppressingDuringAPressCancelsIt) {
  overlay.MouseDown(10, 10);
  overlay.SetSuppressed(true);
  // The release has no press left to complete, although the pointer never moved.
  EXPECT_EQ(overlay.MouseUp(10, 10), std::nullopt);
  overlay.SetSuppressed(false);
  EXPECT_EQ(Click(10, 10, 10, 10), C::pocPlayPause);
}

TEST_F(OverlayFixture, PointerNearbyFadesInAndAwayFadesOut) {
  overlay.MouseMove(400, 200);  // 100 px above the centre: out of reach
  EXPECT_FALSE(overlay.Visible());
  // 50 pixels from the centre is within the reach of 66 but above the button's top edge at 264, so
  // the overlay appears without a hovered button.
  overlay.MouseMove(400, 250);
  EXPECT_TRUE(overlay.Visible());
  EXPECT_EQ(overlay.Hovered(), B::pobNone);
  overlay.MouseMove(400, 300);
  EXPECT_EQ(overlay.Hovered(), B::pobPlayPause);
  clock.Advance(200);
  overlay.MouseLeave();
  EXPECT_FALSE(overlay.Visible());
  EXPECT_EQ(overlay.Hovered(), B::pobNone);
  clock.Advance(200);
  EXPECT_EQ(overlay.Opacity(), 0);
}

TEST_F(OverlayFixture, DrawListShowsEmphasisAndTheRightIcon) {
  EXPECT_TRUE(overlay.DrawList().empty());  // opacity 0
  ShowFully();
  overlay.MouseMove(640, 300);              // hover next
  // A press does not move the hover, so next stays hovered while previous is pressed, and one list
  // shows all three strengths: 190 pressed, 160 hovered, 112 plain.
  overlay.MouseDown(160, 300);              // press previous
  std::vector<TCRNPreviewButtonDraw> list = overlay.DrawList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Button, B::pobPrevious);
  EXPECT_EQ(list[0].DiscAlpha, 190);
  EXPECT_EQ(list[1].Button, B::pobPlayPause);
  EXPECT_EQ(list[1].DiscAlpha, 112);
  EXPECT_FALSE(list[1].ShowsPause);
  EXPECT_EQ(list[1].IconSize, 48);
  // Icons are centred on their button, so each starts half its size before the centre: 48 / 2 = 24
  // and 34 / 2 = 17.
  EXPECT_EQ(list[1].IconX, 400 - 24);
  EXPECT_EQ(list[2].DiscAlpha, 160);
  EXPECT_EQ(list[2].IconSize, 34);
  EXPECT_EQ(list[2].IconY, 300 - 17);
  overlay.MouseUp(160, 300);

  overlay.SetState(true, true, false, true);
  clock.Now += 1;
  overlay.Hide(false);
  clock.Now += 90;
  overlay.Tick();
  list = overlay.DrawList();
  // Previous is no longer offered and drops out, which moves play/pause to the front of the list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].ShowsPause);
  // Half of the fade-out leaves 127, which the icon takes directly, while the disc multiplies its
  // own strength by it.
  EXPECT_EQ(list[0].IconAlpha, 127);
  EXPECT_EQ(list[0].DiscAlpha, 56);  // 112 x 127 / 255
}

}  // namespace
