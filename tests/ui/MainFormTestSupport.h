#pragma once
// Shared set-up of the main window's project and review tests: a window with
// its own settings, test prompts, and short real clips in a scratch folder.
#include <gtest/gtest.h>

#include <QAction>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <filesystem>
#include <memory>
#include <string>

#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "qtlayer/CRNQtDispatcher.h"
#include "qtlayer/CRNTestPrompts.h"
#include "tests/common/Fixtures.h"
#include "ui/MainUnit.h"

namespace crn::test {

// How a project stores a result file saved in its Results folder, as the
// window does after a scan.
inline std::string StoredResultName(const std::filesystem::path& AResultFile) {
  return (std::filesystem::path("Results") / AResultFile.filename()).string();
}

class MainFormProjectFixture : public testing::Test {
 protected:
  MainFormProjectFixture() : FScope(FPrompts) {}

  void SetUp() override {
    FForm = std::make_unique<TMainForm>(FDispatcher, &FSettings);
    const std::filesystem::path clip =
        VideoFixture("mainform-clip-2s.mp4", "-f lavfi -i testsrc=size=160x90:rate=10 -t 2 -pix_fmt yuv420p");
    ASSERT_FALSE(clip.empty());
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) std::filesystem::copy_file(clip, FScratch / name);
  }

  QString Clip(const char* AName) const { return QString::fromStdString((FScratch / AName).string()); }
  QString Log() const { return FForm->findChild<QPlainTextEdit*>("MemoLog")->toPlainText(); }
  QString LabelText(const char* AName) const { return FForm->findChild<QLabel*>(AName)->text(); }
  void Trigger(const char* AAction) { FForm->findChild<QAction*>(AAction)->trigger(); }
  TCRNProject* Project() const { return FForm->CurrentProject(); }
  // Waits until the saves the window's commands asked for are written: they
  // are, off the main thread, within the auto-save's delay.
  bool SavesWritten() const {
    const TCRNProjectAutoSave& autoSave = FForm->ProjectCommands().AutoSave();
    return QTest::qWaitFor([&] { return !autoSave.Pending() && !autoSave.Writing(); }, 60000);
  }
  // Saved results are read on a worker: true once the one asked for last is
  // shown (or failed).
  bool WaitForResult() const {
    return QTest::qWaitFor([&] { return !FForm->Displayed().ResultPending(); }, 60000);
  }
  // Shows a file's saved result as the window does, and waits until it is read.
  void ShowFile(TCRNProjectFile* AFile, bool AKeepPreview = false) {
    FForm->Displayed().LoadFileResult(AFile, AKeepPreview);
    EXPECT_TRUE(WaitForResult());
  }

  TCRNQtDispatcher FDispatcher;
  TCRNAppSettings FSettings;
  TCRNTestPrompts FPrompts;
  TCRNPromptsScope FScope;
  ScratchDir FScratch;
  std::unique_ptr<TMainForm> FForm;
};

}  // namespace crn::test
