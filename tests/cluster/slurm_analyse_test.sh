#!/usr/bin/env bash
# The analysis on a real Slurm cluster of one node, started here for the
# test: scripts/slurm-analyse.sh over a few small clips, its merged project
# against one run of the command, and what a failed task, another folder of
# footage, a second merge at once and a task cancelled by the scheduler
# each get. The daemons it started are stopped however it ends.
set -euo pipefail
program="$(realpath "$1")"
src="$(realpath "$2")"
cluster="$src/tests/cluster/slurm_cluster.sh"
bash "$cluster" check || exit $?
for tool in ffmpeg flock /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "$tool missing: the test makes and reads its fixtures with it" >&2; exit 77; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/corvanel-cluster-XXXXXX")"
holder=""
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null || true
  bash "$cluster" stop "$work/slurm" || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP
# A timeout's SIGKILL runs no trap: a watcher of its own, outside this
# process's tree and holding none of its output, stops the cluster then.
test_pid=$$
( setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; bash "$2" stop "$3/slurm"; rm -rf "$3"' \
    watcher "$test_pid" "$cluster" "$work" </dev/null >/dev/null 2>&1 & ) 
# The program's settings and projects folder are the test's own; jobs take
# this environment with them (sbatch exports it).
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
# Their workspaces too: what a run leaves there is seen.
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
export CORVANEL_PROGRAM="$program"
export LC_ALL=C
# Not inside eval: a failed start would go unseen there.
exports="$(bash "$cluster" start "$work/slurm")" || { echo "FAIL: the one-node cluster did not start" >&2; exit 1; }
eval "$exports"
echo "== one-node cluster up: $(sinfo -h -o '%P %D %c %t')"

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo; echo "== $*"; }

# A still, noisy scene in which a box crosses now and then: clips of
# $3 seconds at $2, the box entering at a time of their own.
make_clips() {
  local folder="$1" size="$2" seconds="$3" count="$4"
  mkdir -p "$folder"
  for ((i = 0; i < count; i++)); do
    local start=$(( (i * 7) % (seconds > 2 ? seconds - 1 : 1) ))
    ffmpeg -nostdin -y -hide_banner -loglevel error -filter_complex \
      "color=c=0x404040:s=$size:r=25:d=$seconds[bg];color=c=0xC8C8C8:s=48x48:r=25[box];[bg][box]overlay=x='if(lt(t,$start),-60,(t-$start)*160-60)':y=40:shortest=1,noise=alls=6:allf=t" \
      -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p "$folder/clip-$i.mp4"
  done
}

# The reports of projects analysed again: every file reused, each with its
# results, in the order of the files.
report_of() {
  local project="$1" report="$2"; shift 2
  "$program" --analyse --motion-only --quiet --project="$project" --report="$report" "$@" \
    || fail "the rerun of the command on $project exited $?"
}
same_results() {
  /usr/bin/python3 - "$@" <<'PY'
import json, sys, zipfile
a, b, ra, rb = sys.argv[1:5]
# How fast a scan ran is no part of its result.
SPEED = ("processingFps", "realtimeSpeed", "processingTimeMs")
def result(z, name):
    if name not in z.namelist():
        return None
    r = json.loads(z.read(name))
    return {k: v for k, v in r.items() if k not in SPEED}
def results(project):
    z = zipfile.ZipFile(project)
    index = json.loads(z.read("index.json").decode("utf-8-sig"))
    out = {}
    for f in index["files"]:
        names = [f["resultJsonFileName"], f["motionResultJsonFileName"]]
        out[f["sourceFileName"]] = (f["status"], f["motionEventCount"],
            [result(z, n) for n in names if n])
    return out
ea, eb = results(a), results(b)
if sorted(ea) != sorted(eb):
    sys.exit(f"different files: {sorted(ea)} against {sorted(eb)}")
for name in ea:
    if ea[name] != eb[name]:
        sys.exit(f"{name}: the results differ")
fa = json.load(open(ra))["files"]
fb = json.load(open(rb))["files"]
if [f["path"] for f in fa] != [f["path"] for f in fb]:
    sys.exit("the reports list different files")
for x, y in zip(fa, fb):
    if not y["reused"]:
        sys.exit(f"{y['path']} was analysed again on the merged project")
    for key in ("status", "motionEvents", "events", "error"):
        if x[key] != y[key]:
            sys.exit(f"{x['path']}: {key} differs: {x[key]} against {y[key]}")
print(f"{len(ea)} files, the same results file for file; every file reused")
PY
}
# The videos a project file holds with a saved result.
finished_in() {
  /usr/bin/python3 - "$1" <<'PY' 2>/dev/null || echo 0
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
index = json.loads(z.read("index.json").decode("utf-8-sig"))
names = set(z.namelist())
print(sum(1 for f in index["files"] if f["resultJsonFileName"] in names))
PY
}
expect_message() {
  local file="$1" text="$2"
  grep -qF -- "$text" "$file" || { cat "$file" >&2; fail "the message does not say '$text'"; }
}

