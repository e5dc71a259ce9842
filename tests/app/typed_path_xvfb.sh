#!/usr/bin/env bash
# A path typed into the file dialog's "File name" and confirmed with Return,
# in Add Video Files and in Open Project, each time in a folder the dialog
# has not listed yet: once the dialog has done its work nothing of it stays
# on the screen, and the very next single click (on Analyse All) lands.
#
# usage: typed_path_xvfb.sh PROGRAM SOURCE_DIR [SCREENSHOT_DIR]
set -euo pipefail
program="$1"
source_dir="$2"
shots="${3:-}"
. "$source_dir/tests/app/xvfb_drive.sh"
prepare_run "$source_dir"

mkdir -p "$media/deep/videos" "$media/elsewhere"
ffmpeg -nostdin -v error -f lavfi -i color=c=black:s=160x120:r=25:d=3 -f lavfi -i color=c=white:s=20x20:r=25:d=3 \
  -filter_complex "[0][1]overlay=x='if(lt(t,1),10,10+(t-1)*40)':y=50:shortest=1" \
  -c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p "$media/deep/videos/clip.mp4"

cat > "$home/project.py" <<'PY'
import os, sys
from xvfb_road import new_project_archive, run

def more(what, args):
    if what == "recent":
        # The opened project heads the recent list in the settings.
        with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "Corvanel", "settings.json")) as f:
            return args[0] in f.read()
    return None

run(new_project_archive, more)
PY

cat > "$home/drive.sh" <<'DRIVE'
set -euo pipefail
program="$1"; home="$2"; media="$3"; shots="$4"; source_dir="$5"
. "$source_dir/tests/app/xvfb_drive.sh"
project() { /usr/bin/python3 "$home/project.py" "$@"; }

nothing_else_shown() {  # no window of the program is mapped besides the main one
  local left
  left=$(other_mapped "$main")
  [ -z "$left" ] || { log "left on the screen: $left"; shot left-over; return 1; }
}

one_click_lands() {  # one click on Analyse All opens its wizard, which Escape closes again
  local wizard
  xdotool mousemove --window "$main" 50 30 click 1
  wizard=$(window_named 30 "^Analyse All - automatic scan") || { log "the click on Analyse All was lost"; return 1; }
  shot wizard
  xdotool windowfocus --sync "$wizard"
  xdotool key Escape
  wait_for 30 window_gone "$wizard"
}

start_program
typed() {  # typed DIALOG_TITLE PATH: the path typed into the dialog's name field, then Return
  local dialog
  dialog=$(window_named 30 "$1")
  xdotool windowfocus --sync "$dialog"
  name_typed "$dialog" "$2"
  wait_for 30 window_gone "$dialog"
}

xdotool key --clearmodifiers ctrl+i
typed "^Add Video Files" "$media/deep/videos/clip.mp4"
wait_for 30 project files 1
shot added
nothing_else_shown
one_click_lands
log "typed add: nothing stayed, the next click landed"

archive=$(/usr/bin/python3 -c 'import xvfb_road; print(xvfb_road.new_project_archive())')
cp "$archive" "$media/elsewhere/typed.crnproj"
open_menu "$main" 0 2
typed "^Open Project" "$media/elsewhere/typed.crnproj"
wait_for 30 project recent "$media/elsewhere/typed.crnproj"
shot opened
nothing_else_shown
one_click_lands
log "typed open: nothing stayed, the next click landed"

end_program
DRIVE

bash "$source_dir/tests/common/virtual_display.sh" \
  bash "$home/drive.sh" "$program" "$home" "$media" "$shots" "$source_dir" || { cat "$home/out.txt" 2>/dev/null; exit 1; }
echo "typed paths with Return: nothing of the dialog stayed, and each next click landed"
