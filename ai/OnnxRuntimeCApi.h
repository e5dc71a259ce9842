/*
 * Describes the binary layout of the runtime's function table and the plain types its calls use,
 * so that code can call an ONNX Runtime library it opened itself. The path runs from the exported
 * function of type TOrtGetApiBase to a TOrtApiBase, whose GetApi hands out a TOrtApi for a
 * requested version. Calls that can fail return an OrtStatus pointer, with null for success, and
 * give their results through pointer parameters. Objects that the caller creates go back through
 * the Release slot of their type. The compile-time checks at the end compare the position of every
 * typed slot with its index.
 */
#pragma once
// The part of ONNX Runtime's C API that this program calls, declared here
// because the runtime is loaded at run time and ships no header. The function
// table is append-only across runtime versions: every slot keeps its index,
// so the table below lists the first 101 slots by index and gives a typed
// pointer only to the slots we call. The static_asserts at the end pin the
// offsets we rely on.
#include <cstddef>
#include <cstdint>

extern "C" {

// These types are declared but not defined: the program holds pointers to them and leaves their
// contents to the runtime. Separate types let the compiler reject, say, a session passed where a
// value is expected.
struct OrtEnv;
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtSession;
struct OrtValue;
struct OrtRunOptions;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtSessionOptions;

// The fixed int32_t base gives these enums the width of the int32_t parameters in the table, so a
// value passes into a slot without a cast.
enum OrtErrorCodeValue : int32_t {
  kOrtOk = 0,
  kOrtFail = 1,
  kOrtInvalidArgument = 2,
};

// Passed to CreateEnv as the lowest severity to report: with kOrtLoggingWarning (2), levels 0 and
// 1 are left out.
enum OrtLoggingLevelValue : int32_t {
  kOrtLoggingVerbose = 0,
  kOrtLoggingInfo = 1,
  kOrtLoggingWarning = 2,
  kOrtLoggingError = 3,
  kOrtLoggingFatal = 4,
};

// Argument of SetSessionExecutionMode. The DirectML provider needs sequential execution, together
// with memory patterns switched off through DisableMemPattern.
enum OrtExecutionModeValue : int32_t {
  kOrtSequential = 0,
  kOrtParallel = 1,
};

// First argument of CreateCpuMemoryInfo; the values, the negative one included, are part of the
// binary interface and cannot be renumbered.
enum OrtAllocatorTypeValue : int32_t {
  kOrtInvalidAllocator = -1,
  kOrtDeviceAllocator = 0,
  kOrtArenaAllocator = 1,
};

// Second argument of CreateCpuMemoryInfo. Ordinary tensors in main memory use the default, 0.
enum OrtMemTypeValue : int32_t {
  kOrtMemTypeCpuInput = -2,
  kOrtMemTypeCpuOutput = -1,
  kOrtMemTypeDefault = 0,
};

// Element types use the ONNX numbering (1 float32, 7 int64, ...), passed as int32_t.

// The runtime's allocator: a small table of its own.
struct OrtAllocator {
  // The field order is the runtime's own layout. The static_asserts below cover TOrtApi only, so a
  // change here would go unnoticed at compile time.
  uint32_t version;
  void* (*Alloc)(OrtAllocator* self, size_t size);
  // Memory must go back to the allocator that gave it; the AllocatorFree slot of the main table
  // does the same with the allocator as an argument.
  void (*Free)(OrtAllocator* self, void* p);
  const OrtMemoryInfo* (*Info)(const OrtAllocator* self);
};

// Named here because TOrtApiBase returns a pointer to the table before the table itself is
// defined.
struct TOrtApi;

// The entry table, whose layout does not depend on the API version; the version is chosen by the
// call to GetApi.
struct TOrtApiBase {
  // Returns null when the runtime does not support the version, which is why LoadLocked asks in a
  // loop. The returned table belongs to the runtime and is not released.
  const TOrtApi* (*GetApi)(uint32_t version);
  // The text belongs to the runtime; LoadLocked copies it into a string of its own, so it can
  // still be read without the library.
  const char* (*GetVersionString)();
};

using TOrtGetApiBase = const TOrtApiBase* (*)();
// The DirectML provider export: options and a device id in, a status out (null on success).
using TOrtSessionOptionsAppendExecutionProviderDML = OrtStatus* (*)(OrtSessionOptions* options, int32_t deviceId);

// A slot we never call.
using TOrtUnusedSlot = void (*)();

// Every member is one pointer wide, so the number behind a slot times the pointer size is its
// offset. Adding, removing or moving a member shifts all later calls onto wrong functions. To use
// another slot, replace its TOrtUnusedSlot with the typed pointer in place and add a CRN_ORT_SLOT
// line for it.
struct TOrtApi {
  // Makes a status from a code and a message. A status made here is released like one that a
  // failed call returned.
  OrtStatus* (*CreateStatus)(int32_t code, const char* message);                                     // 0
  TOrtUnusedSlot GetErrorCode;                                                                        // 1
  // The returned text lives inside the status, so it has to be copied before ReleaseStatus.
  const char* (*GetErrorMessage)(const OrtStatus* status);                                            // 2
  // The environment has to outlive the sessions created from it.
  OrtStatus* (*CreateEnv)(int32_t logSeverityLevel, const char* logId, OrtEnv** out);                // 3
  TOrtUnusedSlot CreateEnvWithCustomLogger;                                                           // 4
  TOrtUnusedSlot EnableTelemetryEvents;                                                               // 5
  TOrtUnusedSlot DisableTelemetryEvents;                                                              // 6
  // The path is a narrow char string, as the runtime expects outside Windows; its Windows builds
  // take wide characters here.
  OrtStatus* (*CreateSession)(const OrtEnv* env, const char* modelPath, const OrtSessionOptions* options,
                              OrtSession** out);                                                      // 7
  TOrtUnusedSlot CreateSessionFromArray;                                                              // 8
  // Names and values are paired by position: inputs[i] is fed to inputNames[i], and outputs[i]
  // receives the value of outputNames[i]. An outputs entry that is null on entry is filled with a
  // new value, which the caller then releases.
  OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* runOptions, const char* const* inputNames,
                    const OrtValue* const* inputs, size_t inputCount, const char* const* outputNames,
                    size_t outputCount, OrtValue** outputs);                                          // 9
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);                                        // 10
  TOrtUnusedSlot SetOptimizedModelFilePath;                                                           // 11
  TOrtUnusedSlot CloneSessionOptions;                                                                 // 12
  OrtStatus* (*SetSessionExecutionMode)(OrtSessionOptions* options, int32_t mode);                    // 13
  TOrtUnusedSlot EnableProfiling;                                                                     // 14
  TOrtUnusedSlot DisableProfiling;                                                                    // 15
  TOrtUnusedSlot EnableMemPattern;                                                                    // 16
  // Memory patterns plan buffers ahead from fixed shapes, which the DirectML provider does not
  // support.
  OrtStatus* (*DisableMemPattern)(OrtSessionOptions* options);                                        // 17
  TOrtUnusedSlot EnableCpuMemArena;                                                                   // 18
  // HasRequiredFunctions does not ask for this slot, so a runtime without it still loads.
  OrtStatus* (*DisableCpuMemArena)(OrtSessionOptions* options);                                       // 19
  TOrtUnusedSlot SetSessionLogId;                                                                     // 20
  TOrtUnusedSlot SetSessionLogVerbosityLevel;                                                         // 21
  TOrtUnusedSlot SetSessionLogSeverityLevel;                                                          // 22
  TOrtUnusedSlot SetSessionGraphOptimizationLevel;                                                    // 23
  // Sets how many threads work inside one operator; 0 leaves the choice to the runtime. Like
  // DisableCpuMemArena, it is not among the slots that HasRequiredFunctions asks for.
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int threads);                         // 24
  TOrtUnusedSlot SetInterOpNumThreads;                                                                // 25
  TOrtUnusedSlot CreateCustomOpDomain;                                                                // 26
  TOrtUnusedSlot CustomOpDomain_Add;                                                                  // 27
  TOrtUnusedSlot AddCustomOpDomain;                                                                   // 28
  TOrtUnusedSlot RegisterCustomOpsLibrary;                                                            // 29
  OrtStatus* (*SessionGetInputCount)(const OrtSession* session, size_t* out);                         // 30
  OrtStatus* (*SessionGetOutputCount)(const OrtSession* session, size_t* out);                        // 31
  TOrtUnusedSlot SessionGetOverridableInitializerCount;                                               // 32
  // Hands out a new object that the caller gives back with ReleaseTypeInfo. The index runs from 0
  // up to, but not including, the count from SessionGetInputCount.
  OrtStatus* (*SessionGetInputTypeInfo)(const OrtSession* session, size_t index, OrtTypeInfo** out);  // 33
  OrtStatus* (*SessionGetOutputTypeInfo)(const OrtSession* session, size_t index, OrtTypeInfo** out); // 34
  TOrtUnusedSlot SessionGetOverridableInitializerTypeInfo;                                            // 35
  // The name is allocated with the allocator passed in, so the caller frees it through
  // AllocatorFree with that same allocator.
  OrtStatus* (*SessionGetInputName)(const OrtSession* session, size_t index, OrtAllocator* allocator,
                                    char** out);                                                      // 36
  OrtStatus* (*SessionGetOutputName)(const OrtSession* session, size_t index, OrtAllocator* allocator,
                                     char** out);                                                     // 37
  TOrtUnusedSlot SessionGetOverridableInitializerName;                                                // 38
  TOrtUnusedSlot CreateRunOptions;                                                                    // 39
  TOrtUnusedSlot RunOptionsSetRunLogVerbosityLevel;                                                   // 40
  TOrtUnusedSlot RunOptionsSetRunLogSeverityLevel;                                                    // 41
  TOrtUnusedSlot RunOptionsSetRunTag;                                                                 // 42
  TOrtUnusedSlot RunOptionsGetRunLogVerbosityLevel;                                                   // 43
  TOrtUnusedSlot RunOptionsGetRunLogSeverityLevel;                                                    // 44
  TOrtUnusedSlot RunOptionsGetRunTag;                                                                 // 45
  TOrtUnusedSlot RunOptionsSetTerminate;                                                              // 46
  TOrtUnusedSlot RunOptionsUnsetTerminate;                                                            // 47
  TOrtUnusedSlot CreateTensorAsOrtValue;                                                              // 48
  // The value refers to the caller's buffer and copies nothing, so the buffer has to outlive the
  // value. dataBytes counts bytes, not elements: a float32 tensor of shape 1x3x640x640 has
  // 1,228,800 elements and needs 4,915,200.
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* data, size_t dataBytes,
                                               const int64_t* shape, size_t shapeLength, int32_t elementType,
                                               OrtValue** out);                                       // 49
  TOrtUnusedSlot IsTensor;                                                                            // 50
  // The pointer leads into the value's own storage and is invalid once the value is released.
  OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out);                                    // 51
  TOrtUnusedSlot FillStringTensor;                                                                    // 52
  TOrtUnusedSlot GetStringTensorDataLength;                                                           // 53
  TOrtUnusedSlot GetStringTensorContent;                                                              // 54
  // The result is a view into typeInfo, hence the const pointer: it is not released separately and
  // must not be used after ReleaseTypeInfo. It is null if the type is not a tensor.
  OrtStatus* (*CastTypeInfoToTensorInfo)(const OrtTypeInfo* typeInfo,
                                         const OrtTensorTypeAndShapeInfo** out);                      // 55
  TOrtUnusedSlot GetOnnxTypeFromTypeInfo;                                                             // 56
  TOrtUnusedSlot CreateTensorTypeAndShapeInfo;                                                        // 57
  TOrtUnusedSlot SetTensorElementType;                                                                // 58
  TOrtUnusedSlot SetDimensions;                                                                       // 59
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, int32_t* out);            // 60
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, size_t* out);               // 61
  // The caller supplies the array and takes count from GetDimensionsCount first. A dimension
  // without a fixed size comes back as -1.
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, int64_t* values, size_t count);  // 62
  // Fills an array of the same length as GetDimensions; the texts belong to info and live no
  // longer than it does.
  OrtStatus* (*GetSymbolicDimensions)(const OrtTensorTypeAndShapeInfo* info, const char** names,
                                      size_t count);                                                  // 63
  // The product of the dimensions: 705,600 for a shape of 1x84x8400.
  OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info, size_t* out);       // 64
  // Unlike the view from CastTypeInfoToTensorInfo, this object is new and goes back through
  // ReleaseTensorTypeAndShapeInfo.
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out);        // 65
  TOrtUnusedSlot GetTypeInfo;                                                                         // 66
  TOrtUnusedSlot GetValueType;                                                                        // 67
  TOrtUnusedSlot CreateMemoryInfo;                                                                    // 68
  OrtStatus* (*CreateCpuMemoryInfo)(int32_t allocatorType, int32_t memType, OrtMemoryInfo** out);     // 69
  TOrtUnusedSlot CompareMemoryInfo;                                                                   // 70
  TOrtUnusedSlot MemoryInfoGetName;                                                                   // 71
  TOrtUnusedSlot MemoryInfoGetId;                                                                     // 72
  TOrtUnusedSlot MemoryInfoGetMemType;                                                                // 73
  TOrtUnusedSlot MemoryInfoGetType;                                                                   // 74
  TOrtUnusedSlot AllocatorAlloc;                                                                      // 75
  OrtStatus* (*AllocatorFree)(OrtAllocator* allocator, void* p);                                      // 76
  TOrtUnusedSlot AllocatorGetInfo;                                                                    // 77
  // Gives the runtime's shared default allocator, which the caller uses but does not release.
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);                                   // 78
  TOrtUnusedSlot AddFreeDimensionOverride;                                                            // 79
  TOrtUnusedSlot GetValue;                                                                            // 80
  TOrtUnusedSlot GetValueCount;                                                                       // 81
  TOrtUnusedSlot CreateValue;                                                                         // 82
  TOrtUnusedSlot CreateOpaqueValue;                                                                   // 83
  TOrtUnusedSlot GetOpaqueValue;                                                                      // 84
  TOrtUnusedSlot KernelInfoGetAttribute_float;                                                        // 85
  TOrtUnusedSlot KernelInfoGetAttribute_int64;                                                        // 86
  TOrtUnusedSlot KernelInfoGetAttribute_string;                                                       // 87
  TOrtUnusedSlot KernelContext_GetInputCount;                                                         // 88
  TOrtUnusedSlot KernelContext_GetOutputCount;                                                        // 89
  TOrtUnusedSlot KernelContext_GetInput;                                                              // 90
  TOrtUnusedSlot KernelContext_GetOutput;                                                             // 91
  // The release slots return nothing, so they have no failure to check. The owners in crn::ort
  // name these members as template arguments and call them through the table the object came from.
  void (*ReleaseEnv)(OrtEnv* env);                                                                    // 92
  void (*ReleaseStatus)(OrtStatus* status);                                                           // 93
  void (*ReleaseMemoryInfo)(OrtMemoryInfo* info);                                                     // 94
  void (*ReleaseSession)(OrtSession* session);                                                        // 95
  void (*ReleaseValue)(OrtValue* value);                                                              // 96
  TOrtUnusedSlot ReleaseRunOptions;                                                                   // 97
  void (*ReleaseTypeInfo)(OrtTypeInfo* typeInfo);                                                     // 98
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* info);                             // 99
  void (*ReleaseSessionOptions)(OrtSessionOptions* options);                                          // 100
  // Later slots exist in newer runtimes; nothing here reads past slot 100.
};

}  // extern "C"

