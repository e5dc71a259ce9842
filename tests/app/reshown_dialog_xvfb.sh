#!/usr/bin/env bash
# The kept file dialog, shown again over a recorder's folder, lists it as it
# is now and watches it while it shows: a recording made while the dialog
# was closed is listed, one made while it shows appears, and once closed it
# watches the folder no more. What is listed is proved by what is added:
# every file the list holds, selected in it and opened.
#
# usage: reshown_dialog_xvfb.sh PROGRAM SOURCE_DIR [SCREENSHOT_DIR]
set -euo pipefail
program="$1"
source_dir="$2"
shots="${3:-}"
. "$source_dir/tests/app/xvfb_drive.sh"
prepare_run "$source_dir"

recorder="$media/recorder"
mkdir -p "$recorder"
ffmpeg -nostdin -v error -f lavfi -i color=c=black:s=160x120:r=25:d=2 \
  -c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p "$recorder/cam-0001.mp4"

cat > "$home/project.py" <<'PY'
import hashlib, json
from xvfb_road import new_project_archive, files, geometry, grab, run

def more(what, args):
    if what == "holds":  # holds NAME...: the project has a file of each name
        names = {json.dumps(f) for f in files(new_project_archive())}
        return all(any('/' + n + '"' in f for f in names) for n in args)
    if what == "list-picture":  # list-picture WINDOW: a hash of the middle of the dialog, where its list is
        g = geometry(args[0])
        w, h = g["WIDTH"] // 2, g["HEIGHT"] // 3
        print(hashlib.sha1(grab(g["X"] + g["WIDTH"] // 3, g["Y"] + g["HEIGHT"] // 4, w, h)).hexdigest())
        return True
    return None

run(new_project_archive, more)
PY

cat > "$home/drive.sh" <<'DRIVE'
set -euo pipefail
program="$1"; home="$2"; media="$3"; shots="$4"; source_dir="$5"
. "$source_dir/tests/app/xvfb_drive.sh"
project() { /usr/bin/python3 "$home/project.py" "$@"; }
recorder="$media/recorder"

# The process's inotify watches on the folder.
watches_on() {
  local ino fd
  ino=$(printf '%x' "$(stat -c %i "$1")")
  for fd in /proc/"$pid"/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "anon_inode:inotify" ] || continue
    grep -c "^inotify .* ino:$ino " /proc/"$pid"/fdinfo/"${fd##*/}" 2>/dev/null || true
  done | awk '{n += $1} END {print n + 0}'
}
watched() { [ "$(watches_on "$1")" -gt 0 ]; }
unwatched() { [ "$(watches_on "$1")" -eq 0 ]; }
picture_changed() { [ "$(project list-picture "$1")" != "$2" ]; }
recording() {  # a recording, made as a recorder makes one: written under another name, then renamed
  cp "$recorder/cam-0001.mp4" "$recorder/.$1.part"
  mv "$recorder/.$1.part" "$recorder/$1"
}
open_add_dialog() {
  xdotool windowfocus --sync "$main"
  xdotool key --clearmodifiers ctrl+i
  dialog=$(window_named 30 "^Add Video Files")
  xdotool windowfocus --sync "$dialog"
}

start_program
# The first pick: a path typed with Return, the dialog gone before it has
# read the folders along the path.
open_add_dialog
name_typed "$dialog" "$recorder/cam-0001.mp4"
wait_for 30 window_gone "$dialog"
wait_for 30 project files 1
wait_for 30 unwatched "$recorder" || { log "the closed dialog watches the recorder's folder"; exit 1; }

recording cam-0002.mp4
open_add_dialog
# It opens in the folder of the last add, and watches it while it shows.
wait_for 30 watched "$recorder" || { log "the shown dialog does not watch its folder"; exit 1; }
xdotool windowfocus --sync "$dialog"
sleep 1
before=$(project list-picture "$dialog")
recording cam-0003.mp4
wait_for 60 picture_changed "$dialog" "$before" || { log "a recording made while the dialog shows never appeared"; exit 1; }
sleep 1
shot listed
# Everything the list holds, selected and opened.
read -r width height < <(xdotool getwindowgeometry --shell "$dialog" | awk -F= '/WIDTH/ {w = $2} /HEIGHT/ {h = $2} END {print w, h}')
xdotool mousemove --window "$dialog" $((width * 2 / 3)) $((height * 2 / 3)) click 1
xdotool key --clearmodifiers ctrl+a
# Return in the list would open the current item's folder; Open takes them all.
xdotool key --clearmodifiers alt+o
wait_for 30 window_gone "$dialog"
wait_for 30 project files 3 || { log "not every recording was listed"; exit 1; }
project holds cam-0001.mp4 cam-0002.mp4 cam-0003.mp4 || { log "the added files are not the recordings"; exit 1; }
log "made while closed and made while shown: both listed"
wait_for 30 unwatched "$recorder" || { log "closed again, the dialog still watches the recorder's folder"; exit 1; }
log "closed, it watches nothing"

end_program
DRIVE

bash "$source_dir/tests/common/virtual_display.sh" \
  bash "$home/drive.sh" "$program" "$home" "$media" "$shots" "$source_dir" || { cat "$home/out.txt" 2>/dev/null; exit 1; }
echo "the re-shown dialog lists what was made while it was closed and while it shows, and watches nothing once closed"
