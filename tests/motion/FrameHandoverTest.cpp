// The hand-over between the scan's decoding thread and its analysis: frames
// arrive in order, by reference, and a consumer that stops releases a
// producer waiting for room. Run under ThreadSanitizer in CI too.
// ctest-file-labels: threaded
#include "motion/FrameHandover.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "media/FFmpegHandles.h"

namespace {

crn::av::FramePtr GreyFrame(int value) {
  crn::av::FramePtr f = crn::av::MakeFrame();
  f->format = AV_PIX_FMT_GRAY8;
  f->width = 16;
  f->height = 4;
  EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
  f->data[0][0] = static_cast<uint8_t>(value);
  return f;
}

}  // namespace

TEST(FrameHandover, FramesArriveInOrderByReference) {
  std::vector<crn::av::FramePtr> frames;
  for (int i = 0; i < 50; ++i) frames.push_back(GreyFrame(i));
  TQZFrameHandover handover(2);
  std::thread producer([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(handover.Push(frames[static_cast<size_t>(i)].get(), i * 40, i + 1));
    handover.Finish();
  });
  TQZHandedFrame item;
  int next = 0;
  while (handover.Pop(item)) {
    EXPECT_EQ(item.TimeMs, next * 40);
    EXPECT_EQ(item.Decoded, next + 1);
    // The same picture buffer, not a copy of it.
    EXPECT_EQ(item.Frame->data[0], frames[static_cast<size_t>(next)]->data[0]);
    EXPECT_EQ(item.Frame->data[0][0], next);
    handover.Release(item);
    EXPECT_EQ(item.Frame, nullptr);
    ++next;
  }
  producer.join();
  EXPECT_EQ(next, 50);
  EXPECT_FALSE(handover.Pop(item)) << "stays finished";
}

TEST(FrameHandover, StopReleasesAProducerWaitingForRoom) {
  crn::av::FramePtr frame = GreyFrame(7);
  TQZFrameHandover handover(1);
  ASSERT_TRUE(handover.Push(frame.get(), 0, 1));
  bool second = true;
  std::thread producer([&] { second = handover.Push(frame.get(), 40, 2); });
  handover.Stop();
  producer.join();
  EXPECT_FALSE(second);
  TQZHandedFrame item;
  EXPECT_FALSE(handover.Pop(item)) << "a stopped hand-over gives nothing more";
  // Frames still inside are freed with the hand-over; the caller's frame
  // keeps its picture.
  EXPECT_EQ(frame->data[0][0], 7);
}
