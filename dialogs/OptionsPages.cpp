// The five cards of the Options dialog: their groups, controls, captions
// and hints, and the ranges of the spins.
#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "dialogs/CRNDialogControls.h"
#include "dialogs/OptionsUnit.h"
#include "platform/ProcessorCores.h"

namespace crn {
namespace {

// A captioned path field with its browse button beside it; AKeys (the form)
// sees the field's keys, so F4 browses too.
QLineEdit* PathRow(TRows& ARows, const char* AName, const QString& ACaption, const QString& AHint,
                   QToolButton* AButton, QObject* AKeys) {
  // Caption uses the current row without advancing it. The row ends only where the path line is
  // placed below, so caption and field stay side by side as long as nothing else is added between
  // the two.
  QLabel* label = Caption(ARows, ACaption, AHint);
  auto* edit = Named(new QLineEdit, AName);
  edit->setToolTip(AHint);
  edit->installEventFilter(AKeys);
  label->setBuddy(edit);
  auto* line = new QHBoxLayout;
  line->addWidget(edit, 1);
  line->addWidget(AButton);
  // The field and its button share one nested line across columns 1 and 2. The stretch factor
  // gives spare width to the field, while the button keeps its natural size.
  ARows.Grid->addLayout(line, ARows.Row++, 1, 1, 2);
  return edit;
}

}  // namespace

// Builds one page of the dialog together with its tree node and returns the layout inside the
// scroll area, which a Build method then fills. Title and description sit outside that area, so
// they stay in view while the groups scroll. The card stack and the tree must exist before the
// first call.
QVBoxLayout* TOptionsForm::AddCard(const QString& ANode, const QString& ATitle, const QString& ADescription) {
  auto* card = new QWidget;
  // QString::remove changes the string in place, so it works on a copy and the node caption keeps
  // its blanks and slash. A node called "Preview/Export" gets the object name "CardPreviewExport".
  card->setObjectName("Card" + QString(ANode).remove(' ').remove('/'));
  auto* outer = new QVBoxLayout(card);
  outer->setContentsMargins(16, 12, 12, 0);
  auto* title = new QLabel(ATitle);
  QFont bold = title->font();
  bold.setBold(true);
  bold.setPixelSize(21);
  title->setFont(bold);
  outer->addWidget(title);
  auto* description = Note(ADescription);
  outer->addWidget(description);
  auto* scroll = new QScrollArea;
  // Lets the content follow the width of the visible area, so notes can wrap and the stretch at
  // the end of a card has room to fill. Without it the content would stay at its own preferred
  // size.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 4, 8, 8);
  // The layout has to be on the content widget before the scroll area takes it; Qt does not show
  // the content properly otherwise.
  scroll->setWidget(content);
  outer->addWidget(scroll, 1);
  CardPanelOptions->addWidget(card);
  auto* node = new QTreeWidgetItem(TreeViewSettings, QStringList(ANode));
  // Ties the node to its card by stack index, which is why the card is added first: the first card
  // gets 0, the third gets 2. The stored numbers hold only while cards are appended; inserting or
  // removing one earlier in the stack would shift those behind it.
  node->setData(0, Qt::UserRole, CardPanelOptions->count() - 1);
  return layout;
}

// Each Build method fills the layout of one card, group by group, and stores its controls in the
// form's members. Only captions, hints and ranges are set here; the values are not loaded at this
// point.
void TOptionsForm::BuildGeneralCard(QVBoxLayout* ACard) {
  TRows rows = Group(ACard, "Project storage");
  BtnBrowseProjectRoot =
      FolderButton("BtnBrowseProjectRoot", "Choose the folder where new projects will be saved.");
  EditProjectRoot = PathRow(rows, "EditProjectRoot", "Folder for new projects:",
                            "Choose the folder where new projects will be saved. Press F4 to browse.",
                            BtnBrowseProjectRoot, this);
  // The folder can be picked but not typed, so the text changes only through code. A read-only
  // field still receives key presses, so the form's event filter sees F4 here as well.
  EditProjectRoot->setReadOnly(true);
  NoteRow(rows,
          "New .crnproj files are saved here. Existing projects keep their current location; source videos stay in "
          "their original folders.");
  TRows analysis = Group(ACard, "Analysis");
  SpinAnalysisFilesAtOnce =
      Spin(analysis, "SpinAnalysisFilesAtOnce", "Videos analysed at once:",
           "How many videos Analyse All works on side by side. Automatic takes one per processor this program "
           "may use.",
           kSettingRanges.AnalysisFilesAtOnce);
  // Qt shows this text in place of the number when the spin stands at its minimum. The setting
  // uses 0 for automatic, so the minimum of the range has to stay 0 for text and value to agree.
  // With eight usable processors the spin then reads "Automatic (8)".
  SpinAnalysisFilesAtOnce->setSpecialValueText(QString("Automatic (%1)").arg(crn::AnalysisProcessors()));
  // The stretch takes the spare height, so the groups stay together at the top of the card.
  ACard->addStretch(1);
}

// The device and language lists are created empty, unlike the preset list of the motion card,
// which is filled while it is built. Code that reads or selects an entry has to fill them first.
void TOptionsForm::BuildAudioCard(QVBoxLayout* ACard) {
  TRows rows = Group(ACard, QString());
  CheckPlaybackAudio = Check(rows, "CheckPlaybackAudio", "Enable playback audio", QString());
  Caption(rows, "Output device", QString());
  ComboAudioDevice = Named(new QComboBox, "ComboAudioDevice");
  ComboAudioDevice->setMinimumWidth(260);
  rows.Grid->addWidget(ComboAudioDevice, rows.Row++, 1, 1, 2);
  const QString languageHint = "Language name or ISO code (for example eng, rus, deu). Leave empty for Automatic.";
  Caption(rows, "Preferred audio language", languageHint);
  ComboAudioLanguage = Named(new QComboBox, "ComboAudioLanguage");
  // Must come before the lineEdit call below, which returns null while the combo box is not
  // editable.
  ComboAudioLanguage->setEditable(true);
  // Text typed and confirmed with Enter stays in the field and is not appended to the list, so the
  // list keeps just the entries it was given.
  ComboAudioLanguage->setInsertPolicy(QComboBox::NoInsert);
  // The same limit SaveAudioOptionsValues applies to the stored language. Change both together, or
  // text the field accepted would be cut on saving.
  ComboAudioLanguage->lineEdit()->setMaxLength(64);
  ComboAudioLanguage->setToolTip(languageHint);
  ComboAudioLanguage->setMinimumWidth(160);
  rows.Grid->addWidget(ComboAudioLanguage, rows.Row++, 1);
  SpinPlaybackVolume = Spin(rows, "SpinPlaybackVolume", "Volume", QString(), kSettingRanges.PlaybackVolumePercent);
  CheckPlaybackMuted = Check(rows, "CheckPlaybackMuted", "Mute", QString());
  ACard->addStretch(1);
}

// Each Group call returns its own grid and row counter, so adding a row to one group does not move
// the rows of another. Within a group the order of the calls is the order on screen.
void TOptionsForm::BuildMotionCard(QVBoxLayout* ACard) {
  TRows detection = Group(ACard, "Motion detection");
  SpinMotionSensitivity = Spin(detection, "SpinMotionSensitivity", "Detection sensitivity (1-100):",
                               "Higher values detect smaller changes, but may also detect more background noise.",
                               kSettingRanges.MotionSensitivity);
  CheckAutoSensitivity = Check(
      detection, "CheckAutoSensitivity", "Adjust sensitivity automatically",
      "Automatically adjusts motion sensitivity to the video. Disable to use the sensitivity value above.");

  TRows grid = Group(ACard, "Analysis grid and background");
  const QString gridHint =
      "Number of horizontal and vertical cells used for motion detection. A finer grid gives smaller mask areas.";
  // Columns and rows share one hint but have ranges of their own, so the grid need not be square.
  SpinGridCols = Spin(grid, "SpinGridCols", "Grid columns:", gridHint, kSettingRanges.GridCols);
  SpinGridRows = Spin(grid, "SpinGridRows", "Grid rows:", gridHint, kSettingRanges.GridRows);
  SpinLearnFrames = Spin(grid, "SpinLearnFrames", "Background learning frames:",
                         "Frames used to learn the background at the start of analysis. More frames take longer; "
                         "zero disables this learning period.",
                         kSettingRanges.LearnFrames);
  NoteRow(grid, "The grid divides each frame into cells for motion detection and mask editing.");

  TRows filtering = Group(ACard, "Scene and noise filtering");
  Caption(filtering, "Scene preset:", QString());
  ComboMotionFilterPreset = Named(new QComboBox, "ComboMotionFilterPreset");
  // The items go in unsorted because the setting stores the item index: the entry at position 1
  // must be the preset that MotionFilterPresetDescription describes for 1. Sorting or filtering
  // the list here would change what a stored number selects.
  for (const std::string& item : MotionFilterPresetItems()) ComboMotionFilterPreset->addItem(QString::fromStdString(item));
  filtering.Grid->addWidget(ComboMotionFilterPreset, filtering.Row++, 1);
  // Created without text, since the line depends on the selected preset. It takes the row under
  // the combo box and spans two columns to give a longer description room.
  LabelMotionFilterPresetDescription = Named(Note(QString()), "LabelMotionFilterPresetDescription");
  filtering.Grid->addWidget(LabelMotionFilterPresetDescription, filtering.Row++, 1, 1, 2);
  SpinMotionIntensityThreshold =
      Spin(filtering, "SpinMotionIntensityThreshold", "Minimum motion intensity, %:",
           "Motion events must meet this intensity threshold to be sent to AI. A higher value rejects more weak "
           "motion; zero allows all motion events.",
           kSettingRanges.MotionIntensityThresholdPercent);
  CheckUseLogScale = Check(filtering, "CheckUseLogScale", "Use logarithmic motion intensity",
                           "Uses logarithmic scaling for motion intensity, giving small changes more weight.");
  // Added to the card itself and not to a group, because it concerns masks in general and not one
  // of the filters above.
  ACard->addWidget(Note("Masks are always applied. Use Edit Mask in the main window to exclude unwanted areas."));
  ACard->addStretch(1);
}

// Fills the longest card: the model with its GPU options, the rules for moving objects, and the
// tracker values that stay hidden at first. Some rows of the first group are looked up by
// position, so the order of the calls matters there.
void TOptionsForm::BuildAICard(QVBoxLayout* ACard) {
  TRows model = Group(ACard, "AI model and processing");
  BtnBrowseAIModel = FolderButton("BtnBrowseAIModel", "Choose a supported ONNX model file.");
  EditAIModelPath = PathRow(model, "EditAIModelPath", "AI model:",
                            "Path to a supported ONNX object detection model. Press F4 to browse.", BtnBrowseAIModel,
                            this);
  // This spin uses the stored budget's range, while the one in the Analysis settings dialog runs
  // from 1 to 1000. A larger number entered there is brought into this range when the options are
  // loaded.
  SpinAIMaxFrames = Spin(model, "SpinAIMaxFrames", "Frames to check per event:",
                         "Frame sampling budget for each motion event. Sampling is adaptive and may use fewer "
                         "frames; this is not a frame rate.",
                         kSettingRanges.AIMaxFramesPerEvent);
  NoteRow(model, "More sampled frames can improve detection of brief events, but take longer to analyze.");
  CheckUseDirectML = Check(model, "CheckUseDirectML", "Use GPU acceleration (DirectML)",
                           "Runs AI on a compatible GPU using DirectML. Disable if your graphics driver causes "
                           "instability.");
  // The choice is kept for settings shared with other systems; here the AI
  // always runs on the CPU.
  LabelDirectMLNote = Named(Note("DirectML is not available on this system; AI analysis runs on the CPU."),
                            "LabelDirectMLNote");
  // The note covers all three columns. It is built on every system, and nothing in this method
  // decides whether it is shown.
  model.Grid->addWidget(LabelDirectMLNote, model.Row++, 0, 1, 3);
  const QString gpuHint =
      "Choose the GPU used for AI scanning. If a selected GPU is unavailable, scanning uses the CPU.";
  // This caption is kept in a member, like the one of the worker count below, so that code outside
  // this method can reach the caption along with its control.
  LabelAIGpuAdapter = Caption(model, "GPU for AI scanning:", gpuHint);
  ComboAIGpuAdapter = Named(new QComboBox, "ComboAIGpuAdapter");
  ComboAIGpuAdapter->setToolTip(gpuHint);
  ComboAIGpuAdapter->setMinimumWidth(260);
  model.Grid->addWidget(ComboAIGpuAdapter, model.Row++, 1, 1, 2);
  SpinAIGpuWorkers = Spin(model, "SpinAIGpuWorkers", "Parallel GPU workers:",
                          "Number of AI workers using the GPU. More workers use more GPU memory; this setting "
                          "applies when GPU acceleration is enabled.",
                          kSettingRanges.AIGpuWorkers);
  // Spin returns only the spin box, so its caption is fetched from the grid. Spin has already
  // advanced the counter: a spin placed in row 7 leaves Row at 8, and the caption is at row 7,
  // column 0. This line must directly follow the Spin call, because a row added in between would
  // give another widget. The cell must be occupied, as itemAtPosition returns null for an empty
  // one.
  LabelAIGpuWorkers = qobject_cast<QLabel*>(model.Grid->itemAtPosition(model.Row - 1, 0)->widget());

  TRows moving = Group(ACard, "Moving object detection");
  NoteRow(moving, "These thresholds help separate real movement from detection jitter.");
  SpinTrackFrames = Spin(moving, "SpinTrackFrames", "Minimum object observations:",
                         "Minimum observations of the same object before it can be classified as moving. Higher "
                         "values reject short, unstable detections.",
                         kSettingRanges.AITrackFrames);
  SpinTrackTravel = Spin(moving, "SpinTrackTravel", "Minimum movement, %:",
                         "Required movement as a percentage of the object size (bounding-box diagonal), not the "
                         "screen size. Higher values reject small movements.",
                         kSettingRanges.AITrackTravelPercent);
  SpinTrackObjectTravel = Spin(moving, "SpinTrackObjectTravel", "Movement consistency, %:",
                               "Required consistency of the object path. Higher values reject more jitter; "
                               "class-specific rules also apply.",
                               kSettingRanges.AITrackObjectTravelPercent);
  CheckAdvancedTracking = Named(new QCheckBox("Show advanced tracking settings"), "CheckAdvancedTracking");
  // The check box goes into the card and not into the group it announces; inside the group it
  // would disappear along with it.
  ACard->addWidget(CheckAdvancedTracking);

  TRows advanced = Group(ACard, "Advanced settings - ByteTrack / Kalman", "GroupAdvancedTracking");
  // The group box itself is kept, because the whole block is shown or hidden through it and not
  // control by control.
  GroupAdvancedTracking = advanced.Group;
  NoteRow(advanced,
          "Fine-tune how detections are linked to the same object. Default values are recommended.");
  SpinTrackerHighConfidence = Spin(advanced, "SpinTrackerHighConfidence", "Confidence for a new track, %:",
                                   "Detection confidence required to start a new object track. Higher values "
                                   "reduce false tracks but can miss faint objects.",
                                   kSettingRanges.AITrackerHighConfidencePercent);
  SpinTrackerLowConfidence = Spin(advanced, "SpinTrackerLowConfidence", "Confidence to continue a track, %:",
                                  "Lower confidence accepted to continue an existing track. This cannot exceed the "
                                  "new-track confidence.",
                                  kSettingRanges.AITrackerLowConfidencePercent);
  SpinTrackerIoU = Spin(advanced, "SpinTrackerIoU", "Required box overlap (IoU), %:",
                        "Minimum overlap between a predicted and detected object box to match them. IoU means "
                        "intersection over union.",
                        kSettingRanges.AITrackerIoUPercent);
  SpinTrackerMaxLost = Spin(advanced, "SpinTrackerMaxLost", "Remember a missing object, ms:",
                            "How long to keep a track after the object disappears, in milliseconds. 1000 ms equals "
                            "one second.",
                            kSettingRanges.AITrackerMaxLostMilliseconds, 50);
  SpinTrackerMinHits =
      Spin(advanced, "SpinTrackerMinHits",
           "Detections to confirm a track:", "Number of detections needed to confirm a newly created track.",
           kSettingRanges.AITrackerMinHits);
  // A new check box starts unticked, so hiding the group here makes the two agree from the
  // beginning. An explicitly hidden widget stays hidden when the dialog around it is shown.
  GroupAdvancedTracking->setVisible(false);
  ACard->addStretch(1);
}

// The four times share one range but are separate settings, so a longer preview does not lengthen
// an export. They are whole milliseconds: one and a half seconds is entered as 1500.
void TOptionsForm::BuildPreviewCard(QVBoxLayout* ACard) {
  TRows rows = Group(ACard, QString());
  SpinPreviewPreRoll = Spin(rows, "SpinPreviewPreRoll", "Preview pre-roll ms:",
                            "Video shown before the start of a complete event, in milliseconds (1000 ms = 1 "
                            "second). Exact selected object intervals keep their own boundaries.",
                            kSettingRanges.RollMs);
  SpinPreviewPostRoll = Spin(rows, "SpinPreviewPostRoll", "Preview post-roll ms:",
                             "Video shown after the end of a complete event, in milliseconds (1000 ms = 1 second).",
                             kSettingRanges.RollMs);
  SpinExportPreRoll = Spin(rows, "SpinExportPreRoll", "Export pre-roll ms:",
                           "Video included before a complete exported event, in milliseconds. Exact selected object "
                           "intervals keep their own boundaries.",
                           kSettingRanges.RollMs);
  SpinExportPostRoll = Spin(rows, "SpinExportPostRoll", "Export post-roll ms:",
                            "Video included after a complete exported event, in milliseconds (1000 ms = 1 second).",
                            kSettingRanges.RollMs);
  ACard->addStretch(1);
}

}  // namespace crn
