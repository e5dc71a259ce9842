/*
 * Draws the project's files as scrollable cards and turns mouse, wheel and keyboard input into
 * selection, scrolling and callbacks. The selection is held as a file id, not as a row, so it
 * survives changes of the list; rows are looked up when needed. Geometry is kept in device pixels
 * and brought up to date by SyncGeometry before it is used for painting or hit tests, while Qt's
 * events and update rectangles are logical and get converted. Painting asks the workers for
 * thumbnails and results, draws a placeholder for what is not there yet, and is repeated when they
 * report a change. The project is not owned: SetProject must be called to detach it.
 */
#include "review/CRNVideoFileListView.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "motion/QZMotionEvents.h"
#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "qtlayer/CRNControlUtils.h"
#include "qtlayer/CRNCountedImage.h"
#include "qtlayer/CRNStyleUtils.h"
#include "review/CRNEventColors.h"
#include "review/QZMotionTimelineModel.h"

namespace {

QRect ToQRect(const TCRNListRect& ARect) { return crn::RectLTRB(ARect.Left, ARect.Top, ARect.Right, ARect.Bottom); }

QString ToQString(const std::string& AText) { return QString::fromStdString(AText); }

enum class TextLayout { Left, Centred };

// One line, shortened with an ellipsis when it does not fit; ampersands are
// plain characters. The painter's font comes back as it was.
void DrawTextInRect(crn::TCRNCanvas& ACanvas, const QString& AText, const TCRNListRect& ARect, const QColor& AColor,
                    bool ABold, TextLayout ALayout) {
  if (ARect.IsEmpty()) return;
  QPainter& painter = ACanvas.Painter();
  const QFont previous = painter.font();
  if (ABold != previous.bold()) {
    QFont font = previous;
    font.setBold(ABold);
    painter.setFont(font);
  }
  // Shortened after the weight is set, because bold text is wider than the same text in normal
  // weight.
  const QString text = painter.fontMetrics().elidedText(AText, Qt::ElideRight, ARect.Width());
  const int flags = Qt::TextSingleLine | (ALayout == TextLayout::Centred ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
  ACanvas.Text(ToQRect(ARect), flags, text, AColor);
  // PaintFileRow measures the badge with the painter's font after the bold name was drawn, so the
  // weight must not leak out of here.
  if (ABold != previous.bold()) painter.setFont(previous);
}

// The strip of one saved result: intensity peaks above the baseline, the
// events below it with their moving-object intervals.
void RenderResultStrip(const TCRNVideoFileResultCache& AEntry, crn::TCRNCanvas& ACanvas, const TCRNListRect& ARect) {
  ACanvas.Rectangle(ToQRect(ARect), crn::ThemeWindowColor(), crn::BorderColor());
  const TQZMotionAnalysisResult* result = AEntry.AnalysisResult.get();
  // TimeToX divides by the duration, so a result without a positive one leaves just the empty
  // frame.
  if (!result || result->DurationMs <= 0) return;
  const TCRNResultStripLayout layout(ARect);
  const QColor peakColour = crn::ThemeHighlightColor();
  const int32_t n = static_cast<int32_t>(AEntry.Peaks.size());
  for (int32_t i = 0; i < n; ++i) {
    const TCRNListRect bar = layout.PeakBar(i, n, AEntry.Peaks[i]);
    if (!bar.IsEmpty()) ACanvas.FillRect(ToQRect(bar), peakColour);
  }
  const QColor movingColour = crn::AIMovingObjectColor();
  // Event times run on the stream's clock, which a recorder may start late.
  const int64_t start = result->StreamStartMs;
  const int64_t span = result->DurationMs;
  const TQZMotionEventList& events = result->Events();
  for (size_t i = 0; i < events.size(); ++i) {
    const TQZMotionEvent* event = events[i].get();
    // With a stream start of 5000, an event at 7000 is drawn 2000 ms into the strip.
    const TCRNListRect box = layout.EventBox(event->StartTimeMs - start, event->EndTimeMs - start, span);
    ACanvas.FillRect(ToQRect(box), EventStripColor(event));
    // Worked out where the result was loaded: painting walks no detection.
    if (i >= AEntry.MovingIntervals.size()) continue;
    // MovingIntervals runs parallel to the events by index. The intervals are painted after the
    // event's box and at its height, so they cover part of it; 2 pixels is again the least width.
    for (const TQZMotionTimeInterval& interval : AEntry.MovingIntervals[i]) {
      const int32_t xs = layout.TimeToX(interval.StartTimeMs - start, span);
      const int32_t xe = layout.TimeToX(interval.EndTimeMs - start, span);
      ACanvas.FillRect(crn::RectLTRB(xs, box.Top, std::max(xe, xs + 2), box.Bottom), movingColour);
    }
  }
}

}  // namespace

// 65000 ms gives "1:05" and 3661000 ms gives "1:01:01". Fractions of a second are cut off, so 1 to
// 999 ms read "0:00", while 0 and negative values count as unknown.
std::string FormatDurationShort(int64_t AMilliseconds) {
  if (AMilliseconds <= 0) return "--:--";
  const int64_t s = AMilliseconds / 1000;
  const int64_t h = s / 3600;
  const int64_t r = s - h * 3600;
  if (h == 0) return crn::Format("%d:%2.2d", r / 60, r % 60);
  return crn::Format("%d:%2.2d:%2.2d", h, r / 60, r % 60);
}

// There is no default case, so a compiler that checks enum switches can point out a status without
// a text. The return after the switch serves a value outside the listed ones.
std::string StatusBadgeText(TCRNProjectFileStatus AStatus) {
  switch (AStatus) {
    case pfsAdded:
    case pfsMetadataReady:
    case pfsCameraWarning:
      return "Ready to analyze";
    case pfsQueued:
      return "Queued";
    case pfsMdRunning:
      return "Finding motion";
    case pfsMdDone:
    case pfsMdDoneAiSkipped:
      return "Motion ready";
    case pfsAiRunning:
      return "Recognizing objects";
    case pfsAiDone:
      return "AI complete";
    case pfsMdDoneAiFailed:
      return "Recognition failed";
    case pfsStale:
      return "Saved results available";
    case pfsCanceled:
      return "Stopped";
    case pfsError:
      return "Error";
    case pfsBeingWritten:
      return "Still being written";
  }
  return "Ready";
}

// Text and colour are grouped differently: a camera warning reads like a ready file but takes the
// warning colour, and a skipped recognition shares the text of pfsMdDone but is neutral. A new
// status gets the neutral colour until it is listed.
QColor StatusBadgeColor(TCRNProjectFileStatus AStatus) {
  switch (AStatus) {
    case pfsCameraWarning:
    case pfsMdDoneAiFailed:
    case pfsStale:
      return crn::WarningColor();
    case pfsMdRunning:
    case pfsAiRunning:
      return crn::InfoColor();
    case pfsMdDone:
    case pfsAiDone:
      return crn::SuccessColor();
    case pfsError:
      return crn::ErrorColor();
    default:
      return crn::NeutralColor();
  }
}

std::string MetadataLineText(const TCRNProjectFile& AFile) {
  // Both dimensions must be known for the size to appear. The frame rate is added independently of
  // them.
  std::string text = AFile.Width > 0 && AFile.Height > 0
                         ? crn::Format("%s | %dx%d", FormatDurationShort(AFile.DurationMs), AFile.Width, AFile.Height)
                         : FormatDurationShort(AFile.DurationMs) + " | metadata pending";
  // Shown to the user: the locale's decimal separator.
  if (AFile.FrameRate > 0) text += " | " + crn::LocaleNumber(AFile.FrameRate, 2).toStdString() + " fps";
  return text;
}

// Both counters give way to the message when the result cannot be read, so no numbers stand beside
// it.
std::string CountersLineText(const TCRNProjectFile& AFile, bool AResultUnreadable) {
  if (AResultUnreadable) return "The saved result could not be read";
  return crn::Format("Events: %d", AFile.MotionEventCount) + " | " +
         crn::Format("AI Objects found: %d", AFile.AIOrangeCount);
}

// A missing source outranks an unreadable result, which outranks the status. CardBadgeColor
// follows the same order and must change together with this, or text and colour disagree.
std::string CardBadgeText(const TCRNProjectFile& AFile, bool AResultUnreadable) {
  if (!AFile.SourceAvailable) return "source missing";
  return AResultUnreadable ? "Result unreadable" : StatusBadgeText(AFile.Status);
}

QColor CardBadgeColor(const TCRNProjectFile& AFile, bool AResultUnreadable) {
  if (!AFile.SourceAvailable) return crn::ErrorColor();
  return AResultUnreadable ? crn::WarningColor() : StatusBadgeColor(AFile.Status);
}

// A queued or running file has a bar even at 0 percent. In other states it appears just for a part
// done, 1 to 99, so a scan stopped at 40 keeps its bar and one at 100 has none.
bool ShowsProgressBar(const TCRNProjectFile& AFile) {
  return AFile.Status == pfsQueued || AFile.Status == pfsMdRunning || AFile.Status == pfsAiRunning ||
         (AFile.ScanProgress > 0 && AFile.ScanProgress < 100);
}

// A recognition colour takes precedence over the heat colour, which is used when the recognition
// lookup returns nothing.
QColor EventStripColor(const TQZMotionEvent* AEvent) {
  if (!AEvent) return crn::NeutralColor();
  if (const std::optional<QColor> recognised = crn::EventRecognitionColor(*AEvent)) return *recognised;
  return crn::MotionHeatColor(AEvent->MotionScore, AEvent->AreaPercent);
}

// Unlike the badge, the hint names the status and the missing source together. No file gives an
// empty text, which clears the tool tip in mouseMoveEvent.
std::string FileHintText(const TCRNProjectFile* AFile, bool AResultUnreadable) {
  if (!AFile) return {};
  std::string text = AFile->SourceFileName + "\n" +
                     (AResultUnreadable ? "Result unreadable" : StatusBadgeText(AFile->Status)) + "\n" +
                     CountersLineText(*AFile, AResultUnreadable);
  if (!AFile->SourceAvailable) text += "\nsource missing";
  if (!AFile->CameraCheckMessage.empty()) text += "\n" + AFile->CameraCheckMessage;
  if (!AFile->LastError.empty()) text += "\n" + AFile->LastError;
  return text;
}

TCRNVideoFileListView::TCRNVideoFileListView(QWidget* AParent, crn::Dispatcher& ADispatcher)
    : QWidget(AParent), FWorkers(ADispatcher) {
  // Qt then does not erase the background, so PaintTo has to fill the client itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);  // hints follow the pointer
  resize(360, 240);
  FWorkers.OnChanged = [this] { update(); };
  // The owner's callback is looked up when the event arrives, so it may be assigned after
  // construction.
  FWorkers.OnMetadataReady = [this](TCRNProjectFile* AFile) {
    if (OnMetadataReady) OnMetadataReady(this, AFile);
  };
}

// The workers' callbacks capture this widget, so both workers are stopped while its members still
// exist.
TCRNVideoFileListView::~TCRNVideoFileListView() {
  FWorkers.StopThumbnailWorker();
  FWorkers.StopResultWorker();
}

int32_t TCRNVideoFileListView::FileCount() const {
  return FProject ? static_cast<int32_t>(FProject->Files().size()) : 0;
}

// Any index is accepted: the -1 of RowAt and IndexOfFileId gives null, so callers pass their
// results on unchecked.
TCRNProjectFile* TCRNVideoFileListView::FileAt(int32_t AIndex) const {
  if (!FProject || AIndex < 0 || AIndex >= FileCount()) return nullptr;
  return FProject->Files()[AIndex].get();
}

int32_t TCRNVideoFileListView::IndexOfFileId(const std::string& AFileId) const {
  if (AFileId.empty() || !FProject) return -1;
  const TCRNProjectFile* file = FProject->FindFileById(AFileId);
  if (!file) return -1;
  // Every step of the selection asks several times: the rows are taken in
  // once, again only when the list moved under them.
  const auto held = [&]() -> int32_t {
    // A remembered row counts only if the project still holds this very file there. The stored
    // pointers serve as keys and are not dereferenced, so entries left from an earlier list merely
    // fail the comparison.
    const auto it = FRowOfFile.find(file);
    return it != FRowOfFile.end() && FileAt(it->second) == file ? it->second : -1;
  };
  if (const int32_t row = held(); row >= 0) return row;
  FRowOfFile.clear();
  const auto& files = FProject->Files();
  // Taking in all rows at once makes later lookups of other files cheap as well. The second check
  // then answers -1 if the file is not among them.
  for (size_t i = 0; i < files.size(); ++i) FRowOfFile.emplace(files[i].get(), static_cast<int32_t>(i));
  return held();
}

TCRNProjectFile* TCRNVideoFileListView::SelectedFile() const {
  return FileAt(IndexOfFileId(FSelectedFileId));
}

// The order matters: the count, the density and the client size all enter the scroll range, so the
// offset is clamped last, against their new values.
void TCRNVideoFileListView::SyncGeometry() {
  FGeometry.SetFileCount(FileCount());
  const int ppi = crn::DevicePixelsPerInch(this);
  if (ppi != FGeometry.PixelsPerInch()) {
    // Moved to a screen of another density: rows keep their physical size.
    FGeometry.ChangeScale(ppi, FGeometry.PixelsPerInch());
    // Stored after the rescaling, which needs the old density as its divisor.
    FGeometry.SetPixelsPerInch(ppi);
  }
  const QSize size = crn::DeviceSize(this);
  FGeometry.SetClientSize(size.width(), size.height());
  // Fewer files or a taller window shorten the range; without this the list could stand past its
  // end.
  FGeometry.ScrollTo(FGeometry.ScrollOffset());
}

// Brings the geometry up to date first, so a caller does not read the size or file count of an
// earlier moment.
const TCRNVideoFileListGeometry& TCRNVideoFileListView::Geometry() {
  SyncGeometry();
  return FGeometry;
}

// Returns whether the list moved, and repaints only then.
bool TCRNVideoFileListView::ScrollTo(int32_t AY) {
  SyncGeometry();
  if (!FGeometry.ScrollTo(AY)) return false;
  update();
  return true;
}

void TCRNVideoFileListView::ScrollSelectionIntoView() {
  const int32_t index = IndexOfFileId(FSelectedFileId);
  if (index < 0) return;
  SyncGeometry();
  ScrollTo(FGeometry.ScrollIntoViewOffset(index));
}

// The workers are switched over first, so they have let go of the old project before the view
// does. A null project leaves an empty list.
void TCRNVideoFileListView::SetProject(TCRNProject* AValue) {
  if (AValue == FProject) return;
  FWorkers.SetProject(AValue);  // stops and joins both workers, drops the caches
  FProject = AValue;
  DropHint();
  FGeometry.ScrollTo(0);
  // An id that also exists in the new project stays selected. Clearing it here does not raise
  // OnFileSelected.
  if (IndexOfFileId(FSelectedFileId) < 0) FSelectedFileId.clear();
  FScrollbarDragging = false;
  update();
}

void TCRNVideoFileListView::RaiseFileSelected() {
  if (OnFileSelected) OnFileSelected(this, SelectedFile());
}

// Choosing the current id again does nothing: no scrolling, no repaint, no callback.
void TCRNVideoFileListView::SetSelectedFileId(const std::string& AValue) {
  if (crn::SameText(AValue, FSelectedFileId)) return;
  // Kept because the old row must be repainted too, after the field has taken the new id.
  const std::string previous = FSelectedFileId;
  FSelectedFileId = AValue;
  // Scrolls before the rows are invalidated, so their rectangles are computed with the final
  // offset.
  ScrollSelectionIntoView();
  InvalidateFile(previous, false);
  InvalidateFile(FSelectedFileId, false);
  // Comes last, so a handler finds the new selection and scroll position in place.
  RaiseFileSelected();
}

// An index without a file clears the selection, as happens with index 0 in an empty list.
void TCRNVideoFileListView::SelectIndex(int32_t AIndex) {
  const TCRNProjectFile* file = FileAt(AIndex);
  SetSelectedFileId(file ? file->FileId : std::string());
}

// Without a selection a move in either direction picks the first row. Otherwise it stops at the
// ends: from row 8 of 10, a move by 3 selects row 9.
void TCRNVideoFileListView::MoveSelection(int32_t ADelta) {
  const int32_t count = FileCount();
  if (count == 0) return;
  const int32_t index = IndexOfFileId(FSelectedFileId);
  if (index < 0)
    SelectIndex(0);
  else
    SelectIndex(std::clamp(index + ADelta, 0, count - 1));
}

void TCRNVideoFileListView::SetItemHeight(int32_t AValue) {
  SyncGeometry();
  if (FGeometry.SetItemHeight(AValue)) update();
}

void TCRNVideoFileListView::DropHint() {
  // The hint describes a file that may be gone; the next move sets a new one.
  if (toolTip().isEmpty()) return;
  // Qt shows one tool tip for the whole application, so it is hidden only while it carries this
  // view's text.
  if (QToolTip::isVisible() && QToolTip::text() == toolTip()) QToolTip::hideText();
  setToolTip(QString());
}

// Call it after the file list changed. The preferred file wins if it is listed; otherwise a
// selection that is still listed stays, and a missing one falls back to the first row. If the
// selected file vanished and the list is empty, SelectIndex(0) clears the selection.
void TCRNVideoFileListView::RefreshData(const std::string& APreferredFileId) {
  DropHint();
  update();
  SyncGeometry();
  const bool selectionListed = IndexOfFileId(FSelectedFileId) >= 0;
  if (!APreferredFileId.empty() && IndexOfFileId(APreferredFileId) >= 0)
    SetSelectedFileId(APreferredFileId);
  else if ((FSelectedFileId.empty() && FileCount() > 0) || (!FSelectedFileId.empty() && !selectionListed))
    SelectIndex(0);
  else
    ScrollSelectionIntoView();
  update();
}

void TCRNVideoFileListView::InvalidateRow(int32_t AIndex) {
  SyncGeometry();
  // The row is in device pixels while update() takes logical ones, hence the conversion.
  update(crn::ToLogicalRect(ToQRect(FGeometry.RowInvalidateRect(AIndex)), devicePixelRatioF()));
}

// With AResultChanged the cached result goes as well; without it the row is merely repainted. A
// file that is not listed still has its cached result dropped, but causes no repaint.
void TCRNVideoFileListView::InvalidateFile(const std::string& AFileId, bool AResultChanged) {
  if (AResultChanged) {
    FWorkers.InvalidateResult(AFileId);
    FUnreadableResults.erase(AFileId);  // a new result: read it before saying anything of it
  }
  const int32_t index = IndexOfFileId(AFileId);
  if (index >= 0) InvalidateRow(index);
}

void TCRNVideoFileListView::paintEvent(QPaintEvent* AEvent) {
  QPainter painter(this);
  PaintTo(painter, AEvent->rect());
}

// ADirty is in logical pixels, everything drawn here in device pixels. The background is filled in
// full, then the rows touching the dirty part follow, and the scroll bar last.
void TCRNVideoFileListView::PaintTo(QPainter& APainter, const QRect& ADirty) {
  SyncGeometry();
  const double ratio = devicePixelRatioF();
  crn::TCRNCanvas canvas(APainter, ratio);
  const TCRNListRect client{0, 0, FGeometry.ClientWidth(), FGeometry.ClientHeight()};
  canvas.FillRect(ToQRect(client), crn::ThemeWindowColor());
  canvas.SetFont(font());
  if (FileCount() == 0) {
    DrawTextInRect(canvas, QStringLiteral("No video files in project"),
                   {client.Left + 16, client.Top + 16, client.Right - 16, client.Bottom - 16}, crn::SecondaryTextColor(),
                   false, TextLayout::Centred);
    return;
  }
  // Rows outside the part being repainted are not drawn, so repainting one
  // row costs one row.
  const int32_t dirtyTop = static_cast<int32_t>(std::floor(ADirty.top() * ratio));
  // Top and bottom are rounded outwards, so a device line covered in part is still painted. At a
  // ratio of 1.5, logical 33 to 43 is 49.5 to 64.5 and becomes 49 to 65.
  const int32_t dirtyBottom = static_cast<int32_t>(std::ceil((ADirty.top() + ADirty.height()) * ratio));
  bool thumbnailRequested = false;  // one thumbnail job per paint at most
  for (int32_t i = FGeometry.FirstVisibleRow(); i <= FGeometry.LastVisibleRow(); ++i) {
    const TCRNListRect row = FGeometry.RowRect(i);
    // Bottom edges are exclusive, so a row that merely touches the dirty part is skipped. This
    // also drops the extra row that LastVisibleRow may include.
    if (row.Bottom <= dirtyTop || row.Top >= dirtyBottom) continue;
    const TCRNProjectFile* file = FileAt(i);
    if (!file) continue;
    PaintFileRow(canvas, row, *file, crn::SameText(file->FileId, FSelectedFileId), thumbnailRequested);
  }
  // What scrolled out of view long ago goes: paging through an archive
  // would otherwise keep every card's pictures.
  FWorkers.TrimCaches(static_cast<size_t>(FGeometry.LastVisibleRow() - FGeometry.FirstVisibleRow() + 1));
  PaintScrollBar(canvas);
}

// AThumbnailRequested is passed on by reference from row to row, which is how the limit of one
// thumbnail job holds for the whole paint.
void TCRNVideoFileListView::PaintFileRow(crn::TCRNCanvas& ACanvas, const TCRNListRect& ARow,
                                         const TCRNProjectFile& AFile, bool ASelected, bool& AThumbnailRequested) {
  const TCRNVideoFileCardLayout l = FGeometry.CardLayout(ARow);
  ACanvas.RoundRect(ToQRect(l.Card), l.CardCorner, l.CardCorner,
                    ASelected ? crn::SelectionFillColor() : crn::PanelFillColor(),
                    ASelected ? crn::ThemeHighlightColor() : crn::BorderColor());
  PaintThumbnailBox(ACanvas, l.Thumbnail, AFile, AThumbnailRequested);

  const QColor text = crn::ThemeWindowTextColor();
  const QColor secondary = crn::SecondaryTextColor();
  DrawTextInRect(ACanvas, ToQString(AFile.DisplayName), l.NameLine, text, true, TextLayout::Left);
  DrawTextInRect(ACanvas, ToQString(AFile.SourceFileName), l.PathLine, secondary, false, TextLayout::Left);
  DrawTextInRect(ACanvas, ToQString(MetadataLineText(AFile)), l.MetadataLine, secondary, false, TextLayout::Left);

  // Asked once and handed to the badge's text, its colour and the counters, so the three agree.
  const bool unreadable = ResultUnreadable(AFile.FileId);
  const QString badgeText = ToQString(CardBadgeText(AFile, unreadable));
  const QColor badgeColour = CardBadgeColor(AFile, unreadable);
  // Measured with the painter's current font, the one the badge text is then drawn in. A text
  // wider than the column gets a narrower badge and is shortened there.
  const TCRNListRect badge = l.BadgeRect(ACanvas.Painter().fontMetrics().horizontalAdvance(badgeText));
  ACanvas.RoundRect(ToQRect(badge), 4, 4, badgeColour, badgeColour);
  DrawTextInRect(ACanvas, badgeText, badge, crn::ContrastTextColor(badgeColour), false, TextLayout::Centred);
  DrawTextInRect(ACanvas, ToQString(CountersLineText(AFile, unreadable)), l.CounterLine, text, false, TextLayout::Left);

  if (ShowsProgressBar(AFile) && !l.ProgressBar.IsEmpty()) {
    const TCRNListRect& bar = l.ProgressBar;
    ACanvas.Rectangle(ToQRect(bar), crn::TrackFillColor(), crn::BorderColor());
    // One pixel smaller on each side, so the filling leaves the border visible.
    const TCRNListRect inner{bar.Left + 1, bar.Top + 1, bar.Right - 1, bar.Bottom - 1};
    // Progress outside 0..100 is clamped, so the filling cannot leave the bar. An inner width of
    // 181 at 50 percent is 90.5, which rounds to the even 90.
    const int32_t filled = static_cast<int32_t>(
        crn::RoundHalfEven(inner.Width() * std::clamp(AFile.ScanProgress, 0, 100) / 100.0));
    if (filled > 0 && !inner.IsEmpty())
      ACanvas.FillRect(crn::RectLTRB(inner.Left, inner.Top, inner.Left + filled, inner.Bottom),
                       crn::ThemeHighlightColor());
  }

  // The return value is not used: PaintResultStrip looks up the cache entry itself, so this call
  // has to come before it.
  FWorkers.CachedAnalysisResult(&AFile);  // may start loading the strip's data
  PaintResultStrip(ACanvas, l.Strip, AFile);
}

void TCRNVideoFileListView::PaintThumbnailBox(crn::TCRNCanvas& ACanvas, const TCRNListRect& ABox,
                                              const TCRNProjectFile& AFile, bool& AThumbnailRequested) {
  ACanvas.Rectangle(ToQRect(ABox), crn::ThumbnailBackColor(), crn::ThumbnailBorderColor());
  const QImage* image = FWorkers.CachedThumbnail(&AFile, AThumbnailRequested);
  // Null and an empty image are treated alike, and the box then shows a text instead.
  if (image && image->width() > 0 && image->height() > 0) {
    const TCRNListRect fit = FitRectKeepAspect(image->width(), image->height(), ABox);
    // Saved and restored so that the smoothing hint applies to this picture and not to what is
    // painted next.
    ACanvas.Painter().save();
    ACanvas.Painter().setRenderHint(QPainter::SmoothPixmapTransform);
    ACanvas.Painter().drawImage(ToQRect(fit), *image);
    ACanvas.Painter().restore();
  } else {
    DrawTextInRect(ACanvas, QStringLiteral("No thumbnail"), ABox, crn::ThumbnailTextColor(), false,
                   TextLayout::Centred);
  }
}

void TCRNVideoFileListView::PaintResultStrip(crn::TCRNCanvas& ACanvas, const TCRNListRect& AStrip,
                                             const TCRNProjectFile& AFile) {
  if (AStrip.IsEmpty()) return;
  TCRNVideoFileResultCache* entry = FWorkers.ResultEntry(FileKey(AFile));
  // Without a loaded result the strip is an empty frame in the same colours as a rendered one, so
  // the card keeps its look while loading.
  if (!entry || !entry->AnalysisResult) {
    ACanvas.Rectangle(ToQRect(AStrip), crn::ThemeWindowColor(), crn::BorderColor());
    return;
  }
  // Rendered once at its exact size and copied afterwards; a new entry, a
  // new size or a change of style renders it again.
  if (entry->TimelineDib.width() != AStrip.Width() || entry->TimelineDib.height() != AStrip.Height()) {
    // A fresh entry holds a null image of width 0, which never matches a strip that is not empty,
    // so the first paint always gets here. The size is in device pixels, hence the canvas ratio of
    // 1.0 below.
    QImage dib = crn::NewCountedImage(QSize(AStrip.Width(), AStrip.Height()), QImage::Format_RGB32);
    {
      // The inner scope ends the painter before the image is moved into the entry; a QPainter must
      // not outlive its use of the device.
      QPainter painter(&dib);
      crn::TCRNCanvas canvas(painter, 1.0);
      // Drawn at the image's own origin; the strip's place in the card matters only for the copy
      // below.
      RenderResultStrip(*entry, canvas, {0, 0, AStrip.Width(), AStrip.Height()});
    }
    entry->TimelineDib = std::move(dib);
  }
  ACanvas.Painter().drawImage(QPoint(AStrip.Left, AStrip.Top), entry->TimelineDib);
}

void TCRNVideoFileListView::PaintScrollBar(crn::TCRNCanvas& ACanvas) {
  if (!FGeometry.ScrollBarVisible()) return;
  const TCRNListRect track = FGeometry.ScrollBarTrackRect();
  const TCRNListRect thumb = FGeometry.ScrollBarThumbRect();
  if (track.IsEmpty() || thumb.IsEmpty()) return;
  const QColor window = crn::ThemeWindowColor();
  const QColor text = crn::ThemeWindowTextColor();
  const QColor trackColour = crn::BlendColors(window, text, 10);
  ACanvas.RoundRect(ToQRect(track), 6, 6, trackColour, trackColour);
  // A stronger blend while dragging; press and release ask for a repaint to switch it.
  const QColor thumbColour = crn::BlendColors(window, text, FScrollbarDragging ? 48 : 34);
  // Drawn one pixel narrower on both sides than the rectangle used for hit tests, so the thumb is
  // slightly easier to grab than it looks.
  ACanvas.RoundRect(crn::RectLTRB(thumb.Left + 1, thumb.Top, thumb.Right - 1, thumb.Bottom), 6, 6, thumbColour,
                    thumbColour);
}

void TCRNVideoFileListView::resizeEvent(QResizeEvent* AEvent) {
  QWidget::resizeEvent(AEvent);
  SyncGeometry();
  update();
}

void TCRNVideoFileListView::mousePressEvent(QMouseEvent* AEvent) {
  QWidget::mousePressEvent(AEvent);
  setFocus(Qt::MouseFocusReason);
  SyncGeometry();
  const QPoint p = crn::ToDevicePoint(AEvent->position(), devicePixelRatioF());
  // The scroll bar is tested before the rows and returns early, since RowAt looks at y alone and
  // would select the row beside the bar.
  if (AEvent->button() == Qt::LeftButton && FGeometry.ScrollBarVisible() &&
      FGeometry.ScrollBarTrackRect().Contains(p.x(), p.y())) {
    const TCRNListRect thumb = FGeometry.ScrollBarThumbRect();
    if (thumb.Contains(p.x(), p.y())) {
      FScrollbarDragging = true;  // the pressed button keeps the pointer with the control
      // Remembers where the thumb was grabbed, so it does not jump to the pointer. Grabbed at 110
      // with its top at 102 the distance is 8, and a move to 120 asks for a top of 112.
      FScrollbarDragOffset = p.y() - thumb.Top;
      update();
    } else if (p.y() < thumb.Top) {
      // A press above or below the thumb scrolls by one client height towards the pointer;
      // ScrollTo clamps at the ends.
      ScrollTo(FGeometry.ScrollOffset() - FGeometry.ClientHeight());
    } else {
      ScrollTo(FGeometry.ScrollOffset() + FGeometry.ClientHeight());
    }
    return;
  }
  TCRNProjectFile* file = FileAt(FGeometry.RowAt(p.y()));
  // Every button selects, so a context menu opens on the row that has just been selected. A press
  // below the last row leaves the selection alone.
  if (file) SetSelectedFileId(file->FileId);
  if (AEvent->button() == Qt::RightButton && OnFileContextMenu) {
    const QPoint logical = AEvent->position().toPoint();
    // The file is null when the press hit no row. The handler gets logical coordinates relative to
    // this widget.
    OnFileContextMenu(this, file, logical.x(), logical.y());
  }
}

void TCRNVideoFileListView::SetResultUnreadable(const std::string& AFileId, bool AUnreadable) {
  // Insert and erase also tell whether the mark changed; if it did not, the repaint is saved.
  if (AUnreadable ? !FUnreadableResults.insert(AFileId).second : FUnreadableResults.erase(AFileId) == 0) return;
  // Passes false because true would erase the mark that was just set, along with the cached
  // result.
  InvalidateFile(AFileId, false);
}

void TCRNVideoFileListView::mouseMoveEvent(QMouseEvent* AEvent) {
  QWidget::mouseMoveEvent(AEvent);
  SyncGeometry();
  const QPoint p = crn::ToDevicePoint(AEvent->position(), devicePixelRatioF());
  // Stays empty during a drag and over the scroll bar, so a hint left from a row is removed there.
  QString hint;
  if (FScrollbarDragging) {
    // Taking off the grab distance turns the pointer's y into the wanted thumb top.
    ScrollTo(FGeometry.ThumbTopToScroll(p.y() - FScrollbarDragOffset));
  } else if (!(FGeometry.ScrollBarVisible() && FGeometry.ScrollBarTrackRect().Contains(p.x(), p.y()))) {
    const TCRNProjectFile* file = FileAt(FGeometry.RowAt(p.y()));
    hint = ToQString(FileHintText(file, file && ResultUnreadable(file->FileId)));
  }
  if (hint != toolTip()) setToolTip(hint);
}

void TCRNVideoFileListView::mouseReleaseEvent(QMouseEvent* AEvent) {
  QWidget::mouseReleaseEvent(AEvent);
  // The release of any button ends a running drag. The repaint returns the thumb to its normal
  // colour.
  if (!FScrollbarDragging) return;
  FScrollbarDragging = false;
  FScrollbarDragOffset = 0;
  update();
}

void TCRNVideoFileListView::mouseDoubleClickEvent(QMouseEvent* AEvent) {
  // QWidget's default handler calls mousePressEvent, so the row under the pointer is selected
  // before the callback reads SelectedFile.
  QWidget::mouseDoubleClickEvent(AEvent);  // the second press, as a press
  if (OnFileDoubleClick) OnFileDoubleClick(this, SelectedFile());
}

// Return and Enter act like a double click on the selected file, which is null without a
// selection. The other keys move the selection, and the view scrolls after it.
void TCRNVideoFileListView::keyPressEvent(QKeyEvent* AEvent) {
  SyncGeometry();
  switch (AEvent->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (OnFileDoubleClick) OnFileDoubleClick(this, SelectedFile());
      break;
    case Qt::Key_PageUp:
      MoveSelection(-FGeometry.PageRows());
      break;
    case Qt::Key_PageDown:
      MoveSelection(FGeometry.PageRows());
      break;
    case Qt::Key_End:
      // In an empty list this is index -1, which clears the selection.
      SelectIndex(FileCount() - 1);
      break;
    case Qt::Key_Home:
      SelectIndex(0);
      break;
    case Qt::Key_Up:
      MoveSelection(-1);
      break;
    case Qt::Key_Down:
      MoveSelection(1);
      break;
    default:
      QWidget::keyPressEvent(AEvent);  // passed on
      // Returns before the accept below, so a parent widget still gets keys the list does not use.
      return;
  }
  AEvent->accept();
}

void TCRNVideoFileListView::wheelEvent(QWheelEvent* AEvent) {
  SyncGeometry();
  // A positive delta scrolls up, towards smaller offsets. One notch moves a row height of 155 by
  // 77 pixels.
  const int32_t step = FWheel.Feed(AEvent->angleDelta().y());
  if (step > 0)
    ScrollTo(FGeometry.ScrollOffset() - FGeometry.WheelStep());
  else if (step < 0)
    ScrollTo(FGeometry.ScrollOffset() + FGeometry.WheelStep());
  // Accepted even when no step came out or the list is at its end, so a surrounding scroll area
  // does not move instead.
  AEvent->accept();
}

void TCRNVideoFileListView::changeEvent(QEvent* AEvent) {
  QWidget::changeEvent(AEvent);
  const QEvent::Type type = AEvent->type();
  if (type == QEvent::StyleChange || type == QEvent::PaletteChange || type == QEvent::ApplicationPaletteChange) {
    // The rendered strips are otherwise replaced only when their size changes, so they would keep
    // the old colours.
    FWorkers.DropTimelineDibs();  // strips take the new colours
    update();
  }
}