namespace crn::ort_slots {
// With 8-byte pointers, Slot(49) is 392. Function pointers have the size of void* on the platforms
// this is built for, and the checks below would fail if they did not.
constexpr size_t Slot(size_t index) { return index * sizeof(void*); }
}  // namespace crn::ort_slots

// The comparison happens at compile time, so a misplaced member stops the build with its name in
// the message. It checks position only: a wrong parameter list in the table would still compile.
#define CRN_ORT_SLOT(name, index) \
  static_assert(offsetof(TOrtApi, name) == crn::ort_slots::Slot(index), "ONNX Runtime slot " #name " moved")
CRN_ORT_SLOT(CreateStatus, 0);
CRN_ORT_SLOT(GetErrorMessage, 2);
CRN_ORT_SLOT(CreateEnv, 3);
CRN_ORT_SLOT(CreateSession, 7);
CRN_ORT_SLOT(Run, 9);
CRN_ORT_SLOT(CreateSessionOptions, 10);
CRN_ORT_SLOT(SetSessionExecutionMode, 13);
// The order of these lines has no effect, as each one stands alone.
CRN_ORT_SLOT(SetIntraOpNumThreads, 24);
CRN_ORT_SLOT(DisableMemPattern, 17);
CRN_ORT_SLOT(DisableCpuMemArena, 19);
CRN_ORT_SLOT(SessionGetInputCount, 30);
CRN_ORT_SLOT(SessionGetOutputCount, 31);
CRN_ORT_SLOT(SessionGetInputTypeInfo, 33);
CRN_ORT_SLOT(SessionGetOutputTypeInfo, 34);
CRN_ORT_SLOT(SessionGetInputName, 36);
CRN_ORT_SLOT(SessionGetOutputName, 37);
CRN_ORT_SLOT(CreateTensorWithDataAsOrtValue, 49);
CRN_ORT_SLOT(GetTensorMutableData, 51);
CRN_ORT_SLOT(CastTypeInfoToTensorInfo, 55);
CRN_ORT_SLOT(GetTensorElementType, 60);
CRN_ORT_SLOT(GetDimensionsCount, 61);
CRN_ORT_SLOT(GetDimensions, 62);
CRN_ORT_SLOT(GetSymbolicDimensions, 63);
CRN_ORT_SLOT(GetTensorShapeElementCount, 64);
CRN_ORT_SLOT(GetTensorTypeAndShape, 65);
CRN_ORT_SLOT(CreateCpuMemoryInfo, 69);
CRN_ORT_SLOT(AllocatorFree, 76);
CRN_ORT_SLOT(GetAllocatorWithDefaultOptions, 78);
CRN_ORT_SLOT(ReleaseEnv, 92);
CRN_ORT_SLOT(ReleaseStatus, 93);
CRN_ORT_SLOT(ReleaseMemoryInfo, 94);
CRN_ORT_SLOT(ReleaseSession, 95);
CRN_ORT_SLOT(ReleaseValue, 96);
CRN_ORT_SLOT(ReleaseTypeInfo, 98);
CRN_ORT_SLOT(ReleaseTensorTypeAndShapeInfo, 99);
CRN_ORT_SLOT(ReleaseSessionOptions, 100);
// Also catches a member added after slot 100, which no offset check would see: 101 slots of 8
// bytes make 808.
static_assert(sizeof(TOrtApi) == crn::ort_slots::Slot(101), "the declared table covers slots 0 to 100");
#undef CRN_ORT_SLOT
