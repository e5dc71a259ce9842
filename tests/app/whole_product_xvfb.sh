#!/usr/bin/env bash
# The whole product through its window, as a user: three clips (a glide in the
# middle, a still picture, a glide in the top-left corner only), the corner
# masked out in the mask editor with a mouse drag, Analyse All, the event
# previewed with sound on the dummy audio driver, Export Events, the window
# closed. Then the program again: the recent project reopens with its results,
# its mask and the settings, and the masked corner clip has no event.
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
  xdotool mousemove --window "$1" 20 10 click 1
  sleep 0.3
  shot menu-open
  local i
  for ((i = 0; i < $2; i++)); do xdotool key Right; done
  for ((i = 0; i < $3; i++)); do xdotool key Down; done
  [ -z "${4:-}" ] || xdotool key Right
  shot menu-item
  xdotool key Return
}

start() {
  "$program" >> "$home/out.txt" 2>&1 &
  pid=$!
  main=$(window_named 60 "^Corvanel")
  xdotool windowfocus --sync "$main"
}

close() {  # the way the desktop closes it
  kill -TERM "$pid"
  local code=0
  wait "$pid" || code=$?
  [ "$code" = 0 ] || { log "exit code $code"; exit 1; }
}

add_files() {  # add_files COUNT_AFTER FILE...: through Add Video Files
  local count=$1; shift
  xdotool windowfocus --sync "$main"
  xdotool key --clearmodifiers ctrl+i
  local dialog
  dialog=$(window_named 30 "^Add Video Files")
  xdotool windowfocus --sync "$dialog"
  local names="" f
  for f in "$@"; do names="$names \"$f\""; done
  xdotool type --delay 2 "$names"
  xdotool key Return
  wait_for 30 project files "$count"
}

start
shot 01-started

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
shot 01a-options
motion_page() {  # the page list's entry clicked until its page shows
  xdotool mousemove --window "$options" 50 35 click 1
  sleep 0.3
  project motion-page "$options"
}
wait_for 20 motion_page
xdotool mousemove --window "$options" 430 107 click 1
xdotool key ctrl+a
xdotool type --delay 2 63
shot 01b-motion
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
shot 02-mask
xdotool key Return
wait_for 30 project masked corner.mp4
log "corner masked"

add_files 3 "$media/still.mp4" "$media/moving.mp4"
shot 03-added
log "all clips added"

# Analyse All (F5): the wizard, started with its default button; then until
# every file has its final status.
xdotool windowfocus --sync "$main"
xdotool key F5
wizard=$(window_named 30 "^Analyse All - automatic scan")
xdotool windowfocus --sync "$wizard"
shot 04-wizard
xdotool key Return
wait_for 90 project finished 3
sleep 1
shot 05-analysed
log "analysis finished"

# The event list (the Events tab beside the video queue) shows the moving
# clip's event in its first row.
xdotool mousemove --window "$main" 839 68 click 1
wait_for 10 project event-row "$main"
xdotool mousemove --window "$main" 759 201 click 1
sleep 0.5
shot 06-events
log "event listed"
xdotool mousemove --window "$main" 747 68 click 1

# The event on the timeline: a double click plays its preview, with its sound
# on the dummy driver.
read -r event_x event_y < <(project event-point "$main")
xdotool mousemove --window "$main" "$event_x" "$event_y" click 1
sleep 0.5
xdotool mousemove --window "$main" "$event_x" "$event_y" click --repeat 2 --delay 80 1
wait_for 20 project frames-shown "$main"
shot 07-playing
log "preview shows frames"

# Export Events (Ctrl+E): the dialog's default button, then the save dialog.
xdotool windowfocus --sync "$main"
xdotool key --clearmodifiers ctrl+e
export_dialog=$(window_named 30 "^Export Events")
xdotool windowfocus --sync "$export_dialog"
xdotool key Return
save_dialog=$(other_window_named 30 "^Export Events" "$export_dialog")
xdotool windowfocus --sync "$save_dialog"
xdotool key ctrl+a
xdotool type --delay 2 "$home/events.mp4"
xdotool key Return
wait_for 60 project exported "$home/events.mp4"
sleep 1
shot 08-exported
log "exported"
close
log "closed"

