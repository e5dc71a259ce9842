/*
 * Keeps the cell states of a detector grid and ties them to mask text, screen pixels and mouse
 * strokes. Loading and painting both clamp what they store, so the cells hold valid states. The
 * geometry starts from ImageRect, which is worked out anew from the frame and box sizes on each
 * call, so both sizes must be set before a point can hit a cell. A stroke runs from MouseDown
 * through MouseMove to MouseUp; each sends its point through the hit test to PaintLineTo, and they
 * share the paint state and the last cell.
 */
#include "review/QZVideoMaskEditorGrid.h"

#include <algorithm>
#include <cstdlib>

#include "platform/Json.h"
#include "platform/Numbers.h"
#include "project/CRNAppSettings.h"

namespace {

// The integer of a text clamped to a cell state; 0 when it is not one.
int32_t StateOfText(const std::string& AText) {
  const std::optional<int64_t> v = crn::json::ParseIntegerText(AText);
  if (!v) return vmcNormal;
  // Clamping in 64 bits comes before the narrowing, so 4294967297 becomes 2 instead of wrapping to
  // 1.
  return static_cast<int32_t>(std::clamp<int64_t>(*v, vmcNormal, vmcIgnored));
}

}  // namespace

TVideoMaskEditorGrid::TVideoMaskEditorGrid(int32_t ACols, int32_t ARows)
    : FCols(ACols > 0 ? ACols : 1), FRows(ARows > 0 ? ARows : 1) {
  FCells.assign(static_cast<size_t>(FCols) * static_cast<size_t>(FRows), vmcNormal);
}

int32_t TVideoMaskEditorGrid::Cell(int32_t ACol, int32_t ARow) const {
  // CellIndex checks nothing: column FCols of row 0 would otherwise read the first cell of row 1.
  if (ACol < 0 || ARow < 0 || ACol >= FCols || ARow >= FRows) return vmcNormal;
  return FCells[static_cast<size_t>(CellIndex(ACol, ARow))];
}

