#!/usr/bin/env bash
# Runs the tests of a test program that need a real X display (those the
# filter names) on a virtual one: SDL really draws into X windows there, and
# the window manager's messages arrive as a desktop sends them.
# Usage: on_display_xvfb.sh TEST_PROGRAM GTEST_FILTER
set -euo pipefail
command -v xvfb-run >/dev/null || { echo "xvfb-run missing"; exit 77; }
export QT_QPA_PLATFORM=xcb
# An authority file of our own: xvfb-run's shared temporary one can fail its
# clean-up when several runs end at once, which turns the exit code into 5.
auth="$(mktemp -d)"
trap 'rm -rf "$auth"' EXIT
xvfb-run -a -n $((100 + RANDOM % 900)) -f "$auth/Xauthority" -s "-screen 0 1280x800x24" "$1" --gtest_filter="$2"
