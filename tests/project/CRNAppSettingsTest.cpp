/*
 * Checks how settings.json turns into a settings object and back: loading with defaults and
 * clamps, the reasons given for files that cannot be used, saving, and the folder and path helpers
 * that belong with it. Each settings test puts a UserFoldersInScratch in place first, because
 * FileName() and the folder getters resolve into it and the test files are written there. Most
 * tests write the file, call LoadSettings, then check both a field and LoadProblem, which stays
 * empty unless the file as a whole could not be used. The last settings tests go through the
 * global AppSettings, where InitializeAppSettings and FinalizeAppSettings must come as a pair.
 */
#include "project/CRNAppSettings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/Json.h"
#include "platform/TextFiles.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;
using namespace crn;

namespace {

// Loads settings.json holding exactly `text`.
TCRNAppSettings LoadFrom(const test::UserFoldersInScratch& folders, const std::string& text) {
  // `folders` is used only to prove that the file name lies in the scratch folder, but it must
  // outlive the returned object, whose later loads and saves go to that path. The check is an
  // EXPECT because a fatal ASSERT works only in functions that return void.
  TCRNAppSettings s;
  EXPECT_EQ(s.FileName(), folders.ConfigFolder() / "settings.json");
  WriteFileAtomic(s.FileName(), text);
  s.LoadSettings();
  return s;
}

}  // namespace

TEST(AppSettings, DefaultsMatchTheDocumentedTable) {
  test::UserFoldersInScratch folders;
  TCRNAppSettings s;
  s.LoadSettings();  // no file: the defaults stand, silently
  EXPECT_TRUE(s.LoadProblem().empty());
  EXPECT_TRUE(s.PlaybackAudioEnabled);
  EXPECT_FALSE(s.PlaybackMuted);
  EXPECT_EQ(s.PlaybackVolumePercent(), 100);
  // One failure here does not tell which of the five flags is off.
  EXPECT_TRUE(s.AutomaticAnalysis && s.UseMask && s.UseLogScale && s.AutoTuneSensitivity && s.UseDirectML);
  EXPECT_EQ(s.GridCols, 16);
  EXPECT_EQ(s.GridRows, 9);
  EXPECT_EQ(s.LearnFrames, 10);
  EXPECT_EQ(s.MotionSensitivity, 40);
  EXPECT_EQ(s.MotionFilterPreset, mfpBalanced);
  EXPECT_EQ(s.MotionIntensityThresholdPercent, 60);
  EXPECT_EQ(s.AIMaxFrames, 60);
  EXPECT_EQ(s.AITrackFrames, 5);
  EXPECT_EQ(s.AITrackTravelPercent, 15);
  EXPECT_EQ(s.AITrackObjectTravelPercent, 50);
  EXPECT_EQ(s.AITrackerHighConfidencePercent, 40);
  EXPECT_EQ(s.AITrackerLowConfidencePercent, 10);
  EXPECT_EQ(s.AITrackerIoUPercent, 15);
  EXPECT_EQ(s.AITrackerMaxLostMilliseconds, 2000);
  EXPECT_EQ(s.AITrackerMinHits, 3);
  EXPECT_EQ(s.AIModelPath, DefaultAIModelPath().string());
  EXPECT_EQ(s.AIGpuWorkers, 2);
  EXPECT_EQ(s.MainFormLeft, -1);
  EXPECT_EQ(s.MainFormHeight, -1);
  EXPECT_EQ(s.MainFormWindowState, 0);
  EXPECT_TRUE(s.RecentProjectFiles().empty());
}

// One row: the settings.json text and what must hold after loading it.
struct ReadCase {
  // Printed as well when a row fails, since the rows carry no name of their own.
  const char* json;
  // Called with a const object, so `auto&` in the rows becomes a const reference and a check can
  // only read.
  std::function<bool(const TCRNAppSettings&)> check;
};

