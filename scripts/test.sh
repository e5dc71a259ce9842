#!/usr/bin/env bash
# Builds everything and runs the whole test suite (pass "-L motion" and the
# like to run one subsystem).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/build.sh"
build="${CORVANEL_BUILD_DIR:-$here/build}"
cd "$build"
export SDL_AUDIODRIVER=dummy SDL_VIDEODRIVER=dummy QT_QPA_PLATFORM=offscreen
ctest --output-on-failure -j "$(nproc)" "$@"
