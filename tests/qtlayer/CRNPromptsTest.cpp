#include "qtlayer/CRNPrompts.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <memory>

#include <QApplication>
#include <QFileDialog>
#include <QListView>
#include <QFileSystemModel>
#include <QAction>
#include <QAbstractItemView>
#include <QCompleter>
#include <QSignalSpy>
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
#include <QTest>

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

// How a test leaves a real box: a click on a button, the default (Return),
// Escape, or the window's close button (the close event it sends).
enum class TLeave { Click, Default, Escape, Close };

void Leave(QDialog& ADialog, TLeave AHow, QAbstractButton* AButton = nullptr) {
  switch (AHow) {
    case TLeave::Click:
      AButton->click();
      break;
    case TLeave::Default:
      QTest::keyClick(&ADialog, Qt::Key_Return);
      break;
    case TLeave::Escape:
      QTest::keyClick(&ADialog, Qt::Key_Escape);
      break;
    case TLeave::Close:
      ADialog.close();
      break;
  }
}

// The real question box: its caption, text and buttons in order, the first
// the default; the answer is the index of the button clicked, and Escape and
// the close button give the button the caller named as changing nothing,
// wherever it stands: first in the export's replace question, last in the
// save questions.
TEST(CRNPrompts, QtQuestionBoxAnswersWithTheIndexOfItsButton) {
  const QStringList save{"Save As...", "Overwrite", "Leave File", "Cancel"};
  const QStringList replace{"Cancel", "Replace"};
  struct Case {
    const char* What;
    QStringList Buttons;
    int Escape;
    TLeave How;
    int Clicked;  // TLeave::Click only
    int Expected;
  } cases[] = {
      {"a click on the third", save, 3, TLeave::Click, 2, 2},
      {"the default", save, 3, TLeave::Default, -1, 0},
      {"Escape, Cancel last", save, 3, TLeave::Escape, -1, 3},
      {"the close button, Cancel last", save, 3, TLeave::Close, -1, 3},
      {"Escape, Cancel first", replace, 0, TLeave::Escape, -1, 0},
      {"the close button, Cancel first", replace, 0, TLeave::Close, -1, 0},
      {"the default, Cancel first", replace, 0, TLeave::Default, -1, 0},
      {"a click on Replace", replace, 0, TLeave::Click, 1, 1},
      {"Escape, the safe answer in the middle", {"Delete", "Keep", "Discard"}, 1, TLeave::Escape, -1, 1},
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
      Leave(*box, c.How, c.Clicked >= 0 ? box->buttons()[c.Clicked] : nullptr);
    });
    const int answer = TCRNQtPrompts().Ask(nullptr, TCRNMessageKind::Warning, "Project Changed Elsewhere",
                                           "The file was saved elsewhere.", c.Buttons, c.Escape);
    EXPECT_EQ(answer, c.Expected);
    EXPECT_EQ(shown, c.Buttons);
    EXPECT_EQ(caption, QString("Project Changed Elsewhere"));
    EXPECT_EQ(text, QString("The file was saved elsewhere."));
    EXPECT_EQ(icon, QMessageBox::Warning);
  }
}

// The test prompts answer as scripted; Escape, and a question nobody
// answers, give the caller's escape button; a question answered in a real
// box gets what that box gives.
TEST(CRNPrompts, TestPromptsAnswerQuestionsAsTheCallerSaysEscapeDoes) {
  const QStringList labels{"Cancel", "Replace"};
  TCRNTestPrompts prompts;
  prompts.AnswerQuestion(1);
  prompts.AnswerQuestion(TCRNTestPrompts::kEscape);
  prompts.AnswerQuestionInBox(TCRNTestPrompts::TBoxExit::EscapeKey);
  prompts.AnswerQuestionInBox(TCRNTestPrompts::TBoxExit::CloseButton);
  EXPECT_EQ(prompts.Ask(nullptr, TCRNMessageKind::Warning, "C", "T", labels, 0), 1);
  EXPECT_EQ(prompts.Ask(nullptr, TCRNMessageKind::Warning, "C", "T", labels, 0), 0);
  EXPECT_EQ(prompts.Ask(nullptr, TCRNMessageKind::Warning, "C", "T", labels, 0), 0);
  EXPECT_EQ(prompts.Ask(nullptr, TCRNMessageKind::Warning, "C", "T", labels, 0), 0);
  EXPECT_EQ(prompts.Ask(nullptr, TCRNMessageKind::Warning, "C", "T", {"Go", "Stay"}, 1), 1);  // unanswered
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  ASSERT_EQ(prompts.Questions().size(), 5u);
  EXPECT_EQ(prompts.Questions()[0].Buttons, labels);
  EXPECT_EQ(prompts.Questions()[0].Caption, QString("C"));
  EXPECT_EQ(prompts.Questions()[0].EscapeButton, 0);
  EXPECT_EQ(prompts.Questions()[4].EscapeButton, 1);
}

