/*
 * Finds the ONNX Runtime library on disk, opens it and turns its exported entry point into the
 * function table the rest of the program calls through. Load takes the lock; LoadLocked then
 * searches, opens the library, settles on an API version, checks the table and only at the end
 * publishes the result through FLoaded. A failure after the library is open passes through Unload,
 * so the object is back in its unloaded state and a later Load can try again. CheckStatus and
 * AppendDirectMLProvider serve callers that work with the loaded table.
 */
#include "ai/OnnxRuntimeApi.h"

#include <cstdlib>
#include <system_error>

#include "ai/CRNGpuDevices.h"
#include "platform/DynamicLibrary.h"
#include "platform/Folders.h"
#include "platform/Numbers.h"

namespace fs = std::filesystem;

namespace {

// The runtime's file names, preferred first, in each place searched.
const char* const kRuntimeFileNames[] = {"libonnxruntime.so.1", "libonnxruntime.so"};

// The runtime's telemetry off switch (its builds for Linux since 1.30).
const char* const kTelemetrySwitch = "ORT_DISABLE_TELEMETRY";

// LoadLocked asks for this version first and steps down from it, so a newer runtime is still used
// at this version. The error text there repeats both bounds as plain digits and has to change with
// them.
constexpr uint32_t kNewestApiVersion = 24;
constexpr uint32_t kOldestApiVersion = 8;

// The error_code overload turns a missing or unreadable path into false, where the other overload
// would throw.
bool IsFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Every function this program calls must be present in the chosen table.
// GetErrorMessage is optional: CheckStatus tests it before use.
bool HasRequiredFunctions(const TOrtApi& a) {
  // A slot that the program starts to call belongs in this test too; otherwise a null pointer
  // would surface only at the call.
  return a.CreateEnv && a.CreateSession && a.Run && a.CreateSessionOptions && a.SetSessionExecutionMode &&
         a.DisableMemPattern && a.SessionGetInputCount && a.SessionGetOutputCount && a.SessionGetInputTypeInfo &&
         a.SessionGetOutputTypeInfo && a.SessionGetInputName && a.SessionGetOutputName &&
         a.CreateTensorWithDataAsOrtValue && a.CastTypeInfoToTensorInfo && a.GetTensorElementType &&
         a.GetDimensionsCount && a.GetDimensions && a.GetSymbolicDimensions && a.GetTensorShapeElementCount &&
         a.GetTensorTypeAndShape && a.GetTensorMutableData && a.CreateCpuMemoryInfo &&
         a.GetAllocatorWithDefaultOptions && a.AllocatorFree && a.ReleaseEnv && a.ReleaseStatus &&
         a.ReleaseMemoryInfo && a.ReleaseSession && a.ReleaseValue && a.ReleaseTypeInfo &&
         a.ReleaseTensorTypeAndShapeInfo && a.ReleaseSessionOptions;
}

// Building a std::string from a null pointer is undefined, so null becomes empty text here.
std::string TextOf(const char* utf8) { return utf8 ? std::string(utf8) : std::string(); }

}  // namespace

std::string ExecutionProviderToText(TOnnxExecutionProvider value) {
  switch (value) {
    case oepCPU: return "CPU";
    case oepDirectML: return "DirectML";
    default: return "None";
  }
}

TOnnxRuntimeApi& TOnnxRuntimeApi::Instance() {
  // Deliberately never freed (see the header); creation is thread-safe.
  static TOnnxRuntimeApi* const instance = new TOnnxRuntimeApi();
  return *instance;
}

TOnnxRuntimeApi::TOnnxRuntimeApi() : FProgramFolder(crn::ProgramFolder()) {}

TOnnxRuntimeApi::TOnnxRuntimeApi(fs::path programFolder) : FProgramFolder(std::move(programFolder)) {}

TOnnxRuntimeApi::~TOnnxRuntimeApi() { Unload(); }

