#!/usr/bin/env bash
# The real program's analysis command run twice over the same footage and
# project, with the detector model changed between the runs: a result stays
# current while its model's bytes are the same, wherever the file lies and
# whatever its times say, and is recognised again when the bytes changed.
# Prints the table; the first wrong answer ends the run with exit 1.
# usage: model_identity.sh PROGRAM SOURCE_DIR
set -euo pipefail
program="$1"
source_dir="$2"
. "$(dirname "${BASH_SOURCE[0]}")/command_test_home.sh"
need_tools ffmpeg /usr/bin/python3
make_home

# A white box crossing a black scene from 3 s on: one event the square
# detector recognises.
clip() {
  ffmpeg -nostdin -v error -y -f lavfi -i "color=c=black:s=320x240:r=25:d=7" -f lavfi -i "color=c=white:s=40x40:r=25:d=7" \
    -filter_complex "[0][1]overlay=x='if(lt(t,3),20,20+(t-3)*60)':y=100:shortest=1" \
    -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p "$1"
}
model() {  # model FILE CLASS: the square detector reporting the square as CLASS
  /usr/bin/python3 "$source_dir/tests/ai/make_detector_models.py" "$1" yolox --width 160 --height 160 --rows 50 \
    --class-id "$2" >/dev/null
}
mkdir -p "$home/media" "$home/models"
clip "$home/media/cam.mp4"
model "$home/models/person.onnx" 0
model "$home/models/car.onnx" 2

# run CASE STEP MODEL: the command over the footage into the case's project;
# prints "exit N: status[, reused] objects" of the report's only file.
run() {
  local code=0
  timeout 300 "$program" --analyse --jobs=1 --project="$home/$1.crnproj" --model="$3" --report="$home/$1.$2.json" \
    "$home/media" >"$home/$1.$2.out" 2>"$home/$1.$2.err" || code=$?
  /usr/bin/python3 - "$home/$1.$2.json" "$code" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
f = d["files"][0] if d["files"] else {"status": "none", "reused": False, "objects": {}}
text = "exit %s: %s" % (sys.argv[2], f["status"])
if f.get("reused"): text += ", reused"
print(text + " " + ",".join(sorted(f.get("objects", {}))))
PY
}

cases=(unchanged copied_to_another_path touched replaced_by_another_model replaced_then_copied_back)
declare -A first second
for c in "${cases[@]}"; do
  mkdir -p "$home/$c"
  cp "$home/models/person.onnx" "$home/$c/model.onnx"
  first[$c]="$(run "$c" 1 "$home/$c/model.onnx")"
  used="$home/$c/model.onnx"
  case "$c" in
    unchanged) ;;
    copied_to_another_path) mkdir -p "$home/$c/elsewhere" && cp "$used" "$home/$c/elsewhere/model.onnx" &&
      used="$home/$c/elsewhere/model.onnx" ;;
    touched) touch -d '2001-01-01 00:00:00' "$used" ;;
    replaced_by_another_model) cp "$home/models/car.onnx" "$used" ;;
    # The same bytes again under the same name, with new times and a new inode.
    replaced_then_copied_back) cp "$home/models/car.onnx" "$used" && rm "$used" && cp "$home/models/person.onnx" "$used" ;;
  esac
  second[$c]="$(run "$c" 2 "$used")"
done

declare -A expected=(
  [unchanged]="exit 0: ai_done, reused person"
  [copied_to_another_path]="exit 0: ai_done, reused person"
  [touched]="exit 0: ai_done, reused person"
  [replaced_by_another_model]="exit 0: ai_done car"
  [replaced_then_copied_back]="exit 0: ai_done, reused person"
)
printf '%-28s | %-32s | %s\n' "model change" "first run" "second run"
status=0
for c in "${cases[@]}"; do
  printf '%-28s | %-32s | %s\n' "$c" "${first[$c]}" "${second[$c]}"
  [ "${first[$c]}" = "exit 0: ai_done person" ] || { echo "FAILED: $c: first run"; status=1; }
  [ "${second[$c]}" = "${expected[$c]}" ] || { echo "FAILED: $c: expected ${expected[$c]}"; cat "$home/$c.2.err"; status=1; }
done
exit "$status"
