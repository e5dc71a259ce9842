/*
 * Works out, without drawing, where a picture, its recognition boxes and three fading buttons lie,
 * and what a press and release mean. For the boxes, a picture time picks the nearest recognition
 * frame, whose detections are copied and then scaled into the picture's rectangle. The overlay
 * class separates two kinds of being shown: FVisible flips at once and decides whether a button
 * can be hit, while FOpacity follows it over timer ticks and decides what DrawList returns. When
 * play/pause is off or the overlay is suppressed, no button is hit or drawn.
 */
#include "ui/CRNPreviewOverlay.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "motion/QZMotionEvents.h"
#include "platform/Numbers.h"
#include "qtlayer/CRNControlUtils.h"

using crn::EnsureRange;
using crn::RoundHalfEvenClamped;

namespace {

// Wide enough for any sum of two pixel values, narrow enough never to wrap.
constexpr int64_t kPixelLimit = int64_t{1} << 40;

int64_t RoundPixels(double AValue) { return RoundHalfEvenClamped(AValue, -kPixelLimit, kPixelLimit); }

}  // namespace

TCRNPixelRect AspectFitRect(int32_t AWidth, int32_t AHeight, const TCRNPixelRect& ABounds) {
  const int32_t bw = ABounds.Width();
  const int32_t bh = ABounds.Height();
  if (AWidth <= 0 || AHeight <= 0 || bw <= 0 || bh <= 0) return {};
  // The smaller of the two scales makes both sides fit. A 1920x1080 picture in 800x600 gets
  // 800/1920, so it becomes 800x450 and starts 75 pixels down.
  const double s = std::min(static_cast<double>(bw) / AWidth, static_cast<double>(bh) / AHeight);
  // A very long, thin picture could round to zero on its short side; it keeps at least one pixel.
  const auto fw = static_cast<int32_t>(std::max<int64_t>(1, RoundPixels(AWidth * s)));
  const auto fh = static_cast<int32_t>(std::max<int64_t>(1, RoundPixels(AHeight * s)));
  TCRNPixelRect r;
  r.Left = ABounds.Left + (bw - fw) / 2;
  r.Top = ABounds.Top + (bh - fh) / 2;
  r.Right = r.Left + fw;
  r.Bottom = r.Top + fh;
  return r;
}

int64_t PreviewPtsMs(double APtsSec) {
  const double ms = APtsSec * 1000.0;
  // This catches NaN and infinity, which the range test below would not fully do, since
  // comparisons with NaN are false.
  if (!std::isfinite(ms)) return -1;
  // A time beyond any video's length is as good as none.
  constexpr double kLimit = 9.0e15;
  // The limit lies just under 2^53, so a whole number of milliseconds within it is exact in a
  // double and fits the 64-bit result.
  if (ms > kLimit || ms < -kLimit) return -1;
  return crn::RoundHalfEven(ms);
}

int32_t NearestRecognitionFrame(const TQZMotionEvent& AEvent, int64_t APtsMs) {
  int32_t best = -1;
  // Distances of damaged times can exceed 64 bits; they only need comparing.
  __int128 bestDistance = 0;
  const auto& frames = AEvent.AIFrames();
  for (size_t i = 0; i < frames.size(); ++i) {
    const TQZAIFrameDetections* f = frames[i].get();
    if (!f || f->SourceWidth <= 0 || f->SourceHeight <= 0 || f->Detections().empty()) continue;
    __int128 d = static_cast<__int128>(f->FrameTimeMs) - APtsMs;
    if (d < 0) d = -d;
    // The test of best comes first because bestDistance means nothing until a frame has been
    // taken. The strict comparison keeps the earlier frame on a tie.
    if (best < 0 || d < bestDistance) {
      best = static_cast<int32_t>(i);
      bestDistance = d;
    }
  }
  // The reach is tested once, on the winner. For a picture at 1000 ms, a frame at 680 is still
  // used (distance 320), while one at 679 is not.
  if (best < 0 || bestDistance > kPreviewDetectionReachMs) return -1;
  return best;
}

TCRNPreviewDetections PreviewDetectionsFor(const TQZMotionEvent* AEvent, int64_t APtsMs) {
  TCRNPreviewDetections result;
  if (!AEvent) return result;
  const int32_t index = NearestRecognitionFrame(*AEvent, APtsMs);
  if (index < 0) return result;
  // The search skips null frames and those without a size, so the index can be dereferenced here
  // without another test.
  const TQZAIFrameDetections& frame = *AEvent->AIFrames()[static_cast<size_t>(index)];
  result.SourceWidth = frame.SourceWidth;
  result.SourceHeight = frame.SourceHeight;
  result.Objects.reserve(frame.Detections().size());
  for (const TQZDetectedObject& o : frame.Detections()) result.Objects.push_back({o.Rect, o.IsMovingTrack});
  return result;
}

