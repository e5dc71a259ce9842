#pragma once
// Loading shared libraries by path (dlopen/dlsym/dlclose).
#include <filesystem>
#include <memory>
#include <string>

namespace crn {

enum class LibraryLoadFailure {
  None,
  NotFound,           // the file itself does not exist
  WrongArchitecture,  // not an x86-64 ELF library (wrong ELF class or machine)
  MissingDependency,  // the file exists but a library it needs does not
  Other,
};

class DynamicLibrary {
 public:
  // Loads with RTLD_NOW | RTLD_LOCAL. On failure returns nullptr and fills
  // the failure kind and the loader's message (dlerror text).
  static std::unique_ptr<DynamicLibrary> Open(const std::filesystem::path& file, LibraryLoadFailure* failure,
                                              std::string* message);
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // The exported symbol, or nullptr.
  void* Symbol(const char* name) const;
  template <typename F>
  F Function(const char* name) const {
    return reinterpret_cast<F>(Symbol(name));
  }
  const std::filesystem::path& Path() const { return FPath; }

 private:
  DynamicLibrary(void* handle, std::filesystem::path path) : FHandle(handle), FPath(std::move(path)) {}
  void* FHandle;
  std::filesystem::path FPath;
};

}  // namespace crn
