/*
 * Records which parts of a project file were found damaged on opening and words a notice for each.
 * SetAsideDamagedParts matches each damaged part to the project file entry that names it, makes
 * the project forget those names, then writes again the mask copies whose data the index still
 * holds. The order matters: names are forgotten first, masks written second. The parts go into a
 * map shared by the process under a lock, where DamagedPartsOf looks them up by project root.
 */
#include "project/CRNDamagedParts.h"

#include <mutex>

#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "platform/TextFiles.h"
#include "project/CRNProjectModel.h"
#include "project/CRNWorkspaceNames.h"

namespace fs = std::filesystem;

using namespace crn;

namespace {

// The containment test comes before normalising, so an empty or outside name never matches a part.
bool Names(const std::string& AStored, const std::string& APart) {
  return !AStored.empty() && IsContainedRelativeName(AStored) && SameText(NormalArtefactName(AStored), APart);
}

// What each opening set aside, by the project's workspace: a folder made
// for that opening alone, so no two projects share an entry.
std::mutex gLock;
// Guarded by gLock. A root without an entry had no damaged part.
std::map<fs::path, std::vector<TCRNDamagedPart>> gSetAside;

}  // namespace

std::vector<std::string> SetAsideDamagedParts(TCRNProject& AProject, const std::map<std::string, std::string>& ADamaged) {
  std::vector<TCRNDamagedPart> parts;
  std::vector<std::string> names;
  std::vector<TCRNProjectFile*> masksToWrite;
  for (const auto& [part, cause] : ADamaged) {
    names.push_back(part);
    std::string what;
    for (const auto& f : AProject.Files()) {
      TCRNProjectFile& file = *f;
      if (Names(file.ThumbnailFileName, part)) {
        what = Format(" It was the thumbnail of %s; a new one is made from the video.", file.DisplayName);
      } else if (Names(file.MaskFileName, part)) {
        // The index holds the mask; the file is its copy.
        if (file.Overrides.HasMaskOverride && !file.Overrides.MaskData.empty()) {
          // Only remembered here; the writing waits until the old names are forgotten.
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
      // The first file that names the part gives the wording.
      if (!what.empty()) break;
    }
    parts.push_back({part, Format("Part \"%s\" of the project \"%s\" %s; it was left out.%s", ShownName(part),
                                  AProject.ProjectFileName().string(), cause, what)});
  }
  // Must precede the mask writing: done afterwards, it could strip a mask name that was just set
  // again.
  AProject.ForgetEntriesLeftOut(names);
  std::vector<std::string> notices;
  for (const TCRNDamagedPart& part : parts) notices.push_back(part.Notice);
  for (TCRNProjectFile* file : masksToWrite) {
    AProject.FileMaskFileName(file);  // the default name again
    try {
      file->MaskFileName = WriteArtefactFile(AProject.ProjectRoot(), file->MaskFileName,
                                             DefaultArtefactName(ArtefactKind::Mask, file->FileId),
                                             std::string(kUtf8Bom) + file->Overrides.MaskData)
                               .Name;
    } catch (const std::exception& e) {
      // A failed write adds a notice, so there can be more notices than parts.
      notices.push_back(Format("The mask file of %s was not written again: %s", file->DisplayName, std::string(e.what())));
    }
  }
  const std::lock_guard<std::mutex> guard(gLock);
  // Erasing drops what an earlier opening left under the same root.
  if (parts.empty()) gSetAside.erase(AProject.ProjectRoot());
  else gSetAside[AProject.ProjectRoot()] = std::move(parts);
  return notices;
}

// Gives a copy taken under the lock, so the caller can keep it while another project opens.
std::vector<TCRNDamagedPart> DamagedPartsOf(const TCRNProject& AProject) {
  const std::lock_guard<std::mutex> guard(gLock);
  const auto at = gSetAside.find(AProject.ProjectRoot());
  return at == gSetAside.end() ? std::vector<TCRNDamagedPart>() : at->second;
}