void TVideoMaskEditorGrid::LoadMaskData(const std::string& AText) {
  // Resetting first lets the early returns below leave a normal grid rather than the previous
  // mask.
  std::fill(FCells.begin(), FCells.end(), vmcNormal);
  const std::string text = crn::TrimText(AText);
  if (text.empty()) return;
  const std::optional<crn::json::Value> json = crn::json::Parse(text);
  // A nested array such as [[0,1],[2,0]] on a 2x2 grid has two elements, not four, so it falls
  // through to the comma list, where dropping the brackets yields four pieces.
  if (json && json->IsArray() && json->elements.size() == FCells.size()) {
    for (size_t i = 0; i < FCells.size(); ++i) FCells[i] = StateOfText(json->elements[i].text);
    return;
  }
  std::string list;
  list.reserve(text.size());
  for (char c : text)
    if (c != '[' && c != ']') list += c;
  std::vector<std::string> pieces;
  size_t start = 0;
  // The text after the last comma is a piece too, even when empty: "0,1," gives three pieces.
  for (;;) {
    const size_t comma = list.find(',', start);
    pieces.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (pieces.size() != FCells.size()) return;
  for (size_t i = 0; i < FCells.size(); ++i) FCells[i] = StateOfText(crn::TrimText(pieces[i]));
}

std::string TVideoMaskEditorGrid::SaveMaskData() const {
  std::string text;
  text.reserve(FCells.size() * 2 + 2);
  text += '[';
  for (size_t i = 0; i < FCells.size(); ++i) {
    if (i > 0) text += ',';
    // One character per cell is enough because the clamp keeps the value to a single digit.
    text += static_cast<char>('0' + std::clamp<int32_t>(FCells[i], vmcNormal, vmcIgnored));
  }
  text += ']';
  return text;
}

bool TVideoMaskEditorGrid::SetCell(int32_t ACol, int32_t ARow, int32_t AState) {
  if (ACol < 0 || ARow < 0 || ACol >= FCols || ARow >= FRows) return false;
  const int32_t state = std::clamp<int32_t>(AState, vmcNormal, vmcIgnored);
  int32_t& cell = FCells[static_cast<size_t>(CellIndex(ACol, ARow))];
  if (cell == state) return false;
  cell = state;
  return true;
}

bool TVideoMaskEditorGrid::SetAllCells(int32_t AState) {
  const int32_t state = std::clamp<int32_t>(AState, vmcNormal, vmcIgnored);
  bool changed = false;
  for (int32_t& cell : FCells) {
    // The comparison must come before the write, which would hide the difference.
    changed = changed || cell != state;
    cell = state;
  }
  return changed;
}

int32_t TVideoMaskEditorGrid::CountCells(int32_t AState) const {
  return static_cast<int32_t>(std::count(FCells.begin(), FCells.end(), AState));
}

std::string TVideoMaskEditorGrid::StatusText() const {
  return crn::Format("Grid %dx%d | disabled: %d | half sensitivity: %d", FCols, FRows, CountCells(vmcIgnored),
                     CountCells(vmcHalf));
}

void TVideoMaskEditorGrid::SetFrameSize(int32_t AWidth, int32_t AHeight) {
  FFrameWidth = std::max(AWidth, 0);
  FFrameHeight = std::max(AHeight, 0);
}

void TVideoMaskEditorGrid::SetBoxSize(int32_t AWidth, int32_t AHeight) {
  FBoxWidth = std::max(AWidth, 0);
  FBoxHeight = std::max(AHeight, 0);
}

TCRNPixelRect TVideoMaskEditorGrid::ImageRect() const {
  if (FFrameWidth <= 0 || FFrameHeight <= 0 || FBoxWidth <= 0 || FBoxHeight <= 0) return {};
  // The smaller ratio makes both sides fit: a 1920x1080 frame in an 800x600 box scales by 0.4167
  // to 800x450, leaving 75 pixels above and below.
  const double scale = std::min(static_cast<double>(FBoxWidth) / FFrameWidth,
                                static_cast<double>(FBoxHeight) / FFrameHeight);
  const int32_t w = static_cast<int32_t>(crn::RoundHalfEven(FFrameWidth * scale));
  const int32_t h = static_cast<int32_t>(crn::RoundHalfEven(FFrameHeight * scale));
  const int32_t left = (FBoxWidth - w) / 2;
  const int32_t top = (FBoxHeight - h) / 2;
  return {left, top, left + w, top + h};
}

TCRNPixelRect TVideoMaskEditorGrid::CellRect(int32_t ACol, int32_t ARow) const {
  const TCRNPixelRect r = ImageRect();
  const int64_t w = std::max(1, r.Width());
  const int64_t h = std::max(1, r.Height());
  // Multiplying before dividing lets neighbours share an edge and spreads the remainder: 100
  // pixels over 3 columns give edges 0, 33, 66 and 100. The 64-bit width keeps the products from
  // overflowing.
  return {static_cast<int32_t>(r.Left + ACol * w / FCols), static_cast<int32_t>(r.Top + ARow * h / FRows),
          static_cast<int32_t>(r.Left + (ACol + 1) * w / FCols),
          static_cast<int32_t>(r.Top + (ARow + 1) * h / FRows)};
}

int32_t TVideoMaskEditorGrid::GridLineX(int32_t AIndex) const {
  const TCRNPixelRect r = ImageRect();
  // Uses the same division as CellRect, so lines fall on cell edges; index FCols gives the right
  // edge of the image.
  return static_cast<int32_t>(r.Left + static_cast<int64_t>(AIndex) * r.Width() / FCols);
}

int32_t TVideoMaskEditorGrid::GridLineY(int32_t AIndex) const {
  const TCRNPixelRect r = ImageRect();
  return static_cast<int32_t>(r.Top + static_cast<int64_t>(AIndex) * r.Height() / FRows);
}

bool TVideoMaskEditorGrid::HitTestCell(int32_t AX, int32_t AY, int32_t& ACol, int32_t& ARow) const {
  const TCRNPixelRect r = ImageRect();
  // On a miss ACol and ARow keep the caller's values.
  if (r.IsEmpty() || !r.Contains(AX, AY)) return false;
  const int64_t w = std::max(1, r.Width());
  const int64_t h = std::max(1, r.Height());
  ACol = static_cast<int32_t>(std::clamp<int64_t>((AX - r.Left) * static_cast<int64_t>(FCols) / w, 0, FCols - 1));
  ARow = static_cast<int32_t>(std::clamp<int64_t>((AY - r.Top) * static_cast<int64_t>(FRows) / h, 0, FRows - 1));
  return true;
}

bool TVideoMaskEditorGrid::MouseDown(TVideoMaskMouseButton AButton, bool ACtrl, int32_t AX, int32_t AY) {
  switch (AButton) {
    // The state is fixed at the press, so pressing or releasing Ctrl during the stroke has no
    // effect on it.
    case TVideoMaskMouseButton::Left: FDragState = ACtrl ? vmcHalf : vmcIgnored; break;
    case TVideoMaskMouseButton::Right: FDragState = vmcNormal; break;
    // Returns before any member is touched, so another button does not disturb a running stroke.
    default: return false;
  }
  FDragging = true;
  // Forgetting the last cell keeps this stroke from being joined by a line to an earlier one. A
  // press outside the image still starts a drag.
  FLastDragCol = -1;
  FLastDragRow = -1;
  return ApplyDragAt(AX, AY);
}

bool TVideoMaskEditorGrid::MouseMove(int32_t AX, int32_t AY) { return FDragging && ApplyDragAt(AX, AY); }

bool TVideoMaskEditorGrid::MouseUp(int32_t AX, int32_t AY) {
  if (!FDragging) return false;
  // Must run before the last cell is cleared, or the final stretch of the line would shrink to its
  // end cell.
  const bool changed = ApplyDragAt(AX, AY);
  FDragging = false;
  FLastDragCol = -1;
  FLastDragRow = -1;
  return changed;
}

bool TVideoMaskEditorGrid::ApplyDragAt(int32_t AX, int32_t AY) {
  int32_t col = 0, row = 0;
  // A point outside leaves the last cell as it was, so a stroke that comes back in is joined by a
  // straight line to where it left.
  if (!HitTestCell(AX, AY, col, row)) return false;
  return PaintLineTo(col, row);
}

bool TVideoMaskEditorGrid::PaintLineTo(int32_t ACol, int32_t ARow) {
  bool changed = false;
  if (FLastDragCol >= 0 && FLastDragRow >= 0) {
    const int32_t dc = ACol - FLastDragCol;
    const int32_t dr = ARow - FLastDragRow;
    // Stepping along the longer axis moves at most one cell per step in each direction. From (0,0)
    // to (4,2) there are 4 steps, and half-even rounding gives rows 0, 0, 1, 2, 2 for columns 0 to
    // 4. Zero steps is handled apart because the loop divides by it.
    const int32_t steps = std::max(std::abs(dr), std::abs(dc));
    if (steps == 0) {
      changed = SetCell(ACol, ARow, FDragState);
    } else {
      for (int32_t g = 0; g <= steps; ++g) {
        const auto c = static_cast<int32_t>(crn::RoundHalfEven(static_cast<double>(dc) * g / steps));
        const auto r = static_cast<int32_t>(crn::RoundHalfEven(static_cast<double>(dr) * g / steps));
        // SetCell stands left of the || so that it still runs once changed is true.
        changed = SetCell(FLastDragCol + c, FLastDragRow + r, FDragState) || changed;
      }
    }
  } else {
    changed = SetCell(ACol, ARow, FDragState);
  }
  FLastDragCol = ACol;
  FLastDragRow = ARow;
  return changed;
}

TCRNPixelRect TVideoMaskEditorGrid::PictureCellRect(int32_t ACol, int32_t ARow, int32_t ACols, int32_t ARows,
                                                    int32_t AWidth, int32_t AHeight) {
  // Works from its arguments alone and stretches the grid over the whole picture, with no
  // centring: column 1 of 16 at width 1920 spans 120 to 240. Counts below 1 become 1 to avoid
  // dividing by zero.
  const int64_t cols = std::max(ACols, 1), rows = std::max(ARows, 1);
  return {static_cast<int32_t>(ACol * static_cast<int64_t>(AWidth) / cols),
          static_cast<int32_t>(ARow * static_cast<int64_t>(AHeight) / rows),
          static_cast<int32_t>((ACol + 1) * static_cast<int64_t>(AWidth) / cols),
          static_cast<int32_t>((ARow + 1) * static_cast<int64_t>(AHeight) / rows)};
}