std::vector<TCRNPreviewBox> PreviewBoxes(const TCRNPreviewDetections& ADetections, const TCRNPixelRect& APicture) {
  std::vector<TCRNPreviewBox> boxes;
  // Empty() also covers a source size of zero, which would otherwise be a divisor below.
  if (ADetections.Empty() || APicture.IsEmpty()) return boxes;
  const TCRNPixelRect& r = APicture;
  // A 1920-wide source shown 960 wide from x = 100 has a scale of 0.5, so a detection from 200 to
  // 400 starts at pixel 200 and is 100 wide.
  const double sx = static_cast<double>(r.Width()) / ADetections.SourceWidth;
  const double sy = static_cast<double>(r.Height()) / ADetections.SourceHeight;
  boxes.reserve(ADetections.Objects.size());
  for (const TCRNPreviewDetection& o : ADetections.Objects) {
    const double left = o.Rect.Left;
    const double top = o.Rect.Top;
    TCRNPreviewBox b;
    // Stopping at Right - 1 leaves at least one pixel to the right of X, so the range 1 to Right -
    // X used for the width below is valid. Y and the height work the same way.
    b.X = static_cast<int32_t>(EnsureRange(r.Left + RoundPixels(left * sx), r.Left, r.Right - 1));
    b.Y = static_cast<int32_t>(EnsureRange(r.Top + RoundPixels(top * sy), r.Top, r.Bottom - 1));
    b.W = static_cast<int32_t>(EnsureRange(RoundPixels((o.Rect.Right - left) * sx), 1, r.Right - b.X));
    b.H = static_cast<int32_t>(EnsureRange(RoundPixels((o.Rect.Bottom - top) * sy), 1, r.Bottom - b.Y));
    b.IsMovingTrack = o.IsMovingTrack;
    boxes.push_back(b);
  }
  return boxes;
}

std::vector<TCRNPreviewBox> PreviewBoxOutline(const TCRNPreviewBox& ABox) {
  std::vector<TCRNPreviewBox> rects{ABox};
  // An inset box needs at least one pixel inside, so a 3x3 box gets a 1x1 inner one and a box two
  // pixels wide gets none.
  if (ABox.W - 2 > 0 && ABox.H - 2 > 0)
    rects.push_back({ABox.X + 1, ABox.Y + 1, ABox.W - 2, ABox.H - 2, ABox.IsMovingTrack});
  return rects;
}

std::vector<uint32_t> PreviewDiscPixels(int32_t AN) {
  std::vector<uint32_t> pixels;
  if (AN < 1) return pixels;
  pixels.resize(static_cast<size_t>(AN) * static_cast<size_t>(AN));
  const double c = AN / 2.0;
  for (int32_t row = 0; row < AN; ++row)
    for (int32_t col = 0; col < AN; ++col) {
      // Distance is measured from the pixel's middle to the disc's middle, hence the half pixel.
      // For AN = 4 the centre is 2.0 and the first pixel's middle is at 0.5.
      const double d = std::hypot(col + 0.5 - c, row + 0.5 - c);
      // Coverage falls from 1 to 0 over the last pixel of the radius. With AN = 4 the corner lies
      // 2.12 from the centre and gets 0, its neighbour lies 1.58 away and gets alpha 107, and the
      // inner pixels get 255.
      const double coverage = std::clamp(c - d, 0.0, 1.0);
      const auto alpha = static_cast<uint32_t>(crn::RoundHalfEven(255.0 * coverage));
      pixels[static_cast<size_t>(row) * static_cast<size_t>(AN) + static_cast<size_t>(col)] = alpha << 24;
    }
  return pixels;
}

void PreviewIconCoverageFromBrightness(std::vector<uint32_t>& APixels) {
  // One pixel with any alpha proves the icon carries its own coverage, and then the whole picture
  // is left as it is.
  for (uint32_t p : APixels)
    if (p >> 24) return;
  for (uint32_t& p : APixels) {
    const uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    // The colour stays and just the alpha is filled in: 0x00FF8000 becomes 0xFFFF8000, and black
    // stays fully transparent.
    p = (p & 0x00FFFFFF) | (std::max({r, g, b}) << 24);
  }
}

