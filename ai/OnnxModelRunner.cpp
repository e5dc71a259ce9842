/*
 * Loads an ONNX model through the C API of ONNX Runtime, on DirectML or on the CPU, and runs it on
 * typed tensors. LoadModel closes the former session, then creates environment, options, session
 * and memory info and reads the model's metadata into FModelDescriptor, against which later runs
 * check their tensors. A run goes from RunTensorsAllOutputs through RunSession and
 * RunAndReadOutputs to the runtime. With output reuse on, the first successful run lets the
 * runtime allocate its outputs and then builds fixed buffers of the same shapes; later runs are
 * bound to these, and a failure there returns the session to allocated outputs. Failures that
 * reach the caller come back as false, with the text in FLastError and in the log.
 */
#include "ai/OnnxModelRunner.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>

#include "ai/CRNGpuDevices.h"
#include "platform/Numbers.h"
#include "platform/Threading.h"

namespace fs = std::filesystem;

namespace {

// Limit for ranks, tensor counts and the value count of a copied output. Indices below it can be
// narrowed to int for the messages without loss.
constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();
constexpr const char* kLogId = "Corvanel";

using Clock = std::chrono::steady_clock;

// Drops the fraction: 1.9 ms becomes 1 and 0.4 ms becomes 0. Times gathered over several outputs
// are therefore summed as clock durations and converted once at the end.
int64_t Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The typed storage of a tensor: start (null when empty), value count and byte size.
bool TensorDataBuffer(const TOnnxTensorData& tensor, void*& start, size_t& count, size_t& bytes) {
  // The pointer leads into the tensor's own storage, so the tensor has to outlive whatever uses
  // it. Const is cast away because the runtime's tensor call takes a mutable pointer;
  // CheckReusableOutput uses the same pointer just to compare addresses.
  if (tensor.ElementType == kOnnxElementFloat32) {
    start = const_cast<float*>(tensor.Data.data());
    count = tensor.Data.size();
    bytes = count * sizeof(float);
    return true;
  }
  if (tensor.ElementType == kOnnxElementInt64) {
    start = const_cast<int64_t*>(tensor.Int64Data.data());
    count = tensor.Int64Data.size();
    bytes = count * sizeof(int64_t);
    return true;
  }
  // Other element types clear the three results, so a caller that goes on after false finds no
  // stale pointer or size.
  start = nullptr;
  count = bytes = 0;
  return false;
}

// Product of the dimensions; 0 when empty or any dimension is 0 or less; the
// largest 64-bit value when the product overflows (it then matches no buffer).
int64_t ShapeProduct(const std::vector<int64_t>& shape) {
  // A rank 0 shape gives 0 too, and the callers take 0 as a mismatch. Scalars are thus refused as
  // inputs, and a scalar output keeps its session from using reusable buffers.
  if (shape.empty()) return 0;
  int64_t product = 1;
  for (int64_t d : shape) {
    if (d <= 0) return 0;
    // The builtin leaves a wrapped product behind when it reports overflow, so a constant is
    // returned instead of the variable. Without overflow {1, 3, 640, 640} gives 1228800.
    if (__builtin_mul_overflow(product, d, &product)) return std::numeric_limits<int64_t>::max();
  }
  return product;
}

bool ShapesEqual(const std::vector<int64_t>& a, const std::vector<int64_t>& b) { return a == b; }

// Model dimensions of 0 or less stand for dynamic ones and accept any positive size. A model shape
// {-1, 3, 640, 640} takes {1, 3, 640, 640} or {4, 3, 640, 640}, but refuses {1, 3, 416, 416} and
// anything that is not rank 4.
bool RuntimeShapeFits(const std::vector<int64_t>& runtimeShape, const std::vector<int64_t>& modelShape) {
  if (runtimeShape.size() != modelShape.size()) return false;
  for (size_t i = 0; i < runtimeShape.size(); ++i) {
    if (runtimeShape[i] <= 0) return false;
    if (modelShape[i] > 0 && modelShape[i] != runtimeShape[i]) return false;
  }
  return true;
}

const char* BoolText(bool value) { return value ? "True" : "False"; }

}  // namespace

// Searches an error text for the two DXGI device errors, by name or by code. The text is raised to
// upper case first, ASCII letters only and without regard to the locale, since the markers are
// written in upper case: "0x887a0005" becomes "0X887A0005" and matches.
bool IsDirectMLDeviceFailureText(const std::string& text) {
  std::string upper = text;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const char* marker : {"DXGI_ERROR_DEVICE_HUNG", "DXGI_ERROR_DEVICE_REMOVED", "0X887A0005", "0X887A0006",
                             "887A0005", "887A0006"}) {
    if (upper.find(marker) != std::string::npos) return true;
  }
  return false;
}

TOnnxModelRunner::TOnnxModelRunner() : TOnnxModelRunner(TOnnxRuntimeApi::Instance()) {}

// The runtime is kept as a plain pointer and not owned. It has to outlive the runner, because the
// destructor still calls it through CloseSession.
TOnnxModelRunner::TOnnxModelRunner(TOnnxRuntimeApi& runtime) : FRuntime(&runtime) {}

TOnnxModelRunner::~TOnnxModelRunner() { CloseSession(); }

void TOnnxModelRunner::Log(const std::string& line) const {
  if (FOnLog) FOnLog(line);
}

// Keeps just the latest text; an earlier error survives in the log alone.
void TOnnxModelRunner::SetError(const std::string& text) {
  FLastError = text;
  Log(text);
}

// Turns a runtime status into true or into an error of the form "label: text". The device failure
// flag needs FExecutionProvider to be DirectML already, so an error while LoadModel is still
// creating the session does not set it, whereas a failed run on a DirectML session does.
bool TOnnxModelRunner::CheckOrtStatus(OrtStatus* status, const std::string& label) {
  std::string errorText;
  if (FRuntime->CheckStatus(status, errorText)) return true;
  if (FExecutionProvider == oepDirectML && IsDirectMLDeviceFailureText(errorText)) FDirectMLDeviceFailure = true;
  SetError(crn::Format("%s: %s", label, errorText));
  return false;
}

