#!/usr/bin/env bash
# The real program's analysis command over footage that changes between
# runs, the same project each time: what each run says and does for each
# change, and for footage that moved or is reached through links. Prints the table; the first wrong
# answer ends the run with exit 1.
# usage: changed_inputs.sh PROGRAM
set -euo pipefail
program="$1"
. "$(dirname "${BASH_SOURCE[0]}")/command_test_home.sh"
need_tools ffmpeg /usr/bin/python3
make_home

clip() {  # clip NAME Y: a white box crossing a black scene
  ffmpeg -nostdin -v error -y -f lavfi -i "color=c=black:s=160x120:r=25:d=4" -f lavfi -i "color=c=white:s=20x20:r=25:d=4" \
    -filter_complex "[0][1]overlay=x='if(lt(t,1),10,10+(t-1)*40)':y=$2:shortest=1" \
    -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p "$1"
}

# run CASE STEP: the command over the case's folder into its project; prints
# "exit N: status[, reused][: error]" of the report's only file.
run() {
  local code=0
  timeout 300 "$program" --analyse --motion-only --jobs=1 --project="$home/$1.crnproj" --report="$home/$1.$2.json" \
    "$home/media/$1" >"$home/$1.$2.out" 2>"$home/$1.$2.err" || code=$?
  /usr/bin/python3 - "$home/$1.$2.json" "$code" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
f = d["files"][0] if d["files"] else {"status": "none", "reused": False, "error": ""}
text = "exit %s: %s" % (sys.argv[2], f["status"])
if f.get("reused"): text += ", reused"
if f.get("error"): text += ": " + f["error"].splitlines()[0][:60]
print(text)
PY
}

# A writer appending to the file for as long as it runs, standing for a
# recorder that is still writing it; started once it has written. The
# home's cleanup ends it should the test end first.
start_writer() {
  local f="$1" size
  size=$(stat -c %s "$f")
  ( while :; do printf x >>"$f"; done ) &
  holder=$!
  while [[ $(stat -c %s "$f") == "$size" ]]; do :; done
}
stop_writer() { kill "$holder"; wait "$holder" 2>/dev/null || true; holder=""; }

# index_statuses CASE.STEP: the statuses the project held after that run.
index_statuses() { cat "$home/$1.index"; }
keep_statuses() {  # keep_statuses CASE STEP
  /usr/bin/python3 - "$home/$1.crnproj" >"$home/$1.$2.index" <<'PY'
import json, sys, zipfile
print(" ".join(f["status"] for f in json.loads(zipfile.ZipFile(sys.argv[1]).read("index.json"))["files"]))
PY
}

changes=(touched copied_without_times rewritten truncated appended_while_running)
mkdir -p "$home/media"
for c in "${changes[@]}"; do
  mkdir -p "$home/media/$c"
  clip "$home/media/$c/cam.mp4" 40
done
declare -A first second third
for c in "${changes[@]}"; do first[$c]="$(run "$c" 1)"; done
for c in "${changes[@]}"; do
  f="$home/media/$c/cam.mp4"
  case "$c" in
    touched) touch -d '2001-01-01 00:00:00' "$f" ;;
    copied_without_times) cp "$f" "$home/x.mp4" && rm "$f" && cp "$home/x.mp4" "$f" ;;
    rewritten) clip "$f" 80 ;;
    truncated) size=$(stat -c %s "$f"); truncate -s $((size / 2)) "$f" ;;
  esac
done
for c in "${changes[@]}"; do
  [[ "$c" == appended_while_running ]] && start_writer "$home/media/$c/cam.mp4"
  second[$c]="$(run "$c" 2)"
  [[ "$c" == appended_while_running ]] && stop_writer
  keep_statuses "$c" 2
done
# The writing has stopped: the next run takes the file whole.
for c in "${changes[@]}"; do third[$c]="$(run "$c" 3)"; keep_statuses "$c" 3; done

echo "changed input | first run said/did | second run said/did | third run said/did"
for c in "${changes[@]}"; do echo "$c | ${first[$c]} | ${second[$c]} | ${third[$c]}"; done

# case | second run | third run ("*" at the end: the error's text may follow)
expected=(
  "touched|exit 0: md_done, reused|exit 0: md_done, reused"
  "copied_without_times|exit 0: md_done, reused|exit 0: md_done, reused"
  "rewritten|exit 0: md_done|exit 0: md_done, reused"
  "truncated|exit 1: failed*|exit 1: failed*"
  "appended_while_running|exit 0: still_being_written*|exit 0: md_done"
)
for row in "${expected[@]}"; do
  IFS='|' read -r c want2 want3 <<<"$row"
  [[ "${first[$c]}" == "exit 0: md_done" ]] || fail "$c: first run: ${first[$c]}"
  # shellcheck disable=SC2053
  [[ "${second[$c]}" == $want2 ]] || fail "$c: second run: ${second[$c]}, expected $want2"
  # shellcheck disable=SC2053
  [[ "${third[$c]}" == $want3 ]] || fail "$c: third run: ${third[$c]}, expected $want3"
  ! grep -q "not available" "$home/$c.2.err" || fail "$c: $(cat "$home/$c.2.err")"
