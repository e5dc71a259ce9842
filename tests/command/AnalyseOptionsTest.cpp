// The analysis command's switches, its input walk, its progress line and
// its report, each as a table of cases.
#include "command/AnalyseOptions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "command/AnalyseCommand.h"
#include "command/AnalyseInputs.h"
#include "command/AnalyseProgress.h"
#include "command/AnalyseReport.h"
#include "motion/QZMotionEvents.h"
#include "platform/Json.h"
#include "tests/common/Fixtures.h"

namespace crn {
namespace {

namespace fs = std::filesystem;

// Rows call CommandRequestOf alone, before any option is checked, so a request comes back even for
// a line the parser would refuse. Help or version wins over analysis and merge wherever it stands,
// unless it follows -- or is taken as the value of a switch such as --project.
TEST(AnalyseOptions, WhatTheCommandLineAsksFor) {
  struct Case {
    std::vector<std::string> args;
    // With true, an empty list already means Analyse. The implied request gives way to --merge,
    // while a written --analyse does not: compare the last row with {"--analyse", "--merge=x"}.
    bool analyseImplied;  // corvanel-analyse
    TCommandRequest request;
  } cases[] = {
      {{}, false, TCommandRequest::None},
      {{"--motion-benchmark=a.mp4"}, false, TCommandRequest::None},
      {{"--help"}, false, TCommandRequest::Help},
      {{"-h"}, false, TCommandRequest::Help},
      {{"--version"}, false, TCommandRequest::Version},
      // Help and version beside the analysis, as the help lists them.
      {{"--analyse", "--help"}, false, TCommandRequest::Help},
      {{"--analyse", "-h", "dir"}, false, TCommandRequest::Help},
      {{"--analyze", "dir", "--version"}, false, TCommandRequest::Version},
      {{"a.mp4", "--analyze"}, false, TCommandRequest::Analyse},
      {{"--", "--analyse"}, false, TCommandRequest::None},
      {{"--analyse", "--", "--help"}, false, TCommandRequest::Analyse},
      // A switch's value is no switch.
      {{"--analyse", "--project", "-h", "dir"}, false, TCommandRequest::Analyse},
      {{"--merge=all.crnproj", "a.crnproj"}, false, TCommandRequest::Merge},
      {{"--merge", "all.crnproj", "--help"}, false, TCommandRequest::Help},
      {{"--analyse", "--merge=x"}, false, TCommandRequest::Analyse},
      {{}, true, TCommandRequest::Analyse},
      {{"dir"}, true, TCommandRequest::Analyse},
      {{"dir", "-h"}, true, TCommandRequest::Help},
      {{"--version"}, true, TCommandRequest::Version},
      {{"--merge=all.crnproj", "a.crnproj"}, true, TCommandRequest::Merge},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CommandRequestOf(c.args, c.analyseImplied), c.request)
        << testing::PrintToString(c.args) << " implied " << c.analyseImplied;
}

// The table checks acceptance and the exact error text. It cannot show a value stored in the wrong
// field, so one full line is parsed again below and read field by field.
TEST(AnalyseOptions, SwitchesAndTheirErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // empty: accepted
  } cases[] = {
      {{"--analyse", "d"}, ""},
      {{"--analyse", "--project=p.crnproj", "--model", "m.onnx", "--jobs=3", "--report=r.CSV", "--export=o.mp4",
        "--motion-only", "--quiet", "a", "b"},
       ""},
      {{"--analyse", "--", "--odd-name.mp4"}, ""},
      {{"--analyse"}, "no video file or folder was given"},
      {{"--analyse", "--jobs=0", "d"}, "--jobs wants a whole number from 1 to 1024, not '0'"},
      {{"--analyse", "--jobs=2x", "d"}, "--jobs wants a whole number from 1 to 1024, not '2x'"},
      {{"--analyse", "--report=r.txt", "d"}, "--report wants a file ending in .json or .csv, not 'r.txt'"},
      {{"--analyse", "--export=o.mkv", "d"}, "--export wants a file ending in .mp4, not 'o.mkv'"},
      {{"--analyse", "--project", "d"}, ""},  // "d" is the project; then no path
      {{"--analyse", "d", "--model"}, "option --model needs a value"},
      {{"--analyse", "--model=", "d"}, "option --model needs a value"},
      {{"--analyse", "--quiet=yes", "d"}, "option --quiet takes no value"},
      {{"--analyse", "--fast", "d"}, "unknown option --fast"},
      {{"--analyse", "--files-from=list.txt"}, ""},
      {{"--analyse", "--files-from", "-", "--shard=1/4"}, ""},
      {{"--analyse", "--files-from=list.txt", "d"}, "--files-from takes the place of PATH...: give one or the other"},
      {{"--analyse", "--files-from="}, "option --files-from needs a value"},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so no switch or input of one row can carry over into the next.
    TAnalyseOptions options;
    std::string error;
    const bool ok = ParseAnalyseOptions(c.args, options, error);
    // One row has an empty error and is still refused: in --analyse --project d the switch takes d
    // as its value, and no input is left. It is picked out by its shape, so another accepted row
    // of three arguments with --project second would also land here and fail.
    if (std::string(c.error).empty() && c.args.size() == 3 && c.args[1] == "--project") {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, "no video file or folder was given");
      continue;
    }
    EXPECT_EQ(ok, std::string(c.error).empty()) << testing::PrintToString(c.args) << ": " << error;
    // Compared for accepted rows too, so a successful parse must leave the error text empty.
    EXPECT_EQ(error, c.error) << testing::PrintToString(c.args);
  }
  // This line mixes --name=value with --name value and uses -q for --quiet, so both ways to give a
  // value and the short form are covered.
  TAnalyseOptions options;
  std::string error;
  ASSERT_TRUE(ParseAnalyseOptions({"--analyse", "--project=p.crnproj", "--model", "m.onnx", "--jobs=3",
                                   "--report=r.CSV", "--export=o.mp4", "--motion-only", "-q", "a", "b"},
                                  options, error));
  EXPECT_EQ(options.ProjectFile, "p.crnproj");
  EXPECT_EQ(options.ModelFile, "m.onnx");
  EXPECT_EQ(options.Jobs, 3);
  // The ending is accepted in capitals, and the name is kept as it was typed.
  EXPECT_EQ(options.ReportFile, "r.CSV");
  EXPECT_EQ(options.ExportFile, "o.mp4");
  EXPECT_TRUE(options.MotionOnly);
  EXPECT_TRUE(options.Quiet);
  // What belongs to no switch becomes an input, in the order given. Sorting is left to
  // CollectAnalyseInputs.
  EXPECT_EQ(options.Inputs, (std::vector<fs::path>{"a", "b"}));
}

