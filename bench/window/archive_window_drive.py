"""One open of a project in the real program, on the display this runs on,
for archive_window_xvfb.sh: Open Project... from the File menu, the path
typed, Return; then Page Down pressed in the video list, one step at a time.

usage: archive_window_drive.py PROGRAM PROJECT LOG PAGES [SHOT_PREFIX]
(PAGES 0: no paging, for a project whose list is one page)

The program runs with CORVANEL_RESPONSE_LOG=LOG, where it writes when the
video list is drawn with files and when its main thread took long to take up
an event. Prints one line of key=value: open_s (from Return in the dialog to
the list first drawn with the project's files), rss_mb (VmRSS 3 s later),
step_max_ms / step_median_ms (from each Page Down sent, xdotool's start
included, to the list drawn after it), from_arrival_max_ms (from the key's
arrival in the list instead), stall_max_ms (the main thread's longest wait while paging).
"""
import os
import re
import statistics
import subprocess
import sys
import time

program, project, log, pages = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
shots = sys.argv[5] if len(sys.argv) > 5 else ""


def xdo(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.strip()


def window_named(pattern, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        found = xdo("search", "--maxdepth", "1", "--onlyvisible", "--name", pattern)
        if found:
            return found.split()[0]
        time.sleep(0.1)
    raise SystemExit(f"no window named {pattern}")


def lines_after(t):
    try:
        with open(log) as f:
            rows = [l.split() for l in f]
    except OSError:
        return []
    return [r for r in rows if len(r) >= 2 and float(r[0]) > t]


def wait_paint(after, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for r in lines_after(after):
            if r[1] == "list-painted":
                return float(r[0]), r
        time.sleep(0.005)
    return None, None


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def shot(name):
    if not shots:
        return
    size = os.environ.get("VIRTUAL_DISPLAY_SIZE", "1280x800")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "x11grab", "-video_size", size, "-i",
                    os.environ["DISPLAY"], "-frames:v", "1", f"{shots}-{name}.png"])


env = dict(os.environ, CORVANEL_RESPONSE_LOG=log)
out = open(log + ".out", "a")
proc = subprocess.Popen([program], env=env, stdout=out, stderr=subprocess.STDOUT)
try:
    main = window_named("^Corvanel", 60)
    xdo("windowfocus", "--sync", main)
    time.sleep(2)  # the first paints, done before a user reaches the menu
    xdo("mousemove", "--window", main, "20", "10", "click", "1")
    time.sleep(0.5)
    xdo("key", "Down", "Down", "Return")
    dialog = window_named("^Open Project", 30)
    xdo("windowfocus", "--sync", dialog)
    xdo("key", "ctrl+a")
    xdo("type", "--delay", "2", project)
    time.sleep(0.5)
    start = time.monotonic()
    xdo("key", "Return")
    shown, row = wait_paint(start, 300)
    if shown is None:
        raise SystemExit("the list never showed the project")
    open_s = shown - start
    time.sleep(3)
    rss = rss_mb(proc.pid)
    shot("opened")
    # The list takes the keys once a card is clicked: the first one, at the
    # window's right, where the list is.
    width = int(re.search(r"Geometry: (\d+)x", xdo("getwindowgeometry", main)).group(1))
    xdo("mousemove", "--window", main, str(width - 200), "200", "click", "1")
    time.sleep(1)
    steps = []
    arrived = []  # from the key's arrival in the program, once it logs it
    paging_start = time.monotonic()
    for _ in range(pages):
        sent = time.monotonic()
        xdo("key", "Next")
        painted, _ = wait_paint(sent, 10)
        steps.append(((painted or time.monotonic()) - sent) * 1e3)
        keys = [float(r[0]) for r in lines_after(sent) if r[1] == "list-key"]
        if keys and painted:
            arrived.append((painted - keys[0]) * 1e3)
        time.sleep(0.15)
    stalls = [float(r[2]) for r in lines_after(paging_start) if r[1] == "stall"]
    shot("paged")
    print(f"open_s={open_s:.3f} rss_mb={rss:.1f} step_max_ms={max(steps, default=0):.1f} "
          f"step_median_ms={statistics.median(steps or [0]):.1f} stall_max_ms={max(stalls, default=0):.1f} "
          f"from_arrival_max_ms={max(arrived, default=0):.1f} files={row[2]}")
finally:
    proc.terminate()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