// --- TCRNPreviewOverlay -----------------------------------------------------

TCRNPreviewOverlay::TCRNPreviewOverlay(TCRNControlClock AClock) : FClock(std::move(AClock)) {
  // The timer comes from the same clock that gives the fade its times, so both follow one source.
  FTimer = FClock.MakeTimer();
  FTimer->OnTimer = [this] { Tick(); };
}

TCRNPreviewOverlay::~TCRNPreviewOverlay() {
  // The tick callback captures this, so it is stopped and removed before the object goes.
  FTimer->Stop();
  FTimer->OnTimer = nullptr;
}

int32_t TCRNPreviewOverlay::Scaled(int32_t AValue) const { return crn::ScaleForPpi(AValue, FPpi); }

void TCRNPreviewOverlay::UpdateLayout() {
  // Until a picture has been drawn, the buttons are laid out in the client area instead.
  const TCRNPixelRect& base = FVideoRect.IsEmpty() ? FClientRect : FVideoRect;
  const int32_t p = Scaled(kPlayDisc);
  const int32_t s = Scaled(kSideDisc);
  const int32_t w = base.Width();
  const int32_t cx = (base.Left + base.Right) / 2;
  const int32_t cy = (base.Top + base.Bottom) / 2;
  auto centred = [cy](int32_t x, int32_t n) {
    // Rounding down on one side and up on the other keeps the full size for odd values: 57 spans
    // 28 pixels before the centre and 29 after it.
    return TCRNPixelRect{x - n / 2, cy - n / 2, x + (n + 1) / 2, cy + (n + 1) / 2};
  };
  FPlayPauseRect = centred(cx, p);
  // The side buttons are centred a fifth of the width in from each edge, so at 200 and 800 on a
  // picture 1000 wide.
  FPreviousRect = centred(base.Left + w / 5, s);
  FNextRect = centred(base.Right - w / 5, s);
}

TCRNPixelRect TCRNPreviewOverlay::ButtonRect(TCRNPreviewOverlayButton AButton) const {
  switch (AButton) {
    case TCRNPreviewOverlayButton::pobPrevious:
      return FPreviousRect;
    case TCRNPreviewOverlayButton::pobPlayPause:
      return FPlayPauseRect;
    case TCRNPreviewOverlayButton::pobNext:
      return FNextRect;
    default:
      return {};
  }
}

void TCRNPreviewOverlay::Render() {
  if (OnRender) OnRender();
}

bool TCRNPreviewOverlay::SetState(bool APlayPauseEnabled, bool APlaying, bool APreviousEnabled, bool ANextEnabled) {
  if (APlayPauseEnabled == FPlayPauseEnabled && APlaying == FPlaying && APreviousEnabled == FPreviousEnabled &&
      ANextEnabled == FNextEnabled)
    return false;
  FPlayPauseEnabled = APlayPauseEnabled;
  FPlaying = APlaying;
  FPreviousEnabled = APreviousEnabled;
  FNextEnabled = ANextEnabled;
  // Both branches end in a render request, so a caller that gets true need not ask for another.
  if (Offered())
    Render();
  else
    Hide(true);
  return true;
}

void TCRNPreviewOverlay::SetSuppressed(bool AValue) {
  if (AValue == FSuppressed) return;
  FSuppressed = AValue;
  if (AValue) {
    CancelPress();
    Hide(true);
  } else {
    // Lifting the suppression does not bring the buttons back by itself. Opacity stays 0 until a
    // press or a pointer move near a button calls Show.
    Render();
  }
}

void TCRNPreviewOverlay::CancelPress() {
  // With this cleared, the release that follows is ignored by MouseUp.
  FMouseDown = false;
  FMouseDownControlsWereVisible = false;
  FPressed = TCRNPreviewOverlayButton::pobNone;
}

bool TCRNPreviewOverlay::FadeRunning() const { return FTimer->IsActive(); }

void TCRNPreviewOverlay::Show() {
  if (!Offered()) return;
  // Set before the fade starts, so a button can be hit while it is still nearly transparent.
  FVisible = true;
  // A fade-in already under way is left alone; restarting it on each pointer move would keep
  // pushing its end away.
  if (FTargetOpacity == 255) return;
  // The fade starts from the present opacity, so reversing a half-finished fade-out causes no
  // jump.
  FFadeFromOpacity = FOpacity;
  FFadeStartTick = FClock.NowMs();
  FTargetOpacity = 255;
  if (FOpacity < 255) {
    FTimer->Start(kFadeIntervalMs);
  } else {
    // This is reached when a fade-out was requested but has not ticked yet: opacity is still 255,
    // so there is nothing to fade.
    FTimer->Stop();
    Render();
  }
}

