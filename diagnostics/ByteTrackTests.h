#pragma once
// The ByteTrack and sampling-plan tests mode ("--bytetrack-tests"): 32
// synthetic scenarios against the tracker and the frame planning of the
// recognition pass, without video, model or inference runtime.
#include <cstdint>
#include <string>

#include "ai/ByteTrack.h"

// The mode entry: false when the switch is absent; otherwise runs the
// scenarios, sets the exit code (0 passed, 7 failed) and writes the
// one-message report "Corvanel-ByteTrackTests.log".
bool RunByteTrackTestsCommandLine();

// True with "ByteTrack and AI sampling synthetic tests passed: 32/32.";
// false with the failure text of the first failing check.
bool RunByteTrackTests(std::string& AReport);

// A detection of class "class-<id>" with the rectangle exactly as given.
TByteTrackDetection MakeDetection(int32_t AClassId, float AScore, float ALeft, float ATop, float ARight,
                                  float ABottom);
// The tracker the scenarios start from: thresholds 0.4 / 0.1, overlap 0.1,
// 900 ms lost window, 2 hits, 1000 ms hard gap.
std::unique_ptr<TByteTracker> CreateTestTracker();
