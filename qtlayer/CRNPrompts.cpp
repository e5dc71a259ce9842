#include "qtlayer/CRNPrompts.h"

#include <QApplication>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QGridLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QAbstractItemView>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QStyle>
#include <algorithm>
#include <memory>
#include <vector>

namespace crn {
namespace {

TCRNQtPrompts& QtPrompts() {
  static TCRNQtPrompts prompts;
  return prompts;
}

TCRNPrompts* gPrompts = nullptr;

QString MessageTitle(TCRNMessageKind AKind) {
  switch (AKind) {
    case TCRNMessageKind::Warning:
      return "Warning";
    case TCRNMessageKind::Error:
      return "Error";
    case TCRNMessageKind::Information:
      break;
  }
  return "Information";
}

QMessageBox::Icon MessageIcon(TCRNMessageKind AKind) {
  switch (AKind) {
    case TCRNMessageKind::Warning:
      return QMessageBox::Warning;
    case TCRNMessageKind::Error:
      return QMessageBox::Critical;
    case TCRNMessageKind::Information:
      break;
  }
  return QMessageBox::Information;
}

constexpr char kKeptFileDialogName[] = "KeptFileDialog";
// The folder the kept dialog showed when it closed, to open in next time.
constexpr char kKeptFolderProperty[] = "crnKeptFolder";

// The outermost window of AWidget: the main window for a dialog shown over it.
QWidget* OutermostWindow(QWidget* AWidget) {
  QWidget* window = AWidget->window();
  while (window->parentWidget()) window = window->parentWidget()->window();
  return window;
}

QFileSystemModel* FileModel(QFileDialog& ADialog) { return ADialog.findChild<QFileSystemModel*>(); }

// The file model of a dialog watches every folder it has listed (the one
// shown, and each one along a path typed into the name field) and reads a
// folder again at each change in it. Closed, the kept dialog does neither:
// a folder a recorder keeps writing into would cost the idle window a core.
// Its watches go (Qt drops its watcher with the option), and every listing
// it holds is marked as not read, so that it is read afresh when shown again
// rather than trusted after changes nobody saw. The folder is kept to open
// in next time.
void StopWatchingFolders(QFileDialog& ADialog) {
  QFileSystemModel* model = FileModel(ADialog);
  if (!model) return;
  const QString shown = model->rootPath();
  if (!shown.isEmpty()) ADialog.setProperty(kKeptFolderProperty, shown);
  model->setOption(QFileSystemModel::DontWatchForChanges, true);
  // The folders listed: the model marks a folder as not read when it stops
  // being its root, so each one is made the root in turn, and then none.
  // A folder that was never read can still hold one that was: a path typed
  // with Return closes the dialog before the folders along it are read, and
  // the last of them, read, would be trusted as it is at the next show.
  QStringList listed;
  std::vector<QModelIndex> pending{QModelIndex()};
  while (!pending.empty()) {
    const QModelIndex parent = pending.back();
    pending.pop_back();
    for (int row = 0, rows = model->rowCount(parent); row < rows; ++row) {
      const QModelIndex child = model->index(row, 0, parent);
      if (!model->hasChildren(child)) continue;  // a file
      if (!model->canFetchMore(child)) listed << model->filePath(child);
      pending.push_back(child);
    }
  }
  // Quietly: the dialog takes each new root for a place the user went to.
  // Each of these folders is in the model and read already, so no row comes
  // or goes meanwhile.
  const QSignalBlocker quiet(model);
  for (const QString& folder : listed) model->setRootPath(folder);
  model->setRootPath(QString());
}

// Shown again, it watches what it lists again.
void WatchFoldersAgain(QFileDialog& ADialog) {
  if (QFileSystemModel* model = FileModel(ADialog)) model->setOption(QFileSystemModel::DontWatchForChanges, false);
}

// The folder about to be shown is read afresh, even one that the walk at
// the close could not reach (a hidden folder along a typed path): a
// listing made while nothing watched it is not trusted.
void ReadAfresh(QFileDialog& ADialog, const QString& AFolder) {
  QFileSystemModel* model = FileModel(ADialog);
  if (!model || AFolder.isEmpty()) return;
  const QModelIndex index = model->index(AFolder);
  if (!index.isValid() || model->canFetchMore(index)) return;  // not read yet: it will be
  const QSignalBlocker quiet(model);
  model->setRootPath(AFolder);
  model->setRootPath(QString());
}

// Everything a request sets, set each time: the dialog is used again and
// keeps only what the user chose in it (its folder, view and sizes).
void SetUpFileDialog(QFileDialog& ADialog, const TCRNFileDialogRequest& ARequest) {
  const QString kept = ADialog.property(kKeptFolderProperty).toString();
  const QString start = !ARequest.InitialFolder.isEmpty() ? ARequest.InitialFolder : kept;
  // Before the watching starts again: what it reads to do so is watched by none.
  if (!start.isEmpty()) ReadAfresh(ADialog, QDir(start).absolutePath());
  WatchFoldersAgain(ADialog);
  ADialog.setOption(QFileDialog::DontUseNativeDialog, true);
  ADialog.setOption(QFileDialog::ShowDirsOnly, false);
  ADialog.setOption(QFileDialog::DontConfirmOverwrite, false);
  ADialog.setWindowTitle(ARequest.Title);
  if (!start.isEmpty()) ADialog.setDirectory(start);
  const QStringList filters = ToQtNameFilters(ARequest.Filter);
  if (filters.isEmpty()) {
    ADialog.setNameFilter(QFileDialog::tr("All Files (*)"));
  } else {
    ADialog.setNameFilters(filters);
    const int index = ARequest.FilterIndex - 1;
    ADialog.selectNameFilter(filters[index >= 0 && index < filters.size() ? index : 0]);
  }
  ADialog.setDefaultSuffix(ARequest.DefaultExtension);
  // No name or selection is left from the last time.
  for (QAbstractItemView* view : ADialog.findChildren<QAbstractItemView*>())
    if (view->selectionModel()) view->clearSelection();
  if (auto* name = ADialog.findChild<QLineEdit*>("fileNameEdit")) name->clear();
  if (!ARequest.FileName.isEmpty()) ADialog.selectFile(ARequest.FileName);
  // The kept dialog still holds the last request's note, and its watch on
  // the folder: both go with the label.
  delete ADialog.findChild<QLabel*>("FileDialogFolderNote");
  auto* grid = qobject_cast<QGridLayout*>(ADialog.layout());
  if (ARequest.FolderNote.isEmpty() || !grid) return;
  auto* note = new QLabel(ARequest.FolderNote, &ADialog);
  note->setObjectName("FileDialogFolderNote");
  note->setWordWrap(true);
  grid->addWidget(note, grid->rowCount(), 0, 1, grid->columnCount());
  const QString folder = QDir(ARequest.InitialFolder).absolutePath();
  QObject::connect(&ADialog, &QFileDialog::directoryEntered, note,
                   [note, folder](const QString& AFolder) { note->setVisible(QDir(AFolder).absolutePath() == folder); });
}

// The kept dialog only hides when it closes, and what it shows outside its
// own window would stay. The name field's completion list is the one that
// does: a path typed with Return closes the dialog while the folder is
// still being read, and once it is read the completer shows its list over
// the main window, where it takes the next click (and holds the pointer
// from every other window). So while the dialog is closed its completers
// serve no field, and every popup of its own goes with it.
void LetGoOfTheScreen(QFileDialog& ADialog) {
  for (QLineEdit* edit : ADialog.findChildren<QLineEdit*>())
    if (QCompleter* completer = edit->completer()) completer->setWidget(nullptr);  // hides its list too
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (!widget->isVisible() || !(widget->windowType() == Qt::Popup || widget->windowType() == Qt::ToolTip))
      continue;
    for (QWidget* owner = widget->parentWidget(); owner; owner = owner->parentWidget())
      if (owner == &ADialog) {
        widget->hide();
        break;
      }
  }
}

// Its fields complete names again while it shows.
void CompleteNamesAgain(QFileDialog& ADialog) {
  for (QLineEdit* edit : ADialog.findChildren<QLineEdit*>())
    if (QCompleter* completer = edit->completer()) completer->setWidget(edit);
}

// Shows ADialog over AParent until the user answers; the chosen files, none
// when cancelled (or when the dialog went meanwhile).
QStringList RunFileDialog(QFileDialog* ADialog, QWidget* AParent) {
  QPointer<QFileDialog> dialog = ADialog;
  QPointer<QWidget> home = ADialog->parentWidget();
  // Over the widget that asks (a dialog, say), and back with its window after.
  if (AParent && home && AParent->window() != home) dialog->setParent(AParent->window(), dialog->windowFlags());
  CompleteNamesAgain(*dialog);
  const bool accepted = dialog->exec() == QDialog::Accepted;
  if (!dialog) return {};
  LetGoOfTheScreen(*dialog);
  const QStringList files = accepted ? dialog->selectedFiles() : QStringList();
  StopWatchingFolders(*dialog);
  if (home && dialog->parentWidget() != home) dialog->setParent(home, dialog->windowFlags());
  return files;
}

}  // namespace