// A plain text search over a list kept by hand: a new switch is checked only once its name is
// added here. Names with a trailing = must appear in the help in that form.
TEST(AnalyseOptions, TheHelpNamesEverySwitch) {
  const std::string help = AnalyseHelpText();
  for (const char* name : {"--analyse", "--project=", "--model=", "--motion-only", "--jobs=", "--report=", "--export=",
                           "--quiet", "--help", "--version", "--files-from=", "--list-files"})
    EXPECT_NE(help.find(name), std::string::npos) << name;
  // Searching backwards from position 0 can match only at the very start, so this asks for the
  // prefix and leaves the version after it open.
  EXPECT_EQ(VersionText().rfind("Corvanel ", 0), 0u);
}

// A whole number above zero from Slurm replaces the core count, even when it is larger: 8 cores
// with "16" give 16 jobs. An empty text, a word or 0 falls back to the cores, and 0 cores still
// give one job.
TEST(AnalyseJobs, OneFilePerProcessorOfTheProcessOrOfItsSlurmShare) {
  struct Case {
    int32_t cores;
    // Null stands for a variable that is not set, as getenv reports it.
    const char* slurm;
    int32_t jobs;
  } cases[] = {{8, nullptr, 8}, {1, nullptr, 1}, {0, nullptr, 1}, {8, "", 8},
               {8, "2", 2},     {8, "16", 16},  {8, "two", 8},   {8, "0", 8}};
  for (const Case& c : cases)
    EXPECT_EQ(DefaultAnalyseJobs(c.cores, c.slurm), c.jobs) << c.cores << " / " << (c.slurm ? c.slurm : "unset");
}

