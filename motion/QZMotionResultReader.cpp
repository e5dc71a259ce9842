#include "motion/QZMotionResultReader.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "media/MediaTime.h"
#include "platform/ConvertError.h"
#include "platform/Json.h"
#include "platform/JsonEventScanner.h"
#include "platform/JsonFileInput.h"
#include "platform/Numbers.h"
#include "platform/Prefault.h"
#include "platform/TextFiles.h"

namespace {

using crn::json::IsTrueText;
using crn::json::ParseIntegerText;
using crn::json::ParseNumberText;

// What a member's value is to its reader.
enum class TCtx : uint8_t { Root, Events, Event, Samples, Sample, Objects, Object, Rect, Frames, Frame, Tracks, Track, Skip };

// Member names per record, in writer order (lookups try the next one in
// that order first). "formatVersion" is not read.
enum TRootKey : int8_t {
  rkFileName, rkDurationMs, rkStreamStartMs, rkFrameRate, rkWidth, rkHeight, rkDecodedFrameCount,
  rkAnalyzedFrameCount, rkProcessingFps, rkRealtimeSpeed, rkProcessingTimeMs, rkAIProcessingTimeMs,
  rkMaskGridCols, rkMaskGridRows, rkMask, rkErrorMessage, rkMdEventsTotal, rkPreAiAccepted, rkPreAiRejected,
  rkAiProcessed, rkThreshold, rkMotionComplete, rkMotionSignature, rkSourceFileId, rkRecognitionSignature,
  rkRecognitionComplete, rkEvents, rkSamples, rkOldGridCols, rkOldGridRows, rkOldMask, rkRootCount
};
constexpr std::string_view kRootKeys[] = {
    "fileName", "durationMs", "streamStartMs", "frameRate", "width", "height", "decodedFrameCount",
    "analyzedFrameCount", "processingFps", "realtimeSpeed", "processingTimeMs", "aiProcessingTimeMs",
    "maskGridCols", "maskGridRows", "mask", "errorMessage", "mdEventsTotal", "preAiAccepted", "preAiRejected",
    "aiProcessed", "motionIntensityThresholdPercent", "motionComplete", "motionSettingsSignature", "sourceFileId",
    "recognitionSettingsSignature", "recognitionComplete", "events", "samples", "motionMaskGridCols",
    "motionMaskGridRows", "motionMask"};
static_assert(std::size(kRootKeys) == rkRootCount);

enum TEventKey : int8_t {
  ekStartTimeMs, ekEndTimeMs, ekStartFrameIndex, ekEndFrameIndex, ekMotionScore, ekAreaPercent, ekStatus,
  ekPeak, ekAverage, ekActiveFrameCount, ekActiveRatio, ekFilterReason, ekRecognitionComplete,
  ekRecognitionSignature, ekHasAIObjects, ekHasAIDetections, ekDetectionCount, ekMovingObjectCount,
  ekMovingObservationCount, ekObservationCount, ekUniqueTrackCount, ekStationaryTrackCount, ekMovingTrackCount,
  ekObjects, ekAIFrames, ekAITracks, ekEventCount
};
constexpr std::string_view kEventKeys[] = {
    "startTimeMs", "endTimeMs", "startFrameIndex", "endFrameIndex", "motionScore", "areaPercent", "status",
    "peakIntensityPercent", "averageActiveIntensityPercent", "activeFrameCount", "activeRatio", "filterReason",
    "recognitionComplete", "recognitionSettingsSignature", "hasAIObjects", "hasAIDetections", "aiDetectionCount",
    "aiMovingObjectCount", "aiMovingObservationCount", "aiObservationCount", "aiUniqueTrackCount",
    "aiStationaryTrackCount", "aiMovingTrackCount", "objects", "aiFrames", "aiTracks"};
static_assert(std::size(kEventKeys) == ekEventCount);

enum TObjectKey : int8_t {
  okClassId, okClassName, okConfidence, okRect, okFrameTimeMs, okTrackId, okTrackFrames, okTravel, okMoving
};
constexpr std::string_view kObjectKeys[] = {"classId",     "className", "confidence",        "rect",       "frameTimeMs",
                                            "trackId",     "trackFrames", "trackTravelPixels", "movingTrack"};

enum TRectKey : int8_t { qkLeft, qkTop, qkRight, qkBottom };
constexpr std::string_view kRectKeys[] = {"left", "top", "right", "bottom"};

enum TFrameKey : int8_t { fkFrameTimeMs, fkSourceWidth, fkSourceHeight, fkDetections };
constexpr std::string_view kFrameKeys[] = {"frameTimeMs", "sourceWidth", "sourceHeight", "detections"};

enum TTrackKey : int8_t {
  tkTrackId, tkClassId, tkClassName, tkFirstFrameTimeMs, tkLastFrameTimeMs, tkObservationCount, tkFirstRect,
  tkLastRect, tkPathTravel, tkNetDisplacement, tkPathTravelRatio, tkNetDisplacementRatio, tkHeightChange,
  tkAreaChange, tkDepthMoving, tkMoving, tkState, tkConfidence
};
constexpr std::string_view kTrackKeys[] = {
    "trackId", "classId", "className", "firstFrameTimeMs", "lastFrameTimeMs", "observationCount", "firstRect",
    "lastRect", "pathTravelPixels", "netDisplacementPixels", "pathTravelFrameRatio", "netDisplacementObjectRatio",
    "heightChangePercent", "areaChangePercent", "depthMoving", "moving", "state", "representativeConfidence"};

enum TSampleKey : int8_t { skTimeMs, skFrameIndex, skHasMotion, skMotionScore, skAreaPercent };
constexpr std::string_view kSampleKeys[] = {"timeMs", "frameIndex", "hasMotion", "motionScore", "areaPercent"};

// Longer than every member name above: a longer key names none, and is
// passed over unheld.
constexpr size_t kLongestKey = 64;
template <size_t N>
constexpr bool ShorterThanLongestKey(const std::string_view (&AKeys)[N]) {
  return std::all_of(std::begin(AKeys), std::end(AKeys), [](std::string_view k) { return k.size() < kLongestKey; });
}
static_assert(ShorterThanLongestKey(kRootKeys) && ShorterThanLongestKey(kEventKeys) &&
              ShorterThanLongestKey(kObjectKeys) && ShorterThanLongestKey(kRectKeys) &&
              ShorterThanLongestKey(kFrameKeys) && ShorterThanLongestKey(kTrackKeys) &&
              ShorterThanLongestKey(kSampleKeys));

// Keys are short: compared inline, a word at a time, rather than through a
// library call. Every load lies within the n bytes of both texts: the last
// word of a key overlaps the one before it.
inline uint64_t Word8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t Word4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline bool SameKey(std::string_view A, std::string_view B) {
  const size_t n = A.size();
  if (n != B.size()) return false;
  const char* a = A.data();
  const char* b = B.data();
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8)
      if (Word8(a + i) != Word8(b + i)) return false;
    return Word8(a + n - 8) == Word8(b + n - 8);
  }
  if (n >= 4) return Word4(a) == Word4(b) && Word4(a + n - 4) == Word4(b + n - 4);
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