// Numbers out of range mostly go to the nearest limit: gridRows 999 gives 128. Some fall back to
// the default instead: aiMaxFrames 24, 120 and 500 all give 60, and a lost time of 100 gives 2000.
// A number too big for 32 bits is not clamped either, so gridRows 99999999999 gives 9. Low
// confidence may not exceed high confidence: 20 with 30 is stored as 20 and 20. Fractions and
// exponents do not count as integers, so gridCols 1e1 stays 16.
TEST(AppSettings, ReadRulesTypesAndClamps) {
  test::UserFoldersInScratch folders;
  const std::string blanks = "   ";
  // How strict a key is about types depends on the key. The playback keys want the exact JSON
  // type: "50" for the volume or 1 for the mute leaves the default. The analysis keys also take
  // text, so gridCols "20" gives 20 and automaticAnalysis "FALSE" or "0" gives false, while "yes",
  // "7", an empty text and null leave a flag true. Key names are case-sensitive, and of two equal
  // keys the first one counts. Paths and the language lose the blanks around them.
  const ReadCase cases[] = {
      {R"({"aiMaxFrames":1})", [](auto& s) { return s.AIMaxFrames == 2; }},
      {R"({"aiMaxFrames":23})", [](auto& s) { return s.AIMaxFrames == 23; }},
      {R"({"aiMaxFrames":24})", [](auto& s) { return s.AIMaxFrames == 60; }},
      {R"({"aiMaxFrames":25})", [](auto& s) { return s.AIMaxFrames == 25; }},
      {R"({"aiMaxFrames":120})", [](auto& s) { return s.AIMaxFrames == 60; }},
      {R"({"aiMaxFrames":500})", [](auto& s) { return s.AIMaxFrames == 60; }},
      {R"({"aiMaxFrames":""})", [](auto& s) { return s.AIMaxFrames == 60; }},
      {R"({"aiTrackerHighConfidencePercent":100})", [](auto& s) { return s.AITrackerHighConfidencePercent == 40; }},
      {R"({"aiTrackerHighConfidencePercent":250})", [](auto& s) { return s.AITrackerHighConfidencePercent == 40; }},
      {R"({"aiTrackerHighConfidencePercent":0})", [](auto& s) { return s.AITrackerHighConfidencePercent == 1; }},
      {R"({"aiTrackerHighConfidencePercent":99})", [](auto& s) { return s.AITrackerHighConfidencePercent == 99; }},
      {R"({"aiTrackerHighConfidencePercent":40,"aiTrackerLowConfidencePercent":55})",
       [](auto& s) { return s.AITrackerLowConfidencePercent == 40; }},
      {R"({"aiTrackerLowConfidencePercent":-5})", [](auto& s) { return s.AITrackerLowConfidencePercent == 0; }},
      {R"({"aiTrackerHighConfidencePercent":20,"aiTrackerLowConfidencePercent":30})",
       [](auto& s) { return s.AITrackerLowConfidencePercent == 20; }},
      {R"({"useMask":false})", [](auto& s) { return s.UseMask; }},
      {R"({"playbackVolumePercent":"50"})", [](auto& s) { return s.PlaybackVolumePercent() == 100; }},
      {R"({"playbackVolumePercent":150})", [](auto& s) { return s.PlaybackVolumePercent() == 100; }},
      {R"({"playbackVolumePercent":-3})", [](auto& s) { return s.PlaybackVolumePercent() == 0; }},
      {R"({"playbackVolumePercent":12.5})", [](auto& s) { return s.PlaybackVolumePercent() == 100; }},
      {R"({"playbackMuted":1})", [](auto& s) { return !s.PlaybackMuted; }},
      {R"({"playbackMuted":"true"})", [](auto& s) { return !s.PlaybackMuted; }},
      {R"({"playbackMuted":true,"playbackVolumePercent":30})",
       [](auto& s) { return s.PlaybackMuted && s.PlaybackVolumePercent() == 30; }},
      {R"({"playbackAudioEnabled":0})", [](auto& s) { return s.PlaybackAudioEnabled; }},
      {R"({"playbackAudioEnabled":false})", [](auto& s) { return !s.PlaybackAudioEnabled; }},
      {R"({"automaticAnalysis":"FALSE"})", [](auto& s) { return !s.AutomaticAnalysis; }},
      {R"({"automaticAnalysis":"0"})", [](auto& s) { return !s.AutomaticAnalysis; }},
      {R"({"automaticAnalysis":"7"})", [](auto& s) { return s.AutomaticAnalysis; }},
      {R"({"automaticAnalysis":"yes"})", [](auto& s) { return s.AutomaticAnalysis; }},
      {R"({"useLogScale":0})", [](auto& s) { return !s.UseLogScale; }},
      {R"({"useLogScale":""})", [](auto& s) { return s.UseLogScale; }},
      {R"({"useDirectML":null})", [](auto& s) { return s.UseDirectML; }},
      {R"({"gridCols":0})", [](auto& s) { return s.GridCols == 1; }},
      {R"({"gridCols":12.5})", [](auto& s) { return s.GridCols == 16; }},
      {R"({"gridCols":1e1})", [](auto& s) { return s.GridCols == 16; }},
      {R"({"gridCols":"20"})", [](auto& s) { return s.GridCols == 20; }},
      {R"({"gridRows":999})", [](auto& s) { return s.GridRows == 128; }},
      {R"({"gridRows":99999999999})", [](auto& s) { return s.GridRows == 9; }},
      {R"({"learnFrames":-1})", [](auto& s) { return s.LearnFrames == 0; }},
      {R"({"motionSensitivity":0})", [](auto& s) { return s.MotionSensitivity == 1; }},
      {R"({"motionFilterPreset":"OUTDOOR"})", [](auto& s) { return s.MotionFilterPreset == mfpOutdoor; }},
      {R"({"motionFilterPreset":"windy"})", [](auto& s) { return s.MotionFilterPreset == mfpBalanced; }},
      {R"({"aiTrackerKind":"sort"})", [](auto& s) { return s.AITrackerKind == TByteTrackerKind::btkByteTrackKalman; }},
      {R"({"aiTrackerMaxLostMilliseconds":100})", [](auto& s) { return s.AITrackerMaxLostMilliseconds == 2000; }},
      {R"({"aiTrackerMaxLostMilliseconds":90000})", [](auto& s) { return s.AITrackerMaxLostMilliseconds == 60000; }},
      {R"({"aiGpuWorkers":9})", [](auto& s) { return s.AIGpuWorkers == 4; }},
      // Absent in settings written before the choice existed: automatic.
      {R"({})", [](auto& s) { return s.AnalysisFilesAtOnce == 0; }},
      {R"({"analysisFilesAtOnce":3})", [](auto& s) { return s.AnalysisFilesAtOnce == 3; }},
      {R"({"analysisFilesAtOnce":-4})", [](auto& s) { return s.AnalysisFilesAtOnce == 0; }},
      {R"({"analysisFilesAtOnce":500})", [](auto& s) { return s.AnalysisFilesAtOnce == 64; }},
      {R"({"mainFormLeft":-2000})", [](auto& s) { return s.MainFormLeft == -2000; }},
      {R"({"mainFormWindowState":5})", [](auto& s) { return s.MainFormWindowState == 2; }},
      {R"({"aiModelPath":"   "})", [](auto& s) { return s.AIModelPath == DefaultAIModelPath().string(); }},
      {R"({"aiModelPath":"/models/x.onnx"})", [](auto& s) { return s.AIModelPath == "/models/x.onnx"; }},
      {R"({"projectsFolder":"  /srv/projects \t"})", [](auto& s) { return s.ProjectsFolder == "/srv/projects"; }},
      {R"({"lastVideoFileName":42})", [](auto& s) { return s.LastVideoFileName == "42"; }},
      {R"({"playbackAudioDeviceName":7})", [](auto& s) { return s.PlaybackAudioDeviceName.empty(); }},
      {R"({"playbackPreferredAudioLanguage":"  de  "})", [](auto& s) { return s.PlaybackPreferredAudioLanguage == "de"; }},
      {R"({"gridCols":5,"gridCols":7})", [](auto& s) { return s.GridCols == 5; }},
      {R"({"GridCols":5})", [](auto& s) { return s.GridCols == 16; }},
      {R"({"recentProjectFiles":["/a.crnproj",5,"","/a.crnproj",{}]})",
       [](auto& s) {
         // Loading turns the number 5 into text and drops the empty entry and the object, but
         // keeps the repeated name. Only AddRecentProjectFile moves a name instead of repeating
         // it.
         return s.RecentProjectFiles() == std::vector<std::string>{"/a.crnproj", "5", "/a.crnproj"};
       }},
      {R"({"recentProjectFiles":"/a.crnproj"})", [](auto& s) { return s.RecentProjectFiles().empty(); }},
  };
  // The rows share one settings.json, rewritten for each, but every row gets a new object, so no
  // value carries over from the row before.
  for (const ReadCase& c : cases) {
    TCRNAppSettings s = LoadFrom(folders, c.json);
    // A bad value inside a valid object is corrected silently; it is not a load problem.
    EXPECT_TRUE(s.LoadProblem().empty()) << c.json;
    EXPECT_TRUE(c.check(s)) << c.json;
  }
}

