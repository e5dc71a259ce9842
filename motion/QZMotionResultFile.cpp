#include "motion/QZMotionResultFile.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "media/MediaTime.h"
#include "platform/ConvertError.h"
#include "platform/Numbers.h"
#include "platform/TextFiles.h"

using crn::json::Value;
using crn::json::Writer;

namespace {

constexpr int kFormatVersion = 3;

// ---- writing ----

void WriteRect(Writer& w, std::string_view key, const TRectF& r) {
  w.Key(key);
  w.StartObject();
  w.Member("left", r.Left);
  w.Member("top", r.Top);
  w.Member("right", r.Right);
  w.Member("bottom", r.Bottom);
  w.EndObject();
}

void WriteObject(Writer& w, const TQZDetectedObject& o) {
  w.StartObject();
  w.Member("classId", o.ClassId);
  w.Member("className", o.ClassName);
  w.Member("confidence", o.Confidence);
  WriteRect(w, "rect", o.Rect);
  w.Member("frameTimeMs", o.FrameTimeMs);
  w.Member("trackId", o.TrackId);
  w.Member("trackFrames", o.TrackFrames);
  w.Member("trackTravelPixels", o.TrackTravelPixels);
  w.Member("movingTrack", o.IsMovingTrack);
  w.EndObject();
}

void WriteObjects(Writer& w, std::string_view key, const TQZDetectedObjectList& list) {
  w.Key(key);
  w.StartArray();
  for (const auto& o : list) WriteObject(w, o);
  w.EndArray();
}

void WriteFrame(Writer& w, const TQZAIFrameDetections& f) {
  w.StartObject();
  w.Member("frameTimeMs", f.FrameTimeMs);
  w.Member("sourceWidth", f.SourceWidth);
  w.Member("sourceHeight", f.SourceHeight);
  WriteObjects(w, "detections", f.Detections());
  w.EndObject();
}

void WriteTrack(Writer& w, const TQZAITrackInfo& t) {
  w.StartObject();
  w.Member("trackId", t.TrackId);
  w.Member("classId", t.ClassId);
  w.Member("className", t.ClassName);
  w.Member("firstFrameTimeMs", t.FirstFrameTimeMs);
  w.Member("lastFrameTimeMs", t.LastFrameTimeMs);
  w.Member("observationCount", t.ObservationCount);
  WriteRect(w, "firstRect", t.FirstRect);
  WriteRect(w, "lastRect", t.LastRect);
  w.Member("pathTravelPixels", t.PathTravelPixels);
  w.Member("netDisplacementPixels", t.NetDisplacementPixels);
  w.Member("pathTravelFrameRatio", t.PathTravelFrameRatio);
  w.Member("netDisplacementObjectRatio", t.NetDisplacementObjectRatio);
  w.Member("heightChangePercent", t.HeightChangePercent);
  w.Member("areaChangePercent", t.AreaChangePercent);
  w.Member("depthMoving", t.DepthMoving);
  w.Member("moving", t.IsMoving);
  w.Member("state", t.State);
  w.Member("representativeConfidence", t.RepresentativeConfidence);
  w.EndObject();
}

void WriteEvent(Writer& w, const TQZMotionEvent& e) {
  w.StartObject();
  w.Member("startTimeMs", e.StartTimeMs);
  w.Member("endTimeMs", e.EndTimeMs);
  w.Member("startFrameIndex", e.StartFrameIndex);
  w.Member("endFrameIndex", e.EndFrameIndex);
  w.Member("motionScore", e.MotionScore);
  w.Member("areaPercent", e.AreaPercent);
  w.Member("status", MotionStatusToString(e.Status));
  w.Member("peakIntensityPercent", e.PeakIntensityPercent);
  w.Member("averageActiveIntensityPercent", e.AverageActiveIntensityPercent);
  w.Member("activeFrameCount", e.ActiveFrameCount);
  w.Member("activeRatio", e.ActiveRatio);
  w.Member("filterReason", e.FilterReason);
  w.Member("recognitionComplete", e.RecognitionComplete);
  w.Member("recognitionSettingsSignature", e.RecognitionSettingsSignature);
  w.Member("hasAIObjects", e.HasAIObjects);
  w.Member("hasAIDetections", e.HasAIDetections);
  w.Member("aiDetectionCount", e.AIDetectionCount);
  w.Member("aiMovingObjectCount", e.AIMovingObjectCount);
  w.Member("aiMovingObservationCount", e.AIMovingObservationCount);
  w.Member("aiObservationCount", e.AIObservationCount);
  w.Member("aiUniqueTrackCount", e.AIUniqueTrackCount);
  w.Member("aiStationaryTrackCount", e.AIStationaryTrackCount);
  w.Member("aiMovingTrackCount", e.AIMovingTrackCount);
  WriteObjects(w, "objects", e.Objects());
  w.Key("aiFrames");
  w.StartArray();
  for (const auto& f : e.AIFrames())
    if (f) WriteFrame(w, *f);
  w.EndArray();
  w.Key("aiTracks");
  w.StartArray();
  for (const auto& t : e.AITracks())
    if (t) WriteTrack(w, *t);
  w.EndArray();
  w.EndObject();
}

// ---- reading ----

// A 32-bit float member: the nearest float of the number, kept finite so
// that an out-of-range value in a damaged file cannot become infinity.
float ReadFloat(const Value& v, std::string_view key, float def = 0) {
  const Value* m = v.Find(key);
  if (!m) return def;
  const auto n = crn::json::ParseNumberText(m->text);
  if (!n) return def;
  return static_cast<float>(std::clamp(*n, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

// Calls read(element) for each object element of an array member.
template <typename F>
void ForEachObject(const Value& v, std::string_view key, F read) {
  const Value* arr = v.Find(key);
  if (!arr || !arr->IsArray()) return;
  for (const Value& element : arr->elements)
    if (element.IsObject()) read(element);
}

TRectF ReadRect(const Value& v, std::string_view key) {
  const Value* r = v.Find(key);
  if (!r || !r->IsObject()) return {};
  return {ReadFloat(*r, "left"), ReadFloat(*r, "top"), ReadFloat(*r, "right"), ReadFloat(*r, "bottom")};
}

TQZDetectedObject ReadObject(const Value& v) {
  TQZDetectedObject o;
  o.ClassId = v.GetInt("classId", -1);
  o.ClassName = v.GetString("className");
  o.Confidence = ReadFloat(v, "confidence");
  o.Rect = ReadRect(v, "rect");
  o.FrameTimeMs = v.GetInt64("frameTimeMs");
  o.TrackId = v.GetInt("trackId", -1);
  o.TrackFrames = v.GetInt("trackFrames");
  o.TrackTravelPixels = ReadFloat(v, "trackTravelPixels");
  o.IsMovingTrack = v.GetBool("movingTrack");
  return o;
}

std::unique_ptr<TQZAITrackInfo> ReadTrack(const Value& v) {
  auto t = std::make_unique<TQZAITrackInfo>();
  t->TrackId = v.GetInt("trackId", -1);
  t->ClassId = v.GetInt("classId", -1);
  t->ClassName = v.GetString("className");
  t->FirstFrameTimeMs = v.GetInt64("firstFrameTimeMs");
  t->LastFrameTimeMs = v.GetInt64("lastFrameTimeMs");
  t->ObservationCount = v.GetInt("observationCount");
  t->FirstRect = ReadRect(v, "firstRect");
  t->LastRect = ReadRect(v, "lastRect");
  t->PathTravelPixels = ReadFloat(v, "pathTravelPixels");
  t->NetDisplacementPixels = ReadFloat(v, "netDisplacementPixels");
  t->PathTravelFrameRatio = ReadFloat(v, "pathTravelFrameRatio");
  t->NetDisplacementObjectRatio = ReadFloat(v, "netDisplacementObjectRatio");
  t->HeightChangePercent = ReadFloat(v, "heightChangePercent");
  t->AreaChangePercent = ReadFloat(v, "areaChangePercent");
  t->DepthMoving = v.GetBool("depthMoving");
  t->IsMoving = v.GetBool("moving");
  t->State = v.GetString("state", "finished");
  t->RepresentativeConfidence = ReadFloat(v, "representativeConfidence");
  return t;
}

std::unique_ptr<TQZAIFrameDetections> ReadFrame(const Value& v) {
  auto f = std::make_unique<TQZAIFrameDetections>();
  f->FrameTimeMs = v.GetInt64("frameTimeMs");
  f->SourceWidth = v.GetInt("sourceWidth");
  f->SourceHeight = v.GetInt("sourceHeight");
  ForEachObject(v, "detections", [&](const Value& d) { f->Detections().push_back(ReadObject(d)); });
  return f;
}

std::unique_ptr<TQZMotionEvent> ReadEvent(const Value& v) {
  auto e = std::make_unique<TQZMotionEvent>();
  e->StartTimeMs = v.GetInt64("startTimeMs");
  e->EndTimeMs = v.GetInt64("endTimeMs", e->StartTimeMs);
  e->StartFrameIndex = v.GetInt64("startFrameIndex");
  e->EndFrameIndex = v.GetInt64("endFrameIndex", e->StartFrameIndex);
  e->MotionScore = v.GetDouble("motionScore");
  e->AreaPercent = v.GetDouble("areaPercent");
  e->PeakIntensityPercent = v.GetDouble("peakIntensityPercent");
  e->AverageActiveIntensityPercent = v.GetDouble("averageActiveIntensityPercent");
  e->ActiveFrameCount = v.GetInt("activeFrameCount");
  e->ActiveRatio = v.GetDouble("activeRatio");
  e->FilterReason = v.GetString("filterReason");
  e->Status = MotionStatusFromString(v.GetString("status", "unknown"));
  e->HasAIObjects = v.GetBool("hasAIObjects");
  e->HasAIDetections = v.GetBool("hasAIDetections", e->HasAIObjects);
  e->AIDetectionCount = v.GetInt("aiDetectionCount");
  e->AIMovingObjectCount = v.GetInt("aiMovingObjectCount");
  const bool hasMovingObservations = v.Has("aiMovingObservationCount");
  e->AIMovingObservationCount = v.GetInt("aiMovingObservationCount");
  e->AIObservationCount = v.GetInt("aiObservationCount", e->AIDetectionCount);
  e->AIUniqueTrackCount = v.GetInt("aiUniqueTrackCount");
  e->AIMovingTrackCount = v.GetInt("aiMovingTrackCount", e->AIMovingObjectCount);

  // Older files counted moving observations as moving objects.
  if (!hasMovingObservations && e->AIMovingTrackCount > 0 && e->AIMovingTrackCount < e->AIMovingObjectCount) {
    e->AIMovingObservationCount = e->AIMovingObjectCount;
    e->AIMovingObjectCount = e->AIMovingTrackCount;
  }
  e->AIStationaryTrackCount =
      v.GetInt("aiStationaryTrackCount", std::max(0, e->AIUniqueTrackCount - e->AIMovingTrackCount));

  e->RecognitionComplete = v.GetBool("recognitionComplete", e->Status == mesKept || e->Status == mesAIRejected);
  e->RecognitionSettingsSignature = v.GetString("recognitionSettingsSignature");

  ForEachObject(v, "objects", [&](const Value& o) { e->AddObject(ReadObject(o)); });
  ForEachObject(v, "aiTracks", [&](const Value& t) { e->AITracks().push_back(ReadTrack(t)); });
  ForEachObject(v, "aiFrames", [&](const Value& f) { e->AIFrames().push_back(ReadFrame(f)); });

  if (e->AIMovingObservationCount == 0) {
    int32_t moving = 0;
    for (const auto& f : e->AIFrames())
      for (const auto& d : f->Detections())
        if (d.IsMovingTrack) ++moving;
    e->AIMovingObservationCount = moving;
  }
  return e;
}

TQZMotionSample ReadSample(const Value& v) {
  TQZMotionSample s;
  s.TimeMs = v.GetInt64("timeMs");
  s.FrameIndex = v.GetInt64("frameIndex");
  s.HasMotion = v.GetBool("hasMotion");
  s.MotionScore = v.GetDouble("motionScore");
  s.AreaPercent = v.GetDouble("areaPercent");
  return s;
}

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

}  // namespace

void MotionResultToJson(const TQZMotionAnalysisResult& AResult, Writer& w) {
  const TQZMotionAnalysisResult& r = AResult;
  w.StartObject();
  w.Member("formatVersion", kFormatVersion);
  w.Member("fileName", r.FileName);
  w.Member("durationMs", r.DurationMs);
  w.Member("streamStartMs", r.StreamStartMs);
  w.Member("frameRate", r.FrameRate);
  w.Member("width", r.Width);
  w.Member("height", r.Height);
  w.Member("decodedFrameCount", r.DecodedFrameCount);
  w.Member("analyzedFrameCount", r.AnalyzedFrameCount);
  w.Member("processingFps", r.ProcessingFps);
  w.Member("realtimeSpeed", r.RealtimeSpeed);
  w.Member("processingTimeMs", r.ProcessingTimeMs);
  w.Member("aiProcessingTimeMs", r.AIProcessingTimeMs);
  w.Member("maskGridCols", r.MaskGridCols);
  w.Member("maskGridRows", r.MaskGridRows);
  w.Member("mask", r.MaskData);
  w.Member("errorMessage", r.ErrorMessage);
  w.Member("mdEventsTotal", r.MdEventsTotal);
  w.Member("preAiAccepted", r.PreAiAcceptedCount);
  w.Member("preAiRejected", r.PreAiRejectedCount);
  w.Member("aiProcessed", r.AiProcessedCount);
  w.Member("motionIntensityThresholdPercent", r.MotionIntensityThresholdPercent);
  w.Member("motionComplete", r.MotionComplete);
  w.Member("motionSettingsSignature", r.MotionSettingsSignature);
  w.Member("sourceFileId", r.SourceFileId);
  w.Member("recognitionSettingsSignature", r.RecognitionSettingsSignature);
  w.Member("recognitionComplete", r.RecognitionComplete);
  w.Key("events");
  w.StartArray();
  for (const auto& e : r.Events())
    if (e) WriteEvent(w, *e);
  w.EndArray();
  w.Key("samples");
  w.StartArray();
  for (const TQZMotionSample& s : r.Samples()) {
    w.StartObject();
    w.Member("timeMs", s.TimeMs);
    w.Member("frameIndex", s.FrameIndex);
    w.Member("hasMotion", s.HasMotion);
    w.Member("motionScore", s.MotionScore);
    w.Member("areaPercent", s.AreaPercent);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

std::string MotionResultToJson(const TQZMotionAnalysisResult& AResult) {
  Writer w;
  MotionResultToJson(AResult, w);
  return w.Take();
}

std::unique_ptr<TQZMotionAnalysisResult> MotionResultFromJson(const Value& v) {
  auto r = std::make_unique<TQZMotionAnalysisResult>();
  r->FileName = v.GetString("fileName");
  r->DurationMs = v.GetInt64("durationMs");
  r->FrameRate = v.GetDouble("frameRate");
  r->Width = v.GetInt("width");
  r->Height = v.GetInt("height");
  r->DecodedFrameCount = v.GetInt64("decodedFrameCount");
  r->AnalyzedFrameCount = v.GetInt64("analyzedFrameCount");
  r->ProcessingFps = v.GetDouble("processingFps");
  r->RealtimeSpeed = v.GetDouble("realtimeSpeed");
  r->ProcessingTimeMs = v.GetInt64("processingTimeMs");
  r->AIProcessingTimeMs = v.GetInt64("aiProcessingTimeMs");
  r->MaskGridCols = v.GetInt("maskGridCols", v.GetInt("motionMaskGridCols"));
  r->MaskGridRows = v.GetInt("maskGridRows", v.GetInt("motionMaskGridRows"));
  r->MaskData = v.GetString("mask", v.GetString("motionMask"));
  r->ErrorMessage = v.GetString("errorMessage");
  r->MdEventsTotal = v.GetInt("mdEventsTotal");
  r->PreAiAcceptedCount = v.GetInt("preAiAccepted");
  r->PreAiRejectedCount = v.GetInt("preAiRejected");
  r->AiProcessedCount = v.GetInt("aiProcessed");
  r->MotionIntensityThresholdPercent = v.GetInt("motionIntensityThresholdPercent");
  r->MotionComplete = v.GetBool("motionComplete");
  r->MotionSettingsSignature = v.GetString("motionSettingsSignature");
  r->SourceFileId = v.GetString("sourceFileId");
  r->RecognitionSettingsSignature = v.GetString("recognitionSettingsSignature");
  r->RecognitionComplete = v.GetBool("recognitionComplete");
  ForEachObject(v, "events", [&](const Value& e) { r->Events().push_back(ReadEvent(e)); });
  ForEachObject(v, "samples", [&](const Value& s) { r->AddSample(ReadSample(s)); });
  if (v.Has("streamStartMs")) {
    r->StreamStartMs = std::clamp<int64_t>(v.GetInt64("streamStartMs"), 0, crn::av::kMaxMediaDurationMs);
  } else {
    ReadLegacyClock(*r);
  }
  return r;
}

void CheckResultFileSize(const std::filesystem::path& AFileName, uint64_t ABytes) {
  if (ABytes <= kMaxResultFileBytes) return;
  const auto [size, limit] = crn::DistinctByteSizeTexts(ABytes, kMaxResultFileBytes);
  throw std::system_error(EFBIG, std::generic_category(),
                          crn::Format("Cannot save '%s': the result takes %s, more than the %s a result file can hold",
                                      AFileName.string(), size, limit));
}

void SaveMotionAnalysisResultFile(const TQZMotionAnalysisResult* AResult, const std::filesystem::path& AFileName) {
  if (!AResult) throw std::runtime_error("AResult is nil.");
  const std::string text = MotionResultToJson(*AResult);
  CheckResultFileSize(AFileName, text.size());
  WriteTextFileAtomic(AFileName, text);
}

std::unique_ptr<TQZMotionAnalysisResult> LoadMotionAnalysisResultFile(const std::filesystem::path& AFileName) {
  return MotionResultFromFileBytes(crn::ReadFileBytesAtMost(AFileName, kMaxResultFileBytes));
}

std::unique_ptr<TQZMotionAnalysisResult> MotionResultFromFileBytes(std::string_view ABytes) {
  const std::optional<Value> doc = crn::json::Parse(crn::StripUtf8Bom(ABytes));
  if (!doc || !doc->IsObject()) throw EConvertError("Invalid motion analysis JSON.");
  return MotionResultFromJson(*doc);
}

void WriteTextFileAtomic(const std::filesystem::path& AFileName, std::string_view AText) {
  // A name without a folder part is written in the current folder.
  if (AFileName.empty()) throw std::system_error(ENOENT, std::generic_category(), "Cannot write a file without a name");
  crn::WriteFileAtomic(AFileName, AText);
}
