#pragma once
// The clock and timers of the custom controls, behind a seam so that tests
// drive click delays and preview pacing without sleeping.
#include <cstdint>
#include <functional>
#include <memory>

class TCRNControlTimer {
 public:
  virtual ~TCRNControlTimer() = default;
  // (Re)starts with the interval; fires repeatedly until stopped.
  virtual void Start(int32_t AIntervalMs) = 0;
  virtual void Stop() = 0;
  virtual bool IsActive() const = 0;
  virtual int32_t IntervalMs() const = 0;

  std::function<void()> OnTimer;
};

struct TCRNControlClock {
  // Milliseconds since an arbitrary start, never going back.
  std::function<uint64_t()> NowMs;
  // A stopped timer, owned by the caller, firing on the calling thread.
  std::function<std::unique_ptr<TCRNControlTimer>()> MakeTimer;
  // The system's double-click time in milliseconds.
  std::function<int32_t()> DoubleClickIntervalMs;

  // The steady clock, QTimer on the owner's event loop and the platform's
  // double-click interval.
  static TCRNControlClock System();
};
