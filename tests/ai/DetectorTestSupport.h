#pragma once
// Helpers shared by the model runner and detector tests: the tiny generated
// models, a log collector, a pretend graphics adapter and a runtime wrapper
// that offers the DirectML provider (see ort_directml_shim.c).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/CRNGpuDevices.h"
#include "ai/ObjectDetectionTypes.h"
#include "tests/common/Fixtures.h"

namespace crn::test {

// A model made by tests/ai/make_detector_models.py with the given arguments.
std::filesystem::path DetectorModel(const std::string& name, const std::string& args);

// Collects log lines.
class LogLines {
 public:
  TDetectionLogProc Proc() {
    return [this](const std::string& line) { Lines.push_back(line); };
  }
  bool Has(const std::string& line) const;
  // Number of lines that start with the prefix.
  int CountStartingWith(const std::string& prefix) const;
  std::string Text() const;
  std::vector<std::string> Lines;
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string FName;
  std::optional<std::string> FOld;
};

// One hardware adapter that passes every probe, installed as the adapter
// source for the lifetime of the object.
class FakeGpuAdapter {
 public:
  explicit FakeGpuAdapter(const std::string& description = "Test GPU");
  ~FakeGpuAdapter();
  FakeGpuAdapter(const FakeGpuAdapter&) = delete;
  FakeGpuAdapter& operator=(const FakeGpuAdapter&) = delete;

 private:
  std::shared_ptr<TCRNGpuAdapterSource> FPrevious;
};

// A program folder whose libonnxruntime.so.1 wraps the real runtime and
// offers the DirectML provider; sessions still run on the CPU.
class DirectMLShimFolder {
 public:
  DirectMLShimFolder();
  const std::filesystem::path& Path() const { return FDir.Path(); }

 private:
  ScratchDir FDir;
  ScopedEnv FRealRuntime;
};

// The real runtime library in the program folder.
std::filesystem::path RealRuntimeLibrary();

}  // namespace crn::test
