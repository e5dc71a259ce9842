#pragma once
// A long task run on a worker while the window waits for it and keeps
// answering: a nested event loop runs, first for a quiet moment without a
// box (user input waits meanwhile, so a quick task shows no flicker), then
// with a modal box that shows the task's progress and whose Cancel (or
// Escape, or closing the box) asks the task to stop.
#include <QString>
#include <functional>

#include "platform/Threading.h"

class QWidget;

namespace crn {

struct TCRNProgressBoxTexts {
  QString Title;
  QString Text;
  QString ObjectName;  // of the box, so tests and benchmarks find it
};

// How long a task may run before its box shows.
inline constexpr int kProgressBoxQuietMs = 300;

// Runs ATask on a worker thread; it reports through AProgress and heeds its
// stop request, which the box's Cancel sets (and anyone else may). The
// worker is joined before this returns. False when the task was stopped: it
// threw ETaskCancelled, or a stop was asked for before it returned (a stop
// that comes after counts for nothing: the task's outcome stands). Any
// other exception of the task is thrown again here, on the calling thread.
// While the box shows, a close of the window it belongs to is passed on to
// that window (see TCRNBlockedCloseWatch).
bool RunWithProgressBox(QWidget* AParent, const TCRNProgressBoxTexts& ATexts, TaskProgress& AProgress,
                        const std::function<void()>& ATask, int AQuietMs = kProgressBoxQuietMs);

}  // namespace crn
