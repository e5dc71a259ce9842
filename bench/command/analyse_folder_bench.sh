#!/usr/bin/env bash
# The analysis command over folders of footage (see make_footage.sh), against
# its bound: the program's own motion scans of the same files run side by
# side as separate processes, one segment and one decoder thread each, at most
# as many at once as this process may use cores, with the analysis rate and
# learning frames of a new project's settings.
#
# For each set and round it runs, one after the other:
#   bound     the side-by-side scans (--motion-benchmark)
#   default   Corvanel --analyse --motion-only with the default jobs: wall
#             time and peak memory (maximum resident set, /usr/bin/time)
#   jobs1     the same with --jobs=1
#   model     with BENCH_MODEL set: Corvanel --analyse --model=BENCH_MODEL,
#             against the bound plus the pictures the recognition examined
#             (read from the saved results) times one bare inference of the
#             model on a 1080p picture: bench_DetectorBench's DetectFrame of
#             its YOLOX model (median of five repetitions), which is the
#             model that `make_detector_models.py OUT yolox --width 640
#             --height 640 --rows 8400` makes; for another model give its
#             time in BENCH_INFERENCE_MS
# every run into a new project, and prints min / median / max over the rounds
# of each time and of the ratios default/bound, jobs1/default, model/bound.
# The load average is printed with every round; the goal holds at load 10 or
# less.
#
# usage: analyse_folder_bench.sh PROGRAM FOOTAGE_DIR ROUNDS [SET...]
#   SET: a folder of FOOTAGE_DIR (1min-8 by default); BENCH_JOBS adds
#   --jobs=N to the default run; BENCH_BOUND_ONLY=1 runs the bound alone (for
#   a build without the command); BENCH_INFERENCE_MS gives the bare inference
#   time instead of measuring it; BENCH_KEEP=1 keeps the work folder.
set -euo pipefail
program="$(realpath "$1")"
footage="$(realpath "$2")"
rounds="$3"
shift 3
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(1min-8)
model="${BENCH_MODEL:+$(realpath "$BENCH_MODEL")}"
cores="$(nproc)"
work="$(mktemp -d)"
[ "${BENCH_KEEP:-}" = 1 ] && echo "work folder: $work" || trap 'rm -rf "$work"' EXIT
results="$work/results.txt"
: > "$results"

now() { date +%s.%N; }
load() { cut -d' ' -f1 /proc/loadavg; }

