#!/usr/bin/env bash
# Installs what is missing, configures and builds everything into build/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ort_lib="$(bash "$here/scripts/setup.sh" | tail -n 1)"
build="${CORVANEL_BUILD_DIR:-$here/build}"
launcher=()
# ccache, when the machine has it, shares compiled objects between checkouts.
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANEL_ONNXRUNTIME="$ort_lib" "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