template <size_t N>
int FindKey(const std::string_view (&AKeys)[N], std::string_view AKey, int AHint) {
  if (AHint >= 0 && static_cast<size_t>(AHint) < N && SameKey(AKeys[AHint], AKey)) return AHint;
  for (size_t i = 0; i < N; ++i)
    if (SameKey(AKeys[i], AKey)) return static_cast<int>(i);
  return -1;
}

[[gnu::always_inline]] inline void ReadInt(std::string_view t, int32_t& AField) {
  const auto n = ParseIntegerText(t);
  if (n && *n >= INT32_MIN && *n <= INT32_MAX) AField = static_cast<int32_t>(*n);
}
[[gnu::always_inline]] inline void ReadInt(std::string_view t, int64_t& AField) {
  if (const auto n = ParseIntegerText(t)) AField = *n;
}
[[gnu::always_inline]] inline void ReadInt(std::string_view t, std::optional<int32_t>& AField) {
  const auto n = ParseIntegerText(t);
  if (n && *n >= INT32_MIN && *n <= INT32_MAX) AField = static_cast<int32_t>(*n);
}
[[gnu::always_inline]] inline void ReadInt(std::string_view t, std::optional<int64_t>& AField) {
  if (const auto n = ParseIntegerText(t)) AField = *n;
}
[[gnu::always_inline]] inline void ReadDouble(std::string_view t, double& AField) {
  if (const auto n = ParseNumberText(t)) AField = *n;
}
// The nearest float, kept finite so that an out-of-range value in a damaged
// file cannot become infinity.
[[gnu::always_inline]] inline void ReadFloat(std::string_view t, float& AField) {
  if (const auto n = ParseNumberText(t))
    AField = static_cast<float>(std::clamp(*n, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

// One open object or array.
struct TLevel {
  TCtx Ctx;
  int8_t Key = -1;      // the member whose value comes next; -1: not read
  int8_t LastKey = -1;  // the member read last, for the next lookup
  uint64_t Seen = 0;    // members met so far: the first of duplicates counts
};

// Files without "streamStartMs" kept the last frame's time as their
// duration, on a clock that a recorder may start an hour in. Such a start
// shows in the samples, which then begin past half of that "duration": the
// recording began where decoding began (the decoded frames' span back from
// the end), else at its first sample, and its length is what lies after.
// Samples that begin past the duration mean a stated length (a parallel
// scan kept the reader's): the recording ended with its last sample.
// Otherwise it started at 0.
void ReadLegacyClock(TQZMotionAnalysisResult& AResult) {
  if (AResult.Samples().empty() || AResult.DurationMs <= 0) return;
  const int64_t end = AResult.DurationMs;
  const int64_t first = AResult.Samples().front().TimeMs;
  const bool knownRate = AResult.FrameRate > 0 && std::isfinite(AResult.FrameRate);
  if (first >= end) {
    const int64_t frameMs = knownRate ? crn::RoundHalfEvenClamped(1000.0 / AResult.FrameRate, 0, 1000) : 0;
    const int64_t last = AResult.Samples().back().TimeMs;
    AResult.StreamStartMs = std::clamp<int64_t>(last - end + frameMs, 0, first);
    return;
  }
  if (first <= end / 2) return;
  AResult.StreamStartMs = first;
  if (AResult.DecodedFrameCount > 0 && knownRate) {
    const double span = static_cast<double>(AResult.DecodedFrameCount) * 1000.0 / AResult.FrameRate;
    const int64_t start = crn::RoundHalfEvenClamped(static_cast<double>(end) - span, 0, first);
    if (start > end / 2) AResult.StreamStartMs = start;
  }
  AResult.DurationMs -= AResult.StreamStartMs;
}

// Builds the model from the JSON reader's events; numbers arrive as their text.
class TResultBuilder {
 public:
  TResultBuilder(uint64_t ATextBytes, uint64_t ABudgetBytes, size_t ATextLimit, const std::atomic<bool>* AStop)
      : FTextBytes(ATextBytes), FBudget(ABudgetBytes), FTextLimit(ATextLimit), FStop(AStop) {
    FLevels.reserve(16);
    TCRNDetectionArena* arena = TCRNDetectionArena::Create();
    FDetectionMemory = TCRNArenaAllocator<TQZDetectedObject>(arena);
    arena->Release();  // the lists and this builder hold it from here on
  }
  ~TResultBuilder() { FDetectionMemory.Arena()->Seal(); }

  // An outline: the frames' detections and the tracks are read but not
  // kept; each event's moving intervals are worked out as its frames pass,
  // with AMovingGapMs as BuildMovingIntervals takes it.
  void ReadOutline(int64_t AMovingGapMs) {
    FOutline = true;
    FMovingGapMs = std::max<int64_t>(0, AMovingGapMs);
  }
  std::vector<std::vector<TQZMotionTimeInterval>> TakeMovingIntervals() { return std::move(FMovingIntervals); }

  // A head: the root's values up to its first member that is a list or an
  // object, where the read ends.
  void ReadHead() { FHead = true; }
  bool HeadEnded() const { return FHeadEnded; }
  // Of a head: the root's members met (bits by TRootKey); all when the
  // root was read to its end.
  uint64_t RootSeen() const { return FRootSeen; }

  bool Stopped() const { return FStopped; }
  // Why the document was refused, when a bound refused it; empty otherwise.
  const std::string& Fault() const { return FFault; }
  std::unique_ptr<TQZMotionAnalysisResult> Take() {
    // Whoever edits the result later takes the heap's memory.
    FDetectionMemory.Arena()->Seal();
    return std::move(FResult);
  }

  // ---- the event handler ----
  bool Null() { return Scalar("null"); }
  bool Bool(bool b) { return Scalar(b ? "true" : "false"); }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Scalar({s, n});
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    // Longer than a number's text: only a member's text may be, up to
    // FTextLimit (the scan may hand on whole what it had read anyway).
    if (n > crn::json::kMaxJsonNumberText && !TakesText(n)) return LongString(false);
    const std::string_view text(s, n);
    if (!FLevels.empty() && FLevels.back().Key >= 0 && !IsAscii(text)) {
      // One stray byte (a name written in another encoding) reads as U+FFFD
      // rather than costing the whole document.
      if (auto repaired = crn::json::RepairUtf8(text)) return Scalar(*repaired);
    }
    return Scalar(text);
  }
  // What the scan reads on to hand over: a key no longer than any member
  // name; a value only where a member of a record is read, a member's text
  // up to FTextLimit, and other values (numbers, Booleans and words read
  // through their text) only as long as a number's text may be.
  size_t StringLimit(bool AKey) const {
    if (AKey) return kLongestKey;
    if (FLevels.empty()) return 0;
    const TLevel& l = FLevels.back();
    if (l.Key < 0) return 0;
    return IsTextMember(l.Ctx, l.Key) ? FTextLimit : crn::json::kMaxJsonNumberText;
  }
  bool TakesText(size_t ALength) const {
    if (FLevels.empty() || FLevels.back().Key < 0) return false;
    return IsTextMember(FLevels.back().Ctx, FLevels.back().Key) && ALength <= FTextLimit;
  }
  // Rare: kept out of the scan's loop.
  [[gnu::noinline]] bool LongString(bool AKey) {
    if (FLevels.empty()) return false;  // the document is no object
    TLevel& l = FLevels.back();
    if (AKey || l.Key < 0) {
      l.Key = -1;  // a member of no record's, or an element that is skipped
      return true;
    }
    if (IsTextMember(l.Ctx, l.Key)) {
      FFault = crn::Format("Invalid motion analysis JSON: the text of \"%s\" is longer than %s.",
                           KeyName(l.Ctx, l.Key), crn::ByteSizeText(FTextLimit));
      return false;
    }
    // Too long to be any value of the member: as invalid as any other text.
    const int k = l.Key;
    l.Key = -1;
    return Apply(l.Ctx, k, {});
  }
  [[gnu::noinline]] void LongNumber() {
    FFault = crn::Format("Invalid motion analysis JSON: a number is written with more than %u characters.",
                         crn::json::kMaxJsonNumberText);
  }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    TLevel& l = FLevels.back();
    const std::string_view key(s, n);
    int k = -1;
    switch (l.Ctx) {
      case TCtx::Root: k = FindKey(kRootKeys, key, l.LastKey + 1); break;
      case TCtx::Event: k = FindKey(kEventKeys, key, l.LastKey + 1); break;
      case TCtx::Sample: k = FindKey(kSampleKeys, key, l.LastKey + 1); break;
      case TCtx::Object: k = FindKey(kObjectKeys, key, l.LastKey + 1); break;
      case TCtx::Rect: k = FindKey(kRectKeys, key, l.LastKey + 1); break;
      case TCtx::Frame: k = FindKey(kFrameKeys, key, l.LastKey + 1); break;
      case TCtx::Track: k = FindKey(kTrackKeys, key, l.LastKey + 1); break;
      default: break;
    }
    l.Key = -1;
    if (k < 0) return true;
    l.LastKey = static_cast<int8_t>(k);
    const uint64_t bit = uint64_t{1} << k;
    if (l.Seen & bit) return true;
    l.Seen |= bit;
    l.Key = static_cast<int8_t>(k);
    return true;
  }
  bool StartObject() { return Open(true); }
  bool StartArray() { return Open(false); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  // The members whose text is kept as it is.
  static bool IsTextMember(TCtx ACtx, int k) {
    switch (ACtx) {
      case TCtx::Root:
        return k == rkFileName || k == rkMask || k == rkOldMask || k == rkErrorMessage || k == rkMotionSignature ||
               k == rkSourceFileId || k == rkRecognitionSignature;
      case TCtx::Event: return k == ekFilterReason || k == ekRecognitionSignature;
      case TCtx::Object: return k == okClassName;
      case TCtx::Track: return k == tkClassName || k == tkState;
      default: return false;
    }
  }

  static std::string_view KeyName(TCtx ACtx, int k) {
    switch (ACtx) {
      case TCtx::Root: return kRootKeys[k];
      case TCtx::Event: return kEventKeys[k];
      case TCtx::Sample: return kSampleKeys[k];
      case TCtx::Object: return kObjectKeys[k];
      case TCtx::Rect: return kRectKeys[k];
      case TCtx::Frame: return kFrameKeys[k];
      case TCtx::Track: return kTrackKeys[k];
      default: return {};
    }
  }

  static bool IsAscii(std::string_view t) {
    for (const char c : t)
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
  }

  bool Charge(uint64_t ABytes) {
    if (ABytes > FBudget) return false;
    FBudget -= ABytes;
    return true;
  }

  // A scalar value: of the member noted by Key, or an array element (skipped).
  bool Scalar(std::string_view t) {
    if (FLevels.empty()) return false;  // the document is no object
    TLevel& l = FLevels.back();
    if (l.Key < 0) return true;
    const int k = l.Key;
    l.Key = -1;
    return Apply(l.Ctx, k, t);
  }

  // A member value that is an object or an array: what it opens.
  bool Open(bool AObject) {
    if (FLevels.size() >= crn::json::kMaxDepth) return false;
    if (FLevels.empty()) {
      if (!AObject) return false;
      FResult = std::make_unique<TQZMotionAnalysisResult>();
      FLevels.push_back({TCtx::Root});
      return true;
    }
    TLevel& l = FLevels.back();
    if (FHead && l.Ctx == TCtx::Root) {
      FRootSeen = l.Seen;
      FHeadEnded = true;
      return false;
    }
    TCtx next = TCtx::Skip;
    switch (l.Ctx) {
      case TCtx::Events:
        if (AObject) {
          if (!Charge(sizeof(TQZMotionEvent) + sizeof(void*))) return false;
          FEvent = TEventBuild{};
          FEvent.Event = std::make_unique<TQZMotionEvent>();
          next = TCtx::Event;
        }
        break;
      case TCtx::Samples:
        if (AObject) {
          if (!Charge(sizeof(TQZMotionSample))) return false;
          FSample = {};
          next = TCtx::Sample;
        }
        break;
      case TCtx::Objects:
        if (AObject) {
          if (!Charge(sizeof(TQZDetectedObject))) return false;
          FObject = {};
          FObject.ClassId = -1;
          FObject.TrackId = -1;
          next = TCtx::Object;
        }
        break;
      case TCtx::Frames:
        if (AObject) {
          if (!Charge(sizeof(TQZAIFrameDetections) + sizeof(void*))) return false;
          FFrame = std::make_unique<TQZAIFrameDetections>();
          next = TCtx::Frame;
        }
        break;
      case TCtx::Tracks:
        if (AObject) {
          if (!Charge(sizeof(TQZAITrackInfo) + sizeof(void*))) return false;
          FTrack = std::make_unique<TQZAITrackInfo>();
          FTrack->TrackId = -1;
          FTrack->ClassId = -1;
          FTrack->State = "finished";
          next = TCtx::Track;
        }
        break;
      case TCtx::Skip: break;
      default:
        if (l.Key >= 0) {
          const int k = l.Key;
          l.Key = -1;
          next = MemberContainer(l.Ctx, k, AObject);
          if (next == TCtx::Skip && !IsContainerKey(l.Ctx, k) && !Apply(l.Ctx, k, {})) return false;
        }
        break;
    }
    FLevels.push_back({next});
    return true;
  }

  // An object's member that holds a list or a rectangle, when its value has
  // the kind it must have.
  TCtx MemberContainer(TCtx ACtx, int k, bool AObject) {
    switch (ACtx) {
      case TCtx::Root:
        if (k == rkEvents && !AObject) return TCtx::Events;
        if (k == rkSamples && !AObject) {
          ReserveSamples();
          return TCtx::Samples;
        }
        break;
      case TCtx::Event:
        if (k == ekObjects && !AObject) {
          FObjectsOfFrame = false;
          return TCtx::Objects;
        }
        if (k == ekAIFrames && !AObject) return TCtx::Frames;
        if (k == ekAITracks && !AObject) return TCtx::Tracks;
        break;
      case TCtx::Frame:
        if (k == fkDetections && !AObject) {
          FObjectsOfFrame = true;
          return TCtx::Objects;
        }
        break;
      case TCtx::Object:
        if (k == okRect && AObject) {
          FRect = {};
          FRectTarget = &FObject.Rect;
          return TCtx::Rect;
        }
        break;
      case TCtx::Track:
        if ((k == tkFirstRect || k == tkLastRect) && AObject) {
          FRect = {};
          FRectTarget = k == tkFirstRect ? &FTrack->FirstRect : &FTrack->LastRect;
          return TCtx::Rect;
        }
        break;
      default: break;
    }
    return TCtx::Skip;
  }

  // Members that are read only as a list or a rectangle: any other kind of
  // value leaves them at their default (no list, all four 0).
  static bool IsContainerKey(TCtx ACtx, int k) {
    switch (ACtx) {
      case TCtx::Root: return k == rkEvents || k == rkSamples;
      case TCtx::Event: return k == ekObjects || k == ekAIFrames || k == ekAITracks;
      case TCtx::Frame: return k == fkDetections;
      case TCtx::Object: return k == okRect;
      case TCtx::Track: return k == tkFirstRect || k == tkLastRect;
      default: return false;
    }
  }

  bool Close() {
    const TCtx ctx = FLevels.back().Ctx;
    FLevels.pop_back();
    switch (ctx) {
      case TCtx::Root: FinishRoot(); break;
      case TCtx::Event:
        FinishEvent();
        if (FStop && FStop->load(std::memory_order_relaxed)) return Stop();
        break;
      case TCtx::Sample: {
        TQZMotionSampleList& samples = FResult->Samples();
        samples.push_back(FSample);
        if (samples.size() >= FSamplesFaultedIn || samples.data() != FSamplesFaultedInBlock) FaultInSamples();
        if ((samples.size() & 4095) == 0 && FStop && FStop->load(std::memory_order_relaxed)) return Stop();
        break;
      }
      case TCtx::Object:
        if (FObjectsOfFrame && FOutline)
          CountOutlineDetection();
        else if (FObjectsOfFrame)
          FDetections.push_back(std::move(FObject));
        else
          FEvent.Objects.push_back(std::move(FObject));
        break;
      case TCtx::Rect: *FRectTarget = FRect; break;
      case TCtx::Frame:
        if (FOutline) {
          CloseOutlineFrame();
          break;
        }
        // Gathered in a list that is used again, so that each frame's takes
        // a piece of the arena of its exact size rather than every size on
        // the way.
        FFrame->Detections() = TQZDetectedObjectList(std::make_move_iterator(FDetections.begin()),
                                                     std::make_move_iterator(FDetections.end()), FDetectionMemory);
        FDetections.clear();
        FEvent.Event->AIFrames().push_back(std::move(FFrame));
        break;
      case TCtx::Track:
        if (FOutline)
          FTrack.reset();
        else
          FEvent.Event->AITracks().push_back(std::move(FTrack));
        break;
      default: break;
    }
    return true;
  }

  bool Stop() {
    FStopped = true;
    return false;
  }

  void CountOutlineDetection() {
    if (!FObject.IsMovingTrack) return;
    FFrameMoving = true;
    ++FEvent.MovingDetections;
  }

  // BuildMovingIntervals, a frame at a time.
  void CloseOutlineFrame() {
    const int64_t t = FFrame->FrameTimeMs;
    FFrame.reset();
    if (!FFrameMoving) return;
    FFrameMoving = false;
    TEventBuild& b = FEvent;
    if (b.MovingStart >= 0 && t - b.MovingEnd > FMovingGapMs) {
      b.MovingIntervals.push_back({b.MovingStart, b.MovingEnd});
      b.MovingStart = -1;
    }
    if (b.MovingStart < 0) b.MovingStart = t;
    b.MovingEnd = std::max(b.MovingEnd, t);
  }

  // A scan keeps a sample of (almost) every frame it analysed, and the
  // writer puts that count before the samples: reserving it spares the
  // growing list its copies, and a new page for every page copied. A count
  // that the text cannot hold (a damaged file) is cut to what it could.
  void ReserveSamples() {
    constexpr size_t kLeastSampleText =
        std::string_view(R"({"timeMs":0,"frameIndex":0,"hasMotion":true,"motionScore":0,"areaPercent":0})").size();
    const int64_t count = FResult->AnalyzedFrameCount;
    if (count > 0 && FResult->Samples().empty())
      FResult->Samples().reserve(
          static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(count), FTextBytes / kLeastSampleText)));
  }

  // The samples are most of the model's memory: the pages ahead of the list
  // are faulted in a few megabytes at a time, as they are about to be
  // written, rather than one fault a page (and never much more than is
  // used, whatever was reserved).
  void FaultInSamples() {
    constexpr size_t kAhead = (size_t{4} << 20) / sizeof(TQZMotionSample);
    // A block the allocator maps on its own (glibc: from 32 MB), so that
    // the advice ends with the list.
    constexpr size_t kLargeBlock = size_t{32} << 20;
    TQZMotionSampleList& samples = FResult->Samples();
    if (samples.data() != FSamplesFaultedInBlock && samples.capacity() * sizeof(TQZMotionSample) >= kLargeBlock)
      crn::AdviseLargePages(samples.data(), samples.capacity() * sizeof(TQZMotionSample));
    FSamplesFaultedInBlock = samples.data();
    FSamplesFaultedIn = std::min(samples.capacity(), samples.size() + kAhead);
    crn::PrefaultForWriting(samples.data() + samples.size(),
                            (FSamplesFaultedIn - samples.size()) * sizeof(TQZMotionSample));
  }

  bool Apply(TCtx ACtx, int k, std::string_view t) {
    switch (ACtx) {
      case TCtx::Sample: ApplySample(k, t); break;
      case TCtx::Object: ApplyObject(k, t); break;
      case TCtx::Rect: ApplyRect(k, t); break;
      case TCtx::Frame: ApplyFrame(k, t); break;
      case TCtx::Track: ApplyTrack(k, t); break;
      case TCtx::Event: ApplyEvent(k, t); break;
      case TCtx::Root: ApplyRoot(k, t); break;
      default: break;
    }
    return true;
  }

  void ApplySample(int k, std::string_view t) {
    switch (k) {
      case skTimeMs: ReadInt(t, FSample.TimeMs); break;
      case skFrameIndex: ReadInt(t, FSample.FrameIndex); break;
      case skHasMotion: FSample.HasMotion = IsTrueText(t); break;
      case skMotionScore: ReadDouble(t, FSample.MotionScore); break;
      case skAreaPercent: ReadDouble(t, FSample.AreaPercent); break;
      default: break;
    }
  }

  void ApplyObject(int k, std::string_view t) {
    // An outline looks only at whether a frame's detection moves.
    if (FOutline && FObjectsOfFrame && k != okMoving) return;
    TQZDetectedObject& o = FObject;
    switch (k) {
      case okClassId: ReadInt(t, o.ClassId); break;
      case okClassName: o.ClassName.assign(t); break;
      case okConfidence: ReadFloat(t, o.Confidence); break;
      case okFrameTimeMs: ReadInt(t, o.FrameTimeMs); break;
      case okTrackId: ReadInt(t, o.TrackId); break;
      case okTrackFrames: ReadInt(t, o.TrackFrames); break;
      case okTravel: ReadFloat(t, o.TrackTravelPixels); break;
      case okMoving: o.IsMovingTrack = IsTrueText(t); break;
      default: break;
    }
  }

  void ApplyRect(int k, std::string_view t) {
    switch (k) {
      case qkLeft: ReadFloat(t, FRect.Left); break;
      case qkTop: ReadFloat(t, FRect.Top); break;
      case qkRight: ReadFloat(t, FRect.Right); break;
      case qkBottom: ReadFloat(t, FRect.Bottom); break;
      default: break;
    }
  }

  void ApplyFrame(int k, std::string_view t) {
    switch (k) {
      case fkFrameTimeMs: ReadInt(t, FFrame->FrameTimeMs); break;
      case fkSourceWidth: ReadInt(t, FFrame->SourceWidth); break;
      case fkSourceHeight: ReadInt(t, FFrame->SourceHeight); break;
      default: break;
    }
  }

  void ApplyTrack(int k, std::string_view t) {
    TQZAITrackInfo& r = *FTrack;
    switch (k) {
      case tkTrackId: ReadInt(t, r.TrackId); break;
      case tkClassId: ReadInt(t, r.ClassId); break;
      case tkClassName: r.ClassName.assign(t); break;
      case tkFirstFrameTimeMs: ReadInt(t, r.FirstFrameTimeMs); break;
      case tkLastFrameTimeMs: ReadInt(t, r.LastFrameTimeMs); break;
      case tkObservationCount: ReadInt(t, r.ObservationCount); break;
      case tkPathTravel: ReadFloat(t, r.PathTravelPixels); break;
      case tkNetDisplacement: ReadFloat(t, r.NetDisplacementPixels); break;
      case tkPathTravelRatio: ReadFloat(t, r.PathTravelFrameRatio); break;
      case tkNetDisplacementRatio: ReadFloat(t, r.NetDisplacementObjectRatio); break;
      case tkHeightChange: ReadFloat(t, r.HeightChangePercent); break;
      case tkAreaChange: ReadFloat(t, r.AreaChangePercent); break;
      case tkDepthMoving: r.DepthMoving = IsTrueText(t); break;
      case tkMoving: r.IsMoving = IsTrueText(t); break;
      case tkState: r.State.assign(t); break;
      case tkConfidence: ReadFloat(t, r.RepresentativeConfidence); break;
      default: break;
    }
  }

  // An event's members whose defaults depend on others wait for its end.
  struct TEventBuild {
    std::unique_ptr<TQZMotionEvent> Event;
    std::optional<int64_t> EndTimeMs, EndFrameIndex;
    std::optional<bool> HasAIDetections, RecognitionComplete;
    std::optional<int32_t> ObservationCount, StationaryTrackCount, MovingTrackCount;
    bool HasMovingObservations = false;
    TQZDetectedObjectList Objects;
    // Of an outline: the moving detections met and the intervals so far.
    int32_t MovingDetections = 0;
    int64_t MovingStart = -1, MovingEnd = -1;
    std::vector<TQZMotionTimeInterval> MovingIntervals;
  };

  void ApplyEvent(int k, std::string_view t) {
    TEventBuild& b = FEvent;
    TQZMotionEvent& e = *b.Event;
    switch (k) {
      case ekStartTimeMs: ReadInt(t, e.StartTimeMs); break;
      case ekEndTimeMs: ReadInt(t, b.EndTimeMs); break;
      case ekStartFrameIndex: ReadInt(t, e.StartFrameIndex); break;
      case ekEndFrameIndex: ReadInt(t, b.EndFrameIndex); break;
      case ekMotionScore: ReadDouble(t, e.MotionScore); break;
      case ekAreaPercent: ReadDouble(t, e.AreaPercent); break;
      case ekStatus: e.Status = MotionStatusFromString(t); break;
      case ekPeak: ReadDouble(t, e.PeakIntensityPercent); break;
      case ekAverage: ReadDouble(t, e.AverageActiveIntensityPercent); break;
      case ekActiveFrameCount: ReadInt(t, e.ActiveFrameCount); break;
      case ekActiveRatio: ReadDouble(t, e.ActiveRatio); break;
      case ekFilterReason: e.FilterReason.assign(t); break;
      case ekRecognitionComplete: b.RecognitionComplete = IsTrueText(t); break;
      case ekRecognitionSignature: e.RecognitionSettingsSignature.assign(t); break;
      case ekHasAIObjects: e.HasAIObjects = IsTrueText(t); break;
      case ekHasAIDetections: b.HasAIDetections = IsTrueText(t); break;
      case ekDetectionCount: ReadInt(t, e.AIDetectionCount); break;
      case ekMovingObjectCount: ReadInt(t, e.AIMovingObjectCount); break;
      case ekMovingObservationCount:
        b.HasMovingObservations = true;
        ReadInt(t, e.AIMovingObservationCount);
        break;
      case ekObservationCount: ReadInt(t, b.ObservationCount); break;
      case ekUniqueTrackCount: ReadInt(t, e.AIUniqueTrackCount); break;
      case ekStationaryTrackCount: ReadInt(t, b.StationaryTrackCount); break;
      case ekMovingTrackCount: ReadInt(t, b.MovingTrackCount); break;
      default: break;
    }
  }

  void FinishEvent() {
    TEventBuild& b = FEvent;
    TQZMotionEvent& e = *b.Event;
    e.EndTimeMs = b.EndTimeMs.value_or(e.StartTimeMs);
    e.EndFrameIndex = b.EndFrameIndex.value_or(e.StartFrameIndex);
    e.HasAIDetections = b.HasAIDetections.value_or(e.HasAIObjects);
    e.AIObservationCount = b.ObservationCount.value_or(e.AIDetectionCount);
    e.AIMovingTrackCount = b.MovingTrackCount.value_or(e.AIMovingObjectCount);
    // Older files counted moving observations as moving objects.
    if (!b.HasMovingObservations && e.AIMovingTrackCount > 0 && e.AIMovingTrackCount < e.AIMovingObjectCount) {
      e.AIMovingObservationCount = e.AIMovingObjectCount;
      e.AIMovingObjectCount = e.AIMovingTrackCount;
    }
    e.AIStationaryTrackCount = b.StationaryTrackCount.value_or(std::max(0, e.AIUniqueTrackCount - e.AIMovingTrackCount));
    e.RecognitionComplete = b.RecognitionComplete.value_or(e.Status == mesKept || e.Status == mesAIRejected);
    for (const TQZDetectedObject& o : b.Objects) e.AddObject(o);
    if (FOutline) {
      if (e.AIMovingObservationCount == 0) e.AIMovingObservationCount = b.MovingDetections;
      if (b.MovingStart >= 0) b.MovingIntervals.push_back({b.MovingStart, b.MovingEnd});
      FMovingIntervals.push_back(std::move(b.MovingIntervals));
    } else if (e.AIMovingObservationCount == 0) {
      int32_t moving = 0;
      for (const auto& f : e.AIFrames())
        for (const auto& d : f->Detections())
          if (d.IsMovingTrack) ++moving;
      e.AIMovingObservationCount = moving;
    }
    FResult->Events().push_back(std::move(b.Event));
    b.Objects.clear();
  }

  void ApplyRoot(int k, std::string_view t) {
    TQZMotionAnalysisResult& r = *FResult;
    switch (k) {
      case rkFileName: r.FileName.assign(t); break;
      case rkDurationMs: ReadInt(t, r.DurationMs); break;
      case rkStreamStartMs:
        FHasStreamStart = true;
        ReadInt(t, r.StreamStartMs);
        break;
      case rkFrameRate: ReadDouble(t, r.FrameRate); break;
      case rkWidth: ReadInt(t, r.Width); break;
      case rkHeight: ReadInt(t, r.Height); break;
      case rkDecodedFrameCount: ReadInt(t, r.DecodedFrameCount); break;
      case rkAnalyzedFrameCount: ReadInt(t, r.AnalyzedFrameCount); break;
      case rkProcessingFps: ReadDouble(t, r.ProcessingFps); break;
      case rkRealtimeSpeed: ReadDouble(t, r.RealtimeSpeed); break;
      case rkProcessingTimeMs: ReadInt(t, r.ProcessingTimeMs); break;
      case rkAIProcessingTimeMs: ReadInt(t, r.AIProcessingTimeMs); break;
      case rkMaskGridCols: ReadInt(t, FGridCols); break;
      case rkMaskGridRows: ReadInt(t, FGridRows); break;
      case rkMask: FMask = std::string(t); break;
      case rkOldGridCols: ReadInt(t, FOldGridCols); break;
      case rkOldGridRows: ReadInt(t, FOldGridRows); break;
      case rkOldMask: FOldMask = std::string(t); break;
      case rkErrorMessage: r.ErrorMessage.assign(t); break;
      case rkMdEventsTotal: ReadInt(t, r.MdEventsTotal); break;
      case rkPreAiAccepted: ReadInt(t, r.PreAiAcceptedCount); break;
      case rkPreAiRejected: ReadInt(t, r.PreAiRejectedCount); break;
      case rkAiProcessed: ReadInt(t, r.AiProcessedCount); break;
      case rkThreshold: ReadInt(t, r.MotionIntensityThresholdPercent); break;
      case rkMotionComplete: r.MotionComplete = IsTrueText(t); break;
      case rkMotionSignature: r.MotionSettingsSignature.assign(t); break;
      case rkSourceFileId: r.SourceFileId.assign(t); break;
      case rkRecognitionSignature: r.RecognitionSettingsSignature.assign(t); break;
      case rkRecognitionComplete: r.RecognitionComplete = IsTrueText(t); break;
      default: break;
    }
  }

  void FinishRoot() {
    TQZMotionAnalysisResult& r = *FResult;
    // The older names count only as the defaults of the newer ones.
    r.MaskGridCols = FGridCols.value_or(FOldGridCols.value_or(0));
    r.MaskGridRows = FGridRows.value_or(FOldGridRows.value_or(0));
    if (FMask)
      r.MaskData = std::move(*FMask);
    else if (FOldMask)
      r.MaskData = std::move(*FOldMask);
    if (FHasStreamStart)
      r.StreamStartMs = std::clamp<int64_t>(r.StreamStartMs, 0, crn::av::kMaxMediaDurationMs);
    else
      ReadLegacyClock(r);
  }

  std::vector<TLevel> FLevels;
  std::unique_ptr<TQZMotionAnalysisResult> FResult;
  TEventBuild FEvent;
  TQZMotionSample FSample;
  TQZDetectedObject FObject;
  bool FObjectsOfFrame = false;
  std::unique_ptr<TQZAIFrameDetections> FFrame;
  TQZDetectedObjectList FDetections;  // of the frame being read
  bool FOutline = false;
  int64_t FMovingGapMs = 0;
  bool FFrameMoving = false;  // a detection of the outline's frame moves
  std::vector<std::vector<TQZMotionTimeInterval>> FMovingIntervals;
  // Where the frames' detections go: most of a recognised result.
  TCRNArenaAllocator<TQZDetectedObject> FDetectionMemory;
  const TQZMotionSample* FSamplesFaultedInBlock = nullptr;
  size_t FSamplesFaultedIn = 0;  // samples whose place is faulted in
  std::unique_ptr<TQZAITrackInfo> FTrack;
  TRectF FRect;
  TRectF* FRectTarget = nullptr;
  std::optional<int32_t> FGridCols, FGridRows, FOldGridCols, FOldGridRows;
  std::optional<std::string> FMask, FOldMask;
  bool FHasStreamStart = false;
  bool FHead = false;
  bool FHeadEnded = false;
  uint64_t FRootSeen = ~uint64_t{0};
  const uint64_t FTextBytes;
  uint64_t FBudget;
  const size_t FTextLimit;
  std::string FFault;
  const std::atomic<bool>* FStop;
  bool FStopped = false;
};