done
grep -q "still being written" "$home/appended_while_running.2.out" "$home/appended_while_running.2.err" ||
  fail "the run did not say the file is still being written: $(cat "$home/appended_while_running.2.out")"
# The project says so too, so the window shows what the command found.
[[ "$(index_statuses appended_while_running.2)" == "still_being_written" ]] ||
  fail "the project after the second run: $(index_statuses appended_while_running.2), expected still_being_written"
[[ "$(index_statuses appended_while_running.3)" == "md_done" ]] ||
  fail "the project after the third run: $(index_statuses appended_while_running.3), expected md_done"

# Footage that moved: the folder analysed, then moved, with a copy of one
# file put beside it at the new place. The run over the new place takes the
# moved file's entry back with its results; the copy is a file of its own.
mkdir -p "$home/media/moved"
clip "$home/media/moved/cam.mp4" 40
[[ "$(run moved 1)" == "exit 0: md_done" ]] || fail "moved: first run: $(cat "$home/moved.1.err")"
mv "$home/media/moved" "$home/media/moved-away"
cp "$home/media/moved-away/cam.mp4" "$home/media/moved-away/copy.mp4"
# run_moved CASE: the command over the case's folder moved to CASE-away,
# into the case's project; prints what it said of each file and the
# entries the project then holds.
run_moved() {
  local code=0
  timeout 300 "$program" --analyse --motion-only --jobs=1 --project="$home/$1.crnproj" --report="$home/$1.2.json" \
    "$home/media/$1-away" >"$home/$1.2.out" 2>"$home/$1.2.err" || code=$?
  /usr/bin/python3 - "$home/$1.2.json" "$home/$1.crnproj" "$code" <<'PY'
import json, sys, zipfile
report = json.load(open(sys.argv[1]))
said = ["%s: %s%s" % (f["path"].rsplit("/", 1)[-1], f["status"], ", reused" if f.get("reused") else "")
        for f in report["files"]]
index = json.loads(zipfile.ZipFile(sys.argv[2]).read("index.json"))
kept = sorted(f["sourceFileName"].split("/media/", 1)[-1] for f in index["files"])
print("exit %s; %s; entries: %s" % (sys.argv[3], "; ".join(sorted(said)), ", ".join(kept)))
PY
}
moved="$(run_moved moved)"
echo "moved | exit 0: md_done | $moved"
[[ "$moved" == "exit 0; cam.mp4: md_done, reused; copy.mp4: md_done; entries: moved-away/cam.mp4, moved-away/copy.mp4" ]] ||
  fail "moved: second run: $moved"

# Footage that moved, in a project written before identities were kept (as
# such a project holds it: no identities, no paths relative to it). An entry
# is known by its name and its time and size as stored, only where no other
# entry or file shares them; it then takes the identity, for the next move.
# Two cameras' files of one name, size and time but other bytes cannot be
# told apart: each is analysed anew, never joined with the other's entry.
mkdir -p "$home/media/old/cam" "$home/media/twins/a" "$home/media/twins/b"
clip "$home/media/old/cam/cam.mp4" 40
clip "$home/media/twins/a/cam.mp4" 40
cp "$home/media/twins/a/cam.mp4" "$home/media/twins/b/cam.mp4"
size=$(stat -c %s "$home/media/twins/b/cam.mp4")
printf '\x30' | dd of="$home/media/twins/b/cam.mp4" bs=1 seek=$((size / 2)) conv=notrunc status=none
touch -r "$home/media/twins/a/cam.mp4" "$home/media/twins/b/cam.mp4"
for c in old twins; do
  [[ "$(run "$c" 1)" == "exit 0: md_done" ]] || fail "$c: first run: $(cat "$home/$c.1.err")"
  /usr/bin/python3 - "$home/$c.crnproj" <<'PY'
import json, os, sys, zipfile
name = sys.argv[1]
with zipfile.ZipFile(name) as old, zipfile.ZipFile(name + ".new", "w") as new:
    for info in old.infolist():
        data = old.read(info.filename)
        if info.filename == "index.json":
            index = json.loads(data)
            for f in index["files"]:
                for key in ("identitySize", "identitySampleHash", "relativeSourceFileName"):
                    f.pop(key, None)
            data = json.dumps(index).encode()
        new.writestr(info, data, compress_type=info.compress_type)
