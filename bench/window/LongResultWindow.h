#pragma once
// A main window whose project holds one video with a saved motion result of
// three hours (one event every 70 s), shared by the window benchmarks. The
// video file is not a real video: nothing here decodes it.
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench/LongMotionResult.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNAppSettings.h"
#include "qtlayer/CRNQtDispatcher.h"
#include "ui/MainUnit.h"

namespace crn::bench {

struct LongResultWindow {
  QTemporaryDir Home;
  crn::TCRNQtDispatcher Dispatcher;
  TCRNAppSettings Settings;
  std::unique_ptr<crn::TMainForm> Form;
  TCRNProjectFile* File = nullptr;

  LongResultWindow() {
    qputenv("XDG_CONFIG_HOME", (Home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (Home.path() + "/data").toUtf8());
    if (qEnvironmentVariableIsEmpty("SDL_AUDIODRIVER")) qputenv("SDL_AUDIODRIVER", "dummy");
    Form = std::make_unique<crn::TMainForm>(Dispatcher, &Settings);
    Form->ProjectCommands().CreateNewProject("Bench", false);
    const std::string source = (Home.path() + "/camera.mp4").toStdString();
    std::ofstream(source) << "not decoded here";
    File = Form->ProjectCommands().AddVideoFileToProject(QString::fromStdString(source));
    auto result = LongResult(5);
    result->DurationMs = 3 * 3600 * 1000;
    result->MotionComplete = true;
    result->SourceFileId = File->FileId;
    const auto name = MakeUniqueResultFileName(Form->CurrentProject()->ResultsPath(), File->FileId, "md");
    std::filesystem::create_directories(name.parent_path());
    result->SaveToJson(name);
    File->MotionResultJsonFileName = (std::filesystem::path("Results") / name.filename()).string();
  }
};

}  // namespace crn::bench
