#!/usr/bin/env bash
# The real program's analysis command over footage that changes between
# runs, the same project each time: what the first and the second run say
# and do for each change. Prints the table; the first wrong answer ends the
# run with exit 1.
# usage: changed_inputs.sh PROGRAM
set -euo pipefail
program="$1"
for tool in ffmpeg /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "$tool missing"; exit 77; }
done
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" TMPDIR="$home/tmp"
mkdir -p "$XDG_CONFIG_HOME/Corvanel" "$XDG_DATA_HOME" "$TMPDIR"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
fail() { echo "FAILED: $*"; exit 1; }

clip() {  # clip NAME Y: a white box crossing a black scene
  ffmpeg -nostdin -v error -y -f lavfi -i "color=c=black:s=160x120:r=25:d=4" -f lavfi -i "color=c=white:s=20x20:r=25:d=4" \
    -filter_complex "[0][1]overlay=x='if(lt(t,1),10,10+(t-1)*40)':y=$2:shortest=1" \
    -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p "$1"
}
json() { /usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2"; }

# run CASE STEP: the command over the case's folder into its project; prints
# "exit N: status[, reused][: error]" of the report's only file.
run() {
  local code=0
  timeout 300 "$program" --analyse --motion-only --jobs=1 --project="$home/$1.crnproj" --report="$home/$1.$2.json" \
    "$home/media/$1" >"$home/$1.$2.out" 2>"$home/$1.$2.err" || code=$?
  /usr/bin/python3 - "$home/$1.$2.json" "$code" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
f = d["files"][0] if d["files"] else {"status": "none", "reused": False, "error": ""}
text = "exit %s: %s" % (sys.argv[2], f["status"])
if f.get("reused"): text += ", reused"
if f.get("error"): text += ": " + f["error"].splitlines()[0][:60]
print(text)
PY
}

changes=(touched copied_without_times rewritten truncated)
mkdir -p "$home/media"
for c in "${changes[@]}"; do
  mkdir -p "$home/media/$c"
  clip "$home/media/$c/cam.mp4" 40
done
declare -A first second
for c in "${changes[@]}"; do first[$c]="$(run "$c" 1)"; done
for c in "${changes[@]}"; do
  f="$home/media/$c/cam.mp4"
  case "$c" in
    touched) touch -d '2001-01-01 00:00:00' "$f" ;;
    copied_without_times) cp "$f" "$home/x.mp4" && rm "$f" && cp "$home/x.mp4" "$f" ;;
    rewritten) clip "$f" 80 ;;
    truncated) size=$(stat -c %s "$f"); truncate -s $((size / 2)) "$f" ;;
  esac
done
for c in "${changes[@]}"; do second[$c]="$(run "$c" 2)"; done

echo "changed input | first run said/did | second run said/did"
for c in "${changes[@]}"; do echo "$c | ${first[$c]} | ${second[$c]}"; done

for c in "${changes[@]}"; do
  [[ "${first[$c]}" == "exit 0: md_done" ]] || fail "$c: first run: ${first[$c]}"
  ! grep -q "not available" "$home/$c.2.err" || fail "$c: $(cat "$home/$c.2.err")"
done
for c in touched copied_without_times rewritten; do
  [[ "${second[$c]}" == "exit 0: md_done"* ]] || fail "$c: second run: ${second[$c]}"
done
[[ "${second[truncated]}" == "exit 1: failed"* ]] || fail "truncated: second run: ${second[truncated]}"
echo "all changed-input cases passed"
