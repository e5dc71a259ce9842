#!/usr/bin/env bash
# The tests labelled "threaded" (parallel scan, the scan's frame hand-over,
# scanner cancel, multi-worker recognition, the analysis queue's cancel, the
# preview player and its sound output, the window's preview driving it, the
# window's job slot and its report channel, the video list's workers) under
# ThreadSanitizer: a separate build of the programs that hold them, in
# build-tsan/. A test joins the run with "// ctest-labels: threaded" above it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANEL_TSAN_BUILD_DIR:-$here/build-tsan}"
# The window's recognition jobs run the real ONNX Runtime, installed beside
# the test programs as in the ordinary build.
ort_lib="$(bash "$here/scripts/setup.sh" | tail -n 1)"
source "$here/scripts/compiler-launcher.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCORVANEL_ONNXRUNTIME="$ort_lib" "${launcher[@]}" >/dev/null
cmake --build "$build" -j 4 --target tests_threaded
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$here/tests/motion/tsan.supp"
export SDL_AUDIODRIVER=dummy SDL_VIDEODRIVER=dummy QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure --no-tests=error -j "$(nproc)" -L threaded