void TOnnxModelRunner::SetReuseOutputBuffers(bool value) {
  // Setting the current value again does nothing, with one exception: true after a fallback has
  // switched reuse off for the session. That clears the block, and the next successful run builds
  // new buffers.
  if (value != FReuseOutputBuffers || (value && FOutputReuseDisabledForSession)) {
    ReleaseReusableOutputs();
    FReuseOutputBuffers = value;
    FOutputReuseDisabledForSession = false;
    FOutputReuseFallbackReason.clear();
  }
}

// Fills in fresh session options. LoadModel calls it a second time for the CPU fallback, where the
// suffix marks the error labels so that the two attempts can be told apart.
bool TOnnxModelRunner::ConfigureSessionOptions(crn::ort::SessionOptionsPtr& options, const std::string& suffix) {
  const TOrtApi* api = FRuntime->Api();
  if (!CheckOrtStatus(api->CreateSessionOptions(crn::ort::Out(options, api)), "CreateSessionOptions" + suffix))
    return false;
  // The DirectML provider requires memory patterns to be off and execution to be sequential; a
  // session that breaks either rule is refused. Both are set for CPU sessions too, as the provider
  // is appended after this method has run.
  if (!CheckOrtStatus(api->DisableMemPattern(options.get()), "DisableMemPattern" + suffix)) return false;
  // This entry and SetIntraOpNumThreads below are tested for null and skipped when the function
  // table lacks them. With the arena off, the CPU provider does not hold freed blocks back in a
  // pool of its own.
  if (api->DisableCpuMemArena &&
      !CheckOrtStatus(api->DisableCpuMemArena(options.get()), "DisableCpuMemArena" + suffix)) {
    return false;
  }
  // A thread count of 0 or less leaves the choice to ONNX Runtime.
  if (FIntraOpThreads > 0 && api->SetIntraOpNumThreads &&
      !CheckOrtStatus(api->SetIntraOpNumThreads(options.get(), FIntraOpThreads), "SetIntraOpNumThreads" + suffix)) {
    return false;
  }
  return CheckOrtStatus(api->SetSessionExecutionMode(options.get(), kOrtSequential),
                        "SetSessionExecutionMode" + suffix);
}

// Opens a model and reads its metadata. A GPU that is missing or refuses the model does not fail
// the load: the reason goes to FFallbackReason and the session is made on the CPU. The result is
// false when the file, the runtime, the CPU session or the metadata fails.
bool TOnnxModelRunner::LoadModel(const fs::path& AModelPath, bool AUseDirectML) {
  FLastError.clear();
  crn::ort::SessionOptionsPtr options;
  bool directMLAppended = false;
  // Comes before the file check, so a load that fails on a missing file leaves no former session
  // behind, and a run after it reports that the model is not loaded. It also clears the fallback
  // reason and the provider, which the steps below set anew.
  CloseSession();
  FRequestedDirectML = AUseDirectML;

  // The error_code overload does not throw on a file system error; a path that cannot be examined
  // ends up as "not found".
  std::error_code ec;
  if (!fs::exists(AModelPath, ec)) {
    SetError(crn::Format("Model file not found: %s", AModelPath.string()));
    return false;
  }
  std::string loadError;
  if (!FRuntime->Load(fs::path(), loadError)) {
    SetError(loadError);
    return false;
  }
  const TOrtApi* api = FRuntime->Api();

  Log(crn::Format("ONNX Runtime loaded: %s", FRuntime->LoadedPath()));
  if (!FRuntime->VersionString().empty()) Log(crn::Format("ONNX Runtime version: %s", FRuntime->VersionString()));
  Log(crn::Format("ONNX Runtime C API version: %d", FRuntime->ApiVersion()));
  Log(FRuntime->DirectMLAvailable()
          ? "DirectML C API export is available in the loaded ONNX Runtime DLL."
          : "DirectML C API export is absent in the loaded ONNX Runtime DLL; DirectML.dll alone does not enable GPU "
            "inference.");

  // The environment has to exist before the session and to outlive it; CloseSession releases them
  // in the opposite order.
  if (!CheckOrtStatus(api->CreateEnv(kOrtLoggingWarning, kLogId, crn::ort::Out(FEnv, api)), "CreateEnv")) return false;
  if (!ConfigureSessionOptions(options, "")) return false;

  // Three ways lead on from here: CPU by request, DirectML appended to the options, or CPU with
  // FFallbackReason filled. None of them returns, as the options still serve a CPU session when no
  // provider has been appended.
  if (!AUseDirectML) {
    Log("DirectML disabled. Using CPU provider.");
  } else if (ResolveGpuAdapterKey(FDirectMLAdapterKey, FDirectMLDeviceId)) {
    std::string appendError;
    if (FRuntime->AppendDirectMLProvider(options.get(), FDirectMLDeviceId, appendError)) {
      directMLAppended = true;
      Log("DirectML provider enabled.");
    } else {
      FFallbackReason = appendError;
      Log(FFallbackReason);
    }
  } else {
    // The two texts tell apart an automatic choice that found no GPU, where the key is empty, from
    // a chosen GPU that can no longer be resolved.
    FFallbackReason = FDirectMLAdapterKey.empty()
                          ? "No compatible GPU is available. Using CPU."
                          : "The selected GPU is unavailable. Using CPU. Choose an available GPU in Options > AI "
                            "Analysis.";
    Log(FFallbackReason);
  }

  // Runs on through the CPU fallback, so the reported creation time then includes the failed
  // DirectML attempt.
  const crn::Stopwatch creation = crn::Stopwatch::StartNew();
  const std::string modelPath = AModelPath.string();
  std::string createError;
  // The status is checked on the runtime directly and not through CheckOrtStatus, because a
  // failure on DirectML is not final here. FLastError stays empty when the CPU fallback then
  // succeeds.
  if (!FRuntime->CheckStatus(
          api->CreateSession(FEnv.get(), modelPath.c_str(), options.get(), crn::ort::Out(FSession, api)),
          createError)) {
    if (!directMLAppended) {
      SetError(crn::Format("CreateSession: %s", createError));
      return false;
    }
    const std::string failure = crn::Format("CreateSession with DirectML failed: %s", createError);
    Log(failure);
    Log("DirectML provider is not available. Falling back to CPU.");
    FFallbackReason = failure;
    FSession.reset();
    // The old options still carry the DirectML provider, so the CPU attempt needs a new set.
    options.reset();
    if (!ConfigureSessionOptions(options, " CPU fallback")) return false;
    if (!CheckOrtStatus(
            api->CreateSession(FEnv.get(), modelPath.c_str(), options.get(), crn::ort::Out(FSession, api)),
            "CreateSession CPU fallback")) {
      return false;
    }
    // Has to be set here: directMLAppended is still true, and the choice below would otherwise
    // name DirectML as the provider of a CPU session.
    FExecutionProvider = oepCPU;
  }
  // From here on CheckOrtStatus can recognise device failures, since it looks at the provider.
  if (FExecutionProvider == oepNone) FExecutionProvider = directMLAppended ? oepDirectML : oepCPU;
  FHeapKept.emplace();
  FSessionCreationMs = creation.ElapsedMilliseconds();

  if (FExecutionProvider == oepDirectML) {
    FDirectMLAdapterName = FRuntime->DirectMLDeviceDescription(FDirectMLDeviceId);
    Log(crn::Format("DirectML device %d: %s.", FDirectMLDeviceId, FDirectMLAdapterName));
  }
  Log(crn::Format("Selected ONNX execution provider: %s.", ExecutionProviderToText(FExecutionProvider)));
  if (AUseDirectML && FExecutionProvider == oepCPU && !FFallbackReason.empty()) {
    Log(crn::Format("CPU fallback reason: %s", FFallbackReason));
  }
  Log(crn::Format("ONNX session creation time: %d ms.", FSessionCreationMs));
  if (FIntraOpThreads > 0) Log(crn::Format("ONNX intra-op threads: %d.", FIntraOpThreads));
  Log(crn::Format("Model loaded: %s", modelPath));

  // Describes the CPU memory in which the input tensors and the reusable output buffers lie.
  // CreateInputTensors and PrepareReusableOutputs wrap their buffers with it.
  if (!CheckOrtStatus(
          api->CreateCpuMemoryInfo(kOrtArenaAllocator, kOrtMemTypeDefault, crn::ort::Out(FMemoryInfo, api)),
          "CreateCpuMemoryInfo")) {
    return false;
  }
  return ReadModelMetadata();
}