int InputQueryMinimumWidth(const QWidget& ADialog, const QString& ACaption) {
  // The window manager cuts a caption wider than the frame ("Renam...roject"):
  // room for the caption in the title font, its icon and the frame's buttons.
  QFont title = QApplication::font("QMdiSubWindowTitleBar");
  title.setBold(true);
  const int caption = QFontMetrics(title).horizontalAdvance(ACaption);
  const int decorations = QFontMetrics(title).height() * 10;
  return std::max(ADialog.minimumSizeHint().width(), caption + decorations);
}

TCRNPrompts& Prompts() { return gPrompts ? *gPrompts : QtPrompts(); }

QFileDialog* KeptFileDialog(QWidget* AWidget) {
  if (!AWidget) return nullptr;
  QWidget* window = OutermostWindow(AWidget);
  if (auto* kept = window->findChild<QFileDialog*>(kKeptFileDialogName, Qt::FindDirectChildrenOnly)) return kept;
  auto* dialog = new QFileDialog(window);
  dialog->setObjectName(kKeptFileDialogName);
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  // Made ahead, it has listed the folder it starts in: until shown it watches nothing either.
  StopWatchingFolders(*dialog);
  return dialog;
}

void TCRNQtPrompts::PrepareFileDialogs(QWidget* AWindow) { KeptFileDialog(AWindow); }

