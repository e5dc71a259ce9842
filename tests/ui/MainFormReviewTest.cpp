// The displayed result and the review panel on the real window, with saved
// result files written into a real project beside a real clip.
#include <QApplication>
#include <QComboBox>
#include <atomic>
#include <fstream>
#include <thread>
#include <utility>
#include <QCheckBox>
#include <QTabWidget>
#include <QTest>
#include <QToolTip>
#include <QHelpEvent>
#include <QSignalSpy>
#include <QTreeView>

#include "motion/CRNMotionEventFilter.h"
#include "motion/CRNResultFacts.h"
#include "project/CRNAnalysisWorkflow.h"
#include "review/CRNVideoFileListView.h"
#include "review/QZMotionTimeline.h"
#include "tests/ui/MainFormTestSupport.h"
#include "ui/CRNElidedLabel.h"
#include "ui/CRNReviewRules.h"

namespace crn::test {
namespace {

struct EventSpec {
  int64_t StartMs, EndMs;
  TQZMotionEventStatus Status = mesKept;
  int Detections = 0;
  int Moving = 0;
  std::string ClassName = "";
  int ClassId = -1;
};

class MainFormReview : public MainFormProjectFixture {
 protected:
  void SetUp() override {
    MainFormProjectFixture::SetUp();
    ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("Review", false));
    FFile = FForm->ProjectCommands().AddVideoFileToProject(Clip("a.mp4"));
    ASSERT_NE(FFile, nullptr);
  }

  // A scan of a 10 s video: one sample every 200 ms, moving inside the events.
  std::unique_ptr<TQZMotionAnalysisResult> MakeResult(const std::vector<EventSpec>& AEvents,
                                                      const std::string& AMotionSignature) {
    auto r = std::make_unique<TQZMotionAnalysisResult>();
    r->DurationMs = 10000;
    r->MotionComplete = true;
    r->MotionSettingsSignature = AMotionSignature;
    r->SourceFileId = FFile->FileId;
    r->MotionIntensityThresholdPercent = 60;
    for (int64_t t = 0; t < 10000; t += 200) {
      TQZMotionSample s;
      s.TimeMs = t;
      s.FrameIndex = t / 200;
      for (const EventSpec& e : AEvents)
        if (t >= e.StartMs && t <= e.EndMs) {
          s.HasMotion = true;
          s.MotionScore = 40;
          s.AreaPercent = 20;
        }
      r->AddSample(s);
    }
    for (const EventSpec& spec : AEvents) {
      auto e = std::make_unique<TQZMotionEvent>();
      e->StartTimeMs = spec.StartMs;
      e->EndTimeMs = spec.EndMs;
      e->Status = spec.Status;
      e->MotionScore = 40;
      e->AreaPercent = 20;
      e->AIDetectionCount = spec.Detections;
      e->HasAIDetections = spec.Detections > 0;
      e->AIMovingObjectCount = spec.Moving;
      if (spec.ClassId >= 0) {
        TQZDetectedObject o;
        o.ClassId = spec.ClassId;
        o.ClassName = spec.ClassName;
        e->Objects().push_back(o);
      }
      r->Events().push_back(std::move(e));
    }
    return r;
  }

  // Saves a result as the file's motion or main result.
  void Save(const TQZMotionAnalysisResult& AResult, bool AMotion) {
    const std::filesystem::path name =
        MakeUniqueResultFileName(Project()->ResultsPath(), FFile->FileId, AMotion ? "md" : "ai");
    std::filesystem::create_directories(name.parent_path());
    AResult.SaveToJson(name);
    (AMotion ? FFile->MotionResultJsonFileName : FFile->ResultJsonFileName) = StoredResultName(name);
  }

  QTreeView* List() const { return FForm->findChild<QTreeView*>("ListEvents"); }
  int Rows() const { return List()->model()->rowCount(); }
  QString Cell(int ARow, int AColumn, int ARole = Qt::DisplayRole) const {
    return List()->model()->index(ARow, AColumn).data(ARole).toString();
  }
  bool RowSelected(int ARow) const { return List()->selectionModel()->isRowSelected(ARow, QModelIndex()); }
  // Where row ARow is drawn, across its columns.
  QRect RowRect(int ARow) const {
    const QAbstractItemModel& model = *List()->model();
    return List()->visualRect(model.index(ARow, 0)).united(List()->visualRect(model.index(ARow, model.columnCount() - 1)));
  }
  QStringList Column(int AColumn) const {
    QStringList cells;
    for (int i = 0; i < Rows(); ++i) cells << Cell(i, AColumn);
    return cells;
  }
  void Choose(const char* ABox, int AIndex) {
    auto* box = FForm->findChild<QComboBox*>(ABox);
    box->setCurrentIndex(AIndex);
    emit box->activated(AIndex);  // as the user's choice arrives
  }

