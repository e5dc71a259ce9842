/*
 * Draws the cell states of a motion mask over one grey frame and lets the user change them. The
 * form owns the frame copy and the grid, and the paint box holds references to both, so drawing,
 * status text and saved text come from the same cells. Mouse events reach the grid in device
 * pixels; when it reports a change, the paint box repaints and emits CellsChanged, which refreshes
 * the status text. The buttons and LoadMaskData change the grid directly, so they do both
 * refreshes themselves.
 */
#include "dialogs/VideoMaskEditorForm.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstring>
#include <vector>

#include "dialogs/CRNDialogControls.h"
#include "qtlayer/CRNControlUtils.h"
#include "qtlayer/CRNScreenFit.h"
#include "qtlayer/CRNStyleUtils.h"

namespace crn {

namespace {

QRect ToQRect(const TCRNPixelRect& r) { return RectLTRB(r.Left, r.Top, r.Right, r.Bottom); }

void SetPanelColours(QWidget* AWidget) {
  QPalette p = AWidget->palette();
  p.setColor(QPalette::Window, ThemePanelColor());
  p.setColor(QPalette::WindowText, ThemeWindowTextColor());
  AWidget->setPalette(p);
  // A plain child widget does not paint its own background unless this is on, and the Window
  // colour set above would not show.
  AWidget->setAutoFillBackground(true);
}

void SetTextColour(QLabel* ALabel, const QColor& AColor) {
  QPalette p = ALabel->palette();
  p.setColor(QPalette::WindowText, AColor);
  ALabel->setPalette(p);
}

TVideoMaskMouseButton ButtonOf(Qt::MouseButton AButton) {
  switch (AButton) {
    case Qt::LeftButton: return TVideoMaskMouseButton::Left;
    case Qt::RightButton: return TVideoMaskMouseButton::Right;
    default: return TVideoMaskMouseButton::Other;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Paint box

TVideoMaskEditorPaintBox::TVideoMaskEditorPaintBox(TVideoMaskEditorGrid& AGrid, const QImage& AFrame,
                                                   QWidget* AParent)
    : QWidget(AParent), FGrid(AGrid), FFrame(AFrame) {
  // Qt no longer clears the widget before a paint, so paintEvent has to cover every pixel. It does
  // so by filling the whole box before its early return.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Without tracking, Qt sends move events only while a button is held, so the grid's MouseMove is
  // not called for mere hovering.
  setMouseTracking(false);
  // The frame stays the same for the life of the box, so its size is set once, while the box size
  // is matched again on resize, paint and press.
  FGrid.SetFrameSize(FFrame.width(), FFrame.height());
}

// The grid works in device pixels, the unit ToDevicePoint gives for the mouse: a widget 1000 wide
// at a ratio of 1.5 is a box of 1500.
void TVideoMaskEditorPaintBox::SyncBoxSize() {
  const QSize size = DeviceSize(this);
  FGrid.SetBoxSize(size.width(), size.height());
}

void TVideoMaskEditorPaintBox::resizeEvent(QResizeEvent* AEvent) {
  QWidget::resizeEvent(AEvent);
  SyncBoxSize();
}

void TVideoMaskEditorPaintBox::paintEvent(QPaintEvent*) {
  // The screen (and so the pixel ratio) may have changed since the resize.
  SyncBoxSize();
  QPainter painter(this);
  TCRNCanvas canvas(painter, devicePixelRatioF());
  const QSize device = DeviceSize(this);
  canvas.FillRect(QRect(QPoint(0, 0), device), ThemePanelColor());
  const TCRNPixelRect image = FGrid.ImageRect();
  if (image.IsEmpty() || FFrame.isNull()) return;

  // Smooth scaling is costly and a drag can repaint at each changed cell, so the result is kept.
  // Comparing sizes is enough because the frame itself does not change. The aspect ratio is
  // ignored so that the copy gets exactly the size compared here; a size off by one pixel would
  // rescale at every paint.
  if (FScaledFrame.size() != QSize(image.Width(), image.Height()))
    FScaledFrame = FFrame.scaled(image.Width(), image.Height(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  painter.drawImage(QPoint(image.Left, image.Top), FScaledFrame);

  const int ppi = PixelsPerInchForRatio(devicePixelRatioF());
  const int pen = ScaleForPpi(2, ppi);
  // Hatching leaves the spaces between its lines open, so the frame shows
  // through. The brushes and pens of the two marked states, made once.
  const QBrush hatchIgnored(QColor(40, 40, 40), Qt::BDiagPattern);
  const QBrush hatchHalf(QColor(255, 255, 0), Qt::FDiagPattern);
  auto outlinePen = [pen](const QColor& AColor) {
    QPen outline(AColor);
    outline.setWidth(pen);
    outline.setJoinStyle(Qt::MiterJoin);
    return outline;
  };
  const QPen outlineIgnored = outlinePen(QColor(255, 0, 0));
  const QPen outlineHalf = outlinePen(QColor(210, 150, 0));
  // The outline's inner edge lies on the cell's edges.
  const int inset = pen / 2;
  // The saved state keeps the outline pens away from the grid lines drawn later. With no brush,
  // drawRect strokes the outline only and leaves the hatching visible.
  painter.save();
  painter.setBackgroundMode(Qt::TransparentMode);
  painter.setBrush(Qt::NoBrush);
  for (int32_t row = 0; row < FGrid.Rows(); ++row) {
    for (int32_t col = 0; col < FGrid.Cols(); ++col) {
      const int32_t state = FGrid.Cell(col, row);
      if (state == vmcNormal) continue;
      const QRect cell = ToQRect(FGrid.CellRect(col, row));
      // Any state that is neither normal nor half is drawn as ignored, which matches the choice
      // made in the free RenderMaskBitmap.
      const bool half = state == vmcHalf;
      painter.fillRect(cell, half ? hatchHalf : hatchIgnored);
      painter.setPen(half ? outlineHalf : outlineIgnored);
      // The pen straddles the rectangle's line, so the rectangle is pulled in to keep the outline
      // inside its cell. With a pen of 2, a cell from 0 to 10 is drawn as 1 to 9, and the strokes
      // cover 0 to 2 and 8 to 10.
      painter.drawRect(cell.adjusted(inset, inset, -(pen - inset), -(pen - inset)));
    }
  }
  painter.restore();

  const QColor border = BorderColor();
  const int line = ScaleForPpi(1, ppi);
  // There is one line more than there are columns. The closing one would start at the image's
  // right edge and fall outside it, so it is moved back by its thickness: with a right edge of 800
  // and a line of 1 it starts at 799. The rows below work the same way.
  for (int32_t c = 0; c <= FGrid.Cols(); ++c) {
    const int x = std::min(FGrid.GridLineX(c), image.Right - line);
    canvas.FillRect(RectLTRB(x, image.Top, x + line, image.Bottom), border);
  }
  for (int32_t r = 0; r <= FGrid.Rows(); ++r) {
    const int y = std::min(FGrid.GridLineY(r), image.Bottom - line);
    canvas.FillRect(RectLTRB(image.Left, y, image.Right, y + line), border);
  }
}

// A drag inside one cell sends many events that change nothing; these end here. update() only
// queues a repaint, so several quick changes can share one.
void TVideoMaskEditorPaintBox::Changed(bool AChanged) {
  if (!AChanged) return;
  update();
  emit CellsChanged();
}

void TVideoMaskEditorPaintBox::mousePressEvent(QMouseEvent* AEvent) {
  // The pixel ratio may have changed since the last paint, and the press must be matched to a cell
  // with the present box size.
  SyncBoxSize();
  const QPoint p = ToDevicePoint(AEvent->position(), devicePixelRatioF());
  // Ctrl and the button are handed over only at the press. Moves pass just a position, so pressing
  // or releasing Ctrl during a drag does not reach the grid.
  Changed(FGrid.MouseDown(ButtonOf(AEvent->button()), AEvent->modifiers().testFlag(Qt::ControlModifier), p.x(),
                          p.y()));
}

void TVideoMaskEditorPaintBox::mouseMoveEvent(QMouseEvent* AEvent) {
  const QPoint p = ToDevicePoint(AEvent->position(), devicePixelRatioF());
  Changed(FGrid.MouseMove(p.x(), p.y()));
}

void TVideoMaskEditorPaintBox::mouseReleaseEvent(QMouseEvent* AEvent) {
  const QPoint p = ToDevicePoint(AEvent->position(), devicePixelRatioF());
  Changed(FGrid.MouseUp(p.x(), p.y()));
}

// ---------------------------------------------------------------------------
// Form

std::optional<TVideoMaskEditorValue> TVideoMaskEditorForm::Run(QWidget* AParent, const Value& AValue) {
  // The callback gets the form while it still exists, which is the time to read its grid. Starting
  // from AValue carries the frame and grid size over unchanged.
  return RunModal(new TVideoMaskEditorForm(AParent, AValue), [&](TVideoMaskEditorForm& AForm) {
    Value edited = AValue;
    edited.MaskData = AForm.SaveMaskData();
    return edited;
  });
}

// The frame is copied deeply, so the form does not depend on the caller's pixels. The frame and
// the grid are built in the initialiser list because the paint box created further down stores
// references to them.
TVideoMaskEditorForm::TVideoMaskEditorForm(QWidget* AParent, const Value& AValue)
    : QDialog(AParent), FFrameBitmap(AValue.Frame.copy()), FGrid(AValue.GridCols, AValue.GridRows) {
  setWindowTitle("Motion Mask");
  setObjectName("VideoMaskEditorForm");
  setSizeGripEnabled(true);
  resize(1100, 760);
  setMinimumSize(780, 480);
  SetPanelColours(this);
  // Goes straight to the grid, since the labels and the paint box do not exist yet; the status
  // text follows at the end of the constructor.
  FGrid.LoadMaskData(AValue.MaskData);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  FPaintBox = new TVideoMaskEditorPaintBox(FGrid, FFrameBitmap, this);
  FPaintBox->setObjectName("PaintBox");
  // The stretch gives the picture all the height that the fixed bottom panel leaves.
  root->addWidget(FPaintBox, 1);

  FBottomPanel = new QWidget(this);
  FBottomPanel->setObjectName("BottomPanel");
  FBottomPanel->setFixedHeight(76);
  SetPanelColours(FBottomPanel);
  root->addWidget(FBottomPanel);
  auto* bottom = new QHBoxLayout(FBottomPanel);
  bottom->setContentsMargins(0, 0, 0, 0);
  bottom->setSpacing(0);

  // The labels keep their 12-pixel left and 136-pixel right margins (520
  // wide in a window of 1100) and stretch with the window.
  auto* texts = new QWidget(FBottomPanel);
  texts->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* textLayout = new QVBoxLayout(texts);
  textLayout->setContentsMargins(12, 12, 136, 0);
  textLayout->setSpacing(10);
  FInfoLabel = new QLabel("Left-drag: ignore cells. Ctrl+left-drag: half sensitivity. Right-drag: clear cells.", texts);
  FInfoLabel->setObjectName("InfoLabel");
  FInfoLabel->setFixedHeight(18);
  // The texts give way to the buttons: a narrow window clips them instead
  // of pushing the buttons past its right edge.
  FInfoLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  SetTextColour(FInfoLabel, ThemeWindowTextColor());
  FStatusLabel = new QLabel(texts);
  FStatusLabel->setObjectName("StatusLabel");
  FStatusLabel->setFixedHeight(18);
  FStatusLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  SetTextColour(FStatusLabel, SecondaryTextColor());
  textLayout->addWidget(FInfoLabel);
  textLayout->addWidget(FStatusLabel);
  textLayout->addStretch(1);
  bottom->addWidget(texts, 1);

  FButtonPanel = new QWidget(FBottomPanel);
  FButtonPanel->setObjectName("ButtonPanel");
  FButtonPanel->setFixedWidth(432);
  SetPanelColours(FButtonPanel);
  bottom->addWidget(FButtonPanel);
  // The buttons are placed by hand in the panel of 432 x 76: steps of 84 with a width of 76 leave
  // gaps of 8, and OK ends at 344 + 76 = 420, 12 short of the right edge. A new button or a wider
  // caption means changing these offsets and the panel's width together.
  auto makeButton = [this](const char* AName, const QString& ACaption, int ALeft) {
    auto* b = new QPushButton(ACaption, FButtonPanel);
    b->setObjectName(AName);
    b->setGeometry(ALeft, 25, 76, 26);
    return b;
  };
  FBtnOk = makeButton("BtnOk", "OK", 344);
  FBtnCancel = makeButton("BtnCancel", "Cancel", 260);
  FBtnHalfAll = makeButton("BtnHalfAll", "Half All", 176);
  FBtnMaskAll = makeButton("BtnMaskAll", "Mask All", 92);
  FBtnClear = makeButton("BtnClear", "Clear", 8);
  FBtnOk->setDefault(true);
  FBtnOk->setAutoDefault(true);
  // A focused auto-default button would take over the Enter key in a dialog. With this off, Enter
  // still means OK after a click on Clear or Mask All.
  for (QPushButton* b : {FBtnCancel, FBtnHalfAll, FBtnMaskAll, FBtnClear}) b->setAutoDefault(false);
  // Left to right: Clear, Mask All, Half All, Cancel, OK.
  setTabOrder(FBtnClear, FBtnMaskAll);
  setTabOrder(FBtnMaskAll, FBtnHalfAll);
  setTabOrder(FBtnHalfAll, FBtnCancel);
  setTabOrder(FBtnCancel, FBtnOk);

  connect(FBtnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(FBtnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(FBtnClear, &QPushButton::clicked, this, [this] { SetAllCells(vmcNormal); });
  connect(FBtnHalfAll, &QPushButton::clicked, this, [this] { SetAllCells(vmcHalf); });
  connect(FBtnMaskAll, &QPushButton::clicked, this, [this] { SetAllCells(vmcIgnored); });
  connect(FPaintBox, &TVideoMaskEditorPaintBox::CellsChanged, this, [this] { UpdateStatusLabel(); });
  UpdateStatusLabel();
}

TVideoMaskEditorForm::~TVideoMaskEditorForm() = default;

void TVideoMaskEditorForm::showEvent(QShowEvent* AEvent) {
  QDialog::showEvent(AEvent);
  // Later show events, such as a restore from minimised, must not move a window that the user has
  // placed.
  if (FCentred) return;
  FCentred = true;
  // Centred on the screen, not on the owner, and no larger than the screen
  // has room for with its frame: the picture scales, the buttons stay.
  CentreWindowOnScreen(*this);
}

void TVideoMaskEditorForm::LoadMaskData(const std::string& AText) {
  FGrid.LoadMaskData(AText);
  UpdateStatusLabel();
  if (FPaintBox) FPaintBox->update();
}

void TVideoMaskEditorForm::SetAllCells(int32_t AState) {
  FGrid.SetAllCells(AState);
  UpdateStatusLabel();
  FPaintBox->update();
}

void TVideoMaskEditorForm::UpdateStatusLabel() {
  if (!FStatusLabel) return;
  FStatusLabel->setText(QString::fromStdString(FGrid.StatusText()));
}

QImage TVideoMaskEditorForm::RenderMaskBitmap() const {
  // The namespace is needed: the member of the same name hides the free function, and an
  // unqualified call would not compile.
  return crn::RenderMaskBitmap(FGrid, FFrameBitmap.width(), FFrameBitmap.height());
}

QImage RenderMaskBitmap(const TVideoMaskEditorGrid& AGrid, int32_t AWidth, int32_t AHeight) {
  // A null image is the answer both to an empty size and to a picture too large to allocate.
  if (AWidth <= 0 || AHeight <= 0) return {};
  QImage picture(AWidth, AHeight, QImage::Format_RGB888);
  if (picture.isNull()) return {};
  // The picture takes the video frame's size, which may be tens of
  // megapixels: each band of cells is one row of bytes, built once and
  // copied down the band.
  std::vector<uchar> line(static_cast<size_t>(AWidth) * 3, 0xFF);
  for (int32_t row = 0; row < AGrid.Rows(); ++row) {
    // Column 0 stands for the whole row here, as only the top and bottom are used.
    const TCRNPixelRect band = TVideoMaskEditorGrid::PictureCellRect(0, row, AGrid.Cols(), AGrid.Rows(), AWidth, AHeight);
    // With more rows than picture lines some bands have no height, and there is nothing to write
    // for them.
    if (band.Top >= band.Bottom) continue;
    for (int32_t col = 0; col < AGrid.Cols(); ++col) {
      const int32_t state = AGrid.Cell(col, row);
      // Normal cells are written too, because the one line buffer serves all bands and would
      // otherwise keep marks from the row above. Red, green and blue are equal in all three
      // shades, so a single memset value fills whole pixels: a cell from 10 to 20 sets 30 bytes
      // from offset 30.
      const uchar value = state == vmcNormal ? 0xFF : state == vmcHalf ? 0xA0 : 0x00;
      const TCRNPixelRect cell =
          TVideoMaskEditorGrid::PictureCellRect(col, row, AGrid.Cols(), AGrid.Rows(), AWidth, AHeight);
      if (cell.Right > cell.Left)
        std::memset(line.data() + static_cast<size_t>(cell.Left) * 3, value, static_cast<size_t>(cell.Right - cell.Left) * 3);
    }
    // Each target row is looked up with scanLine because QImage pads lines to 4 bytes: 641 pixels
    // are 1923 bytes in the buffer but 1924 in the picture.
    for (int32_t y = band.Top; y < band.Bottom; ++y) std::memcpy(picture.scanLine(y), line.data(), line.size());
  }
  return picture;
}

}  // namespace crn
