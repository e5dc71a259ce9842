// Pictures of every page of the analysis wizard and the analysis settings
// dialog as a real X server shows them, to look at by eye (captions cut
// off, controls overlapping). Runs only when CORVANEL_SCREENSHOT_DIR names
// a folder; tests/dialogs/dialog_screenshots.sh runs it under Xvfb at
// scale 1 and 1.5.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "dialogs/CRNAnalysisWizard.h"
#include "dialogs/CRNScanSettingsDialog.h"
#include "tests/common/Fixtures.h"

namespace crn {
namespace {

namespace fs = std::filesystem;

QString Folder() { return qEnvironmentVariable("CORVANEL_SCREENSHOT_DIR"); }

void Snap(const QString& AName) {
  QApplication::processEvents();
  QTest::qWait(300);
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QString file = Folder() + "/" + AName + ".png";
  EXPECT_TRUE(screen->grabWindow(0).save(file)) << file.toStdString();
}

// Shows AForm, runs each step and takes a picture after it.
void Shoot(QDialog& AForm, const std::vector<std::pair<QString, std::function<void()>>>& ASteps) {
  AForm.show();
  for (const auto& [name, step] : ASteps) {
    if (step) step();
    Snap(name);
  }
  AForm.reject();
}

class DialogScreenshots : public testing::Test {
 protected:
  void SetUp() override {
    if (Folder().isEmpty()) GTEST_SKIP() << "CORVANEL_SCREENSHOT_DIR is not set";
    if (QGuiApplication::platformName() == "offscreen") GTEST_SKIP() << "needs an X display";
  }
};

TEST_F(DialogScreenshots, AnalysisWizard) {
  TCRNAnalysisWizardValues v;
  v.Settings.AIModelPath = test::PythonFixture("add_one.onnx", "tests/ai/make_models.py", "add_one").string();
  v.Settings.MaskData = "[0]";
  for (const char* name : {"Front door - 2024-05-01 07.30.mp4", "Garden.mp4", "Garage side entrance.mp4"})
    v.Videos.push_back({std::string("/videos/") + name, name});
  v.SelectedVideo = 0;
  v.OverrideCount = 2;
  TCRNAnalysisWizardForm form(nullptr, v);
  Shoot(form, {{"wizard-step1", nullptr},
               {"wizard-step2", [&form] { QTest::mouseClick(form.findChild<QPushButton*>("BtnNext"), Qt::LeftButton); }}});

  v.Settings.AIModelPath = "/missing/model.onnx";
  v.OverrideCount = 0;
  TCRNAnalysisWizardForm missing(nullptr, v);
  Shoot(missing,
        {{"wizard-step2-no-model",
          [&missing] { QTest::mouseClick(missing.findChild<QPushButton*>("BtnStart"), Qt::LeftButton); }}});
}

TEST_F(DialogScreenshots, AnalysisSettings) {
  TCRNScanSettingsRequest request;
  request.Settings.AIModelPath = "/home/user/.local/share/Corvanel/Models/yolov8n-detector.onnx";
  TCRNScanSettingsForm both(nullptr, request);
  Shoot(both, {{"settings-motion", nullptr},
               {"settings-objects", [&both] { both.findChild<QTabWidget*>("Pages")->setCurrentIndex(1); }}});
  request.ObjectsPage = true;
  TCRNScanSettingsForm objects(nullptr, request);
  Shoot(objects, {{"settings-objects-only", nullptr}});
}

}  // namespace
}  // namespace crn
