#pragma once
// The process-wide binding to ONNX Runtime: finds the runtime library beside
// the program, loads it, picks the newest C API version it offers (24 down to
// 8), checks that every function we call is there, and turns runtime statuses
// into error texts.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "ai/OnnxRuntimeCApi.h"

namespace crn {
class DynamicLibrary;
}

enum TOnnxExecutionProvider : int32_t { oepNone, oepCPU, oepDirectML };

std::string ExecutionProviderToText(TOnnxExecutionProvider value);

class TOnnxRuntimeApi {
 public:
  // The process-wide binding, created unloaded on first use. It is never
  // destroyed: a detached job may still be inside a session run while the
  // process exits, so the runtime stays mapped until the very end.
  static TOnnxRuntimeApi& Instance();

  // A private binding that searches `programFolder` in place of the
  // program's own folder (tests). Its destructor unloads the library, so the
  // owner must release every session made through it first.
  explicit TOnnxRuntimeApi(std::filesystem::path programFolder);
  virtual ~TOnnxRuntimeApi();
  TOnnxRuntimeApi(const TOnnxRuntimeApi&) = delete;
  TOnnxRuntimeApi& operator=(const TOnnxRuntimeApi&) = delete;

  // Loads the runtime unless it is loaded already. `dllDirectory` (may be
  // empty) is searched first. Safe to call from several threads at once.
  bool Load(const std::filesystem::path& dllDirectory, std::string& errorText);

  // True for a null status; otherwise false with the runtime's message. The
  // status is released here in every case.
  bool CheckStatus(OrtStatus* status, std::string& errorText) const;

  bool AppendDirectMLProvider(OrtSessionOptions* options, std::string& errorText) const;
  bool AppendDirectMLProvider(OrtSessionOptions* options, int32_t deviceId, std::string& errorText) const;

  // A name of the graphics adapter with that index, for log lines.
  std::string DirectMLDeviceDescription(int32_t adapterIndex) const;

  // The first existing candidate file, or the program folder's candidate
  // when none exists.
  std::filesystem::path FindRuntimeLibrary(const std::filesystem::path& dllDirectory) const;

  const TOrtApi* Api() const { return FApi; }
  uint32_t ApiVersion() const { return FApiVersion; }
  bool Loaded() const { return FLoaded.load(std::memory_order_acquire); }
  const std::string& LoadedPath() const { return FLoadedPath; }
  const std::string& VersionString() const { return FVersionString; }
  bool DirectMLAvailable() const { return FDirectMLAvailable; }

 private:
  TOnnxRuntimeApi();
  bool LoadLocked(const std::filesystem::path& dllDirectory, std::string& errorText);
  void Unload();

  const TOrtApi* FApi = nullptr;
  const TOrtApiBase* FApiBase = nullptr;
  uint32_t FApiVersion = 0;
  std::unique_ptr<crn::DynamicLibrary> FDllHandle;
  TOrtSessionOptionsAppendExecutionProviderDML FDirectMLProc = nullptr;
  bool FDirectMLAvailable = false;
  std::string FLoadedPath;
  std::string FVersionString;

  std::atomic<bool> FLoaded{false};  // the module handle and FApi are both set
  std::filesystem::path FProgramFolder;
  std::mutex FLoadLock;
};
