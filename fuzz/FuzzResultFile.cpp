// libFuzzer target: the ".motion.json" result reader, then its writer, on
// any bytes. A refusal (EConvertError) is an answer; a crash, a leak or
// undefined behaviour is a finding, and so is a document that the readers
// read differently: from memory in one piece, from a file in small blocks
// (so that every kind of token meets a block's end, where the reader keeps
// it across the reuse of its buffer), through the tree, and as the outline
// the video list reads.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "motion/QZMotionResultFile.h"
#include "motion/QZMotionResultReader.h"
#include "platform/ConvertError.h"
#include "platform/Json.h"

namespace fs = std::filesystem;

namespace {

const fs::path& InputFile() {
  static const fs::path file = fs::temp_directory_path() / ("corvanel-fuzz-result-" + std::to_string(::getpid()));
  return file;
}

// The result as text, or nullopt when the reader refused the document.
template <typename TRead>
std::optional<std::string> Read(TRead ARead) {
  try {
    return MotionResultToJson(*ARead());
  } catch (const EConvertError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit([] {
    std::error_code ignored;
    fs::remove(InputFile(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> streamed;
  try {
    // The steps of LoadMotionAnalysisResultFile after its file read.
    streamed = Read([&] { return MotionResultFromFileBytes(bytes); });
  } catch (const std::exception&) {
    return 0;
  }
  {
    std::ofstream out(InputFile(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const size_t block = 1 + size % 7;
  if (Read([&] { return ReadMotionResultFile(InputFile(), kMaxResultFileBytes, nullptr, block); }) != streamed)
    std::abort();
  // The outline the video list reads refuses what the whole read refuses,
  // and holds the same but the frames and tracks, whose moving intervals it
  // holds instead.
  std::optional<TQZResultOutline> outline;
  try {
    outline = ReadMotionResultOutlineFile(InputFile(), kMaxResultFileBytes, static_cast<int64_t>(size % 3) * 500);
  } catch (const EConvertError&) {
  }
  if (outline.has_value() != streamed.has_value()) std::abort();
  if (outline) {
    auto whole = MotionResultFromFileBytes(bytes);
    const TQZMotionEventList& events = whole->Events();
    if (outline->MovingIntervals.size() != events.size()) std::abort();
    for (size_t i = 0; i < events.size(); ++i) {
      if (outline->MovingIntervals[i] != BuildMovingIntervals(events[i].get(), static_cast<int64_t>(size % 3) * 500))
        std::abort();
      events[i]->AIFrames().clear();
      events[i]->AITracks().clear();
    }
    if (MotionResultToJson(*outline->Result) != MotionResultToJson(*whole)) std::abort();
  }
  const auto doc = crn::json::Parse(bytes);
  const bool treeRefused = !doc || !doc->IsObject();
  if (!streamed != treeRefused) std::abort();
  if (streamed && MotionResultToJson(*MotionResultFromJson(*doc)) != *streamed) std::abort();
  return 0;
}