// What the model may hold for a text of ABytes: every record the program
// writes takes more bytes as text than in memory, so a document whose
// records outgrow their text is no result (a list of empty objects, say).
uint64_t BudgetFor(uint64_t ABytes) { return ABytes + (uint64_t{64} << 20); }

[[noreturn]] void Invalid() { throw EConvertError("Invalid motion analysis JSON."); }

// Text already in memory, copied so that it can be decoded in place.
class TMemoryInput {
 public:
  explicit TMemoryInput(std::string_view AText) : FText(AText.size() + crn::json::kJsonScanPadding, '\0') {
    std::memcpy(FText.data(), AText.data(), AText.size());
    FEnd = FText.data() + AText.size();
  }
  char* Begin() { return FText.data(); }
  char* End() const { return FEnd; }
  char* More(char*) { return nullptr; }

 private:
  std::string FText;
  char* FEnd;
};

template <typename TInput>
std::unique_ptr<TQZMotionAnalysisResult> ReadFrom(TInput& AInput, uint64_t ABytes, const std::atomic<bool>* AStop,
                                                  TResultBuilder* AOutline = nullptr) {
  std::optional<TResultBuilder> own;
  TResultBuilder& builder =
      AOutline ? *AOutline : own.emplace(ABytes, BudgetFor(ABytes), kMaxResultTextBytes, AStop);
  if (!crn::json::ScanJsonEvents(AInput, builder) && !builder.HeadEnded()) {
    if (builder.Stopped()) return nullptr;
    if (!builder.Fault().empty()) throw EConvertError(builder.Fault());
    Invalid();
  }
  auto result = builder.Take();
  if (!result) Invalid();
  if (AStop && AStop->load()) return nullptr;
  return result;
}

