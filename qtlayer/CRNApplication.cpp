/*
 * Delivers events inside a try block, so that an exception from a handler becomes an error box and
 * the event loop carries on.
 */
#include "qtlayer/CRNApplication.h"

#include <QApplication>
#include <cstdio>

#include "qtlayer/CRNPrompts.h"

namespace crn {

TCRNApplication::TCRNApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TCRNApplication::notify(QObject* AReceiver, QEvent* AEvent) {
  try {
    return QApplication::notify(AReceiver, AEvent);
  } catch (const std::exception& error) {
    ShowException(&error);
  } catch (...) {
    ShowException(nullptr);
  }
  return false;
}

QString TCRNApplication::ExceptionText(const std::exception* AError) {
  QString text = AError ? QString::fromUtf8(AError->what()) : QString("Unknown error");
  // An exception may carry an empty message; the replacement also makes sure that back() below has
  // a character to read.
  if (text.isEmpty()) text = "Unknown error";
  if (text.back() > QChar('.')) text += '.';
  return text;
}

void TCRNApplication::ShowException(const std::exception* AError) {
  const QString text = ExceptionText(AError);
  // An exception from the box would escape the catch block of notify into Qt, so it is stopped
  // here.
  try {
    Prompts().ShowMessage(QApplication::activeWindow(), TCRNMessageKind::Error, text);
  } catch (...) {
    // The box itself failed: the message still reaches the terminal.
    std::fprintf(stderr, "Corvanel: %s\n", text.toUtf8().constData());
  }
}

}  // namespace crn
