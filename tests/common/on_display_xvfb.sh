#!/usr/bin/env bash
# Runs the tests of a test program that need a real X display (those the
# filter names) on a virtual one: SDL really draws into X windows there, and
# the window manager's messages arrive as a desktop sends them.
# Usage: on_display_xvfb.sh TEST_PROGRAM GTEST_FILTER
set -euo pipefail
export QT_QPA_PLATFORM=xcb
bash "$(dirname "${BASH_SOURCE[0]}")/virtual_display.sh" "$1" --gtest_filter="$2"
