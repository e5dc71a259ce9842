#include "ui/CRNPreviewSurface.h"

#include <SDL2/SDL.h>

#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPlatformSurfaceEvent>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "playback/CRNEventPreviewPlayer.h"
#include "resources/CRNIcons.h"
#include "qtlayer/CRNControlUtils.h"
#include "ui/CRNSdlHandles.h"

namespace {

using crn::TSdlRenderer;
using crn::TSdlTexture;
using crn::TSdlWindow;

// XRGB8888, the layout the player makes its pictures in: a format every SDL
// renderer takes as it is, where BGR24 would need SDL's conversion on each
// upload.
constexpr Uint32 kFrameTextureFormat = SDL_PIXELFORMAT_RGB888;

// An ARGB8888 texture of AN x AN pixels with alpha blending; null when it
// cannot be made or filled.
TSdlTexture MakeOverlayTexture(SDL_Renderer* ARenderer, int32_t AN, const std::vector<uint32_t>& APixels) {
  if (!ARenderer || AN < 1 || APixels.size() != static_cast<size_t>(AN) * static_cast<size_t>(AN)) return nullptr;
  TSdlTexture texture = crn::NewSdlTexture(ARenderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, AN, AN);
  if (!texture) return nullptr;
  if (SDL_UpdateTexture(texture.get(), nullptr, APixels.data(), AN * 4) != 0) return nullptr;
  SDL_SetTextureBlendMode(texture.get(), SDL_BLENDMODE_BLEND);
  return texture;
}

// A software GL driver (llvmpipe: virtual machines, remote desktops, no GPU
// driver) compiles the code for each kind of drawing when it is first used,
// and what counts as a kind is its own affair: the texture's format and
// blending, 1:1 or scaled, even how large the drawing is. Left to the first
// picture, that is 60-150 ms of the main thread in its present. So the
// surface draws, as its renderer is made, what pictures draw, with the
// textures they use at the sizes they have, into the back buffer; Render
// clears it before anything is shown.
//
// The picture texture into ATarget as pictures of every size meet the
// surface: AKind 0 whole (scaled down), 1 at 1:1 from its corner, 2 a part
// of it scaled up. Each is code of its own for the driver.
void PrimePictureDrawing(SDL_Renderer* ARenderer, SDL_Texture* ATexture, int32_t AWidth, int32_t AHeight,
                         const SDL_Rect& ATarget, int AKind) {
  const SDL_Rect same{0, 0, std::min(AWidth, ATarget.w), std::min(AHeight, ATarget.h)};
  if (AKind == 0) {
    // Written first, as a picture is: every picture's place is written
    // again before it is drawn from.
    const std::vector<uint32_t> black(static_cast<size_t>(same.w) * static_cast<size_t>(same.h), 0);
    SDL_UpdateTexture(ATexture, &same, black.data(), same.w * 4);
    const SDL_Rect whole{0, 0, AWidth, AHeight};
    SDL_RenderCopy(ARenderer, ATexture, &whole, &ATarget);
  } else if (AKind == 1) {
    const SDL_Rect sameTarget{ATarget.x, ATarget.y, same.w, same.h};
    SDL_RenderCopy(ARenderer, ATexture, &same, &sameTarget);
  } else {
    const SDL_Rect part{0, 0, std::max(1, ATarget.w / 2), std::max(1, ATarget.h / 2)};
    SDL_RenderCopy(ARenderer, ATexture, &part, &ATarget);
  }
  SDL_RenderFlush(ARenderer);
}

// The recognition boxes: outlines of boxes small and large, in an opaque
// colour.
void PrimeBoxDrawing(SDL_Renderer* ARenderer, const SDL_Rect& AClient) {
  SDL_SetRenderDrawColor(ARenderer, 0, 0, 0, 255);
  for (const int32_t divisor : {1, 4, 16}) {
    const TCRNPreviewBox box{AClient.x + 1, AClient.y + 1, std::max(3, AClient.w / divisor - 2),
                             std::max(3, AClient.h / divisor - 2), false};
    for (const TCRNPreviewBox& r : PreviewBoxOutline(box)) {
      const SDL_Rect rect{r.X, r.Y, r.W, r.H};
      SDL_RenderDrawRect(ARenderer, &rect);
    }
  }
  SDL_RenderFlush(ARenderer);
}

// The overlay: a texture with alpha, blended at full and at a fading
// opacity, at its own size (and its alpha left as it was).
void PrimeBlendedDrawing(SDL_Renderer* ARenderer, SDL_Texture* ATexture) {
  if (!ATexture) return;
  int w = 0, h = 0;
  Uint8 alpha = 255;
  if (SDL_QueryTexture(ATexture, nullptr, nullptr, &w, &h) != 0) return;
  SDL_GetTextureAlphaMod(ATexture, &alpha);
  const SDL_Rect target{0, 0, w, h};
  for (const Uint8 mod : {Uint8{255}, Uint8{112}}) {
    SDL_SetTextureAlphaMod(ATexture, mod);
    SDL_RenderCopy(ARenderer, ATexture, nullptr, &target);
  }
  SDL_SetTextureAlphaMod(ATexture, alpha);
  SDL_RenderFlush(ARenderer);
}

// Qt sizes the native window itself; SDL only needs to know the size, and
// telling it again when nothing changed costs a trip to the X server on
// every picture.
void FitSdlWindow(SDL_Window* AWindow, int AWidth, int AHeight) {
  const int w = std::max(1, AWidth), h = std::max(1, AHeight);
  int cw = 0, ch = 0;
  SDL_GetWindowSize(AWindow, &cw, &ch);
  if (cw != w || ch != h) SDL_SetWindowSize(AWindow, w, h);
}

// The steps of the priming: the picture scaled down, 1:1 and up, boxes,
// overlay textures, overlay, a whole picture, one with boxes.
constexpr int kLastPrimeStep = 7;

SDL_Rect ToSdl(const TCRNPixelRect& ARect) { return SDL_Rect{ARect.Left, ARect.Top, ARect.Width(), ARect.Height()}; }

}  // namespace

