#pragma once
// What the analysis command shows while it runs: on a terminal one line
// updated in place (files done of all, the current file, percent, speed as
// times real time, time left); elsewhere one line per file as it ends.
// The texts are pure functions of the figures; the printer only decides
// when to write them.
#include <cstdint>
#include <cstdio>
#include <string>

namespace crn {

struct TAnalyseProgressFigures {
  int32_t FilesDone = 0;
  int32_t FilesAll = 0;
  std::string CurrentFile;  // the name shown, without its folder
  int32_t Percent = 0;      // of the whole run, 0..100
  double MediaSecondsDone = 0;
  double MediaSecondsAll = 0;
  double WallSeconds = 0;  // since the analysis started
};

// "3/8 files | cam1-0003.mp4 | 41% | 5.2x real time | 0:42 left", cut to
// AWidth columns (the file name gives way first). Speed and time left read
// "--" until some media has been analysed.
std::string ProgressLineText(const TAnalyseProgressFigures& AFigures, int32_t AWidth);
// "1:02:03" or "4:05".
std::string DurationText(double ASeconds);

class TAnalyseProgressPrinter {
 public:
  // AOutput: where the lines go (standard error); ATerminal: whether it is
  // a terminal; AQuiet: errors only.
  TAnalyseProgressPrinter(std::FILE* AOutput, bool ATerminal, bool AQuiet);

  // The line in place, at most every 200 ms unless AForce (terminal only).
  void Update(const TAnalyseProgressFigures& AFigures, bool AForce = false);
  // A file ended: ALine names it and how (not on a terminal, where the line
  // in place says it, unless AIsError).
  void FileEnded(const std::string& ALine, bool AIsError);
  // A line for the user whatever the output (not with --quiet, unless an
  // error); the line in place is cleared first and drawn again next time.
  void Message(const std::string& ALine, bool AIsError);
  // Clears the line in place before the program's last words.
  void Finish();

 private:
  void ClearLine();
  std::FILE* FOutput;
  bool FTerminal;
  bool FQuiet;
  bool FLineShown = false;
  int64_t FLastDrawMs = -1;
};

}  // namespace crn
