#!/usr/bin/env bash
# Analyses footage on a Slurm cluster: a job array whose tasks each analyse
# one shard of a list of files made once at submission, then a merge job
# that joins the shards' projects into one. Slurm does the scheduling; this
# only lists the files, writes the two jobs and submits them.
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: slurm-analyse.sh [--tasks=N] [--cpus-per-task=C] [--wait] [--allow-missing]
                        [--partition=P] [--time=T] [--logs=DIR] [--sbatch=OPTION]...
                        --project=OUT.crnproj [analyse options] PATH...
       slurm-analyse.sh --only=IDS [--wait] [--allow-missing] ... --project=OUT.crnproj

Analyses the files and folders PATH... as `--analyse` does, split over a
Slurm job array, and merges the results into one project, OUT.crnproj.
At submission the files are listed once, sorted, into DIR/files.txt (DIR is
the job's folder, OUT.slurm/ beside OUT unless --logs says otherwise);
every task, every --only rerun and the merge take that list, so files that
recorders add meanwhile change nothing (they wait for the next night).
Task K of N analyses the listed files whose position is K modulo N, into
its own project OUT.shard-K-of-N.crnproj beside OUT. A task whose files all
ended, some of them failed (a truncated recording), has ended: only a task
stopped, killed or timed out did not. After the array, whatever its
outcome, the merge job joins the shards into OUT; it refuses (writing
nothing) while a shard did not end, naming it, unless --allow-missing.
Every node must see the footage, the project's folder, DIR and the program
at the same paths (shared storage), and its workspace folder (TMPDIR, else
/tmp) must exist there; paths are made absolute here.

Options:
  --tasks=N            array tasks (shards), default 4
  --cpus-per-task=C    cores each task asks for, default 4; the command runs
                       as many files at once as those cores fill
  --wait               wait for the merge and exit with 0 when it merged
                       every file well; else 1, naming each failed file
                       (with its reason) and each shard that did not end,
                       and the --only that runs those tasks again
  --only=IDS           run only these tasks of the earlier submission into
                       OUT again (Slurm's list form: 2 or 1,3 or 0-2), with
                       its list, its split and its analyse options; each
                       resumes where it ended; then merge every shard
  --allow-missing      merge what the shards that exist hold even when a
                       shard is missing or did not end (its finished files
                       only); each such shard is named
  --partition=P        the Slurm partition (default: the cluster's default)
  --time=T             each task's time limit, as sbatch takes it
  --logs=DIR           the job's folder: list, job scripts, logs
  --sbatch=OPTION      one more option for both sbatch calls (repeatable),
                       for example --sbatch=--account=cams
  --help               this text

Analyse options go to every task: --motion-only, --model=FILE, --jobs=N,
--quiet. --report and --export belong to the merged project: run
`PROGRAM --analyse --project=OUT.crnproj --report=FILE --files-from=DIR/files.txt`
after the merge (it reuses every result and only writes the report).

Prints the job ids: "array job <id> (<N> tasks)" and "merge job <id>".
Environment: CORVANEL_PROGRAM, the program to run (default: this checkout's
build/bin/corvanel-analyse where it is built, else build/bin/Corvanel).
USAGE
}

fail() { echo "slurm-analyse.sh: $*" >&2; exit 2; }

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${CORVANEL_BUILD_DIR:-$here/build}/bin"
# The analysis's own program, which needs no window libraries on the nodes,
# where it is built; else the window program's --analyse.
if [ -n "${CORVANEL_PROGRAM:-}" ]; then program="$CORVANEL_PROGRAM"
elif [ -x "$bin/corvanel-analyse" ]; then program="$bin/corvanel-analyse"
else program="$bin/Corvanel"; fi
tasks="" cpus=4 wait=0 only="" allow_missing=0 partition="" time_limit="" logs="" project=""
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
    --shard=*|--merge=*|--files-from=*|--list-files) fail "${arg%%=*} is this script's to give" ;;
    --model=*) analyse_options+=("--model=$(realpath -m -- "${arg#*=}")") ;;
    --*) analyse_options+=("$arg") ;;
    *) paths+=("$arg") ;;
  esac
