// The ".motion.json" writer: straight from the model into a text buffer,
// which a file save spills block by block, so no document tree and no
// whole-file text is ever held. Keys are written as the literal pieces
// between values, in the format's member order.
#include "motion/QZMotionResultWriter.h"

#include <charconv>

#include "platform/Json.h"

namespace {

// Goes out as the first member of each document, ahead of the values whose layout it describes. A
// change to the member names or their meaning concerns the reader too, which finds members by
// exact name.
constexpr int kFormatVersion = 3;

// Appends JSON pieces to the sink's own text. It keeps no track of nesting or commas: the literals
// passed to Raw must balance across the Write functions, and a missing brace or comma shows up
// only in the finished text.
class TOut {
 public:
  // FText refers to ASink.Text itself and is no copy, so what is appended here is what Spill
  // finds. The sink must outlive this object.
  explicit TOut(TQZResultTextSink& ASink) : FSink(ASink), FText(ASink.Text) {}

  // No escaping happens here, so it is for fixed JSON fragments; text from the model goes through
  // String.
  void Raw(std::string_view AText) { FText.append(AText); }
  void Int(int64_t AValue) {
    // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out
    // of room and its error code needs no check. It adds no terminator; the returned end pointer
    // bounds the append.
    char buf[24];
    FText.append(buf, std::to_chars(buf, buf + sizeof buf, AValue).ptr);
  }
  void Number(double AValue) { crn::json::AppendJsonNumber(FText, AValue); }
  void Bool(bool AValue) { FText.append(AValue ? "true" : "false"); }
  // The key literals end at the colon with no opening quote, so the quotes around the value come
  // from this call along with the escaping.
  void String(std::string_view AText) { crn::json::AppendJsonString(FText, AText); }
  // Called between records: hands a full block to the sink.
  void Boundary() {
    // A block's size is a threshold and no cap: the text is tested after a record is complete, so
    // it may exceed kBlockBytes by what was written since the last test.
    if (FText.size() >= TQZResultTextSink::kBlockBytes) FSink.Spill();
  }

