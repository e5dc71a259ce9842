/*
 * Chooses an event's colour by falling through from the strongest sign to the weakest. Recognition
 * results come first, moving objects before other detections; TimelineEventColor turns to the
 * motion status, and then to score and area, only when recognition gives no colour.
 */
#include "review/CRNEventColors.h"

#include "motion/QZMotionEvents.h"

namespace crn {

std::optional<QColor> EventRecognitionColor(const TQZMotionEvent& AEvent, const QPalette& APalette) {
  // Either the flag or a positive count is enough.
  if (AEvent.HasAIObjects || AEvent.AIMovingObjectCount > 0) return AIMovingObjectColor(APalette);
  if (AEvent.HasAIDetections || AEvent.AIDetectionCount > 0) return AIDetectionColor(APalette);
  return std::nullopt;
}

QColor TimelineEventColor(const TQZMotionEvent* AEvent, const QPalette& APalette) {
  if (!AEvent) return NeutralColor(APalette);
  // A recognised event keeps this colour even when its status is one of the rejected ones below.
  if (const std::optional<QColor> recognised = EventRecognitionColor(*AEvent, APalette)) return *recognised;
  switch (AEvent->Status) {
    case mesRejected: return NeutralColor(APalette);
    case mesAIRejected: return BlendColors(NeutralColor(APalette), ThemeWindowColor(APalette), 35);
    case mesLowMotionRejected: return BlendColors(NeutralColor(APalette), PanelFillColor(APalette), 65);
    default: return MotionHeatColor(AEvent->MotionScore, AEvent->AreaPercent, APalette);
  }
}

}  // namespace crn