// Copies name, element type and dimensions of one model input or output. Errors go to errorText
// and not to FLastError, so that ReadModelMetadata can put the side and index in front, as in
// "Input[0] metadata: ...".
bool TOnnxModelRunner::ReadTensorDescriptor(const OrtTypeInfo* typeInfo, const std::string& name,
                                            TOnnxTensorDescriptor& descriptor, std::string& errorText) {
  const TOrtApi* api = FRuntime->Api();
  descriptor = TOnnxTensorDescriptor{};
  descriptor.Name = name;
  errorText.clear();
  // Borrowed from typeInfo and valid as long as that lives; it must not be released separately.
  const OrtTensorTypeAndShapeInfo* info = nullptr;
  if (!FRuntime->CheckStatus(api->CastTypeInfoToTensorInfo(typeInfo, &info), errorText)) return false;
  // The cast succeeds but yields null for types that are not tensors, such as sequences and maps.
  if (!info) {
    errorText = "type info is not a tensor.";
    return false;
  }
  size_t rank = 0;
  if (!FRuntime->CheckStatus(api->GetDimensionsCount(info, &rank), errorText)) return false;
  if (rank > static_cast<size_t>(kMaxInt32)) {
    errorText = "Tensor rank is too large.";
    return false;
  }
  int32_t elementType = 0;
  if (!FRuntime->CheckStatus(api->GetTensorElementType(info, &elementType), errorText)) return false;
  descriptor.ElementType = elementType;
  descriptor.Shape.assign(rank, 0);
  descriptor.SymbolicDimensions.assign(rank, std::string());
  // A scalar has rank 0 and no dimensions to fetch; its two lists stay empty and the descriptor is
  // still valid.
  if (rank > 0) {
    if (!FRuntime->CheckStatus(api->GetDimensions(info, descriptor.Shape.data(), rank), errorText)) return false;
    std::vector<const char*> symbols(rank, nullptr);
    if (!FRuntime->CheckStatus(api->GetSymbolicDimensions(info, symbols.data(), rank), errorText)) return false;
    // The symbol texts belong to the runtime's type info, which the caller releases soon after, so
    // they are copied into strings. Null means there is no symbol, and the entry stays empty.
    for (size_t i = 0; i < rank; ++i) {
      if (symbols[i]) descriptor.SymbolicDimensions[i] = symbols[i];
    }
  }
  return true;
}

