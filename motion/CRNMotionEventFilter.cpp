/*
 * Puts motion samples on an intensity scale, rejects weak events by it, and answers what an event
 * is called and which views show it. Score and area become one raw value, the result's samples
 * give a reference, and the two together make a percent. ApplyLowMotionFilter writes percents and
 * statuses into the events; the accepted count and the result filter read them back, so they
 * reflect its latest run. Labels come from objects and detections instead.
 */
#include "motion/CRNMotionEventFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/TextCase.h"

std::string MotionFilterPresetToString(TCRNMotionFilterPreset APreset) {
  switch (APreset) {
    case mfpMaximumSensitivity: return "maximum_sensitivity";
    case mfpOutdoor: return "outdoor";
    case mfpLargeObjectsOnly: return "large_objects_only";
    default: return "balanced";
  }
}

TCRNMotionFilterPreset MotionFilterPresetFromString(std::string_view AText) {
  if (crn::SameText(AText, "maximum_sensitivity")) return mfpMaximumSensitivity;
  if (crn::SameText(AText, "outdoor")) return mfpOutdoor;
  if (crn::SameText(AText, "large_objects_only")) return mfpLargeObjectsOnly;
  return mfpBalanced;
}

// Values stand in field order: active frames, active ratio, average factor, event area percent. A
// larger number is stricter in each place.
TCRNMotionFilterThresholds MotionFilterPresetThresholds(TCRNMotionFilterPreset APreset) {
  switch (APreset) {
    case mfpMaximumSensitivity: return {1, 0.05, 0.25, 0.1};
    case mfpOutdoor: return {4, 0.35, 0.75, 1.5};
    case mfpLargeObjectsOnly: return {5, 0.5, 0.85, 3.0};
    default: return {3, 0.25, 0.6, 0.75};
  }
}

// 30 percent area with score 100 gives (120 + 35) / 220 * 100, about 70.5. There is no upper
// limit: area 100 alone gives about 181.8, so a percent needs the reference as well.
double MotionIntensityValue(double AMotionScore, double AAreaPercent) {
  const double area = std::max(0.0, AAreaPercent);
  const double score = std::max(0.0, AMotionScore);
  return std::max(0.0, (4.0 * area + 0.35 * score) / 220.0 * 100.0);
}

double MotionIntensityReference(const TQZMotionAnalysisResult* AResult) {
  if (!AResult || AResult->Samples().empty()) return 100.0;
  std::vector<double> values;
  values.reserve(AResult->Samples().size());
  for (const TQZMotionSample& s : AResult->Samples()) {
    if (!s.HasMotion) continue;
    const double v = MotionIntensityValue(s.MotionScore, s.AreaPercent);
    if (v > 0) values.push_back(v);
  }
  if (values.empty()) return 100.0;
  const auto n = static_cast<int64_t>(values.size());
  // The rank becomes a zero-based index: 10 values give ceil(9.8) - 1 = 9, the largest, and 120
  // give ceil(117.6) - 1 = 117, leaving two ranked above it, so that a rare spike does not set the
  // scale.
  const int64_t index = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(static_cast<double>(n) * 0.98)) - 1, 0, n - 1);
  // Only the value at the percentile's rank matters, not a full sort.
  std::nth_element(values.begin(), values.begin() + index, values.end());
  // The floor keeps a quiet result from being stretched: with a largest value of 20 the reference
  // stays 100 and that frame reads 20 percent.
  return std::max(100.0, values[static_cast<size_t>(index)]);
}

double MotionIntensityPercent(double AMotionScore, double AAreaPercent, double AReference) {
  const double p = MotionIntensityValue(AMotionScore, AAreaPercent) / std::max(100.0, AReference) * 100.0;
  return std::clamp(p, 0.0, 100.0);
}

