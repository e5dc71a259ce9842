#pragma once
// Which frame times of a motion event the recognition pass decodes and
// examines. The detector cannot run on every frame, so each event gets a
// budget of frames:
//  - the probe plan: a cheap first overview, 12 to 18 frames when the budget
//    allows, evenly spread and on long events pulled towards the strongest
//    motion;
//  - the adaptive plan: after the probes were examined, frames 200 ms apart
//    around the moments where the probes saw people or two-wheelers and
//    around the strongest motion, so the tracker sees continuous short runs
//    where it matters;
//  - the burst plan: an alternative one-shot plan of 200 ms bursts around the
//    strongest motion peaks.
// All times are milliseconds of the source video. Results are sorted ascending
// without duplicates unless a planner says otherwise.
#include <cstdint>
#include <vector>

#include "motion/QZMotionEvents.h"

// A candidate moment.
struct TAiPeakCandidate {
  int64_t TimeMs = 0;
  double Score = 0;
};

// A refinement range, StartTimeMs <= EndTimeMs.
struct TAdaptiveSampleRange {
  int64_t StartTimeMs = 0;
  int64_t EndTimeMs = 0;
  double Score = 0;
};

// Higher score first; equal scores by earlier time.
bool ComparePeakCandidates(const TAiPeakCandidate& a, const TAiPeakCandidate& b);
// Earlier start first, then earlier end.
bool CompareSampleRanges(const TAdaptiveSampleRange& a, const TAdaptiveSampleRange& b);

// The recognition settings the planners read.
struct TAiFramePlanSettings {
  int32_t SamplePaddingMs = 400;
  int32_t MaxFramesPerEvent = 60;  // clamped to 2..120 where used
  float TrackerLowConfidence = 0.1f;
};

// A null event or result gives an empty plan.
std::vector<int64_t> BuildEventSampleTimes(const TAiFramePlanSettings& settings, const TQZMotionEvent* event,
                                           const TQZMotionAnalysisResult* result);
// Returned as built on short events: for windows shorter than the budget,
// neighbouring times may coincide.
std::vector<int64_t> BuildEventProbeTimes(const TAiFramePlanSettings& settings, const TQZMotionEvent* event,
                                          const TQZMotionAnalysisResult* result);
// Reads the event's recognized frames (the examined probes). On short events
// the result is the whole budget grid, repeats included.
std::vector<int64_t> BuildAdaptiveEventSampleTimes(const TAiFramePlanSettings& settings, const TQZMotionEvent* event,
                                                   const TQZMotionAnalysisResult* result,
                                                   const std::vector<int64_t>& probeTimes);
// Whether BuildAdaptiveEventSampleTimes with these probe times looks at the
// event's recognized frames. When it does not (short events get the budget
// grid, and probes that fill the budget come back alone), the refinement is
// known before any probe is examined, and its frames can be read without
// waiting for the probes' detections.
bool AdaptivePlanReadsRecognizedFrames(const TAiFramePlanSettings& settings, const TQZMotionEvent* event,
                                       const TQZMotionAnalysisResult* result, const std::vector<int64_t>& probeTimes);
