#!/usr/bin/env bash
# Starts the real program without arguments on a virtual X display, waits
# for its main window, closes it the way the desktop does at log-out
# (SIGTERM) and expects exit code 0 with the settings written.
set -euo pipefail
program="$1"
command -v xvfb-run >/dev/null && command -v xdotool >/dev/null || { echo "xvfb-run or xdotool missing"; exit 77; }
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"
unset QT_QPA_PLATFORM
# An authority file of our own: xvfb-run's shared temporary one can fail its
# clean-up when several runs end at once, which turns the exit code into 5.
# The display number is drawn at random rather than counted up from 99:
# a server that is just ending elsewhere can remove the socket of a new one
# that took its number, and the program then finds no display.
xvfb-run -a -n $((100 + RANDOM % 900)) -f "$home/Xauthority" -s "-screen 0 1280x800x24" bash -c '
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
