#pragma once
// A project write held on its thread until the test lets it go, and the
// "Saving project" box cancelled while it waits: the state in which a
// close or a switch waits for a background write.
#include <QApplication>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "project/CRNProjectAutoSave.h"
#include "project/CRNProjectModel.h"
#include "project/storage/ArchiveAppend.h"
#include "project/storage/CRNProjectArchive.h"

namespace crn::test {

// Writes that pass through here wait until it opens. Shared with the
// writer thread, which may still be inside Pass when the test ends.
class WriteGate {
 public:
  // On the writer thread. Bounded, so that a test that never opens the gate
  // fails instead of hanging.
  void Pass() {
    std::unique_lock lock(FLock);
    ++FArrived;
    FChanged.notify_all();
    FChanged.wait_for(lock, std::chrono::seconds(120), [this] { return FOpen; });
  }
  void Open() {
    std::lock_guard lock(FLock);
    FOpen = true;
    FChanged.notify_all();
  }
  bool Holding() const {
    std::lock_guard lock(FLock);
    return FArrived > 0 && !FOpen;
  }

 private:
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  bool FOpen = false;
  int FArrived = 0;
};

// How a background write is held: before a whole write starts, or in the
// middle of an update in place (after its first bytes reached the file).
enum class THold { WholeWrite, UpdateInPlace };

// Installs the hold for the auto-save's next write; the gate opens, and the
// append observer goes, when this goes.
class HeldWrite {
 public:
  HeldWrite(THold how, const std::function<void(TCRNProjectAutoSave::TWriteRunner)>& setRunner)
      : FSetRunner(setRunner) {
    auto gate = FGate;
    if (how == THold::WholeWrite) {
      FSetRunner([gate](TCRNProjectArchiveSave& save) {
        gate->Pass();
        save.Run();
      });
    } else {
      FObserving = true;
      SetArchiveAppendObserver([gate](const ArchiveAppendStep& step) {
        if (step.What == ArchiveAppendStep::Kind::Write) gate->Pass();
      });
    }
  }
  ~HeldWrite() {
    FGate->Open();
    if (FObserving) SetArchiveAppendObserver({});
    FSetRunner([](TCRNProjectArchiveSave& save) { save.Run(); });
  }
  HeldWrite(const HeldWrite&) = delete;
  HeldWrite& operator=(const HeldWrite&) = delete;

  bool Holding() const { return FGate->Holding(); }
  void Release() { FGate->Open(); }

 private:
  std::shared_ptr<WriteGate> FGate = std::make_shared<WriteGate>();
  std::function<void(TCRNProjectAutoSave::TWriteRunner)> FSetRunner;
  bool FObserving = false;
};

// The save box, once it shows.
inline QProgressDialog* SaveBox() {
  auto* box = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
  return box && box->isVisible() && box->objectName() == "ProjectSaveProgress" ? box : nullptr;
}

// How the user cancels the box.
enum class TCancel { CancelButton, Escape };

inline const char* CancelName(TCancel how) { return how == TCancel::Escape ? "Escape" : "Cancel"; }

// Watches for the save box; once it shows, notes its text, cancels it as
// the user would, and lets the held write go on.
class CancelSaveBoxWhenShown {
 public:
  CancelSaveBoxWhenShown(TCancel how, HeldWrite& held) {
    QObject::connect(&FWatch, &QTimer::timeout, [this, how, &held] {
      QProgressDialog* box = SaveBox();
      if (!box || !held.Holding()) return;
      FWatch.stop();
      FText = box->labelText();
      if (how == TCancel::Escape) QTest::keyClick(box, Qt::Key_Escape);
      else QTest::mouseClick(box->findChild<QPushButton*>(), Qt::LeftButton);
      held.Release();
    });
    FWatch.start(5);
  }
  // The box's text when it was cancelled; empty when it never showed.
  const QString& Text() const { return FText; }

 private:
  QTimer FWatch;
  QString FText;
};

}  // namespace crn::test
