# Sourced by the analysis command's shell tests: the tools a test needs, a
# home of its own (settings, user data and temporary files inside it, no
# display), and the checks on what a run of the real program said.

# need_tools TOOL...: exit 77 (skipped) naming the first tool missing.
need_tools() {
  local tool
  for tool; do command -v "$tool" >/dev/null || { echo "$tool missing"; exit 77; }; done
}

# make_home: $home, removed at exit with whatever it holds (read-only folders
# included) after a background $holder, when set, is ended. Under /tmp when
# TMPDIR's path is not plain ASCII (FFmpeg's filter arguments take no other).
make_home() {
  if LC_ALL=C grep -q '[^ -~]' <<< "${TMPDIR:-/tmp}"; then home="$(mktemp -d -p /tmp)"; else home="$(mktemp -d)"; fi
  holder=""
  trap command_test_cleanup EXIT
  export XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" TMPDIR="$home/tmp"
  mkdir -p "$XDG_CONFIG_HOME/Corvanel" "$XDG_DATA_HOME" "$TMPDIR"
  # No display at all: the command must not need one.
  unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
}
command_test_cleanup() {
  [ -z "${holder:-}" ] || kill "$holder" 2>/dev/null || true
  chmod -R u+w "$home" 2>/dev/null || true
  rm -rf "$home"
}

fail() { echo "FAILED: $*"; exit 1; }

# run_program NAME PROGRAM ARGS...: the exit code, standard output and
# standard error kept under NAME in $home; never fails by itself.
# RUN_TIMEOUT (seconds, 300 by default) bounds a run.
run_program() {
  local name="$1"; shift
  local code=0
  timeout "${RUN_TIMEOUT:-300}" "$@" >"$home/$name.out" 2>"$home/$name.err" || code=$?
  echo "$code" >"$home/$name.code"
}
code_of() { cat "$home/$1.code"; }
expect_code() {  # expect_code NAME CODE
  [ "$(code_of "$1")" = "$2" ] || { cat "$home/$1.err"; fail "$1: exit $(code_of "$1"), expected $2"; }
}
expect_err() {  # expect_err NAME TEXT: standard error holds TEXT
  grep -qF -- "$2" "$home/$1.err" || { cat "$home/$1.err"; fail "$1: standard error lacks: $2"; }
}
json() {  # json FILE EXPRESSION: a Python expression over the document d
  /usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2"
}