struct TCRNPreviewSurface::TSdl {
  TSdlWindow Window;
  TSdlRenderer Renderer;
  TSdlTexture Frame;
  TSdlTexture PlayDisc;
  TSdlTexture SideDisc;
  TSdlTexture Play;
  TSdlTexture Pause;
  TSdlTexture Previous;
  TSdlTexture Next;
  QPointer<QWindow> Watched;
};

TCRNPreviewSurface::TCRNPreviewSurface(QWidget* AParent)
    : TCRNPreviewSurface(AParent, TCRNControlClock::System()) {}

TCRNPreviewSurface::TCRNPreviewSurface(QWidget* AParent, TCRNControlClock AClock)
    : QWidget(AParent), FOverlay(std::move(AClock)), FSdl(std::make_unique<TSdl>()), FIconColor(Qt::white) {
  // A native child window of its own that Qt never paints: SDL draws into it.
  setAttribute(Qt::WA_NativeWindow);
  setAttribute(Qt::WA_DontCreateNativeAncestors);
  setAttribute(Qt::WA_PaintOnScreen);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
  setAutoFillBackground(false);
  setMouseTracking(true);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);
  FOverlay.OnRender = [this] { Render(); };
}

TCRNPreviewSurface::~TCRNPreviewSurface() {
  FDestroying = true;
  OnOverlayCommand = nullptr;
  FOverlay.OnRender = nullptr;
  FOverlay.Hide(true);
  if (FSdl->Watched) FSdl->Watched->removeEventFilter(this);
  ReleaseSdlResources();
  if (FOwnsSdlVideo) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// --- picture and state -------------------------------------------------------

void TCRNPreviewSurface::Clear(const QString& AText) {
  (void)AText;
  FDetections = {};
  FFrameWidth = 0;
  FFrameHeight = 0;
  FFramePitch = 0;
  FFramePtsMs = -1;
  FFrameSourceFileName.clear();
  FFrameData.clear();
  FOverlay.CancelPress();
  FOverlay.Hide(true);
}

void TCRNPreviewSurface::SetFrame(TCRNEventPreviewFrame* AFrame, const TQZMotionEvent* AEvent) {
  if (!AFrame) {
    Clear(QString());
    return;
  }
  FFrameWidth = AFrame->Width;
  FFrameHeight = AFrame->Height;
  FFramePtsMs = PreviewPtsMs(AFrame->PtsSec);
  FFrameSourceFileName = AFrame->SourceFileName;
  KeepPicture(*AFrame);
  FDetections = PreviewDetectionsFor(AEvent, FFramePtsMs);
  Render();
}

void TCRNPreviewSurface::KeepPicture(TCRNEventPreviewFrame& AFrame) {
  // The worker made the pixels in the texture's own layout, in memory it
  // touched first: taking them costs the main thread no copy, no fresh
  // pages and no conversion, however large the picture.
  const int64_t width = AFrame.Width, height = AFrame.Height, pitch = AFrame.Pitch;
  // A pitch shorter than a row of pixels, or data shorter than its rows,
  // would make the upload read past the picture's buffer.
  const bool usable = width > 0 && height > 0 && pitch >= width * 4 && pitch <= INT32_MAX &&
                      static_cast<int64_t>(AFrame.Data.size()) >= pitch * height;
  FFrameUploaded = false;
  if (!usable) {
    FFramePitch = 0;
    FFrameData.clear();
    return;
  }
  FFramePitch = static_cast<int32_t>(pitch);
  FFrameData.swap(AFrame.Data);
}

void TCRNPreviewSurface::SetOverlayState(bool APlayPauseEnabled, bool APlaying, bool APreviousEnabled,
                                         bool ANextEnabled) {
  FOverlay.SetState(APlayPauseEnabled, APlaying, APreviousEnabled, ANextEnabled);
}

void TCRNPreviewSurface::HideOverlay(bool AImmediate) { FOverlay.Hide(AImmediate); }

bool TCRNPreviewSurface::OverlayControlsSuppressed() const { return FOverlay.Suppressed(); }

void TCRNPreviewSurface::SetOverlayControlsSuppressed(bool AValue) { FOverlay.SetSuppressed(AValue); }

bool TCRNPreviewSurface::RenderingSuspended() const { return FRenderingSuspended; }

void TCRNPreviewSurface::SetRenderingSuspended(bool AValue) {
  if (AValue == FRenderingSuspended) return;
  FRenderingSuspended = AValue;
  if (AValue)
    ReleaseSdlResources();
  else
    Render();
}

void TCRNPreviewSurface::SetOverlayIconColor(const QColor& AColor) {
  if (AColor == FIconColor) return;
  ReleaseOverlayTextures();
  FIconColor = AColor;
  Render();
}

int32_t TCRNPreviewSurface::FrameWidth() const { return FFrameWidth; }

const std::string& TCRNPreviewSurface::FrameSourceFileName() const { return FFrameSourceFileName; }

int64_t TCRNPreviewSurface::FramePtsMs() const { return FFramePtsMs; }

TCRNPixelRect TCRNPreviewSurface::PictureRect() const {
  const QSize size = crn::DeviceSize(this);
  return AspectFitRect(FFrameWidth, FFrameHeight, TCRNPixelRect{0, 0, size.width(), size.height()});
}

bool TCRNPreviewSurface::HasRenderer() const { return FSdl->Renderer != nullptr; }

bool TCRNPreviewSurface::Priming() const { return FSdl->Renderer && FPrimeStep <= kLastPrimeStep; }

// --- SDL objects -------------------------------------------------------------

bool TCRNPreviewSurface::EnsureRenderer() {
  // The native window is never forced into being here.
  if (FRenderingSuspended || FDestroying || !parentWidget() || !internalWinId()) return false;
  // SDL can draw only into an X11 window; elsewhere (Wayland, offscreen)
  // the surface stays black.
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return false;
  if (!FOwnsSdlVideo) {
    // Each surface holds its own reference on SDL's (counted) video
    // subsystem, so one surface going never takes another's windows away.
    // The driver must be X11 whatever SDL_VIDEODRIVER says, since the
    // window handle is an X11 window.
    const bool running = SDL_WasInit(SDL_INIT_VIDEO) != 0;
    if (!running) SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "x11", SDL_HINT_OVERRIDE);
    const int failed = SDL_InitSubSystem(SDL_INIT_VIDEO);
    if (!running) SDL_ResetHint(SDL_HINT_VIDEODRIVER);
    if (failed != 0) return false;
    FOwnsSdlVideo = true;
  }
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!driver || std::strcmp(driver, "x11") != 0) return false;
  const QSize size = crn::DeviceSize(this);
  if (!FSdl->Window) {
    // SDL does not destroy a window it did not make: SDL_DestroyWindow
    // leaves Qt's native window alone.
    FSdl->Window = crn::NewSdlWindowFrom(reinterpret_cast<const void*>(static_cast<uintptr_t>(internalWinId())));
    if (!FSdl->Window) return false;
  }
  FitSdlWindow(FSdl->Window.get(), size.width(), size.height());
  if (!FSdl->Renderer) {
    FSdl->Renderer = crn::NewSdlRenderer(FSdl->Window.get(), SDL_RENDERER_ACCELERATED);
    if (!FSdl->Renderer) FSdl->Renderer = crn::NewSdlRenderer(FSdl->Window.get(), SDL_RENDERER_SOFTWARE);
    if (FSdl->Renderer) {
      // Making a texture the size of a screen takes a GL driver tens of
      // milliseconds (its storage is allocated and cleared); made here, with
      // the renderer, it is ready for every picture the player sends, which
      // it scales down to at most the screen.
      if (const QScreen* screen = this->screen()) {
        const QSize side = screen->geometry().size() * screen->devicePixelRatio();
        MakeFrameTexture(side.width(), side.height());
      }
      SchedulePriming();
    }
  }
  return FSdl->Renderer != nullptr;
}

