#pragma once
// The two ONNX soaks: "--onnx-output-buffer-soak" runs one model runner
// many times and, with reusable output buffers, fails when private memory
// grows by more than 256 MB after warm-up; "--onnx-output-session-cycles"
// loads two runners on DirectML, runs them in turn, frees them and repeats.
// "--legacy-output-buffers" runs either with outputs allocated per run.
//
// This unit also holds the one entry of the three model modes (with
// "--onnx-model-tests") and their report names and exit codes.
#include <cstdint>
#include <string>

// The mode entry: runs the first present of "--onnx-output-session-cycles",
// "--onnx-output-buffer-soak" and "--onnx-model-tests" only; exit code 0
// when it passed, else 6, 5 or 4; the report of lines (or the one message of
// the model tests) in the temporary folder. False when none is present.
bool RunOnnxModelTestsCommandLine();

bool RunOnnxOutputBufferSoak(std::string& AReport);
bool RunOnnxSessionCycleTest(std::string& AReport);

// Private bytes of this process in whole MiB; 0 when unavailable.
int64_t PrivateMemoryMB();
