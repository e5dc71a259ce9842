/*
 * Streams a JSON file through an event parser and counts the events, building no tree.
 */
#include "bench/JsonValueCount.h"

#include <rapidjson/filereadstream.h>
#include <rapidjson/reader.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace crn::bench {

namespace {

struct JsonValueCounter : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonValueCounter> {
  uint64_t Values = 0;
  // The base's handlers all end here, keys and both ends of containers included: {"a":[1,2]}
  // counts 7.
  bool Default() {
    ++Values;
    return true;
  }
};

}  // namespace

uint64_t CountJsonValues(const std::filesystem::path& AFile) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(AFile.c_str(), "rb"), &std::fclose);
  if (!file) throw std::runtime_error("cannot open " + AFile.string());
  std::vector<char> buffer(64 << 10);
  // The stream borrows the file and buffer, so both must outlive the parse.
  rapidjson::FileReadStream stream(file.get(), buffer.data(), buffer.size());
  JsonValueCounter counter;
  rapidjson::Reader reader;
  if (reader.Parse(stream, counter).IsError()) throw std::runtime_error("not JSON: " + AFile.string());
  return counter.Values;
}

}  // namespace crn::bench
