#!/usr/bin/env bash
# The window on a project of an archive's size, in the real program on a
# virtual display: Open Project... to the video list drawn with the
# project's files, against one RapidJSON read of the project's index in the
# same round; Page Down through the list, each step from the key sent to the
# list drawn after it, and the main thread's longest wait meanwhile; VmRSS
# after the open against a project of 10 files plus the index's size.
#
# usage: archive_window_xvfb.sh SOURCE_DIR FIXTURES ROUNDS [FILES] [PAGES]
#   FILES defaults to 10000, PAGES to 40. FIXTURES keeps the projects made
#   for a run (the seed is the analysis command's own project of one 2-second
#   320x240 clip; bench_ArchiveProjectTools makes the rest from it). With
#   SHOTS=PREFIX, screenshots of each open go to PREFIX-*.png;
#   VIRTUAL_DISPLAY_SIZE sets the screen (1600x1000 by default); CORVANEL_BIN
#   the folder of the programs (SOURCE_DIR/build/bin by default).
set -euo pipefail
source_dir="$(cd "$1" && pwd)"
mkdir -p "$2"
fixtures="$(cd "$2" && pwd)"
rounds="$3"
files="${4:-10000}"
pages="${5:-40}"
bin="${CORVANEL_BIN:-$source_dir/build/bin}"  # another build of the program, to compare
export VIRTUAL_DISPLAY_SIZE="${VIRTUAL_DISPLAY_SIZE:-1600x1000}"

if [ ! -f "$fixtures/seed.crnproj" ]; then
  mkdir -p "$fixtures/seed"
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=2 -c:v libx264 -pix_fmt yuv420p \
    "$fixtures/seed/clip.mp4"
  "$bin/Corvanel" --analyse --motion-only --project="$fixtures/seed.crnproj" "$fixtures/seed" >&2
fi
for n in 10 "$files"; do
  [ -f "$fixtures/archive$n.crnproj" ] ||
    "$bin/bench_ArchiveProjectTools" make "$fixtures/seed.crnproj" "$fixtures/media$n" "$n" "$fixtures/archive$n.crnproj" >&2
  # The index as RapidJSON reads it: without the byte order mark it starts with.
  [ -f "$fixtures/index$n.json" ] || /usr/bin/python3 -c '
import codecs, sys, zipfile
data = zipfile.ZipFile(sys.argv[1]).read("index.json")
open(sys.argv[2], "wb").write(data[len(codecs.BOM_UTF8):] if data.startswith(codecs.BOM_UTF8) else data)' "$fixtures/archive$n.crnproj" "$fixtures/index$n.json"
done

results="$(mktemp)"
trap 'rm -f "$results"' EXIT
for ((round = 1; round <= rounds; round++)); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  pass=$("$bin/bench_ResultOpenTools" pass "$fixtures/index$files.json" | cut -d' ' -f1)
  line="load=$load pass_s=$pass index_mb=$(stat -c %s "$fixtures/index$files.json" | awk '{printf "%.1f", $1 / 1048576}')"
  for n in 10 "$files"; do
    work="$(mktemp -d)"
    shots_prefix=""
    [ -z "${SHOTS:-}" ] || shots_prefix="$SHOTS-r$round-$n"
    got=$(XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" TMPDIR="$work" SDL_AUDIODRIVER=dummy \
      env -u QT_QPA_PLATFORM bash "$source_dir/tests/common/virtual_display.sh" \
      /usr/bin/python3 "$source_dir/bench/window/archive_window_drive.py" "$bin/Corvanel" \
      "$fixtures/archive$n.crnproj" "$work/response.log" "$([ "$n" = 10 ] && echo 0 || echo "$pages")" $shots_prefix)
    rm -rf "$work"
    line="$line | files$n $got"
  done
  echo "round $round: $line"
  echo "$line" >> "$results"
done
/usr/bin/python3 - "$results" "$files" <<'PY'
import statistics, sys
rows = []
for line in open(sys.argv[1]):
    parts = line.strip().split(" | ")
    row = dict(kv.split("=") for kv in parts[0].split())
    for part in parts[1:]:
        name, *kvs = part.split()
        row.update({f"{name}.{k}": v for k, v in (kv.split("=") for kv in kvs)})
    rows.append({k: float(v) for k, v in row.items()})
big, small = f"files{sys.argv[2]}", "files10"
derived = {
    "load": lambda r: r["load"],
    "RapidJSON read of the index s": lambda r: r["pass_s"],
    "open to list drawn s": lambda r: r[f"{big}.open_s"],
    "open in RapidJSON reads (goal <= 2)": lambda r: r[f"{big}.open_s"] / r["pass_s"],
    "page step max ms (goal <= 50)": lambda r: r[f"{big}.step_max_ms"],
    "page step median ms": lambda r: r[f"{big}.step_median_ms"],
    "page step from the key's arrival max ms": lambda r: r.get(f"{big}.from_arrival_max_ms", float("nan")),
    "main thread longest wait while paging ms": lambda r: r[f"{big}.stall_max_ms"],
    "VmRSS after open MB": lambda r: r[f"{big}.rss_mb"],
    "VmRSS of 10 files MB": lambda r: r[f"{small}.rss_mb"],
    "VmRSS in (10 files + index) (goal < 1.5)": lambda r: r[f"{big}.rss_mb"] / (r[f"{small}.rss_mb"] + r["index_mb"]),
}
print(f"{len(rows)} rounds, {sys.argv[2]} files, index {rows[0]['index_mb']:.1f} MB:")
for name, f in derived.items():
    v = sorted(f(r) for r in rows)
    print(f"  {name}: min {v[0]:.3f} median {statistics.median(v):.3f} max {v[-1]:.3f}")
PY
