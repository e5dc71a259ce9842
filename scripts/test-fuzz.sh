#!/usr/bin/env bash
# Fuzzes the three JSON readers (result file, project index, settings) and
# the walk that finds a project file's archive with libFuzzer for about 30 s
# each: a separate clang build in build-fuzz/.
# FUZZ_SECONDS changes the time per reader.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANEL_FUZZ_BUILD_DIR:-$here/build-fuzz}"
seconds="${FUZZ_SECONDS:-30}"
source "$here/scripts/compiler-launcher.sh"
# -O1 without debug information: the build is most of this script's time.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
  -DCMAKE_C_FLAGS_RELEASE=-O1 -DCORVANEL_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target FuzzResultFile FuzzProjectIndex FuzzSettings FuzzProjectArchive
for target in FuzzResultFile FuzzProjectIndex FuzzSettings FuzzProjectArchive; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  # A few valid documents to start from, the deep nesting that once
  # overflowed the stack, and texts the readers once disagreed on.
  printf '{"formatVersion":3,"events":[{"startTimeMs":1,"endTimeMs":2,"aiFrames":[{"detections":[{}]}]}]}' \
    >"$corpus/seed-result.json"
  printf '{"formatVersion":2,"files":[{"id":"0a1b2c3d","overrides":{"maskData":"[0,1]"}}],"settings":{}}' \
    >"$corpus/seed-index.json"
  printf '{"gridCols":16,"recentProjects":["a"],"playbackVolumePercent":50}' >"$corpus/seed-settings.json"
  { printf '{"a":'; printf '%.0s[' $(seq 1200); printf '%.0s]' $(seq 1200); printf '}'; } >"$corpus/seed-deep.json"
  # Two byte-order marks: the readers skip one, and the second makes the
  # text no JSON.
  printf '\xEF\xBB\xBF\xEF\xBB\xBF{}' >"$corpus/seed-two-marks.json"
  # A small archive with a stored entry whose bytes start like an end record.
  /usr/bin/python3 - "$corpus" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1] + "/seed-archive.zip", "w") as z:
    z.writestr("index.json", '{"formatVersion":2,"projectName":"Seed"}', zipfile.ZIP_DEFLATED)
    z.writestr("Reports/a.mp4", b"PK\x05\x06" + bytes(40), zipfile.ZIP_STORED)
PY
  echo "Fuzzing $target for ${seconds} s"
  "$build/bin/$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
  test "${PIPESTATUS[0]}" -eq 0
done
