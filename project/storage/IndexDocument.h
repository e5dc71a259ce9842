#pragma once
// The project index (index.json) read as a stream. An archive's index lists
// thousands of videos, tens of megabytes of text: its file lists are never
// held as a tree. The root object is built as one (its settings and other
// small members), but each object of its file lists, "files" and
// "removedFiles", is handed to a sink as soon as it is read, as the small
// tree the whole document would hold for it, and let go.
//
// What is read is what json::Parse reads of the same text (one byte-order
// mark skipped, malformed UTF-8 read as U+FFFD, the same documents refused),
// and every reader of the index finds what it would find in the whole
// tree: the first of duplicate keys counts, a list that is not an array
// lists nothing, and only the objects of a list are entries.
#include <optional>
#include <string_view>

#include "platform/Json.h"

namespace crn {

enum class IndexList { Files, RemovedFiles };

class IndexEntrySink {
 public:
  virtual ~IndexEntrySink() = default;
  // One object of the root's (first) "files" or "removedFiles" array, in
  // the order of the document; valid only during the call.
  virtual void Entry(IndexList AList, const json::Value& AEntry) = 0;
};

// Reads the index document AText, handing every entry of its file lists to
// ASink. The root, with the two lists as empty arrays in their place; none
// when the text is no JSON document (entries handed over by then are no
// project's: the sink drops them). Every whole read of an index goes
// through here, counted (IndexDocumentParseCount in ProjectStorage.h).
std::optional<json::Value> ReadIndexDocument(std::string_view AText, IndexEntrySink& ASink);

}  // namespace crn