# Runs a command that is to fail: what it says goes to FILE and is shown,
# its exit status to $code.
run_to() {
  local out="$1"; shift
  set +e
  "$@" >"$out" 2>&1
  code=$?
  set -e
  echo "exit $code: $(cat "$out")"
}

# Waits until Slurm no longer lists the job (task) as pending or running.
wait_gone() {
  while squeue -h -j "$1" 2>/dev/null | grep -q .; do sleep 0.2; done
}

step "footage: 6 clips in two folders"
make_clips "$work/footage/north" 320x240 4 3
make_clips "$work/footage/south" 320x240 4 3
make_clips "$work/elsewhere" 320x240 4 1

step "one run of the command"
mkdir -p "$work/single" "$work/other"
"$program" --analyse --motion-only --quiet --project="$work/single/cams.crnproj" "$work/footage" \
  || fail "the single run exited $?"

step "slurm-analyse.sh --tasks=3 --wait"
bash "$src/scripts/slurm-analyse.sh" --tasks=3 --cpus-per-task=2 --wait --project="$work/out/cams.crnproj" \
  --motion-only "$work/footage" 2>&1 | tee "$work/submit.txt" || fail "slurm-analyse.sh exited ${PIPESTATUS[0]}"
grep -q '^array job [0-9]* (3 tasks)$' "$work/submit.txt" || fail "no array job id printed"
grep -q '^merge job [0-9]*$' "$work/submit.txt" || fail "no merge job id printed"
for k in 0 1 2; do [ -s "$work/out/cams.shard-$k-of-3.crnproj" ] || fail "shard $k wrote no project"; done
report_of "$work/single/cams.crnproj" "$work/single.json" "$work/footage"
report_of "$work/out/cams.crnproj" "$work/merged.json" "$work/footage"
same_results "$work/single/cams.crnproj" "$work/out/cams.crnproj" "$work/single.json" "$work/merged.json" \
  || fail "the merged project differs from the single run"

step "a bad recording fails itself, not the night"
mkdir -p "$work/badfeet"
cp -r "$work/footage/north" "$work/footage/south" "$work/badfeet/"
# A recording cut off early, as a recorder that lost power leaves it.
head -c 3000 "$work/footage/north/clip-0.mp4" >"$work/badfeet/north/cut.mp4"
run_to "$work/bad.txt" bash "$src/scripts/slurm-analyse.sh" --tasks=3 --cpus-per-task=2 --wait --project="$work/bad/cams.crnproj" \
  --motion-only "$work/badfeet"
