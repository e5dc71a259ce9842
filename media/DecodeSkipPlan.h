#pragma once
// Which pictures a reader may leave undecoded. A picture no other picture
// references (a B-picture, mostly) and that its caller will not look at
// need not be decoded: the decoder is told to discard non-reference
// pictures (AVDISCARD_NONREF) for that packet only. The plan decides per
// packet, before it is sent, from the packet time stamps alone, and says a
// picture is "not due" only when that is certain; anything unclear decodes.
//
// Two rules: the scan's (the first picture is due, then every picture at
// least an interval after the last due one, in presentation order), and a
// forward read's (every picture before a time is not due).
//
// The scan's rule depends on every earlier picture in presentation order,
// which in decode order may still be unread. Decode times make that
// knowable: time stamps strictly increase in decode order and a picture is
// never shown before it is decoded, so once a packet with decode time D was
// read, every picture shown at or before D is known. The plan replays the
// rule over those; a picture later than that is certainly not due when it
// lies within an interval after the last picture known to be due.
//
// It also watches what comes out: pictures sent for discarding that never
// came out before a later one are reported as skipped, so that callers
// count them where they used to count the decoded picture. When anything
// disagrees with the assumptions (time stamps missing, out of order or
// repeated, a picture dropped by the decoder on its own, a frame with a time
// no packet had), the plan stops discarding until the next Reset.
#include <cstdint>
#include <map>
#include <queue>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

namespace crn::av {

class TDecodeSkipPlan {
 public:
  // Milliseconds of a time stamp, computed exactly as the readers compute a
  // frame's time (seconds as a double, times 1000, rounded half to even).
  static int64_t TimeMs(int64_t ATs, AVRational ATimeBase);

  // A new stream position (open, seek): nothing read, nothing out yet. The
  // rule stays.
  void Reset(AVRational ATimeBase);

  // The scan's rule with the interval between due pictures; 0 or less
  // switches discarding off.
  void SetInterval(double AIntervalMs);
  // The forward read's rule: pictures before ATimeMs are not due.
  void SetDueFrom(int64_t ATimeMs);
  // Every picture is due.
  void ClearRule();

  // A packet of the stream was read and is about to be sent: true when its
  // picture is certainly not due (send it with AVDISCARD_NONREF).
  // ADiscard: the demuxer marked the packet for dropping after decoding.
  bool PlanPacket(int64_t APts, int64_t ADts, bool ADiscard);
  // A frame came out with this time stamp (its best-effort one). Appends
  // to ASkippedMs, in presentation order, the times of pictures sent for
  // discarding that should have come out before it.
  void FrameOut(int64_t ATs, std::vector<int64_t>& ASkippedMs);
  // The decoder is drained: every picture sent for discarding that did not
  // come out was skipped.
  void Drained(std::vector<int64_t>& ASkippedMs);

  // Whether discarding is still possible at this position.
  bool Valid() const { return FValid; }

 private:
  enum class TRule { None, Interval, DueFrom };
  void Invalidate() { FValid = false; }
  // Replays the scan's rule over every picture shown at or before the
  // last decode time; tells whether APts was among them and due.
  void Replay(int64_t APts, bool& ASeen, bool& ADue);

  TRule FRule = TRule::None;
  double FIntervalMs = 0;
  int64_t FDueFromMs = 0;
  AVRational FTimeBase{1, 1};

  bool FValid = true;
  // Decode times usable for the scan's rule: known and strictly increasing,
  // never after their presentation time.
  bool FDtsUsable = true;
  bool FHasDts = false;
  int64_t FLastDts = 0;
  // The first frame after Reset anchors the replay: before it nothing is
  // discarded, and pictures before it never came out.
  bool FAnchored = false;
  bool FHasDue = false;
  int64_t FLastDueMs = 0;
  // Pictures read but not yet replayed, by presentation time stamp.
  std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> FUnreplayed;
  // Pictures sent and not yet out: time stamp -> sent for discarding.
  std::map<int64_t, bool> FInFlight;
};

}  // namespace crn::av
