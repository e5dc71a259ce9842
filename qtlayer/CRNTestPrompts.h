#pragma once
// Prompts that open no window unless told to: every call is recorded, and
// answers come from what the test set up beforehand (by default every
// dialog is cancelled, and every question closed). Install with
// TCRNPromptsScope.
#include <QString>
#include <QStringList>
#include <deque>
#include <optional>
#include <vector>

#include "qtlayer/CRNPrompts.h"

namespace crn {

class TCRNTestPrompts final : public TCRNPrompts {
 public:
  struct Call {
    enum class Type { Message, Input, Open, Save, Folder, Question } Type;
    TCRNMessageKind Kind = TCRNMessageKind::Information;  // messages
    QString Text;                                          // message, input prompt, folder title
    QString Caption;                                       // input caption
    TCRNFileDialogRequest Request;                         // file dialogs; a folder's start in InitialFolder
    QStringList Buttons;                                   // questions (Caption, Text and Kind too)
    int EscapeButton = -1;                                 // questions: the answer that changes nothing
  };

  // Scripted answers to a question besides a button's index.
  static constexpr int kEscape = -2;  // Escape, as a box without a window takes it: the caller's escape button
  // The question is shown in a real Qt box (modal, on whatever platform
  // the test runs) and the box is left by pressing Escape in it, or by
  // closing it as the window's close button does.
  enum class TBoxExit { EscapeKey, CloseButton };

  // Answers, each used once in order; a dialog without an answer is cancelled.
  void AnswerInput(const QString& AValue) { FInputs.push_back(AValue); }
  void AnswerFiles(const QStringList& AFiles) { FFiles.push_back(AFiles); }
  void AnswerFolder(const QString& AFolder) { FFolders.push_back(AFolder); }
  // The index of the button a question is answered with (kEscape: the
  // caller's escape button). A question without an answer is closed: it
  // gets the escape button too.
  void AnswerQuestion(int AButton) { FQuestions.push_back({AButton, std::nullopt}); }
  // The next question shows the real box, left as AExit says.
  void AnswerQuestionInBox(TBoxExit AExit) { FQuestions.push_back({kEscape, AExit}); }
  // The questions asked so far, in order.
  std::vector<Call> Questions() const;

  const std::vector<Call>& Calls() const { return FCalls; }
  // Texts of the message boxes so far, in order.
  QStringList Messages() const;
  std::optional<Call> LastMessage() const;
  void Clear() { FCalls.clear(); }

  void ShowMessage(QWidget* AParent, TCRNMessageKind AKind, const QString& AText) override;
  bool InputQuery(QWidget* AParent, const QString& ACaption, const QString& APrompt, QString& AValue) override;
  bool OpenFiles(QWidget* AParent, const TCRNFileDialogRequest& ARequest, QStringList& AFiles) override;
  bool SaveFile(QWidget* AParent, const TCRNFileDialogRequest& ARequest, QString& AFile) override;
  bool SelectFolder(QWidget* AParent, const QString& ATitle, const QString& AStartFolder, QString& AFolder) override;
  int Ask(QWidget* AParent, TCRNMessageKind AKind, const QString& ACaption, const QString& AText,
          const QStringList& AButtons, int AEscapeButton) override;

 private:
  int AskInBox(QWidget* AParent, TCRNMessageKind AKind, const QString& ACaption, const QString& AText,
               const QStringList& AButtons, int AEscapeButton, TBoxExit AExit);

  std::vector<Call> FCalls;
  std::deque<QString> FInputs;
  std::deque<QStringList> FFiles;
  std::deque<QString> FFolders;
  struct Answer {
    int Button;
    std::optional<TBoxExit> Box;
  };
  std::deque<Answer> FQuestions;
};

}  // namespace crn