[ $code = 1 ] || fail "slurm-analyse.sh --wait exited $code with a bad recording, not 1"
expect_message "$work/bad.txt" "failed: $work/badfeet/north/cut.mp4: "
if grep -q -- "--only=" "$work/bad.txt"; then fail "a task whose files all ended is to be run again"; fi
[ "$(finished_in "$work/bad/cams.crnproj")" = 6 ] || fail "the merged project does not hold the 6 good files"
/usr/bin/python3 - "$work/bad/cams.crnproj" "$work/badfeet/north/cut.mp4" <<'PY' || fail "the merged project does not name the bad file's failure"
import json, sys, zipfile
index = json.loads(zipfile.ZipFile(sys.argv[1]).read("index.json").decode("utf-8-sig"))
bad = [f for f in index["files"] if f["sourceFileName"] == sys.argv[2]]
assert bad and bad[0]["status"] == "failed" and bad[0]["lastError"], bad
PY
# Slurm saw every task end well, the one with the bad recording too (the
# controller keeps an ended job's state for a while: MinJobAge).
array="$(sed -n 's/^array job \([0-9]*\) .*/\1/p' "$work/bad.txt")"
for k in 0 1 2; do
  state="$(scontrol -o show job "${array}_$k" | tr ' ' '\n' | sed -n 's/^JobState=//p')"
  [ "$state" = COMPLETED ] || fail "task $k ended ${state:-with no state Slurm keeps}, not COMPLETED"
done

step "a file added between submission and the tasks changes no shard"
mkdir -p "$work/growing"
cp "$work/footage/north/"*.mp4 "$work/growing/"; cp "$work/footage/south/clip-0.mp4" "$work/growing/south-0.mp4"
# No analyse option at all (without a model the command finds motion only).
bash "$src/scripts/slurm-analyse.sh" --tasks=3 --cpus-per-task=2 --sbatch=--hold --project="$work/grow/cams.crnproj" \
  "$work/growing" >"$work/grow.txt"
array="$(sed -n 's/^array job \([0-9]*\) .*/\1/p' "$work/grow.txt")"
merge="$(sed -n 's/^merge job \([0-9]*\)$/\1/p' "$work/grow.txt")"
# Task 0 runs first; a recorder adds a file; then the others run.
scontrol release "${array}_0"
wait_gone "${array}_0"
# Sorted first, so a list made again now would shift every file's shard.
cp "$work/footage/south/clip-1.mp4" "$work/growing/a-late.mp4"
# Only the tasks still held: releasing the whole array fails on the one
# that already ended.
scontrol release "${array}_1,${array}_2"
scontrol release "$merge"
wait_gone "$merge"
[ -s "$work/grow/cams.crnproj" ] || { cat "$work/grow/cams.slurm/merge-$merge.out" >&2; fail "the merge wrote no project"; }
# The list made at submission, and each shard holding exactly its part of
# it: the late file in none.
/usr/bin/python3 - "$work/grow" "$work/growing/a-late.mp4" <<'PY' || fail "the split was not the one fixed at submission"
import json, sys, zipfile
folder, late = sys.argv[1:3]
listed = open(f"{folder}/cams.slurm/files.txt", encoding="utf-8").read().splitlines()
assert len(listed) == 4 and late not in listed, f"listed at submission: {listed}"
def files(project):
    z = zipfile.ZipFile(project)
    index = json.loads(z.read("index.json").decode("utf-8-sig"))
    names = set(z.namelist())
    return sorted(f["sourceFileName"] for f in index["files"] if f["resultJsonFileName"] in names)
for k in range(3):
    held = files(f"{folder}/cams.shard-{k}-of-3.crnproj")
    assert held == sorted(listed[k::3]), f"shard {k} holds {held}, the list gives it {listed[k::3]}"
merged = files(f"{folder}/cams.crnproj")
assert merged == sorted(listed), f"the merged project holds {merged}"
print(f"{len(listed)} files listed at submission, each in its shard; the late file in none")
PY

step "a task that fails: the merge names its shard; --allow-missing merges the rest; --only reruns it"
# A folder where shard 1's project goes: its task cannot save.
mkdir -p "$work/failed/cams.shard-1-of-3.crnproj"
run_to "$work/failed.txt" bash "$src/scripts/slurm-analyse.sh" --tasks=3 --cpus-per-task=2 --wait --project="$work/failed/cams.crnproj" \
  --motion-only "$work/footage"