  TCRNProjectFile* FFile = nullptr;
};

// Recognised frames of one detection each: (time, class id, class name,
// moving).
struct FrameSpec {
  int64_t TimeMs;
  int32_t ClassId;
  std::string ClassName;
  bool Moving;
};

void AddFrames(TQZMotionEvent& AEvent, const std::vector<FrameSpec>& AFrames) {
  for (const FrameSpec& f : AFrames) {
    TQZDetectedObject d;
    d.ClassId = f.ClassId;
    d.ClassName = f.ClassName;
    d.IsMovingTrack = f.Moving;
    AEvent.AddAIFrame(f.TimeMs, 640, 480)->Detections().push_back(d);
  }
  AEvent.HasAIDetections = true;
  AEvent.AIDetectionCount = static_cast<int32_t>(AFrames.size());
}

QStringList Items(const QComboBox* ABox) {
  QStringList items;
  for (int i = 0; i < ABox->count(); ++i) items << ABox->itemText(i);
  return items;
}

// What the lists and the timeline show of the displayed result comes from
// the facts worked out with it, which must be the facts of that very result
// whatever replaced the one before: its labels, classes and moving intervals.
void ExpectShownFactsDescribeTheResult(TMainForm& AForm) {
  const TQZMotionAnalysisResult* shown = AForm.Displayed().Result();
  ASSERT_NE(shown, nullptr);
  const TCRNResultFacts& facts = AForm.Displayed().ResultFacts();
  EXPECT_TRUE(facts.Describes(shown));
  const TCRNResultFacts fresh = WorkOutResultFacts(*shown);
  EXPECT_EQ(facts.Events, fresh.Events);
  EXPECT_EQ(facts.ObjectClasses, fresh.ObjectClasses);
  EXPECT_EQ(facts.IntensityReference, fresh.IntensityReference);
  // The timeline paints from those same facts: it walks nothing itself.
  auto* timeline = AForm.findChild<TQZMotionTimeline*>("MotionTimeline");
  ASSERT_EQ(timeline->AnalysisResult(), shown);
  EXPECT_EQ(&timeline->Model().Facts(), &facts);
}

TEST_F(MainFormReview, ListsAndTimelineShowTheFactsWorkedOutWithTheRead) {
  auto result = MakeResult({{1000, 3000}, {5000, 7000}}, "sig");
  AddFrames(*result->Events()[0], {{1200, 2, "car", true}, {1500, 0, "person", true}, {2800, 7, "truck", false}});
  AddFrames(*result->Events()[1], {{5500, 16, "dog", true}});
  Save(*result, true);
  ShowFile(FFile, false);
  ExpectShownFactsDescribeTheResult(*FForm);
  EXPECT_EQ(Column(3), (QStringList{"car, person, truck", "dog"}));
  EXPECT_EQ(Items(FForm->findChild<QComboBox*>("ComboObjectFilter")),
            (QStringList{"All objects", "car", "dog", "person", "truck"}));
  const TQZMotionTimelineModel& m = FForm->findChild<TQZMotionTimeline*>("MotionTimeline")->Model();
  EXPECT_EQ(m.MovingIntervalsAt(0), (std::vector<TQZMotionTimeInterval>{{1200, 1500}}));
  EXPECT_EQ(m.MovingIntervalsAt(1), (std::vector<TQZMotionTimeInterval>{{5500, 5500}}));
  // The first interval is what the preview opens with.
  EXPECT_EQ(FForm->Displayed().Facts().SelectedEventIndex, 0);
  EXPECT_EQ(FForm->TimelinePreview().SelectedTimelineKind(), tskMovingInterval);

  // Filtering by a class reads the facts too.
  Choose("ComboObjectFilter", Items(FForm->findChild<QComboBox*>("ComboObjectFilter")).indexOf("dog"));
  EXPECT_EQ(Column(3), QStringList{"dog"});
  EXPECT_EQ(m.FindSegmentAt(m.TimeToX(2000), m.SegmentLaneBounds().Top + 2), -1);
}

// Every way a new result takes the shown one's place brings the facts of
// the new result: a threshold change (read again), a job's new result (the
// file's saved result read again) and the previous saved recognition.
// ctest-labels: threaded
TEST_F(MainFormReview, FactsFollowEveryResultThatReplacesTheShownOne) {
  auto motion = MakeResult({{1000, 3000}, {5000, 7000}}, "sig");
  AddFrames(*motion->Events()[0], {{1200, 2, "car", true}});
  Save(*motion, true);
  ShowFile(FFile, false);
  ExpectShownFactsDescribeTheResult(*FForm);
  auto* objects = FForm->findChild<QComboBox*>("ComboObjectFilter");
  EXPECT_EQ(Items(objects), (QStringList{"All objects", "car"}));

  const TQZMotionAnalysisResult* before = FForm->Displayed().Result();
  FForm->ReviewPanel().TimelineThresholdChanged(30);
  ASSERT_TRUE(WaitForResult());
  ASSERT_NE(FForm->Displayed().Result(), before);
  ExpectShownFactsDescribeTheResult(*FForm);
  EXPECT_EQ(Items(objects), (QStringList{"All objects", "car"}));

  // A job wrote a new result for the file; its completion reads it again.
  std::filesystem::remove(Project()->ResolveProjectFileName(FFile->MotionResultJsonFileName));
  auto rescanned = MakeResult({{2000, 4000}}, "sig");
  AddFrames(*rescanned->Events()[0], {{2500, 5, "bus", true}, {3900, 5, "bus", true}});
  Save(*rescanned, true);
  FForm->Displayed().LoadFileResult(FFile, true);
  ASSERT_TRUE(WaitForResult());
  ExpectShownFactsDescribeTheResult(*FForm);
  EXPECT_EQ(Column(3), QStringList{"bus"});
  EXPECT_EQ(Items(objects), (QStringList{"All objects", "bus"}));
  EXPECT_EQ(FForm->findChild<TQZMotionTimeline*>("MotionTimeline")->Model().MovingIntervalsAt(0),
            (std::vector<TQZMotionTimeInterval>{{2500, 2500}, {3900, 3900}}));

  // The previous saved recognition, recognised with other classes.
  auto recognized = MakeResult({{2000, 4000}, {6000, 8000}}, "other-motion");
  recognized->RecognitionComplete = true;
  AddFrames(*recognized->Events()[1], {{6100, 7, "truck", true}, {6300, 1, "bicycle", false}});
  Save(*recognized, false);
  FFile->HasSavedRecognition = true;
  FForm->Displayed().SavedRecognitionClick();
  // Read as the window reads it: through a const result, which is no change.
  ASSERT_EQ(std::as_const(*FForm->Displayed().Result()).Events().size(), 2u);
  ExpectShownFactsDescribeTheResult(*FForm);
  EXPECT_EQ(Column(3), (QStringList{"", "truck, bicycle"}));
  EXPECT_EQ(Items(objects), (QStringList{"All objects", "bicycle", "truck"}));
}

// Facts handed over with a result that are not that result's (worked out
// for the one it replaces, say) are never shown with it.
TEST_F(MainFormReview, FactsOfAnotherResultAreNeverShownWithTheNewOne) {
  auto old = MakeResult({{1000, 3000}}, "sig");
  AddFrames(*old->Events()[0], {{1200, 2, "car", true}});
  auto stale = std::make_shared<const TCRNResultFacts>(WorkOutResultFacts(*old));
  auto next = MakeResult({{1000, 3000}}, "sig");
  AddFrames(*next->Events()[0], {{2000, 16, "dog", true}});
  FForm->Displayed().ShowAnalysisResult(std::move(next), false, stale);
  ExpectShownFactsDescribeTheResult(*FForm);
  EXPECT_EQ(Column(3), QStringList{"dog"});
  EXPECT_EQ(FForm->findChild<TQZMotionTimeline*>("MotionTimeline")->Model().MovingIntervalsAt(0),
            (std::vector<TQZMotionTimeInterval>{{2000, 2000}}));
  // The timeline alone, given the old facts with the new result, works the
  // new result's out.
  auto* timeline = FForm->findChild<TQZMotionTimeline*>("MotionTimeline");
  timeline->SetAnalysisResult(FForm->Displayed().Result(), stale);
  EXPECT_TRUE(timeline->Model().Facts().Describes(FForm->Displayed().Result()));
  EXPECT_EQ(timeline->Model().MovingIntervalsAt(0), (std::vector<TQZMotionTimeInterval>{{2000, 2000}}));
}

// The shown facts stay the same object while the window only reads the
// result (the lists, the timeline's paint); an edit of a middle event made
// in place, which the result never sees, gives its label at once.
TEST_F(MainFormReview, ShownLabelsFollowAnEditOfAMiddleEventAndNothingElse) {
  auto result = MakeResult({{1000, 2000}, {4000, 5000}, {7000, 8000}}, "sig");
  for (const auto& event : result->Events()) AddFrames(*event, {{event->StartTimeMs + 100, 2, "car", true}});
  Save(*result, true);
  ShowFile(FFile, false);
  ExpectShownFactsDescribeTheResult(*FForm);
  const TCRNResultFacts* facts = &FForm->Displayed().ResultFacts();
  EXPECT_EQ(Column(3), (QStringList{"car", "car", "car"}));
  FForm->grab();
  FForm->findChild<TQZMotionTimeline*>("MotionTimeline")->grab();
  FForm->ReviewPanel().UpdateReviewPanel();
  EXPECT_EQ(&FForm->Displayed().ResultFacts(), facts);

  const TQZMotionAnalysisResult* shown = FForm->Displayed().Result();
  TQZDetectedObject& detection = shown->Events()[1]->AIFrames()[0]->Detections()[0];
  detection.ClassId = 7;
  detection.ClassName = "truck";
  EXPECT_EQ(FForm->Displayed().EventLabel(0), "car");
  EXPECT_EQ(FForm->Displayed().EventLabel(1), "truck");
  EXPECT_EQ(FForm->Displayed().EventLabel(2), "car");
  // The timeline, told of no edit, works the same facts out when it reads them.
  const TCRNResultFacts& now = FForm->Displayed().ResultFacts();
  EXPECT_TRUE(now.Describes(shown));
  EXPECT_EQ(now.Events, WorkOutResultFacts(*shown).Events);
  EXPECT_EQ(FForm->findChild<TQZMotionTimeline*>("MotionTimeline")->Model().Facts().Events, now.Events);
}

TEST_F(MainFormReview, RecognitionResultIsShownOnlyWhenItBelongsToTheSavedMotion) {
  auto motion = MakeResult({{1000, 3000}, {5000, 7000}}, "motion-v2");
  Save(*motion, true);
  auto recognized = MakeResult({{1000, 3000, mesKept, 2, 1, "person", 0}}, "motion-v1");
  recognized->RecognitionComplete = true;
  recognized->Events()[0]->RecognitionComplete = true;
  Save(*recognized, false);
  FFile->HasSavedRecognition = true;

  // The motion was analysed again since: the motion result is shown.
  ShowFile(FFile, false);
  ASSERT_NE(FForm->Displayed().Result(), nullptr);
  EXPECT_EQ(FForm->Displayed().Result()->Events().size(), 2u);
  EXPECT_FALSE(FForm->Displayed().Facts().ShowingSavedRecognition);
  auto* timeline = FForm->findChild<TQZMotionTimeline*>("MotionTimeline");
  ASSERT_NE(timeline, nullptr);
  EXPECT_EQ(timeline->AnalysisResult(), FForm->Displayed().Result());
  EXPECT_EQ(FFile->MotionEventCount, 2);
  EXPECT_EQ(Rows(), 2);

  // "Open previous saved AI analysis": the recognition, marked as older.
  FForm->Displayed().SavedRecognitionClick();
  ASSERT_NE(FForm->Displayed().Result(), nullptr);
  EXPECT_EQ(FForm->Displayed().Result()->Events().size(), 1u);
  EXPECT_TRUE(FForm->Displayed().Facts().ShowingSavedRecognition);
  EXPECT_EQ(timeline->AnalysisResult(), FForm->Displayed().Result());
  EXPECT_EQ(Column(3), QStringList{"person"});
  EXPECT_EQ(FFile->MotionEventCount, 2);  // the entry's counters stay

  // Same signature on both: the recognition result is shown.
  recognized->MotionSettingsSignature = "MOTION-V2";
  std::filesystem::remove(FFile->ResultJsonFileName);
  Save(*recognized, false);
  ShowFile(FFile, false);
  ASSERT_NE(FForm->Displayed().Result(), nullptr);
  EXPECT_TRUE(FForm->Displayed().Result()->RecognitionComplete);
  EXPECT_EQ(FFile->AIGreenCount, 2);
  EXPECT_EQ(FFile->AIOrangeCount, 1);

  // Only a recognition result on disk: it is shown, and the original
  // threshold comes from it.
  std::filesystem::remove(FFile->MotionResultJsonFileName);
  ShowFile(FFile, false);
  ASSERT_NE(FForm->Displayed().Result(), nullptr);
  EXPECT_TRUE(FForm->Displayed().Result()->RecognitionComplete);
}

TEST_F(MainFormReview, StatusSummaryWithTheLogShowsTheSpeedFactor) {
  auto result = MakeResult({{1000, 3000}}, "sig");
  result->DurationMs = 60000;
  result->ProcessingTimeMs = 20000;
  result->AIProcessingTimeMs = 10000;
  Save(*result, true);
  FForm->findChild<QCheckBox*>("CheckDetails")->setChecked(true);
  ShowFile(FFile, false);
  EXPECT_EQ(FForm->StatusPanelText(0), "Scan: MD 0:20.000 | AI 0:10.000 | Total 0:30.000 | events 1 | realtime x2.0");
  FForm->findChild<QCheckBox*>("CheckDetails")->setChecked(false);
  FForm->Displayed().ShowResultSummary(FForm->Displayed().Result());
  EXPECT_EQ(FForm->StatusPanelText(0), "Motion search complete - review preliminary clips");
}

// No scan ran, so none failed; and the card of a file analysed once no
// longer shows the counts of a result that is not there.
TEST_F(MainFormReview, AResultThatCannotBeReadEmptiesTheReviewAndSaysSo) {
  const std::filesystem::path name = Project()->ResultsPath() / "broken.motion.json";
  std::filesystem::create_directories(name.parent_path());
  std::ofstream(name) << "{ not json";
  FFile->MotionResultJsonFileName = "Results/broken.motion.json";
  FFile->Status = pfsAiDone;
  FFile->MotionEventCount = 36;
  ShowFile(FFile, false);
  EXPECT_EQ(FForm->Displayed().Result(), nullptr);
  EXPECT_TRUE(Log().contains("Saved results could not be opened: "));
  const QString status = FForm->StatusPanelText(0);
  EXPECT_FALSE(status.contains("Scan failed")) << status.toStdString();
  EXPECT_TRUE(status.startsWith("The saved result of " + QString::fromStdString(FFile->DisplayName) +
                                " could not be read: "))
      << status.toStdString();
  EXPECT_EQ(Rows(), 0);
  // The card, as the list draws it.
  const auto card = [&] {
    auto* list = FForm->findChild<TCRNVideoFileListView*>();
    const bool unreadable = list && list->ResultUnreadable(FFile->FileId);
    return CardBadgeText(*FFile, unreadable) + " / " + CountersLineText(*FFile, unreadable);
  };
  EXPECT_EQ(card(), "Result unreadable / The saved result could not be read");

  // Read again once it can be, the card shows what was read.
  auto result = MakeResult({{1000, 3000}}, "sig");
  Save(*result, true);
  ShowFile(FFile, false);
  ASSERT_NE(FForm->Displayed().Result(), nullptr);
  EXPECT_EQ(card().find("Result unreadable"), std::string::npos) << card();
  EXPECT_NE(card().find("Events: 1 "), std::string::npos) << card();
}

TEST_F(MainFormReview, EveryEventRejectedForLowMotion) {
  auto result = MakeResult({{1000, 3000}, {5000, 5400}}, "sig");
  Save(*result, true);
  // The selection threshold at its top excludes every clip.
  FFile->Overrides.HasSelectionOverride = true;
  FFile->Overrides.SelectionThresholdPercent = 100;
  ShowFile(FFile, false);
  ASSERT_NE(FForm->Displayed().Result(), nullptr);
  ASSERT_EQ(CountMotionAcceptedEvents(FForm->Displayed().Result()), 0);
  EXPECT_EQ(Column(0), (QStringList{"0:01.000", "0:05.000"}));
  EXPECT_EQ(Column(1), (QStringList{"0:02.000", "0:00.400"}));
  EXPECT_EQ(Column(2), (QStringList{"Excluded motion", "Excluded motion"}));
  EXPECT_EQ(Column(3), (QStringList{"", ""}));
  EXPECT_EQ(LabelText("LabelReviewSummary"), "0 of 2 motion clips selected | 0:00.000 | Motion ready");
  EXPECT_EQ(LabelText("LabelReviewNote"),
            "The selection excludes every clip. Lower the timeline threshold; excluded motion can still be previewed.");
  EXPECT_EQ(FForm->StatusPanelText(1), LabelText("LabelReviewNote"));
  EXPECT_FALSE(FForm->findChild<QAction*>("actAiRescan")->isEnabled());
}

TEST_F(MainFormReview, FiltersThatMatchNothingExplainHowToSeeTheClips) {
  auto result = MakeResult({{1000, 3000}, {5000, 7000, mesKept, 1, 0, "car", 2}}, "sig");
  Save(*result, true);
  ShowFile(FFile, false);
  ASSERT_EQ(Rows(), 2);
  const QString regularNote = LabelText("LabelReviewNote");
  Choose("ComboResultFilter", 1);  // "People"
  EXPECT_EQ(Rows(), 0);
  const QString noMatch = "No events match these filters. Choose All events and All objects to view saved clips.";
  EXPECT_EQ(LabelText("LabelReviewNote"), noMatch);
  auto* timeline = FForm->findChild<TQZMotionTimeline*>("MotionTimeline");
  EXPECT_EQ(timeline->ResultFilter(), rfPeople);
  // The note stays while the filters match nothing, whatever refreshes the
  // window; the status bar says the same.
  FForm->UpdateActionStates();
  QApplication::processEvents();
  EXPECT_EQ(LabelText("LabelReviewNote"), noMatch);
  EXPECT_EQ(FForm->StatusPanelText(1), noMatch);
  FForm->ReviewPanel().UpdateReviewPanel();
  EXPECT_EQ(LabelText("LabelReviewNote"), noMatch);

  Choose("ComboResultFilter", 0);
  EXPECT_EQ(LabelText("LabelReviewNote"), regularNote);
  auto* objects = FForm->findChild<QComboBox*>("ComboObjectFilter");
  ASSERT_EQ(objects->count(), 2);
  EXPECT_EQ(objects->itemText(1), "car");
  Choose("ComboObjectFilter", 1);
  ASSERT_EQ(Rows(), 1);
  EXPECT_EQ(Column(0), QStringList{"0:05.000"});
  EXPECT_EQ(timeline->ObjectClassId(), 2);
  // The first listed event is selected in the list and the timeline.
  EXPECT_EQ(FForm->Displayed().Facts().SelectedEventIndex, 1);
  EXPECT_EQ(timeline->SelectedEvent(), FForm->Displayed().Result()->Events()[1].get());
  EXPECT_TRUE(RowSelected(0));

  // A reload keeps the chosen class and applies the filters again.
  ShowFile(FFile, false);
  EXPECT_EQ(FForm->ReviewPanel().SelectedObjectClassId(), 2);
  EXPECT_EQ(Rows(), 1);
}

TEST_F(MainFormReview, ObjectFilterListsEachNameOnce) {
  auto result = MakeResult({{1000, 2000, mesKept, 1, 0, "Person", 0},
                            {3000, 4000, mesKept, 1, 0, " person ", 5},
                            {5000, 6000, mesKept, 1, 0, "", 7},
                            {7000, 8000, mesKept, 1, 0, "bicycle", 1}},
                           "sig");
  Save(*result, true);
  ShowFile(FFile, false);
  auto* objects = FForm->findChild<QComboBox*>("ComboObjectFilter");
  QStringList names;
  for (int i = 0; i < objects->count(); ++i) names << objects->itemText(i);
  EXPECT_EQ(names, (QStringList{"All objects", "bicycle", "Object 7", "Person"}));
  EXPECT_TRUE(objects->isEnabled());
}

TEST_F(MainFormReview, UserSelectionInTheListSelectsTheEvent) {
  Save(*MakeResult({{1000, 2000}, {3000, 4000}, {6000, 7000}}, "sig"), true);
  ShowFile(FFile, false);
  ASSERT_EQ(Rows(), 3);
  FForm->show();
  FForm->findChild<QTabWidget*>("PageResults")->setCurrentIndex(1);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(FForm.get()));
  // Where the user sees the row: on a small screen at a scale factor the list
  // is narrower than its columns, and the middle of the whole row lies
  // outside the viewport.
  List()->scrollTo(List()->model()->index(2, 0));
  const QRect row = RowRect(2).intersected(List()->viewport()->rect());
  ASSERT_FALSE(row.isEmpty());
  QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, row.center());
  EXPECT_EQ(FForm->Displayed().Facts().SelectedEventIndex, 2);
  auto* timeline = FForm->findChild<TQZMotionTimeline*>("MotionTimeline");
  EXPECT_EQ(timeline->SelectedEvent(), FForm->Displayed().Result()->Events()[2].get());
}

