#!/usr/bin/env bash
# What the real program holds when it is idle again, on a virtual X display,
# as a user leaves it: the resident memory (VmRSS of /proc/PID/status, MB)
# of the idle window before a step, its peak during the step (VmHWM), and
# what it holds right after the step and 5, 10, 30 and 60 s later, and of
# that last figure how much is anonymous memory and how much file pages.
#   close: a project opened through Project > Recent Projects, shown, and
#          closed through Project > Close Project;
#   analyse: a new project with one video, Analyse All with the wizard's
#          defaults until the video has its final status.
# Prints one line a program and round; the programs take turns in every
# round, so a change of load hits them alike.
#
# usage: idle_memory_xvfb.sh SOURCE_DIR close PROJECT ROUNDS PROGRAM...
#        idle_memory_xvfb.sh SOURCE_DIR analyse VIDEO:MODEL ROUNDS PROGRAM...
set -euo pipefail
source_dir="$(cd "$1" && pwd)"
step="$2"
input="$3"
rounds="$4"
shift 4

if [ "${IDLE_MEMORY_ONE:-}" = 1 ]; then
  program="$1"
  . "$source_dir/tests/app/xvfb_drive.sh"
  prepare_run "$source_dir"
  if [ "$step" = close ]; then
    # A copy: the program may save the project as it closes it.
    cp "$input" "$home/$(basename "$input")"
    input="$home/$(basename "$input")"
    printf '{"recentProjectFiles": ["%s"]}\n' "$input" > "$XDG_CONFIG_HOME/Corvanel/settings.json"
  else
    printf '{"aiModelPath": "%s"}\n' "$(realpath "${input#*:}")" > "$XDG_CONFIG_HOME/Corvanel/settings.json"
  fi
  cat > "$home/drive.sh" <<'DRIVE'
set -euo pipefail
program="$1"; home="$2"; step="$3"; input="$4"; source_dir="$5"; shots=""; done=""
. "$source_dir/tests/app/xvfb_drive.sh"
project() { /usr/bin/python3 "$home/project.py" "$@"; }
kb() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$pid/status"; }
mb() { echo $(( ($1 + 512) / 1024 )); }
menu() {  # menu RIGHTS DOWNS [RIGHT]: the main window's menu through the keyboard
  xdotool mousemove --window "$main" 20 10 click 1
  sleep 0.3
  local i
  for ((i = 0; i < $1; i++)); do xdotool key Right; done
  for ((i = 0; i < $2; i++)); do xdotool key Down; done
  [ -z "${3:-}" ] || xdotool key Right
  xdotool key Return
}
titled() { xdotool getwindowname "$main" | grep -q " - "; }
start_program
if [ "$step" = analyse ]; then
  menu 0 1  # New Analysis
  wait_for 30 project files 0
  add_files 1 "${input%%:*}"
fi
sleep 10
idle=$(kb VmRSS); idle_anon=$(kb RssAnon); idle_file=$(kb RssFile)
echo 5 > "/proc/$pid/clear_refs"
if [ "$step" = close ]; then
  menu 0 3 right  # the first recent project
  wait_for 120 titled
  sleep 20  # the result is read and shown, the video list reads its strip
  menu 0 6  # Close Project
  wait_for 30 bash -c '! xdotool getwindowname '"$main"' | grep -q " - "'
else
  analyse_all 1 3600
  done="$(project status)"
fi
line="idle $(mb "$idle") peak +$(mb $(( $(kb VmHWM) - idle ))) after +$(mb $(( $(kb VmRSS) - idle )))"
waited=0
for s in 5 10 30 60; do
  sleep $((s - waited)); waited=$s
  line="$line ${s}s +$(mb $(( $(kb VmRSS) - idle )))"
done
# Of what stays: heap and other anonymous memory, and the pages of files
# (the code of libraries loaded meanwhile, such as the inference runtime).
line="$line (anonymous +$(mb $(( $(kb RssAnon) - idle_anon ))), files +$(mb $(( $(kb RssFile) - idle_file ))))"
echo "$line${done:+ ($done)}" > "$home/figures.txt"
kill -TERM "$pid"
wait "$pid" || true
DRIVE
  cat > "$home/project.py" <<'PY'
import json
from xvfb_road import files, new_project_archive, read, run

def status():
    # The video's final status and the pictures the recognition examined.
    entry = files(new_project_archive())[0]
    frames = 0
    if entry.get("resultJsonFileName"):
        result = json.loads(read(new_project_archive(), entry["resultJsonFileName"]))
        frames = sum(len(e.get("aiFrames", [])) for e in result.get("events", []))
    print(f"{entry['status']}, {frames} pictures recognised")
    return True

run(new_project_archive, lambda what, args: status() if what == "status" else None)
PY
  bash "$source_dir/tests/common/virtual_display.sh" \
    bash "$home/drive.sh" "$program" "$home" "$step" "$input" "$source_dir" >&2 || { cat "$home/out.txt" >&2; exit 1; }
  cat "$home/figures.txt"
  exit 0
fi

for ((round = 1; round <= rounds; round++)); do
  for program in "$@"; do
    echo "round $round $program $step (MB): $(IDLE_MEMORY_ONE=1 bash "$0" "$source_dir" "$step" "$input" 1 "$program")"
  done
done
