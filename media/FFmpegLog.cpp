/*
 * Joins what FFmpeg logs into whole lines, finds the file each error belongs to and hands a
 * limited number of them to the sink. InstallFFmpegLog makes Callback FFmpeg's log function.
 * Readers register a context through TFFmpegLogFile, and Callback finds it again by address, or
 * through the calling thread's TFFmpegLogScope when the message's own context leads to no
 * registered file. One mutex guards the shared table, sink and counters; the stop callback and the
 * sink are called outside it, so neither can deadlock on it.
 */
#include "media/FFmpegLog.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace crn::av {

namespace {

struct TLogFile {
  std::string Name;
  // Goes on counting past the limit, which is how Callback knows that the closing notice has been
  // given.
  int Errors = 0;
  AVIOInterruptCB Stop{};
  bool Settling = false;  // between a seek and the first picture after it
};

struct TLogState {
  std::mutex Lock;
  std::function<void(const std::string&)> Sink;
  std::unordered_map<const void*, TLogFile> Files;
  std::string LastUnnamed;  // an unnamed error repeated at once is shown once
  // Errors of no known file: at most kMaxErrorsPerFile a minute.
  std::chrono::steady_clock::time_point UnnamedSince{};
  int UnnamedErrors = 0;
  // Atomic rather than guarded by Lock, because Callback reads it for each message before it takes
  // the lock.
  std::atomic<int> VerboseLevel{AV_LOG_ERROR};
};

thread_local const void* tScopeOwner = nullptr;

TLogState& State() {
  static TLogState* state = new TLogState();  // outlives every FFmpeg thread
  return *state;
}

// Relies on FFmpeg's rule that a context passed to av_log begins with a pointer to its AVClass.
const AVClass* ClassOf(void* AContext) { return AContext ? *static_cast<const AVClass**>(AContext) : nullptr; }

// The registered context a message comes from: a demuxer's own context, a
// decoder whose opaque names one, or the parent of a helper context.
const void* OwnerOf(void* AContext) {
  // Looks at the context itself, its parent and its grandparent, then gives up.
  for (int depth = 0; depth < 3 && AContext; ++depth) {
    const AVClass* cls = ClassOf(AContext);
    if (!cls) return nullptr;
    if (std::strcmp(cls->class_name, "AVFormatContext") == 0) return AContext;
    // The opaque may be null or name nothing registered; Callback then falls back to the thread's
    // scope.
    if (std::strcmp(cls->class_name, "AVCodecContext") == 0) return static_cast<AVCodecContext*>(AContext)->opaque;
    if (cls->parent_log_context_offset == 0) return nullptr;
    AContext = *reinterpret_cast<void**>(static_cast<uint8_t*>(AContext) + cls->parent_log_context_offset);
  }
  return nullptr;
}

void Deliver(const std::function<void(const std::string&)>& ASink, const std::string& ALine) {
  if (ASink) ASink(ALine);
  else std::fprintf(stderr, "%s\n", ALine.c_str());
}

void Callback(void* AContext, int ALevel, const char* AFormat, va_list AArgs) {
  TLogState& state = State();
  const int level = ALevel & 0xff;  // without a colour given in the upper bits
  // The sign is tested on ALevel because the mask hides it: AV_LOG_QUIET, -8, becomes 248 and
  // would be dropped as a very detailed message.
  if (ALevel >= 0 && level > std::max(state.VerboseLevel.load(), AV_LOG_ERROR)) return;

  // FFmpeg may send one line in pieces: they are collected per thread.
  thread_local std::string pending;
  // FFmpeg updates this flag on each call, so that only the first piece of a line gets a prefix.
  // It has to last between calls and, like pending, belong to one thread.
  thread_local int printPrefix = 1;
  char piece[1024];
  av_log_format_line2(AContext, ALevel, AFormat, AArgs, piece, sizeof(piece), &printPrefix);
  pending += piece;
  if (pending.empty() || pending.back() != '\n') return;
  pending.pop_back();
  std::string message;
  // Empties pending before any of the returns below, so the next line starts afresh.
  message.swap(pending);

  if (ALevel >= 0 && level > AV_LOG_ERROR) {
    std::fprintf(stderr, "FFmpeg: %s\n", message.c_str());
    return;
  }
  const void* owner = OwnerOf(AContext);
  // Asked without the lock (a reader's stop question may take locks of its
  // own): the reader is alive while FFmpeg works on its behalf.
  AVIOInterruptCB stop{};
  bool settling = false;
  {
    std::lock_guard<std::mutex> g(state.Lock);
    // The address serves only as a key and is not dereferenced, so an unregistered owner simply
    // finds nothing.
    auto it = owner ? state.Files.find(owner) : state.Files.end();
    if (it == state.Files.end() && tScopeOwner) it = state.Files.find(tScopeOwner);
    if (it != state.Files.end()) {
      stop = it->second.Stop;
      settling = it->second.Settling;
    }
  }
  if (stop.callback && stop.callback(stop.opaque) != 0) return;
  if (settling) {
    if (state.VerboseLevel.load() > AV_LOG_ERROR) std::fprintf(stderr, "FFmpeg: %s\n", message.c_str());
    return;
  }

  std::function<void(const std::string&)> sink;
  std::string line;
  {
    std::lock_guard<std::mutex> g(state.Lock);
    auto it = owner ? state.Files.find(owner) : state.Files.end();
    // Looked up again because the lock was released in between: the old iterator may be invalid
    // and the entry gone.
    if (it == state.Files.end() && tScopeOwner) it = state.Files.find(tScopeOwner);
    if (it == state.Files.end()) {
      // A repeat is dropped before it is counted, so it uses up none of the minute's allowance.
      if (message == state.LastUnnamed) return;
      state.LastUnnamed = message;
      const auto now = std::chrono::steady_clock::now();
      if (now - state.UnnamedSince > std::chrono::minutes(1)) {
        state.UnnamedSince = now;
        state.UnnamedErrors = 0;
      }
      if (++state.UnnamedErrors > kMaxErrorsPerFile) return;
      line = "FFmpeg error: " + message;
    } else {
      TLogFile& file = it->second;
      // Errors 1 to 20 are shown, the 21st is replaced by the notice that more follow, and from
      // the 22nd on nothing is delivered.
      if (++file.Errors > kMaxErrorsPerFile + 1) return;
      line = file.Errors > kMaxErrorsPerFile ? "FFmpeg: further errors in '" + file.Name + "' are not shown."
                                             : "FFmpeg error in '" + file.Name + "': " + message;
    }
    // Copied so that Deliver can run without the lock; a sink that itself calls SetFFmpegErrorSink
    // then does not block.
    sink = state.Sink;
  }
  Deliver(sink, line);
}

int LevelFromEnvironment() {
  const char* value = std::getenv("CORVANEL_FFMPEG_LOG");
  if (!value || !*value || std::strcmp(value, "0") == 0) return AV_LOG_ERROR;
  return std::strcmp(value, "debug") == 0 ? AV_LOG_DEBUG : AV_LOG_VERBOSE;
}

}  // namespace