// ctest-labels: threaded
// The Events page lists the displayed result's events and nothing else:
// whichever way the window turns from a file with events to no result at
// all, the rows and the object classes of that file go.
TEST_F(MainFormReview, EventsPageNeverListsTheEventsOfAVideoNoLongerShown) {
  Save(*MakeResult({{1000, 2000}, {3000, 4000, mesKept, 1, 0, "person", 0}}, "sig"), true);
  Trigger("actProjectSave");
  const QString review = QString::fromStdString(Project()->ProjectFileName().string());
  // A second project whose only file has no result.
  ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("Other", false));
  ASSERT_NE(FForm->ProjectCommands().AddVideoFileToProject(Clip("c.mp4")), nullptr);
  Trigger("actProjectSave");
  const QString other = QString::fromStdString(Project()->ProjectFileName().string());

  auto* objects = FForm->findChild<QComboBox*>("ComboObjectFilter");
  auto showEvents = [&] {
    ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(review));
    ASSERT_NE(FForm->SelectedProjectFile(), nullptr);
    ShowFile(FForm->SelectedProjectFile(), false);
    ASSERT_EQ(Rows(), 2);
    ASSERT_EQ(objects->count(), 2);
  };
  auto expectNoEvents = [&](const char* AWay) {
    SCOPED_TRACE(AWay);
    EXPECT_EQ(FForm->Displayed().Result(), nullptr);
    EXPECT_EQ(Rows(), 0);
    EXPECT_EQ(objects->count(), 1);
    EXPECT_EQ(objects->itemText(0), QString("All objects"));
  };

  showEvents();
  ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(other));
  expectNoEvents("opening a project whose selected file has no result");

  showEvents();
  Trigger("actProjectClose");
  expectNoEvents("Close Project");

  showEvents();
  Trigger("actProjectNew");
  expectNoEvents("New Analysis");

  showEvents();
  FPrompts.AnswerFiles({Clip("b.mp4")});
  Trigger("actVideoAddFiles");
  ASSERT_NE(FForm->SelectedProjectFile(), nullptr);
  EXPECT_EQ(FForm->SelectedProjectFile()->SourceFileName, Clip("b.mp4").toStdString());
  expectNoEvents("adding a file");
  EXPECT_TRUE(LabelText("LabelReviewSummary").contains("b.mp4")) << LabelText("LabelReviewSummary").toStdString();
}

