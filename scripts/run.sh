#!/usr/bin/env bash
# Builds everything and starts the program with the given arguments.
#
# Without arguments it opens the main window when there is an X11 display;
# without one it says that the window needs a display and analyses a
# generated 1080p sample clip with the analysis command instead (a new
# project beside the clip, recognition when a detector model is found), and
# prints the command's report. The motion benchmark runs through its switch
# (--motion-benchmark=<video>).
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
echo "The main window needs an X11 display (DISPLAY is not set); analysing a sample clip with Corvanel --analyse instead."

# A still, slightly noisy scene in which a box crosses the picture from 3 s to
# 7 s: one motion event.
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

# A new project each time, so the clip is analysed rather than its saved result reused.
project="$build/samples/sample.crnproj"
report="$build/samples/sample-report.json"
rm -f "$project" "$report"
echo "Corvanel --analyse --project=$project --report=$report $sample"
rc=0
"$build/bin/Corvanel" --analyse "--project=$project" "--report=$report" "$sample" || rc=$?
if [ -s "$report" ]; then
  echo "Report ($report):"
  /usr/bin/python3 -m json.tool "$report"
fi
exit $rc
