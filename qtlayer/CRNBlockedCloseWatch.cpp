/*
 * Catches the window manager's request to close one window while a modal window is open, and
 * queues a callback in place of Qt's own handling. The filter looks up two X11 atoms and the
 * window's id when it is built, and installs itself only if it gets all three; later client
 * messages are compared with them. The watch owns the filter and takes it out again when
 * destroyed.
 */
#include "qtlayer/CRNBlockedCloseWatch.h"

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>
#include <cstdlib>
#include <cstring>

namespace crn {

namespace {

// Waits for the reply to one request. A failed request gives a null reply and so XCB_ATOM_NONE;
// free accepts the null.
xcb_atom_t ReadAtom(xcb_connection_t* AConnection, xcb_intern_atom_cookie_t ACookie) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(AConnection, ACookie, nullptr);
  xcb_atom_t atom = XCB_ATOM_NONE;
  if (reply) atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

// A window manager closes a window by sending it WM_DELETE_WINDOW in a
// WM_PROTOCOLS client message; the filter sees it before Qt does.
class TCRNBlockedCloseWatch::TFilter : public QAbstractNativeEventFilter {
 public:
  TFilter(QWidget& AWindow, std::function<void()> AOnClose) : FWindow(&AWindow), FOnClose(std::move(AOnClose)) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return;
    const auto ask = [connection](const char* AName) {
      return xcb_intern_atom(connection, 1, static_cast<uint16_t>(std::strlen(AName)), AName);
    };
    // Both requests go out before either reply is awaited, so the two share one round trip.
    const xcb_intern_atom_cookie_t protocols = ask("WM_PROTOCOLS"), deleteWindow = ask("WM_DELETE_WINDOW");
    FProtocols = ReadAtom(connection, protocols);
    FDeleteWindow = ReadAtom(connection, deleteWindow);
    // effectiveWinId does not create a native window: it gives 0 when there is none yet, and the
    // filter then stays uninstalled.
    FWindowId = static_cast<xcb_window_t>(AWindow.effectiveWinId());
    if (FProtocols != XCB_ATOM_NONE && FDeleteWindow != XCB_ATOM_NONE && FWindowId != 0)
      QCoreApplication::instance()->installNativeEventFilter(this);
  }

  bool nativeEventFilter(const QByteArray& AEventType, void* AMessage, qintptr*) override {
    if (AEventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(AMessage);
    // X sets the top bit on events sent by another client, as a window manager's are: 161 & 0x7f =
    // 33, XCB_CLIENT_MESSAGE.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    const auto* message = static_cast<const xcb_client_message_event_t*>(AMessage);
    if (message->window != FWindowId || message->format != 32 || message->type != FProtocols ||
        message->data.data32[0] != FDeleteWindow)
      return false;
    // Not blocked: Qt delivers the close itself.
    if (!QGuiApplication::modalWindow() || !FWindow) return false;
    // From the event loop, not from inside the reading of X events.
    QMetaObject::invokeMethod(FWindow.data(), FOnClose, Qt::QueuedConnection);
    return true;
  }

 private:
  // Turns null when the widget is destroyed, so a late message is not queued on a dead window.
  QPointer<QWidget> FWindow;
  std::function<void()> FOnClose;
  xcb_atom_t FProtocols = XCB_ATOM_NONE, FDeleteWindow = XCB_ATOM_NONE;
  xcb_window_t FWindowId = 0;
};

TCRNBlockedCloseWatch::TCRNBlockedCloseWatch(QWidget& AWindow, std::function<void()> AOnClose)
    : FFilter(std::make_unique<TFilter>(AWindow, std::move(AOnClose))) {}

TCRNBlockedCloseWatch::~TCRNBlockedCloseWatch() {
  // Removing a filter that was never installed does nothing.
  if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(FFilter.get());
}

}  // namespace crn
