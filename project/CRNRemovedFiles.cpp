// What the project keeps of a file taken out of its list, and what its
// files name once a save leaves entries out of the project file.
#include <algorithm>
#include <set>

#include "platform/TextCase.h"
#include "project/CRNProjectIds.h"
#include "project/CRNProjectModel.h"
#include "project/storage/ProjectStorage.h"

namespace fs = std::filesystem;

namespace {

bool IsResultStatus(TCRNProjectFileStatus AStatus) {
  switch (AStatus) {
    case TCRNProjectFileStatus::pfsAdded:
    case TCRNProjectFileStatus::pfsMetadataReady:
    case TCRNProjectFileStatus::pfsCameraWarning:
    case TCRNProjectFileStatus::pfsError:
      return false;
    default:
      return true;
  }
}

}  // namespace

bool TCRNProject::RemoveFile(const TCRNProjectFile* AFile) {
  auto it = std::find_if(FFiles.begin(), FFiles.end(), [AFile](const auto& f) { return f.get() == AFile; });
  if (!AFile || it == FFiles.end()) return false;
  std::unique_ptr<TCRNProjectFile> removed = std::move(*it);
  FFiles.erase(it);
  TCRNSourceAvailable::NoteChange();
  ForgetFileIdIndex();
  // A misclick beside Add Video Files must not cost the file's analysis:
  // its results stay named, so that saves keep them.
  bool hasResult = false;
  for (const std::string* name : {&removed->ResultJsonFileName, &removed->MotionResultJsonFileName})
    hasResult = hasResult || (!name->empty() && crn::WorkspaceFileExists(ResolveProjectFileName(*name)));
  if (!hasResult || removed->FileId.empty()) return true;
  std::erase_if(FRemovedFiles, [&](const auto& f) { return crn::SameText(f->FileId, removed->FileId); });
  FRemovedFiles.push_back(std::move(removed));
  return true;
}

TCRNProjectFile* TCRNProject::BringBackRemovedFile(std::string_view AFileId, std::string_view AFileName) {
  const std::string name = NormalizePath(AFileName);
  auto it = std::find_if(FRemovedFiles.begin(), FRemovedFiles.end(), [&](const auto& f) {
    return crn::SameText(f->FileId, AFileId) && NormalizePath(f->SourceFileName) == name;
  });
  if (it == FRemovedFiles.end()) return nullptr;
  TCRNSourceAvailable::NoteChange();
  FFiles.push_back(std::move(*it));
  FRemovedFiles.erase(it);
  return FFiles.back().get();
}

void TCRNProject::ForgetEntriesLeftOut(const std::vector<std::string>& AEntries) {
  if (AEntries.empty()) return;
  // Names compare as saves take them: "\" read as "/", letter case aside.
  const auto key = [](std::string AName) {
    std::replace(AName.begin(), AName.end(), '\\', '/');
    std::string normal = fs::path(AName).lexically_normal().generic_string();
    for (char& c : normal) c = crn::AsciiLower(c);
    return normal;
  };
  std::set<std::string> leftOut;
  for (const std::string& entry : AEntries) leftOut.insert(key(entry));
  const auto isLeftOut = [&](const std::string& AName) { return !AName.empty() && leftOut.count(key(AName)) > 0; };
  const auto forget = [&](TCRNProjectFile& f) {
    const bool motionGone = isLeftOut(f.MotionResultJsonFileName);
    const bool shownGone = isLeftOut(f.ResultJsonFileName);
    if (motionGone) f.MotionResultJsonFileName.clear();
    if (shownGone) {
      // The recognized result is gone: the motion result shows, and asks
      // for recognition again.
      f.ResultJsonFileName = f.MotionResultJsonFileName;
      f.HasSavedRecognition = false;
      f.RecognitionNeedsUpdate = !f.MotionResultJsonFileName.empty();
      f.AiProcessedCount = f.AIGreenCount = f.AIOrangeCount = 0;
      f.PreAiAcceptedCount = f.PreAiRejectedCount = 0;
      if (f.Status == TCRNProjectFileStatus::pfsAiDone || f.Status == TCRNProjectFileStatus::pfsMdDoneAiFailed)
        f.Status = TCRNProjectFileStatus::pfsMdDone;
    }
    if ((shownGone || motionGone) && f.ResultJsonFileName.empty()) {
      // No result is left: the file is as if never analysed.
      f.RecognitionNeedsUpdate = false;
      f.MotionEventCount = 0;
      f.ScanProgress = 0;
      if (IsResultStatus(f.Status))
        f.Status = f.CameraCheckStatus == TCRNFileCameraCheckStatus::ccsWarning ? TCRNProjectFileStatus::pfsCameraWarning
                   : f.CameraCheckStatus == TCRNFileCameraCheckStatus::ccsCompatible
                       ? TCRNProjectFileStatus::pfsMetadataReady
                       : TCRNProjectFileStatus::pfsAdded;
    }
    if (isLeftOut(f.ThumbnailFileName)) f.ThumbnailFileName.clear();
    if (isLeftOut(f.MaskFileName)) f.MaskFileName.clear();
  };
  for (const auto& f : FFiles) forget(*f);
  for (const auto& f : FRemovedFiles) forget(*f);
  // A removed file with no result left is nothing to bring back.
  std::erase_if(FRemovedFiles,
                [](const auto& f) { return f->ResultJsonFileName.empty() && f->MotionResultJsonFileName.empty(); });
}