// The input box: Escape and the close button answer "no answer" and leave
// the proposal as it was.
TEST(CRNPrompts, QtInputBoxLeftWithEscapeOrCloseKeepsTheProposal) {
  for (const TLeave how : {TLeave::Escape, TLeave::Close}) {
    SCOPED_TRACE(how == TLeave::Escape ? "Escape" : "close");
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      dialog->setTextValue("Typed");
      Leave(*dialog, how);
    });
    QString value = "Garden";
    EXPECT_FALSE(TCRNQtPrompts().InputQuery(nullptr, "Rename Project", "Project name:", value));
    EXPECT_EQ(value, QString("Garden"));
  }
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

// The questions Qt's file dialog asks itself, over the kept dialog: the
// save dialog's "already exists ... replace it?" and its list's Delete.
// Escape and the close button answer No: the dialog stays, nothing is
// chosen, replaced or deleted.
TEST(CRNPrompts, TheFileDialogsOwnQuestionsAnswerNoToEscapeAndClose) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const QString existing = scratch.filePath("events.mp4");
  {
    QFile file(existing);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("kept");
  }
  auto window = std::make_unique<QWidget>();
  TCRNQtPrompts prompts;
  const auto contents = [&] {
    QFile file(existing);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  };
  for (const TLeave how : {TLeave::Escape, TLeave::Close}) {
    SCOPED_TRACE(how == TLeave::Escape ? "Escape" : "close");
    // The save's overwrite question, raised by the dialog's own accept.
    QString asked;
    QStringList buttons;
    bool stayed = false;
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        asked = box->text();
        for (QAbstractButton* button : box->buttons()) buttons << button->text();
        Leave(*box, how);
      });
      QTest::keyClick(dialog->findChild<QLineEdit*>("fileNameEdit"), Qt::Key_Return);
      stayed = dialog->isVisible();
      dialog->reject();
    });
    TCRNFileDialogRequest request;
    request.Title = "Export Events";
    request.Filter = "MP4 video|*.mp4";
    request.DefaultExtension = "mp4";
    request.InitialFolder = scratch.path();
    request.FileName = "events.mp4";
    request.PromptOverwrite = true;
    QString file;
    EXPECT_FALSE(prompts.SaveFile(window.get(), request, file));
    EXPECT_TRUE(asked.contains("already exists")) << asked.toStdString();
    EXPECT_EQ(buttons.size(), 2);
    EXPECT_TRUE(stayed) << "the dialog took the name";
    EXPECT_EQ(contents(), QByteArray("kept"));

    // Delete on the file in the dialog's list.
    asked.clear();
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      auto* list = dialog->findChild<QAbstractItemView*>("listView");
      ASSERT_NE(list, nullptr);
      ASSERT_TRUE(QTest::qWaitFor([&] {
        dialog->selectFile(existing);
        return list->selectionModel()->hasSelection();
      }));
      auto* erase = dialog->findChild<QAction*>("qt_delete_action");
      ASSERT_NE(erase, nullptr);
      QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        asked = box->text();
        Leave(*box, how);
      });
      erase->setEnabled(true);  // as the list's context menu has it for a file that may go
      erase->trigger();
      dialog->reject();
    });
    QStringList files;
    TCRNFileDialogRequest open;
    open.Title = "Open";
    open.InitialFolder = scratch.path();
    EXPECT_FALSE(prompts.OpenFiles(window.get(), open, files));
    EXPECT_TRUE(asked.contains("delete")) << asked.toStdString();
    EXPECT_EQ(contents(), QByteArray("kept"));
  }
}

