// Switching from one analysed project to another on the real window: the
// settings the switch changes (the recent list, the last video) are written
// on the settings' writer thread and are on disk when the window closes
// right after, and the preview keeps its SDL renderer across the switch.
#include <QGuiApplication>
#include <QTest>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "motion/QZMotionEvents.h"
#include "platform/GraphicsObjects.h"
#include "platform/Json.h"
#include "platform/TextFiles.h"
#include "project/CRNAnalysisWorkflow.h"
#include "tests/project/ProjectTestSupport.h"
#include "tests/ui/MainFormTestSupport.h"
#include "ui/CRNPreviewSurface.h"

namespace crn::test {
namespace {

namespace fs = std::filesystem;

// A motion result of a 2 s clip with two events.
std::unique_ptr<TQZMotionAnalysisResult> ClipResult(const std::string& AFileId) {
  auto r = std::make_unique<TQZMotionAnalysisResult>();
  r->DurationMs = 2000;
  r->MotionComplete = true;
  r->SourceFileId = AFileId;
  r->MotionIntensityThresholdPercent = 40;
  for (int64_t t = 0; t < 2000; t += 100) {
    TQZMotionSample s;
    s.TimeMs = t;
    s.FrameIndex = t / 100;
    s.HasMotion = (t >= 200 && t <= 600) || (t >= 1200 && t <= 1600);
    s.MotionScore = s.HasMotion ? 45 : 0;
    s.AreaPercent = s.HasMotion ? 25 : 0;
    r->AddSample(s);
  }
  for (const auto& [start, end] : {std::pair<int64_t, int64_t>{200, 600}, {1200, 1600}}) {
    auto e = std::make_unique<TQZMotionEvent>();
    e->StartTimeMs = start;
    e->EndTimeMs = end;
    e->Status = mesKept;
    e->MotionScore = 45;
    e->AreaPercent = 25;
    r->Events().push_back(std::move(e));
  }
  return r;
}

// Watches the settings' writes: which thread made each one, and holds those
// of the writer's thread while asked to (a slow disk).
class WatchedSettingsWrites {
 public:
  explicit WatchedSettingsWrites(TCRNSettingsWriter& AWriter) : FWriter(AWriter) {
    FWriter.SetWriteFunction([this](const fs::path& AFile, std::string_view AText) {
      const bool main = std::this_thread::get_id() == FMainThread;
      {
        std::unique_lock lock(FLock);
        ++(main ? FMainThreadWrites : FWorkerWrites);
        FChanged.notify_all();
        // Bounded, so that a main thread waiting for this write shows as a
        // failure rather than a hung test.
        if (!main) FChanged.wait_for(lock, std::chrono::seconds(20), [this] { return !FHeld; });
      }
      TCRNSettingsWriter::WriteSettingsFile(AFile, AText);
    });
  }
  ~WatchedSettingsWrites() {
    Release();
    FWriter.Flush();
    FWriter.SetWriteFunction(&TCRNSettingsWriter::WriteSettingsFile);
  }
  void Hold() {
    std::lock_guard lock(FLock);
    FHeld = true;
  }
  void Release() {
    std::lock_guard lock(FLock);
    FHeld = false;
    FChanged.notify_all();
  }
  bool WaitForWorkerWrite() {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, std::chrono::seconds(20), [this] { return FWorkerWrites > 0; });
  }
  int MainThreadWrites() const {
    std::lock_guard lock(FLock);
    return FMainThreadWrites;
  }

 private:
  TCRNSettingsWriter& FWriter;
  const std::thread::id FMainThread = std::this_thread::get_id();
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  bool FHeld = false;
  int FMainThreadWrites = 0;
  int FWorkerWrites = 0;
};

class MainFormProjectSwitch : public MainFormProjectFixture {
 protected:
  // A saved project of the clips, each with a saved motion result.
  fs::path AnalysedProject(const char* AName, const std::vector<const char*>& AClips) {
    auto p = TCRNProject::CreateNew(AName);
    p->Settings().AIModelPath = "detector.onnx";
    for (const char* clip : AClips) {
      TCRNProjectFile* file = p->AddVideo((FScratch / clip).string(), true).File;
      EXPECT_NE(file, nullptr);
      if (!file) continue;
      const fs::path name = MakeUniqueResultFileName(p->ResultsPath(), file->FileId, "md");
      fs::create_directories(name.parent_path());
      ClipResult(file->FileId)->SaveToJson(name);
      file->MotionResultJsonFileName = StoredResultName(name);
      file->Status = pfsMdDone;
    }
    const fs::path archive = FScratch / (std::string(AName) + ".crnproj");
    p->SaveAs(archive);
    return archive;
  }
  bool Open(const fs::path& AFile) {
    return FForm->ProjectCommands().OpenProjectFile(QString::fromStdString(AFile.string()));
  }
  // As the recent-projects menu switches.
  bool SwitchTo(const fs::path& AFile) {
    FForm->ProjectCommands().RecentProjectClick(QString::fromStdString(AFile.string()));
    return Project() && Project()->ProjectFileName() == AFile;
  }