[ $code = 1 ] || fail "slurm-analyse.sh --wait exited $code after a failed task, not 1"
expect_message "$work/failed.txt" "--only=1"
shards=("$work/failed/cams.shard-0-of-3.crnproj" "$work/failed/cams.shard-1-of-3.crnproj" "$work/failed/cams.shard-2-of-3.crnproj")
run_to "$work/merge-missing.txt" "$program" --merge="$work/failed/cams.crnproj" "${shards[@]}"
[ $code = 2 ] || fail "the merge with a shard missing exited $code, not 2"
expect_message "$work/merge-missing.txt" "cams.shard-1-of-3.crnproj"
expect_message "$work/merge-missing.txt" "--allow-missing"
[ ! -e "$work/failed/cams.crnproj" ] || fail "the refused merge wrote the project"
run_to "$work/merge-allow.txt" "$program" --merge="$work/failed/cams.crnproj" --allow-missing "${shards[@]}"
[ $code = 1 ] || fail "the merge with --allow-missing exited $code, not 1"
expect_message "$work/merge-allow.txt" "shard 1 of 3 did not end"
[ "$(finished_in "$work/failed/cams.crnproj")" = 4 ] || fail "the merge of the two shards does not hold their 4 files"
rmdir "$work/failed/cams.shard-1-of-3.crnproj"
# As the failed run advised: the earlier submission's list and options.
bash "$src/scripts/slurm-analyse.sh" --only=1 --wait --project="$work/failed/cams.crnproj" \
  || fail "the rerun of task 1 exited $?"
report_of "$work/failed/cams.crnproj" "$work/failed.json" "$work/footage"
same_results "$work/single/cams.crnproj" "$work/failed/cams.crnproj" "$work/single.json" "$work/failed.json" \
  || fail "the project merged after the rerun differs from the single run"

step "a shard of another folder of footage"
"$program" --analyse --motion-only --quiet --shard=2/3 --project="$work/other/cams.crnproj" "$work/elsewhere" \
  || fail "the shard of the other footage exited $?"
run_to "$work/merge-other.txt" "$program" --merge="$work/mixed.crnproj" "$work/out/cams.shard-0-of-3.crnproj" "$work/out/cams.shard-1-of-3.crnproj" \
  "$work/other/cams.shard-2-of-3.crnproj"
[ $code = 2 ] || fail "the merge of another folder's shard exited $code, not 2"
expect_message "$work/merge-other.txt" "another folder of footage"
expect_message "$work/merge-other.txt" "$work/other/cams.shard-2-of-3.crnproj"
# The script's shards were given the list made at submission, the other the folder.
expect_message "$work/merge-other.txt" "a list of files"
expect_message "$work/merge-other.txt" "$work/elsewhere"
[ ! -e "$work/mixed.crnproj" ] || fail "the refused merge wrote the project"

step "two merges into one project at once"
# The first holds the project's lock (a merge holds it while it runs).
# --no-fork: the holder is the process that sleeps, so ending it ends the
# hold; a forked child would keep the lock and this test's output for 600 s.
flock --no-fork "$work/out/.cams.crnproj.lock" -c "touch '$work/held'; exec sleep 600" &
holder=$!
while [ ! -e "$work/held" ]; do kill -0 "$holder" || fail "the first merge's lock could not be taken"; sleep 0.05; done
before="$(sha256sum <"$work/out/cams.crnproj")"
set +e
"$program" --merge="$work/out/cams.crnproj" "$work/out/cams.shard-0-of-3.crnproj" "$work/out/cams.shard-1-of-3.crnproj" \
  "$work/out/cams.shard-2-of-3.crnproj" 2>"$work/merge-locked.txt"
code=$?
set -e
kill "$holder"; wait "$holder" 2>/dev/null || true
# Nothing of the hold is left: no process holds the lock file.
/usr/bin/python3 - "$work/out/.cams.crnproj.lock" <<'PY' || fail "the first merge's hold outlived it"
import os, sys
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        continue
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == sys.argv[1]:
                command = open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode(errors="replace")
                sys.exit(f"process {pid} still holds the lock: {command}")
        except OSError:
            pass
PY
holder=""
echo "second merge: exit $code: $(cat "$work/merge-locked.txt")"
[ $code = 2 ] || fail "the second merge exited $code, not 2"
expect_message "$work/merge-locked.txt" "another program has it open"
[ "$(sha256sum <"$work/out/cams.crnproj")" = "$before" ] || fail "the refused merge changed the project"

