#pragma once
// Which main-window commands are usable: a pure function from the window's
// facts to the enabled states, applied to the actions by the window.
#include <QString>

namespace crn {

struct TCRNMainActionFacts {
  bool Busy = false;               // a job is held
  bool Project = false;            // a project is open
  bool HasFiles = false;           // the project has at least one file
  bool File = false;               // a file is selected
  bool Available = false;          // the selected file's source exists
  bool AnyAvailable = false;       // some file's source exists
  bool AnyMissing = false;         // some file's source was missing at the last check
  bool TimelineResult = false;     // the motion timeline shows a result
  bool TimelineEvents = false;     // that result has events
  bool TimelineEventSelected = false;
  bool Recognizable = false;       // the selected file's saved motion still matches its settings
  bool Candidates = false;         // events not rejected for low motion
  bool AiIntervals = false;        // an AI moving interval passes the filters
  bool PreviewOn = false;
  bool PreviewSourceMode = false;
  bool PreviewEventSelected = false;
  bool Playing = false;            // the player is loading or playing
  bool SettingsExist = false;
  bool RecentProjects = false;     // the recent-project list is not empty
};

struct TCRNMainActionStates {
  bool ProjectNew, ProjectOpen, ProjectSave, ProjectRename, ProjectClose, Exit;
  bool VideoAddFiles, VideoRemoveFile, FindMovedFootage, AnalyzeSelected, AnalyzeProject, AiRescan;
  bool ExportReport, EditMask, StopAnalysis, Options;
  bool TimelineZoomIn, TimelineZoomOut, TimelinePreviousSegment, TimelineNextSegment, TimelineExportSegment;
  bool PreviousAi, NextAi, ViewSource, PlayerPlayPause, About, RecentProjectsMenu;
  QString PlayPauseCaption;  // "Pause" while loading or playing, else "Play"
};

TCRNMainActionStates ComputeActionStates(const TCRNMainActionFacts& AFacts);

}  // namespace crn
