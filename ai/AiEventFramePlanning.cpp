/*
 * Turns one motion event into a list of frame times that fits a frame budget. Each planner first
 * derives the same window from settings, event and result, then spaces frames evenly on a short
 * window or spends them around the strongest moments of a long one. The adaptive plan starts from
 * the probe times and, on long windows, reads the detections stored in the event, so the probes
 * must be examined before it runs. Nothing is kept between calls.
 */
#include "ai/AiEventFramePlanning.h"

#include <algorithm>
#include <limits>

#include "ai/ByteTrackItem.h"

namespace {

// Spacing of refinement and burst frames: close enough for the tracker to
// follow a walking person from frame to frame.
constexpr int64_t kLatticeMs = 200;
// Frames of a short event may lie this far apart at most.
constexpr int64_t kShortEventSpacingMs = 600;

struct TEventWindow {
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Span = 0;
  int32_t Budget = 2;  // N
  bool Long = false;
};

// Pads the event on both sides, then cuts the window to the stream, whose end counts only when a
// duration is known. A window that ends before its start collapses to Span 0 instead of going
// negative. Long means that the whole budget cannot keep frames 600 ms apart: with 60 frames the
// limit is 59 x 600 = 35400 ms.
TEventWindow WindowOf(const TAiFramePlanSettings& settings, const TQZMotionEvent& event,
                      const TQZMotionAnalysisResult& result) {
  TEventWindow w;
  const int64_t pad = std::max<int64_t>(0, settings.SamplePaddingMs);
  w.Start = std::max<int64_t>(0, event.StartTimeMs - pad);
  w.End = event.EndTimeMs + pad;
  if (result.DurationMs > 0) w.End = std::min(result.StreamEndMs(), w.End);
  if (w.End < w.Start) w.End = w.Start;
  w.Span = w.End - w.Start;
  w.Budget = std::clamp(settings.MaxFramesPerEvent, 2, 120);
  w.Long = w.Span > int64_t(w.Budget - 1) * kShortEventSpacingMs;
  return w;
}

// Multiplies before dividing, so rounding does not add up and the last point falls exactly on End:
// a span of 1000 with 4 points gives offsets 0, 333, 666 and 1000. One point or none divides by 1
// instead of zero.
int64_t GridPoint(const TEventWindow& w, int64_t points, int64_t i) {
  const int64_t divisor = points < 2 ? 1 : points - 1;
  return w.Start + (i * w.Span) / divisor;
}

std::vector<int64_t> Grid(const TEventWindow& w, int64_t points) {
  std::vector<int64_t> times;
  for (int64_t i = 0; i < points; ++i) times.push_back(GridPoint(w, points, i));
  return times;
}

// Area weighs ten times as much as the motion score: a score of 20 with 3 percent of area gives
// 50.
TAiPeakCandidate PeakOf(const TQZMotionSample& sample) {
  return TAiPeakCandidate{sample.TimeMs, sample.MotionScore + sample.AreaPercent * 10};
}

// Motion samples inside the window, strongest first. The samples are in
// increasing time, so the window's first one is found by binary search.
std::vector<TAiPeakCandidate> MotionPeaksBySearch(const TEventWindow& w, const TQZMotionSampleList& samples) {
  std::vector<TAiPeakCandidate> peaks;
  auto it = std::lower_bound(samples.begin(), samples.end(), w.Start,
                             [](const TQZMotionSample& s, int64_t t) { return s.TimeMs < t; });
  for (; it != samples.end() && it->TimeMs <= w.End; ++it) {
    if (it->HasMotion) peaks.push_back(PeakOf(*it));
  }
  std::sort(peaks.begin(), peaks.end(), ComparePeakCandidates);
  return peaks;
}

// Tests every sample, so unlike the binary search it does not depend on the samples being in time
// order.
std::vector<TAiPeakCandidate> MotionPeaksByScan(const TEventWindow& w, const TQZMotionSampleList& samples) {
  std::vector<TAiPeakCandidate> peaks;
  for (const TQZMotionSample& s : samples) {
    if (s.HasMotion && s.TimeMs >= w.Start && s.TimeMs <= w.End) peaks.push_back(PeakOf(s));
  }
  std::sort(peaks.begin(), peaks.end(), ComparePeakCandidates);
  return peaks;
}

int64_t Distance(int64_t d) { return d < 0 ? -d : d; }

bool Contains(const std::vector<int64_t>& times, int64_t t) {
  return std::find(times.begin(), times.end(), t) != times.end();
}

// A time exactly at the separation counts as far, and an empty list accepts any time.
bool FarFromAll(const std::vector<int64_t>& times, int64_t t, int64_t separation) {
  for (int64_t x : times) {
    if (Distance(t - x) < separation) return false;
  }
  return true;
}

std::vector<int64_t> SortedUnique(std::vector<int64_t> times) {
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  return times;
}

}  // namespace

