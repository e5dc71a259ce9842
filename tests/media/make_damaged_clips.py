"""Damaged AVI clips for the readers' tests, made from a clean one.

  make_damaged_clips.py <output> overflow     the video header says scale
      0xFFFFFFFF, rate 1, length 0xFFFFFFFF: a duration past any integer
  make_damaged_clips.py <output> undecodable  an H.264 stream labelled MJPG:
      every video packet fails to decode
An optional third argument gives the clip's length in seconds (default 4).
"""
import os
import struct
import subprocess
import sys


def main():
    output, mode = sys.argv[1], sys.argv[2]
    seconds = sys.argv[3] if len(sys.argv) > 3 else "4"
    base = output + ".base.avi"
    subprocess.run(["ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=160x120:rate=25:duration=" + seconds, "-c:v", "libx264", "-preset",
                    "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", base], check=True)
    data = bytearray(open(base, "rb").read())
    os.remove(base)
    strh = data.find(b"strh") + 8  # the first stream header is the video's
    strf = data.find(b"strf") + 8
    if mode == "overflow":
        struct.pack_into("<II", data, strh + 20, 0xFFFFFFFF, 1)  # dwScale, dwRate
        struct.pack_into("<I", data, strh + 32, 0xFFFFFFFF)  # dwLength
    elif mode == "undecodable":
        data[strh + 4:strh + 8] = b"MJPG"  # fccHandler
        data[strf + 16:strf + 20] = b"MJPG"  # biCompression
    else:
        sys.exit("unknown mode " + mode)
    with open(output, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
