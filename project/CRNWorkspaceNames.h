#pragma once
// The rule for the artefact names a project stores (result, mask and
// thumbnail files) and for the folders the program writes them into: a
// project file comes from other people, so a stored name may only lead to a
// place inside the project's own folder, and only to a name of the form the
// program itself gives that artefact.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <system_error>

#include "platform/FileDescriptor.h"

namespace crn {

// One plain name (a folder or file name, no path): not empty, not "." or
// "..", no "/", "\", ":" or NUL.
bool IsPlainName(std::string_view name);

// A relative name that stays inside the folder it is taken from: not rooted
// ("/x", "\x", "\\server\x", "//x"), no drive or device form ("C:x"; no ":"
// anywhere), no ".." part, no NUL. "\" counts as a folder separator, so the
// names that projects saved on Windows hold ("Results\<name>") pass.
bool IsContainedRelativeName(std::string_view name);

// The full name of `name` inside `root`, with "\" read as "/"; none when the
// name fails IsContainedRelativeName, or when a link inside `root` on the
// way to it (or the name itself, being a link) leads outside `root` or
// nowhere.
std::optional<std::filesystem::path> ResolveContainedName(const std::filesystem::path& root, std::string_view name);

// ResolveContainedName for many names in one root, each part of the way
// looked at once: a project's index names thousands of artefacts in the
// same few folders, and most names twice.
class ContainedNames {
 public:
  explicit ContainedNames(std::filesystem::path root) : FRoot(std::move(root)) {}
  std::optional<std::filesystem::path> Resolve(std::string_view name);

 private:
  enum class Part { Missing, Plain, LinkInside, LinkOutside };
  Part Look(const std::filesystem::path& full);
  std::filesystem::path FRoot;
  std::optional<std::filesystem::path> FRealRoot;
  bool FRealRootFailed = false;
  std::unordered_map<std::string, Part> FParts;  // by full name
};

// The artefacts a project names per video, each in a folder of its own under
// names with an ending of its own: "Results/<name>.json" (the motion and the
// recognition result), "Masks/<name>.mask.json", "Thumbnails/<name>.jpg".
enum class ArtefactKind { Result, Mask, Thumbnail };

struct ArtefactForm {
  std::string_view Folder;
  std::string_view Ending;
  std::string_view DefaultEnding;  // after the file id, in the default name
  std::string_view Shown;          // "Results/<name>.json", for messages
};
const ArtefactForm& FormOf(ArtefactKind kind);

// The name an entry's artefact has by default: "Results/<id>.motion.json",
// "Masks/<id>.mask.json", "Thumbnails/<id>.jpg".
std::string DefaultArtefactName(ArtefactKind kind, std::string_view fileId);

// Whether `fileName` can name an artefact of the kind inside its folder: a
// plain name of at most 255 bytes (what a file system takes) without control
// characters, with something before the kind's ending.
bool IsArtefactFileName(std::string_view fileName, ArtefactKind kind);

// Whether `name` has the form the program gives the kind: its folder, one
// "/" or "\" (as projects saved on Windows have it), and a file name that
// IsArtefactFileName takes.
bool IsArtefactName(std::string_view name, ArtefactKind kind);

// "<folder>/<file name>" of an artefact name that IsArtefactName takes: the
// form the program writes, with "/".
std::string NormalArtefactName(std::string_view name);

// The error of a folder that leads outside the project: a link to a place
// outside the project's real folder, or to nothing.
std::error_code FolderLeadsOutside();

// A folder inside a project, held open for writing: a file written through
// it lands in the folder that was checked, whatever its name is made to lead
// to afterwards (no time passes between the check and the write).
class ProjectFolder {
 public:
  // Opens `folder` (plain names joined by "/") inside `root`, making the
  // parts that are missing (and `root` itself). A part that is a link is followed only when it
  // leads to a folder inside root's real folder. Throws std::system_error:
  // FolderLeadsOutside ("Cannot write into folder '<root>/<folder>': it leads
  // outside the project") for a folder that leads outside, the system's
  // error otherwise.
  static ProjectFolder Open(const std::filesystem::path& root, std::string_view folder);

  const std::filesystem::path& Path() const { return FPath; }
  // WriteFileAtomic of `fileName`, one plain name, in this folder.
  void WriteFileAtomic(std::string_view fileName, std::string_view bytes) const;

 private:
  ProjectFolder(FileDescriptor descriptor, std::filesystem::path path);

  FileDescriptor FDescriptor;
  std::filesystem::path FPath;
};

// Writes `target` atomically into its folder opened by ProjectFolder::Open:
// `target` is a name relative to `root` ("\" read as "/") or a full name
// lexically below it. Throws as ProjectFolder::Open does (a target that is
// not below `root` counts as leading outside), and as WriteFileAtomic.
void WriteFileInProject(const std::filesystem::path& root, const std::filesystem::path& target,
                        std::string_view bytes);

// Where an artefact is written, when the disk refuses its stored name.
struct ArtefactWrite {
  std::string Name;         // the name written: the stored one or the default
  std::string StoredError;  // why the stored name was refused; empty when it was written
};

// Writes an artefact under its stored name (relative to `root`) and, when
// the disk refuses that name for any reason but a folder leading outside,
// once more under `defaultName`. Throws what the last write threw.
ArtefactWrite WriteArtefactFile(const std::filesystem::path& root, const std::string& storedName,
                                const std::string& defaultName, std::string_view bytes);

// A name shown in a log line: one of more than 100 bytes is cut there (at a
// character boundary) and its length added.
std::string ShownName(std::string_view name);

}  // namespace crn
