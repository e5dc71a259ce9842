#!/usr/bin/env bash
# The analysis command over many small files: copies of one short clip under
# distinct names, as a recorder's folder holds them. For each folder and round:
#   first   --analyse --motion-only into a new project, default jobs
#   second  the same again over the same project: every file reused
# and for each run its wall time, time per file, CPU use (user + system over
# wall, in cores), peak memory (maximum resident set), the bytes the run wrote
# to disk (file system outputs, /usr/bin/time %O, times 512; the workspace is
# kept on a tmpfs so that this is the project file's writes) and the project's
# size at its end. min / median / max over the rounds.
#
# usage: many_files_bench.sh PROGRAM ROUNDS FOLDER...
#   FOLDER: videos only (make one with: for i in $(seq -w 1 1000); do
#   cp clip.mp4 DIR/cam-$i.mp4; done, the clip made with, for example,
#   ffmpeg -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264
#   -pix_fmt yuv420p clip.mp4). BENCH_SECOND=0 skips the second run.
set -euo pipefail
program="$(realpath "$1")"
rounds="$2"
shift 2
shm="${BENCH_TMP:-/dev/shm}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$(mktemp -d -p "$shm")"
trap 'rm -rf "$work" "$TMPDIR"' EXIT

stats() {  # stats VALUE...: min / median / max
  printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {m=(NR%2)?v[(NR+1)/2]:(v[NR/2]+v[NR/2+1])/2; printf "%s / %s / %s", v[1], m, v[NR]}'
}

for folder in "$@"; do
  folder="$(realpath "$folder")"
  files=$(find "$folder" -maxdepth 1 -type f | wc -l)
  declare -A col=()
  for round in $(seq "$rounds"); do
    project="$work/p.crnproj"
    rm -f "$project"
    for run in first second; do
      [ "$run" = second ] && [ "${BENCH_SECOND:-1}" = 0 ] && continue
      code=0
      /usr/bin/time -o "$work/time" -f "%e %U %S %M %O" "$program" --analyse --project="$project" --motion-only \
        --quiet "$folder" >"$work/out" 2>&1 || code=$?
      [ $code = 0 ] || { echo "$run run ended with $code:"; tail -5 "$work/out"; exit 1; }
      read -r wall user sys peak outputs < <(tail -1 "$work/time")
      size=$(stat -c %s "$project")
      col[$run.wall]+=" $wall"
      col[$run.perfile]+=" $(awk -v w="$wall" -v n="$files" 'BEGIN{printf "%.4f", w/n}')"
      col[$run.cores]+=" $(awk -v u="$user" -v s="$sys" -v w="$wall" 'BEGIN{printf "%.2f", (u+s)/w}')"
      mb() { awk -v b="$1" 'BEGIN{printf "%.1f", b / 1048576}'; }
      col[$run.peak]+=" $(mb $((peak * 1024)))"
      col[$run.written]+=" $(mb $((outputs * 512)))"
      col[$run.size]+=" $(mb "$size")"
      echo "$(basename "$folder") round $round $run: ${wall}s, cores $(awk -v u="$user" -v s="$sys" -v w="$wall" \
        'BEGIN{printf "%.2f", (u+s)/w}'), peak $(mb $((peak * 1024))) MB, written $(mb $((outputs * 512))) MB," \
        "project $(mb "$size") MB, load $(cut -d' ' -f1 /proc/loadavg)"
    done
  done
  echo "== $(basename "$folder") ($files files), $rounds round(s), min / median / max"
  for run in first second; do
    [ -n "${col[$run.wall]:-}" ] || continue
    # shellcheck disable=SC2086
    echo "$run: wall s $(stats ${col[$run.wall]}); s per file $(stats ${col[$run.perfile]});" \
      "cores busy $(stats ${col[$run.cores]}); peak MB $(stats ${col[$run.peak]});" \
      "written MB $(stats ${col[$run.written]}); project MB $(stats ${col[$run.size]})"
  done
  unset col
done
