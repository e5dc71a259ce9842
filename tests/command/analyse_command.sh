#!/usr/bin/env bash
# The real program's analysis command, without a display: a folder of small
# generated clips (a box crossing a still scene) and a tiny detector model.
# usage: analyse_command.sh PROGRAM SOURCE_DIR
# Each case says what it checks; the first failure ends the run with exit 1.
set -euo pipefail
program="$1"
source_dir="$2"
. "$(dirname "${BASH_SOURCE[0]}")/command_test_home.sh"
need_tools ffmpeg /usr/bin/python3 flock
make_home
media="$home/media"
mkdir -p "$media/day/cam2"

# clip NAME SECONDS SIZE Y: a white box crossing a black scene from 3 s on.
clip() {
  ffmpeg -nostdin -v error -y -f lavfi -i "color=c=black:s=$3:r=25:d=$2" -f lavfi -i "color=c=white:s=40x40:r=25:d=$2" \
    -filter_complex "[0][1]overlay=x='if(lt(t,3),20,20+(t-3)*60)':y=$4:shortest=1" \
    -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p "$1"
}
clip "$media/day/cam1-0001.mp4" 7 320x240 40
clip "$media/day/cam1-0002.mp4" 7 320x240 120
clip "$media/day/cam2/cam2-0001.mp4" 7 320x240 80
echo "this is no video" > "$media/day/cam2/notes.mp4"
echo "ignored: not a video extension" > "$media/day/readme.txt"
/usr/bin/python3 "$source_dir/tests/ai/make_detector_models.py" "$media/detector.onnx" yolox \
  --width 160 --height 160 --rows 50 >/dev/null

# run NAME ARGS...: the program run as run_program does.
run() { run_program "$1" "$program" "${@:2}"; }

# --- help and version ---------------------------------------------------------
run help --help
expect_code help 0
for switch in --analyse --project= --model= --motion-only --jobs= --report= --export= --quiet --help --version; do
  grep -qF -- "$switch" "$home/help.out" || fail "--help lacks $switch"
done
run version --version
expect_code version 0
grep -q '^Corvanel [0-9]' "$home/version.out" || fail "--version printed: $(cat "$home/version.out")"
echo "ok: help and version"

# --- bad arguments and inputs: exit 2, nothing written ------------------------
project="$home/work/day.crnproj"
mkdir -p "$home/work"
run bad-option --analyse --fast "$media/day"
run no-path --analyse --project="$project"
run bad-jobs --analyse --jobs=0 "$media/day"
run missing-path --analyse --project="$project" "$media/day" "$media/gone"
printf 'garbage' > "$home/bad-model.onnx"
run bad-model --analyse --project="$project" --model="$home/bad-model.onnx" "$media/day"
run missing-model --analyse --project="$project" --model="$home/none.onnx" "$media/day"
run no-folder --analyse --project="$home/none/x.crnproj" "$media/day"
for c in bad-option:"unknown option --fast" no-path:"no video file or folder was given" \
         bad-jobs:"--jobs wants a whole number" missing-path:"no such file or folder: $media/gone" \
         bad-model:"the detector model does not load: $home/bad-model.onnx" \
         missing-model:"detector model not found: $home/none.onnx" \
         no-folder:"its folder does not exist"; do
  expect_code "${c%%:*}" 2
  expect_err "${c%%:*}" "${c#*:}"
done
[ ! -e "$project" ] || fail "a refused run wrote the project"
[ -z "$(ls -A "$XDG_DATA_HOME")" ] || [ -z "$(find "$XDG_DATA_HOME" -name '*.crnproj')" ] || fail "a refused run wrote a project"
echo "ok: bad arguments and inputs give exit 2 and write nothing"

# --- a folder: the bad file is named, the rest are analysed --------------------
# An X server that is not there: a listener on the abstract socket X clients
# try first. The command must never connect to it.
/usr/bin/python3 - "$home/x-connections" "$home/x-ready" <<'EOF' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("\0/tmp/.X11-unix/X73")
s.listen(4)
open(sys.argv[2], "w").close()
s.settimeout(600)
try:
    c, _ = s.accept()
    open(sys.argv[1], "w").write("connected\n")