// Reads the descriptors of both sides, lets ResolveImageInput settle which input takes the image,
// and publishes the result in FModelDescriptor. Needs a live session.
bool TOnnxModelRunner::ReadModelMetadata() {
  const TOrtApi* api = FRuntime->Api();
  OrtAllocator* allocator = nullptr;
  if (!CheckOrtStatus(api->GetAllocatorWithDefaultOptions(&allocator), "GetAllocatorWithDefaultOptions")) return false;
  size_t inputCount = 0;
  size_t outputCount = 0;
  if (!CheckOrtStatus(api->SessionGetInputCount(FSession.get(), &inputCount), "SessionGetInputCount")) return false;
  if (!CheckOrtStatus(api->SessionGetOutputCount(FSession.get(), &outputCount), "SessionGetOutputCount")) return false;
  if (inputCount == 0) {
    SetError("Model has no inputs.");
    return false;
  }
  if (outputCount == 0) {
    SetError("Model has no outputs.");
    return false;
  }
  if (inputCount > static_cast<size_t>(kMaxInt32) || outputCount > static_cast<size_t>(kMaxInt32)) {
    SetError("Model has too many inputs or outputs.");
    return false;
  }

  // Pairs the message texts of one side with the C functions that read it, so that a single loop
  // serves inputs and outputs alike.
  struct Side {
    const char* prefix;
    const char* nameLabel;
    const char* typeLabel;
    const char* metadataText;
    size_t count;
    OrtStatus* (*getName)(const OrtSession*, size_t, OrtAllocator*, char**);
    OrtStatus* (*getType)(const OrtSession*, size_t, OrtTypeInfo**);
    std::vector<TOnnxTensorDescriptor> tensors;
  };
  Side sides[2] = {
      {"Input", "SessionGetInputName", "SessionGetInputTypeInfo", "Input[%d] metadata: %s", inputCount,
       api->SessionGetInputName, api->SessionGetInputTypeInfo, {}},
      {"Output", "SessionGetOutputName", "SessionGetOutputTypeInfo", "Output[%d] metadata: %s", outputCount,
       api->SessionGetOutputName, api->SessionGetOutputTypeInfo, {}},
  };
  for (Side& side : sides) {
    for (size_t i = 0; i < side.count; ++i) {
      const int index = static_cast<int>(i);
      char* rawName = nullptr;
      if (!CheckOrtStatus(side.getName(FSession.get(), i, allocator, &rawName), side.nameLabel)) {
        // The name comes from the runtime's allocator and has to go back to the same one, on the
        // failure path as well. On success it is copied into a string before it is freed.
        if (rawName) api->AllocatorFree(allocator, rawName);
        return false;
      }
      const std::string name = rawName ? rawName : "";
      if (rawName) api->AllocatorFree(allocator, rawName);

      crn::ort::TypeInfoPtr typeInfo;
      if (!CheckOrtStatus(side.getType(FSession.get(), i, crn::ort::Out(typeInfo, api)), side.typeLabel)) return false;
      TOnnxTensorDescriptor descriptor;
      std::string errorText;
      if (!ReadTensorDescriptor(typeInfo.get(), name, descriptor, errorText)) {
        SetError(crn::Format(side.metadataText, index, errorText));
        return false;
      }
      Log(crn::Format("%s[%d] name=\"%s\" type=%s rank=%d shape=%s symbolic=%s dynamic=%s", side.prefix, index,
                      descriptor.Name, OnnxElementTypeToText(descriptor.ElementType), descriptor.Rank(),
                      descriptor.ShapeText(), descriptor.SymbolicShapeText(),
                      BoolText(descriptor.HasDynamicDimensions())));
      side.tensors.push_back(std::move(descriptor));
    }
  }

  // Built in a local and moved into the member after ResolveImageInput has succeeded. A model
  // without a usable image input thus leaves FModelDescriptor as CloseSession emptied it.
  TOnnxModelDescriptor descriptor;
  std::string errorText;
  if (!ResolveImageInput(sides[0].tensors, FLayoutOverride, descriptor, errorText)) {
    SetError(errorText);
    return false;
  }
  descriptor.Outputs = std::move(sides[1].tensors);
  FModelDescriptor = std::move(descriptor);
  const TOnnxTensorDescriptor& image = FModelDescriptor.Inputs[static_cast<size_t>(FModelDescriptor.ImageInputIndex)];
  FInputName = image.Name;
  FInputShape = image.Shape;
  // Index 0 exists because a model without outputs was turned away above. The single-output fields
  // describe this first one.
  FOutputName = FModelDescriptor.Outputs[0].Name;
  FOutputShape = FModelDescriptor.Outputs[0].Shape;
  const TOnnxModelDescriptor& d = FModelDescriptor;
  Log(crn::Format("Image input: index %d, layout %s, batch %d%s, channels %d, size %dx%d%s.", d.ImageInputIndex,
                  OnnxTensorLayoutToText(d.ImageLayout), d.BatchSize, d.DynamicBatch ? " (dynamic; using 1)" : "",
                  d.Channels, d.ImageWidth, d.ImageHeight,
                  (d.DynamicWidth || d.DynamicHeight) ? " (dynamic dimensions require configured inference size)"
                                                      : ""));
  return true;
}

// Checks the tensors against the model and wraps them for the runtime. Inputs must come in the
// model's order, since tensor i is compared with model input i by name. The names and values point
// into the caller's tensors, which therefore have to stay alive and unchanged until the run is
// over.
bool TOnnxModelRunner::CreateInputTensors(const std::vector<TOnnxTensorData>& inputs,
                                          std::vector<const char*>& names, std::vector<crn::ort::ValuePtr>& values) {
  names.clear();
  values.clear();
  const std::vector<TOnnxTensorDescriptor>& model = FModelDescriptor.Inputs;
  if (inputs.size() != model.size()) {
    SetError(crn::Format("Wrong input tensor count: model expects %d, got %d.", model.size(), inputs.size()));
    return false;
  }
  const TOrtApi* api = FRuntime->Api();
  for (size_t i = 0; i < inputs.size(); ++i) {
    const TOnnxTensorData& input = inputs[i];
    const TOnnxTensorDescriptor& expected = model[i];
    const int index = static_cast<int>(i);
    if (input.Name != expected.Name) {
      SetError(crn::Format("Input[%d] name mismatch: model expects \"%s\", got \"%s\".", index, expected.Name,
                           input.Name));
      return false;
    }
    if (input.ElementType != expected.ElementType) {
      SetError(crn::Format("Input[%d] \"%s\" type mismatch: model expects %s, got %s.", index, input.Name,
                           OnnxElementTypeToText(expected.ElementType), OnnxElementTypeToText(input.ElementType)));
      return false;
    }
    if (!RuntimeShapeFits(input.Shape, expected.Shape)) {
      SetError(crn::Format("Input[%d] \"%s\" runtime shape %s is incompatible with model shape %s.", index,
                           input.Name, ShapeToText(input.Shape), ShapeToText(expected.Shape)));
      return false;
    }
    void* start = nullptr;
    size_t count = 0;
    size_t bytes = 0;
    if (!TensorDataBuffer(input, start, count, bytes)) {
      SetError(crn::Format("Input[%d] \"%s\" has unsupported element type %s; float32 and int64 are supported.",
                           index, input.Name, OnnxElementTypeToText(input.ElementType)));
      return false;
    }
    const int64_t product = ShapeProduct(input.Shape);
    // The count is compared before the native call because the runtime goes by the shape. {1, 3,
    // 640, 640} needs exactly 1228800 values; 1228799 are refused.
    if (product == 0 || static_cast<uint64_t>(product) != count) {
      SetError(crn::Format("Input[%d] \"%s\" shape %s expects %d values, got %d.", index, input.Name,
                           ShapeToText(input.Shape), product, count));
      return false;
    }
    // The empty owner goes into the list first and is then filled in place, so the new value has
    // an owner from the start and goes away with the list when a later input fails.
    values.emplace_back();
    if (!CheckOrtStatus(api->CreateTensorWithDataAsOrtValue(FMemoryInfo.get(), start, bytes, input.Shape.data(),
                                                            input.Shape.size(), input.ElementType,
                                                            crn::ort::Out(values.back(), api)),
                        crn::Format("CreateTensorWithDataAsOrtValue input[%d]", index))) {
      return false;
    }
    names.push_back(input.Name.c_str());
    // Adds up over the inputs; RunSession has set the profile to zero beforehand.
    FLastInferenceProfile.InputElementCount += static_cast<uint64_t>(product);
  }
  return true;
}

