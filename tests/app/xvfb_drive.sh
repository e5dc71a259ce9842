# Shell helpers for driving the real program on a virtual X display; sourced
# by the drive scripts, which set $shots (a folder for screenshots, or empty).

log() { echo "road: $*"; }

prepare_run() {  # prepare_run SOURCE_DIR: the outer scripts' common start
  # The tools a run needs (exit code 77 skips the test without them), a
  # throwaway home for the program's settings and data in $home, a folder
  # for the clips in $media, and the tiny test detector chosen in the
  # program's settings.
  local tool
  for tool in Xvfb xauth xdotool xwininfo ffmpeg ffprobe; do
    command -v "$tool" >/dev/null || { echo "$tool missing"; exit 77; }
  done
  # The paths a run types go through xdotool, which types a letter beyond
  # ASCII by mapping a spare key to it for a moment, and the program may read
  # the key after it was mapped back: under a TMPDIR with such letters the
  # run's folder is made in /tmp (the program's own temporary files stay in
  # TMPDIR).
  if LC_ALL=C grep -q '[^ -~]' <<< "${TMPDIR:-/tmp}"; then
    home="$(mktemp -d -p /tmp)"
  else
    home="$(mktemp -d)"
  fi
  trap 'rm -rf "$home"' EXIT
  export XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" SDL_AUDIODRIVER=dummy
  unset QT_QPA_PLATFORM
  media="$home/media"
  mkdir -p "$media" "$XDG_CONFIG_HOME/Corvanel"
  # The archive helpers' common part, read in place without leaving a cache there.
  export PYTHONPATH="$1/tests/app${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1
  /usr/bin/python3 "$1/tests/ai/make_detector_models.py" "$media/detector.onnx" yolox \
    --width 160 --height 160 --rows 50 >/dev/null
  printf '{"aiModelPath": "%s"}\n' "$media/detector.onnx" > "$XDG_CONFIG_HOME/Corvanel/settings.json"
}

shot_count=0
shot() {  # shot NAME: a picture of the screen for whoever looks at the run, numbered in order
  [ -n "${shots:-}" ] || return 0
  shot_count=$((shot_count + 1))
  ffmpeg -nostdin -v error -y -f x11grab -video_size "${VIRTUAL_DISPLAY_SIZE:-1280x800}" -i "$DISPLAY" -frames:v 1 \
    "$shots/$(printf %02d "$shot_count")-$1.png" || true
}

wait_until() {  # wait_until SECONDS COMMAND...: until the command succeeds; false, silently, if it never does
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
}

wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds, else the run's failure
  wait_until "$@" || { log "gave up waiting for: ${*:2}"; shot gave-up; return 1; }
}

name_typed() {  # name_typed DIALOG PATH: PATH typed into the file dialog's name field, then Return
  xdotool type --delay 2 "$2"
  xdotool key Return
  wait_until 10 window_gone "$1" && return 0
  # Qt's own file dialog selects folders as their names are typed; on a
  # busy machine it can still hold one of the typed path's folders as its
  # choice when Return comes, and then opens that folder (any along the
  # path, not only the last) and empties the name, as it does for any
  # folder chosen. A user types the path again, whole; so does this.
  local try
  for try in 1 2; do
    window_gone "$1" && return 0
    log "the dialog opened a folder along the typed path: the path typed again"
    shot folder-opened
    xdotool windowfocus --sync "$1"
    xdotool key --clearmodifiers ctrl+a
    xdotool type --delay 2 "$2"
    xdotool key Return
    wait_until 10 window_gone "$1" && return 0
  done
  return 0  # the caller waits for the dialog to go, and says so if it never does
}

top_windows() {  # top_windows TITLE_REGEX: the visible top-level windows so named, one a line
  # Top-level only: the preview surface is a native child window that
  # carries the program's name too, and whether xdotool can read that name
  # depends on the locale (its WM_NAME is written in the locale's encoding).
  xdotool search --maxdepth 1 --onlyvisible --name "$1" 2>/dev/null
}

window_named() {  # window_named SECONDS TITLE_REGEX: the first visible window so named
  # A search can die on a window that closes under it; it is simply asked again.
  local name=$2 found
  local end=$((SECONDS + $1))
  while :; do
    found=$(top_windows "$name" | head -1) || true
    [ -z "$found" ] || { echo "$found"; return 0; }
    [ $SECONDS -lt $end ] || { log "no window named $name" >&2; return 1; }
    sleep 0.2
  done
}

window_of_process() {  # window_of_process SECONDS PID: the program's visible main window, once it shows
  # Known by the process that made it (Qt names its pid on the window): a
  # window named like it from another instance, or one whose search failed
  # while a window of another closed, is never taken for it.
  local found
  local end=$((SECONDS + $1))
  while :; do
    found=$(xdotool search --all --maxdepth 1 --onlyvisible --pid "$2" --name "^Corvanel" 2>/dev/null | head -1) || true
    [ -z "$found" ] || { echo "$found"; return 0; }
    kill -0 "$2" 2>/dev/null || { log "the program (pid $2) ended before its window showed" >&2; return 1; }
    [ $SECONDS -lt $end ] || { log "no window of pid $2" >&2; return 1; }
    sleep 0.2
  done
}

