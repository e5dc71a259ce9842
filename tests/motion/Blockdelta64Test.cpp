// The binding of libBlockdelta64.so: where it looks, what it rejects, and
// what its wrappers answer with and without a usable library. Stand-in
// libraries are compiled from Blockdelta64Stub.c at test time and laid out
// before the real library in the search order.
#include "motion/Blockdelta64.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/common/Fixtures.h"

namespace {
namespace fs = std::filesystem;

fs::path RealLibrary() { return fs::path(CORVANEL_BIN_DIR) / kNativeKernelLibraryName; }

std::uint32_t PlainSsd(const std::uint8_t* a, const std::uint8_t* b, std::int32_t count) {
  std::uint32_t sum = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const int d = int(a[i]) - int(b[i]);
    sum += std::uint32_t(d * d);
  }
  return sum;
}

// True while the dynamic loader still holds the file.
bool StillLoaded(const fs::path& file) {
  void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  ::dlclose(h);
  return true;
}

class Blockdelta64Binding : public ::testing::Test {
 protected:
  // The layout of an installed program: <root>/app/bin is the program folder,
  // so ../../Native/Blockdelta64/bin is <root>/Native/Blockdelta64/bin.
  Blockdelta64Binding()
      : FProgram(FScratch.Path() / "app" / "bin"),
        FNative(FProgram / "Native"),
        FShared(FScratch.Path() / "Native" / "Blockdelta64" / "bin") {
    fs::create_directories(FNative);
    fs::create_directories(FShared);
  }
  // Every other test in this program sees the copy beside it again.
  void TearDown() override { LoadNativeKernels(); }

  void BuildStub(const fs::path& folder, const std::string& defines) {
    const fs::path source = fs::path(CORVANEL_SOURCE_DIR) / "tests" / "motion" / "Blockdelta64Stub.c";
    const fs::path target = folder / kNativeKernelLibraryName;
    const std::string command = "cc -shared -fPIC -O0 " + defines + " -o '" + target.string() + "' '" +
                                source.string() + "'";
    ASSERT_EQ(crn::test::RunCommand(command), 0) << command;
  }
  void CopyReal(const fs::path& folder) {
    fs::copy_file(RealLibrary(), folder / kNativeKernelLibraryName, fs::copy_options::overwrite_existing);
  }

  crn::test::ScratchDir FScratch;
  fs::path FProgram, FNative, FShared;
};

TEST_F(Blockdelta64Binding, RealLibraryBesideTheProgramIsBoundAndAgreesWithPlainLoop) {
  LoadNativeKernels();
  ASSERT_TRUE(NativeKernelsAvailable());
  const std::uint8_t best = NativeBestBackend();
  __builtin_cpu_init();
  EXPECT_EQ(best, __builtin_cpu_supports("avx2") ? 2 : 1);
  EXPECT_EQ(NativeBackendName(), best == 2 ? "Native AVX2" : "Native SSE2");

  std::mt19937 rng(7);
  std::vector<std::uint8_t> cur(64 * 40), prev(48 * 40);
  for (auto& x : cur) x = std::uint8_t(rng());
  for (auto& x : prev) x = std::uint8_t(rng());
  std::uint32_t expectedBlock = 0;
  for (int r = 0; r < 40; ++r) expectedBlock += PlainSsd(&cur[r * 64 + 3], &prev[r * 48], 45) / 45u;
  for (std::int32_t code = 1; code <= best; ++code) {
    std::uint32_t sum = 1, energy = 1;
    EXPECT_TRUE(NativeSSD(cur.data() + 1, prev.data(), 1000, code, sum));
    EXPECT_EQ(sum, PlainSsd(cur.data() + 1, prev.data(), 1000)) << "code " << code;
    EXPECT_TRUE(NativeBlockSSD(cur.data() + 3, 64, prev.data(), 48, 45, 40, code, energy));
    EXPECT_EQ(energy, expectedBlock) << "code " << code;
  }
}

// Each rejected copy in the program folder is unloaded and the search goes on
// to the Native subfolder, which holds a copy that fails in its own way, and
// ends at the real library two levels up.
TEST_F(Blockdelta64Binding, RejectedCopiesAreUnloadedAndTheSearchGoesOn) {
  struct Case {
    const char* Name;
    const char* Defines;  // nullptr: a file that is not a library at all
  };
  const Case cases[] = {
      {"missing export", "-DSTUB_OMIT_AVX2_STRIDED"},
      {"no SIMD back-end", "-DSTUB_BACKEND=0"},
      {"unknown back-end", "-DSTUB_BACKEND=3"},
      {"failing self-test", "-DSTUB_SELFTEST=0"},
      {"not a library", nullptr},
  };
  BuildStub(FNative, "-DSTUB_SELFTEST=0 -DSTUB_MARK=222");
  CopyReal(FShared);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path first = FProgram / kNativeKernelLibraryName;
    fs::remove(first);
    if (c.Defines) {
      BuildStub(FProgram, c.Defines);
    } else {
      crn::test::RunCommand("head -c 4096 /dev/urandom > '" + first.string() + "'");
    }
    LoadNativeKernelsFrom(FProgram);
    ASSERT_TRUE(NativeKernelsAvailable());
    EXPECT_FALSE(StillLoaded(first));
    EXPECT_FALSE(StillLoaded(FNative / kNativeKernelLibraryName));
    EXPECT_TRUE(StillLoaded(FShared / kNativeKernelLibraryName));
    // Real sums, not a stand-in's mark.
    const std::uint8_t a[3] = {1, 2, 3}, b[3] = {4, 4, 4};
    std::uint32_t sum = 0;
    EXPECT_TRUE(NativeSSD(a, b, 3, 1, sum));
    EXPECT_EQ(sum, 9u + 4u + 1u);
  }
}

