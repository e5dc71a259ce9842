/*
 * Checks which colour a motion event gets in the list and on the timeline. Recognition results
 * come first: they give one colour that both views share. An event without them has no recognition
 * colour, and the timeline falls back to colours chosen by the event's status.
 */
#include "review/CRNEventColors.h"

#include <gtest/gtest.h>

#include <QApplication>

#include "motion/QZMotionEvents.h"

namespace crn {
namespace {

// The event list and the timeline give a recognised event the same colour.
TEST(EventColors, RecognitionColourIsSharedByTheListAndTheTimeline) {
  const QPalette palette = QApplication::palette();
  struct Case {
    bool Objects;
    int32_t Moving;
    bool Detections;
    int32_t DetectionCount;
    std::optional<QColor> Expected;
  };
  const QColor moving = AIMovingObjectColor(palette);
  const QColor detection = AIDetectionColor(palette);
  // Either the flag or a count above zero is enough on its own. When an event has both moving
  // objects and detections, the moving colour wins.
  for (const Case& c : {Case{true, 0, false, 0, moving}, Case{false, 2, false, 0, moving},
                        Case{false, 0, true, 0, detection}, Case{false, 0, false, 3, detection},
                        Case{true, 1, true, 1, moving}, Case{false, 0, false, 0, std::nullopt}}) {
    TQZMotionEvent event;
    event.HasAIObjects = c.Objects;
    event.AIMovingObjectCount = c.Moving;
    event.HasAIDetections = c.Detections;
    event.AIDetectionCount = c.DetectionCount;
    EXPECT_EQ(EventRecognitionColor(event, palette), c.Expected);
    if (c.Expected) { EXPECT_EQ(TimelineEventColor(&event, palette), *c.Expected); }
  }
}

TEST(EventColors, TimelineColoursUnrecognisedEventsByTheirMotion) {
  const QPalette palette = QApplication::palette();
  // No event at all is drawn like a rejected one.
  EXPECT_EQ(TimelineEventColor(nullptr, palette), NeutralColor(palette));
  TQZMotionEvent rejected;
  rejected.Status = mesRejected;
  EXPECT_EQ(TimelineEventColor(&rejected, palette), NeutralColor(palette));
  TQZMotionEvent lowMotion;
  lowMotion.Status = mesLowMotionRejected;
  // Low motion is fainter than a plain rejection: the neutral colour is moved 65 percent towards
  // the panel behind it.
  EXPECT_EQ(TimelineEventColor(&lowMotion, palette),
            BlendColors(NeutralColor(palette), PanelFillColor(palette), 65));
}

}  // namespace
}  // namespace crn
