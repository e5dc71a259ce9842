/*
 * Turns a snapshot of the window's facts into enabled flags and keeps no state of its own.
 * Opening, saving and closing a project wait for an idle window, while zooming the timeline,
 * stepping through its segments and viewing the source stay usable during a job.
 */
#include "ui/CRNMainActionStates.h"

#include "ui/CRNReviewRules.h"

namespace crn {

TCRNMainActionStates ComputeActionStates(const TCRNMainActionFacts& f) {
  const bool idle = !f.Busy;
  TCRNMainActionStates s{};
  s.ProjectNew = idle;
  s.ProjectOpen = idle;
  s.ProjectSave = f.Project && idle;
  s.ProjectRename = f.Project && idle;
  s.ProjectClose = f.Project && idle;
  s.Exit = idle;
  s.VideoAddFiles = idle;
  s.VideoRemoveFile = f.Project && f.File && idle;
  s.FindMovedFootage = f.Project && f.AnyMissing && idle;
  s.AnalyzeSelected = f.Project && f.Available && idle;
  // An empty project (or none) starts by adding videos.
  s.AnalyzeProject = idle && (!f.Project || !f.HasFiles || f.AnyAvailable);
  // Passed by position, so the order must match what AiScanEnabled's parameter expects.
  s.AiRescan = AiScanEnabled({f.Busy, f.File, f.Available, f.Recognizable, f.Candidates});
  s.ExportReport = f.Project && f.HasFiles && idle;
  s.EditMask = f.Project && f.Available && idle;
  s.StopAnalysis = f.Busy;
  s.Options = idle;
  s.TimelineZoomIn = f.TimelineResult;
  s.TimelineZoomOut = f.TimelineResult;
  s.TimelinePreviousSegment = f.TimelineEvents;
  s.TimelineNextSegment = f.TimelineEvents;
  s.TimelineExportSegment = f.TimelineEvents && f.TimelineEventSelected && idle;
  s.PreviousAi = f.Available && idle && f.AiIntervals;
  s.NextAi = s.PreviousAi;
  s.ViewSource = f.Available;
  // Needs something to play, either the source itself or a selected event; a running job does not
  // matter.
  s.PlayerPlayPause = f.PreviewOn && (f.PreviewSourceMode || f.PreviewEventSelected);
  s.About = idle;
  s.RecentProjectsMenu = idle && f.SettingsExist && f.RecentProjects;
  s.PlayPauseCaption = f.Playing ? "Pause" : "Play";
  return s;
}

}  // namespace crn
