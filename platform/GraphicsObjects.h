#pragma once
// Live graphics objects of this process. Linux has no per-process count of
// window-system objects (Windows' GDI count), so the program counts its own:
// the images it draws into and the SDL windows, renderers and textures of
// the preview. Each owner reports its object's birth and death here; a
// leaked object stays in the figure.
#include <cstdint>

namespace crn {

enum class TGraphicsObjectKind : int32_t {
  Image,        // a QImage made through the counted image factory
  Bitmap,       // a TCRNBitmap holding pixels
  SdlWindow,
  SdlRenderer,
  SdlTexture,
};
constexpr int32_t kGraphicsObjectKinds = 5;

void GraphicsObjectCreated(TGraphicsObjectKind kind);
void GraphicsObjectReleased(TGraphicsObjectKind kind);

// The live objects of one kind, and of all kinds together.
int64_t LiveGraphicsObjects(TGraphicsObjectKind kind);
int64_t LiveGraphicsObjects();
// The objects of one kind made since the process started, released or not:
// what a step costs in objects made again (an SDL renderer is slow to make).
int64_t GraphicsObjectsMade(TGraphicsObjectKind kind);

}  // namespace crn