bound() {  # bound FILE...: seconds for the side-by-side scans
  local started ended report failed=0
  rm -rf "$work/bound" && mkdir -p "$work/bound"
  started=$(now)
  printf '%s\n' "$@" | xargs -P "$cores" -I{} sh -c \
    '"$0" "--motion-benchmark=$1" --segments=1 --decoder-threads=1 --frames=0 --analysis-fps=5 --learn-frames=10 \
       "--output=$2/$(basename "$1").txt" >/dev/null 2>&1' "$program" {} "$work/bound"
  ended=$(now)
  for report in "$work/bound"/*.txt; do
    # The reports are UTF-8 with CR LF line ends; a scan that failed says so there.
    if grep -q "FAILED" "$report" || ! grep -q $'^Error=\r*$' "$report"; then
      echo "scan failed: $report" >&2
      failed=1
    fi
  done
  [ "$(ls "$work/bound" | wc -l)" = "$#" ] || { echo "missing scan reports" >&2; failed=1; }
  [ $failed = 0 ] || return 1
  awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.2f\n", b - a }'
}

analyse() {  # analyse NAME SWITCH... -- FOLDER: "seconds peak-KiB" of one command run into a new project
  local name=$1 rc=0
  shift
  rm -f "$work/$name.crnproj" "$work/$name.json"
  /usr/bin/time -o "$work/$name.time" -f "%e %M" \
    "$program" --analyse "--project=$work/$name.crnproj" "--report=$work/$name.json" --quiet "$@" \
    > "$work/$name.out" 2>&1 || rc=$?
  if [ $rc != 0 ]; then
    echo "Corvanel --analyse $* ended with $rc:" >&2
    cat "$work/$name.out" >&2
    return 1
  fi
  tail -1 "$work/$name.time"
}

pictures() {  # pictures PROJECT: the pictures the recognition examined, summed over the project's results
  /usr/bin/python3 - "$1" <<'PY'
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    index = json.loads(z.read("index.json"))
    total = 0
    for entry in index.get("files", []):
        name = entry.get("resultJsonFileName", "").replace("\\", "/")
        if name:
            result = json.loads(z.read(name))
            total += sum(len(e.get("aiFrames", [])) for e in result.get("events", []))
print(total)
PY
}

inference_ms() {  # the bare inference of DetectorBench's YOLOX model on a 1080p picture, ms (median of five)
  # It makes its models with the source tree's generator.
  CORVANEL_SOURCE_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)" "$(dirname "$program")/bench_DetectorBench" \
    --benchmark_filter='BM_DetectFrame/family:0$' --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=json 2>/dev/null |
    /usr/bin/python3 -c 'import json,sys; b=[x for x in json.load(sys.stdin)["benchmarks"] if x.get("aggregate_name")=="median"][0]; print(b["real_time"]/1000)'
}

same_results() {  # same_results A.json B.json: the two reports agree file for file, events included
  /usr/bin/python3 - "$1" "$2" <<'PY'
import json, sys
def key(name):
    return [(f["path"], f["status"], f["motionEvents"], f["keptEvents"],
             [(e["startPts"], e["endPts"], e["status"]) for e in f.get("events", [])])
            for f in json.load(open(name))["files"]]
sys.exit(0 if key(sys.argv[1]) == key(sys.argv[2]) else 1)
PY
}

infer="${BENCH_INFERENCE_MS:-}"
if [ -n "$model" ] && [ -z "$infer" ]; then
  infer="$(inference_ms)"
fi
[ -z "$model" ] || echo "bare inference on a 1080p picture: $infer ms"
jobs_switch=()
[ -z "${BENCH_JOBS:-}" ] || jobs_switch=("--jobs=$BENCH_JOBS")

for set in "${sets[@]}"; do
  mapfile -t files < <(find "$footage/$set" -maxdepth 1 -type f -name '*.mp4' | sort)
  [ ${#files[@]} -gt 0 ] || { echo "no clips in $footage/$set" >&2; exit 2; }
  for ((round = 1; round <= rounds; round++)); do
    l0=$(load)
    b=$(bound "${files[@]}")
    if [ "${BENCH_BOUND_ONLY:-}" = 1 ]; then
      echo "$set round $round (load $l0 -> $(load)): bound ${b}s"
      echo "$set $round $l0 $b $(load)" >> "$results"
      continue
    fi
    out=$(analyse default --motion-only "${jobs_switch[@]}" "$footage/$set")
    read -r d dmem <<< "$out"
    out=$(analyse jobs1 --motion-only --jobs=1 "$footage/$set")
    read -r j1 _ <<< "$out"
    same_results "$work/default.json" "$work/jobs1.json" ||
      echo "warning: --jobs=1 and the default jobs reported different results" >&2
    line="$set $round $l0 $b $d $dmem $j1"
    if [ -n "$model" ]; then
      out=$(analyse model "--model=$model" "$footage/$set")
      read -r m _ <<< "$out"
      p=$(pictures "$work/model.crnproj")
      line="$line $m $p"
    fi
    echo "$line $(load)" >> "$results"
    echo "$set round $round (load $l0 -> $(load)): bound ${b}s, default ${d}s (peak $((dmem / 1024)) MiB), --jobs=1 ${j1}s${m:+, with the model ${m}s over $p pictures}"
  done
done

/usr/bin/python3 - "$results" "${infer:-0}" "$cores" <<'PY'
import statistics, sys
infer_ms, cores = float(sys.argv[2]), int(sys.argv[3])
by = {}
for line in open(sys.argv[1]):
    f = line.split()
    by.setdefault(f[0], []).append(f)

def mmm(values, fmt="{:.2f}"):
    v = sorted(values)
    return f"min {fmt.format(v[0])} median {fmt.format(statistics.median(v))} max {fmt.format(v[-1])}"

for name, runs in by.items():
    loads = [float(r[2]) for r in runs] + [float(r[-1]) for r in runs]
    bound = [float(r[3]) for r in runs]
    if len(runs[0]) == 5:
        print(f"== {name}: {len(runs)} rounds on {cores} cores, load {min(loads):.1f} .. {max(loads):.1f}")
        print(f"  bound (side-by-side scans) s: {mmm(bound)}")
        continue
    default = [float(r[4]) for r in runs]
    jobs1 = [float(r[6]) for r in runs]
    print(f"== {name}: {len(runs)} rounds on {cores} cores, load {min(loads):.1f} .. {max(loads):.1f}")
    print(f"  bound (side-by-side scans) s: {mmm(bound)}")
    print(f"  command, default jobs s:      {mmm(default)}")
    print(f"  command, --jobs=1 s:          {mmm(jobs1)}")
    print(f"  default / bound:              {mmm([d / b for d, b in zip(default, bound)], '{:.3f}')} (goal <= 1.15)")
    print(f"  --jobs=1 / default:           {mmm([j / d for j, d in zip(jobs1, default)], '{:.2f}')}")
    print(f"  peak memory, default jobs MiB: {mmm([int(r[5]) / 1024 for r in runs], '{:.0f}')}")
    if len(runs[0]) > 8:
        model = [float(r[7]) for r in runs]
        pictures = [int(r[8]) for r in runs]
        limit = [b + p * infer_ms / 1000 for b, p in zip(bound, pictures)]
        print(f"  with the model s:             {mmm(model)}; pictures examined {sorted(set(pictures))}")
        print(f"  bound + pictures x inference: {mmm(limit)} (inference {infer_ms:.2f} ms)")
        print(f"  with the model / that bound:  {mmm([m / l for m, l in zip(model, limit)], '{:.3f}')}")
PY