// Runs the model and returns its outputs, choosing between bound and allocated buffers. One call
// can run the model twice: when a run on reusable buffers fails without a device failure, the same
// inputs are run again with allocated outputs. The profile then describes the second run.
bool TOnnxModelRunner::RunTensorsAllOutputs(const std::vector<TOnnxTensorData>& AInputs,
                                            std::vector<TOnnxTensorData>& AOutputs) {
  FDirectMLDeviceFailure = false;
  if (!FReuseOutputBuffers || FOutputReuseDisabledForSession) return RunSession(AInputs, AOutputs, false);
  if (FOutputReuseReady) {
    if (RunSession(AInputs, AOutputs, true)) return true;
    // Copied now because the second RunSession clears FLastError, while the first reason is still
    // needed if both runs fail.
    const std::string reason = FLastError;
    DisableOutputReuse(reason);
    // After a hung or removed device the session cannot recover, so other buffers would not help.
    // The flag stays set until the next call or until the session is closed.
    if (FDirectMLDeviceFailure) {
      FLastError = reason;
      Log("DirectML device failure detected; the unusable session will not be retried with different output "
          "buffers.");
      return false;
    }
    if (RunSession(AInputs, AOutputs, false)) {
      FLastError.clear();
      Log("Legacy ONNX output allocation fallback succeeded.");
      return true;
    }
    SetError(crn::Format("Reusable ONNX output run failed: %s Legacy output fallback also failed: %s", reason,
                         FLastError));
    return false;
  }
  if (!RunSession(AInputs, AOutputs, false)) return false;
  std::string prepareError;
  // The run itself has succeeded, so failing to prepare buffers costs only the reuse; the outputs
  // are returned and the call stays true.
  if (!PrepareReusableOutputs(AOutputs, prepareError)) DisableOutputReuse(prepareError);
  return true;
}

// Passes a single tensor under the name of the image input. A model with more inputs fails in
// CreateInputTensors with a wrong tensor count.
bool TOnnxModelRunner::RunFloatTensorAllOutputs(const TSingleArray& AInputData, const std::vector<int64_t>& AInputShape,
                                                std::vector<TOnnxTensorData>& AOutputs) {
  return RunTensorsAllOutputs({TOnnxTensorData::FromFloat32(FInputName, AInputShape, AInputData)}, AOutputs);
}

// Returns the first output as separate vectors, so that a later run on reusable buffers does not
// overwrite what the caller holds.
bool TOnnxModelRunner::RunFloatTensor(const TSingleArray& AInputData, const std::vector<int64_t>& AInputShape,
                                      std::vector<float>& AOutputData, std::vector<int64_t>& AOutputShape) {
  AOutputData.clear();
  AOutputShape.clear();
  std::vector<TOnnxTensorData> outputs;
  if (!RunFloatTensorAllOutputs(AInputData, AInputShape, outputs)) return false;
  if (outputs.empty()) {
    SetError("Run returned no output tensors.");
    return false;
  }
  AOutputData = outputs[0].Data.Values();
  AOutputShape = outputs[0].Shape;
  return true;
}

// outputValues goes in and comes out: entries that are set are the buffers to write into, and null
// ones are filled by the runtime. Both times are recorded on failure too.
bool TOnnxModelRunner::CreateInputsAndRun(const std::vector<TOnnxTensorData>& inputs,
                                          std::vector<OrtValue*>& outputValues, const char* runLabel) {
  std::vector<const char*> inputNames;
  std::vector<crn::ort::ValuePtr> inputValues;
  Clock::time_point stepStart = Clock::now();
  const bool inputsCreated = CreateInputTensors(inputs, inputNames, inputValues);
  FLastInferenceProfile.CreateInputTensorMs = Ms(Clock::now() - stepStart);
  if (!inputsCreated) return false;
  // Bare handles beside their owners in inputValues. The owners live until this method returns,
  // and so past the end of Run.
  std::vector<const OrtValue*> inputHandles;
  for (const crn::ort::ValuePtr& v : inputValues) inputHandles.push_back(v.get());
  std::vector<const char*> outputNames;
  for (const TOnnxTensorDescriptor& o : FModelDescriptor.Outputs) outputNames.push_back(o.Name.c_str());
  stepStart = Clock::now();
  const bool ran = CheckOrtStatus(
      FRuntime->Api()->Run(FSession.get(), nullptr, inputNames.data(), inputHandles.data(), inputHandles.size(),
                           outputNames.data(), outputNames.size(), outputValues.data()),
      runLabel);
  FLastInferenceProfile.OrtRunMs = Ms(Clock::now() - stepStart);
  return ran;
}

