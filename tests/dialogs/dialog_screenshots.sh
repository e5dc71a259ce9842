#!/usr/bin/env bash
# Takes pictures of the analysis wizard and the analysis settings dialog on
# a 1280x800 virtual X display, at scale 1 and 1.5, into the given folder.
#   bash tests/dialogs/dialog_screenshots.sh build/tests/dialogs_tests out/
set -euo pipefail
binary="$1"
out="$(mkdir -p "$2" && cd "$2" && pwd)"
command -v xvfb-run >/dev/null || { echo "xvfb-run missing"; exit 77; }
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export QT_QPA_PLATFORM=xcb
for scale in 1 1.5; do
  mkdir -p "$out/scale-$scale"
  QT_SCALE_FACTOR="$scale" CORVANEL_SCREENSHOT_DIR="$out/scale-$scale" \
    xvfb-run -a -n $((100 + RANDOM % 900)) -f "$home/Xauthority" -s "-screen 0 1280x800x24" \
    "$binary" --gtest_filter='DialogScreenshots.*'
done
ls "$out"/scale-*
