#pragma once
// Qt drops a close that the window manager asks of a window a modal box
// blocks (the title bar's close button, the desktop's "close window"), so
// the user's close would be lost without a word. While a watch lives, such
// a close of its window is handed to a function instead, queued on the
// window's event loop. Only X11 tells of that close; elsewhere the watch
// does nothing.
#include <functional>
#include <memory>

class QWidget;

namespace crn {

class TCRNBlockedCloseWatch {
 public:
  TCRNBlockedCloseWatch(QWidget& AWindow, std::function<void()> AOnClose);
  ~TCRNBlockedCloseWatch();
  TCRNBlockedCloseWatch(const TCRNBlockedCloseWatch&) = delete;
  TCRNBlockedCloseWatch& operator=(const TCRNBlockedCloseWatch&) = delete;

 private:
  class TFilter;
  std::unique_ptr<TFilter> FFilter;
};

}  // namespace crn
