#!/usr/bin/env bash
# corvanel-analyse where no window library is installed: its own needed list
# names no Qt, X, GL or SDL library; and in a private mount namespace whose
# system library folder holds only what corvanel-analyse loads (no Qt, no
# SDL, no GL), it analyses, shards and merges, while Corvanel cannot start.
# usage: analyse_program_alone.sh ANALYSE_PROGRAM CORVANEL_PROGRAM SOURCE_DIR
set -euo pipefail
program="$(readlink -f "$1")"
window_program="$(readlink -f "$2")"
source_dir="$3"
for tool in ffmpeg /usr/bin/python3 readelf ldd unshare; do
  command -v "$tool" >/dev/null || { echo "$tool missing"; exit 77; }
done
fail() { echo "FAILED: $*"; exit 1; }

# --- its own needed list and everything it loads ----------------------------
window_libs='^lib(Qt[0-9]|X|xcb|GL|EGL|OpenGL|GLX|GLdispatch|SDL|vulkan|wayland|xkbcommon)'
needed="$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
[ -n "$needed" ] || fail "readelf found no needed libraries in $program"
if grep -E "$window_libs" <<< "$needed"; then fail "$program needs a window library itself"; fi
# What a library and everything below it loads, as resolved paths.
closure() { ldd "$@" | sed -n 's/.*=> \(\/[^ ]*\) (0x.*/\1/p' | sort -u; }
program_folder="$(dirname "$program")"
# With the libraries it loads by path from its own folder.
beside=()
for lib in "$program_folder"/libonnxruntime.so.1 "$program_folder"/libBlockdelta64.so; do
  [ -e "$lib" ] && beside+=("$lib")
done
loaded="$(closure "$program" "${beside[@]}")"
if grep -E "/lib(Qt[0-9]|SDL|GL|EGL|OpenGL|GLX|vulkan|wayland)[^/]*$" <<< "$loaded"; then
  fail "$program loads a Qt, SDL or GL library"
fi
# Debian's FFmpeg itself needs the X client libraries (libva-x11, libvdpau,
# cairo below librsvg): those come with FFmpeg's packages. Any other X
# library would be ours.
ffmpeg_libs="$(closure "$(grep -m1 '/libavutil\.so' <<< "$loaded")" "$(grep -m1 '/libavcodec\.so' <<< "$loaded")" \
  "$(grep -m1 '/libavformat\.so' <<< "$loaded")")"
while read -r lib; do
  [ -z "$lib" ] || grep -qxF "$lib" <<< "$ffmpeg_libs" || fail "$program loads $lib, which FFmpeg does not need"
done < <(grep -E "/lib(X|xcb)[^/]*$" <<< "$loaded" || true)
echo "ok: needed by corvanel-analyse: $(tr '\n' ' ' <<< "$needed")"

# --- a system without the window libraries ----------------------------------
if unshare -m true 2>/dev/null; then
  namespace=(unshare -m)
elif unshare -rm true 2>/dev/null; then
  namespace=(unshare -rm)
else
  echo "no private mount namespace here (unshare -m and unshare -rm refused)"; exit 77
fi
if LC_ALL=C grep -q '[^ -~]' <<< "${TMPDIR:-/tmp}"; then home="$(mktemp -d -p /tmp)"; else home="$(mktemp -d)"; fi
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" TMPDIR="$home/tmp"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$TMPDIR" "$home/media" "$home/work"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

for i in 1 2; do
  ffmpeg -nostdin -v error -y -f lavfi -i "color=c=black:s=160x120:r=25:d=6" -f lavfi -i "color=c=white:s=30x30:r=25:d=6" \
    -filter_complex "[0][1]overlay=x='if(lt(t,2),10,10+(t-2)*40)':y=$((30 * i)):shortest=1" \
    -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p "$home/media/cam-000$i.mp4"
done
/usr/bin/python3 "$source_dir/tests/ai/make_detector_models.py" "$home/detector.onnx" yolox \
  --width 160 --height 160 --rows 50 >/dev/null

