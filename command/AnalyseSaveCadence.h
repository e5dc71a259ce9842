#pragma once
// When the analysis command saves its project. A save writes the index
// whole, so saving for every file that ends would make each file cost more
// the larger the project grows. The command saves at most once per interval
// (and the interval stretches while saves themselves are slow, so they keep
// to a small share of the run), plus at the end and at every stop. A run
// killed outright loses the files in progress and those that ended since the
// last save; the next run takes them again.
#include <cstdint>
#include <functional>

namespace crn {

// Milliseconds on a steady clock.
using TCommandClock = std::function<int64_t()>;

// The interval when none is given.
inline constexpr int64_t kDefaultSaveIntervalMs = 5000;
// A save may take this share of the run at most: the interval is at least
// this many times the last save's length.
inline constexpr int64_t kSaveIntervalPerSaveTime = 10;
// The environment variable that sets the interval, in seconds (0: save
// whenever a file ends, however long saves take: as small a loss as
// possible on a kill).
inline constexpr const char* kSaveIntervalVariable = "CORVANEL_SAVE_INTERVAL";

// The interval that AValue (the variable's text, or null) asks for: whole
// or decimal seconds, 0 or more; the default for a missing or unreadable one.
int64_t SaveIntervalMsOf(const char* AValue);

// The steady clock the command runs by; tests install their own.
int64_t CommandClockMs();
// Installs the clock CommandClockMs reads (an empty one restores the real
// clock); returns the one replaced.
TCommandClock SetCommandClockForTests(TCommandClock AClock);

class TSaveCadence {
 public:
  explicit TSaveCadence(int64_t AIntervalMs) : FIntervalMs(AIntervalMs < 0 ? 0 : AIntervalMs) {}

  // Whether a change waiting to be saved is due now.
  bool Due() const;
  // A save ran from AStartMs until now (landed or not).
  void Saved(int64_t AStartMs);
  int64_t IntervalMs() const { return FIntervalMs; }

 private:
  int64_t FIntervalMs;
  int64_t FLastSaveEndMs = 0;
  int64_t FLastSaveLengthMs = 0;
  bool FSavedOnce = false;
};

}  // namespace crn