except socket.timeout:
    pass
EOF
xlistener=$!
for _ in $(seq 100); do [ -e "$home/x-ready" ] && break; sleep 0.1; done
[ -e "$home/x-ready" ] || fail "the stand-in X listener did not start"
DISPLAY=:73 run first --analyse --project="$project" --model="$media/detector.onnx" --report="$home/first.json" \
  "$media/day"
kill "$xlistener" 2>/dev/null || true
wait "$xlistener" 2>/dev/null || true
[ ! -e "$home/x-connections" ] || fail "the command connected to the X display"
expect_code first 1
expect_err first "failed: $media/day/cam2/notes.mp4"
[ -s "$project" ] || fail "no project written"
[ "$(json "$home/first.json" 'len(d["files"])')" = 4 ] || fail "report: $(cat "$home/first.json")"
# One stable order, sorted by path.
[ "$(json "$home/first.json" '",".join(f["path"].split("/")[-1] for f in d["files"])')" = \
  "cam1-0001.mp4,cam1-0002.mp4,cam2-0001.mp4,notes.mp4" ] || fail "order: $(cat "$home/first.json")"
[ "$(json "$home/first.json" '[f["status"] for f in d["files"]]')" = \
  "['ai_done', 'ai_done', 'ai_done', 'failed']" ] || fail "statuses: $(cat "$home/first.json")"
[ "$(json "$home/first.json" 'all(f["keptEvents"] >= 1 and f["motionEvents"] >= 1 for f in d["files"][:3])')" = True ] ||
  fail "events: $(cat "$home/first.json")"
[ "$(json "$home/first.json" 'd["files"][3]["error"] != ""')" = True ] || fail "no reason for the bad file"
[ "$(json "$home/first.json" 'any(f["reused"] for f in d["files"])')" = False ] || fail "a first run reused"
echo "ok: a folder with a bad file: $(tail -1 "$home/first.err")"

# --- a rerun reuses every file; the same project again, nothing added twice ----
run rerun --analyse --project="$project" --model="$media/detector.onnx" --report="$home/rerun.json" \
  "$media/day" "$media/day/cam1-0001.mp4"
expect_code rerun 1
[ "$(json "$home/rerun.json" '[f["reused"] for f in d["files"]]')" = "[True, True, True, False]" ] ||
  fail "rerun: $(cat "$home/rerun.json")"
[ "$(json "$home/rerun.json" '[f["events"] for f in d["files"]]')" = \
  "$(json "$home/first.json" '[f["events"] for f in d["files"]]')" ] || fail "a rerun changed the events"
/usr/bin/python3 - "$project" <<'EOF' || fail "project holds a file twice"
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    index = json.loads(z.read("index.json").decode("utf-8-sig"))
names = [f["sourceFileName"] for f in index["files"]]
sys.exit(0 if len(names) == len(set(names)) == 4 else 1)
EOF
# The thumbnails the window's list shows: one JPEG per video, in the 176 x 100 box.
/usr/bin/python3 - "$project" <<'EOF' || fail "thumbnails"
import json, struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    index = json.loads(z.read("index.json").decode("utf-8-sig"))
    names = [f.get("thumbnailFileName", "") for f in index["files"] if not f["sourceFileName"].endswith("notes.mp4")]
    assert len(names) == 3 and all(names), names
    for name in names:
        jpeg = z.read(name)
        assert jpeg[:2] == b"\xff\xd8", name
        at = jpeg.index(b"\xff\xc0")
        height, width = struct.unpack(">HH", jpeg[at + 5:at + 9])
        assert (width, height) == (133, 100), (name, width, height)
EOF
echo "ok: a rerun reuses every file and adds none twice"

