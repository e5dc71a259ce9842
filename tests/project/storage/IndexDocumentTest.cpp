// The index read as a stream finds what a reader of the whole tree finds:
// the same documents refused, the root's members as the tree holds them
// (the first of a key), and as entries exactly the objects of the first
// "files" and "removedFiles" arrays, in order, each as the tree holds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Json.h"
#include "platform/TextFiles.h"
#include "project/storage/IndexDocument.h"

namespace crn::test {
namespace {

// A value as one line of text: kind, text, members in their order.
std::string Shape(const json::Value& AValue) {
  std::string text = std::to_string(static_cast<int>(AValue.kind)) + ":" + AValue.text;
  for (const auto& [key, value] : AValue.members) text += "{" + key + "=" + Shape(value) + "}";
  for (const json::Value& value : AValue.elements) text += "[" + Shape(value) + "]";
  return text;
}

struct Read {
  bool Valid = false;
  std::string Root;
  std::vector<std::string> Files, Removed;
};

// What the stream reader gives.
Read Streamed(const std::string& AText) {
  struct Sink final : IndexEntrySink {
    Read* Out;
    void Entry(IndexList AList, const json::Value& AEntry) override {
      (AList == IndexList::Files ? Out->Files : Out->Removed).push_back(Shape(AEntry));
    }
  } sink;
  Read read;
  sink.Out = &read;
  const std::optional<json::Value> root = ReadIndexDocument(AText, sink);
  if (!root) return Read{};
  read.Valid = true;
  read.Root = Shape(*root);
  return read;
}

// What the whole tree gives a reader that takes the first of each key.
Read FromTree(const std::string& AText) {
  const std::optional<json::Value> doc = json::Parse(AText);
  if (!doc) return {};
  Read read;
  read.Valid = true;
  json::Value root = *doc;
  if (root.IsObject()) {
    std::vector<std::pair<std::string, json::Value>> first;
    for (auto& [key, value] : root.members) {
      bool seen = false;
      for (const auto& kept : first) seen = seen || kept.first == key;
      if (seen) continue;
      if ((key == "files" || key == "removedFiles") && value.IsArray()) {
        for (const json::Value& entry : value.elements)
          if (entry.IsObject()) (key == "files" ? read.Files : read.Removed).push_back(Shape(entry));
        value.elements.clear();
      }
      first.emplace_back(key, std::move(value));
    }
    root.members = std::move(first);
  }
  read.Root = Shape(root);
  return read;
}

std::string Nested(int ADepth) { return std::string(ADepth, '[') + std::string(ADepth, ']'); }

TEST(IndexDocument, ReadsWhatTheWholeTreeHolds) {
  const std::string entry = R"({"fileId":"0A0B0C0D","sourceFileName":"/v/a.mp4","overrides":{"hasAIOverride":true}})";
  const std::string cases[] = {
      // As the program writes it, and with its parts in another order.
      R"({"formatVersion":2,"projectId":"P","settings":{"gridCols":16},"files":[)" + entry + "," + entry +
          R"(],"removedFiles":[{"fileId":"R1"}]})",
      R"({"removedFiles":[{"fileId":"R1"}],"files":[)" + entry + R"(],"settings":{"gridCols":16},"projectId":"P"})",
      // Keys a reader does not know, in the root, an entry and a list.
      R"({"x":{"files":[{"fileId":"no"}]},"files":[{"y":[1,{"z":null}],"fileId":"A"}],"w":[{"fileId":"no"}]})",
      // Duplicate keys: the first counts, whatever it holds.
      R"({"files":[{"fileId":"A"}],"files":[{"fileId":"B"}],"projectId":"1","projectId":"2"})",
      R"({"files":"none","files":[{"fileId":"B"}]})",
      R"({"files":{"fileId":"A"},"removedFiles":null,"removedFiles":[{"fileId":"B"}]})",
      R"({"files":[{"fileId":"A","fileId":"B","overrides":{"a":1,"a":2}}]})",
      // Entries of other shapes one after another: each as it is, nothing of
      // the one before.
      R"({"files":[{"a":{"b":[1,2,{"c":3}]},"d":"x","e":[1]},{"a":"s","d":{"q":1}},{"a":[{"z":1}]},{},)"
      R"({"e":[],"a":{}},{"a":{"b":[{"c":[]}]},"d":"y","e":[1],"f":null}]})",
      // What a list holds besides objects.
      R"({"files":[1,"x",null,true,[{"fileId":"nested"}],{},{"fileId":"A"},[],[[{}]]]})",
      // Other kinds where names and sizes go.
      R"({"files":[{"fileId":12,"sourceFileName":["/v/a.mp4"],"fileSize":"12","width":1.5e3,"status":{}}]})",
      R"({"files":[{"fileSize":123456789012345678901234567890,"durationMs":-0,"frameRate":1E+2}]})",
      // Roots that are no object, empty lists, an empty document.
      R"([{"files":[{"fileId":"A"}]}])", R"("files")", "{}", R"({"files":[],"removedFiles":[]})", "", "   ",
      // Text around the document, a byte order mark, malformed UTF-8.
      " \n{\"files\":[{\"fileId\":\"A\"}]}\r\n\t ", "{\"files\":[]} x", std::string("{\"files\":[]}\0", 13),
      std::string(kUtf8Bom) + R"({"files":[{"fileId":"A"}]})",
      std::string(kUtf8Bom) + std::string(kUtf8Bom) + "{}",
      "{\"files\":[{\"displayName\":\"caf\xE9 \xC3\xA9 \xED\xA0\x80 \xF4\x90\x80\x80\"}]}",
      "{\"files\":[{\"displayName\":\"a\"}]}\xFF", "{\"f\xC3\":1}",
      // Escapes, also ones that make no valid UTF-8.
      R"({"files":[{"displayName":"\"q\" \\ \/ \b\f\n\r\t \u00e9 \uD83D\uDE00 \uDC00 \u0000 end"}]})",
      R"({"files":[{"displayName":"\uD800"}]})", R"({"files":[{"displayName":"\x"}]})",
      "{\"files\":[{\"displayName\":\"a\tb\"}]}",
      // Numbers the readers refuse, or that are only just taken.
      "{\"files\":[{\"fileSize\":" + std::string(json::kMaxJsonNumberText, '9') + "}]}",
      "{\"files\":[{\"fileSize\":" + std::string(json::kMaxJsonNumberText + 1, '9') + "}]}",
      R"({"files":[{"fileSize":1e400}]})", R"({"files":[{"fileSize":01}]})", R"({"files":[{"fileSize":1.}]})",
      R"({"files":[{"fileSize":-}]})", R"({"files":[{"fileSize":+1}]})",
      // Nesting up to the deepest a document may have, and past it, in an
      // entry, in a list and in the root.
      R"({"files":[{"a":)" + Nested(static_cast<int>(json::kMaxDepth) - 3) + "}]}",
      R"({"files":[{"a":)" + Nested(static_cast<int>(json::kMaxDepth) - 2) + "}]}",
      R"({"files":[)" + Nested(static_cast<int>(json::kMaxDepth) - 1) + "]}",
      R"({"files":[)" + Nested(static_cast<int>(json::kMaxDepth)) + "]}",
      R"({"a":)" + Nested(static_cast<int>(json::kMaxDepth) - 1) + "}",
      R"({"a":)" + Nested(static_cast<int>(json::kMaxDepth)) + "}",
      R"({"files":[{"a":1}],"files":)" + Nested(static_cast<int>(json::kMaxDepth)) + "}",
      // Literals and structure out of place.
      R"({"files":[{"a":tru}]})", R"({"files":[{"a":True}]})", R"({"files":[{"a":1,}]})", R"({"files":[{"a"}]})",
      R"({"files":[{,}]})", R"({"files":[,]})", R"({"files":[{"a":1}}])", R"({"files":[{"a":1}])", R"({files:[]})",
      R"({"files":[{'a':1}]})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.size() > 300 ? text.substr(0, 300) + "..." : text);
    const Read streamed = Streamed(text);
    const Read tree = FromTree(text);
    ASSERT_EQ(streamed.Valid, tree.Valid);
    if (!tree.Valid) continue;
    EXPECT_EQ(streamed.Root, tree.Root);
    EXPECT_EQ(streamed.Files, tree.Files);
    EXPECT_EQ(streamed.Removed, tree.Removed);
  }
}