os.replace(name + ".new", name)
PY
  mv "$home/media/$c" "$home/media/$c-away"
done
old_moved="$(run_moved old)"
echo "moved, written before identities | exit 0: md_done | $old_moved"
[[ "$old_moved" == "exit 0; cam.mp4: md_done, reused; entries: old-away/cam/cam.mp4" ]] ||
  fail "moved, written before identities: $old_moved: $(cat "$home/old.2.err")"
/usr/bin/python3 - "$home/old.crnproj" <<'PY' || fail "moved, written before identities: the entry took no identity"
import json, sys, zipfile
files = json.loads(zipfile.ZipFile(sys.argv[1]).read("index.json"))["files"]
sys.exit(0 if len(files[0].get("identitySampleHash", "")) == 64 else 1)
PY
twins="$(run_moved twins)"
echo "two of one name, size and time, written before identities | exit 0: md_done | $twins"
[[ "$twins" == "exit 0; cam.mp4: md_done; cam.mp4: md_done; entries: twins-away/a/cam.mp4, twins-away/b/cam.mp4, twins/a/cam.mp4, twins/b/cam.mp4" ]] ||
  fail "two of one name, size and time: $twins"

# Linked footage: a camera folder reached through a link, a link to a file
# in it, a link in that folder back to the one above (a loop) and a broken link. The file is
# analysed once, and the broken link is named.
mkdir -p "$home/media/linked-real/cam" "$home/media/linked"
clip "$home/media/linked-real/cam/cam.mp4" 40
ln -s ../linked-real/cam "$home/media/linked/cam"
ln -s ../linked-real/cam/cam.mp4 "$home/media/linked/alias.mp4"
ln -s .. "$home/media/linked-real/cam/back"
ln -s nowhere.mp4 "$home/media/linked/broken.mp4"
linked="$(run linked 1)"
count="$(/usr/bin/python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["files"]))' "$home/linked.1.json")"
echo "linked | $linked ($count file) | $(tr '\n' ' ' <"$home/linked.1.err")"
[[ "$linked" == "exit 0: md_done" && "$count" == 1 ]] || fail "linked: $linked, $count files: $(cat "$home/linked.1.err")"
grep -q "broken link: $home/media/linked/broken.mp4 -> nowhere.mp4" "$home/linked.1.err" ||
  fail "linked: the broken link was not named: $(cat "$home/linked.1.err")"

# A project moved with its footage: given the moved project over one of its
# folders, the command finds every file where it lies relative to the
# project, also those of the folder it was not given, with no new entry.
mkdir -p "$home/site/cam1" "$home/site/cam2"
clip "$home/site/cam1/a.mp4" 40
clip "$home/site/cam2/b.mp4" 60
code=0
timeout 300 "$program" --analyse --motion-only --jobs=1 --project="$home/site/site.crnproj" --report="$home/site.1.json" \
  "$home/site" >"$home/site.1.out" 2>"$home/site.1.err" || code=$?
[[ $code == 0 ]] || fail "moved together: first run: exit $code: $(cat "$home/site.1.err")"
mv "$home/site" "$home/site-moved"
code=0
timeout 300 "$program" --analyse --motion-only --jobs=1 --project="$home/site-moved/site.crnproj" \
  --report="$home/site.2.json" "$home/site-moved/cam1" >"$home/site.2.out" 2>"$home/site.2.err" || code=$?
together="$(/usr/bin/python3 - "$home/site.2.json" "$home/site-moved/site.crnproj" "$code" "$home/" <<'PY'
import json, sys, zipfile
report = json.load(open(sys.argv[1]))
said = ["%s: %s%s" % (f["path"].rsplit("/", 1)[-1], f["status"], ", reused" if f.get("reused") else "")
        for f in report["files"]]
index = json.loads(zipfile.ZipFile(sys.argv[2]).read("index.json"))
kept = sorted("%s (%s, %s)" % (f["sourceFileName"].replace(sys.argv[4], "", 1), f.get("relativeSourceFileName"),
                               f["status"]) for f in index["files"])
print("exit %s; %s; entries: %s" % (sys.argv[3], "; ".join(sorted(said)), ", ".join(kept)))
PY
)"
echo "moved with its project | exit 0: md_done | $together"
[[ "$together" == "exit 0; a.mp4: md_done, reused; entries: site-moved/cam1/a.mp4 (cam1/a.mp4, md_done), site-moved/cam2/b.mp4 (cam2/b.mp4, md_done)" ]] ||
  fail "moved together: second run: $together"
echo "all changed-input cases passed"