TEST(AppSettings, LongTextsAreCutByCharacters) {
  test::UserFoldersInScratch folders;
  std::string longName;
  for (int i = 0; i < 600; ++i) longName += "\xC3\xA9";  // é, two bytes each
  // 73 characters: two blanks, 70 letters, one blank.
  std::string language = "  " + std::string(70, 'x') + " ";
  json::Writer w;
  w.StartObject();
  w.Member("playbackAudioDeviceName", longName);
  w.Member("playbackPreferredAudioLanguage", language);
  w.EndObject();
  TCRNAppSettings s = LoadFrom(folders, w.Text());
  // The 600 characters take 1200 bytes; 1024 bytes are exactly 512 of them, so the cut does not
  // split an é.
  EXPECT_EQ(s.PlaybackAudioDeviceName, longName.substr(0, 1024));
  // Blanks go before the cut. Cutting the 73 characters to 64 first would leave only 62 letters
  // after trimming.
  EXPECT_EQ(s.PlaybackPreferredAudioLanguage, std::string(64, 'x'));
}

TEST(AppSettings, BadFilesLoadTheDefaultsAndSayWhy) {
  test::UserFoldersInScratch folders;
  // Nested 300,000 levels deep (600 KB): refused, where it used to crash
  // every start of the program.
  const std::string deep = "{\"a\":" + std::string(300000, '[') + std::string(300000, ']') + "}";
  // The items of a braced list need one common type, here const char*, which is why `deep` goes in
  // through c_str(). `deep` holds 600,006 bytes, below the 1 MiB limit, so it is the nesting that
  // gets it refused and not the size. One byte order mark before an object is fine, as the saved
  // file has it; a mark alone or two in a row are not.
  for (const std::string text : {"", "{", "[1,2]", "\"text\"", "{} trailing", "{\"gridCols\":3,}", "\xEF\xBB\xBF",
                                 "\xEF\xBB\xBF\xEF\xBB\xBF{\"gridCols\":3}", deep.c_str()}) {
    // Starts from a loaded 3, so that the 16 below proves a failed load puts the defaults back
    // instead of keeping the old values.
    TCRNAppSettings s = LoadFrom(folders, std::string("{\"gridCols\":3}"));
    ASSERT_EQ(s.GridCols, 3);
    WriteFileAtomic(s.FileName(), text);
    s.LoadSettings();
    // Only the first 40 characters are printed, or a failure would print the whole nested text.
    EXPECT_EQ(s.GridCols, 16) << text.substr(0, 40);
    EXPECT_FALSE(s.LoadProblem().empty()) << text.substr(0, 40);
  }
  // A stray byte that is not UTF-8 costs only itself.
  {
    TCRNAppSettings s = LoadFrom(folders, std::string("{\"gridCols\":5,\"a\":\"\xFF\xFE\"}"));
    EXPECT_EQ(s.GridCols, 5);
    EXPECT_TRUE(s.LoadProblem().empty()) << s.LoadProblem();
  }
  // A folder where the file should be cannot be read at all.
  TCRNAppSettings s;
  // The loop left a regular file at this path, and create_directories cannot make a folder in its
  // place.
  fs::remove(s.FileName());
  fs::create_directories(s.FileName());
  s.LoadSettings();
  EXPECT_EQ(s.GridCols, 16);
  EXPECT_FALSE(s.LoadProblem().empty());
}

