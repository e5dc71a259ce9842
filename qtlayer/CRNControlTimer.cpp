/*
 * Supplies the working clock behind the custom controls: System() fills a TCRNControlClock with
 * three callables, and each timer obtained through MakeTimer wraps a QTimer whose timeout is
 * passed on to OnTimer.
 */
#include "qtlayer/CRNControlTimer.h"

#include <QApplication>
#include <QTimer>
#include <chrono>

namespace {

class TQtControlTimer final : public TCRNControlTimer {
 public:
  TQtControlTimer() {
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      // OnTimer is looked up at each timeout, so it may be set or replaced after Start; while
      // empty, a timeout does nothing.
      if (OnTimer) OnTimer();
    });
  }
  void Start(int32_t AIntervalMs) override { FTimer.start(AIntervalMs); }
  void Stop() override { FTimer.stop(); }
  bool IsActive() const override { return FTimer.isActive(); }
  int32_t IntervalMs() const override { return FTimer.interval(); }

 private:
  QTimer FTimer;
};

}  // namespace

TCRNControlClock TCRNControlClock::System() {
  TCRNControlClock clock;
  clock.NowMs = [] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  clock.MakeTimer = []() -> std::unique_ptr<TCRNControlTimer> {
    return std::make_unique<TQtControlTimer>();
  };
  clock.DoubleClickIntervalMs = [] { return QApplication::doubleClickInterval(); };
  return clock;
}