// A recording of more than an hour: its Start and Duration cells show the
// whole time ("1:00:02.000"), not a cut one, when listed and after the
// window is laid out again.
TEST_F(MainFormReview, EventTimesOfAnHourOrMoreFitTheirColumns) {
  auto result = MakeResult({{1000, 2000}}, "sig");
  result->DurationMs = 3 * 3600000;
  auto late = std::make_unique<TQZMotionEvent>();
  late->StartTimeMs = 3600000 + 2000;
  late->EndTimeMs = 2 * 3600000 + 4000;
  late->MotionScore = 40;
  late->AreaPercent = 20;
  result->Events().push_back(std::move(late));
  Save(*result, true);
  FForm->resize(1280, 800);
  FForm->show();
  FForm->findChild<QTabWidget*>("PageResults")->setCurrentIndex(1);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(FForm.get()));
  ShowFile(FFile, false);
  ASSERT_EQ(Column(0), (QStringList{"0:01.000", "1:00:02.000"}));
  ASSERT_EQ(Column(1), (QStringList{"0:01.000", "1:00:02.000"}));
  QFont bold = List()->font();
  bold.setBold(true);
  const int text = QFontMetrics(bold).horizontalAdvance("1:00:02.000");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "listed" : "laid out again");
    EXPECT_GT(List()->columnWidth(0), text);
    EXPECT_GT(List()->columnWidth(1), text);
    FForm->resize(1300, 820);
    QApplication::processEvents();
  }
}

