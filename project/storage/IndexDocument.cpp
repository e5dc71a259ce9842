#include "project/storage/IndexDocument.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "platform/JsonEventScanner.h"
#include "platform/JsonFileInput.h"

namespace crn {

namespace {

std::atomic<uint64_t> gIndexParses{0};

// Text in memory as the scanner's input: copied a block at a time into the
// input's buffer, where strings are decoded over their own text, so the
// caller's bytes stay as they are.
class TextByteSource final : public json::ByteSource {
 public:
  explicit TextByteSource(std::string_view AText) : FText(AText) {}
  uint64_t Size() const override { return FText.size(); }
  size_t Read(char* AOut, size_t ASize) override {
    const size_t n = std::min(ASize, FText.size() - FAt);
    std::memcpy(AOut, FText.data() + FAt, n);
    FAt += n;
    return n;
  }

 private:
  std::string_view FText;
  size_t FAt = 0;
};

// The scanner's events, sent where they belong: the root and its small
// members into one tree; each object of a file list into a tree of its
// own, handed on at its end; what no reader looks at (a duplicate key's
// value, what a file list holds besides objects) nowhere.
class IndexScan {
 public:
  explicit IndexScan(IndexEntrySink& ASink) : FSink(ASink) {}

  json::Value TakeRoot() { return std::move(FRoot.root); }

  bool Null() { return Scalar([](json::TreeBuilder& b) { return b.Null(); }); }
  bool Bool(bool AValue) { return Scalar([AValue](json::TreeBuilder& b) { return b.Bool(AValue); }); }
  bool RawNumber(const char* AText, unsigned ALength, bool) {
    return Scalar([=](json::TreeBuilder& b) { return b.RawNumber(AText, ALength, true); });
  }
  bool String(const char* AText, unsigned ALength, bool) {
    return Scalar([=](json::TreeBuilder& b) { return b.String(AText, ALength, true); });
  }

  bool Key(const char* AText, unsigned ALength, bool) {
    switch (FMode) {
      case Mode::Entry:
        return FEntry.Key(AText, ALength, true);
      case Mode::Skip:
        return true;
      case Mode::Root:
        break;
      case Mode::List:
        return false;  // a list holds no keys: the scanner never sends one
    }
    if (FDepth != 1) return FRoot.Key(AText, ALength, true);
    // A member of the root: readers take the first of a key.
    const std::string_view key(AText, ALength);
    if (!FRootKeys.emplace(key).second) {
      FSkipNext = true;
      return true;
    }
    FListNext = key == "files" ? ListKey::Files : key == "removedFiles" ? ListKey::RemovedFiles : ListKey::None;
    return FRoot.Key(AText, ALength, true);
  }

  bool StartObject() { return Open(true); }
  bool StartArray() { return Open(false); }
  bool EndObject(unsigned ACount) { return Close(true, ACount); }
  bool EndArray(unsigned ACount) { return Close(false, ACount); }

 private:
  enum class Mode { Root, List, Entry, Skip };
  enum class ListKey { None, Files, RemovedFiles };

  // A value that holds no other: where it goes.
  template <typename F>
  bool Scalar(F APut) {
    switch (FMode) {
      case Mode::Root:
        if (std::exchange(FSkipNext, false)) return true;
        FListNext = ListKey::None;
        return APut(FRoot);
      case Mode::Entry:
        return APut(FEntry);
      case Mode::List:
      case Mode::Skip:
        return true;
    }
    return false;
  }

  bool Open(bool AObject) {
    // As deep as a whole tree may be.
    if (FDepth >= json::kMaxDepth) return false;
    ++FDepth;
    switch (FMode) {
      case Mode::Root:
        if (std::exchange(FSkipNext, false)) {
          Enter(Mode::Skip);
          return true;
        }
        if (const ListKey list = std::exchange(FListNext, ListKey::None); list != ListKey::None && !AObject) {
          // In its place in the root, empty: its entries go to the sink.
          FList = list == ListKey::Files ? IndexList::Files : IndexList::RemovedFiles;
          FListDepth = FDepth;
          FMode = Mode::List;
          return FRoot.StartArray() && FRoot.EndArray(0);
        }
        return AObject ? FRoot.StartObject() : FRoot.StartArray();
      case Mode::List:
        if (!AObject) {
          Enter(Mode::Skip);  // only objects of a list are entries
          return true;
        }
        FMode = Mode::Entry;
        return FEntry.StartObject();
      case Mode::Entry:
        return AObject ? FEntry.StartObject() : FEntry.StartArray();
      case Mode::Skip:
        return true;
    }
    return false;
  }

  bool Close(bool AObject, unsigned ACount) {
    const size_t depth = FDepth--;
    switch (FMode) {
      case Mode::Root:
        return AObject ? FRoot.EndObject(ACount) : FRoot.EndArray(ACount);
      case Mode::List:
        FMode = Mode::Root;  // the list's end
        return true;
      case Mode::Entry:
        if (!(AObject ? FEntry.EndObject(ACount) : FEntry.EndArray(ACount))) return false;
        if (depth == FListDepth + 1) {
          FSink.Entry(FList, FEntry.root);
          FEntry.Reuse();  // entries are alike: the next one takes the room of this one
          FMode = Mode::List;
        }
        return true;
      case Mode::Skip:
        if (depth == FSkipDepth) FMode = FSkipFrom;
        return true;
    }
    return false;
  }

  // Skips the container just opened, back to the present mode after it.
  void Enter(Mode ASkip) {
    FSkipFrom = FMode;
    FSkipDepth = FDepth;
    FMode = ASkip;
  }

  IndexEntrySink& FSink;
  json::TreeBuilder FRoot;
  json::TreeBuilder FEntry;
  Mode FMode = Mode::Root;
  size_t FDepth = 0;  // containers open
  std::set<std::string, std::less<>> FRootKeys;
  bool FSkipNext = false;                  // the next value is a duplicate key's
  ListKey FListNext = ListKey::None;       // the next value is a file list's, when an array
  IndexList FList = IndexList::Files;      // the list being read
  size_t FListDepth = 0;                   // FDepth inside it
  Mode FSkipFrom = Mode::Root;
  size_t FSkipDepth = 0;                   // FDepth inside the container skipped
};

}  // namespace

std::optional<json::Value> ReadIndexDocument(std::string_view AText, IndexEntrySink& ASink) {
  gIndexParses.fetch_add(1, std::memory_order_relaxed);
  // As json::Parse reads it: a stray byte (a file edited in another
  // encoding) reads as U+FFFD rather than costing the whole document.
  // The input skips one byte-order mark.
  const std::optional<std::string> repaired = json::RepairUtf8(AText);
  TextByteSource source(repaired ? std::string_view(*repaired) : AText);
  json::TJsonFileInput input(source);
  IndexScan scan(ASink);
  if (!json::ScanJsonEvents(input, scan)) return std::nullopt;
  return scan.TakeRoot();
}

uint64_t IndexDocumentParseCount() { return gIndexParses.load(std::memory_order_relaxed); }

}  // namespace crn
