/*
 * Implements the test helpers that produce models, search collected log lines and temporarily
 * replace process-wide state. ScopedEnv and FakeGpuAdapter save the old setting when constructed
 * and write it back when destroyed, so overlapping instances must end in reverse order of
 * creation. DirectMLShimFolder combines a scratch folder with a ScopedEnv to place a freshly
 * compiled wrapper in front of the real runtime.
 */
#include "tests/ai/DetectorTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace crn::test {
namespace fs = std::filesystem;

fs::path DetectorModel(const std::string& name, const std::string& args) {
  return PythonFixture(name, "tests/ai/make_detector_models.py", args);
}

bool LogLines::Has(const std::string& line) const {
  for (const std::string& l : Lines) {
    if (l == line) return true;
  }
  return false;
}

int LogLines::CountStartingWith(const std::string& prefix) const {
  int n = 0;
  // Searching backwards from position 0 can match only at the start of the line, so this is a
  // prefix test.
  for (const std::string& l : Lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

std::string LogLines::Text() const {
  std::string all;
  for (const std::string& l : Lines) all += l + "\n";
  return all;
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : FName(name) {
  // Copied before setenv, which may invalidate the pointer from getenv. FOld stays empty if the
  // variable was unset, which differs from holding an empty string.
  if (const char* old = std::getenv(name.c_str())) FOld = old;
  ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (FOld) {
    ::setenv(FName.c_str(), FOld->c_str(), 1);
  } else {
    ::unsetenv(FName.c_str());
  }
}

namespace {

// Ids are fixed and only the description varies, so tests can rely on one constant key.
class OneAdapterWalk : public TCRNGpuAdapterEnumeration {
 public:
  explicit OneAdapterWalk(std::string description) : FDescription(std::move(description)) {}
  TCRNGpuAdapterQuery QueryAdapter(int32_t index, TCRNGpuAdapterDesc& desc) override {
    if (index != 0) return TCRNGpuAdapterQuery::NoMoreAdapters;
    desc = TCRNGpuAdapterDesc{};
    desc.Description = FDescription;
    desc.VendorId = 0x10DE;
    desc.DeviceId = 0x2684;
    desc.SubSysId = 0x889F1043;
    desc.Revision = 0xA1;
    return TCRNGpuAdapterQuery::Ok;
  }
  bool ProbeDirect3D12(int32_t) override { return true; }

 private:
  std::string FDescription;
};

class OneAdapterSource : public TCRNGpuAdapterSource {
 public:
  explicit OneAdapterSource(std::string description) : FDescription(std::move(description)) {}
  std::unique_ptr<TCRNGpuAdapterEnumeration> Open() override { return std::make_unique<OneAdapterWalk>(FDescription); }

 private:
  std::string FDescription;
};

}  // namespace

FakeGpuAdapter::FakeGpuAdapter(const std::string& description)
    : FPrevious(SetGpuAdapterSource(std::make_shared<OneAdapterSource>(description))) {}

FakeGpuAdapter::~FakeGpuAdapter() { SetGpuAdapterSource(FPrevious); }

fs::path RealRuntimeLibrary() { return fs::path(CORVANEL_BIN_DIR) / "libonnxruntime.so.1"; }

DirectMLShimFolder::DirectMLShimFolder() : FRealRuntime("CRN_SHIM_REAL_ORT", RealRuntimeLibrary().string()) {
  const fs::path source = fs::path(CORVANEL_SOURCE_DIR) / "tests/ai/ort_directml_shim.c";
  const fs::path out = FDir.Path() / "libonnxruntime.so.1";
  // The output carries the runtime's own file name so that it is found in its place. A failed
  // compile is recorded, but construction continues.
  EXPECT_EQ(RunCommand("cc -shared -fPIC -O1 -o '" + out.string() + "' '" + source.string() + "' -ldl"), 0);
}

}  // namespace crn::test
