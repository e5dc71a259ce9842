/*
 * Links the detections of successive frames into tracks with lasting ids. Update drives it: it
 * sorts detections into score bands, expires tracks after long gaps, predicts the others to the
 * frame time and runs a fixed sequence of association stages. Each stage sees only the tracks and
 * detections that the stages before it left over, which the shared TUpdateContext records. Tracks
 * left over are then marked missed, and strong enough detections left over start new tracks.
 * FTracks owns the items and FActiveTracks points into it, so an item must stay in FTracks while
 * it is active. Gaps are measured from the latest frame time seen, so frames should come in time
 * order.
 */
#include "ai/ByteTrack.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// Agile objects survive a miss this long whatever the configured lost window.
constexpr int32_t kAgileLostWindowMs = 5000;
// Agile tracks seen within this long are "recent": their last box is still a
// good guess of where they are.
constexpr int64_t kRecentGapMs = 1000;
// Dormant agile tracks may be re-identified up to this long after they were
// last seen.
constexpr int64_t kDormantGapMs = 5000;

// A NaN value comes back as the low bound, because std::max keeps its first argument when the
// comparison fails.
double Clamp(double value, double low, double high) { return std::min(high, std::max(low, value)); }

double PointDistance(const TPointF& a, const TPointF& b) {
  const double dx = double(a.X) - double(b.X);
  const double dy = double(a.Y) - double(b.Y);
  return std::sqrt(dx * dx + dy * dy);
}

// A lost track counts as established, so the stages that continue confirmed tracks can pick it up
// again under its old id.
bool IsEstablished(const TByteTrackItem& track) {
  return track.State() == TByteTrackState::btsConfirmed || track.State() == TByteTrackState::btsLost;
}

// Greedy matching in passes: each pass looks at every pair of a track and a
// detection not yet taken (tracks in order, detections in order within each),
// keeps the pair that `better` prefers over the best so far (starting from
// `initial`), and takes it; passes repeat until no pair qualifies. Returns
// (track position, detection position) pairs in the order taken.
template <typename TrackQualifies, typename PairValue, typename Better>
std::vector<std::pair<size_t, size_t>> GreedyPasses(const std::vector<TByteTrackItem*>& tracks,
                                                    const std::vector<int32_t>& detectionIndexes,
                                                    const std::vector<TByteTrackDetection>& detections, double initial,
                                                    TrackQualifies trackQualifies, PairValue pairValue,
                                                    Better better) {
  std::vector<std::pair<size_t, size_t>> taken;
  std::vector<bool> trackTaken(tracks.size(), false), detectionTaken(detectionIndexes.size(), false);
  // Each round takes one pair, so there are at most as many successful rounds as the shorter list
  // has entries, plus a last one that finds nothing.
  for (;;) {
    double best = initial;
    bool found = false;
    std::pair<size_t, size_t> choice;
    for (size_t ti = 0; ti < tracks.size(); ++ti) {
      const TByteTrackItem* track = tracks[ti];
      if (trackTaken[ti] || track == nullptr || track->State() == TByteTrackState::btsRemoved ||
          !trackQualifies(*track)) {
        continue;
      }
      for (size_t di = 0; di < detectionIndexes.size(); ++di) {
        const int32_t index = detectionIndexes[di];
        if (detectionTaken[di] || index < 0 || size_t(index) >= detections.size()) continue;
        // An empty value means the pair is not allowed at all, whatever the best so far.
        const std::optional<double> value = pairValue(*track, detections[size_t(index)]);
        if (value && better(*value, best)) {
          best = *value;
          found = true;
          choice = {ti, di};
        }
      }
    }
    if (!found) break;
    taken.push_back(choice);
    trackTaken[choice.first] = true;
    detectionTaken[choice.second] = true;
  }
  return taken;
}

}  // namespace

// The working state of one Update call. Used and Result are indexed like Detections; Used is also
// set for detections that are refused outright, which hides them from the stages. Detections is a
// reference, so the context must not outlive the caller's vector.
struct TByteTracker::TUpdateContext {
  const std::vector<TByteTrackDetection>& Detections;
  int64_t FrameTimeMs;
  int32_t MinimumHits;
  std::vector<bool> Used;
  std::vector<TByteTrackItem*> Matched;
  std::vector<TByteTrackAssignment> Result;

