// The Options dialog's values without a window: load order and clamps, what
// a save writes, the GPU list and the output-device list.
#include <gtest/gtest.h>

#include "dialogs/CRNOptionsModel.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"

namespace crn {
namespace {

// Tests the option values as plain data, with no window. LoadOptionsValues merges the app
// settings, an optional project and a default model path into one clamped set, and the save
// functions write that set back to the settings, to a project, or for audio alone. The later tests
// cover the GPU and audio device lists, which keep a stored device that is no longer present, and
// turn a list index back into what is stored.
TEST(OptionsModel, ProjectValuesWinOverTheSettingsAndEveryValueIsClamped) {
  TCRNAppSettings settings;
  settings.GridCols = 200;     // above the spin's range
  settings.MotionSensitivity = 70;
  settings.AIGpuWorkers = 9;
  settings.UseDirectML = false;
  settings.AIModelPath = "  ";  // blank: the default model stays
  TCRNProjectSettings project;
  project.MotionSensitivity = 55;
  project.AIMaxFramesPerEvent = 30;
  project.PreviewPreRollMs = 70000;
  // The low value may not exceed the high one, so the 50 below is loaded as 40.
  project.AITrackerHighConfidencePercent = 40;
  project.AITrackerLowConfidencePercent = 50;  // above the new-track value

  const TCRNOptionsValues v = LoadOptionsValues(settings, &project, "/p", "/m/model.onnx");
  EXPECT_EQ(v.ProjectRoot, "/p");
  EXPECT_EQ(v.AIModelPath, "/m/model.onnx");
  EXPECT_EQ(v.MotionSensitivity, 55);
  EXPECT_EQ(v.GridCols, 16);  // the project's, not the settings' clamped 128
  EXPECT_EQ(v.AIMaxFrames, 30);
  // The project's 70000 is cut to the upper limit of 60000.
  EXPECT_EQ(v.PreviewPreRollMs, 60000);
  EXPECT_EQ(v.AITrackerLowConfidencePercent, 40);
  EXPECT_FALSE(v.UseDirectML);
  EXPECT_EQ(v.AIGpuWorkers, 4);

  // A null project is allowed. The settings then supply the values, still clamped, so the 200 grid
  // columns become 128.
  const TCRNOptionsValues withoutProject = LoadOptionsValues(settings, nullptr, "/p", "");
  EXPECT_EQ(withoutProject.GridCols, 128);
  EXPECT_EQ(withoutProject.MotionSensitivity, 70);
  // The roll spins show a fresh project's values.
  EXPECT_EQ(withoutProject.PreviewPreRollMs, 2000);
  EXPECT_EQ(withoutProject.ExportPostRollMs, 2000);
}

TEST(OptionsModel, SaveAllWritesSettingsAndProjectWithTheMaskGridRule) {
  TCRNAppSettings settings;
  TCRNOptionsValues v = LoadOptionsValues(settings, nullptr, "/p", "/m/default.onnx");
  v.ProjectRoot = "  /new/root  ";
  v.GridCols = 20;
  v.AIModelPath = "   ";
  // The save applies the same cap as the load: a low value of 35 over a high one of 30 is stored
  // as 30.
  v.AITrackerHighConfidencePercent = 30;
  v.AITrackerLowConfidencePercent = 35;
  v.PreviewPostRollMs = 1500;
  v.PlaybackVolumePercent = 40;
  v.PlaybackMuted = true;
  v.UseDirectML = false;  // kept for settings shared with systems that have it
  v.AIGpuWorkers = 3;
  v.AnalysisFilesAtOnce = 5;
  // Index 0 with an empty adapter list stands for no particular GPU, so the stored adapter key
  // ends up empty.
  SaveAllOptionsValues(v, 0, {}, "/m/default.onnx", settings);
  EXPECT_EQ(settings.AnalysisFilesAtOnce, 5);
  EXPECT_FALSE(settings.UseDirectML);
  EXPECT_EQ(settings.AIGpuWorkers, 3);
  EXPECT_EQ(settings.AIGpuAdapterKey, "");
  EXPECT_EQ(settings.ProjectsFolder, "/new/root");
  EXPECT_EQ(settings.GridCols, 20);
  EXPECT_EQ(settings.AIModelPath, "/m/default.onnx");
  EXPECT_EQ(settings.AITrackerLowConfidencePercent, 30);
  EXPECT_EQ(settings.PlaybackVolumePercent(), 40);
  EXPECT_TRUE(settings.PlaybackMuted);  // the tick wins over the audible volume

  TCRNProjectSettings bare;
  TCRNProjectSettings masked;
  // Any mask data ties the project to the grid the mask was made on. Both projects get 20 grid
  // columns, but this one keeps its MaskGridCols of 16 while the one without a mask follows to 20.
  masked.MaskData = "[0]";
  for (TCRNProjectSettings* p : {&bare, &masked}) {
    // Switched off first so that the check below proves the save turns it on.
    p->AIEnabled = false;
    SaveProjectOptionsValues(v, settings, "", *p);
    EXPECT_EQ(p->GridCols, 20);
    EXPECT_TRUE(p->AIEnabled);
    EXPECT_EQ(p->PreviewPostRollMs, 1500);
    // The frame limit is held in two project fields, and a save must leave them equal.
    EXPECT_EQ(p->AIMaxFrames, p->AIMaxFramesPerEvent);
  }
  EXPECT_EQ(bare.MaskGridCols, 20);
  EXPECT_EQ(masked.MaskGridCols, 16);
  // No default model: an empty field stays empty.
  EXPECT_EQ(bare.AIModelPath, "");
}

TEST(OptionsModel, AudioLanguageIsTrimmedAndAutomaticInAnyCaseIsEmpty) {
  // Only the whole word counts as automatic, so "Automatically" is kept as typed, including its
  // case.
  const struct {
    const char* typed;
    const char* stored;
  } kCases[] = {{"  AUTOMATIC ", ""}, {"automatic", ""}, {"  eng ", "eng"}, {"", ""}, {"Automatically", "Automatically"}};
  for (const auto& c : kCases) EXPECT_EQ(NormalizeAudioLanguage(c.typed), c.stored) << c.typed;
  // Longer input is cut to 64 characters.
  EXPECT_EQ(NormalizeAudioLanguage(std::string(80, 'x')).size(), 64u);
}

TEST(OptionsModel, AudioOnlySaveKeepsEverythingElse) {
  TCRNAppSettings settings;
  settings.PlaybackMuted = true;
  TCRNOptionsValues v = LoadOptionsValues(settings, nullptr, "/p", "");
  // Changed on purpose: an audio save must ignore it and leave the settings at 16.
  v.GridCols = 99;
  v.PlaybackVolumePercent = 0;
  v.PlaybackAudioDeviceName = "Speakers";
  SaveAudioOptionsValues(v, settings);
  EXPECT_EQ(settings.GridCols, 16);
  EXPECT_EQ(settings.PlaybackVolumePercent(), 0);
  EXPECT_TRUE(settings.PlaybackMuted);
  EXPECT_EQ(settings.PlaybackAudioDeviceName, "Speakers");
}

std::vector<TCRNGpuAdapter> TwoAdapters() {
  return {{0, "pci:10de:1234:00000000:00a1:0", "GPU One"}, {1, "pci:1002:5678:00000000:0001:0", "GPU Two"}};
}

TEST(OptionsModel, GpuListWithoutAdaptersSaysCpuAndKeepsAnAbsentStoredGpu) {
  TCRNGpuChoices none = BuildGpuChoices({}, "", "");
  ASSERT_EQ(none.Items.size(), 1u);
  EXPECT_EQ(none.Items[0], "No compatible GPU - using CPU");
  EXPECT_EQ(none.Selected, 0);

  TCRNGpuChoices absent = BuildGpuChoices({}, "pci:1:2:3:4:0", "");
  // The stored key matches no adapter, so an extra entry is added for it at the end and selected.
  // Without a stored name, a general text takes its place.
  ASSERT_EQ(absent.Items.size(), 2u);
  EXPECT_EQ(absent.Items[1], "Unavailable: Previously selected GPU");
  EXPECT_EQ(absent.Selected, 1);
  std::string key = "pci:1:2:3:4:0", name;
  SaveGpuAdapter(absent, absent.Selected, {}, key, name);
  EXPECT_EQ(key, "pci:1:2:3:4:0");  // survives while the GPU is absent
  EXPECT_EQ(BuildGpuChoices({}, "k", "Old card").Items[1], "Unavailable: Old card");
}

TEST(OptionsModel, GpuListSelectsTheStoredKeyIgnoringCaseAndSavesTheChoice) {
  const auto adapters = TwoAdapters();
  // Only the case of the prefix differs from the second adapter's key. Item 0 is the automatic
  // choice, so the adapter at index 1 is item 2.
  TCRNGpuChoices c = BuildGpuChoices(adapters, "PCI:1002:5678:00000000:0001:0", "");
  ASSERT_EQ(c.Items.size(), 3u);
  EXPECT_EQ(c.Items[0], "Automatic (default GPU)");
  EXPECT_EQ(c.Selected, 2);
  std::string key = "x", name = "y";
  // List indexes are one ahead of the adapters, so item 1 saves adapters[0].
  SaveGpuAdapter(c, 1, adapters, key, name);
  EXPECT_EQ(key, adapters[0].Key);
  EXPECT_EQ(name, "GPU One");
  // The automatic choice clears both the key and the name, so nothing from the earlier save stays
  // behind.
  SaveGpuAdapter(c, 0, adapters, key, name);
  EXPECT_EQ(key, "");
  EXPECT_EQ(name, "");
}

TEST(OptionsModel, DeviceListMergesDuplicatesAndKeepsAnAbsentStoredDevice) {
  TCRNAudioDeviceChoices c = BuildAudioDeviceChoices({"Speakers", "Headset", "Speakers"}, "");
  // The first "Speakers" keeps its place and the repeat is dropped, with the system default always
  // put in front.
  EXPECT_EQ(c.Items, (std::vector<std::string>{"System default", "Speakers", "Headset"}));
  EXPECT_TRUE(c.DuplicatesMerged);
  EXPECT_EQ(c.Selected, 0);
  // The system default is stored as an empty name, not as its display text.
  EXPECT_EQ(AudioDeviceOfChoice(c, 0), "");
  EXPECT_EQ(AudioDeviceOfChoice(c, 2), "Headset");

  TCRNAudioDeviceChoices stored = BuildAudioDeviceChoices({"Speakers"}, "USB DAC");
  EXPECT_FALSE(stored.DuplicatesMerged);
  EXPECT_EQ(stored.Items.back(), "USB DAC");
  // The absent device goes after "System default" and "Speakers", which makes it index 2.
  EXPECT_EQ(stored.Selected, 2);
  EXPECT_EQ(AudioDeviceOfChoice(stored, stored.Selected), "USB DAC");
  // Case matters: "speakers" is another device.
  EXPECT_EQ(BuildAudioDeviceChoices({"Speakers"}, "speakers").Selected, 2);
  EXPECT_EQ(BuildAudioDeviceChoices({"Speakers"}, "Speakers").Selected, 1);
}

TEST(OptionsModel, PresetDescriptions) {
  EXPECT_EQ(MotionFilterPresetItems().size(), 4u);
  EXPECT_EQ(MotionFilterPresetDescription(0), "Keeps small and short movements.");
  EXPECT_EQ(MotionFilterPresetDescription(1), "Recommended general-purpose filtering.");
  EXPECT_EQ(MotionFilterPresetDescription(2), "Suppresses wind, rain and unstable backgrounds.");
  EXPECT_EQ(MotionFilterPresetDescription(3), "Keeps mainly large, sustained movement.");
  // An index outside the list gets the text of preset 1.
  EXPECT_EQ(MotionFilterPresetDescription(-1), "Recommended general-purpose filtering.");
}

}  // namespace
}  // namespace crn