// The tie-break on time matters because std::sort may reorder equal elements: without it, equally
// strong peaks could be picked differently.
bool ComparePeakCandidates(const TAiPeakCandidate& a, const TAiPeakCandidate& b) {
  if (a.Score != b.Score) return a.Score > b.Score;
  return a.TimeMs < b.TimeMs;
}

bool CompareSampleRanges(const TAdaptiveSampleRange& a, const TAdaptiveSampleRange& b) {
  if (a.StartTimeMs != b.StartTimeMs) return a.StartTimeMs < b.StartTimeMs;
  return a.EndTimeMs < b.EndTimeMs;
}

std::vector<int64_t> BuildEventProbeTimes(const TAiFramePlanSettings& settings, const TQZMotionEvent* event,
                                          const TQZMotionAnalysisResult* result) {
  if (event == nullptr || result == nullptr) return {};
  const TEventWindow w = WindowOf(settings, *event, *result);
  if (w.Span <= 0) return {w.Start};

  const int64_t n = w.Budget;
  // A budget under 12 goes to the probes whole. Otherwise there is one probe per started 2 s plus
  // two, within 12 to 18 and the budget: a span of 25000 gives 13 + 2 = 15.
  int64_t probes = n < 12 ? n : std::clamp<int64_t>((w.Span + 1999) / 2000 + 2, 12, std::min<int64_t>(n, 18));
  probes = std::max<int64_t>(2, probes);

  if (!w.Long) {
    std::vector<int64_t> times;
    // Probes are picked from the points of the full budget grid, so the grid the adaptive plan
    // returns for a short event contains them all. With n = 60 and 12 probes the indices run 0, 5,
    // 10, 16 and so on up to 59.
    for (int64_t i = 0; i < probes; ++i) times.push_back(GridPoint(w, n, ((n - 1) * i) / (probes - 1)));
    return times;
  }

  // About half the probes are spread evenly so that quiet stretches are seen too; the rest is left
  // for motion peaks. For 18 probes that is 9.
  const int64_t uniform = std::min(probes, std::max<int64_t>(4, (probes + 1) / 2));
  std::vector<int64_t> times = Grid(w, uniform);
  const int64_t minSeparation = std::max<int64_t>(1000, w.Span / std::max<int64_t>(2, 2 * probes));
  for (const TAiPeakCandidate& peak : MotionPeaksBySearch(w, result->Samples())) {
    const int64_t t = std::clamp(peak.TimeMs, w.Start, w.End);
    // Peaks come strongest first, so a weaker one close to a time already chosen is dropped. With
    // a span of 60000 and 18 probes, close means under 1666 ms.
    if (FarFromAll(times, t, minSeparation)) times.push_back(t);
    if (int64_t(times.size()) >= probes) break;
  }
  // Too few separate peaks leave probes unspent; they go to the free points of an even grid,
  // earliest first.
  for (int64_t i = 0; i < probes && int64_t(times.size()) < probes; ++i) {
    const int64_t t = GridPoint(w, probes, i);
    if (!Contains(times, t)) times.push_back(t);
  }
  return SortedUnique(std::move(times));
}

