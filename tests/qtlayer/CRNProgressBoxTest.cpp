// The progress box: a task's failure reaches the caller on the caller's own
// thread.
#include <gtest/gtest.h>

#include <QApplication>
#include <QProgressDialog>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "qtlayer/CRNProgressBox.h"

namespace crn::test {
namespace {

// Holds a task until released; the bound only catches a hang.
class Latch {
 public:
  void Release() { FReleased = true; }
  void Wait() const {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!FReleased && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  std::atomic<bool> FReleased{false};
};

const TCRNProgressBoxTexts kTexts{"Working", "Working on it...", "TestProgress"};

// Runs AStep once, on the main thread inside the box's loop, as soon as the
// box shows.
class OnceTheBoxShows {
 public:
  explicit OnceTheBoxShows(std::function<void(QProgressDialog&)> AStep) : FStep(std::move(AStep)) {
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible() || box->objectName() != "TestProgress") return;
      FTimer.stop();
      FRan = true;
      FStep(*box);
    });
    FTimer.start(5);
  }
  bool Ran() const { return FRan; }

 private:
  std::function<void(QProgressDialog&)> FStep;
  QTimer FTimer;
  bool FRan = false;
};

// Before the box shows and behind it, a task that throws hands its failure
// to the caller; the window behind it goes on. A task that ends in
// ETaskCancelled was stopped, which is no failure.
// ctest-labels: threaded
TEST(ProgressBox, ATaskFailureIsThrownToTheCaller) {
  QWidget window;
  window.show();
  for (const bool behindTheBox : {false, true}) {
    SCOPED_TRACE(behindTheBox ? "behind the box" : "before the box shows");
    TaskProgress progress;
    Latch latch;
    std::optional<OnceTheBoxShows> release;
    if (behindTheBox)
      release.emplace([&](QProgressDialog&) { latch.Release(); });
    else
      latch.Release();
    try {
      RunWithProgressBox(&window, kTexts, progress, [&] {
        latch.Wait();
        throw std::runtime_error("No space left on device");
      });
      ADD_FAILURE() << "the failure did not come through";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "No space left on device");
    }
    if (release) {
      EXPECT_TRUE(release->Ran());
    }
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(window.isVisible());
  }
  TaskProgress progress;
  EXPECT_FALSE(RunWithProgressBox(&window, kTexts, progress, [] { throw ETaskCancelled(); }));
}

}  // namespace
}  // namespace crn::test
