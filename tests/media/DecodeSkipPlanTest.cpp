#include "media/DecodeSkipPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

using crn::av::TDecodeSkipPlan;

namespace {

// 25 fps in MP4's usual 1/12800 time base: 512 ticks a frame.
constexpr AVRational kTimeBase{1, 12800};
constexpr int64_t kTick = 512;

struct Picture {
  int64_t Frame;  // presentation position
  bool Ref;
};

// One group in decode order, repeated: I/P pictures are references, b ones
// are not (B in a pyramid is).
std::vector<Picture> Stream(const std::string& group, int groups) {
  std::vector<Picture> out;
  const int64_t n = static_cast<int64_t>(group.size());
  for (int g = 0; g < groups; ++g) {
    // Presentation offsets within the group for each pattern.
    if (group == "IPPP") {
      for (int64_t i = 0; i < n; ++i) out.push_back({g * n + i, true});
    } else if (group == "IbbP") {  // shown I b b P, decoded I P b b
      const int64_t base = g * n;
      out.push_back({base, true});
      out.push_back({base + 3, true});
      out.push_back({base + 1, false});
      out.push_back({base + 2, false});
    } else if (group == "IbBbP") {  // pyramid: decoded I P B b b
      const int64_t base = g * n;
      out.push_back({base, true});
      out.push_back({base + 4, true});
      out.push_back({base + 2, true});
      out.push_back({base + 1, false});
      out.push_back({base + 3, false});
    }
  }
  return out;
}

struct Outcome {
  std::vector<int64_t> Order;  // times as the consumer sees them, skipped ones included
  std::vector<int64_t> Decoded;
  int64_t Skipped = 0;
};

// A decoder that shows pictures in presentation order once more than
// `delay` wait, and leaves out non-reference pictures sent for discarding.
// Decode times trail presentation by `delay` frames.
Outcome Decode(TDecodeSkipPlan& plan, const std::vector<Picture>& pictures, int delay, int dropFrame = -1) {
  plan.Reset(kTimeBase);
  Outcome out;
  std::vector<int64_t> waiting;
  std::vector<int64_t> skipped;
  auto emit = [&] {
    std::sort(waiting.begin(), waiting.end());
    const int64_t ts = waiting.front();
    waiting.erase(waiting.begin());
    skipped.clear();
    plan.FrameOut(ts, skipped);
    for (int64_t s : skipped) out.Order.push_back(s);
    out.Skipped += static_cast<int64_t>(skipped.size());
    out.Order.push_back(TDecodeSkipPlan::TimeMs(ts, kTimeBase));
    out.Decoded.push_back(TDecodeSkipPlan::TimeMs(ts, kTimeBase));
  };
  for (size_t i = 0; i < pictures.size(); ++i) {
    const int64_t pts = pictures[i].Frame * kTick;
    const int64_t dts = (static_cast<int64_t>(i) - delay) * kTick;
    const bool discard = plan.PlanPacket(pts, dts, false);
    const bool dropped = (discard && !pictures[i].Ref) || pictures[i].Frame == dropFrame;
    if (!dropped) waiting.push_back(pts);
    if (static_cast<int>(waiting.size()) > delay) emit();
  }
  while (!waiting.empty()) emit();
  skipped.clear();
  plan.Drained(skipped);
  for (int64_t s : skipped) out.Order.push_back(s);
  out.Skipped += static_cast<int64_t>(skipped.size());
  return out;
}

// The scan's rule over all times in presentation order.
std::vector<int64_t> DueTimes(const std::vector<int64_t>& sorted, double interval) {
  std::vector<int64_t> due;
  for (int64_t t : sorted)
    if (due.empty() || static_cast<double>(t - due.back()) >= interval) due.push_back(t);
  return due;
}

}  // namespace

TEST(DecodeSkipPlan, LeavesOutOnlyPicturesNotDueAndCountsThemInOrder) {
  struct Case {
    std::string group;
    int delay;
    double interval;
    bool expectSkips;
  } cases[] = {
      {"IPPP", 1, 200, false},   {"IbbP", 1, 200, true},  {"IbbP", 2, 200, true}, {"IbBbP", 2, 200, true},
      {"IbBbP", 3, 1000, true},  {"IbBbP", 2, 40, false}, {"IbbP", 1, 80, true},  {"IbBbP", 2, 333.3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group + " delay " + std::to_string(c.delay) + " interval " + std::to_string(c.interval));
    const std::vector<Picture> pictures = Stream(c.group, 30);
    std::vector<int64_t> all;
    for (const Picture& p : pictures) all.push_back(TDecodeSkipPlan::TimeMs(p.Frame * kTick, kTimeBase));
    std::sort(all.begin(), all.end());

    TDecodeSkipPlan plan;
    plan.SetInterval(c.interval);
    const Outcome out = Decode(plan, pictures, c.delay);
    // Every picture is seen once, where it would have come out.
    EXPECT_EQ(out.Order, all);
    // Every due picture was decoded.
    for (int64_t due : DueTimes(all, c.interval))
      EXPECT_TRUE(std::binary_search(out.Decoded.begin(), out.Decoded.end(), due)) << due;
    EXPECT_EQ(out.Skipped > 0, c.expectSkips);
    EXPECT_TRUE(plan.Valid());
  }
}

