#pragma once
// The five facts of a video that its fingerprint, its project entry and an
// export's list of sources each keep: stored under the same keys, in this
// order, in all three documents.
#include "platform/Json.h"

namespace crn {

template <class S>
void WriteVideoFacts(json::Writer& w, const S& s) {
  w.Member("durationMs", s.DurationMs);
  w.Member("width", s.Width);
  w.Member("height", s.Height);
  w.Member("frameRate", s.FrameRate);
  w.Member("codecName", s.CodecName);
}

template <class To, class From>
void CopyVideoFacts(To& ATo, const From& AFrom) {
  ATo.DurationMs = AFrom.DurationMs;
  ATo.Width = AFrom.Width;
  ATo.Height = AFrom.Height;
  ATo.FrameRate = AFrom.FrameRate;
  ATo.CodecName = AFrom.CodecName;
}

}  // namespace crn
