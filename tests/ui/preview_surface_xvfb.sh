#!/usr/bin/env bash
# Runs the preview surface's display tests on a virtual X display, where SDL
# really draws into the surface's window and the tests read the pixels back.
set -euo pipefail
command -v xvfb-run >/dev/null || { echo "xvfb-run missing"; exit 77; }
export QT_QPA_PLATFORM=xcb
exec xvfb-run -a -s "-screen 0 1280x800x24" "$1" --gtest_filter='PreviewSurfaceOnDisplay.*'