// Feeds a parsed tree to the builder as the reader would.
bool Walk(const crn::json::Value& v, TResultBuilder& b) {
  using crn::json::Kind;
  switch (v.kind) {
    case Kind::Null: return b.Null();
    case Kind::False: return b.Bool(false);
    case Kind::True: return b.Bool(true);
    case Kind::Number: return b.RawNumber(v.text.data(), static_cast<rapidjson::SizeType>(v.text.size()), true);
    case Kind::String: return b.String(v.text.data(), static_cast<rapidjson::SizeType>(v.text.size()), true);
    case Kind::Object:
      if (!b.StartObject()) return false;
      for (const auto& [key, member] : v.members)
        if (!b.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()), true) || !Walk(member, b)) return false;
      return b.EndObject(0);
    case Kind::Array:
      if (!b.StartArray()) return false;
      for (const auto& element : v.elements)
        if (!Walk(element, b)) return false;
      return b.EndArray(0);
  }
  return false;
}

}  // namespace

std::unique_ptr<TQZMotionAnalysisResult> ReadMotionResultBytes(std::string_view ABytes, const std::atomic<bool>* AStop) {
  ABytes = crn::StripUtf8Bom(ABytes);
  TMemoryInput input(ABytes);
  return ReadFrom(input, ABytes.size(), AStop);
}

