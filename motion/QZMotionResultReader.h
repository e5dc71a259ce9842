#pragma once
// The ".motion.json" reader: a JSON event scanner (RapidJSON's grammar, read in place) feeds the model
// directly, with no document tree in between. It keeps the lenient rules of
// the format: members by exact name, the first of duplicate names counts,
// every scalar through its text (a number's digits as written), a member of
// the wrong kind or with an invalid value takes its default, older files'
// names and counters carry over.
//
// A file is input from outside: nesting is bounded (as deep as any JSON the
// program reads), and so is what the model may hold (records are charged by
// their size in memory against a budget of what the text could honestly
// describe), so that a small hostile file cannot make it hold gigabytes.
// Nor can a long text: a value of a member that no record has is checked
// as it streams past and never held, and a member's kept text has a bound
// (a longer one refuses the document with a message naming the member and
// the bound).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "motion/QZMotionEvents.h"
#include "platform/JsonFileInput.h"

namespace crn::json {
class Value;
}

// The longest text a result keeps in one member: a path, a message, a mask
// of the largest grid (128 x 128 cells, under 50 KiB even written loosely)
// are far shorter. A longer one refuses the document, naming the member,
// rather than be held.
inline constexpr size_t kMaxResultTextBytes = size_t{1} << 20;

// A new result from the document's bytes (a leading byte-order mark is
// skipped). Throws EConvertError("Invalid motion analysis JSON.") when they
// are not one JSON object, EConvertError saying which bound when they break
// one; nullptr once AStop is seen set.
std::unique_ptr<TQZMotionAnalysisResult> ReadMotionResultBytes(std::string_view ABytes,
                                                               const std::atomic<bool>* AStop = nullptr);
// The same from a file read a block of ABlockBytes at a time through one
// buffer, never whole: file errors and the size bound as
// crn::BoundedFileReader raises them.
std::unique_ptr<TQZMotionAnalysisResult> ReadMotionResultFile(const std::filesystem::path& AFileName,
                                                              uint64_t AMaxBytes,
                                                              const std::atomic<bool>* AStop = nullptr,
                                                              size_t ABlockBytes = crn::json::kJsonFileBlockBytes);
// What a result's strip draws, read without the bulk of the model: the
// result's values, events and samples as ReadMotionResultFile reads them,
// but no recognised frames and no tracks; instead, each event's moving
// intervals as BuildMovingIntervals gives them with AMovingGapMs. Errors as
// ReadMotionResultFile; an empty outline once AStop is seen set.
struct TQZResultOutline {
  TQZResultOutline() = default;
  // A whole result, whose intervals are yet to be worked out.
  TQZResultOutline(std::unique_ptr<TQZMotionAnalysisResult> AResult) : Result(std::move(AResult)) {}
  std::unique_ptr<TQZMotionAnalysisResult> Result;
  // One list per event of Result, in its order; empty when not worked out.
  std::vector<std::vector<TQZMotionTimeInterval>> MovingIntervals;
};
TQZResultOutline ReadMotionResultOutlineFile(const std::filesystem::path& AFileName, uint64_t AMaxBytes,
                                             int64_t AMovingGapMs, const std::atomic<bool>* AStop = nullptr);
TQZResultOutline ReadMotionResultOutlineSource(crn::json::ByteSource& ASource, int64_t AMovingGapMs,
                                               const std::atomic<bool>* AStop = nullptr);
// The same from bytes of a known size read as they come (an archive entry
// as it is inflated): more bytes than the size announced are no document.
std::unique_ptr<TQZMotionAnalysisResult> ReadMotionResultSource(crn::json::ByteSource& ASource,
                                                                const std::atomic<bool>* AStop = nullptr);
// What a result states before its first member that is a list or an object
// ("events" and "samples" come last as the program writes them): enough to
// choose between a file's results without reading their bulk. A value is
// known when its member comes before any list (or the document has none);
// it is then what the whole read gives. Errors as ReadMotionResultFile's
// for what is read; nullopt once AStop is seen set.
struct TQZResultHead {
  std::optional<std::string> MotionSettingsSignature;
  std::optional<int32_t> MotionIntensityThresholdPercent;
};
std::optional<TQZResultHead> ReadMotionResultHeadFile(const std::filesystem::path& AFileName, uint64_t AMaxBytes,
                                                      const std::atomic<bool>* AStop = nullptr);
std::optional<TQZResultHead> ReadMotionResultHeadSource(crn::json::ByteSource& ASource,
                                                        const std::atomic<bool>* AStop = nullptr);
// The same rules over a parsed tree; a value that is not an object gives an
// empty result.
std::unique_ptr<TQZMotionAnalysisResult> ReadMotionResultTree(const crn::json::Value& AJson);
