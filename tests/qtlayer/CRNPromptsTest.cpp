#include "qtlayer/CRNPrompts.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QInputDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include "qtlayer/CRNTestPrompts.h"

namespace crn {
namespace {

TEST(CRNPrompts, FiltersBecomeQtNameFilters) {
  struct Case {
    const char* filter;
    QStringList expected;
  } cases[] = {
      {"Corvanel project (*.crnproj)|*.crnproj|All files (*.*)|*.*",
       {"Corvanel project (*.crnproj)", "All files (*.*)"}},
      {"ONNX models (*.onnx)|*.onnx", {"ONNX models (*.onnx)"}},
      {"MP4 video|*.mp4", {"MP4 video (*.mp4)"}},
      {"Common video files (*.mp4;*.mkv;*.avi)|*.mp4;*.mkv;*.avi", {"Common video files (*.mp4 *.mkv *.avi)"}},
      {"Odd|", {"Odd (*)"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ToQtNameFilters(c.filter), c.expected) << c.filter;
}

TEST(CRNPrompts, DefaultExtensionOnlyForNamesWithoutOne) {
  EXPECT_EQ(WithDefaultExtension("/tmp/out", "mp4"), QString("/tmp/out.mp4"));
  EXPECT_EQ(WithDefaultExtension("/tmp/out.MOV", "mp4"), QString("/tmp/out.MOV"));
  EXPECT_EQ(WithDefaultExtension("/tmp/out", ""), QString("/tmp/out"));
  EXPECT_EQ(WithDefaultExtension("", "mp4"), QString());
}

TEST(CRNPrompts, TestPromptsRecordAndAnswerInOrder) {
  TCRNTestPrompts prompts;
  TCRNPromptsScope scope(prompts);
  prompts.AnswerInput("Garage");
  QString name = "Old";
  EXPECT_TRUE(Prompts().InputQuery(nullptr, "Rename Project", "Project name:", name));
  EXPECT_EQ(name, QString("Garage"));
  EXPECT_FALSE(Prompts().InputQuery(nullptr, "Rename Project", "Project name:", name));  // no answer: cancel
  EXPECT_EQ(name, QString("Garage"));

  prompts.AnswerFiles({"/v/a.mp4", "/v/b.mp4"});
  QStringList files;
  TCRNFileDialogRequest request;
  request.Title = "Add Video Files";
  EXPECT_TRUE(Prompts().OpenFiles(nullptr, request, files));
  EXPECT_EQ(files.size(), 2);
  Prompts().ShowMessage(nullptr, TCRNMessageKind::Warning, "Enter a project name.");
  EXPECT_EQ(prompts.Messages(), QStringList{"Enter a project name."});
  EXPECT_EQ(prompts.Calls().size(), 4u);
  EXPECT_EQ(prompts.Calls()[2].Request.Title, QString("Add Video Files"));
}

// The real boxes: one OK button, the icon by kind, closed by the test.
TEST(CRNPrompts, QtMessageBoxHasOneOkButtonAndTheIconOfItsKind) {
  struct Case {
    TCRNMessageKind kind;
    QMessageBox::Icon icon;
  } cases[] = {{TCRNMessageKind::Information, QMessageBox::Information},
               {TCRNMessageKind::Warning, QMessageBox::Warning},
               {TCRNMessageKind::Error, QMessageBox::Critical}};
  for (const Case& c : cases) {
    int buttons = -1;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString text;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      buttons = static_cast<int>(box->buttons().size());
      icon = box->icon();
      text = box->text();
      box->button(QMessageBox::Ok)->click();
    });
    TCRNQtPrompts().ShowMessage(nullptr, c.kind, "This link is not available in this build yet.");
    EXPECT_EQ(buttons, 1);
    EXPECT_EQ(icon, c.icon);
    EXPECT_EQ(text, QString("This link is not available in this build yet."));
  }
}

// The real question box: its caption, text and buttons in order, the first
// the default; the answer is the index of the button clicked, and Escape
// answers as the last button.
TEST(CRNPrompts, QtQuestionBoxAnswersWithTheIndexOfItsButton) {
  const QStringList labels{"Save As...", "Overwrite", "Leave File", "Cancel"};
  struct Case {
    const char* What;
    std::function<void(QMessageBox&)> Answer;
    int Expected;
  } cases[] = {
      {"a click on the third", [](QMessageBox& ABox) { ABox.buttons()[2]->click(); }, 2},
      {"the default", [](QMessageBox& ABox) { ABox.defaultButton()->click(); }, 0},
      {"Escape",
       [](QMessageBox& ABox) {
         QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QApplication::sendEvent(&ABox, &escape);
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    QStringList shown;
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      for (QAbstractButton* button : box->buttons()) shown << button->text();
      caption = box->windowTitle();
      text = box->text();
      icon = box->icon();
      c.Answer(*box);
    });
    const int answer = TCRNQtPrompts().Ask(nullptr, TCRNMessageKind::Warning, "Project Changed Elsewhere",
                                           "The file was saved elsewhere.", labels);
    EXPECT_EQ(answer, c.Expected);
    EXPECT_EQ(shown, labels);
    EXPECT_EQ(caption, QString("Project Changed Elsewhere"));
    EXPECT_EQ(text, QString("The file was saved elsewhere."));
    EXPECT_EQ(icon, QMessageBox::Warning);
  }
  // The test prompts answer as scripted, and a question without an answer is closed.
  TCRNTestPrompts prompts;
  prompts.AnswerQuestion(1);
  EXPECT_EQ(prompts.Ask(nullptr, TCRNMessageKind::Warning, "C", "T", labels), 1);
  EXPECT_EQ(prompts.Ask(nullptr, TCRNMessageKind::Warning, "C", "T", labels), -1);
  ASSERT_EQ(prompts.Questions().size(), 2u);
  EXPECT_EQ(prompts.Questions()[0].Buttons, labels);
  EXPECT_EQ(prompts.Questions()[0].Caption, QString("C"));
}

// The window frame shows the whole caption ("Rename Project", not
// "Renam...roject"): the box is wider than the caption with the frame's icon
// and buttons, and the answer still comes back.
TEST(CRNPrompts, QtInputBoxIsWideEnoughForItsCaption) {
  for (const QString caption : {QString("Rename Project"), QString("A much longer caption of an input box here")}) {
    int width = 0;
    QString title;
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      width = dialog->width();
      title = dialog->windowTitle();
      dialog->setTextValue("Yard");
      dialog->accept();
    });
    QString value = "Garden";
    EXPECT_TRUE(TCRNQtPrompts().InputQuery(nullptr, caption, "Project name:", value));
    EXPECT_EQ(value, QString("Yard"));
    EXPECT_EQ(title, caption);
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const QFontMetrics metrics(font);
    EXPECT_GE(width, metrics.horizontalAdvance(caption) + 6 * metrics.height()) << caption.toStdString();
  }
}