void ApplyLowMotionFilter(TQZMotionAnalysisResult* AResult, TCRNMotionFilterPreset APreset,
                          int32_t AThresholdPercent) {
  if (!AResult) return;
  const int32_t threshold = std::clamp(AThresholdPercent, 0, 100);
  const TCRNMotionFilterThresholds limits = MotionFilterPresetThresholds(APreset);

  // Only statuses and figures the review's facts do not read change here:
  // the lists are read as const, so that this is no change to them.
  const TQZMotionAnalysisResult& lists = *AResult;
  AResult->MdEventsTotal = static_cast<int32_t>(lists.Events().size());
  AResult->PreAiAcceptedCount = 0;
  AResult->PreAiRejectedCount = 0;
  AResult->MotionIntensityThresholdPercent = threshold;

  const double reference = MotionIntensityReference(AResult);
  const TQZMotionSampleList& samples = lists.Samples();
  // Sorted samples allow a binary search for the event's start and a stop after its end; unsorted
  // ones are scanned in full for each event.
  const bool sorted = std::is_sorted(samples.begin(), samples.end(),
                                     [](const TQZMotionSample& a, const TQZMotionSample& b) { return a.TimeMs < b.TimeMs; });

  for (const auto& eventPtr : lists.Events()) {
    if (!eventPtr) continue;
    TQZMotionEvent& event = *eventPtr;
    event.PeakIntensityPercent = 0;
    event.AverageActiveIntensityPercent = 0;
    event.ActiveRatio = 0;
    event.ActiveFrameCount = 0;
    event.FilterReason.clear();

    auto it = samples.begin();
    if (sorted)
      it = std::partition_point(samples.begin(), samples.end(),
                                [&](const TQZMotionSample& s) { return s.TimeMs < event.StartTimeMs; });
    int64_t inside = 0;
    double sum = 0;
    for (; it != samples.end(); ++it) {
      if (sorted && it->TimeMs > event.EndTimeMs) break;
      if (it->TimeMs < event.StartTimeMs || it->TimeMs > event.EndTimeMs) continue;
      const double p = MotionIntensityPercent(it->MotionScore, it->AreaPercent, reference);
      ++inside;
      event.PeakIntensityPercent = std::max(event.PeakIntensityPercent, p);
      if (it->HasMotion) {
        ++event.ActiveFrameCount;
        sum += p;
      }
    }
    if (event.ActiveFrameCount > 0) event.AverageActiveIntensityPercent = sum / event.ActiveFrameCount;
    if (inside > 0) event.ActiveRatio = static_cast<double>(event.ActiveFrameCount) / static_cast<double>(inside);

    // Balanced at threshold 40 asks for a peak of 40, 3 active frames and a quarter of the samples
    // active; then either an active average of 40 * 0.6 = 24 or an event area of 0.75 percent is
    // enough. Threshold 0 accepts even an event with no samples.
    const bool passes =
        threshold == 0 ||
        (event.PeakIntensityPercent >= threshold && event.ActiveFrameCount >= limits.MinActiveFrames &&
         event.ActiveRatio >= limits.MinActiveRatio &&
         (event.AverageActiveIntensityPercent >= threshold * limits.AverageFactor ||
          event.AreaPercent >= limits.MinEventAreaPercent));

    if (!passes) {
      event.Status = mesLowMotionRejected;
      event.FilterReason = "low_motion";
      ++AResult->PreAiRejectedCount;
      continue;
    }
    ++AResult->PreAiAcceptedCount;
    // The rejection overwrote the former status, so it is rebuilt from the recognition flags.
    // Other statuses stay as they are, which lets the filter run again with another threshold.
    if (event.Status == mesLowMotionRejected) {
      if (!event.RecognitionComplete)
        event.Status = mesUnknown;
      else if (event.HasAIDetections || event.AIDetectionCount > 0)
        event.Status = mesKept;
      else
        event.Status = mesAIRejected;
    }
  }
}

int32_t CountMotionAcceptedEvents(const TQZMotionAnalysisResult* AResult) {
  if (!AResult) return 0;
  int32_t count = 0;
  for (const auto& e : AResult->Events())
    if (e && e->Status != mesLowMotionRejected) ++count;
  return count;
}

std::string EventObjectLabel(const TQZMotionEvent* AEvent) {
  if (!AEvent) return "Motion only";
  std::vector<std::string_view> names;
  auto collect = [&](const TQZDetectedObject& o) {
    if (o.ClassName.empty()) return;
    // The views point into the event's own strings, so the label is built before returning. Of
    // names differing in letter case, such as Car and car, the first spelling met is kept.
    for (std::string_view n : names)
      if (crn::SameText(n, o.ClassName)) return;
    names.push_back(o.ClassName);
  };
  for (const auto& o : AEvent->Objects()) collect(o);
  for (const auto& frame : AEvent->AIFrames())
    if (frame)
      for (const auto& d : std::as_const(*frame).Detections()) collect(d);
  if (names.empty()) return AEvent->AIDetectionCount > 0 ? "Recognized object" : "Motion only";
  std::string label;
  for (std::string_view n : names) {
    if (!label.empty()) label += ", ";
    label += n;
  }
  return label;
}

namespace {

// Objects first, then the recognized frames' detections; the first match ends the search.
template <typename Pred>
bool AnyObjectOrDetection(const TQZMotionEvent& e, Pred pred) {
  for (const auto& o : e.Objects())
    if (pred(o.ClassId)) return true;
  for (const auto& frame : e.AIFrames())
    if (frame)
      for (const auto& d : std::as_const(*frame).Detections())
        if (pred(d.ClassId)) return true;
  return false;
}

}  // namespace

bool IsVehicleClass(int32_t AClassId) {
  return AClassId == 1 || AClassId == 2 || AClassId == 3 || AClassId == 5 || AClassId == 7;
}

// The class test and the filter search separately, so an event with a person and a car passes
// rfPeople with class 2 though no single object meets both.
bool EventMatchesResultFilter(const TQZMotionEvent* AEvent, TCRNResultFilter AFilter, int32_t AReferencePercent,
                              int32_t AClassId) {
  if (!AEvent) return false;
  return ResultFilterMatches(AFilter, AEvent->PeakIntensityPercent, AReferencePercent, AClassId,
                             [AEvent](const auto& APred) { return AnyObjectOrDetection(*AEvent, APred); });
}
