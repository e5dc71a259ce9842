#!/usr/bin/env bash
# The footage the analysis command's benchmarks run on, as a recorder leaves
# it: one camera's continuous 1080p25 H.264 stream at about 3 Mbit/s with a
# keyframe about every two seconds, cut into files at keyframes. The scene is a
# still graded background with sensor noise, and a near-white box crosses
# the picture for four seconds now and then (bright enough for the tiny test
# detector that looks for bright squares to find it).
#
# Eight minutes are encoded; minute N is made from N alone (the box's period,
# phase, size and height and the noise's seed), so every run with the same
# ffmpeg makes the same bytes. The other sets are made from those minutes by
# stream copy, as a recorder with another file length would have cut them,
# so every set costs the same to decode per second of video and a set's
# figures differ only by the files' length and count:
#   1min-8   the eight minutes, one file each (encoded)
#   1min-48  48 one-minute files: the eight minutes six times over, as copies
#   5min-8   eight five-minute files: minutes K..K+4 (wrapping past 8) joined
#   10s-48   48 files of about ten seconds (9 to 12): each minute cut in six
#            at the first keyframe from each ten seconds on
#
# usage: make_footage.sh OUT_DIR [SET...]    (SET: 1min-8 by default)
# Files already made are kept; each is written under a temporary name and
# renamed once complete. FOOTAGE_JOBS (default 3) minutes are encoded at
# once, two threads each.
set -euo pipefail
out="$1"
shift
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(1min-8)
jobs="${FOOTAGE_JOBS:-3}"
command -v ffmpeg >/dev/null || { echo "make_footage.sh: ffmpeg is missing" >&2; exit 2; }
minutes="$out/1min-8"

minute() {  # minute N: the camera's minute N as $minutes/clip-00N.mp4
  local n=$1
  local target
  target="$minutes/$(printf 'clip-%03d.mp4' "$n")"
  [ -s "$target" ] && return 0
  local period=$((15 + (n * 7 % 4) * 5))   # 15, 20, 25 or 30 s between crossings
  local phase=$((n * 37 % period))
  local y=$((150 + n * 131 % 700)) w=$((160 + n * 29 % 80)) h=$((120 + n * 17 % 60))
  local part="$minutes/.part-$$-$n.mp4"
  ffmpeg -nostdin -y -hide_banner -loglevel error -filter_complex \
"gradients=s=1920x1080:r=25:c0=0x2c2c2c:c1=0x6a6a66:seed=1:type=linear,trim=end_frame=1,loop=loop=-1:size=1,\
setpts=N/25/TB,format=yuv420p,trim=duration=60[bg];color=c=0xF4F4EC:s=${w}x${h}:r=25,format=yuv420p[box];\
[bg][box]overlay=x='-$w+mod(t+$phase\,$period)*(1920+$w)/4':y=$y:enable='lt(mod(t+$phase\,$period)\,4)':\
shortest=1:format=yuv420,noise=alls=10:allf=t+u:all_seed=$n,format=yuv420p" \
    -r 25 -c:v libx264 -preset veryfast -b:v 3M -maxrate 3M -bufsize 6M -g 50 -threads 2 \
    -fflags +bitexact -flags:v +bitexact -map_metadata -1 -f mp4 "$part"
  mv "$part" "$target"
}
export -f minute
export minutes

mkdir -p "$minutes"
seq 1 8 | xargs -P "$jobs" -I{} bash -c 'minute {}'
name() { printf 'clip-%03d.mp4' "$1"; }

for set in "${sets[@]}"; do
  case "$set" in
    1min-8) ;;
    1min-48)
      mkdir -p "$out/1min-48"
      for ((n = 1; n <= 48; n++)); do
        target="$out/1min-48/$(name "$n")"
        [ -s "$target" ] && continue
        cp "$minutes/$(name $(((n - 1) % 8 + 1)))" "$target.part"
        mv "$target.part" "$target"
      done ;;
    5min-8)
      mkdir -p "$out/5min-8"
      for ((k = 1; k <= 8; k++)); do
        target="$out/5min-8/$(name "$k")"
        [ -s "$target" ] && continue
        list="$out/5min-8/.list-$$-$k.txt"
        for ((i = 0; i < 5; i++)); do printf "file '%s'\n" "$minutes/$(name $(((k - 1 + i) % 8 + 1)))"; done > "$list"
        ffmpeg -nostdin -y -hide_banner -loglevel error -f concat -safe 0 -i "$list" -c copy \
          -fflags +bitexact -map_metadata -1 -f mp4 "$target.part"
        rm -f "$list"
        mv "$target.part" "$target"
      done ;;
    10s-48)
      mkdir -p "$out/10s-48"
      for ((n = 1; n <= 8; n++)); do
        [ -s "$out/10s-48/$(name $((n * 6)))" ] && continue
        parts="$out/10s-48/.parts-$$-$n"
        mkdir -p "$parts"
        ffmpeg -nostdin -y -hide_banner -loglevel error -i "$minutes/$(name "$n")" -c copy -f segment \
          -segment_time 10 -reset_timestamps 1 -segment_start_number $(((n - 1) * 6 + 1)) \
          -fflags +bitexact -map_metadata -1 "$parts/clip-%03d.mp4"
        mv "$parts"/clip-*.mp4 "$out/10s-48/"
        rmdir "$parts"
      done ;;
    *) echo "make_footage.sh: unknown set $set (1min-8, 1min-48, 5min-8, 10s-48)" >&2; exit 2 ;;
  esac
  echo "$out/$set: $(find "$out/$set" -maxdepth 1 -name 'clip-*.mp4' | wc -l) clips"
done