TEST(AnalyseInputs, FoldersGiveTheirVideosSortedAndAMissingPathIsRefused) {
  test::ScratchDir dir;
  const fs::path root = dir.Path();
  fs::create_directories(root / "cam2" / "day1");
  fs::create_directories(root / "cam1");
  // Inside a folder the ending decides, whatever its case: b.MP4 is taken, while notes.txt and
  // clip.mp4.part, whose last ending is .part, are passed over.
  for (const char* name : {"cam2/day1/b.MP4", "cam2/a.mkv", "cam1/z.ts", "cam1/notes.txt", "cam1/clip.mp4.part"})
    std::ofstream(root / name) << "x";
  // This ending would be passed over in a folder. The file is taken because it is given by its own
  // name.
  std::ofstream(root / "single.dat") << "x";

  TAnalyseInputs inputs;
  std::string error;
  ASSERT_TRUE(CollectAnalyseInputs({root / "cam2", root / "cam1", root / "single.dat", root / "cam1/z.ts"}, inputs,
                                   error))
      << error;
  // The order is that of the sorted paths, not of the arguments: cam1 comes first although cam2
  // was given first. z.ts is reached through its folder and by name, and is listed once.
  EXPECT_EQ(inputs.Files, (std::vector<fs::path>{root / "cam1/z.ts", root / "cam2/a.mkv", root / "cam2/day1/b.MP4",
                                                 root / "single.dat"}));
  EXPECT_TRUE(inputs.Problems.empty());

  // inputs still holds the four files of the call above. The empty list checked below therefore
  // shows that a refusal drops the earlier result as well as what cam1 would have given.
  EXPECT_FALSE(CollectAnalyseInputs({root / "cam1", root / "gone"}, inputs, error));
  EXPECT_EQ(error, "no such file or folder: " + (root / "gone").string());
  EXPECT_TRUE(inputs.Files.empty()) << "nothing is taken";
}

// Linked folders are walked, a file several paths lead to is taken once
// (by the path passing the fewest links), a loop of links ends its branch
// and a broken link is named.
TEST(AnalyseInputs, LinksAreFollowedAndEachFileTakenOnce) {
  test::ScratchDir dir;
  const fs::path root = dir.Path();
  fs::create_directories(root / "store" / "cam1");
  fs::create_directories(root / "top");
  std::ofstream(root / "store/cam1/a.mp4") << "x";
  std::ofstream(root / "store/cam1/b.mkv") << "x";
  // A relative target is resolved from the folder holding the link, here top, so this leads to
  // store/cam1.
  fs::create_directory_symlink("../store/cam1", root / "top/cam1");
  fs::create_directory_symlink("../store/cam1", root / "top/cam1-again");
  fs::create_symlink("../store/cam1/a.mp4", root / "top/a-link.mp4");
  // Seen from store/cam1, .. is store, which holds cam1 again. A walk that did not notice the loop
  // would go down through loop/cam1/loop without end.
  fs::create_directory_symlink("..", root / "store/cam1/loop");
  // Two ways for a link to lead nowhere: this target is never created, and self.mp4 points at
  // itself.
  fs::create_symlink("gone.mp4", root / "top/broken.mp4");
  fs::create_symlink("self.mp4", root / "top/self.mp4");

  struct Case {
    std::vector<fs::path> given;
    // In the first row b.mkv is reached through cam1 and cam1-again, with one link each. The tie
    // goes to cam1-again because the paths sort as plain text, where '-' (0x2D) comes before '/'
    // (0x2F).
    std::vector<fs::path> files;
  } cases[] = {
      // Only through links: the file a name links to directly, then by sort order.
      {{root / "top"}, {root / "top/a-link.mp4", root / "top/cam1-again/b.mkv"}},
      // The folder given by its own name wins over every link into it.
      {{root / "top", root / "store"}, {root / "store/cam1/a.mp4", root / "store/cam1/b.mkv"}},
      // A file given beside a link to it and the folder holding it.
      {{root / "top/a-link.mp4", root / "store/cam1/a.mp4", root / "store/cam1"},
       {root / "store/cam1/a.mp4", root / "store/cam1/b.mkv"}},
      // A given folder that is itself a link keeps its name.
      {{root / "top/cam1"}, {root / "top/cam1/a.mp4", root / "top/cam1/b.mkv"}},
  };
  for (const Case& c : cases) {
    TAnalyseInputs inputs;
    std::string error;
    ASSERT_TRUE(CollectAnalyseInputs(c.given, inputs, error)) << error;
    EXPECT_EQ(inputs.Files, c.files) << c.given.front();
    // The first two rows walk top with its broken links, and Problems must stay empty even so:
    // such links are reported in BrokenLinks, which is checked below.
    EXPECT_TRUE(inputs.Problems.empty()) << c.given.front();
  }

  TAnalyseInputs inputs;
  std::string error;
  ASSERT_TRUE(CollectAnalyseInputs({root / "top"}, inputs, error)) << error;
  ASSERT_EQ(inputs.BrokenLinks.size(), 2u);
  EXPECT_EQ(inputs.BrokenLinks[0], (root / "top/broken.mp4").string() + " -> gone.mp4 (No such file or directory)");
  // Only the start is compared, up to the opening bracket, so the system's wording for a link to
  // itself stays open.
  EXPECT_EQ(inputs.BrokenLinks[1].rfind((root / "top/self.mp4").string() + " -> self.mp4 (", 0), 0u)
      << inputs.BrokenLinks[1];
}