step "a task cancelled by the scheduler: its shard is named, --allow-missing merges what it holds, a rerun resumes"
make_clips "$work/long" 640x360 12 8
bash "$src/scripts/slurm-analyse.sh" --tasks=1 --cpus-per-task=1 --allow-missing --wait \
  --project="$work/cancel/cams.crnproj" --motion-only --jobs=1 "$work/long" >"$work/cancel.txt" 2>&1 &
waiter=$!
while ! grep -q '^array job' "$work/cancel.txt"; do kill -0 "$waiter" || fail "slurm-analyse.sh ended before it submitted"; sleep 0.1; done
array="$(sed -n 's/^array job \([0-9]*\) .*/\1/p' "$work/cancel.txt")"
shard="$work/cancel/cams.shard-0-of-1.crnproj"
log="$work/cancel/cams.slurm/analyse-${array}_0.out"
# Cancelled once the task says its first file ended. The command saves
# every few seconds, so that file is surely in the shard only once the
# command's own stop, on the cancel's SIGTERM, has saved it.
while ! grep -q '^\[1/8\]' "$log" 2>/dev/null; do
  squeue -h -j "$array" 2>/dev/null | grep -q . || { cat "$log" >&2 || true; fail "the task ended before it could be cancelled"; }
  sleep 0.1
done
# (Not suspended first: Slurm kills a suspended task outright, where a
# running one gets SIGTERM and the time to stop.)
scancel "$array"
set +e
wait "$waiter"
code=$?
set -e
cat "$work/cancel.txt"
[ $code = 1 ] || fail "slurm-analyse.sh --allow-missing --wait exited $code after a cancelled task, not 1"
expect_message "$work/cancel.txt" "shard 0 of 1 did not end"
expect_message "$work/cancel.txt" "--only=0"
expect_message "$log" "Corvanel: stopped; "
done_before="$(finished_in "$shard")"
echo "cancelled with $done_before of 8 files finished"
[ "$done_before" -ge 1 ] || fail "the cancelled task's shard lost its finished files"
[ "$done_before" -lt 8 ] || fail "the task finished every file before it was cancelled: nothing was shown"
[ "$(finished_in "$work/cancel/cams.crnproj")" = "$done_before" ] || fail "--allow-missing did not merge the finished files"
# By hand, without --allow-missing: refused, naming the shard.
rm -f "$work/cancel/cams.crnproj"
run_to "$work/merge-cancelled.txt" "$program" --merge="$work/cancel/cams.crnproj" "$shard"
[ $code = 2 ] || fail "the merge of a shard that did not end exited $code, not 2"
expect_message "$work/merge-cancelled.txt" "shard 0 of 1 did not end: '$shard'"
[ ! -e "$work/cancel/cams.crnproj" ] || fail "the refused merge wrote the project"
# The rerun of the same task, as --only gives it: the finished files are reused.
"$program" --analyse --motion-only --jobs=1 --shard=0/1 --project="$work/cancel/cams.crnproj" \
  --files-from="$work/cancel/cams.slurm/files.txt" --report="$work/resume.json" || fail "the rerun of the cancelled task exited $?"
reused="$(/usr/bin/python3 -c 'import json,sys; print(sum(f["reused"] for f in json.load(open(sys.argv[1]))["files"]))' "$work/resume.json")"
echo "the rerun reused $reused files and analysed $((8 - reused))"
[ "$reused" = "$done_before" ] || fail "the rerun reused $reused files, not the $done_before finished before the cancel"
[ "$(finished_in "$shard")" = 8 ] || fail "the rerun did not finish the shard"
"$program" --merge="$work/cancel/cams.crnproj" --files-from="$work/cancel/cams.slurm/files.txt" "$shard" \
  || fail "the merge of the finished shard exited $?"

# Every run ended its own way: none left its workspace behind.
left="$(find "$TMPDIR" -mindepth 2 -maxdepth 2)"
[ -z "$left" ] || fail "a run left its workspace: $left"

echo
echo "cluster test passed"