// Nothing of the kept dialog stays on the screen once it closes, however it
// closes, and the next click lands where it is aimed. The name field's
// completion list is the piece that did stay: a name typed and confirmed
// before the folder's listing names it comes up once the listing does,
// after the dialog has gone (here the file is written only then, as an
// export writes the file just named).
TEST(CRNPrompts, TheKeptDialogLeavesNothingOnTheScreenOnceClosed) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  QWidget window;
  window.resize(400, 300);
  auto* button = new QPushButton("Analyse All", &window);
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  TCRNQtPrompts prompts;
  prompts.PrepareFileDialogs(&window);
  QFileDialog* kept = KeptFileDialog(&window);
  auto* model = kept->findChild<QFileSystemModel*>();
  ASSERT_NE(model, nullptr);

  struct Case {
    const char* What;
    TLeave How;  // after the name is typed; Default is Return in the name field
    int Mode;    // 0 save, 1 open, 2 folder
  } cases[] = {
      {"save, Return", TLeave::Default, 0}, {"save, Escape", TLeave::Escape, 0},
      {"save, close", TLeave::Close, 0},    {"open, Escape", TLeave::Escape, 1},
      {"open, close", TLeave::Close, 1},    {"folder, Escape", TLeave::Escape, 2},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const QString name = scratch.filePath(QString("late-%1.mp4").arg(++round));
    // Each show reads the folder afresh.
    QSignalSpy loaded(model, &QFileSystemModel::directoryLoaded);
    QTimer::singleShot(0, [&] {
      [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_EQ(dialog, kept);
        auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(edit, nullptr);
        dialog->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
        edit->setFocus();
        // The name as typed: its last key asks the completer, which finds
        // nothing yet (the file is written later).
        edit->setText(name.chopped(1));
        QTest::keyClicks(edit, name.right(1));
        ASSERT_EQ(edit->text(), name);
        if (c.How == TLeave::Default) {
          QTest::keyClick(dialog, Qt::Key_Return);  // its default button, Save
        } else {
          // Escape closes the list first when it shows, then the dialog.
          if (c.How == TLeave::Escape && edit->completer()->popup()->isVisible())
            QTest::keyClick(edit, Qt::Key_Escape);
          Leave(*dialog, c.How);
        }
      }();
      if (kept->isVisible()) {
        ADD_FAILURE() << "the dialog stayed";
        kept->reject();
      }
    });
    TCRNFileDialogRequest request;
    request.Title = c.What;
    request.InitialFolder = scratch.path();
    QString file;
    QStringList files;
    if (c.Mode == 0) {
      request.DefaultExtension = "mp4";
      EXPECT_EQ(prompts.SaveFile(&window, request, file), c.How == TLeave::Default);
    } else if (c.Mode == 1) {
      EXPECT_FALSE(prompts.OpenFiles(&window, request, files));
    } else {
      EXPECT_FALSE(prompts.SelectFolder(&window, request.Title, scratch.path(), file));
    }
    EXPECT_FALSE(kept->isVisible());
    // The file comes, and the reading of the folder the show started ends
    // after the dialog has gone.
    {
      QFile late(name);
      ASSERT_TRUE(late.open(QIODevice::WriteOnly));
    }
    const QString folder = QDir(scratch.path()).absolutePath();
    ASSERT_TRUE(QTest::qWaitFor([&] {
      return std::any_of(loaded.begin(), loaded.end(),
                         [&](const QList<QVariant>& AArguments) { return AArguments.value(0).toString() == folder; });
    }));
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    for (QWidget* widget : QApplication::topLevelWidgets())
      EXPECT_FALSE(widget->isVisible() && widget != &window)
          << widget->metaObject()->className() << " stayed on the screen";
    const int before = clicks;
    // Through the window system, as a user's click comes: an open popup
    // would take it.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, button->mapTo(&window, button->rect().center()));
    EXPECT_EQ(clicks, before + 1) << "the first click after the dialog was lost";
    if (QWidget* popup = QApplication::activePopupWidget()) popup->hide();  // the next case starts clean
  }
}

// The inotify watches this process holds on AFolder, or on anything when
// AFolder is empty (the kernel lists each watch of an inotify descriptor
// with the inode it watches).
int WatchesOn(const QString& AFolder = QString()) {
  struct stat folder {};
  if (!AFolder.isEmpty() && ::stat(QFile::encodeName(AFolder).constData(), &folder) != 0) return -1;
  int watches = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(entry.path(), linkError) != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      const auto at = line.find(" ino:");
      if (line.rfind("inotify ", 0) == 0 && at != std::string::npos &&
          (AFolder.isEmpty() || std::stoull(line.substr(at + 5), nullptr, 16) == folder.st_ino))
        ++watches;
    }
  }
  return watches;
}

