#!/usr/bin/env bash
# The whole product through its window, as a user: three clips (a glide in the
# middle, a still picture, a glide in the top-left corner only), the corner
# masked out in the mask editor with a mouse drag, Analyse All, the event
# previewed with sound on the dummy audio driver, its volume and mute set,
# Export Events, the window closed. Then the program again: the recent project
# reopens with its results, its mask and the settings, and the masked corner
# clip has no event.
#
# usage: whole_product_xvfb.sh PROGRAM SOURCE_DIR [SCREENSHOT_DIR]
set -euo pipefail
program="$1"
source_dir="$2"
shots="${3:-}"
. "$source_dir/tests/app/xvfb_drive.sh"
prepare_run "$source_dir"
projects="$home/projects"
mkdir -p "$projects"

clip() {  # clip NAME X_EXPRESSION Y: a white square over black for 7 s, with sound
  ffmpeg -nostdin -v error -f lavfi -i color=c=black:s=320x240:r=25:d=7 -f lavfi -i color=c=white:s=30x30:r=25:d=7 \
    -f lavfi -i sine=frequency=440:duration=7 \
    -filter_complex "[0][1]overlay=x='$2':y=$3:shortest=1[v]" -map "[v]" -map 2:a \
    -c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p -c:a aac -shortest "$media/$1.mp4"
}
clip moving 'if(lt(t,3),20,20+(t-3)*60)' 100
clip corner 'if(lt(t,3),10,if(lt(t,5),10+(t-3)*20,50))' 10
ffmpeg -nostdin -v error -f lavfi -i color=c=black:s=320x240:r=25:d=3 \
  -c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p "$media/still.mp4"

cat > "$home/drive.sh" <<'DRIVE'
set -euo pipefail
program="$1"; home="$2"; media="$3"; shots="$4"; source_dir="$5"
. "$source_dir/tests/app/xvfb_drive.sh"
project() { /usr/bin/python3 "$home/project.py" "$@"; }

# menu WINDOW RIGHTS DOWNS [RIGHT]: the menu bar's first menu by mouse, then
# keys (a menu reached with Right opens on its first item, a clicked one on none).
menu() {
  local before
  before=$(mapped_windows | awk '{print $1}' | tr '\n' ' ')
  xdotool mousemove --window "$1" 20 10 click 1
  wait_for 30 new_window_mapped "$before"  # the keys go where the menu is only once it shows
  shot menu-open
  local i
  for ((i = 0; i < $2; i++)); do xdotool key Right; done
  for ((i = 0; i < $3; i++)); do xdotool key Down; done
  [ -z "${4:-}" ] || xdotool key Right
  shot menu-item
  xdotool key Return
}

close() {  # the way the desktop closes it
  kill -TERM "$pid"
  local code=0
  wait "$pid" || code=$?
  [ "$code" = 0 ] || { log "exit code $code"; exit 1; }
}

start_program
shot started

# Options: the folder for new projects (F4 on its field browses) and the
# detection sensitivity on the Motion Analysis page.
menu "$main" 3 1
options=$(window_named 30 "^Options$")
xdotool windowfocus --sync "$options"
# The dialog's layout keeps the field 107 pixels down, from x 360 on, and the
# page list's third entry 35 down.
xdotool mousemove --window "$options" 450 107 click 1
xdotool key F4
chooser=$(window_named 30 "^Choose a folder for new projects")
xdotool windowfocus --sync "$chooser"
xdotool key ctrl+a
xdotool type --delay 2 "$home/projects"
xdotool key Return
wait_for 30 window_gone "$chooser"
shot options
motion_page() {  # the page list's entry clicked until its page shows
  xdotool mousemove --window "$options" 50 35 click 1
  sleep 0.3
  project motion-page "$options"
}
wait_for 20 motion_page
xdotool mousemove --window "$options" 430 107 click 1
xdotool key ctrl+a
xdotool type --delay 2 63
shot motion-page
xdotool key Return
wait_for 30 window_gone "$options"
log "options set"

# New Analysis (Project menu): an empty project in the chosen folder.
menu "$main" 0 1
wait_for 30 project files 0
log "new project"

# The corner clip first: it stays selected for the mask editor.
add_files 1 "$media/corner.mp4"
log "corner clip added"
menu "$main" 3 0
editor=$(window_named 30 "^Motion Mask")
xdotool windowfocus --sync "$editor"
sleep 0.5
mapfile -t path < <(project mask-drag "$editor")
read -r x y <<<"${path[0]}"
xdotool mousemove --window "$editor" "$x" "$y" mousedown 1
for point in "${path[@]:1}"; do
  read -r x y <<<"$point"
  xdotool mousemove --window "$editor" "$x" "$y"
  sleep 0.03
done
xdotool mouseup 1
shot mask
xdotool key Return
wait_for 30 project masked corner.mp4
log "corner masked"

add_files 3 "$media/still.mp4" "$media/moving.mp4"
log "all clips added"
analyse_all 3

# The event list (the Events tab beside the video queue) shows the moving
# clip's event in its first row.
xdotool mousemove --window "$main" 839 68 click 1
wait_for 10 project event-row "$main"
xdotool mousemove --window "$main" 759 201 click 1
sleep 0.5
shot events
log "event listed"
xdotool mousemove --window "$main" 747 68 click 1

# The event on the timeline played, with its sound on the dummy driver.
play_event

