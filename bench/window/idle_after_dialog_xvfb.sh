#!/usr/bin/env bash
# The idle window after one video was added by its path typed into Add Video
# Files, from a recorder's folder of 5,000 files (IDLE_FOLDER_FILES) that
# gets a new file every second: the processor time the program takes over
# SECONDS of idling, as a share of one core, and the inotify watches it then
# holds on the folders the dialog showed. On a virtual X display, with the
# window manager openbox when it is installed (it is not a dependency of the
# tests: apt-get install openbox for a desktop-like run). The programs take
# turns in every round; compare two builds by naming both.
#
# usage: idle_after_dialog_xvfb.sh SOURCE_DIR SECONDS ROUNDS PROGRAM...
set -euo pipefail
source_dir="$(cd "$1" && pwd)"
seconds="$2"
rounds="$3"
shift 3

if [ "${IDLE_AFTER_DIALOG_ONE:-}" = 1 ]; then
  program="$1"
  . "$source_dir/tests/app/xvfb_drive.sh"
  prepare_run "$source_dir"
  recorder="$media/recorder"
  mkdir -p "$recorder"
  /usr/bin/python3 - "$recorder" "${IDLE_FOLDER_FILES:-5000}" <<'PY'
import os, sys
for i in range(int(sys.argv[2])):
    open(os.path.join(sys.argv[1], "cam-%05d.mp4" % i), "wb").close()
PY
  ffmpeg -nostdin -v error -f lavfi -i color=c=black:s=160x120:r=25:d=2 \
    -c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p "$recorder/clip.mp4"
  cat > "$home/project.py" <<'PY'
from xvfb_road import new_project_archive, run
run(new_project_archive)
PY
  cat > "$home/drive.sh" <<'DRIVE'
set -euo pipefail
program="$1"; home="$2"; media="$3"; seconds="$4"; source_dir="$5"; shots=""
. "$source_dir/tests/app/xvfb_drive.sh"
project() { /usr/bin/python3 "$home/project.py" "$@"; }
recorder="$media/recorder"
wm=""
if command -v openbox >/dev/null; then
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  # The window manager's frames hold the top-level windows, one level down.
  top_windows() { xdotool search --maxdepth 2 --onlyvisible --name "$1" 2>/dev/null; }
  sleep 1
fi
start_program
xdotool key --clearmodifiers ctrl+i
dialog=$(window_named 30 "^Add Video Files")
xdotool windowfocus --sync "$dialog"
name_typed "$dialog" "$recorder/clip.mp4"
wait_for 30 window_gone "$dialog"
wait_for 30 project files 1
( i=0; while :; do : > "$recorder/rec-$i.mp4"; i=$((i + 1)); sleep 1; done ) &
writer=$!
sleep 5  # the added video's thumbnail and details are made
ticks() { awk '{sub(/.*\) /, ""); print $12 + $13}' /proc/"$pid"/stat; }
before=$(ticks)
sleep "$seconds"
used=$(( $(ticks) - before ))
watches=0
for fd in /proc/"$pid"/fd/*; do
  [ "$(readlink "$fd" 2>/dev/null)" = "anon_inode:inotify" ] || continue
  watches=$((watches + $(grep -c '^inotify' /proc/"$pid"/fdinfo/"${fd##*/}" || true)))
done
hz=$(getconf CLK_TCK)
echo "RESULT $used $hz $watches $([ -n "$wm" ] && echo openbox || echo none)"
kill "$writer" 2>/dev/null || true
kill -TERM "$pid"
wait "$pid" || true
[ -z "$wm" ] || kill "$wm" 2>/dev/null || true
DRIVE
  bash "$source_dir/tests/common/virtual_display.sh" \
    bash "$home/drive.sh" "$program" "$home" "$media" "$seconds" "$source_dir" | sed -n 's/^RESULT //p' ||
    { cat "$home/out.txt" >&2; exit 1; }
  exit 0
fi

results="$(mktemp)"
trap 'rm -f "$results"' EXIT
for ((round = 1; round <= rounds; round++)); do
  for program in "$@"; do
    read -r used hz watches wm < <(IDLE_AFTER_DIALOG_ONE=1 bash "$0" "$source_dir" "$seconds" 1 "$program")
    share=$(awk -v u="$used" -v h="$hz" -v s="$seconds" 'BEGIN {printf "%.2f", 100 * u / h / s}')
    echo "$program round $round: $used ticks of 1/$hz s over $seconds s = $share % of a core; inotify watches $watches; window manager $wm"
    echo "$program $share" >> "$results"
  done
done
for program in "$@"; do
  awk -v p="$program" '$1 == p {print $2}' "$results" | sort -n |
    awk -v p="$program" '{v[NR] = $1} END {printf "%s: min %s, median %s, max %s %% of a core\n", p, v[1], v[int((NR + 1) / 2)], v[NR]}'
done