// A list fixed beforehand: one path a line, taken as given files are (a
// missing one stays, to fail alone), sorted as folders' files are.
TEST(AnalyseInputs, AListGivesItsFilesSortedOnce) {
  test::ScratchDir dir;
  const fs::path root = dir.Path();
  const fs::path list = root / "files.txt";
  // The list holds a blank line, a repeated path, a name with a space and a last line without a
  // line end. None of the listed files is created.
  std::ofstream(list) << (root / "b.mp4").string() << "\n\n"
                      << (root / "a.mp4").string() << "\n"
                      << (root / "gone.mp4").string() << "\n"
                      << (root / "a.mp4").string() << "\n"
                      << (root / "x" / ".." / "c d.mkv").string();
  TAnalyseInputs inputs;
  std::string error;
  ASSERT_TRUE(ReadAnalyseFileList(list, inputs, error)) << error;
  // Five paths give four files: the second a.mp4 falls away, and x/../c d.mkv is shortened by its
  // text alone, since no folder x exists.
  EXPECT_EQ(inputs.Files, (std::vector<fs::path>{root / "a.mp4", root / "b.mp4", root / "c d.mkv", root / "gone.mp4"}));
  // Missing entries are accepted, but a list that cannot be opened fails the whole call.
  EXPECT_FALSE(ReadAnalyseFileList(root / "none.txt", inputs, error));
  EXPECT_EQ(error, "cannot read the list of files " + (root / "none.txt").string());
}

TEST(AnalyseProgress, TheLineInPlace) {
  TAnalyseProgressFigures f;
  f.FilesDone = 3;
  f.FilesAll = 8;
  f.CurrentFile = "cam1-0003.mp4";
  f.Percent = 41;
  // No media or wall seconds are set yet, so speed and time left have nothing to be worked out
  // from and show as dashes.
  EXPECT_EQ(ProgressLineText(f, 200), "3/8 files | cam1-0003.mp4 | 41% | -- | --");
  f.MediaSecondsDone = 120;
  f.MediaSecondsAll = 480;
  f.WallSeconds = 20;
  // 120 s of media in 20 s is 6.0x; the remaining 360 s at that speed take 60 s, shown as 1:00.
  EXPECT_EQ(ProgressLineText(f, 200), "3/8 files | cam1-0003.mp4 | 41% | 6.0x real time | 1:00 left");
  // A narrow terminal keeps the end of the name, then cuts the line.
  EXPECT_EQ(ProgressLineText(f, 60), "3/8 files | ...-0003.mp4 | 41% | 6.0x real time | 1:00 left");
  // The line stays one short of the width. At 60 the full name would need 60 characters, so it is
  // shortened and the line comes to 59; at 20 that is not enough, and the text is cut to 19.
  EXPECT_EQ(ProgressLineText(f, 20).size(), 19u);
  EXPECT_EQ(DurationText(3723), "1:02:03");
  EXPECT_EQ(DurationText(-5), "0:00");
}

