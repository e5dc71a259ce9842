#include "app/WindowRun.h"

#include "app/ResponseLog.h"

#include <QSocketNotifier>
#include <QWindow>
#include <chrono>
#include <thread>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "project/CRNAppSettings.h"
#include "project/CRNProjectLocks.h"
#include "resources/CRNStyles.h"
#include "qtlayer/CRNApplication.h"
#include "qtlayer/CRNControlUtils.h"
#include "qtlayer/CRNPrompts.h"
#include "qtlayer/CRNQtDispatcher.h"
#include "ui/MainUnit.h"

namespace crn {
namespace {

// SIGTERM and SIGINT reach the event loop through a socket pair: the
// handler only writes a byte, the loop does the closing.
int gSignalSockets[2] = {-1, -1};

void OnTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(gSignalSockets[0], &byte, 1);
}

class TerminationSignals {
 public:
  explicit TerminationSignals(QWidget& AWindow) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalSockets) != 0) return;
    FNotifier = std::make_unique<QSocketNotifier>(gSignalSockets[1], QSocketNotifier::Read);
    QObject::connect(FNotifier.get(), &QSocketNotifier::activated, &AWindow, [&AWindow] {
      char byte;
      [[maybe_unused]] const ssize_t got = ::read(gSignalSockets[1], &byte, 1);
      AWindow.close();  // the close query applies: a running job is stopped first
    });
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &FOldTerm);
    ::sigaction(SIGINT, &action, &FOldInt);
    FInstalled = true;
  }
  ~TerminationSignals() {
    if (!FInstalled) return;
    ::sigaction(SIGTERM, &FOldTerm, nullptr);
    ::sigaction(SIGINT, &FOldInt, nullptr);
    FNotifier.reset();
    ::close(gSignalSockets[0]);
    ::close(gSignalSockets[1]);
    gSignalSockets[0] = gSignalSockets[1] = -1;
  }

 private:
  std::unique_ptr<QSocketNotifier> FNotifier;
  struct sigaction FOldTerm {}, FOldInt {};
  bool FInstalled = false;
};

bool HasEnv(const char* AName) {
  const char* value = std::getenv(AName);
  return value && *value;
}

void UseDisplayPlatform(const char* AMissingDisplayText) {
  const std::string platform = ChooseWindowPlatform(false);
  if (platform.empty()) throw std::runtime_error(AMissingDisplayText);
  qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(platform));
}

void SetUpApplication(TCRNApplication& AApplication) {
  AApplication.setApplicationName("Corvanel");
  AApplication.setQuitOnLastWindowClosed(true);
  ApplyApplicationStyle(kDarkStyleName);
}

}  // namespace

std::string ChooseWindowPlatform(bool AAllowOffscreen) {
  if (HasEnv("DISPLAY")) return "xcb";
  return AAllowOffscreen ? "offscreen" : std::string();
}

int RunMainWindow(int& argc, char** argv) {
  UseDisplayPlatform("The main window needs an X11 display (DISPLAY is not set).");
  TCRNApplication application(argc, argv);
  SetUpApplication(application);
  // Sessions that were killed or crashed left their extracted projects in
  // the private temporary folder; running ones keep theirs locked.
  crn::RemoveAbandonedWorkspaces();
  TCRNQtDispatcher dispatcher;
  int code = 0;
  {
    const ResponseLogHandle responseLog = StartResponseLog(application);
    TMainForm window(dispatcher, AppSettings);
    TerminationSignals termination(window);
    window.show();
    code = application.exec();
    // Work still queued for the window is dropped; workers waiting on the
    // main thread are released before the window and its jobs go.
    dispatcher.Close();
  }
  return code;
}

bool RunWithMainWindowShown(int& argc, char** argv, const std::function<bool(int32_t& AExitCode)>& AMode,
                            int32_t& AExitCode) {
  UseDisplayPlatform(
      "The native video soak with window needs an X11 display (DISPLAY is not set); "
      "--ai-native-video-soak runs it without a window.");
  TCRNApplication application(argc, argv);
  SetUpApplication(application);
  TCRNQtDispatcher dispatcher;
  bool ran = false;
  {
    TMainForm window(dispatcher, AppSettings);
    window.show();
    WaitUntilOnScreen(window);
    ran = AMode(AExitCode);
    dispatcher.Close();
    // The window goes now, while the settings it saves on its way out still
    // exist; the modules are cleaned up only after the entry returns.
  }
  return ran;
}

bool RunWithApplication(int& argc, char** argv, const char* AMissingDisplayText,
                        const std::function<bool(int32_t& AExitCode)>& AMode, int32_t& AExitCode) {
  UseDisplayPlatform(AMissingDisplayText);
  TCRNApplication application(argc, argv);
  SetUpApplication(application);
  return AMode(AExitCode);
}

void ShowEntryError(const std::string& AText) {
  std::fprintf(stderr, "Corvanel: %s\n", AText.c_str());
  if (QApplication::instance())
    Prompts().ShowMessage(nullptr, TCRNMessageKind::Error, QString::fromStdString(AText));
}

}  // namespace crn