std::unique_ptr<TQZMotionAnalysisResult> ReadMotionResultFile(const std::filesystem::path& AFileName, uint64_t AMaxBytes,
                                                              const std::atomic<bool>* AStop, size_t ABlockBytes) {
  if (AStop && AStop->load()) return nullptr;
  crn::BoundedFileReader file(AFileName, AMaxBytes);
  crn::json::TJsonFileInput input(file, ABlockBytes);
  auto result = ReadFrom(input, file.Size(), AStop);
  // More than the file held when it was opened: one still being written.
  if (input.Grew()) Invalid();
  return result;
}

TQZResultOutline ReadMotionResultOutlineFile(const std::filesystem::path& AFileName, uint64_t AMaxBytes,
                                             int64_t AMovingGapMs, const std::atomic<bool>* AStop) {
  if (AStop && AStop->load()) return TQZResultOutline();
  crn::BoundedFileReader file(AFileName, AMaxBytes);
  crn::json::FileByteSource bytes(file);
  return ReadMotionResultOutlineSource(bytes, AMovingGapMs, AStop);
}

TQZResultOutline ReadMotionResultOutlineSource(crn::json::ByteSource& ASource, int64_t AMovingGapMs,
                                               const std::atomic<bool>* AStop) {
  TQZResultOutline outline;
  if (AStop && AStop->load()) return outline;
  crn::json::TJsonFileInput input(ASource);
  TResultBuilder builder(ASource.Size(), BudgetFor(ASource.Size()), kMaxResultTextBytes, AStop);
  builder.ReadOutline(AMovingGapMs);
  outline.Result = ReadFrom(input, ASource.Size(), AStop, &builder);
  if (input.Grew()) Invalid();
  if (outline.Result) outline.MovingIntervals = builder.TakeMovingIntervals();
  return outline;
}

