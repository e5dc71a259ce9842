/*
 * Answers prompts from queues filled beforehand and records each call, so a test can check what
 * was asked. A call is recorded before its answer is looked up, so unanswered prompts show up as
 * well. An empty queue acts like a user who cancels. A question can instead be sent through the
 * real Qt box, which a timer then leaves by Escape or by closing.
 */
#include "qtlayer/CRNTestPrompts.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>

namespace crn {
namespace {

// Leaves the question box captioned ACaption as AExit says, once it is the
// modal window (asked again until then). A box that stays after it is
// ended without an answer (-1), so the test sees it rather than hangs.
void LeaveBoxWhenShown(const QString& ACaption, TCRNTestPrompts::TBoxExit AExit) {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (!box || box->windowTitle() != ACaption || !box->isVisible()) {
    // The strings are captured by value because this call has returned by the time the timer
    // fires.
    QTimer::singleShot(10, [ACaption, AExit] { LeaveBoxWhenShown(ACaption, AExit); });
    return;
  }
  if (AExit == TCRNTestPrompts::TBoxExit::EscapeKey) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // sendEvent delivers at once, so the visibility test below already sees whether the key closed
    // the box.
    QApplication::sendEvent(box, &press);
  } else {
    box->close();  // the close event the window's close button sends
  }
  if (box->isVisible()) box->done(-1);
}

}  // namespace

QStringList TCRNTestPrompts::Messages() const {
  QStringList texts;
  for (const Call& call : FCalls)
    if (call.Type == Call::Type::Message) texts << call.Text;
  return texts;
}

std::optional<TCRNTestPrompts::Call> TCRNTestPrompts::LastMessage() const {
  // Searched from the back, so calls of other kinds made after the message are skipped.
  for (auto it = FCalls.rbegin(); it != FCalls.rend(); ++it)
    if (it->Type == Call::Type::Message) return *it;
  return std::nullopt;
}

void TCRNTestPrompts::ShowMessage(QWidget*, TCRNMessageKind AKind, const QString& AText) {
  FCalls.push_back({Call::Type::Message, AKind, AText, {}, {}, {}});
}

bool TCRNTestPrompts::InputQuery(QWidget*, const QString& ACaption, const QString& APrompt, QString& AValue) {
  FCalls.push_back({Call::Type::Input, {}, APrompt, ACaption, {}, {}});
  // Without a queued input the proposal in AValue stays as it was, as after Cancel.
  if (FInputs.empty()) return false;
  AValue = FInputs.front();
  FInputs.pop_front();
  return true;
}

bool TCRNTestPrompts::OpenFiles(QWidget*, const TCRNFileDialogRequest& ARequest, QStringList& AFiles) {
  FCalls.push_back({Call::Type::Open, {}, {}, {}, ARequest, {}});
  if (FFiles.empty()) return false;
  // Open and save dialogs draw from the same queue, so a test must queue their answers in the
  // order in which the dialogs appear.
  AFiles = FFiles.front();
  FFiles.pop_front();
  return true;
}

bool TCRNTestPrompts::SaveFile(QWidget*, const TCRNFileDialogRequest& ARequest, QString& AFile) {
  FCalls.push_back({Call::Type::Save, {}, {}, {}, ARequest, {}});
  if (FFiles.empty() || FFiles.front().isEmpty()) return false;
  // Just the first name of the entry is used. The default extension is added here too, so a test
  // may queue a bare name.
  AFile = WithDefaultExtension(FFiles.front().front(), ARequest.DefaultExtension);
  FFiles.pop_front();
  return true;
}

bool TCRNTestPrompts::SelectFolder(QWidget*, const QString& ATitle, const QString& AStartFolder, QString& AFolder) {
  Call call{Call::Type::Folder, {}, ATitle, {}, {}, {}};
  // The start folder is kept in the request's InitialFolder, where a test finds it as for file
  // dialogs; the title goes into Text.
  call.Request.InitialFolder = AStartFolder;
  FCalls.push_back(call);
  if (FFolders.empty()) return false;
  AFolder = FFolders.front();
  FFolders.pop_front();
  return true;
}

int TCRNTestPrompts::Ask(QWidget* AParent, TCRNMessageKind AKind, const QString& ACaption, const QString& AText,
                         const QStringList& AButtons, int AEscapeButton) {
  Call call{Call::Type::Question, AKind, AText, ACaption, {}, AButtons};
  call.EscapeButton = AEscapeButton;
  FCalls.push_back(call);
  if (FQuestions.empty()) return AEscapeButton;
  // Copied, because pop_front destroys the element that front refers to.
  const Answer answer = FQuestions.front();
  FQuestions.pop_front();
  if (answer.Box) return AskInBox(AParent, AKind, ACaption, AText, AButtons, AEscapeButton, *answer.Box);
  // kEscape lets a test choose the harmless answer without knowing its index.
  return answer.Button == kEscape ? AEscapeButton : answer.Button;
}

int TCRNTestPrompts::AskInBox(QWidget* AParent, TCRNMessageKind AKind, const QString& ACaption, const QString& AText,
                              const QStringList& AButtons, int AEscapeButton, TBoxExit AExit) {
  // The timer must be set before Ask, which blocks in the box's own event loop until the box is
  // left; the timer fires inside that loop.
  QTimer::singleShot(0, [ACaption, AExit] { LeaveBoxWhenShown(ACaption, AExit); });
  return TCRNQtPrompts().Ask(AParent, AKind, ACaption, AText, AButtons, AEscapeButton);
}

std::vector<TCRNTestPrompts::Call> TCRNTestPrompts::Questions() const {
  std::vector<Call> questions;
  for (const Call& call : FCalls)
    if (call.Type == Call::Type::Question) questions.push_back(call);
  return questions;
}

}  // namespace crn
