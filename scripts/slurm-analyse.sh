#!/usr/bin/env bash
# Analyses footage on a Slurm cluster: a job array whose tasks each run
# `Corvanel --analyse` over one shard of the files, then a merge job that
# joins the shards' projects into one. Slurm does the scheduling; this only
# writes and submits the two jobs.
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: slurm-analyse.sh [--tasks=N] [--cpus-per-task=C] [--wait] [--only=IDS]
                        [--allow-missing] [--partition=P] [--time=T] [--logs=DIR]
                        [--sbatch=OPTION]... --project=OUT.crnproj
                        [analyse options] PATH...

Analyses the files and folders PATH... as `Corvanel --analyse` does, split
over a Slurm job array, and merges the results into one project, OUT.crnproj.
Task K of N analyses the files whose position in the sorted list is K modulo
N, into its own project OUT.shard-K-of-N.crnproj beside OUT; once every task
has ended well, a merge job joins the shards into OUT (`Corvanel --merge`).
Every node must see the footage, the project's folder and this checkout at
the same paths (shared storage); paths are made absolute here.

Options:
  --tasks=N            array tasks (shards), default 4
  --cpus-per-task=C    cores each task asks for, default 4; the command runs
                       as many files at once as those cores fill
  --wait               wait for the merge and exit with its status (0 when
                       merged; 1 when a task or the merge failed)
  --only=IDS           submit only these tasks again (Slurm's list form:
                       2 or 1,3 or 0-2), with the same --tasks as before; the
                       merge then takes every shard that exists
  --allow-missing      merge even when tasks failed: the merge runs after the
                       array whatever its outcome, and joins the shards that
                       exist (it names the missing ones)
  --partition=P        the Slurm partition (default: the cluster's default)
  --time=T             each task's time limit, as sbatch takes it
  --logs=DIR           where the jobs' logs go, default OUT.slurm/ beside OUT
  --sbatch=OPTION      one more option for both sbatch calls (repeatable),
                       for example --sbatch=--account=cams
  --help               this text

Analyse options go to every task: --motion-only, --model=FILE, --jobs=N,
--quiet. --report and --export belong to the merged project: run
`Corvanel --analyse --project=OUT.crnproj --report=FILE PATH...` after the
merge (it reuses every result and only writes the report).

Prints the job ids: "array job <id> (<N> tasks)" and "merge job <id>".
Environment: CORVANEL_PROGRAM, the program to run (default: build/bin/Corvanel
of this checkout).
USAGE
}

fail() { echo "slurm-analyse.sh: $*" >&2; exit 2; }

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${CORVANEL_PROGRAM:-${CORVANEL_BUILD_DIR:-$here/build}/bin/Corvanel}"
tasks=4 cpus=4 wait=0 only="" allow_missing=0 partition="" time_limit="" logs="" project=""
sbatch_extra=() analyse_options=() paths=()
for arg in "$@"; do
  case "$arg" in
    --help|-h) usage; exit 0 ;;
    --tasks=*) tasks="${arg#*=}" ;;
    --cpus-per-task=*) cpus="${arg#*=}" ;;
    --wait) wait=1 ;;
    --only=*) only="${arg#*=}" ;;
    --allow-missing) allow_missing=1 ;;
    --partition=*) partition="${arg#*=}" ;;
    --time=*) time_limit="${arg#*=}" ;;
    --logs=*) logs="${arg#*=}" ;;
    --sbatch=*) sbatch_extra+=("${arg#*=}") ;;
    --project=*) project="${arg#*=}" ;;
    --report=*|--export=*) fail "${arg%%=*} belongs to the merged project: run it on OUT after the merge (see --help)" ;;
    --shard=*|--merge=*) fail "${arg%%=*} is this script's to give" ;;
    --model=*) analyse_options+=("--model=$(realpath -m -- "${arg#*=}")") ;;
    --*) analyse_options+=("$arg") ;;
    *) paths+=("$arg") ;;
  esac