 private:
  TQZResultTextSink& FSink;
  std::string& FText;
};

void WriteRect(TOut& o, const TRectF& r) {
  o.Raw("{\"left\":");
  o.Number(r.Left);
  o.Raw(",\"top\":");
  o.Number(r.Top);
  o.Raw(",\"right\":");
  o.Number(r.Right);
  o.Raw(",\"bottom\":");
  o.Number(r.Bottom);
  o.Raw("}");
}

void WriteObject(TOut& o, const TQZDetectedObject& d) {
  o.Raw("{\"classId\":");
  o.Int(d.ClassId);
  o.Raw(",\"className\":");
  o.String(d.ClassName);
  o.Raw(",\"confidence\":");
  o.Number(d.Confidence);
  o.Raw(",\"rect\":");
  WriteRect(o, d.Rect);
  o.Raw(",\"frameTimeMs\":");
  o.Int(d.FrameTimeMs);
  o.Raw(",\"trackId\":");
  o.Int(d.TrackId);
  o.Raw(",\"trackFrames\":");
  o.Int(d.TrackFrames);
  o.Raw(",\"trackTravelPixels\":");
  o.Number(d.TrackTravelPixels);
  o.Raw(",\"movingTrack\":");
  o.Bool(d.IsMovingTrack);
  o.Raw("}");
}

// Serves both an event's objects and a frame's detections, and writes its own brackets, so an
// empty list gives []. Because Boundary runs after each element, text may leave the buffer while
// the enclosing event is still open; nothing written earlier can be patched afterwards.
void WriteObjects(TOut& o, const TQZDetectedObjectList& AList) {
  o.Raw("[");
  bool first = true;
  for (const auto& d : AList) {
    if (!first) o.Raw(",");
    first = false;
    WriteObject(o, d);
    o.Boundary();
  }
  o.Raw("]");
}

void WriteFrame(TOut& o, const TQZAIFrameDetections& f) {
  o.Raw("{\"frameTimeMs\":");
  o.Int(f.FrameTimeMs);
  o.Raw(",\"sourceWidth\":");
  o.Int(f.SourceWidth);
  o.Raw(",\"sourceHeight\":");
  o.Int(f.SourceHeight);
  o.Raw(",\"detections\":");
  WriteObjects(o, f.Detections());
  o.Raw("}");
}

void WriteTrack(TOut& o, const TQZAITrackInfo& t) {
  o.Raw("{\"trackId\":");
  o.Int(t.TrackId);
  o.Raw(",\"classId\":");
  o.Int(t.ClassId);
  o.Raw(",\"className\":");
  o.String(t.ClassName);
  o.Raw(",\"firstFrameTimeMs\":");
  o.Int(t.FirstFrameTimeMs);
  o.Raw(",\"lastFrameTimeMs\":");
  o.Int(t.LastFrameTimeMs);
  o.Raw(",\"observationCount\":");
  o.Int(t.ObservationCount);
  o.Raw(",\"firstRect\":");
  WriteRect(o, t.FirstRect);
  o.Raw(",\"lastRect\":");
  WriteRect(o, t.LastRect);
  o.Raw(",\"pathTravelPixels\":");
  o.Number(t.PathTravelPixels);
  o.Raw(",\"netDisplacementPixels\":");
  o.Number(t.NetDisplacementPixels);
  o.Raw(",\"pathTravelFrameRatio\":");
  o.Number(t.PathTravelFrameRatio);
  o.Raw(",\"netDisplacementObjectRatio\":");
  o.Number(t.NetDisplacementObjectRatio);
  o.Raw(",\"heightChangePercent\":");
  o.Number(t.HeightChangePercent);
  o.Raw(",\"areaChangePercent\":");
  o.Number(t.AreaChangePercent);
  o.Raw(",\"depthMoving\":");
  o.Bool(t.DepthMoving);
  o.Raw(",\"moving\":");
  o.Bool(t.IsMoving);
  o.Raw(",\"state\":");
  o.String(t.State);
  o.Raw(",\"representativeConfidence\":");
  o.Number(t.RepresentativeConfidence);
  o.Raw("}");
}

// The records of a list held by pointer, as array elements: a missing one
// is left out, and the text may be handed on after each.
template <typename TList, typename TWrite>
void WriteOwnedRecords(TOut& o, const TList& AList, TWrite AWrite) {
  bool first = true;
  for (const auto& record : AList) {
    // Skipped before the comma logic, so first is cleared only by a record really written: null,
    // A, null, B gives A,B with no leading or doubled comma.
    if (!record) continue;
    if (!first) o.Raw(",");
    first = false;
    AWrite(o, *record);
    o.Boundary();
  }
}

void WriteEvent(TOut& o, const TQZMotionEvent& e) {
  o.Raw("{\"startTimeMs\":");
  o.Int(e.StartTimeMs);
  o.Raw(",\"endTimeMs\":");
  o.Int(e.EndTimeMs);
  o.Raw(",\"startFrameIndex\":");
  o.Int(e.StartFrameIndex);
  o.Raw(",\"endFrameIndex\":");
  o.Int(e.EndFrameIndex);
  o.Raw(",\"motionScore\":");
  o.Number(e.MotionScore);
  o.Raw(",\"areaPercent\":");
  o.Number(e.AreaPercent);
  o.Raw(",\"status\":");
  // Stored as text, so the file does not depend on the numeric values of the status enum.
  o.String(MotionStatusToString(e.Status));
  o.Raw(",\"peakIntensityPercent\":");
  o.Number(e.PeakIntensityPercent);
  o.Raw(",\"averageActiveIntensityPercent\":");
  o.Number(e.AverageActiveIntensityPercent);
  o.Raw(",\"activeFrameCount\":");
  o.Int(e.ActiveFrameCount);
  o.Raw(",\"activeRatio\":");
  o.Number(e.ActiveRatio);
  o.Raw(",\"filterReason\":");
  o.String(e.FilterReason);
  o.Raw(",\"recognitionComplete\":");
  o.Bool(e.RecognitionComplete);
  o.Raw(",\"recognitionSettingsSignature\":");
  o.String(e.RecognitionSettingsSignature);
  o.Raw(",\"hasAIObjects\":");
  o.Bool(e.HasAIObjects);
  o.Raw(",\"hasAIDetections\":");
  o.Bool(e.HasAIDetections);
  o.Raw(",\"aiDetectionCount\":");
  o.Int(e.AIDetectionCount);
  o.Raw(",\"aiMovingObjectCount\":");
  o.Int(e.AIMovingObjectCount);
  o.Raw(",\"aiMovingObservationCount\":");
  o.Int(e.AIMovingObservationCount);
  o.Raw(",\"aiObservationCount\":");
  o.Int(e.AIObservationCount);
  o.Raw(",\"aiUniqueTrackCount\":");
  o.Int(e.AIUniqueTrackCount);
  o.Raw(",\"aiStationaryTrackCount\":");
  o.Int(e.AIStationaryTrackCount);
  o.Raw(",\"aiMovingTrackCount\":");
  o.Int(e.AIMovingTrackCount);
  o.Raw(",\"objects\":");
  WriteObjects(o, e.Objects());
  // The bracket is opened here because WriteOwnedRecords, unlike WriteObjects, writes elements
  // only; the next literal closes it, also when the list is empty or holds nothing but nulls.
  o.Raw(",\"aiFrames\":[");
  WriteOwnedRecords(o, e.AIFrames(), WriteFrame);
  o.Raw("],\"aiTracks\":[");
  WriteOwnedRecords(o, e.AITracks(), WriteTrack);
  o.Raw("]}");
}

}  // namespace

