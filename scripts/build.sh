#!/usr/bin/env bash
# Installs what is missing, configures and builds everything into build/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ort_lib="$(bash "$here/scripts/setup.sh" | tail -n 1)"
build="${CORVANEL_BUILD_DIR:-$here/build}"
source "$here/scripts/compiler-launcher.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANEL_ONNXRUNTIME="$ort_lib" "${launcher[@]}" >/dev/null
# CORVANEL_BUILD_JOBS limits the compiles at once (several builds sharing a machine).
cmake --build "$build" -j "${CORVANEL_BUILD_JOBS:-$(nproc)}"
