#!/usr/bin/env bash
# What the analysis command says is true: help and version beside
# --analyse, settings left alone, a stop by any of its signals counted as it
# is, the export's choice of files by the exporter's own rule, --quiet, and
# what holds a project it cannot write. Each group is a table of cases, run
# on the real programs.
# usage: analyse_closing_words.sh ANALYSE_PROGRAM CORVANEL_PROGRAM SOURCE_DIR
set -euo pipefail
analyse="$1"
corvanel="$2"
. "$(dirname "${BASH_SOURCE[0]}")/command_test_home.sh"
need_tools ffmpeg /usr/bin/python3 flock
make_home
mkdir -p "$home/work"
unset CORVANEL_FFMPEG_LOG
media="$home/media"
mkdir -p "$media"
# clip NAME SECONDS Y [PIXEL_FORMAT]: a white box crossing a black scene from 2 s on.
clip() {
  ffmpeg -nostdin -v error -y -f lavfi -i "color=c=black:s=320x240:r=25:d=$2" -f lavfi -i "color=c=white:s=40x40:r=25:d=$2" \
    -filter_complex "[0][1]overlay=x='if(lt(t,2),20,20+(t-2)*40)':y=$3:shortest=1,format=${4:-yuv420p}" \
    -c:v libx264 -preset ultrafast -g 25 -movflags +faststart "$1"
}
RUN_TIMEOUT=600
run() { run_program "$@"; }  # run NAME PROGRAM ARGS...

# --- help and version wherever they stand -----------------------------------
settings="$XDG_CONFIG_HOME/Corvanel/settings.json"
printf '{"aiModelPath": "", "someoneElsesChoice": 1}\n' > "$settings"
touch -d '2020-01-01 00:00:00' "$settings"
settings_before="$(stat -c '%Y %s' "$settings") $(sha256sum < "$settings")"
i=0
while IFS='|' read -r program args code pattern; do
  i=$((i + 1))
  # shellcheck disable=SC2086
  run "help$i" "$program" $args
  expect_code "help$i" "$code"
  grep -qE -- "$pattern" "$home/help$i.out" || { cat "$home/help$i.out"; fail "$program $args printed no '$pattern'"; }
done <<EOF
$corvanel|--analyse --help|0|^Usage: corvanel-analyse
$corvanel|--analyse -h /no/such/folder|0|^Usage: corvanel-analyse
$corvanel|--analyse --motion-only --version|0|^Corvanel [0-9]
$corvanel|--help|0|--ffmpeg-log
$corvanel|--help|0|^Usage: Corvanel \[Qt options\]
$corvanel|--merge=$home/m.crnproj --help|0|^Usage: Corvanel --merge
$analyse|--help|0|^Usage: corvanel-analyse
$analyse|-h|0|^Usage: corvanel-analyse
$analyse|--version|0|^Corvanel [0-9]
$analyse|--motion-only --version|0|^Corvanel [0-9]
EOF
echo "ok: help and version beside --analyse and in corvanel-analyse"

# --- settings.json: read, never written ---------------------------------------
clip "$media/a.mp4" 8 60
clip "$media/b444.mp4" 8 120 yuv444p
clip "$media/still.mp4" 6 -100
echo "this is no video" > "$media/bad.mp4"
run settings-analyse "$analyse" --motion-only --project="$home/work/s.crnproj" "$media/a.mp4"
expect_code settings-analyse 0
run settings-window-analyse "$corvanel" --analyse --motion-only --project="$home/work/s.crnproj" "$media/a.mp4"
expect_code settings-window-analyse 0
# The second run found the file holding everything and wrote nothing.
tail -1 "$home/settings-analyse.err" | grep -qF "; project saved: $home/work/s.crnproj" ||
  fail "first run's last line: $(tail -1 "$home/settings-analyse.err")"
