#pragma once
// A log of how quickly the window answers, for the benchmarks that drive the
// real program: with CORVANEL_RESPONSE_LOG naming a file, each line there is
// "<CLOCK_MONOTONIC seconds> <what>": every paint of the video list that
// shows files ("list-painted FILES FIRST_ROW", written once it is drawn),
// every key it is sent ("list-key", as it arrives), and
// every time the main thread took more than 5 ms to take up an event posted to
// it every 10 ms ("stall MS"). Without the variable nothing is installed, so
// an idle window stays idle.
#include <memory>

class QApplication;

namespace crn {

class ResponseLog;

struct ResponseLogDeleter {
  void operator()(ResponseLog* ALog) const;
};
using ResponseLogHandle = std::unique_ptr<ResponseLog, ResponseLogDeleter>;

// Null when the variable is not set.
ResponseLogHandle StartResponseLog(QApplication& AApplication);

}  // namespace crn
