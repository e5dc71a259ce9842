#pragma once
// Owners of the preview's SDL window, renderer and textures. Each one made
// here counts as a live graphics object of the process
// (platform/GraphicsObjects.h) until its owner destroys it, so a leaked
// texture shows in the process's figures.
#include <SDL2/SDL.h>

#include <memory>

#include "platform/GraphicsObjects.h"

namespace crn {

template <class T, void (*Destroy)(T*), TGraphicsObjectKind Kind>
struct CountedSdlRelease {
  void operator()(T* handle) const noexcept {
    Destroy(handle);
    GraphicsObjectReleased(Kind);
  }
};

using TSdlWindow = std::unique_ptr<SDL_Window, CountedSdlRelease<SDL_Window, SDL_DestroyWindow, TGraphicsObjectKind::SdlWindow>>;
using TSdlRenderer =
    std::unique_ptr<SDL_Renderer, CountedSdlRelease<SDL_Renderer, SDL_DestroyRenderer, TGraphicsObjectKind::SdlRenderer>>;
// A renderer takes its textures with it: owners let their textures go first.
using TSdlTexture =
    std::unique_ptr<SDL_Texture, CountedSdlRelease<SDL_Texture, SDL_DestroyTexture, TGraphicsObjectKind::SdlTexture>>;

namespace detail {
template <class Owner, TGraphicsObjectKind Kind>
Owner AdoptCounted(typename Owner::pointer handle) {
  if (handle) GraphicsObjectCreated(Kind);
  return Owner(handle);
}
}  // namespace detail

// SDL's window over a native window it did not make (destroying it leaves
// the native window alone); null when SDL cannot take it.
inline TSdlWindow NewSdlWindowFrom(const void* nativeWindow) {
  return detail::AdoptCounted<TSdlWindow, TGraphicsObjectKind::SdlWindow>(SDL_CreateWindowFrom(nativeWindow));
}

inline TSdlRenderer NewSdlRenderer(SDL_Window* window, Uint32 flags) {
  return detail::AdoptCounted<TSdlRenderer, TGraphicsObjectKind::SdlRenderer>(SDL_CreateRenderer(window, -1, flags));
}

inline TSdlTexture NewSdlTexture(SDL_Renderer* renderer, Uint32 format, int access, int width, int height) {
  return detail::AdoptCounted<TSdlTexture, TGraphicsObjectKind::SdlTexture>(
      SDL_CreateTexture(renderer, format, access, width, height));
}

}  // namespace crn