void TCRNPreviewOverlay::Hide(bool AImmediate) {
  // Buttons stop being hit as soon as hiding begins, although they are still drawn until the fade
  // ends.
  FVisible = false;
  FHovered = TCRNPreviewOverlayButton::pobNone;
  if (AImmediate) {
    FOpacity = 0;
    FFadeFromOpacity = 0;
    FTargetOpacity = 0;
    FTimer->Stop();
    Render();
    return;
  }
  if (FTargetOpacity == 0) return;
  FFadeFromOpacity = FOpacity;
  FFadeStartTick = FClock.NowMs();
  FTargetOpacity = 0;
  if (FOpacity > 0) {
    FTimer->Start(kFadeIntervalMs);
  } else {
    FTimer->Stop();
    Render();
  }
}

void TCRNPreviewOverlay::Tick() {
  if (FSuppressed) return;
  const uint64_t now = FClock.NowMs();
  // A clock reading before the start counts as no time passed, because the unsigned subtraction
  // would wrap to a huge value.
  const uint64_t elapsed = now > FFadeStartTick ? now - FFadeStartTick : 0;
  int32_t value;
  if (elapsed < static_cast<uint64_t>(kFadeMs)) {
    // The opacity moves linearly with time, not by a fixed step per tick, so late ticks do not
    // lengthen the fade. From 0 to 255, 60 of the 180 ms give 85.
    value = FFadeFromOpacity +
            crn::MulDiv(FTargetOpacity - FFadeFromOpacity, static_cast<int32_t>(elapsed), kFadeMs);
  } else {
    value = FTargetOpacity;
    FTimer->Stop();
  }
  value = std::clamp(value, 0, 255);
  if (value != FOpacity) {
    FOpacity = value;
    Render();
  }
}

bool TCRNPreviewOverlay::IsNearButton(int32_t x, int32_t y) {
  if (!Offered()) return false;
  UpdateLayout();
  auto within = [this, x, y](const TCRNPixelRect& r) {
    // The reach is a circle around the button: at 96 pixels per inch, 30 + 36 = 66 pixels from the
    // play button's centre and 30 + 28 = 58 from a side button's.
    const int64_t reach = Scaled(kReach) + std::max(r.Width(), r.Height()) / 2;
    const int64_t dx = x - (r.Left + r.Right) / 2;
    const int64_t dy = y - (r.Top + r.Bottom) / 2;
    return reach * reach >= dx * dx + dy * dy;
  };
  return within(FPlayPauseRect) || (FPreviousEnabled && within(FPreviousRect)) || (FNextEnabled && within(FNextRect));
}

TCRNPreviewOverlayButton TCRNPreviewOverlay::ButtonAt(int32_t x, int32_t y) {
  if (!Offered()) return TCRNPreviewOverlayButton::pobNone;
  UpdateLayout();
  if (!FVisible) return TCRNPreviewOverlayButton::pobNone;
  // On a narrow picture the discs can overlap, and the order of these tests then decides which
  // button is hit. Play/pause needs no flag of its own, since Offered() already requires it.
  if (FPreviousEnabled && FPreviousRect.Contains(x, y)) return TCRNPreviewOverlayButton::pobPrevious;
  if (FPlayPauseRect.Contains(x, y)) return TCRNPreviewOverlayButton::pobPlayPause;
  if (FNextEnabled && FNextRect.Contains(x, y)) return TCRNPreviewOverlayButton::pobNext;
  return TCRNPreviewOverlayButton::pobNone;
}

bool TCRNPreviewOverlay::MouseDown(int32_t x, int32_t y) {
  if (!Offered()) return false;
  FMouseDown = true;
  FMouseDownX = x;
  FMouseDownY = y;
  // This has to be read before Show below, which sets FVisible at once.
  FMouseDownControlsWereVisible = FVisible;
  if (IsNearButton(x, y)) Show();
  UpdateLayout();
  // While playing, a press on a hidden overlay only toggles play and pause:
  // it must not light up a button the user could not see.
  FPressed = FMouseDownControlsWereVisible || !FPlaying ? ButtonAt(x, y) : TCRNPreviewOverlayButton::pobNone;
  Render();
  return true;
}