tail -1 "$home/settings-window-analyse.err" | grep -qF "; project already up to date: $home/work/s.crnproj" ||
  fail "second run's last line: $(tail -1 "$home/settings-window-analyse.err")"
[ "$(stat -c '%Y %s' "$settings") $(sha256sum < "$settings")" = "$settings_before" ] ||
  fail "settings.json was written: $(cat "$settings")"
# A home where the settings cannot be written: nothing to say about them.
printf 'a file where the settings folder would be\n' > "$home/not-a-folder"
for args in "--version" "--help" "--motion-only --project=$home/work/s.crnproj $media/a.mp4"; do
  for program in "$analyse" "$corvanel --analyse"; do
    # shellcheck disable=SC2086
    XDG_CONFIG_HOME="$home/not-a-folder" timeout 600 $program $args >/dev/null 2>"$home/nohome.err" ||
      { cat "$home/nohome.err"; fail "$program $args without a settings folder"; }
    ! grep -q "Settings could not be saved" "$home/nohome.err" || fail "$program $args: $(cat "$home/nohome.err")"
  done
done
echo "ok: settings.json left alone; no settings message without a writable home"

# --- a stop by SIGINT, SIGTERM or SIGHUP: 130, the report, true counts -------
mkdir -p "$media/long"
for n in 1 2 3 4; do clip "$media/long/l$n.mp4" 40 $((30 * n)); done
for signal in INT TERM HUP; do
  name="stop-$signal"
  "$analyse" --motion-only --jobs=1 --project="$home/work/$name.crnproj" --report="$home/$name.json" "$media/long" \
    >"$home/$name.out" 2>"$home/$name.err" &
  pid=$!
  for _ in $(seq 3000); do grep -q '^\[1/4\]' "$home/$name.err" 2>/dev/null && break; sleep 0.1; done
  grep -q '^\[1/4\]' "$home/$name.err" || { kill "$pid"; fail "$name: no file finished: $(cat "$home/$name.err")"; }
  kill -"$signal" "$pid"
  code=0
  wait "$pid" || code=$?
  [ "$code" = 130 ] || { cat "$home/$name.err"; fail "$name: exit $code"; }
  [ -s "$home/$name.json" ] || fail "$name: no report"
  finished="$(json "$home/$name.json" 'sum(f["status"] == "md_done" for f in d["files"])')"
  [ "$finished" -ge 1 ] && [ "$finished" -lt 4 ] || fail "$name: $(cat "$home/$name.json")"
  tail -1 "$home/$name.err" | grep -qF "stopped; $finished of 4 files finished; project saved: " ||
    fail "$name: last line: $(tail -1 "$home/$name.err") ($finished finished)"
  # None of these files had a result before: none not processed is said to have one.
  [ "$(json "$home/$name.json" 'any(f["error"] == "Not processed. Saved results are available." for f in d["files"])')" = False ] ||
    fail "$name: $(cat "$home/$name.json")"
  echo "ok: SIG$signal: $(tail -1 "$home/$name.err")"
done

# --- the export: by the exporter's rule, failed and empty files left out -----
i=0
while IFS='|' read -r files code expect absent written; do
  i=$((i + 1))
  rm -f "$home/export$i.mp4"
  # shellcheck disable=SC2086
  run "export$i" "$analyse" --motion-only --project="$home/work/export$i.crnproj" --export="$home/export$i.mp4" $files
  expect_code "export$i" "$code"
  while read -r -d ';' text; do
    grep -qF -- "$text" "$home/export$i.err" || { cat "$home/export$i.err"; fail "export $i lacks: $text"; }
  done <<< "$expect"
  [ -z "$absent" ] || ! grep -qF -- "$absent" "$home/export$i.err" || { cat "$home/export$i.err"; fail "export $i: $absent"; }
  if [ "$written" = yes ]; then [ -s "$home/export$i.mp4" ] || fail "export $i: nothing written"
  else [ ! -e "$home/export$i.mp4" ] || fail "export $i: a file was left"; fi
