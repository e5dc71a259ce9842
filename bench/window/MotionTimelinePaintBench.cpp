// Painting the motion timeline over a three-hour result with a sample every
// 200 ms (54,000 samples) and 400 events, at 1920 x 224 pixels, offscreen.
// A full paint rebuilds the cached layers (what a zoom or scroll costs); a
// warm paint only blits them and draws threshold, header and events. The
// same over a busy day's result (2,880 events of 60 recognised frames with
// 15 detections each, 503,616 samples): the events' moving intervals are
// drawn on every paint.
#include <QImage>
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/LongMotionResult.h"
#include "motion/CRNResultFacts.h"
#include "motion/QZMotionEvents.h"
#include "review/QZMotionTimeline.h"

namespace {

std::unique_ptr<TQZMotionAnalysisResult> ThreeHourResult() {
  auto result = std::make_unique<TQZMotionAnalysisResult>();
  result->DurationMs = 3 * 3600 * 1000;
  result->MotionIntensityThresholdPercent = 35;
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int64_t t = 0; t < result->DurationMs; t += 200) {
    const bool motion = next() % 3 != 0;
    result->AddSample({t, t / 40, motion, motion ? (next() % 400) / 4.0 : 0, motion ? (next() % 3000) / 100.0 : 0});
  }
  for (int i = 0; i < 400; ++i) {
    auto event = std::make_unique<TQZMotionEvent>();
    event->StartTimeMs = static_cast<int64_t>(i) * 27000 + 1000;
    event->EndTimeMs = event->StartTimeMs + 5000 + (next() % 20000);
    event->MotionScore = (next() % 400) / 4.0;
    event->AreaPercent = (next() % 3000) / 100.0;
    if (i % 3 == 0) {
      event->HasAIDetections = true;
      for (int64_t t = event->StartTimeMs; t < event->EndTimeMs; t += 500) {
        TQZDetectedObject object;
        object.IsMovingTrack = next() % 4 != 0;
        event->AddAIFrame(t, 1920, 1080)->Detections().push_back(object);
      }
    }
    result->Events().push_back(std::move(event));
  }
  return result;
}

struct Setup {
  std::unique_ptr<TQZMotionAnalysisResult> result = ThreeHourResult();
  std::unique_ptr<TQZMotionAnalysisResult> twin = ThreeHourResult();
  TQZMotionTimeline timeline{nullptr};
  QImage target{1920, 224, QImage::Format_RGB32};

  Setup() {
    timeline.resize(1920, 224);
    timeline.SetAnalysisResult(result.get());
    timeline.SelectEvent(result->Events()[120].get());
    Render();
  }
  // The timeline's own paint; the scroll bar is Qt's and not measured.
  void Render() { timeline.render(&target, QPoint(), QRegion(), QWidget::DrawWindowBackground); }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

// Two equal results in turn: every paint rebuilds the cached layers, as a
// newly shown result does.
void BM_FullPaintFitted(benchmark::State& state) {
  Setup& s = Shared();
  bool odd = false;
  for (auto _ : state) {
    s.timeline.SetAnalysisResult(odd ? s.twin.get() : s.result.get());
    odd = !odd;
    s.Render();
  }
  s.timeline.SetAnalysisResult(s.result.get());
}
BENCHMARK(BM_FullPaintFitted)->Unit(benchmark::kMillisecond);

// The bodies below run over either result.
template <typename Picked>
void ZoomRepaint(benchmark::State& state, Picked& s) {
  s.timeline.ZoomToFit();
  s.timeline.SetZoom(static_cast<double>(state.range(0)));
  bool odd = false;
  for (auto _ : state) {
    s.timeline.SetZoom(state.range(0) * (odd ? 1.05 : 1.0));
    odd = !odd;
    s.Render();
  }
}

template <typename Picked>
void ScrollRepaint(benchmark::State& state, Picked& s) {
  s.timeline.ZoomToFit();
  s.timeline.SetZoom(16);
  int32_t offset = 1000;
  for (auto _ : state) {
    offset = offset == 1000 ? 1384 : 1000;  // a fifth of the width either way
    s.timeline.SetScrollOffsetPx(offset);
    s.Render();
  }
}

// Nothing static changed: blit plus threshold, header and events.
template <typename Picked>
void WarmPaint(benchmark::State& state, Picked& s) {
  s.timeline.ZoomToFit();
  s.Render();
  for (auto _ : state) s.Render();
}

void BM_ZoomRepaint(benchmark::State& state) { ZoomRepaint(state, Shared()); }
BENCHMARK(BM_ZoomRepaint)->Arg(4)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_ScrollRepaint(benchmark::State& state) { ScrollRepaint(state, Shared()); }
BENCHMARK(BM_ScrollRepaint)->Unit(benchmark::kMillisecond);

void BM_WarmPaint(benchmark::State& state) { WarmPaint(state, Shared()); }
BENCHMARK(BM_WarmPaint)->Unit(benchmark::kMillisecond);

void BM_ComputeColumns(benchmark::State& state) {
  Setup& s = Shared();
  s.timeline.ZoomToFit();
  TQZTimelineColumns columns;
  for (auto _ : state) {
    s.timeline.Model().ComputeColumns(columns);
    benchmark::DoNotOptimize(columns.Counted.data());
  }
}
BENCHMARK(BM_ComputeColumns)->Unit(benchmark::kMicrosecond);

// A busy day's result, shown fitted with an event selected, with its facts
// worked out beforehand as the window's reader works them out.
struct DaySetup {
  std::unique_ptr<TQZMotionAnalysisResult> result = crn::bench::BusyDayResult();
  std::shared_ptr<const TCRNResultFacts> facts = std::make_shared<const TCRNResultFacts>(WorkOutResultFacts(*result));
  TQZMotionTimeline timeline{nullptr};
  QImage target{1920, 224, QImage::Format_RGB32};