# --- motion only, in parallel and one at a time: the same events ---------------
run parallel --analyse --project="$home/work/p.crnproj" --motion-only --report="$home/parallel.json" "$media/day"
run serial --analyse --project="$home/work/s.crnproj" --motion-only --jobs=1 --report="$home/serial.json" "$media/day"
expect_code parallel 1
expect_code serial 1
[ "$(json "$home/parallel.json" '[(f["status"], f["events"]) for f in d["files"]]')" = \
  "$(json "$home/serial.json" '[(f["status"], f["events"]) for f in d["files"]]')" ] || fail "parallel != serial"
[ "$(json "$home/serial.json" '[f["status"] for f in d["files"]][:3]')" = "['md_done', 'md_done', 'md_done']" ] ||
  fail "motion only: $(cat "$home/serial.json")"
echo "ok: files side by side find what one at a time finds"

# --- a damaged project: exit 2, the file untouched -----------------------------
head -c 3000 "$project" > "$home/work/damaged.crnproj"
cp "$home/work/damaged.crnproj" "$home/damaged.copy"
run damaged --analyse --project="$home/work/damaged.crnproj" --motion-only "$media/day"
expect_code damaged 2
expect_err damaged "cannot open the project $home/work/damaged.crnproj"
cmp -s "$home/work/damaged.crnproj" "$home/damaged.copy" || fail "the damaged project was changed"
echo "ok: damaged project: $(cat "$home/damaged.err")"

# --- a project held by a window (its lock), and by another command ------------
before="$(sha256sum < "$project")"
# A window holds the project's lock file while the project is open.
/usr/bin/python3 -c 'import fcntl, sys, time
f = open(sys.argv[1], "w"); fcntl.flock(f, fcntl.LOCK_EX); open(sys.argv[2], "w").close(); time.sleep(600)' \
  "$home/work/.day.crnproj.lock" "$home/held-ready" &
holder=$!
for _ in $(seq 100); do [ -e "$home/held-ready" ] && break; sleep 0.1; done
run held --analyse --project="$project" --motion-only "$media/day"
kill "$holder"; wait "$holder" 2>/dev/null || true; holder=""
expect_code held 2
expect_err held "is open in a Corvanel window or another command"
[ "$(sha256sum < "$project")" = "$before" ] || fail "a refused run changed the project"

clip "$media/long.mp4" 60 320x240 60
"$program" --analyse --project="$home/work/busy.crnproj" --motion-only --jobs=1 "$media/long.mp4" \
  >"$home/busy.out" 2>"$home/busy.err" &
busy=$!
for _ in $(seq 300); do
  [ -s "$home/work/busy.crnproj" ] && ! flock -n "$home/work/.busy.crnproj.lock" true 2>/dev/null && break
  sleep 0.1
done
kill -STOP "$busy"
run second --analyse --project="$home/work/busy.crnproj" --motion-only "$media/day"
kill -CONT "$busy"
wait "$busy" || true
expect_code second 2
expect_err second "is open in a Corvanel window or another command"
echo "ok: held project: $(cat "$home/second.err")"

# --- a disk that fills during a save: the project stays its last version ------
cp "$project" "$home/before-full.crnproj"
clip "$media/day/cam1-0003.mp4" 7 320x240 160
size=$(stat -c %s "$project")
# Writes past the project's own size fail (EFBIG) as on a full disk: every save
# of it, which only grows.
( trap '' XFSZ; ulimit -f $(( size / 1024 )); \
  exec timeout 300 "$program" --analyse --project="$project" --motion-only "$media/day" ) \
  >"$home/full.out" 2>"$home/full.err" && code=0 || code=$?
[ "$code" = 1 ] || { cat "$home/full.err"; fail "disk full: exit $code"; }
expect_err full "could not be saved"
# The last line says what the project holds, not "project saved".
! tail -1 "$home/full.err" | grep -q "project saved" || fail "disk full: $(tail -1 "$home/full.err")"
cmp -s "$project" "$home/before-full.crnproj" || fail "a failed save changed the project"
echo "ok: disk full: $(grep -m1 'could not be saved' "$home/full.err")"