bool TCRNPreviewSurface::MakeFrameTexture(int32_t width, int32_t height) {
  ReleaseFrameTexture();
  if (!FSdl->Renderer || width < 1 || height < 1) return false;
  FSdl->Frame =
      crn::NewSdlTexture(FSdl->Renderer.get(), kFrameTextureFormat, SDL_TEXTUREACCESS_STATIC, width, height);
  if (!FSdl->Frame) return false;
  FTextureWidth = width;
  FTextureHeight = height;
  return true;
}

bool TCRNPreviewSurface::EnsureFrameTexture() {
  if (!FSdl->Renderer || FFrameWidth < 1 || FFrameHeight < 1) return false;
  // A picture is drawn from the texture's top left corner, so any texture
  // at least its size serves; only a larger picture needs a new one.
  if (FSdl->Frame && FTextureWidth >= FFrameWidth && FTextureHeight >= FFrameHeight) return true;
  return MakeFrameTexture(std::max(FFrameWidth, FTextureWidth), std::max(FFrameHeight, FTextureHeight));
}

bool TCRNPreviewSurface::EnsureOverlayTextures() {
  if (!FSdl->Renderer || !FIconColor.isValid()) return false;
  const int32_t ppi = FOverlay.TexturePixelsPerInch();
  if (ppi != FOverlayTextureDpi) ReleaseOverlayTextures();
  SDL_Renderer* renderer = FSdl->Renderer.get();
  auto disc = [&](int32_t ASize) {
    const int32_t n = FOverlay.Scaled(ASize);
    return MakeOverlayTexture(renderer, n, PreviewDiscPixels(n));
  };
  auto icon = [&](const char* AName, int32_t ASize) -> TSdlTexture {
    const int32_t n = FOverlay.Scaled(ASize);
    const QString name = QString::fromLatin1(AName);
    if (!crn::HasIcon(name)) return nullptr;
    const QImage image = crn::RenderIcon(name, QSize(n, n), FIconColor).toImage().convertToFormat(QImage::Format_ARGB32);
    if (image.width() != n || image.height() != n) return nullptr;
    std::vector<uint32_t> pixels(static_cast<size_t>(n) * static_cast<size_t>(n));
    for (int32_t row = 0; row < n; ++row)
      std::memcpy(pixels.data() + static_cast<size_t>(row) * static_cast<size_t>(n), image.constScanLine(row),
                  static_cast<size_t>(n) * 4);
    PreviewIconCoverageFromBrightness(pixels);
    return MakeOverlayTexture(renderer, n, pixels);
  };
  if (!FSdl->PlayDisc) FSdl->PlayDisc = disc(TCRNPreviewOverlay::kPlayDisc);
  if (!FSdl->SideDisc) FSdl->SideDisc = disc(TCRNPreviewOverlay::kSideDisc);
  if (!FSdl->Play) FSdl->Play = icon("Play", TCRNPreviewOverlay::kPlayIcon);
  if (!FSdl->Pause) FSdl->Pause = icon("Pause", TCRNPreviewOverlay::kPlayIcon);
  if (!FSdl->Previous) FSdl->Previous = icon("PrevSegment", TCRNPreviewOverlay::kSideIcon);
  if (!FSdl->Next) FSdl->Next = icon("NextSegment", TCRNPreviewOverlay::kSideIcon);
  if (FSdl->PlayDisc && FSdl->SideDisc && FSdl->Play && FSdl->Pause) {
    FOverlayTextureDpi = ppi;
    return true;
  }
  return false;
}

