#pragma once
// The application object of the window program. An exception that escapes a
// slot, an event handler or queued work is shown as an error box through the
// prompts layer and the program goes on, instead of ending the process.
#include <QApplication>
#include <exception>

namespace crn {

class TCRNApplication : public QApplication {
  Q_OBJECT
 public:
  TCRNApplication(int& argc, char** argv);

  bool notify(QObject* AReceiver, QEvent* AEvent) override;

  // How an escaped exception is shown: its message, with a full stop added
  // when it ends in a letter or digit.
  static void ShowException(const std::exception* AError);
  static QString ExceptionText(const std::exception* AError);
};

}  // namespace crn
