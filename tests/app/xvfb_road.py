"""What the drive scripts ask of the project archive and the screen while they
drive the real program on a virtual X display, and the export's last check.

Each script's own helper finds its archive and passes it in; the answers here
are the same for every road."""
import glob, json, os, subprocess, sys, zipfile

FINAL = {"md_done", "ai_done", "md_done_ai_skipped", "md_done_ai_failed", "failed", "canceled", "stale"}
DROPPED = ("rejected", "lowMotionRejected", "low_motion_rejected")


def read(archive, name):
    with zipfile.ZipFile(archive) as z:
        return z.read(name.replace("\\", "/"))


def new_project_archive():
    """The archive of a project made with New Analysis in the program's own projects folder, or None."""
    found = glob.glob(os.path.join(os.environ["XDG_DATA_HOME"], "Corvanel", "Projects", "**", "*.crnproj"),
                      recursive=True)
    return found[0] if found else None


def index(archive):
    """The archive's index, or None while there is none or it is being replaced."""
    if not archive:
        return None
    try:
        return json.loads(read(archive, "index.json"))
    except Exception:
        return None


def files(archive):
    i = index(archive)
    return i.get("files", []) if i else []


def kept_events(archive, entry):
    """The events of a file's saved result that were not rejected, and the result."""
    result = json.loads(read(archive, entry["resultJsonFileName"]))
    return [e for e in result.get("events", []) if e.get("status") not in DROPPED], result


def geometry(window):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True).stdout
    g = dict(line.split("=", 1) for line in out.split())
    return {k: int(v) for k, v in g.items()}


def grab(x, y, w, h):
    """A grey picture of part of the screen, a byte a pixel."""
    return subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "x11grab", "-video_size", f"{w}x{h}",
                           "-i", f"{os.environ['DISPLAY']}+{x},{y}", "-frames:v", "1", "-f", "rawvideo",
                           "-pix_fmt", "gray", "-"], capture_output=True).stdout


def bright(window, x, y, w, h, level):
    """How many pixels of a part of the window are brighter than the level."""
    g = geometry(window)
    return sum(1 for p in grab(g["X"] + x, g["Y"] + y, w, h) if p > level)


def duration(name):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", name],
                       capture_output=True, text=True)
    return float(r.stdout) if r.returncode == 0 and r.stdout.strip() else None


def answer(what, args, archive):
    """The questions every road asks; None for one this does not know."""
    if what == "files":
        return index(archive) is not None and len(files(archive)) >= int(args[0])
    if what == "finished":
        fs = files(archive)
        return len(fs) == int(args[0]) and all(f.get("status") in FINAL for f in fs)
    if what == "event-point":
        # The window keeps its designed size on this screen: the motion
        # timeline's event strip runs 9 pixels in from either side, 75 above
        # the bottom; the roads' event lies at 3.2 .. 6.8 s of the 7 s clip.
        g = geometry(args[0])
        print(int(9 + (g["WIDTH"] - 18) * 5.0 / 7.0), g["HEIGHT"] - 75)
        return True
    if what == "frames-shown":
        # Played frames: the white square has glided into the right part of
        # the preview, where it never stands in the first frame.
        return bright(args[0], 240, 60, 430, 410, 200) > 300
    if what == "exported":
        return os.path.exists(args[0]) and duration(args[0]) is not None
    return None


def run(archive_of, more=lambda what, args: None):
    """The helper's command line: exit 0 for yes, 1 for no, 2 for a question nobody knows."""
    what, args = sys.argv[1], sys.argv[2:]
    got = answer(what, args, archive_of())
    if got is None:
        got = more(what, args)
    sys.exit(2 if got is None else 0 if got else 1)


def check_export(exported, events, result, settings):
    """The export decodes without a message and lasts as long as the events
    with their rolls, joined where they overlap."""
    errors = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", exported, "-f", "null", "-"],
                            capture_output=True, text=True).stderr
    assert errors.strip() == "", "decoding the export printed: " + errors
    pre, post = settings.get("exportPreRollMs", 2000), settings.get("exportPostRollMs", 2000)
    # Event times run on the stream's clock; the video ends at its start plus its length.
    length = result.get("streamStartMs", 0) + result["durationMs"] if result.get("durationMs") else 10 ** 9
    spans = sorted((max(0, e["startTimeMs"] - pre), min(length, e["endTimeMs"] + post)) for e in events)
    merged = []
    for start, end in spans:
        if merged and start <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([start, end])
    expected = sum(end - start for start, end in merged) / 1000.0
    got = duration(exported)
    assert got is not None, "the export has no duration"
    assert abs(got - expected) <= 0.5, f"the export lasts {got:.3f} s, its events with their rolls {expected:.3f} s"
    return got, expected