TEST_F(MainFormReview, ThresholdFromTheTimelineIsStoredForTheFile) {
  Save(*MakeResult({{1000, 3000}, {5000, 7000}}, "sig"), true);
  ShowFile(FFile, false);
  const TQZMotionAnalysisResult* before = FForm->Displayed().Result();
  FForm->ReviewPanel().TimelineThresholdChanged(130);
  EXPECT_TRUE(WaitForResult());
  EXPECT_TRUE(FFile->Overrides.HasSelectionOverride);
  EXPECT_EQ(FFile->Overrides.SelectionThresholdPercent, 100);
  EXPECT_TRUE(Log().contains("Selection for a.mp4: threshold 100%. Saved motion candidates are reused."));
  EXPECT_NE(FForm->Displayed().Result(), nullptr);
  EXPECT_EQ(FForm->Displayed().Result()->MotionIntensityThresholdPercent, 100);
  (void)before;
  // Saved in the archive.
  ASSERT_TRUE(SavesWritten());
  auto reopened = TCRNProject::LoadFromFile(Project()->ProjectFileName());
  EXPECT_EQ(reopened->Files()[0]->Overrides.SelectionThresholdPercent, 100);

  // Restore: the threshold the motion scan saved, as an override.
  FForm->ReviewPanel().ResetSelectionClick();
  EXPECT_TRUE(FFile->Overrides.HasSelectionOverride);
  EXPECT_EQ(FFile->Overrides.SelectionThresholdPercent, 60);

  // While a job runs, a drag changes nothing.
  auto release = std::make_shared<std::atomic<bool>>(false);
  TCRNMainJob job = TCRNMainJob::Of(
      release,
      +[](std::shared_ptr<std::atomic<bool>>& ARelease, TCRNJobChannel& AChannel) {
        while (!*ARelease && !AChannel.Cancelled()) std::this_thread::yield();
        return true;
      },
      nullptr);
  ASSERT_TRUE(FForm->Jobs().Start(std::move(job)));
  FForm->ReviewPanel().TimelineThresholdChanged(10);
  EXPECT_EQ(FFile->Overrides.SelectionThresholdPercent, 60);
  *release = true;
  FDispatcher.Pump([&] { return !FForm->IsBusy(); }, std::chrono::seconds(60));
}

