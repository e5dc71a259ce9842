/*
 * Finds results stored damaged in a project and makes the project forget them, with a readable
 * notice for each. SetAsideDamagedResults reads the stored results to their end, so that the
 * reader's own checks can throw, and collects the parts that fail. The notices are worded while
 * the project still names those parts, since DamagedResultNotice looks up the owning video through
 * those names; the names are dropped last, in one call.
 */
#include "command/DamagedResults.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "project/CRNProjectModel.h"
#include "project/CRNWorkspaceNames.h"
#include "project/storage/ProjectStorage.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

// An empty or non-contained stored name matches nothing; otherwise both sides are compared in
// normalised form, so APart must already be normalised.
bool Names(const std::string& AStored, const std::string& APart) {
  return !AStored.empty() && IsContainedRelativeName(AStored) && SameText(NormalArtefactName(AStored), APart);
}

}  // namespace

std::string DamagedResultNotice(const TCRNProject& AProject, const std::string& APart, const fs::path& AProjectFile,
                                const std::string& ACause) {
  std::string whose;
  for (const auto& file : AProject.Files())
    if (whose.empty() && (Names(file->ResultJsonFileName, APart) || Names(file->MotionResultJsonFileName, APart)))
      whose = file->DisplayName;
  // Drops a leading "it " so that the cause fits after the part's name: "it is damaged" becomes
  // "is damaged".
  const std::string cause = ACause.rfind("it ", 0) == 0 ? ACause.substr(3) : ACause;
  return Format("Part \"%s\" of the project \"%s\" %s; it was left out.%s", ShownName(APart), AProjectFile.string(),
                cause, whose.empty() ? std::string() : " It was a result of " + whose + ", which is analysed again.");
}

std::vector<std::string> SetAsideDamagedResults(TCRNProject& AProject) {
  std::vector<std::string> parts, notices;
  for (const auto& file : AProject.Files())
    for (const std::string* name : {&file->ResultJsonFileName, &file->MotionResultJsonFileName}) {
      if (name->empty() || !IsContainedRelativeName(*name)) continue;
      const std::string part = NormalArtefactName(*name);
      const fs::path path = AProject.ResolveProjectFileName(*name);
      // A part already found damaged is skipped, so two files that share it give one notice.
      if (!WorkspaceFileExists(path) || std::find(parts.begin(), parts.end(), part) != parts.end()) continue;
      try {
        ReadWorkspaceFile(path, UINT64_MAX, [](json::ByteSource& ABytes) {
          char block[65536];
          while (ABytes.Read(block, sizeof block) > 0) {
          }
        });
      } catch (const std::system_error&) {
        // The disk's error, not the data's: the analysis meets it as it reads.
      } catch (const std::exception& e) {
        // The reader names the entry and the project file, then the cause.
        const std::string what = e.what();
        // The last "': " is taken because quoted names earlier in the text may hold the same
        // characters; without it the whole text is the cause.
        const size_t at = what.rfind("': ");
        notices.push_back(DamagedResultNotice(AProject, part, AProject.ProjectFileName(),
                                              at == std::string::npos ? what : what.substr(at + 3)));
        parts.push_back(part);
      }
    }
  AProject.ForgetEntriesLeftOut(parts);
  return notices;
}

}  // namespace crn