done
[[ "$tasks" =~ ^[1-9][0-9]*$ ]] || fail "--tasks takes a count of 1 or more, not '$tasks'"
[[ "$cpus" =~ ^[1-9][0-9]*$ ]] || fail "--cpus-per-task takes a count of 1 or more, not '$cpus'"
[ -n "$only" ] && { [[ "$only" =~ ^[0-9,-]+$ ]] || fail "--only takes task ids like 2 or 1,3 or 0-2, not '$only'"; }
[ -n "$project" ] || fail "--project=OUT.crnproj is required (see --help)"
[[ "$project" == *.crnproj ]] || fail "--project must name a .crnproj file, not '$project'"
[ ${#paths[@]} -gt 0 ] || fail "name the files or folders to analyse (see --help)"
[ -x "$program" ] || fail "no program at $program: build it first (bash scripts/build.sh) or set CORVANEL_PROGRAM"
command -v sbatch >/dev/null || fail "sbatch not found: this needs a Slurm cluster's client commands"

# Tasks run elsewhere, from another folder: every path absolute.
project="$(realpath -m -- "$project")"
abs_paths=()
for p in "${paths[@]}"; do
  [ -e "$p" ] || fail "no such file or folder: $p"
  abs_paths+=("$(realpath -- "$p")")
done
program="$(realpath -- "$program")"
logs="$(realpath -m -- "${logs:-${project%.crnproj}.slurm}")"
mkdir -p "$logs" "$(dirname "$project")"

stem="${project%.crnproj}"
shards=()
for ((k = 0; k < tasks; k++)); do shards+=("$stem.shard-$k-of-$tasks.crnproj"); done
if [ -n "$only" ]; then
  # Every id named must be a task of this split.
  IFS=',' read -ra parts <<<"$only"
  for part in "${parts[@]}"; do
    for id in ${part//-/ }; do
      [ "$id" -lt "$tasks" ] || fail "--only names task $id, but there are $tasks tasks (0-$((tasks - 1)))"
    done
  done
fi
array="${only:-0-$((tasks - 1))}"

q() { printf '%q ' "$@"; }
# The task gives its shard explicitly: an array submitted again with --only
# has fewer tasks than shards, so SLURM_ARRAY_TASK_COUNT is not the split.
cat >"$logs/analyse.sbatch" <<SCRIPT
#!/bin/bash
exec $(q "$program" --analyse "--project=$project") --shard="\${SLURM_ARRAY_TASK_ID}/$tasks" $(q "${analyse_options[@]}" "${abs_paths[@]}")
SCRIPT
merge_options=()
[ "$allow_missing" = 1 ] && merge_options+=(--allow-missing)
cat >"$logs/merge.sbatch" <<SCRIPT
#!/bin/bash
exec $(q "$program" "--merge=$project" "${merge_options[@]}" "${shards[@]}")
SCRIPT

common=(--parsable --chdir="$logs")
[ -n "$partition" ] && common+=(--partition="$partition")
common+=("${sbatch_extra[@]}")
task_options=(--job-name=corvanel-analyse --array="$array" --cpus-per-task="$cpus" --output="$logs/analyse-%A_%a.out")
[ -n "$time_limit" ] && task_options+=(--time="$time_limit")
array_id="$(sbatch "${common[@]}" "${task_options[@]}" "$logs/analyse.sbatch")"
array_id="${array_id%%;*}"
# afterok: the merge runs once every task ended well, and is cancelled (it
# could never run) when one failed. With --allow-missing it runs anyway.
dependency="afterok:$array_id"
[ "$allow_missing" = 1 ] && dependency="afterany:$array_id"
merge_id="$(sbatch "${common[@]}" --job-name=corvanel-merge --cpus-per-task=1 --dependency="$dependency" \
  --kill-on-invalid-dep=yes --output="$logs/merge-%j.out" "$logs/merge.sbatch")"
merge_id="${merge_id%%;*}"
echo "array job $array_id ($tasks tasks${only:+, only $only})"
echo "merge job $merge_id"
echo "logs in $logs"
[ "$wait" = 1 ] || exit 0

# The state and exit code Slurm keeps of a job for a while after it ends.
job_field() { scontrol -o show job "$1" 2>/dev/null | tr ' ' '\n' | sed -n "s/^$2=//p" | head -n1; }
state=""
while :; do
  state="$(job_field "$merge_id" JobState)"
  case "$state" in
    PENDING|RUNNING|CONFIGURING|COMPLETING|SUSPENDED|REQUEUED|RESIZING|"") ;;
    *) break ;;
  esac
  if [ -z "$state" ] && ! squeue -h -j "$merge_id" >/dev/null 2>&1; then break; fi
  sleep 1
done
if [ "$state" = COMPLETED ]; then
  echo "merged into $project"
  exit 0
fi
# Which tasks did not end well, and how to run only them again.
failed=()
while read -r line; do
  id="$(tr ' ' '\n' <<<"$line" | sed -n 's/^ArrayTaskId=//p')"
  st="$(tr ' ' '\n' <<<"$line" | sed -n 's/^JobState=//p')"
  [ -n "$id" ] && [ "$st" != COMPLETED ] && failed+=("$id ($st)")
done < <(scontrol -o show job "$array_id" 2>/dev/null || true)
echo "slurm-analyse.sh: the merge job $merge_id ended ${state:-without a state Slurm still keeps}; see $logs" >&2
if [ ${#failed[@]} -gt 0 ]; then
  echo "slurm-analyse.sh: tasks that did not end well: ${failed[*]}; their shards keep every file they finished." >&2
  ids="$(printf '%s\n' "${failed[@]}" | cut -d' ' -f1 | paste -sd, -)"
  echo "slurm-analyse.sh: run only them again with --only=$ids and the same --tasks=$tasks, or merge what exists with --allow-missing" >&2
fi
exit 1