// A settings file far larger than any the program writes (3 GiB here, a
// hole that costs no disk) is not read at all: the defaults are used, and
// the problem names the file and its size. One at the limit is read.
TEST(AppSettings, OversizedFileIsNotReadAndLoadsTheDefaults) {
  test::UserFoldersInScratch folders;
  TCRNAppSettings s = LoadFrom(folders, "{\"gridCols\":3}");
  // Growing the file fills it with zero bytes up to exactly the limit, which is still allowed. It
  // is therefore read and fails as JSON.
  fs::resize_file(s.FileName(), kMaxSettingsFileBytes);
  s.LoadSettings();
  EXPECT_EQ(s.GridCols, 16) << "zeros after the object are no JSON";
  // The exact text tells this failure from the refusal by size further down.
  EXPECT_EQ(s.LoadProblem(), "'" + s.FileName().string() + "' is not a JSON object");

  // The object is 14 bytes long, so the blanks bring the file to exactly the limit. Blanks after
  // an object are valid JSON, unlike the zeros above.
  s = LoadFrom(folders, "{\"gridCols\":3}" + std::string(kMaxSettingsFileBytes - 14, ' '));
  EXPECT_EQ(s.GridCols, 3);
  // 3 << 30 is 3,221,225,472, too big for a 32-bit int, so the shift is done in 64 bits.
  fs::resize_file(s.FileName(), uint64_t{3} << 30);
  s.LoadSettings();
  EXPECT_EQ(s.GridCols, 16);
  // rfind from position 0 compares only the start of the message, so its ending is left open.
  EXPECT_EQ(s.LoadProblem().rfind("Cannot read '" + s.FileName().string() +
                                      "': it holds 3.0 GiB, more than the 1.0 MiB such a file can hold",
                                  0),
            0u)
      << s.LoadProblem();
}

