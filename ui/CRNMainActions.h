#pragma once
// The main window's commands, named by type rather than by string. Each
// action keeps its identifier as its object name ("actProjectNew" ...), the
// name tests and the shortcut map see.
#include <array>
#include <cstddef>

namespace crn {

enum class TCRNAction {
  AudioMute,
  AudioTrack,
  AudioAutomatic,
  AudioSettings,
  PreviousAi,
  NextAi,
  Help,
  ProjectNew,
  ProjectOpen,
  ProjectSave,
  ProjectRename,
  ProjectClose,
  Exit,
  VideoAddFiles,
  VideoRemoveFile,
  FindMovedFootage,
  AnalyzeSelected,
  AnalyzeProject,
  AiRescan,
  ExportReport,
  EditMask,
  StopAnalysis,
  Options,
  TimelineZoomIn,
  TimelineZoomOut,
  TimelinePreviousSegment,
  TimelineNextSegment,
  TimelineExportSegment,
  ViewSource,
  PlayerPlayPause,
  About,
};

inline constexpr std::size_t kActionCount = static_cast<std::size_t>(TCRNAction::About) + 1;

// "actProjectNew" for TCRNAction::ProjectNew.
const char* ActionObjectName(TCRNAction AAction);

// Every action, in the window's order.
const std::array<TCRNAction, kActionCount>& AllActions();

}  // namespace crn