std::vector<int64_t> BuildAdaptiveEventSampleTimes(const TAiFramePlanSettings& settings, const TQZMotionEvent* event,
                                                   const TQZMotionAnalysisResult* result,
                                                   const std::vector<int64_t>& probeTimes) {
  if (event == nullptr || result == nullptr) return {};
  const TEventWindow w = WindowOf(settings, *event, *result);
  const int64_t n = w.Budget;

  // The average gap between probes sets how far a range reaches around a hit: 18 probes over 60000
  // ms give 3529, so half becomes 1764. The lower bound of 1 covers an empty window.
  int64_t spacing = probeTimes.size() >= 2 ? w.Span / int64_t(probeTimes.size() - 1) : w.Span;
  spacing = std::max<int64_t>(1, spacing);
  const int64_t half = std::clamp<int64_t>(spacing / 2, 1500, 2000);

  std::vector<int64_t> times;
  for (int64_t t : probeTimes) {
    if (!Contains(times, t)) times.push_back(t);
  }
  // Probes that use up the budget leave nothing to refine. This exit and the next one come before
  // any detection is read, and AdaptivePlanReadsRecognizedFrames repeats both tests, so change
  // them together.
  if (int64_t(times.size()) >= n) {
    std::sort(times.begin(), times.end());
    return times;
  }
  if (!w.Long) return Grid(w, n);

  // Object evidence: frames where the probes saw people or two-wheelers.
  const double floor = std::max(0.4, double(settings.TrackerLowConfidence));
  std::vector<TAiPeakCandidate> aiPeaks;
  int64_t maxPerFrame = 0;
  for (const auto& frame : event->AIFrames()) {
    int64_t qualifying = 0;
    double best = 0;
    for (const TQZDetectedObject& d : frame->Detections()) {
      // The negated comparison also rejects a confidence that is NaN.
      if (!IsAgileClassId(d.ClassId) || !(double(d.Confidence) >= floor)) continue;
      best = qualifying == 0 ? double(d.Confidence) : std::max(best, double(d.Confidence));
      ++qualifying;
    }
    maxPerFrame = std::max(maxPerFrame, qualifying);
    // The added 1000 keeps these ranges ahead of motion ranges scoring below 1000 when the weakest
    // are dropped later: a confidence of 0.85 scores 1085.
    if (qualifying > 0) aiPeaks.push_back(TAiPeakCandidate{frame->FrameTimeMs, best * 100 + 1000});
  }
  std::sort(aiPeaks.begin(), aiPeaks.end(), ComparePeakCandidates);

  std::vector<TAdaptiveSampleRange> ranges;
  std::vector<int64_t> accepted;
  for (const TAiPeakCandidate& peak : aiPeaks) {
    if (accepted.size() >= 5) break;
    // At this distance the ranges of two accepted peaks leave at least 1000 ms between them: with
    // half = 1764, peaks must lie 4528 ms apart.
    if (!FarFromAll(accepted, peak.TimeMs, 2 * half + 1000)) continue;
    accepted.push_back(peak.TimeMs);
    ranges.push_back({std::max(w.Start, peak.TimeMs - half), std::min(w.End, peak.TimeMs + half), peak.Score});
  }
  int64_t aiRanges = int64_t(accepted.size());
  if (aiRanges > 1) {
    std::sort(accepted.begin(), accepted.end());
    // Hits within 30 s of each other become one unbroken range, so the tracker can follow through
    // the gaps. Peaks at 10000, 18000 and 31000 with half = 1764 give 8236 to 32764. The assign
    // replaces the whole list, so motion ranges may be added only after this step.
    if (accepted.back() - accepted.front() <= 30000) {
      double score = ranges.front().Score;
      for (const TAdaptiveSampleRange& r : ranges) score = std::max(score, r.Score);
      ranges.assign(1, {std::max(w.Start, accepted.front() - half), std::min(w.End, accepted.back() + half), score});
      aiRanges = 1;
    }
  }
  const bool hasAI = aiRanges > 0;

  // Motion evidence: the strongest motion, well apart.
  const int64_t minMotionSeparation = std::max<int64_t>(4000, w.Span / 6);
  const int64_t motionHalf = std::max<int64_t>(2000, half);
  std::vector<int64_t> motionPeaks;
  for (const TAiPeakCandidate& peak : MotionPeaksByScan(w, result->Samples())) {
    if (motionPeaks.size() >= 3) break;
    if (!FarFromAll(motionPeaks, peak.TimeMs, minMotionSeparation)) continue;
    motionPeaks.push_back(peak.TimeMs);
    ranges.push_back({std::max(w.Start, peak.TimeMs - motionHalf), std::min(w.End, peak.TimeMs + motionHalf),
                      peak.Score});
  }
  // Without detections or motion, the middle of the window is refined.
  if (ranges.empty()) {
    const int64_t mid = w.Start + w.Span / 2;
    ranges.push_back({std::max(w.Start, mid - motionHalf), std::min(w.End, mid + motionHalf), 0});
  }

  std::sort(ranges.begin(), ranges.end(), CompareSampleRanges);
  // Needs the sort above, as each range is compared only with its predecessor. After a merge the
  // index stays, because the grown range may now reach the next one: 1000..5000 and 5800..9800
  // become 1000..9800.
  for (size_t i = 1; i < ranges.size();) {
    TAdaptiveSampleRange& previous = ranges[i - 1];
    if (ranges[i].StartTimeMs <= previous.EndTimeMs + 1000) {
      previous.EndTimeMs = std::max(previous.EndTimeMs, ranges[i].EndTimeMs);
      previous.Score = std::max(previous.Score, ranges[i].Score);
      ranges.erase(ranges.begin() + std::ptrdiff_t(i));
    } else {
      ++i;
    }
  }
  while (ranges.size() > 5) {
    size_t lowest = 0;
    for (size_t i = 1; i < ranges.size(); ++i) {
      if (ranges[i].Score < ranges[lowest].Score) lowest = i;
    }
    ranges.erase(ranges.begin() + std::ptrdiff_t(lowest));
  }

  // How many frames to end up with.
  const int64_t listSize = int64_t(times.size());
  // Detections buy 24 more frames, plus 8 for each further object in the fullest frame and 8 for
  // each further range. With 18 times, 3 objects and one range that is 18 + 24 + 16 = 58.
  int64_t target = hasAI ? listSize + 24 + 8 * std::max<int64_t>(0, maxPerFrame - 1) +
                               8 * std::max<int64_t>(0, aiRanges - 1)
                         : listSize;
  target = std::max(target, listSize + 12 * int64_t(ranges.size()));
  target = std::min(n, target);
  int64_t need = 0;
  // Frames needed to cover each range at 600 ms or closer, both ends included: 24528 ms takes 41
  // steps, so 42 frames. Probes outside the ranges are added on top, since they stay in the plan
  // without helping to cover them.
  for (const TAdaptiveSampleRange& r : ranges) need += (r.EndTimeMs - r.StartTimeMs + 599) / 600 + 1;
  int64_t outside = 0;
  for (int64_t t : probeTimes) {
    bool inside = false;
    for (const TAdaptiveSampleRange& r : ranges) inside = inside || (t >= r.StartTimeMs && t <= r.EndTimeMs);
    if (!inside) ++outside;
  }
  target = std::max(target, std::min(n, outside + need));

  // Farthest-point fill on the 200 ms lattice of the ranges.
  while (int64_t(times.size()) < target) {
    bool found = false;
    int64_t bestTime = 0, bestDistance = -1;
    for (const TAdaptiveSampleRange& r : ranges) {
      for (int64_t c = r.StartTimeMs; c <= r.EndTimeMs; c += kLatticeMs) {
        int64_t d = std::numeric_limits<int64_t>::max();
        for (int64_t x : times) d = std::min(d, Distance(c - x));
        if (!found || d > bestDistance) {
          found = true;
          bestDistance = d;
          bestTime = c;
        }
      }
    }
    // Ends the fill before the target once every lattice point has a chosen time within less than
    // half a lattice step.
    if (!found || bestDistance < 100) break;
    times.push_back(bestTime);
  }
  return SortedUnique(std::move(times));
}