// The card shows at once, the timeline and the events once the worker has
// read the result; a newer selection wins over one still being read, and a
// file without result files is shown at once.
// ctest-labels: threaded
TEST_F(MainFormReview, ACardShowsAtOnceAndItsResultWhenRead) {
  TCRNProjectFile* second = FForm->ProjectCommands().AddVideoFileToProject(Clip("b.mp4"));
  TCRNProjectFile* third = FForm->ProjectCommands().AddVideoFileToProject(Clip("c.mp4"));
  ASSERT_TRUE(second && third);
  Save(*MakeResult({{1000, 3000}, {5000, 7000}}, "sig"), true);
  auto other = MakeResult({{2000, 4000}}, "sig");
  other->SourceFileId = second->FileId;
  const std::filesystem::path name = MakeUniqueResultFileName(Project()->ResultsPath(), second->FileId, "md");
  other->SaveToJson(name);
  second->MotionResultJsonFileName = StoredResultName(name);

  FForm->ProjectCommands().RebindFileList(Clip("c.mp4"));
  EXPECT_FALSE(FForm->Displayed().ResultPending()) << "no result files: nothing to read";
  EXPECT_EQ(FForm->Displayed().Result(), nullptr);

  FForm->ProjectCommands().RebindFileList(Clip("a.mp4"));
  EXPECT_EQ(FForm->SelectedProjectFile(), FFile);
  EXPECT_TRUE(FForm->Displayed().ResultPending());
  EXPECT_EQ(FForm->StatusPanelText(0), "Reading the saved result of a.mp4...");
  EXPECT_EQ(FForm->Displayed().Result(), nullptr);
  FForm->ProjectCommands().RebindFileList(Clip("b.mp4"));
  EXPECT_EQ(FForm->SelectedProjectFile(), second);
  ASSERT_TRUE(WaitForResult());
  ASSERT_NE(FForm->Displayed().Result(), nullptr);
  EXPECT_EQ(FForm->Displayed().Result()->Events().size(), 1u);
  EXPECT_EQ(FForm->findChild<TQZMotionTimeline*>("MotionTimeline")->AnalysisResult(), FForm->Displayed().Result());
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(second->MotionEventCount, 1);
  EXPECT_NE(FForm->StatusPanelText(0), "Reading the saved result of b.mp4...");

  FForm->ProjectCommands().RebindFileList(Clip("c.mp4"));
  EXPECT_FALSE(FForm->Displayed().ResultPending());
  EXPECT_EQ(FForm->Displayed().Result(), nullptr);
  EXPECT_EQ(Rows(), 0);
}

