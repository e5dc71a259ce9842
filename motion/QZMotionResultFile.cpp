/*
 * Turns motion results into JSON text and back, and moves them to and from disk. Saving streams
 * the model through a sink that writes each spilled block to a descriptor and counts the bytes;
 * the count is checked once the writer returns, still inside the atomic write's callback. Loading
 * hands over to the reader functions, with the same size bound as saving.
 */
#include "motion/QZMotionResultFile.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

#include "motion/QZMotionResultReader.h"
#include "motion/QZMotionResultWriter.h"
#include "platform/Numbers.h"
#include "platform/TextFiles.h"

namespace {

// Spills the writer's text into the temporary a block at a time. Past the
// bound it writes nothing more and only counts, so that the refusal can
// name the size the result would have taken.
class TFileTextSink : public TQZResultTextSink {
 public:
  TFileTextSink(int AFd, const std::filesystem::path& AReported) : FFd(AFd), FReported(AReported) {
    Text.reserve(kBlockBytes + (kBlockBytes >> 2));
  }
  void Spill() override {
    FBytes += Text.size();
    // FBytes only grows, so once a block takes it past the bound, that block and each later one
    // are dropped but still counted.
    if (FBytes <= kMaxResultFileBytes) WriteAll(Text);
    Text.clear();
  }
  uint64_t Bytes() const { return FBytes; }

 private:
  void WriteAll(std::string_view AText) {
    while (!AText.empty()) {
      const ssize_t n = ::write(FFd, AText.data(), AText.size());
      if (n < 0) {
        // An interrupted write took nothing, so the same bytes are tried again; a short write
        // drops only what was taken and loops for the rest.
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "Cannot write file '" + FReported.string() + "'");
      }
      AText.remove_prefix(static_cast<size_t>(n));
    }
  }
  int FFd;
  // Held by reference: the path must outlive the sink, as the callback's parameter does when
  // saving.
  const std::filesystem::path& FReported;
  uint64_t FBytes = 0;
};

}  // namespace

std::string MotionResultToJson(const TQZMotionAnalysisResult& AResult) {
  TQZResultTextSink sink;
  WriteMotionResultJson(AResult, sink);
  // Text is a member, not a local, so without the move it would be copied.
  return std::move(sink.Text);
}

std::unique_ptr<TQZMotionAnalysisResult> MotionResultFromJson(const crn::json::Value& AJson) {
  return ReadMotionResultTree(AJson);
}

void CheckResultFileSize(const std::filesystem::path& AFileName, uint64_t ABytes) {
  // The bound itself passes: 4294967296 bytes are accepted, 4294967297 throw.
  if (ABytes <= kMaxResultFileBytes) return;
  const auto [size, limit] = crn::DistinctByteSizeTexts(ABytes, kMaxResultFileBytes);
  throw std::system_error(EFBIG, std::generic_category(),
                          crn::Format("Cannot save '%s': the result takes %s, more than the %s a result file can hold",
                                      AFileName.string(), size, limit));
}

void SaveMotionAnalysisResultFile(const TQZMotionAnalysisResult* AResult, const std::filesystem::path& AFileName) {
  if (!AResult) throw std::runtime_error("AResult is nil.");
  if (AFileName.empty()) throw std::system_error(ENOENT, std::generic_category(), "Cannot write a file without a name");
  crn::WriteFileAtomicFrom(AFileName, [&](int fd, const std::filesystem::path& reported) {
    TFileTextSink sink(fd, reported);
    WriteMotionResultJson(*AResult, sink);
    // Throwing here leaves the callback by exception, so an oversized document never counts as a
    // finished write.
    CheckResultFileSize(AFileName, sink.Bytes());
  });
}

std::unique_ptr<TQZMotionAnalysisResult> LoadMotionAnalysisResultFile(const std::filesystem::path& AFileName) {
  return ReadMotionResultFile(AFileName, kMaxResultFileBytes);
}

std::unique_ptr<TQZMotionAnalysisResult> LoadMotionAnalysisResultFile(const std::filesystem::path& AFileName,
                                                                      const std::atomic<bool>& AStop) {
  return ReadMotionResultFile(AFileName, kMaxResultFileBytes, &AStop);
}

std::unique_ptr<TQZMotionAnalysisResult> MotionResultFromFileBytes(std::string_view ABytes) {
  // No size bound applies here; the reader parses its own padded copy, so ABytes need only last
  // for the call.
  return ReadMotionResultBytes(ABytes);
}

void WriteTextFileAtomic(const std::filesystem::path& AFileName, std::string_view AText) {
  // A name without a folder part is written in the current folder.
  if (AFileName.empty()) throw std::system_error(ENOENT, std::generic_category(), "Cannot write a file without a name");
  crn::WriteFileAtomic(AFileName, AText);
}
