#!/usr/bin/env bash
# The real program's analysis command under a low limit on open files: a
# save that writes hundreds of new thumbnails at once holds no descriptor for
# each of them, so it succeeds, and the project holds every one whole.
# usage: few_descriptors.sh PROGRAM
set -euo pipefail
program="$1"
. "$(dirname "${BASH_SOURCE[0]}")/command_test_home.sh"
need_tools ffmpeg /usr/bin/python3
make_home
media="$home/media"
mkdir -p "$media"
ffmpeg -nostdin -v error -y -f lavfi -i "color=c=black:s=160x120:r=25:d=2" -f lavfi -i "color=c=white:s=20x20:r=25:d=2" \
  -filter_complex "[0][1]overlay=x='10+t*40':y=40:shortest=1" -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p \
  "$media/clip-000.mp4"
files=300
for i in $(seq 1 $((files - 1))); do cp "$media/clip-000.mp4" "$media/clip-$(printf %03d "$i").mp4"; done
# Far fewer descriptors than pictures; one save at the end takes them all.
limit=128
export CORVANEL_SAVE_INTERVAL=3600
run_program many bash -c "ulimit -n $limit && exec \"\$0\" \"\$@\"" "$program" --analyse --motion-only --quiet \
  --project="$home/many.crnproj" "$media"
expect_code many 0
/usr/bin/python3 - "$home/many.crnproj" "$files" <<'PY'
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None, z.testzip()
pictures = [n for n in z.namelist() if n.startswith("Thumbnails/")]
assert len(pictures) == int(sys.argv[2]), len(pictures)
PY
echo "ok: $files thumbnails saved at once with at most $limit open files"
