#pragma once
// The mask editor's cells and geometry: the cell states of a detector grid,
// the mask text they read and write, where the frame and each cell lie in
// the drawing box, the hit test and the painting of cells by mouse drags.
// Plain integers only, so tests drive it without a window; the editor form
// translates paint and mouse events into calls on it.
//
// Cell states: 0 normal, 1 half sensitivity, 2 ignored, stored row-major
// (index = column + row x columns).
#include <cstdint>
#include <string>
#include <vector>

#include "review/CRNPixelRect.h"

enum TVideoMaskCellState : int32_t { vmcNormal = 0, vmcHalf = 1, vmcIgnored = 2 };

enum class TVideoMaskMouseButton { Left, Right, Other };

class TVideoMaskEditorGrid {
 public:
  // A grid of 0 or fewer columns or rows has 1. Every cell starts normal.
  TVideoMaskEditorGrid(int32_t ACols, int32_t ARows);

  int32_t Cols() const { return FCols; }
  int32_t Rows() const { return FRows; }
  int32_t CellIndex(int32_t ACol, int32_t ARow) const { return ACol + ARow * FCols; }
  // The state of a cell; 0 outside the grid.
  int32_t Cell(int32_t ACol, int32_t ARow) const;
  const std::vector<int32_t>& Cells() const { return FCells; }

  // Lenient: a JSON array of exactly columns x rows values, or else a comma
  // list of that many pieces (brackets ignored); values are clamped to 0..2
  // and anything not an integer counts as 0. Any other text leaves every
  // cell normal.
  void LoadMaskData(const std::string& AText);
  // Compact JSON array of the cells, e.g. "[0,2,0,2]".
  std::string SaveMaskData() const;

  // True when the cell changed (the state is clamped to 0..2; a cell
  // outside the grid or one that already has the state does not change).
  bool SetCell(int32_t ACol, int32_t ARow, int32_t AState);
  // True when any cell changed.
  bool SetAllCells(int32_t AState);
  int32_t CountCells(int32_t AState) const;
  // "Grid 16x9 | disabled: 0 | half sensitivity: 0"
  std::string StatusText() const;

  // Geometry in the drawing box's pixels.
  void SetFrameSize(int32_t AWidth, int32_t AHeight);
  void SetBoxSize(int32_t AWidth, int32_t AHeight);
  int32_t FrameWidth() const { return FFrameWidth; }
  int32_t FrameHeight() const { return FFrameHeight; }
  // The frame centred in the box with its aspect ratio kept; empty when the
  // frame or the box has no area.
  TCRNPixelRect ImageRect() const;
  TCRNPixelRect CellRect(int32_t ACol, int32_t ARow) const;
  // x of grid line c (0..cols) and y of grid line r (0..rows).
  int32_t GridLineX(int32_t AIndex) const;
  int32_t GridLineY(int32_t AIndex) const;
  // The cell under a point; false outside the image rectangle (left and top
  // edges inside, right and bottom outside).
  bool HitTestCell(int32_t AX, int32_t AY, int32_t& ACol, int32_t& ARow) const;

  // Mouse painting. A left press paints ignored cells (half sensitivity with
  // Ctrl), a right press clears them; other buttons do nothing. Each call
  // returns true when a cell changed.
  bool MouseDown(TVideoMaskMouseButton AButton, bool ACtrl, int32_t AX, int32_t AY);
  bool MouseMove(int32_t AX, int32_t AY);
  // Any button's release applies the point, then the drag ends.
  bool MouseUp(int32_t AX, int32_t AY);
  // Sets the cells on the line from the last painted cell to (ACol, ARow),
  // both ends included, so a fast drag leaves no gaps; without a last cell
  // only (ACol, ARow). That cell becomes the last one.
  bool PaintLineTo(int32_t ACol, int32_t ARow);
  bool Dragging() const { return FDragging; }
  int32_t DragState() const { return FDragState; }
  int32_t LastDragCol() const { return FLastDragCol; }
  int32_t LastDragRow() const { return FLastDragRow; }

  // Cell (ACol, ARow) of a grid drawn over a picture of AWidth x AHeight.
  static TCRNPixelRect PictureCellRect(int32_t ACol, int32_t ARow, int32_t ACols, int32_t ARows, int32_t AWidth,
                                       int32_t AHeight);

 private:
  bool ApplyDragAt(int32_t AX, int32_t AY);

  int32_t FCols;
  int32_t FRows;
  std::vector<int32_t> FCells;
  int32_t FFrameWidth = 0;
  int32_t FFrameHeight = 0;
  int32_t FBoxWidth = 0;
  int32_t FBoxHeight = 0;
  bool FDragging = false;
  int32_t FDragState = vmcNormal;
  int32_t FLastDragCol = -1;
  int32_t FLastDragRow = -1;
};
