/*
 * Opens a shared library and keeps its handle until the object is destroyed, so pointers obtained
 * through Symbol must not be used after that. When loading fails, the kind of failure is worked
 * out from the file's existence and the wording of the loader's message.
 */
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

namespace crn {

std::unique_ptr<DynamicLibrary> DynamicLibrary::Open(const std::filesystem::path& file, LibraryLoadFailure* failure,
                                                     std::string* message) {
  // Clears an older error, so that the text read after a failure belongs to this dlopen.
  dlerror();
  void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h) {
    if (failure) *failure = LibraryLoadFailure::None;
    if (message) message->clear();
    return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(h, file));
  }
  const char* err = dlerror();
  std::string text = err ? err : "unknown error";
  LibraryLoadFailure kind = LibraryLoadFailure::Other;
  std::error_code ec;
  // Existence is tested first, because the loader's "cannot open shared object file" can mean
  // either the library itself or one it needs.
  if (!std::filesystem::exists(file, ec)) {
    kind = LibraryLoadFailure::NotFound;
  } else if (text.find("wrong ELF class") != std::string::npos ||
             text.find("ELF file's class") != std::string::npos ||
             text.find("machine") != std::string::npos) {
    kind = LibraryLoadFailure::WrongArchitecture;
  } else if (text.find("cannot open shared object file") != std::string::npos) {
    // The file exists, so the missing object is one of its dependencies.
    kind = LibraryLoadFailure::MissingDependency;
  }
  if (failure) *failure = kind;
  if (message) *message = text;
  return nullptr;
}

DynamicLibrary::~DynamicLibrary() {
  if (FHandle) ::dlclose(FHandle);
}

void* DynamicLibrary::Symbol(const char* name) const { return FHandle ? ::dlsym(FHandle, name) : nullptr; }

}  // namespace crn