TEST(DecodeSkipPlan, IbbPAtFiveFramesASecondLeavesOutEveryNonReferencePictureNotDue) {
  // Due every 200 ms (5 frames); with b-pictures known as soon as their
  // decode time passes, every b that is not due is left out.
  const std::vector<Picture> pictures = Stream("IbbP", 50);
  TDecodeSkipPlan plan;
  plan.SetInterval(200);
  const Outcome out = Decode(plan, pictures, 1);
  std::vector<int64_t> all = out.Order;
  int64_t undueB = 0;
  const std::vector<int64_t> due = DueTimes(all, 200);
  for (const Picture& p : pictures)
    if (!p.Ref && !std::binary_search(due.begin(), due.end(), p.Frame * 40)) ++undueB;
  EXPECT_EQ(out.Skipped, undueB);
}

TEST(DecodeSkipPlan, ForwardReadLeavesOutOnlyPicturesBeforeItsTime) {
  const std::vector<Picture> pictures = Stream("IbBbP", 20);
  TDecodeSkipPlan plan;
  plan.SetDueFrom(2000);  // frame 50
  const Outcome out = Decode(plan, pictures, 2);
  EXPECT_GT(out.Skipped, 0);
  for (const Picture& p : pictures) {
    if (p.Frame * 40 >= 2000 || p.Ref) {
      EXPECT_TRUE(std::find(out.Decoded.begin(), out.Decoded.end(), p.Frame * 40) != out.Decoded.end()) << p.Frame;
    }
  }
}

TEST(DecodeSkipPlan, DecodesEverythingWhenTheStreamBreaksItsAssumptions) {
  const std::vector<Picture> pictures = Stream("IbbP", 20);
  // No rule: nothing is left out.
  {
    TDecodeSkipPlan plan;
    EXPECT_EQ(Decode(plan, pictures, 1).Skipped, 0);
  }
  // A picture the decoder drops on its own (here the due one at 400 ms)
  // ends the discarding.
  {
    TDecodeSkipPlan plan;
    plan.SetInterval(200);
    Decode(plan, pictures, 1, 10);
    EXPECT_FALSE(plan.Valid());
  }
  // Unknown presentation time: nothing is left out from there on.
  {
    TDecodeSkipPlan plan;
    plan.SetInterval(200);
    plan.Reset(kTimeBase);
    std::vector<int64_t> skipped;
    EXPECT_FALSE(plan.PlanPacket(0, -kTick, false));
    plan.FrameOut(0, skipped);
    EXPECT_FALSE(plan.PlanPacket(AV_NOPTS_VALUE, 0, false));
    EXPECT_FALSE(plan.PlanPacket(2 * kTick, kTick, false));
    EXPECT_FALSE(plan.Valid());
  }
  // Decode times missing or not increasing: the interval rule cannot know
  // what comes before a picture, so it keeps everything.
  for (int64_t badDts : {AV_NOPTS_VALUE, int64_t{-kTick}}) {
    TDecodeSkipPlan plan;
    plan.SetInterval(200);
    plan.Reset(kTimeBase);
    std::vector<int64_t> skipped;
    EXPECT_FALSE(plan.PlanPacket(0, -kTick, false));
    plan.FrameOut(0, skipped);
    EXPECT_FALSE(plan.PlanPacket(3 * kTick, badDts, false));
    EXPECT_FALSE(plan.PlanPacket(kTick, kTick, false));
  }
  // Packets before the first frame out are never left out: the first frame
  // anchors the rule.
  {
    TDecodeSkipPlan plan;
    plan.SetDueFrom(100000);
    plan.Reset(kTimeBase);
    EXPECT_FALSE(plan.PlanPacket(0, -kTick, false));
    EXPECT_FALSE(plan.PlanPacket(kTick, 0, false));
  }
}
