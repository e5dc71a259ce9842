/*
 * Feeds a demuxer from a file descriptor through an AVIOContext whose callbacks are Read and Seek.
 * OpenSourceInput puts the pieces together: it opens the source, attaches it to a new format
 * context, registers that context for logging and only then lets FFmpeg read the header. The
 * interrupt callback is asked both here and by FFmpeg itself.
 */
#include "media/SourceFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileDescriptor.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace crn::av {

namespace {
constexpr int kBufferSize = 64 * 1024;
}

TSourceFile::TSourceFile(const std::filesystem::path& AFileName, AVIOInterruptCB AInterrupt)
    : FInterrupt(AInterrupt) {
  FFd = crn::OpenRegularFileForReading(AFileName);
  if (FFd < 0) {
    // Saved at once, before another call can change errno.
    FError = errno;
    return;
  }
  if (auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize))) {
    FIo = avio_alloc_context(buffer, kBufferSize, 0, this, &TSourceFile::Read, nullptr, &TSourceFile::Seek);
    // On failure avio_alloc_context has not taken the buffer over, so it is still ours to free.
    if (!FIo) av_free(buffer);
  }
  if (!FIo) {
    if (FError == 0) FError = ENOMEM;
    ::close(FFd);
    FFd = -1;
  }
}

TSourceFile::~TSourceFile() {
  if (FIo) {
    av_freep(&FIo->buffer);  // the context may have replaced the first buffer
    avio_context_free(&FIo);
  }
  if (FFd >= 0) ::close(FFd);
}

int TSourceFile::Read(void* AOpaque, uint8_t* ABuffer, int ASize) {
  const auto* self = static_cast<TSourceFile*>(AOpaque);
  if (self->Interrupted()) return AVERROR_EXIT;
  const int fd = self->FFd;
  for (;;) {
    const ssize_t n = ::read(fd, ABuffer, static_cast<size_t>(ASize));
    if (n > 0) return static_cast<int>(n);
    // FFmpeg expects the end of the file as AVERROR_EOF, not as a count of 0.
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t TSourceFile::Seek(void* AOpaque, int64_t AOffset, int AWhence) {
  const auto* self = static_cast<TSourceFile*>(AOpaque);
  const int fd = self->FFd;
  // A question about the size, not a move: the position stays as it is.
  if (AWhence & AVSEEK_SIZE) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : AVERROR(errno);
  }
  if (self->Interrupted()) return AVERROR_EXIT;
  // AVSEEK_FORCE is a flag of FFmpeg's that lseek does not know, so it is removed from the whence
  // value.
  const off_t position = ::lseek(fd, static_cast<off_t>(AOffset), AWhence & ~AVSEEK_FORCE);
  return position < 0 ? AVERROR(errno) : static_cast<int64_t>(position);
}

void SetProbeLimits(AVFormatContext* AContext) {
  if (!AContext) return;
  // The field counts in AV_TIME_BASE units, microseconds: 20 seconds become 20000000.
  AContext->max_analyze_duration = kProbeAnalyzeSeconds * AV_TIME_BASE;
  AContext->probesize = kProbeBytes;
}

AVFormatContext* OpenSourceInput(const std::filesystem::path& AFileName, AVIOInterruptCB AInterrupt,
                                 std::unique_ptr<TSourceFile>& ASource,
                                 std::unique_ptr<TFFmpegLogFile>& ALogName) {
  // Declared before logName and logScope so that it is destroyed last on a failure, after FFmpeg
  // has freed the context that reads through it.
  auto source = std::make_unique<TSourceFile>(AFileName, AInterrupt);
  if (!source->IsOpen()) return nullptr;
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return nullptr;
  raw->pb = source->Io();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  SetProbeLimits(raw);
  raw->interrupt_callback = AInterrupt;
  auto logName = std::make_unique<TFFmpegLogFile>(raw, AFileName.string(), AInterrupt);
  // The decoders FFmpeg makes while it probes the streams name the file too.
  const TFFmpegLogScope logScope(raw);
  // avformat_open_input frees the context itself when it fails.
  if (avformat_open_input(&raw, AFileName.c_str(), nullptr, nullptr) < 0) return nullptr;
  // Handed over only now, so a failure leaves the caller's pointers untouched.
  ASource = std::move(source);
  ALogName = std::move(logName);
  return raw;
}

}  // namespace crn::av
