#pragma once
// Pieces the settings dialogs share, so a value shown in two dialogs is
// built, loaded and browsed for the same way: captioned rows in a group,
// spins and tick boxes set without firing their change signals, the model
// file chooser, and the placement of a form inside its screen.
#include <QDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "project/CRNProjectModel.h"
#include "project/CRNSettingRanges.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QSpinBox;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace crn {

template <class W>
W* Named(W* AWidget, const char* AName) {
  AWidget->setObjectName(QString::fromLatin1(AName));
  return AWidget;
}

// A word-wrapped line of explanation.
QLabel* Note(const QString& AText);

// A group whose rows are a caption and a control (AGroupTitle may be empty
// for a plain frame).
struct TRows {
  QGroupBox* Group;
  QGridLayout* Grid;
  int Row = 0;
};
TRows Group(QVBoxLayout* ACard, const QString& ATitle, const char* AName = nullptr);
// The grid of caption rows (on AParent, or to be added to a layout when null).
QGridLayout* RowsGrid(QWidget* AParent);
QLabel* Caption(TRows& ARows, const QString& AText, const QString& AHint);
QSpinBox* Spin(TRows& ARows, const char* AName, const QString& ACaption, const QString& AHint, int AMin, int AMax,
               int AStep = 1);
// A spin over a setting's range.
QSpinBox* Spin(TRows& ARows, const char* AName, const QString& ACaption, const QString& AHint,
               const TCRNSettingRange& ARange, int AStep = 1);
QCheckBox* Check(TRows& ARows, const char* AName, const QString& ACaption, const QString& AHint);
void NoteRow(TRows& ARows, const QString& AText);
QToolButton* FolderButton(const char* AName, const QString& AHint);

// Shows AForm (owned by its parent) modally, reads it with ARead when OK
// closed it, and frees it. The form may go with its owner while its nested
// event loop runs (a job that completes inside it): nothing is read then.
template <class TForm, class TRead>
auto RunModal(TForm* AForm, TRead ARead) -> std::optional<std::invoke_result_t<TRead, TForm&>> {
  QPointer<TForm> form = AForm;
  const int result = form->exec();
  if (!form) return std::nullopt;
  std::optional<std::invoke_result_t<TRead, TForm&>> answer;
  if (result == QDialog::Accepted) answer = ARead(*form);
  delete form.data();
  return answer;
}

// The project a dialog is shown for, asked for again after the dialog's
// nested event loop (a job's completion may close or replace it meanwhile).
class TCRNProjectWatch {
 public:
  explicit TCRNProjectWatch(std::function<TCRNProject*()> AProject)
      : FProject(std::move(AProject)), FShown(FProject ? FProject() : nullptr),
        FFileName(FShown ? FShown->ProjectFileName().string() : std::string()) {}
  TCRNProject* Shown() const { return FShown; }
  // The same project under the same file name, or null.
  TCRNProject* StillOpen() const {
    TCRNProject* now = FProject ? FProject() : nullptr;
    return now && now == FShown && now->ProjectFileName().string() == FFileName ? now : nullptr;
  }

 private:
  std::function<TCRNProject*()> FProject;
  TCRNProject* FShown;
  std::string FFileName;
};

// Values set by code, clamped into the control's range, with its signals
// blocked: handlers run for the user's changes only.
void SetSpin(QSpinBox* ASpin, int AValue);
void SetCheck(QCheckBox* ABox, bool AValue);
void SetText(QLineEdit* AEdit, const QString& AText);
void FillCombo(QComboBox* ACombo, const std::vector<std::string>& AItems, int ASelected);
inline void SetControl(QSpinBox* ASpin, int32_t AValue) { SetSpin(ASpin, AValue); }
inline void SetControl(QCheckBox* ABox, bool AValue) { SetCheck(ABox, AValue); }
int32_t ControlValue(const QSpinBox* ASpin);
bool ControlValue(const QCheckBox* ABox);

// A control that stands for one field of the values a dialog edits (a spin
// for a number, a tick box for a flag). A form lists its bound controls
// once, and loading and reading back walk that one list.
template <class TForm, class TValues, class TControl, class TField>
struct TBoundControl {
  TControl* TForm::*Control;
  TField TValues::*Value;
};

template <class TForm, class TValues, class TControl, class TField, size_t N>
void LoadBound(const TForm& AForm, const TBoundControl<TForm, TValues, TControl, TField> (&AList)[N],
               const TValues& AValues) {
  for (const auto& bound : AList) SetControl(AForm.*bound.Control, AValues.*bound.Value);
}

template <class TForm, class TValues, class TControl, class TField, size_t N>
void ReadBound(const TForm& AForm, const TBoundControl<TForm, TValues, TControl, TField> (&AList)[N],
               TValues& AValues) {
  for (const auto& bound : AList) AValues.*bound.Value = ControlValue(AForm.*bound.Control);
}

// The file dialog for an ONNX model, opened at AStart (a file name) when that
// file exists and in its folder when that exists. True with AChosen set when
// the user picked a file.
bool ChooseModelFile(QWidget* AParent, const QString& AFilter, const QString& AStart, QString& AChosen);

// Where a form of outer size AOuterSize goes: centred on ATarget, kept
// inside AWorkArea with a margin of 8 pixels at 96 pixels per inch, and
// never larger than the area allows.
QRect CenterInWorkArea(const QRect& AWorkArea, const QRect& ATarget, const QSize& AOuterSize, int APpi);

}  // namespace crn