void TCRNPreviewSurface::ReleaseFrameTexture() {
  FSdl->Frame.reset();
  FFrameUploaded = false;
  FTextureWidth = 0;
  FTextureHeight = 0;
}

void TCRNPreviewSurface::ReleaseOverlayTextures() {
  FSdl->PlayDisc.reset();
  FSdl->SideDisc.reset();
  FSdl->Play.reset();
  FSdl->Pause.reset();
  FSdl->Previous.reset();
  FSdl->Next.reset();
  FOverlayTextureDpi = 0;
}

void TCRNPreviewSurface::ReleaseSdlResources() {
  ++FPrimeGeneration;  // the priming of these objects ends with them
  ReleaseFrameTexture();
  ReleaseOverlayTextures();
  FSdl->Renderer.reset();
  FSdl->Window.reset();
}

// --- drawing -----------------------------------------------------------------

void TCRNPreviewSurface::SchedulePriming() {
  FPrimeStep = 0;
  QueuePrimeStep(++FPrimeGeneration);
}

// The kinds one by one, each in a turn of the event loop of its own, so no
// single step of the main thread holds them all; a few milliseconds apart,
// so that what else waits (input, paints, timers) runs between them.
void TCRNPreviewSurface::QueuePrimeStep(uint64_t AGeneration) {
  QTimer::singleShot(10, this, [this, AGeneration] {
    if (AGeneration != FPrimeGeneration || !FSdl->Renderer || FDestroying) return;
    if (PrimeStep()) QueuePrimeStep(AGeneration);
  });
}

