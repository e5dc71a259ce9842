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
project_json() { /usr/bin/python3 "$home/project.py" "$@"; }

"$program" > "$home/out.txt" 2>&1 &
pid=$!
main=$(window_named 60 "^Corvanel")
xdotool windowfocus --sync "$main"
shot 01-started

# Add Video Files: the still clip, then the moving one (the last added stays selected).
xdotool key --clearmodifiers ctrl+i
dialog=$(window_named 30 "^Add Video Files")
xdotool windowfocus --sync "$dialog"
xdotool type --delay 2 "\"$media/still.mp4\" \"$media/moving.mp4\""
xdotool key Return
wait_for 30 project_json files 2
shot 02-added
log "videos added"

# Analyse All (F5): the wizard first, started from its first step with its
# default button; then until every file has its final status.
xdotool windowfocus --sync "$main"
xdotool key F5
wizard=$(window_named 30 "^Analyse All - automatic scan")
xdotool windowfocus --sync "$wizard"
shot 03a-wizard
xdotool key Return
wait_for 5 project_json started || true
shot 03-running
wait_for 90 project_json finished
sleep 1
shot 04-analysed
log "analysis finished"

# The event on the timeline: a double click plays its preview.
read -r event_x event_y < <(project_json event-point "$main")
xdotool mousemove --window "$main" "$event_x" "$event_y" click 1
sleep 0.5
shot 05-selected
xdotool mousemove --window "$main" "$event_x" "$event_y" click --repeat 2 --delay 80 1
wait_for 20 project_json frames-shown "$main"
shot 06-playing
log "preview shows frames"

# Export Events (Ctrl+E): the dialog's default button, then the save dialog.
xdotool windowfocus --sync "$main"
xdotool key --clearmodifiers ctrl+e
export_dialog=$(window_named 30 "^Export Events")
shot 07-export-dialog
xdotool windowfocus --sync "$export_dialog"
xdotool key Return
save_dialog=$(other_window_named 30 "^Export Events" "$export_dialog")
xdotool windowfocus --sync "$save_dialog"
xdotool key ctrl+a
xdotool type --delay 2 "$home/events.mp4"
xdotool key Return
wait_for 60 project_json exported "$home/events.mp4"
sleep 1
shot 08-exported
log "exported"

# Closed the way the desktop closes it.
kill -TERM "$pid"
code=0
wait "$pid" || code=$?
echo "$code" > "$home/code.txt"
DRIVE

cat > "$home/project.py" <<'PY'
import glob, json, os, subprocess, sys, zipfile

home = os.path.dirname(os.path.abspath(__file__))
data = os.environ["XDG_DATA_HOME"]
FINAL = {"md_done", "ai_done", "md_done_ai_skipped", "md_done_ai_failed", "failed", "canceled", "stale"}

def archive():
    found = glob.glob(os.path.join(data, "Corvanel", "Projects", "**", "*.crnproj"), recursive=True)
    return found[0] if found else None

def index():
    name = archive()
    if not name:
        return None
    try:
        with zipfile.ZipFile(name) as z:
            return json.loads(z.read("index.json"))
    except Exception:
        return None

def files():
    i = index()
    return i.get("files", []) if i else []

def window_geometry(window):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True).stdout
    g = dict(line.split("=", 1) for line in out.split())
    return int(g["WIDTH"]), int(g["HEIGHT"])

def window_origin(window):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True).stdout
    g = dict(line.split("=", 1) for line in out.split())
    return int(g["X"]), int(g["Y"])

def grab(x, y, w, h):
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "x11grab", "-video_size", f"{w}x{h}",
                          "-i", f"{os.environ['DISPLAY']}+{x},{y}", "-frames:v", "1", "-f", "rawvideo",
                          "-pix_fmt", "gray", "-"], capture_output=True).stdout
    return raw

