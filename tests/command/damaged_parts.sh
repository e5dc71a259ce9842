#!/usr/bin/env bash
# The real program's analysis command on a project file with one damaged
# part (one byte of its data flipped where it lies): a thumbnail, a part no
# video names, a result. Each case: the command names the part and the
# project file, analyses again what the part was the result of, saves the
# project without the damaged bytes, keeping every other result, and exits
# 1; the run after it finds nothing damaged and exits 0.
# usage: damaged_parts.sh PROGRAM
set -euo pipefail
program="$1"
. "$(dirname "${BASH_SOURCE[0]}")/command_test_home.sh"
need_tools ffmpeg /usr/bin/python3
make_home
media="$home/media"
mkdir -p "$media/day"
# clip NAME Y: a white box crossing a black scene from 3 s on.
clip() {
  ffmpeg -nostdin -v error -y -f lavfi -i "color=c=black:s=320x240:r=25:d=6" -f lavfi -i "color=c=white:s=40x40:r=25:d=6" \
    -filter_complex "[0][1]overlay=x='if(lt(t,3),20,20+(t-3)*60)':y=$2:shortest=1" \
    -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p "$1"
}
clip "$media/day/cam1-0001.mp4" 40
clip "$media/day/cam1-0002.mp4" 120

run() { run_program "$1" "$program" "${@:2}"; }  # run NAME ARGS...
# py EXPRESSION ARGS...: Python over the project file (zipfile z, index d).
py() {
  local code="$1"; shift
  /usr/bin/python3 - "$@" <<PY
import json, sys, zipfile
project = sys.argv[1]
z = zipfile.ZipFile(project)
d = json.loads(z.read("index.json").decode("utf-8-sig"))
$code
PY
}

good="$home/good.crnproj"
run first --analyse --motion-only --quiet --project="$good" "$media/day"
expect_code first 0
py 'assert all(f.get("thumbnailFileName") in z.namelist() for f in d["files"]), z.namelist()' "$good"

# The parts of the table: what, how its name is found in the project.
cases=(
  "thumbnail|d['files'][0]['thumbnailFileName']"
  "result|d['files'][1]['resultJsonFileName']"
  # A part the index does not name (a mask copy).
  "other part|'Masks/project.mask.json'"
)
for entry in "${cases[@]}"; do
  what="${entry%%|*}"
  expression="${entry#*|}"
  project="$home/work/$what/day.crnproj"
  mkdir -p "$(dirname "$project")"
  cp "$good" "$project"
  if [ "$what" = "other part" ]; then
    /usr/bin/python3 - "$project" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "a", zipfile.ZIP_DEFLATED) as z:
    z.writestr("Masks/project.mask.json", "\ufeff[0,1]" + " " * 3000)
PY
  fi
  part="$(py "print($expression)" "$project")"
  # One byte in the middle of the part's data, flipped where it lies.
  py '
info = z.getinfo(sys.argv[2])
with open(project, "r+b") as f:
    f.seek(info.header_offset + 26)
    skip = int.from_bytes(f.read(2), "little") + int.from_bytes(f.read(2), "little")
    at = info.header_offset + 30 + skip + info.compress_size // 2
    f.seek(at); b = f.read(1); f.seek(at); f.write(bytes([b[0] ^ 0x55]))
' "$project" "$part"
  # The flip either fails the part's CRC or breaks its deflate stream.
  py '
import zlib
try:
    z.read(sys.argv[2])
    raise SystemExit("the part still reads whole")
except (zipfile.BadZipFile, zlib.error):
    pass
' "$project" "$part"

  run "damaged $what" --analyse --motion-only --project="$project" "$media/day"
  expect_code "damaged $what" 1
  expect_err "damaged $what" "Part \"$part\" of the project \"$project\""
  # Saved without the damaged bytes, every result whole and named.
  py '
# Every part the file lists reads whole (a thumbnail is made again).
assert z.testzip() is None, z.testzip()
assert len(d["files"]) == 2, d["files"]
for f in d["files"]:
    assert f["resultJsonFileName"] in z.namelist(), (f["resultJsonFileName"], z.namelist())
' "$project"
  if [ "$what" = "result" ]; then
    grep -q "cam1-0002.mp4.*saved result reused" "$home/damaged $what.out" "$home/damaged $what.err" &&
      fail "the file whose result was damaged was not analysed again"
    grep -q "cam1-0001.mp4.*saved result reused" "$home/damaged $what.out" "$home/damaged $what.err" ||
      { cat "$home/damaged $what.err" "$home/damaged $what.out"; fail "the other file's result was not kept"; }
  fi
  run "again $what" --analyse --motion-only --project="$project" "$media/day"
  expect_code "again $what" 0
  # Nothing analysed again, and the closing line says so.
  expect_err "again $what" "2 files finished (0 analysed, 2 saved results reused)"
  echo "ok: a damaged $what is named, left out and the project saved without it"
done
