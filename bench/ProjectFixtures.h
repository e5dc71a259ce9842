#pragma once
// Saved projects that the benchmarks open, made with the program's own
// project model: a project whose bulk is an exported clip in "Reports"
// (stored, as media is), and one whose selected file has a busy day's
// recognised result; a scratch folder and a clip made with the ffmpeg
// command. Free of Qt, so that command-line tools make them too.
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "bench/GeneratedZipSource.h"
#include "bench/LongMotionResult.h"
#include "platform/Guid.h"
#include "platform/TextFiles.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNProjectModel.h"

namespace crn::bench {

namespace fs = std::filesystem;

// The clip's bytes, then pseudo-random bytes up to the entry's size, made
// as libzip reads them (deflate finds nothing to take from them, as from
// real video).
struct PaddedClip {
  std::string Clip;
  std::string Block;  // 1 MiB of noise, varied per block

  void Fill(uint64_t AOffset, char* AOut, size_t ALength) const {
    for (size_t done = 0; done < ALength;) {
      const uint64_t at = AOffset + done;
      size_t piece;
      if (at < Clip.size()) {
        piece = static_cast<size_t>(std::min<uint64_t>(ALength - done, Clip.size() - at));
        std::memcpy(AOut + done, Clip.data() + at, piece);
      } else {
        const uint64_t inBlock = (at - Clip.size()) % Block.size();
        const uint64_t block = (at - Clip.size()) / Block.size();
        piece = static_cast<size_t>(std::min<uint64_t>(ALength - done, Block.size() - inBlock));
        std::memcpy(AOut + done, Block.data() + inBlock, piece);
        if (inBlock == 0 && piece >= sizeof block) std::memcpy(AOut + done, &block, sizeof block);
      }
      done += piece;
    }
  }
};

// A saved project whose archive also holds Reports/events.mp4 of ASize
// bytes, stored. The rest is the program's own save of the project.
inline void MakeLargeProject(const fs::path& AArchive, const fs::path& AClip, uint64_t ASize) {
  auto project = TCRNProject::CreateNew("Large");
  // The window fills in a blank model as it opens a project.
  project->Settings().AIModelPath = "detector.onnx";
  project->AddVideo(AClip.string(), true);
  project->SaveAs(AArchive);
  project.reset();
  int code = 0;
  zip_t* z = zip_open(AArchive.c_str(), 0, &code);
  if (!z) throw std::runtime_error("cannot open " + AArchive.string());
  auto padded = std::make_shared<PaddedClip>();
  padded->Clip = crn::ReadFileBytes(AClip);
  padded->Block.resize(size_t{1} << 20);
  std::mt19937_64 noise(47);
  for (size_t i = 0; i + 8 <= padded->Block.size(); i += 8) {
    const uint64_t v = noise();
    std::memcpy(padded->Block.data() + i, &v, 8);
  }
  zip_source_t* source =
      crn::bench::GeneratedZipSource(z, std::max<uint64_t>(ASize, padded->Clip.size()),
                                     [padded](uint64_t AOffset, char* AOut, size_t ALength) {
                                       padded->Fill(AOffset, AOut, ALength);
                                     });
  const zip_int64_t at = zip_file_add(z, "Reports/events.mp4", source, ZIP_FL_ENC_UTF_8);
  if (at < 0 || zip_set_file_compression(z, static_cast<zip_uint64_t>(at), ZIP_CM_STORE, 0) != 0 || zip_close(z) != 0)
    throw std::runtime_error(std::string("cannot add the clip: ") + zip_strerror(z));
}

struct Scratch {
  Scratch() : Path(fs::temp_directory_path() / ("corvanel-bench-" + crn::NewGuidText().substr(1, 8))) {
    fs::create_directories(Path);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(Path, ec);
  }
  fs::path Path;
};

// A clip of ASeconds made with the ffmpeg command; false when it could not be made.
inline bool MakeClip(const fs::path& AFile, int ASeconds) {
  const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t " +
                              std::to_string(ASeconds) + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p " +
                              AFile.string();
  return std::system(command.c_str()) == 0;
}

// A saved project of two videos: the first with a busy day's recognised
// result (its recognition result, and the motion result it belongs to,
// which has no recognised frames), the second with half an hour's motion.
// The recognition result is also copied to ADayResult; ARepeats sizes the
// day as BusyDayResult takes it. The size of the day's recognition result
// file in MB.
inline double MakeDayProject(const fs::path& AArchive, const fs::path& AFolder, const fs::path& ADayResult,
                             int32_t ARepeats = 96) {
  auto project = TCRNProject::CreateNew(AArchive.stem().string());
  project->Settings().AIModelPath = "detector.onnx";
  auto save = [&](const TQZMotionAnalysisResult& AResult, const std::string& AId, const char* AKind) {
    const fs::path saved = MakeUniqueResultFileName(project->ResultsPath(), AId, AKind);
    fs::create_directories(saved.parent_path());
    AResult.SaveToJson(saved);
    return saved;
  };
  for (int i = 0; i < 2; ++i) {
    const fs::path video = AFolder / (i == 0 ? "day.mp4" : "half-hour.mp4");
    if (!MakeClip(video, i == 0 ? 4 : 3)) throw std::runtime_error("ffmpeg could not make the clip");
    TCRNProjectFile* file = project->AddVideo(video.string(), true).File;
    std::unique_ptr<TQZMotionAnalysisResult> result =
        i == 0 ? BusyDayResult(ARepeats) : RecognisedResult(30, 60);
    result->FileName = video.string();
    result->MotionComplete = true;
    result->MotionSettingsSignature = "motion-signature";
    result->SourceFileId = file->FileId;
    if (i == 1) {
      file->MotionResultJsonFileName = (fs::path("Results") / save(*result, file->FileId, "md").filename()).string();
      file->ResultJsonFileName = file->MotionResultJsonFileName;
      continue;
    }
    const fs::path recognised = save(*result, file->FileId, "ai");
    fs::copy_file(recognised, ADayResult, fs::copy_options::overwrite_existing);
    for (const auto& event : result->Events()) {
      event->AIFrames().clear();
      event->AITracks().clear();
    }
    result->RecognitionComplete = false;
    file->MotionResultJsonFileName = (fs::path("Results") / save(*result, file->FileId, "md").filename()).string();
    file->ResultJsonFileName = (fs::path("Results") / recognised.filename()).string();
    file->HasSavedRecognition = true;
    file->RecognitionNeedsUpdate = false;
    file->Status = pfsAiDone;
  }
  project->SaveAs(AArchive);
  return static_cast<double>(fs::file_size(ADayResult)) / 1e6;
}

}  // namespace crn::bench
