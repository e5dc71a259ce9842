#!/usr/bin/env bash
# The tests labelled "asan" (stored-document readers, handle ownership,
# preprocessing through raw pointers, and the real window's main road under
# a virtual display) under AddressSanitizer and UndefinedBehaviorSanitizer:
# a separate build of the programs that hold them, in build-asan/. A test
# joins the run with "// ctest-labels: asan" above it, a whole file with
# "// ctest-file-labels: asan".
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANEL_ASAN_BUILD_DIR:-$here/build-asan}"
# The main road's recognition runs the real ONNX Runtime, installed beside
# the program as in the ordinary build.
ort_lib="$(bash "$here/scripts/setup.sh" | tail -n 1)"
# GCC's "undefined" leaves out the float checks: a double too large for the
# integer it is cast to, and a division by a zero double, are asked for too.
flags="-fsanitize=address,undefined,float-cast-overflow,float-divide-by-zero -fno-sanitize-recover=all"
flags+=" -fno-omit-frame-pointer"
source "$here/scripts/compiler-launcher.sh"
# -O1 with line tables only: the build is most of this script's time.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCORVANEL_ONNXRUNTIME="$ort_lib" "${launcher[@]}" >/dev/null
cmake --build "$build" -j 4 --target tests_asan
export SDL_AUDIODRIVER=dummy SDL_VIDEODRIVER=dummy QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure --no-tests=error -j "$(nproc)" -L asan