bool TCRNPreviewSurface::PrimeStep() {
  SDL_Renderer* renderer = FSdl->Renderer.get();
  SyncGeometry();
  const TCRNPixelRect client = FOverlay.ClientRect();
  const SDL_Rect target{0, 0, std::max(1, client.Width()), std::max(1, client.Height())};
  // The window's size sets the renderer's viewport, and the driver's code
  // for the vertices depends on it: drawn at any other size, nothing would
  // be primed for the pictures.
  FitSdlWindow(FSdl->Window.get(), target.w, target.h);
  // Each step as a picture starts: cleared to black.
  SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
  SDL_RenderClear(renderer);
  switch (FPrimeStep++) {
    case 0:
    case 1:
    case 2:
      if (FSdl->Frame)
        PrimePictureDrawing(renderer, FSdl->Frame.get(), FTextureWidth, FTextureHeight, target, FPrimeStep - 1);
      // The first kind wrote black over the picture's place: a picture that
      // arrived before it is uploaded again when next drawn.
      if (FPrimeStep == 1) FFrameUploaded = false;
      break;
    case 3:
      PrimeBoxDrawing(renderer, target);
      break;
    case 4:
      // The overlay's own textures (its icons are drawn from SVG) ...
      EnsureOverlayTextures();
      return true;
    case 5:
      // ... drawn as it fades.
      for (SDL_Texture* texture : {FSdl->PlayDisc.get(), FSdl->Play.get()}) PrimeBlendedDrawing(renderer, texture);
      break;
    case 6:
    case kLastPrimeStep:
      // What no drawing of its own reaches: a whole picture (black, the
      // size of the surface), then one with recognition boxes, through the
      // surface's own drawing and present, then the surface's own state at
      // once.
      if (FFramePitch <= 0) PrimeWithPicture(target.w, target.h, FPrimeStep - 1 == kLastPrimeStep);
      return true;
    default:
      return false;
  }
  SDL_RenderFlush(renderer);
  return true;
}

