#pragma once
// A clock and timers that move only when the test says so: Advance fires
// every timer that falls due, in time order, so click delays and preview
// pacing are tested without sleeping.
#include <QApplication>
#include <QMouseEvent>
#include <QWidget>
#include <algorithm>
#include <memory>
#include <vector>

#include "qtlayer/CRNControlTimer.h"

namespace crn::test {

class TManualClock {
 public:
  class Timer final : public TCRNControlTimer {
   public:
    explicit Timer(TManualClock& AClock) : FClock(AClock) {}
    ~Timer() override { std::erase(FClock.FTimers, this); }
    void Start(int32_t AIntervalMs) override {
      FInterval = AIntervalMs;
      FDue = FClock.Now + static_cast<uint64_t>(std::max(1, AIntervalMs));
      FActive = true;
    }
    void Stop() override { FActive = false; }
    bool IsActive() const override { return FActive; }
    int32_t IntervalMs() const override { return FInterval; }

   private:
    friend class TManualClock;
    TManualClock& FClock;
    bool FActive = false;
    int32_t FInterval = 0;
    uint64_t FDue = 0;
  };

  uint64_t Now = 1000000;
  int32_t DoubleClickMs = 400;

  TCRNControlClock Clock() {
    TCRNControlClock clock;
    clock.NowMs = [this] { return Now; };
    clock.MakeTimer = [this]() -> std::unique_ptr<TCRNControlTimer> {
      auto timer = std::make_unique<Timer>(*this);
      FTimers.push_back(timer.get());
      return timer;
    };
    clock.DoubleClickIntervalMs = [this] { return DoubleClickMs; };
    return clock;
  }

  // Moves the clock on, firing each timer as it falls due.
  void Advance(uint64_t AMs) {
    const uint64_t end = Now + AMs;
    for (;;) {
      Timer* next = nullptr;
      for (Timer* t : FTimers)
        if (t->FActive && t->FDue <= end && (!next || t->FDue < next->FDue)) next = t;
      if (!next) break;
      Now = std::max(Now, next->FDue);
      next->FDue += static_cast<uint64_t>(std::max(1, next->FInterval));
      if (next->OnTimer) next->OnTimer();
    }
    Now = end;
  }

 private:
  std::vector<Timer*> FTimers;
};

// Delivers one mouse event the way Qt's event loop does (a double click
// arrives in place of the second press).
inline bool SendMouse(QWidget* AWidget, QEvent::Type AType, Qt::MouseButton AButton, QPoint APos,
                      Qt::KeyboardModifiers AModifiers = Qt::NoModifier) {
  const Qt::MouseButtons held = AType == QEvent::MouseButtonRelease || AType == QEvent::MouseMove
                                    ? Qt::MouseButtons(AType == QEvent::MouseMove ? AButton : Qt::NoButton)
                                    : Qt::MouseButtons(AButton);
  QMouseEvent event(AType, QPointF(APos), AWidget->mapToGlobal(QPointF(APos)),
                    AType == QEvent::MouseMove ? Qt::NoButton : AButton, held, AModifiers);
  QApplication::sendEvent(AWidget, &event);
  return event.isAccepted();
}

}  // namespace crn::test
