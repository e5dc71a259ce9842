#pragma once
// What the window benchmarks on large projects share: the projects they
// open (bench/ProjectFixtures.h) and the measure of how long a step holds
// the main thread.
#include <time.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "bench/ProjectFixtures.h"

namespace crn::bench {

namespace fs = std::filesystem;

// How long one step held the main thread at most, and how long it took.
// LongestCpuMs is the most processor time the main thread spent between two
// of its events: on a machine whose cores are all taken, a gap also holds
// the time the thread waited for a core, which its own work does not.
struct StepTimes {
  double LongestMs = 0;
  double TotalMs = 0;
  double LongestCpuMs = 0;
};

// The main thread's processor time so far, in milliseconds (call it there).
inline double MainThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The longest gap between ticks of a 1 ms timer on the main thread since it
// was made: how long the thread was kept from its events; and the most
// processor time the thread spent between two ticks.
class MainThreadGaps {
 public:
  MainThreadGaps() {
    FClock.start();
    FLastCpu = MainThreadCpuMs();
    FHeartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&FHeartbeat, &QTimer::timeout, [this] { Tick(); });
    FHeartbeat.start(1);
  }
  StepTimes Stop() {
    FHeartbeat.stop();
    Tick();
    return {static_cast<double>(FLongest), static_cast<double>(FLast), FLongestCpu};
  }

 private:
  void Tick() {
    const qint64 now = FClock.elapsed();
    const double cpu = MainThreadCpuMs();
    FLongest = std::max(FLongest, now - FLast);
    FLongestCpu = std::max(FLongestCpu, cpu - FLastCpu);
    FLast = now;
    FLastCpu = cpu;
  }

  QElapsedTimer FClock;
  QTimer FHeartbeat;
  qint64 FLast = 0, FLongest = 0;
  double FLastCpu = 0, FLongestCpu = 0;
};

// Runs the event loop until ADone or the timeout; whether ADone.
inline bool WaitFor(const std::function<bool()>& ADone, int AMilliseconds) {
  QElapsedTimer clock;
  clock.start();
  while (!ADone()) {
    if (clock.elapsed() > AMilliseconds) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

inline StepTimes MeasureStep(const std::function<void()>& AStep) {
  MainThreadGaps gaps;
  AStep();
  return gaps.Stop();
}

// The archive size CORVANEL_BENCH_PROJECT_GIB asks for (ADefaultGib unless set).
inline double BenchProjectGib(double ADefaultGib) {
  const char* text = std::getenv("CORVANEL_BENCH_PROJECT_GIB");
  return text && *text ? std::atof(text) : ADefaultGib;
}

}  // namespace crn::bench
