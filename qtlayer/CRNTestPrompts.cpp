#include "qtlayer/CRNTestPrompts.h"

namespace crn {

QStringList TCRNTestPrompts::Messages() const {
  QStringList texts;
  for (const Call& call : FCalls)
    if (call.Type == Call::Type::Message) texts << call.Text;
  return texts;
}

std::optional<TCRNTestPrompts::Call> TCRNTestPrompts::LastMessage() const {
  for (auto it = FCalls.rbegin(); it != FCalls.rend(); ++it)
    if (it->Type == Call::Type::Message) return *it;
  return std::nullopt;
}

void TCRNTestPrompts::ShowMessage(QWidget*, TCRNMessageKind AKind, const QString& AText) {
  FCalls.push_back({Call::Type::Message, AKind, AText, {}, {}, {}});
}

bool TCRNTestPrompts::InputQuery(QWidget*, const QString& ACaption, const QString& APrompt, QString& AValue) {
  FCalls.push_back({Call::Type::Input, {}, APrompt, ACaption, {}, {}});
  if (FInputs.empty()) return false;
  AValue = FInputs.front();
  FInputs.pop_front();
  return true;
}

bool TCRNTestPrompts::OpenFiles(QWidget*, const TCRNFileDialogRequest& ARequest, QStringList& AFiles) {
  FCalls.push_back({Call::Type::Open, {}, {}, {}, ARequest, {}});
  if (FFiles.empty()) return false;
  AFiles = FFiles.front();
  FFiles.pop_front();
  return true;
}

bool TCRNTestPrompts::SaveFile(QWidget*, const TCRNFileDialogRequest& ARequest, QString& AFile) {
  FCalls.push_back({Call::Type::Save, {}, {}, {}, ARequest, {}});
  if (FFiles.empty() || FFiles.front().isEmpty()) return false;
  AFile = WithDefaultExtension(FFiles.front().front(), ARequest.DefaultExtension);
  FFiles.pop_front();
  return true;
}

bool TCRNTestPrompts::SelectFolder(QWidget*, const QString& ATitle, const QString&, QString& AFolder) {
  FCalls.push_back({Call::Type::Folder, {}, ATitle, {}, {}, {}});
  if (FFolders.empty()) return false;
  AFolder = FFolders.front();
  FFolders.pop_front();
  return true;
}

int TCRNTestPrompts::Ask(QWidget*, TCRNMessageKind AKind, const QString& ACaption, const QString& AText,
                         const QStringList& AButtons) {
  FCalls.push_back({Call::Type::Question, AKind, AText, ACaption, {}, AButtons});
  if (FQuestions.empty()) return -1;
  const int answer = FQuestions.front();
  FQuestions.pop_front();
  return answer;
}

std::vector<TCRNTestPrompts::Call> TCRNTestPrompts::Questions() const {
  std::vector<Call> questions;
  for (const Call& call : FCalls)
    if (call.Type == Call::Type::Question) questions.push_back(call);
  return questions;
}

}  // namespace crn
