#!/usr/bin/env bash
# Starts the real program without arguments on a virtual X display, waits
# for its main window, closes it the way the desktop does at log-out
# (SIGTERM) and expects exit code 0 with the settings written.
set -euo pipefail
program="$1"
command -v xdotool >/dev/null || { echo "xdotool missing"; exit 77; }
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"
unset QT_QPA_PLATFORM
bash "$here/../common/virtual_display.sh" bash -c '
  "$1" > "$2/out.txt" 2>&1 &
  pid=$!
  timeout 120 xdotool search --sync --onlyvisible --name "^Corvanel " > /dev/null
  kill -TERM "$pid"
  code=0
  wait "$pid" || code=$?
  echo "$code" > "$2/code.txt"
' _ "$program" "$home"
code="$(cat "$home/code.txt")"
cat "$home/out.txt"
[ "$code" = 0 ] || { echo "exit code $code"; exit 1; }
[ -s "$XDG_CONFIG_HOME/Corvanel/settings.json" ] || { echo "settings.json not written"; exit 1; }
echo "window opened and closed, exit 0"
