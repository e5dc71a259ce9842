// The kernel library as the program meets it: loaded by path, called through
// its exports, checked against a plain loop written here.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/DynamicLibrary.h"

namespace {
namespace fs = std::filesystem;

using RowFn = std::uint32_t (*)(const std::uint8_t*, const std::uint8_t*, std::int32_t);
using StridedFn = std::uint32_t (*)(const std::uint8_t*, std::int32_t, const std::uint8_t*, std::int32_t,
                                    std::int32_t, std::int32_t);
using IntFn = std::int32_t (*)();

fs::path LibraryPath() { return fs::path(CORVANEL_BIN_DIR) / "libBlockdelta64.so"; }

// Runs the command through the shell and returns what it writes to standard output. The exit
// status is dropped, and a pipe that cannot be opened gives an empty string, so callers judge
// success by the text they get.
std::string Capture(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  return out;
}

// The reference for the row kernels. One squared difference is at most 255 x 255 = 65025, which
// fits an int; the sum is unsigned, so past 2^32 it wraps by rule instead of being undefined.
std::uint32_t PlainSsd(const std::uint8_t* a, const std::uint8_t* b, std::int64_t count) {
  std::uint32_t sum = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int32_t d = int(a[i]) - int(b[i]);
    sum += std::uint32_t(d * d);
  }
  return sum;
}

// The reference for the strided kernels. Each row's sum is divided by the width, rounding down,
// before it joins the total, so the rounding happens per row: two rows of width 2 with sums 3 and
// 3 give 1 + 1 = 2, not 6 / 2 = 3. The width must be above zero.
std::uint32_t PlainBlock(const std::uint8_t* a, std::int32_t strideA, const std::uint8_t* b, std::int32_t strideB,
                         std::int32_t width, std::int32_t rows) {
  std::uint32_t total = 0;
  for (std::int32_t r = 0; r < rows; ++r) {
    // The row number is widened before the multiplication, so the offset is computed in pointer
    // width and a negative stride steps backward from the given first row.
    total += PlainSsd(a + std::ptrdiff_t(r) * strideA, b + std::ptrdiff_t(r) * strideB, width) / std::uint32_t(width);
  }
  return total;
}

// The function pointers lead into the loaded library, so they are kept together with the object
// that holds it and must not outlive it.
struct Kernels {
  std::unique_ptr<crn::DynamicLibrary> Library;
  IntFn GetBestBackend = nullptr;
  IntFn SelfTest = nullptr;
  // Level reported by the library: 0 leaves the scalar kernel alone, 1 adds the SSE2 kernels, 2
  // adds the AVX2 ones as well.
  int Best = 0;
  // Row and strided kernels this processor may run, with their names.
  std::vector<std::pair<std::string, RowFn>> Rows;
  // Stays empty at level 0, since there is no scalar strided kernel.
  std::vector<std::pair<std::string, StridedFn>> Blocks;
};

// Loads the library on the first call and hands the same kernels to every later caller. If loading
// fails, the test that called first records the failure, and the lists stay empty and the pointers
// null.
const Kernels& Library() {
  static Kernels k = [] {
    Kernels k;
    crn::LibraryLoadFailure failure;
    std::string message;
    k.Library = crn::DynamicLibrary::Open(LibraryPath(), &failure, &message);
    if (!k.Library) {
      ADD_FAILURE() << "cannot load " << LibraryPath() << ": " << message;
      return k;
    }
    k.GetBestBackend = k.Library->Function<IntFn>("MotionSSD_GetBestBackend");
    k.SelfTest = k.Library->Function<IntFn>("MotionSSD_SelfTest");
    k.Best = k.GetBestBackend ? k.GetBestBackend() : 0;
    k.Rows.emplace_back("MotionSSD_Scalar", k.Library->Function<RowFn>("MotionSSD_Scalar"));
    // The levels build on each other: at level 2 both conditions hold, which gives three row
    // kernels and two strided ones. A kernel above the reported level is not listed, because
    // calling it could stop the process with an illegal instruction.
    if (k.Best >= 1) {
      k.Rows.emplace_back("MotionSSD_SSE2", k.Library->Function<RowFn>("MotionSSD_SSE2"));
      k.Blocks.emplace_back("MotionSSD_SSE2_Strided", k.Library->Function<StridedFn>("MotionSSD_SSE2_Strided"));
    }
    if (k.Best >= 2) {
      k.Rows.emplace_back("MotionSSD_AVX2", k.Library->Function<RowFn>("MotionSSD_AVX2"));
      k.Blocks.emplace_back("MotionSSD_AVX2_Strided", k.Library->Function<StridedFn>("MotionSSD_AVX2_Strided"));
    }
    return k;
  }();
  return k;
}

