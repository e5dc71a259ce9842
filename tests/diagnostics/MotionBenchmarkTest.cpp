// The motion benchmark mode: its checks on results, and whole runs on a
// generated 1080p clip, in process and through the Corvanel executable.
#include "diagnostics/MotionBenchmark.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "diagnostics/DiagnosticFrame.h"
#include "motion/Blockdelta64.h"
#include "platform/TextFiles.h"
#include "tests/common/Fixtures.h"
#include "tests/diagnostics/CommandLineScope.h"
#include "tests/diagnostics/ProgramSandbox.h"

namespace {
namespace fs = std::filesystem;

// A still, slightly noisy 1080p scene in which a box moves from 0.5 s to
// 1.5 s: one motion event, and real work for every kernel.
fs::path Clip1080p() {
  // 2 seconds at 25 frames per second give the 50 frames that the tests below expect. The box
  // stands at x = 100 until 0.5 s and then moves 900 pixels per second: 100 + 0.5 * 900 = 550 at
  // 1.0 s, and 1000 from 1.5 s on.
  return crn::test::VideoFixture(
      "benchmark-box-1080p-2s.mp4",
      "-filter_complex \"color=c=0x404040:s=1920x1080:r=25:d=2[bg];color=c=0xC8C8C8:s=160x160:r=25[box];"
      "[bg][box]overlay=x='if(lt(t,0.5),100,if(lt(t,1.5),100+(t-0.5)*900,1000))':y=400:shortest=1,"
      "noise=alls=6:allf=t\" -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p");
}

using crn::test::CommandLineScope;

// One report in three views: the bytes for the byte order mark and line ends, the lines for their
// order, and the values for single keys.
struct Report {
  std::string Bytes;
  std::vector<std::string> Lines;
  std::map<std::string, std::string> Values;  // first occurrence of each key
  bool Has(const std::string& key) const { return Values.count(key) > 0; }
  // An absent key gives a marker instead of an empty text, since an empty value has a meaning of
  // its own: "Error=" says that nothing failed. Looking up a key does not insert it.
  std::string operator[](const std::string& key) const {
    auto it = Values.find(key);
    return it == Values.end() ? "<missing>" : it->second;
  }
};

// Reads a report into its three views. The byte order mark is removed before the split, otherwise
// it would stick to the first line; Bytes keeps it.
Report ReadReport(const fs::path& file) {
  Report r;
  r.Bytes = crn::ReadFileBytes(file);
  std::string text(crn::StripUtf8Bom(r.Bytes));
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    // A last line without a line end is still kept. If the text ends with CR LF, start reaches the
    // size and the loop ends, so no empty line is added and Lines.back() is the last written line.
    if (end == std::string::npos) {
      r.Lines.push_back(text.substr(start));
      break;
    }
    r.Lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  for (const std::string& line : r.Lines) {
    const auto eq = line.find('=');
    // The split is at the first equals sign, so a path that contains another one stays whole.
    // emplace leaves a key that is already there unchanged.
    if (eq != std::string::npos) r.Values.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return r;
}

// Sets the times only; a test that needs frame indexes or scores adds them itself. The result is a
// unique_ptr because the event lists take ownership of their events.
std::unique_ptr<TQZMotionEvent> Event(int64_t start, int64_t end) {
  auto e = std::make_unique<TQZMotionEvent>();
  e->StartTimeMs = start;
  e->EndTimeMs = end;
  return e;
}

// --- checks on results ----------------------------------------------------

TEST(MotionBenchmark, BackendNames) {
  // Names match in any case. An empty or unknown name, such as avx512, selects the automatic
  // choice and raises nothing.
  const std::pair<const char*, TQZMotionBackend> cases[] = {
      {"reference", mbScalarReference}, {"OPTIMIZED", mbScalarOptimized}, {"Sse41", mbSSE41},
      {"sse2", mbNativeSSE2},           {"AVX2", mbNativeAVX2},           {"native", mbAuto},
      {"auto", mbAuto},                 {"", mbAuto},                     {"avx512", mbAuto},
  };
  for (const auto& [text, backend] : cases) EXPECT_EQ(ParseMotionBackend(text), backend) << text;
  EXPECT_EQ(BenchmarkArchitectureName(), "Linux64");
}

TEST(MotionBenchmark, TimelineValidationNamesTheFirstFault) {
  struct Case {
    std::vector<std::pair<int64_t, int64_t>> Samples;  // time, frame index
    std::vector<std::pair<int64_t, int64_t>> Events;   // start, end
    bool Valid;
    const char* Details;
  };
  // The index in a message is that of the later entry of the clashing pair, counted from 0: times
  // 0, 200, 200 give 2. Equal times are refused, but equal frame indexes are allowed. Events may
  // overlap or have no length, as 0-100 and 50-50 do, as long as their starts do not go backwards.
  const Case cases[] = {
      {{{0, 0}, {200, 5}, {400, 10}}, {{0, 100}, {50, 50}}, true,
       "sample/event timeline is ordered without duplicate timestamps"},
      {{}, {}, true, "sample/event timeline is ordered without duplicate timestamps"},
      {{{0, 0}, {200, 5}, {200, 6}}, {}, false, "sample timestamps are not strictly increasing at 2"},
      {{{0, 0}, {300, 5}, {200, 6}}, {}, false, "sample timestamps are not strictly increasing at 2"},
      {{{0, 3}, {100, 2}}, {}, false, "sample frame indexes move backwards at 1"},
      {{{0, 3}, {100, 3}}, {}, true, "sample/event timeline is ordered without duplicate timestamps"},
      {{}, {{0, 10}, {20, 19}}, false, "event has a negative duration at 1"},
      {{}, {{100, 200}, {50, 300}}, false, "events are not ordered at 1"},
  };
  for (const Case& c : cases) {
    TQZMotionAnalysisResult r;
    for (auto [t, f] : c.Samples) r.AddSample({t, f, false, 0, 0});
    for (auto [s, e] : c.Events) r.Events().push_back(Event(s, e));
    std::string details;
    EXPECT_EQ(ValidateResultTimeline(&r, details), c.Valid) << c.Details;
    EXPECT_EQ(details, c.Details);
  }
  std::string details;
  // A null result is answered with false and a text, not with an exception.
  EXPECT_FALSE(ValidateResultTimeline(nullptr, details));
  EXPECT_EQ(details, "nil result");
}

TEST(MotionBenchmark, SameResultsComparesEveryFieldExactly) {
  // Builds a new result on each call, so a change to the candidate cannot reach the reference.
  const auto make = [] {
    auto r = std::make_unique<TQZMotionAnalysisResult>();
    r->AddSample({0, 0, false, 0.0, 0.0});
    r->AddSample({200, 5, true, 12.5, 3.25});
    auto e = Event(200, 900);
    e->StartFrameIndex = 5;
    e->EndFrameIndex = 22;
    e->MotionScore = 12.5;
    e->AreaPercent = 3.25;
    r->Events().push_back(std::move(e));
    return r;
  };
  struct Case {
    const char* What;
    // The lambdas in the table capture nothing, which is why they convert to a plain function
    // pointer.
    void (*Change)(TQZMotionAnalysisResult&);
    const char* Details;
  };
  // There is no tolerance: the next double after 12.5 already counts as a mismatch. The last case
  // changes Width and the peak intensity, which the comparison leaves out, so it still has to
  // succeed.
  const Case cases[] = {
      {"identical", [](TQZMotionAnalysisResult&) {}, ""},
      {"error text", [](TQZMotionAnalysisResult& r) { r.ErrorMessage = "Canceled."; }, "different error messages"},
      {"sample count", [](TQZMotionAnalysisResult& r) { r.AddSample({400, 9, false, 0, 0}); },
       "different sample counts"},
      {"event count", [](TQZMotionAnalysisResult& r) { r.Events().clear(); }, "different event counts"},
      {"sample score by one ulp",
       [](TQZMotionAnalysisResult& r) { r.Samples()[1].MotionScore = std::nextafter(12.5, 13.0); },
       "sample mismatch at 1"},
      {"sample flag", [](TQZMotionAnalysisResult& r) { r.Samples()[0].HasMotion = true; }, "sample mismatch at 0"},
      {"NaN never equals", [](TQZMotionAnalysisResult& r) { r.Samples()[0].AreaPercent = std::nan(""); },
       "sample mismatch at 0"},
      {"event frame index", [](TQZMotionAnalysisResult& r) { r.Events()[0]->EndFrameIndex = 23; },
       "event mismatch at 0"},
      {"event area", [](TQZMotionAnalysisResult& r) { r.Events()[0]->AreaPercent = 3.0; }, "event mismatch at 0"},
      {"fields outside the comparison",
       [](TQZMotionAnalysisResult& r) {
         r.Width = 7;
         r.Events()[0]->PeakIntensityPercent = 99;
       },
       ""},
  };
  for (const Case& c : cases) {
    auto reference = make();
    auto candidate = make();
    c.Change(*candidate);
    // The text starts filled, so the identical case also shows that the function clears it.
    std::string details = "x";
    // An empty expected text stands for equal results, which saves the table a separate flag.
    EXPECT_EQ(SameAnalysisResults(reference.get(), candidate.get(), details), std::string(c.Details).empty())
        << c.What;
    EXPECT_EQ(details, c.Details) << c.What;
  }
  std::string details;
  EXPECT_FALSE(SameAnalysisResults(nullptr, make().get(), details));
  EXPECT_EQ(details, "nil result");
}

TEST(MotionBenchmark, EventOverlapAndIoU) {
  struct Case {
    int64_t S1, E1, S2, E2;
    int64_t Overlap;
    double IoU;
  };
  // The IoU is the overlap divided by the time that both events cover together: 0-1000 and
  // 500-1500 share 500 of 1500 ms, and 1000-2000 fills 1000 of the 4000 ms of 0-4000. Events that
  // only touch share nothing. Two empty events at the same place would give 0 / 0 and count as 1.
  const Case cases[] = {
      {0, 1000, 500, 1500, 500, 500.0 / 1500.0},
      {0, 1000, 0, 1000, 1000, 1.0},
      {0, 1000, 2000, 3000, 0, 0.0},
      {0, 1000, 1000, 2000, 0, 0.0},
      {500, 500, 500, 500, 0, 1.0},  // both empty at the same place
      {500, 500, 600, 600, 0, 0.0},
      {0, 4000, 1000, 2000, 1000, 0.25},
  };
  for (const Case& c : cases) {
    auto a = Event(c.S1, c.E1), b = Event(c.S2, c.E2);
    EXPECT_EQ(EventOverlapMs(*a, *b), c.Overlap);
    EXPECT_DOUBLE_EQ(EventIoU(*a, *b), c.IoU);
    // Swapping the events must not change the result.
    EXPECT_DOUBLE_EQ(EventIoU(*b, *a), c.IoU);
  }
}

TEST(MotionBenchmark, EventComparisonCountsMatchesBothWays) {
  ::setenv("LC_ALL", "C", 1);
  // LC_ALL is set to C above because the report decimals follow the user's locale, and the
  // expected texts hold a dot.
  TQZMotionAnalysisResult baseline, candidate;
  std::vector<std::string> lines;
  // With no events on either side, precision and recall are defined as 1 instead of dividing 0 by
  // 0.
  AppendEventComparison(baseline, candidate, 0.5, lines);
  const std::vector<std::string> empty = {
      "ComparisonIoUThreshold=0.500", "BaselineSamples=0",       "CandidateSamples=0",
      "SampleCountDelta=0",           "BaselineEvents=0",        "CandidateEvents=0",
      "EventCountDelta=0",            "MatchedBaselineEvents=0", "MatchedCandidateEvents=0",
      "EventPrecision=1.000000",      "EventRecall=1.000000"};
  EXPECT_EQ(lines, empty);

  // Baseline: 0-1000, 5000-6000. Candidate: 100-1000 and 200-900 (both match
  // the first; one event may match several), 9000-9500 (matches nothing).
  baseline.Events().push_back(Event(0, 1000));
  baseline.Events().push_back(Event(5000, 6000));
  // 100-1000 covers 900 of the 1000 ms of the first baseline event, an IoU of 0.9; 200-900 covers
  // 700 of them, 0.7. Both are above the threshold of 0.5.
  candidate.Events().push_back(Event(100, 1000));
  candidate.Events().push_back(Event(200, 900));
  candidate.Events().push_back(Event(9000, 9500));
  baseline.AddSample({0, 0, false, 0, 0});
  // The function appends to the list, so the lines of the previous call have to go first.
  lines.clear();
  AppendEventComparison(baseline, candidate, 0.5, lines);
  // Deltas are candidate minus baseline: 0 - 1 = -1 samples and 3 - 2 = 1 event. Precision is the
  // matched share of the candidates, 2 / 3, and recall the matched share of the baseline, 1 / 2.
  const std::vector<std::string> mixed = {
      "ComparisonIoUThreshold=0.500", "BaselineSamples=1",       "CandidateSamples=0",
      "SampleCountDelta=-1",          "BaselineEvents=2",        "CandidateEvents=3",
      "EventCountDelta=1",            "MatchedBaselineEvents=1", "MatchedCandidateEvents=2",
      "EventPrecision=0.666667",      "EventRecall=0.500000"};
  EXPECT_EQ(lines, mixed);

  // Candidate events but none in the baseline: precision 0, recall 0.
  TQZMotionAnalysisResult none;
  lines.clear();
  AppendEventComparison(none, candidate, 0.5, lines);
  // Indexes 9 and 10 are the places of precision and recall in the lists above. Recall is 0 here
  // although the baseline has no events to miss; the value 1 was for two empty sides.
  EXPECT_EQ(lines[9], "EventPrecision=0.000000");
  EXPECT_EQ(lines[10], "EventRecall=0.000000");
  ::unsetenv("LC_ALL");
}

// --- whole runs -------------------------------------------------------------

TEST(MotionBenchmark, VerifiedRunOn1080pClipIsBitExactAgainstTheReference) {
  const fs::path clip = Clip1080p();
  ASSERT_FALSE(clip.empty());
  crn::test::ScratchDir dir;
  // Nothing here creates the reports folder, so the run has to do it.
  const fs::path out = dir / "reports" / "bench.txt";
  // Cleared first, so the check after the run does not see a code set by an earlier test.
  SetExitCode(0);
  {
    CommandLineScope line({"--motion-benchmark=" + clip.string(), "--verify", "--output=" + out.string()});
    ASSERT_TRUE(RunMotionBenchmarkCommandLine());
  }
  EXPECT_EQ(ExitCode(), 0);
  const Report r = ReadReport(out);
  ASSERT_EQ(r.Bytes.rfind("\xEF\xBB\xBFMotion Detector Benchmark\r\n", 0), 0u) << r.Bytes;
  EXPECT_EQ(r.Bytes.substr(r.Bytes.size() - 2), "\r\n");
  // The first eleven lines hold the settings in a fixed order and are compared as a block. Later
  // ones include measured times, so they are looked up by key.
  const std::vector<std::string> head(r.Lines.begin(), r.Lines.begin() + 11);
  EXPECT_EQ(head, (std::vector<std::string>{"Motion Detector Benchmark", "Architecture=Linux64",
                                            "Backend=" + MotionBackendName(mbAuto), "Segments=1",
                                            "DecoderThreadsPerSegment=2", "LearnFrames=0", "Sensitivity=40",
                                            "Grid=16x9", "MinEventDurationMs=500", "EventMergeGapMs=1000",
                                            "MaskChars=0"}));
  EXPECT_EQ(r["Input"], clip.string());
  EXPECT_EQ(r["Resolution"], "1920x1080");
  EXPECT_EQ(r["FrameLimit"], "500");
  // All 2 * 25 = 50 frames are decoded, well below the default limit of 500.
  EXPECT_EQ(r["DecodedFrames"], "50");
  EXPECT_EQ(r["Events"], "1");
  EXPECT_EQ(r["KernelSelfTest"], "True");
  EXPECT_EQ(r["TimelineValidation"], "True");
  EXPECT_EQ(r["TimelineDetails"], "sample/event timeline is ordered without duplicate timestamps");
  EXPECT_EQ(r["CorrectnessVerification"], "True");
  EXPECT_EQ(r["CorrectnessDetails"], "all samples and events are identical");
  EXPECT_TRUE(r.Has("ReferenceWallTimeMs"));
  EXPECT_EQ(r["Error"], "");
  // The comparison lines belong to a run with a baseline file, which this one does not name.
  EXPECT_FALSE(r.Has("ComparisonIoUThreshold"));
  // The profiler table follows an empty line after the last key.
  const auto error = std::find(r.Lines.begin(), r.Lines.end(), "Error=");
  ASSERT_NE(error, r.Lines.end());
  // Each step forward is checked against the end before the iterator is read, since a report that
  // stops early would otherwise be read past its end.
  ASSERT_NE(error + 1, r.Lines.end());
  EXPECT_EQ(*(error + 1), "");
  ASSERT_NE(error + 2, r.Lines.end());
  EXPECT_EQ((error + 2)->rfind("Motion profiler: frames=", 0), 0u) << *(error + 2);
  EXPECT_GE(r.Lines.end() - (error + 2), 9);
}

// The verification must run the scalar reference, not the chosen back-end
// again: kernels that give wrong sums are caught.
TEST(MotionBenchmark, VerificationCatchesAKernelLibraryWithWrongSums) {
  const fs::path clip = Clip1080p();
  ASSERT_FALSE(clip.empty());
  crn::test::ScratchDir dir;
  // The stub has the same file name as the real library but lies in the scratch folder, so the
  // real one is not touched.
  const fs::path stub = dir / kNativeKernelLibraryName;
  const std::string command = "cc -shared -fPIC -O0 -DSTUB_BACKEND=2 -o '" + stub.string() + "' '" +
                              (fs::path(CORVANEL_SOURCE_DIR) / "tests" / "motion" / "Blockdelta64Stub.c").string() +
                              "'";
  ASSERT_EQ(crn::test::RunCommand(command), 0) << command;
  ASSERT_TRUE(TryLoadNativeKernels(stub));
  // The loaded kernels are shared by the whole process. A destructor brings the normal ones back
  // even when a failed ASSERT leaves the test early. As restore is declared after dir, it is
  // destroyed first, before the scratch folder goes.
  struct Restore {
    ~Restore() { LoadNativeKernels(); }
  } restore;
  const fs::path out = dir / "bench.txt";
  {
    // 20 frames at 25 per second cover the first 0.8 s, which still includes the start of the
    // movement at 0.5 s. No back-end is named, so the automatic choice has to take the stub.
    CommandLineScope line({"--motion-benchmark=" + clip.string(), "--verify", "--frames=20", "--output=" + out.string()});
    ASSERT_TRUE(RunMotionBenchmarkCommandLine());
  }
  const Report r = ReadReport(out);
  EXPECT_EQ(r["Backend"], "Native AVX2");
  EXPECT_EQ(r["CorrectnessVerification"], "False");
  EXPECT_NE(r["CorrectnessDetails"], "all samples and events are identical");
  // The self-test notices the stub as well, but it is a separate check; the two lines above are
  // the ones that show the comparison with the reference at work.
  EXPECT_EQ(r["KernelSelfTest"], "False");
}

TEST(MotionBenchmark, OptionsAreLimitedAndOnlyTheirOneArgumentFormIsRead) {
  const fs::path clip = Clip1080p();
  ASSERT_FALSE(clip.empty());
  crn::test::ScratchDir dir;
  const fs::path out = dir / "bench.txt";
  {
    // Values out of range are moved to the nearest limit: 9 segments become 4, sensitivity 500
    // becomes 100, a grid of 0 by -4 becomes 1x1, and the negative counts and times become 0.
    // "abc" does not convert and gives the default 1000. "--frames 5" is split over two arguments
    // and is therefore not read, so the limit stays 500.
    CommandLineScope line({"--motion-benchmark=/elsewhere.mp4", "--input=" + clip.string(), "--output=" + out.string(),
                      "--segments=9", "--sensitivity=500", "--grid-cols=0", "--grid-rows=-4", "--decoder-threads=-1",
                      "--learn-frames=-5", "--min-event-ms=-1", "--merge-gap-ms=abc", "--frames", "5"});
    ASSERT_TRUE(RunMotionBenchmarkCommandLine());
  }
  const Report r = ReadReport(out);
  EXPECT_EQ(r["Input"], clip.string());  // "input" wins over the benchmark option's value
  EXPECT_EQ(r["Segments"], "4");
  EXPECT_EQ(r["Sensitivity"], "100");
  EXPECT_EQ(r["Grid"], "1x1");
  EXPECT_EQ(r["DecoderThreadsPerSegment"], "0");
  EXPECT_EQ(r["LearnFrames"], "0");
  EXPECT_EQ(r["MinEventDurationMs"], "0");
  EXPECT_EQ(r["EventMergeGapMs"], "1000");
  EXPECT_EQ(r["FrameLimit"], "500");
  EXPECT_EQ(r["Resolution"], "1920x1080");
  EXPECT_EQ(r["TimelineValidation"], "True");
  EXPECT_EQ(r["CorrectnessVerification"], "False");
  // False alone does not mean that the results differ; the details tell a check that was not
  // requested from one that failed.
  EXPECT_EQ(r["CorrectnessDetails"], "not requested");
  EXPECT_FALSE(r.Has("ReferenceWallTimeMs"));
  EXPECT_EQ(r["Error"], "");
}

TEST(MotionBenchmark, EveryBackendGivesTheReferenceResult) {
  const fs::path clip = Clip1080p();
  ASSERT_FALSE(clip.empty());
  crn::test::ScratchDir dir;
  for (const char* backend : {"optimized", "sse41", "sse2", "avx2"}) {
    const fs::path out = dir / (std::string(backend) + ".txt");
    // The scope lasts for one turn of the loop, so each back-end gets its own command line and its
    // own report file.
    CommandLineScope line({"--motion-benchmark", "--input=" + clip.string(), "--verify", "--backend=" + std::string(backend),
                      "--analysis-fps=0", "--output=" + out.string()});
    ASSERT_TRUE(RunMotionBenchmarkCommandLine());
    const Report r = ReadReport(out);
    EXPECT_EQ(r["CorrectnessVerification"], "True") << backend << ": " << r["CorrectnessDetails"];
    // The name must be that of the requested back-end. A run that fell back to another one could
    // still match the reference, and only this line would show it.
    EXPECT_EQ(r["Backend"], MotionBackendName(ParseMotionBackend(backend)));
    EXPECT_EQ(r["Events"], "1") << backend;
  }
}

TEST(MotionBenchmark, SavedResultServesAsBaselineAndMaskSource) {
  const fs::path clip = Clip1080p();
  ASSERT_FALSE(clip.empty());
  crn::test::ScratchDir dir;
  // The results folder does not exist yet either; saving the result has to create it.
  const fs::path saved = dir / "results" / "scan.motion.json";
  {
    CommandLineScope line({"--motion-benchmark=" + clip.string(), "--result-json=" + saved.string(),
                      "--output=" + (dir / "first.txt").string()});
    ASSERT_TRUE(RunMotionBenchmarkCommandLine());
  }
  const Report first = ReadReport(dir / "first.txt");
  EXPECT_EQ(first["ResultJson"], saved.string());
  ASSERT_TRUE(fs::exists(saved));
  {
    // The second run scans the same clip with the same settings, so each event meets its own copy
    // from the file, and both precision and recall must be 1.
    CommandLineScope line({"--motion-benchmark=" + clip.string(), "--compare-json=" + saved.string(),
                      "--output=" + (dir / "second.txt").string()});
    ASSERT_TRUE(RunMotionBenchmarkCommandLine());
  }
  const Report second = ReadReport(dir / "second.txt");
  EXPECT_EQ(second["BaselineEvents"], first["Events"]);
  EXPECT_EQ(second["MatchedBaselineEvents"], first["Events"]);
  EXPECT_EQ(second["SampleCountDelta"], "0");
  EXPECT_EQ(second["EventPrecision"], "1.000000");
  EXPECT_EQ(second["EventRecall"], "1.000000");

  // A mask that ignores every cell, taken from another result: no motion.
  TQZMotionAnalysisResult masked;
  std::string mask = "[";
  // One entry for each cell of the default 16x9 grid, with a comma before all but the first: 144
  // digits, 143 commas and 2 brackets make 289 characters, the number expected under MaskChars.
  for (int i = 0; i < 16 * 9; ++i) mask += i ? ",2" : "2";
  mask += "]";
  masked.MaskData = mask;
  // The size of the grid is stored with the mask and equals the one that the run uses by default.
  masked.MaskGridCols = 16;
  masked.MaskGridRows = 9;
  const fs::path maskFile = dir / "mask.motion.json";
  masked.SaveToJson(maskFile);
  {
    CommandLineScope line({"--motion-benchmark=" + clip.string(), "--mask-from-json=" + maskFile.string(),
                      "--output=" + (dir / "masked.txt").string()});
    ASSERT_TRUE(RunMotionBenchmarkCommandLine());
  }
  const Report m = ReadReport(dir / "masked.txt");
  EXPECT_EQ(m["MaskChars"], std::to_string(mask.size()));
  // The same clip gives one event without a mask, so the zero comes from the mask alone. The empty
  // Error shows that the scan itself went through.
  EXPECT_EQ(m["Events"], "0");
  EXPECT_EQ(m["Error"], "");
}

TEST(MotionBenchmark, ResultNameWithoutAFolderIsSavedInTheCurrentFolder) {
  const fs::path clip = Clip1080p();
  ASSERT_FALSE(clip.empty());
  crn::test::ScratchDir dir;
  const fs::path old = fs::current_path();
  // The current folder belongs to the whole process. The run is therefore checked with EXPECT, not
  // ASSERT, so that the test always gets to the line that restores it.
  fs::current_path(dir.Path());
  {
    CommandLineScope line({"--motion-benchmark=" + clip.string(), "--result-json=name.motion.json",
                           "--output=" + (dir / "report.txt").string()});
    EXPECT_TRUE(RunMotionBenchmarkCommandLine());
  }
  fs::current_path(old);
  const Report r = ReadReport(dir / "report.txt");
  EXPECT_EQ(r["ResultJson"], "name.motion.json");
  // A failure while saving would be added at the end of a report that otherwise looks complete, so
  // the whole text is searched.
  EXPECT_FALSE(r.Bytes.find("FAILED") != std::string::npos) << r.Bytes;
  EXPECT_TRUE(fs::is_regular_file(dir / "name.motion.json"));
}

TEST(MotionBenchmark, MissingFilesFailInTheReportOnly) {
  crn::test::ScratchDir dir;
  const fs::path clip = Clip1080p();
  struct Case {
    std::vector<std::string> Args;
    std::string Failure;
  };
  const std::string missing = (dir / "missing.mp4").string();
  const std::string missingJson = (dir / "missing.motion.json").string();
  // These failures come before the scan, so the report holds just a heading and the reason. The
  // bare switch gives an empty input name, and the message then ends after the colon and a space.
  const Case cases[] = {
      {{"--motion-benchmark=" + missing}, "EFileNotFoundException: Benchmark input does not exist: " + missing},
      {{"--motion-benchmark"}, "EFileNotFoundException: Benchmark input does not exist: "},
      {{"--motion-benchmark=" + clip.string(), "--mask-from-json=" + missingJson},
       "EFileNotFoundException: Mask source JSON does not exist: " + missingJson},
  };
  SetExitCode(0);
  for (const Case& c : cases) {
    std::vector<std::string> args = c.Args;
    // All cases write to the same file, so each report must replace the one before it completely
    // for the exact comparison of lines to hold.
    args.push_back("--output=" + (dir / "failed.txt").string());
    CommandLineScope line(args);
    ASSERT_TRUE(RunMotionBenchmarkCommandLine());
    const Report r = ReadReport(dir / "failed.txt");
    EXPECT_EQ(r.Lines, (std::vector<std::string>{"Motion Detector Benchmark FAILED", c.Failure}));
  }
  // A missing baseline is noticed after the scan: the measured lines stay.
  {
    // The empty mask option counts as not given; otherwise the run would stop at the mask before
    // reaching the baseline.
    CommandLineScope line({"--motion-benchmark=" + clip.string(), "--compare-json=" + missingJson, "--mask-from-json=",
                      "--output=" + (dir / "failed.txt").string()});
    ASSERT_TRUE(RunMotionBenchmarkCommandLine());
  }
  const Report r = ReadReport(dir / "failed.txt");
  EXPECT_EQ(r["DecodedFrames"], "50");
  // Guards the index size() - 2 in the next line.
  ASSERT_GE(r.Lines.size(), 2u);
  EXPECT_EQ(r.Lines[r.Lines.size() - 2], "Motion Detector Benchmark FAILED");
  EXPECT_EQ(r.Lines.back(), "EFileNotFoundException: Comparison JSON does not exist: " + missingJson);
  // The same failure text appears twice: as the value of Error and as the last line under the
  // heading.
  EXPECT_EQ(r["Error"], r.Lines.back());
  // None of the failed runs changed the exit code; they are told by the report alone.
  EXPECT_EQ(ExitCode(), 0);
}

TEST(MotionBenchmark, OptionDecimalsUseDotAndReportDecimalsTheUserLocale) {
  // Only whether the locale exists matters here, so the handle is freed again at once. The program
  // picks the locale up through LC_ALL.
  locale_t german = ::newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
  if (!german) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  ::freelocale(german);
  const fs::path clip = Clip1080p();
  crn::test::ScratchDir dir;
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  std::map<std::string, Report> reports;
  // A whole number, a fraction with a dot and one with a comma, all read while the user's locale
  // writes decimals with a comma.
  for (const char* fps : {"2", "2.5", "2,5"}) {
    const fs::path out = dir / (std::string("fps-") + fps + ".txt");
    CommandLineScope line({"--motion-benchmark=" + clip.string(), std::string("--analysis-fps=") + fps,
                      "--output=" + out.string()});
    ASSERT_TRUE(RunMotionBenchmarkCommandLine());
    reports[fps] = ReadReport(out);
  }
  ::unsetenv("LC_ALL");
  // "2,5" does not convert and analyses every frame, as the default 0 does.
  EXPECT_EQ(reports["2,5"]["AnalyzedFrames"], "50");
  // If the dot ended the number, 2.5 would be read as 2 and both runs would analyse equally many
  // frames. If it did not convert at all, all 50 would be analysed, which the next line rules out.
  EXPECT_NE(reports["2.5"]["AnalyzedFrames"], reports["2"]["AnalyzedFrames"]);
  EXPECT_NE(reports["2.5"]["AnalyzedFrames"], "50");
  // This value is written with decimals, so it shows the separator of the report: a comma and no
  // dot.
  const std::string cpu = reports["2.5"]["CPUPercentNormalized"];
  EXPECT_NE(cpu.find(','), std::string::npos) << cpu;
  EXPECT_EQ(cpu.find('.'), std::string::npos) << cpu;
}

// --- the program -----------------------------------------------------------

TEST(CorvanelProgram, BenchmarkModeRunsWithoutDisplayAndEndsWithZero) {
  const fs::path clip = Clip1080p();
  crn::test::ProgramSandbox sandbox;
  // The report goes to a path named on the command line and is read from there, not from the
  // sandbox's report folder.
  const fs::path out = sandbox.Path() / "report.txt";
  const auto run = sandbox.Run({"--motion-benchmark=" + clip.string(), "--verify", "--output=" + out.string()});
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  const Report r = ReadReport(out);
  EXPECT_EQ(r["CorrectnessVerification"], "True");
  EXPECT_EQ(r["KernelSelfTest"], "True");
  // The program found the kernel library beside it.
  EXPECT_TRUE(r["Backend"] == "Native AVX2" || r["Backend"] == "Native SSE2") << r["Backend"];
  // Settings are written at the end of every run.
  EXPECT_TRUE(fs::exists(sandbox.Path() / "home" / ".config" / "Corvanel" / "settings.json"));

  // A failed benchmark still ends with 0.
  const auto missing = sandbox.Run({"--motion-benchmark=/nonexistent.mp4", "--output=" + out.string()});
  // The output file of the first run is used again, so the first line checked below also shows
  // that the old report was replaced.
  EXPECT_EQ(missing.ExitCode, 0) << missing.Stderr;
  EXPECT_EQ(ReadReport(out).Lines.front(), "Motion Detector Benchmark FAILED");
  // ... and says so on standard error, since the exit code does not.
  EXPECT_NE(missing.Stderr.find("EFileNotFoundException: Benchmark input does not exist: /nonexistent.mp4\n"),
            std::string::npos)
      << missing.Stderr;
}

TEST(CorvanelProgram, ReportThatCannotBeWrittenEndsWithOneAndSaysWhy) {
  crn::test::ProgramSandbox sandbox;
  // With a plain file in the place of a folder, the report cannot be written, whatever rights the
  // user has.
  crn::WriteFileAtomic(sandbox.Path() / "plain-file", "x");
  const fs::path out = sandbox.Path() / "plain-file" / "report.txt";
  const auto run = sandbox.Run({"--motion-benchmark=/nonexistent.mp4", "--output=" + out.string()});
  // A failed benchmark ends with 0 because its report tells the reason. Here there is no report to
  // tell it, so the exit code and standard error have to.
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Stderr.find("plain-file"), std::string::npos) << run.Stderr;
  EXPECT_EQ(run.Stderr.rfind("Corvanel: ", 0), 0u) << run.Stderr;
}

TEST(CorvanelProgram, WithoutAModeTheWindowRunsAndNeedsADisplay) {
  crn::test::ProgramSandbox sandbox;
  // The sandbox gives the program no display unless a test asks for a virtual one, so the window
  // cannot open.
  const auto run = sandbox.Run({});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Stderr.find("needs an X11 display"), std::string::npos) << run.Stderr;
  // A switch that selects no mode changes nothing: the window is next.
  const auto other = sandbox.Run({"--ai-preprocess-backend=bitmap"});
  EXPECT_EQ(other.ExitCode, 1);
  // Equal error text shows that both runs took the same way, and that the extra switch was not
  // reported as an error of its own.
  EXPECT_EQ(other.Stderr, run.Stderr);
}

}  // namespace
