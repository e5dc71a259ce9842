#!/usr/bin/env bash
# Fuzzes five targets with libFuzzer for about 30 s each, in a separate
# clang build in build-fuzz/: the three JSON readers (result file, project
# index, settings), the walk that finds a project file's archive, and the
# entries a project file keeps (built from the fuzzer's bytes, read where
# they lie, taken and copied by a save).
# FUZZ_SECONDS changes the time per target; FUZZ_TARGETS (names, space
# separated) builds and runs only those.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANEL_FUZZ_BUILD_DIR:-$here/build-fuzz}"
seconds="${FUZZ_SECONDS:-30}"
source "$here/scripts/compiler-launcher.sh"
# -O1 without debug information: the build is most of this script's time.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
  -DCMAKE_C_FLAGS_RELEASE=-O1 -DCORVANEL_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null
targets=(FuzzResultFile FuzzProjectIndex FuzzSettings FuzzProjectArchive FuzzArchivedEntries)
if [ -n "${FUZZ_TARGETS:-}" ]; then read -r -a targets <<<"$FUZZ_TARGETS"; fi
cmake --build "$build" -j "${CORVANEL_BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"
for target in "${targets[@]}"; do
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
  # A member's text just past the 1 MiB bound, and one just within it: in
  # an input that starts with \x01 and a 16-bit FNV-1a check of the rest,
  # each later \x01 is a run of 256 KiB.
  /usr/bin/python3 - "$corpus" <<'PY'
import sys
def grown(body):
    h = 2166136261
    for b in body:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    check = (h ^ (h >> 16)) & 0xFFFF
    return b"\x01" + bytes([check >> 8, check & 0xFF]) + body
for name, body in (("long-text", b'{"formatVersion":3,"fileName":"\x01\x01\x01\x01b"}'),
                   ("text-within", b'{"formatVersion":3,"fileName":"\x01\x01\x01"}')):
    with open(f"{sys.argv[1]}/seed-{name}.json", "wb") as f:
        f.write(grown(body))
PY
  # Entries of a project file: a stored and a deflated one with their true
  # sizes and checksums, and one declaring a wrong checksum.
  printf '\x03\x00\x20\x00PK\x05\x06aaaaaaaaaaaaaaaaaaaaaaaaaaaa\x05\x20\x00bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\x26\x04\x00cccc\x01\x02\x03\x04' \
    >"$corpus/seed-entries.bin"
  # A small archive with a stored entry whose bytes start like an end record.
  /usr/bin/python3 - "$corpus" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1] + "/seed-archive.zip", "w") as z:
    z.writestr("index.json", '{"formatVersion":2,"projectName":"Seed"}', zipfile.ZIP_DEFLATED)
    z.writestr("Reports/a.mp4", b"PK\x05\x06" + bytes(40), zipfile.ZIP_STORED)
PY
  echo "Fuzzing $target for ${seconds} s"
  # What libFuzzer keeps of an input (a crash, a slow or large unit) goes
  # beside the build, not into the folder the script is run from.
  mkdir -p "$build/artifacts"
  "$build/bin/$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/artifacts/$target-" -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
  test "${PIPESTATUS[0]}" -eq 0
done
