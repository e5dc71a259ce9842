#pragma once
// The motion mask editor: one grey frame of a video under the detector grid,
// on which the user paints cell states with the mouse. The cells, the
// geometry and the drag live in TVideoMaskEditorGrid; this form only turns
// paint and mouse events into calls on it.
#include <QDialog>
#include <QImage>
#include <QWidget>
#include <optional>
#include <string>

#include "review/QZVideoMaskEditorGrid.h"

class QLabel;
class QPushButton;

namespace crn {

// What the editor edits: the frame it shows (kept as a private copy), the
// grid and the mask text. OK gives the same value with the edited text.
struct TVideoMaskEditorValue {
  QImage Frame;
  int32_t GridCols = 1;
  int32_t GridRows = 1;
  std::string MaskData;
};

// The drawing surface: the frame, the cell hatching and the grid lines.
class TVideoMaskEditorPaintBox : public QWidget {
  Q_OBJECT
 public:
  TVideoMaskEditorPaintBox(TVideoMaskEditorGrid& AGrid, const QImage& AFrame, QWidget* AParent);

  // The grid's box in device pixels, matched to the widget's current size.
  void SyncBoxSize();

 signals:
  void CellsChanged();

 protected:
  void paintEvent(QPaintEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;
  void mousePressEvent(QMouseEvent* AEvent) override;
  void mouseMoveEvent(QMouseEvent* AEvent) override;
  void mouseReleaseEvent(QMouseEvent* AEvent) override;

 private:
  void Changed(bool AChanged);

  TVideoMaskEditorGrid& FGrid;
  const QImage& FFrame;
  // The frame scaled to the image rectangle, rebuilt when that size changes.
  QImage FScaledFrame;
};

class TVideoMaskEditorForm : public QDialog {
  Q_OBJECT
 public:
  using Value = TVideoMaskEditorValue;

  // Creates the form owned by AParent, shows it modally and returns the
  // value with the edited mask text only when OK closed it.
  static std::optional<Value> Run(QWidget* AParent, const Value& AValue);

  TVideoMaskEditorForm(QWidget* AParent, const Value& AValue);
  ~TVideoMaskEditorForm() override;

  std::string SaveMaskData() const { return FGrid.SaveMaskData(); }
  void LoadMaskData(const std::string& AText);
  // The mask picture at the frame's size.
  QImage RenderMaskBitmap() const;

  TVideoMaskEditorGrid& Grid() { return FGrid; }
  TVideoMaskEditorPaintBox* PaintBox() const { return FPaintBox; }
  QLabel* InfoLabel() const { return FInfoLabel; }
  QLabel* StatusLabel() const { return FStatusLabel; }
  QPushButton* OkButton() const { return FBtnOk; }
  QPushButton* CancelButton() const { return FBtnCancel; }
  QPushButton* ClearButton() const { return FBtnClear; }
  QPushButton* MaskAllButton() const { return FBtnMaskAll; }
  QPushButton* HalfAllButton() const { return FBtnHalfAll; }

 protected:
  void showEvent(QShowEvent* AEvent) override;

 private:
  void SetAllCells(int32_t AState);
  void UpdateStatusLabel();

  QImage FFrameBitmap;
  TVideoMaskEditorGrid FGrid;
  TVideoMaskEditorPaintBox* FPaintBox = nullptr;
  QWidget* FBottomPanel = nullptr;
  QWidget* FButtonPanel = nullptr;
  QPushButton* FBtnOk = nullptr;
  QPushButton* FBtnCancel = nullptr;
  QPushButton* FBtnClear = nullptr;
  QPushButton* FBtnMaskAll = nullptr;
  QPushButton* FBtnHalfAll = nullptr;
  QLabel* FInfoLabel = nullptr;
  QLabel* FStatusLabel = nullptr;
  bool FCentred = false;
};

// The mask picture of a grid's cells at AWidth x AHeight: white where cells
// are normal, grey 160 where they are at half sensitivity, black where they
// are ignored (the brightness the scanner reads back).
QImage RenderMaskBitmap(const TVideoMaskEditorGrid& AGrid, int32_t AWidth, int32_t AHeight);

}  // namespace crn
