// Parts of a project file whose data is damaged: each blocks only itself.
#include <string>
#include <vector>

#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "platform/TextFiles.h"
#include "project/CRNProjectModel.h"
#include "project/CRNWorkspaceNames.h"
#include "project/storage/ProjectStorage.h"

namespace fs = std::filesystem;

using namespace crn;

namespace {

bool Names(const std::string& AStored, const std::string& APart) {
  return !AStored.empty() && IsContainedRelativeName(AStored) && SameText(NormalArtefactName(AStored), APart);
}

}  // namespace

void TCRNProject::SetAsideDamagedParts() {
  FDamagedPartNotices.clear();
  if (!FArchiveRecord || FArchiveRecord->Damaged.empty()) return;
  std::vector<std::string> parts;
  std::vector<TCRNProjectFile*> masksToWrite;
  for (const auto& [part, cause] : FArchiveRecord->Damaged) {
    parts.push_back(part);
    std::string what;
    for (const auto& f : FFiles) {
      TCRNProjectFile& file = *f;
      if (Names(file.ThumbnailFileName, part)) {
        what = Format(" It was the thumbnail of %s; a new one is made from the video.", file.DisplayName);
      } else if (Names(file.MaskFileName, part)) {
        // The index holds the mask; the file is its copy.
        if (file.Overrides.HasMaskOverride && !file.Overrides.MaskData.empty()) {
          masksToWrite.push_back(&file);
          what = Format(" It was the copy of the mask of %s; the mask itself is kept in the project, and its copy "
                        "is written again.",
                        file.DisplayName);
        } else {
          what = Format(" It was the mask file of %s.", file.DisplayName);
        }
      } else if (Names(file.ResultJsonFileName, part) || Names(file.MotionResultJsonFileName, part)) {
        what = Format(" It was a result of %s, which shows no result from it until it is analysed again.",
                      file.DisplayName);
      }
      if (!what.empty()) break;
    }
    FDamagedPartNotices.push_back(Format("Part \"%s\" of the project \"%s\" %s; it was left out.%s", ShownName(part),
                                         FProjectFileName.string(), cause, what));
  }
  ForgetEntriesLeftOut(parts);
  for (TCRNProjectFile* file : masksToWrite) {
    FileMaskFileName(file);  // the default name again
    try {
      const ArtefactWrite written =
          WriteArtefactFile(ProjectRoot(), file->MaskFileName, DefaultArtefactName(ArtefactKind::Mask, file->FileId),
                            std::string(kUtf8Bom) + file->Overrides.MaskData);
      file->MaskFileName = written.Name;
    } catch (const std::exception& e) {
      FDamagedPartNotices.push_back(
          Format("The mask file of %s was not written again: %s", file->DisplayName, std::string(e.what())));
    }
  }
  FLoadWarnings.insert(FLoadWarnings.end(), FDamagedPartNotices.begin(), FDamagedPartNotices.end());
}

std::vector<std::string> TCRNProject::DamagedPartNames() const {
  std::vector<std::string> names;
  if (FArchiveRecord)
    for (const auto& [part, cause] : FArchiveRecord->Damaged) names.push_back(part);
  return names;
}