// Tries both file names in one place before it moves to the next, so libonnxruntime.so in
// dllDirectory wins over libonnxruntime.so.1 in the program folder.
fs::path TOnnxRuntimeApi::FindRuntimeLibrary(const fs::path& dllDirectory) const {
  std::vector<fs::path> places;
  if (!dllDirectory.empty()) {
    places.push_back(dllDirectory);
    places.push_back(dllDirectory / "x64");
  }
  places.push_back(FProgramFolder);
  places.push_back(FProgramFolder / "ort" / "x64");
  places.push_back(FProgramFolder / "dll" / "x64");
  for (const auto& place : places)
    for (const char* name : kRuntimeFileNames)
      if (IsFile(place / name)) return place / name;
  // Nothing was found. The caller gets a concrete path to name in its message and has to test for
  // the file itself, as LoadLocked does.
  return FProgramFolder / kRuntimeFileNames[0];
}

bool TOnnxRuntimeApi::Load(const fs::path& dllDirectory, std::string& errorText) {
  std::lock_guard lock(FLoadLock);
  return LoadLocked(dllDirectory, errorText);
}

bool TOnnxRuntimeApi::LoadLocked(const fs::path& dllDirectory, std::string& errorText) {
  errorText.clear();
  // A caller that waited on the lock finds the work done here. The published fields must not be
  // written again, since other threads may be reading them without the lock.
  if (Loaded()) return true;

  const fs::path path = FindRuntimeLibrary(dllDirectory);
  if (!IsFile(path)) {
    errorText = crn::Format("Missing ONNX Runtime DLL: %s", path.string());
    return false;
  }

  // The runtime's telemetry writes "mat-debug-<pid>.log" and a ".ses"
  // session file into /tmp on every run, and sends reports; it reads this
  // switch once, as it starts. A value the user set stays.
  ::setenv(kTelemetrySwitch, "1", 0);

  crn::LibraryLoadFailure failure = crn::LibraryLoadFailure::None;
  std::string loaderMessage;
  auto library = crn::DynamicLibrary::Open(path, &failure, &loaderMessage);
  if (!library) {
    switch (failure) {
      case crn::LibraryLoadFailure::WrongArchitecture:
        errorText = crn::Format(
            "Cannot load \"%s\": wrong DLL architecture. Win64/x64 process requires x64 onnxruntime.dll.",
            path.string());
        break;
      case crn::LibraryLoadFailure::MissingDependency:
      case crn::LibraryLoadFailure::NotFound:
        errorText = crn::Format("Cannot load \"%s\": DLL or one of its dependencies was not found.", path.string());
        break;
      default:
        errorText = crn::Format("Cannot load \"%s\": %s", path.string(), loaderMessage);
        break;
    }
    return false;
  }
  // The handle is kept before any function is looked up, because the pointers fetched below lead
  // into the mapped library.
  FDllHandle = std::move(library);

  const auto getApiBase = FDllHandle->Function<TOrtGetApiBase>("OrtGetApiBase");
  if (!getApiBase) {
    errorText = "onnxruntime.dll does not export OrtGetApiBase.";
    Unload();
    return false;
  }
  FApiBase = getApiBase();
  if (!FApiBase) {
    errorText = "OrtGetApiBase returned nil.";
    Unload();
    return false;
  }

  // The runtime answers null for a version it does not know. One that knows versions up to 20
  // gives null for 24 to 21 and its table at 20, which ends the loop.
  for (uint32_t version = kNewestApiVersion; version >= kOldestApiVersion && FApiBase->GetApi; --version) {
    if (const TOrtApi* api = FApiBase->GetApi(version)) {
      FApi = api;
      FApiVersion = version;
      break;
    }
  }
  if (!FApi) {
    errorText = "ONNX Runtime C API version 8..24 is not available.";
    Unload();
    return false;
  }
  if (!HasRequiredFunctions(*FApi)) {
    errorText = crn::Format(
        "ONNX Runtime C API v%d is missing one or more functions required by this application.", FApiVersion);
    Unload();
    return false;
  }

  FVersionString = FApiBase->GetVersionString ? TextOf(FApiBase->GetVersionString()) : std::string();
  FDirectMLProc =
      FDllHandle->Function<TOrtSessionOptionsAppendExecutionProviderDML>("OrtSessionOptionsAppendExecutionProvider_DML");
  FDirectMLAvailable = FDirectMLProc != nullptr;
  std::error_code ec;
  // If no absolute path can be formed, the path as searched is recorded and the load still
  // succeeds.
  const fs::path full = fs::absolute(path, ec);
  FLoadedPath = (ec ? path : full).lexically_normal().string();
  // This stays the last write: the release store pairs with the acquire load in Loaded, so a
  // thread that sees true also sees the table, version and texts set above.
  FLoaded.store(true, std::memory_order_release);
  return true;
}