  bool IsMatched(const TByteTrackItem* track) const {
    return std::find(Matched.begin(), Matched.end(), track) != Matched.end();
  }
  bool IsDetectionIndex(int32_t index) const {
    return index >= 0 && static_cast<size_t>(index) < Detections.size();
  }
};

// Finds the assignment with the smallest total cost by adding one row at a time along a shortest
// augmenting path (the Hungarian method with potentials). The costs are read row by row; the
// answer gives each row's column, or -1. With rows {0.2, 0.3} and {0.25, 0.9} and a limit of 1,
// taking the cheapest pair first would total 1.1, while the answer {1, 0} totals 0.55.
std::vector<int32_t> SolveAssignment(const std::vector<double>& cost, int32_t rows, int32_t columns, double limit) {
  std::vector<int32_t> answer(std::max(0, rows), -1);
  const int32_t n = std::max(std::max(rows, columns), 0);
  if (n == 0) return answer;

  // Square matrix, 1-based; padding and every cost at or above the limit (or
  // not a number) count as the limit, which is what leaving a row unmatched
  // costs anyway.
  std::vector<double> a(size_t(n + 1) * size_t(n + 1), limit);
  for (int32_t i = 1; i <= rows; ++i) {
    for (int32_t j = 1; j <= columns; ++j) {
      const double c = cost[size_t(i - 1) * size_t(columns) + size_t(j - 1)];
      a[size_t(i) * size_t(n + 1) + size_t(j)] = c < limit ? c : limit;
    }
  }

  const double infinity = std::numeric_limits<double>::max();
  // u and v are the row and column potentials, p[j] is the row that holds column j (0 when free),
  // and way[j] is the column before j on the path. Column 0 is a virtual one from which each new
  // row starts.
  std::vector<double> u(n + 1, 0.0), v(n + 1, 0.0), minv(n + 1);
  std::vector<int32_t> p(n + 1, 0), way(n + 1, 0);
  std::vector<bool> used(n + 1);
  for (int32_t i = 1; i <= n; ++i) {
    p[0] = i;
    int32_t j0 = 0;
    std::fill(minv.begin(), minv.end(), infinity);
    std::fill(used.begin(), used.end(), false);
    // Each turn adds the column nearest to the search tree and stops at one that no row holds.
    // There is such a column, because the matrix is square and fewer than n rows are placed so
    // far.
    do {
      used[j0] = true;
      const int32_t i0 = p[j0];
      double delta = infinity;
      int32_t j1 = 0;
      for (int32_t j = 1; j <= n; ++j) {
        if (used[j]) continue;
        const double cur = a[size_t(i0) * size_t(n + 1) + size_t(j)] - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      // Shifting the potentials by delta keeps the reduced costs along the tree at 0 and the
      // others from going negative, which the next choice of a nearest column relies on.
      for (int32_t j = 0; j <= n; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    // Walks the path back to column 0 and moves each row on it over by one column, so the new row
    // gets a place and no earlier row loses its own.
    do {
      const int32_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }

  // The solver gives every row some column, so pairs in the padding or at the limit are sorted out
  // here by the original cost, and their rows keep -1.
  for (int32_t j = 1; j <= n; ++j) {
    const int32_t i = p[j];
    if (i >= 1 && i <= rows && j <= columns && cost[size_t(i - 1) * size_t(columns) + size_t(j - 1)] < limit) {
      answer[i - 1] = j - 1;
    }
  }
  return answer;
}

TByteTracker::TByteTracker() { Reset(); }

// Ids start again at 1, and -1 stands for no frame seen yet. The items are destroyed with FTracks,
// so track pointers obtained earlier must not be used afterwards.
void TByteTracker::Reset() {
  FActiveTracks.clear();
  FTracks.clear();
  FNextTrackId = 1;
  FLastFrameTimeMs = -1;
}

// Searches FTracks rather than the active list, so a track that has been removed from matching can
// still be looked up. Null for an unknown id.
TByteTrackItem* TByteTracker::TrackById(int32_t trackId) const {
  for (const auto& track : FTracks) {
    if (track->TrackId() == trackId) return track.get();
  }
  return nullptr;
}

TByteTrackItem& TByteTracker::GetTrack(int32_t index) const {
  if (index < 0 || index >= TrackCount())
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  return *FTracks[size_t(index)];
}

double TByteTracker::HighThreshold() const { return Clamp(FHighConfidenceThreshold, 0.01, 1); }

// Capped by the high threshold so that the bands cannot cross: a low setting of 0.6 with a high
// one of 0.4 gives 0.4 for both and an empty low band.
double TByteTracker::LowThreshold() const { return Clamp(FLowConfidenceThreshold, 0, HighThreshold()); }

// The score from which a detection below the high threshold may still start a track. High 0.6 and
// low 0.1 give 0.4; with high at 0.3 the result falls to 0.3 and the band between them vanishes.
double TByteTracker::MediumThreshold() const {
  return static_cast<float>(std::min(HighThreshold(), std::max(0.4, Clamp(FLowConfidenceThreshold, 0, 1))));
}

double TByteTracker::IoUFloor() const { return Clamp(FIoUThreshold, 0, 1); }

int32_t TByteTracker::LostWindowMs() const { return std::clamp(FMaxLostMilliseconds, 1, 60000); }

int32_t TByteTracker::ClampedMinimumHits() const { return std::clamp(FMinimumHits, 1, 100); }

int64_t TByteTracker::HardGapMs() const { return std::max(1, FHardGapMilliseconds); }

// Returns one assignment per detection in input order; the track id stays -1 for a detection that
// is invalid, too weak, or weak and without a track to continue.
std::vector<TByteTrackAssignment> TByteTracker::Update(const std::vector<TByteTrackDetection>& detections,
                                                       int64_t frameTimeMs) {
  const int64_t t = frameTimeMs;
  const int32_t count = static_cast<int32_t>(detections.size());
  TUpdateContext context{detections, t, ClampedMinimumHits(), std::vector<bool>(size_t(count), false), {}, {}};
  context.Result.resize(size_t(count));
  for (int32_t i = 0; i < count; ++i) context.Result[size_t(i)] = TByteTrackAssignment{i, -1};

  const double high = HighThreshold(), low = LowThreshold(), medium = MediumThreshold();
  const double iou = IoUFloor();
  std::vector<int32_t> highList, lowList, mediumList;
  for (int32_t i = 0; i < count; ++i) {
    const TByteTrackDetection& detection = detections[size_t(i)];
    const double score = detection.Score;
    if (!IsValidRectF(detection.Rect) || !std::isfinite(score)) {
      context.Used[size_t(i)] = true;
    } else if (score >= high) {
      highList.push_back(i);
    } else if (score >= low) {
      lowList.push_back(i);
      // A medium detection is in both lists: it is first offered to established tracks as a low
      // one, then to tentative tracks. The Used flag keeps it from being taken twice.
      if (score >= medium) mediumList.push_back(i);
    } else {
      context.Used[size_t(i)] = true;
    }
  }

  // Expiry compares with the previous frame's time, so it must run before that time is updated at
  // the end. Purging next spares the removed tracks the prediction, and predicting comes before
  // matching because the costs are taken against the predicted boxes.
  ExpireByTimeGap(t);
  PurgeRemovedTracks();
  for (TByteTrackItem* track : FActiveTracks) track->PredictTo(t);

  const TTrackGroup established = TTrackGroup::Established, tentative = TTrackGroup::Tentative;
  // Established tracks choose first among the high detections. The argument lists are built anew
  // for every stage, after the previous one has been applied.
  ApplyAssociations(AssociateByCost(CollectCandidateTracks(established, context),
                                    UnusedDetectionIndexes(highList, context), iou, context),
                    context);
  // A second chance for agile classes by overlap with the last seen box alone, for when the
  // prediction went astray.
  ApplyAssociations(AssociateByLastBoxIoU(CollectCandidateTracks(established, context),
                                          UnusedDetectionIndexes(highList, context), iou, context),
                    context);
  ApplyAssociations(ReidentifyDormantTracks(CollectCandidateTracks(established, context),
                                            UnusedDetectionIndexes(highList, context), context),
                    context);
  // Weak detections can continue an established track, with a looser overlap floor: a setting of
  // 0.15 becomes max(0.05, 0.1125) = 0.1125.
  ApplyAssociations(AssociateByCost(CollectCandidateTracks(established, context),
                                    UnusedDetectionIndexes(lowList, context), std::max(0.05, iou * 0.75), context),
                    context);
  ApplyAssociations(ReidentifyDormantTracks(CollectCandidateTracks(established, context),
                                            UnusedDetectionIndexes(lowList, context), context),
                    context);
  // Tentative tracks come after the established ones, so an unproven track cannot take a detection
  // that an established one would have matched.
  ApplyAssociations(AssociateByCost(CollectCandidateTracks(tentative, context),
                                    UnusedDetectionIndexes(highList, context), std::max(0.1, iou), context),
                    context);
  ApplyAssociations(AssociateByCost(CollectCandidateTracks(tentative, context),
                                    UnusedDetectionIndexes(mediumList, context), std::max(0.1, iou), context),
                    context);

  const int32_t lostWindow = LostWindowMs();
  // With a lost window of 2000 ms, an established agile track gets 5000 ms, while a tentative one
  // keeps 2000 ms whatever its class.
  for (TByteTrackItem* track : FActiveTracks) {
    if (context.IsMatched(track)) continue;
    int32_t window = lostWindow;
    if (track->State() != TByteTrackState::btsTentative && IsAgileClassId(track->ClassId())) {
      window = std::max(window, kAgileLostWindowMs);
    }
    track->MarkMissed(t, window);
  }
  PurgeRemovedTracks();

  // Tracks are created after the loop above, so a new one is not marked missed in its own first
  // frame. High detections come first and get the lower ids; low detections under the medium
  // threshold start no track.
  for (const std::vector<int32_t>* list : {&highList, &mediumList}) {
    for (int32_t index : *list) {
      if (context.Used[size_t(index)]) continue;
      FTracks.push_back(std::make_unique<TByteTrackItem>(FNextTrackId, detections[size_t(index)], t,
                                                         context.MinimumHits));
      FNextTrackId += 1;
      FActiveTracks.push_back(FTracks.back().get());
      context.Used[size_t(index)] = true;
      context.Result[size_t(index)].TrackId = FTracks.back()->TrackId();
    }
  }

  // The stored time only moves forward, so a frame that comes out of order does not make the next
  // gap look longer.
  if (FLastFrameTimeMs < 0 || t > FLastFrameTimeMs) FLastFrameTimeMs = t;
  // The result is a member of a local, which a plain return would copy.
  return std::move(context.Result);
}

// Works on the gap between frames, not on how long a single track has been unseen. Above the hard
// gap every active track goes; above the lost window only the classes that are not agile. With a
// window of 2000 ms and a gap of 3000 ms within the hard gap, agile tracks stay for
// re-identification. A first, repeated or earlier frame expires nothing.
void TByteTracker::ExpireByTimeGap(int64_t frameTimeMs) {
  if (FLastFrameTimeMs < 0 || frameTimeMs <= FLastFrameTimeMs) return;
  const int64_t gap = frameTimeMs - FLastFrameTimeMs;
  if (gap > HardGapMs()) {
    for (TByteTrackItem* track : FActiveTracks) track->MarkRemoved();
  } else if (gap > LostWindowMs()) {
    for (TByteTrackItem* track : FActiveTracks) {
      if (!IsAgileClassId(track->ClassId())) track->MarkRemoved();
    }
  }
}

// Runs backwards so that an erase does not shift entries still to be visited. Only the pointer
// goes; the item stays in FTracks.
void TByteTracker::PurgeRemovedTracks() {
  for (size_t i = FActiveTracks.size(); i-- > 0;) {
    if (FActiveTracks[i]->State() == TByteTrackState::btsRemoved) FActiveTracks.erase(FActiveTracks.begin() + i);
  }
}

// Keeps the order of FActiveTracks, which decides ties in the greedy stages.
std::vector<TByteTrackItem*> TByteTracker::CollectCandidateTracks(TTrackGroup group,
                                                                  const TUpdateContext& context) const {
  std::vector<TByteTrackItem*> tracks;
  for (TByteTrackItem* track : FActiveTracks) {
    if (track->State() == TByteTrackState::btsRemoved) continue;
    const bool inGroup = group == TTrackGroup::Established ? IsEstablished(*track)
                                                           : track->State() == TByteTrackState::btsTentative;
    if (inGroup && !context.IsMatched(track)) tracks.push_back(track);
  }
  return tracks;
}

std::vector<int32_t> TByteTracker::UnusedDetectionIndexes(const std::vector<int32_t>& list,
                                                          const TUpdateContext& context) {
  std::vector<int32_t> indexes;
  for (int32_t index : list) {
    if (context.IsDetectionIndex(index) && !context.Used[size_t(index)]) indexes.push_back(index);
  }
  return indexes;
}

// The price of giving a detection to a track, lower being better: 1 - IoU plus small penalties for
// gating distance, centre distance and direction. Pairs of different classes, or too far apart by
// the gates below, get the impossible cost instead.
double TByteTracker::MatchCost(const TByteTrackItem* track, const TByteTrackDetection& detection, double iouFloor) {
  const TRectF& r = detection.Rect;
  if (track == nullptr || track->FState == TByteTrackState::btsRemoved || track->FClassId != detection.ClassId ||
      !IsValidRectF(r)) {
    return kByteTrackImpossibleCost;
  }
  const double f = iouFloor;
  const TRectF predicted = track->PredictedRect();
  const TRectF& last = track->FLastRect;
  const double iouPredicted = RectIoUF(predicted, r);
  const double iouLast = RectIoUF(last, r);

  const bool agile = IsAgileClassId(track->FClassId);
  const int64_t gap = std::max<int64_t>(0, track->FLastPredictTimeMs - track->FLastFrameTimeMs);
  const bool recent = agile && track->FHits >= 2 && gap <= kRecentGapMs;
  // For a floor of 0.15 an agile class needs an overlap of 0.1125 with its last box, any other
  // class 0.25.
  const double lastFloor = agile ? std::max(0.1, f * 0.75) : std::max(0.25, f);
  // A box that still overlaps the last observation well is taken even when
  // the prediction has drifted away (sudden stops, turns).
  const bool rescue = gap <= kRecentGapMs && iouLast >= lastFloor;

  double g = track->GatingDistanceTo(r);
  if (g >= kByteTrackImpossibleCost && !rescue) return kByteTrackImpossibleCost;
  double iou = iouPredicted;
  if (rescue) {
    iou = std::max(iouPredicted, iouLast);
    // Capped at 25, the gating distance can no longer fail the gates below, so a rescued pair can
    // be refused there only for its centre distance.
    g = std::min(g, 25.0);
  }

  const TPointF centerR = RectCenterF(r);
  double dist = PointDistance(RectCenterF(predicted), centerR);
  if (rescue) dist = std::min(dist, PointDistance(RectCenterF(last), centerR));
  // Centre distance in box heights, with at least 20 as divisor so that tiny boxes are not refused
  // for small shifts: heights 10 and 12 at a distance of 30 give 1.5.
  const double nd = dist / std::max(20.0, std::max(RectHeightF(predicted), RectHeightF(r)));

  // Under the overlap floor a pair is refused only when both distances are large. For a track that
  // is not recent, no overlap with g 30 and nd 1.6 is refused, while nd 1.4 passes.
  if (recent) {
    if (g > 100 || nd > 3 || (iou < f && g > 64 && nd > 2.25)) return kByteTrackImpossibleCost;
  } else {
    if (g > 64 || nd > 4 || (iou < f && g > 25 && nd > 1.5)) return kByteTrackImpossibleCost;
  }

  // Direction term: how much the observed velocity disagrees with the
  // predicted one in heading and speed.
  double dir = 0;
  const double dt = double(gap) / 1000.0;
  // Both velocities start at the last seen centre and are divided by the gap, so a gap of 10 ms or
  // less is left out: it would blow up small shifts.
  if (track->FHits >= 2 && dt > 0.01) {
    const TPointF lastCenter = track->FLastCenter;
    const TPointF centerP = RectCenterF(predicted);
    const double vox = (double(centerR.X) - double(lastCenter.X)) / dt;
    const double voy = (double(centerR.Y) - double(lastCenter.Y)) / dt;
    const double vpx = (double(centerP.X) - double(lastCenter.X)) / dt;
    const double vpy = (double(centerP.Y) - double(lastCenter.Y)) / dt;
    const double so = std::sqrt(vox * vox + voy * voy);
    const double sp = std::sqrt(vpx * vpx + vpy * vpy);
    // Near standstill the heading is mostly noise; the limit also keeps zero speeds out of the
    // divisions below.
    if (so > 5 && sp > 5) {
      // The heading part is 0 for the same direction, 0.5 at a right angle and 1 for opposite
      // ones; the speed part adds up to 0.5. The sum is capped at 1 where it enters the cost.
      dir = Clamp((1 - (vox * vpx + voy * vpy) / (so * sp)) * 0.5, 0, 1) +
            std::min(0.5, std::fabs(so - sp) / std::max(so, sp));
    }
  }

  double cost;
  // A rescued pair rests on the last box, so the gating and direction terms, which depend on the
  // prediction, are left out.
  if (rescue) {
    cost = 1 - iou + std::min(1.0, nd / 3) * 0.1;
  } else if (recent) {
    cost = 1 - iou + std::min(1.0, g / 64) * 0.15 + std::min(1.0, nd / 2.5) * 0.15 + std::min(1.0, dir) * 0.1;
  } else {
    // For example IoU 0.5, g 10, nd 0.6 and no direction term cost 0.5 + 0.1 + 0.03 = 0.63.
    cost = 1 - iou + std::min(1.0, g / 25) * 0.25 + std::min(1.0, nd / 3) * 0.15 + std::min(1.0, dir) * 0.2;
  }
  // Too little overlap makes a pair dearer rather than impossible, so it loses to better
  // overlapping pairs but can still match when there are none.
  if (iou < f) cost += recent ? 0.05 : 0.1;
  return cost;
}

// Solves for all the given tracks and detections together, so a track may get its second choice
// when that lowers the total. Rows are tracks, columns are positions in detectionIndexes, which
// are turned back into detection indexes at the end.
std::vector<TByteTracker::TAssociationPair> TByteTracker::AssociateByCost(
    const std::vector<TByteTrackItem*>& tracks, const std::vector<int32_t>& detectionIndexes, double iouFloor,
    const TUpdateContext& context) {
  std::vector<TAssociationPair> pairs;
  if (tracks.empty() || detectionIndexes.empty()) return pairs;
  const int32_t rows = static_cast<int32_t>(tracks.size());
  const int32_t columns = static_cast<int32_t>(detectionIndexes.size());
  std::vector<double> cost(size_t(rows) * size_t(columns));
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < columns; ++c) {
      cost[size_t(r) * size_t(columns) + size_t(c)] =
          MatchCost(tracks[size_t(r)], context.Detections[size_t(detectionIndexes[size_t(c)])], iouFloor);
    }
  }
  const std::vector<int32_t> answer = SolveAssignment(cost, rows, columns, kByteTrackCostLimit);
  for (int32_t r = 0; r < rows; ++r) {
    if (answer[size_t(r)] >= 0)
      pairs.push_back(TAssociationPair{tracks[size_t(r)], detectionIndexes[size_t(answer[size_t(r)])]});
  }
  return pairs;
}

// Picks up pairs that the cost stage left, judged by the last box without prediction or distance
// gates. Limited to agile tracks seen within the last second, where that box still means
// something.
std::vector<TByteTracker::TAssociationPair> TByteTracker::AssociateByLastBoxIoU(
    const std::vector<TByteTrackItem*>& tracks, const std::vector<int32_t>& detectionIndexes, double iouFloor,
    const TUpdateContext& context) {
  auto trackQualifies = [](const TByteTrackItem& track) {
    const int64_t gap = track.FLastPredictTimeMs - track.FLastFrameTimeMs;
    return IsAgileClassId(track.FClassId) && gap >= 0 && gap <= kRecentGapMs;
  };
  auto overlap = [](const TByteTrackItem& track, const TByteTrackDetection& detection) -> std::optional<double> {
    if (detection.ClassId != track.FClassId) return std::nullopt;
    return RectIoUF(track.FLastRect, detection.Rect);
  };
  // Among equal overlaps the later pair wins.
  auto better = [](double candidate, double best) { return candidate >= best; };
  // The starting value doubles as the smallest overlap accepted: a floor of 0.15 gives 0.1125, and
  // an overlap of exactly that still qualifies.
  return ToPairs(GreedyPasses(tracks, detectionIndexes, context.Detections, std::max(0.1, iouFloor * 0.75),
                              trackQualifies, overlap, better),
                 tracks, detectionIndexes);
}

// Brings back agile tracks unseen for more than 1000 and up to 5000 ms. It compares size and place
// with the last seen box, since a prediction over so long a gap says little.
std::vector<TByteTracker::TAssociationPair> TByteTracker::ReidentifyDormantTracks(
    const std::vector<TByteTrackItem*>& tracks, const std::vector<int32_t>& detectionIndexes,
    const TUpdateContext& context) {
  auto trackQualifies = [](const TByteTrackItem& track) {
    const int64_t gap = track.FLastPredictTimeMs - track.FLastFrameTimeMs;
    // The height test keeps the ratio below from dividing by zero.
    return IsAgileClassId(track.FClassId) && track.FHits >= 2 && gap > kRecentGapMs && gap <= kDormantGapMs &&
           RectHeightF(track.FLastRect) > 0.001;
  };
  auto cost = [](const TByteTrackItem& track, const TByteTrackDetection& detection) -> std::optional<double> {
    if (detection.ClassId != track.FClassId || !IsValidRectF(detection.Rect)) return std::nullopt;
    const double lastHeight = RectHeightF(track.FLastRect);
    const double height = RectHeightF(detection.Rect);
    if (height <= 0.001) return std::nullopt;
    const double ratio = height / lastHeight;
    // A box last seen 100 high may return between 35 and 285 high.
    if (ratio < 0.35 || ratio > 2.85) return std::nullopt;
    const double nd = PointDistance(RectCenterF(detection.Rect), RectCenterF(track.FLastRect)) /
                      std::max(20.0, std::max(lastHeight, height));
    if (nd > 1.25) return std::nullopt;
    const double overlap = RectIoUF(track.FLastRect, detection.Rect);
    // Boxes that hardly overlap must be closer, within 0.75 box heights instead of 1.25.
    if (overlap < 0.05 && nd > 0.75) return std::nullopt;
    const double gap = double(track.FLastPredictTimeMs - track.FLastFrameTimeMs);
    // The logarithm charges halving and doubling of the height alike. Overlap 0.3, nd 0.5, equal
    // heights and a gap of 2500 ms cost 0.7 + 0.2 + 0 + 0.05 = 0.95.
    return 1 - overlap + nd * 0.4 + std::min(1.0, std::fabs(std::log(ratio))) * 0.2 + (gap / 5000) * 0.1;
  };
  auto better = [](double candidate, double best) { return candidate < best; };
  return ToPairs(
      GreedyPasses(tracks, detectionIndexes, context.Detections, kByteTrackCostLimit, trackQualifies, cost, better),
      tracks, detectionIndexes);
}

// The one place where a stage's pairs take effect: the track gets the detection, both are marked
// as taken for later stages, and the id goes into the result. A pair whose detection or track is
// already taken is skipped, so neither is used twice in a frame.
void TByteTracker::ApplyAssociations(const std::vector<TAssociationPair>& pairs, TUpdateContext& context) const {
  for (const TAssociationPair& pair : pairs) {
    if (!context.IsDetectionIndex(pair.DetectionIndex) || context.Used[size_t(pair.DetectionIndex)] ||
        context.IsMatched(pair.Track)) {
      continue;
    }
    pair.Track->ApplyDetection(context.Detections[size_t(pair.DetectionIndex)], context.FrameTimeMs,
                               context.MinimumHits);
    context.Used[size_t(pair.DetectionIndex)] = true;
    context.Matched.push_back(pair.Track);
    context.Result[size_t(pair.DetectionIndex)].TrackId = pair.Track->TrackId();
  }
}
// Turns list positions into a track pointer and an index into Update's detections. It must be
// given the same two lists that the greedy matching ran on.
std::vector<TByteTracker::TAssociationPair> TByteTracker::ToPairs(
    const std::vector<std::pair<size_t, size_t>>& positions, const std::vector<TByteTrackItem*>& tracks,
    const std::vector<int32_t>& detectionIndexes) {
  std::vector<TAssociationPair> pairs;
  for (const auto& [track, detection] : positions) pairs.push_back({tracks[track], detectionIndexes[detection]});
  return pairs;
}