# --- SIGINT in the middle: 130, the report, finished files saved; a rerun resumes
mkdir -p "$media/many"
for i in 1 2 3 4 5 6; do clip "$media/many/m$i.mp4" 40 320x240 $((20 * i)); done
# No save falls due during the run: the files finished are saved by the stop.
CORVANEL_SAVE_INTERVAL=3600 "$program" --analyse --project="$home/work/stop.crnproj" --motion-only --jobs=1 \
  --report="$home/stop.json" "$media/many" >"$home/stop.out" 2>"$home/stop.err" &
pid=$!
for _ in $(seq 600); do grep -q '^\[1/6\]' "$home/stop.err" 2>/dev/null && break; sleep 0.1; done
grep -q '^\[1/6\]' "$home/stop.err" || fail "no file finished: $(cat "$home/stop.err")"
kill -INT "$pid"
code=0
wait "$pid" || code=$?
[ "$code" = 130 ] || { cat "$home/stop.err"; fail "SIGINT: exit $code"; }
[ -s "$home/stop.json" ] || fail "no report after SIGINT"
done_count="$(json "$home/stop.json" 'sum(f["status"] == "md_done" for f in d["files"])')"
[ "$done_count" -ge 1 ] && [ "$done_count" -lt 6 ] || fail "stopped run: $(cat "$home/stop.json")"
run resume --analyse --project="$home/work/stop.crnproj" --motion-only --report="$home/resume.json" "$media/many"
expect_code resume 0
[ "$(json "$home/resume.json" 'sum(f["reused"] for f in d["files"])')" = "$done_count" ] ||
  fail "resume: $(cat "$home/resume.json")"
echo "ok: SIGINT after $done_count file(s): exit 130; the rerun reused them and finished"

# --- kill -9 in the middle: the project keeps what was saved; a rerun resumes --
# Saving after every file, a file's line is printed once its save landed.
CORVANEL_SAVE_INTERVAL=0 "$program" --analyse --project="$home/work/killed.crnproj" --motion-only --jobs=1 \
  "$media/many" >"$home/killed.out" 2>"$home/killed.err" &
pid=$!
for _ in $(seq 600); do grep -q '^\[2/6\]' "$home/killed.err" 2>/dev/null && break; sleep 0.1; done
grep -q '^\[2/6\]' "$home/killed.err" || fail "no two files finished: $(cat "$home/killed.err")"
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
saved="$(grep -c '^\[[0-9]/6\]' "$home/killed.err")"
run after-kill --analyse --project="$home/work/killed.crnproj" --motion-only --report="$home/after-kill.json" \
  "$media/many"
expect_code after-kill 0
reused="$(json "$home/after-kill.json" 'sum(f["reused"] for f in d["files"])')"
[ "$reused" -ge "$saved" ] && [ "$reused" -lt 6 ] || fail "after kill -9 ($saved saved): $(cat "$home/after-kill.json")"
[ "$(json "$home/after-kill.json" 'sum(f["status"] == "md_done" for f in d["files"])')" = 6 ] ||
  fail "after kill -9, not every file done: $(cat "$home/after-kill.json")"
echo "ok: kill -9 after $saved saved file(s): the rerun reused $reused and analysed the rest"

# --- export: one MP4 of the kept events; files of another shape refused -------
run export --analyse --project="$home/work/p.crnproj" --motion-only --export="$home/events.mp4" \
  "$media/day/cam1-0001.mp4" "$media/day/cam1-0002.mp4"
expect_code export 0
[ -s "$home/events.mp4" ] || fail "no export written"
clip "$media/wide.mp4" 7 640x240 40
run misfit --analyse --project="$home/work/p.crnproj" --motion-only --export="$home/mixed.mp4" \
  "$media/day/cam1-0001.mp4" "$media/wide.mp4"
expect_code misfit 1
expect_err misfit "$media/wide.mp4 (picture 640x240, not 320x240)"
[ ! -e "$home/mixed.mp4" ] || fail "a refused export left a file"
echo "ok: export, and a refused export: $(grep -m1 'not exported' "$home/misfit.err")"
echo "all analysis command cases passed"
