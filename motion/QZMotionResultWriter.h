#pragma once
// The ".motion.json" writer (format version 3, compact, plain ASCII): the
// model goes straight into text, a block at a time.
#include <cstddef>
#include <string>

#include "motion/QZMotionEvents.h"

// Where the writer's text goes. The writer appends to Text and calls Spill
// between records once Text holds a block or more, and once at the end; the
// base keeps everything in Text.
class TQZResultTextSink {
 public:
  static constexpr size_t kBlockBytes = size_t{1} << 20;
  virtual ~TQZResultTextSink() = default;
  // Takes what Text holds (and empties it) or leaves it to grow.
  virtual void Spill();
  std::string Text;
};

void WriteMotionResultJson(const TQZMotionAnalysisResult& AResult, TQZResultTextSink& ASink);