TEST(CRNPrompts, QtFileDialogIsQtsOwnWithTheConvertedFilters) {
  bool native = true;
  QStringList filters;
  QString suffix;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    native = !dialog->testOption(QFileDialog::DontUseNativeDialog);
    filters = dialog->nameFilters();
    suffix = dialog->defaultSuffix();
    dialog->reject();
  });
  TCRNFileDialogRequest request;
  request.Title = "Choose";
  request.Filter = "ONNX model (*.onnx)|*.onnx|All files (*.*)|*.*";
  request.DefaultExtension = "onnx";
  QStringList files;
  EXPECT_FALSE(TCRNQtPrompts().OpenFiles(nullptr, request, files));
  EXPECT_FALSE(native);
  EXPECT_EQ(filters, (QStringList{"ONNX model (*.onnx)", "All files (*.*)"}));
  EXPECT_EQ(suffix, QString("onnx"));
}

// What the dialog over a window shows, read when it is shown.
struct ShownFileDialog {
  QFileDialog* Dialog = nullptr;
  QString Title, Name, Suffix, Folder;
  QStringList Filters;
  QFileDialog::AcceptMode Mode = QFileDialog::AcceptOpen;
};

// Answers the next file dialog with Cancel, noting what it showed.
void CancelNextFileDialog(ShownFileDialog& AShown) {
  QTimer::singleShot(0, [&AShown] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    AShown.Dialog = dialog;
    AShown.Title = dialog->windowTitle();
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    AShown.Name = name ? name->text() : QString("?");
    AShown.Suffix = dialog->defaultSuffix();
    AShown.Folder = dialog->directory().absolutePath();
    AShown.Filters = dialog->nameFilters();
    AShown.Mode = dialog->acceptMode();
    dialog->reject();
  });
}

