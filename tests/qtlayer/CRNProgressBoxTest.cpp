// The progress box: a task's failure reaches the caller on the caller's own
// thread, a Cancel counts only when it came before the task returned, and a
// Return typed at the box leaves the task running.
#include <gtest/gtest.h>

#include <QApplication>
#include <QProgressDialog>
#include <QPushButton>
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

QPushButton* CancelButton(QProgressDialog& ABox) { return ABox.findChild<QPushButton*>(); }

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

// The task here never looks at the stop. A Cancel (click or Escape) before
// it returned counts; one that comes after it returned, while the box has
// not yet taken in the end, counts for nothing and the task's outcome
// stands.
// ctest-labels: threaded
TEST(ProgressBox, ACancelCountsOnlyWhenItCameBeforeTheTaskReturned) {
  struct Case {
    const char* Name;
    bool AfterTheTaskReturned;
    bool ByEscape;
  };
  const Case cases[] = {
      {"click before the end", false, false},
      {"Escape before the end", false, true},
      {"click after the end", true, false},
      {"Escape after the end", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TaskProgress progress;
    Latch latch;
    bool endedUnseen = false;
    OnceTheBoxShows press([&](QProgressDialog& box) {
      if (c.AfterTheTaskReturned) {
        latch.Release();
        // The task returns on its worker; this thread stays away from the
        // box's loop meanwhile, so the box cannot have taken in the end.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!progress.Ended() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
        endedUnseen = progress.Ended() && box.isVisible();
      }
      if (c.ByEscape)
        QTest::keyClick(&box, Qt::Key_Escape);
      else
        QTest::mouseClick(CancelButton(box), Qt::LeftButton);
      latch.Release();
    });
    const bool finished = RunWithProgressBox(nullptr, kTexts, progress, [&] { latch.Wait(); });
    EXPECT_TRUE(press.Ran());
    EXPECT_EQ(finished, c.AfterTheTaskReturned);
    EXPECT_EQ(progress.StopRequested(), !c.AfterTheTaskReturned);
    if (c.AfterTheTaskReturned) {
      EXPECT_TRUE(endedUnseen);
    }
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  }
}

// Return and Enter, at the box and at its Cancel button, leave the task
// running: the box has no default button. Escape still cancels.
// ctest-labels: threaded
TEST(ProgressBox, ReturnLeavesTheTaskRunningAndEscapeCancels) {
  TaskProgress progress;
  bool runningAfterReturn = false;
  OnceTheBoxShows press([&](QProgressDialog& box) {
    EXPECT_FALSE(CancelButton(box)->isDefault());
    for (QWidget* target : {static_cast<QWidget*>(&box), static_cast<QWidget*>(CancelButton(box))})
      for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(target, key);
    runningAfterReturn = !progress.StopRequested() && box.isVisible();
    QTest::keyClick(&box, Qt::Key_Escape);
  });
  const bool finished = RunWithProgressBox(nullptr, kTexts, progress, [&] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!progress.StopRequested() && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    progress.ThrowIfStopped();
  });
  EXPECT_TRUE(press.Ran());
  EXPECT_TRUE(runningAfterReturn);
  EXPECT_FALSE(finished);
}

// A task that does not heed the stop (a wait for a write) runs on after a
// Cancel or Escape: the box stays up, blocking the window, and says it is
// cancelling until the task has returned.
// ctest-labels: threaded
TEST(ProgressBox, ACancelledBoxStaysUpUntilTheTaskReturns) {
  for (const bool byEscape : {false, true}) {
    SCOPED_TRACE(byEscape ? "Escape" : "Cancel");
    TaskProgress progress;
    Latch latch;
    QTimer later;
    int ticks = 0;
    bool shownWhileRunning = false;
    QString label;
    OnceTheBoxShows press([&](QProgressDialog& box) {
      if (byEscape)
        QTest::keyClick(&box, Qt::Key_Escape);
      else
        QTest::mouseClick(CancelButton(box), Qt::LeftButton);
      // Some rounds of the box's loop later, the task still running.
      QObject::connect(&later, &QTimer::timeout, [&] {
        if (++ticks < 20) return;
        later.stop();
        shownWhileRunning = !progress.Ended() && box.isVisible() && QApplication::activeModalWidget() == &box;
        label = box.labelText();
        latch.Release();
      });
      later.start(5);
    });
    EXPECT_FALSE(RunWithProgressBox(nullptr, kTexts, progress, [&] { latch.Wait(); }));
    EXPECT_TRUE(press.Ran());
    EXPECT_TRUE(shownWhileRunning);
    EXPECT_EQ(label, "Cancelling...");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  }
}

}  // namespace
}  // namespace crn::test
