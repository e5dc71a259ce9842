#pragma once
// Every message box, input box and file dialog of the program goes through
// one prompts object, so tests answer them without a modal window.
//
// Message boxes have one OK button and an icon by kind: warning for input to
// correct, error for a failed operation, information for guidance. File
// dialogs are Qt's own (never the desktop's), and take filters in the form
// "description|*.a;*.b|description|*.c".
#include <QString>
#include <QStringList>

class QFileDialog;
class QWidget;

namespace crn {

enum class TCRNMessageKind { Information, Warning, Error };

struct TCRNFileDialogRequest {
  QString Title;
  QString Filter;            // "description|*.a;*.b|..."
  int FilterIndex = 1;       // 1-based, as the filters are counted
  QString DefaultExtension;  // without the dot; appended when a name has none
  QString InitialFolder;
  QString FileName;
  bool AllowMultiple = false;    // open only
  bool FileMustExist = false;    // open only
  bool PromptOverwrite = false;  // save only
  // A word-wrapped line below the choice about InitialFolder, shown while
  // that folder is; empty: none.
  QString FolderNote;
};

class TCRNPrompts {
 public:
  virtual ~TCRNPrompts() = default;
  virtual void ShowMessage(QWidget* AParent, TCRNMessageKind AKind, const QString& AText) = 0;
  // A text input with OK and Cancel; AValue is the proposal and the answer.
  virtual bool InputQuery(QWidget* AParent, const QString& ACaption, const QString& APrompt, QString& AValue) = 0;
  virtual bool OpenFiles(QWidget* AParent, const TCRNFileDialogRequest& ARequest, QStringList& AFiles) = 0;
  virtual bool SaveFile(QWidget* AParent, const TCRNFileDialogRequest& ARequest, QString& AFile) = 0;
  virtual bool SelectFolder(QWidget* AParent, const QString& ATitle, const QString& AStartFolder,
                            QString& AFolder) = 0;
  // A question answered by one of AButtons (the first is the default): the
  // index of the one chosen. AEscapeButton is the index of the answer that
  // changes nothing, whatever its place: Escape and closing the box give it.
  virtual int Ask(QWidget* AParent, TCRNMessageKind AKind, const QString& ACaption, const QString& AText,
                  const QStringList& AButtons, int AEscapeButton) = 0;
  // Makes ahead, while the window AWindow waits for the user, what the
  // file dialogs shown over it need; nothing for prompts without dialogs.
  virtual void PrepareFileDialogs(QWidget* AWindow) { (void)AWindow; }
};

// The prompts the program uses: the Qt implementation unless a scope below
// installed another one.
TCRNPrompts& Prompts();

// Installs APrompts for its lifetime (tests, the window soak) and restores
// the previous ones after.
class TCRNPromptsScope {
 public:
  explicit TCRNPromptsScope(TCRNPrompts& APrompts);
  ~TCRNPromptsScope();
  TCRNPromptsScope(const TCRNPromptsScope&) = delete;
  TCRNPromptsScope& operator=(const TCRNPromptsScope&) = delete;

 private:
  TCRNPrompts* FPrevious;
};

// Shows real Qt dialogs. The file dialogs over a window are one dialog,
// kept for the window's life: making one takes the main thread 50-80 ms,
// and each one destroyed writes its state to Qt's settings file with two
// syncs to disk, which wait for whatever the disk has queued (a second after
// a large write). The state is written once, when the window goes.
class TCRNQtPrompts final : public TCRNPrompts {
 public:
  void PrepareFileDialogs(QWidget* AWindow) override;
  void ShowMessage(QWidget* AParent, TCRNMessageKind AKind, const QString& AText) override;
  bool InputQuery(QWidget* AParent, const QString& ACaption, const QString& APrompt, QString& AValue) override;
  bool OpenFiles(QWidget* AParent, const TCRNFileDialogRequest& ARequest, QStringList& AFiles) override;
  bool SaveFile(QWidget* AParent, const TCRNFileDialogRequest& ARequest, QString& AFile) override;
  bool SelectFolder(QWidget* AParent, const QString& ATitle, const QString& AStartFolder, QString& AFolder) override;
  int Ask(QWidget* AParent, TCRNMessageKind AKind, const QString& ACaption, const QString& AText,
          const QStringList& AButtons, int AEscapeButton) override;
};

// "desc|*.a;*.b|All files (*.*)|*.*" as Qt's name filters
// ("desc (*.a *.b)", "All files (*.*)"). A description that already ends in
// a bracketed pattern list keeps its text but shows the given patterns.
QStringList ToQtNameFilters(const QString& AFilter);
// The least width of an input box whose window caption is ACaption, so that
// the window frame shows the whole caption.
int InputQueryMinimumWidth(const QWidget& ADialog, const QString& ACaption);
// The file dialog kept for the window AWidget belongs to (the outermost
// one, when a dialog's window has a parent), made when first asked for;
// null without a widget.
QFileDialog* KeptFileDialog(QWidget* AWidget);
// A chosen name without an extension gets ADefaultExtension.
QString WithDefaultExtension(const QString& AFile, const QString& ADefaultExtension);

}  // namespace crn