std::unique_ptr<TQZMotionAnalysisResult> ReadMotionResultSource(crn::json::ByteSource& ASource,
                                                                const std::atomic<bool>* AStop) {
  if (AStop && AStop->load()) return nullptr;
  crn::json::TJsonFileInput input(ASource);
  auto result = ReadFrom(input, ASource.Size(), AStop);
  if (input.Grew()) Invalid();
  return result;
}

namespace {

template <typename TInput>
std::optional<TQZResultHead> ReadHeadFrom(TInput& AInput, uint64_t ABytes, const std::atomic<bool>* AStop) {
  TResultBuilder builder(ABytes, BudgetFor(ABytes), kMaxResultTextBytes, AStop);
  builder.ReadHead();
  const std::unique_ptr<TQZMotionAnalysisResult> read = ReadFrom(AInput, ABytes, AStop, &builder);
  if (!read) return std::nullopt;
  TQZResultHead head;
  const auto seen = [&](int AKey) { return (builder.RootSeen() & (uint64_t{1} << AKey)) != 0; };
  if (seen(rkMotionSignature)) head.MotionSettingsSignature = read->MotionSettingsSignature;
  if (seen(rkThreshold)) head.MotionIntensityThresholdPercent = read->MotionIntensityThresholdPercent;
  return head;
}

}  // namespace

std::optional<TQZResultHead> ReadMotionResultHeadFile(const std::filesystem::path& AFileName, uint64_t AMaxBytes,
                                                      const std::atomic<bool>* AStop) {
  if (AStop && AStop->load()) return std::nullopt;
  crn::BoundedFileReader file(AFileName, AMaxBytes);
  crn::json::TJsonFileInput input(file);
  return ReadHeadFrom(input, file.Size(), AStop);
}

std::optional<TQZResultHead> ReadMotionResultHeadSource(crn::json::ByteSource& ASource, const std::atomic<bool>* AStop) {
  if (AStop && AStop->load()) return std::nullopt;
  crn::json::TJsonFileInput input(ASource);
  return ReadHeadFrom(input, ASource.Size(), AStop);
}

std::unique_ptr<TQZMotionAnalysisResult> ReadMotionResultTree(const crn::json::Value& AJson) {
  if (!AJson.IsObject()) return std::make_unique<TQZMotionAnalysisResult>();
  // A tree parsed already holds no more than its text described.
  TResultBuilder builder(0, UINT64_MAX, SIZE_MAX, nullptr);
  Walk(AJson, builder);
  auto result = builder.Take();
  return result ? std::move(result) : std::make_unique<TQZMotionAnalysisResult>();
}