other_window_named() {  # other_window_named SECONDS TITLE_REGEX WINDOW: one so named that is not WINDOW
  local limit=$1 name=$2 not=$3 found="" w
  local end=$((SECONDS + limit))
  while [ -z "$found" ] && [ $SECONDS -lt $end ]; do
    for w in $(top_windows "$name" || true); do
      [ "$w" != "$not" ] && found=$w
    done
    [ -n "$found" ] || sleep 0.2
  done
  [ -n "$found" ] || { log "no second window named $name" >&2; return 1; }
  echo "$found"
}

window_gone() {  # window_gone WINDOW: true once the window is no longer shown
  ! xdotool getwindowname "$1" >/dev/null 2>&1 || ! top_windows . | grep -qx "$1"
}

mapped_windows() {  # the mapped top-level windows as "id WxH", one a line (X's 1x1 and 3x3 helpers left out)
  xwininfo -root -children 2>/dev/null | awk '/^ +0x/ {print $1}' | while read -r w; do
    xwininfo -id "$w" 2>/dev/null | awk -v id="$w" '
      /Map State:/ {state = $3} /Width:/ {wd = $2} /Height:/ {ht = $2}
      END {if (state == "IsViewable" && wd * ht > 9) print id, wd "x" ht}'
  done
}

other_mapped() {  # other_mapped WINDOW...: the mapped top-level windows besides these (xdotool's decimal ids)
  local keep="" w id size
  for w in "$@"; do keep="$keep $(printf '0x%x' "$w")"; done
  mapped_windows | while read -r id size; do
    [[ " $keep " == *" $id "* ]] || echo "$id $size"
  done
}

open_menu() {  # open_menu WINDOW RIGHTS DOWNS [RIGHT]: a menu of the bar, its item chosen with keys once it shows
  local before i
  before=$(mapped_windows | awk '{print $1}' | tr '\n' ' ')
  xdotool mousemove --window "$1" 20 10 click 1
  # The keys go where the menu is only once it is on the screen.
  wait_for 30 new_window_mapped "$before"
  for ((i = 0; i < $2; i++)); do xdotool key Right; done
  for ((i = 0; i < $3; i++)); do xdotool key Down; done
  [ -z "${4:-}" ] || xdotool key Right
  xdotool key Return
}

new_window_mapped() {  # new_window_mapped "ID ...": true once a window not among these is mapped
  local id size
  while read -r id size; do
    [[ " $1 " == *" $id "* ]] || return 0
  done < <(mapped_windows)
  return 1
}

start_program() {  # the program in the background, its output added to $home/out.txt; sets $pid and $main
  "$program" >> "$home/out.txt" 2>&1 &
  pid=$!
  main=$(window_of_process 60 "$pid")
  xdotool windowfocus --sync "$main"
}

# The steps every road takes in the main window $main. They ask the script's
# own archive helper, `project`, when the program has done its part.

end_program() {  # SIGTERM to the program, which must end with exit code 0
  kill -TERM "$pid"
  local code=0
  wait "$pid" || code=$?
  [ "$code" = 0 ] || { log "exit code $code"; exit 1; }
}
add_files() {  # add_files COUNT_AFTER FILE...: through Add Video Files (the last stays selected)
  local count=$1 dialog names="" f
  shift
  xdotool windowfocus --sync "$main"
  xdotool key --clearmodifiers ctrl+i
  dialog=$(window_named 30 "^Add Video Files")
  xdotool windowfocus --sync "$dialog"
  for f in "$@"; do names="$names \"$f\""; done
  xdotool type --delay 2 "$names"
  xdotool key Return
  wait_for 30 project files "$count"
  shot added
}

analyse_all() {  # analyse_all FILE_COUNT [SECONDS]: F5, the wizard's default button, until every file has its final status (90 s at most unless SECONDS)
  local wizard
  xdotool windowfocus --sync "$main"
  xdotool key F5
  wizard=$(window_named 30 "^Analyse All - automatic scan")
  xdotool windowfocus --sync "$wizard"
  shot wizard
  xdotool key Return
  # The wizard took the Return once it is gone; a short clip may be analysed
  # before the project file ever holds a running status, so that is no
  # state to wait for.
  wait_for 30 window_gone "$wizard"
  shot running
  wait_for "${2:-90}" project finished "$1"
  sleep 1
  shot analysed
  log "analysis finished"
}

play_event() {  # the event on the timeline: a click selects it, a double click plays it until its frames show
  local event_x event_y
  read -r event_x event_y < <(project event-point "$main")
  xdotool mousemove --window "$main" "$event_x" "$event_y" click 1
  sleep 0.5
  shot selected
  xdotool mousemove --window "$main" "$event_x" "$event_y" click --repeat 2 --delay 80 1
  wait_for 20 project frames-shown "$main"
  shot playing
  log "preview shows frames"
}

export_events() {  # export_events TARGET: Ctrl+E, the dialog's default button, then the save dialog
  local export_dialog save_dialog
  xdotool windowfocus --sync "$main"
  xdotool key --clearmodifiers ctrl+e
  export_dialog=$(window_named 30 "^Export Events")
  shot export-dialog
  xdotool windowfocus --sync "$export_dialog"
  xdotool key Return
  save_dialog=$(other_window_named 30 "^Export Events" "$export_dialog")
  xdotool windowfocus --sync "$save_dialog"
  xdotool key ctrl+a
  name_typed "$save_dialog" "$1"
  wait_for 60 project exported "$1"
  sleep 1
  shot exported
  log "exported"
}