# Again: Project > Recent Projects > the first entry.
start
shot 09-restarted
menu "$main" 0 3 right
wait_for 30 project title-has-project "$main"
shot 10-reopened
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
shot 11-reopened-events
log "the reopened project lists the event"
close
DRIVE

cat > "$home/project.py" <<'PY'
import glob, json, os, subprocess, sys, zipfile

home = os.path.dirname(os.path.abspath(__file__))
projects = os.path.join(home, "projects")
FINAL = {"md_done", "ai_done", "md_done_ai_skipped", "md_done_ai_failed", "failed", "canceled", "stale"}
DROPPED = ("rejected", "lowMotionRejected", "low_motion_rejected")

def archive():
    found = glob.glob(os.path.join(projects, "**", "*.crnproj"), recursive=True)
    return found[0] if found else None

def read(name):
    with zipfile.ZipFile(archive()) as z:
        return z.read(name.replace("\\", "/"))

def index():
    if not archive():
        return None
    try:
        return json.loads(read("index.json"))
    except Exception:
        return None

def files():
    i = index()
    return i.get("files", []) if i else []

def entry(name):
    return [f for f in files() if f["sourceFileName"].endswith(name)][0]

def mask_cells(name):
    """The corner clip's masked cells (ignored or half), or None before its mask is saved."""
    try:
        data = json.loads(read(entry(name)["maskFileName"]))
    except Exception:
        return None
    cells = data.get("maskData", "") if isinstance(data, dict) else data
    if isinstance(cells, str):
        cells = [int(c) for c in cells if c.isdigit()]
    return [c for c in cells if c]

def events(f):
    result = json.loads(read(f["resultJsonFileName"]))
    return [e for e in result.get("events", []) if e.get("status") not in DROPPED], result

def geometry(window):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True).stdout
    g = dict(line.split("=", 1) for line in out.split())
    return {k: int(v) for k, v in g.items()}

def grab(x, y, w, h):
    return subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "x11grab", "-video_size", f"{w}x{h}",
                           "-i", f"{os.environ['DISPLAY']}+{x},{y}", "-frames:v", "1", "-f", "rawvideo",
                           "-pix_fmt", "gray", "-"], capture_output=True).stdout

def main():
    what = sys.argv[1]
    if what == "files":
        sys.exit(0 if index() is not None and len(files()) >= int(sys.argv[2]) else 1)
    if what == "masked":
        cells = mask_cells(sys.argv[2])
        sys.exit(0 if cells else 1)
    if what == "finished":
        fs = files()
        sys.exit(0 if len(fs) == int(sys.argv[2]) and all(f.get("status") in FINAL for f in fs) else 1)
    if what == "mask-drag":
        # The frame fills the editor's picture area (all but the 76-pixel
        # bottom panel), centred, keeping its 4:3 shape, under a 16 x 9 grid.
        # A zigzag through the top-left 6 x 3 cells, where the corner glide is.
        g = geometry(sys.argv[2])
        w, h = g["WIDTH"], g["HEIGHT"] - 76
        scale = min(w / 320, h / 240)
        iw, ih = 320 * scale, 240 * scale
        left, top = (w - iw) / 2, (h - ih) / 2
        for row in range(3):
            cols = range(6) if row % 2 == 0 else range(5, -1, -1)
            for col in cols:
                print(int(left + iw * (col + 0.5) / 16), int(top + ih * (row + 0.5) / 9))
        sys.exit(0)
    if what == "event-point":
        # The motion timeline's event strip runs 9 pixels in from either side,
        # 75 above the bottom; the event lies at 3.2 .. 6.8 s of the 7 s clip.
        g = geometry(sys.argv[2])
        print(int(9 + (g["WIDTH"] - 18) * 5.0 / 7.0), g["HEIGHT"] - 75)
        sys.exit(0)
    if what == "frames-shown":
        # The white square has glided into the right part of the preview.
        g = geometry(sys.argv[2])
        pixels = grab(g["X"] + 240, g["Y"] + 60, 430, 410)
        sys.exit(0 if sum(1 for p in pixels if p > 200) > 300 else 1)
    if what == "motion-page":
        # The Motion Analysis page has its grid rows 195 .. 210 pixels down,
        # where the General Settings page is empty.
        g = geometry(sys.argv[2])
        pixels = grab(g["X"] + 205, g["Y"] + 195, 200, 15)
        sys.exit(0 if sum(1 for p in pixels if p > 180) > 30 else 1)
    if what == "event-row":
        # Text in the list's first row, 196 .. 210 pixels down from x 680 on.
        g = geometry(sys.argv[2])
        pixels = grab(g["X"] + 680, g["Y"] + 196, 400, 14)
        sys.exit(0 if sum(1 for p in pixels if p > 180) > 40 else 1)
    if what == "exported":
        name = sys.argv[2]
        if not os.path.exists(name):
            sys.exit(1)
        r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", name],
                           capture_output=True, text=True)
        sys.exit(0 if r.returncode == 0 and r.stdout.strip() else 1)
    if what == "title-has-project":
        title = subprocess.run(["xdotool", "getwindowname", sys.argv[2]], capture_output=True, text=True).stdout
        sys.exit(0 if " - " in title else 1)
    if what == "check":
        check(sys.argv[2])
    sys.exit(2)