// Reads type, shape and value count of one output and checks the type against the metadata. The
// shape is only read, as a model may have dynamic output dimensions; for bound outputs
// CheckReusableOutput compares it with the buffer.
bool TOnnxModelRunner::ReadOutputHeader(OrtValue* value, int index, const TOnnxTensorDescriptor& expected,
                                        bool reusable, int32_t& elementType, std::vector<int64_t>& shape,
                                        size_t& count) {
  const TOrtApi* api = FRuntime->Api();
  const char* what = reusable ? "reusable output" : "output";
  crn::ort::TensorInfoPtr info;
  if (!CheckOrtStatus(api->GetTensorTypeAndShape(value, crn::ort::Out(info, api)),
                      crn::Format("GetTensorTypeAndShape %s[%d]", what, index))) {
    return false;
  }
  if (!CheckOrtStatus(api->GetTensorElementType(info.get(), &elementType),
                      crn::Format("GetTensorElementType %s[%d]", what, index))) {
    return false;
  }
  if (elementType != expected.ElementType) {
    SetError(crn::Format("Output[%d] \"%s\" type mismatch: model metadata expects %s, runtime returned %s.", index,
                         expected.Name, OnnxElementTypeToText(expected.ElementType),
                         OnnxElementTypeToText(elementType)));
    return false;
  }
  if (elementType != kOnnxElementFloat32 && elementType != kOnnxElementInt64) {
    SetError(crn::Format("Output[%d] has unsupported element type %s; float32 and int64 are supported.", index,
                         OnnxElementTypeToText(elementType)));
    return false;
  }
  size_t rank = 0;
  if (!CheckOrtStatus(api->GetDimensionsCount(info.get(), &rank),
                      crn::Format("GetDimensionsCount %s[%d]", what, index))) {
    return false;
  }
  if (rank > static_cast<size_t>(kMaxInt32)) {
    SetError(reusable ? crn::Format("Reusable ONNX output[%d] rank is too large.", index)
                      : crn::Format("Output[%d] rank is too large.", index));
    return false;
  }
  shape.assign(rank, 0);
  if (rank > 0 && !CheckOrtStatus(api->GetDimensions(info.get(), shape.data(), rank),
                                  crn::Format("GetDimensions %s[%d]", what, index))) {
    return false;
  }
  return CheckOrtStatus(api->GetTensorShapeElementCount(info.get(), &count),
                        crn::Format("GetTensorShapeElementCount %s[%d]", what, index));
}

// Copies an output allocated by the runtime into storage of the record. The copy is needed because
// RunAndReadOutputs releases the runtime's value when it returns.
bool TOnnxModelRunner::CopyAllocatedOutput(OrtValue* value, int index, const TOnnxTensorDescriptor& expected,
                                           int32_t elementType, std::vector<int64_t> shape, size_t count,
                                           TOnnxTensorData& output, Clock::duration& copyTime) {
  if (count == 0) {
    SetError(crn::Format("Output[%d] tensor is empty.", index));
    return false;
  }
  if (count > static_cast<size_t>(kMaxInt32)) {
    SetError(crn::Format("Output[%d] tensor is too large: %d values.", index, count));
    return false;
  }
  FLastInferenceProfile.OutputElementCount += count;
  const Clock::time_point copyStart = Clock::now();
  void* address = nullptr;
  if (!CheckOrtStatus(FRuntime->Api()->GetTensorMutableData(value, &address),
                      crn::Format("GetTensorMutableData output[%d]", index))) {
    return false;
  }
  if (!address) {
    SetError(crn::Format("Run returned nil output[%d] \"%s\".", index, expected.Name));
    return false;
  }
  output.Name = expected.Name;
  output.ElementType = elementType;
  output.Shape = std::move(shape);
  if (elementType == kOnnxElementFloat32) {
    output.Data = TSingleArray(count);
    std::memcpy(output.Data.data(), address, count * sizeof(float));
  } else {
    output.Int64Data = TInt64Array(count);
    std::memcpy(output.Int64Data.data(), address, count * sizeof(int64_t));
  }
  copyTime += Clock::now() - copyStart;
  return true;
}

// Makes sure that the runtime has written its result into the bound buffer, as nothing is copied
// afterwards. If the buffer was made for {1, 100, 6} and the output is {1, 80, 6}, this fails, and
// RunTensorsAllOutputs repeats the run with allocated outputs.
bool TOnnxModelRunner::CheckReusableOutput(OrtValue* value, int index, const TOnnxTensorData& buffer,
                                           const std::vector<int64_t>& shape, size_t count) {
  if (!ShapesEqual(shape, buffer.Shape)) {
    SetError(crn::Format("Reusable ONNX output[%d] shape changed: expected %s, got %s.", index,
                         ShapeToText(buffer.Shape), ShapeToText(shape)));
    return false;
  }
  void* start = nullptr;
  size_t bufferCount = 0;
  size_t bytes = 0;
  if (!TensorDataBuffer(buffer, start, bufferCount, bytes)) {
    SetError(crn::Format("Output[%d] has unsupported element type %s; float32 and int64 are supported.", index,
                         OnnxElementTypeToText(buffer.ElementType)));
    return false;
  }
  if (count != bufferCount) {
    SetError(crn::Format("Reusable ONNX output[%d] size changed: expected %d, got %d values.", index, bufferCount,
                         count));
    return false;
  }
  FLastInferenceProfile.OutputElementCount += count;
  void* address = nullptr;
  if (!CheckOrtStatus(FRuntime->Api()->GetTensorMutableData(value, &address),
                      crn::Format("GetTensorMutableData reusable output[%d]", index))) {
    return false;
  }
  // The caller receives the buffer itself, so data at another address would mean handing out the
  // values of an earlier run.
  if (address != start) {
    SetError(crn::Format("ONNX Runtime changed reusable output[%d] data address.", index));
    return false;
  }
  return true;
}

