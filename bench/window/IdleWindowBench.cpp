// The CPU an idle window costs: a project with one real clip open, its source
// previewed, played for half a second and paused (the player's worker
// holding the paused request), nothing touched. The process's CPU time over a stretch of the window's own
// event loop, as a share of one core ("CorePercent"). CORVANEL_IDLE_SECONDS
// sets the stretch (30 s unless given).
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "playback/CRNEventPreviewPlayer.h"
#include "project/CRNAppSettings.h"
#include "qtlayer/CRNQtDispatcher.h"
#include "ui/MainUnit.h"

namespace {

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the window's own event loop until ADone (looked at every 50 ms) or
// the time is up; the loop sleeps while nothing happens.
template <typename Done>
bool RunEventsUntil(Done ADone, int AMilliseconds) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (ADone()) loop.quit();
  });
  poll.start(50);
  QTimer::singleShot(AMilliseconds, &loop, &QEventLoop::quit);
  loop.exec();
  return ADone();
}

// Runs the window's event loop for AMilliseconds without anything else.
void RunEventsFor(int AMilliseconds) {
  QEventLoop loop;
  QTimer::singleShot(AMilliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

void BM_IdleWindowWithPausedSource(benchmark::State& state) {
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
  if (qEnvironmentVariableIsEmpty("SDL_AUDIODRIVER")) qputenv("SDL_AUDIODRIVER", "dummy");
  const std::string clip = (home.path() + "/camera.mp4").toStdString();
  const std::string make =
      "ffmpeg -nostdin -y -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=25:duration=20 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 -c:v libx264 -preset ultrafast -g 50 "
      "-pix_fmt yuv420p -c:a aac '" + clip + "'";
  if (std::system(make.c_str()) != 0) {
    state.SkipWithError("could not make the clip with ffmpeg");
    return;
  }
  const char* seconds = std::getenv("CORVANEL_IDLE_SECONDS");
  const int idleMs = (seconds && std::atoi(seconds) > 0 ? std::atoi(seconds) : 30) * 1000;

  crn::TCRNQtDispatcher dispatcher;
  TCRNAppSettings settings;
  auto form = std::make_unique<crn::TMainForm>(dispatcher, &settings);
  form->show();
  form->ProjectCommands().CreateNewProject("Idle", false);
  if (!form->ProjectCommands().AddVideoFileToProject(QString::fromStdString(clip))) {
    state.SkipWithError("the clip was not added");
    return;
  }
  form->TimelinePreview().PreviewSourceVideo();
  TCRNEventPreviewPlayer* player = form->Playback().Player();
  if (!player || !RunEventsUntil([&] { return player->State() == epsPaused; }, 60000)) {
    state.SkipWithError("the source preview did not settle");
    return;
  }
  // Played for a moment and paused, as a user leaves it.
  player->Play();
  if (!RunEventsUntil([&] { return player->State() == epsPlaying; }, 60000)) {
    state.SkipWithError("the source did not play");
    return;
  }
  RunEventsFor(500);
  player->Pause();
  // The list's workers (thumbnail, fingerprint) finish first.
  RunEventsFor(3000);

  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    QElapsedTimer timer;
    const double before = ProcessCpuSeconds();
    timer.start();
    RunEventsFor(idleMs);
    cpu += ProcessCpuSeconds() - before;
    wall += timer.nsecsElapsed() / 1e9;
  }
  state.counters["CorePercent"] = wall > 0 ? 100.0 * cpu / wall : 0;
  state.counters["IdleSeconds"] = wall;
  form.reset();
}
BENCHMARK(BM_IdleWindowWithPausedSource)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
