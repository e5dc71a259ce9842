#pragma once
// The preview picture inside the main window's preview panel: the newest
// picture of the preview player, fitted on black, the recognition boxes
// nearest its time and three fading overlay buttons. It draws only through
// SDL's 2D renderer into an SDL window made from its own native child
// window; Qt never paints it. Main thread only.
#include <QColor>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qtlayer/CRNControlTimer.h"
#include "ui/CRNPreviewOverlay.h"

struct TCRNEventPreviewFrame;  // playback/CRNEventPreviewPlayer.h
class TQZMotionEvent;          // motion/QZMotionEvents.h

class TCRNPreviewSurface : public QWidget {
  Q_OBJECT

 public:
  explicit TCRNPreviewSurface(QWidget* AParent = nullptr);
  TCRNPreviewSurface(QWidget* AParent, TCRNControlClock AClock);
  ~TCRNPreviewSurface() override;

  // Forgets the picture and hides the overlay at once; the surface shows
  // black. AText describes the empty state; the surface draws no text.
  void Clear(const QString& AText);
  // Takes the frame's pixels (its Data is left with the surface's previous
  // buffer) and copies the rest; a null frame acts as Clear(""). The event
  // is read only during the call (its recognition boxes nearest the
  // picture's time are copied), so it may be freed afterwards.
  void SetFrame(TCRNEventPreviewFrame* AFrame, const TQZMotionEvent* AEvent);
  void SetOverlayState(bool APlayPauseEnabled, bool APlaying, bool APreviousEnabled, bool ANextEnabled);
  void HideOverlay(bool AImmediate);
  bool OverlayControlsSuppressed() const;
  void SetOverlayControlsSuppressed(bool AValue);
  bool RenderingSuspended() const;
  void SetRenderingSuspended(bool AValue);
  // Stands in for the icon list: the colour the overlay icons are drawn in;
  // a change releases the icon textures. An invalid colour means no icons,
  // and then no overlay is drawn.
  void SetOverlayIconColor(const QColor& AColor);
  QColor OverlayIconColor() const { return FIconColor; }
  int32_t FrameWidth() const;
  int32_t FrameHeight() const { return FFrameHeight; }
  const std::string& FrameSourceFileName() const;
  int64_t FramePtsMs() const;
  std::function<void(TCRNPreviewSurface* ASender, TCRNPreviewOverlayCommand ACommand)> OnOverlayCommand;

  // What tests and the window glue may read.
  TCRNPreviewOverlay& Overlay() { return FOverlay; }
  const TCRNPreviewDetections& FrameDetections() const { return FDetections; }
  // Where the picture goes in the current client area (device pixels).
  TCRNPixelRect PictureRect() const;
  // Times a drawing was asked for (a new picture, an overlay change, ...).
  int64_t RenderCount() const { return FRenderCount; }
  // Times the drawing routine ran, drawn or not: what was asked for during
  // one turn of the event loop is drawn once, after the widgets' own paints,
  // as it stands then.
  int64_t DrawCount() const { return FDrawCount; }
  // A drawing asked for and not yet run.
  bool DrawPending() const { return FDrawPending; }
  // True while an SDL renderer exists (only on an X11 display).
  bool HasRenderer() const;
  // True while a renderer just made still draws each kind of drawing once
  // (in turns of the event loop).
  bool Priming() const;

  QPaintEngine* paintEngine() const override { return nullptr; }

 protected:
  bool event(QEvent* AEvent) override;
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;
  void paintEvent(QPaintEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;
  void mousePressEvent(QMouseEvent* AEvent) override;
  void mouseMoveEvent(QMouseEvent* AEvent) override;
  void mouseReleaseEvent(QMouseEvent* AEvent) override;
  void leaveEvent(QEvent* AEvent) override;

 private:
  struct TSdl;

  // Takes the frame's pixels to upload (none when its data cannot hold its
  // rows).
  void KeepPicture(TCRNEventPreviewFrame& AFrame);
  // Asks for a drawing at the end of this turn of the event loop.
  void Render();
  // Draws now what the surface holds.
  void Draw();
  bool EnsureRenderer();
  // Draws, one turn of the event loop after another, each kind of drawing
  // a picture uses, for a renderer just made; PrimeStep does the next one
  // and says whether another follows.
  void SchedulePriming();
  void QueuePrimeStep(uint64_t AGeneration);
  bool PrimeStep();
  void PrimeWithPicture(int32_t AWidth, int32_t AHeight, bool ABoxes);
  bool EnsureFrameTexture();
  // Replaces the picture texture by one of the given size.
  bool MakeFrameTexture(int32_t width, int32_t height);
  bool EnsureOverlayTextures();
  void DrawDetections(const TCRNPixelRect& APicture);
  void DrawOverlay();
  void ReleaseFrameTexture();
  void ReleaseOverlayTextures();
  void ReleaseSdlResources();
  // Brings the overlay's pixels per inch and rectangles up to date with
  // the widget; a new pixels-per-inch value releases the overlay textures.
  void SyncGeometry();
  void WatchNativeWindow();
  QPoint DevicePoint(const QPointF& ALogical) const;

  TCRNPreviewOverlay FOverlay;
  std::unique_ptr<TSdl> FSdl;
  std::vector<uint8_t> FFrameData;  // XRGB8888 rows of FFramePitch bytes
  bool FFrameUploaded = false;      // the texture holds FFrameData
  int32_t FFrameWidth = 0;
  int32_t FFrameHeight = 0;
  int32_t FFramePitch = 0;
  int64_t FFramePtsMs = -1;
  std::string FFrameSourceFileName;
  TCRNPreviewDetections FDetections;
  QColor FIconColor;
  bool FRenderingSuspended = false;
  bool FOwnsSdlVideo = false;
  bool FDestroying = false;
  int32_t FOverlayTextureDpi = 0;
  int32_t FTextureWidth = 0;
  int32_t FTextureHeight = 0;
  int64_t FRenderCount = 0;
  int64_t FDrawCount = 0;
  bool FDrawPending = false;
  uint64_t FPrimeGeneration = 0;
  int FPrimeStep = 0;
  QObject* FWatchedWindow = nullptr;
};
