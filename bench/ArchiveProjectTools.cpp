// The command-line side of bench/window/archive_window_xvfb.sh, which times
// the real window on a project of an archive's size.
//
//   bench_ArchiveProjectTools make SEED.crnproj MEDIA COUNT OUT.crnproj
//       OUT.crnproj with COUNT videos, each a hard link (or a copy) of the
//       seed's first video under a name of its own in MEDIA, each with the
//       seed's entry and result as the analysis command made them, moved
//       to its own id and name. The seed is the command's own project of
//       one analysed clip; the rest is what the command would have written
//       for each copy, made through the project model without analysing
//       them all again.
//
//   bench_ArchiveProjectTools save PROJECT.crnproj ROUNDS
//       What a save costs while an analysis runs: each round, one video of
//       the project gets a new result (as a file that ends does) and the
//       project is saved into its file. Reports each save's wall time and
//       the memory it added at its peak, min / median / max over the rounds.
//       The project is changed: give it a copy.
//
//   bench_ArchiveProjectTools open PROJECT.crnproj ROUNDS
//       What the window's open costs below the window: each round reads the
//       project (TCRNProject::LoadFromFile, the same call the window, the
//       command and the merge make) and, in the same round, runs one plain
//       RapidJSON pass over the index it holds. Reports both and their
//       ratio, min / median / max over the rounds, and VmRSS after an open.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "bench/JsonValueCount.h"
#include "bench/PeakMemory.h"
#include "platform/JsonFileInput.h"
#include "platform/TextCase.h"
#include "project/CRNProjectModel.h"
#include "project/storage/ProjectStorage.h"

namespace fs = std::filesystem;

namespace {

std::string ReadWhole(const fs::path& AFile) {
  std::string text;
  crn::ReadWorkspaceFile(AFile, uint64_t{1} << 30, [&](crn::json::ByteSource& ABytes) {
    char block[65536];
    while (const size_t n = ABytes.Read(block, sizeof block)) text.append(block, n);
  });
  return text;
}

void ReplaceAll(std::string& AText, const std::string& AFrom, const std::string& ATo) {
  if (AFrom.empty()) return;
  for (size_t at = AText.find(AFrom); at != std::string::npos; at = AText.find(AFrom, at + ATo.size()))
    AText.replace(at, AFrom.size(), ATo);
}

void WriteText(const fs::path& AFile, const std::string& AText) {
  fs::create_directories(AFile.parent_path());
  std::ofstream out(AFile, std::ios::binary | std::ios::trunc);
  out.write(AText.data(), static_cast<std::streamsize>(AText.size()));
  if (!out) throw std::runtime_error("cannot write " + AFile.string());
}

int Make(const fs::path& ASeed, const fs::path& AMedia, int ACount, const fs::path& AOut) {
  std::unique_ptr<TCRNProject> seed = TCRNProject::LoadFromFile(ASeed);
  if (seed->Files().empty()) throw std::runtime_error("the seed project has no video");
  const TCRNProjectFile& model = *seed->Files().front();
  if (model.ResultJsonFileName.empty()) throw std::runtime_error("the seed's video has no result");
  const std::string resultText = ReadWhole(seed->ResolveProjectFileName(model.ResultJsonFileName));
  const std::string motionText =
      model.MotionResultJsonFileName.empty() || model.MotionResultJsonFileName == model.ResultJsonFileName
          ? std::string()
          : ReadWhole(seed->ResolveProjectFileName(model.MotionResultJsonFileName));

  std::unique_ptr<TCRNProject> project = TCRNProject::CreateNew(AOut.stem().string());
  project->Settings() = seed->Settings();
  fs::create_directories(AMedia);
  const fs::path clip = model.SourceFileName;
  std::unordered_set<std::string> ids;
  int made = 0;
  for (int i = 0; made < ACount; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "cam-%06d%s", i, clip.extension().c_str());
    const fs::path source = fs::absolute(AMedia / name);
    std::error_code ec;
    if (!fs::exists(source)) {
      fs::create_hard_link(clip, source, ec);
      if (ec) fs::copy_file(clip, source);
    }
    TCRNProjectFile* file = project->AddFileCopy(model);
    file->AssignSourceFile(source.string());
    // Two names whose ids collide would be one video to the project.
    std::string key = file->FileId;
    for (char& c : key) c = crn::AsciiLower(c);
    if (!ids.insert(key).second) {
      project->RemoveFile(file);
      continue;
    }
    file->ThumbnailFileName.clear();
    // The command's result of the seed, as it would read for this copy.
    const auto moved = [&](std::string AText) {
      ReplaceAll(AText, model.FileId, file->FileId);
      ReplaceAll(AText, model.SourceFileName, file->SourceFileName);
      return AText;
    };
    file->ResultJsonFileName = moved(model.ResultJsonFileName);
    file->MotionResultJsonFileName = moved(model.MotionResultJsonFileName);
    file->MaskFileName = moved(model.MaskFileName);
    WriteText(project->ProjectRoot() / file->ResultJsonFileName, moved(resultText));
    if (!motionText.empty()) WriteText(project->ProjectRoot() / file->MotionResultJsonFileName, moved(motionText));
    ++made;
    if (made % 1000 == 0) std::fprintf(stderr, "%d videos\n", made);
  }
  project->SaveAs(AOut);
  std::printf("%s: %zu videos, %.1f MB\n", AOut.c_str(), project->Files().size(),
              static_cast<double>(fs::file_size(AOut)) / 1e6);
  return 0;
}