# The volume bar to 60 % by keys (End, then four pages of ten down), then
# Mute: the window keeps both in the settings it writes when it closes.
xdotool mousemove --window "$main" 495 506 click 1
xdotool key End Page_Down Page_Down Page_Down Page_Down
xdotool mousemove --window "$main" 444 510 click 1
sleep 0.3
shot muted
log "volume and mute set"
export_events "$home/events.mp4"
close
log "closed"

# Again: Project > Recent Projects > the first entry.
start_program
shot restarted
menu "$main" 0 3 right
wait_for 30 project title-has-project "$main"
shot reopened
log "recent project reopened"

# Its results are back: the moving clip (the queue's third card) lists its event.
moving_listed() {
  xdotool mousemove --window "$main" 747 68 click 1
  sleep 0.2
  xdotool mousemove --window "$main" 880 452 click 1
  sleep 0.3
  xdotool mousemove --window "$main" 839 68 click 1
  sleep 0.3
  project event-row "$main"
}
wait_for 20 moving_listed
shot reopened-events
log "the reopened project lists the event"
close
DRIVE

cat > "$home/project.py" <<'PY'
import glob, json, os, subprocess, sys
import xvfb_road as road

home = os.path.dirname(os.path.abspath(__file__))
projects = os.path.join(home, "projects")

def archive():
    found = glob.glob(os.path.join(projects, "**", "*.crnproj"), recursive=True)
    return found[0] if found else None

def entry(name):
    return [f for f in road.files(archive()) if f["sourceFileName"].endswith(name)][0]

def mask_cells(name):
    """The clip's masked cells (ignored or half), or None before its mask is saved."""
    try:
        data = json.loads(road.read(archive(), entry(name)["maskFileName"]))
    except Exception:
        return None
    cells = data.get("maskData", "") if isinstance(data, dict) else data
    if isinstance(cells, str):
        cells = [int(c) for c in cells if c.isdigit()]
    return [c for c in cells if c]

def mask_drag(window):
    # The frame fills the editor's picture area (all but the 76-pixel bottom
    # panel), centred, keeping its 4:3 shape, under a 16 x 9 grid. A zigzag
    # through the top-left 6 x 3 cells, where the corner glide is.
    g = road.geometry(window)
    w, h = g["WIDTH"], g["HEIGHT"] - 76
    scale = min(w / 320, h / 240)
    iw, ih = 320 * scale, 240 * scale
    left, top = (w - iw) / 2, (h - ih) / 2
    for row in range(3):
        cols = range(6) if row % 2 == 0 else range(5, -1, -1)
        for col in cols:
            print(int(left + iw * (col + 0.5) / 16), int(top + ih * (row + 0.5) / 9))
    return True

def title_has_project(window):
    title = subprocess.run(["xdotool", "getwindowname", window], capture_output=True, text=True).stdout
    return " - " in title

def more(what, args):
    if what == "masked":
        return bool(mask_cells(args[0]))
    if what == "mask-drag":
        return mask_drag(args[0])
    if what == "motion-page":
        # The Motion Analysis page has its grid rows 195 .. 210 pixels down,
        # where the General Settings page is empty.
        return road.bright(args[0], 205, 195, 200, 15, 180) > 30
    if what == "event-row":
        # Text in the list's first row, 196 .. 210 pixels down from x 680 on.
        return road.bright(args[0], 680, 196, 400, 14, 180) > 40
    if what == "title-has-project":
        return title_has_project(args[0])
    if what == "check":
        return check(args[0])
    return None

def check(exported):
    name = archive()
    assert name, "no project archive in the projects folder"
    with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "Corvanel", "settings.json"), encoding="utf-8-sig") as s:
        settings = json.load(s)
    assert settings.get("projectsFolder") == projects, settings.get("projectsFolder")
    assert settings.get("motionSensitivity") == 63, settings.get("motionSensitivity")
    assert settings.get("playbackVolumePercent") == 60, settings.get("playbackVolumePercent")
    assert settings.get("playbackMuted") is True, settings.get("playbackMuted")
    project_settings = road.index(name).get("settings", {})
    assert project_settings.get("motionSensitivity") == 63, project_settings
    assert any(os.path.basename(name) in str(r) for r in settings.values() if isinstance(r, list)), \
        "the project is not among the recent ones"
    fs = {os.path.basename(f["sourceFileName"]): f for f in road.files(name)}
    assert set(fs) == {"corner.mp4", "still.mp4", "moving.mp4"}, sorted(fs)
    moving, result = road.kept_events(name, fs["moving.mp4"])
    corner, _ = road.kept_events(name, fs["corner.mp4"])
    assert moving, "no event saved for the moving clip"
    assert not corner, f"the masked corner clip has events: {corner}"
    assert mask_cells("corner.mp4"), "the corner clip lost its mask"
    # The export holds the moving clip's events with their rolls.
    road.check_export(exported, moving, result, project_settings)
    print(f"road: {os.path.basename(name)}: {len(moving)} event(s) on the moving clip, none on the masked corner")
    return True

road.run(archive, more)
PY

bash "$source_dir/tests/common/virtual_display.sh" \
  bash "$home/drive.sh" "$program" "$home" "$media" "$shots" "$source_dir" || { cat "$home/out.txt" 2>/dev/null; exit 1; }
/usr/bin/python3 "$home/project.py" check "$home/events.mp4"
echo "the whole product: masked, analysed, previewed, exported, closed and reopened from the recent projects"