TEST_F(Blockdelta64Binding, ProgramFolderCopyWinsOverNativeSubfolder) {
  BuildStub(FProgram, "-DSTUB_MARK=111");
  BuildStub(FNative, "-DSTUB_MARK=222");
  CopyReal(FShared);
  LoadNativeKernelsFrom(FProgram);
  ASSERT_TRUE(NativeKernelsAvailable());
  const std::uint8_t a[4] = {}, b[4] = {};
  std::uint32_t sum = 0;
  EXPECT_TRUE(NativeSSD(a, b, 4, 1, sum));
  EXPECT_EQ(sum, 111u);
  EXPECT_FALSE(StillLoaded(FNative / kNativeKernelLibraryName));
}

// A library that offers SSE2 only, as on a processor without AVX2 or an
// operating system that does not save YMM state.
TEST_F(Blockdelta64Binding, Sse2OnlyLibraryRefusesAvx2Calls) {
  BuildStub(FProgram, "-DSTUB_BACKEND=1 -DSTUB_MARK=500");
  LoadNativeKernelsFrom(FProgram);
  ASSERT_TRUE(NativeKernelsAvailable());
  EXPECT_EQ(NativeBestBackend(), 1);
  EXPECT_EQ(NativeBackendName(), "Native SSE2");
  EXPECT_TRUE(NativeBackendUsable(1));
  EXPECT_FALSE(NativeBackendUsable(2));
  EXPECT_FALSE(NativeBackendUsable(0));
  EXPECT_FALSE(NativeBackendUsable(3));

  const std::uint8_t a[8] = {}, b[8] = {};
  std::uint32_t out = 7;
  EXPECT_TRUE(NativeBlockSSD(a, 8, b, 8, 8, 1, 1, out));
  EXPECT_EQ(out, 501u);
  out = 7;
  EXPECT_FALSE(NativeBlockSSD(a, 8, b, 8, 8, 1, 2, out));
  EXPECT_EQ(out, 0u);
  out = 7;
  EXPECT_TRUE(NativeSSD(a, b, 8, 1, out));
  EXPECT_EQ(out, 500u);
  out = 7;
  EXPECT_FALSE(NativeSSD(a, b, 8, 2, out));
  EXPECT_EQ(out, 0u);

  // Empty input: the row wrapper reports whether the back-end is usable and
  // never calls the library; the block wrapper always refuses.
  out = 7;
  EXPECT_TRUE(NativeSSD(a, b, 0, 1, out));
  EXPECT_EQ(out, 0u);
  EXPECT_TRUE(NativeSSD(nullptr, b, 8, 1, out));
  EXPECT_EQ(out, 0u);
  EXPECT_FALSE(NativeSSD(a, b, 0, 2, out));
  out = 7;
  EXPECT_FALSE(NativeBlockSSD(a, 8, b, 8, 0, 1, 1, out));
  EXPECT_EQ(out, 0u);
  EXPECT_FALSE(NativeBlockSSD(a, 8, b, 8, 8, 0, 1, out));
  EXPECT_FALSE(NativeBlockSSD(nullptr, 8, b, 8, 8, 1, 1, out));
}

TEST_F(Blockdelta64Binding, WithoutAnyLibraryEveryWrapperSaysNo) {
  LoadNativeKernelsFrom(FProgram);  // three empty places
  EXPECT_FALSE(NativeKernelsAvailable());
  EXPECT_EQ(NativeBestBackend(), 0);
  EXPECT_EQ(NativeBackendName(), "Unavailable");
  const std::uint8_t a[4] = {1, 2, 3, 4}, b[4] = {};
  for (std::int32_t code : {1, 2}) {
    std::uint32_t out = 7;
    EXPECT_FALSE(NativeBackendUsable(code));
    EXPECT_FALSE(NativeSSD(a, b, 4, code, out));
    EXPECT_EQ(out, 0u);
    EXPECT_FALSE(NativeSSD(a, b, 0, code, out));
    out = 7;
    EXPECT_FALSE(NativeBlockSSD(a, 4, b, 4, 4, 1, code, out));
    EXPECT_EQ(out, 0u);
  }

  // Unloading leaves the same empty state, and nothing stays mapped.
  LoadNativeKernels();
  ASSERT_TRUE(NativeKernelsAvailable());
  UnloadNativeKernels();
  EXPECT_FALSE(NativeKernelsAvailable());
  EXPECT_EQ(NativeBestBackend(), 0);
  EXPECT_FALSE(StillLoaded(RealLibrary()));
}

TEST_F(Blockdelta64Binding, TryLoadTakesOneFileAndRejectsAMissingOne) {
  EXPECT_FALSE(TryLoadNativeKernels(FProgram / kNativeKernelLibraryName));
  EXPECT_FALSE(NativeKernelsAvailable());
  BuildStub(FNative, "-DSTUB_BACKEND=2 -DSTUB_MARK=900");
  ASSERT_TRUE(TryLoadNativeKernels(FNative / kNativeKernelLibraryName));
  EXPECT_EQ(NativeBestBackend(), 2);
  EXPECT_TRUE(NativeBackendUsable(2));
  std::uint32_t out = 0;
  const std::uint8_t a[1] = {}, b[1] = {};
  EXPECT_TRUE(NativeSSD(a, b, 1, 2, out));
  EXPECT_EQ(out, 900u);
  // Another attempt first lets go of the library held before.
  EXPECT_TRUE(TryLoadNativeKernels(RealLibrary()));
  EXPECT_FALSE(StillLoaded(FNative / kNativeKernelLibraryName));
}

}  // namespace
