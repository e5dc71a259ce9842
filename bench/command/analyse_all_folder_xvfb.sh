#!/usr/bin/env bash
# Analyse All in the real window on a virtual X display over a folder of
# clips, as a user runs it: a new project, every clip of the folder added at
# once through Add Video Files, Analyse All with the wizard's defaults, until
# every file has its final status. Prints, for each program and round, the
# wall time from the key that starts the analysis until the project holds the
# last final status, the motion scans' and the recognition passes' own times
# summed over the files as the saved results hold them ("processingTimeMs",
# "aiProcessingTimeMs"), the recognised pictures and the events kept; then
# min / median / max per program. The programs take turns in every round, so
# a change of load hits them alike; compare two builds by naming both.
#
# MODEL is a detector model file, or "none" for motion only: the settings
# then name a model file that is not there, and the wizard's Start asks
# whether to find motion only, which the road answers with its default
# button, as the command's --motion-only does; the files end as "md_done".
#
# usage: analyse_all_folder_xvfb.sh SOURCE_DIR FOLDER MODEL|none ROUNDS PROGRAM...
set -euo pipefail
source_dir="$(cd "$1" && pwd)"
folder="$(realpath "$2")"
model="$3"
[ "$model" = none ] || model="$(realpath "$model")"
rounds="$4"
shift 4

if [ "${ANALYSE_ALL_ONE:-}" = 1 ]; then
  program="$1"
  . "$source_dir/tests/app/xvfb_drive.sh"
  prepare_run "$source_dir"
  motion_only=0
  if [ "$model" = none ]; then
    model="$home/no-model.onnx"
    motion_only=1
  fi
  printf '{"aiModelPath": "%s"}\n' "$model" > "$XDG_CONFIG_HOME/Corvanel/settings.json"
  cat > "$home/drive.sh" <<'DRIVE'
set -euo pipefail
program="$1"; home="$2"; folder="$3"; source_dir="$4"; motion_only="$5"; shots=""
. "$source_dir/tests/app/xvfb_drive.sh"
project() { /usr/bin/python3 "$home/project.py" "$@"; }
mapfile -t videos < <(find "$folder" -maxdepth 1 -type f -name '*.mp4' | sort)
start_program
add_files "${#videos[@]}" "${videos[@]}"
xdotool windowfocus --sync "$main"
started=$(date +%s.%N)
xdotool key F5
wizard=$(window_named 30 "^Analyse All - automatic scan")
xdotool windowfocus --sync "$wizard"
xdotool key Return
if [ "$motion_only" = 1 ]; then
  # "Objects cannot be recognized ... Find motion only?": its default button.
  question=$(other_window_named 30 "^Analyse All" "$wizard")
  xdotool windowfocus --sync "$question"
  xdotool key Return
fi
wait_for 30 window_gone "$wizard"
wait_for 7200 project finished "${#videos[@]}"
ended=$(date +%s.%N)
echo "$started $ended" > "$home/wall.txt"
kill -TERM "$pid"
wait "$pid" || true
DRIVE
  cat > "$home/project.py" <<'PY'
import json, sys
from xvfb_road import files, kept_events, new_project_archive, run

def times():
    archive = new_project_archive()
    motion = recognition = pictures = kept = 0
    statuses = set()
    for entry in files(archive):
        events, result = kept_events(archive, entry)
        motion += result.get("processingTimeMs", 0)
        recognition += result.get("aiProcessingTimeMs", 0)
        pictures += sum(len(e.get("aiFrames", [])) for e in result.get("events", []))
        kept += len(events)
        statuses.add(entry["status"])
    started, ended = map(float, open(sys.argv[2]).read().split())
    print(f"{ended - started:.2f} {motion} {recognition} {pictures} {kept} {','.join(sorted(statuses))}")
    return True

run(new_project_archive, lambda what, args: times() if what == "times" else None)
PY
  bash "$source_dir/tests/common/virtual_display.sh" \
    bash "$home/drive.sh" "$program" "$home" "$folder" "$source_dir" "$motion_only" >&2 || { cat "$home/out.txt" >&2; exit 1; }
  /usr/bin/python3 "$home/project.py" times "$home/wall.txt"
  exit 0
fi

results="$(mktemp)"
trap 'rm -f "$results"' EXIT
for ((round = 1; round <= rounds; round++)); do
  for program in "$@"; do
    line="$(ANALYSE_ALL_ONE=1 bash "$0" "$source_dir" "$folder" "$model" 1 "$program")"
    echo "round $round $program (load $(cut -d' ' -f1 /proc/loadavg)): wall s, motion ms summed, recognition ms summed, pictures, kept events, statuses: $line"
    echo "$program $line" >> "$results"
  done
done
python3 - "$results" <<'PY'
import statistics, sys
by = {}
for line in open(sys.argv[1]):
    program, wall, md, ai, pictures, kept, statuses = line.split()
    by.setdefault(program, []).append((float(wall), int(md), int(ai), int(pictures), int(kept), statuses))
for program, runs in by.items():
    for label, i, unit in (("wall", 0, "s"), ("motion scans summed", 1, "ms"), ("recognition summed", 2, "ms")):
        v = sorted(r[i] for r in runs)
        print(f"{program}: {label} {unit} min {v[0]:g} median {statistics.median(v):g} max {v[-1]:g} ({len(v)} rounds)")
    print(f"{program}: recognised pictures {sorted(set(r[3] for r in runs))}, kept events "
          f"{sorted(set(r[4] for r in runs))}, statuses {sorted(set(r[5] for r in runs))}")
PY