std::string MinMedianMax(std::vector<double> AValues) {
  std::sort(AValues.begin(), AValues.end());
  const size_t n = AValues.size();
  const double median = n % 2 ? AValues[n / 2] : (AValues[n / 2 - 1] + AValues[n / 2]) / 2;
  char text[96];
  std::snprintf(text, sizeof text, "%.1f / %.1f / %.1f", AValues.front(), median, AValues.back());
  return text;
}

int Save(const fs::path& AProject, int ARounds) {
  std::unique_ptr<TCRNProject> project = TCRNProject::LoadFromFile(AProject);
  const size_t count = project->Files().size();
  if (count == 0 || ARounds < 1) throw std::runtime_error("the project has no video, or no rounds were asked for");
  std::vector<double> ms, addedMb;
  for (int round = 0; round < ARounds; ++round) {
    TCRNProjectFile& file = *project->Files()[(static_cast<size_t>(round) * 7919) % count];
    const std::string text = ReadWhole(project->ResolveProjectFileName(file.ResultJsonFileName));
    char name[96];
    std::snprintf(name, sizeof name, "Results/%s-md-bench%08d.motion.json", file.FileId.c_str(), round);
    WriteText(project->ProjectRoot() / name, text);
    file.ResultJsonFileName = file.MotionResultJsonFileName = name;
    crn::bench::ResetPeak();
    const int64_t before = crn::bench::StatusKb("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    project->Save();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    addedMb.push_back(static_cast<double>(crn::bench::StatusKb("VmHWM") - before) / 1024.0);
  }
  std::printf("%s: %zu videos, %d saves of one new result each: ms per save %s; MB added at the peak %s\n",
              AProject.filename().c_str(), count, ARounds, MinMedianMax(ms).c_str(), MinMedianMax(addedMb).c_str());
  return 0;
}

int Open(const fs::path& AProject, int ARounds) {
  if (ARounds < 1) throw std::runtime_error("no rounds were asked for");
  // The index as a plain reader would take it: a file of its own.
  const fs::path index = fs::temp_directory_path() / ("bench-open-index-" + std::to_string(::getpid()) + ".json");
  {
    std::unique_ptr<TCRNProject> project = TCRNProject::LoadFromFile(AProject);
    WriteText(index, project->ToJsonText());
  }
  std::vector<double> openMs, passMs, ratio, rssMb;
  size_t files = 0;
  for (int round = 0; round < ARounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    crn::bench::CountJsonValues(index);
    const double pass = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    std::unique_ptr<TCRNProject> project = TCRNProject::LoadFromFile(AProject);
    const double open = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    files = project->Files().size();
    rssMb.push_back(static_cast<double>(crn::bench::StatusKb("VmRSS")) / 1024.0);
    passMs.push_back(pass);
    openMs.push_back(open);
    ratio.push_back(open / pass);
  }
  std::error_code ec;
  fs::remove(index, ec);
  std::printf("%s: %zu videos, index %.1f MB: open ms %s; RapidJSON pass ms %s; open in passes %s; VmRSS MB %s\n",
              AProject.filename().c_str(), files, static_cast<double>(fs::file_size(AProject)) / 1e6,
              MinMedianMax(openMs).c_str(), MinMedianMax(passMs).c_str(), MinMedianMax(ratio).c_str(),
              MinMedianMax(rssMb).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!(argc == 6 && mode == "make") && !(argc == 4 && (mode == "save" || mode == "open"))) {
    std::fprintf(stderr,
                 "usage: bench_ArchiveProjectTools make SEED.crnproj MEDIA COUNT OUT.crnproj\n"
                 "       bench_ArchiveProjectTools save PROJECT.crnproj ROUNDS\n"
                 "       bench_ArchiveProjectTools open PROJECT.crnproj ROUNDS\n");
    return 2;
  }
  try {
    if (mode == "save") return Save(argv[2], std::atoi(argv[3]));
    if (mode == "open") return Open(argv[2], std::atoi(argv[3]));
    return Make(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
