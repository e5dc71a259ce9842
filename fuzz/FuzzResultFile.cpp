// libFuzzer target: the ".motion.json" result reader, then its writer, on
// any bytes. A refusal (EConvertError) is an answer; a crash, a leak or
// undefined behaviour is a finding, and so is a document that the readers
// read differently: from memory in one piece, from a file in small blocks
// (so that every kind of token meets a block's end, where the reader keeps
// it across the reuse of its buffer), through the tree, and as the outline
// the video list reads. A kept text past kMaxResultTextBytes refuses the
// document in the readers that stream it, naming the member, while the tree
// holds it: the one answer they may give apart. Inputs are short, so in an
// input that starts with the byte 0x01 and a 16-bit check of the rest (no
// part of the document) each later 0x01 (never valid in a document) stands
// for a run of 256 KiB of letters, up to five times, to reach that bound.
// Such an input is a deliberate choice (a seed): a mutation of it almost
// always breaks the check and runs as the small input it is. Without the
// check every mutant of a long seed grew to megabytes, a third of the
// corpus did, and the fuzzer ran a few inputs a second.
// CORVANEL_FUZZ_REPORT=1 prints at exit how many inputs grew and how many
// of those the text bound refused.
#include <unistd.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdio>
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

constexpr size_t kRunBytes = size_t{256} << 10;
constexpr int kMaxRuns = 5;

size_t grownInputs = 0;
size_t pastTextBoundInputs = 0;

// FNV-1a folded to 16 bits.
uint16_t Check(std::string_view ABytes) {
  uint32_t hash = 2166136261u;
  for (const char c : ABytes) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  return static_cast<uint16_t>(hash ^ (hash >> 16));
}

// The input as it is, or, when it starts with 0x01 and the check of the
// rest (high byte first), the rest with its first kMaxRuns 0x01 bytes each
// made a run of letters.
std::string Expanded(std::string_view AInput) {
  if (AInput.size() < 3 || AInput.front() != '\x01') return std::string(AInput);
  const std::string_view rest = AInput.substr(3);
  const uint16_t check = Check(rest);
  if (static_cast<uint8_t>(AInput[1]) != (check >> 8) || static_cast<uint8_t>(AInput[2]) != (check & 0xFF))
    return std::string(AInput);
  std::string out;
  int runs = 0;
  for (const char c : rest) {
    if (c == '\x01' && runs < kMaxRuns) {
      out.append(kRunBytes, 'a');
      ++runs;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The result as text, or nullopt when the reader refused the document
// (AWhy, when given, gets its message).
template <typename TRead>
std::optional<std::string> Read(TRead ARead, std::string* AWhy = nullptr) {
  try {
    return MotionResultToJson(*ARead());
  } catch (const EConvertError& e) {
    if (AWhy) *AWhy = e.what();
    return std::nullopt;
  }
}

// The longest string (key or value) of a document.
size_t LongestText(const crn::json::Value& AValue) {
  size_t longest = AValue.IsString() ? AValue.text.size() : 0;
  for (const auto& element : AValue.elements) longest = std::max(longest, LongestText(element));
  for (const auto& member : AValue.members) longest = std::max({longest, member.first.size(), LongestText(member.second)});
  return longest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit([] {
    if (const char* report = std::getenv("CORVANEL_FUZZ_REPORT"); report && *report == '1')
      std::fprintf(stderr, "grown inputs: %zu, refused past the text bound: %zu\n", grownInputs, pastTextBoundInputs);
    std::error_code ignored;
    fs::remove(InputFile(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t inputSize) {
  const std::string expanded = Expanded(std::string_view(reinterpret_cast<const char*>(data), inputSize));
  const std::string_view bytes(expanded);
  const size_t size = bytes.size();
  std::optional<std::string> streamed;
  std::string refusal;
  try {
    // The steps of LoadMotionAnalysisResultFile after its file read.
    streamed = Read([&] { return MotionResultFromFileBytes(bytes); }, &refusal);
  } catch (const std::exception&) {
    return 0;
  }
  {
    std::ofstream out(InputFile(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Blocks of a few bytes, or of a few KiB through the runs: a megabyte
  // read a few bytes at a time takes seconds, and starves the fuzzer.
  const bool grown = size > inputSize;
  if (grown) ++grownInputs;
  const size_t block = (grown ? 4096 : 1) + size % 7;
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
  // The text bound, and only it, refuses what the tree holds.
  const bool pastTextBound = !streamed && !treeRefused && refusal.find(" is longer than ") != std::string::npos;
  if (pastTextBound) {
    if (LongestText(*doc) <= kMaxResultTextBytes) std::abort();
    ++pastTextBoundInputs;
    return 0;
  }
  if (!streamed != treeRefused) std::abort();
  if (streamed && MotionResultToJson(*MotionResultFromJson(*doc)) != *streamed) std::abort();
  return 0;
}
