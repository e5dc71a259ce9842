#pragma once
// The owner-drawn list of the open project's videos: one card per file with
// its thumbnail, name, path, metadata, status badge, counters, progress and
// a strip of its saved result; a thin scroll bar of its own, a selection by
// file id, keys, wheel and a hint per row. Thumbnails and strips come from
// caches that background workers fill (CRNVideoListWorkers.h); painting
// only looks them up.
//
// The control reads the project and never changes it, except for metadata
// its worker gathered. Layout and painting are in device pixels; sizes given
// at 96 pixels per inch are scaled by the control's own density.
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "project/CRNProjectModel.h"
#include "review/CRNVideoFileListGeometry.h"
#include "review/CRNVideoListWorkers.h"

class QPainter;
class TQZMotionEvent;

namespace crn {
class Dispatcher;
class TCRNCanvas;
}  // namespace crn

// Sender, file (may be null).
using TCRNVideoFileListEvent = std::function<void(QWidget* ASender, TCRNProjectFile* AProjectFile)>;
// Sender, file (may be null), pointer position in client coordinates.
using TCRNVideoFileContextMenuEvent =
    std::function<void(QWidget* ASender, TCRNProjectFile* AProjectFile, int32_t X, int32_t Y)>;

// "--:--" for 0 or less, else "m:ss" or "h:mm:ss".
std::string FormatDurationShort(int64_t AMilliseconds);
// The badge of a status (the source being available).
std::string StatusBadgeText(TCRNProjectFileStatus AStatus);
QColor StatusBadgeColor(TCRNProjectFileStatus AStatus);
// "1:23 | 1920x1080 | 25.00 fps", or "--:-- | metadata pending" without a size.
std::string MetadataLineText(const TCRNProjectFile& AFile);
// AResultUnreadable: its saved result was looked for and could not be read,
// so the counts the project keeps are those of a result that is not there.
std::string CountersLineText(const TCRNProjectFile& AFile, bool AResultUnreadable = false);
// The card's badge: the status, unless the source is missing or the saved
// result could not be read.
std::string CardBadgeText(const TCRNProjectFile& AFile, bool AResultUnreadable);
QColor CardBadgeColor(const TCRNProjectFile& AFile, bool AResultUnreadable);
// A file that is queued or being analysed, or part-way through.
bool ShowsProgressBar(const TCRNProjectFile& AFile);
// Moving objects, then detections, else the strength of the motion.
QColor EventStripColor(const TQZMotionEvent* AEvent);
// Path, badge and counters, then what needs attention, one per line.
std::string FileHintText(const TCRNProjectFile* AFile, bool AResultUnreadable = false);

class TCRNVideoFileListView : public QWidget {
  Q_OBJECT

 public:
  TCRNVideoFileListView(QWidget* AParent, crn::Dispatcher& ADispatcher);
  // Stops and joins both workers before the caches go.
  ~TCRNVideoFileListView() override;

  TCRNProject* Project() const { return FProject; }
  // Stops and joins the workers, drops every cache, scrolls to the top and
  // forgets a selection the new project does not list (without an event).
  void SetProject(TCRNProject* AValue);
  const std::string& SelectedFileId() const { return FSelectedFileId; }
  void SetSelectedFileId(const std::string& AValue);
  int32_t ItemHeight() const { return FGeometry.ItemHeight(); }
  void SetItemHeight(int32_t AValue);
  // After the project's file list or the files' states changed: repaints and
  // keeps or chooses the selection.
  void RefreshData(const std::string& APreferredFileId = {});
  // Repaints one file's row; with AResultChanged its saved result is loaded
  // again (the old strip stays until then).
  void InvalidateFile(const std::string& AFileId, bool AResultChanged);
  TCRNProjectFile* SelectedFile() const;
  // Whether a file's saved result was looked for and could not be read:
  // its card then says so instead of the counts the project keeps. Held
  // here only, never saved; the next read says again.
  void SetResultUnreadable(const std::string& AFileId, bool AUnreadable);
  bool ResultUnreadable(const std::string& AFileId) const { return FUnreadableResults.count(AFileId) > 0; }

  TCRNVideoFileListEvent OnFileSelected;
  TCRNVideoFileListEvent OnFileDoubleClick;
  TCRNVideoFileContextMenuEvent OnFileContextMenu;
  TCRNVideoFileListEvent OnMetadataReady;

  // In device pixels, brought up to date with the project and the widget.
  const TCRNVideoFileListGeometry& Geometry();
  TCRNVideoListWorkers& Workers() { return FWorkers; }
  int32_t FileCount() const;
  TCRNProjectFile* FileAt(int32_t AIndex) const;
  int32_t IndexOfFileId(const std::string& AFileId) const;
  bool ScrollBarDragging() const { return FScrollbarDragging; }

  // Paints the whole control, as paintEvent does, onto any painter whose
  // coordinates are this widget's logical ones.
  void PaintTo(QPainter& APainter, const QRect& ADirty);

 protected:
  void paintEvent(QPaintEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;
  void mousePressEvent(QMouseEvent* AEvent) override;
  void mouseMoveEvent(QMouseEvent* AEvent) override;
  void mouseReleaseEvent(QMouseEvent* AEvent) override;
  void mouseDoubleClickEvent(QMouseEvent* AEvent) override;
  void keyPressEvent(QKeyEvent* AEvent) override;
  void wheelEvent(QWheelEvent* AEvent) override;
  void changeEvent(QEvent* AEvent) override;

 private:
  std::set<std::string> FUnreadableResults;
  void SyncGeometry();
  bool ScrollTo(int32_t AY);
  void ScrollSelectionIntoView();
  void SelectIndex(int32_t AIndex);
  void MoveSelection(int32_t ADelta);
  void InvalidateRow(int32_t AIndex);
  void RaiseFileSelected();
  // Forgets the pointer's hint and hides it when it is on screen.
  void DropHint();

  void PaintFileRow(crn::TCRNCanvas& ACanvas, const TCRNListRect& ARow, const TCRNProjectFile& AFile, bool ASelected,
                    bool& AThumbnailRequested);
  void PaintThumbnailBox(crn::TCRNCanvas& ACanvas, const TCRNListRect& ABox, const TCRNProjectFile& AFile,
                         bool& AThumbnailRequested);
  void PaintResultStrip(crn::TCRNCanvas& ACanvas, const TCRNListRect& AStrip, const TCRNProjectFile& AFile);
  void PaintScrollBar(crn::TCRNCanvas& ACanvas);

  TCRNVideoListWorkers FWorkers;
  TCRNProject* FProject = nullptr;
  std::string FSelectedFileId;
  // The rows of the project's files as last taken in (IndexOfFileId).
  mutable std::unordered_map<const TCRNProjectFile*, int32_t> FRowOfFile;
  TCRNVideoFileListGeometry FGeometry;
  TCRNWheelAccumulator FWheel;
  bool FScrollbarDragging = false;
  int32_t FScrollbarDragOffset = 0;
};