TEST(AnalyseProgress, NeverDoneBeforeTheEndAndNamesCutBetweenCharacters) {
  struct Case {
    const char* what;
    int32_t filesDone, filesAll, percent;
    // In the third row 30 s of media in 10 s is 3.0x, and the other 70 s need 23.3 s, shown as
    // 0:23.
    double mediaDone, mediaAll, wall;
    // 37 and 38 put the cut inside a character. At 37 the line may have 36 bytes, 28 of them
    // outside the name, which leaves 8: three dots and five bytes. The fifth byte from the end is
    // the second half of the two-byte letter, so only .mp4 is kept.
    int32_t width;
    std::string name;
    std::string line;
  } cases[] = {
      {"the queue says 100 while a file still runs", 7, 8, 100, 100, 100.2, 10, 200, "a.mp4",
       "7/8 files | a.mp4 | 99% | 10.0x real time | --"},
      {"every file ended", 8, 8, 100, 100, 100, 10, 200, "a.mp4",
       "8/8 files | a.mp4 | 100% | 10.0x real time | 0:00 left"},
      {"time left while files run", 2, 8, 30, 30, 100, 10, 200, "a.mp4",
       "2/8 files | a.mp4 | 30% | 3.0x real time | 0:23 left"},
      // The kept end of the name would start inside a character: it starts
      // after it instead.
      {"a two-byte character at the cut", 1, 2, 10, 0, 10, 0, 37, "kamera\u00e4.mp4",
       "1/2 files | ....mp4 | 10% | -- | --"},
      {"a three-byte character at the cut", 1, 2, 10, 0, 10, 0, 38, "\u20ac\u20ac.mp4",
       "1/2 files | ....mp4 | 10% | -- | --"},
  };
  for (const Case& c : cases) {
    TAnalyseProgressFigures f;
    f.FilesDone = c.filesDone;
    f.FilesAll = c.filesAll;
    f.Percent = c.percent;
    f.MediaSecondsDone = c.mediaDone;
    f.MediaSecondsAll = c.mediaAll;
    f.WallSeconds = c.wall;
    f.CurrentFile = c.name;
    EXPECT_EQ(ProgressLineText(f, c.width), c.line) << c.what;
  }
  // Whatever the width, the line is whole UTF-8.
  TAnalyseProgressFigures f;
  f.FilesAll = 3;
  f.CurrentFile = "\u00e4\u20ac\U0001F600-\u00e4\u20ac\U0001F600.mp4";
  // Stepping through the widths moves the cut byte by byte across characters of two, three and
  // four bytes, both where the name is shortened and where the whole line is cut.
  for (int32_t width = 2; width < 60; ++width) {
    const std::string line = ProgressLineText(f, width);
    for (size_t i = 0; i < line.size();) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      // The first byte of a UTF-8 character tells its length. 0x80 to 0xBF can only continue a
      // character, so it gives 0 here.
      const size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
      // This has to stop the test, not just record a failure: with length 0 the index would never
      // move on and the loop would not end.
      ASSERT_NE(length, 0u) << "a continuation byte starts a character at " << i << " of width " << width;
      // Checked before the inner loop, which would otherwise read past the end of the line.
      ASSERT_LE(i + length, line.size()) << "a character cut at the end, width " << width;
      for (size_t k = 1; k < length; ++k)
        ASSERT_EQ(static_cast<unsigned char>(line[i + k]) & 0xC0, 0x80) << "width " << width;
      i += length;
    }
  }
}

