#!/usr/bin/env bash
# A video added by its path typed into Add Video Files, from a folder that
# keeps changing as a recorder's does (and below a temporary folder that
# changes too): once the dialog has closed, the program watches none of the
# folders the dialog showed, and the idle window takes next to no processor
# time while files keep coming and going there.
#
# usage: idle_after_dialog_xvfb.sh PROGRAM SOURCE_DIR [SCREENSHOT_DIR]
set -euo pipefail
program="$1"
source_dir="$2"
shots="${3:-}"
. "$source_dir/tests/app/xvfb_drive.sh"
prepare_run "$source_dir"

recorder="$media/recorder"
mkdir -p "$recorder"
# A recorder's folder: many recordings, so that each reading of it costs.
/usr/bin/python3 - "$recorder" <<'PY'
import os, sys
for i in range(3000):
    open(os.path.join(sys.argv[1], "cam-%05d.mp4" % i), "wb").close()
PY
ffmpeg -nostdin -v error -f lavfi -i color=c=black:s=160x120:r=25:d=2 \
  -c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p "$recorder/clip.mp4"

cat > "$home/project.py" <<'PY'
from xvfb_road import new_project_archive, run
run(new_project_archive)
PY

cat > "$home/drive.sh" <<'DRIVE'
set -euo pipefail
program="$1"; home="$2"; media="$3"; shots="$4"; source_dir="$5"
. "$source_dir/tests/app/xvfb_drive.sh"
project() { /usr/bin/python3 "$home/project.py" "$@"; }
recorder="$media/recorder"

# The inotify watches of the process on these folders, as "inode" lines.
watched() {
  local folder inodes="" fd
  for folder in "$@"; do inodes="$inodes $(printf '%x' "$(stat -c %i "$folder")")"; done
  for fd in /proc/"$pid"/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "anon_inode:inotify" ] || continue
    sed -n 's/^inotify .* ino:\([0-9a-f]*\) .*/\1/p' /proc/"$pid"/fdinfo/"${fd##*/}" 2>/dev/null || true
  done | while read -r ino; do
    [[ " $inodes " == *" $ino "* ]] && echo "$ino"
  done
  return 0
}
none_watched() { [ -z "$(watched "$@")" ]; }
# Processor time of the process so far, in clock ticks (user + system).
ticks() { awk '{sub(/.*\) /, ""); print $12 + $13}' /proc/"$pid"/stat; }
changes() { cat "$home/changes" 2>/dev/null || echo 0; }
changes_since() { [ "$(changes)" -ge "$1" ]; }

start_program
xdotool key --clearmodifiers ctrl+i
dialog=$(window_named 30 "^Add Video Files")
xdotool windowfocus --sync "$dialog"
name_typed "$dialog" "$recorder/clip.mp4"
wait_for 30 window_gone "$dialog"
wait_for 30 project files 1
shot added

# The recorder writes on, and so do other programs in the folders above;
# one process, so that a busy machine still makes the changes quickly.
/usr/bin/python3 - "$recorder" "$media" "$home" <<'PY' &
import os, sys, time
recorder, media, home = sys.argv[1:4]
i = 0
while True:
    for folder, name in ((recorder, "cam-new-%d.mp4"), (media, "other-%d.tmp")):
        open(os.path.join(folder, name % i), "wb").close()
        if i:
            os.remove(os.path.join(folder, name % (i - 1)))
    i += 1
    with open(os.path.join(home, "changes.new"), "w") as f:
        f.write(str(i))
    os.replace(os.path.join(home, "changes.new"), os.path.join(home, "changes"))
    time.sleep(0.02)
PY
writer=$!
trap 'kill "$writer" 2>/dev/null || true' EXIT

folders=("$recorder" "$media" "$home")
wait_until 30 none_watched "${folders[@]}" ||
  { log "the closed dialog still watches the folders it showed (inodes: $(watched "${folders[@]}" | tr '\n' ' '))"; exit 1; }
log "no folder the dialog showed is watched"

# Idle while the folders change: the processor time over 150 changes.
start=$(changes)
before=$(ticks)
wait_for 240 changes_since $((start + 150))
used=$(( $(ticks) - before ))
log "processor time over 150 changes: $used ticks of 1/$(getconf CLK_TCK) s"
[ "$used" -le 25 ] || { log "the idle window worked while the folders changed"; exit 1; }

kill "$writer" 2>/dev/null || true
end_program
DRIVE

bash "$source_dir/tests/common/virtual_display.sh" \
  bash "$home/drive.sh" "$program" "$home" "$media" "$shots" "$source_dir" || { cat "$home/out.txt" 2>/dev/null; exit 1; }
echo "after a typed add from changing folders, the closed dialog watches nothing and the idle window rests"
