#pragma once
// Run-time binding of the optional libBlockdelta64.so kernel library.
//
// The library is looked for once, the first time any function below runs, in
// the program folder, its "Native" subfolder and ../../Native/Blockdelta64/bin.
// A copy is kept only when all six bound exports exist, it reports SSE2 (1) or
// AVX2 (2) and passes its own self-test. Without one, every wrapper returns
// false and callers use their scalar kernels; nothing is reported.
//
// After that first load the state is read-only, so every function may be
// called from any thread. The load/unload functions exist for start-up and for
// tests; they must not run while other threads use the kernels.
#include <cstdint>
#include <filesystem>
#include <string>

// The file name of the kernel library in each place it is looked for.
inline constexpr const char* kNativeKernelLibraryName = "libBlockdelta64.so";

// Searches the three places below the running program's folder.
void LoadNativeKernels();
// The same search below another folder standing in for the program folder.
// Drops whatever library was held before.
void LoadNativeKernelsFrom(const std::filesystem::path& programFolder);
// Loads, binds and validates one file; on failure nothing is held.
bool TryLoadNativeKernels(const std::filesystem::path& path);
// Resolves the six exports in the held library.
bool BindNativeKernelExports();
// Forgets everything and frees the library.
void UnloadNativeKernels();

bool NativeKernelsAvailable();
// 0 none, 1 SSE2, 2 AVX2 (0 when no library is held).
std::uint8_t NativeBestBackend();
// "Native SSE2", "Native AVX2" or "Unavailable".
std::string NativeBackendName();
// Code 1 (SSE2) or 2 (AVX2); any other code gives false.
bool NativeBackendUsable(std::int32_t code);

// Sum of squared differences of two rows. With a null pointer or count <= 0
// the sum is 0 and the result says whether the back-end is usable.
bool NativeSSD(const std::uint8_t* a, const std::uint8_t* b, std::int32_t count, std::int32_t code,
               std::uint32_t& sum);
// The bound row export of code 1 (SSE2) or 2 (AVX2), for callers that walk
// many short rows and want no checks per call; null when that back-end is
// not usable. Rows passed to it must hold at least one byte.
using TNativeRowSsd = std::uint32_t (*)(const std::uint8_t*, const std::uint8_t*, std::int32_t);
TNativeRowSsd NativeRowKernel(std::int32_t code);
// Block energy: the wrapping 32-bit sum over `height` rows of
// (row SSD div width). Strides are signed byte offsets between rows.
// False (energy 0) for null pointers, width <= 0, height <= 0 or an unusable
// back-end.
bool NativeBlockSSD(const std::uint8_t* current, std::int32_t currentStride, const std::uint8_t* previous,
                    std::int32_t previousStride, std::int32_t width, std::int32_t height, std::int32_t code,
                    std::uint32_t& energy);
