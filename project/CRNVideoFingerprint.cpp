/*
 * Reduces a video to a handful of sampled frames, each held as a coarse grid of brightness values
 * with a hash of it, so that two videos can be compared without their pixels. Building one runs
 * from the file's stamp and identity through sample times, a seek and decode for each, and a
 * bitmap to the grid and its hash. The result goes to JSON text and back, and the compatibility
 * check weighs two of them by size, shape, frame rate and closest hashes. The batch functions at
 * the end build many at once on threads of their own and hand them over in source order.
 */
#include "project/CRNVideoFingerprint.h"

#include "project/CRNFileIdentity.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <span>
#include <thread>

#include "ai/ImagePreprocessor.h"
#include "media/MediaTime.h"
#include "motion/VideoReader.h"
#include "platform/Json.h"
#include "platform/Numbers.h"
#include "project/CRNProjectIds.h"
#include "project/CRNVideoFacts.h"

namespace fs = std::filesystem;

namespace crn {

std::string BytesToHexText(const std::vector<uint8_t>& bytes) {
  // Upper case matters beyond looks: TCRNStoredFingerprint packs only runs of upper-case digits,
  // so lower-case cells would stay at two bytes for each value.
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Takes digits of either case. Text that is empty, of odd length or holding one other character
// gives an empty result, never the part read so far, so callers test for empty alone.
std::vector<uint8_t> HexTextToBytes(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  if (text.empty() || text.size() % 2 != 0) return out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace crn

using namespace crn;

namespace {

constexpr int kCellCount = kFingerprintGridWidth * kFingerprintGridHeight;

}  // namespace

// Picks up to five times to sample: shares of the duration, more of them for a longer video. 12000
// ms gives 600, 3000, 6000, 9000 and 11400; an unknown duration (0 or less) gives only time 0.
std::vector<int64_t> FingerprintSampleTimes(int64_t ADurationMs) {
  const int64_t d = ADurationMs;
  std::vector<int64_t> wanted;
  if (d <= 0) {
    wanted = {0};
  } else if (d < 5000) {
    wanted = {d / 4, d / 2, (3 * d) / 4};
  } else if (d < 12000) {
    wanted = {d / 10, d / 2, (9 * d) / 10};
  } else {
    for (double share : {0.05, 0.25, 0.5, 0.75, 0.95})
      wanted.push_back(RoundHalfEven(static_cast<double>(d) * share));
  }
  std::vector<int64_t> times;
  for (int64_t t : wanted) {
    t = std::max<int64_t>(t, 0);
    // The last sample stays at least 1 ms before the end; without a duration there is no end to
    // keep to.
    if (d > 0) t = std::min(t, std::max<int64_t>(d - 1, 0));
    // Times under 250 ms apart from one already kept are dropped, which thins out short videos:
    // 800 ms wants 200, 400 and 600 and keeps 200 and 600. The result is never empty, as the first
    // time has nothing to be close to.
    bool tooClose = std::any_of(times.begin(), times.end(), [t](int64_t other) { return std::llabs(t - other) < 250; });
    if (!tooClose) times.push_back(t);
  }
  return times;
}

// Seeks half a second ahead of the target and decodes forward to the first frame at most 120 ms
// before it. For 3000 ms it seeks to 2500 and takes the first frame at 2880 or later. That frame
// may lie well past the target, so the real time is given back too. On failure AFrame is null.
bool ReadFrameNearTime(TVideoReader& AReader, int64_t ATargetMs, AVFrame*& AFrame, double& ATimeSec) {
  AFrame = nullptr;
  ATimeSec = 0;
  if (!AReader.SeekToTimeMs(std::max<int64_t>(0, ATargetMs - 500))) return false;
  // The bound keeps a file whose times never reach the target from being decoded to its end.
  for (int read = 0; read < 400; ++read) {
    AVFrame* frame = nullptr;
    double seconds = 0;
    if (!AReader.ReadFrame(frame, seconds)) return false;
    // A target within 120 ms of the start takes the first frame decoded, whatever its time.
    if (ATargetMs <= 120 || crn::av::SecondsToMs(seconds) >= ATargetMs - 120) {
      AFrame = frame;
      ATimeSec = seconds;
      return true;
    }
  }
  return false;
}

// One bit for each cell, set when the cell is at least as bright as the mean of all, the first
// cell in the highest bit. Cells 10, 20, 30, 40 have the mean 25 and give the bits 0011, filled up
// with zeros to "30". A grid of one even brightness sets every cell's bit.
std::string LumaGridHash(const std::vector<uint8_t>& ACells) {
  if (ACells.empty()) return {};
  double sum = 0;
  for (uint8_t v : ACells) sum += v;
  const double mean = sum / static_cast<double>(ACells.size());
  std::vector<uint8_t> bits((ACells.size() + 7) / 8, 0);
  for (size_t i = 0; i < ACells.size(); ++i)
    if (ACells[i] >= mean) bits[i / 8] |= static_cast<uint8_t>(1u << (7 - i % 8));
  return BytesToHexText(bits);
}

TCRNVideoFingerprintFrame FingerprintFrameFromBitmap(const TCRNBitmap* ABitmap, int64_t ATargetTimeMs,
                                                     int64_t AActualTimeMs) {
  TCRNVideoFingerprintFrame frame;
  frame.TargetTimeMs = ATargetTimeMs;
  frame.ActualTimeMs = AActualTimeMs;
  // Without pixels the frame keeps its two times but gets no cells and no hash; HashHammingRatio
  // counts an empty hash as wholly different, so such a frame never matches.
  if (!ABitmap || ABitmap->Width() <= 0 || ABitmap->Height() <= 0) return frame;
  const int32_t w = ABitmap->Width(), h = ABitmap->Height();
  const int32_t bytesPerPixel = ABitmap->BytesPerPixel();

  // Each pixel column and row belongs to one grid column and row; work them
  // out once instead of per pixel.
  std::vector<int32_t> columnCell(static_cast<size_t>(w));
  for (int32_t x = 0; x < w; ++x)
    columnCell[static_cast<size_t>(x)] =
        std::min<int32_t>(kFingerprintGridWidth - 1, static_cast<int32_t>(int64_t{x} * kFingerprintGridWidth / w));

  double cellSum[kCellCount] = {};
  int64_t cellCount[kCellCount] = {};
  double total = 0;
  // Sums are gathered for one pixel row and then added to the grid. Adding the doubles in another
  // order could change the last digits of MeanLuma.
  std::vector<double> rowSums(kFingerprintGridWidth);
  std::vector<int64_t> rowCounts(kFingerprintGridWidth);
  for (int32_t y = 0; y < h; ++y) {
    const int32_t gridRow =
        std::min<int32_t>(kFingerprintGridHeight - 1, static_cast<int32_t>(int64_t{y} * kFingerprintGridHeight / h));
    std::fill(rowSums.begin(), rowSums.end(), 0.0);
    std::fill(rowCounts.begin(), rowCounts.end(), 0);
    const uint8_t* p = ABitmap->ScanLine(y);
    for (int32_t x = 0; x < w; ++x, p += bytesPerPixel) {
      // The bytes of a pixel lie in the order blue, green, red, and the green share weighs most in
      // the brightness.
      const double luma = 0.299 * p[2] + 0.587 * p[1] + 0.114 * p[0];
      const int32_t c = columnCell[static_cast<size_t>(x)];
      rowSums[static_cast<size_t>(c)] += luma;
      ++rowCounts[static_cast<size_t>(c)];
    }
    for (int32_t c = 0; c < kFingerprintGridWidth; ++c) {
      cellSum[gridRow * kFingerprintGridWidth + c] += rowSums[static_cast<size_t>(c)];
      cellCount[gridRow * kFingerprintGridWidth + c] += rowCounts[static_cast<size_t>(c)];
      total += rowSums[static_cast<size_t>(c)];
    }
  }

  frame.Cells.resize(kCellCount);
  for (int i = 0; i < kCellCount; ++i) {
    // A bitmap narrower or lower than the grid leaves some cells without a pixel; they count as 0
    // instead of dividing by zero.
    int64_t v = cellCount[i] == 0 ? 0 : RoundHalfEven(cellSum[i] / static_cast<double>(cellCount[i]));
    frame.Cells[static_cast<size_t>(i)] = static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
  }
  // Taken from the unrounded sums, so it can differ slightly from the mean of the stored cells.
  frame.MeanLuma = total / (static_cast<double>(w) * static_cast<double>(h));

  // The edge score is the mean step between neighbouring cells, each compared with the one to its
  // right and the one below, so that no pair counts twice. An even picture scores 0.
  double edges = 0;
  int differences = 0;
  for (int r = 0; r < kFingerprintGridHeight; ++r)
    for (int c = 0; c < kFingerprintGridWidth; ++c) {
      const int v = frame.Cells[static_cast<size_t>(r * kFingerprintGridWidth + c)];
      if (c + 1 < kFingerprintGridWidth) {
        edges += std::abs(v - frame.Cells[static_cast<size_t>(r * kFingerprintGridWidth + c + 1)]);
        ++differences;
      }
      if (r + 1 < kFingerprintGridHeight) {
        edges += std::abs(v - frame.Cells[static_cast<size_t>((r + 1) * kFingerprintGridWidth + c)]);
        ++differences;
      }
    }
  frame.EdgeScore = edges / differences;
  frame.HashHex = LumaGridHash(frame.Cells);
  return frame;
}

// False means stopped, missing or not opened, with the reason in AMessage. True can still come
// with a message, when the metadata was read but no frame was. After a stop AFingerprint may be
// partly filled. Each call has its own reader, bitmap and scaler, which lets ReadFingerprints run
// several calls at once.
bool BuildVideoFingerprint(const std::string& AFileName, TCRNVideoFingerprint& AFingerprint, std::string& AMessage,
                           const std::atomic<bool>* AStop) {
  AFingerprint = TCRNVideoFingerprint();
  AMessage.clear();
  auto stopped = [&] {
    if (!AStop || !AStop->load()) return false;
    AMessage = "Stopped.";
    return true;
  };
  if (stopped()) return false;
  // Taken before the file is opened and compared again after the identity is read; if size or time
  // moved in between, the identity stays unknown, but the fingerprint is still built.
  FileStamp stamp = ReadFileStamp(AFileName);
  if (AFileName.empty() || !stamp.exists) {
    AMessage = "Video file does not exist.";
    return false;
  }
  TVideoReader reader;
  reader.SetStopFlag(AStop);
  if (!reader.OpenFile(AFileName)) {
    // A stop can make the open fail too, so it is asked first; otherwise a stopped run would
    // report a broken file.
    if (stopped()) return false;
    AMessage = "Could not open video file.";
    return false;
  }
  AFingerprint.SourceFileName = AFileName;
  AFingerprint.FileSize = stamp.size;
  AFingerprint.ModifiedUtc = stamp.modifiedUtc;
  // The bytes' identity, kept only when the file held still while it was read.
  const TCRNIdentityResult identity = ReadFileIdentity(AFileName);
  const crn::FileStamp after = crn::ReadFileStamp(AFileName);
  AFingerprint.Identity = {};
  if (identity.state == TCRNIdentityRead::Ok && after.size == stamp.size && after.modifiedUtc == stamp.modifiedUtc)
    AFingerprint.Identity = identity.identity;
  AFingerprint.DurationMs = reader.DurationMs();
  AFingerprint.Width = reader.Width();
  AFingerprint.Height = reader.Height();
  AFingerprint.FrameRate = reader.FrameRate();
  AFingerprint.CodecName = reader.CodecName();

  TCRNBitmap bitmap(TBitmapRowOrder::TopDown);
  crn::av::SwsContextPtr scaler;  // reused across the sampled frames
  for (int64_t target : FingerprintSampleTimes(AFingerprint.DurationMs)) {
    AVFrame* frame = nullptr;
    double seconds = 0;
    const bool drawn = ReadFrameNearTime(reader, target, frame, seconds) && AVFrameToBitmap(frame, &bitmap, scaler, true);
    // Asked before a failed read is skipped, since the stop may be what ended the read. A frame
    // that merely fails to decode costs only its own sample.
    if (stopped()) return false;
    if (!drawn) continue;
    AFingerprint.Frames.push_back(FingerprintFrameFromBitmap(&bitmap, target, crn::av::SecondsToMs(seconds)));
  }
  if (AFingerprint.Frames.empty()) AMessage = "Metadata was read, but no fingerprint frames were decoded.";
  return true;
}

// The keys and their order match the pieces TCRNStoredFingerprint packs to one byte each. Another
// key or order would still come back unchanged from there, but would take more room. The identity
// is not part of this text.
std::string VideoFingerprintToJson(const TCRNVideoFingerprint& AFingerprint) {
  json::Writer w;
  w.StartObject();
  w.Member("version", 1);
  w.Member("sourceFileName", AFingerprint.SourceFileName);
  w.Member("fileSize", AFingerprint.FileSize);
  w.Member("modifiedUtc", AFingerprint.ModifiedUtc);
  WriteVideoFacts(w, AFingerprint);
  w.Member("gridWidth", kFingerprintGridWidth);
  w.Member("gridHeight", kFingerprintGridHeight);
  w.Key("frames");
  w.StartArray();
  for (const TCRNVideoFingerprintFrame& f : AFingerprint.Frames) {
    w.StartObject();
    w.Member("targetTimeMs", f.TargetTimeMs);
    w.Member("actualTimeMs", f.ActualTimeMs);
    w.Member("meanLuma", f.MeanLuma);
    w.Member("edgeScore", f.EdgeScore);
    w.Member("hash", f.HashHex);
    w.Member("cellsHex", BytesToHexText(f.Cells));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // Every entry of a project keeps one: without the room the writer grew
  // ahead, which is up to as much again.
  std::string text = w.Take();
  text.shrink_to_fit();
  return text;
}

// Fails only for blank text or text that is not a JSON object. An object without frames is
// accepted, and the compatibility check then calls its visual fingerprints incomplete.
bool VideoFingerprintFromJson(std::string_view AJson, TCRNVideoFingerprint& AFingerprint, std::string& AMessage) {
  AFingerprint = TCRNVideoFingerprint();
  AMessage.clear();
  size_t first = 0, last = AJson.size();
  while (first < last && static_cast<unsigned char>(AJson[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(AJson[last - 1]) <= ' ') --last;
  if (first == last) {
    AMessage = "Fingerprint JSON is empty.";
    return false;
  }
  std::optional<json::Value> doc = json::Parse(AJson);
  if (!doc || !doc->IsObject()) {
    AMessage = "Invalid fingerprint JSON.";
    return false;
  }
  const json::Value& o = *doc;
  AFingerprint.SourceFileName = o.GetString("sourceFileName");
  AFingerprint.ModifiedUtc = o.GetString("modifiedUtc");
  AFingerprint.CodecName = o.GetString("codecName");
  AFingerprint.FileSize = o.GetInt64("fileSize");
  AFingerprint.DurationMs = o.GetInt64("durationMs");
  AFingerprint.Width = o.GetInt("width");
  AFingerprint.Height = o.GetInt("height");
  AFingerprint.FrameRate = o.GetDouble("frameRate");
  if (const json::Value* frames = o.Find("frames"); frames && frames->IsArray()) {
    AFingerprint.Frames.resize(frames->elements.size());
    for (size_t i = 0; i < frames->elements.size(); ++i) {
      const json::Value& e = frames->elements[i];
      // An element that is not an object leaves an empty frame in its place, so the others keep
      // their positions.
      if (!e.IsObject()) continue;
      TCRNVideoFingerprintFrame& f = AFingerprint.Frames[i];
      f.TargetTimeMs = e.GetInt64("targetTimeMs");
      f.ActualTimeMs = e.GetInt64("actualTimeMs");
      f.MeanLuma = e.GetDouble("meanLuma");
      f.EdgeScore = e.GetDouble("edgeScore");
      f.HashHex = e.GetString("hash");
      f.Cells = HexTextToBytes(e.GetString("cellsHex"));
    }
  }
  return true;
}

// The share of bits that differ, from 0 for equal hashes to 1. Bytes that only the longer hash has
// count as differing throughout: "FF" against "0F00" has 4 differing bits and 8 extra ones, 12 of
// 16, or 0.75. An empty or unreadable hash gives 1.
double HashHammingRatio(std::string_view AHashA, std::string_view AHashB) {
  std::vector<uint8_t> a = HexTextToBytes(AHashA), b = HexTextToBytes(AHashB);
  if (a.empty() || b.empty()) return 1.0;
  const size_t common = std::min(a.size(), b.size()), longer = std::max(a.size(), b.size());
  int64_t differing = 0;
  for (size_t i = 0; i < common; ++i) differing += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
  differing += 8 * static_cast<int64_t>(longer - common);
  return static_cast<double>(differing) / (8.0 * static_cast<double>(longer));
}

// Allows 1 % of the larger size, but at least 2 pixels: 1920 against 1901 is within the limit of
// 19, 1920 against 1900 is not.
bool SizeWithinTolerance(int32_t A, int32_t B) {
  const int64_t difference = std::llabs(int64_t{A} - int64_t{B});
  const int64_t limit = std::max<int64_t>(2, RoundHalfEven(static_cast<double>(std::max(A, B)) * 0.01));
  return difference <= limit;
}

// The verdict is in AWarning and AMessage; the return value is true either way. No test ends the
// check early, so the message names each difference found.
bool CheckVideoFingerprintCompatibility(const TCRNVideoFingerprint& AReference, const TCRNVideoFingerprint& ACandidate,
                                        bool& AWarning, std::string& AMessage) {
  const TCRNVideoFingerprint& R = AReference;
  const TCRNVideoFingerprint& C = ACandidate;
  std::vector<std::string> reasons;

  if (R.Width > 0 && R.Height > 0 && C.Width > 0 && C.Height > 0) {
    if (!SizeWithinTolerance(R.Width, C.Width) || !SizeWithinTolerance(R.Height, C.Height))
      reasons.push_back(Format("resolution differs: reference %dx%d, candidate %dx%d", R.Width, R.Height, C.Width,
                               C.Height));
    const double ar = static_cast<double>(R.Width) / R.Height;
    const double ac = static_cast<double>(C.Width) / C.Height;
    // Relative to the reference, and needed beside the size test: 1901x1090 passes that against
    // 1920x1080, yet its ratio is about 1.9 % off.
    if (std::fabs(ar - ac) / std::max(0.001, ar) > 0.015)
      reasons.push_back(Format("aspect ratio differs: reference %.4f, candidate %.4f", ar, ac));
  } else {
    reasons.push_back("metadata is incomplete");
  }

  // Skipped when either rate is unknown. The limit is 5 fps or a fifth of the higher rate,
  // whichever is more: 60 against 50 passes with a limit of 12, 60 against 30 does not.
  if (R.FrameRate > 0 && C.FrameRate > 0 &&
      std::fabs(R.FrameRate - C.FrameRate) > std::max(5.0, 0.2 * std::max(R.FrameRate, C.FrameRate)))
    reasons.push_back(Format("fps differs: reference %.2f, candidate %.2f", R.FrameRate, C.FrameRate));

  int matches = 0;
  if (!R.Frames.empty() && !C.Frames.empty()) {
    // Each candidate frame is held against all reference frames, whatever their times, so a
    // different length or start does not matter. It matches when at most 42 % of the bits differ,
    // and one match is enough.
    for (const TCRNVideoFingerprintFrame& c : C.Frames) {
      double best = 1.0;
      for (const TCRNVideoFingerprintFrame& r : R.Frames) best = std::min(best, HashHammingRatio(c.HashHex, r.HashHex));
      if (best <= 0.42) ++matches;
    }
    if (matches == 0) reasons.push_back("visual fingerprints did not find a close frame");
  } else {
    reasons.push_back("visual fingerprints are incomplete");
  }

  const std::string referenceName = FileNamePart(R.SourceFileName);
  if (!reasons.empty()) {
    std::string joined;
    for (size_t i = 0; i < reasons.size(); ++i) joined += (i ? "; " : "") + reasons[i];
    AWarning = true;
    AMessage = Format("Check against %s: %s", referenceName, joined);
  } else {
    AWarning = false;
    AMessage = Format("Compatible with %s: metadata OK, visual matches %d/%d", referenceName, matches,
                      std::max<int>(1, static_cast<int>(C.Frames.size())));
  }
  return true;
}

namespace {

// The fingerprints of ASources, read side by side on up to AThreads threads
// and given back in ASources' order.
std::vector<TCRNFingerprintRead> ReadFingerprints(std::span<const std::string> ASources, int32_t AThreads,
                                                 const std::atomic<bool>* AStop) {
  // Sized before the threads start, so each writes only to elements of its own and needs no lock;
  // the shared counter gives every index to one thread.
  std::vector<TCRNFingerprintRead> reads(ASources.size());
  const auto stopped = [AStop] { return AStop && AStop->load(); };
  std::atomic<size_t> next{0};
  const int32_t threads =
      std::clamp<int32_t>(AThreads, 1, std::max<int32_t>(1, static_cast<int32_t>(ASources.size())));
  std::vector<std::thread> readers;
  for (int32_t t = 0; t < threads; ++t)
    readers.emplace_back([&] {
      for (size_t i = next.fetch_add(1); i < ASources.size() && !stopped(); i = next.fetch_add(1)) {
        TCRNFingerprintRead& read = reads[i];
        read.Ok = BuildVideoFingerprint(ASources[i], read.Fingerprint, read.Message, AStop);
        // Set after the build, so a source during which a stop came counts as not read, and its
        // failure is not taken for a fault of the file.
        read.Read = !stopped();
      }
    });
  // The threads use this function's locals by reference, so all must end before it returns.
  for (std::thread& reader : readers) reader.join();
  return reads;
}

}  // namespace

// Calls AApply on the calling thread, batch after batch, with the index of the batch's first
// source. With 4 threads, 200 sources come as batches starting at 0, 64, 128 and 192, the last
// holding 8. A stop during a batch still hands that batch over, with Read telling which entries
// count, and no further one begins.
void BuildVideoFingerprints(const std::vector<std::string>& ASources, int32_t AThreads,
                            const std::atomic<bool>* AStop, const TCRNFingerprintBatchSink& AApply) {
  // Enough per batch that the threads seldom wait for the last of one.
  const size_t batch = std::max<size_t>(64, static_cast<size_t>(std::max(1, AThreads)) * 16);
  for (size_t first = 0; first < ASources.size() && !(AStop && AStop->load()); first += batch) {
    const size_t count = std::min(batch, ASources.size() - first);
    AApply(first, ReadFingerprints(std::span<const std::string>(ASources).subspan(first, count), AThreads, AStop));
  }
}
