#pragma once
// The colours an event shows in the motion timeline and the event list, so
// both mark the same events the same way.
#include <QColor>
#include <QPalette>
#include <optional>

#include "qtlayer/CRNStyleUtils.h"

class TQZMotionEvent;

namespace crn {

// The recognition colour: moving objects, else other detections; nothing
// when recognition found neither (the event list then keeps a plain row).
std::optional<QColor> EventRecognitionColor(const TQZMotionEvent& AEvent, const QPalette& APalette = ActivePalette());

// The timeline's colour: the recognition colour, else one from the event's
// motion status and strength. Neutral for no event.
QColor TimelineEventColor(const TQZMotionEvent* AEvent, const QPalette& APalette);

}  // namespace crn