// The file dialog state Qt keeps in its settings file, read from a copy
// (so nothing of this process's own settings cache is read).
QString SavedLastVisited(const QTemporaryDir& AScratch) {
  const QString file = QSettings(QSettings::UserScope, "QtProject").fileName();
  const QString copy = AScratch.filePath("copy.conf");
  QFile::remove(copy);
  if (!QFile::copy(file, copy)) return {};
  return QSettings(copy, QSettings::IniFormat).value("FileDialog/lastVisited").toString();
}

TEST(CRNPrompts, FileDialogsOverAWindowAreOneDialogKeptUntilTheWindowGoes) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const QString videos = scratch.filePath("videos");
  ASSERT_TRUE(QDir().mkpath(videos));
  auto window = std::make_unique<QWidget>();
  TCRNQtPrompts prompts;
  prompts.PrepareFileDialogs(window.get());
  QFileDialog* kept = KeptFileDialog(window.get());
  ASSERT_NE(kept, nullptr);

  // A save with a name, filters and an extension ...
  ShownFileDialog save;
  CancelNextFileDialog(save);
  TCRNFileDialogRequest request;
  request.Title = "Export Events";
  request.Filter = "MP4 video|*.mp4";
  request.DefaultExtension = "mp4";
  request.InitialFolder = videos;
  request.FileName = "events.mp4";
  request.FolderNote = "Kept inside the project.";
  QString file;
  EXPECT_FALSE(prompts.SaveFile(window.get(), request, file));
  const auto notes = [&] { return kept->findChildren<QLabel*>("FileDialogFolderNote").size(); };
  EXPECT_EQ(notes(), 1);
  EXPECT_EQ(save.Dialog, kept);
  EXPECT_EQ(save.Mode, QFileDialog::AcceptSave);
  EXPECT_EQ(save.Name, "events.mp4");
  EXPECT_EQ(save.Suffix, "mp4");

  // ... then an open over a widget of the window: the same dialog, with
  // only what this request sets, in the folder the user was in.
  QWidget* child = new QWidget(window.get());
  ShownFileDialog open;
  CancelNextFileDialog(open);
  TCRNFileDialogRequest openRequest;
  openRequest.Title = "Open Project";
  openRequest.Filter = "Corvanel project (*.crnproj)|*.crnproj";
  QStringList files;
  EXPECT_FALSE(prompts.OpenFiles(child, openRequest, files));
  EXPECT_EQ(open.Dialog, kept);
  EXPECT_EQ(open.Title, "Open Project");
  EXPECT_EQ(open.Mode, QFileDialog::AcceptOpen);
  EXPECT_EQ(open.Name, "");
  EXPECT_EQ(open.Suffix, "");
  EXPECT_EQ(open.Filters, QStringList{"Corvanel project (*.crnproj)"});
  EXPECT_EQ(QDir(open.Folder), QDir(videos));
  EXPECT_EQ(notes(), 0) << "the save's note stayed for the open";

  // Closing the dialogs wrote nothing; the window going writes their state.
  const QString visited = QUrl::fromLocalFile(QDir(videos).absolutePath()).toString();
  EXPECT_NE(SavedLastVisited(scratch), visited);
  window.reset();
  EXPECT_EQ(SavedLastVisited(scratch), visited);
}

}  // namespace
}  // namespace crn
