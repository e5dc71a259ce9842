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
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unordered_set>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || std::string(argv[1]) != "make") {
    std::fprintf(stderr, "usage: bench_ArchiveProjectTools make SEED.crnproj MEDIA COUNT OUT.crnproj\n");
    return 2;
  }
  try {
    return Make(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
