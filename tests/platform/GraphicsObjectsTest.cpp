// The figures that stand for the Windows object counters: live graphics
// objects of the program, and open descriptors for handles.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/GraphicsObjects.h"
#include "platform/ProcessCounters.h"

namespace {

using crn::TGraphicsObjectKind;

TEST(GraphicsObjects, EachKindCountsItsLiveObjectsAndTheTotalSumsThem) {
  // The counts cover the whole program, so every check is made against these starting figures, and
  // objects that are already live do not matter.
  const int64_t total = crn::LiveGraphicsObjects();
  const int64_t textures = crn::LiveGraphicsObjects(TGraphicsObjectKind::SdlTexture);
  crn::GraphicsObjectCreated(TGraphicsObjectKind::SdlTexture);
  crn::GraphicsObjectCreated(TGraphicsObjectKind::SdlTexture);
  crn::GraphicsObjectCreated(TGraphicsObjectKind::Image);
  EXPECT_EQ(crn::LiveGraphicsObjects(TGraphicsObjectKind::SdlTexture), textures + 2);
  EXPECT_EQ(crn::LiveGraphicsObjects(), total + 3);
  crn::GraphicsObjectReleased(TGraphicsObjectKind::SdlTexture);
  crn::GraphicsObjectReleased(TGraphicsObjectKind::Image);
  // Three were created and two released, one of each kind, so one texture is still counted here;
  // releasing it below brings the total back to its start.
  EXPECT_EQ(crn::LiveGraphicsObjects(), total + 1);
  crn::GraphicsObjectReleased(TGraphicsObjectKind::SdlTexture);
  EXPECT_EQ(crn::LiveGraphicsObjects(), total);
}

TEST(GraphicsObjects, ALeakedDescriptorShowsInTheHandleFigure) {
  const int64_t before = crn::ReadProcessCounters().openDescriptors;
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Both readings are taken the same way, so a descriptor the reading itself might open cancels
  // out and the difference is the one opened above.
  EXPECT_EQ(crn::ReadProcessCounters().openDescriptors, before + 1);
  ::close(fd);
  EXPECT_EQ(crn::ReadProcessCounters().openDescriptors, before);
}

}  // namespace
