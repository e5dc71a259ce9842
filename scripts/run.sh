#!/usr/bin/env bash
# Builds everything and starts the program with the given arguments.
#
# Without arguments it opens the main window when there is an X11 display;
# without one it says that the window needs a display and runs the motion
# benchmark on a generated 1080p sample clip instead, with the bit-exact check
# against the scalar reference, and shows the report.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/build.sh" >/dev/null
build="${CORVANEL_BUILD_DIR:-$here/build}"
if [ $# -gt 0 ]; then
  exec "$build/bin/Corvanel" "$@"
fi
if [ -n "${DISPLAY:-}" ]; then
  exec "$build/bin/Corvanel"
fi
echo "The main window needs an X11 display (DISPLAY is not set); running the motion benchmark demo instead."

# A still, slightly noisy scene in which a box crosses the picture from 3 s to
# 7 s: one motion event, and real work for the kernels.
sample="$build/samples/motion-sample-1080p-10s.mp4"
if [ ! -s "$sample" ]; then
  mkdir -p "$(dirname "$sample")"
  part="$(dirname "$sample")/.part-$$-$(basename "$sample")"
  trap 'rm -f "$part"' EXIT
  ffmpeg -nostdin -y -hide_banner -loglevel error -filter_complex \
    "color=c=0x404040:s=1920x1080:r=25:d=10[bg];color=c=0xC8C8C8:s=160x160:r=25[box];[bg][box]overlay=x='if(lt(t,3),100,if(lt(t,7),100+(t-3)*400,1700))':y=460:shortest=1,noise=alls=6:allf=t" \
    -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p "$part"
  mv "$part" "$sample"
fi

report="$build/bin/motion-benchmark-linux64.txt"
echo "Motion benchmark on $sample"
"$build/bin/Corvanel" "--motion-benchmark=$sample" --verify "--output=$report"
# The report is UTF-8 with a byte-order mark and CR LF line ends.
sed -e '1s/^\xEF\xBB\xBF//' -e 's/\r$//' "$report"
