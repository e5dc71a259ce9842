#!/usr/bin/env bash
# The analysis as a Slurm job array against one run of the command, on a
# one-node cluster started here: 4 array tasks of 2 cores each (submit to
# merged project, scripts/slurm-analyse.sh --wait) against one run of
# `Corvanel --analyse` with 8 cores, over 24 one-minute 1080p clips (a
# still, noisy scene with a box crossing now and then), motion only.
# Prints each round, then min / median / max of both and of their ratio.
#
#   bash bench/cluster/slurm_array_bench.sh [PROGRAM] [ROUNDS]
#
# Needs root, slurm-wlm and munge (the cluster's daemons), and ffmpeg. The
# clips are made once into build/bench-clips/ (about 4 distinct scenes,
# each copied to 6 names: the work per file is what counts).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
program="$(realpath "${1:-$here/build/bin/Corvanel}")"
rounds="${2:-3}"
cluster="$here/tests/cluster/slurm_cluster.sh"
bash "$cluster" check || exit $?

clips="$here/build/bench-clips/1080p-60s"
mkdir -p "$clips"
for scene in 0 1 2 3; do
  first="$clips/scene-$scene-copy-0.mp4"
  if [ ! -s "$first" ]; then
    start=$((8 + scene * 11))
    ffmpeg -nostdin -y -hide_banner -loglevel error -filter_complex \
      "color=c=0x404040:s=1920x1080:r=25:d=60[bg];color=c=0xC8C8C8:s=160x160:r=25[box];[bg][box]overlay=x='if(lt(mod(t,30),$((start % 30))),-200,(mod(t,30)-$((start % 30)))*400-200)':y=460:shortest=1,noise=alls=6:allf=t" \
      -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p "$first.part.mp4"
    mv "$first.part.mp4" "$first"
  fi
  for copy in 1 2 3 4 5; do
    [ -s "$clips/scene-$scene-copy-$copy.mp4" ] || cp "$first" "$clips/scene-$scene-copy-$copy.mp4"
  done
done

work="$(mktemp -d "${TMPDIR:-/tmp}/corvanel-slurm-bench-XXXXXX")"
trap 'bash "$cluster" stop "$work/slurm" || true; rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" CORVANEL_PROGRAM="$program"
# Each task held to the cores it asked for, as a cluster with cgroups or
# affinity holds it.
export CLUSTER_TASK_PLUGIN="${CLUSTER_TASK_PLUGIN:-task/affinity}"
# Not inside eval: a failed start would go unseen there.
exports="$(bash "$cluster" start "$work/slurm")" || { echo "the one-node cluster did not start" >&2; exit 1; }
eval "$exports"

now() { date +%s.%N; }
single=() array=()
for ((r = 1; r <= rounds; r++)); do
  rm -rf "$work/single" "$work/array"
  mkdir -p "$work/single"
  load="$(cut -d' ' -f1 /proc/loadavg)"
  t0="$(now)"
  # Eight cores: the affinity mask of this shell is the node's 8.
  taskset -c 0-7 "$program" --analyse --motion-only --quiet --project="$work/single/cams.crnproj" "$clips"
  t1="$(now)"
  bash "$here/scripts/slurm-analyse.sh" --tasks=4 --cpus-per-task=2 --wait --project="$work/array/cams.crnproj" \
    --motion-only --quiet "$clips" >/dev/null
  t2="$(now)"
  s="$(echo "$t1 - $t0" | bc -l)"; a="$(echo "$t2 - $t1" | bc -l)"
  single+=("$s"); array+=("$a")
  printf 'round %d (load %s): single run %.1f s, array submit-to-merged %.1f s, ratio %.3f\n' "$r" "$load" "$s" "$a" \
    "$(echo "$a / $s" | bc -l)"
done
stats() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {printf "min %.2f / median %.2f / max %.2f", v[1], v[int((NR+1)/2)], v[NR]}'; }
ratios=()
for ((i = 0; i < rounds; i++)); do ratios+=("$(echo "${array[$i]} / ${single[$i]}" | bc -l)"); done
echo "single run, 8 cores (s):             $(stats "${single[@]}")"
echo "array, 4 tasks x 2 cores (s):        $(stats "${array[@]}")"
echo "array / single:                      $(stats "${ratios[@]}")"
