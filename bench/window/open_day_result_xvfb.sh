#!/usr/bin/env bash
# Opening a day's result in the real window on a virtual X display, as a user
# does it: Project > Open Project, the file typed into the dialog, Return.
# Timed from that Return until the timeline shows the result's events (its
# event band is drawn), beside one RapidJSON pass over the same result file
# and first loads on one core, in the same rounds. Then the same open of a
# project whose bulk is a 4.1 GB export in "Reports", until the window
# names the project.
#
# Per program and round it prints: the machine's load, open to shown in
# seconds and in RapidJSON passes, the processor time of the open (whole
# process, then by thread: name/id and seconds, largest first), the
# process's minor faults per MB of result, the memory it added at its peak
# (VmHWM from the click against VmRSS before it), and the disk that the
# program's temporary folder took by the time the result showed; first
# loads (bench_MotionResultBench BM_FirstLoadOnWorker of the program's own
# build, pinned to one core) of a 241 MB result and of the day's result
# file itself: their share of the pass's speed and their faults per MB; and
# the export's open time and temporary disk. The open's processor time is
# also given in first loads of the same file: over the processor time of
# that first load of the day's file, measured in the same round.
# The pass is one compiled function that every benchmark links
# (bench/support/JsonValueCount.cpp), so it is the same code here as in
# the first loads' benchmark.
# Then min / median / max per program. The programs take turns in every
# round, so a change of load hits them alike.
#
# usage: open_day_result_xvfb.sh SOURCE_DIR FIXTURES ROUNDS PROGRAM...
#   FIXTURES holds day.crnproj, day.motion.json and export.crnproj, made
#   there with SOURCE_DIR's build/bin/bench_ResultOpenTools when missing.
set -euo pipefail
source_dir="$(cd "$1" && pwd)"
fixtures="$(cd "$2" && pwd)"
rounds="$3"
shift 3
tools="$source_dir/build/bin/bench_ResultOpenTools"

if [ "${OPEN_DAY_ONE:-}" = 1 ]; then
  # One program's opens on the display this runs on: "day" and "export".
  program="$1"
  . "$source_dir/tests/app/xvfb_drive.sh"
  home="$(mktemp -d)"
  trap 'rm -rf "$home"' EXIT
  export XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" TMPDIR="$home/tmp" SDL_AUDIODRIVER=dummy
  unset QT_QPA_PLATFORM
  mkdir -p "$XDG_CONFIG_HOME/Corvanel" "$TMPDIR"
  for what in ${OPEN_DAY_WHAT:-day export}; do
    start_program
    sleep 2  # the first paints and the preview's renderer, done before a user reaches the menu
    xdotool mousemove --window "$main" 20 10 click 1
    sleep 0.3
    xdotool key Down Down Return
    dialog=$(window_named 30 "^Open Project")
    xdotool windowfocus --sync "$dialog"
    xdotool key ctrl+a
    xdotool type --delay 2 "$fixtures/$what.crnproj"
    sleep 0.5
    echo -n "$what "
    /usr/bin/python3 "$source_dir/bench/window/open_watch.py" "$pid" "$main" "$what" "$TMPDIR" \
      "$(stat -c %s "$fixtures/day.motion.json")"
    kill -TERM "$pid"
    wait "$pid" || true
    rm -rf "${TMPDIR:?}"/* "$XDG_DATA_HOME"
  done
  exit 0
fi

[ -f "$fixtures/day.crnproj" ] || "$tools" day "$fixtures" 110 >&2
[ -f "$fixtures/export.crnproj" ] || "$tools" export "$fixtures" 3.82 >&2
results="$(mktemp)"
trap 'rm -f "$results"' EXIT
for ((round = 1; round <= rounds; round++)); do
  core=$(( (round * 3) % $(nproc) ))
  for program in "$@"; do
    load=$(cut -d' ' -f1 /proc/loadavg)
    pass=$(taskset -c "$core" "$tools" pass "$fixtures/day.motion.json")
    # The 241 MB result (hours:12) and the day's own result file (hours:0).
    first=$(TMPDIR="$fixtures" CORVANEL_BENCH_RESULT_FILE="$fixtures/day.motion.json" taskset -c "$core" \
      "$(dirname "$program")/bench_MotionResultBench" \
      --benchmark_filter='BM_FirstLoadOnWorker/hours:(12|0)/' --benchmark_format=json 2>/dev/null |
      /usr/bin/python3 -c '
import json, re, sys
b = {re.search("hours:(-?[0-9]+)", x["name"]).group(1): x for x in json.load(sys.stdin)["benchmarks"]}
c, d = b["12"], b["0"]
print("%.3f %.1f %.3f %.3f %.3f %.3f %.3f %.1f" % (c["load_to_rapidjson"], c["load_faults_per_MB"], c["load_s"],
      c["rapidjson_s"], c["load_to_rapidjson_cpu"], d["load_to_rapidjson_cpu"], d["load_cpu_s"], d["load_faults_per_MB"]))')
    opens=$(OPEN_DAY_ONE=1 VIRTUAL_DISPLAY_SIZE=1600x1000 bash "$source_dir/tests/common/virtual_display.sh" \
      bash "$0" "$source_dir" "$fixtures" 1 "$program")
    echo "round $round load $load $program"
    echo "  pass (s, cpu s, faults/MB, values): $pass"
    echo "  first load on core $core (241 MB: share of the pass's speed, faults/MB, load s, pass s, share by processor time; the day's file: share by processor time, load cpu s, faults/MB): $first"
    echo "$opens" | sed 's/^/  /'
    echo "$program|$load|$pass|$first|$(echo "$opens" | tr '\n' '|')" >> "$results"
  done
done
/usr/bin/python3 - "$results" <<'PY'
import statistics, sys
by = {}
for line in open(sys.argv[1]):
    program, load, p, first, day, export = line.rstrip("|\n").split("|")[:6]
    passS = float(p.split()[0])
    d = dict(kv.split("=") for kv in day.split()[1:] if "=" in kv)
    e = dict(kv.split("=") for kv in export.split()[1:] if "=" in kv)
    f = first.split()
    row = {
        "load": float(load), "pass s": passS, "open to shown s": float(d["shown_s"]),
        "open in passes": float(d["shown_s"]) / passS, "open in passes' cpu": float(d["shown_s"]) / float(p.split()[1]),
        "open cpu s": float(d["cpu_s"]),
        "open cpu in first loads": float(d["cpu_s"]) / float(f[6]),
        "largest thread cpu s": float(d["threads"].split(",")[0].split(":")[1]),
        "main thread cpu s": float(d["main_s"]), "open faults/MB": float(d["faults_per_MB"]),
        "peak added MB": float(d["peak_MB"]), "peak per file byte": float(d["peak_MB"]) * 1048576 / float(d["file_bytes"]),
        "temp disk MB": float(d["temp_MB"]), "first load share of pass": float(f[0]),
        "first load share of pass by cpu": float(f[4]), "first load faults/MB": float(f[1]),
        "day's first load share of pass by cpu": float(f[5]), "day's first load cpu s": float(f[6]),
        "day's first load faults/MB": float(f[7]),
        "export open s": float(e["shown_s"]), "export temp disk MB": float(e["temp_MB"]),
    }
    by.setdefault(program, []).append(row)
for program, rows in by.items():
    print(f"{program} ({len(rows)} rounds):")
    for key in rows[0]:
        v = sorted(r[key] for r in rows)
        print(f"  {key}: min {v[0]:.3f} median {statistics.median(v):.3f} max {v[-1]:.3f}")
PY