void TCRNPreviewSurface::PrimeWithPicture(int32_t AWidth, int32_t AHeight, bool ABoxes) {
  std::vector<uint8_t> black(static_cast<size_t>(AWidth) * static_cast<size_t>(AHeight) * 4, 0);
  TCRNPreviewDetections box;
  if (ABoxes) {
    box.SourceWidth = AWidth;
    box.SourceHeight = AHeight;
    box.Objects.push_back({TRectF{1.0f, 1.0f, AWidth / 4.0f, AHeight / 4.0f}, false});
    box.Objects.push_back({TRectF{AWidth / 2.0f, 1.0f, AWidth * 0.75f, AHeight / 4.0f}, true});
  }
  // What the surface holds (a picture it could not draw, say) comes back.
  const int32_t width = FFrameWidth, height = FFrameHeight;
  TCRNPreviewDetections detections = std::move(FDetections);
  FFrameWidth = AWidth;
  FFrameHeight = AHeight;
  FFramePitch = AWidth * 4;
  FFrameData.swap(black);
  FFrameUploaded = false;
  FDetections = std::move(box);
  Draw();
  FFrameWidth = width;
  FFrameHeight = height;
  FFramePitch = 0;
  FFrameData.clear();
  FFrameUploaded = false;
  FDetections = std::move(detections);
  Draw();
}

void TCRNPreviewSurface::SyncGeometry() {
  const int32_t ppi = crn::DevicePixelsPerInch(this);
  if (ppi != FOverlay.PixelsPerInch()) {
    FOverlay.SetPixelsPerInch(ppi);
    ReleaseOverlayTextures();
  }
  const QSize size = crn::DeviceSize(this);
  const TCRNPixelRect client{0, 0, size.width(), size.height()};
  if (!(client == FOverlay.ClientRect())) {
    FOverlay.SetClientRect(client);
    // The picture's place is known again only once it is drawn.
    FOverlay.SetVideoRect({});
  }
}

// Posted with the low priority of Qt's own paint requests, after them: a
// selection that changes the picture, the overlay and the state several
// times in one turn (each a present of the whole surface to the X server)
// is drawn once, after the list and the labels it changed were painted.
const QEvent::Type kDrawEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

void TCRNPreviewSurface::Render() {
  ++FRenderCount;
  if (FDrawPending || FDestroying) return;
  FDrawPending = true;
  QCoreApplication::postEvent(this, new QEvent(kDrawEvent), Qt::LowEventPriority);
}