# The system library folder, as the namespace sees it: only the files that
# corvanel-analyse loads, and the dynamic loader.
libdir=/usr/lib/x86_64-linux-gnu
[ -d "$libdir" ] || { echo "no $libdir here"; exit 77; }
mkdir -p "$home/lib"
while read -r lib; do
  [ -n "$lib" ] && cp -L "$lib" "$home/lib/$(basename "$lib")"
done <<< "$loaded"
cp -L "$libdir/ld-linux-x86-64.so.2" "$home/lib/"
for lib in "$home"/lib/*; do
  case "$(basename "$lib")" in libQt*|libSDL*|libGL*|libEGL*|libOpenGL*) fail "copied a window library: $lib" ;; esac
done

# Inside: bash builtins only once the folder is replaced, and the programs.
cat > "$home/inside.sh" <<'EOF'
set -u
mount --bind "$HOME_DIR/lib" "$LIBDIR" || exit 90
m="$HOME_DIR/media"; w="$HOME_DIR/work"
"$WINDOW_PROGRAM" --version >"$HOME_DIR/window.out" 2>"$HOME_DIR/window.err"; echo $? >"$HOME_DIR/window.code"
"$PROGRAM" --version >"$HOME_DIR/version.out" 2>&1; echo $? >"$HOME_DIR/version.code"
"$PROGRAM" --model="$HOME_DIR/detector.onnx" --project="$w/whole.crnproj" --report="$HOME_DIR/whole.json" "$m" \
  >"$HOME_DIR/whole.out" 2>&1; echo $? >"$HOME_DIR/whole.code"
for k in 0 1; do
  "$PROGRAM" --motion-only --shard=$k/2 --project="$w/split.crnproj" "$m" >"$HOME_DIR/shard$k.out" 2>&1
  echo $? >"$HOME_DIR/shard$k.code"
done
"$PROGRAM" --merge="$w/merged.crnproj" "$w/split.shard-0-of-2.crnproj" "$w/split.shard-1-of-2.crnproj" \
  >"$HOME_DIR/merge.out" 2>&1; echo $? >"$HOME_DIR/merge.code"
# The same code behind Corvanel's switches is what the analysis ran.
exit 0
EOF
HOME_DIR="$home" LIBDIR="$libdir" PROGRAM="$program" WINDOW_PROGRAM="$window_program" \
  timeout 600 "${namespace[@]}" /bin/bash "$home/inside.sh" || fail "the namespace run failed (exit $?)"

show() { for f in "$@"; do echo "--- $f"; cat "$home/$f" 2>/dev/null; done; }
# Corvanel itself cannot start there: the window libraries really are gone.
[ "$(cat "$home/window.code")" = 127 ] || { show window.err; fail "Corvanel started without its libraries"; }
grep -qE 'libQt6|libSDL2|libGL|libEGL|libX|libxcb' "$home/window.err" || { show window.err; fail "window.err"; }
[ "$(cat "$home/version.code")" = 0 ] || { show version.out; fail "corvanel-analyse --version"; }
grep -q '^Corvanel [0-9]' "$home/version.out" || { show version.out; fail "version text"; }
[ "$(cat "$home/whole.code")" = 0 ] || { show whole.out; fail "the analysis failed without window libraries"; }
/usr/bin/python3 - "$home/whole.json" <<'EOF' || { show whole.out; fail "report: $(cat "$home/whole.json")"; }
import json, sys
d = json.load(open(sys.argv[1]))
assert [f["status"] for f in d["files"]] == ["ai_done", "ai_done"], d
assert all(f["motionEvents"] >= 1 for f in d["files"]), d
EOF
for k in 0 1; do [ "$(cat "$home/shard$k.code")" = 0 ] || { show "shard$k.out"; fail "shard $k"; }; done
[ "$(cat "$home/merge.code")" = 0 ] || { show merge.out; fail "the merge failed without window libraries"; }
grep -q '2 videos' "$home/merge.out" || { show merge.out; fail "merge output"; }
echo "ok: without Qt, SDL and GL: Corvanel exits 127 ($(grep -m1 -oE 'lib[A-Za-z0-9_+-]+\.so[.0-9]*' "$home/window.err")" \
  "missing); corvanel-analyse analysed 2 files with the detector, 2 shards, and merged them"
