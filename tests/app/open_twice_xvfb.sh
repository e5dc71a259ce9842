#!/usr/bin/env bash
# Two instances of the real program on one project file. A and B open it;
# A analyses its video and closes; B, where nothing was done, closes: the file
# keeps A's result, byte for byte. B is told in a message box that A has the
# project open. Then again, B with a change of its own: its auto-save says in
# a box that the file was saved elsewhere, and closing B asks before writing
# over what A saved; Cancel keeps B open, and
# "Leave File" leaves the file as A saved it.
#
# usage: open_twice_xvfb.sh PROGRAM SOURCE_DIR [SCREENSHOT_DIR]
set -euo pipefail
program="$1"
source_dir="$2"
shots="${3:-}"
. "$source_dir/tests/app/xvfb_drive.sh"
prepare_run "$source_dir"

for name in one two three; do
  ffmpeg -nostdin -v error -f lavfi -i color=c=black:s=160x120:r=25:d=3 -f lavfi -i color=c=white:s=20x20:r=25:d=3 \
    -filter_complex "[0][1]overlay=x='if(lt(t,1),10,10+(t-1)*40)':y=50:shortest=1" \
    -c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p "$media/$name.mp4"
done

cat > "$home/project.py" <<'PY'
import glob, hashlib, os, sys
import xvfb_road as road

projects = os.path.join(os.environ["XDG_DATA_HOME"], "Corvanel", "Projects")

def archive():
    found = glob.glob(os.path.join(projects, "*.crnproj"))
    return found[0] if len(found) == 1 else None

def more(what, args):
    if what == "digest":
        with open(archive(), "rb") as f:
            print(hashlib.sha256(f.read()).hexdigest())
        return True
    if what == "scanned":
        # The one video analysed, with its motion result in the archive.
        fs = road.files(archive())
        if len(fs) != 1 or fs[0].get("status") not in road.FINAL:
            return False
        road.read(archive(), fs[0]["motionResultJsonFileName"])
        return True
    return None

road.run(archive, more)
PY

cat > "$home/drive.sh" <<'DRIVE'
set -euo pipefail
program="$1"; home="$2"; media="$3"; shots="$4"; source_dir="$5"
. "$source_dir/tests/app/xvfb_drive.sh"
project() { /usr/bin/python3 "$home/project.py" "$@"; }

declare -A pids
start() {  # start NAME: a new instance; its window in $main, its pid in pids[NAME]
  "$program" >> "$home/out-$1.txt" 2>&1 &
  pids[$1]=$!
  main=$(window_of_process 60 "${pids[$1]}") || { log "no window for $1"; exit 1; }
  xdotool windowfocus --sync "$main"
}

open_recent() {  # Project > Recent Projects > the first entry, in $main
  open_menu "$main" 0 3 right
  wait_for 30 /usr/bin/python3 -c '
import subprocess, sys
t = subprocess.run(["xdotool", "getwindowname", sys.argv[1]], capture_output=True, text=True).stdout
sys.exit(0 if " - " in t else 1)' "$main"
}

told() {  # told TITLE: the message box so named shows, and its OK takes it away
  local box
  box=$(window_named 30 "^$1\$")
  shot "told-$1"
  xdotool windowfocus --sync "$box"
  xdotool key Return
  wait_for 10 window_gone "$box"
}

close() {  # close NAME: the way the desktop closes it; waits for the exit
  kill -TERM "${pids[$1]}"
  local code=0
  wait "${pids[$1]}" || code=$?
  [ "$code" = 0 ] || { log "$1: exit code $code"; exit 1; }
}

# The project: one video, made and closed by a first run.
start maker
open_menu "$main" 0 1
wait_for 30 project files 0
add_files 1 "$media/one.mp4"
close maker
log "project made"

# The recipe.
start A; a=$main; open_recent
start B; b=$main; open_recent
told Information  # B is told that the project is open in A
shot both-open
log "A and B have the project open"
main=$a
analyse_all 1
wait_for 30 project scanned
close A
before=$(project digest)
log "A scanned and closed"
close B
after=$(project digest)
[ "$before" = "$after" ] || { log "B, with nothing done, rewrote the file"; exit 1; }
project scanned || { log "A's result is gone"; exit 1; }
log "B closed and left A's work alone"

# B with a change of its own.
start A; a=$main; open_recent
start B; b=$main; open_recent
told Information
main=$a
add_files 2 "$media/one.mp4" "$media/two.mp4"
close A
saved=$(project digest)
main=$b
xdotool windowfocus --sync "$b"
xdotool key --clearmodifiers ctrl+i
dialog=$(window_named 30 "^Add Video Files")
xdotool windowfocus --sync "$dialog"
xdotool type --delay 2 "\"$media/three.mp4\""
xdotool key Return
told Warning  # B's own auto-save finds the file saved by A, writes nothing and says so
[ "$(project digest)" = "$saved" ] || { log "B's background save wrote over A's"; exit 1; }
kill -TERM "${pids[B]}"
question=$(window_named 30 "^Project Changed Elsewhere")
shot question
xdotool windowfocus --sync "$question"
xdotool key Escape
wait_for 10 window_gone "$question"
sleep 1
kill -0 "${pids[B]}" || { log "B went though its close was cancelled"; exit 1; }
[ "$(project digest)" = "$saved" ] || { log "a cancelled close wrote the file"; exit 1; }
log "B asked; Cancel kept it open"
kill -TERM "${pids[B]}"
question=$(window_named 30 "^Project Changed Elsewhere")
xdotool windowfocus --sync "$question"
xdotool key Tab Tab space  # from the default "Save As..." to "Leave File"
code=0
wait "${pids[B]}" || code=$?
[ "$code" = 0 ] || { log "B: exit code $code"; exit 1; }
[ "$(project digest)" = "$saved" ] || { log "Leave File wrote the file"; exit 1; }
log "B left the file as A saved it"
DRIVE

bash "$source_dir/tests/common/virtual_display.sh" \
  bash "$home/drive.sh" "$program" "$home" "$media" "$shots" "$source_dir" ||
  { cat "$home"/out-*.txt 2>/dev/null; exit 1; }
echo "two instances on one file: the one with nothing done wrote nothing; the one with changes asked first"
