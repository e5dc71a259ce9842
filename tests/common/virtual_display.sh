#!/usr/bin/env bash
# Runs a command on a virtual X display of its own (one screen of 24 bits,
# 1280x800 unless VIRTUAL_DISPLAY_SIZE says otherwise) and exits with the
# command's exit code; 77 when Xvfb or xauth is missing, so a test can skip.
# Xvfb picks a free display number itself, the command gets DISPLAY and an
# authority file in a private folder, and the server goes when the command
# ends.
#
# In place of xvfb-run, which hands its authority file to Xvfb unquoted:
# under a temporary folder whose path holds a blank no client could connect.
#
# usage: virtual_display.sh COMMAND [ARGUMENT...]
set -euo pipefail
command -v Xvfb >/dev/null && command -v xauth >/dev/null || { echo "Xvfb or xauth missing"; exit 77; }
dir="$(mktemp -d)"
server=""
finish() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap finish EXIT
# A run stopped by ctest's timeout takes its server with it.
trap 'exit 143' TERM
trap 'exit 130' INT
export XAUTHORITY="$dir/Xauthority"
export VIRTUAL_DISPLAY_SIZE="${VIRTUAL_DISPLAY_SIZE:-1280x800}"
cookie="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
# A display number drawn at random rather than the lowest free one: a server
# that is just ending elsewhere can remove the socket of a new one that took
# its number. One taken already makes Xvfb give up at once; another is drawn.
number=""
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  candidate=$((100 + RANDOM % 900))
  xauth -q -f "$XAUTHORITY" add ":$candidate" MIT-MAGIC-COOKIE-1 "$cookie" 2>/dev/null
  mkfifo "$dir/ready"
  # The server writes its number there once clients can connect. It never
  # resets: by default it starts itself over whenever its last client leaves
  # (each xdotool call, between two runs of the program), and a client that
  # connects during that is refused ("could not connect to display").
  Xvfb ":$candidate" -displayfd 3 -auth "$XAUTHORITY" -nolisten tcp -noreset -screen 0 "${VIRTUAL_DISPLAY_SIZE}x24" \
    3> "$dir/ready" 2> "$dir/server.log" &
  server=$!
  read -r number < "$dir/ready" || true
  rm -f "$dir/ready"
  [ -z "$number" ] || break
  wait "$server" 2>/dev/null || true
  server=""
done
[ -n "$number" ] || { echo "Xvfb did not start:" >&2; cat "$dir/server.log" >&2; exit 1; }
export DISPLAY=":$number"
code=0
"$@" || code=$?
exit "$code"
