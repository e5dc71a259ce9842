#pragma once
// The reader recycle test ("--ai-reader-recycle-test <video>"): a reader
// that stays open and seeks from sample to sample delivers the same frames
// (time and blue-green-red pixels) as a reader opened afresh per sample.
#include <string>

class TCRNBitmap;

// "--ai-reader-recycle-test" with the video as the next argument (empty when
// it is the last) or "--ai-reader-recycle-test=<video>"; the first argument
// in either form decides.
bool ParseAiReaderRecycleTestSwitch(std::string& AVideo);

// The mode entry: exit code 0 passed, 8 failed; report of lines
// "Corvanel-AiReaderRecycleTests.log".
bool RunAiReaderRecycleTestCommandLine();

bool RunAiReaderRecycleParityTest(const std::string& AVideo, std::string& AReport);

// Both exist, have the same size, are 24-bit, and every row holds the same
// width x 3 bytes (the padding after a row is not compared).
bool SameBitmapPixels(const TCRNBitmap* A, const TCRNBitmap* B);