// Clears the flag and the pointers into the library before the handle is dropped. It takes no lock
// itself: LoadLocked calls it with the lock held, and otherwise the destructor does.
void TOnnxRuntimeApi::Unload() {
  FLoaded.store(false, std::memory_order_release);
  FApi = nullptr;
  FApiBase = nullptr;
  FApiVersion = 0;
  FDirectMLProc = nullptr;
  FDirectMLAvailable = false;
  FLoadedPath.clear();
  FVersionString.clear();
  FDllHandle.reset();
}

bool TOnnxRuntimeApi::CheckStatus(OrtStatus* status, std::string& errorText) const {
  errorText.clear();
  if (!status) return true;
  // The message belongs to the status, so it is copied before the status is released below.
  if (FApi && FApi->GetErrorMessage) errorText = TextOf(FApi->GetErrorMessage(status));
  if (errorText.empty()) errorText = "ONNX Runtime call failed.";
  if (FApi && FApi->ReleaseStatus) FApi->ReleaseStatus(status);
  return false;
}

bool TOnnxRuntimeApi::AppendDirectMLProvider(OrtSessionOptions* options, std::string& errorText) const {
  return AppendDirectMLProvider(options, 0, errorText);
}

bool TOnnxRuntimeApi::AppendDirectMLProvider(OrtSessionOptions* options, int32_t deviceId,
                                             std::string& errorText) const {
  errorText.clear();
  if (!Loaded()) {
    errorText = "ONNX Runtime is not loaded.";
    return false;
  }
  if (!FDirectMLProc) {
    errorText = crn::Format(
        "DirectML C API export OrtSessionOptionsAppendExecutionProvider_DML is absent in \"%s\". Falling back to CPU.",
        FLoadedPath);
    return false;
  }
  if (deviceId < 0) {
    errorText = crn::Format("Invalid DirectML device id: %d.", deviceId);
    return false;
  }
  std::string statusText;
  // CheckStatus uses up the returned status, so from here on only its text is left for the longer
  // message.
  if (CheckStatus(FDirectMLProc(options, deviceId), statusText)) return true;
  errorText = statusText.empty() ? std::string("DirectML provider is not available. Falling back to CPU.")
                                 : "DirectML provider is not available. Falling back to CPU. Details: " + statusText;
  return false;
}

// Gives a numbered placeholder for a negative index, a failed query or an exception while
// querying, so the caller gets a printable text in those cases.
std::string TOnnxRuntimeApi::DirectMLDeviceDescription(int32_t adapterIndex) const {
  std::string text = crn::Format("DXGI adapter %d (description unavailable)", adapterIndex);
  if (adapterIndex < 0) return text;
  try {
    auto walk = GpuAdapterSource()->Open();
    if (!walk) return text;
    TCRNGpuAdapterDesc desc;
    if (walk->QueryAdapter(adapterIndex, desc) != TCRNGpuAdapterQuery::Ok) return text;
    return desc.Description.empty() ? crn::Format("DXGI adapter %d (empty description)", adapterIndex)
                                    : desc.Description;
  } catch (...) {
    return text;
  }
}
