# Shell helpers for driving the real program on a virtual X display; sourced
# by the drive scripts, which set $shots (a folder for screenshots, or empty).

log() { echo "road: $*"; }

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
