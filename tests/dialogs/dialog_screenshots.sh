#!/usr/bin/env bash
# Takes pictures of the analysis wizard and the analysis settings dialog on
# a 1280x800 virtual X display, at scale 1 and 1.5, into the given folder.
#   bash tests/dialogs/dialog_screenshots.sh build/tests/dialogs_tests out/
set -euo pipefail
binary="$1"
out="$(mkdir -p "$2" && cd "$2" && pwd)"
display="$(cd "$(dirname "${BASH_SOURCE[0]}")/../common" && pwd)/virtual_display.sh"
export QT_QPA_PLATFORM=xcb
for scale in 1 1.5; do
  mkdir -p "$out/scale-$scale"
  QT_SCALE_FACTOR="$scale" CORVANEL_SCREENSHOT_DIR="$out/scale-$scale" \
    bash "$display" "$binary" --gtest_filter='DialogScreenshots.*'
done
ls "$out"/scale-*