  UserFoldersInScratch FFolders;  // workspaces of this test only
};

// ctest-labels: threaded
TEST_F(MainFormProjectSwitch, TheSwitchWritesTheSettingsOffTheMainThreadAndACloseRightAfterKeepsThem) {
  const fs::path a = AnalysedProject("A", {"a.mp4"});
  const fs::path b = AnalysedProject("B", {"b.mp4", "c.mp4"});
  ASSERT_TRUE(Open(a));
  FSettings.FlushSettings();
  {
    WatchedSettingsWrites writes(FSettings.Writer());
    writes.Hold();  // the disk is slow: the switch must not wait for it
    ASSERT_TRUE(SwitchTo(b));
    EXPECT_TRUE(writes.WaitForWorkerWrite());
    EXPECT_EQ(writes.MainThreadWrites(), 0);
    ASSERT_NE(FForm->SelectedProjectFile(), nullptr);
    EXPECT_EQ(FForm->SelectedProjectFile()->SourceFileName, (FScratch / "b.mp4").string());
    EXPECT_EQ(FSettings.LastVideoFileName, (FScratch / "b.mp4").string());
    writes.Release();
    FForm.reset();  // the window closes right after the switch
  }
  // Read as JSON: the writer escapes what is not ASCII in a path.
  const std::string saved = ReadTextFile(FSettings.FileName());
  const std::optional<crn::json::Value> settings = crn::json::Parse(saved);
  ASSERT_TRUE(settings) << saved;
  EXPECT_EQ(settings->GetString("lastVideoFileName", ""), (FScratch / "b.mp4").string()) << saved;
  const crn::json::Value* recent = settings->Find("recentProjectFiles");
  ASSERT_TRUE(recent && recent->IsArray()) << saved;
  std::vector<std::string> names;
  for (const crn::json::Value& name : recent->elements) names.push_back(name.text);
  EXPECT_EQ(names, (std::vector<std::string>{b.string(), a.string()})) << saved;
}

// ctest-labels: threaded
TEST_F(MainFormProjectSwitch, AFailedSettingsWriteIsLoggedOnceByTheWindow) {
  const fs::path a = AnalysedProject("A", {"a.mp4"});
  const fs::path b = AnalysedProject("B", {"b.mp4"});
  ASSERT_TRUE(Open(a));
  FSettings.FlushSettings();
  FSettings.Writer().SetWriteFunction([](const fs::path&, std::string_view) {
    throw std::runtime_error("Cannot replace file 'settings.json': No space left on device");
  });
  // Two switches, each writing the recent list and the last video.
  ASSERT_TRUE(SwitchTo(b));
  ASSERT_TRUE(SwitchTo(a));
  FSettings.FlushSettings();
  const QString line = "Settings could not be saved: Cannot replace file 'settings.json': No space left on device";
  EXPECT_TRUE(QTest::qWaitFor([&] { return Log().contains(line); }, 20000)) << Log().toStdString();
  EXPECT_EQ(Log().count(line), 1) << Log().toStdString();
  FSettings.Writer().SetWriteFunction(&TCRNSettingsWriter::WriteSettingsFile);
}

class MainFormProjectSwitchOnDisplay : public MainFormProjectSwitch {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X11 display";
    MainFormProjectSwitch::SetUp();
  }
};

// Clearing the review on the way out of a project and into the next one
// shows black with the renderer the surface has; it is not destroyed and
// made again.
TEST_F(MainFormProjectSwitchOnDisplay, ThePreviewKeepsItsRendererAcrossASwitch) {
  const fs::path a = AnalysedProject("A", {"a.mp4"});
  const fs::path b = AnalysedProject("B", {"b.mp4", "c.mp4"});
  FForm->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(FForm.get()));
  ASSERT_TRUE(Open(a));
  TCRNPreviewSurface* surface = FForm->Playback().PreviewSurface();
  ASSERT_NE(surface, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return surface->HasRenderer() && FForm->Displayed().Result(); }, 20000));
  const int64_t renderers = GraphicsObjectsMade(TGraphicsObjectKind::SdlRenderer);
  const int64_t windows = GraphicsObjectsMade(TGraphicsObjectKind::SdlWindow);

  for (const fs::path& next : {b, a, b}) {
    ASSERT_TRUE(SwitchTo(next));
    // The next project's first video and its result are on show.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          const TQZMotionAnalysisResult* shown = FForm->Displayed().Result();
          const TCRNProjectFile* file = FForm->SelectedProjectFile();
          return shown && file && shown->SourceFileId == file->FileId;
        },
        20000));
    EXPECT_TRUE(surface->HasRenderer());
    EXPECT_EQ(surface->FrameWidth(), 0) << "the review of the other project was cleared";
  }
  EXPECT_EQ(GraphicsObjectsMade(TGraphicsObjectKind::SdlRenderer), renderers);
  EXPECT_EQ(GraphicsObjectsMade(TGraphicsObjectKind::SdlWindow), windows);
}

}  // namespace
}  // namespace crn::test