TEST_F(MainFormReview, ThresholdForEveryVideo) {
  TCRNProjectFile* second = FForm->ProjectCommands().AddVideoFileToProject(Clip("b.mp4"));
  ASSERT_NE(second, nullptr);
  Save(*MakeResult({{1000, 3000}}, "sig"), true);
  FForm->ProjectCommands().RebindFileList(Clip("a.mp4"));
  ASSERT_EQ(FForm->SelectedProjectFile(), FFile);
  ASSERT_TRUE(WaitForResult());
  QAction* apply = FForm->findChild<QAction*>("BtnApplySelectionQueue");
  EXPECT_TRUE(apply->isEnabled());
  FForm->Displayed().Result()->MotionIntensityThresholdPercent = 45;  // as a drag leaves it
  apply->trigger();
  EXPECT_EQ(second->Overrides.SelectionThresholdPercent, 45);
  EXPECT_TRUE(second->Overrides.HasSelectionOverride);
  EXPECT_EQ(FFile->Overrides.SelectionThresholdPercent, 45);
}

TEST_F(MainFormReview, ReplacingTheResultRebuildsTheListEvenWithEqualContent) {
  Save(*MakeResult({{1000, 3000}, {5000, 7000}}, "sig"), true);
  ShowFile(FFile, false);
  const QSignalSpy resets(List()->model(), &QAbstractItemModel::modelReset);
  FForm->ReviewPanel().RefreshEventList();
  EXPECT_EQ(resets.count(), 0);  // same result, same filters: kept
  ShowFile(FFile, false);  // an equal copy: built again
  EXPECT_GT(resets.count(), 0);
  ASSERT_EQ(Rows(), 2);
  EXPECT_EQ(Cell(0, 0), "0:01.000");
}

TEST_F(MainFormReview, NoResultShowsThePreviewNote) {
  ShowFile(FFile, false);
  EXPECT_EQ(FForm->Displayed().Result(), nullptr);
  EXPECT_EQ(LabelText("LabelReviewSummary"), "a.mp4 - Ready to analyze");
  EXPECT_EQ(LabelText("LabelReviewNote"),
            "Source preview is ready. Run Motion Scan to enable Ai Scan, or Analyse All to scan the queue "
            "automatically.");
  EXPECT_FALSE(FForm->findChild<QComboBox*>("ComboResultFilter")->isEnabled());
  FForm->CloseProject(true);
  EXPECT_EQ(LabelText("LabelReviewSummary"), "Click Analyse All to add and scan videos");
}

}  // namespace
}  // namespace crn::test

namespace crn::test {
namespace {

TEST_F(MainFormReview, ListSelectionStaysVisibleWithoutFocusAndCodeChangesRaiseNothing) {
  const QPalette palette = List()->palette();
  EXPECT_EQ(palette.color(QPalette::Inactive, QPalette::Highlight),
            palette.color(QPalette::Active, QPalette::Highlight));
  Save(*MakeResult({{1000, 2000}, {3000, 4000}}, "sig"), true);
  ShowFile(FFile, false);
  // Refilling the boxes or selecting rows from code runs no handler.
  FForm->findChild<QComboBox*>("ComboResultFilter")->setCurrentIndex(3);
  EXPECT_EQ(Rows(), 2);
  FForm->TimelinePreview().SelectListedEvent(1);
  EXPECT_TRUE(RowSelected(1));
  EXPECT_EQ(FForm->Displayed().Facts().SelectedEventIndex, 1);
  // A reload re-applies the chosen filter and preselects the first listed event.
  ShowFile(FFile, false);
  ASSERT_GT(Rows(), 0);
  EXPECT_EQ(FForm->Displayed().Facts().SelectedEventIndex, List()->model()->index(0, 0).data(Qt::UserRole).toInt());
  EXPECT_TRUE(FForm->TimelinePreview().PlayerControlsEnabled());
  // Without a result the preview is off and the local bar disabled.
  ShowFile(nullptr, false);
  EXPECT_FALSE(FForm->TimelinePreview().PlayerControlsEnabled());
  EXPECT_FALSE(FForm->findChild<QWidget*>("LocalTimeline")->isEnabled());
}

}  // namespace
}  // namespace crn::test

namespace crn::test {
namespace {

// The note is word-wrapped across the review panel and wholly visible, also
// when the Events page was hidden while the window was sized and when a note
// longer than its two designed lines arrives later.
TEST_F(MainFormReview, TheNoteWrapsAcrossThePanelAndStaysWhollyVisible) {
  FForm->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(FForm.get()));
  auto* pages = FForm->findChild<QTabWidget*>("PageResults");
  auto* panel = FForm->findChild<QWidget*>("PanelReview");
  auto* note = FForm->findChild<QLabel*>("LabelReviewNote");
  const QString longNote =
      "AI complete with previous settings. Saved events remain available for preview and export. Run Ai Scan to "
      "update recognition. Additional clips need Ai Scan; these clips are preliminary. This older result has no "
      "selection samples. Find motion again to adjust selection.";
  for (const QSize size : {QSize(1280, 800), QSize(1920, 1080)}) {
    SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
    pages->setCurrentIndex(0);
    FForm->resize(size);
    ShowFile(FFile, false);  // no result yet: the source-preview note
    QCoreApplication::processEvents();
    pages->setCurrentIndex(1);
    QCoreApplication::processEvents();
    for (const QString& text : {note->text(), longNote}) {
      note->setText(text);
      QCoreApplication::processEvents();
      EXPECT_TRUE(note->wordWrap());
      EXPECT_TRUE(note->isVisible());
      // Across the panel, 6 pixels in from either side (at 96 PPI).
      const int inset = qRound(6 * FForm->PixelsPerInch() / 96.0 / FForm->devicePixelRatioF());
      EXPECT_NEAR(note->x(), inset, 1);
      EXPECT_NEAR(note->width(), panel->width() - 2 * inset, 2);
      EXPECT_GE(note->height(), note->heightForWidth(note->width())) << text.toStdString();
      EXPECT_LE(note->geometry().bottom(), panel->height());
      EXPECT_FALSE(static_cast<TCRNElidedLabel*>(note)->IsElided());
    }
  }