  DaySetup() {
    timeline.resize(1920, 224);
    Show();
    timeline.SelectEvent(result->Events()[1440].get());
    Render();
  }
  void Show() { timeline.SetAnalysisResult(result.get(), facts); }
  void Render() { timeline.render(&target, QPoint(), QRegion(), QWidget::DrawWindowBackground); }
};

DaySetup& Day() {
  static DaySetup setup;
  return setup;
}

// Handing the result to the timeline with its facts, and the fitted zoom.
void BM_DaySetResult(benchmark::State& state) {
  DaySetup& s = Day();
  for (auto _ : state) s.Show();
  s.timeline.SelectEvent(s.result->Events()[1440].get());
}
BENCHMARK(BM_DaySetResult)->Unit(benchmark::kMillisecond);

// What paging the event list costs the timeline: another event selected,
// then a paint.
void BM_DaySelectAndPaint(benchmark::State& state) {
  DaySetup& s = Day();
  s.timeline.ZoomToFit();
  size_t index = 0;
  for (auto _ : state) {
    index = (index + 97) % s.result->Events().size();
    s.timeline.SelectEvent(s.result->Events()[index].get());
    s.Render();
  }
}
BENCHMARK(BM_DaySelectAndPaint)->Unit(benchmark::kMillisecond);

void BM_DayWarmPaint(benchmark::State& state) { WarmPaint(state, Day()); }
BENCHMARK(BM_DayWarmPaint)->Unit(benchmark::kMillisecond);

void BM_DayZoomRepaint(benchmark::State& state) { ZoomRepaint(state, Day()); }
BENCHMARK(BM_DayZoomRepaint)->Arg(4)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_DayScrollRepaint(benchmark::State& state) { ScrollRepaint(state, Day()); }
BENCHMARK(BM_DayScrollRepaint)->Unit(benchmark::kMillisecond);

// A click on the lane: the hit test over the events and their intervals.
void BM_DayHitTest(benchmark::State& state) {
  DaySetup& s = Day();
  s.timeline.ZoomToFit();
  const TQZTimelineRect lane = s.timeline.SegmentLaneBounds();
  int32_t x = lane.Left;
  for (auto _ : state) {
    x = x + 37 < lane.Right ? x + 37 : lane.Left;
    TQZMotionTimelineSelection hit;
    benchmark::DoNotOptimize(s.timeline.HitTestSelection(x, (lane.Top + lane.Bottom) / 2, hit));
  }
}
BENCHMARK(BM_DayHitTest)->Unit(benchmark::kMillisecond);

// What the window's reader adds to a read: the facts of the whole result.
void BM_DayWorkOutFacts(benchmark::State& state) {
  DaySetup& s = Day();
  for (auto _ : state) benchmark::DoNotOptimize(WorkOutResultFacts(*s.result).Events.data());
}
BENCHMARK(BM_DayWorkOutFacts)->Unit(benchmark::kMillisecond);

}  // namespace