def check(exported):
    name = archive()
    assert name, "no project archive in the projects folder"
    with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "Corvanel", "settings.json"), encoding="utf-8-sig") as s:
        settings = json.load(s)
    assert settings.get("projectsFolder") == projects, settings.get("projectsFolder")
    assert settings.get("motionSensitivity") == 63, settings.get("motionSensitivity")
    assert index().get("settings", {}).get("motionSensitivity") == 63, index().get("settings")
    assert any(os.path.basename(name) in str(r) for r in settings.values() if isinstance(r, list)), \
        "the project is not among the recent ones"
    fs = {os.path.basename(f["sourceFileName"]): f for f in files()}
    assert set(fs) == {"corner.mp4", "still.mp4", "moving.mp4"}, sorted(fs)
    moving, result = events(fs["moving.mp4"])
    corner, _ = events(fs["corner.mp4"])
    assert moving, "no event saved for the moving clip"
    assert not corner, f"the masked corner clip has events: {corner}"
    assert mask_cells("corner.mp4"), "the corner clip lost its mask"
    errors = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", exported, "-f", "null", "-"],
                            capture_output=True, text=True).stderr
    assert errors.strip() == "", "decoding the export printed: " + errors
    # The export holds the moving clip's events with their rolls.
    project_settings = index().get("settings", {})
    pre, post = project_settings.get("exportPreRollMs", 2000), project_settings.get("exportPostRollMs", 2000)
    duration = result.get("durationMs", 0) or 10 ** 9
    spans = sorted((max(0, e["startTimeMs"] - pre), min(duration, e["endTimeMs"] + post)) for e in moving)
    merged = []
    for start, end in spans:
        if merged and start <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([start, end])
    expected = sum(end - start for start, end in merged) / 1000.0
    got = float(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                exported], capture_output=True, text=True).stdout)
    assert abs(got - expected) <= 0.5, f"the export lasts {got:.3f} s, its events with their rolls {expected:.3f} s"
    print(f"road: {os.path.basename(name)}: {len(moving)} event(s) on the moving clip, none on the masked corner")
    sys.exit(0)

main()
PY

xvfb-run -a -f "$home/Xauthority" -s "-screen 0 1280x800x24" \
  bash "$home/drive.sh" "$program" "$home" "$media" "$shots" "$source_dir" || { cat "$home/out.txt" 2>/dev/null; exit 1; }
/usr/bin/python3 "$home/project.py" check "$home/events.mp4"
echo "the whole product: masked, analysed, previewed, exported, closed and reopened from the recent projects"
