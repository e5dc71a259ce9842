/*
 * Appends timestamped lines to a file to show how promptly the user interface reacts. An
 * application-wide event filter records key presses and finished paints of a non-empty file list,
 * while a ticker thread posts small callbacks to the log object's own thread and has their delay
 * recorded. Without the environment variable or an openable file, the handle is empty and neither
 * filter nor thread exists.
 */
#include "app/ResponseLog.h"

#include <QApplication>
#include <QEvent>
#include <QMetaObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/Threading.h"
#include "review/CRNVideoFileListView.h"

namespace crn {

namespace {

double MonotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

class ResponseLog final : public QObject {
 public:
  ResponseLog(QApplication& AApplication, std::FILE* AFile) : FFile(AFile) {
    AApplication.installEventFilter(this);
    FTicker = std::thread([this] { Tick(); });
  }
  ~ResponseLog() override {
    {
      // The flag is set under the mutex so the ticker cannot miss the wake-up, and the thread is
      // joined before the file closes.
      std::lock_guard lock(FMutex);
      FStop = true;
    }
    FWake.notify_all();
    FTicker.join();
    std::fclose(FFile);
  }

 protected:
  bool eventFilter(QObject* AObject, QEvent* AEvent) override {
    const QEvent::Type type = AEvent->type();
    if (type != QEvent::Paint && type != QEvent::KeyPress) return false;
    auto* list = dynamic_cast<TCRNVideoFileListView*>(AObject);
    if (!list || list->FileCount() == 0) return false;
    if (type == QEvent::KeyPress) {
      Line("list-key");
      return false;
    }
    // Delivered here so that the line is written once the cards are drawn.
    const bool handled = static_cast<QObject*>(list)->event(AEvent);
    Line("list-painted %d %d", list->FileCount(), list->Geometry().RowAt(0));
    return handled;
  }

 private:
  template <typename... Args>
  void Line(const char* AFormat, Args... AArgs) {
    std::lock_guard lock(FWriteMutex);
    std::fprintf(FFile, "%.6f ", MonotonicSeconds());
    std::fprintf(FFile, AFormat, AArgs...);
    std::fputc('\n', FFile);
    std::fflush(FFile);
  }

  void Tick() {
    NameThisThread("response-log");
    std::unique_lock lock(FMutex);
    while (!FWake.wait_for(lock, std::chrono::milliseconds(10), [this] { return FStop; })) {
      // At most one callback is outstanding, so a 200 ms block yields a single stall line instead
      // of about twenty.
      if (FPending.exchange(true)) continue;  // the last one is still waiting
      const double posted = MonotonicSeconds();
      // Called from the ticker thread, this queues the callback for the thread that owns the log,
      // so its delay measures how long that event loop was busy.
      QMetaObject::invokeMethod(this, [this, posted] {
        FPending = false;
        const double waited = (MonotonicSeconds() - posted) * 1e3;
        if (waited > 5) Line("stall %.1f", waited);
      });
    }
  }

  std::FILE* FFile;
  std::mutex FWriteMutex;
  std::mutex FMutex;
  std::condition_variable FWake;
  bool FStop = false;
  std::atomic<bool> FPending{false};
  std::thread FTicker;
};

void ResponseLogDeleter::operator()(ResponseLog* ALog) const { delete ALog; }

ResponseLogHandle StartResponseLog(QApplication& AApplication) {
  const char* name = std::getenv("CORVANEL_RESPONSE_LOG");
  if (!name || !*name) return nullptr;
  std::FILE* file = std::fopen(name, "a");
  if (!file) return nullptr;
  return ResponseLogHandle(new ResponseLog(AApplication, file));
}

}  // namespace crn
