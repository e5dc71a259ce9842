#include "qtlayer/CRNProgressBox.h"

#include <QDialog>
#include <QEventLoop>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <exception>
#include <optional>
#include <thread>

#include "qtlayer/CRNBlockedCloseWatch.h"

namespace crn {

namespace {

// How often the box takes the task's progress.
constexpr int kProgressPollMs = 100;

}  // namespace

bool RunWithProgressBox(QWidget* AParent, const TCRNProgressBoxTexts& ATexts, TaskProgress& AProgress,
                        const std::function<void()>& ATask, int AQuietMs) {
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  bool stopped = false;
  QEventLoop loop;
  std::thread worker([&] {
    try {
      ATask();
    } catch (...) {
      failure = std::current_exception();
    }
    // A stop asked for from here on comes after the work and changes nothing.
    stopped = AProgress.End();
    done.store(true);
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  QTimer quiet;
  quiet.setSingleShot(true);
  QObject::connect(&quiet, &QTimer::timeout, &loop, &QEventLoop::quit);
  quiet.start(AQuietMs);
  if (!done.load()) loop.exec(QEventLoop::ExcludeUserInputEvents);
  if (!done.load()) {
    QProgressDialog box(ATexts.Text, QString(), 0, 0, AParent);
    // Cancel is no default button: a Return typed once too often in the
    // dialog before would otherwise throw the work away. Escape and a click
    // still cancel.
    auto* cancelButton = new QPushButton("Cancel", &box);
    cancelButton->setAutoDefault(false);
    box.setCancelButton(cancelButton);
    box.setObjectName(ATexts.ObjectName);
    box.setWindowTitle(ATexts.Title);
    box.setWindowModality(Qt::ApplicationModal);
    box.setMinimumDuration(0);
    box.setAutoReset(false);
    box.setAutoClose(false);
    // The bar is set directly: QProgressDialog::setValue on a modal box
    // processes events itself, inside this loop's own timer.
    auto* bar = new QProgressBar(&box);
    bar->setRange(0, 0);
    box.setBar(bar);
    bool cancelling = false;
    const auto showCancelling = [&] {
      if (cancelling) return;
      cancelling = true;
      box.setLabelText("Cancelling...");
    };
    // Cancel, Escape and closing the box all ask the task to stop; the
    // worker ends at its next step and is joined below. The dialog hides
    // itself as they do: it shows again, saying so, until the task has
    // returned (one that waits for a write may run on for a while), so the
    // window stays blocked and nobody takes the work for done.
    const auto cancel = [&] {
      AProgress.RequestStop();
      if (!AProgress.StopRequested()) return;  // the task had returned
      showCancelling();
      QMetaObject::invokeMethod(
          &box,
          [&] {
            if (!done.load()) box.show();
          },
          Qt::QueuedConnection);
    };
    QObject::connect(&box, &QProgressDialog::canceled, &loop, cancel);
    QObject::connect(&box, &QDialog::rejected, &loop, cancel);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      const int32_t permille = AProgress.Permille();
      if (permille >= 0) {
        if (bar->maximum() != 1000) bar->setRange(0, 1000);
        bar->setValue(permille);
      }
      if (AProgress.StopRequested()) showCancelling();
    });
    poll.start(kProgressPollMs);
    // The box blocks its window, and Qt would drop the window manager's close
    // of it: the window gets it as any other close, and decides. A dialog is
    // left alone, since it would go while its own code still runs below the
    // box; the box's Cancel serves there.
    std::optional<TCRNBlockedCloseWatch> closeWatch;
    QWidget* window = AParent ? AParent->window() : nullptr;
    if (window && !qobject_cast<QDialog*>(window)) closeWatch.emplace(*window, [window] { window->close(); });
    box.show();
    // A loop refuses to run once the application is quitting: the worker is
    // then waited for without one.
    while (!done.load() && loop.exec() >= 0) {
    }
    box.hide();
  }
  worker.join();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const ETaskCancelled&) {
      return false;
    }
  }
  return !stopped;
}

}  // namespace crn
