#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the tests labelled
# "threaded" once more under ThreadSanitizer, those labelled "asan" under
# AddressSanitizer, five libFuzzer targets (the three JSON readers, the
# walk that finds a project file's archive and the entries a project file
# keeps, about 30 s each), then every test through ctest. Arguments go to ctest and
# skip the sanitizer run ("-L motion" runs one subsystem).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/build.sh"
build="${CORVANEL_BUILD_DIR:-$here/build}"
# A CI machine keeps nothing between runs and its disk may be small: there
# each sanitizer build goes as soon as its tests have passed.
passed() { if [ "${CI:-}" = "true" ]; then rm -rf "$1"; fi; }
if [ $# -eq 0 ]; then
  bash "$here/scripts/test-tsan.sh"
  passed "${CORVANEL_TSAN_BUILD_DIR:-$here/build-tsan}"
  bash "$here/scripts/test-asan.sh"
  passed "${CORVANEL_ASAN_BUILD_DIR:-$here/build-asan}"
  bash "$here/scripts/test-fuzz.sh"
  passed "${CORVANEL_FUZZ_BUILD_DIR:-$here/build-fuzz}"
fi
cd "$build"
export SDL_AUDIODRIVER=dummy SDL_VIDEODRIVER=dummy QT_QPA_PLATFORM=offscreen
ctest --output-on-failure -j "$(nproc)" "$@"
