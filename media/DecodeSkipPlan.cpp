#include "media/DecodeSkipPlan.h"

#include "media/MediaTime.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace crn::av {

int64_t TDecodeSkipPlan::TimeMs(int64_t ATs, AVRational ATimeBase) {
  // Clamped: a damaged stream's huge stamps must not overflow the cast.
  return SecondsToMs(static_cast<double>(ATs) *
                     (static_cast<double>(ATimeBase.num) / static_cast<double>(ATimeBase.den)));
}

void TDecodeSkipPlan::Reset(AVRational ATimeBase) {
  FTimeBase = ATimeBase.den != 0 ? ATimeBase : AVRational{1, 1};
  FValid = ATimeBase.num > 0 && ATimeBase.den > 0;
  FDtsUsable = true;
  FHasDts = false;
  FLastDts = 0;
  FAnchored = false;
  FHasDue = false;
  FLastDueMs = 0;
  FUnreplayed = {};
  FInFlight.clear();
}

void TDecodeSkipPlan::SetInterval(double AIntervalMs) {
  FRule = AIntervalMs > 0 ? TRule::Interval : TRule::None;
  FIntervalMs = AIntervalMs > 0 ? AIntervalMs : 0;
}

void TDecodeSkipPlan::SetDueFrom(int64_t ATimeMs) {
  FRule = TRule::DueFrom;
  FDueFromMs = ATimeMs;
}

void TDecodeSkipPlan::ClearRule() { FRule = TRule::None; }

void TDecodeSkipPlan::Replay(int64_t APts, bool& ASeen, bool& ADue) {
  ASeen = false;
  ADue = false;
  while (!FUnreplayed.empty() && FUnreplayed.top() <= FLastDts) {
    const int64_t ts = FUnreplayed.top();
    FUnreplayed.pop();
    const int64_t ms = TimeMs(ts, FTimeBase);
    const bool due = !FHasDue || static_cast<double>(ms - FLastDueMs) >= FIntervalMs;
    if (due) {
      FHasDue = true;
      FLastDueMs = ms;
    }
    if (ts == APts) {
      ASeen = true;
      ADue = due;
    }
  }
}

bool TDecodeSkipPlan::PlanPacket(int64_t APts, int64_t ADts, bool ADiscard) {
  if (APts == AV_NOPTS_VALUE) {
    // A picture of unknown time may be anyone's due one, and frames then
    // carry guessed times no packet had.
    Invalidate();
    return false;
  }
  if (ADts == AV_NOPTS_VALUE || (FHasDts && ADts <= FLastDts) || APts < ADts) FDtsUsable = false;
  FHasDts = true;
  FLastDts = ADts;
  // Dropped after decoding anyway: never out, never counted.
  if (ADiscard) return false;
  const int64_t ms = TimeMs(APts, FTimeBase);
  // A negative time is replaced by a count downstream.
  if (ms < 0) Invalidate();
  if (!FInFlight.emplace(APts, false).second) Invalidate();
  if (FRule == TRule::Interval && FDtsUsable) FUnreplayed.push(APts);
  // Before the first frame is out, pictures that never come out (leading
  // pictures after a seek) cannot be told from those that will.
  if (!FValid || !FAnchored) return false;

  bool notDue = false;
  switch (FRule) {
    case TRule::None:
      break;
    case TRule::DueFrom:
      notDue = ms < FDueFromMs;
      break;
    case TRule::Interval: {
      if (!FDtsUsable) break;
      bool seen = false, due = false;
      Replay(APts, seen, due);
      if (seen)
        notDue = !due;
      else
        // Shown after everything replayed: the last due picture is earlier.
        notDue = FHasDue && static_cast<double>(ms - FLastDueMs) < FIntervalMs;
      break;
    }
  }
  if (notDue) FInFlight[APts] = true;
  return notDue;
}

void TDecodeSkipPlan::FrameOut(int64_t ATs, std::vector<int64_t>& ASkippedMs) {
  if (ATs == AV_NOPTS_VALUE) {
    Invalidate();
    return;
  }
  auto it = FInFlight.begin();
  for (; it != FInFlight.end() && it->first < ATs; it = FInFlight.erase(it)) {
    if (it->second)
      ASkippedMs.push_back(TimeMs(it->first, FTimeBase));
    else if (FAnchored)
      Invalidate();  // the decoder dropped a picture of its own accord
  }
  if (it != FInFlight.end() && it->first == ATs)
    FInFlight.erase(it);
  else
    Invalidate();  // a time no packet had, or out of order
  if (!FAnchored) {
    FAnchored = true;
    if (FRule == TRule::Interval) {
      // The first frame out is the first due one; what was shown before it
      // never came out.
      while (!FUnreplayed.empty() && FUnreplayed.top() <= ATs) FUnreplayed.pop();
      FHasDue = true;
      FLastDueMs = TimeMs(ATs, FTimeBase);
    }
  }
}

void TDecodeSkipPlan::Drained(std::vector<int64_t>& ASkippedMs) {
  for (const auto& [ts, discarded] : FInFlight)
    if (discarded) ASkippedMs.push_back(TimeMs(ts, FTimeBase));
  FInFlight.clear();
}

}  // namespace crn::av