TEST(AppSettings, UnreadableFileLoadsTheDefaults) {
  // Root may read a file without any permission bits, so the load would succeed and the checks
  // below would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  test::UserFoldersInScratch folders;
  TCRNAppSettings s = LoadFrom(folders, "{\"gridCols\":3}");
  fs::permissions(s.FileName(), fs::perms::none);
  s.LoadSettings();
  EXPECT_EQ(s.GridCols, 16);
  EXPECT_NE(s.LoadProblem().find("settings.json"), std::string::npos) << s.LoadProblem();
}

TEST(AppSettings, SaveWritesBomAsciiAndEveryKeyInOrder) {
  test::UserFoldersInScratch folders;
  TCRNAppSettings s;
  s.LastVideoFileName = "\xC3\xA9";  // é
  s.PlaybackAudioDeviceName = "tab\there \"q\" \\ /\x7F \xF0\x9F\x98\x80";
  s.MotionFilterPreset = mfpLargeObjectsOnly;
  s.MainFormLeft = -7;
  // Each added name goes to the front, so the file lists a before b.
  s.AddRecentProjectFile("/p/b.crnproj", 10);
  s.AddRecentProjectFile("/p/a.crnproj", 10);
  s.SaveSettings();

  const std::string bytes = ReadFileBytes(s.FileName());
  ASSERT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass the
  // test. 0x7F is 127 and may appear unescaped.
  for (size_t i = 3; i < bytes.size(); ++i) ASSERT_LT(static_cast<unsigned char>(bytes[i]), 128) << "byte " << i;
  EXPECT_NE(bytes.find(R"("lastVideoFileName":"\u00E9")"), std::string::npos);
  // A raw string does not interpret \x7F, so that byte stands in an ordinary literal between two
  // raw ones. The last character is U+1F600: less 0x10000 that is 0xF600, whose upper ten bits
  // 0x3D give D83D and lower ten bits 0x200 give DE00.
  EXPECT_NE(bytes.find(R"("playbackAudioDeviceName":"tab\there \"q\" \\ /)" "\x7F" R"( \uD83D\uDE00")"),
            std::string::npos)
      << bytes;
  EXPECT_NE(bytes.find(R"("motionFilterPreset":"large_objects_only")"), std::string::npos);
  EXPECT_NE(bytes.find(R"("aiTrackerKind":"bytetrack-kalman")"), std::string::npos);
  EXPECT_NE(bytes.find(R"("mainFormLeft":-7)"), std::string::npos);
  // The closing brace in the pattern shows that this list is the last member.
  EXPECT_NE(bytes.find(R"("recentProjectFiles":["/p/a.crnproj","/p/b.crnproj"]})"), std::string::npos);

  auto doc = json::Parse(bytes);
  ASSERT_TRUE(doc && doc->IsObject());
  std::vector<std::string> keys;
  for (const auto& m : doc->members) keys.push_back(m.first);
  // The order counts as well as the names, so a new saved setting has to be entered here at the
  // place where it is written.
  const std::vector<std::string> expected = {
      "automaticAnalysis", "playbackAudioEnabled", "playbackVolumePercent", "playbackMuted",
      "playbackAudioDeviceName", "playbackPreferredAudioLanguage", "lastVideoFileName", "projectsFolder", "useMask",
      "useLogScale", "autoTuneSensitivity", "gridCols", "gridRows", "learnFrames", "motionSensitivity",
      "motionFilterPreset", "motionIntensityThresholdPercent", "aiMaxFrames", "aiTrackFrames", "aiTrackTravelPercent",
      "aiTrackObjectTravelPercent", "aiTrackerKind", "aiTrackerHighConfidencePercent", "aiTrackerLowConfidencePercent",
      "aiTrackerIoUPercent", "aiTrackerMaxLostMilliseconds", "aiTrackerMinHits", "aiModelPath", "useDirectML",
      "aiGpuAdapterKey", "aiGpuAdapterName", "aiGpuWorkers", "analysisFilesAtOnce", "mainFormLeft", "mainFormTop",
      "mainFormWidth",
      "mainFormHeight", "mainFormWindowState", "recentProjectFiles"};
  EXPECT_EQ(keys, expected);

  // Everything read back as written, and nothing but the file is left behind.
  TCRNAppSettings back;
  back.LoadSettings();
  // Comparing the whole text covers every saved key without naming the fields one by one.
  EXPECT_EQ(back.ToJsonText(), s.ToJsonText());
  EXPECT_EQ(std::distance(fs::directory_iterator(folders.ConfigFolder()), fs::directory_iterator()), 1);
}

