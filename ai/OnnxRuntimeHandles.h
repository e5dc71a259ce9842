#pragma once
// Owners of ONNX Runtime objects. The runtime's release functions sit in its
// function table, so each owner keeps the table its object came from.
#include "ai/OnnxRuntimeCApi.h"
#include "platform/UniqueHandle.h"

namespace crn::ort {

using EnvPtr = UniqueTableHandle<OrtEnv, &TOrtApi::ReleaseEnv>;
using SessionPtr = UniqueTableHandle<OrtSession, &TOrtApi::ReleaseSession>;
using SessionOptionsPtr = UniqueTableHandle<OrtSessionOptions, &TOrtApi::ReleaseSessionOptions>;
using MemoryInfoPtr = UniqueTableHandle<OrtMemoryInfo, &TOrtApi::ReleaseMemoryInfo>;
using ValuePtr = UniqueTableHandle<OrtValue, &TOrtApi::ReleaseValue>;
using TypeInfoPtr = UniqueTableHandle<OrtTypeInfo, &TOrtApi::ReleaseTypeInfo>;
using TensorInfoPtr = UniqueTableHandle<OrtTensorTypeAndShapeInfo, &TOrtApi::ReleaseTensorTypeAndShapeInfo>;

// Lets a runtime call that hands an object out fill `owner`, which from then
// on releases through `api`: `api->CreateEnv(..., crn::ort::Out(owner, api))`.
template <class Owner>
HandleOut<Owner> Out(Owner& owner, const TOrtApi* api) {
  owner = Owner(nullptr, typename Owner::deleter_type{api});
  return HandleOut<Owner>(owner);
}

}  // namespace crn::ort