// Cut anywhere, a document is refused, and the entries read before the cut
// are those of the whole one.
TEST(IndexDocument, ATruncatedDocumentIsRefused) {
  const std::string text =
      R"({"projectId":"P","files":[{"fileId":"A","displayName":"a \u00e9"},{"fileId":"B","overrides":{"x":[1,2]}}],)"
      R"("removedFiles":[{"fileId":"R"}],"settings":{"gridCols":16}})";
  const Read whole = Streamed(text);
  ASSERT_TRUE(whole.Valid);
  ASSERT_EQ(whole.Files.size(), 2u);
  for (size_t cut = 0; cut < text.size(); ++cut) {
    SCOPED_TRACE(text.substr(0, cut));
    struct Sink final : IndexEntrySink {
      std::vector<std::string> Files;
      void Entry(IndexList AList, const json::Value& AEntry) override {
        if (AList == IndexList::Files) Files.push_back(Shape(AEntry));
      }
    } sink;
    EXPECT_FALSE(ReadIndexDocument(text.substr(0, cut), sink));
    ASSERT_LE(sink.Files.size(), whole.Files.size());
    EXPECT_TRUE(std::equal(sink.Files.begin(), sink.Files.end(), whole.Files.begin()));
  }
}

}  // namespace
}  // namespace crn::test