TCRNPromptsScope::TCRNPromptsScope(TCRNPrompts& APrompts) : FPrevious(gPrompts) { gPrompts = &APrompts; }
TCRNPromptsScope::~TCRNPromptsScope() { gPrompts = FPrevious; }

QStringList ToQtNameFilters(const QString& AFilter) {
  static const QRegularExpression kTrailingPatterns(R"(\s*\([^()]*\)\s*$)");
  const QStringList parts = AFilter.split('|');
  QStringList filters;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString description = parts[i].trimmed();
    description.remove(kTrailingPatterns);
    QStringList patterns = parts[i + 1].split(';', Qt::SkipEmptyParts);
    for (QString& pattern : patterns) pattern = pattern.trimmed();
    patterns.removeAll(QString());
    if (patterns.isEmpty()) patterns << "*";
    filters << QString("%1 (%2)").arg(description, patterns.join(' '));
  }
  return filters;
}

QString WithDefaultExtension(const QString& AFile, const QString& ADefaultExtension) {
  if (AFile.isEmpty() || ADefaultExtension.isEmpty() || !QFileInfo(AFile).suffix().isEmpty()) return AFile;
  return AFile + "." + ADefaultExtension;
}

void TCRNQtPrompts::ShowMessage(QWidget* AParent, TCRNMessageKind AKind, const QString& AText) {
  QMessageBox box(MessageIcon(AKind), MessageTitle(AKind), AText, QMessageBox::Ok, AParent);
  box.setObjectName("MessageBox");
  // A message may carry an address or a file name the user has to copy.
  box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  box.exec();
}