done <<EOF
$media/a.mp4 $media/still.mp4 $media/bad.mp4|1|left out of the export: $media/still.mp4 (no kept events);left out of the export: $media/bad.mp4 (its analysis failed);Exported ;|not exported|yes
$media/a.mp4 $media/b444.mp4|1|not exported: ;$media/b444.mp4 (pixel format yuv444p, not yuv420p);|the export failed|no
$media/still.mp4|0|Nothing exported: no analysed file has kept events;|not exported|no
EOF
echo "ok: the export takes what the exporter takes and names what it leaves out"

# --- --quiet: the command's errors, each once; FFmpeg's only when asked -------
cp "$media/a.mp4" "$media/damaged.mp4"
size=$(stat -c %s "$media/damaged.mp4")
dd if=/dev/urandom of="$media/damaged.mp4" bs=1 seek=$((size / 2)) count=3000 conv=notrunc status=none
mkdir -p "$media/quiet"
cp "$media/bad.mp4" "$media/damaged.mp4" "$media/quiet/"
run quiet "$analyse" --quiet --motion-only --project="$home/work/quiet.crnproj" "$media/quiet"
expect_code quiet 1
[ "$(grep -c 'bad.mp4' "$home/quiet.err")" = 1 ] || { cat "$home/quiet.err"; fail "--quiet: the bad file's line not once"; }
! grep -q 'FFmpeg' "$home/quiet.err" || { cat "$home/quiet.err"; fail "--quiet printed FFmpeg's messages"; }
run ffmpeg-log "$analyse" --quiet --ffmpeg-log --motion-only --project="$home/work/quiet2.crnproj" "$media/quiet"
expect_code ffmpeg-log 1
grep -q 'FFmpeg' "$home/ffmpeg-log.err" || { cat "$home/ffmpeg-log.err"; fail "--ffmpeg-log printed nothing of FFmpeg"; }
echo "ok: --quiet: $(cat "$home/quiet.err" | tr '\n' ' ')"

# --- what holds a project the command cannot write ---------------------------
# Another command creating the same project holds its lock already.
/usr/bin/python3 -c 'import fcntl, sys, time
f = open(sys.argv[1], "w"); fcntl.flock(f, fcntl.LOCK_EX); open(sys.argv[2], "w").close(); time.sleep(600)' \
  "$home/work/.new.crnproj.lock" "$home/held-ready" &
holder=$!
for _ in $(seq 100); do [ -e "$home/held-ready" ] && break; sleep 0.1; done
run creating "$analyse" --motion-only --project="$home/work/new.crnproj" "$media/a.mp4"
kill "$holder"; wait "$holder" 2>/dev/null || true; holder=""
expect_code creating 2
grep -qF "a Corvanel window or another command" "$home/creating.err" || { cat "$home/creating.err"; fail "creating"; }
! grep -qF "another Corvanel window" "$home/creating.err" || { cat "$home/creating.err"; fail "creating: a window named"; }
# A project marked read-only, also for root.
cp "$home/work/s.crnproj" "$home/work/ro.crnproj"
chmod 0444 "$home/work/ro.crnproj"
before="$(sha256sum < "$home/work/ro.crnproj")"
run readonly "$analyse" --motion-only --project="$home/work/ro.crnproj" "$media/a.mp4"
expect_code readonly 2
grep -qE "marked read-only|read-only here" "$home/readonly.err" || { cat "$home/readonly.err"; fail "0444 project"; }
! grep -qF "open in a window" "$home/readonly.err" || { cat "$home/readonly.err"; fail "0444: a window named"; }
[ "$(sha256sum < "$home/work/ro.crnproj")" = "$before" ] || fail "the read-only project was changed"
echo "ok: held projects: $(cat "$home/creating.err" "$home/readonly.err" | tr '\n' ' ')"
echo "all closing-word cases passed"