void TCRNPreviewSurface::Draw() {
  ++FDrawCount;
  FDrawPending = false;
  // A hidden surface keeps its picture and draws it when shown again:
  // presenting into an unmapped window can block on some GL drivers.
  if (FRenderingSuspended || FDestroying || !parentWidget() || !internalWinId() || !isVisible()) return;
  SyncGeometry();
  const TCRNPixelRect client = FOverlay.ClientRect();
  if (client.Width() <= 0 || client.Height() <= 0) return;
  if (!EnsureRenderer()) return;
  SDL_Renderer* renderer = FSdl->Renderer.get();
  FitSdlWindow(FSdl->Window.get(), client.Width(), client.Height());
  SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
  SDL_RenderClear(renderer);
  TCRNPixelRect video = client;
  // Only a picture that was kept whole is drawn (see KeepPicture).
  if (FFramePitch > 0 && !FFrameData.empty() && EnsureFrameTexture()) {
    // Drawn again (an overlay fade, a resize): the texture has the picture.
    const SDL_Rect picture{0, 0, FFrameWidth, FFrameHeight};
    if (!FFrameUploaded)
      FFrameUploaded = SDL_UpdateTexture(FSdl->Frame.get(), &picture, FFrameData.data(), FFramePitch) == 0;
    const TCRNPixelRect fit = AspectFitRect(FFrameWidth, FFrameHeight, client);
    const SDL_Rect target = ToSdl(fit);
    SDL_RenderCopy(renderer, FSdl->Frame.get(), &picture, &target);
    DrawDetections(fit);
    video = fit;
  }
  FOverlay.SetVideoRect(video);
  DrawOverlay();
  SDL_RenderPresent(renderer);
}

void TCRNPreviewSurface::DrawDetections(const TCRNPixelRect& APicture) {
  SDL_Renderer* renderer = FSdl->Renderer.get();
  if (FDetections.Empty() || !renderer || FFrameWidth <= 0 || FFrameHeight <= 0) return;
  auto outline = [renderer](const TCRNPreviewBox& ABox, TCRNPreviewRgb AColor) {
    SDL_SetRenderDrawColor(renderer, AColor.R, AColor.G, AColor.B, 255);
    for (const TCRNPreviewBox& r : PreviewBoxOutline(ABox)) {
      const SDL_Rect rect{r.X, r.Y, r.W, r.H};
      SDL_RenderDrawRect(renderer, &rect);
    }
  };
  for (const TCRNPreviewBox& box : PreviewBoxes(FDetections, APicture)) {
    outline(box, kPreviewDetectionColor);
    if (box.IsMovingTrack) outline(box, kPreviewMovingTrackColor);
  }
}

void TCRNPreviewSurface::DrawOverlay() {
  const std::vector<TCRNPreviewButtonDraw> list = FOverlay.DrawList();
  if (list.empty() || !EnsureOverlayTextures()) return;
  SDL_Renderer* renderer = FSdl->Renderer.get();
  for (const TCRNPreviewButtonDraw& d : list) {
    SDL_Texture* disc = FSdl->SideDisc.get();
    SDL_Texture* icon = nullptr;
    switch (d.Button) {
      case TCRNPreviewOverlayButton::pobPrevious:
        icon = FSdl->Previous.get();
        break;
      case TCRNPreviewOverlayButton::pobNext:
        icon = FSdl->Next.get();
        break;
      default:
        disc = FSdl->PlayDisc.get();
        icon = d.ShowsPause ? FSdl->Pause.get() : FSdl->Play.get();
        break;
    }
    if (!icon || d.IconAlpha <= 0) continue;
    const SDL_Rect discRect = ToSdl(d.Rect);
    SDL_SetTextureAlphaMod(disc, static_cast<Uint8>(d.DiscAlpha));
    SDL_RenderCopy(renderer, disc, nullptr, &discRect);
    const SDL_Rect iconRect{d.IconX, d.IconY, d.IconSize, d.IconSize};
    SDL_SetTextureAlphaMod(icon, static_cast<Uint8>(d.IconAlpha));
    SDL_RenderCopy(renderer, icon, nullptr, &iconRect);
  }
}

