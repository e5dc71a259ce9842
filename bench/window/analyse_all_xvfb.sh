#!/usr/bin/env bash
# Analyse All in the real window on a virtual X display, as a user runs it:
# a new project, one video added through Add Video Files, Analyse All with the
# wizard's defaults, until the video has its final status. Prints, for each
# program and round, the motion scan's and the recognition step's own times
# as the saved result holds them ("processingTimeMs", "aiProcessingTimeMs"),
# the recognised pictures and the events kept, then min / median / max per
# program. The programs take turns in every round, so a change of load hits
# them alike; compare two builds by naming both.
#
# usage: analyse_all_xvfb.sh SOURCE_DIR VIDEO MODEL ROUNDS PROGRAM...
set -euo pipefail
source_dir="$(cd "$1" && pwd)"
video="$(realpath "$2")"
model="$(realpath "$3")"
rounds="$4"
shift 4

if [ "${ANALYSE_ALL_ONE:-}" = 1 ]; then
  program="$1"
  . "$source_dir/tests/app/xvfb_drive.sh"
  prepare_run "$source_dir"
  printf '{"aiModelPath": "%s"}\n' "$model" > "$XDG_CONFIG_HOME/Corvanel/settings.json"
  cat > "$home/drive.sh" <<'DRIVE'
set -euo pipefail
program="$1"; home="$2"; video="$3"; source_dir="$4"; shots=""
. "$source_dir/tests/app/xvfb_drive.sh"
project() { /usr/bin/python3 "$home/project.py" "$@"; }
start_program
add_files 1 "$video"
analyse_all 1 3600
kill -TERM "$pid"
wait "$pid" || true
DRIVE
  cat > "$home/project.py" <<'PY'
import hashlib, json
from xvfb_road import files, kept_events, new_project_archive, run

def times():
    archive = new_project_archive()
    entry = files(archive)[0]
    events, result = kept_events(archive, entry)
    frames = [f for e in result.get("events", []) for f in e.get("aiFrames", [])]
    # Every recognised picture's time and detections, as saved.
    digest = hashlib.sha256(json.dumps([(f.get("frameTimeMs"), f.get("detections")) for f in frames],
                                       sort_keys=True).encode()).hexdigest()[:16]
    print(f"{result.get('processingTimeMs', 0)} {result.get('aiProcessingTimeMs', 0)} {len(frames)} {len(events)} "
          f"{entry['status']} {digest}")
    return True

run(new_project_archive, lambda what, args: times() if what == "times" else None)
PY
  bash "$source_dir/tests/common/virtual_display.sh" \
    bash "$home/drive.sh" "$program" "$home" "$video" "$source_dir" >&2 || { cat "$home/out.txt" >&2; exit 1; }
  /usr/bin/python3 "$home/project.py" times
  exit 0
fi

results="$(mktemp)"
trap 'rm -f "$results"' EXIT
for ((round = 1; round <= rounds; round++)); do
  for program in "$@"; do
    line="$(ANALYSE_ALL_ONE=1 bash "$0" "$source_dir" "$video" "$model" 1 "$program")"
    echo "round $round $program: motion ms, recognition ms, pictures, kept events, status, detections: $line"
    echo "$program $line" >> "$results"
  done
done
python3 - "$results" <<'PY'
import statistics, sys
by = {}
for line in open(sys.argv[1]):
    program, md, ai, pictures, kept, status, digest = line.split()
    by.setdefault(program, []).append((int(md), int(ai), int(pictures), int(kept), digest))
for program, runs in by.items():
    for label, i in (("motion scan ms", 0), ("recognition ms", 1)):
        v = sorted(r[i] for r in runs)
        print(f"{program}: {label} min {v[0]} median {statistics.median(v):.0f} max {v[-1]} ({len(v)} rounds)")
    print(f"{program}: recognised pictures {sorted(set(r[2] for r in runs))}, kept events "
          f"{sorted(set(r[3] for r in runs))}, detections {sorted(set(r[4] for r in runs))}")
PY