// Frames one run: clears error, profile and outputs, takes the total time and leaves outputs empty
// on failure. Successful runs alone are counted, so the first-inference log waits for the first
// one that works.
bool TOnnxModelRunner::RunSession(const std::vector<TOnnxTensorData>& inputs, std::vector<TOnnxTensorData>& outputs,
                                  bool reusable) {
  FLastError.clear();
  FLastInferenceProfile = TInferenceProfile{};
  outputs.clear();
  const Clock::time_point started = Clock::now();
  const bool ok = RunAndReadOutputs(inputs, outputs, reusable);
  FLastInferenceProfile.TotalMs = Ms(Clock::now() - started);
  if (!ok) {
    outputs.clear();
    return false;
  }
  ++FInferenceCount;
  if (FInferenceCount == 1) LogFirstInference(inputs, outputs);
  return true;
}

bool TOnnxModelRunner::RunAndReadOutputs(const std::vector<TOnnxTensorData>& inputs,
                                         std::vector<TOnnxTensorData>& outputs, bool reusable) {
  if (!FSession) {
    SetError("Model is not loaded.");
    return false;
  }
  const std::vector<TOnnxTensorDescriptor>& modelOutputs = FModelDescriptor.Outputs;
  // The records, their runtime values and the model outputs are addressed by the same index below,
  // so the three lists must be equally long.
  if (reusable && (modelOutputs.empty() || FReusableOutputs.size() != modelOutputs.size() ||
                   FReusableOutputValues.size() != modelOutputs.size())) {
    SetError("Reusable ONNX output buffers are incomplete.");
    return false;
  }
  if (modelOutputs.empty()) {
    SetError("Run returned no output tensors.");
    return false;
  }
  // Null entries let the runtime allocate; whatever it hands back that is not
  // a bound buffer is released here, also after a failed run.
  std::vector<OrtValue*> bound(modelOutputs.size(), nullptr);
  // Borrowed handles; FReusableOutputValues remains the owner.
  if (reusable) {
    for (size_t i = 0; i < bound.size(); ++i) bound[i] = FReusableOutputValues[i].get();
  }
  // A second list, so that comparing it with bound after the run shows which entries the runtime
  // has filled or replaced.
  std::vector<OrtValue*> outputValues = bound;
  const bool ran = CreateInputsAndRun(inputs, outputValues, reusable ? "Run with reusable outputs" : "Run");
  std::vector<crn::ort::ValuePtr> allocated;
  // Takes ownership before the result is examined, and holds the values until this method returns,
  // so the loop below can still read them through the bare handles. Bound handles are left out,
  // since a second owner would release them twice.
  for (size_t i = 0; i < outputValues.size(); ++i) {
    if (outputValues[i] && outputValues[i] != bound[i])
      allocated.emplace_back(outputValues[i], crn::ort::ValuePtr::deleter_type{FRuntime->Api()});
  }
  if (!ran) return false;

  // Allocated outputs are filled one by one in the loop. With reusable buffers the list stays
  // empty until the single assignment at the end.
  if (!reusable) outputs.resize(modelOutputs.size());
  Clock::duration metadataTime{};
  Clock::duration copyTime{};
  for (size_t i = 0; i < modelOutputs.size(); ++i) {
    const int index = static_cast<int>(i);
    const TOnnxTensorDescriptor& expected = modelOutputs[i];
    OrtValue* const value = outputValues[i];
    if (reusable && value != bound[i]) {
      SetError(crn::Format("ONNX Runtime replaced reusable output[%d] handle.", index));
      return false;
    }
    if (!value) {
      SetError(crn::Format("Run returned nil output[%d] \"%s\".", index, expected.Name));
      return false;
    }
    const Clock::time_point metadataStart = Clock::now();
    int32_t elementType = 0;
    std::vector<int64_t> shape;
    size_t count = 0;
    if (!ReadOutputHeader(value, index, expected, reusable, elementType, shape, count)) return false;
    if (reusable) {
      if (!CheckReusableOutput(value, index, FReusableOutputs[i], shape, count)) return false;
      metadataTime += Clock::now() - metadataStart;
    } else {
      metadataTime += Clock::now() - metadataStart;
      if (!CopyAllocatedOutput(value, index, expected, elementType, std::move(shape), count, outputs[i], copyTime))
        return false;
    }
  }
  // Converted after summing: three outputs of 0.4 ms are reported as 1 ms, where converting them
  // one by one would give 0. CopyOutputMs stays 0 for a reusable run.
  FLastInferenceProfile.ReadOutputMetadataMs = Ms(metadataTime);
  FLastInferenceProfile.CopyOutputMs = Ms(copyTime);
  // The next reusable run writes into this same storage, so a caller that wants to keep the values
  // beyond it has to copy them.
  if (reusable) outputs = FReusableOutputs;  // records sharing the reusable storage
  return true;
}

// The first run after a load uses allocated outputs, because CloseSession clears
// FOutputReuseReady. The output copy time logged here is therefore that of a real copy.
void TOnnxModelRunner::LogFirstInference(const std::vector<TOnnxTensorData>& inputs,
                                         const std::vector<TOnnxTensorData>& outputs) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    Log(crn::Format("First inference input[%d] \"%s\" %s runtime shape: %s.", static_cast<int>(i), inputs[i].Name,
                    OnnxElementTypeToText(inputs[i].ElementType), ShapeToText(inputs[i].Shape)));
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    Log(crn::Format("First inference output[%d] \"%s\" runtime shape: %s.", static_cast<int>(i), outputs[i].Name,
                    ShapeToText(outputs[i].Shape)));
  }
  const TInferenceProfile& p = FLastInferenceProfile;
  Log(crn::Format("First inference timing: total %d ms; input tensor %d ms; Ort.Run %d ms; output metadata %d ms; "
                  "output copy %d ms.",
                  p.TotalMs, p.CreateInputTensorMs, p.OrtRunMs, p.ReadOutputMetadataMs, p.CopyOutputMs));
}