int TCRNQtPrompts::Ask(QWidget* AParent, TCRNMessageKind AKind, const QString& ACaption, const QString& AText,
                       const QStringList& AButtons, int AEscapeButton) {
  QMessageBox box(MessageIcon(AKind), ACaption, AText, QMessageBox::NoButton, AParent);
  box.setObjectName("QuestionBox");
  box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QList<QAbstractButton*> buttons;
  for (const QString& text : AButtons) buttons << box.addButton(text, QMessageBox::ActionRole);
  if (buttons.isEmpty()) return -1;
  box.setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
  // The caller names the answer that changes nothing: a button's place says
  // nothing about what it does ("Cancel" comes first in some questions).
  // Without a valid one the box leaves Escape and its close unanswered
  // rather than guess, and only a click ends it.
  Q_ASSERT(AEscapeButton >= 0 && AEscapeButton < buttons.size());
  if (AEscapeButton >= 0 && AEscapeButton < buttons.size()) box.setEscapeButton(buttons[AEscapeButton]);
  box.exec();
  return static_cast<int>(buttons.indexOf(box.clickedButton()));
}

bool TCRNQtPrompts::InputQuery(QWidget* AParent, const QString& ACaption, const QString& APrompt, QString& AValue) {
  QInputDialog dialog(AParent);
  dialog.setObjectName("InputQuery");
  dialog.setWindowTitle(ACaption);
  dialog.setLabelText(APrompt);
  dialog.setTextValue(AValue);
  // The box sizes itself to its contents, so the text field takes the width.
  if (auto* edit = dialog.findChild<QLineEdit*>()) {
    const int margins = dialog.style()->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, &dialog) +
                        dialog.style()->pixelMetric(QStyle::PM_LayoutRightMargin, nullptr, &dialog);
    edit->setMinimumWidth(std::max(edit->minimumWidth(), InputQueryMinimumWidth(dialog, ACaption) - margins));
  }
  if (dialog.exec() != QDialog::Accepted) return false;
  AValue = dialog.textValue();
  return true;
}

bool TCRNQtPrompts::OpenFiles(QWidget* AParent, const TCRNFileDialogRequest& ARequest, QStringList& AFiles) {
  std::unique_ptr<QFileDialog> own(AParent ? nullptr : new QFileDialog);
  QFileDialog* dialog = own ? own.get() : KeptFileDialog(AParent);
  SetUpFileDialog(*dialog, ARequest);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(ARequest.AllowMultiple   ? QFileDialog::ExistingFiles
                      : ARequest.FileMustExist ? QFileDialog::ExistingFile
                                               : QFileDialog::AnyFile);
  const QStringList files = RunFileDialog(dialog, AParent);
  if (files.isEmpty()) return false;
  AFiles = files;
  return true;
}

bool TCRNQtPrompts::SaveFile(QWidget* AParent, const TCRNFileDialogRequest& ARequest, QString& AFile) {
  std::unique_ptr<QFileDialog> own(AParent ? nullptr : new QFileDialog);
  QFileDialog* dialog = own ? own.get() : KeptFileDialog(AParent);
  SetUpFileDialog(*dialog, ARequest);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setOption(QFileDialog::DontConfirmOverwrite, !ARequest.PromptOverwrite);
  const QStringList files = RunFileDialog(dialog, AParent);
  if (files.isEmpty()) return false;
  AFile = WithDefaultExtension(files.front(), ARequest.DefaultExtension);
  return true;
}

bool TCRNQtPrompts::SelectFolder(QWidget* AParent, const QString& ATitle, const QString& AStartFolder,
                                 QString& AFolder) {
  std::unique_ptr<QFileDialog> own(AParent ? nullptr : new QFileDialog);
  QFileDialog* dialog = own ? own.get() : KeptFileDialog(AParent);
  TCRNFileDialogRequest request;
  request.Title = ATitle;
  request.InitialFolder = AStartFolder;
  SetUpFileDialog(*dialog, request);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  const QStringList files = RunFileDialog(dialog, AParent);
  if (files.isEmpty()) return false;
  AFolder = files.front();
  return true;
}

}  // namespace crn
