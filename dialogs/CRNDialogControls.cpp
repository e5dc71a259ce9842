/*
 * Builds and loads the parts settings forms are made of. The row helpers share one TRows value:
 * each places its control at the current row and moves the counter on, so the order of calls is
 * the order on screen. The setters change a control under a signal blocker, and ChooseModelFile
 * and CenterInWorkArea stand apart from the rows, working only from their arguments.
 */
#include "dialogs/CRNDialogControls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "qtlayer/CRNControlUtils.h"
#include "qtlayer/CRNPrompts.h"

namespace crn {

QLabel* Note(const QString& AText) {
  auto* label = new QLabel(AText);
  label->setWordWrap(true);
  return label;
}

// Captions go in column 0 and controls in column 1; the empty column 2 takes the spare width, so
// spins are not stretched across the group.
QGridLayout* RowsGrid(QWidget* AParent) {
  auto* grid = new QGridLayout(AParent);
  grid->setColumnStretch(2, 1);
  grid->setHorizontalSpacing(10);
  return grid;
}

TRows Group(QVBoxLayout* ACard, const QString& ATitle, const char* AName) {
  auto* group = new QGroupBox(ATitle);
  if (AName) group->setObjectName(QString::fromLatin1(AName));
  QGridLayout* grid = RowsGrid(group);
  ACard->addWidget(group);
  return {group, grid};
}

// Leaves Row where it is, since the control beside the caption belongs to the same row; whoever
// places that control moves the counter on, as Spin does.
QLabel* Caption(TRows& ARows, const QString& AText, const QString& AHint) {
  auto* label = new QLabel(AText);
  label->setToolTip(AHint);
  ARows.Grid->addWidget(label, ARows.Row, 0);
  return label;
}

QSpinBox* Spin(TRows& ARows, const char* AName, const QString& ACaption, const QString& AHint, int AMin, int AMax,
               int AStep) {
  QLabel* label = Caption(ARows, ACaption, AHint);
  auto* spin = Named(new QSpinBox, AName);
  spin->setRange(AMin, AMax);
  spin->setSingleStep(AStep);
  spin->setToolTip(AHint);
  spin->setMinimumWidth(90);
  label->setBuddy(spin);
  ARows.Grid->addWidget(spin, ARows.Row++, 1);
  return spin;
}

QSpinBox* Spin(TRows& ARows, const char* AName, const QString& ACaption, const QString& AHint,
               const TCRNSettingRange& ARange, int AStep) {
  return Spin(ARows, AName, ACaption, AHint, ARange.Minimum, ARange.Maximum, AStep);
}

QCheckBox* Check(TRows& ARows, const char* AName, const QString& ACaption, const QString& AHint) {
  auto* box = Named(new QCheckBox(ACaption), AName);
  box->setToolTip(AHint);
  ARows.Grid->addWidget(box, ARows.Row++, 0, 1, 3);
  return box;
}

void NoteRow(TRows& ARows, const QString& AText) { ARows.Grid->addWidget(Note(AText), ARows.Row++, 0, 1, 3); }

QToolButton* FolderButton(const char* AName, const QString& AHint) {
  auto* button = Named(new QToolButton, AName);
  button->setIcon(button->style()->standardIcon(QStyle::SP_DirOpenIcon));
  button->setToolTip(AHint);
  return button;
}

void SetSpin(QSpinBox* ASpin, int AValue) {
  const QSignalBlocker block(ASpin);
  ASpin->setValue(std::clamp(AValue, ASpin->minimum(), ASpin->maximum()));
}

void SetCheck(QCheckBox* ABox, bool AValue) {
  const QSignalBlocker block(ABox);
  ABox->setChecked(AValue);
}

void SetText(QLineEdit* AEdit, const QString& AText) {
  const QSignalBlocker block(AEdit);
  AEdit->setText(AText);
}

int32_t ControlValue(const QSpinBox* ASpin) { return ASpin->value(); }

bool ControlValue(const QCheckBox* ABox) { return ABox->isChecked(); }

// Clearing and refilling move the current index by themselves, so the blocker covers the whole
// refill and not just the final selection. An ASelected of -1 leaves nothing selected.
void FillCombo(QComboBox* ACombo, const std::vector<std::string>& AItems, int ASelected) {
  const QSignalBlocker block(ACombo);
  ACombo->clear();
  for (const std::string& item : AItems) ACombo->addItem(QString::fromStdString(item));
  ACombo->setCurrentIndex(ASelected);
}

// AChosen is written only on success, so after a cancel the caller still has its earlier text.
bool ChooseModelFile(QWidget* AParent, const QString& AFilter, const QString& AStart, QString& AChosen) {
  TCRNFileDialogRequest request;
  request.Filter = AFilter;
  request.DefaultExtension = "onnx";
  request.FileMustExist = true;
  if (!AStart.isEmpty()) {
    // The file and its folder are tested separately: when the model has been moved away but its
    // folder remains, the dialog still opens there, without a file name.
    const QFileInfo info(AStart);
    if (info.isFile()) request.FileName = AStart;
    if (QDir(info.absolutePath()).exists()) request.InitialFolder = info.absolutePath();
  }
  QStringList files;
  if (!Prompts().OpenFiles(AParent, request, files) || files.isEmpty()) return false;
  AChosen = files.first();
  return true;
}

QRect CenterInWorkArea(const QRect& AWorkArea, const QRect& ATarget, const QSize& AOuterSize, int APpi) {
  if (AWorkArea.isEmpty()) return QRect(ATarget.topLeft(), AOuterSize);
  // The margin grows with the resolution, 12 pixels at 144 per inch, and anything below 96 counts
  // as 96.
  const int m = MulDiv(8, std::max(96, APpi), 96);
  const int width = std::max(1, std::min(AOuterSize.width(), AWorkArea.width() - 2 * m));
  const int height = std::max(1, std::min(AOuterSize.height(), AWorkArea.height() - 2 * m));
  int left = ATarget.left() + (ATarget.width() - width) / 2;
  int top = ATarget.top() + (ATarget.height() - height) / 2;
  // The far edge is applied first and the near edge last, so left and top win when both cannot
  // hold. With a work area from 0 to 1920, a margin of 8 and a form 600 wide, a centred left of
  // 1500 becomes 1312.
  left = std::max(AWorkArea.left() + m, std::min(left, AWorkArea.left() + AWorkArea.width() - m - width));
  top = std::max(AWorkArea.top() + m, std::min(top, AWorkArea.top() + AWorkArea.height() - m - height));
  return QRect(left, top, width, height);
}

}  // namespace crn
