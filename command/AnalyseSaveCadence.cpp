/*
 * Decides when a changed project is due for saving, from the end and length of the last save. The
 * caller asks Due, takes CommandClockMs as the start, saves, then reports that start to Saved;
 * both times must come from that same clock.
 */
#include "command/AnalyseSaveCadence.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace crn {

namespace {

std::mutex gClockLock;
TCommandClock gClock;

}  // namespace

int64_t SaveIntervalMsOf(const char* AValue) {
  if (!AValue || !*AValue) return kDefaultSaveIntervalMs;
  char* end = nullptr;
  const double seconds = std::strtod(AValue, &end);
  // Trailing text such as "5s", NaN and anything beyond one day fall back to the default.
  if (end == AValue || *end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 86400.0)
    return kDefaultSaveIntervalMs;
  return static_cast<int64_t>(std::llround(seconds * 1000.0));
}

int64_t CommandClockMs() {
  {
    // The installed clock runs under this lock, so it must not call back into these functions.
    std::lock_guard<std::mutex> guard(gClockLock);
    if (gClock) return gClock();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TCommandClock SetCommandClockForTests(TCommandClock AClock) {
  std::lock_guard<std::mutex> guard(gClockLock);
  return std::exchange(gClock, std::move(AClock));
}

bool TSaveCadence::Due() const {
  // An interval of 0 asks for a save after every file, however long.
  if (!FSavedOnce || FIntervalMs == 0) return true;
  // With a 5000 ms interval, a save of 800 ms stretches the wait to 8000 ms, while one of 300 ms
  // leaves it at 5000.
  const int64_t interval = std::max(FIntervalMs, FLastSaveLengthMs * kSaveIntervalPerSaveTime);
  return CommandClockMs() - FLastSaveEndMs >= interval;
}

void TSaveCadence::Saved(int64_t AStartMs) {
  FLastSaveEndMs = CommandClockMs();
  FLastSaveLengthMs = std::max<int64_t>(0, FLastSaveEndMs - AStartMs);
  FSavedOnce = true;
}

}  // namespace crn
