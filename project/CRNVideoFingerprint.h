#pragma once
// A small visual fingerprint of a video (a few frames sampled across it, each
// reduced to a 16 x 9 grid of mean luma values and a 144-bit hash) and the
// camera check that compares a new video with a reference video of the same
// project. Every call uses its own reader, picture and scaler, so fingerprints
// may be built on several threads at once.
#include "ai/CRNBitmap.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "project/CRNFileIdentity.h"

struct AVFrame;
class TVideoReader;

namespace crn {

// Upper-case hexadecimal, two digits per byte.
std::string BytesToHexText(const std::vector<uint8_t>& bytes);
// Bytes of hexadecimal text; empty for an empty or odd-length text or any
// character outside 0-9, A-F, a-f.
std::vector<uint8_t> HexTextToBytes(std::string_view text);

}  // namespace crn

inline constexpr int32_t kFingerprintGridWidth = 16;
inline constexpr int32_t kFingerprintGridHeight = 9;

struct TCRNVideoFingerprintFrame {
  int64_t TargetTimeMs = 0;  // the sample time asked for
  int64_t ActualTimeMs = 0;  // the time of the frame decoded for it
  double MeanLuma = 0;       // 0..255 over all pixels
  double EdgeScore = 0;      // mean absolute difference of neighbouring cells
  std::string HashHex;       // 36 upper-case digits; empty without cells
  std::vector<uint8_t> Cells;  // 144 values, row-major, row 0 at the top
};

struct TCRNVideoFingerprint {
  std::string SourceFileName;
  int64_t FileSize = 0;  // -1 when the file's attributes are unreadable
  std::string ModifiedUtc;
  TCRNFileIdentity Identity;  // at FileSize and ModifiedUtc; not part of the stored fingerprint
  int64_t DurationMs = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  double FrameRate = 0;
  std::string CodecName;
  std::vector<TCRNVideoFingerprintFrame> Frames;
};

// Opens the video, reads its metadata and samples its frames. False only for
// a missing file ("Video file does not exist.") or one that does not open
// ("Could not open video file."); true with a message when no frame decoded.
// AStop, when given and set (from any thread), ends the work at the next
// packet read: false then, with "Stopped.".
bool BuildVideoFingerprint(const std::string& AFileName, TCRNVideoFingerprint& AFingerprint, std::string& AMessage,
                           const std::atomic<bool>* AStop = nullptr);

// One source's BuildVideoFingerprint as BuildVideoFingerprints gives it.
struct TCRNFingerprintRead {
  TCRNVideoFingerprint Fingerprint;
  std::string Message;
  bool Ok = false;
  bool Read = false;  // false: stopped before it was read, nothing to apply
};

// The fingerprints of ASources, read side by side on up to AThreads threads
// a batch at a time, in ASources' order, so that the caller applies them (and
// so the camera checks) in the list's order whichever finished first: AApply
// gets each batch's reads (AFirst: the place in ASources of its first)
// before the next batch is read, and the fingerprints of ten thousand files
// are never held at once. No batch starts once AStop is set.
using TCRNFingerprintBatchSink =
    std::function<void(size_t AFirst, const std::vector<TCRNFingerprintRead>& AReads)>;
void BuildVideoFingerprints(const std::vector<std::string>& ASources, int32_t AThreads,
                            const std::atomic<bool>* AStop, const TCRNFingerprintBatchSink& AApply);

// The times (ms) sampled for a video of this duration.
std::vector<int64_t> FingerprintSampleTimes(int64_t ADurationMs);

// Seeks backward from the target and decodes up to 400 frames to the first
// one no more than 120 ms before it. The frame belongs to the reader.
bool ReadFrameNearTime(TVideoReader& AReader, int64_t ATargetMs, AVFrame*& AFrame, double& ATimeSec);

// The grid, edge score and hash of a decoded frame drawn into a 24- or
// 32-bit bitmap (AVFrameToBitmap).
TCRNVideoFingerprintFrame FingerprintFrameFromBitmap(const TCRNBitmap* ABitmap, int64_t ATargetTimeMs,
                                                     int64_t AActualTimeMs);

// One bit per cell, set when the cell is at least the mean; most significant
// bit first; upper-case hexadecimal. Empty for no cells.
std::string LumaGridHash(const std::vector<uint8_t>& ACells);

std::string VideoFingerprintToJson(const TCRNVideoFingerprint& AFingerprint);
bool VideoFingerprintFromJson(std::string_view AJson, TCRNVideoFingerprint& AFingerprint, std::string& AMessage);

// Share of differing bits, 0.0 (identical) to 1.0; 1.0 when either is empty.
double HashHammingRatio(std::string_view AHashA, std::string_view AHashB);
// Within 2 pixels, or 1 percent of the larger size when that is more.
bool SizeWithinTolerance(int32_t A, int32_t B);

// Compares a candidate with a reference: frame size, aspect ratio, frame rate
// and visual hashes. Sets the warning flag and a message naming the
// differences, or the compatible message. Always true.
bool CheckVideoFingerprintCompatibility(const TCRNVideoFingerprint& AReference, const TCRNVideoFingerprint& ACandidate,
                                        bool& AWarning, std::string& AMessage);