TEST(AnalyseReport, JsonMembersAndOneCsvRowPerEventOrFile) {
  TQZMotionAnalysisResult result;
  result.DurationMs = 10000;
  for (int i = 0; i < 2; ++i) {
    auto event = std::make_unique<TQZMotionEvent>();
    // The events run from 1000 to 2500 ms and from 5000 to 6500 ms; the first is kept, the second
    // rejected by the AI.
    event->StartTimeMs = 1000 + 4000 * i;
    event->EndTimeMs = 2500 + 4000 * i;
    event->Status = i == 0 ? mesKept : mesAIRejected;
    TQZDetectedObject person;
    person.ClassName = "person";
    event->AddObject(person);
    result.Events().push_back(std::move(event));
  }
  TAnalyseReportFile withEvents;
  withEvents.Path = "/v/a,1.mp4";
  withEvents.Status = "ai_done";
  // The time base makes one tick 1/12800 s, so 1.0 s becomes 12800 and 2.5 s becomes 32000.
  TakeReportResult(withEvents, result, {1, 12800});
  EXPECT_EQ(withEvents.MotionEvents, 2);
  EXPECT_EQ(withEvents.KeptEvents, 1);
  EXPECT_EQ(withEvents.RejectedEvents, 1);
  // Both events hold a person, yet the file's count is 1, not 2. The rejected event still lists
  // its own person in its CSV row.
  EXPECT_EQ(withEvents.Objects, (std::map<std::string, int32_t>{{"person", 1}}));
  ASSERT_EQ(withEvents.Events.size(), 2u);
  EXPECT_EQ(withEvents.Events[0].StartPts, 12800);
  EXPECT_EQ(withEvents.Events[0].EndPts, 32000);
  EXPECT_EQ(withEvents.Events[1].Status, "ai_rejected");

  // TakeReportResult is not called for this one, so its figures keep their defaults and show up as
  // zeros in the CSV.
  TAnalyseReportFile failed;
  failed.Path = "/v/b.mp4";
  failed.Status = "failed";
  failed.Error = "No video frames could be decoded.";

  // Parsed back instead of compared as text, so spacing is free to change while names, order and
  // values are held.
  const std::optional<json::Value> document = json::Parse(AnalyseReportJson({withEvents, failed}));
  ASSERT_TRUE(document);
  const json::Value* files = document->Find("files");
  ASSERT_NE(files, nullptr);
  ASSERT_EQ(files->elements.size(), 2u);
  const json::Value& first = files->elements[0];
  std::vector<std::string> members;
  for (const auto& member : first.members) members.push_back(member.first);
  // A vector comparison, so moving a member fails as surely as renaming one.
  EXPECT_EQ(members, (std::vector<std::string>{"path", "status", "reused", "durationSeconds", "motionEvents",
                                               "keptEvents", "rejectedEvents", "objects", "error", "events"}));
  const json::Value& event = first.Find("events")->elements[0];
  members.clear();
  for (const auto& member : event.members) members.push_back(member.first);
  EXPECT_EQ(members, (std::vector<std::string>{"start", "end", "startPts", "endPts", "status", "classes"}));
  EXPECT_DOUBLE_EQ(event.GetDouble("start"), 1.0);
  EXPECT_EQ(event.GetInt64("startPts"), 12800);
  EXPECT_EQ(first.Find("objects")->GetInt("person"), 1);

  const std::string csv = AnalyseReportCsv({withEvents, failed});
  // File columns repeat on each event row, so summing motionEvents over rows would count the first
  // file twice. A file without events still gets one row, with its six event columns empty. The
  // path holding a comma is quoted, and lines end in CR LF.
  EXPECT_EQ(csv,
            "path,status,reused,durationSeconds,motionEvents,keptEvents,rejectedEvents,objects,error,"
            "eventStart,eventEnd,eventStartPts,eventEndPts,eventStatus,eventClasses\r\n"
            "\"/v/a,1.mp4\",ai_done,false,10.000,2,1,1,person=1,,1.000,2.500,12800,32000,kept,person=1\r\n"
            "\"/v/a,1.mp4\",ai_done,false,10.000,2,1,1,person=1,,5.000,6.500,64000,83200,ai_rejected,person=1\r\n"
            "/v/b.mp4,failed,false,0.000,0,0,0,,No video frames could be decoded.,,,,,,\r\n");
}

}  // namespace
}  // namespace crn
