// The preview's SDL owners count what they hold. A software renderer over a
// plain surface needs no display.
#include "ui/CRNSdlHandles.h"

#include <gtest/gtest.h>

namespace crn {
namespace {

TEST(CRNSdlHandles, TexturesCountWhileTheirOwnerHoldsThem) {
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, 64, 64, 32, SDL_PIXELFORMAT_ARGB8888);
  ASSERT_NE(surface, nullptr) << SDL_GetError();
  SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(surface);
  ASSERT_NE(renderer, nullptr) << SDL_GetError();
  const int64_t before = LiveGraphicsObjects(TGraphicsObjectKind::SdlTexture);
  const int64_t total = LiveGraphicsObjects();
  {
    TSdlTexture texture = NewSdlTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, 8, 8);
    ASSERT_TRUE(texture) << SDL_GetError();
    EXPECT_EQ(LiveGraphicsObjects(TGraphicsObjectKind::SdlTexture), before + 1);
    // A leaked texture stays in the figure until someone destroys it.
    TSdlTexture other = NewSdlTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, 4, 4);
    SDL_Texture* leaked = other.release();
    EXPECT_EQ(LiveGraphicsObjects(), total + 2);
    { TSdlTexture adopted(leaked); }
    EXPECT_EQ(LiveGraphicsObjects(), total + 1);
  }
  EXPECT_EQ(LiveGraphicsObjects(TGraphicsObjectKind::SdlTexture), before);
  // A texture SDL refuses is not counted.
  EXPECT_FALSE(NewSdlTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, 0, 0));
  EXPECT_EQ(LiveGraphicsObjects(), total);
  SDL_DestroyRenderer(renderer);
  SDL_FreeSurface(surface);
}

}  // namespace
}  // namespace crn
