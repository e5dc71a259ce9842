#pragma once
// The image preprocessing self-test ("--ffmpeg-preprocess-tests"): letterbox
// geometry, channel order and layout, padding, the cached scaling context,
// bottom-up rows and a planar YUV 4:2:0 frame, on three tiny synthetic
// images through one workspace. Needs no file, model or runtime.
#include <string>

// The mode entry: false when the switch is absent; otherwise runs the test,
// sets the exit code (0 passed, 12 failed) and writes the one-message report
// "Corvanel-FFmpegPreprocessTests.log".
bool RunFFmpegPreprocessTestsCommandLine();

// True with "FFmpeg image preprocessing synthetic tests passed."; false with
// the failure text of the first failing check or call.
bool RunFFmpegPreprocessSelfTests(std::string& AReport);
