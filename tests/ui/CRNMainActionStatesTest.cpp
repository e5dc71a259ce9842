/*
 * Checks which commands ComputeActionStates leaves usable for a given set of facts. Each test
 * begins with a default TCRNMainActionFacts, raises the flags of one situation and compares the
 * returned states, so a flag left alone counts as false. No window or project is opened: the facts
 * are plain values, and one call turns them into the states. The tests go from no project, through
 * whole-project and single-file commands, to a running job and the preview.
 */
#include "ui/CRNMainActionStates.h"

#include <gtest/gtest.h>

namespace crn {
namespace {

// Only SettingsExist is raised, so the commands found usable here need neither a project nor a
// file. AnalyzeProject is among them.
TEST(CRNMainActionStates, NoProject) {
  TCRNMainActionFacts f;
  f.SettingsExist = true;
  const TCRNMainActionStates s = ComputeActionStates(f);
  for (bool usable : {s.ProjectNew, s.ProjectOpen, s.VideoAddFiles, s.AnalyzeProject, s.Options, s.Exit, s.About})
    EXPECT_TRUE(usable);
  for (bool unusable : {s.ProjectSave, s.ProjectRename, s.ProjectClose, s.VideoRemoveFile, s.AnalyzeSelected,
                        s.AiRescan, s.ExportReport, s.EditMask, s.StopAnalysis, s.ViewSource, s.RecentProjectsMenu})
    EXPECT_FALSE(unusable);
  EXPECT_EQ(s.PlayPauseCaption, QString("Play"));
}

// Files that are all missing block the command, but having no files does not. One available source
// is enough.
TEST(CRNMainActionStates, AnalyseAllNeedsAnAvailableSourceUnlessTheProjectIsEmpty) {
  struct Case {
    bool project, hasFiles, anyAvailable, busy, expected;
  } cases[] = {
      {false, false, false, false, true},  // no project: starts by adding videos
      {true, false, false, false, true},   // empty project
      {true, true, false, false, false},   // every source missing
      {true, true, true, false, true},
      {true, true, true, true, false},     // busy
  };
  for (const Case& c : cases) {
    TCRNMainActionFacts f;
    f.Project = c.project;
    f.HasFiles = c.hasFiles;
    f.AnyAvailable = c.anyAvailable;
    f.Busy = c.busy;
    EXPECT_EQ(ComputeActionStates(f).AnalyzeProject, c.expected)
        << c.project << c.hasFiles << c.anyAvailable << c.busy;
  }
}

TEST(CRNMainActionStates, FindMovedFootageOnlyWhileSomeSourceIsMissing) {
  struct Case {
    bool project, anyMissing, busy, expected;
  } cases[] = {
      {false, false, false, false},
      {true, false, false, false},  // every source where it was
      {true, true, false, true},
      {true, true, true, false},  // busy
  };
  for (const Case& c : cases) {
    TCRNMainActionFacts f;
    // The two facts move together, so the first row is a window without a project and the others a
    // project that has files.
    f.Project = f.HasFiles = c.project;
    f.AnyMissing = c.anyMissing;
    f.Busy = c.busy;
    EXPECT_EQ(ComputeActionStates(f).FindMovedFootage, c.expected) << c.project << c.anyMissing << c.busy;
  }
}

// Every fact that could enable a command is raised along with Busy, so a command that is off here
// is off because of the job, not for want of a file, result or selection.
TEST(CRNMainActionStates, WhileAJobRunsOnlyTheViewingCommandsKeepTheirState) {
  TCRNMainActionFacts f;
  f.Busy = true;
  f.Project = f.HasFiles = f.File = f.Available = f.AnyAvailable = f.AnyMissing = true;
  f.TimelineResult = f.TimelineEvents = f.TimelineEventSelected = true;
  f.Recognizable = f.Candidates = f.AiIntervals = true;
  f.PreviewOn = f.PreviewEventSelected = true;
  f.SettingsExist = f.RecentProjects = true;
  const TCRNMainActionStates s = ComputeActionStates(f);
  EXPECT_TRUE(s.StopAnalysis);
  EXPECT_TRUE(s.ViewSource);
  // Moving about the timeline stays possible during a job, while exporting the selected segment,
  // in the list below, does not.
  EXPECT_TRUE(s.TimelineZoomIn && s.TimelineZoomOut && s.TimelinePreviousSegment && s.TimelineNextSegment);
  EXPECT_TRUE(s.PlayerPlayPause);
  for (bool off : {s.ProjectNew, s.ProjectOpen, s.ProjectSave, s.ProjectRename, s.ProjectClose, s.Exit,
                   s.VideoAddFiles, s.VideoRemoveFile, s.AnalyzeSelected, s.AnalyzeProject, s.AiRescan,
                   s.ExportReport, s.EditMask, s.Options, s.About, s.PreviousAi, s.NextAi, s.RecentProjectsMenu,
                   s.TimelineExportSegment, s.FindMovedFootage})
    EXPECT_FALSE(off);
}

// Available gates every column of expected states: with the source missing, the other three facts
// change nothing. A new motion scan and mask editing need no more than that, recognition also
// needs Recognizable and Candidates, and stepping through AI intervals needs AiIntervals.
TEST(CRNMainActionStates, SelectedFileCommands) {
  struct Case {
    const char* name;
    bool available, recognizable, candidates, aiIntervals;
    bool motionScan, aiScan, editMask, viewSource, aiStep;
  } cases[] = {
      {"missing source", false, true, true, true, false, false, false, false, false},
      {"fresh motion with candidates", true, true, true, true, true, true, true, true, true},
      {"stale motion", true, false, true, false, true, false, true, true, false},
      {"no candidates", true, true, false, false, true, false, true, true, false},
  };
  for (const Case& c : cases) {
    TCRNMainActionFacts f;
    f.Project = f.HasFiles = f.File = true;
    f.Available = c.available;
    // The selected file is the project's only one here, so both availability facts agree.
    f.AnyAvailable = c.available;
    f.Recognizable = c.recognizable;
    f.Candidates = c.candidates;
    f.AiIntervals = c.aiIntervals;
    const TCRNMainActionStates s = ComputeActionStates(f);
    EXPECT_EQ(s.AnalyzeSelected, c.motionScan) << c.name;
    EXPECT_EQ(s.AiRescan, c.aiScan) << c.name;
    EXPECT_EQ(s.EditMask, c.editMask) << c.name;
    EXPECT_EQ(s.ViewSource, c.viewSource) << c.name;
    EXPECT_EQ(s.PreviousAi, c.aiStep) << c.name;
    EXPECT_EQ(s.NextAi, s.PreviousAi) << c.name;
    // Removal does not depend on the source being there, so a file whose video is gone can still
    // be taken off the list.
    EXPECT_TRUE(s.VideoRemoveFile) << c.name;
  }
}

// The button needs the preview on and something to play, either source mode or a selected event.
// The first row has an event but no preview, the second a preview with nothing to play; both stay
// disabled.
TEST(CRNMainActionStates, PlayPauseFollowsThePreview) {
  struct Case {
    bool on, source, event, playing, enabled;
    const char* caption;
  } cases[] = {
      {false, false, true, false, false, "Play"},
      {true, false, false, false, false, "Play"},
      {true, true, false, false, true, "Play"},
      {true, false, true, true, true, "Pause"},  // loading counts as playing
  };
  for (const Case& c : cases) {
    TCRNMainActionFacts f;
    // Project and File stay false, so the play state is shown to follow from the preview facts
    // alone.
    f.PreviewOn = c.on;
    f.PreviewSourceMode = c.source;
    f.PreviewEventSelected = c.event;
    f.Playing = c.playing;
    const TCRNMainActionStates s = ComputeActionStates(f);
    EXPECT_EQ(s.PlayerPlayPause, c.enabled);
    EXPECT_EQ(s.PlayPauseCaption, QString(c.caption));
  }
}

}  // namespace
}  // namespace crn
