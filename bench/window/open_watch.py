"""The open that open_day_result_xvfb.sh times: presses Return in the Open
Project dialog, then watches the window until what was opened shows, and
the process while it opens.

usage: open_watch.py PID WINDOW day|export TEMP_FOLDER RESULT_BYTES

"day": shown once the timeline's event band is drawn (a row of the window,
nine tenths down, mostly the green of kept events). "export": shown once the
window's title changes (it names the project opened). The screen is read through Xlib's
XGetSubImage into one image, some 50 times a second.

Prints one line of key=value: shown_s (from the key press), cpu_s (the
process, ended threads included), main_s, threads (name/id:seconds, largest
first), faults_per_MB (minor faults of the process per MB of result),
peak_MB (VmHWM from the press, less VmRSS before it), temp_MB (the disk the
program's temporary folder took when it showed, and 2 s later: the larger),
file_bytes.
"""
import ctypes
import os
import subprocess
import sys
import time

pid, window, what, temp, result_bytes = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
tick = os.sysconf("SC_CLK_TCK")


def stat_fields(path):
    with open(path) as f:
        text = f.read()
    name = text[text.index("(") + 1:text.rindex(")")]
    return name, text[text.rindex(")") + 2:].split()


def threads():
    seen = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            name, f = stat_fields(f"/proc/{pid}/task/{tid}/stat")
        except OSError:
            continue
        seen[int(tid)] = (name.replace(" ", "_"), (int(f[11]) + int(f[12])) / tick)
    return seen


def process():
    _, f = stat_fields(f"/proc/{pid}/stat")
    return (int(f[11]) + int(f[12])) / tick, int(f[7])  # cpu seconds, minor faults


def status_kb(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def disk_bytes(folder):
    total = 0
    for root, _, files in os.walk(folder):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_blocks * 512
            except OSError:
                pass
    return total


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XGetImage.restype = ctypes.POINTER(XImage)
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                          ctypes.c_ulong, ctypes.c_int]
x11.XGetSubImage.restype = ctypes.POINTER(XImage)
x11.XGetSubImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                             ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.POINTER(XImage), ctypes.c_int,
                             ctypes.c_int]
x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
display = x11.XOpenDisplay(None)
ZPIXMAP, ALL_PLANES = 2, 0xFFFFFFFF

geometry = dict(line.split("=") for line in subprocess.run(
    ["xdotool", "getwindowgeometry", "--shell", str(window)], capture_output=True, text=True).stdout.split())
width, height = int(geometry["WIDTH"]), int(geometry["HEIGHT"])
band_x, band_y, band_w, band_h = width // 10, height * 89 // 100, width * 8 // 10, height * 4 // 100
image = x11.XGetImage(display, window, band_x, band_y, band_w, band_h, ALL_PLANES, ZPIXMAP)


def band_drawn():
    x11.XGetSubImage(display, window, band_x, band_y, band_w, band_h, ALL_PLANES, ZPIXMAP, image, 0, 0)
    img = image.contents
    row = ctypes.string_at(img.data, img.bytes_per_line * img.height)
    green = total = 0
    for y in range(0, img.height, 2):
        for x in range(0, img.width, 8):
            b, g, r = row[y * img.bytes_per_line + x * 4:y * img.bytes_per_line + x * 4 + 3]
            total += 1
            green += g > 150 and r < 150 and g > b + 30
    return green * 2 > total


def title():
    name = ctypes.c_char_p()
    x11.XFetchName(display, window, ctypes.byref(name))
    return (name.value or b"").decode("utf-8", "replace")


first_title = title()
shown = band_drawn if what == "day" else (lambda: title() != first_title)
before_threads = threads()
before_cpu, before_faults = process()
base_rss = status_kb("VmRSS")
with open(f"/proc/{pid}/clear_refs", "w") as f:
    f.write("5")  # the peak starts anew at the present size
last_threads = dict(before_threads)
start = time.monotonic()
subprocess.run(["xdotool", "key", "Return"], check=True)
next_look = 0.0
while not shown():
    now = time.monotonic()
    if now - start > 900:
        print("shown_s=never")
        sys.exit(1)
    if now >= next_look:
        last_threads.update(threads())
        next_look = now + 0.05
    time.sleep(0.02)
shown_s = time.monotonic() - start
last_threads.update(threads())
cpu, faults = process()
peak_kb = status_kb("VmHWM") - base_rss
temp_bytes = disk_bytes(temp)
time.sleep(2)
temp_bytes = max(temp_bytes, disk_bytes(temp))
spent = []
for tid, (name, seconds) in last_threads.items():
    d = seconds - before_threads.get(tid, (name, 0.0))[1]
    if d > 0.005:
        spent.append((d, f"{'main' if tid == pid else name}/{tid}"))
spent.sort(reverse=True)
print(f"shown_s={shown_s:.3f} cpu_s={cpu - before_cpu:.2f} "
      f"main_s={last_threads[pid][1] - before_threads[pid][1]:.2f} "
      f"threads={','.join(f'{n}:{d:.2f}' for d, n in spent) or 'none:0'} "
      f"faults_per_MB={(faults - before_faults) / (result_bytes / 1e6):.1f} peak_MB={peak_kb / 1024:.0f} "
      f"temp_MB={temp_bytes / 1e6:.0f} file_bytes={result_bytes} title={title().replace(' ', '_')}")
