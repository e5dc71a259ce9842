#!/usr/bin/env bash
# The parallel segment scan, the scanner's cancel, the multi-worker
# recognition, the analysis queue's cancel, the preview player's worker and
# the video list's workers under ThreadSanitizer: a separate build of their
# tests in build-tsan/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANEL_TSAN_BUILD_DIR:-$here/build-tsan}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$build" -j 4 --target motion_tests ai_tests project_tests playback_tests review_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$here/tests/motion/tsan.supp"
"$build/bin/motion_tests" --gtest_filter='ParallelSegmentScan.*:FastMotionScanner.Cancel*:FrameHandover.*'
"$build/bin/ai_tests" --gtest_filter='QZAiMotionAnalyzerWorkers.*:QZAiMotionAnalyzer.Cancel*-*DirectMLPreflight:*WithoutDirectML*'
"$build/bin/project_tests" --gtest_filter='ProjectAnalyzerQueue.CancelDuringTheMotionSearch*:ProjectAnalyzerQueue.AJobWhoseMainThreadIsGoneStops'
SDL_AUDIODRIVER=dummy "$build/bin/playback_tests" --gtest_filter='PlayerTest.*:SDLAudioOutputTest.*'
"$build/bin/review_tests" --gtest_filter='VideoListWorkers.*:VideoFileListView.DestroyingTheControlWhileWorkersRun*'
