#pragma once
// One ONNX Runtime inference session for one model file: CPU or DirectML
// (falling back to the CPU), the model's signature, runs on caller-owned
// input memory with every input and output checked against the signature,
// and reusable output buffers that keep steady-state runs free of output
// allocations.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai/ObjectDetectionTypes.h"
#include "ai/OnnxModelTypes.h"
#include "ai/OnnxRuntimeApi.h"
#include "ai/OnnxRuntimeHandles.h"
#include "platform/ProcessHeap.h"

// True when the text names a DirectML device hang or removal (DXGI codes
// 887A0005 / 887A0006 or their names), in any letter case.
bool IsDirectMLDeviceFailureText(const std::string& text);

class TOnnxModelRunner {
 public:
  // Binds the process-wide runtime binding (not loaded yet).
  TOnnxModelRunner();
  // Binds the given runtime binding, which must outlive the runner.
  explicit TOnnxModelRunner(TOnnxRuntimeApi& runtime);
  virtual ~TOnnxModelRunner();
  TOnnxModelRunner(const TOnnxModelRunner&) = delete;
  TOnnxModelRunner& operator=(const TOnnxModelRunner&) = delete;

  // Closes any open session and opens one for the model file. DirectML
  // trouble is no failure: the session then runs on the CPU and
  // FallbackReason says why.
  bool LoadModel(const std::filesystem::path& AModelPath, bool AUseDirectML);

  // One inference. The inputs match the model inputs one for one in model
  // order; their memory must stay untouched until the call returns. Outputs
  // come in model order; with reusable buffers they share those buffers and
  // are overwritten by the next run. False leaves AOutputs empty.
  bool RunTensorsAllOutputs(const std::vector<TOnnxTensorData>& AInputs, std::vector<TOnnxTensorData>& AOutputs);
  // A model with a single input: that input from the data (shared, not copied).
  bool RunFloatTensorAllOutputs(const TSingleArray& AInputData, const std::vector<int64_t>& AInputShape,
                                std::vector<TOnnxTensorData>& AOutputs);
  // Private copies of the first output's values and shape.
  bool RunFloatTensor(const TSingleArray& AInputData, const std::vector<int64_t>& AInputShape,
                      std::vector<float>& AOutputData, std::vector<int64_t>& AOutputShape);

  const std::string& InputName() const { return FInputName; }
  const std::string& OutputName() const { return FOutputName; }
  const std::vector<int64_t>& InputShape() const { return FInputShape; }
  const std::vector<int64_t>& OutputShape() const { return FOutputShape; }
  const TOnnxModelDescriptor& ModelDescriptor() const { return FModelDescriptor; }
  TOnnxLayoutOverride LayoutOverride() const { return FLayoutOverride; }
  void SetLayoutOverride(TOnnxLayoutOverride value) { FLayoutOverride = value; }
  const std::string& LastError() const { return FLastError; }
  const TInferenceProfile& LastInferenceProfile() const { return FLastInferenceProfile; }
  bool RequestedDirectML() const { return FRequestedDirectML; }
  TOnnxExecutionProvider ExecutionProvider() const { return FExecutionProvider; }
  const std::string& FallbackReason() const { return FFallbackReason; }
  int32_t DirectMLDeviceId() const { return FDirectMLDeviceId; }
  const std::string& DirectMLAdapterKey() const { return FDirectMLAdapterKey; }
  void SetDirectMLAdapterKey(const std::string& value) { FDirectMLAdapterKey = value; }
  const std::string& DirectMLAdapterName() const { return FDirectMLAdapterName; }
  int64_t SessionCreationMs() const { return FSessionCreationMs; }
  int64_t InferenceCount() const { return FInferenceCount; }
  bool ReuseOutputBuffers() const { return FReuseOutputBuffers; }
  void SetReuseOutputBuffers(bool value);
  bool OutputBufferReuseActive() const { return FOutputReuseReady; }
  const std::string& OutputBufferFallbackReason() const { return FOutputReuseFallbackReason; }
  bool DirectMLDeviceFailure() const { return FDirectMLDeviceFailure; }
  // Threads one inference spreads over on the CPU, for sessions made from
  // now on; 0 leaves it to the runtime (one per core).
  int32_t IntraOpThreads() const { return FIntraOpThreads; }
  void SetIntraOpThreads(int32_t value) { FIntraOpThreads = value < 0 ? 0 : value; }
  const TDetectionLogProc& OnLog() const { return FOnLog; }
  void SetOnLog(TDetectionLogProc value) { FOnLog = std::move(value); }