// --- Qt events ---------------------------------------------------------------

void TCRNPreviewSurface::WatchNativeWindow() {
  QWindow* window = windowHandle();
  if (window == FSdl->Watched) return;
  if (FSdl->Watched) FSdl->Watched->removeEventFilter(this);
  FSdl->Watched = window;
  if (window) window->installEventFilter(this);
}

bool TCRNPreviewSurface::event(QEvent* AEvent) {
  if (AEvent->type() == kDrawEvent) {
    if (FDrawPending) Draw();
    return true;
  }
  switch (AEvent->type()) {
    case QEvent::WinIdChange: {
      // A new native window: the SDL objects of an old one are gone with
      // it (released below, before it went); make them for this one.
      const bool handled = QWidget::event(AEvent);
      ReleaseSdlResources();
      WatchNativeWindow();
      Render();
      return handled;
    }
    case QEvent::ScreenChangeInternal: {
      // Another screen may have other pixels per inch: the overlay's sizes
      // and textures follow when drawing.
      const bool handled = QWidget::event(AEvent);
      Render();
      return handled;
    }
    case QEvent::Show: {
      const bool handled = QWidget::event(AEvent);
      WatchNativeWindow();
      return handled;
    }
    default:
      return QWidget::event(AEvent);
  }
}

bool TCRNPreviewSurface::eventFilter(QObject* AWatched, QEvent* AEvent) {
  // SDL's objects must go before Qt destroys the native window they draw
  // into, or SDL's own X connection would use a window that no longer exists.
  if (AWatched == FSdl->Watched && AEvent->type() == QEvent::PlatformSurface &&
      static_cast<QPlatformSurfaceEvent*>(AEvent)->surfaceEventType() ==
          QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
    ReleaseSdlResources();
  return QWidget::eventFilter(AWatched, AEvent);
}

void TCRNPreviewSurface::paintEvent(QPaintEvent*) { Render(); }

void TCRNPreviewSurface::resizeEvent(QResizeEvent* AEvent) {
  QWidget::resizeEvent(AEvent);
  Render();
}

QPoint TCRNPreviewSurface::DevicePoint(const QPointF& ALogical) const {
  return crn::ToDevicePoint(ALogical, devicePixelRatioF());
}

void TCRNPreviewSurface::mousePressEvent(QMouseEvent* AEvent) {
  QWidget::mousePressEvent(AEvent);
  if (AEvent->button() != Qt::LeftButton) return;
  SyncGeometry();
  const QPoint p = DevicePoint(AEvent->position());
  // Accepting the press keeps the pointer with the surface until release.
  if (FOverlay.MouseDown(p.x(), p.y())) AEvent->accept();
}

void TCRNPreviewSurface::mouseMoveEvent(QMouseEvent* AEvent) {
  QWidget::mouseMoveEvent(AEvent);
  SyncGeometry();
  const QPoint p = DevicePoint(AEvent->position());
  FOverlay.MouseMove(p.x(), p.y());
}

void TCRNPreviewSurface::mouseReleaseEvent(QMouseEvent* AEvent) {
  QWidget::mouseReleaseEvent(AEvent);
  if (AEvent->button() != Qt::LeftButton || !FOverlay.MouseIsDown()) return;
  AEvent->accept();
  SyncGeometry();
  const QPoint p = DevicePoint(AEvent->position());
  const std::optional<TCRNPreviewOverlayCommand> command = FOverlay.MouseUp(p.x(), p.y());
  if (command && OnOverlayCommand) {
    auto handler = OnOverlayCommand;
    handler(this, *command);
  }
}

void TCRNPreviewSurface::leaveEvent(QEvent* AEvent) {
  QWidget::leaveEvent(AEvent);
  FOverlay.MouseLeave();
}
