#!/usr/bin/env bash
# The main road through the real program on a virtual X display, driven with
# keys and clicks as a user would: two clips added (one with a moving object,
# one still), Analyse All with a tiny test detector, the event previewed until
# its frames show, Export Events into one MP4, the window closed. Then: exit
# code 0, the project archive with its saved results, and an MP4 that decodes
# without a message and lasts as long as its events with their rolls.
#
# usage: main_road_xvfb.sh PROGRAM SOURCE_DIR [SCREENSHOT_DIR]
set -euo pipefail
program="$1"
source_dir="$2"
shots="${3:-}"
. "$source_dir/tests/app/xvfb_drive.sh"
prepare_run "$source_dir"

# A white square that stands still, glides for 2 s and stands still again;
# and a still picture. Key frames every 5 frames keep the cut points close.
ffmpeg -nostdin -v error -f lavfi -i color=c=black:s=320x240:r=25:d=7 -f lavfi -i color=c=white:s=40x40:r=25:d=7 \
  -filter_complex "[0][1]overlay=x='if(lt(t,3),20,20+(t-3)*60)':y=100:shortest=1" \
  -c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p "$media/moving.mp4"
ffmpeg -nostdin -v error -f lavfi -i color=c=black:s=320x240:r=25:d=3 \
  -c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p "$media/still.mp4"

cat > "$home/drive.sh" <<'DRIVE'
set -euo pipefail
program="$1"; home="$2"; media="$3"; shots="$4"; source_dir="$5"
. "$source_dir/tests/app/xvfb_drive.sh"
project() { /usr/bin/python3 "$home/project.py" "$@"; }

start_program
shot started

# The still clip, then the moving one, which stays selected; Analyse All
# through the wizard; the moving clip's event played; Export Events.
add_files 2 "$media/still.mp4" "$media/moving.mp4"
log "videos added"
analyse_all 2
play_event
export_events "$home/events.mp4"

# Closed the way the desktop closes it.
kill -TERM "$pid"
code=0
wait "$pid" || code=$?
echo "$code" > "$home/code.txt"
DRIVE

cat > "$home/project.py" <<'PY'
import os
from xvfb_road import check_export, files, index, kept_events, new_project_archive, run

def check(exported):
    name = new_project_archive()
    assert name, "no project archive"
    moving = [f for f in files(name) if f["sourceFileName"].endswith("moving.mp4")][0]
    assert moving["status"] in ("ai_done", "md_done_ai_skipped", "md_done_ai_failed"), moving["status"]
    events, result = kept_events(name, moving)
    assert events, "no event saved"
    got, expected = check_export(exported, events, result, index(name).get("settings", {}))
    print(f"road: archive {os.path.basename(name)}; {len(events)} event(s); "
          f"export {got:.3f} s for {expected:.3f} s expected")
    return True

run(new_project_archive, lambda what, args: check(args[0]) if what == "check" else None)
PY

bash "$source_dir/tests/common/virtual_display.sh" \
  bash "$home/drive.sh" "$program" "$home" "$media" "$shots" "$source_dir" || { cat "$home/out.txt" 2>/dev/null; exit 1; }
code="$(cat "$home/code.txt")"
[ "$code" = 0 ] || { cat "$home/out.txt"; echo "exit code $code"; exit 1; }
/usr/bin/python3 "$home/project.py" check "$home/events.mp4"
echo "the road: videos added, analysed, previewed, exported and the window closed, exit 0"
