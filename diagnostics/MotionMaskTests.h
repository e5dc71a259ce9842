#pragma once
// The motion mask tests mode ("--motion-mask-tests"): the share of active
// cells against the whole grid, the scanner's mask parser and a file's mask
// override over the project mask. Needs no video, model or window.
#include <string>

// The mode entry: false when the switch is absent; otherwise runs the
// checks, sets the exit code (0 passed, 8 failed) and writes the one-message
// report "Corvanel-MotionMaskTests.log".
bool RunMotionMaskTestsCommandLine();

// True with "Motion mask tests passed: 11/11."; false with the failure text
// of the first failing check.
bool RunMotionMaskTests(std::string& AReport);
