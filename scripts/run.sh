#!/usr/bin/env bash
# Builds everything and starts the program with the given arguments.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/build.sh" >/dev/null
build="${CORVANEL_BUILD_DIR:-$here/build}"
exec "$build/bin/Corvanel" "$@"
