#pragma once
// The ".motion.json" result document (format version 3): one compact JSON
// object with the result's fields, its events (objects, recognized frames,
// tracks) and its samples; plain ASCII, no byte-order mark. The reader is
// lenient: a missing or malformed member takes its default, older files'
// names and counters are carried over, and only a document that is not a
// JSON object is refused.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "motion/QZMotionEvents.h"
#include "platform/Json.h"

// The largest result file written or read. One sample per analysed frame
// takes at most about 120 bytes: a day (24 h) analysed at 5 frames a second
// (the default) is 52 MB, at 20 frames a second 207 MB. A recognised event
// of a busy scene takes about 340 KB with its 60 recognised frames and
// tracks, and a busy day brings about 2,500 of them: 850 MB. So a busy day
// is about 0.9 GB at the default settings, 48 hours 1.8 GB, and a busy day
// at 20 frames a second with 120 recognised frames an event 1.9 GB; 4 GiB
// is twice that. A larger file is not a result the program wrote, and
// would take tens of gigabytes to parse.
inline constexpr uint64_t kMaxResultFileBytes = uint64_t{4} << 30;

// Throws std::system_error (EFBIG) naming AFileName when a result of ABytes
// is larger than kMaxResultFileBytes: no reader would take it.
void CheckResultFileSize(const std::filesystem::path& AFileName, uint64_t ABytes);

// The result's document as compact text.
std::string MotionResultToJson(const TQZMotionAnalysisResult& AResult);
// A new result read from a parsed document, by the rules of the file
// reader; a value that is not an object gives an empty result.
std::unique_ptr<TQZMotionAnalysisResult> MotionResultFromJson(const crn::json::Value& AJson);

// Writes the document atomically like WriteTextFileAtomic, straight from
// the model into the temporary a block at a time. An absent
// result raises std::runtime_error("AResult is nil."), a document past
// kMaxResultFileBytes std::system_error (EFBIG) before anything is written;
// file errors pass on as std::system_error.
void SaveMotionAnalysisResultFile(const TQZMotionAnalysisResult* AResult, const std::filesystem::path& AFileName);

// Reads a result file (a leading UTF-8 byte-order mark is skipped). Raises
// EConvertError("Invalid motion analysis JSON.") when the text is not one JSON
// object, std::system_error when the file cannot be read or holds more than
// kMaxResultFileBytes (EFBIG, before it is read). The file is parsed as it
// is read, never held whole.
std::unique_ptr<TQZMotionAnalysisResult> LoadMotionAnalysisResultFile(const std::filesystem::path& AFileName);
// The same, ended early (nullptr) once AStop is seen set: for a read that a
// newer request makes pointless.
std::unique_ptr<TQZMotionAnalysisResult> LoadMotionAnalysisResultFile(const std::filesystem::path& AFileName,
                                                                      const std::atomic<bool>& AStop);
// The same from a file's bytes already read (a leading byte-order mark is
// skipped); throws EConvertError when they hold no result document.
std::unique_ptr<TQZMotionAnalysisResult> MotionResultFromFileBytes(std::string_view ABytes);

// Replaces the file with the UTF-8 text (no byte-order mark) through a
// temporary beside it, so the target is either the old or the complete new
// file. The name must have a folder part; missing folders are created.
void WriteTextFileAtomic(const std::filesystem::path& AFileName, std::string_view AText);