std::string FFmpegErrorText(int AError) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // av_strerror returns a negative value for a code it has no description of; the number is then
  // given instead.
  if (av_strerror(AError, text, sizeof text) < 0 || text[0] == '\0')
    return "FFmpeg error " + std::to_string(AError);
  return text;
}

void InstallFFmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    SetFFmpegVerboseLevel(LevelFromEnvironment());
    av_log_set_callback(&Callback);
  });
}

void SetFFmpegErrorSink(std::function<void(const std::string& ALine)> ASink) {
  // A Callback that has already copied the old sink may still call it after this returns.
  std::lock_guard<std::mutex> g(State().Lock);
  State().Sink = std::move(ASink);
}

int FFmpegVerboseLevel() { return State().VerboseLevel.load(); }

void SetFFmpegVerboseLevel(int ALevel) {
  State().VerboseLevel.store(ALevel);
  // FFmpeg drops what lies above its own level before formatting anything.
  av_log_set_level(std::max(ALevel, AV_LOG_ERROR));
}

TFFmpegLogFile::TFFmpegLogFile(const void* AContext, const std::string& AFileName, AVIOInterruptCB AStop)
    : FContext(AContext) {
  if (!FContext) return;
  std::lock_guard<std::mutex> g(State().Lock);
  // Replaces an entry left under the same address, so the count starts at 0 for the new file.
  State().Files[FContext] = TLogFile{AFileName, 0, AStop, false};
}

void TFFmpegLogFile::SeekStarted() {
  if (!FContext) return;
  // FSettling mirrors the table's flag for the reader's thread, so PictureDecoded takes the lock
  // only for the first picture after a seek.
  FSettling = true;
  std::lock_guard<std::mutex> g(State().Lock);
  if (auto it = State().Files.find(FContext); it != State().Files.end()) it->second.Settling = true;
}

void TFFmpegLogFile::EndSettling() {
  FSettling = false;
  std::lock_guard<std::mutex> g(State().Lock);
  if (auto it = State().Files.find(FContext); it != State().Files.end()) it->second.Settling = false;
}

TFFmpegLogFile::~TFFmpegLogFile() {
  if (!FContext) return;
  // The entry must go before the address can be reused by another context, whose errors would
  // otherwise carry this file's name.
  std::lock_guard<std::mutex> g(State().Lock);
  State().Files.erase(FContext);
}

// Keeping the previous owner lets scopes nest; they must end in reverse order on the thread that
// made them.
TFFmpegLogScope::TFFmpegLogScope(const void* AContext) : FPrevious(tScopeOwner) { tScopeOwner = AContext; }

TFFmpegLogScope::~TFFmpegLogScope() { tScopeOwner = FPrevious; }

}  // namespace crn::av