 private:
  void Log(const std::string& line) const;
  void SetError(const std::string& text);
  bool CheckOrtStatus(OrtStatus* status, const std::string& label);
  bool ConfigureSessionOptions(crn::ort::SessionOptionsPtr& options, const std::string& suffix);
  bool ReadModelMetadata();
  bool ReadTensorDescriptor(const OrtTypeInfo* typeInfo, const std::string& name, TOnnxTensorDescriptor& descriptor,
                            std::string& errorText);
  bool CreateInputTensors(const std::vector<TOnnxTensorData>& inputs, std::vector<const char*>& names,
                          std::vector<crn::ort::ValuePtr>& values);
  // Checks and creates the inputs, then runs the session into outputValues
  // (null entries let the runtime allocate); both steps are timed.
  bool CreateInputsAndRun(const std::vector<TOnnxTensorData>& inputs, std::vector<OrtValue*>& outputValues,
                          const char* runLabel);
  // One run, into outputs the runtime allocates and that are copied out, or
  // into the reusable output buffers; counts and times it, and leaves
  // `outputs` empty on failure.
  bool RunSession(const std::vector<TOnnxTensorData>& inputs, std::vector<TOnnxTensorData>& outputs, bool reusable);
  bool RunAndReadOutputs(const std::vector<TOnnxTensorData>& inputs, std::vector<TOnnxTensorData>& outputs,
                         bool reusable);
  // An output's element type, checked against the model, and its shape.
  bool ReadOutputHeader(OrtValue* value, int index, const TOnnxTensorDescriptor& expected, bool reusable,
                        int32_t& elementType, std::vector<int64_t>& shape, size_t& count);
  bool CopyAllocatedOutput(OrtValue* value, int index, const TOnnxTensorDescriptor& expected, int32_t elementType,
                           std::vector<int64_t> shape, size_t count, TOnnxTensorData& output,
                           std::chrono::steady_clock::duration& copyTime);
  // The runtime wrote into the reusable buffer as it was bound.
  bool CheckReusableOutput(OrtValue* value, int index, const TOnnxTensorData& buffer,
                           const std::vector<int64_t>& shape, size_t count);
  void LogFirstInference(const std::vector<TOnnxTensorData>& inputs, const std::vector<TOnnxTensorData>& outputs);
  bool PrepareReusableOutputs(const std::vector<TOnnxTensorData>& outputs, std::string& errorText);
  void DisableOutputReuse(const std::string& reason);
  void ReleaseReusableOutputs();
  void CloseSession();

  TOnnxRuntimeApi* FRuntime;
  crn::ort::EnvPtr FEnv;
  crn::ort::SessionPtr FSession;
  // The session allocates its tensors afresh at every run (no memory
  // pattern, no CPU arena): the heaps keep what a run frees while it is open.
  std::optional<crn::HeapKeptForRepeatedRuns> FHeapKept;
  crn::ort::MemoryInfoPtr FMemoryInfo;
  std::string FInputName;
  std::string FOutputName;
  std::vector<int64_t> FInputShape;
  std::vector<int64_t> FOutputShape;
  TOnnxModelDescriptor FModelDescriptor;
  TOnnxLayoutOverride FLayoutOverride = oloAuto;
  std::string FLastError;
  TInferenceProfile FLastInferenceProfile;
  bool FRequestedDirectML = false;
  TOnnxExecutionProvider FExecutionProvider = oepNone;
  std::string FFallbackReason;
  int32_t FDirectMLDeviceId = 0;
  std::string FDirectMLAdapterName;
  std::string FDirectMLAdapterKey;
  int64_t FSessionCreationMs = 0;
  int64_t FInferenceCount = 0;
  bool FReuseOutputBuffers = true;
  int32_t FIntraOpThreads = 0;
  std::vector<TOnnxTensorData> FReusableOutputs;
  std::vector<crn::ort::ValuePtr> FReusableOutputValues;
  bool FOutputReuseReady = false;
  bool FOutputReuseDisabledForSession = false;
  std::string FOutputReuseFallbackReason;
  bool FDirectMLDeviceFailure = false;
  TDetectionLogProc FOnLog;
};