def main():
    what = sys.argv[1]
    if what == "files":
        sys.exit(0 if len(files()) >= int(sys.argv[2]) else 1)
    if what == "started":
        sys.exit(0 if any(f.get("status") in ("queued", "md_running", "ai_running") for f in files()) else 1)
    if what == "finished":
        fs = files()
        sys.exit(0 if len(fs) == 2 and all(f.get("status") in FINAL for f in fs) else 1)
    if what == "event-point":
        # The window keeps its designed size on this screen: the motion
        # timeline's event strip runs 9 pixels in from either side, 75 above
        # the bottom; the event lies at 3.2 .. 6.8 s of the 7 s clip.
        width, height = window_geometry(sys.argv[2])
        print(int(9 + (width - 18) * 5.0 / 7.0), height - 75)
        sys.exit(0)
    if what == "frames-shown":
        # Played frames: the white square has glided into the right part of
        # the preview, where it never stands in the first frame.
        x, y = window_origin(sys.argv[2])
        pixels = grab(x + 240, y + 60, 430, 410)
        bright = sum(1 for p in pixels if p > 200)
        sys.exit(0 if bright > 400 else 1)
    if what == "exported":
        name = sys.argv[2]
        if not os.path.exists(name):
            sys.exit(1)
        r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", name],
                           capture_output=True, text=True)
        sys.exit(0 if r.returncode == 0 and r.stdout.strip() else 1)
    if what == "check":
        check(sys.argv[2])
    sys.exit(2)

def check(exported):
    name = archive()
    assert name, "no project archive"
    with zipfile.ZipFile(name) as z:
        entries = z.namelist()
        idx = json.loads(z.read("index.json"))
        moving = [f for f in idx["files"] if f["sourceFileName"].endswith("moving.mp4")][0]
        settings = idx.get("settings", {})
        result_name = moving["resultJsonFileName"].replace("\\", "/")
        assert result_name in entries, f"{result_name} not in the archive: {entries}"
        result = json.loads(z.read(result_name))
    assert moving["status"] in ("ai_done", "md_done_ai_skipped", "md_done_ai_failed"), moving["status"]
    events = [e for e in result.get("events", []) if e.get("status") not in ("rejected", "lowMotionRejected", "low_motion_rejected")]
    assert events, "no event saved"
    pre = settings.get("exportPreRollMs", 2000)
    post = settings.get("exportPostRollMs", 2000)
    duration = result.get("durationMs", 0)
    spans = sorted((max(0, e["startTimeMs"] - pre), min(duration, e["endTimeMs"] + post) if duration > 0 else e["endTimeMs"] + post) for e in events)
    merged = []
    for s, e in spans:
        if merged and s <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], e)
        else:
            merged.append([s, e])
    expected = sum(e - s for s, e in merged) / 1000.0
    errors = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", exported, "-f", "null", "-"],
                            capture_output=True, text=True).stderr
    assert errors.strip() == "", "decoding the export printed: " + errors
    got = float(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                exported], capture_output=True, text=True).stdout)
    assert abs(got - expected) <= 0.5, f"the export lasts {got:.3f} s, its events with their rolls {expected:.3f} s"
    print(f"road: archive {os.path.basename(name)} with {len(entries)} entries; {len(events)} event(s); "
          f"export {got:.3f} s for {expected:.3f} s expected")
    sys.exit(0)

main()
PY

xvfb-run -a -f "$home/Xauthority" -s "-screen 0 1280x800x24" \
  bash "$home/drive.sh" "$program" "$home" "$media" "$shots" "$source_dir" || { cat "$home/out.txt" 2>/dev/null; exit 1; }
code="$(cat "$home/code.txt")"
[ "$code" = 0 ] || { cat "$home/out.txt"; echo "exit code $code"; exit 1; }
/usr/bin/python3 "$home/project.py" check "$home/events.mp4"
echo "the road: videos added, analysed, previewed, exported and the window closed, exit 0"
