# Shell helpers for driving the real program on a virtual X display; sourced
# by the drive scripts, which set $shots (a folder for screenshots, or empty).

log() { echo "road: $*"; }

prepare_run() {  # prepare_run SOURCE_DIR: the outer scripts' common start
  # The tools a run needs (exit code 77 skips the test without them), a
  # throwaway home for the program's settings and data in $home, a folder
  # for the clips in $media, and the tiny test detector chosen in the
  # program's settings.
  local tool
  for tool in xvfb-run xdotool ffmpeg ffprobe; do
    command -v "$tool" >/dev/null || { echo "$tool missing"; exit 77; }
  done
  home="$(mktemp -d)"
  trap 'rm -rf "$home"' EXIT
  export XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" SDL_AUDIODRIVER=dummy
  unset QT_QPA_PLATFORM
  media="$home/media"
  mkdir -p "$media" "$XDG_CONFIG_HOME/Corvanel"
  /usr/bin/python3 "$1/tests/ai/make_detector_models.py" "$media/detector.onnx" yolox \
    --width 160 --height 160 --rows 50 >/dev/null
  printf '{"aiModelPath": "%s"}\n' "$media/detector.onnx" > "$XDG_CONFIG_HOME/Corvanel/settings.json"
}

shot() {  # a picture of the screen for whoever looks at the run
  [ -n "${shots:-}" ] || return 0
  ffmpeg -nostdin -v error -y -f x11grab -video_size 1280x800 -i "$DISPLAY" -frames:v 1 "$shots/$1.png" || true
}

wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || { log "gave up waiting for: $*"; return 1; }
    sleep 0.2
  done
}

window_named() {  # window_named SECONDS TITLE_REGEX: the first visible window so named
  # A search can die on a window that closes under it; it is simply asked again.
  local name=$2 found
  local end=$((SECONDS + $1))
  while :; do
    found=$(xdotool search --onlyvisible --name "$name" 2>/dev/null | head -1) || true
    [ -z "$found" ] || { echo "$found"; return 0; }
    [ $SECONDS -lt $end ] || { log "no window named $name" >&2; return 1; }
    sleep 0.2
  done
}

other_window_named() {  # other_window_named SECONDS TITLE_REGEX WINDOW: one so named that is not WINDOW
  local limit=$1 name=$2 not=$3 found="" w
  local end=$((SECONDS + limit))
  while [ -z "$found" ] && [ $SECONDS -lt $end ]; do
    for w in $(xdotool search --onlyvisible --name "$name" 2>/dev/null || true); do
      [ "$w" != "$not" ] && found=$w
    done
    [ -n "$found" ] || sleep 0.2
  done
  [ -n "$found" ] || { log "no second window named $name" >&2; return 1; }
  echo "$found"
}

window_gone() {  # window_gone WINDOW: true once the window is no longer shown
  ! xdotool getwindowname "$1" >/dev/null 2>&1 || ! xdotool search --onlyvisible --name . 2>/dev/null | grep -qx "$1"
}
