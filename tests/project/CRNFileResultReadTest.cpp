// The result a project file shows: the recognized result when it belongs to
// the motion result (their motion settings signatures agree), else the
// motion result. The motion result's values before its lists decide; its
// bulk is read only when the recognized result does not belong to it.
#include <gtest/gtest.h>

#include <string>

#include "platform/TextFiles.h"
#include "project/CRNFileResultRead.h"
#include "project/CRNProjectModel.h"
#include "project/storage/ArchivedEntries.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

// A result with ASamples samples and AEvents events, its lists last as the
// program writes them or, with AListsFirst, before its values.
std::string ResultText(const std::string& AHead, int ASamples, int AEvents, bool AListsFirst = false) {
  // Events start 1000 ms apart and last 500 ms; samples are 40 ms apart. AHead is a list of
  // members without braces and must not be empty, or the comma that joins it to the lists would
  // make the JSON invalid.
  std::string lists = R"("events":[)";
  for (int i = 0; i < AEvents; ++i)
    lists += (i ? "," : "") + std::string(R"({"startTimeMs":)") + std::to_string(i * 1000) + R"(,"endTimeMs":)" +
             std::to_string(i * 1000 + 500) + R"(,"status":"kept"})";
  lists += R"(],"samples":[)";
  for (int i = 0; i < ASamples; ++i)
    lists += (i ? "," : "") + std::string(R"({"timeMs":)") + std::to_string(i * 40) + R"(,"frameIndex":)" +
             std::to_string(i) + R"(,"hasMotion":true,"motionScore":50})";
  lists += "]";
  return "{" + (AListsFirst ? lists + "," + AHead : AHead + "," + lists) + "}";
}

TEST(CRNFileResultRead, TheRecognizedResultShowsWhenItBelongsToTheMotionResult) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  const std::string motionHead = R"("formatVersion":3,"motionIntensityThresholdPercent":37,"motionSettingsSignature":"MD-1")";
  // Two events here against five in the recognized result: the number of events tells which of the
  // two was shown.
  const std::string motion = ResultText(motionHead, 300, 2);
  // Six cases, each run with the results in the workspace and again left in the archive. The
  // signature md-1 against MD-1 expects letter case to be ignored. Cutting 3000 characters removes
  // roughly the last 44 samples, so the text is no longer valid JSON and passes only if the
  // reading stops before them.
  struct Case {
    const char* What;
    std::string Motion;
    std::string RecognizedSignature;
    bool RecognizedShows;
    int32_t Threshold;
  } cases[] = {
      {"belongs", motion, "md-1", true, 37},
      {"belongs, the motion result's samples cut short (never read)", motion.substr(0, motion.size() - 3000), "MD-1",
       true, 37},
      {"another motion scan's", motion, "MD-2", false, 37},
      {"no signature", motion, "", false, 37},
      {"the motion result's lists first", ResultText(motionHead, 300, 2, true), "MD-1", true, 37},
      {"the motion result without its threshold",
       ResultText(R"("formatVersion":3,"motionSettingsSignature":"MD-1")", 300, 2), "MD-1", true, 0},
  };
  for (const Case& c : cases) {
    for (const bool archived : {false, true}) {
      SCOPED_TRACE(std::string(c.What) + (archived ? ", both left in the project file" : ", both in the workspace"));
      auto p = TCRNProject::CreateNew("Choice");
      TCRNProjectFile* file = p->AddOrUpdateFile("/videos/clip.mp4");
      file->MotionResultJsonFileName = "Results/clip-md.motion.json";
      file->ResultJsonFileName = "Results/clip-ai.motion.json";
      WriteFileAtomic(p->ProjectRoot() / file->MotionResultJsonFileName, c.Motion);
      // Its threshold is 50 while the motion result has 37 or none, so the expected 37 and 0 show
      // that the threshold comes from the motion result even when the recognized one is shown.
      WriteFileAtomic(p->ProjectRoot() / file->ResultJsonFileName,
                      ResultText(R"("formatVersion":3,"motionIntensityThresholdPercent":50,"motionSettingsSignature":")" +
                                     c.RecognizedSignature + R"(","recognitionComplete":true)",
                                 200, 5));
      if (archived) {
        const fs::path archive = dir / "Choice.crnproj";
        p->SaveAs(archive);
        // The assignment frees the first project and the file it owned, so file must be fetched
        // again from the loaded one.
        p = TCRNProject::LoadFromFile(archive);
        file = p->Files().front().get();
        // Makes sure the case tests what it says: if loading had unpacked the results, the archive
        // would not be read at all.
        ASSERT_TRUE(IsLeftInArchive(p->ProjectRoot() / file->MotionResultJsonFileName));
      }
      // Reading takes two steps: the request is prepared from the project, and ReadFileResult then
      // works from the request alone.
      const TCRNFileResultRequest request = PrepareFileResultRead(*p, *file);
      const TCRNFileResultRead read = ReadFileResult(request);
      ASSERT_NE(read.Result, nullptr);
      EXPECT_EQ(read.Result->Events().size(), c.RecognizedShows ? 5u : 2u);
      EXPECT_EQ(read.MotionThreshold, c.Threshold);
      if (archived) {
        EXPECT_TRUE(IsLeftInArchive(request.MotionPath)) << "a read that only reads made a copy";
        EXPECT_TRUE(IsLeftInArchive(request.ResultPath));
      }
      // The project is released before the archive it was loaded from is removed; the next
      // archived turn saves under the same name.
      p.reset();
      fs::remove(dir / "Choice.crnproj");
    }
  }
}

}  // namespace
}  // namespace crn::test