  // A window too short for the whole note: the lines that fit, the last one
  // ending in an ellipsis, and the whole note as the tool tip.
  // The panel writes its own note again whenever the window's state moves
  // (the source preview opening, say): the long note is set again until it
  // stands, laid out.
  FForm->resize(1097, 520);
  auto* shortened = static_cast<TCRNElidedLabel*>(note);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        if (note->text() != longNote) note->setText(longNote);
        return note->text() == longNote && shortened->IsElided();
      },
      60000));
  const QStringList lines = shortened->DisplayedText().split('\n');
  EXPECT_LE(lines.size() * note->fontMetrics().lineSpacing() - note->fontMetrics().leading(), note->height());
  EXPECT_TRUE(lines.last().endsWith(QChar(0x2026)));
  for (const QString& line : lines) EXPECT_LE(note->fontMetrics().horizontalAdvance(line), note->width());
  EXPECT_EQ(shortened->ToolTipText(), longNote);
}

// Times and the usual status are drawn whole in their columns, also in the
// bold font of highlighted rows and whatever font the system gives the list.
TEST_F(MainFormReview, EventTimesAndStatusFitTheirColumns) {
  Save(*MakeResult({{1000, 2500}, {3000, 4500, mesKept, 2, 1, "person", 0}, {605000, 659999}}, "sig"), true);
  FForm->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(FForm.get()));
  FForm->resize(1280, 800);
  ShowFile(FFile, false);
  FForm->findChild<QTabWidget*>("PageResults")->setCurrentIndex(1);
  QCoreApplication::processEvents();
  ASSERT_EQ(Rows(), 3);
  QFont bold = List()->font();
  bold.setBold(true);
  const QFontMetrics metrics(bold);
  for (int row = 0; row < 3; ++row)
    for (int column = 0; column < 3; ++column) {
      const QString text = Cell(row, column);
      EXPECT_LT(metrics.horizontalAdvance(text), List()->columnWidth(column)) << text.toStdString();
    }
  EXPECT_GE(List()->columnWidth(3), 80);
}

// On a small screen the objects column is narrower than a busy event's
// label: hovering over the cell shows the whole label, and only there.
TEST_F(MainFormReview, TheWholeObjectLabelShowsOnHover) {
  auto result = MakeResult({{1000, 3000}, {5000, 7000}}, "sig");
  AddFrames(*result->Events()[0], {{1200, 2, "car", true},
                                   {1400, 7, "truck", true},
                                   {1600, 5, "bus", true},
                                   {1800, 0, "person", true},
                                   {2000, 1, "bicycle", true},
                                   {2200, 3, "motorcycle", true}});
  Save(*result, true);
  FForm->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(FForm.get()));
  FForm->resize(1366, 768);
  ShowFile(FFile, false);
  FForm->findChild<QTabWidget*>("PageResults")->setCurrentIndex(1);
  QCoreApplication::processEvents();
  const QString label = "car, truck, bus, person, bicycle, motorcycle";
  ASSERT_EQ(Column(3), (QStringList{label, ""}));
  EXPECT_EQ(Cell(0, 3, Qt::ToolTipRole), label);
  EXPECT_EQ(Cell(1, 3, Qt::ToolTipRole), "");  // nothing to show
  for (int column = 0; column < 3; ++column) EXPECT_EQ(Cell(0, column, Qt::ToolTipRole), "") << column;

  // The label is wider than its column, and the hover shows it whole.
  List()->scrollTo(List()->model()->index(0, 3));
  const QRect cell = List()->visualRect(List()->model()->index(0, 3)).intersected(List()->viewport()->rect());
  ASSERT_FALSE(cell.isEmpty());
  EXPECT_GT(List()->fontMetrics().horizontalAdvance(label), List()->columnWidth(3));
  const QPoint at = cell.center();
  QHelpEvent hover(QEvent::ToolTip, at, List()->viewport()->mapToGlobal(at));
  QApplication::sendEvent(List()->viewport(), &hover);
  EXPECT_EQ(QToolTip::text(), label);
  QToolTip::hideText();
}

TEST_F(MainFormReview, LocateVideoShowsOnlyForAMissingSource) {
  FForm->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(FForm.get()));
  FForm->resize(1280, 800);  // wide enough for the whole timeline tool bar
  auto* locate = FForm->findChild<QWidget*>("BtnLocateSource");
  // The tool bar shows and hides the button when it lays its widgets out again.
  auto shown = [&](bool AVisible) { return QTest::qWaitFor([&] { return locate->isVisible() == AVisible; }, 60000); };
  for (bool available : {true, false, true, false, true}) {
    FFile->SourceAvailable = available;
    FForm->ReviewPanel().UpdateReviewPanel();
    EXPECT_TRUE(shown(!available)) << available;
    QCoreApplication::processEvents();
    EXPECT_EQ(locate->isVisible(), !available) << "stays";
  }
}

}  // namespace
}  // namespace crn::test