// The kept dialog watches the folders it lists only while it shows: made
// ahead, and once closed, it watches none of them, not even those along a
// path typed into its name field, so changes there cost the idle window
// nothing. Shown again, it shows what came meanwhile, in the folder it was
// left in.
TEST(CRNPrompts, AClosedFileDialogWatchesNothingAndShowsWhatCameMeanwhile) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const QString videos = QDir(scratch.filePath("videos")).absolutePath();
  const QString deep = videos + "/deep";
  ASSERT_TRUE(QDir().mkpath(deep));
  const auto touch = [](const QString& AFile) {
    QFile file(AFile);
    return file.open(QIODevice::WriteOnly);
  };
  ASSERT_TRUE(touch(videos + "/a.mp4"));
  ASSERT_TRUE(touch(deep + "/d.mp4"));
  QWidget window;
  TCRNQtPrompts prompts;
  prompts.PrepareFileDialogs(&window);
  QFileDialog* kept = KeptFileDialog(&window);
  auto* model = kept->findChild<QFileSystemModel*>();
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(WatchesOn(), 0) << "made ahead, it watches the folder it starts in";

  // What the dialog's list shows (asking the file model for a path would
  // add the path to it).
  const auto listed = [&](const QString& AFile) {
    auto* view = kept->findChild<QListView*>("listView");
    if (!view || !view->model()) return false;
    const QString name = QFileInfo(AFile).fileName();
    for (int row = 0, rows = view->model()->rowCount(view->rootIndex()); row < rows; ++row)
      if (view->model()->index(row, 0, view->rootIndex()).data().toString() == name) return true;
    return false;
  };
  struct Shown {
    int Watched = 0, WatchedDeep = 0;
    bool Listed = false, Appeared = false;
    QString Folder;
  };
  // Shows the dialog until AFile is listed, with the path of a file in
  // "deep" typed into its name field, then makes AMade in its folder and
  // waits for it to be listed too, then cancels it.
  const auto show = [&](const QString& AInitialFolder, const QString& AFile, const QString& AMade = QString()) {
    Shown shown;
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog != kept) {
        ADD_FAILURE() << "not the kept dialog";
        if (dialog) dialog->reject();
        return;
      }
      auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
      edit->setFocus();
      QTest::keyClicks(edit, deep + "/d");
      shown.Listed = QTest::qWaitFor([&] { return listed(AFile) && WatchesOn(deep) > 0; });
      shown.Watched = WatchesOn(videos);
      shown.WatchedDeep = WatchesOn(deep);
      shown.Folder = dialog->directory().absolutePath();
      if (!AMade.isEmpty() && touch(AMade)) shown.Appeared = QTest::qWaitFor([&] { return listed(AMade); });
      dialog->reject();
    });
    TCRNFileDialogRequest request;
    request.Title = "Add Video Files";
    request.InitialFolder = AInitialFolder;
    QStringList files;
    EXPECT_FALSE(prompts.OpenFiles(&window, request, files));
    return shown;
  };

  Shown first = show(videos, videos + "/a.mp4");
  EXPECT_TRUE(first.Listed);
  EXPECT_GT(first.Watched, 0) << "it watches what it shows";
  EXPECT_GT(first.WatchedDeep, 0) << "and the folders of a typed path";
  EXPECT_EQ(WatchesOn(videos), 0) << "closed, it still watches the folder it showed";
  EXPECT_EQ(WatchesOn(deep), 0) << "closed, it still watches the typed path's folder";
  EXPECT_EQ(WatchesOn(), 0) << "closed, it still watches the folders above";

  // A recording comes while it is closed; the next show starts where the
  // last one was left and lists it.
  ASSERT_TRUE(touch(videos + "/b.mp4"));
  Shown again = show(QString(), videos + "/b.mp4", videos + "/c.mp4");
  EXPECT_TRUE(again.Listed) << "the new recording is missing from the list";
  EXPECT_TRUE(again.Appeared) << "a recording made while it shows never appears";
  EXPECT_EQ(QDir(again.Folder), QDir(videos));
  EXPECT_GT(again.Watched, 0);
  EXPECT_EQ(WatchesOn(), 0);
}

}  // namespace
}  // namespace crn
