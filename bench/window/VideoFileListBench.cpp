// The video list at work: painting a full window of cards with thumbnails
// and result strips (first with every strip still to render, then from the
// rendered strips), scrolling a project of 1,000 files one wheel step at a
// time, and condensing a three-hour result into the strip's 512 buckets on
// the worker. Painting goes offscreen onto a QImage.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWheelEvent>

#include <memory>

#include "motion/QZMotionEvents.h"
#include "platform/Dispatcher.h"
#include "project/CRNProjectModel.h"
#include "review/CRNVideoFileListView.h"
#include "review/CRNVideoListWorkers.h"

namespace {

// Three hours at 5 analysed frames per second, motion in every seventh
// 50-second stretch, an event every 70 seconds.
std::unique_ptr<TQZMotionAnalysisResult> LongResult() {
  auto r = std::make_unique<TQZMotionAnalysisResult>();
  r->DurationMs = 3 * 3600 * 1000;
  const int64_t samples = 3 * 3600 * 5;
  r->Samples().reserve(samples);
  for (int64_t i = 0; i < samples; ++i) {
    const bool moving = (i / 250) % 7 == 0;
    r->AddSample({i * 200, i, moving, moving ? 35.0 + i % 13 : 0.5, moving ? 2.5 + (i % 17) * 0.25 : 0.0});
  }
  for (int64_t start = 0; start < r->DurationMs; start += 70000) {
    auto e = std::make_unique<TQZMotionEvent>();
    e->StartTimeMs = start;
    e->EndTimeMs = start + 10000;
    e->MotionScore = 47.25;
    e->AreaPercent = 6.5;
    if (start % 210000 == 0) {
      TQZAIFrameDetections* frame = e->AddAIFrame(start + 1000, 1920, 1080);
      TQZDetectedObject moving;
      moving.IsMovingTrack = true;
      frame->Detections().push_back(moving);
      e->AIMovingObjectCount = 1;
    }
    r->Events().push_back(std::move(e));
  }
  return r;
}

// A project of `count` files whose thumbnails and results are all cached, so
// the numbers are those of painting alone.
struct ListFixture {
  explicit ListFixture(int count, int width, int height) {
    project = TCRNProject::CreateNew("Bench");
    const std::shared_ptr<TQZMotionAnalysisResult> shared = LongResult();
    const std::vector<double> peaks = BuildPeakBuckets(*shared);
    QImage thumbnail(176, 99, QImage::Format_BGR888);
    thumbnail.fill(QColor(90, 120, 150));
    for (int i = 0; i < count; ++i) {
      TCRNProjectFile* file = project->AddOrUpdateFile("/videos/camera-" + std::to_string(i) + ".mp4");
      file->FileId = "ID" + std::to_string(i);
      file->DisplayName = "camera-" + std::to_string(i) + ".mp4";
      file->DurationMs = 10800000;
      file->Width = 1920;
      file->Height = 1080;
      file->FrameRate = 25;
      file->SourceAvailable = true;
      file->CameraCheckStatus = ccsCompatible;
      file->Status = i % 3 == 0 ? pfsMdRunning : pfsAiDone;
      file->ScanProgress = i % 3 == 0 ? 40 : 100;
      file->MotionEventCount = 154;
      file->ResultJsonFileName = "Results/" + file->FileId + ".motion.json";
    }
    view = std::make_unique<TCRNVideoFileListView>(nullptr, dispatcher);
    view->SetProject(project.get());
    view->resize(width, height);
    for (const auto& file : project->Files()) {
      view->Workers().PutThumbnail(file->FileId, thumbnail);
      auto entry = std::make_unique<TCRNVideoFileResultCache>();
      entry->JsonFileName = project->ResolveProjectFileName(file->ResultJsonFileName).string();
      // Every entry shows the same events; each owns its own copy.
      entry->AnalysisResult = std::make_unique<TQZMotionAnalysisResult>();
      entry->AnalysisResult->DurationMs = shared->DurationMs;
      for (const auto& e : shared->Events()) {
        auto copy = std::make_unique<TQZMotionEvent>();
        copy->AssignFrom(e.get());
        entry->AnalysisResult->Events().push_back(std::move(copy));
      }
      entry->Peaks = peaks;
      view->Workers().PutResultEntry(file->FileId, std::move(entry));
    }
    view->RefreshData();
    canvas = QImage(width, height, QImage::Format_RGB32);
  }
  ~ListFixture() { view.reset(); }

  void Paint() {
    QPainter painter(&canvas);
    view->PaintTo(painter, QRect(0, 0, canvas.width(), canvas.height()));
  }

  crn::RunLoopDispatcher dispatcher;
  std::unique_ptr<TCRNProject> project;
  std::unique_ptr<TCRNVideoFileListView> view;
  QImage canvas;
};

void BM_PaintFullWindowRenderingStrips(benchmark::State& state) {
  ListFixture f(1000, 1280, 1000);
  for (auto _ : state) {
    f.view->Workers().DropTimelineDibs();
    f.Paint();
  }
}
BENCHMARK(BM_PaintFullWindowRenderingStrips)->Unit(benchmark::kMillisecond);

void BM_PaintFullWindowFromRenderedStrips(benchmark::State& state) {
  ListFixture f(1000, 1280, 1000);
  f.Paint();
  for (auto _ : state) f.Paint();
}
BENCHMARK(BM_PaintFullWindowFromRenderedStrips)->Unit(benchmark::kMillisecond);

// One wheel notch and the repaint it causes, down through 1,000 files and
// back up; strips coming into view are rendered once on the way down.
void BM_ScrollThousandFilesByWheel(benchmark::State& state) {
  ListFixture f(1000, 1280, 1000);
  int delta = -120;
  for (auto _ : state) {
    const TCRNVideoFileListGeometry& g = f.view->Geometry();
    if (g.ScrollOffset() >= g.MaxScroll()) delta = 120;
    if (g.ScrollOffset() <= 0) delta = -120;
    const QPointF at(200, 200);
    QWheelEvent wheel(at, at, QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(f.view.get(), &wheel);
    f.Paint();
  }
  state.counters["rows"] = static_cast<double>(f.project->Files().size());
}
BENCHMARK(BM_ScrollThousandFilesByWheel)->Unit(benchmark::kMillisecond);

void BM_CondenseThreeHourResult(benchmark::State& state) {
  const auto result = LongResult();
  for (auto _ : state) benchmark::DoNotOptimize(BuildPeakBuckets(*result));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(result->Samples().size()));
}
BENCHMARK(BM_CondenseThreeHourResult)->Unit(benchmark::kMillisecond);

}  // namespace