// The same seed gives the same bytes on each run, so a mismatch can be reproduced; callers use
// different seeds for the two inputs to keep them from being equal.
std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& x : v) x = std::uint8_t(rng());
  return v;
}

TEST(Blockdelta64Library, ProbeMatchesProcessorAndSelfTestPasses) {
  const Kernels& k = Library();
  // Both pointers are checked first because the self test is called through its pointer below.
  ASSERT_TRUE(k.GetBestBackend && k.SelfTest);
  __builtin_cpu_init();
  // The compiler's own probe also asks the OS whether it saves YMM state.
  const int expected = __builtin_cpu_supports("avx2") ? 2 : __builtin_cpu_supports("sse2") ? 1 : 0;
  EXPECT_EQ(k.Best, expected);
  EXPECT_EQ(k.SelfTest(), 1);
  for (const auto& [name, fn] : k.Rows) ASSERT_NE(fn, nullptr) << name;
  for (const auto& [name, fn] : k.Blocks) ASSERT_NE(fn, nullptr) << name;
}

// The lengths sit on and beside multiples of 8, 16 and 32, where a vector loop hands over to its
// tail. The offsets differ between the inputs, so the two pointers are also misaligned against
// each other. The furthest read ends at 31 + 4096 = 4127, inside the 4200 bytes.
TEST(Blockdelta64Library, RowSumsMatchPlainLoopOverLengthsAndOffsets) {
  const Kernels& k = Library();
  const std::vector<std::uint8_t> a = RandomBytes(4200, 1), b = RandomBytes(4200, 2);
  const std::int32_t lengths[] = {1,  2,  7,  8,  9,  15,  16,  17,  23,  24,  31,  32,  33,   47,   48,  63,
                                  64, 65, 95, 96, 97, 119, 120, 121, 127, 128, 129, 640, 1919, 1920, 3840, 4096};
  const int offsetsA[] = {0, 1, 3, 15, 31};
  const int offsetsB[] = {0, 5, 17};
  for (std::int32_t n : lengths) {
    for (int oa : offsetsA) {
      for (int ob : offsetsB) {
        const std::uint32_t expected = PlainSsd(a.data() + oa, b.data() + ob, n);
        for (const auto& [name, fn] : k.Rows) {
          ASSERT_EQ(fn(a.data() + oa, b.data() + ob, n), expected)
              << name << " length " << n << " offsets " << oa << "/" << ob;
        }
      }
    }
  }
}

TEST(Blockdelta64Library, EmptyOrNullInputGivesZero) {
  const Kernels& k = Library();
  const std::uint8_t a[4] = {0, 0, 0, 0}, b[4] = {9, 9, 9, 9};
  // The inputs differ by 9 at each position, so even one byte pair taken in would add 81 and show
  // up against the expected 0.
  for (const auto& [name, fn] : k.Rows) {
    EXPECT_EQ(fn(a, b, 0), 0u) << name;
    EXPECT_EQ(fn(a, b, -4), 0u) << name;
    EXPECT_EQ(fn(nullptr, b, 4), 0u) << name;
    EXPECT_EQ(fn(a, nullptr, 4), 0u) << name;
  }
  // Width 0 has to be caught before the division by the width. PlainBlock has no such check, so
  // the expected values are written out here.
  for (const auto& [name, fn] : k.Blocks) {
    EXPECT_EQ(fn(a, 4, b, 4, 0, 1), 0u) << name;
    EXPECT_EQ(fn(a, 4, b, 4, 4, 0), 0u) << name;
    EXPECT_EQ(fn(a, 4, b, 4, -1, 1), 0u) << name;
    EXPECT_EQ(fn(nullptr, 4, b, 4, 4, 1), 0u) << name;
    EXPECT_EQ(fn(a, 4, nullptr, 4, 4, 1), 0u) << name;
    // Width 1: each row's single square, divided by 1.
    EXPECT_EQ(fn(a, 1, b, 1, 1, 4), 4u * 81u) << name;
  }
}