TEST(AppSettings, UnknownKeysDisappearAndUseMaskIsSavedTrue) {
  test::UserFoldersInScratch folders;
  // gridRows is there to show that a known key survives the same round trip that loses the unknown
  // one.
  TCRNAppSettings s = LoadFrom(folders, R"({"useMask":false,"someday":1,"gridRows":4})");
  s.SaveSettings();
  std::string text = ReadTextFile(s.FileName());
  EXPECT_EQ(text.find("someday"), std::string::npos);
  EXPECT_NE(text.find(R"("useMask":true)"), std::string::npos);
  EXPECT_NE(text.find(R"("gridRows":4)"), std::string::npos);
}

TEST(AppSettings, SaveFailureThrowsAndKeepsTheOldFile) {
  test::UserFoldersInScratch folders;
  TCRNAppSettings s = LoadFrom(folders, "{\"gridCols\":3}");
  // Make the replacement impossible: settings.json becomes a non-empty folder.
  fs::remove(s.FileName());
  // Creates both levels at once. A file cannot be renamed over a folder, so the last step of the
  // atomic write has to fail.
  fs::create_directories(s.FileName() / "x");
  // Exceptions derived from std::system_error, such as fs::filesystem_error, pass too.
  EXPECT_THROW(s.SaveSettings(), std::system_error);
  EXPECT_TRUE(fs::is_directory(s.FileName() / "x"));
}

TEST(AppSettings, VolumeSetterClampsAndUnmutes) {
  test::UserFoldersInScratch folders;
  TCRNAppSettings s;
  s.PlaybackMuted = true;
  // A volume of 0 leaves the mute on; it is gone after the 250, which is stored as 100. Loading
  // differs: a file with the mute on and a volume of 30 keeps both.
  s.SetPlaybackVolumePercent(0);
  EXPECT_TRUE(s.PlaybackMuted);
  s.SetPlaybackVolumePercent(-5);
  EXPECT_EQ(s.PlaybackVolumePercent(), 0);
  s.SetPlaybackVolumePercent(250);
  EXPECT_EQ(s.PlaybackVolumePercent(), 100);
  EXPECT_FALSE(s.PlaybackMuted);
}