done
[ -z "$tasks" ] || [[ "$tasks" =~ ^[1-9][0-9]*$ ]] || fail "--tasks takes a count of 1 or more, not '$tasks'"
[[ "$cpus" =~ ^[1-9][0-9]*$ ]] || fail "--cpus-per-task takes a count of 1 or more, not '$cpus'"
[ -n "$only" ] && { [[ "$only" =~ ^[0-9,-]+$ ]] || fail "--only takes task ids like 2 or 1,3 or 0-2, not '$only'"; }
[ -n "$project" ] || fail "--project=OUT.crnproj is required (see --help)"
[[ "$project" == *.crnproj ]] || fail "--project must name a .crnproj file, not '$project'"
[ -n "$only" ] || [ ${#paths[@]} -gt 0 ] || fail "name the files or folders to analyse (see --help)"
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
list="$logs/files.txt"
# Each argument quoted for the job's shell; none gives nothing (printf would
# give one empty argument, which the command refuses as an empty path).
q() { [ $# -eq 0 ] || printf '%q ' "$@"; }
submission="$(q "${analyse_options[@]}" "${abs_paths[@]}")"

if [ -n "$only" ]; then
  # The earlier submission's list, split and options: a rerun analyses what
  # the first run was given, whatever the folders hold now.
  [ -s "$logs/tasks" ] && [ -f "$list" ] && [ -s "$logs/analyse.sbatch" ] ||
    fail "--only reruns tasks of an earlier submission, but $logs holds none (no files.txt, tasks or analyse.sbatch)"
  recorded_tasks="$(cat "$logs/tasks")"
  [ -z "$tasks" ] || [ "$tasks" = "$recorded_tasks" ] ||
    fail "--tasks=$tasks, but the submission in $logs was split into $recorded_tasks tasks"
  tasks="$recorded_tasks"
  if [ ${#paths[@]} -gt 0 ] || [ ${#analyse_options[@]} -gt 0 ]; then
    [ "$submission" = "$(cat "$logs/submission" 2>/dev/null)" ] ||
      fail "--only takes the earlier submission's list and options; these paths or analyse options differ from it (give none, or the same)"
  fi
  IFS=',' read -ra parts <<<"$only"
  for part in "${parts[@]}"; do
    for id in ${part//-/ }; do
      [ "$id" -lt "$tasks" ] || fail "--only names task $id, but there are $tasks tasks (0-$((tasks - 1)))"
    done
  done
else
  tasks="${tasks:-4}"
  mkdir -p "$logs" "$(dirname "$project")"
  # The list, once, in the order the command analyses it; written whole
  # before anything takes it.
  "$program" --analyse --list-files "${abs_paths[@]}" >"$list.new" || { rm -f "$list.new"; fail "the files could not be listed (see above)"; }
  [ -s "$list.new" ] || { rm -f "$list.new"; fail "no video files under ${paths[*]}"; }
  mv -f "$list.new" "$list"
  echo "$tasks" >"$logs/tasks"
  printf '%s' "$submission" >"$logs/submission"
  # The task gives its shard explicitly: an array submitted again with
  # --only has fewer tasks than shards, so SLURM_ARRAY_TASK_COUNT is not
  # the split. Exit 1 means every file of the shard ended and some failed:
  # the shard names them and the merge takes it, so Slurm sees a task that
  # ended. A task stopped, killed or timed out stays failed.
  cat >"$logs/analyse.sbatch" <<SCRIPT
#!/bin/bash
$(q "$program" --analyse "--project=$project" "--files-from=$list")--shard="\${SLURM_ARRAY_TASK_ID}/$tasks" $(q "${analyse_options[@]}")
code=\$?
[ \$code = 1 ] && exit 0
exit \$code
SCRIPT
fi
array="${only:-0-$((tasks - 1))}"

stem="${project%.crnproj}"
shards=()
for ((k = 0; k < tasks; k++)); do shards+=("$stem.shard-$k-of-$tasks.crnproj"); done
merge_options=("--files-from=$list")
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
# afterany: the merge runs once every task has ended, however; it tells
# shards that ended from those that did not by the shards themselves.
merge_id="$(sbatch "${common[@]}" --job-name=corvanel-merge --cpus-per-task=1 --dependency="afterany:$array_id" \
  --output="$logs/merge-%j.out" "$logs/merge.sbatch")"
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
code="$(job_field "$merge_id" ExitCode)"
code="${code%%:*}"
log="$logs/merge-$merge_id.out"
# What the merge said of failed files and shards, as it said it.
[ -f "$log" ] && grep '^Corvanel:\|^  shard ' "$log" >&2 || true
if [ "$state" = COMPLETED ]; then
  echo "merged into $project"
  exit 0
fi
# Which tasks to run again: those the merge names as not ended, and those
# Slurm saw fail.
rerun=()
if [ -f "$log" ]; then
  while read -r id; do rerun+=("$id"); done < <(grep -o "shard [0-9]* of $tasks did not end" "$log" | cut -d' ' -f2)
fi
while read -r line; do
  id="$(tr ' ' '\n' <<<"$line" | sed -n 's/^ArrayTaskId=//p')"
  st="$(tr ' ' '\n' <<<"$line" | sed -n 's/^JobState=//p')"
  [[ "$id" =~ ^[0-9]+$ ]] && [ "$st" != COMPLETED ] && rerun+=("$id")
done < <(scontrol -o show job "$array_id" 2>/dev/null || true)
if [ "$code" = 1 ] && [ "$state" = FAILED ]; then
  echo "slurm-analyse.sh: merged into $project, but not every file finished well or not every shard ended (named above); see $logs" >&2
else
  echo "slurm-analyse.sh: the merge job $merge_id ended ${state:-without a state Slurm still keeps}${code:+ (exit $code)}: nothing merged; see $log" >&2
fi
if [ ${#rerun[@]} -gt 0 ]; then
  ids="$(printf '%s\n' "${rerun[@]}" | sort -n -u | paste -sd, -)"
  echo "slurm-analyse.sh: tasks that did not end: $ids; each shard keeps every file it finished." >&2
  echo "slurm-analyse.sh: run them again: $0 --only=$ids --project=$project --logs=$logs --wait (or merge what exists with --allow-missing)" >&2
fi
exit 1