// Rows that end exactly at an unreadable page: a kernel that reads one byte
// past the row crashes here instead of passing by luck.
TEST(Blockdelta64Library, RowsEndingAtAGuardPageAreReadInBounds) {
  const Kernels& k = Library();
  const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
  // Two pages have to hold the largest block below: width 1000 at stride 1003 takes 3 x 1003 +
  // 1000 = 4009 bytes.
  const std::size_t span = 2 * page;
  auto* base = static_cast<std::uint8_t*>(
      ::mmap(nullptr, 2 * (span + page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  std::uint8_t* areaA = base;
  // Layout in pages: two for A, its guard, two for B, its guard. The span is a whole number of
  // pages, so both guards start on a page boundary, as mprotect requires.
  std::uint8_t* areaB = base + span + page;
  ASSERT_EQ(::mprotect(areaA + span, page, PROT_NONE), 0);
  ASSERT_EQ(::mprotect(areaB + span, page, PROT_NONE), 0);
  const std::vector<std::uint8_t> fillA = RandomBytes(span, 3), fillB = RandomBytes(span, 4);
  std::copy(fillA.begin(), fillA.end(), areaA);
  std::copy(fillB.begin(), fillB.end(), areaB);
  for (std::int32_t n : {1, 5, 8, 13, 16, 21, 32, 45, 64, 77, 120, 1000}) {
    // Placed so that a + n is the first byte of the guard page.
    const std::uint8_t* a = areaA + span - n;
    const std::uint8_t* b = areaB + span - n;
    const std::uint32_t expected = PlainSsd(a, b, n);
    for (const auto& [name, fn] : k.Rows) EXPECT_EQ(fn(a, b, n), expected) << name << " length " << n;
    // A block whose last row ends at the guard page, read top-down and bottom-up.
    const std::int32_t rows = 4, stride = n + 3;
    // Three strides plus one width before the guard page, so the fourth row ends right at it. The
    // stride leaves 3 unused bytes between rows.
    const std::uint8_t* topA = areaA + span - n - (rows - 1) * stride;
    const std::uint8_t* topB = areaB + span - n - (rows - 1) * stride;
    const std::uint32_t blockExpected = PlainBlock(topA, stride, topB, stride, n, rows);
    for (const auto& [name, fn] : k.Blocks) {
      EXPECT_EQ(fn(topA, stride, topB, stride, n, rows), blockExpected) << name << " width " << n;
    }
  }
  ::munmap(base, 2 * (span + page));
}

TEST(Blockdelta64Library, ZeroAgainst255WrapsLikeThePlainLoop) {
  const Kernels& k = Library();
  const std::vector<std::uint8_t> zeros(70000, 0), full(70000, 255);
  struct Case {
    std::int32_t Count;
    std::uint32_t Expected;
  };
  // 66051 x 65025 still fits in 32 bits; one byte more wraps.
  const Case cases[] = {{66051, 4294966275u}, {66052, 64004u}, {70000, std::uint32_t(70000ull * 65025ull)}};
  for (const Case& c : cases) {
    for (const auto& [name, fn] : k.Rows) {
      EXPECT_EQ(fn(zeros.data(), full.data(), c.Count), c.Expected) << name << " count " << c.Count;
      // Swapping the inputs turns each difference from -255 to +255. The count drops by 4 so that
      // the shifted starts stay inside the buffers: 3 + 69996 = 69999 of 70000. The reference
      // needs no shift because each buffer holds one value throughout.
      EXPECT_EQ(fn(full.data() + 1, zeros.data() + 3, c.Count - 4), PlainSsd(full.data(), zeros.data(), c.Count - 4))
          << name << " count " << c.Count - 4;
    }
  }
  // The strided kernels wrap their total the same way: 256 rows of 4096 x
  // 65025 / 4096 each.
  for (const auto& [name, fn] : k.Blocks) {
    // The row sum wraps to 64004 before the division, so the result is 0; a sum kept in 64 bits
    // would give 65025 instead.
    EXPECT_EQ(fn(zeros.data(), 0, full.data(), 0, 66052, 1), 64004u / 66052u) << name;
    // Stride 0 reads the same row again, so 70000 rows need no more than 4096 bytes per image.
    // Here no row sum wraps; the total of 70000 x 65025 does.
    EXPECT_EQ(fn(zeros.data(), 0, full.data(), 0, 4096, 70000), std::uint32_t(70000ull * 65025ull)) << name;
  }
}

TEST(Blockdelta64Library, BlocksMatchPlainLoopWithOwnAndNegativeStrides) {
  const Kernels& k = Library();
  // The frame has 32 padding bytes after each 1920-byte row and the packed image has none, so a
  // kernel that used one stride for both images would go wrong from the second row on.
  const std::int32_t frameStride = 1952, packedStride = 1920, height = 135;
  const std::vector<std::uint8_t> frame = RandomBytes(std::size_t(frameStride) * height, 5);
  const std::vector<std::uint8_t> packed = RandomBytes(std::size_t(packedStride) * height, 6);
  struct Case {
    std::int32_t X, Width, Rows;
  };
  // X + Width must not exceed 1920, nor Rows 135; the last case reads the packed image to its
  // final byte.
  const Case cases[] = {{0, 1, 3},     {1, 7, 5},     {3, 16, 16},   {17, 17, 9},   {5, 31, 31},
                        {64, 32, 32},  {9, 33, 33},   {100, 63, 40}, {120, 120, 120}, {1800, 120, 135},
                        {13, 240, 67}, {0, 1920, 135}};
  for (const Case& c : cases) {
    const std::uint8_t* a = frame.data() + c.X;
    const std::uint8_t* b = packed.data() + c.X;
    const std::uint32_t down = PlainBlock(a, frameStride, b, packedStride, c.Width, c.Rows);
    // The same rows walked from the bottom with negative strides.
    const std::uint8_t* lastA = a + std::ptrdiff_t(c.Rows - 1) * frameStride;
    const std::uint8_t* lastB = b + std::ptrdiff_t(c.Rows - 1) * packedStride;
    // Mixed: one image top-down, the other bottom-up.
    const std::uint32_t mixed = PlainBlock(a, frameStride, lastB, -packedStride, c.Width, c.Rows);
    for (const auto& [name, fn] : k.Blocks) {
      EXPECT_EQ(fn(a, frameStride, b, packedStride, c.Width, c.Rows), down) << name << " width " << c.Width;
      // Flipping both images keeps the same row pairs, and the order of additions does not change
      // the total, so the result equals the top-down one. Flipping one image pairs other rows and
      // needs its own reference.
      EXPECT_EQ(fn(lastA, -frameStride, lastB, -packedStride, c.Width, c.Rows), down) << name << " width " << c.Width;
      EXPECT_EQ(fn(a, frameStride, lastB, -packedStride, c.Width, c.Rows), mixed) << name << " width " << c.Width;
    }
  }
}

// The sets must be equal, so a helper that leaks into the dynamic symbol table fails the test just
// as a missing kernel does, and so does empty output from nm.
TEST(Blockdelta64Library, ExportsExactlyTheSevenKernelFunctions) {
  const std::string out = Capture("nm -D --defined-only '" + LibraryPath().string() + "'");
  std::set<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string address, kind, name;
    if (words >> address >> kind >> name) names.insert(name);
  }
  const std::set<std::string> expected = {"MotionSSD_GetBestBackend", "MotionSSD_Scalar",       "MotionSSD_SSE2",
                                          "MotionSSD_AVX2",           "MotionSSD_SSE2_Strided", "MotionSSD_AVX2_Strided",
                                          "MotionSSD_SelfTest"};
  EXPECT_EQ(names, expected) << out;
}

TEST(Blockdelta64Library, NeedsNothingButTheCLibrary) {
  const std::string needed = Capture("readelf -d '" + LibraryPath().string() + "'");
  std::set<std::string> libs;
  std::istringstream lines(needed);
  for (std::string line; std::getline(lines, line);) {
    const auto open = line.find("(NEEDED)");
    if (open == std::string::npos) continue;
    const auto l = line.find('['), r = line.find(']');
    // The library name stands between brackets, as in "Shared library: [libc.so.6]".
    if (l != std::string::npos && r != std::string::npos) libs.insert(line.substr(l + 1, r - l - 1));
  }
  EXPECT_EQ(libs, std::set<std::string>{"libc.so.6"}) << needed;

  const std::string ldd = Capture("ldd '" + LibraryPath().string() + "'");
  std::istringstream ll(ldd);
  int seen = 0;
  for (std::string line; std::getline(ll, line);) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    ++seen;
    // ldd shows the loader with its full path, hence the search within the word instead of a
    // comparison.
    const bool allowed = first == "linux-vdso.so.1" || first == "libc.so.6" ||
                         first.find("ld-linux-x86-64.so.2") != std::string::npos;
    EXPECT_TRUE(allowed) << line;
  }
  // Without output from ldd the loop would check nothing and pass.
  EXPECT_GE(seen, 1) << ldd;
}

// The library must load and answer on a processor without AVX2: no AVX
// instruction may sit outside the functions compiled for AVX2.
TEST(Blockdelta64Library, AvxInstructionsOnlyInsideAvx2Functions) {
  const std::string listing = Capture("objdump -d --no-show-raw-insn '" + LibraryPath().string() + "'");
  // An empty listing has no offenders, so a known function must appear before the result counts.
  ASSERT_NE(listing.find("<MotionSSD_SelfTest>:"), std::string::npos) << "objdump gave no listing";
  std::istringstream lines(listing);
  std::string function;
  std::set<std::string> offenders;
  for (std::string line; std::getline(lines, line);) {
    const auto lt = line.find(">:");
    // A function starts with a line such as "0000000000001130 <MotionSSD_Scalar>:". Jump targets
    // also show a name in angle brackets, but without the colon at the end.
    if (lt != std::string::npos && line.find('<') != std::string::npos && line.back() == ':') {
      function = line.substr(line.find('<') + 1, lt - line.find('<') - 1);
      continue;
    }
    std::istringstream words(line);
    std::string address, mnemonic;
    // The mnemonic is the second word because the raw instruction bytes are switched off in the
    // objdump call.
    if (!(words >> address >> mnemonic)) continue;
    // AVX forms of the xmm instructions carry a leading v too, so looking for ymm registers is not
    // enough. verr and verw are older instructions that merely start with v; vzeroupper is left
    // out here and counted in the condition below.
    const bool vex = line.find("%ymm") != std::string::npos || (mnemonic.size() > 1 && mnemonic[0] == 'v' &&
                                                                 mnemonic.rfind("vzeroupper", 0) != 0 &&
                                                                 mnemonic != "verr" && mnemonic != "verw");
    const bool avx2Function = function.find("AVX2") != std::string::npos || function.find("Avx2") != std::string::npos;
    if ((vex || mnemonic == "vzeroupper") && !avx2Function) offenders.insert(function);
  }
  std::string names;
  for (const std::string& f : offenders) names += " " + f;
  EXPECT_TRUE(offenders.empty()) << "AVX code in:" << names;
}

}  // namespace
