#pragma once
// One plain JSON parse of a file, the limit the result loads and reads are
// measured against: RapidJSON's SAX reader over a 64 KiB FileReadStream,
// counting the values and building nothing.
#include <rapidjson/filereadstream.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace crn::bench {

struct JsonValueCounter : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonValueCounter> {
  uint64_t Values = 0;
  bool Default() {
    ++Values;
    return true;
  }
};

// How many values the file holds; throws when it cannot be read or is not JSON.
inline uint64_t CountJsonValues(const std::filesystem::path& AFile) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(AFile.c_str(), "rb"), &std::fclose);
  if (!file) throw std::runtime_error("cannot open " + AFile.string());
  std::vector<char> buffer(64 << 10);
  rapidjson::FileReadStream stream(file.get(), buffer.data(), buffer.size());
  JsonValueCounter counter;
  rapidjson::Reader reader;
  if (reader.Parse(stream, counter).IsError()) throw std::runtime_error("not JSON: " + AFile.string());
  return counter.Values;
}

}  // namespace crn::bench
