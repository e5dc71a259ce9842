#pragma once
// Everything the preview surface decides without drawing: where the picture
// goes, which recognition boxes sit over it and where, where the three
// overlay buttons lie, how they fade and which command a press and release
// make. The widget only feeds pointer positions and sizes in and draws what
// this says with SDL. All coordinates are device pixels of the surface.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "motion/FloatGeometry.h"
#include "qtlayer/CRNControlTimer.h"
#include "review/CRNPixelRect.h"

class TQZMotionEvent;

enum class TCRNPreviewOverlayButton { pobNone, pobPrevious, pobPlayPause, pobNext };
enum class TCRNPreviewOverlayCommand { pocPrevious, pocPlayPause, pocNext };

// The largest rectangle of AWidth x AHeight's aspect ratio centred in ABounds;
// empty (all zero) when either size or either side of ABounds is not positive.
TCRNPixelRect AspectFitRect(int32_t AWidth, int32_t AHeight, const TCRNPixelRect& ABounds);

// A picture time in milliseconds from seconds, rounded; a time that is not
// a finite number, or lies outside what milliseconds can hold, gives -1.
int64_t PreviewPtsMs(double APtsSec);

// The detections the surface draws over one picture, copied out of the
// event when the picture arrives, so the event may go away afterwards.
struct TCRNPreviewDetection {
  TRectF Rect;
  bool IsMovingTrack = false;
};
struct TCRNPreviewDetections {
  int32_t SourceWidth = 0;
  int32_t SourceHeight = 0;
  std::vector<TCRNPreviewDetection> Objects;
  bool Empty() const { return Objects.empty() || SourceWidth <= 0 || SourceHeight <= 0; }
};

// Farthest a recognition frame may lie from the picture and still give boxes.
inline constexpr int64_t kPreviewDetectionReachMs = 320;

// Index in AEvent's recognition frames of the one nearest APtsMs among those
// with a source size and detections (the first on a tie); -1 when there is
// none within kPreviewDetectionReachMs.
int32_t NearestRecognitionFrame(const TQZMotionEvent& AEvent, int64_t APtsMs);
// That frame's source size and detections; empty without an event or frame.
TCRNPreviewDetections PreviewDetectionsFor(const TQZMotionEvent* AEvent, int64_t APtsMs);

// One box outline on the picture: (X, Y) its top-left pixel, at least 1 x 1.
struct TCRNPreviewBox {
  int32_t X = 0;
  int32_t Y = 0;
  int32_t W = 0;
  int32_t H = 0;
  bool IsMovingTrack = false;
  bool operator==(const TCRNPreviewBox&) const = default;
};
// The detections scaled into APicture, each clamped into it.
std::vector<TCRNPreviewBox> PreviewBoxes(const TCRNPreviewDetections& ADetections, const TCRNPixelRect& APicture);
// The rectangles (x, y, w, h) that outline a box: the box itself and, when
// there is room, the box inset by one pixel, so the line is two pixels wide
// inside it.
std::vector<TCRNPreviewBox> PreviewBoxOutline(const TCRNPreviewBox& ABox);

struct TCRNPreviewRgb {
  uint8_t R = 0;
  uint8_t G = 0;
  uint8_t B = 0;
  bool operator==(const TCRNPreviewRgb&) const = default;
};
inline constexpr TCRNPreviewRgb kPreviewDetectionColor{0, 220, 110};
inline constexpr TCRNPreviewRgb kPreviewMovingTrackColor{255, 128, 0};

// An opaque black disc of diameter AN with a one-pixel soft edge, as AN x AN
// pixels 0xAARRGGBB (alpha only); empty when AN < 1.
std::vector<uint32_t> PreviewDiscPixels(int32_t AN);
// Pixels 0xAARRGGBB of an icon: when none has any alpha the picture was
// drawn without it, so each pixel's brightest channel becomes its alpha.
void PreviewIconCoverageFromBrightness(std::vector<uint32_t>& APixels);

// One overlay button to draw: its disc over Rect at DiscAlpha, its icon of
// IconSize x IconSize at (IconX, IconY) at IconAlpha.
struct TCRNPreviewButtonDraw {
  TCRNPreviewOverlayButton Button = TCRNPreviewOverlayButton::pobNone;
  TCRNPixelRect Rect;
  int32_t DiscAlpha = 0;
  int32_t IconX = 0;
  int32_t IconY = 0;
  int32_t IconSize = 0;
  int32_t IconAlpha = 0;
  bool ShowsPause = false;
};

// The overlay buttons' state, layout, fade and pointer rules.
class TCRNPreviewOverlay {
 public:
  static constexpr int32_t kFadeMs = 180;
  static constexpr int32_t kFadeIntervalMs = 16;
  // Sizes at 96 pixels per inch.
  static constexpr int32_t kPlayDisc = 72;
  static constexpr int32_t kSideDisc = 56;
  static constexpr int32_t kPlayIcon = 48;
  static constexpr int32_t kSideIcon = 34;
  static constexpr int32_t kReach = 30;
  static constexpr int32_t kClickTolerance = 4;