// A wrong false here would let the refinement be planned before the detections it depends on
// exist.
bool AdaptivePlanReadsRecognizedFrames(const TAiFramePlanSettings& settings, const TQZMotionEvent* event,
                                       const TQZMotionAnalysisResult* result, const std::vector<int64_t>& probeTimes) {
  // The same short cuts, in the same order, as the adaptive plan.
  if (event == nullptr || result == nullptr) return false;
  const TEventWindow w = WindowOf(settings, *event, *result);
  std::vector<int64_t> unique;
  for (int64_t t : probeTimes) {
    if (!Contains(unique, t)) unique.push_back(t);
  }
  if (int64_t(unique.size()) >= w.Budget) return false;
  return w.Long;
}

std::vector<int64_t> BuildEventSampleTimes(const TAiFramePlanSettings& settings, const TQZMotionEvent* event,
                                           const TQZMotionAnalysisResult* result) {
  if (event == nullptr || result == nullptr) return {};
  const TEventWindow w = WindowOf(settings, *event, *result);
  if (w.Span <= 0) return {w.Start};
  const int64_t n = w.Budget;

  std::vector<int64_t> times;
  if (w.Span > 5000 && w.Long) {
    // One burst per 12 frames of budget, three at most: 60 frames give 3 bursts of 20, each 3800
    // ms long. The separation is never less than a burst's length, here 10000 for a span of 60000.
    const int64_t runs = std::clamp<int64_t>(n / 12, 1, 3);
    const int64_t perRun = std::max<int64_t>(1, n / runs);
    const int64_t minSeparation =
        std::max((perRun - 1) * kLatticeMs, std::max<int64_t>(2000, w.Span / std::max<int64_t>(2, 2 * runs)));
    std::vector<int64_t> centres;
    for (const TAiPeakCandidate& peak : MotionPeaksBySearch(w, result->Samples())) {
      if (FarFromAll(centres, peak.TimeMs, minSeparation)) centres.push_back(peak.TimeMs);
      if (int64_t(centres.size()) >= runs) break;
    }
    for (int64_t j = 0; j < runs && int64_t(centres.size()) < runs; ++j) {
      // Missing centres are taken from the middles of equal parts of the window: for 3 runs over
      // 60000 ms, offsets 10000, 30000 and 50000.
      const int64_t t = w.Start + ((2 * j + 1) * w.Span) / (2 * runs);
      if (FarFromAll(centres, t, kLatticeMs)) centres.push_back(t);
    }
    std::sort(centres.begin(), centres.end());
    for (int64_t c : centres) {
      // An even count puts a frame on the centre itself: 20 frames run from c - 1800 to c + 2000.
      // The next line shifts a burst that crosses a window edge inwards instead of shortening it:
      // with End at 60000 and c at 59500, it starts at 56200.
      int64_t first = c + 100 - (perRun - 1) * 100;
      first = std::max(w.Start, std::min(w.End - (perRun - 1) * kLatticeMs, first));
      for (int64_t k = 0; k < perRun && int64_t(times.size()) < n; ++k) {
        const int64_t t = std::min(w.End, std::max(w.Start, first + k * kLatticeMs));
        if (times.empty() || times.back() != t) times.push_back(t);
      }
      if (int64_t(times.size()) >= n) break;
    }
  } else {
    // Spacing is 200 ms or less while the budget allows, wider beyond that: a span of 3000 gives
    // 16 points.
    const int64_t points = std::max<int64_t>(2, std::min(n, (w.Span + 199) / 200 + 1));
    times = Grid(w, points);
  }
  return SortedUnique(std::move(times));
}