TEST(AppSettings, RecentProjectFiles) {
  test::UserFoldersInScratch folders;
  TCRNAppSettings s;
  // Added from last to first, so that /p/a.crnproj ends up on top.
  for (const char* name : {"/p/e.crnproj", "/p/d.crnproj", "/p/Garden.crnproj", "/p/b.crnproj", "/p/a.crnproj"})
    s.AddRecentProjectFile(name, 10);
  s.AddRecentProjectFile("", 10);
  // The empty name was ignored, or there would be six.
  ASSERT_EQ(s.RecentProjectFiles().size(), 5u);
  // The same name moves to the top.
  s.AddRecentProjectFile("/p/Garden.crnproj", 10);
  EXPECT_EQ(s.RecentProjectFiles(),
            (std::vector<std::string>{"/p/Garden.crnproj", "/p/a.crnproj", "/p/b.crnproj", "/p/d.crnproj",
                                      "/p/e.crnproj"}));
  // Names are case-sensitive here: another letter case is another file.
  s.AddRecentProjectFile("/p/garden.crnproj", 10);
  EXPECT_EQ(s.RecentProjectFiles().size(), 6u);
  // The limit is applied after the new name is put in front: seven names are cut to the first
  // three.
  s.AddRecentProjectFile("/p/z.crnproj", 3);
  EXPECT_EQ(s.RecentProjectFiles(),
            (std::vector<std::string>{"/p/z.crnproj", "/p/garden.crnproj", "/p/Garden.crnproj"}));
  // Even a limit of 0 keeps the name just added.
  s.AddRecentProjectFile("/p/y.crnproj", 0);
  EXPECT_EQ(s.RecentProjectFiles(), (std::vector<std::string>{"/p/y.crnproj"}));
}

TEST(AppSettings, FoldersAreCreatedAndProjectsFolderFollowsTheSettings) {
  test::UserFoldersInScratch folders;
  EXPECT_EQ(GetUserDataFolder(), folders.DataFolder());
  EXPECT_EQ(GetResultsFolder(), folders.DataFolder() / "Results");
  EXPECT_EQ(GetMasksFolder(), folders.DataFolder() / "Masks");
  // Asked before InitializeAppSettings, so the folder comes from the default and not from a
  // setting.
  EXPECT_EQ(GetProjectsFolder(), folders.DataFolder() / "Projects");
  // Nothing in the test made these folders; asking for their paths did.
  for (const char* sub : {"Results", "Masks", "Projects"}) EXPECT_TRUE(fs::is_directory(folders.DataFolder() / sub));

  InitializeAppSettings();
  ASSERT_NE(AppSettings, nullptr);
  // A name of blanks only counts as not set.
  AppSettings->ProjectsFolder = "  ";
  EXPECT_EQ(GetProjectsFolder(), folders.DataFolder() / "Projects");
  AppSettings->ProjectsFolder = (folders.Root() / "mine").string();
  EXPECT_EQ(GetProjectsFolder(), folders.Root() / "mine");
  EXPECT_TRUE(fs::is_directory(folders.Root() / "mine"));
  FinalizeAppSettings();  // saves a last time
  EXPECT_EQ(AppSettings, nullptr);
  // The test never calls SaveSettings, so the name can only have come from the save in
  // FinalizeAppSettings.
  EXPECT_NE(ReadTextFile(folders.ConfigFolder() / "settings.json").find("mine"), std::string::npos);
  // The file still names the other folder, but the getter looks at the live object and not at the
  // file, so without one the default is back.
  EXPECT_EQ(GetProjectsFolder(), folders.DataFolder() / "Projects");
}

TEST(AppSettings, StartUpSurvivesABrokenFile) {
  test::UserFoldersInScratch folders;
  WriteFileAtomic(folders.ConfigFolder() / "settings.json", "{broken");
  InitializeAppSettings();
  // Fatal, because the next lines use the pointer.
  ASSERT_NE(AppSettings, nullptr);
  EXPECT_EQ(AppSettings->GridCols, 16);
  EXPECT_FALSE(AppSettings->LoadProblem().empty());
  FinalizeAppSettings();
  // The clean-up save replaced the broken file with a valid one.
  auto doc = json::Parse(ReadFileBytes(folders.ConfigFolder() / "settings.json"));
  // Checks only that the file is a JSON object again; the values in it are the defaults that the
  // failed load left.
  EXPECT_TRUE(doc && doc->IsObject());
}

// An empty side gives the other one unchanged, and an absolute second part replaces the first. The
// path operator / differs for an empty second part: it would turn "/a" into "/a/".
TEST(PathJoin, Rule) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  };
  // Compared as text, so a doubled or trailing slash would show. Each item names Case because a
  // range-for cannot deduce a type from bare braces.
  for (const Case& c : {Case{"", "x", "x"}, Case{"/a", "", "/a"}, Case{"/a", "/b/c", "/b/c"}, Case{"/a/", "b", "/a/b"},
                        Case{"/a", "b/c.json", "/a/b/c.json"}, Case{"a", "b", "a/b"}})
    EXPECT_EQ(JoinPath(c.a, c.b).string(), c.joined) << c.a << " + " << c.b;
}