  explicit TCRNPreviewOverlay(TCRNControlClock AClock);
  ~TCRNPreviewOverlay();
  TCRNPreviewOverlay(const TCRNPreviewOverlay&) = delete;
  TCRNPreviewOverlay& operator=(const TCRNPreviewOverlay&) = delete;

  // Asked whenever what the overlay shows changed.
  std::function<void()> OnRender;

  // Layout inputs: pixels per inch (below 96 counts as 96), the client
  // rectangle and where the picture was last drawn (empty: none).
  void SetPixelsPerInch(int32_t APpi) { FPpi = APpi; }
  int32_t PixelsPerInch() const { return FPpi; }
  // The pixels per inch the overlay's sizes are made at (at least 96).
  int32_t TexturePixelsPerInch() const { return FPpi < 96 ? 96 : FPpi; }
  int32_t Scaled(int32_t AValue) const;
  void SetClientRect(const TCRNPixelRect& ARect) { FClientRect = ARect; }
  const TCRNPixelRect& ClientRect() const { return FClientRect; }
  void SetVideoRect(const TCRNPixelRect& ARect) { FVideoRect = ARect; }
  const TCRNPixelRect& VideoRect() const { return FVideoRect; }

  void UpdateLayout();
  TCRNPixelRect ButtonRect(TCRNPreviewOverlayButton AButton) const;

  // False when nothing changed; otherwise stores and renders, or hides the
  // overlay at once when play/pause is off or the overlay is suppressed.
  bool SetState(bool APlayPauseEnabled, bool APlaying, bool APreviousEnabled, bool ANextEnabled);
  bool PlayPauseEnabled() const { return FPlayPauseEnabled; }
  bool Playing() const { return FPlaying; }
  bool PreviousEnabled() const { return FPreviousEnabled; }
  bool NextEnabled() const { return FNextEnabled; }

  bool Suppressed() const { return FSuppressed; }
  // Suppressing drops a press in progress and hides the overlay at once.
  void SetSuppressed(bool AValue);

  void Show();
  void Hide(bool AImmediate);
  // One step of a running fade (the fade timer's tick).
  void Tick();
  bool Visible() const { return FVisible; }
  int32_t Opacity() const { return FOpacity; }
  int32_t TargetOpacity() const { return FTargetOpacity; }
  bool FadeRunning() const;

  bool IsNearButton(int32_t x, int32_t y);
  TCRNPreviewOverlayButton ButtonAt(int32_t x, int32_t y);
  TCRNPreviewOverlayButton Hovered() const { return FHovered; }
  TCRNPreviewOverlayButton Pressed() const { return FPressed; }
  bool MouseIsDown() const { return FMouseDown; }

  // Left button only. MouseDown answers whether a press began (the caller
  // then holds the pointer until the release); MouseUp answers the command
  // the release makes, after rendering.
  bool MouseDown(int32_t x, int32_t y);
  void MouseMove(int32_t x, int32_t y);
  std::optional<TCRNPreviewOverlayCommand> MouseUp(int32_t x, int32_t y);
  void MouseLeave();
  // Forgets a press in progress without a command.
  void CancelPress();

  // What to draw now, in drawing order; empty when nothing is drawn.
  std::vector<TCRNPreviewButtonDraw> DrawList();

 private:
  void Render();
  int32_t DiscAlpha(TCRNPreviewOverlayButton AButton) const;
  bool Offered() const { return !FSuppressed && FPlayPauseEnabled; }

  TCRNControlClock FClock;
  std::unique_ptr<TCRNControlTimer> FTimer;
  int32_t FPpi = 96;
  TCRNPixelRect FClientRect;
  TCRNPixelRect FVideoRect;
  TCRNPixelRect FPlayPauseRect;
  TCRNPixelRect FPreviousRect;
  TCRNPixelRect FNextRect;
  bool FPlayPauseEnabled = false;
  bool FPlaying = false;
  bool FPreviousEnabled = false;
  bool FNextEnabled = false;
  bool FSuppressed = false;
  bool FVisible = false;
  int32_t FOpacity = 0;
  int32_t FFadeFromOpacity = 0;
  int32_t FTargetOpacity = 0;
  uint64_t FFadeStartTick = 0;
  TCRNPreviewOverlayButton FHovered = TCRNPreviewOverlayButton::pobNone;
  TCRNPreviewOverlayButton FPressed = TCRNPreviewOverlayButton::pobNone;
  bool FMouseDown = false;
  bool FMouseDownControlsWereVisible = false;
  int32_t FMouseDownX = 0;
  int32_t FMouseDownY = 0;
};