// The base sink keeps everything: with nothing handed on, the whole document remains in Text once
// the writer returns.
void TQZResultTextSink::Spill() {}

// Appends to whatever ASink.Text already holds and does not clear it first. The scalar members
// come before both lists, and new ones belong there as well, since the head reader knows only
// values placed before the first list.
void WriteMotionResultJson(const TQZMotionAnalysisResult& AResult, TQZResultTextSink& ASink) {
  const TQZMotionAnalysisResult& r = AResult;
  TOut o(ASink);
  o.Raw("{\"formatVersion\":");
  o.Int(kFormatVersion);
  o.Raw(",\"fileName\":");
  o.String(r.FileName);
  o.Raw(",\"durationMs\":");
  o.Int(r.DurationMs);
  o.Raw(",\"streamStartMs\":");
  o.Int(r.StreamStartMs);
  o.Raw(",\"frameRate\":");
  o.Number(r.FrameRate);
  o.Raw(",\"width\":");
  o.Int(r.Width);
  o.Raw(",\"height\":");
  o.Int(r.Height);
  o.Raw(",\"decodedFrameCount\":");
  o.Int(r.DecodedFrameCount);
  o.Raw(",\"analyzedFrameCount\":");
  o.Int(r.AnalyzedFrameCount);
  o.Raw(",\"processingFps\":");
  o.Number(r.ProcessingFps);
  o.Raw(",\"realtimeSpeed\":");
  o.Number(r.RealtimeSpeed);
  o.Raw(",\"processingTimeMs\":");
  o.Int(r.ProcessingTimeMs);
  o.Raw(",\"aiProcessingTimeMs\":");
  o.Int(r.AIProcessingTimeMs);
  o.Raw(",\"maskGridCols\":");
  o.Int(r.MaskGridCols);
  o.Raw(",\"maskGridRows\":");
  o.Int(r.MaskGridRows);
  o.Raw(",\"mask\":");
  o.String(r.MaskData);
  o.Raw(",\"errorMessage\":");
  o.String(r.ErrorMessage);
  o.Raw(",\"mdEventsTotal\":");
  o.Int(r.MdEventsTotal);
  o.Raw(",\"preAiAccepted\":");
  o.Int(r.PreAiAcceptedCount);
  o.Raw(",\"preAiRejected\":");
  o.Int(r.PreAiRejectedCount);
  o.Raw(",\"aiProcessed\":");
  o.Int(r.AiProcessedCount);
  o.Raw(",\"motionIntensityThresholdPercent\":");
  o.Int(r.MotionIntensityThresholdPercent);
  o.Raw(",\"motionComplete\":");
  o.Bool(r.MotionComplete);
  o.Raw(",\"motionSettingsSignature\":");
  o.String(r.MotionSettingsSignature);
  o.Raw(",\"sourceFileId\":");
  o.String(r.SourceFileId);
  o.Raw(",\"recognitionSettingsSignature\":");
  o.String(r.RecognitionSettingsSignature);
  o.Raw(",\"recognitionComplete\":");
  o.Bool(r.RecognitionComplete);
  // The first list of the document, where a head read ends: motionSettingsSignature and
  // motionIntensityThresholdPercent must stay above it to be found without reading the events.
  o.Raw(",\"events\":[");
  WriteOwnedRecords(o, r.Events(), WriteEvent);
  o.Raw("],\"samples\":[");
  bool first = true;
  for (const TQZMotionSample& s : r.Samples()) {
    // Samples are held by value, so there are no nulls to skip and the comma can be part of the
    // opening literal: the first starts with a brace, each later one with a comma and a brace.
    o.Raw(first ? "{\"timeMs\":" : ",{\"timeMs\":");
    first = false;
    o.Int(s.TimeMs);
    o.Raw(",\"frameIndex\":");
    o.Int(s.FrameIndex);
    o.Raw(",\"hasMotion\":");
    o.Bool(s.HasMotion);
    o.Raw(",\"motionScore\":");
    o.Number(s.MotionScore);
    o.Raw(",\"areaPercent\":");
    o.Number(s.AreaPercent);
    o.Raw("}");
    o.Boundary();
  }
  o.Raw("]}");
  // Unconditional, unlike Boundary: the tail is usually shorter than a block, and the closing
  // brackets come after the last test, so a sink that saves block by block would lose the end of
  // the document without this call.
  ASink.Spill();
}
