// The saves that the window's everyday commands make on a large project,
// offscreen: for each command, the longest stretch for which it held the main
// thread (a 1 ms heartbeat records the gaps between its ticks, from the
// command until its saves, and a job it starts, are done) and how many
// archive saves it led to (ProjectArchiveSaveCount).
//
// The project holds an analysed clip beside an exported clip in "Reports",
// stored as media is, of CORVANEL_BENCH_PROJECT_GIB GiB (4.4 unless set).
// Everything is made in a scratch folder under TMPDIR and deleted at the end.
// Run it with private XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR folders, as
// the program itself.
#include <benchmark/benchmark.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "bench/window/LargeProject.h"
#include "dialogs/CRNAnalysisWizard.h"
#include "dialogs/CRNDialogLayer.h"
#include "dialogs/OptionsUnit.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "project/storage/CRNProjectArchive.h"
#include "qtlayer/CRNQtDispatcher.h"
#include "qtlayer/CRNTestPrompts.h"
#include "ui/MainUnit.h"

namespace fs = std::filesystem;

namespace {

using namespace crn::bench;

struct CommandCost {
  double LongestMs = 0;
  double TotalMs = 0;
  uint64_t Saves = 0;
};

// Runs ACommand, then the event loop until the window is idle again: no job
// running, no save waiting or being written.
CommandCost Measure(crn::TMainForm& AForm, const std::function<void()>& ACommand) {
  const uint64_t savesBefore = crn::ProjectArchiveSaveCount();
  MainThreadGaps gaps;
  ACommand();
  const auto idle = [&AForm] {
    const auto& autoSave = AForm.ProjectCommands().AutoSave();
    return !AForm.IsBusy() && !autoSave.Pending() && !autoSave.Writing();
  };
  while (!idle()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  const StepTimes times = gaps.Stop();
  return {times.LongestMs, times.TotalMs, crn::ProjectArchiveSaveCount() - savesBefore};
}

void BM_EverydayCommandSaves(benchmark::State& state) {
  Scratch scratch;
  const fs::path clip = scratch.Path / "clip.mp4";
  if (!MakeClip(clip, 4)) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  fs::copy_file(clip, scratch.Path / "second.mp4");
  fs::copy_file(clip, scratch.Path / "moved.mp4");
  const double gib = BenchProjectGib(4.4);
  const fs::path large = scratch.Path / "Large.crnproj";
  MakeLargeProject(large, clip, static_cast<uint64_t>(gib * 1024 * 1024 * 1024));
  const auto name = [](const fs::path& AFile) { return QString::fromStdString(AFile.string()); };

  for (auto _ : state) {
    crn::TCRNQtDispatcher dispatcher;
    TCRNAppSettings settings;
    crn::TCRNTestPrompts prompts;
    crn::TCRNPromptsScope promptsScope(prompts);
    crn::TCRNScriptedDialogs dialogs;
    crn::TCRNDialogsScope dialogsScope(dialogs);
    auto form = std::make_unique<crn::TMainForm>(dispatcher, &settings);
    form->show();
    QApplication::processEvents();
    if (!form->ProjectCommands().OpenProjectFile(name(large)) || !form->CurrentProject()) {
      state.SkipWithError("the large project did not open");
      return;
    }
    crn::TCRNProjectCommands& commands = form->ProjectCommands();
    const auto trigger = [&form](const char* AAction) { form->findChild<QAction*>(AAction)->trigger(); };
    const auto select = [&](const fs::path& ASource) { commands.RebindFileList(name(ASource)); };
    const auto record = [&state](const char* ACommand, const CommandCost& ACost) {
      state.counters[std::string(ACommand) + "LongestStepMs"] = ACost.LongestMs;
      state.counters[std::string(ACommand) + "Saves"] = static_cast<double>(ACost.Saves);
    };

    select(clip);
    record("MotionScan", Measure(*form, [&] { trigger("actAnalyzeSelected"); }));
    TCRNProjectFile* file = form->SelectedProjectFile();
    if (!file || file->Status != pfsMdDone) {
      state.SkipWithError("the motion scan did not finish");
      return;
    }
    record("Threshold", Measure(*form, [&] { form->ReviewPanel().SetFileSelectionThreshold(file, 40); }));
    record("MaskOverride", Measure(*form, [&] { commands.SaveFileMaskOverride(file, "[0,1,1,0]", 2, 2); }));
    dialogs.Answer<crn::TOptionsDialog>([](const crn::TCRNOptionsRequest& ARequest) {
      crn::TCRNOptionsRequest answer = ARequest;
      answer.Values.MotionSensitivity = ARequest.Values.MotionSensitivity == 60 ? 61 : 60;
      answer.SaveAll = true;
      return std::optional<crn::TCRNOptionsRequest>(answer);
    });
    record("Options", Measure(*form, [&] { trigger("actOptions"); }));
    // The analysis settings' OK starts Analyse All, which the measure follows to its end.
    dialogs.Answer<crn::TAnalysisWizardDialog>([](const crn::TCRNAnalysisWizardValues& AValues) {
      crn::TCRNAnalysisWizardValues answer = AValues;
      answer.Settings.MotionSensitivity = AValues.Settings.MotionSensitivity == 55 ? 56 : 55;
      return std::optional<crn::TCRNAnalysisWizardValues>(answer);
    });
    record("AnalysisSettingsAndAnalyseAll", Measure(*form, [&] { trigger("actAnalyzeProject"); }));
    prompts.AnswerFiles({name(scratch.Path / "second.mp4")});
    record("AddVideoFiles", Measure(*form, [&] { trigger("actVideoAddFiles"); }));
    select(scratch.Path / "second.mp4");
    prompts.AnswerFiles({name(scratch.Path / "moved.mp4")});
    record("Locate", Measure(*form, [&] { commands.LocateSourceClick(); }));
    record("RemoveFile", Measure(*form, [&] { trigger("actVideoRemoveFile"); }));
    prompts.AnswerInput("Renamed");
    record("Rename", Measure(*form, [&] { trigger("actProjectRename"); }));
    if (form->CurrentProject()->ProjectName() != "Renamed") {
      state.SkipWithError("the rename did not happen");
      return;
    }
    form->close();
    form.reset();
    dispatcher.Close();
  }
  state.counters["ArchiveGiB"] = gib;
}
BENCHMARK(BM_EverydayCommandSaves)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
