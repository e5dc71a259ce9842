// The event list of a busy day's result (2,880 recognised events) in the
// main window at 1366 x 768 with the Events page in view, offscreen:
// listing the result again (what the hand-over of a read result does, and
// every change of the filters) and the first paints after it, repeated.
// Each repetition's longest main-thread step and the main thread's
// processor time in it are set beside the job's own limit measured in the
// same run: one pass of the list's filter over every event, which deciding
// the rows cannot do without.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QTabWidget>
#include <QElapsedTimer>
#include <algorithm>
#include <memory>
#include <vector>

#include "bench/LongMotionResult.h"
#include "bench/window/LargeProject.h"
#include "bench/window/MinMedianMax.h"
#include "motion/CRNMotionEventFilter.h"
#include "motion/CRNResultFacts.h"
#include "ui/CRNPreviewRules.h"
#include "project/CRNAppSettings.h"
#include "qtlayer/CRNQtDispatcher.h"
#include "qtlayer/CRNTestPrompts.h"
#include "ui/MainUnit.h"

namespace {

using crn::bench::Figures;
using crn::bench::StepTimes;
using crn::bench::WaitFor;

void Settle(int AMilliseconds) { WaitFor([] { return false; }, AMilliseconds); }

void BM_EventListOfADay(benchmark::State& state) {
  crn::TCRNQtDispatcher dispatcher;
  TCRNAppSettings settings;
  crn::TCRNTestPrompts prompts;
  crn::TCRNPromptsScope scope(prompts);
  auto form = std::make_unique<crn::TMainForm>(dispatcher, &settings);
  form->resize(1366, 768);
  form->show();
  // The Events page in view, as after an open: the list lays its rows out.
  if (auto* pages = form->findChild<QTabWidget*>("PageResults")) pages->setCurrentIndex(1);
  Settle(300);
  std::unique_ptr<TQZMotionAnalysisResult> made = crn::bench::BusyDayResult();
  auto facts = std::make_shared<const TCRNResultFacts>(WorkOutResultFacts(*made));
  form->Displayed().ShowAnalysisResult(std::move(made), false, facts);
  Settle(500);
  const TQZMotionAnalysisResult* result = form->Displayed().Result();
  if (!result) {
    state.SkipWithError("no result shown");
    return;
  }
  Figures longest, cpu, limit, ratio;
  for (auto _ : state) {
    for (int repeat = 0; repeat < 10; ++repeat) {
      // The job's own limit: the filter over every event.
      QElapsedTimer clock;
      clock.start();
      size_t passing = 0;
      const crn::TCRNPreviewFilter filter = form->ReviewPanel().PreviewFilter();
      for (size_t i = 0; i < result->Events().size(); ++i)
        passing += crn::EventPassesPreviewFilter(*result, *facts, i, filter) ? 1 : 0;
      const double limitMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
      benchmark::DoNotOptimize(passing);

      crn::bench::MainThreadGaps gaps;
      form->ReviewPanel().ForgetResult();
      form->ReviewPanel().RefreshEventList();
      Settle(200);  // the paints the new rows bring
      const StepTimes step = gaps.Stop();
      longest.Add(step.LongestMs);
      cpu.Add(step.LongestCpuMs);
      limit.Add(limitMs);
      ratio.Add(step.LongestCpuMs / std::max(limitMs, 0.001));
    }
  }
  longest.Report(state, "ListLongestGapMs");
  cpu.Report(state, "ListLongestCpuMs");
  limit.Report(state, "FilterPassMs");
  ratio.Report(state, "CpuToFilterPass");
  state.counters["Events"] = static_cast<double>(result->Events().size());
  form.reset();
  dispatcher.Close();
}
BENCHMARK(BM_EventListOfADay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
