/*
 * Turns a snapshot of a run's figures into one status line and keeps that line current by
 * returning to the row's start, erasing it and writing it again. Update draws the line, while
 * messages erase it first, print a full row of their own and let the next Update draw at once.
 * FLineShown ties the two together: it says whether there is a line to erase. Nothing here takes a
 * lock, so callers on several threads have to serialise their calls.
 */
#include "command/AnalyseProgress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/Numbers.h"
#include "platform/TextFiles.h"

namespace crn {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Falls back to 80 columns when the query fails or the terminal reports a width of zero.
int32_t TerminalWidth(std::FILE* AOutput) {
  winsize size{};
  if (::ioctl(::fileno(AOutput), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

std::string DurationText(double ASeconds) {
  // Rounding comes before the split, so 59.6 gives "1:00" and not "0:60". Negative values and NaN
  // fail the comparison and become 0.
  const int64_t total = ASeconds > 0 ? static_cast<int64_t>(std::llround(ASeconds)) : 0;
  const int64_t hours = total / 3600;
  const int64_t minutes = total / 60 % 60;
  const int64_t seconds = total % 60;
  if (hours > 0) return Format("%lld:%02lld:%02lld", static_cast<long long>(hours), static_cast<long long>(minutes),
                               static_cast<long long>(seconds));
  return Format("%lld:%02lld", static_cast<long long>(minutes), static_cast<long long>(seconds));
}

std::string ProgressLineText(const TAnalyseProgressFigures& AFigures, int32_t AWidth) {
  const bool allEnded = AFigures.FilesAll > 0 && AFigures.FilesDone >= AFigures.FilesAll;
  std::string speed = "--";
  std::string left = "--";
  if (AFigures.MediaSecondsDone > 0 && AFigures.WallSeconds > 0) {
    // With 120 of 300 media seconds done in 24 s, the speed is 5.0x and the remaining 180 s take
    // 36 s, shown as "0:36 left".
    const double times = AFigures.MediaSecondsDone / AFigures.WallSeconds;
    speed = Format("%.1fx real time", times);
    const double seconds = std::max(0.0, AFigures.MediaSecondsAll - AFigures.MediaSecondsDone) / times;
    // While files still run the time left is never "0:00": the estimate
    // has run out, not the work.
    if (allEnded || seconds >= 0.5) left = DurationText(seconds) + " left";
  }
  // 100 % only once every file has ended: the queue's own figure reaches it
  // while the last file is still being finished.
  const int32_t percent = allEnded ? std::clamp(AFigures.Percent, 0, 100) : std::clamp(AFigures.Percent, 0, 99);
  const std::string head = Format("%d/%d files | ", AFigures.FilesDone, AFigures.FilesAll);
  const std::string tail = Format(" | %d%% | %s | %s", percent, speed, left);
  std::string name = AFigures.CurrentFile;
  // One column stays free so that the cursor does not wrap to the next row, where a carriage
  // return could no longer reach the line. Lengths are bytes, so names with multi-byte characters
  // are shortened sooner than their columns need.
  const int64_t room = static_cast<int64_t>(AWidth) - 1 - static_cast<int64_t>(head.size() + tail.size());
  if (room < static_cast<int64_t>(name.size())) {
    // The name's end says most (camera and time stamp): keep it, starting
    // on a character, never inside one.
    if (room > 3) {
      // With room for 20 and a name of 30 bytes, this starts at byte 13: the last 17 bytes plus
      // the three dots fill the room.
      size_t from = name.size() - static_cast<size_t>(room - 3);
      while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xC0) == 0x80) ++from;
      name = "..." + name.substr(from);
    } else {
      name.clear();
    }
  }
  std::string line = head + name + tail;
  // Still needed when the head and tail alone exceed the width, as the name is already gone by
  // then.
  if (AWidth > 1 && static_cast<int64_t>(line.size()) >= AWidth)
    line = std::string(Utf8PrefixBytes(line, static_cast<size_t>(AWidth - 1)));
  return line;
}

TAnalyseProgressPrinter::TAnalyseProgressPrinter(std::FILE* AOutput, bool ATerminal, bool AQuiet)
    : FOutput(AOutput), FTerminal(ATerminal), FQuiet(AQuiet) {}

void TAnalyseProgressPrinter::ClearLine() {
  if (!FLineShown) return;
  std::fputs("\r\033[K", FOutput);
  FLineShown = false;
}

void TAnalyseProgressPrinter::Update(const TAnalyseProgressFigures& AFigures, bool AForce) {
  if (!FTerminal || FQuiet) return;
  const int64_t now = NowMs();
  // A negative FLastDrawMs means no draw to wait for, either at the start or after a message.
  if (!AForce && FLastDrawMs >= 0 && now - FLastDrawMs < 200) return;
  FLastDrawMs = now;
  std::fputs("\r\033[K", FOutput);
  std::fputs(ProgressLineText(AFigures, TerminalWidth(FOutput)).c_str(), FOutput);
  std::fflush(FOutput);
  FLineShown = true;
}

void TAnalyseProgressPrinter::FileEnded(const std::string& ALine, bool AIsError) {
  if (FTerminal && !AIsError) return;
  Message(ALine, AIsError);
}

void TAnalyseProgressPrinter::Message(const std::string& ALine, bool AIsError) {
  if (FQuiet && !AIsError) return;
  ClearLine();
  std::fputs(ALine.c_str(), FOutput);
  std::fputc('\n', FOutput);
  std::fflush(FOutput);
  FLastDrawMs = -1;
}

void TAnalyseProgressPrinter::Finish() {
  ClearLine();
  std::fflush(FOutput);
}

}  // namespace crn