// Builds one buffer per model output, shaped like the outputs of the run just made, and wraps it
// as a runtime value for later runs to write into. Errors go to errorText and leave FLastError
// alone, as the run that supplied the outputs was a success.
bool TOnnxModelRunner::PrepareReusableOutputs(const std::vector<TOnnxTensorData>& outputs, std::string& errorText) {
  errorText.clear();
  ReleaseReusableOutputs();
  const size_t modelCount = FModelDescriptor.Outputs.size();
  if (outputs.size() != modelCount) {
    errorText = crn::Format("Reusable ONNX output count mismatch: expected %d, got %d.", modelCount, outputs.size());
    return false;
  }
  if (!FMemoryInfo) {
    errorText = "Reusable ONNX output buffers are incomplete.";
    return false;
  }
  const TOrtApi* api = FRuntime->Api();
  FReusableOutputs.assign(outputs.size(), TOnnxTensorData{});
  FReusableOutputValues.resize(outputs.size());
  // Drops the buffers made so far, so a failure halfway leaves no partly filled lists behind.
  auto fail = [&](std::string text) {
    errorText = std::move(text);
    ReleaseReusableOutputs();
    return false;
  };
  uint64_t totalValues = 0;
  uint64_t totalBytes = 0;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const TOnnxTensorData& source = outputs[i];
    const int index = static_cast<int>(i);
    void* start = nullptr;
    size_t count = 0;
    size_t bytes = 0;
    if (!TensorDataBuffer(source, start, count, bytes)) {
      return fail(crn::Format("Output[%d] has unsupported element type %s; float32 and int64 are supported.", index,
                              OnnxElementTypeToText(source.ElementType)));
    }
    const int64_t product = ShapeProduct(source.Shape);
    if (product == 0 || static_cast<uint64_t>(product) != count) {
      return fail(crn::Format("Reusable ONNX output[%d] shape %s does not match %d typed values.", index,
                              ShapeToText(source.Shape), count));
    }
    TOnnxTensorData& buffer = FReusableOutputs[i];
    buffer.Name = source.Name;
    buffer.ElementType = source.ElementType;
    buffer.Shape = source.Shape;
    if (source.ElementType == kOnnxElementFloat32) {
      // Built from the values and not by assigning source.Data: copied records share their
      // storage, and later runs would then write over the results the caller gets from this one.
      buffer.Data = TSingleArray(source.Data.Values());
      // Moves the pointer from the source to the new buffer. The byte size found above still
      // holds, since the value count is the same.
      start = buffer.Data.data();
    } else {
      buffer.Int64Data = TInt64Array(source.Int64Data.Values());
      start = buffer.Int64Data.data();
    }
    std::string statusText;
    if (!FRuntime->CheckStatus(api->CreateTensorWithDataAsOrtValue(FMemoryInfo.get(), start, bytes,
                                                                   buffer.Shape.data(), buffer.Shape.size(),
                                                                   buffer.ElementType,
                                                                   crn::ort::Out(FReusableOutputValues[i], api)),
                               statusText)) {
      return fail(crn::Format("Could not create reusable ONNX output[%d]: %s", index, statusText));
    }
    totalValues += count;
    totalBytes += bytes;
  }
  // Set last, when the outputs have their values; from the next call on RunTensorsAllOutputs takes
  // the reusable path.
  FOutputReuseReady = true;
  // The size is rounded up to whole MiB: one float output of {1, 8400, 85} has 714000 values in
  // 2856000 bytes and is logged as 3 MiB.
  Log(crn::Format("Reusable ONNX output buffers prepared: %d tensors, %d values (%d MiB).", outputs.size(),
                  totalValues, (totalBytes + 1048575) / 1048576));
  return true;
}

// Holds until the session is closed or SetReuseOutputBuffers is called with true. Until then runs
// go straight to allocated outputs and do not try to build buffers again.
void TOnnxModelRunner::DisableOutputReuse(const std::string& reason) {
  ReleaseReusableOutputs();
  FOutputReuseDisabledForSession = true;
  FOutputReuseFallbackReason = reason;
  Log(crn::Format("Reusable ONNX output buffers disabled for this session: %s", reason));
}

void TOnnxModelRunner::ReleaseReusableOutputs() {
  // An unloaded runtime took its release functions with it.
  if (!FRuntime->Loaded()) {
    for (crn::ort::ValuePtr& v : FReusableOutputValues) static_cast<void>(v.release());
  }
  // The runtime values point into the memory of FReusableOutputs, so they are released before the
  // records. Results already handed to a caller share that storage and keep it alive.
  FReusableOutputValues.clear();
  FReusableOutputs.clear();
  FOutputReuseReady = false;
}

// Returns the runner to its unloaded state. It can be called with nothing loaded, as LoadModel
// does at its start and the destructor at the end.
void TOnnxModelRunner::CloseSession() {
  // Goes first because its values come from the runtime and should be gone before the session and
  // the environment are released.
  ReleaseReusableOutputs();
  if (!FRuntime->Loaded()) {
    static_cast<void>(FMemoryInfo.release());
    static_cast<void>(FSession.release());
    static_cast<void>(FEnv.release());
  }
  // Before the session's memory goes: its frees then give the heaps' empty
  // segments back.
  FHeapKept.reset();
  // The session is released before the environment it was created in.
  FMemoryInfo.reset();
  FSession.reset();
  FEnv.reset();
  // What follows clears the facts about the closed session. The requested settings, such as
  // FReuseOutputBuffers, FIntraOpThreads, FLayoutOverride and FDirectMLAdapterKey, are left as
  // they are and apply to the next load; FLastError and the last profile also stay readable.
  FInputName.clear();
  FOutputName.clear();
  FExecutionProvider = oepNone;
  FFallbackReason.clear();
  FDirectMLAdapterName.clear();
  FSessionCreationMs = 0;
  FInferenceCount = 0;
  FOutputReuseDisabledForSession = false;
  FOutputReuseFallbackReason.clear();
  FDirectMLDeviceFailure = false;
  FInputShape.clear();
  FOutputShape.clear();
  FModelDescriptor = TOnnxModelDescriptor::Empty();
}