void TCRNPreviewOverlay::MouseMove(int32_t x, int32_t y) {
  if (!Offered()) return;
  // Showing or hiding comes before the hit test because ButtonAt finds nothing while FVisible is
  // false.
  if (IsNearButton(x, y))
    Show();
  else
    Hide(false);
  const TCRNPreviewOverlayButton b = ButtonAt(x, y);
  if (b != FHovered) {
    FHovered = b;
    Render();
  }
}

std::optional<TCRNPreviewOverlayCommand> TCRNPreviewOverlay::MouseUp(int32_t x, int32_t y) {
  if (!FMouseDown) return std::nullopt;
  FMouseDown = false;
  const TCRNPreviewOverlayButton b = ButtonAt(x, y);
  const int32_t tolerance = Scaled(kClickTolerance);
  // The pointer may drift up to 4 pixels on each axis at 96 pixels per inch. The subtraction is
  // done in 64 bits so that extreme coordinates cannot overflow.
  const bool click = std::abs(int64_t{x} - FMouseDownX) <= tolerance && std::abs(int64_t{y} - FMouseDownY) <= tolerance;
  std::optional<TCRNPreviewOverlayButton> chosen;
  // A press made while the buttons were hidden counts as a click on the picture. A press on a
  // button needs its release on the same button, and a press on the bare picture beside visible
  // buttons toggles play and pause.
  if (!FMouseDownControlsWereVisible) {
    if (click) chosen = TCRNPreviewOverlayButton::pobPlayPause;
  } else if (FPressed != TCRNPreviewOverlayButton::pobNone) {
    if (click && b == FPressed) chosen = FPressed;
  } else if (click && b == TCRNPreviewOverlayButton::pobNone) {
    chosen = TCRNPreviewOverlayButton::pobPlayPause;
  }
  FMouseDownControlsWereVisible = false;
  FPressed = TCRNPreviewOverlayButton::pobNone;
  FHovered = b;
  Render();
  if (!chosen) return std::nullopt;
  switch (*chosen) {
    case TCRNPreviewOverlayButton::pobPrevious:
      return TCRNPreviewOverlayCommand::pocPrevious;
    case TCRNPreviewOverlayButton::pobNext:
      return TCRNPreviewOverlayCommand::pocNext;
    default:
      return TCRNPreviewOverlayCommand::pocPlayPause;
  }
}

void TCRNPreviewOverlay::MouseLeave() {
  // Only hover and visibility change here; a press in progress stays, so its release is still
  // judged by MouseUp.
  FHovered = TCRNPreviewOverlayButton::pobNone;
  Hide(false);
}

int32_t TCRNPreviewOverlay::DiscAlpha(TCRNPreviewOverlayButton AButton) const {
  // Pressed wins over hovered, and the result is scaled by the fade: an idle disc of 112 at
  // opacity 85 is drawn at 37.
  const int32_t a = AButton == FPressed ? 190 : (AButton == FHovered ? 160 : 112);
  return std::clamp(crn::MulDiv(a, FOpacity, 255), 0, 255);
}

std::vector<TCRNPreviewButtonDraw> TCRNPreviewOverlay::DrawList() {
  std::vector<TCRNPreviewButtonDraw> list;
  // Opacity decides here rather than FVisible, so buttons that are fading out are still listed.
  if (!Offered() || FOpacity <= 0) return list;
  UpdateLayout();
  auto add = [&](TCRNPreviewOverlayButton AButton, int32_t AIconSize) {
    TCRNPreviewButtonDraw d;
    d.Button = AButton;
    d.Rect = ButtonRect(AButton);
    d.DiscAlpha = DiscAlpha(AButton);
    d.IconSize = Scaled(AIconSize);
    d.IconX = (d.Rect.Left + d.Rect.Right) / 2 - d.IconSize / 2;
    d.IconY = (d.Rect.Top + d.Rect.Bottom) / 2 - d.IconSize / 2;
    d.IconAlpha = std::clamp(FOpacity, 0, 255);
    d.ShowsPause = AButton == TCRNPreviewOverlayButton::pobPlayPause && FPlaying;
    list.push_back(d);
  };
  if (FPreviousEnabled) add(TCRNPreviewOverlayButton::pobPrevious, kSideIcon);
  add(TCRNPreviewOverlayButton::pobPlayPause, kPlayIcon);
  if (FNextEnabled) add(TCRNPreviewOverlayButton::pobNext, kSideIcon);
  return list;
}
