#pragma once
// What the archive of a project workspace holds besides its index, the same
// for an archive written whole and one updated in place: the regular files
// of the artefact folders, except results that no entry of the index names
// any more (each analysis writes its results under new names, so earlier
// ones would otherwise stay in the project for ever), and entries of the
// previous archive that were held back on opening while the index still
// names them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace crn {

struct ProjectArchiveRecord;
class SavedIndexDocument;
namespace json {
class Value;
}

// libzip's default is the slowest level; the fastest one compresses result
// JSON a few times quicker for a slightly larger entry, which keeps the
// first save and every changed result cheap.
inline constexpr int kArchiveCompressionLevel = 1;
// Smaller changed files are not worth a hand-over to the deflating threads;
// above the total, the rest is compressed as it is written, so memory stays
// bounded.
inline constexpr uint64_t kParallelDeflateMinBytes = 64 * 1024;
inline constexpr uint64_t kParallelDeflateMaxBytes = uint64_t{512} << 20;

// The regular files of the workspace's artefact folders as archive names
// ("/" between parts) in a stable order; links, leftover temporaries,
// project locks and ALeaveOut (the archive's own name, when it lies inside
// the workspace) are not taken.
std::vector<std::string> WorkspaceArtefactFiles(const std::filesystem::path& AWorkspace,
                                                const std::filesystem::path& ALeaveOut);

struct ArchiveContents {
  std::vector<std::string> Files;    // archived from the workspace, in the order above
  std::vector<std::string> LeftOut;  // files of "Results" that no entry of the index names
  // Held-back entries of the previous archive the index still names, and
  // entries left in it on opening, that the workspace does not hold: copied
  // over from it.
  std::vector<std::string> HeldBack;
};

// What an archive with the index document AIndexDocument holds. A result
// counts as named when a "resultJsonFileName" or "motionResultJsonFileName"
// of any object of "files" or "removedFiles" names it the way the program resolves stored
// names ("\" read as "/", letter case aside, so a name saved on another
// system keeps its file); an index that cannot be read names everything.
// ANamedResults, when given, are those results as NamedResultEntries gives
// them, from the index's writer: the document is not read back then.
ArchiveContents PlanArchiveContents(const std::filesystem::path& AWorkspace, const SavedIndexDocument& AIndexDocument,
                                    const std::filesystem::path& ALeaveOut, const ProjectArchiveRecord& APrevious,
                                    const std::set<std::string>* ANamedResults = nullptr);

// The archive names of the results an index names (its entries' stored
// names, as PlanArchiveContents reads them), for a writer that knows them.
// None when a name is not well-formed UTF-8: the document holds it mended,
// and only a reading of the document gives the name it holds.
std::optional<std::set<std::string>> NamedResultEntries(const std::vector<std::string_view>& AStoredNames);

// (StoredNameIs, which says when the index names an entry, is declared in
// ProjectStorage.h.)

// Media the project holds (exported clips, cache media, thumbnails) is
// compressed already: deflate would cost time and win nothing.
bool IsCompressedMediaName(const std::string& AName);

// AName lies in one of the artefact folders.
bool InArtefactFolder(const std::string& AName);

// Temporaries that an interrupted write leaves behind (an atomic write's
// "{GUID}.tmp", a save's ".tmp", libzip's ".tmp.XXXXXX"); never archived.
bool IsLeftoverTemporaryName(const std::string& AFileName);

}  // namespace crn
